/*
 * A dialog that changes the signed-in account's cloud password through TTavik. It checks that the
 * two new entries agree and that the old entry equals the password TTavik holds for the current
 * login, then asks the service for the change. On success it updates the held login password and,
 * when this account is the automatic login, the encrypted stored password, then accepts.
 */
#include "online/frm_modify_tavik_pwd.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/auth_data.h"
#include "core/lang.h"
#include "online/form_util.h"
#include "online/tavik.h"

using namespace online;

TfrmModifyTavikPwd::TfrmModifyTavikPwd(TTavik& tavik, TAuthData* auth, QWidget* parent)
    : QDialog(parent), tavik_(tavik), auth_(auth) {
    setObjectName("frmModifyTavikPwd");
    setWindowTitle("Change password");
    edOldPwd = MakeEdit(this, "edOldPwd", true);
    edNewPwd = MakeEdit(this, "edNewPwd", true);
    edNewPwd2 = MakeEdit(this, "edNewPwd2", true);
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    auto label = [this](const char* name, const char* text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        return l;
    };
    auto* form = new QFormLayout;
    form->addRow(label("lblOldPwd", "Old password"), edOldPwd);
    form->addRow(label("lblNewPwd", "New password"), edNewPwd);
    form->addRow(label("lblNewPwd2", "Confirm password"), edNewPwd2);
    auto* root = new QVBoxLayout(this);
    root->addLayout(form);
    root->addWidget(btnOK, 0, Qt::AlignRight);
    connect(btnOK, &QPushButton::clicked, this, &TfrmModifyTavikPwd::btnOKClick);
    LocalizeForm(this);
}

void TfrmModifyTavikPwd::btnOKClick() {
    std::string oldPwd = Text(edOldPwd), newPwd = Text(edNewPwd), newPwd2 = Text(edNewPwd2);
    auto error = [](const char* key) { LangMessageBox(key, "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR); };
    if (newPwd != newPwd2) return error("IDS_ERRPWD");
    // Compared with the password kept from sign-in, so a mistyped old password is refused without
    // a request.
    if (oldPwd != tavik_.LoginPassword()) return error("IDS_USERMGR_ERROLDPWD");
    std::string key;
    int r = tavik_.ChangePassword(newPwd, key);
    // A cancelled request shows nothing, and the dialog stays open.
    if (r == TTavik::Cancelled) return;
    // Only answer 11 counts as success. Any other value shows the generic failure and leaves the
    // stored passwords as they were.
    if (r != 11) return error("IDS_CHANGEPWDFAIL");
    // The held password is replaced first, so later requests of this session use the new one.
    tavik_.SetLoginPassword(newPwd);
    // The automatic login of this account must follow, or the next start fails with a wrong password.
    if (auth_) {
        QString autoId = QString::fromStdString(auth_->GetOptionStr("autologinid", ""));
        // Names compare without case, so an automatic login stored as "Bob" follows a change made
        // while signed in as "bob". An empty stored id changes nothing.
        if (!autoId.isEmpty() && autoId.compare(QString::fromStdString(tavik_.LoginName()), Qt::CaseInsensitive) == 0)
            auth_->SetOptionStr("autologinpwd", TAuthData::EncryptPwd(newPwd));
    }
    LangMessageBox("IDS_CHANGEPWDSUCC", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
    accept();
}
