#pragma once
// The Wi-Fi and password forms of the P2P cameras. Each connects on its own through a camera
// plug-in: the 925 forms with parameter codes, the 922 forms through that plug-in's own entry
// points. The settings dialog hands each the camera's ID and current password and reads the new
// password back after a change the camera accepted.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

class QLineEdit;
class QListWidget;
class QPushButton;
class TDevDll;
namespace kv { class TUiPost; }

class TfrmP2PForm : public QDialog {
public:
    TfrmP2PForm(QWidget* parent, int PluginType);
    ~TfrmP2PForm() override;
    void SetDevice(const std::string& ID, const std::string& Pwd) {
        FID = ID;
        FPwd = Pwd;
    }

protected:
    // The binding (made once) and its connection; false after the message was shown.
    bool ConnectStep(bool WithHandlers);
    virtual void OnData(int Code, std::vector<uint8_t> Data) { (void)Code, (void)Data; }
    virtual void OnResult(int Code, int Result) { (void)Code, (void)Result; }

    int FType;
    std::string FID, FPwd;
    std::unique_ptr<TDevDll> FDll;
    std::shared_ptr<kv::TUiPost> FPost;
    int FPending = 0;     // request code waited for
    int FOutcome = 0;     // 0 waiting, 1 done, -1 failed
};

// Wireless networks of a camera: scan list and the chosen network with its key.
class TfrmSetWifi : public TfrmP2PForm {
public:
    TfrmSetWifi(QWidget* parent, int PluginType);
    QListWidget* lvWifi = nullptr;
    QPushButton* btnSearch = nullptr;
    QPushButton* btnSet = nullptr;

    void btnSearchClick();
    void btnSetClick();

protected:
    void OnData(int Code, std::vector<uint8_t> Data) override;
    void OnResult(int Code, int Result) override;
    std::vector<std::vector<uint8_t>> FEntries;   // one per row
    bool FConnected = false;
};

class TfrmSetWifi_925 : public TfrmSetWifi {
public:
    explicit TfrmSetWifi_925(QWidget* parent = nullptr) : TfrmSetWifi(parent, 925) {}
};
class TfrmSetWifi_922 : public TfrmSetWifi {
public:
    explicit TfrmSetWifi_922(QWidget* parent = nullptr) : TfrmSetWifi(parent, 922) {}
};

class TfrmModifyPwd : public TfrmP2PForm {
public:
    TfrmModifyPwd(QWidget* parent, int PluginType);
    QLineEdit* edNewPwd = nullptr;
    QLineEdit* edConfirmPwd = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;

    bool Changed() const { return FChanged; }
    const std::string& NewPwd() const { return FNewPwd; }
    void btnOKClick();

protected:
    void OnResult(int Code, int Result) override;
    bool FChanged = false;
    std::string FNewPwd;
};

class TfrmModifyPwd_925 : public TfrmModifyPwd {
public:
    explicit TfrmModifyPwd_925(QWidget* parent = nullptr) : TfrmModifyPwd(parent, 925) {}
};
class TfrmModifyPwd_922 : public TfrmModifyPwd {
public:
    explicit TfrmModifyPwd_922(QWidget* parent = nullptr) : TfrmModifyPwd(parent, 922) {}
};

