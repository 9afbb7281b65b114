/*
 * Implements the preset and Skype alarm items and their option panels. When the preset item is
 * enabled and bound to a device, it sends one PTZ command with a zero-based preset at the alarm's
 * start. The Skype item only writes a log entry at the alarm's start. Each item reads and writes
 * its settings under its own ini section through ReadConfig and WriteConfig. Each panel copies
 * item fields into widgets in LoadFromItem and back in ApplyToItem, which ends in SaveConfig. Each
 * item kind keeps its open panel in one file-level QPointer, which PanelSlot returns.
 */
#include "alarms/ai_preset.h"

#include <QGridLayout>
#include <QPlainTextEdit>

#include "alarms/alarm_channel_texts.h"
#include "alarms/alarm_panel_util.h"
#include "core/lang.h"
#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"

namespace {
// One slot per item kind, shared by every instance; a QPointer turns null by itself once the panel
// widget is destroyed.
QPointer<TfrmAlarmOption_Base> gPresetPanel;
QPointer<TfrmAlarmOption_Base> gSkypePanel;
}  // namespace

// Pos is 1-based in the settings and the panel, and the command takes it less one: Pos 3 goes out
// as 2. A null FDevice skips the command without any message.
void TAI_Preset::AlarmStart(int, const std::string&, const std::string&, const std::string&, kv::TDateTime, int, int) {
    // The device hands the command to its PTZ thread; nothing waits here.
    if (IsEnabled() && FDevice) FDevice->PTZCommand(14, 0, Pos - 1, 0, 0);
}

QPointer<TfrmAlarmOption_Base>* TAI_Preset::PanelSlot() { return &gPresetPanel; }
TfrmAlarmOption_Base* TAI_Preset::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_Preset(Parent, this); }

void TAI_Preset::ReadConfig(const kv::IniFile& Ini) {
    FEnabled = Ini.ReadBool(Section(), "Enable", false);
    Pos = Ini.ReadInteger(Section(), "Pos", 1);
    // Values below 1 in the file fall back to 1, so a loaded Pos never makes Pos - 1 negative;
    // there is no upper clamp.
    if (Pos < 1) Pos = 1;
}

void TAI_Preset::WriteConfig(kv::IniFile& Ini) {
    Ini.WriteBool(Section(), "Enable", FEnabled);
    Ini.WriteInteger(Section(), "Pos", Pos);
}

TfrmAlarmOption_Preset::TfrmAlarmOption_Preset(QWidget* Parent, TAI_Preset* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_PreSet", Item->GetIcon()) {
    setObjectName("frmAlarmOption_Preset");
    auto* g = new QGridLayout(Body());
    cmbPos = new QComboBox(Body());
    cmbPos->setObjectName("cmbPos");
    // The combo is editable, so a preset above the listed 1 to 16 can be typed in; ApplyToItem
    // parses whatever text is there.
    cmbPos->setEditable(true);
    for (int i = 1; i <= 16; ++i) cmbPos->addItem(QString::number(i));
    g->addWidget(kv::PanelLabel(Body(), "lblPos", "IDS_PRESETPOS"), 0, 0);
    g->addWidget(cmbPos, 0, 1);
    g->setRowStretch(1, 1);
    LocalizeForm(this);
}

void TfrmAlarmOption_Preset::LoadFromItem() {
    cmbPos->setCurrentText(QString::number(static_cast<TAI_Preset*>(Item())->Pos));
}

int TfrmAlarmOption_Preset::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string&) {
    auto* it = static_cast<TAI_Preset*>(Item());
    bool ok = false;
    const int pos = cmbPos->currentText().trimmed().toInt(&ok);
    const auto hold = HoldItem();
    // Trace: " 5 " trims to 5 and is kept; "0", "-2" and "abc" all become 1. The hold taken just
    // before lives until SaveConfig returns, so it spans every change made to the item.
    it->Pos = ok && pos >= 1 ? pos : 1;
    it->SetEnabled(Enabled);
    return it->SaveConfig(Ini);
}

// ---------------------------------------------------------------------------------------------
// Skype

void TAI_Skype::AlarmStart(int, const std::string& DevID, const std::string&, const std::string&, kv::TDateTime, int,
                           int) {
    // Only logs to the device's channel, joining the failure text and the not-installed text with
    // one space.
    if (IsEnabled())
        kv::LogChannelEvent(DevID, GetResString("IDS_LOG_SKYPEFAIL") + " " + GetResString("IDS_NOSKYPEINSTALL"));
}

QPointer<TfrmAlarmOption_Base>* TAI_Skype::PanelSlot() { return &gSkypePanel; }
TfrmAlarmOption_Base* TAI_Skype::MakePanel(QWidget* Parent) { return new TfrmAlarmOption_Skype(Parent, this); }

void TAI_Skype::ReadConfig(const kv::IniFile& Ini) {
    const std::string s = Section();
    // Defaults to enabled, matching the constructor, so a missing section still reads as on.
    FEnabled = Ini.ReadBool(s, "Enable", true);
    SkypeMsg = Ini.ReadBool(s, "SkypeMsg", false);
    SkyeMsg_Acc = Ini.ReadString(s, "SkyeMsg_Acc", "");
    SMS = Ini.ReadBool(s, "SMS", false);
    SMS_Phone = Ini.ReadString(s, "SMS_Phone", "");
    // Call and SkypeCall are separate keys; the panel loads its call check from SkypeCall, and
    // ApplyToItem writes that one check into both.
    Call = Ini.ReadBool(s, "Call", true);
    SkypeCall = Ini.ReadBool(s, "SkypeCall", false);
    SkyeCall_Acc = Ini.ReadString(s, "SkyeCall_Acc", "");
    Msg = Ini.ReadString(s, "Msg", GetResString("IDS_SKYPEMSG_DEF"));
}

void TAI_Skype::WriteConfig(kv::IniFile& Ini) {
    const std::string s = Section();
    Ini.WriteBool(s, "Enable", FEnabled);
    Ini.WriteBool(s, "SkypeMsg", SkypeMsg);
    Ini.WriteString(s, "SkyeMsg_Acc", SkyeMsg_Acc);
    Ini.WriteBool(s, "SMS", SMS);
    Ini.WriteString(s, "SMS_Phone", SMS_Phone);
    Ini.WriteBool(s, "Call", Call);
    Ini.WriteBool(s, "SkypeCall", SkypeCall);
    Ini.WriteString(s, "SkyeCall_Acc", SkyeCall_Acc);
    // Line breaks become spaces so the message stays a single ini value: "Hi\r\nthere" is written
    // as "Hi  there", with two spaces. Msg in memory keeps its breaks until the next read.
    std::string msg = Msg;
    for (char& c : msg)
        if (c == '\r' || c == '\n') c = ' ';
    Ini.WriteString(s, "Msg", msg);
}

TfrmAlarmOption_Skype::TfrmAlarmOption_Skype(QWidget* Parent, TAI_Skype* Item)
    : TfrmAlarmOption_Base(Parent, Item, "IDS_Skype", Item->GetIcon()) {
    setObjectName("frmAlarmOption_Skype");
    QWidget* b = Body();
    auto* g = new QGridLayout(b);
    chkMsgSkype = kv::PanelCheck(b, "chkMsgSkype", "");
    edMsgID = kv::PanelEdit(b, "edMsgID");
    chkSMS = kv::PanelCheck(b, "chkSMS", "");
    edSMSTel = kv::PanelEdit(b, "edSMSTel");
    chkCall = kv::PanelCheck(b, "chkCall", "");
    edCall = kv::PanelEdit(b, "edCall");
    memMsg = new QPlainTextEdit(b);
    memMsg->setObjectName("memMsg");
    lblTip = kv::PanelLabel(b, "lblTip", "IDS_NOSKYPEINSTALL");
    lblTip->setStyleSheet("color: red");
    lblTip->setWordWrap(true);
    spbTest = kv::PanelButton(b, "spbTest", "IDS_SKYPE_TEST");
    g->addWidget(chkMsgSkype, 0, 0);
    g->addWidget(kv::PanelLabel(b, "lblSkypeMsg", "IDS_SKYPE_MSGTO"), 0, 1);
    g->addWidget(edMsgID, 0, 2);
    g->addWidget(chkSMS, 1, 0);
    g->addWidget(kv::PanelLabel(b, "lblSMS", "IDS_SKYPE_SMSTO"), 1, 1);
    g->addWidget(edSMSTel, 1, 2);
    g->addWidget(chkCall, 2, 0);
    g->addWidget(kv::PanelLabel(b, "lblSkype", "IDS_SKYPE_CALLTO"), 2, 1);
    g->addWidget(edCall, 2, 2);
    g->addWidget(kv::PanelLabel(b, "lblMsg", "IDS_SKYPE_MSG"), 3, 0, 1, 3);
    g->addWidget(memMsg, 4, 0, 1, 3);
    g->addWidget(lblTip, 5, 0, 1, 3);
    g->addWidget(spbTest, 6, 0, 1, 2);
    g->setRowStretch(7, 1);
    // Each of the three checks re-runs UpdateEnabled, so its edit follows it at once.
    for (QCheckBox* c : {chkMsgSkype, chkSMS, chkCall}) connect(c, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    // Nothing stands behind the test: without a client it only toggles, as it always did there.
    connect(spbTest, &QPushButton::clicked, this, [this] {
        // An unset property reads as false. The first click therefore shows the stop caption, and
        // the second click restores the test caption.
        const bool running = spbTest->property("kvRunning").toBool();
        spbTest->setProperty("kvRunning", !running);
        spbTest->setText(kv::QStr(GetResString(running ? "IDS_SKYPE_TEST" : "IDS_SKYPE_STOP")));
    });
    LocalizeForm(this);
}

void TfrmAlarmOption_Skype::UpdateEnabled() {
    // An edit is enabled only when the panel is on and its own check is ticked.
    edMsgID->setEnabled(FOn && chkMsgSkype->isChecked());
    edSMSTel->setEnabled(FOn && chkSMS->isChecked());
    edCall->setEnabled(FOn && chkCall->isChecked());
}

void TfrmAlarmOption_Skype::SetControlsEnabled(bool Enabled) {
    // The base call comes first, so the per-check rule applied afterwards decides the final state
    // of the three edits.
    TfrmAlarmOption_Base::SetControlsEnabled(Enabled);
    FOn = Enabled;
    UpdateEnabled();
}

void TfrmAlarmOption_Skype::LoadFromItem() {
    auto* it = static_cast<TAI_Skype*>(Item());
    chkMsgSkype->setChecked(it->SkypeMsg);
    edMsgID->setText(kv::QStr(it->SkyeMsg_Acc));
    chkSMS->setChecked(it->SMS);
    edSMSTel->setText(kv::QStr(it->SMS_Phone));
    chkCall->setChecked(it->SkypeCall);
    edCall->setText(kv::QStr(it->SkyeCall_Acc));
    memMsg->setPlainText(kv::QStr(it->Msg));
    // Needed here because setChecked emits toggled only on a change; an unchanged check would
    // otherwise leave its edit in a stale state.
    UpdateEnabled();
}

int TfrmAlarmOption_Skype::ApplyToItem(const std::string&, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) {
    if (Enabled) {
        // Returns true, and marks the edit, only for a ticked check whose edit is empty after
        // trimming. The || chain stops at the first such pair, so only one edit is reported and
        // nothing is saved.
        auto need = [&](QCheckBox* c, QLineEdit* e, const char* key) {
            if (!c->isChecked() || !kv::TrimmedText(e).empty()) return false;
            kv::RejectInput(key, e);
            ErrorControl = e->objectName().toStdString();
            return true;
        };
        if (need(chkMsgSkype, edMsgID, "IDS_SKYPE_INPUTID") || need(chkSMS, edSMSTel, "IDS_SKYPE_SMSTEL") ||
            need(chkCall, edCall, "IDS_SKYPE_INPUTID"))
            return 0;
    }
    auto* it = static_cast<TAI_Skype*>(Item());
    const auto hold = HoldItem();
    it->SetEnabled(Enabled);
    it->SkypeMsg = chkMsgSkype->isChecked();
    it->SkyeMsg_Acc = kv::TrimmedText(edMsgID);
    it->SMS = chkSMS->isChecked();
    it->SMS_Phone = kv::TrimmedText(edSMSTel);
    it->Call = it->SkypeCall = chkCall->isChecked();
    it->SkyeCall_Acc = kv::TrimmedText(edCall);
    it->Msg = memMsg->toPlainText().toStdString();
    return it->SaveConfig(Ini);
}
