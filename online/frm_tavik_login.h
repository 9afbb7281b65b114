#pragma once
// The cloud login dialog and the start-up login gate.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "online/tavik.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TAuthData;
namespace kv {
class IniFile;
}

class TfrmTavikLogin : public QDialog {
    Q_OBJECT
public:
    TfrmTavikLogin(TTavik& tavik, TAuthData& auth, kv::IniFile& ini, QWidget* parent = nullptr);
    ~TfrmTavikLogin() override;

    // The start-up login: True when a login succeeded and the device table was synchronised.
    bool RunLogin();
    // The device table becomes the signed-in account's list. An empty list, after a sign-in whose
    // list could not be read, keeps the previous account's devices aside for it and leaves the
    // account signed in with none.
    bool SyncDeviceTable(const std::vector<Tavik::TDevInfo>& list);
    void ShowEntryFields(bool visible);
    void RememberAccount();
    // Puts an account and its password into the fields.
    void SetAccount(const QString& Account, const QString& Password);

    bool Busy() const { return busy_; }
    bool CancelledFlag() const { return cancelled_; }
    // Called when a modal dialog of this form (registration, recovery) would open; tests replace it.
    // The default runs the form modally.
    std::function<int(QDialog&)> runSubDialog;
    // Runs this dialog modally (default exec()); tests replace it so nothing blocks.
    std::function<int()> runModal;
    // Told the account a sign-in through the Login button has just signed in, before its list is
    // read: the owner lets go of what belonged to the previous sign-in.
    std::function<void(const std::string& Account)> onSignedIn;

    QComboBox* cmbAcc = nullptr;
    QLineEdit* edPwd = nullptr;
    QCheckBox* chkAutoLogin = nullptr;
    QLabel* lblAutoLogin = nullptr;
    QLabel* lblAcc = nullptr;
    QLabel* lblPwd = nullptr;
    QLabel* lblGetPwd = nullptr;
    QLabel* lblReg = nullptr;
    QLabel* lblInfo = nullptr;
    QLabel* imgWait = nullptr;
    QLabel* imgLogin = nullptr;
    QPushButton* btnLogin = nullptr;
    QPushButton* btnCancel = nullptr;

public slots:
    void btnLoginClick();
    void btnCancelClick();
    void lblRegClick();
    void lblGetPwdClick();

    // Escape, the close box and btnCancel all cancel: the wait ends and the dialog answers Cancel.
    void reject() override;

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    void closeEvent(QCloseEvent* ev) override;

private:
    void SetIdle();
    void ShowInfo(const QString& text);
    // After a login answered 1: fetch the list and sync. False shows "IDS_TAVIKLOADDEVLIST_FAIL".
    bool FetchAndSync(bool fromButton);

    TTavik& tavik_;
    TAuthData& auth_;
    kv::IniFile& ini_;
    bool cancelled_ = false;
    bool busy_ = false;
    bool autoLogin_ = false;
    bool settingAccount_ = false;
    QString pwdAccount_;   // the account the password field holds a password for
    std::vector<std::string> signInNames_;   // sign-in names remembered as the dialog opened
    std::string autoSignIn_;                 // the automatic sign-in stored as the dialog opened
};

// The login gate of the main window's create handler: runs TfrmTavikLogin::RunLogin on GTavik,
// GAuthData and GOptionIni; an exception counts as False.
bool TavikStartupLogin(QWidget* parent);
