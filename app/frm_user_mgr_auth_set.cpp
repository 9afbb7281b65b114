/*
 * Builds the rights dialog in code: twelve right boxes in a grid of three columns, each tagged
 * with its bit, a device list whose hidden second column holds the device ID, and the select
 * buttons. LoadRights fills boxes and devices from the current operator's rights, the edited
 * operator's rights and a ";"-separated device text, and GetRights and GetDevs read them back in
 * the same forms. TfrmUserMgr_AddUser adds identity fields to top_ and extra buttons to
 * rightsGrid_ and devButtons_, then overrides btnOKClick to validate before accepting.
 * TfrmUserMgr_ModifyPwd is a separate dialog that checks the typed old password against the one it
 * was built with.
 */
#include "app/frm_user_mgr_auth_set.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/skin_layout.h"

namespace {

// Ties a box's object name and caption to the right bit it stands for; the order of kRights is the
// grid order, so entry i lands at row i / 3, column i % 3.
struct RightBoxDef {
    const char* name;
    int bit;
    const char* text;
};
const RightBoxDef kRights[] = {
    {"chk_Auth_AddSub", Auth_AddSub, "Add operators"},     {"chk_Auth_View", Auth_View, "View video"},
    {"chk_Auth_SetDev", Auth_SetDev, "Device settings"},   {"chk_Auth_ViewHis", Auth_ViewHis, "Records"},
    {"chk_Auth_SetSys", Auth_SetSys, "System settings"},   {"chk_Auth_LogView", Auth_LogView, "View log"},
    {"chk_Auth_LogMgr", Auth_LogMgr, "Manage log"},        {"chk_Auth_Close", Auth_Close, "Close program"},
    {"chk_Auth_ViewAlarm", Auth_ViewAlarm, "View alarms"}, {"chk_Auth_DelAlarm", Auth_DelAlarm, "Delete alarms"},
    {"chk_Auth_DelRec", Auth_DelRec, "Delete records"},    {"chk_Auth_AddDev", Auth_AddDev, "Add devices"},
};
// GetRights returns Auth_Super instead of the plain sum only when a super operator's checked bits
// add up exactly to this value.
constexpr int kAllRightBits = 4095;

// Every line edit of these forms is made here with a 30-character limit; password fields hide what
// is typed.
QLineEdit* MakeEdit(QWidget* parent, const char* name, bool password) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(30);
    if (password) e->setEchoMode(QLineEdit::Password);
    return e;
}

// Only the text key varies; the caption key and the buttons are the same for every warning.
void Warn(const char* key) { LangMessageBox(key, "IDS_WARNING", kv::MB_OK | kv::MB_ICONEXCLAMATION); }

}  // namespace

TfrmUserMgr_AuthSet::TfrmUserMgr_AuthSet(QWidget* parent) : QDialog(parent) {
    setObjectName("frmUserMgr_AuthSet");
    setWindowTitle("Rights");
    auto* main = new QVBoxLayout(this);
    top_ = new QVBoxLayout;
    main->addLayout(top_);
    rightsGrid_ = new QGridLayout;
    // Listed in kRights order so that boxes[i] receives the box built from kRights[i]; the loop
    // below relies on both having 12 entries.
    QCheckBox** boxes[] = {&chk_Auth_AddSub,  &chk_Auth_View,     &chk_Auth_SetDev,    &chk_Auth_ViewHis,
                           &chk_Auth_SetSys,  &chk_Auth_LogView,  &chk_Auth_LogMgr,    &chk_Auth_Close,
                           &chk_Auth_ViewAlarm, &chk_Auth_DelAlarm, &chk_Auth_DelRec, &chk_Auth_AddDev};
    for (int i = 0; i < 12; ++i) {
        auto* c = new QCheckBox(kRights[i].text, this);
        c->setObjectName(kRights[i].name);
        // RightBox finds a box by this property, so the bit, not the member name, is what links a
        // box to a right.
        c->setProperty("authBit", kRights[i].bit);
        *boxes[i] = c;
        // Entry 7, for instance, goes to row 2, column 1; rows 0 to 3 are filled, which leaves row
        // 4 free for the descendant's buttons.
        rightsGrid_->addWidget(c, i / 3, i % 3);
    }
    main->addLayout(rightsGrid_);
    lvDevs = new QTreeWidget(this);
    lvDevs->setObjectName("lvDevs");
    lvDevs->setColumnCount(2);
    lvDevs->setHeaderLabels({"Device", "ID"});
    lvDevs->setRootIsDecorated(false);
    // The ID is what the rights store; the operator chooses by name.
    lvDevs->setColumnHidden(1, true);
    main->addWidget(lvDevs, 1);
    devButtons_ = new QHBoxLayout;
    spbSelAll = kv::MakeSpeedButton(this, "spbSelAll", "All");
    spbUnselAll = kv::MakeSpeedButton(this, "spbUnselAll", "None");
    devButtons_->addWidget(spbSelAll);
    devButtons_->addWidget(spbUnselAll);
    devButtons_->addStretch(1);
    main->addLayout(devButtons_);
    main->addLayout(kv::OkCancelRow(this, btnOK, btnCancel));
    // Mode 0 checks every device row and mode 1 unchecks every one.
    connect(spbSelAll, &QToolButton::clicked, this, [this] { SetAllDevs(0); });
    connect(spbUnselAll, &QToolButton::clicked, this, [this] { SetAllDevs(1); });
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Called after all widgets and their object names exist, so both run over the finished form.
    LocalizeForm(this, "frmUserMgr_AuthSet");
    ApplySkinLayout(this, GSkinFile.str());
}

// Searches all child check boxes on each call and returns nullptr when no box carries that bit.
QCheckBox* TfrmUserMgr_AuthSet::RightBox(int bit) const {
    for (QCheckBox* c : findChildren<QCheckBox*>())
        if (c->property("authBit").toInt() == bit) return c;
    return nullptr;
}

void TfrmUserMgr_AuthSet::LoadRights(int CurrentRights, int Rights, const std::string& DevsText,
                                     const std::vector<std::pair<std::string, std::string>>& DeviceList) {
    // Only an exact Auth_Super value counts; GetRights uses this flag to give that value back.
    wasSuper_ = Rights == Auth_Super;
    for (const RightBoxDef& r : kRights) {
        QCheckBox* c = RightBox(r.bit);
        // A right the current operator lacks leaves its box disabled, but the box still shows, and
        // GetRights still counts, the edited operator's own right.
        c->setEnabled(TAuthData::HasRight(CurrentRights, r.bit));
        c->setChecked(TAuthData::HasRight(Rights, r.bit));
    }
    lvDevs->clear();
    const std::string devs = DevsText;
    for (const auto& [id, name] : DeviceList) {
        // Rows with an empty ID are left out, so they can be neither checked nor written by
        // GetDevs.
        if (id.empty()) continue;
        auto* item = new QTreeWidgetItem(lvDevs);
        item->setText(0, QString::fromStdString(name));
        item->setText(1, QString::fromStdString(id));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // With DevsText ";A;B;", the ID "B" is found as ";B;"; an ID that is only part of another,
        // such as "A" against ";AB;", is not matched.
        const bool on = devs.find(";" + id + ";") != std::string::npos;
        item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
}

// Adds the bits of all checked boxes, disabled ones included.
int TfrmUserMgr_AuthSet::GetRights() const {
    int sum = 0;
    for (const RightBoxDef& r : kRights)
        if (RightBox(r.bit)->isChecked()) sum += r.bit;
    // A super operator whose boxes all stay checked keeps every device, also those added later.
    if (wasSuper_ && sum == kAllRightBits) return Auth_Super;
    return sum;
}

// With nothing checked the result is ";"; with rows A and C checked it is ";A;C;", in list order,
// which is the form LoadRights searches.
std::string TfrmUserMgr_AuthSet::GetDevs() const {
    std::string out = ";";
    for (int i = 0; i < lvDevs->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvDevs->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked) out += item->text(1).toStdString() + ";";
    }
    return out;
}

void TfrmUserMgr_AuthSet::SetAllDevs(int mode) {
    for (int i = 0; i < lvDevs->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = lvDevs->topLevelItem(i);
        // Mode 2 inverts each row; any mode other than 0 and 2 unchecks.
        const bool on = mode == 0 || (mode == 2 && item->checkState(0) != Qt::Checked);
        item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
}

void TfrmUserMgr_AuthSet::SetAllRights(int mode) {
    for (const RightBoxDef& r : kRights) {
        QCheckBox* c = RightBox(r.bit);
        // Disabled boxes, the rights the current operator does not hold, keep their state in every
        // mode.
        if (!c->isEnabled()) continue;
        c->setChecked(mode == 0 || (mode == 2 && !c->isChecked()));
    }
}

// The base dialog accepts without checks; TfrmUserMgr_AddUser overrides this to validate first.
void TfrmUserMgr_AuthSet::btnOKClick() { accept(); }

// ---- add and modify ----

TfrmUserMgr_AddUser::TfrmUserMgr_AddUser(bool Modify, QWidget* parent)
    : TfrmUserMgr_AuthSet(parent), modify_(Modify) {
    setObjectName("frmUserMgr_AddUser");
    auto* form = new QFormLayout;
    edID = MakeEdit(this, "edID", false);
    edPwd = MakeEdit(this, "edPwd", true);
    edPwd2 = MakeEdit(this, "edPwd2", true);
    edName = MakeEdit(this, "edName", false);
    edTel = MakeEdit(this, "edTel", false);
    edAddr = MakeEdit(this, "edAddr", false);
    form->addRow(kv::MakeDesignLabel(this, "lblPreID", "Operator:"), edID);
    form->addRow(kv::MakeDesignLabel(this, "lblPrePwd", "Password:"), edPwd);
    form->addRow(kv::MakeDesignLabel(this, "lblPrePwd2", "Confirm:"), edPwd2);
    form->addRow(kv::MakeDesignLabel(this, "lblPreName", "Name:"), edName);
    form->addRow(kv::MakeDesignLabel(this, "lblPreTel", "Telephone:"), edTel);
    form->addRow(kv::MakeDesignLabel(this, "lblPreAddr", "Address:"), edAddr);
    top_->addLayout(form);
    // When modifying, the operator name is shown but cannot be changed.
    edID->setReadOnly(Modify);
    auto* rightButtons = new QHBoxLayout;
    spbAuth_SelAll = kv::MakeSpeedButton(this, "spbAuth_SelAll", "All");
    // The tag is the SetAllRights mode the button passes: 0 checks and 1 unchecks.
    spbAuth_SelAll->setProperty("tag", 0);
    spbAuth_UnselAll = kv::MakeSpeedButton(this, "spbAuth_UnselAll", "None");
    spbAuth_UnselAll->setProperty("tag", 1);
    spbAuth_DeSel = kv::MakeSpeedButton(this, "spbAuth_DeSel", "Invert");
    rightButtons->addWidget(spbAuth_SelAll);
    rightButtons->addWidget(spbAuth_UnselAll);
    rightButtons->addWidget(spbAuth_DeSel);
    rightButtons->addStretch(1);
    // Row 4 is the first row below the twelve boxes; the buttons span all three columns.
    rightsGrid_->addLayout(rightButtons, 4, 0, 1, 3);
    spbDeSel = kv::MakeSpeedButton(this, "spbDeSel", "Invert");
    // Index 2 places Invert after All and None and before the stretch.
    devButtons_->insertWidget(2, spbDeSel);
    for (QToolButton* b : {spbAuth_SelAll, spbAuth_UnselAll})
        connect(b, &QToolButton::clicked, this, [this, b] { SetAllRights(b->property("tag").toInt()); });
    connect(spbAuth_DeSel, &QToolButton::clicked, this, [this] { SetAllRights(2); });
    connect(spbDeSel, &QToolButton::clicked, this, [this] { SetAllDevs(2); });
    // Repeated under this form's own name so that it runs once the widgets added here exist.
    LocalizeForm(this, "frmUserMgr_AddUser");
    ApplySkinLayout(this, GSkinFile.str());
}

void TfrmUserMgr_AddUser::btnOKClick() {
    // Only the name is trimmed; the passwords are compared as typed.
    const QString id = edID->text().trimmed();
    const char* refusal = nullptr;
    // The checks run in this order and the first failure picks the message: empty, then 30 or more
    // characters (so at most 29 pass), then a forbidden character, then an existing name when
    // adding, then differing passwords.
    if (id.isEmpty()) refusal = "IDS_USERMGR_INPUTUSER";
    else if (id.size() >= 30) refusal = "IDS_USERMGR_USERNAMETOLEN";
    else if (id.contains(QRegularExpression(QStringLiteral("[\\\\/:*?{}\"|;]")))) refusal = "IDS_USERMGR_IRREUSERNAME";
    else if (!modify_ && GAuthData && GAuthData->UserExists(id.toStdString())) refusal = "IDS_USERMGR_USEREXIST";
    else if (edPwd->text() != edPwd2->text()) refusal = "IDS_USERMGR_DIFFPWD";
    if (refusal) {
        Warn(refusal);
        // Focus returns to the name field whatever the refusal was.
        edID->setFocus();
        return;
    }
    accept();
}

// ---- password ----

TfrmUserMgr_ModifyPwd::TfrmUserMgr_ModifyPwd(const std::string& CurrentPwd, QWidget* parent)
    : QDialog(parent), current_(CurrentPwd) {
    setObjectName("frmUserMgr_ModifyPwd");
    setWindowTitle("Password");
    auto* main = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    edOldPwd = MakeEdit(this, "edOldPwd", true);
    edNewPwd = MakeEdit(this, "edNewPwd", true);
    edNewPwd2 = MakeEdit(this, "edNewPwd2", true);
    form->addRow(kv::MakeDesignLabel(this, "lblPreOldPwd", "Old password:"), edOldPwd);
    form->addRow(kv::MakeDesignLabel(this, "lblPreNewPwd", "New password:"), edNewPwd);
    form->addRow(kv::MakeDesignLabel(this, "lblPreNewPwd2", "Confirm:"), edNewPwd2);
    main->addLayout(form);
    main->addLayout(kv::OkCancelRow(this, btnOK, btnCancel));
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    LocalizeForm(this);
    ApplySkinLayout(this, GSkinFile.str());
}

void TfrmUserMgr_ModifyPwd::btnOKClick() {
    // Passwords are taken as typed everywhere (never trimmed), so one with outer blanks can be
    // changed like any other.
    if (edNewPwd->text() != edNewPwd2->text()) {
        Warn("IDS_USERMGR_TOWPWDDIFF");
        edNewPwd->setFocus();
        edNewPwd->selectAll();
        return;
    }
    // Reached only after the two new entries agree; the typed old password, converted to
    // std::string, must equal the one the form was built with.
    if (edOldPwd->text().toStdString() != current_) {
        Warn("IDS_USERMGR_ERROLDPWD");
        edOldPwd->setFocus();
        return;
    }
    accept();
}
