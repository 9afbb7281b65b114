/*
 * Shows one table row per device: name, type, address, mirror, alarm and recording state, and the
 * attached contact details. SetDevices keeps its own copy of the shared pointers. It stores each
 * row's index into that copy in the row's first-column user data, so sorting does not lose the
 * link. A header click sorts the table. A double click runs the access checks and the device's
 * settings dialog, may restart the device through the caller's callback, then redraws that one
 * row.
 */
#include "device_dialogs/dev_list_info.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "alarms/alarm_mgr.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "devices/dev_type_table.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_base.h"

namespace {
// Rows compare their texts without regard to case.
class TNoCaseItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    // Without a view, column 0 is compared. For example, "abc" sorts before "ABD" because case is
    // ignored.
    bool operator<(const QTreeWidgetItem& other) const override {
        const int c = treeWidget() ? treeWidget()->sortColumn() : 0;
        return text(c).compare(other.text(c), Qt::CaseInsensitive) < 0;
    }
};

// The classes that keep the mirror flag inverted.
bool IsIPxClass(int Type) {
    switch (Type) {
        case 900: case 901: case 902: case 904: case 905: case 906: case 910: case 919: return true;
        default: return false;
    }
}

QString YesNo(bool v) { return QString::fromStdString(GetResString(v ? "IDS_YES" : "IDS_NO")); }
}  // namespace

TFrmDevListInfo::TFrmDevListInfo(QWidget* parent) : QDialog(parent) {
    setObjectName("FrmDevListInfo");
    setWindowTitle("Devices");
    auto* root = new QVBoxLayout(this);
    ListView1 = new QTreeWidget(this);
    ListView1->setObjectName("ListView1");
    ListView1->setRootIsDecorated(false);
    ListView1->setHeaderLabels({"Name", "Type", "Address", "Mirror", "Alarm group", "Alarm", "Recording", "User", "Phone",
                                "Address", "Memo"});
    root->addWidget(ListView1);
    ListView1->header()->setSectionsClickable(true);
    connect(ListView1->header(), &QHeaderView::sectionClicked, this, [this](int c) { SortBy(c); });
    connect(ListView1, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* r) { OpenRow(r); });
    LocalizeForm(this);
    resize(900, 400);
}

void TFrmDevListInfo::SetDevices(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices) {
    FDevices = Devices;
    ListView1->clear();
    for (size_t i = 0; i < FDevices.size(); ++i) {
        auto* row = new TNoCaseItem(ListView1);
        // The row keeps its index into FDevices. Sorting moves rows but not this value, which
        // OpenRow reads back.
        row->setData(0, Qt::UserRole, static_cast<int>(i));
        ShowRow(row, *FDevices[i]);
    }
    FitColumns();
}

void TFrmDevListInfo::FitColumns() {
    // Each column as wide as its title and rows need: a type's or an address's name is never cut.
    for (int c = 0; c < ListView1->columnCount(); ++c) ListView1->resizeColumnToContents(c);
}

void TFrmDevListInfo::ShowRow(QTreeWidgetItem* Row, TRemote_Dev_Base& D) {
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    Row->setText(0, q(D.GetName()));
    Row->setText(1, q(TDevTypeTable::Caption(D.GetDevType())));
    Row->setText(2, q(D.GetAddress()));
    // Mirror shows the flag as the user sees it: for the listed classes a stored true reads No.
    Row->setText(3, YesNo(IsIPxClass(D.GetDevType()) ? !D.GetTurnImage() : D.GetTurnImage()));
    Row->setText(4, q(D.GetAlarmGroup()));
    // A missing alarm manager, or one of another type, reads as No.
    auto* alarm = dynamic_cast<TAlarm_Mgr*>(D.GetAlarmMgr());
    Row->setText(5, YesNo(alarm && alarm->GetAlarmEnabled()));
    auto* rec = dynamic_cast<TRec_Mgr*>(D.GetRecMgr(false));
    // With no recording manager the type is 0. Type 1 shows all, 3 shows schedule, and any other
    // value shows none.
    const int type = rec ? rec->GetRecType() : 0;
    Row->setText(6, q(GetResString(type == 1 ? "IDS_Rec_All" : type == 3 ? "IDS_Rec_Sch" : "IDS_Rec_None")));
    const TAttInfo& a = D.GetAttInfo();
    Row->setText(7, q(a.User));
    Row->setText(8, q(a.Tel));
    Row->setText(9, q(a.Addr));
    Row->setText(10, q(a.Memo));
}

void TFrmDevListInfo::SortBy(int Column) {
    // One direction for every column, flipped by each click; the first click sorts descending.
    FDescending = !FDescending;
    ListView1->sortItems(Column, FDescending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void TFrmDevListInfo::OpenRow(QTreeWidgetItem* Row) {
    if (!Row) return;
    const int i = Row->data(0, Qt::UserRole).toInt();
    // An index outside the current list is ignored.
    if (i < 0 || i >= static_cast<int>(FDevices.size())) return;
    const std::shared_ptr<TRemote_Dev_Base> dev = FDevices[static_cast<size_t>(i)];
    // If either the device access check or the set-device right fails, nothing opens.
    if (!TAuthData::CheckDeviceAccess(dev->GetID(), true) || !TAuthData::CheckRight(Auth_SetDev, true)) return;
    // Read before the dialog runs. A restart happens only when the device was started beforehand,
    // the dialog returned true and it set reconnect.
    const bool started = dev->IsStarted();
    bool reconnect = false;
    if (dev->ShowSettings(static_cast<QWidget*>(this), reconnect, -1) && started && reconnect) {
        if (FOnRestart) FOnRestart(dev);
    }
    // The row is redrawn whatever the dialog returned, and the columns refit because texts may
    // have grown.
    ShowRow(Row, *dev);
    FitColumns();
}
