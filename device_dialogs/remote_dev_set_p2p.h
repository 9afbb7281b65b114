#pragma once
// Settings of a P2P camera (type 922): name, UID and password, mirror, the record schedule and the
// alarm switch and group. In add mode it fills a new device; in modify mode a change of name or
// password also goes to the cloud account before the device takes it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "alarms/define_time.h"
#include "devices/rec_mgr.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class TRemote_Dev_Base;
class TfrmParamSet_Base;

class TfrmRemote_DevSet_P2P : public QDialog {
public:
    explicit TfrmRemote_DevSet_P2P(QWidget* parent = nullptr);
    ~TfrmRemote_DevSet_P2P() override;

    void SetModifyMode(bool Modify) { FModify = Modify; }
    void SetDevice(TRemote_Dev_Base* Device) { FDevice = Device; }
    void ShowPage(int Page);
    // Loads the device into the controls (call after SetDevice).
    void LoadDevice();
    // While the account is asked, closing waits for the answer (bounded by the account's own
    // time-out) and then cancels: the dialog never goes away under its own wait.
    void reject() override;
    bool Waiting() const { return FWaiting; }

    // The UID as stored: trimmed, without "-", upper case.
    static std::string NormaliseUID(const std::string& Text);
    // The connection data handed to the parameter page: the UID as typed (normalised), the
    // account and the password as typed.
    void GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd);
    TfrmParamSet_Base* ParamPage() const { return FParamPage; }
    void done(int r) override;

    QLineEdit* edName = nullptr;
    QTabWidget* PageControl1 = nullptr;
    QWidget* tabConnect = nullptr;
    QWidget* tbAlarm = nullptr;
    QWidget* tbRec = nullptr;
    QWidget* tabDevParam = nullptr;
    QPushButton* spbFind = nullptr;
    QPushButton* spbSetWifi = nullptr;
    QPushButton* spbModiPwd = nullptr;
    QLineEdit* edDnsID = nullptr;
    QLineEdit* edAuthPwd = nullptr;
    QCheckBox* chkTurn = nullptr;
    QLabel* lblDnsDescrip = nullptr;
    QCheckBox* chkAlarmEnable = nullptr;
    QLabel* lblAlarmGroup = nullptr;
    QLineEdit* edAlarmGroup = nullptr;
    QTreeWidget* lvAlarmSch = nullptr;
    QPushButton* btnAlarmDel = nullptr;
    QPushButton* btnAlarmClear = nullptr;
    QCheckBox* chkRecEnable = nullptr;
    QRadioButton* rbRec_All = nullptr;
    QRadioButton* rbRec_Schedule = nullptr;
    QTreeWidget* lstTime = nullptr;
    QPushButton* btnTimeAdd = nullptr;
    QPushButton* btnTimeModify = nullptr;
    QPushButton* btnTimeDel = nullptr;
    QPushButton* btnTimeClear = nullptr;
    QPushButton* btnApplyRecAll = nullptr;
    QPushButton* btnApplyRecOneGroup = nullptr;     // Tag 1
    QPushButton* btnApplyAlarmAll = nullptr;
    QPushButton* btnApplyAlarmOneGroup = nullptr;   // Tag 1
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

private:
    void UpdateEnables();
    void ParamTabRule();
    void spbFindClick();
    void spbSetWifiClick();
    void spbModiPwdClick();
    void btnOKClick();
    // Copies the tab's values to the other devices (all, or those of this device's group).
    void ApplyRec(bool OneGroup);
    void ApplyAlarm(bool OneGroup);
    bool Refuse(const std::string& Text, const std::string& CaptionKey, QWidget* Focus, bool ConnTab);

    TRemote_Dev_Base* FDevice = nullptr;
    bool FModify = false;
    bool FWaiting = false;
    bool FAbandon = false;
    std::string FAccount = "admin";
    // Copies owned by the rows (row index = index here).
    std::vector<std::unique_ptr<TRecTimeItem>> FTimes;
    std::vector<TDefineTime> FAlarmSch;
    TfrmParamSet_Base* FParamPage = nullptr;
    bool FCamPwdChanged = false;   // the camera took a new password through the password form
};
