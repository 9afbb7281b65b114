#pragma once
// The GSM modem SMS item (32): the alarm text to every destination number through the
// process-wide GSM sender, at most one alarm message per interval. It keeps an "Enable" of its own.

#include <QDialog>
#include <QPointer>

#include <mutex>

#include "alarms/sms_item.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QPlainTextEdit;

class TAI_SMSModem : public kv::SmsItem {
public:
    ~TAI_SMSModem() override;
    int GetActionID() override { return AI_SMSMODEM; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    bool Activate() override;
    bool Deactivate() override;
    int NextMessageID();

    std::string GSMCom = "COM1";

protected:
    std::string Section() const override { return "AO_SMSModem"; }
    std::string CaptionKey() const override { return "IDS_SMSMODEM"; }
    std::string IconName() const override { return "AlarmIcon_SMSModem"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadChannelKeys(const kv::IniFile& Ini) override;
    void WriteChannelKeys(kv::IniFile& Ini) override;

private:
    std::mutex FLock;
    int FCounter = 1;
    int FHeld = 0;   // activations this item holds on the process-wide sender
};

class TfrmAlarmOption_SMSModem : public kv::SmsOptionPanel {
    Q_OBJECT
public:
    TfrmAlarmOption_SMSModem(QWidget* Parent, TAI_SMSModem* Item);
    ~TfrmAlarmOption_SMSModem() override;
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    void RefreshReady();

    QComboBox* cmbGSMCom = nullptr;
    QLabel* lblErrTip = nullptr;
    QPushButton* spbTest = nullptr;
};

// The test window: one message to the typed numbers.
class TfrmSendTest : public QDialog {
    Q_OBJECT
public:
    TfrmSendTest(QWidget* Parent, TAI_SMSModem* Item);
    QLineEdit* edDestTel = nullptr;
    QPlainTextEdit* memSend = nullptr;
    QPushButton *btnSend = nullptr, *btnClose = nullptr;
};
