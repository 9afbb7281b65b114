/*
 * Declares the preset and Skype alarm items, each a TAI_Base subclass with its own ini section,
 * caption, icon and panel slot. Each item has one option panel class. The items hold their
 * settings as public fields, which the panels read in LoadFromItem and write in ApplyToItem.
 */
#pragma once
// The PTZ preset item (35): the camera turns to a preset position at the alarm's start; and the
// Skype item (34), kept for its settings: no Skype client exists here, so it sends nothing and
// its panel says so.

#include <QPointer>

#include "alarms/ai_base.h"

class QComboBox;
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

class TAI_Preset : public TAI_Base {
public:
    int GetActionID() override { return AI_PRESET; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    int Pos = 1;   // 1-based

protected:
    std::string Section() const override { return "AO_Preset"; }
    std::string CaptionKey() const override { return "IDS_PreSet"; }
    std::string IconName() const override { return "AlarmIcon_Preset"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;
};

class TfrmAlarmOption_Preset : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_Preset(QWidget* Parent, TAI_Preset* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    // An editable combo; ApplyToItem parses its text, not its index.
    QComboBox* cmbPos = nullptr;
};

class TAI_Skype : public TAI_Base {
public:
    // Starts enabled, the same default ReadConfig uses when the section has no Enable key.
    TAI_Skype() { FEnabled = true; }
    int GetActionID() override { return AI_SKYPE; }
    bool IsEnabled() override { return FEnabled; }
    // There is no client to send through: the start only logs that the alarm went nowhere.
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;

    // Call and SkypeCall are both kept in the ini; the panel's call check loads from SkypeCall and
    // sets both. Msg may hold line breaks in memory, and WriteConfig flattens them.
    bool SkypeMsg = false, SMS = false, Call = true, SkypeCall = false;
    std::string SkyeMsg_Acc, SMS_Phone, SkyeCall_Acc, Msg;

protected:
    std::string Section() const override { return "AO_Skype"; }
    std::string CaptionKey() const override { return "IDS_Skype"; }
    std::string IconName() const override { return "AlarmIcon_Skype"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;
};

class TfrmAlarmOption_Skype : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_Skype(QWidget* Parent, TAI_Skype* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    // Overridden to remember the panel state in FOn and then re-apply the per-check enabling.
    void SetControlsEnabled(bool Enabled) override;

    QCheckBox *chkMsgSkype = nullptr, *chkSMS = nullptr, *chkCall = nullptr;
    QLineEdit *edMsgID = nullptr, *edSMSTel = nullptr, *edCall = nullptr;
    QPlainTextEdit* memMsg = nullptr;
    QLabel* lblTip = nullptr;
    QPushButton* spbTest = nullptr;

private:
    void UpdateEnabled();
    // The last state passed to SetControlsEnabled; true until the first call.
    bool FOn = true;
};
