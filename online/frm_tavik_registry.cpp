/*
 * Shows a registration form with account, password, confirmation and e-mail fields, and registers
 * the account through the TTavik it was given. On OK, btnOKClick checks the fields locally, then
 * calls CheckNameExists, and only after that calls RegisterUser, with a wait cursor up throughout.
 * The dialog is accepted only when registration reports success; otherwise it stays open with its
 * fields filled.
 */
#include "online/frm_tavik_registry.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "online/form_util.h"
#include "online/tavik.h"

using namespace online;

// tavik_ binds to the caller's object, which therefore has to outlive the dialog. LocalizeForm
// runs last, once every widget and label of the form exists.
TfrmTavikRegistry::TfrmTavikRegistry(TTavik& tavik, QWidget* parent) : QDialog(parent), tavik_(tavik) {
    setObjectName("frmTavikRegistry");
    setWindowTitle("Register");
    edAcc = MakeEdit(this, "edAcc");
    edPwd = MakeEdit(this, "edPwd", true);
    edPwd2 = MakeEdit(this, "edPwd2", true);
    edEmail = MakeEdit(this, "edEmail");
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    auto* form = new QFormLayout;
    auto label = [this](const char* name, const char* text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        return l;
    };
    form->addRow(label("lblAcc", "Account"), edAcc);
    form->addRow(label("lblPwd", "Password"), edPwd);
    form->addRow(label("lblPwd2", "Confirm password"), edPwd2);
    form->addRow(label("lblEmail", "E-mail"), edEmail);
    auto* root = new QVBoxLayout(this);
    root->addLayout(form);
    root->addWidget(btnOK, 0, Qt::AlignRight);
    connect(btnOK, &QPushButton::clicked, this, &TfrmTavikRegistry::btnOKClick);
    LocalizeForm(this);
}

QString TfrmTavikRegistry::Account() const { return edAcc->text().trimmed(); }
QString TfrmTavikRegistry::Password() const { return edPwd->text().trimmed(); }

void TfrmTavikRegistry::btnOKClick() {
    // The checks stop at the first failure and hand Warn the field concerned. The order is an
    // empty account, then differing passwords, then an empty e-mail. Two empty passwords are equal
    // and so pass here.
    std::string acc = Text(edAcc), pwd = Text(edPwd), pwd2 = Text(edPwd2), email = Text(edEmail);
    if (acc.empty()) return Warn("IDS_TAVIKREG_NOACC", edAcc);
    if (pwd != pwd2) return Warn("IDS_ERRPWD", edPwd);
    if (email.empty()) return Warn("IDS_TAVIKREG_NOEMAIL", edEmail);

    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The guard's destructor restores the cursor on each return below, the early ones included.
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    int n = tavik_.CheckNameExists(acc);
    // Cancelled returns silently. A result of 4 is shown as an existing account, and -1 or -2 as
    // an unknown error. Any other value goes on to registration.
    if (n == TTavik::Cancelled) return;
    if (n == 4) return Warn("IDS_TAVIKREG_ACCEXIST", edAcc);
    if (n == -1 || n == -2) {
        // The service could not be asked: say so rather than register blind.
        ShowResultError("IDS_ERR_UNKNOW", n, this);
        return;
    }
    std::string key;
    // key is filled by RegisterUser and used by ShowResultError as the message id when the result
    // is neither Cancelled nor 5.
    int r = tavik_.RegisterUser(acc, pwd, "", email, "", "", key);
    if (r == TTavik::Cancelled) return;
    if (r == 5) {
        LangMessageBox("IDS_TAVIKREG_SUCC", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        accept();
        return;
    }
    ShowResultError(key, r, this);
    edAcc->setFocus();
}
