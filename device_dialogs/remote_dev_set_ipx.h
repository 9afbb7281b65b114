#pragma once
// Settings of the cameras and video servers that are not P2P cameras: the IPx family (own UDP
// protocol and the CGI cameras 900-905, 910, 919), the picture-over-UDP camera 906 (the IPx form
// with a frame-rate spin box and no timed actions) and the binary-protocol video server 903 (a
// connection tab, a PTZ decoder, no timed actions). One form class serves the three layouts; the
// device is changed only by OK.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "alarms/define_time.h"
#include "devices/act_mgr.h"
#include "devices/rec_mgr.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class TRemote_Dev_Base;
class TfrmParamSet_Base;

class TfrmRemote_DevSet_Base : public QDialog {
public:
    enum TLayout { lyIPx, lyQ, ly638 };

    // The dialog of a type number, or null when the type has no settings dialog here.
    static TfrmRemote_DevSet_Base* CreateForType(QWidget* Owner, int DevType);
    static bool TypeHasDialog(int DevType);
    ~TfrmRemote_DevSet_Base() override;

    void SetModifyMode(bool Modify) { FModify = Modify; }
    // Binds the device and reads its type's entry of the type table (account, Find, caption).
    void SetDevice(TRemote_Dev_Base* Device);
    void ShowPage(int Page);
    // Loads the device into the controls (after SetDevice).
    void LoadDevice();
    // Closing while the embedded page waits on the camera only ends that wait.
    void reject() override;
    TLayout Layout() const { return FLayout; }
    TfrmParamSet_Base* ParamPage() const { return FParamPage; }

    // The frame-rate list rule of the IPx layout.
    static int VRateToIndex(double Rate, int Current);
    static double IndexToVRate(int Index, const std::string& ItemText);

    QTabWidget* PageControl1 = nullptr;
    QWidget* tabConnect = nullptr;      // 638
    QWidget* tabGeneral = nullptr;
    QWidget* tabDevParam = nullptr;
    QWidget* tbAlarm = nullptr;
    QWidget* tbRec = nullptr;
    QWidget* tabAct = nullptr;          // IPx, Q
    QWidget* tabAttInfo = nullptr;
    QLineEdit* edName = nullptr;
    QLineEdit* edDnsID = nullptr;
    QLabel* lblDnsDescrip = nullptr;
    QLabel* lblAccount = nullptr;
    QLineEdit* edAccount = nullptr;     // "edAcc" in the 638 layout
    QLineEdit* edAuthPwd = nullptr;
    QCheckBox* chkTurn = nullptr;
    QCheckBox* chkPTZ = nullptr;        // IPx, Q
    QPushButton* btnCruiseSet = nullptr;   // IPx, Q: the device's cruises (modify mode)
    QComboBox* cmbTCPMode = nullptr;    // IPx, Q
    QComboBox* cmbVRate = nullptr;      // IPx
    QSpinBox* edVRate = nullptr;        // Q
    QCheckBox* chkRecFrame = nullptr;
    QSpinBox* sedRecFrame = nullptr;
    QCheckBox* chkRecXVid = nullptr;
    QComboBox* cmbPTZ = nullptr;        // 638
    QLineEdit* edPTZAddr = nullptr;
    QLineEdit* edPTZBrau = nullptr;
    QRadioButton* rbConn_Dev = nullptr;
    QRadioButton* rbConn_Proxy = nullptr;
    QLabel* lblProxy = nullptr;
    QLineEdit* edProxy = nullptr;
    QCheckBox* chkRecEnable = nullptr;
    QRadioButton* rbRec_All = nullptr;
    QRadioButton* rbRec_Schedule = nullptr;
    QTreeWidget* lstTime = nullptr;
    QPushButton* btnTimeAdd = nullptr;
    QPushButton* btnTimeModify = nullptr;
    QPushButton* btnTimeDel = nullptr;
    QPushButton* btnTimeClear = nullptr;
    QCheckBox* chkAlarmEnable = nullptr;
    QLabel* lblAlarmGroup = nullptr;
    QLineEdit* edAlarmGroup = nullptr;
    QLabel* lblAlarmSch = nullptr;
    QTreeWidget* lvAlarmSch = nullptr;
    QPushButton* btnAlarmAdd = nullptr;
    QPushButton* btnAlarmModify = nullptr;
    QPushButton* btnAlarmDel = nullptr;
    QPushButton* btnAlarmClear = nullptr;
    QCheckBox* chkLMD = nullptr;
    QLabel* lblThreshold = nullptr;
    QSpinBox* seThreshold = nullptr;
    QCheckBox* chkActEnable = nullptr;
    QTreeWidget* lvAct = nullptr;
    QPushButton* btnActAdd = nullptr;
    QPushButton* btnActModify = nullptr;
    QPushButton* btnActDel = nullptr;
    QPushButton* btnActClear = nullptr;
    QLineEdit* edAtt_User = nullptr;
    QLineEdit* edAtt_Tel = nullptr;
    QLineEdit* edAtt_Addr = nullptr;
    QLineEdit* edAtt_Memo = nullptr;
    QPushButton* btnApplyRecAll = nullptr;
    QPushButton* btnApplyRecOneGroup = nullptr;       // Tag 1
    QPushButton* btnApplyAlarmAll = nullptr;
    QPushButton* btnApplyAlarmOneGroup = nullptr;     // Tag 1
    QPushButton* btnApplyActAll = nullptr;            // IPx, Q
    QPushButton* btnApplyActOneGroup = nullptr;       // Tag 1
    QPushButton* btnApplyGeneralAll = nullptr;        // 638
    QPushButton* btnApplyGeneralOneGroup = nullptr;   // Tag 1
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    TfrmRemote_DevSet_Base(QWidget* parent, TLayout Layout);

private:
    void BuildGeneral();
    void BuildConnect638();
    void BuildAlarm();
    void BuildRec();
    void BuildAct();
    void BuildAttInfo();
    void UpdateEnables();
    void GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd);
    bool AlarmEntryExists(const TDefineTime& Entry) const;
    void RefreshActRow(QTreeWidgetItem* Row);
    void btnAlarmAddClick();
    void btnAlarmModifyClick();
    void btnActAddClick();
    void btnActModifyClick();
    void btnOKClick();
    bool Refuse(const std::string& Text, const std::string& CaptionKey, QWidget* Focus, bool AddressTab);
    int RecTypeOfControls() const;
    std::vector<TRecTimeItem> TimeCopies() const;
    std::vector<TActInfo> ActCopies() const;
    void ApplyRec(bool OneGroup);
    void ApplyAlarm(bool OneGroup);
    void ApplyAct(bool OneGroup);
    void ApplyGeneral(bool OneGroup);

    TLayout FLayout;
    TRemote_Dev_Base* FDevice = nullptr;
    bool FModify = false;
    int FSubType = 0;
    TfrmParamSet_Base* FParamPage = nullptr;
    std::vector<std::unique_ptr<TRecTimeItem>> FTimes;
    std::vector<std::unique_ptr<TDefineTime>> FAlarmSch;
    std::vector<std::unique_ptr<TActInfo>> FActs;
};

class TfrmRemote_DevSet_IPx : public TfrmRemote_DevSet_Base {
public:
    explicit TfrmRemote_DevSet_IPx(QWidget* parent = nullptr) : TfrmRemote_DevSet_Base(parent, lyIPx) {}
};

class TfrmRemote_DevSet_Q : public TfrmRemote_DevSet_Base {
public:
    explicit TfrmRemote_DevSet_Q(QWidget* parent = nullptr) : TfrmRemote_DevSet_Base(parent, lyQ) {}
};

class TfrmRemote_DevSet_638 : public TfrmRemote_DevSet_Base {
public:
    explicit TfrmRemote_DevSet_638(QWidget* parent = nullptr) : TfrmRemote_DevSet_Base(parent, ly638) {}
};
