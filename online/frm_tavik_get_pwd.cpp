/*
 * A two-step dialog for recovering a cloud password. At step 0 the account and e-mail panel is
 * shown, and OK sends the pair to TTavik::CheckUserAndEmail, moving to step 1 unless the pair is
 * refused, cancelled or unanswered. At step 1 the code and new-password panel is shown, and OK
 * calls TTavik::ResetPassword with the account still typed in the now hidden first panel. On
 * success the dialog accepts so the caller can read Account and Password. Back returns to step 0
 * without clearing any field.
 */
#include "online/frm_tavik_get_pwd.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/settings.h"
#include "online/form_util.h"
#include "online/tavik.h"

using namespace online;

TfrmTavikGetPwd::TfrmTavikGetPwd(TTavik& tavik, QWidget* parent) : QDialog(parent), tavik_(tavik) {
    setObjectName("frmTavikGetPwd");
    setWindowTitle("Forgot password");
    auto label = [this](const char* name, const char* text) {
        auto* l = new QLabel(text, this);
        l->setObjectName(name);
        return l;
    };
    plAcc = new QWidget(this);
    plAcc->setObjectName("plAcc");
    edAcc = MakeEdit(plAcc, "edAcc");
    edEmail = MakeEdit(plAcc, "edEmail");
    auto* accForm = new QFormLayout(plAcc);
    accForm->addRow(label("lblAcc", "Account"), edAcc);
    accForm->addRow(label("lblEmail", "E-mail"), edEmail);

    plCode = new QWidget(this);
    plCode->setObjectName("plCode");
    edCode = MakeEdit(plCode, "edCode");
    edPwd = MakeEdit(plCode, "edPwd", true);
    edPwd2 = MakeEdit(plCode, "edPwd2", true);
    auto* codeForm = new QFormLayout(plCode);
    codeForm->addRow(label("lblCode", "Verification code"), edCode);
    codeForm->addRow(label("lblPwd", "New password"), edPwd);
    codeForm->addRow(label("lblPwd2", "Confirm password"), edPwd2);

    btnPrev = new QPushButton("Back", this);
    btnPrev->setObjectName("btnPrev");
    btnOK = new QPushButton("Next", this);
    btnOK->setObjectName("btnOK");
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnPrev);
    buttons->addWidget(btnOK);
    auto* root = new QVBoxLayout(this);
    root->addWidget(plAcc);
    root->addWidget(plCode);
    root->addLayout(buttons);
    connect(btnOK, &QPushButton::clicked, this, &TfrmTavikGetPwd::btnOKClick);
    connect(btnPrev, &QPushButton::clicked, this, &TfrmTavikGetPwd::btnPrevClick);
    LocalizeForm(this);
    // Called once the panels exist, so the dialog opens with the code panel and Back hidden.
    SetStep(0);
}

// step_ selects the branch btnOKClick takes, and the visibility follows it. A value other than 0
// or 1 hides both panels.
void TfrmTavikGetPwd::SetStep(int step) {
    step_ = step;
    plAcc->setVisible(step == 0);
    plCode->setVisible(step == 1);
    btnPrev->setVisible(step == 1);
}

void TfrmTavikGetPwd::btnPrevClick() { SetStep(0); }

// Both read the fields when called, trimmed, so they carry the recovered values only after the
// dialog was accepted.
QString TfrmTavikGetPwd::Account() const { return edAcc->text().trimmed(); }
QString TfrmTavikGetPwd::Password() const { return edPwd->text().trimmed(); }

void TfrmTavikGetPwd::btnOKClick() {
    // Read on both steps. At step 1 the account comes from the hidden first panel, so changing it
    // means going Back.
    std::string acc = Text(edAcc);
    if (step_ == 0) {
        std::string email = Text(edEmail);
        if (acc.empty()) return Warn("IDS_TAVIKREG_NOACC", edAcc);
        if (email.empty()) return Warn("IDS_TAVIKREG_NOEMAIL2", edEmail);
        int n = tavik_.CheckUserAndEmail(acc, email, GLangCode.get());
        // A cancelled check shows nothing and stays on step 0.
        if (n == TTavik::Cancelled) return;
        // Answer 37 keeps step 0 and puts focus on the account field.
        if (n == 37) return Warn("IDS_TAVIKGETPWD_ACCMAILERR", edAcc);
        if (n == -1 || n == -2) {
            // No answer means no code was sent: stay on this step.
            ShowResultError("IDS_ERR_UNKNOW", n, this);
            return;
        }
        // Every answer not handled above, not just one particular value, moves on to the code
        // step.
        SetStep(1);
        edCode->setFocus();
        return;
    }
    std::string code = Text(edCode), pwd = Text(edPwd), pwd2 = Text(edPwd2);
    if (code.empty()) return Warn("IDS_TAVIKGETPWD_NOCODE", edCode);
    if (pwd != pwd2) return Warn("IDS_ERRPWD", edPwd);
    std::string key;
    // Only answer 30 accepts. Any other value is reported from key and r while the dialog stays on
    // step 1, so the code or passwords can be entered again.
    int r = tavik_.ResetPassword(acc, pwd, code, key);
    if (r == TTavik::Cancelled) return;
    if (r == 30) {
        LangMessageBox("IDS_TAVIKGETPWD_SUCC", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        accept();
        return;
    }
    ShowResultError(key, r, this);
}
