/*
 * The cloud login dialog and the start-up gate around it. RunLogin either shows the dialog modally
 * or, when an automatic login is stored, signs in with the stored password while only the wait row
 * shows; if that fails it falls back to the modal dialog. After a sign-in, the account's device
 * list is fetched and handed to TAuthData::SyncCloudDevices with the sign-in names captured when
 * the dialog was built, and the login counts only when that succeeds. busy_ makes the Login button
 * act as Cancel during a wait, and cancelled_ marks a dismissed dialog so late results are
 * dropped. pwdAccount_ ties the password field to one account name.
 */
#include "online/frm_tavik_login.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/skin_layout.h"
#include "core/settings.h"
#include "online/frm_tavik_get_pwd.h"
#include "online/frm_tavik_registry.h"
#include "platform/ini_file.h"
#include "platform/log.h"

namespace {

// Looks up a language string and converts it for Qt widgets.
QString Res(const char* key) { return QString::fromStdString(GetResString(key)); }

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(name);
    // Plain text, so an account name or service message containing '<' is shown as typed and not
    // read as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A name that could not be read back as a key of [PlatformAcc].
bool UsableAsIniKey(const QString& name) {
    // Empty names, names starting with ';' or '[', and names containing '=' or a line break return
    // false. In an INI file such names would read back as a comment, a section header, or a key
    // split at '='.
    if (name.isEmpty() || name.startsWith(';') || name.startsWith('[')) return false;
    return !name.contains('=') && !name.contains('\r') && !name.contains('\n');
}

// Grows a dialog to the height its contents need at its width. A top-level window keeps the
// size it had when what it holds grows (a message that wraps onto more lines, fields shown
// again): its layout would squeeze the fields below the height their text needs.
void FitHeight(QWidget* dialog) {
    QLayout* l = dialog->layout();
    if (!l) return;
    l->activate();
    // A word-wrapped label such as lblInfo makes the layout height-for-width, so it is measured at
    // the current width. Otherwise the plain size hint is used. The dialog only grows here, never
    // shrinks.
    const int need = l->hasHeightForWidth() ? l->totalHeightForWidth(dialog->width()) : l->totalSizeHint().height();
    if (dialog->height() < need) dialog->resize(dialog->width(), need);
}

}  // namespace

TfrmTavikLogin::TfrmTavikLogin(TTavik& tavik, TAuthData& auth, kv::IniFile& ini, QWidget* parent)
    : QDialog(parent), tavik_(tavik), auth_(auth), ini_(ini) {
    setObjectName("frmTavikLogin");
    setWindowTitle("Login");
    // Non-modal so RunLogin can show it with only the wait row during an automatic sign-in. Modal
    // runs go through runModal.
    setModal(false);

    // The banner: the skin's picture when the skin gives one, else the edition's title.
    imgLogin = MakeLabel(this, "imgLogin", QString::fromStdString(GetOemStr("title", "Korvelin2")));
    QFont banner = imgLogin->font();
    banner.setPointSize(banner.pointSize() + 5);
    banner.setBold(true);
    imgLogin->setFont(banner);
    imgLogin->setAlignment(Qt::AlignCenter);
    imgLogin->setMinimumHeight(48);
    lblAcc = MakeLabel(this, "lblAcc", "Account");
    lblPwd = MakeLabel(this, "lblPwd", "Password");
    cmbAcc = new QComboBox(this);
    cmbAcc->setObjectName("cmbAcc");
    cmbAcc->setEditable(true);
    // A typed name is not added to the list; RememberAccount adds names only after a successful
    // sign-in.
    cmbAcc->setInsertPolicy(QComboBox::NoInsert);
    edPwd = new QLineEdit(this);
    edPwd->setObjectName("edPwd");
    edPwd->setEchoMode(QLineEdit::Password);
    chkAutoLogin = new QCheckBox(this);
    chkAutoLogin->setObjectName("chkAutoLogin");
    lblAutoLogin = MakeLabel(this, "lblAutoLogin", "Sign in automatically");
    lblGetPwd = MakeLabel(this, "lblGetPwd", "Forgot password");
    lblReg = MakeLabel(this, "lblReg", "Register");
    for (QLabel* l : {lblAutoLogin, lblGetPwd, lblReg}) {
        l->setCursor(Qt::PointingHandCursor);
        // QLabel has no click signal, so eventFilter turns a mouse release on these labels into
        // their action.
        l->installEventFilter(this);
    }
    lblGetPwd->setStyleSheet("color: #2a6ad0; text-decoration: underline;");
    lblReg->setStyleSheet("color: #2a6ad0; text-decoration: underline;");
    lblInfo = MakeLabel(this, "lblInfo", "");
    lblInfo->setWordWrap(true);
    lblInfo->setStyleSheet("color: #c03030;");
    imgWait = MakeLabel(this, "imgWait", "...");
    imgWait->setAlignment(Qt::AlignCenter);
    btnLogin = new QPushButton("Login", this);
    btnLogin->setObjectName("btnLogin");
    btnCancel = new QPushButton("Cancel", this);
    btnCancel->setObjectName("btnCancel");
    // Enter is handled by the fields themselves: the account field moves on, the password logs in.
    btnLogin->setAutoDefault(false);
    btnCancel->setAutoDefault(false);

    auto* grid = new QGridLayout;
    grid->addWidget(lblAcc, 0, 0);
    grid->addWidget(cmbAcc, 0, 1, 1, 2);
    grid->addWidget(lblPwd, 1, 0);
    grid->addWidget(edPwd, 1, 1, 1, 2);
    auto* autoRow = new QHBoxLayout;
    autoRow->addWidget(chkAutoLogin);
    autoRow->addWidget(lblAutoLogin);
    autoRow->addStretch();
    grid->addLayout(autoRow, 2, 1, 1, 2);
    auto* links = new QHBoxLayout;
    links->addWidget(lblReg);
    links->addStretch();
    links->addWidget(lblGetPwd);
    grid->addLayout(links, 3, 1, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnLogin);
    buttons->addWidget(btnCancel);
    auto* root = new QVBoxLayout(this);
    root->addWidget(imgLogin);
    root->addLayout(grid);
    root->addWidget(imgWait);
    root->addWidget(lblInfo);
    root->addLayout(buttons);
    setMinimumWidth(360);

    connect(btnLogin, &QPushButton::clicked, this, &TfrmTavikLogin::btnLoginClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmTavikLogin::btnCancelClick);
    cmbAcc->installEventFilter(this);
    // The editable combo's own line edit receives the key presses, so it gets the filter as well.
    if (cmbAcc->lineEdit()) cmbAcc->lineEdit()->installEventFilter(this);
    edPwd->installEventFilter(this);

    runSubDialog = [](QDialog& d) { return d.exec(); };
    runModal = [this] { return exec(); };

    LocalizeForm(this);
    ApplySkinLayout(this, GSkinFile.str());

    // Accounts used on this computer, most recent first, none selected.
    for (const auto& key : ini_.ReadSection("PlatformAcc")) cmbAcc->addItem(QString::fromStdString(key));
    // Index -1 leaves nothing selected, and SetAccount below fills only the edit text.
    cmbAcc->setCurrentIndex(-1);
    std::string autoId = auth_.GetOptionStr("autologinid", "");
    // The sign-ins stored before this one, taken before a sign-in here rewrites them: they tell
    // whose rows a device table from before its account was kept holds.
    autoSignIn_ = autoId;
    for (const auto& key : ini_.ReadSection("PlatformAcc")) signInNames_.push_back(key);
    if (!autoId.empty()) {
        // With an automatic login, that id and its decrypted password fill the fields, whether or
        // not the id is in the list.
        SetAccount(QString::fromStdString(autoId),
                   QString::fromStdString(TAuthData::DecryptPwd(auth_.GetOptionStr("autologinpwd", ""))));
    } else if (cmbAcc->count() > 0) {
        // Without an automatic login the last account used is offered, its password not kept.
        SetAccount(cmbAcc->itemText(0), QString());
    }
    // The box starts checked exactly when an automatic login is stored.
    chkAutoLogin->setChecked(!autoId.empty());
    // The password belongs to the account it was entered or stored for: another name clears it.
    connect(cmbAcc, &QComboBox::editTextChanged, this, [this](const QString& text) {
        // A change of case alone keeps the password. settingAccount_ skips this handler while
        // SetAccount fills both fields itself.
        if (settingAccount_ || text.compare(pwdAccount_, Qt::CaseInsensitive) == 0) return;
        pwdAccount_ = text;
        edPwd->clear();
    });
    // textEdited fires only for the user's typing, not for setText in SetAccount, so a typed
    // password belongs to the name shown at that moment.
    connect(edPwd, &QLineEdit::textEdited, this, [this] { pwdAccount_ = cmbAcc->currentText(); });
    ShowEntryFields(true);
    lblInfo->hide();
    SetIdle();
}

TfrmTavikLogin::~TfrmTavikLogin() = default;

void TfrmTavikLogin::SetAccount(const QString& Account, const QString& Password) {
    settingAccount_ = true;
    cmbAcc->setEditText(Account);
    edPwd->setText(Password);
    pwdAccount_ = Account;
    settingAccount_ = false;
}

void TfrmTavikLogin::ShowEntryFields(bool visible) {
    for (QWidget* w : std::initializer_list<QWidget*>{lblAcc, lblPwd, cmbAcc, edPwd, chkAutoLogin, lblGetPwd, lblReg,
                                                      lblAutoLogin})
        w->setVisible(visible);
    // The wait row is visible exactly when the entry fields are hidden.
    imgWait->setVisible(!visible);
}

void TfrmTavikLogin::SetIdle() {
    ShowEntryFields(true);
    busy_ = false;
    // Restores the Login caption after the button served as Cancel during a wait.
    btnLogin->setText(Res("IDS_LOGIN"));
}

void TfrmTavikLogin::ShowInfo(const QString& text) {
    lblInfo->setText(text);
    lblInfo->show();
    // Grows the dialog so a wrapped message does not squeeze the fields.
    FitHeight(this);
}

bool TfrmTavikLogin::eventFilter(QObject* obj, QEvent* ev) {
    if (ev->type() == QEvent::MouseButtonRelease) {
        if (obj == lblAutoLogin) {
            // A click on the label toggles the box as a click on the box would.
            chkAutoLogin->toggle();
            return true;
        }
        if (obj == lblReg) {
            lblRegClick();
            return true;
        }
        if (obj == lblGetPwd) {
            lblGetPwdClick();
            return true;
        }
    }
    if (ev->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(ev);
        // Both the main Return key and keypad Enter. On the password field they log in; on the
        // account field they move focus to the password.
        if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
            if (obj == edPwd) {
                btnLoginClick();
                return true;
            }
            if (obj == cmbAcc || (cmbAcc->lineEdit() && obj == cmbAcc->lineEdit())) {
                edPwd->setFocus();
                return true;
            }
        }
    }
    // Everything else goes on to the normal handling.
    return QDialog::eventFilter(obj, ev);
}

void TfrmTavikLogin::closeEvent(QCloseEvent* ev) {
    // Closing the dialog is its Cancel.
    if (!cancelled_ && result() != QDialog::Accepted) {
        cancelled_ = true;
        tavik_.CancelCommand();
    }
    QDialog::closeEvent(ev);
}

void TfrmTavikLogin::reject() {
    cancelled_ = true;
    // cancelled_ is set before the cancel, so a handler still waiting in Login or GetDeviceList
    // drops whatever it gets back.
    tavik_.CancelCommand();
    QDialog::reject();
}

void TfrmTavikLogin::btnCancelClick() { reject(); }

void TfrmTavikLogin::btnLoginClick() {
    // Cancels any pending command. A press while busy_ is the Cancel of a running sign-in: the
    // form returns to entry and no new login starts.
    tavik_.CancelCommand();
    if (busy_) {
        lblInfo->hide();
        SetIdle();
        return;
    }
    std::string acc = cmbAcc->currentText().trimmed().toStdString();
    // An empty account is refused before the fields hide. An empty password is sent.
    if (acc.empty()) {
        LangMessageBox("IDS_INPUTACC", "IDS_WARNING", kv::MB_ICONWARNING);
        return;
    }
    std::string pwd = edPwd->text().trimmed().toStdString();
    ShowEntryFields(false);
    btnLogin->setText(Res("IDS_CANCEL"));
    busy_ = true;
    lblInfo->hide();
    std::string key;
    int r = tavik_.Login(acc, pwd, key);
    // Dropped when the dialog was dismissed meanwhile or the command was cancelled. A Cancel
    // through this button has already restored the form.
    if (cancelled_ || r == TTavik::Cancelled) return;
    if (r == 1) {
        // The account is signed in from here on, whether its list can be read or not.
        if (onSignedIn) onSignedIn(tavik_.LoginName());
        // Checked again after each step that can wait, since the dialog may be dismissed in
        // between.
        if (cancelled_) return;
        std::vector<Tavik::TDevInfo> list;
        bool ok = tavik_.GetDeviceList(list);
        if (cancelled_) return;
        if (ok) {
            // The account list, automatic-login settings and device files are saved only after the
            // list was read. A failed list leaves the account signed in but stores nothing.
            RememberAccount();
            bool autoOn = chkAutoLogin->isChecked();
            // With the box unchecked, both stored values are cleared, which turns automatic login
            // off.
            auth_.SetOptionStr("autologinid", autoOn ? acc : "");
            auth_.SetOptionStr("autologinpwd", autoOn ? TAuthData::EncryptPwd(pwd) : "");
            auth_.ImportDevIniFiles("devs", true);
            ok = SyncDeviceTable(list);
        }
        if (ok) {
            busy_ = false;
            accept();
            return;
        }
        SetIdle();
        // The fields come back with the message, so the user can try again.
        ShowInfo(Res("IDS_TAVIKLOADDEVLIST_FAIL"));
        return;
    }
    SetIdle();
    // The language text for key, or unknown-error when key is empty, followed by the answer in
    // brackets: r = 5 with no key gives the unknown-error text and "[5]".
    ShowInfo(Res(key.empty() ? "IDS_ERR_UNKNOW" : key.c_str()) + "[" + QString::number(r) + "]");
}

bool TfrmTavikLogin::FetchAndSync(bool) {
    std::vector<Tavik::TDevInfo> list;
    // False at the first failing step: the list could not be read, the dialog was dismissed, or
    // the sync was refused.
    return tavik_.GetDeviceList(list) && !cancelled_ && SyncDeviceTable(list);
}

bool TfrmTavikLogin::RunLogin() {
    std::string autoId = auth_.GetOptionStr("autologinid", "");
    // No stored automatic login: the plain modal dialog decides.
    if (autoId.empty()) return runModal() == QDialog::Accepted;

    std::string pwd = TAuthData::DecryptPwd(auth_.GetOptionStr("autologinpwd", ""));
    SetAccount(QString::fromStdString(autoId), QString::fromStdString(pwd));
    ShowEntryFields(false);
    lblInfo->hide();
    btnLogin->setText(Res("IDS_CANCEL"));
    busy_ = true;
    autoLogin_ = true;
    // Shown without blocking, so the wait row is visible while Login runs and Cancel or the close
    // box can set cancelled_.
    show();
    std::string key;
    int r = tavik_.Login(autoId, pwd, key);
    autoLogin_ = false;
    if (cancelled_) return false;
    if (r == 1) {
        // This path calls neither onSignedIn nor RememberAccount and leaves the stored
        // automatic-login settings as they were.
        if (FetchAndSync(false)) {
            hide();
            busy_ = false;
            return true;
        }
        if (cancelled_) return false;
        hide();
        SetIdle();
        ShowInfo(Res("IDS_TAVIKLOADDEVLIST_FAIL"));
    } else {
        hide();
        SetIdle();
        // An abandoned automatic login (the login button pressed meanwhile) shows no message.
        if (r != TTavik::Cancelled)
            ShowInfo(Res(key.empty() ? "IDS_ERR_UNKNOW" : key.c_str()) + "[" + QString::number(r) + "]");
    }
    // Resets the result before the modal run, so closing the dialog later is treated as Cancel by
    // closeEvent.
    setResult(0);
    return runModal() == QDialog::Accepted;
}

bool TfrmTavikLogin::SyncDeviceTable(const std::vector<Tavik::TDevInfo>& list) {
    std::vector<TCloudDevRow> rows;
    rows.reserve(list.size());
    // A field-for-field copy into the row type TAuthData takes.
    for (const auto& d : list) rows.push_back(TCloudDevRow{d.name, d.id, d.user, d.password, d.type});
    // The names and automatic login captured in the constructor are passed, not the current ini
    // values, because a sign-in here may already have rewritten them.
    return auth_.SyncCloudDevices(rows, tavik_.LoginName(), signInNames_, autoSignIn_);
}

void TfrmTavikLogin::RememberAccount() {
    QString text = cmbAcc->currentText().trimmed();
    // Keys of [PlatformAcc] compare without case, so "Bob" and "bob" are one account.
    for (int i = cmbAcc->count() - 1; i >= 0; --i)
        if (cmbAcc->itemText(i).compare(text, Qt::CaseInsensitive) == 0) cmbAcc->removeItem(i);
    // For a list [alice, Bob] and a sign-in as "bob": "Bob" is removed and "bob" is inserted on
    // top, giving [bob, alice].
    if (!text.isEmpty()) cmbAcc->insertItem(0, text);
    cmbAcc->setCurrentIndex(text.isEmpty() ? -1 : 0);
    // The section is rewritten whole in the combo's order, which is what puts the latest account
    // first on the next read. Names that fail UsableAsIniKey stay in the combo but are not
    // written.
    ini_.EraseSection("PlatformAcc");
    for (int i = 0; i < cmbAcc->count(); ++i) {
        QString item = cmbAcc->itemText(i);
        if (UsableAsIniKey(item)) ini_.WriteString("PlatformAcc", item.toStdString(), "");
    }
}

void TfrmTavikLogin::lblRegClick() {
    // No sub-dialog while a login is waiting.
    if (busy_) return;
    TfrmTavikRegistry reg(tavik_, this);
    // A newly registered account fills the fields with its password.
    if (runSubDialog(reg) == QDialog::Accepted) SetAccount(reg.Account(), reg.Password());
}

void TfrmTavikLogin::lblGetPwdClick() {
    if (busy_) return;
    TfrmTavikGetPwd form(tavik_, this);
    // A recovered account takes the fields with its new password; the previous account and its
    // password are not left beside it.
    if (runSubDialog(form) == QDialog::Accepted && !form.Account().isEmpty())
        SetAccount(form.Account(), form.Password());
}

bool TavikStartupLogin(QWidget* parent) {
    try {
        // Without any of the three globals, no login takes place.
        if (!GTavik || !GAuthData || !GOptionIni) return false;
        TfrmTavikLogin form(*GTavik, *GAuthData, *GOptionIni, parent);
        return form.RunLogin();
    } catch (...) {
        return false;
    }
}
