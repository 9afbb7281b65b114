/*
 * Sends the alarm text through a GSM modem. Each alarm that passes the item's own Enable and the
 * interval queues one message per comma-separated destination number on the process-wide
 * TGSM_SendThread2, each tagged with an id from a mutex-guarded counter. Activate and Deactivate
 * acquire and release that sender, and FHeld counts them so the destructor can give back whatever
 * is still held. The option panel activates the item for its own lifetime, so the modem opens
 * while the panel is shown. The panel follows sender events to show or hide the init-failure tip,
 * and opens a test dialog that queues a typed message through the same sender.
 */
#include "alarms/ai_sms_modem.h"

#include <QGridLayout>
#include <QPlainTextEdit>
#include <QSpinBox>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "alarms/gsm_send_thread2.h"
#include "platform/ini_file.h"
#include "platform/serial_port.h"
#include "platform/strings.h"
#include "platform/qt/post_call.h"

using kv::QStr;

namespace {
// Slot handed out by PanelSlot. QPointer nulls itself when the widget is deleted, which the test
// dialog's Send relies on.
QPointer<TfrmAlarmOption_Base> gSmsModemPanel;
QPointer<TfrmSendTest> gSendTest;
}  // namespace

// Gives back every acquisition that Activate made and Deactivate did not undo, so the sender's
// count drops by exactly this item's share.
TAI_SMSModem::~TAI_SMSModem() {
    while (FHeld > 0) {
        --FHeld;
        TGSM_SendThread2::Release();
    }
}

// Pre-increments under the lock, so the first id handed out is 2 (FCounter starts at 1). Ids from
// the alarm path and from the test dialog never repeat.
int TAI_SMSModem::NextMessageID() {
    std::lock_guard<std::mutex> g(FLock);
    return ++FCounter;
}

bool TAI_SMSModem::Activate() {
    TAI_Base::Activate();
    // Counted before acquiring so the destructor releases this hold too.
    ++FHeld;
    TGSM_SendThread2::Acquire(GSMCom);
    return true;
}

bool TAI_SMSModem::Deactivate() {
    TAI_Base::Deactivate();
    // Guarded so an unmatched Deactivate never releases a hold this item does not have.
    if (FHeld > 0) {
        --FHeld;
        TGSM_SendThread2::Release();
    }
    return true;
}

void TAI_SMSModem::AlarmStart(int, const std::string& DevID, const std::string& DevName, const std::string&,
                              kv::TDateTime, int, int) {
    // Disabled or still inside the interval: nothing is queued and MarkSent is not reached, so the
    // interval is not restarted.
    if (!FOwnEnabled || !IntervalPassed()) return;
    // One text for all numbers, built once from the device name and the current time; the
    // AlarmTime argument is not used.
    const std::string text = kv::BuildSmsText(DevName, kv::Now());
    // Each comma-separated entry becomes its own trimmed message; e.g. "123, 456" queues two
    // messages with consecutive ids.
    for (const auto& number : kv::Split(DestTel, ',')) {
        GsmMessage m;
        m.id = NextMessageID();
        m.idText = std::to_string(m.id);
        m.number = kv::Trim(number);
        m.text = text;
        m.devID = DevID;
        TGSM_SendThread2::Queue(std::move(m));
    }
    // Marked once per alarm, not per number, so the interval limits alarms rather than messages.
    MarkSent();
}

QPointer<TfrmAlarmOption_Base>* TAI_SMSModem::PanelSlot() { return &gSmsModemPanel; }
TfrmAlarmOption_Base* TAI_SMSModem::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_SMSModem(Parent, this); }

void TAI_SMSModem::ReadChannelKeys(const kv::IniFile& Ini) {
    // A missing key falls back to COM1, the same as the member's default.
    GSMCom = Ini.ReadString(Section(), "GSMCom", "COM1");
}

void TAI_SMSModem::WriteChannelKeys(kv::IniFile& Ini) {
    Ini.WriteString(Section(), "GSMCom", GSMCom);
}

TfrmAlarmOption_SMSModem::TfrmAlarmOption_SMSModem(QWidget* Parent, TAI_SMSModem* Item)
    : kv::SmsOptionPanel(Parent, Item, "frmAlarmOption_SMSModem", "IDS_SMSMODEM", 260) {
    QWidget* b = Body();
    QGridLayout* g = Grid();
    cmbGSMCom = new QComboBox(b);
    cmbGSMCom->setObjectName("cmbGSMCom");
    cmbGSMCom->setEditable(true);
    for (const auto& p : kv::SerialPort::ListPorts()) cmbGSMCom->addItem(QStr(p));
    QWidget::setTabOrder(cmbGSMCom, edDestTel);
    QWidget::setTabOrder(edDestTel, chkInter);
    QWidget::setTabOrder(chkInter, edInter);
    lblErrTip = kv::PanelLabel(b, "lblErrTip", "IDS_SMSMODEM_INITFAIL");
    lblErrTip->setStyleSheet("color: red");
    spbTest = kv::PanelButton(b, "spbTest", "IDS_TEST");
    kv::PanelRow(g, 0, "lblGSMCom", "IDS_SERIALPORT", cmbGSMCom);
    kv::PanelRow(g, 1, "lblDestTel", "IDS_SMSDESTTEL", edDestTel);
    g->addWidget(chkInter, 2, 0);
    g->addWidget(edInter, 2, 1);
    g->addWidget(lblErrTip, 3, 0, 1, 2);
    g->addWidget(spbTest, 4, 0);
    g->setRowStretch(5, 1);
    // Bound to the item while the panel exists: the modem opens in the background.
    Item->Activate();
    // Sender events are posted to the UI thread and dropped once the panel is gone. The event kind
    // is ignored; each event only refreshes the error tip.
    TGSM_SendThread2::SetOnEvent([alive = kv::WatchLife(this), p = this](TGSM_SendThread2::Event, int) {
        kv::PostToUi([alive, p] {
            if (*alive) p->RefreshReady();
        });
    });
    connect(spbTest, &QPushButton::clicked, this, [this] {
        // Built once and reused while it is open. With WA_DeleteOnClose the QPointer nulls when
        // the dialog closes, so the next click builds a new one.
        if (!gSendTest) gSendTest = new TfrmSendTest(window(), static_cast<TAI_SMSModem*>(this->Item()));
        gSendTest->edDestTel->setText(edDestTel->text());
        gSendTest->show();
    });
    LocalizeForm(this);
    RefreshReady();
}

TfrmAlarmOption_SMSModem::~TfrmAlarmOption_SMSModem() {
    // Unhooks the event callback first so no event reaches this panel, then closes the test dialog
    // and drops the hold taken by the constructor's Activate.
    TGSM_SendThread2::SetOnEvent(nullptr);
    delete gSendTest.data();
    Item()->Deactivate();
}

// The tip shows exactly while the sender is not ready.
void TfrmAlarmOption_SMSModem::RefreshReady() { lblErrTip->setVisible(!TGSM_SendThread2::IsReady()); }

void TfrmAlarmOption_SMSModem::LoadFromItem() {
    auto* it = static_cast<TAI_SMSModem*>(Item());
    cmbGSMCom->setCurrentText(QStr(it->GSMCom));
    LoadSmsKeys();
}

int TfrmAlarmOption_SMSModem::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled,
                                          std::string& ErrorControl) {
    // Only an enabled item needs a number. A refusal returns before any field of the item changes.
    if (Enabled && kv::TrimmedText(edDestTel).empty()) return kv::RefuseApply("IDS_INPUTDESTTEL", edDestTel, ErrorControl);
    auto* it = static_cast<TAI_SMSModem*>(Item());
    const auto hold = HoldItem();
    it->GSMCom = cmbGSMCom->currentText().trimmed().toStdString();
    ApplySmsKeys(Enabled);
    return it->SaveConfig(Ini);
}

TfrmSendTest::TfrmSendTest(QWidget* Parent, TAI_SMSModem* Item) : QDialog(Parent) {
    setObjectName("frmSendTest");
    setAttribute(Qt::WA_DeleteOnClose);
    auto* g = new QGridLayout(this);
    edDestTel = kv::PanelEdit(this, "edDestTel", 260);
    memSend = new QPlainTextEdit(this);
    memSend->setObjectName("memSend");
    btnSend = kv::PanelButton(this, "btnSend", "IDS_SEND");
    btnClose = kv::PanelButton(this, "btnClose", "IDS_CLOSE");
    g->addWidget(kv::PanelLabel(this, "lblDestTel", "IDS_SMSDESTTEL"), 0, 0);
    g->addWidget(edDestTel, 0, 1);
    g->addWidget(memSend, 1, 0, 1, 2);
    g->addWidget(btnSend, 2, 0);
    g->addWidget(btnClose, 2, 1);
    // Captured at construction, so once the panel is deleted Send does nothing.
    QPointer<TfrmAlarmOption_Base> panel = gSmsModemPanel;
    connect(btnSend, &QPushButton::clicked, this, [this, Item, panel] {
        if (!panel) return;
        GsmMessage m;
        m.id = Item->NextMessageID();
        m.idText = std::to_string(m.id);
        // The whole trimmed text is one number; unlike AlarmStart, it is not split on commas.
        m.number = kv::TrimmedText(edDestTel);
        m.text = memSend->toPlainText().trimmed().toStdString();
        TGSM_SendThread2::Queue(std::move(m));
    });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::close);
    LocalizeForm(this);
}
