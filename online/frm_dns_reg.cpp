/*
 * Two dialogs for a dynamic DNS service: one registers a new ID with a password and e-mail, the
 * other changes an ID's password. Each checks its fields on the spot, then passes the host and
 * port it was built with to kv::DdnsRegisterId or kv::DdnsChangePassword. That call runs on a
 * worker thread through RunWaiting, so the window keeps handling events. The number it returns
 * picks the outcome: -1 reports no connection, and 1 reports success and closes the dialog with
 * accept. Other answers show the language text for the key the service returned, or a fallback.
 */
#include "online/frm_dns_reg.h"

#include <QApplication>
#include <QEventLoop>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

#include "core/lang.h"
#include "core/settings.h"
#include "online/ddns/ddns_thread.h"
#include "online/form_util.h"

using namespace online;

namespace {
// Runs a request on a worker while this thread keeps its events going (with the wait cursor). The
// button that started it stays off meanwhile: a second click must not send a second request
// inside the first.
template <typename Fn>
int RunWaiting(QPushButton* button, Fn fn)
{
    // Turned off before the loop starts, so a click that arrives during the wait reaches a
    // disabled button and is dropped.
    button->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    int result = 0;
    // The lambda captures result, fn and loop by reference. They stay valid because join runs
    // before this function returns.
    std::thread worker([&] {
        result = fn();
        // The queued call runs quit on this thread's loop rather than touching the loop from the
        // worker. If fn ends before exec starts, the posted quit is still waiting and ends the
        // loop as soon as exec processes it.
        QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();   // it has already returned: it ends the loop as its last step
    QApplication::restoreOverrideCursor();
    button->setEnabled(true);
    return result;
}

// Shows a ready-made text, rather than a language key, under the localized information title.
void Info(const std::string& text)
{
    kv::Desktop().MessageBox(text, GetResString("IDS_INFORMATION"), kv::MB_OK | kv::MB_ICONINFORMATION);
}

// The text of a key the service answered, or empty when the language file has none.
std::string KeyText(const std::string& key)
{
    return GetResString(key);
}

// Enter in each listed edit moves focus to the next widget in the focus chain, as Tab would. The
// dialogs' buttons are not autoDefault, so Enter never counts as a click. After the last edit,
// focus goes to whatever follows it in the chain.
void ChainEdits(QDialog* d, std::initializer_list<QLineEdit*> edits)
{
    for (QLineEdit* e : edits)
        QObject::connect(e, &QLineEdit::returnPressed, d, [e] { if (QWidget* n = e->nextInFocusChain()) n->setFocus(Qt::TabFocusReason); });
}
}  // namespace

// Builds the four-row form and keeps host and port for the request. LocalizeForm runs last, after
// every child has its object name.
TfrmDnsReg::TfrmDnsReg(const std::string& host, uint16_t port, QWidget* parent)
    : QDialog(parent), FHost(host), FPort(port)
{
    setObjectName("frmDnsReg");
    setWindowTitle("Register ID");
    edID = MakeEdit(this, "edID");
    edPwd = MakeEdit(this, "edPwd", true);
    edPwd2 = MakeEdit(this, "edPwd2", true);
    edEmail = MakeEdit(this, "edEmail");
    btnApply = new QPushButton("Register", this);
    btnApply->setObjectName("btnApply");
    // Off so that Enter in a field moves focus through ChainEdits instead of sending the
    // registration.
    btnApply->setAutoDefault(false);
    auto* form = new QFormLayout;
    form->addRow(kv::MakeNamedLabel(this, "lblID", "ID"), edID);
    form->addRow(kv::MakeNamedLabel(this, "lblPwd", "Password"), edPwd);
    form->addRow(kv::MakeNamedLabel(this, "lblPwd2", "Confirm password"), edPwd2);
    form->addRow(kv::MakeNamedLabel(this, "lblEmail", "E-mail"), edEmail);
    auto* root = new QVBoxLayout(this);
    root->addLayout(form);
    root->addWidget(btnApply, 0, Qt::AlignRight);
    ChainEdits(this, {edID, edPwd, edPwd2, edEmail});
    connect(btnApply, &QPushButton::clicked, this, &TfrmDnsReg::btnApplyClick);
    LocalizeForm(this);
}

// Checks in this order: ID present, ID characters, passwords match, e-mail present, e-mail has
// '@'. It stops at the first failure with a message and focus on that field, and only then sends
// the request.
void TfrmDnsReg::btnApplyClick()
{
    auto refuse = [](const char* key, QLineEdit* field) {
        LangMessageBox(key, "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        field->setFocus();
    };
    const std::string id = Text(edID);
    if (id.empty()) return refuse("IDS_INPUTID", edID);
    // Each byte is read as unsigned char so that UTF-8 bytes above 127 reach isalnum as valid
    // arguments. An ID such as "my-id" is refused at the hyphen.
    for (unsigned char c : id)
        if (!(std::isalnum(c) || c == '_')) return refuse("IDS_ERRIDFormat", edID);
    // Only equality is checked: two empty password fields pass.
    if (edPwd->text() != edPwd2->text()) return refuse("IDS_ERRPWD", edPwd);
    const std::string email = Text(edEmail);
    if (email.empty()) return refuse("IDS_INPUTIDEMAIL", edEmail);
    // Only the presence of '@' is tested, so "a@" passes.
    if (email.find('@') == std::string::npos) return refuse("IDS_ERR_EMAIL", edEmail);
    const std::string pwd = edPwd->text().toStdString();
    std::string key;
    // Local copies are taken on this thread so the worker reads only locals while the event loop
    // keeps running.
    const std::string host = FHost;
    const uint16_t port = FPort;
    const int dnsType = GDnsVerType;
    // The worker writes key, and it is read only after RunWaiting has joined the thread.
    int r = RunWaiting(btnApply, [&] { return kv::DdnsRegisterId(host, port, id, pwd, email, dnsType, key); });
    if (r == -1) {
        LangMessageBox("IDS_CONNECTSERVER", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR);
    } else if (r == 1) {
        LangMessageBox("IDS_REGSUCC", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        accept();
    } else if (r == 0) {
        std::string text = KeyText(key);
        Info(text.empty() ? GetResString("IDS_ERR_UNKNOW") + ":" + key : text);
    } else {
        // Any answer other than -1, 0 or 1.
        LangMessageBox("IDS_ERR_UNKNOW", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR);
    }
}

// The ID field starts with the given id and stays editable.
TfrmDnsRegModify::TfrmDnsRegModify(const std::string& host, uint16_t port, const std::string& id, QWidget* parent)
    : QDialog(parent), FHost(host), FPort(port)
{
    setObjectName("frmDnsRegModify");
    setWindowTitle("Change password");
    edID = MakeEdit(this, "edID");
    edID->setText(QString::fromStdString(id));
    edOldPwd = MakeEdit(this, "edOldPwd", true);
    edNewPwd = MakeEdit(this, "edNewPwd", true);
    edNewPwd2 = MakeEdit(this, "edNewPwd2", true);
    btnOK = new QPushButton("OK", this);
    btnOK->setObjectName("btnOK");
    btnOK->setAutoDefault(false);
    auto* form = new QFormLayout;
    form->addRow(kv::MakeNamedLabel(this, "lblID", "ID"), edID);
    form->addRow(kv::MakeNamedLabel(this, "lblOldPwd", "Old password"), edOldPwd);
    form->addRow(kv::MakeNamedLabel(this, "lblNewPwd", "New password"), edNewPwd);
    form->addRow(kv::MakeNamedLabel(this, "lblNewPwd2", "Confirm password"), edNewPwd2);
    auto* root = new QVBoxLayout(this);
    root->addLayout(form);
    root->addWidget(btnOK, 0, Qt::AlignRight);
    ChainEdits(this, {edID, edOldPwd, edNewPwd, edNewPwd2});
    connect(btnOK, &QPushButton::clicked, this, &TfrmDnsRegModify::btnOKClick);
    LocalizeForm(this);
}

// Locally, only that an ID is present and that the two new passwords match. The old password is
// sent as typed.
void TfrmDnsRegModify::btnOKClick()
{
    const std::string id = Text(edID);
    if (id.empty()) {
        LangMessageBox("IDS_INPUTID", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        return edID->setFocus();
    }
    if (edNewPwd->text() != edNewPwd2->text()) {
        LangMessageBox("IDS_ERRPWD", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        return edNewPwd->setFocus();
    }
    const std::string newPwd = edNewPwd->text().toStdString(), oldPwd = edOldPwd->text().toStdString();
    std::string key, whole;
    const std::string host = FHost;
    const uint16_t port = FPort;
    // This request sends GVerType, where registration sends GDnsVerType.
    const int verType = GVerType;
    int r = RunWaiting(btnOK, [&] { return kv::DdnsChangePassword(host, port, id, verType, newPwd, oldPwd, key, whole); });
    if (r == -1) {
        LangMessageBox("IDS_CONNECTSERVER", "IDS_ERROR", kv::MB_OK | kv::MB_ICONERROR);
    } else if (r == 1) {
        LangMessageBox("IDS_CHANGEPWDSUCC", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
        accept();
    } else {
        // Every answer other than -1 and 1 lands here. Without a language text for key, the text
        // the call wrote into whole is shown.
        std::string text = KeyText(key);
        Info(text.empty() ? whole : text);
    }
}
