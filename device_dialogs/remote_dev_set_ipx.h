#pragma once
// Settings of the cameras and video servers that are not P2P cameras: the IPx family (own UDP
// protocol and the CGI cameras 900-905, 910, 919), the picture-over-UDP camera 906 (the IPx form
// with a frame-rate spin box and no timed actions) and the binary-protocol video server 903 (a
// connection tab, a PTZ decoder, no timed actions). One form class serves the three layouts; the
// device is changed only by OK, and a changed name or password goes to the cloud account first.

#include <memory>
#include <string>
#include <vector>

#include "device_dialogs/remote_dev_set_base.h"
#include "devices/act_mgr.h"

class QComboBox;
class QSpinBox;
class QTreeWidgetItem;

class TfrmRemote_DevSet_IPx : public TfrmRemote_DevSet_Base {
public:
    enum TLayout { lyIPx, lyQ, ly638 };

    explicit TfrmRemote_DevSet_IPx(QWidget* parent = nullptr) : TfrmRemote_DevSet_IPx(parent, lyIPx) {}
    ~TfrmRemote_DevSet_IPx() override;

    // Binds the device and reads its type's entry of the type table (account, Find, caption).
    void SetDevice(TRemote_Dev_Base* Device) override;
    void ShowPage(int Page) override;
    TLayout Layout() const { return FLayout; }

    // The frame-rate list rule of the IPx layout.
    static int VRateToIndex(double Rate, int Current);
    static double IndexToVRate(int Index, const std::string& ItemText);
    // The search kind of the finder for a subtype (IPx and Q layouts); -1 for the finder's own.
    static int FinderKindOfSubType(int SubType);

    QWidget* tabConnect = nullptr;      // 638
    QWidget* tabGeneral = nullptr;
    QWidget* tabAct = nullptr;          // IPx, Q
    QWidget* tabAttInfo = nullptr;
    QLabel* lblAccount = nullptr;
    QLineEdit* edAccount = nullptr;     // "edAcc" in the 638 layout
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
    QPushButton* btnApplyActAll = nullptr;            // IPx, Q
    QPushButton* btnApplyActOneGroup = nullptr;       // Tag 1
    QPushButton* btnApplyGeneralAll = nullptr;        // 638
    QPushButton* btnApplyGeneralOneGroup = nullptr;   // Tag 1

protected:
    TfrmRemote_DevSet_IPx(QWidget* parent, TLayout Layout);

    void LoadControls(TRemote_Dev_Base& D) override;
    void LoadPage(TRemote_Dev_Base& D) override;
    void UpdateOwnEnables() override;
    bool CheckAndSave() override;
    QWidget* AddressTab() const override { return FLayout == ly638 ? tabConnect : tabGeneral; }
    void GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) override;
    void ApplyRecExtra(TRemote_Dev_Base& D) override;
    void ApplyAlarmExtra(TRemote_Dev_Base& D) override;

private:
    void BuildGeneral();
    void BuildConnect638();
    void BuildAct();
    void BuildAttInfo();
    void RefreshActRow(QTreeWidgetItem* Row);
    void btnActAddClick();
    void btnActModifyClick();
    void spbFindClick();
    std::vector<TActInfo> ActCopies() const;
    void ApplyAct(bool OneGroup);
    void ApplyGeneral(bool OneGroup);

    TLayout FLayout;
    std::vector<std::unique_ptr<TActInfo>> FActs;
};

class TfrmRemote_DevSet_Q : public TfrmRemote_DevSet_IPx {
public:
    explicit TfrmRemote_DevSet_Q(QWidget* parent = nullptr) : TfrmRemote_DevSet_IPx(parent, lyQ) {}
};

class TfrmRemote_DevSet_638 : public TfrmRemote_DevSet_IPx {
public:
    explicit TfrmRemote_DevSet_638(QWidget* parent = nullptr) : TfrmRemote_DevSet_IPx(parent, ly638) {}
};
