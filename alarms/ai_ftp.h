#pragma once
// The FTP item (26): at the alarm's end the alarm's files (per the file code) are queued on the
// server's upload worker, into a folder named after the alarm time below the base folder.

#include <QPointer>

#include <memory>

#include "alarms/ai_base.h"
#include "alarms/ftp_thread.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class TAI_FTP : public TAI_Base {
public:
    TAI_FTP();
    ~TAI_FTP() override;
    int GetActionID() override { return AI_FTP; }
    bool IsEnabled() override { return FEnabled; }
    void AlarmStart(int DevNo, const std::string& DevID, const std::string& DevName, const std::string& AlarmFolder,
                    kv::TDateTime AlarmTime, int TriggerType, int TriggerInfo) override;
    void AlarmEnd() override;

    // The files of an alarm folder for a file code; none for an empty folder.
    static std::vector<std::string> CollectFiles(const std::string& Folder, int Code);

    int File = 1;
    std::string FtpHost, FtpUser, FtpPwd, FtpPath;
    int FtpPort = 21;
    bool FtpPassive = true;

protected:
    std::string Section() const override { return "AO_FTP"; }
    std::string CaptionKey() const override { return "IDS_FTP"; }
    std::string IconName() const override { return "AlarmIcon_FTP"; }
    QPointer<TfrmAlarmOption_Base>* PanelSlot() override;
    TfrmAlarmOption_Base* MakePanel(QWidget* Parent) override;
    void ReadConfig(const kv::IniFile& Ini) override;
    void WriteConfig(kv::IniFile& Ini) override;

private:
    bool FPending = false;
    std::string FFolder, FDevID;
    kv::TDateTime FAlarmTime = 0;
};

class TfrmAlarmOption_FTP : public TfrmAlarmOption_Base {
    Q_OBJECT
public:
    TfrmAlarmOption_FTP(QWidget* Parent, TAI_FTP* Item);
    void LoadFromItem() override;
    int ApplyToItem(const std::string& DevNo, kv::IniFile& Ini, bool Enabled, std::string& ErrorControl) override;
    std::string CheckInput();
    void StartTest();

    QLineEdit *edFtpHost = nullptr, *edFTPPort = nullptr, *edFtpUser = nullptr, *edFtpPwd = nullptr,
              *edFtpPath = nullptr;
    QCheckBox* chkFtpIsPassive = nullptr;
    QComboBox* cmbAttachment = nullptr;
    QPushButton* spbTest = nullptr;
    QLabel* lblTestStatus = nullptr;
};
