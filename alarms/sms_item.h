#pragma once
// What the two SMS items (web service and GSM modem) share: the destination numbers, the minimum
// time between two alarm messages with its keys, and the panel controls that edit them.

#include <QPointer>

#include <cstdint>
#include <string>

#include "alarms/own_enabled_item.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace kv {

class SmsItem : public OwnEnabledItem {
public:
    std::string DestTel;           // numbers separated by ","
    bool bWap = false, EnableInter = true;
    int dtInter = 15;              // minutes

protected:
    // Whether an alarm message may go now: with EnableInter on, dtInter minutes must have passed
    // since the last one. Measured on the monotonic clock, so setting the clock back does not
    // silence the channel.
    bool IntervalPassed() const;
    // An alarm message went: the interval starts again.
    void MarkSent();
    // "DestTel", "bWap", "EnableInter", "dtInter", after the item's own keys.
    void ReadSmsKeys(const IniFile& Ini);
    void WriteSmsKeys(IniFile& Ini);

private:
    int64_t FLastMs = -1;          // monotonic time of the last alarm message
};

// The panel controls of those keys: edDestTel, chkInter and edInter (enabled only while chkInter
// is checked, also after the panel's controls are enabled again). The panel lays them out.
class SmsOptionPanel : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    SmsOptionPanel(QWidget* Parent, SmsItem* Item, const std::string& TitleKey, int DestTelMaxLength);
    void SetControlsEnabled(bool Enabled) override;

    QLineEdit* edDestTel = nullptr;
    QCheckBox* chkInter = nullptr;
    QSpinBox* edInter = nullptr;

protected:
    void LoadSmsKeys();
    // The enabled flags and the keys above into the item; the caller holds the item's lock.
    void ApplySmsKeys(bool Enabled);
};

}  // namespace kv
