#pragma once
// What the two SMS items (web service and GSM modem) share: the destination numbers, the minimum
// time between two alarm messages with its keys, and the panel controls that edit them.

#include <QPointer>

#include <cstdint>
#include <string>

#include "alarms/own_enabled_item.h"

class QCheckBox;
class QGridLayout;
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
    // The section's keys in their order: "Enable", the channel's own (below), then "DestTel",
    // "bWap", "EnableInter", "dtInter".
    void ReadConfig(const IniFile& Ini) override;
    void WriteConfig(IniFile& Ini) override;
    virtual void ReadChannelKeys(const IniFile& Ini) = 0;
    virtual void WriteChannelKeys(IniFile& Ini) = 0;

private:
    int64_t FLastMs = -1;          // monotonic time of the last alarm message
};

// The panel controls of those keys: edDestTel, chkInter and edInter (enabled only while chkInter
// is checked, also after the panel's controls are enabled again), made in the body's grid, where
// the panel lays them out with its own.
class SmsOptionPanel : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    SmsOptionPanel(QWidget* Parent, SmsItem* Item, const char* Name, const std::string& TitleKey, int DestTelMaxLength);
    void SetControlsEnabled(bool Enabled) override;

    QLineEdit* edDestTel = nullptr;
    QCheckBox* chkInter = nullptr;
    QSpinBox* edInter = nullptr;

protected:
    QGridLayout* Grid() const { return FGrid; }
    void LoadSmsKeys();
    // The enabled flags and the keys above into the item; the caller holds the item's lock.
    void ApplySmsKeys(bool Enabled);

private:
    QGridLayout* FGrid = nullptr;
};

}  // namespace kv
