#pragma once
// Settings of a P2P camera (type 922): name, UID and password, mirror, the Wi-Fi and password
// forms, and the alarm and recording tabs every settings dialog shares. In add mode it fills a new
// device; in modify mode a change of name or password also goes to the cloud account before
// the device takes it.

#include <string>

#include "device_dialogs/remote_dev_set_base.h"

class TfrmRemote_DevSet_P2P : public TfrmRemote_DevSet_Base {
public:
    explicit TfrmRemote_DevSet_P2P(QWidget* parent = nullptr);
    ~TfrmRemote_DevSet_P2P() override;

    void ShowPage(int Page) override;
    void done(int r) override;

    // The UID as stored: trimmed, without "-", upper case.
    static std::string NormaliseUID(const std::string& Text);

    QWidget* tabConnect = nullptr;
    QPushButton* spbSetWifi = nullptr;
    QPushButton* spbModiPwd = nullptr;
    QLabel* lblTip = nullptr;

protected:
    void LoadControls(TRemote_Dev_Base& D) override;
    void LoadPage(TRemote_Dev_Base& D) override;
    bool CheckAndSave() override;
    QWidget* AddressTab() const override { return tabConnect; }
    // The UID as typed (normalised), the account and the password as typed.
    void GetConnection(bool& IsHost, std::string& Address, std::string& Acc, std::string& Pwd) override;

private:
    void ParamTabRule();
    void spbFindClick();
    void spbSetWifiClick();
    void spbModiPwdClick();
    std::string FAccount = "admin";
    bool FCamPwdChanged = false;   // the camera took a new password through the password form
};
