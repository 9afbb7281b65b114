/*
 * Shows the devices found on the LAN by several search families and returns those the user checks.
 * Each family is searched only when its device-type section exists. Most families bind their own
 * UDP socket and send a query; the 924 family runs through the shared 924 search. Datagram replies
 * reach ReadDatagram and 924 finds reach AddFound directly. AddFound keeps one record per MAC in
 * FKept, marks records that match existing devices in FConfigured, and inserts a sorted row whose
 * data holds its index into FKept. CheckedRecords and RowRecord read records back through that
 * index, and CreateDeviceFromInfo turns a record into a device.
 */
#include "devices/forms/frm_dev_multi_add.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/lang.h"
#include "core/tools.h"
#include "core/tools_net.h"
#include "devices/dev_type_table.h"
#include "devices/discovery/lan_search.h"
#include "devices/discovery/t924_series.h"
#include "devices/remote_dev_base.h"

namespace {
// Holds a row's index into FKept, which stays valid however the rows are sorted.
constexpr int kIndexRole = Qt::UserRole + 1;

// Rows compare by the host part of their address, as numbers.
class TMultiAddItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        return TTools_Net::CompareIp(text(2).section(':', 0, 0).toStdString(),
                                     other.text(2).section(':', 0, 0).toStdString()) < 0;
    }
};

// The port is shown only when it is not 80, the same rule CreateDeviceFromInfo uses for its URL.
std::string AddressOf(const TDevInfo& r) {
    return r.HttpPort != 80 ? r.IP + ":" + std::to_string(r.HttpPort) : r.IP;
}
}  // namespace

TfrmDev_MultiAdd::TfrmDev_MultiAdd(QWidget* parent, TLanSearchNet Net) : TfrmLanSearch_Base(parent, std::move(Net)) {
    setObjectName("frmDev_MultiAdd");
    setWindowTitle("Add devices");
    auto* root = new QVBoxLayout(this);
    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName("ListView1");
    ListView1->setRootIsDecorated(false);
    ListView1->setColumnCount(8);
    ListView1->setHeaderLabels({"No.", "Name", "Address", "DDNS", "Mask", "Gateway", "DNS 1", "DNS 2"});
    root->addWidget(ListView1);
    auto* row = new QHBoxLayout();
    spbSelAll = new QToolButton(this);
    spbSelAll->setObjectName("spbSelAll");
    spbSelAll->setText("Select all");
    spbSelAll->setProperty("tag", 0);
    spbUnselAll = new QToolButton(this);
    spbUnselAll->setObjectName("spbUnselAll");
    spbUnselAll->setText("Select none");
    spbUnselAll->setProperty("tag", 1);
    chkShowIgnore = new QCheckBox("Show devices already added", this);
    chkShowIgnore->setObjectName("chkShowIgnore");
    lblDevNum = new QLabel(this);
    lblDevNum->setObjectName("lblDevNum");
    btnRefresh = new QPushButton("Refresh", this);
    btnRefresh->setObjectName("btnRefresh");
    row->addWidget(spbSelAll);
    row->addWidget(spbUnselAll);
    row->addWidget(chkShowIgnore);
    row->addWidget(lblDevNum);
    row->addStretch(1);
    // Keeps Refresh from becoming the dialog's default button, so Enter does not start a new
    // search.
    btnRefresh->setAutoDefault(false);
    row->addWidget(btnRefresh);
    kv::AddOkCancel(this, row, btnOK, btnCancel, "btnOK", false);
    root->addLayout(row);

    // The dialog ends with 1 for OK and 2 for Cancel.
    connect(btnOK, &QPushButton::clicked, this, [this] { done(1); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(spbSelAll, &QToolButton::clicked, this, [this] { SetAllChecked(true); });
    connect(spbUnselAll, &QToolButton::clicked, this, [this] { SetAllChecked(false); });
    // Toggling re-lists the kept records and sends no new search.
    connect(chkShowIgnore, &QCheckBox::toggled, this, [this] { Rebuild(); });
    LocalizeForm(this);

    // The flags are read once here and then used by SendQueries and FamilySearched. Families 901
    // and 903 share IdUDPServer1, 912 uses only the multicast pair, and 924 uses the socket of the
    // shared 924 search.
    F901 = TDevTypeTable::SectionExists(901);
    F902 = TDevTypeTable::SectionExists(902);
    F906 = TDevTypeTable::SectionExists(906);
    F903 = TDevTypeTable::SectionExists(903);
    F911 = TDevTypeTable::SectionExists(911);
    F912 = TDevTypeTable::SectionExists(912);
    F918 = TDevTypeTable::SectionExists(918);
    F924 = TDevTypeTable::SectionExists(924);
    const TLanSearchNet& net = FNet;
    if (F903 || F901) IdUDPServer1->BindFrom(net.From1);
    if (F902) IdUDPServer2->BindFrom(net.From2);
    if (F906) IdUDPServer3->BindFrom(net.From3);
    if (F911) IdUDPServer4->BindFrom(net.From4);
    if (F918) IdUDPServer5->BindFrom(net.From5);
    // The multicast pair in every case; a failure only leaves that family unsearched.
    if (IdIPMCastClient->BindMulticast(net.PortHds, net.Group, net.McastIface))
        IdIPMCastServer->OpenMulticastSender(net.McastTtl, net.McastIface);
    // On the empty list this only sets the count label to 0.
    SortAndNumber();
}

// FClosing is set before the sockets close, so any late reply or query call returns at once.
TfrmDev_MultiAdd::~TfrmDev_MultiAdd() {
    FClosing = true;
    CloseSockets();
}

// Any kind not listed, such as 4 or 7, counts as not searched.
bool TfrmDev_MultiAdd::FamilySearched(int Kind) const {
    switch (Kind) {
    case 0: return F901;
    case 1: return F903;
    case 2: return F902;
    case 3: return F906;
    case 5: return F911;
    case 6: return F912;
    case 8: return F918;
    case 9: return F924;
    default: return false;
    }
}

// Only each device's address and name are kept, and null entries are skipped.
void TfrmDev_MultiAdd::SetExistingDevices(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices) {
    FExisting.clear();
    for (const auto& d : Devices)
        if (d) FExisting.emplace_back(d->GetAddress(), d->GetName());
}

void TfrmDev_MultiAdd::SendQueries() {
    if (FClosing) return;
    if (F903) SendImagiaQuery(IdUDPServer1->Socket(), FNet);
    if (F901) SendSq610Query(IdUDPServer1->Socket(), FNet);
    if (F902) SendMoIQuery(IdUDPServer2->Socket(), FNet);
    if (F906) SendUicamQuery(IdUDPServer3->Socket(), FNet);
    if (F911) SendCtpQuery(IdUDPServer4->Socket(), FNet);
    if (F918) SendBinQuery(IdUDPServer5->Socket(), FNet);
    // The multicast query is sent only when the constructor managed to open the sender.
    if (F912 && IdIPMCastServer->Active()) SendHdsQuery(IdIPMCastServer->Socket(), FNet, FGuid, true);
    if (F924) {
        // The form is guarded twice: by the QPointer inside the callback and by passing this as
        // Context to the search. The callback's true result is not used by the search.
        QPointer<TfrmDev_MultiAdd> self(this);
        Get924Series().Search(FNet, [self](const TDevInfo& info) {
            if (self) self->AddFound(info);
            return true;
        }, this);
    }
}

// Found records, flags and rows are cleared before the queries go out again. FMacNames and
// FExisting are kept, so names already learned survive.
void TfrmDev_MultiAdd::Refresh() {
    FKept.clear();
    FConfigured.clear();
    ListView1->clear();
    SortAndNumber();
    SendQueries();
}

// The sender's address is not used, since the reply itself identifies the device.
void TfrmDev_MultiAdd::ReadDatagram(const uint8_t* d, size_t n, const kv::SockAddr&) {
    if (FClosing) return;
    TDevInfo info;
    // Every family; dynamic DNS data of a kept device changes nothing here.
    if (ReadReply(d, n, info, [](int) { return true; })) AddFound(info);
}

// A device matches by its IP in an existing address, or by its DDNS user appearing in that
// address. The first match records the MAC with that device's name in FMacNames.
bool TfrmDev_MultiAdd::MatchExistingDevice(const TDevInfo& Info) {
    for (const auto& [address, name] : FExisting) {
        const bool byIp = AddressTextHasIp(address, Info.IP);
        const bool byUser = !Info.DdnsUser.empty() && address.find(Info.DdnsUser) != std::string::npos;
        if (!byIp && !byUser) continue;
        FMacNames.emplace_back(Info.MacText, name);
        return true;
    }
    return false;
}

void TfrmDev_MultiAdd::AddFound(const TDevInfo& Info) {
    // Records of kind -1 are dropped. The first reply from a MAC is kept, and later ones with the
    // same MAC are ignored even if their content differs.
    if (Info.SearchKind == -1 || FClosing) return;
    for (const TDevInfo& k : FKept)
        if (k.MacText == Info.MacText) return;
    if (FKept.size() >= kMaxLanRows) return;   // invented MACs cannot grow the list without end
    FKept.push_back(Info);
    // The match first, so a configured device shows its configured name from the first sight.
    FConfigured.push_back(MatchExistingDevice(Info));
    TDevInfo& kept = FKept.back();
    // The shown name comes only from FMacNames; when several pairs share the MAC, the last one
    // wins.
    kept.DevName.clear();
    for (const auto& [mac, name] : FMacNames)
        if (mac == kept.MacText) kept.DevName = name;
    // Configured devices stay in FKept, so checking the box later shows them, but they get no row
    // while hidden.
    if (FConfigured.back() && !chkShowIgnore->isChecked()) return;
    AddRow(FKept.size() - 1);
}

void TfrmDev_MultiAdd::AddRow(size_t i) {
    const TDevInfo& r = FKept[i];
    auto* item = new TMultiAddItem();
    item->setData(0, kIndexRole, static_cast<qulonglong>(i));
    const std::string texts[] = {r.DevName, AddressOf(r), r.DdnsUser, r.Mask, r.Gateway, r.Dns1, r.Dns2};
    for (int c = 0; c < 7; ++c) item->setText(c + 1, QString::fromStdString(texts[c]));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // New rows start checked only while configured devices are hidden.
    item->setCheckState(0, chkShowIgnore->isChecked() ? Qt::Unchecked : Qt::Checked);
    for (int c = 0; c < 8; ++c) item->setForeground(c, FConfigured[i] ? Qt::gray : Qt::black);
    // Into its place by address (after equal ones), then the numbers from there on.
    int lo = 0, hi = ListView1->topLevelItemCount();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (*item < *ListView1->topLevelItem(mid)) hi = mid;
        else lo = mid + 1;
    }
    ListView1->insertTopLevelItem(lo, item);
    const int n = ListView1->topLevelItemCount();
    for (int k = lo; k < n; ++k) ListView1->topLevelItem(k)->setText(0, QString::number(k + 1));
    lblDevNum->setText(QString::fromStdString(GetResString("IDS_DEVNUM")) + QString::number(n));
}

void TfrmDev_MultiAdd::Rebuild() {
    ListView1->clear();
    for (size_t i = 0; i < FKept.size(); ++i)
        if (chkShowIgnore->isChecked() || !FConfigured[i]) AddRow(i);
    // Sorts and numbers again, since the rows were added in FKept order.
    SortAndNumber();
}

void TfrmDev_MultiAdd::SortAndNumber() {
    ListView1->sortItems(2, Qt::AscendingOrder);
    const int n = ListView1->topLevelItemCount();
    for (int i = 0; i < n; ++i) ListView1->topLevelItem(i)->setText(0, QString::number(i + 1));
    lblDevNum->setText(QString::fromStdString(GetResString("IDS_DEVNUM")) + QString::number(n));
}

void TfrmDev_MultiAdd::SetAllChecked(bool On) {
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
        ListView1->topLevelItem(i)->setCheckState(0, On ? Qt::Checked : Qt::Unchecked);
}

// Records come in row order, which is address order, and an index outside FKept is skipped.
std::vector<TDevInfo> TfrmDev_MultiAdd::CheckedRecords() const {
    std::vector<TDevInfo> out;
    for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = ListView1->topLevelItem(i);
        if (it->checkState(0) != Qt::Checked) continue;
        const size_t k = it->data(0, kIndexRole).toULongLong();
        if (k < FKept.size()) out.push_back(FKept[k]);
    }
    return out;
}

int TfrmDev_MultiAdd::RowCount() const { return ListView1->topLevelItemCount(); }

// Returns null for a row that does not exist or holds an index outside FKept.
const TDevInfo* TfrmDev_MultiAdd::RowRecord(int Row) const {
    QTreeWidgetItem* it = ListView1->topLevelItem(Row);
    if (!it) return nullptr;
    const size_t k = it->data(0, kIndexRole).toULongLong();
    return k < FKept.size() ? &FKept[k] : nullptr;
}

// Returns null when the kind maps to type 0 or the type has no section. The id falls back to the
// type number. The URL follows the same port rule as AddressOf, and the account defaults to
// "admin" with an empty password.
std::shared_ptr<TRemote_Dev_Base> TfrmDev_MultiAdd::CreateDeviceFromInfo(const TDevInfo& Info, TDeviceFactoriesPtr Factories) {
    const int type = SearchKindToDevType(Info.SearchKind);
    if (type == 0 || !TDevTypeTable::SectionExists(type)) return nullptr;
    const int subtype = TDevTypeTable::ReadInteger(type, "subtype", 0);
    const int id = TDevTypeTable::ReadInteger(type, "id", 0);
    // The device class follows the type number, as when devices are loaded from the table.
    auto dev = TRemote_Dev_Base::CreateDevice(type, subtype, nullptr, "", id ? id : type, nullptr, std::move(Factories));
    if (!dev) return nullptr;
    std::string url = "http://" + Info.IP;
    if (Info.HttpPort != 80) url += ":" + std::to_string(Info.HttpPort);
    dev->SetDnsID(url);
    dev->SetAcc(TDevTypeTable::ReadString(type, "acc", "admin"));
    dev->SetPwd(TDevTypeTable::ReadString(type, "pwd", ""));
    return dev;
}
