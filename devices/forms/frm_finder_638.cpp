/*
 * Runs a search of one device family on the LAN and keeps one list row per MacText, each row
 * paired with its record in FRecords. Replies arrive through ReadDatagram, or from the kind 4
 * searcher through PostFoundDevice and the kind 9 searcher through its callback. They are filtered
 * by the chosen kind and passed to AddOrUpdate, which redraws a changed row and uses Place to
 * insert a new one where the current sort wants it. SetSearchKind must run before showing, because
 * it binds the socket that SendQueries sends on each second. OK or a double click copies the
 * current row's record into FSelected.
 */
#include "devices/forms/frm_finder_638.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/tools.h"
#include "core/tools_net.h"
#include "devices/discovery/find_hisi.h"
#include "core/settings.h"
#include "devices/discovery/lan_search.h"
#include "devices/discovery/maker_marks.h"
#include "devices/discovery/t924_series.h"
#include "platform/desktop/desktop_services.h"
#include "platform/qt/post_call.h"
#include "platform/strings.h"
#include "platform/thread.h"

namespace {
// Bound in milliseconds for each maker-check HTTP request; each check reads it once and copies the
// value into its thread.
std::atomic<int> g_makerCheckMs{5000};

// Rows compare by the form's sort column: names without letter case, addresses as numbers;
// the port column keeps the order (the sort is stable).
class TFinderItem : public QTreeWidgetItem {
public:
    // Shared by every item, so Place and Sort set it from FSortColumn just before they compare.
    // Any column other than 0..2, such as 3 for the HTTP port, returns false both ways, so all
    // rows compare equal and keep their order.
    static inline int Column = 2;   // the UI thread's form being sorted sets it
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        const int c = Column;
        if (c == 0 || c == 1) return QString::compare(text(c), other.text(c), Qt::CaseInsensitive) < 0;
        if (c == 2) return TTools_Net::CompareIp(text(2).toStdString(), other.text(2).toStdString()) < 0;
        return false;
    }
};
}  // namespace

// Zero or a negative value restores the 5000 ms default.
void TfrmFinder_638::SetMakerCheckTimeout(int Ms) { g_makerCheckMs = Ms > 0 ? Ms : 5000; }

// Builds the list, the count label and the buttons. Cancel ends the dialog with result 2, and OK
// or a double click ends it with 1 through btnOKClick. No socket is bound here; SetSearchKind
// binds it.
TfrmFinder_638::TfrmFinder_638(QWidget* parent, TLanSearchNet Net) : TfrmLanSearch_Base(parent, std::move(Net)) {
    setObjectName("frmFinder_638");
    setWindowTitle("Search");
    auto* root = new QVBoxLayout(this);
    ListView = new QTreeWidget(this);
    ListView->setObjectName("ListView");
    ListView->setRootIsDecorated(false);
    ListView->setColumnCount(4);
    ListView->setHeaderLabels({"Name", "Serial", "IP address", "HTTP port"});
    ListView->setSelectionMode(QAbstractItemView::SingleSelection);
    root->addWidget(ListView);
    lblDevNum = new QLabel(this);
    lblDevNum->setObjectName("lblDevNum");
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(lblDevNum);
    buttons->addStretch(1);
    btnFind = new QPushButton("Refresh", this);
    btnFind->setObjectName("btnFind");
    btnFind->setAutoDefault(false);
    buttons->addWidget(btnFind);
    kv::AddOkCancel(this, buttons, btnOK, btnCancel, "btnOK", false);
    root->addLayout(buttons);

    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    connect(btnFind, &QPushButton::clicked, this, [this] { btnFindClick(); });
    connect(ListView, &QTreeWidget::itemDoubleClicked, this, [this] { btnOKClick(); });
    connect(ListView->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortBy(c); });
    LocalizeForm(this);
    UpdateCount();
}

// FClosing is set first, so a read or posted delivery that arrives during teardown returns early;
// then the timer, the sockets and the Hisi searcher stop.
TfrmFinder_638::~TfrmFinder_638() {
    FClosing = true;
    CloseSockets();
}

// Results are cached per MacKey. A pending check (0) or a refused one (2) drops the reply, and an
// accepted one (1) sends it straight to AddOrUpdate. The first reply for a MAC records 0 and
// starts a background fetch of the status page, which looks for the maker mark.
void TfrmFinder_638::CheckUiv2Maker(const TDevInfo& Info) {
    auto it = FMakerChecks.find(Info.MacKey);
    if (it != FMakerChecks.end()) {
        if (it->second == 1) AddOrUpdate(Info);
        return;
    }
    if (FMakerChecks.size() >= 64) return;   // a flood of invented MACs gets no more checks
    FMakerChecks[Info.MacKey] = 0;
    const kv::LifeFlag alive = kv::WatchLife(this);
    // A tracked thread of its own: the form never waits for a camera that does not answer, and
    // the answer finds the form only if it is still there (a flag on this thread, never a QPointer).
    const int timeoutMs = g_makerCheckMs.load();
    // The thread works only on copies of Info and the timeout, and it reaches the form only
    // through the posted call.
    kv::RunDetached("finder-maker-check", [alive, self = this, Info, timeoutMs](kv::Thread&) {
        std::string text;
        const std::string url = "http://" + Info.IP + ":" + std::to_string(Info.HttpPort) + kUiv2StatusPage;
        const bool ok = TTools_Net::HttpGet(url, text, timeoutMs) && text.find(kUiv2MakerMark) != std::string::npos;
        // The form is already gone, so nothing is posted.
        if (!*alive) return;
        // Through the application object: the form may be freed on the UI thread meanwhile.
        kv::PostToUi([alive, self, Info, ok] {
            if (!*alive || self->FClosing) return;
            // A failed fetch or a missing mark stores 2, so later replies from that MAC are
            // dropped without another request.
            self->FMakerChecks[Info.MacKey] = ok ? 1 : 2;
            if (ok) {
                self->AddOrUpdate(Info);
                self->UpdateCount();
            }
        });
    });
}

// Each family binds its own socket from its port in FNet, and kinds 0 and 1 share IdUDPServer1.
// Kind 6 needs both a listener joined to the group and a separate sender. If either one fails, an
// error box is shown and the method returns false.
bool TfrmFinder_638::SetSearchKind(int Kind) {
    FKind = Kind;
    const TLanSearchNet& net = FNet;
    switch (Kind) {
    case 0: case 1: IdUDPServer1->BindFrom(net.From1); break;
    case 2: IdUDPServer2->BindFrom(net.From2); break;
    case 3: IdUDPServer3->BindFrom(net.From3); break;
    case 5: IdUDPServer4->BindFrom(net.From4); break;
    case 8: IdUDPServer5->BindFrom(net.From5); break;
    case 6:
        if (!IdIPMCastClient->BindMulticast(net.PortHds, net.Group, net.McastIface) ||
            !IdIPMCastServer->OpenMulticastSender(net.McastTtl, net.McastIface)) {
            kv::Desktop().MessageBox(GetResString("IDS_ERRCREATE912SOCKET"), GetResString("IDS_ERROR"),
                                     kv::MB_OK | kv::MB_ICONERROR, this);
            return false;
        }
        break;
    case 4: {
        // The library's thread only copies the flag; the form is looked at on the UI thread.
        const kv::LifeFlag alive = kv::WatchLife(this);
        // Kind 4 has no socket in this form: TFind_Hisi runs its own search and calls back with
        // each record, so the record is copied and posted to the UI thread.
        FFindHisi = std::make_unique<TFind_Hisi>([alive, self = this](const TDevInfo& info) {
            kv::PostToUi([alive, self, info] {
                if (*alive) self->PostFoundDevice(info);
            });
        });
        break;
    }
    default: break;   // 7 and 9 need no socket; 10 binds on its first query
    }
    return true;
}

void TfrmFinder_638::PostFoundDevice(const TDevInfo& Info) {
    // Delivered through the application object, so a delivery on its way never reaches a freed form.
    QPointer<TfrmFinder_638> self(this);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, Info] {
        // Only kind 4 records are accepted. The first added row becomes current and gets focus, so
        // OK picks it at once.
        if (!self || self->FClosing || self->FKind != 4) return;
        const bool added = self->AddOrUpdate(Info);
        if (added && !self->ListView->currentItem() && self->ListView->topLevelItemCount() > 0) {
            self->ListView->setCurrentItem(self->ListView->topLevelItem(0));
            self->ListView->setFocus();
        }
        self->UpdateCount();
    }, Qt::QueuedConnection);
}

// Refreshes the label before the base class sends the first query and starts the timer.
void TfrmFinder_638::showEvent(QShowEvent* e) {
    UpdateCount();
    TfrmLanSearch_Base::showEvent(e);
}

// Runs once on show and then on every Timer1 tick. Kind 6 sends only if the multicast sender
// opened, kind 4 only once SetSearchKind has made the searcher, and kind 7 sends nothing.
void TfrmFinder_638::SendQueries() {
    if (FClosing) return;
    switch (FKind) {
    case 0: SendSq610Query(IdUDPServer1->Socket(), FNet); break;
    case 1: SendImagiaQuery(IdUDPServer1->Socket(), FNet); break;
    case 2: SendMoIQuery(IdUDPServer2->Socket(), FNet); break;
    case 3: SendUicamQuery(IdUDPServer3->Socket(), FNet); break;
    case 5: SendCtpQuery(IdUDPServer4->Socket(), FNet); break;
    case 8: SendBinQuery(IdUDPServer5->Socket(), FNet); break;
    // IdUDPServer5 may not be bound yet for kind 10; in that case its Socket() arranges for the
    // socket to be watched once this send opens it.
    case 10: SendHdsQuery(IdUDPServer5->Socket(), FNet, FGuid, false); break;
    case 6:
        if (IdIPMCastServer->Active()) SendHdsQuery(IdIPMCastServer->Socket(), FNet, FGuid, true);
        break;
    case 4:
        if (FFindHisi) FFindHisi->Search(FNet);
        break;
    case 9: {
        QPointer<TfrmFinder_638> self(this);
        // Kind 9 results come through this callback, and the QPointer drops them once the form is
        // gone.
        Get924Series().Search(FNet, [self](const TDevInfo& info) {
            if (self) self->AddOrUpdate(info);
            return true;
        }, this);
        break;
    }
    default: break;
    }
}

// Clears the rows and records together, because clear() deletes the items that key FRecords. It
// then queries at once instead of waiting for the timer; the rows fill in as replies arrive.
void TfrmFinder_638::btnFindClick() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ListView->clear();
    FRecords.clear();
    UpdateCount();
    SendQueries();
    QApplication::restoreOverrideCursor();
}

// DDNS details for a binary-family device are merged into the row with the matching MacText.
// AddOrUpdate redraws that row only if a shown field changed. A record for a MAC that is not
// listed is ignored.
void TfrmFinder_638::OnBinDdns(const uint8_t* d, size_t n) {
    std::string mac, pwd, user, host;
    if (!ParseBinDdns(d, n, mac, pwd, user, host)) return;
    for (auto& [item, rec] : FRecords) {
        if (rec.MacText != mac) continue;
        TDevInfo copy = rec;
        copy.DdnsPassword = pwd;
        copy.DdnsUser = user;
        copy.DdnsHost = host;
        AddOrUpdate(copy);
        break;
    }
    UpdateCount();
}

void TfrmFinder_638::ReadDatagram(const uint8_t* d, size_t n, const kv::SockAddr&) {
    if (FClosing) return;
    TDevInfo info;
    // The chosen family only; the broadcast HDS search (10) reads the same replies as the multicast one.
    if (!ReadReply(d, n, info, [this](int Kind) { return Kind == FKind || (Kind == 6 && FKind == 10); }))
        return;
    // Editions with the maker filter take only their maker's MO_I and uiv2 cameras.
    if (info.SearchKind == 2 && GCheckDevFactory.load() && !MoIVersionAccepted(info.Version)) return;
    // Editions with GVerType 1033 hold back uiv2 replies until the maker check for their MAC
    // succeeds.
    if (info.SearchKind == 3 && GVerType.load() == 1033) {
        CheckUiv2Maker(info);
        return;
    }
    AddOrUpdate(info);
    UpdateCount();
}

// Compares the fields that decide whether a repeat reply changes a row. MacText is matched before
// this is called.
static bool SameShown(const TDevInfo& a, const TDevInfo& b) {
    return a.IP == b.IP && a.DevName == b.DevName && a.HttpPort == b.HttpPort && a.SearchKind == b.SearchKind &&
           a.Mask == b.Mask && a.Gateway == b.Gateway && a.Dns1 == b.Dns1 && a.Dns2 == b.Dns2 && a.Port2 == b.Port2 &&
           a.NetMode == b.NetMode && a.DdnsUser == b.DdnsUser && a.DdnsPassword == b.DdnsPassword &&
           a.DdnsHost == b.DdnsHost;
}

// Returns true only for a new row. SearchKind -1 marks a record that ReadReply did not fill. A
// record whose MacText is already listed replaces the stored one, and its row is taken out and
// placed again, because a new name or address can move it in the sort; the current selection is
// kept.
bool TfrmFinder_638::AddOrUpdate(const TDevInfo& Info) {
    if (Info.SearchKind == -1 || FClosing) return false;
    for (auto& [item, rec] : FRecords) {
        if (rec.MacText != Info.MacText) continue;
        if (SameShown(rec, Info)) return false;
        rec = Info;
        QTreeWidgetItem* cur = ListView->currentItem();
        ListView->takeTopLevelItem(ListView->indexOfTopLevelItem(item));
        ShowRow(item, rec);
        Place(item);
        if (cur == item) ListView->setCurrentItem(item);
        return false;
    }
    if (FRecords.size() >= kMaxLanRows) return false;   // invented MACs cannot grow the list without end
    auto* item = new TFinderItem();
    FRecords[item] = Info;
    ShowRow(item, Info);
    Place(item);
    UpdateCount();
    return true;
}

void TfrmFinder_638::Place(QTreeWidgetItem* item) {
    TFinderItem::Column = FSortColumn;
    // After the last row that does not sort after it: the order a stable sort gives.
    int lo = 0, hi = ListView->topLevelItemCount();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        QTreeWidgetItem* m = ListView->topLevelItem(mid);
        const bool after = FSortAsc ? (*item < *m) : (*m < *item);
        if (after) hi = mid;
        else lo = mid + 1;
    }
    ListView->insertTopLevelItem(lo, item);
}

void TfrmFinder_638::ShowRow(QTreeWidgetItem* item, const TDevInfo& r) {
    item->setText(0, QString::fromStdString(r.DevName));
    // The Serial column shows the record's DDNS user.
    item->setText(1, QString::fromStdString(r.DdnsUser));
    item->setText(2, QString::fromStdString(r.IP));
    item->setText(3, QString::number(r.HttpPort));
    // Configured devices are grey: the address as a whole, or the DDNS user, in the configured text.
    const bool grey = AddressTextHasIp(FExisting, r.IP) ||
                      (!r.DdnsUser.empty() && FExisting.find(r.DdnsUser) != std::string::npos);
    for (int c = 0; c < 4; ++c) item->setForeground(c, grey ? Qt::gray : Qt::black);
}

void TfrmFinder_638::SortBy(int Column) {
    if (Column == FSortColumn) {
        FSortAsc = !FSortAsc;
    } else {
        FSortColumn = Column;
        FSortAsc = true;
    }
    Sort();
}

// Takes the rows out from the end, then reverses them to restore the shown order. The stable sort
// keeps ties in place. For descending order it swaps the operands instead of reversing the result,
// so ties still keep their order. The items are reused, so the FRecords keys stay valid.
void TfrmFinder_638::Sort() {
    TFinderItem::Column = FSortColumn;
    QTreeWidgetItem* cur = ListView->currentItem();
    std::vector<QTreeWidgetItem*> items;
    while (ListView->topLevelItemCount() > 0) items.push_back(ListView->takeTopLevelItem(ListView->topLevelItemCount() - 1));
    std::reverse(items.begin(), items.end());
    std::stable_sort(items.begin(), items.end(), [this](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        return FSortAsc ? (*a < *b) : (*b < *a);
    });
    ListView->addTopLevelItems(QList<QTreeWidgetItem*>(items.begin(), items.end()));
    if (cur) ListView->setCurrentItem(cur);
}

void TfrmFinder_638::UpdateCount() {
    lblDevNum->setText(QString::fromStdString(GetResString("IDS_DEVNUM")) + QString::number(ListView->topLevelItemCount()));
}

int TfrmFinder_638::RowCount() const { return ListView->topLevelItemCount(); }

// A row out of range gives a null item, which is never a key, so the result is nullptr.
const TDevInfo* TfrmFinder_638::RowRecord(int Row) const {
    auto it = FRecords.find(ListView->topLevelItem(Row));
    return it == FRecords.end() ? nullptr : &it->second;
}

bool TfrmFinder_638::RowGrey(int Row) const {
    QTreeWidgetItem* i = ListView->topLevelItem(Row);
    // Reads back the colour that ShowRow set on column 0.
    return i && i->foreground(0).color() == QColor(Qt::gray);
}

// With no current row, shows a hint and keeps the dialog open. Otherwise it copies the record into
// FSelected, so SelectedDevice does not depend on the list.
void TfrmFinder_638::btnOKClick() {
    QTreeWidgetItem* cur = ListView->currentItem();
    auto it = cur ? FRecords.find(cur) : FRecords.end();
    if (it == FRecords.end()) {
        kv::Desktop().MessageBox(GetResString("IDS_SELECT_DEV"), GetResString("IDS_INFORMATION"),
                                 kv::MB_OK | kv::MB_ICONINFORMATION, this);
        return;
    }
    FSelected = it->second;
    done(1);
}

void TfrmFinder_638::CloseSockets() {
    TfrmLanSearch_Base::CloseSockets();
    FFindHisi.reset();   // stops the library's search and waits for its thread
}
