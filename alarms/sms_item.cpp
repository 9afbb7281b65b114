/*
 * Holds the shared SMS settings and their panel controls. ReadConfig and WriteConfig handle the
 * keys in a fixed order around the channel's own keys. IntervalPassed and MarkSent rate-limit
 * alarm messages on the steady clock. The panel moves the same fields to and from its controls.
 */
#include "alarms/sms_item.h"

#include <QGridLayout>
#include <QSpinBox>

#include "alarms/alarm_panel_util.h"
#include "platform/clock.h"

namespace kv {

namespace {
int64_t MonotonicMs() { return static_cast<int64_t>(SystemClock::Instance().SteadyMs()); }
}  // namespace

bool SmsItem::IntervalPassed() const {
    // FLastMs below zero means nothing was sent yet. The product is taken in 64 bits, so dtInter
    // 15 needs 900000 ms to pass.
    return !EnableInter || FLastMs < 0 || MonotonicMs() - FLastMs >= int64_t(dtInter) * 60000;
}

void SmsItem::MarkSent() { FLastMs = MonotonicMs(); }

void SmsItem::ReadConfig(const IniFile& Ini) {
    ReadOwnEnabled(Ini);
    ReadChannelKeys(Ini);
    const std::string s = Section();
    DestTel = Ini.ReadString(s, "DestTel", "");
    bWap = Ini.ReadBool(s, "bWap", false);
    EnableInter = Ini.ReadBool(s, "EnableInter", true);
    dtInter = Ini.ReadInteger(s, "dtInter", 15);
}

void SmsItem::WriteConfig(IniFile& Ini) {
    WriteOwnEnabled(Ini);
    WriteChannelKeys(Ini);
    const std::string s = Section();
    Ini.WriteString(s, "DestTel", DestTel);
    Ini.WriteBool(s, "bWap", bWap);
    Ini.WriteBool(s, "EnableInter", EnableInter);
    Ini.WriteInteger(s, "dtInter", dtInter);
}

SmsOptionPanel::SmsOptionPanel(QWidget* Parent, SmsItem* Item, const char* Name, const std::string& TitleKey,
                               int DestTelMaxLength)
    : TfrmAlarmOption_Base(Parent, Item, TitleKey, Item->GetIcon()) {
    setObjectName(Name);
    FGrid = new QGridLayout(Body());
    edDestTel = PanelEdit(Body(), "edDestTel", DestTelMaxLength);
    chkInter = PanelCheck(Body(), "chkInter", "IDS_SMSINTER");
    edInter = new QSpinBox(Body());
    edInter->setObjectName("edInter");
    edInter->setRange(0, 9999);
    // The spin box follows the check box only while the check box itself is enabled, so toggling
    // it on a disabled panel leaves edInter disabled.
    connect(chkInter, &QCheckBox::toggled, this, [this](bool on) { edInter->setEnabled(on && chkInter->isEnabled()); });
}

void SmsOptionPanel::SetControlsEnabled(bool Enabled) {
    TfrmAlarmOption_Base::SetControlsEnabled(Enabled);
    // The base call would otherwise re-enable edInter even with the interval unchecked.
    edInter->setEnabled(Enabled && chkInter->isChecked());
}

void SmsOptionPanel::LoadSmsKeys() {
    auto* it = static_cast<SmsItem*>(Item());
    edDestTel->setText(QStr(it->DestTel));
    chkInter->setChecked(it->EnableInter);
    edInter->setValue(it->dtInter);
    edInter->setEnabled(it->EnableInter);
}

void SmsOptionPanel::ApplySmsKeys(bool Enabled) {
    auto* it = static_cast<SmsItem*>(Item());
    it->ApplyEnabled(Enabled);
    it->DestTel = TrimmedText(edDestTel);
    // bWap is cleared on every apply; no control edits it.
    it->bWap = false;
    it->dtInter = edInter->value();
    it->EnableInter = chkInter->isChecked();
}

}  // namespace kv
