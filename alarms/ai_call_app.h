/*
 * Declares the program-launch item and its panel. The item's AppPath, AppParam and RunOne are
 * public, so the panel reads and writes them directly. The item gives the base its section,
 * caption key, icon name and panel slot, and the base's loading, saving and panel handling use
 * them.
 */
#pragma once
// The program item (24): starts a program with its parameters at the alarm's start (once per
// run of the client when "RunOne" is set).

#include <QPointer>

#include "alarms/ai_base.h"

class QLineEdit;
class QCheckBox;
class QToolButton;

class TAI_CallApp : public TAI_Base {
public:
    int GetActionID() override { return AI_CALLAPP; }
    // Only the item's own flag counts, and it is read from the section's Enable key.
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;

    std::string AppPath, AppParam;
    bool RunOne = false;

protected:
    std::string Section() const override { return "AO_CallApp"; }
    std::string CaptionKey() const override { return "IDS_CALLAPP"; }
    std::string IconName() const override { return "AlarmIcon_CallApp"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    // Set at the first enabled alarm start and never cleared, so with RunOne set the program
    // starts once per item object.
    bool FHasRun = false;
};

class TfrmAlarmOption_CallApp : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_CallApp(QWidget* Parent, TAI_CallApp* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;

    QLineEdit *edAppPath = nullptr, *edAppParam = nullptr;
    QToolButton *spbSelectSound = nullptr, *spbCallApp = nullptr;
    QCheckBox* chkRunOne = nullptr;
};
