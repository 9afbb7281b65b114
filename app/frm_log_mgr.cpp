/*
 * Browses the program's logs, kept under "log/" in the program folder as one subfolder per device
 * (or the system log) with one ".log" file per day, named year-month-day. The checked devices in
 * the left list, together with the date mode, choose day files through DayNames, and those files
 * fill the middle list. Making a day current reads its tab-separated lines with ParseLine, turns
 * event keys into text with EventText and fills the right list. Deleting removes the selected day
 * files, plus any folder left empty, and needs the log-management right. The device list and the
 * first search are filled on the first show, not by the constructor.
 */
#include "app/frm_log_mgr.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

#include <QAction>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/auth_data.h"
#include "core/dev_names.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/skin_layout.h"
#include "platform/log.h"

namespace fs = std::filesystem;

namespace {

// Header clicks are wired to SortBy by the constructor. The rows are flat, so no root decoration
// is drawn.
QTreeWidget* MakeList(QWidget* parent, const char* name, const QStringList& headers) {
    auto* l = new QTreeWidget(parent);
    l->setObjectName(name);
    l->setColumnCount(static_cast<int>(headers.size()));
    l->setHeaderLabels(headers);
    l->setRootIsDecorated(false);
    l->header()->setSectionsClickable(true);
    return l;
}

// Rows compare the number column as integers and the others as text without regard to case.
class LogRow : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Column 0 compares numerically, so row "10" sorts after "9" rather than before it, and text
    // that is not a number counts as 0. Other columns ignore case, so "abc" sorts before "ABD".
    bool operator<(const QTreeWidgetItem& other) const override {
        const int col = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (col == 0) return text(0).toLongLong() < other.text(0).toLongLong();
        return text(col).compare(other.text(col), Qt::CaseInsensitive) < 0;
    }
};

// Every column as wide as its title and rows need, the last one filling what is left: an event is
// never cut short, a longer one than the list shows scrolls into view.
void FitColumns(QTreeWidget* list) {
    for (int c = 0; c < list->columnCount(); ++c) list->resizeColumnToContents(c);
}

// The name must split on '-' into exactly three integers forming a real date. A day past the
// month's end, or a part that is not a number, answers false.
bool ParseDay(const std::string& name, QDate& date) {
    const QStringList parts = QString::fromStdString(name).split('-');
    if (parts.size() != 3) return false;
    bool a = false, b = false, c = false;
    date = QDate(parts[0].toInt(&a), parts[1].toInt(&b), parts[2].toInt(&c));
    return a && b && c && date.isValid();
}

// The current user's rights are read afresh on every call, so a change of user or rights applies
// to the next check.
bool HasRight(int bit) { return TAuthData::HasRight(GCurUserRights.load(), bit); }

}  // namespace

// Collects the names of regular files ending in ".log" (any case, with at least one character
// before the extension) and strips the extension. It sorts them, then trims them by Mode. The day
// order relies on the names sorting as dates.
std::vector<std::string> TfrmLogMgr::DayNames(const std::string& Folder, int Mode, const std::string& YearText,
                                              int Month) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overloads, a folder that cannot be opened or read ends the scan without
    // an exception, keeping the names collected so far.
    for (fs::directory_iterator it(Folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string file = it->path().filename().string();
        if (file.size() <= 4) continue;
        if (QString::fromStdString(file.substr(file.size() - 4)).compare(".log", Qt::CaseInsensitive) != 0) continue;
        names.push_back(file.substr(0, file.size() - 4));
    }
    // Names that differ only in case fall back to byte order, so the result order is always the
    // same.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    if (names.empty()) return names;
    switch (Mode) {
        case LastDay:
            return {names.back()};
        case LastWeek:
        case LastMonth: {
            // The newest name is always kept, and the loop walks backward until the first name
            // that is not a date or lies more than span days before the newest. For a week, with
            // the newest on day 10, day 4 (6 days back) is kept and day 3 stops the walk, giving 7
            // calendar days.
            const int span = Mode == LastWeek ? 6 : 30;
            std::vector<std::string> out{names.back()};
            QDate last;
            // If the newest name is not a date, only that name is returned.
            if (!ParseDay(names.back(), last)) return out;
            for (int i = static_cast<int>(names.size()) - 2; i >= 0; --i) {
                QDate d;
                if (!ParseDay(names[i], d) || d.daysTo(last) > span) break;
                out.push_back(names[i]);
            }
            return out;
        }
        // Month arrives as the month combo's index, where 0 is the blank entry. Then mm stays zero
        // and no month filter applies, so a blank year and a blank month return every name. Month
        // 3 becomes "03", compared with characters 5 and 6 of the name.
        case ChosenMonth: {
            std::vector<std::string> out;
            char mm[3] = {0, 0, 0};
            if (Month >= 1 && Month <= 12) {
                mm[0] = static_cast<char>('0' + Month / 10);
                mm[1] = static_cast<char>('0' + Month % 10);
            }
            for (const std::string& n : names) {
                // The name's first four characters must equal the whole year text, so a typed "24"
                // matches nothing, while an empty text keeps every year.
                if (!YearText.empty() && n.compare(0, 4, YearText) != 0) continue;
                if (mm[0] && (n.size() < 7 || n.substr(5, 2) != mm)) continue;
                out.push_back(n);
            }
            return out;
        }
        default:
            return names;
    }
}

std::string TfrmLogMgr::EventText(const std::string& Event) {
    // The writers store the key of an event, some followed by ":" and what it names (a group's
    // name): the key's text in the current language is shown.
    if (Event.rfind("IDS_", 0) != 0) return Event;
    // The key runs up to the first character that is not a letter, digit or underscore.
    // "IDS_X:Front" shows the key's text + ": Front", and "IDS_X (2)" shows the text + " (2)". An
    // unknown key, whose text is empty, shows the raw event.
    size_t end = 0;
    while (end < Event.size() && (std::isalnum(static_cast<unsigned char>(Event[end])) || Event[end] == '_')) ++end;
    const std::string text = GetResString(Event.substr(0, end));
    if (text.empty()) return Event;
    if (end == Event.size()) return text;
    if (Event[end] == ':') return text + ": " + Event.substr(end + 1);
    return text + Event.substr(end);
}

// A line needs exactly two tabs: one tab or three tabs make it rejected, as does an empty time or
// event, while the operator may be empty. The '\r' left by CRLF files, read in binary mode, is
// dropped first.
bool TfrmLogMgr::ParseLine(const std::string& Line, std::string& Time, std::string& Operator, std::string& Event) {
    std::string line = Line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t a = line.find('\t');
    if (a == std::string::npos) return false;
    const size_t b = line.find('\t', a + 1);
    if (b == std::string::npos || line.find('\t', b + 1) != std::string::npos) return false;
    Time = line.substr(0, a);
    Operator = line.substr(a + 1, b - a - 1);
    Event = line.substr(b + 1);
    return !Time.empty() && !Event.empty();
}

TfrmLogMgr::TfrmLogMgr(QWidget* parent) : QDialog(parent) {
    setObjectName("frmLogMgr");
    setWindowTitle("Log");
    resize(980, 560);
    auto* main = new QVBoxLayout(this);
    auto* body = new QHBoxLayout;
    auto* left = new QVBoxLayout;
    ltDev = MakeList(this, "ltDev", {"Device", "Folder"});
    // The folder (a device ID, or the system log's internal name) only finds the day files; the
    // user picks devices by name.
    ltDev->setColumnHidden(1, true);
    left->addWidget(ltDev, 1);
    auto* sel = new QHBoxLayout;
    spbSelAll = kv::MakeSpeedButton(this, "spbSelAll", "All");
    // The tag tells SetAllDevices what to do: 0 checks every device, 1 unchecks all.
    spbSelAll->setProperty("tag", 0);
    spbUnselAll = kv::MakeSpeedButton(this, "spbUnselAll", "None");
    spbUnselAll->setProperty("tag", 1);
    sel->addWidget(spbSelAll);
    sel->addWidget(spbUnselAll);
    sel->addStretch(1);
    left->addLayout(sel);
    cmbDate = new QComboBox(this);
    cmbDate->setObjectName("cmbDate");
    cmbDate->addItems({"Last day", "Last week", "Last month", "All", "Month"});
    left->addWidget(cmbDate);
    auto* ym = new QHBoxLayout;
    lblCmbYear = new QLabel("Year:", this);
    lblCmbYear->setObjectName("lblCmbYear");
    kv::SetDesignClass(lblCmbYear, "TLabel");
    cmbYear = new QComboBox(this);
    cmbYear->setObjectName("cmbYear");
    // The year combo is editable, so years outside the listed ones can be typed. The blank first
    // entry means no year filter.
    cmbYear->setEditable(true);
    cmbYear->addItem("");
    for (int y = 2005; y <= 2016; ++y) cmbYear->addItem(QString::number(y));
    lblCmbMonth = new QLabel("Month:", this);
    lblCmbMonth->setObjectName("lblCmbMonth");
    kv::SetDesignClass(lblCmbMonth, "TLabel");
    cmbMonth = new QComboBox(this);
    cmbMonth->setObjectName("cmbMonth");
    // The blank month at index 0 makes each index equal its month number, which the constructor
    // relies on when it selects today.month().
    cmbMonth->addItem("");
    for (int m = 1; m <= 12; ++m) cmbMonth->addItem(QString::number(m));
    ym->addWidget(lblCmbYear);
    ym->addWidget(cmbYear);
    ym->addWidget(lblCmbMonth);
    ym->addWidget(cmbMonth);
    left->addLayout(ym);
    auto* cmds = new QHBoxLayout;
    spbFind = kv::MakeSpeedButton(this, "spbFind", "Find");
    spbDel = kv::MakeSpeedButton(this, "spbDel", "Delete");
    cmds->addWidget(spbFind);
    cmds->addWidget(spbDel);
    cmds->addStretch(1);
    left->addLayout(cmds);
    body->addLayout(left);
    ListView1 = MakeList(this, "ListView1", {"No.", "Device", "Date"});
    ListView1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ListView2 = MakeList(this, "ListView2", {"No.", "Operator", "Time", "Event"});
    body->addWidget(ListView1, 2);
    body->addWidget(ListView2, 5);
    main->addLayout(body, 1);
    auto* bottom = new QHBoxLayout;
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName("StatusBar1");
    StatusBar1->setSizeGripEnabled(false);
    for (QLabel*& p : StatusPanels) {
        p = new QLabel(StatusBar1);
        StatusBar1->addWidget(p, 1);
    }
    btnClose = new QPushButton("Close", this);
    btnClose->setObjectName("btnClose");
    bottom->addWidget(StatusBar1, 1);
    bottom->addWidget(btnClose);
    main->addLayout(bottom);
    mnuListView = new QMenu(this);
    mnuListView->setObjectName("mnuListView");
    mnuDel = mnuListView->addAction("Delete");
    mnuDel->setObjectName("mnuDel");
    kv::SetDesignClass(mnuDel, "TMenuItem");
    ListView1->setContextMenuPolicy(Qt::CustomContextMenu);

    connect(spbSelAll, &QToolButton::clicked, this, [this] { SetAllDevices(0); });
    connect(spbUnselAll, &QToolButton::clicked, this, [this] { SetAllDevices(1); });
    connect(cmbDate, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { UpdateDateControls(); });
    connect(spbFind, &QToolButton::clicked, this, [this] { Find(true); });
    connect(spbDel, &QToolButton::clicked, this, [this] { DeleteSelected(); });
    connect(mnuDel, &QAction::triggered, this, [this] { DeleteSelected(); });
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(ListView1, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* row) { ShowDay(row); });
    connect(ListView1->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortBy(ListView1, c); });
    connect(ListView2->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortBy(ListView2, c); });
    connect(ListView1, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        // Delete is offered only for a current row, and only to a user with the log-management
        // right.
        mnuDel->setEnabled(ListView1->currentItem() && HasRight(Auth_LogMgr));
        mnuListView->popup(ListView1->viewport()->mapToGlobal(p));
    });
    // The filter turns the Delete key on the day list into DeleteSelected.
    ListView1->installEventFilter(this);

    LocalizeForm(this);
    ApplySkinLayout(this, GSkinFile.str());
    spbDel->setEnabled(HasRight(Auth_LogMgr));
    mnuDel->setEnabled(HasRight(Auth_LogMgr));
    const QDate today = QDate::currentDate();
    cmbYear->setCurrentText(QString::number(today.year()));
    cmbMonth->setCurrentIndex(today.month());
    // UpdateDateControls is also called directly, because no change signal fires if LastDay is
    // already the combo's index.
    cmbDate->setCurrentIndex(LastDay);
    UpdateDateControls();
}

std::string TfrmLogMgr::LogRoot() const { return GAppPath.get() + "log/"; }

void TfrmLogMgr::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Later shows keep the current lists and search results.
    if (shown_) return;
    shown_ = true;
    FillDevices();
    UpdateDateControls();
    // With false, an empty result at opening shows no "nothing found" message.
    Find(false);
}

void TfrmLogMgr::UpdateDateControls() {
    const bool month = cmbDate->currentIndex() == ChosenMonth;
    for (QWidget* w : std::initializer_list<QWidget*>{cmbYear, cmbMonth, lblCmbYear, lblCmbMonth}) w->setEnabled(month);
}

// Each subfolder of the log root becomes a checked row with its caption (the system log's text or
// the device's known name) and, in the hidden column, its folder name.
void TfrmLogMgr::FillDevices() {
    ltDev->clear();
    std::vector<std::string> folders;
    std::error_code ec;
    for (fs::directory_iterator it(LogRoot(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec)) folders.push_back(it->path().filename().string());
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
        std::string caption;
        if (folder == kv::kSysLogFolder) caption = GetResString("IDS_LOG_SYS");
        else caption = KnownDevName(folder);
        auto* item = new QTreeWidgetItem(ltDev, {QString::fromStdString(caption), QString::fromStdString(folder)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Checked);
    }
}

void TfrmLogMgr::SetAllDevices(int Tag) {
    for (int i = 0; i < ltDev->topLevelItemCount(); ++i)
        ltDev->topLevelItem(i)->setCheckState(0, Tag == 0 ? Qt::Checked : Qt::Unchecked);
}

void TfrmLogMgr::Find(bool FromButton) {
    ListView1->clear();
    ListView2->clear();
    const int mode = cmbDate->currentIndex();
    const std::string year = cmbYear->currentText().trimmed().toStdString();
    const int month = cmbMonth->currentIndex();
    int n = 0;
    // n counts rows, and days counts distinct day names. The system and two devices logging the
    // same day give three rows but one day in the status panel.
    std::set<std::string> days;   // a day the system and devices all logged is one day found
    for (int i = 0; i < ltDev->topLevelItemCount(); ++i) {
        QTreeWidgetItem* dev = ltDev->topLevelItem(i);
        if (dev->checkState(0) != Qt::Checked) continue;
        const std::string folder = dev->text(1).toStdString();
        for (const std::string& day : DayNames(LogRoot() + folder, mode, year, month)) {
            // LogRow makes the No. column sort numerically. The folder goes in UserRole because
            // the Device column shows only the caption.
            auto* row = new LogRow(ListView1, {QString::number(++n), dev->text(0), QString::fromStdString(day)});
            row->setData(0, Qt::UserRole, QString::fromStdString(folder));
            days.insert(day);
        }
    }
    if (FromButton && n == 0) LangMessageBox("IDS_LOGNOFOUND", "IDS_INFORMATION", kv::MB_OK | kv::MB_ICONINFORMATION);
    FitColumns(ListView1);
    // Making the first row current fires currentItemChanged, which calls ShowDay for it.
    if (ListView1->topLevelItemCount() > 0) ListView1->setCurrentItem(ListView1->topLevelItem(0));
    StatusPanels[1]->setText(QString::fromStdString(GetResString("IDS_FOUNDLOGNUM")) + QString::number(days.size()));
}

void TfrmLogMgr::ShowDay(QTreeWidgetItem* Row) {
    ListView2->clear();
    // The Delete button follows the right each time a day is chosen, even when no row is current.
    spbDel->setEnabled(HasRight(Auth_LogMgr));
    if (!Row) return;
    const std::string path =
        LogRoot() + Row->data(0, Qt::UserRole).toString().toStdString() + "/" + Row->text(2).toStdString() + ".log";
    std::ifstream in(path, std::ios::binary);
    // A day file that cannot be opened reports its path in an error box and leaves the event list
    // empty.
    if (!in) {
        kv::Desktop().MessageBox(kv::FormatResString("IDS_ERR_LOADLOGFILE", {path}), GetResString("IDS_ERROR"),
                                 kv::MB_OK | kv::MB_ICONERROR, this);
        return;
    }
    std::string line, time, op, event;
    int n = 0;
    // n counts only the lines ParseLine accepts, so the numbering and the status count skip
    // malformed lines.
    while (std::getline(in, line)) {
        if (!ParseLine(line, time, op, event)) continue;
        event = EventText(event);
        new LogRow(ListView2, {QString::number(++n), QString::fromStdString(op), QString::fromStdString(time),
                               QString::fromStdString(event)});
    }
    FitColumns(ListView2);
    StatusPanels[2]->setText(QString::fromStdString(GetResString("IDS_FOUNDEVENTNUM")) + QString::number(n));
}

void TfrmLogMgr::DeleteSelected() {
    // The right is checked again here, because the Delete key and the menu reach this method as
    // well as the button.
    if (!HasRight(Auth_LogMgr) || ListView1->selectedItems().isEmpty()) return;
    if (LangMessageBox("IDS_SURE_DELLOG", "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION) == kv::IDNO) return;
    // selectedItems() returns a list taken once before the loop, so deleting each row does not
    // disturb the iteration.
    for (QTreeWidgetItem* row : ListView1->selectedItems()) {
        const std::string folder = LogRoot() + row->data(0, Qt::UserRole).toString().toStdString();
        std::error_code ec;
        fs::remove(folder + "/" + row->text(2).toStdString() + ".log", ec);
        // The folder goes only when it is empty and could be read, so an error (ec set) keeps it.
        // Its device row stays in the left list until FillDevices runs again.
        if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
        delete row;
    }
    // With no rows left, ShowDay(nullptr) clears the events and re-applies the Delete button's
    // enabled state.
    if (ListView1->topLevelItemCount() > 0) ListView1->setCurrentItem(ListView1->topLevelItem(0));
    else ShowDay(nullptr);
}

void TfrmLogMgr::SortBy(QTreeWidget* List, int Column) {
    const int i = List == ListView1 ? 0 : 1;
    // Each list keeps its own sort state (index 0 for the days, 1 for the events). Clicking the
    // same column again reverses the order, and a new column starts ascending.
    sortDesc_[i] = sortColumn_[i] == Column ? !sortDesc_[i] : false;
    sortColumn_[i] = Column;
    List->sortItems(Column, sortDesc_[i] ? Qt::DescendingOrder : Qt::AscendingOrder);
}

bool TfrmLogMgr::eventFilter(QObject* watched, QEvent* event) {
    // Delete is consumed here, so the list itself never handles that key.
    if (watched == ListView1 && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        DeleteSelected();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
