/*
 * Lists devices found by a LAN search and lets the user pick one that is not already configured.
 * The search starts when the form is built, and each Search press clears the list first. Found
 * devices arrive through AddFoundDevice, which ignores IDs already listed, regardless of case.
 * SetExistingIDs stores the configured IDs in normalised form, and Recolour greys the rows whose
 * ID is among them. OK refuses such a row with a warning.
 */
#include "device_dialogs/find_p2p.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/p2p_link.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "devices/discovery/lan_search.h"
#include "devices/discovery/t924_series.h"
#include "platform/desktop/desktop_services.h"

TfrmFind_P2P::TfrmFind_P2P(QWidget* parent, TLanSearchNet Net) : QDialog(parent), FNet(std::move(Net)) {
    setObjectName("frmFind_P2P");
    auto* root = new QVBoxLayout(this);
    lvDevice = new QTreeWidget(this);
    lvDevice->setObjectName("lvDevice");
    lvDevice->setRootIsDecorated(false);
    lvDevice->setHeaderLabels({"Device ID", "IP address"});
    root->addWidget(lvDevice, 1);
    auto* row = new QHBoxLayout();
    btnFind = kv::MakeDlgButton(this, "btnFind", "Search");
    row->addWidget(btnFind);
    row->addStretch(1);
    kv::AddOkCancel(this, row, btnOK, btnCancel, "btnOK", false);
    root->addLayout(row);
    connect(btnFind, &QPushButton::clicked, this, [this] { btnFindClick(); });
    connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(2); });
    connect(lvDevice, &QTreeWidget::itemDoubleClicked, this, [this] { btnOKClick(); });
    LocalizeForm(this);
    // A search runs as soon as the form is built, before the caller can call SetExistingIDs; that
    // call then recolours the rows already found.
    btnFindClick();
}

TfrmFind_P2P::~TfrmFind_P2P() = default;

void TfrmFind_P2P::SetExistingIDs(const std::string& Text) {
    FExisting.clear();
    size_t at = 0;
    // Splits on ';'. For example, "A;B" gives A (at 0, end 1), then B (at 2, end 3); at becomes 4
    // and the loop stops. Parts whose normalised key is empty are skipped.
    while (at <= Text.size()) {
        size_t end = Text.find(';', at);
        if (end == std::string::npos) end = Text.size();
        const std::string key = TfrmRemote_DevSet_P2P::NormaliseUID(Text.substr(at, end - at));
        if (!key.empty()) FExisting.insert(key);
        at = end + 1;
    }
    Recolour();
}

bool TfrmFind_P2P::Configured(const std::string& ID) const { return FExisting.count(TfrmRemote_DevSet_P2P::NormaliseUID(ID)) > 0; }

void TfrmFind_P2P::Recolour() {
    for (int i = 0; i < lvDevice->topLevelItemCount(); ++i) {
        QTreeWidgetItem* r = lvDevice->topLevelItem(i);
        // Configured rows show grey and others black, in both columns.
        const QColor c = Configured(r->text(0).toStdString()) ? QColor(128, 128, 128) : QColor(0, 0, 0);
        r->setForeground(0, c);
        r->setForeground(1, c);
    }
}

bool TfrmFind_P2P::AddFoundDevice(const TDevInfo& Info) {
    const QString id = QString::fromUtf8(Info.SerialNo.c_str());
    // An empty or already listed ID adds no row, yet the callback still returns true.
    if (id.isEmpty()) return true;
    for (int i = 0; i < lvDevice->topLevelItemCount(); ++i)
        if (lvDevice->topLevelItem(i)->text(0).compare(id, Qt::CaseInsensitive) == 0) return true;
    auto* r = new QTreeWidgetItem(lvDevice);
    r->setText(0, id);
    r->setText(1, QString::fromStdString(Info.IP));
    Recolour();
    return true;
}

void TfrmFind_P2P::btnFindClick() {
    kv::WaitCursor wait;
    lvDevice->clear();
    // FSearching is cleared by the end callback, or at once when Search returns non-zero.
    FSearching = true;
    // Replies and the end arrive on this thread, and only while the form lives.
    const int r = Get924Series().Search(
        FNet, [this](const TDevInfo& Info) { return AddFoundDevice(Info); }, this,
        [this] { FSearching = false; });
    if (r != 0) FSearching = false;
}

std::string TfrmFind_P2P::Selected() const {
    QTreeWidgetItem* r = lvDevice->currentItem();
    return r ? r->text(0).toStdString() : std::string();
}

void TfrmFind_P2P::btnOKClick() {
    QTreeWidgetItem* r = lvDevice->currentItem();
    if (!r) return;
    const std::string id = r->text(0).toStdString();
    // The check uses the normalised ID, so a row matching a configured device only after
    // normalising is still refused.
    if (Configured(id)) {
        kv::DlgMessage(kv::FormatResString("IDS_ADDREXIST", {id}), "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING, this);
        return;
    }
    // Only a selected, unconfigured row closes the form with 1; Selected then gives its ID.
    done(1);
}
