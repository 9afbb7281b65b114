#pragma once
// The web SMS item (20): an SMS through the web SMS service to the destination numbers, at most
// one per interval. It keeps an "Enable" of its own.

#include <QPointer>

#include "alarms/ai_base.h"

class QLineEdit;
class QCheckBox;
class QSpinBox;
class QPushButton;

class TAI_SMS : public TAI_Base {
public:
    int GetActionID() override { return AI_SMS; }
    bool IsEnabled() override { return FOwnEnabled; }
    void SetOwnEnabled(bool V) { FOwnEnabled = V; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;

    std::string Tel, Pwd;          // Pwd: the stored (channel-key enciphered) text
    std::string DestTel;
    bool bWap = false, EnableInter = true;
    int dtInter = 15;

protected:
    std::string Section() const override { return "AO_SMS"; }
    std::string CaptionKey() const override { return "IDS_SMS"; }
    std::string IconName() const override { return "AlarmIcon_SMS"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    bool FOwnEnabled = false;
    int64_t FLastMs = -1;          // monotonic time of the last hand-over
};

class TfrmAlarmOption_SMS : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_SMS(QWidget* Parent, TAI_SMS* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    void SetControlsEnabled(bool Enabled) override;
    std::string CheckInput();

    QLineEdit *edTel = nullptr, *edPwd = nullptr, *edDestTel = nullptr;
    QCheckBox *chkWap = nullptr, *chkInter = nullptr;
    QSpinBox* edInter = nullptr;
    QLabel *lblReg = nullptr, *lblMgrAcc = nullptr, *lblCheckLeft = nullptr;
    QPushButton* spbTest = nullptr;
};
