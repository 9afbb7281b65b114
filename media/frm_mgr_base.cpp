/*
 * Implements the window shared by the recording and alarm histories; the two subclasses only
 * choose the alarm_ flag. On the first show LoadDevices lists the distinct device IDs of the
 * database that the operator may access. btnFindClick then builds a numbered-parameter query from
 * the checked devices, the date range and the unread filter, and fills the result list with
 * ResultRow items that keep their key, path and read state in item data roles. Selecting one row
 * opens it in the embedded TfrmMgr_Item and, for alarms, marks it read. Deleting removes files
 * only inside the trees IsInStorage accepts, then removes the database row.
 */
#include "frm_mgr_base.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/alarm_dm.h"
#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/dev_names.h"
#include "core/lang.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "core/tools.h"
#include "media/date_time_column.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_item.h"
#include "media/frm_mgr_rec.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

namespace {

// A function-local static shared by every window, replaced through SetAlarmTexts; empty functions
// make the alarm columns show the raw trigger number and action text.
TfrmMgr_Base::TAlarmTexts& AlarmTexts() {
    static TfrmMgr_Base::TAlarmTexts t;
    return t;
}

// All three roles are stored on column 0 of a result row.
constexpr int kKeyRole = Qt::UserRole;
constexpr int kReadRole = Qt::UserRole + 1;
constexpr int kPathRole = Qt::UserRole + 2;

// Result rows sort by the column the header click chose: the number and the byte count as
// numbers, every other column by its text without case (the date's stored text sorts as a date).
class ResultRow : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool isRecording = false;
    // Column 0 compares as numbers, so "10" sorts after "9". For recordings column 3 compares the
    // hidden byte count of column 5 instead of the formatted size text. The alarm column 3 and
    // every other column compare their text without case.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int c = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (c == 0) return text(0).toLongLong() < other.text(0).toLongLong();
        if (c == 3 && isRecording) return text(5).toLongLong() < other.text(5).toLongLong();
        return text(c).compare(other.text(c), Qt::CaseInsensitive) < 0;
    }
};

}  // namespace

void TfrmMgr_Base::SetAlarmTexts(TAlarmTexts T) { AlarmTexts() = std::move(T); }

TfrmMgr_Rec::TfrmMgr_Rec(QWidget* parent) : TfrmMgr_Base(parent, false) {}
TfrmMgr_Alarm::TfrmMgr_Alarm(QWidget* parent) : TfrmMgr_Base(parent, true) {}

// Qt::Window makes the form a top-level window. With WA_DeleteOnClose off, close only hides it, so
// the same object and its loaded_ state stay for the next show.
TfrmMgr_Base::TfrmMgr_Base(QWidget* parent, bool Alarm) : QWidget(parent, Qt::Window), alarm_(Alarm) {
    setObjectName(Alarm ? "frmMgr_Alarm" : "frmMgr_Rec");
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(1000, 640);
    auto* root = new QHBoxLayout(this);
    auto* left = new QVBoxLayout();
    root->addLayout(left);
    ltDev = new QTreeWidget(this);
    ltDev->setObjectName("ltDev");
    ltDev->setHeaderLabels({"Device"});
    ltDev->setRootIsDecorated(false);
    ltDev->setFixedWidth(200);
    ltDev->header()->setStretchLastSection(false);
    ltDev->setColumnWidth(0, 180);   // 20 pixels narrower than the list
    left->addWidget(ltDev, 1);
    auto* devBar = new QHBoxLayout();
    spbSelAll = kv::AddToolButton(this, devBar, "spbSelAll", "All");
    spbSelAll->setProperty("Tag", 0);
    spbUnselAll = kv::AddToolButton(this, devBar, "spbUnselAll", "None");
    spbUnselAll->setProperty("Tag", 1);
    spbUnSel = kv::AddToolButton(this, devBar, "spbUnSel", "Invert");
    left->addLayout(devBar);
    rbShowAll = new QRadioButton("All", this);
    rbShowAll->setObjectName("rbShowAll");
    rbShowDate = new QRadioButton("By date", this);
    rbShowDate->setObjectName("rbShowDate");
    left->addWidget(rbShowAll);
    left->addWidget(rbShowDate);
    // The unread choice exists only for alarms; for recordings rbShowUnreaded stays null, and
    // later code checks for that.
    if (Alarm) {
        rbShowUnreaded = new QRadioButton("Unread", this);
        rbShowUnreaded->setObjectName("rbShowUnreaded");
        left->addWidget(rbShowUnreaded);
    }
    rbShowAll->setChecked(true);
    lblStartDate = new QLabel("From", this);
    lblStartDate->setObjectName("lblStartDate");
    // The date range starts at seven days before today and ends today.
    TeDateTimePicker1 = new QDateEdit(QDate::currentDate().addDays(-7), this);
    TeDateTimePicker1->setObjectName("TeDateTimePicker1");
    TeDateTimePicker1->setDisplayFormat("yyyy-MM-dd");
    lblEndDate = new QLabel("To", this);
    lblEndDate->setObjectName("lblEndDate");
    TeDateTimePicker2 = new QDateEdit(QDate::currentDate(), this);
    TeDateTimePicker2->setObjectName("TeDateTimePicker2");
    TeDateTimePicker2->setDisplayFormat("yyyy-MM-dd");
    for (QWidget* w : std::initializer_list<QWidget*>{lblStartDate, TeDateTimePicker1, lblEndDate, TeDateTimePicker2})
        left->addWidget(w);
    btnFind = new QPushButton("Search", this);
    btnFind->setObjectName("btnFind");
    left->addWidget(btnFind);
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    left->addWidget(btnClose);

    auto* right = new QVBoxLayout();
    root->addLayout(right, 1);
    auto* bar = new QHBoxLayout();
    spbDel = kv::AddToolButton(this, bar, "spbDel", "Delete");
    btnSelAll = new QPushButton("Select All", this);
    btnSelAll->setObjectName("btnSelAll");
    bar->addWidget(btnSelAll);
    edPath = new QLineEdit(this);
    edPath->setObjectName("edPath");
    edPath->setReadOnly(true);
    bar->addWidget(edPath, 1);
    right->addLayout(bar);
    auto* split = new QSplitter(Qt::Vertical, this);
    lvFile = new QTreeWidget(split);
    lvFile->setObjectName("lvFile");
    lvFile->setRootIsDecorated(false);
    lvFile->setSelectionMode(QAbstractItemView::ExtendedSelection);
    if (Alarm) lvFile->setHeaderLabels({"No.", "Device", "Time", "Trigger", "Actions", "Read"});
    else lvFile->setHeaderLabels({"No.", "Device", "Time", "Size", "File", "Bytes"});
    lvFile->setContextMenuPolicy(Qt::ActionsContextMenu);
    mnuDel = new QAction("Delete", lvFile);
    mnuDel->setObjectName("mnuDel");
    mulSelAll = new QAction("Select All", lvFile);
    mulSelAll->setObjectName("mulSelAll");
    lvFile->addAction(mnuDel);
    lvFile->addAction(mulSelAll);
    if (Alarm) {
        mnuSetAllReaded = new QAction("Mark Read", lvFile);
        mnuSetAllReaded->setObjectName("mnuSetAllReaded");
        lvFile->addAction(mnuSetAllReaded);
        connect(mnuSetAllReaded, &QAction::triggered, this, [this] { MarkSelectedRead(); });
    }
    plItem = new QWidget(split);
    plItem->setObjectName("plItem");
    auto* il = new QVBoxLayout(plItem);
    il->setContentsMargins(0, 0, 0, 0);
    item_ = new TfrmMgr_Item(plItem);
    il->addWidget(item_);
    // Deletes started from the embedded viewer are limited to the alarm and "jishu/" trees,
    // whichever history this window shows.
    item_->SetDeleteRoots([this](const std::string& p) { return IsInStorage(p, true); });
    split->setStretchFactor(1, 2);
    right->addWidget(split, 1);

    // The date pickers and their labels are enabled only while "By date" is chosen. The lambda
    // runs on every radio toggle and once right away for the starting state.
    auto dates = [this] {
        const bool on = rbShowDate->isChecked();
        for (QWidget* w : std::initializer_list<QWidget*>{TeDateTimePicker1, TeDateTimePicker2, lblStartDate, lblEndDate})
            w->setEnabled(on);
    };
    // The null unread button of the recording form is skipped here.
    for (QRadioButton* r : {rbShowAll, rbShowDate, rbShowUnreaded})
        if (r) connect(r, &QRadioButton::toggled, this, dates);
    dates();
    connect(btnFind, &QPushButton::clicked, this, [this] { btnFindClick(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { close(); });
    connect(spbDel, &QToolButton::clicked, this, [this] { spbDelClick(); });
    connect(mnuDel, &QAction::triggered, this, [this] { spbDelClick(); });
    connect(mulSelAll, &QAction::triggered, this, [this] { SelectAllRows(); });
    connect(btnSelAll, &QPushButton::clicked, this, [this] { SelectAllRows(); });
    connect(spbSelAll, &QToolButton::clicked, this, [this] { SetSelAll(true); });
    connect(spbUnselAll, &QToolButton::clicked, this, [this] { SetSelAll(false); });
    connect(spbUnSel, &QToolButton::clicked, this, [this] { InvertSel(); });
    connect(lvFile, &QTreeWidget::itemSelectionChanged, this, [this] { SelectionChanged(); });
    // The filter catches Ctrl+A before the list handles it; see eventFilter.
    lvFile->installEventFilter(this);
    lvFile->header()->setSectionsClickable(true);
    connect(lvFile->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortByColumn(c); });
    LocalizeForm(this);
}

TfrmMgr_Base::~TfrmMgr_Base() = default;

std::string TfrmMgr_Base::DbPath() const {
    // The alarm data module's database wins; without it "alarm.db" in the application folder is
    // used.
    return GAlarmDM ? GAlarmDM->FileName() : GAppPath.get() + "alarm.db";
}

std::vector<std::string> TfrmMgr_Base::StorageFolders() const {
    // Folders given by SetStorageFolders win over the storage manager's; with neither, no path
    // counts as inside storage.
    if (!folders_.empty()) return folders_;
    if (GRecDiskManager) return GRecDiskManager->Folders();
    return {};
}

// With the folder "D:/data" and AlarmTree true, the trees are "D:/data/alarm/" and
// "D:/data/jishu/". The path "D:/data/alarm/x" passes; "D:/data/alarm" equals a tree and is
// skipped; "D:/data/other" lies in neither tree. Empty paths and empty folders never match.
bool TfrmMgr_Base::IsInStorage(const std::string& Path, bool AlarmTree) const {
    if (Path.empty()) return false;
    const std::string norm = kv::NormalizePath(Path);
    for (const std::string& f : StorageFolders()) {
        if (f.empty()) continue;
        const std::string base = kv::IncludeTrailingSlash(f);
        std::vector<std::string> trees;
        if (AlarmTree) trees = {base + "alarm/", base + "jishu/"};
        else trees = {base};
        for (const std::string& t : trees) {
            // Strictly inside: the tree's own folder is never deleted.
            if (kv::IncludeTrailingSlash(norm) == kv::IncludeTrailingSlash(kv::NormalizePath(t))) continue;
            if (kv::IsPathUnder(t, norm)) return true;
        }
    }
    return false;
}

std::string TfrmMgr_Base::DevName(const std::string& ID, const std::string& Stored) {
    std::string name;
    // The callback's name is used only when it answers true with a non-empty name; otherwise the
    // stored or known name is used.
    if (onGetDevName_ && onGetDevName_(ID, name) && !name.empty()) return name;
    // A device the list no longer has: the name its row was written with, else the last one a
    // table kept for it, marked when the user deleted it; its internal ID only when nothing knows a name.
    return KnownDevName(ID, Stored);
}

void TfrmMgr_Base::FitTimeColumn() { kv::FitDateTimeColumn(lvFile, kTimeColumn); }

// Loading waits for the first show, and loaded_ keeps later shows of the hidden window from
// reloading the device list.
void TfrmMgr_Base::showEvent(QShowEvent* e) {
    if (!loaded_) {
        loaded_ = true;
        FitTimeColumn();
        LoadDevices();
    }
    QWidget::showEvent(e);
}

void TfrmMgr_Base::closeEvent(QCloseEvent* e) {
    // The viewer is stopped whenever the window closes; the object itself stays.
    item_->StopShowing();
    QWidget::closeEvent(e);
}

void TfrmMgr_Base::LoadDevices() {
    ltDev->clear();
    // permitted_ is rebuilt together with the list, so it always holds exactly the listed IDs.
    permitted_.clear();
    kv::SqliteDb db;
    if (!db.Open(DbPath())) return;
    kv::SqlStmt st(db, alarm_ ? "SELECT DISTINCT devid FROM Alarm" : "SELECT DISTINCT devid FROM rec");
    while (st.Next()) {
        const std::string id = st.Text(0);
        // Devices the operator may not access are left out of both the list and permitted_, so a
        // non-super search can never reach them.
        if (!TAuthData::CheckDeviceAccess(id, false)) continue;
        permitted_.push_back(id);
        auto* it = new QTreeWidgetItem(ltDev);
        it->setText(0, QString::fromStdString(DevName(id)));
        it->setData(0, Qt::UserRole, QString::fromStdString(id));
        it->setToolTip(0, QString::fromStdString(id));
        it->setCheckState(0, Qt::Checked);
    }
}

void TfrmMgr_Base::SetSelAll(bool Checked) {
    for (int i = 0; i < ltDev->topLevelItemCount(); ++i)
        ltDev->topLevelItem(i)->setCheckState(0, Checked ? Qt::Checked : Qt::Unchecked);
}

void TfrmMgr_Base::InvertSel() {
    for (int i = 0; i < ltDev->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = ltDev->topLevelItem(i);
        it->setCheckState(0, it->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

void TfrmMgr_Base::btnFindClick() {
    // The cursor is restored at the end; no path returns early before that.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    {
        // Signals are blocked while clearing so SelectionChanged does not run for the rows being
        // removed.
        QSignalBlocker b(lvFile);
        lvFile->clear();
    }
    std::vector<std::string> ids;
    for (int i = 0; i < ltDev->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = ltDev->topLevelItem(i);
        if (it->checkState(0) == Qt::Checked) ids.push_back(it->data(0, Qt::UserRole).toString().toStdString());
    }
    // Nothing checked: every device of the list (the permitted ones); the super operator sees all.
    const bool super = TAuthData::IsSuper(GCurUserRights.load());
    // A super operator with nothing checked gets restrict false and a query over every device. Any
    // other operator with nothing checked searches permitted_. When that list is empty too,
    // restrict stays true with no IDs and no query runs.
    if (ids.empty() && !super) ids = permitted_;
    const bool restrict = !ids.empty() || !super;
    std::string sql = alarm_ ? "SELECT autoid, devid, dt, \"trigger\", \"action\", SavePath, readed, devname FROM Alarm WHERE 1=1"
                             : "SELECT ID, devid, dt, filename, filesize FROM rec WHERE 1=1";
    int n = 0;
    if (alarm_ && rbShowUnreaded && rbShowUnreaded->isChecked()) sql += " AND readed=0";
    const bool byDate = rbShowDate->isChecked();
    if (byDate) {
        // The range is half open. The "To" day is moved one day on and compared with "<", so every
        // time on the end day is still found.
        sql += " AND dt >= ?1 AND dt < ?2";
        n = 2;
    }
    if (restrict) {
        sql += " AND devid IN (";
        // Device parameters are numbered after the date ones: two IDs give "?3,?4" with a date
        // range and "?1,?2" without.
        for (size_t i = 0; i < ids.size(); ++i) sql += (i ? ",?" : "?") + std::to_string(n + 1 + static_cast<int>(i));
        sql += ")";
    }
    sql += " ORDER BY dt DESC";
    int count = 0;
    kv::SqliteDb db;
    // When the query is restricted to no IDs at all, nothing is queried and the list stays empty
    // with a count of 0.
    if (db.Open(DbPath()) && (!restrict || !ids.empty())) {
        kv::SqlStmt st(db, sql.c_str());
        if (byDate) {
            st.Bind(1, TeDateTimePicker1->date().toString("yyyy-MM-dd 00:00:00").toStdString());
            st.Bind(2, TeDateTimePicker2->date().addDays(1).toString("yyyy-MM-dd 00:00:00").toStdString());
        }
        for (size_t i = 0; i < ids.size() && restrict; ++i) st.Bind(n + 1 + static_cast<int>(i), ids[i]);
        // Signals stay blocked while filling, so adding rows does not open any row in the viewer.
        QSignalBlocker b(lvFile);
        // One lookup per device and stored name, however many rows it has.
        std::map<std::pair<std::string, std::string>, QString> names;
        while (st.Next()) {
            auto* row = new ResultRow(lvFile);
            row->isRecording = !alarm_;
            row->setText(0, QString::number(++count));
            const std::string id = st.Text(1);
            // Only the alarm query selects the stored device name (column 7); recording rows look
            // up their name with an empty stored name.
            const std::string stored = alarm_ && !st.IsNull(7) ? st.Text(7) : std::string();
            auto name = names.find({id, stored});
            if (name == names.end()) name = names.emplace(std::make_pair(id, stored), QString::fromStdString(DevName(id, stored))).first;
            row->setText(1, name->second);
            row->setText(2, QString::fromStdString(st.Text(2)));
            // The key is what deleting and marking read use to find the database row.
            row->setData(0, kKeyRole, QVariant::fromValue<qlonglong>(st.Int(0)));
            if (alarm_) {
                const int trig = static_cast<int>(st.Int(3));
                const std::string act = st.IsNull(4) ? std::string() : st.Text(4);
                row->setText(3, QString::fromStdString(AlarmTexts().Trigger ? AlarmTexts().Trigger(trig) : std::to_string(trig)));
                row->setText(4, QString::fromStdString(AlarmTexts().Actions ? AlarmTexts().Actions(act) : act));
                row->setData(0, kPathRole, QString::fromStdString(st.IsNull(5) ? std::string() : st.Text(5)));
                const bool read = st.Int(6) != 0;
                row->setData(0, kReadRole, read);
                row->setText(5, QString::fromStdString(GetResString(read ? "IDS_YES" : "IDS_NO")));
                // Only read rows get a check state, so an unread row shows no check box in the
                // Read column.
                if (read) row->setCheckState(5, Qt::Checked);
                QFont f = row->font(0);
                // Unread rows are bold in all six columns; SetRowRead undoes this the same way.
                f.setBold(!read);
                for (int c = 0; c < 6; ++c) row->setFont(c, f);
            } else {
                const int64_t size = st.Int(4);
                row->setText(3, QString::fromStdString(TTools::SizeToText(size)));
                row->setText(4, QString::fromStdString(st.Text(3)));
                // The raw byte count goes into the hidden-purpose Bytes column that ResultRow
                // sorts column 3 by.
                row->setText(5, QString::number(size));
                row->setData(0, kPathRole, QString::fromStdString(st.Text(3)));
            }
        }
    }
    // The first rows decide once; a width the user gives the column afterwards stays his.
    if (count > 0 && !timeFitted_) {
        timeFitted_ = true;
        FitTimeColumn();
    }
    // The two histories word the count differently: alarms append the number to IDS_FOUNDRECNUM,
    // recordings format it into IDS_RECNUM.
    if (alarm_) SetStatus(GetResString("IDS_FOUNDRECNUM") + std::to_string(count), false);
    else SetStatus(kv::FormatResString("IDS_RECNUM", {count}), false);
    QApplication::restoreOverrideCursor();
}

// A null row answers -1.
int64_t TfrmMgr_Base::RowKey(QTreeWidgetItem* Row) { return Row ? Row->data(0, kKeyRole).toLongLong() : -1; }

void TfrmMgr_Base::SetStatus(const std::string& Text, bool Red) {
    edPath->setText(QString::fromStdString(Text));
    edPath->setStyleSheet(Red ? "color: red" : "color: black");
}

void TfrmMgr_Base::SetRowRead(QTreeWidgetItem* Row) {
    Row->setData(0, kReadRole, true);
    Row->setText(5, QString::fromStdString(GetResString("IDS_YES")));
    Row->setCheckState(5, Qt::Checked);
    QFont f = Row->font(0);
    f.setBold(false);
    for (int c = 0; c < 6; ++c) Row->setFont(c, f);
}

void TfrmMgr_Base::SelectionChanged() {
    const auto sel = lvFile->selectedItems();
    // Only a single selected row opens in the viewer; with zero or several rows the viewer and the
    // status stay as they were.
    if (sel.size() != 1) return;
    QTreeWidgetItem* row = sel[0];
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::string path = row->data(0, kPathRole).toString().toStdString();
    // The status line starts with the current row count and then shows the path or a red no-file
    // note.
    const std::string head = GetResString("IDS_FOUNDRECNUM") + std::to_string(lvFile->topLevelItemCount()) + "   ";
    if (alarm_) {
        // The row shows as read only once the database has it so.
        if (!row->data(0, kReadRole).toBool() && GAlarmDM && GAlarmDM->MarkAlarmsRead({RowKey(row)}))
            SetRowRead(row);
        // An alarm opens its SavePath as a folder, even when that path is empty.
        item_->ShowFolder(path, "alarm");
    } else {
        item_->ShowFile(path, "video");
    }
    if (path.empty()) SetStatus(head + GetResString("IDS_NORECFILE"), true);
    else SetStatus(head + path, false);
    QApplication::restoreOverrideCursor();
}

void TfrmMgr_Base::MarkSelectedRead() {
    std::vector<int64_t> ids;
    std::vector<QTreeWidgetItem*> rows;
    // Only selected rows not yet read are collected, and their display changes only after the
    // database accepted all of them in one call.
    for (QTreeWidgetItem* r : lvFile->selectedItems())
        if (!r->data(0, kReadRole).toBool()) {
            ids.push_back(RowKey(r));
            rows.push_back(r);
        }
    if (ids.empty() || !GAlarmDM || !GAlarmDM->MarkAlarmsRead(ids)) return;
    for (QTreeWidgetItem* r : rows) SetRowRead(r);
}

void TfrmMgr_Base::spbDelClick() {
    const auto sel = lvFile->selectedItems();
    if (sel.isEmpty()) return;
    // Nothing is deleted without the delete right for this history and a Yes to the confirmation.
    if (!TAuthData::CheckRight(alarm_ ? Auth_DelAlarm : Auth_DelRec, true)) return;
    if (LangMessageBox("IDS_SURE_DELREC", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) != kv::IDYES) return;
    // sel holds the rows taken before the loop, so deleting a row does not disturb the loop, and
    // each row is deleted at most once.
    for (QTreeWidgetItem* row : sel) {
        const std::string path = row->data(0, kPathRole).toString().toStdString();
        const int64_t key = RowKey(row);
        if (alarm_) {
            std::error_code ec;
            // Only a folder inside the storage's alarm trees is ever removed; the row goes anyway.
            if (!path.empty() && fs::is_directory(path, ec) && IsInStorage(path, true)) {
                // The viewer is stopped before the tree is removed so it no longer shows anything
                // from that folder.
                item_->StopShowing();
                DeleteHistoryTree(path);
            }
            // The list row is deleted only when the database row was deleted, so a failed delete
            // leaves the row visible.
            if (GAlarmDM && GAlarmDM->DeleteAlarmRow(key)) delete row;
        } else {
            if (item_->CurFile() == path) item_->StopShowing();
            std::error_code ec;
            // The file counts as gone when there is no path or nothing exists there.
            // symlink_status makes a dangling link count as present. A file outside the storage
            // tree is kept, and so is its row.
            bool gone = path.empty() || !fs::exists(fs::symlink_status(path, ec));
            if (!gone && IsInStorage(path, false)) gone = DeleteHistoryFile(path);
            if (gone && GAlarmDM && GAlarmDM->DeleteRecRow(key)) delete row;
        }
    }
    // The status shows the rows that are left, and Renumber then numbers them 1 to n again in
    // their current order.
    SetStatus(GetResString("IDS_FOUNDRECNUM") + std::to_string(lvFile->topLevelItemCount()), false);
    Renumber();
}

void TfrmMgr_Base::Renumber() {
    for (int i = 0; i < lvFile->topLevelItemCount(); ++i) lvFile->topLevelItem(i)->setText(0, QString::number(i + 1));
}

void TfrmMgr_Base::SortByColumn(int Column) {
    // One order flag for the list, flipped by every click whatever the column.
    sortDesc_ = sortColumn_ >= 0 && !sortDesc_;
    sortColumn_ = Column;
    lvFile->sortItems(Column, sortDesc_ ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TfrmMgr_Base::SelectAllRows() {
    // Blocking signals keeps the selection handler from opening or marking a row while everything
    // is selected.
    QSignalBlocker b(lvFile);
    lvFile->selectAll();
}

namespace {

bool IsSelectAllKey(const QKeyEvent* e) {
    // The standard select-all sequence or Ctrl with A, whichever the platform reports.
    return e->matches(QKeySequence::SelectAll) || (e->key() == Qt::Key_A && (e->modifiers() & Qt::ControlModifier));
}

}  // namespace

// The list takes Ctrl+A itself while it has the focus, and its own select-all would run the row
// handler (one row: it opens and is marked read); here it only selects.
bool TfrmMgr_Base::eventFilter(QObject* o, QEvent* e) {
    // The list's own Ctrl+A is swallowed here, and only the quiet select-all runs.
    if (o == lvFile && e->type() == QEvent::KeyPress && IsSelectAllKey(static_cast<QKeyEvent*>(e))) {
        SelectAllRows();
        return true;
    }
    return QWidget::eventFilter(o, e);
}

void TfrmMgr_Base::keyPressEvent(QKeyEvent* e) {
    if (IsSelectAllKey(e)) {
        SelectAllRows();
        return;
    }
    // Delete acts only while the result list has the focus, so the key keeps its normal meaning in
    // other controls.
    if (e->key() == Qt::Key_Delete && lvFile->hasFocus()) {
        spbDelClick();
        return;
    }
    QWidget::keyPressEvent(e);
}
