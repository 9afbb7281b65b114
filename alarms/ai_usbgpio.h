#pragma once
// The USB output item (28): outputs 1 and/or 2 of the USB box on while the alarm runs. Made only
// while the box's library is present and its settings name a chip.

#include <QPointer>

#include "alarms/ai_base.h"

class QCheckBox;
class QPushButton;
class TUsbGpio;

class TAI_USBGPIO : public TAI_Base {
public:
    ~TAI_USBGPIO() override;
    int GetActionID() override { return AI_USBGPIO; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;
    bool Activate() override;
    bool Deactivate() override;

    bool IO1 = false, IO2 = false;

protected:
    std::string Section() const override { return "AO_USBGPIO"; }
    std::string CaptionKey() const override { return "IDS_USBGPIO"; }
    std::string IconName() const override { return "AlarmIcon_USBGPIO"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    bool FOn[3] = {false, false, false};   // outputs this alarm switched on
    TUsbGpio* FOnBox = nullptr;            // the box they are on
    TUsbGpio* FOpened = nullptr;            // the box this item holds open
};

class TfrmAlarmOption_USBGPIO : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_USBGPIO(QWidget* Parent, TAI_USBGPIO* Item);
    ~TfrmAlarmOption_USBGPIO() override;
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    QCheckBox *chkIO1 = nullptr, *chkIO2 = nullptr;
    QPushButton *spbOpen = nullptr, *spbClose = nullptr;
    QLabel* lblErr = nullptr;

private:
    TUsbGpio* FOpened = nullptr;   // the box the panel holds open
};
