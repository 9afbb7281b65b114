/*
 * Places a phone call over a modem line when an alarm starts and drops it when the alarm ends,
 * logging failures to the device's log. AlarmStart creates the process's TTAPILine, checks that
 * the named line is a serial device, wires the failure and busy callbacks to the log, and starts
 * the call. AlarmEnd takes the line out of FLine before dropping the call. The panel picks a line
 * and a number and runs a test call, whose progress callbacks are posted to the UI thread and
 * ignored once the panel is gone.
 */
#include "alarms/ai_tel.h"

#include <QGridLayout>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "core/lang.h"
#include "platform/ini_file.h"
#include "platform/serial_port.h"
#include "platform/strings.h"
#include "platform/qt/post_call.h"

namespace {
QPointer<TfrmAlarmOption_Base> gTelPanel;
}

TAI_Tel::~TAI_Tel() { AlarmEnd(); }

void TAI_Tel::AlarmStart(int, const std::string& DevID, const std::string&, const std::string&, kv::TDateTime, int,
                         int) {
    // A call already held by this item stays; a second alarm does not redial.
    if (FLine || !FOwnEnabled) return;
    const std::string line = kv::Trim(Line), phone = kv::Trim(Phone);
    // A line or number that is blank after trimming returns here, before the logging set up below.
    if (line.empty() || phone.empty()) return;
    // Every way a call does not happen leaves a line in the device's log.
    const auto fail = [DevID](const std::string& why) {
        kv::LogChannelEvent(DevID, GetResString("IDS_LOG_TELFAIL") + " " + why);
    };
    // Another device's call holds the process's line: this alarm makes no call.
    FLine = TTAPILine::Create();
    if (!FLine) return fail(GetResString("IDS_LOG_LINEBUSY"));
    // The line named must be a serial port of this machine (every port the enumerator lists is
    // one; a stored "COMn" names its ttyS, as the call opens it), judged before it is opened. A
    // line that is not there makes no call.
    if (!kv::SerialPort::IsSerialDevice(kv::SerialPort::MapPortName(line))) {
        // Released before logging so the process's line is free for another call.
        FLine.reset();
        return fail(line + ": " + GetResString("IDS_LOG_NOMODEM"));
    }
    // Failures the line reports later go to the same log, with their reason.
    FLine->OnFail = fail;
    // An alarm that ends before the modem check does still hears why no call was made.
    FLine->ReportUnplacedCall = true;
    FLine->OnBusy = [fail] { fail(GetResString("IDS_LOG_CALLEEBUSY")); };
    // A refused call is logged as a bad number, and the line is released so the next alarm can try
    // again.
    if (!FLine->MakeCall(line, phone)) {
        FLine.reset();
        fail(GetResString("IDS_LOG_BADNUMBER"));
    }
}

void TAI_Tel::AlarmEnd() {
    if (!FLine) return;
    // Moved out first, so FLine is already empty while DropCall runs. The line is destroyed when
    // this function returns, and a following AlarmStart may dial again.
    auto line = std::move(FLine);
    line->DropCall();
}

QPointer<TfrmAlarmOption_Base>* TAI_Tel::PanelSlot() { return &gTelPanel; }
TfrmAlarmOption_Base* TAI_Tel::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_Tel(Parent, this); }

void TAI_Tel::ReadConfig(const kv::IniFile& Ini) {
    // The item's own Enable is read alongside Line and Phone, which both default to empty.
    ReadOwnEnabled(Ini);
    Line = Ini.ReadString(Section(), "Line", "");
    Phone = Ini.ReadString(Section(), "Phone", "");
}

void TAI_Tel::WriteConfig(kv::IniFile& Ini) {
    WriteOwnEnabled(Ini);
    Ini.WriteString(Section(), "Line", Line);
    Ini.WriteString(Section(), "Phone", Phone);
}

using kv::QStr;

TfrmAlarmOption_Tel::TfrmAlarmOption_Tel(QWidget* Parent, TAI_Tel* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_TEL", Item->GetIcon()) {
    setObjectName("frmAlarmOption_Tel");
    QWidget* b = Body();
    auto* g = new QGridLayout(b);
    SelectedLine = new QComboBox(b);
    SelectedLine->setObjectName("SelectedLine");
    PhoneNumber = kv::PanelEdit(b, "PhoneNumber", 260);
    btnTest = kv::PanelButton(b, "btnTest", "IDS_TEST");
    lblInfo = kv::PanelLabel(b, "lblInfo", "");
    lblInfo->hide();
    auto* tip = kv::PanelLabel(b, "lblTip", "IDS_TEL_TIP");
    tip->setWordWrap(true);
    kv::PanelRow(g, 0, "lblLine", "IDS_SERIALPORT", SelectedLine);
    kv::PanelRow(g, 1, "lblPhone", "IDS_PHONENUMBER", PhoneNumber);
    g->addWidget(btnTest, 2, 0);
    g->addWidget(lblInfo, 2, 1);
    g->addWidget(tip, 3, 0, 1, 2);
    g->setRowStretch(4, 1);
    connect(btnTest, &QPushButton::clicked, this, [this] { ToggleTest(); });
    LocalizeForm(this);
}

TfrmAlarmOption_Tel::~TfrmAlarmOption_Tel() { EndTest(); }

void TfrmAlarmOption_Tel::LoadFromItem() {
    auto* it = static_cast<TAI_Tel*>(Item());
    SelectedLine->clear();
    // Rebuilt on every load from the lines found now.
    for (const auto& n : TTAPILine::GetLineNames()) SelectedLine->addItem(QStr(n));
    // A line set by its path (a port the list does not cover, or one unplugged now) stays shown
    // and is what Apply keeps.
    if (!it->Line.empty() && SelectedLine->findText(QStr(it->Line)) < 0) SelectedLine->addItem(QStr(it->Line));
    // An empty stored line selects nothing.
    SelectedLine->setCurrentIndex(SelectedLine->findText(QStr(it->Line)));
    PhoneNumber->setText(QStr(it->Phone));
}

int TfrmAlarmOption_Tel::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    // Checks apply only when enabled, so a disabled item may be saved without a line or a number.
    if (Enabled && SelectedLine->currentText().isEmpty())
        return kv::RefuseApply(NoLineKey(), SelectedLine, ErrorControl);
    if (Enabled && kv::TrimmedText(PhoneNumber).empty())
        return kv::RefuseApply("IDS_INPUTNUMBER", PhoneNumber, ErrorControl);
    auto* it = static_cast<TAI_Tel*>(Item());
    const auto hold = HoldItem();
    it->ApplyEnabled(Enabled);
    it->Line = SelectedLine->currentText().toStdString();
    // Phone is stored trimmed; Line is stored as shown in the combo.
    it->Phone = kv::TrimmedText(PhoneNumber);
    return it->SaveConfig(Ini);
}

const char* TfrmAlarmOption_Tel::NoLineKey() const {
    // With no lines listed, the message reports that no modem was found; otherwise it asks for a
    // line to be picked.
    return SelectedLine->count() == 0 ? "IDS_NOMODEMFOUND" : "IDS_INPUTDEV";
}

void TfrmAlarmOption_Tel::EndTest() {
    // Drops any test call and restores the button caption. Both the cancel click and callbacks
    // that end the test use this.
    if (FTest) FTest->DropCall();
    FTest.reset();
    btnTest->setText(QStr(GetResString("IDS_TEST")));
}

void TfrmAlarmOption_Tel::ToggleTest() {
    // The button toggles: a test in progress is cancelled and its status hidden.
    if (FTest) {
        EndTest();
        lblInfo->clear();
        lblInfo->hide();
        return;
    }
    if (SelectedLine->currentText().isEmpty()) return kv::RejectInput(NoLineKey(), SelectedLine);
    if (kv::TrimmedText(PhoneNumber).empty()) return kv::RejectInput("IDS_INPUTNUMBER", PhoneNumber);
    lblInfo->show();
    FTest = TTAPILine::Create();
    // Builds a callback that posts a status text to the UI thread. It does nothing once the panel
    // is destroyed, and with end set it also ends the test.
    auto show = [alive = kv::WatchLife(this), p = this](const char* key, bool end) {
        return [alive, p, key, end] {
            kv::PostToUi([alive, p, key, end] {
                if (!*alive) return;
                p->lblInfo->setText(QStr(GetResString(key)));
                if (end) p->EndTest();
            });
        };
    };
    // No line could be created: the status shows failure and the button keeps its Test caption.
    if (!FTest) {
        lblInfo->setText(QStr(GetResString("IDS_FAIL_CALL")));
        return;
    }
    FTest->OnConnection = show("IDS_TEL_CONNECTED", false);
    FTest->OnDisconnect = show("IDS_TEL_DISCONNECTED", false);
    // Busy and failure end the test; connect and disconnect only update the label.
    FTest->OnBusy = show("IDS_FAIL_CALL", true);
    FTest->OnFail = [f = show("IDS_FAIL_CALL", true)](const std::string&) { f(); };
    lblInfo->setText(QStr(GetResString("IDS_CALLING")));
    btnTest->setText(QStr(GetResString("IDS_CANCELTEST")));
    // A call refused at once ends the test immediately.
    if (!FTest->MakeCall(SelectedLine->currentText().toStdString(), kv::TrimmedText(PhoneNumber))) {
        lblInfo->setText(QStr(GetResString("IDS_FAIL_CALL")));
        EndTest();
    }
}
