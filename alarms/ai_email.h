#pragma once
// The e-mail item (14): at the alarm's end one mail with the alarm's pictures and recording
// (per the attachment code) goes to the recipients through the own or the edition's server.

#include <QPointer>

#include "alarms/ai_base.h"
#include "alarms/email_send_thread.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QToolButton;
class QPushButton;

class TAI_Email : public TAI_Base {
public:
    TAI_Email();
    int GetActionID() override { return AI_EMAIL; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;

    // The files of an alarm folder for an attachment code (edition 8 has its own table); none for
    // an empty folder.
    static std::vector<std::string> CollectAttachments(const std::string& Folder, int Code, bool Edition8);

    int Attachment = 1;
    bool SmtpSelf = false;
    std::string SMTP;
    int Port = 25;
    int SSL = 0;
    bool AuthType = true;
    std::string Sender, Email, Account, Pwd;   // Pwd deciphered in memory, enciphered in the INI
    TMailOptions Transfer;   // of its mails: its alarm manager's; production values by default

protected:
    std::string Section() const override { return "AO_Email"; }
    std::string CaptionKey() const override { return "IDS_EMAIL"; }
    std::string IconName() const override { return "AlarmIcon_Email"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    bool FPending = false;
    std::string FFolder, FDevName, FDevID;
};

class TfrmAlarmOption_Email : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_Email(QWidget* Parent, TAI_Email* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    void SetControlsEnabled(bool Enabled) override;
    // The input checks; "" when fine, else the control to focus (its message already shown).
    std::string CheckInput();
    void StartTest();

    QRadioButton *rbSmtp_sys = nullptr, *rbSmtp_self = nullptr;
    QLineEdit *SMTPServer = nullptr, *SMTPPort = nullptr, *edtAccount = nullptr, *edtPassword = nullptr;
    QLineEdit *edSender = nullptr, *edEmail = nullptr;
    QComboBox *cmbSSL = nullptr, *cmbAttachment = nullptr;
    QCheckBox* chkNeedAuth = nullptr;
    QPushButton* SpeedButton1 = nullptr;
    QToolButton* spbSMTP = nullptr;
    QLabel* lblStatus = nullptr;

private:
    void UpdateServerGroup();
    std::vector<QWidget*> FServerGroup;
};
