#pragma once
// The web SMS item (20): an SMS through the web SMS service to the destination numbers, at most
// one per interval. It keeps an "Enable" of its own.

#include <QPointer>

#include <functional>

#include "alarms/sms_item.h"

class QLineEdit;
class QCheckBox;
class QPushButton;

class TAI_SMS : public kv::SmsItem {
public:
    int GetActionID() override { return AI_SMS; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;

    std::string Tel, Pwd;          // Pwd: the stored (channel-key enciphered) text

protected:
    std::string Section() const override { return "AO_SMS"; }
    std::string CaptionKey() const override { return "IDS_SMS"; }
    std::string IconName() const override { return "AlarmIcon_SMS"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadChannelKeys(const kv::IniFile& Ini) override;
    void WriteChannelKeys(kv::IniFile& Ini) override;
};

class TfrmAlarmOption_SMS : public kv::SmsOptionPanel {
    Q_OBJECT
public:
    TfrmAlarmOption_SMS(QWidget* Parent, TAI_SMS* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    std::string CheckInput();

    QLineEdit *edTel = nullptr, *edPwd = nullptr;
    QCheckBox* chkWap = nullptr;
    QLabel *lblReg = nullptr, *lblMgrAcc = nullptr, *lblCheckLeft = nullptr;
    QPushButton* spbTest = nullptr;

private:
    // Asks the service (off the UI thread); Done gets whether it answered and its trimmed reply,
    // unless the panel is gone by then.
    void AskService(const std::string& Url, std::function<void(bool Answered, const std::string& Reply)> Done);
};
