/*
 * Runs a dialog for managing operators: the current operator and everyone created beneath them
 * appear as a tree, and the selected operator's rights and devices are listed beside it. The
 * usersdb functions run every query against the users table under the auth data's recursive lock
 * and match names without regard to letter case. BuildTree fills the tree from usersdb::Children,
 * and SelectionChanged then enables each button from the current operator's rights and from who
 * created the selected row. Each click handler re-checks its button before writing through usersdb
 * and then patches the tree in place. Delete, Copy and Paste keys pressed on the tree reach the
 * same handlers through the event filter.
 */
#include "app/frm_user_mgr.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/frm_user_mgr_auth_set.h"
#include "device_dialogs/dlg_util.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/skin_layout.h"

namespace {

// Letter case is ignored here, as the queries ignore it with COLLATE NOCASE, so tree lookups and
// row lookups treat "Bob" and "bob" as one name.
bool SameName(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Column indexes follow the SELECT list in Get, so reordering that list means renumbering these
// reads.
TUserRow ReadRow(kv::SqlStmt& st) {
    TUserRow r;
    r.name = st.Text(0);
    r.password = st.Text(1);
    r.upmgr = st.Text(2);
    r.auth = static_cast<int>(st.Int(3));
    r.devs = st.Text(4);
    r.dateline = st.Text(5);
    r.accnum = static_cast<int>(st.Int(6));
    r.forbidtype = static_cast<int>(st.Int(7));
    r.rname = st.Text(8);
    r.tel = st.Text(9);
    r.addr = st.Text(10);
    return r;
}

}  // namespace

namespace usersdb {

// Returns false and leaves row untouched when there is no auth data or no match; only the first
// matching row is read.
bool Get(const std::string& name, TUserRow& row) {
    if (!GAuthData) return false;
    std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
    kv::SqlStmt st(GAuthData->Db(),
                   "SELECT name,password,upmgr,auth,devs,dateline,accnum,forbidtype,rname,tel,addr FROM users"
                   " WHERE name = ?1 COLLATE NOCASE");
    st.Bind(1, name);
    if (!st.Next()) return false;
    row = ReadRow(st);
    return true;
}

// Lists direct children only, in insertion order by rowid. An empty creator name returns nothing,
// so rows with an empty upmgr never show up as anyone's children.
std::vector<std::string> Children(const std::string& upmgr) {
    std::vector<std::string> out;
    if (!GAuthData || upmgr.empty()) return out;
    std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
    kv::SqlStmt st(GAuthData->Db(), "SELECT name FROM users WHERE upmgr = ?1 COLLATE NOCASE ORDER BY rowid");
    st.Bind(1, upmgr);
    while (st.Next()) out.push_back(st.Text(0));
    return out;
}

// Binds all eleven columns in the same order as Get's SELECT; the result is whatever Run reports.
bool Append(const TUserRow& r) {
    if (!GAuthData) return false;
    std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
    kv::SqlStmt st(GAuthData->Db(),
                   "INSERT INTO users(name,password,upmgr,auth,devs,dateline,accnum,forbidtype,rname,tel,addr)"
                   " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
    st.Bind(1, r.name).Bind(2, r.password).Bind(3, r.upmgr).Bind(4, r.auth).Bind(5, r.devs).Bind(6, r.dateline);
    st.Bind(7, r.accnum).Bind(8, r.forbidtype).Bind(9, r.rname).Bind(10, r.tel).Bind(11, r.addr);
    return st.Run();
}

// Only the password, rights, device list and contact fields change; name, creator, dateline,
// accnum and forbidtype keep their stored values.
bool UpdateEdit(const TUserRow& r) {
    if (!GAuthData) return false;
    std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
    kv::SqlStmt st(GAuthData->Db(),
                   "UPDATE users SET password=?2, auth=?3, devs=?4, rname=?5, tel=?6, addr=?7"
                   " WHERE name = ?1 COLLATE NOCASE");
    st.Bind(1, r.name).Bind(2, r.password).Bind(3, r.auth).Bind(4, r.devs).Bind(5, r.rname).Bind(6, r.tel);
    st.Bind(7, r.addr);
    return st.Run();
}

bool UpdatePassword(const std::string& name, const std::string& stored) {
    if (!GAuthData) return false;
    std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
    kv::SqlStmt st(GAuthData->Db(), "UPDATE users SET password=?2 WHERE name = ?1 COLLATE NOCASE");
    st.Bind(1, name).Bind(2, stored);
    return st.Run();
}

bool DeleteTree(const std::string& name) {
    if (!GAuthData) return false;
    // The lock must be recursive because Children takes it again while the walk below still holds
    // it.
    std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
    // Everyone below goes with the operator: rows left without their creator would keep their
    // rights and passwords out of anyone's sight.
    std::vector<std::string> all{name};
    // Breadth-first walk: all grows as children are found and i sweeps over it, so grandchildren
    // are reached too. The duplicate check stops loops of creators, and the size cap bounds the
    // walk. Example: if A created B and B created C, all goes {A}, then {A,B}, then {A,B,C}.
    for (size_t i = 0; i < all.size() && all.size() < 100000; ++i)
        for (const std::string& c : Children(all[i]))
            if (std::none_of(all.begin(), all.end(), [&](const std::string& n) { return SameName(n, c); }))
                all.push_back(c);
    kv::SqliteDb& db = GAuthData->Db();
    // Every delete runs in one transaction, so a failure on any name rolls back and leaves the
    // whole group in place.
    if (!db.Begin()) return false;
    for (const std::string& n : all) {
        kv::SqlStmt st(db, "DELETE FROM users WHERE name = ?1 COLLATE NOCASE");
        st.Bind(1, n);
        if (!st.Run()) {
            db.Rollback();
            return false;
        }
    }
    return db.Commit();
}

}  // namespace usersdb

TfrmUserMgr::TfrmUserMgr(QWidget* parent) : QDialog(parent) {
    setObjectName("frmUserMgr");
    setWindowTitle("Operators");
    resize(560, 420);
    auto* main = new QVBoxLayout(this);
    lblTitle = new QLabel(this);
    lblTitle->setObjectName("lblTitle");
    kv::SetDesignClass(lblTitle, "TLabel");
    main->addWidget(lblTitle);
    auto* middle = new QHBoxLayout;
    TreeView = new QTreeWidget(this);
    TreeView->setObjectName("TreeView");
    TreeView->setHeaderHidden(true);
    lvAuth = new QListWidget(this);
    lvAuth->setObjectName("lvAuth");
    middle->addWidget(TreeView, 1);
    middle->addWidget(lvAuth, 1);
    main->addLayout(middle, 1);
    auto* login = new QHBoxLayout;
    lblPreAuthLogin = new QLabel("Operators sign in:", this);
    lblPreAuthLogin->setObjectName("lblPreAuthLogin");
    kv::SetDesignClass(lblPreAuthLogin, "TLabel");
    chkAuthLogin = new QCheckBox("Ask for an operator at start", this);
    chkAuthLogin->setObjectName("chkAuthLogin");
    login->addWidget(lblPreAuthLogin);
    login->addWidget(chkAuthLogin);
    login->addStretch(1);
    main->addLayout(login);
    auto* buttons = new QHBoxLayout;
    spbAdd = kv::MakeSpeedButton(this, "spbAdd", "Add");
    spbDel = kv::MakeSpeedButton(this, "spbDel", "Delete");
    spbModifyAuth = kv::MakeSpeedButton(this, "spbModifyAuth", "Edit");
    spbModifyPwd = kv::MakeSpeedButton(this, "spbModifyPwd", "Password");
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    for (QToolButton* b : {spbAdd, spbDel, spbModifyAuth, spbModifyPwd}) buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(btnClose);
    main->addLayout(buttons);

    connect(TreeView, &QTreeWidget::currentItemChanged, this, [this] { SelectionChanged(); });
    connect(TreeView, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (spbModifyAuth->isEnabled()) spbModifyAuthClick();
    });
    connect(spbAdd, &QToolButton::clicked, this, [this] { spbAddClick(); });
    connect(spbDel, &QToolButton::clicked, this, [this] { spbDelClick(); });
    connect(spbModifyAuth, &QToolButton::clicked, this, [this] { spbModifyAuthClick(); });
    connect(spbModifyPwd, &QToolButton::clicked, this, [this] { spbModifyPwdClick(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    // clicked fires only on user action, so the programmatic setChecked in SelectionChanged does
    // not write the option back.
    connect(chkAuthLogin, &QCheckBox::clicked, this, [this](bool on) {
        if (GAuthData) GAuthData->SetOptionInt("authlogin", on ? 1 : 0);
    });
    // Lets the tree's Delete, Copy and Paste keys reach eventFilter below.
    TreeView->installEventFilter(this);

    LocalizeForm(this);
    ApplySkinLayout(this, GSkinFile.str());
    // The tree is filled last, once every widget exists, because SelectionChanged touches the
    // buttons, labels and list.
    BuildTree();
}

void TfrmUserMgr::BuildTree() {
    TreeView->clear();
    // The root is the current operator, so only that operator and those below are shown, never the
    // ones above.
    const std::string root = GetCurUserName();
    auto* node = new QTreeWidgetItem(TreeView, {QString::fromStdString(root)});
    // seen starts with the root, so a row whose creator chain leads back to the root is not nested
    // again.
    std::vector<std::string> seen{root};
    AddChildren(node, seen);
    TreeView->expandAll();
    TreeView->setCurrentItem(node);
    SelectionChanged();
}

// Depth-first recursion; seen is shared across the whole tree, so each name appears at most once.
void TfrmUserMgr::AddChildren(QTreeWidgetItem* node, std::vector<std::string>& seen) {
    for (const std::string& child : usersdb::Children(node->text(0).toStdString())) {
        // A row naming itself, or a loop of creators, is listed once.
        if (std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return SameName(s, child); })) continue;
        seen.push_back(child);
        auto* item = new QTreeWidgetItem(node, {QString::fromStdString(child)});
        AddChildren(item, seen);
    }
}

std::string TfrmUserMgr::SelectedName() const {
    QTreeWidgetItem* node = TreeView->currentItem();
    return node ? node->text(0).toStdString() : std::string();
}

void TfrmUserMgr::SetRightsList(int Rights, const std::string& DevsText) {
    lvAuth->clear();
    auto add = [this](const std::string& text) { lvAuth->addItem(QString::fromStdString(text)); };
    // A super operator gets a single line with no device line; otherwise there is one line per set
    // bit in the table's order, then the devices line.
    if (Rights == Auth_Super) {
        add(GetResString("IDS_USERMGR_AUTH_SUPER"));
        return;
    }
    static const std::pair<int, const char*> kTexts[] = {
        {Auth_AddSub, "IDS_USERMGR_AUTH_ADDSUB"},   {Auth_View, "IDS_USERMGR_AUTH_VIEW"},
        {Auth_SetDev, "IDS_USERMGR_AUTH_SETDEV"},   {Auth_ViewHis, "IDS_USERMGR_AUTH_VIEWHIS"},
        {Auth_SetSys, "IDS_USERMGR_AUTH_SETSYS"},   {Auth_LogView, "IDS_USERMGR_AUTH_LOGVIEW"},
        {Auth_LogMgr, "IDS_USERMGR_AUTH_LOGMGR"},   {Auth_Close, "IDS_USERMGR_AUTH_CLOSE"}};
    for (const auto& [bit, key] : kTexts)
        if (Rights & bit) add(GetResString(key));
    add(kv::FormatResString("IDS_USERMGR_DEVS", {DevsText}));
}

void TfrmUserMgr::SelectionChanged() {
    const std::string name = SelectedName();
    lblTitle->setText(QString::fromStdString(kv::FormatResString("IDS_USERMGR_MGRNAME", {name})));
    TUserRow row;
    // With no selection, or a name whose row is gone, all four buttons are disabled and the
    // sign-in option is hidden.
    if (name.empty() || !usersdb::Get(name, row)) {
        for (QToolButton* b : {spbModifyAuth, spbAdd, spbDel, spbModifyPwd}) b->setEnabled(false);
        chkAuthLogin->setVisible(false);
        lblPreAuthLogin->setVisible(false);
        lvAuth->clear();
        return;
    }
    // The stored device list loses its first character before display.
    SetRightsList(row.auth, row.devs.empty() ? std::string() : row.devs.substr(1));
    const std::string cur = GetCurUserName();
    const int rights = GCurUserRights.load();
    const bool createdByCur = SameName(row.upmgr, cur);
    const bool isCur = SameName(name, cur);
    // Edit applies only to operators the current one created directly. Add applies only to the
    // current operator's own node and needs Auth_AddSub. Delete needs Auth_AddSub and a direct
    // child. Password works for oneself or a direct child. Example: "admin" with Auth_AddSub
    // selecting "bob", whom admin created, gets Edit, Delete and Password enabled but Add
    // disabled.
    spbModifyAuth->setEnabled(createdByCur);
    spbAdd->setEnabled(TAuthData::HasRight(rights, Auth_AddSub) && isCur);
    spbDel->setEnabled(TAuthData::HasRight(rights, Auth_AddSub) && createdByCur);
    spbModifyPwd->setEnabled(isCur || createdByCur);
    const bool super = TAuthData::IsSuper(rights);
    chkAuthLogin->setVisible(super);
    lblPreAuthLogin->setVisible(super);
    if (super && GAuthData) {
        // Blocks the checkbox's signals while it is synced to the stored option.
        const QSignalBlocker block(chkAuthLogin);
        chkAuthLogin->setChecked(GAuthData->GetOptionInt("authlogin", 0) != 0);
    }
}

// Returns (id, name) pairs of the devices the current operator may hand out in the editor.
std::vector<std::pair<std::string, std::string>> TfrmUserMgr::EditorDeviceList() const {
    std::vector<std::pair<std::string, std::string>> out;
    if (!GAuthData) return out;
    if (TAuthData::IsSuper(GCurUserRights.load())) {
        // Entries are separated by ';' and each holds an id, the 0x05 separator and a name; pieces
        // that are empty, lack the separator or start with it are skipped. Example:
        // "7\x05Gate;8\x05Yard" gives (7,Gate) and (8,Yard).
        const std::string list = GAuthData->GetDevIdNameList();
        size_t pos = 0;
        while (pos < list.size()) {
            size_t end = list.find(';', pos);
            if (end == std::string::npos) end = list.size();
            const std::string piece = list.substr(pos, end - pos);
            pos = end + 1;
            const size_t sep = piece.find('\x05');
            if (piece.empty() || sep == std::string::npos || sep == 0) continue;
            out.emplace_back(piece.substr(0, sep), piece.substr(sep + 1));
        }
        return out;
    }
    // An operator's own list holds IDs only: the device rows give their names.
    const std::string devs = GetCurUserDevs();
    size_t pos = 0;
    while (pos < devs.size()) {
        size_t end = devs.find(';', pos);
        if (end == std::string::npos) end = devs.size();
        const std::string id = devs.substr(pos, end - pos);
        pos = end + 1;
        // Empty ids from doubled or trailing ';' are skipped.
        if (!id.empty()) out.emplace_back(id, GAuthData->GetDevName(id));
    }
    return out;
}

void TfrmUserMgr::spbAddClick() {
    QTreeWidgetItem* node = TreeView->currentItem();
    // The selected node becomes the new row's creator, and Add is enabled only when that node is
    // the current operator.
    if (!node || !spbAdd->isEnabled()) return;
    TfrmUserMgr_AddUser form(false, this);
    form.setWindowTitle(QString::fromStdString(GetResString("IDS_USERMGR_ADDUSER")));
    form.LoadRights(GCurUserRights.load(), 0, "", EditorDeviceList());
    if (kv::RunDialog(form) != 1) return;
    TUserRow row;
    row.name = form.edID->text().trimmed().toStdString();
    // Only the encrypted form is stored. dateline starts at "0", and accnum and forbidtype keep
    // TUserRow's defaults.
    row.password = TAuthData::EncryptPwd(form.edPwd->text().toStdString());
    row.upmgr = node->text(0).toStdString();
    row.auth = form.GetRights();
    row.devs = form.GetDevs();
    row.dateline = "0";
    row.rname = form.edName->text().trimmed().toStdString();
    row.tel = form.edTel->text().trimmed().toStdString();
    row.addr = form.edAddr->text().trimmed().toStdString();
    // The tree gains the node only after the insert succeeds.
    if (!usersdb::Append(row)) return;
    new QTreeWidgetItem(node, {QString::fromStdString(row.name)});
    node->setExpanded(true);
}

void TfrmUserMgr::spbModifyAuthClick() {
    TUserRow row;
    if (!spbModifyAuth->isEnabled() || !usersdb::Get(SelectedName(), row)) return;
    TfrmUserMgr_AddUser form(true, this);
    form.setWindowTitle(QString::fromStdString(GetResString("IDS_USERMGR_MODIFYUSER")));
    form.edID->setText(QString::fromStdString(row.name));
    std::string clear;
    // If decryption throws, both password fields open empty.
    try {
        clear = TAuthData::DecryptPwd(row.password);
    } catch (...) {
    }
    form.edPwd->setText(QString::fromStdString(clear));
    form.edPwd2->setText(QString::fromStdString(clear));
    form.edName->setText(QString::fromStdString(row.rname));
    form.edTel->setText(QString::fromStdString(row.tel));
    form.edAddr->setText(QString::fromStdString(row.addr));
    form.LoadRights(GCurUserRights.load(), row.auth, row.devs, EditorDeviceList());
    if (kv::RunDialog(form) != 1) return;
    row.password = TAuthData::EncryptPwd(form.edPwd->text().toStdString());
    row.auth = form.GetRights();
    row.devs = form.GetDevs();
    row.rname = form.edName->text().trimmed().toStdString();
    row.tel = form.edTel->text().trimmed().toStdString();
    row.addr = form.edAddr->text().trimmed().toStdString();
    // UpdateEdit's result is not checked; the rights list is redrawn from the edited values either
    // way.
    usersdb::UpdateEdit(row);
    SetRightsList(row.auth, row.devs.empty() ? std::string() : row.devs.substr(1));
}

void TfrmUserMgr::spbDelClick() {
    QTreeWidgetItem* node = TreeView->currentItem();
    // Only an operator the current one created, and only with the right to manage operators.
    if (!node || !spbDel->isEnabled()) return;
    if (LangMessageBox("IDS_USERMGR_SUREDELUSER", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES)
        return;
    // The node goes only if the delete committed. Deleting the item also frees its child items,
    // matching the rows DeleteTree removed.
    if (!usersdb::DeleteTree(node->text(0).toStdString())) return;
    delete node;
    // Selection falls back to the root, the current operator.
    if (TreeView->topLevelItemCount() > 0) TreeView->setCurrentItem(TreeView->topLevelItem(0));
    SelectionChanged();
}

void TfrmUserMgr::spbModifyPwdClick() {
    TUserRow row;
    if (!spbModifyPwd->isEnabled() || !usersdb::Get(SelectedName(), row)) return;
    std::string clear;
    try {
        clear = TAuthData::DecryptPwd(row.password);
    } catch (...) {
    }
    // The form gets the decrypted current password, empty if decryption failed.
    TfrmUserMgr_ModifyPwd form(clear, this);
    if (kv::RunDialog(form) != 1) return;
    // Writes under the stored row's name, so the name's letter case is kept as stored.
    usersdb::UpdatePassword(row.name, TAuthData::EncryptPwd(form.edNewPwd->text().toStdString()));
}

// Only the name is remembered; the row is read again at paste time, so later edits are copied and
// a deleted source makes paste do nothing.
void TfrmUserMgr::CopyOperator() { copied_ = SelectedName(); }

void TfrmUserMgr::PasteOperator() {
    TUserRow src;
    if (copied_.empty() || !usersdb::Get(copied_, src)) return;
    QTreeWidgetItem* srcNode = FindNode(src.name);
    if (!srcNode) return;
    // Pasting makes an operator: the same right as adding, and only beside one the current
    // operator created himself.
    if (!TAuthData::HasRight(GCurUserRights.load(), Auth_AddSub) || !SameName(src.upmgr, GetCurUserName())) return;
    TUserRow probe;
    std::string name;
    // Tries name_1, name_2 and so on until one is free, but abandons this pattern once a candidate
    // reaches 30 characters. Example: "bob" with "bob_1" taken gives "bob_2".
    for (int n = 1; n < 100000; ++n) {
        name = src.name + "_" + std::to_string(n);
        if (name.size() >= 30) break;
        if (!usersdb::Get(name, probe)) break;
    }
    // The fallback uses the localized base name with the same counter and no length limit.
    if (name.size() >= 30) {
        const std::string base = GetResString("IDS_USERMGR_USER");
        for (int n = 1; n < 100000; ++n) {
            name = base + "_" + std::to_string(n);
            if (!usersdb::Get(name, probe)) break;
        }
    }
    // The copy keeps password, rights, devices and creator, so it becomes a sibling of the source;
    // the contact fields start empty.
    TUserRow row = src;
    row.name = name;
    row.rname.clear();
    row.tel.clear();
    row.addr.clear();
    if (!usersdb::Append(row)) return;
    QTreeWidgetItem* parentNode = srcNode->parent();
    auto* item = new QTreeWidgetItem({QString::fromStdString(name)});
    // The new item goes right after the source among its siblings, or among the top-level items if
    // the source is the root.
    if (parentNode) parentNode->insertChild(parentNode->indexOfChild(srcNode) + 1, item);
    else TreeView->insertTopLevelItem(TreeView->indexOfTopLevelItem(srcNode) + 1, item);
    TreeView->setCurrentItem(item);
}

// Walks the whole tree depth-first and returns the first case-insensitive match.
QTreeWidgetItem* TfrmUserMgr::FindNode(const std::string& Name) const {
    for (QTreeWidgetItemIterator it(TreeView); *it; ++it)
        if (SameName((*it)->text(0).toStdString(), Name)) return *it;
    return nullptr;
}

void TfrmUserMgr::SelectNode(const std::string& Name) {
    if (QTreeWidgetItem* node = FindNode(Name)) TreeView->setCurrentItem(node);
}

bool TfrmUserMgr::eventFilter(QObject* watched, QEvent* event) {
    // Handles only key presses on the tree; each handled key is consumed, and everything else goes
    // to the base filter.
    if (watched == TreeView && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete) {
            spbDelClick();
            return true;
        }
        if (key->matches(QKeySequence::Copy)) {
            CopyOperator();
            return true;
        }
        if (key->matches(QKeySequence::Paste)) {
            PasteOperator();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
