// The device tree of the main window: rows of table Devs made into group and device nodes, the
// device list and its look-ups, and the commands on devices and groups.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QToolButton>
#include <QTreeWidget>

#include "app/frm_main.h"
#include "alarms/alarm_thread_snapshot.h"
#include "online/alarmcentre/client_alarm_reg.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/skin_layout.h"
#include "devices/dev_group.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "online/tavik.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/qt/messages.h"
#include "platform/strings.h"

namespace {

constexpr int kRoleIcon = Qt::UserRole + 1;    // image index of the node
constexpr int kRoleBlink = Qt::UserRole + 2;   // the alternating icons' phase
constexpr int kDeviceThreadWaitMs = 25000;

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool IsAddressChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

void WriteSysLog(const std::string& key, const std::string& deviceId = "") {
    kv::EventLog::Write(deviceId, GetCurUserName(), key);
}

// The node images, indexed as the tree's icon numbers.
const std::vector<QIcon>& NodeIcons() {
    static const std::vector<QIcon> icons = [] {
        const QColor colors[] = {
            QColor(0xd8, 0xa4, 0x2c),  // group
            QColor(0x9a, 0xa3, 0xad),  // not started
            QColor(0xd9, 0x3b, 0x30),  // error
            QColor(0xe8, 0xb3, 0x1a),  // connecting
            QColor(0xff, 0x6a, 0x00),  // alarm
            QColor(0x2f, 0x8f, 0xd8),  // recording
            QColor(0x7a, 0x4f, 0xd8),  // other recording
            QColor(0x3c, 0xb0, 0x4a),  // started
            QColor(0x55, 0x55, 0x55),  // not allowed
        };
        std::vector<QIcon> out;
        int index = 0;
        for (const QColor& c : colors) {
            QPixmap pm(16, 16);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(c.darker(140));
            p.setBrush(c);
            if (index == NODE_GROUP)
                p.drawRoundedRect(QRectF(1.5, 3.5, 13, 10), 2, 2);
            else
                p.drawEllipse(QRectF(2.5, 2.5, 11, 11));
            out.emplace_back(pm);
            ++index;
        }
        return out;
    }();
    return icons;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device list and look-ups

std::vector<std::shared_ptr<TRemote_Dev_Base>> TfrmMain::Devices() {
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    return FDevList;
}

bool TfrmMain::HasDevice(const TRemote_Dev_Base* Device) {
    if (!Device) return false;
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList)
        if (d.get() == Device) return true;
    return false;
}

std::shared_ptr<TRemote_Dev_Base> TfrmMain::FindDevByID(const std::string& ID) {
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList)
        if (EqualNoCase(d->GetID(), ID)) return d;
    return nullptr;
}

std::shared_ptr<TRemote_Dev_Base> TfrmMain::FindDevByName(const std::string& Name) {
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList)
        if (EqualNoCase(d->GetName(), Name)) return d;
    return nullptr;
}

std::shared_ptr<TRemote_Dev_Base> TfrmMain::FindDevByAddr(const std::string& Key) {
    if (Key.empty()) return nullptr;
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList)
        if (EqualNoCase(d->GetAddress(), Key)) return d;
    return nullptr;
}

std::shared_ptr<TRemote_Dev_Base> TfrmMain::FindDevInText(const std::string& Text) {
    const std::string text = Upper(Text);
    std::shared_ptr<TRemote_Dev_Base> best;
    size_t bestLen = 0;
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList) {
        if (!d->IsHostAddress()) continue;
        const std::string key = Upper(d->GetAddress());
        if (key.empty() || key.size() <= bestLen) continue;
        // A whole address only: "192.168.1.1" is not found inside "192.168.1.10".
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            const bool leftOk = at == 0 || !IsAddressChar(text[at - 1]);
            const size_t end = at + key.size();
            const bool rightOk = end >= text.size() || !IsAddressChar(text[end]);
            if (leftOk && rightOk) {
                best = d;
                bestLen = key.size();
                break;
            }
        }
    }
    return best;
}

void TfrmMain::GetDevAddrList(std::string& Text) {
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList) Text += ";" + d->GetAddress();
}

void TfrmMain::FindGroupDevices(const std::string& Key, std::vector<std::shared_ptr<TRemote_Dev_Base>>& List) {
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    for (const auto& d : FDevList)
        if (EqualNoCase(d->GetAlarmGroup(), Key)) List.push_back(d);
}

// ---------------------------------------------------------------------------------------------
// Tree

std::shared_ptr<TRemote_Dev_Base> TfrmMain::DeviceOfNode(QTreeWidgetItem* Node) const {
    auto it = nodeDev_.find(Node);
    return it == nodeDev_.end() ? nullptr : it->second;
}

TDevGroup* TfrmMain::GroupOfNode(QTreeWidgetItem* Node) const {
    auto it = nodeGroup_.find(Node);
    return it == nodeGroup_.end() ? nullptr : it->second;
}

QTreeWidgetItem* TfrmMain::FindDevNode(const TRemote_Dev_Base* Device) const {
    for (const auto& [node, dev] : nodeDev_)
        if (dev.get() == Device) return const_cast<QTreeWidgetItem*>(node);
    return nullptr;
}

int TfrmMain::NodeIcon(QTreeWidgetItem* Node) const { return Node ? Node->data(0, kRoleIcon).toInt() : -1; }

void SetNodeIcon(QTreeWidgetItem* node, int index) {
    if (node->data(0, kRoleIcon).toInt() == index && !node->icon(0).isNull()) return;
    node->setData(0, kRoleIcon, index);
    node->setIcon(0, NodeIcons()[static_cast<size_t>(index)]);
}

void TfrmMain::BindDevice(const std::shared_ptr<TRemote_Dev_Base>& Device) {
    const kv::MsgHandle wnd = receiver_.Handle();
    Device->SetNotifyWnd(static_cast<intptr_t>(wnd));
    // Runs on the device's threads: only a posted message naming the device reaches this window.
    Device->SetOnStatus([wnd](TRemote_Dev_Base* Sender, const std::string&) { Sender->PostStatusMessage(wnd); });
    Device->SetOnStart([this](TRemote_Dev_Base* Sender) { DevStarted(Sender); });
    Device->SetOnStop([this](TRemote_Dev_Base* Sender) { DevStopped(Sender); });
}

void TfrmMain::DevStarted(TRemote_Dev_Base* Device) {
    // The alarm centre knows devices by service ID, never by host or IP address.
    if (GClientAlarmReg && Device && !Device->IsHostAddress()) GClientAlarmReg->AddDevice(Device->GetAlarmRegID());
}

void TfrmMain::DevStopped(TRemote_Dev_Base* Device) {
    // A PTZ panel showing the device hides once it exists.
    if (GClientAlarmReg && Device && !Device->IsHostAddress()) GClientAlarmReg->RemoveDevice(Device->GetAlarmRegID());
}

void TfrmMain::LoadDeviceTree() {
    if (GAuthData) GAuthData->ExportDevIniFiles("devs");
    BuildTreeLevel(nullptr);
    NumberDevices();
    TreeView->expandAll();
    if (TreeView->topLevelItemCount() > 0) TreeView->scrollToItem(TreeView->topLevelItem(0));
    FitDevManager();
    ReloadWallGroups();
}

std::shared_ptr<TRemote_Dev_Base> TfrmMain::DeviceOfRow(const TDevRow& row, const std::string& DevsFolder,
                                                      const std::string& GroupId) {
    const std::string safe = kv::SafeFileName(row.ID);
    if (safe.empty()) return nullptr;
    const std::string iniPath = kv::JoinPath(DevsFolder, safe);
    if (!kv::FileExists(iniPath)) return nullptr;
    // Read once for the device and all its parts: no look at the disk per key.
    kv::IniFile ini(iniPath, kv::IniFile::Refresh::Once);
    const int subType = ini.ReadInteger("Global", "SubType", 0);
    std::shared_ptr<TRemote_Dev_Base> dev =
        TRemote_Dev_Base::CreateDevice(row.devtype, subType, &ini, row.ID, row.devtype, &row, FDeviceFactories);
    if (!dev) return nullptr;
    dev->SetName(row.name);
    dev->SetSubType(subType);
    dev->SetDevType(row.devtype);
    dev->SetGroupID(GroupId);
    BindDevice(dev);
    return dev;
}

void TfrmMain::BuildTreeLevel(QTreeWidgetItem* Node) {
    if (!GAuthData) return;
    TDevGroup* parentGroup = Node ? GroupOfNode(Node) : nullptr;
    const std::vector<TDevRow> rows = GAuthData->GetDevRowsOfGroup(parentGroup ? parentGroup->ID : "");
    const std::string devs = kv::JoinPath(GAppPath.get(), "devs");
    for (const TDevRow& row : rows) {
        try {
            if (row.devtype == 0) {
                auto group = std::make_unique<TDevGroup>(row.ID, row.name, row.Options);
                auto* item = Node ? new QTreeWidgetItem(Node) : new QTreeWidgetItem(TreeView);
                item->setText(0, QString::fromStdString(row.name));
                SetNodeIcon(item, NODE_GROUP);
                nodeGroup_[item] = group.get();
                groups_.push_back(std::move(group));
                continue;
            }
            std::shared_ptr<TRemote_Dev_Base> dev = DeviceOfRow(row, devs, parentGroup ? parentGroup->ID : "");
            if (!dev) continue;   // no settings file, or a type without a device class
            int count = 0;
            {
                std::lock_guard<std::recursive_mutex> g(FDevListLock);
                FDevList.push_back(dev);
                count = static_cast<int>(FDevList.size());
            }
            auto* item = Node ? new QTreeWidgetItem(Node) : new QTreeWidgetItem(TreeView);
            item->setText(0, QString::fromStdString(dev->GetName()));
            SetNodeIcon(item, TAuthData::CheckDeviceAccess(dev->GetID(), false) ? NODE_IDLE : NODE_DENIED);
            nodeDev_[item] = dev;
            dev->SetIndex(count);
        } catch (...) {
            // One device that cannot be made leaves the others.
        }
    }
    const int children = Node ? Node->childCount() : TreeView->topLevelItemCount();
    for (int i = 0; i < children; ++i) {
        QTreeWidgetItem* child = Node ? Node->child(i) : TreeView->topLevelItem(i);
        if (GroupOfNode(child)) BuildTreeLevel(child);
    }
}

void TfrmMain::NumberDevices() {
    int index = 0;
    for (QTreeWidgetItemIterator it(TreeView); *it; ++it)
        if (auto dev = DeviceOfNode(*it)) dev->SetIndex(++index);
}

void TfrmMain::SaveTreeOrder() {
    if (GAuthData) {
        std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
        // One transaction for the whole order; a failed one is rolled back so no transaction stays
        // open on the users database.
        const bool inTransaction = GAuthData->Db().Begin();
        for (QTreeWidgetItemIterator it(TreeView); *it; ++it) {
            QTreeWidgetItem* node = *it;
            QTreeWidgetItem* parent = node->parent();
            const int ord = parent ? parent->indexOfChild(node) : TreeView->indexOfTopLevelItem(node);
            std::string id;
            if (auto dev = DeviceOfNode(node)) id = dev->GetID();
            else if (TDevGroup* grp = GroupOfNode(node)) id = grp->ID;
            if (!id.empty()) GAuthData->SetDevFieldInt(id, "ord", ord);
        }
        if (inTransaction && !GAuthData->Db().Commit()) GAuthData->Db().Rollback();
    }
    ReloadWallGroups();
}

void TfrmMain::ReloadWallGroups() {
    if (!FSplitShow) return;
    FSplitShow->LoadGroups(TreeView, [this](QTreeWidgetItem* item) { return DeviceOfNode(item); });
}

void TfrmMain::RefillWall(bool ResetOffset) {
    if (!FSplitShow) return;
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    FSplitShow->FillPanes(false, ResetOffset);
}

void TfrmMain::RefreshDevNodeText(TRemote_Dev_Base* Device) {
    if (QTreeWidgetItem* node = FindDevNode(Device)) node->setText(0, QString::fromStdString(Device->GetName()));
}

void TfrmMain::RefreshDevNode(TRemote_Dev_Base* Device) {
    QTreeWidgetItem* node = FindDevNode(Device);
    if (!node) return;
    const bool blink = node->data(0, kRoleBlink).toBool();
    int icon;
    if (!Device->IsStarted()) {
        icon = NodeIcon(node) == NODE_DENIED ? NODE_DENIED : NODE_IDLE;
    } else if (Device->HasDevError() ||
               (Device->GetErrorBits() & (ERRTYPE_VIDEO | ERRTYPE_PWD | ERRTYPE_CONNECT)) != 0) {
        icon = blink ? NODE_STARTED : NODE_ERROR;
        node->setData(0, kRoleBlink, !blink);
    } else if (Device->GetConnState() == CONNSTATE_CONNECTING) {
        icon = NODE_CONNECTING;
    } else if (Device->GetAlarmMgr() && Device->GetAlarmMgr()->IsAlarming()) {
        icon = blink ? NODE_STARTED : NODE_ALARM;
        node->setData(0, kRoleBlink, !blink);
    } else if (TRecMgrIntf* rec = Device->GetRecMgr(false); rec && rec->IsRecording() && rec->GetRecType() == 1) {
        icon = NODE_RECORD;   // continuous recording only
    } else if ((rec && rec->IsRecording()) ||
               [&] { TRecMgrIntf* a = Device->GetRecMgr(true); return a && a->IsRecording(); }()) {
        icon = NODE_RECORD2;  // by schedule, on alarm
    } else {
        icon = NODE_STARTED;
    }
    SetNodeIcon(node, icon);
}

std::string TfrmMain::NewDeviceName() {
    const std::string base = GetResString("IDS_DEFAULTNAME");
    if (!FindDevByName(base)) return base;
    for (int i = 1;; ++i) {
        std::string name = base + " " + std::to_string(i);
        if (!FindDevByName(name)) return name;
    }
}

void TfrmMain::CollectNodeDevices(QTreeWidgetItem* Node, std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices,
                                  std::vector<QTreeWidgetItem*>* Groups) {
    if (!Node) return;
    if (auto dev = DeviceOfNode(Node)) {
        Devices.push_back(dev);
        return;
    }
    for (int i = 0; i < Node->childCount(); ++i) {
        QTreeWidgetItem* child = Node->child(i);
        if (Groups && GroupOfNode(child)) Groups->push_back(child);
        CollectNodeDevices(child, Devices, Groups);
    }
}

void TfrmMain::ClearTree() {
    nodeDev_.clear();
    nodeGroup_.clear();
    TreeView->clear();
    groups_.clear();
    FitDevManager();
}

// ---------------------------------------------------------------------------------------------
// Connect and disconnect

bool TfrmMain::StartDevice(const std::shared_ptr<TRemote_Dev_Base>& Device) {
    if (!Device || Device->IsStarted()) return false;
    try {
        Device->Start();   // logs its start itself
    } catch (...) {
        return false;
    }
    RefreshDevNode(Device.get());
    return true;
}

void TfrmMain::StopDevice(const std::shared_ptr<TRemote_Dev_Base>& Device) {
    if (!Device) return;
    try {
        ReleaseTalkAndPanel(Device.get());
        Device->Stop();   // logs its stop itself
    } catch (...) {
    }
    RefreshDevNode(Device.get());
}

void TfrmMain::StartAll(bool Quiet) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The devices the wall shows go first, in the wall's order: with hundreds of devices whose
    // logins queue for their keys, the cells in view get their pictures first.
    std::vector<std::shared_ptr<TRemote_Dev_Base>> order;
    if (FSplitShow) {
        for (int i = 0; i < FSplitShow->PaneCount(); ++i) {
            TfrmRemote_Paint* pane = FSplitShow->Pane(i);
            if (auto dev = pane ? pane->GetDevice() : nullptr) order.push_back(std::move(dev));
        }
    }
    for (auto& dev : Devices())
        if (std::find(order.begin(), order.end(), dev) == order.end()) order.push_back(std::move(dev));
    for (const auto& dev : order)
        if (TAuthData::CheckDeviceAccess(dev->GetID(), !Quiet) && !dev->IsStarted()) StartDevice(dev);
    WriteSysLog("IDS_LOG_STARTALL");
    QApplication::restoreOverrideCursor();
}

std::vector<std::shared_ptr<TVideoThread_Base>> TfrmMain::StopDecoding(
    const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices) {
    // Stopping decoding wakes no thread: pictures nobody will see stop taking the cores at once,
    // not device by device while this thread, outrun by each stream thread it wakes, works down
    // the list.
    std::vector<std::shared_ptr<TVideoThread_Base>> threads;
    for (const auto& dev : Devices) {
        try {
            if (auto t = dev->GetThread()) {
                t->SetDecode(false);
                threads.push_back(std::move(t));
            }
        } catch (...) {
        }
    }
    return threads;
}

std::vector<std::shared_ptr<TRemote_Dev_Base>> TfrmMain::StartedDevices(bool CheckAccess) {
    std::vector<std::shared_ptr<TRemote_Dev_Base>> started;
    for (const auto& dev : Devices()) {
        if (!dev->IsStarted()) continue;
        if (CheckAccess && !TAuthData::CheckDeviceAccess(dev->GetID(), true)) continue;
        started.push_back(dev);
    }
    return started;
}

void TfrmMain::StopAll(bool CheckAccess) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::vector<std::shared_ptr<TRemote_Dev_Base>> stopping = StartedDevices(CheckAccess);
    // Every device is told to end its streams before the first one is waited for: the sessions
    // close side by side, not one after another. The waits share one bound for the lot: a device
    // that stalls costs it once, not once per device. At close the threads themselves are waited
    // for here, all at once (the close waits for them anyway), so the stops that follow find them
    // ended and wait for nothing; otherwise they end by themselves, as the window goes on.
    std::vector<std::shared_ptr<TVideoThread_Base>> threads = StopDecoding(stopping);
    for (const auto& dev : stopping) {
        try {
            dev->BeginStop();
        } catch (...) {
        }
    }
    const auto deadline = std::min(
        closeWaitEnd_, std::chrono::steady_clock::now() + std::chrono::milliseconds(StreamTimeouts().HandlerWaitMs));
    if (closed_) WaitServingSends([&](int ms) { return TVideoThread_Base::WaitEnded(threads, ms); }, deadline);
    threads.clear();
    const TVideoThread_Base::TWaitDeadline bound(deadline);
    for (const auto& dev : stopping) StopDevice(dev);
    WriteSysLog("IDS_LOG_STOPALL");
    QApplication::restoreOverrideCursor();
}

void TfrmMain::ConnectNode(QTreeWidgetItem* Node) {
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
    CollectNodeDevices(Node, devices, nullptr);
    for (const auto& dev : devices) {
        if (!TAuthData::CheckDeviceAccess(dev->GetID(), true)) continue;
        if (dev->IsStarted()) StopDevice(dev);
        StartDevice(dev);
    }
}

void TfrmMain::DisconnectNode(QTreeWidgetItem* Node) {
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
    CollectNodeDevices(Node, devices, nullptr);
    for (const auto& dev : devices) {
        if (!TAuthData::CheckDeviceAccess(dev->GetID(), true)) break;
        if (dev->IsStarted()) StopDevice(dev);
    }
}

void TfrmMain::TreeViewDblClick(QTreeWidgetItem* Node) {
    auto dev = DeviceOfNode(Node);
    if (!dev || !FSplitShow) return;
    if (!TAuthData::CheckDeviceAccess(dev->GetID(), true) || !TAuthData::CheckRight(Auth_View, true)) return;
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        FSplitShow->ShowDevicePage(dev.get(), dev->GetIndex() - 1);
    }
    FSplitShow->SelectDevicePane(dev.get());
    StartDevice(dev);
    UpdatePageButtons();
}

// ---------------------------------------------------------------------------------------------
// Delete

void TfrmMain::RemoveFromList(const std::shared_ptr<TRemote_Dev_Base>& Device) {
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        FDevList.erase(std::remove(FDevList.begin(), FDevList.end(), Device), FDevList.end());
    }
    NoteLetGo({Device});
}

void TfrmMain::DeleteDevice(const std::shared_ptr<TRemote_Dev_Base>& Device) {
    if (!Device) return;
    if (FSplitShow) FSplitShow->ClearPanes();
    StopDevice(Device);
    WriteSysLog("IDS_LOG_DELDEV", Device->GetID());
    kv::RemoveFile(Device->GetIniFileName());
    RemoveFromList(Device);
    Device->SetOnStatus(nullptr);
    Device->SetOnStart(nullptr);
    Device->SetOnStop(nullptr);
    Device->SetNotifyWnd(0);
    // Messages already queued for it name it weakly and find it gone from the list.
}

bool TfrmMain::DeleteDeviceNode(QTreeWidgetItem* Node, bool Confirm) {
    auto dev = DeviceOfNode(Node);
    if (!dev) return false;
    if (Confirm && kv::Desktop().MessageBox(GetResString("IDS_SURE_DELDEV"), GetResString("IDS_CONFIRM"),
                                             kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
        return false;
    if (!TAuthData::CheckDeviceAccess(dev->GetID(), true) || !TAuthData::CheckRight(Auth_AddDev, true)) return false;
    if (!GTavik || !GAuthData) return false;
    std::string cloudId = GAuthData->GetDevField(dev->GetID(), "username", "");
    if (cloudId.empty()) cloudId = dev->GetDnsID();
    std::string key;
    const int r = GTavik->DeleteDevice(cloudId, key);
    if (r == TTavik::Cancelled) return false;
    if (r != 21) {
        kv::Desktop().MessageBox(GetResString(key.empty() ? "IDS_ERR_UNKNOW" : key) + "[" + std::to_string(r) + "]",
                                 GetResString("IDS_ERROR"), kv::MB_OK | kv::MB_ICONERROR, this);
        return false;
    }
    // Its recordings, alarms and log keep its ID: they go on naming it as the user knew it.
    GAuthData->DeleteDevRowKeepName(dev->GetID());
    DeleteDevice(dev);
    nodeDev_.erase(Node);
    delete Node;
    FitDevManager();
    SaveTreeOrder();
    NumberDevices();
    RefillWall(true);
    UpdatePageButtons();
    return true;
}

bool TfrmMain::DeleteGroupNode(QTreeWidgetItem* Node, bool Confirm) {
    TDevGroup* group = GroupOfNode(Node);
    if (!group || !GAuthData) return false;
    if (Confirm && kv::Desktop().MessageBox(GetResString("IDS_SURE_DELGROUP"), GetResString("IDS_CONFIRM"),
                                             kv::MB_YESNO | kv::MB_ICONQUESTION, this) != kv::IDYES)
        return false;
    // A group is no device: its event goes to the system's own log, naming the group.
    WriteSysLog("IDS_LOG_DELGROUP:" + group->Name);
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
    std::vector<QTreeWidgetItem*> subGroups;
    CollectNodeDevices(Node, devices, &subGroups);
    {
        // Group IDs travel as bound values, never inside the statement's text.
        std::lock_guard<std::recursive_mutex> g(GAuthData->Lock());
        GAuthData->Db().Begin();
        // The devices first, each keeping its last name, before their groups' rows take them along.
        for (const auto& dev : devices) GAuthData->DeleteDevRowKeepName(dev->GetID());
        GAuthData->DeleteDevRow(group->ID);
        for (QTreeWidgetItem* sub : subGroups) {
            kv::SqlStmt st(GAuthData->Db(), "DELETE FROM Devs WHERE szgroup = ?1 COLLATE NOCASE OR ID = ?1 COLLATE NOCASE");
            st.Bind(1, GroupOfNode(sub)->ID);
            st.Run();
        }
        GAuthData->Db().Commit();
    }
    std::vector<TDevGroup*> freed{group};
    for (QTreeWidgetItem* sub : subGroups) freed.push_back(GroupOfNode(sub));
    std::function<void(QTreeWidgetItem*)> forget = [&](QTreeWidgetItem* n) {
        nodeDev_.erase(n);
        nodeGroup_.erase(n);
        for (int i = 0; i < n->childCount(); ++i) forget(n->child(i));
    };
    forget(Node);
    delete Node;
    groups_.erase(std::remove_if(groups_.begin(), groups_.end(),
                                 [&](const std::unique_ptr<TDevGroup>& g) {
                                     return std::find(freed.begin(), freed.end(), g.get()) != freed.end();
                                 }),
                  groups_.end());
    SaveTreeOrder();
    NumberDevices();
    for (const auto& dev : devices) DeleteDevice(dev);
    RefillWall(true);
    UpdatePageButtons();
    FitDevManager();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Free, account change

void TfrmMain::WaitServingSends(const std::function<bool(int)>& Ended, std::chrono::steady_clock::time_point Deadline) {
    // Stream threads may be blocked sending to this window: serve those sends while waiting.
    while (!Ended(20)) {
        if (std::chrono::steady_clock::now() >= Deadline) {
            kv::DebugLog("main window: stream threads still run after the wait for them");
            return;
        }
        kv::ProcessPendingSends();
        if (const auto& f = *FDeviceFactories; f.ProcessSentMessages) f.ProcessSentMessages();
        // A device whose last holder was one of those threads is freed here, not behind its back.
        TRemote_Dev_Base::FreeReleasedDevices();
    }
}

void TfrmMain::NoteLetGo(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices) {
    letGo_.erase(std::remove_if(letGo_.begin(), letGo_.end(), [](const auto& w) { return w.expired(); }),
                 letGo_.end());
    for (const auto& dev : Devices)
        if (dev) letGo_.push_back(dev->Lifetime());
}

bool TfrmMain::LetGoDevicesFreed(int WaitMs) {
    auto gone = [this] {
        TRemote_Dev_Base::FreeReleasedDevices();
        return std::all_of(letGo_.begin(), letGo_.end(), [](const auto& w) { return w.expired(); });
    };
    // While this thread waits, only a device's own threads can let one go: its stream threads
    // (ended before this is asked) and its alarm picture threads. Once none of those runs (read
    // before what they handed over is freed), a device still held is held by this thread beneath
    // the wait (a dialog, whoever closes the window) or by someone else's thread: it goes when its
    // holder lets it go, and waiting for it would only hold the close up to its bound.
    const bool ownHolders = TAlarmThread_Snapshot::Alive() > 0;
    if (gone() || !ownHolders) return true;
    TRemote_Dev_Base::FreeReleasedDevices(WaitMs);
    return gone();
}

void TfrmMain::WaitForDeviceThreads() {
    // At close the bound is what is left of the close's own. The devices go before what they use
    // (the plug-in, the databases): one still held by a thread of its own is waited for too.
    WaitServingSends(
        [this](int ms) { return TVideoThread_Base::WaitAllEnded(ms) && LetGoDevicesFreed(ms); },
        std::min(closeWaitEnd_, std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeviceThreadWaitMs)));
}

void TfrmMain::FreeDevices(bool WaitForThreads) {
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        devices.swap(FDevList);
    }
    if (FSplitShow) FSplitShow->ClearPanes();
    ReleaseTalkAndPanel(nullptr);
    for (const auto& dev : devices) {
        try {
            dev->SetOnStatus(nullptr);
            dev->SetOnStart(nullptr);
            dev->SetOnStop(nullptr);
            dev->SetNotifyWnd(0);
            if (dev->IsStarted()) dev->Stop();
        } catch (...) {
        }
    }
    nodeDev_.clear();
    FGroupDevs.clear();
    if (FSplitShow) FSplitShow->LoadGroups(std::vector<TWallTreeNode>{});
    // The objects go first: each one stops any stream thread it still holds (its handlers are
    // gated), then the threads are waited for before anything they use is freed.
    NoteLetGo(devices);
    devices.clear();
    if (WaitForThreads) WaitForDeviceThreads();
}

bool TfrmMain::ChangeUser() {
    if (!GTavik || !GAuthData || !GOptionIni) return false;
    const std::string running = GTavik->LoginName();   // the account whose devices the window runs
    std::unique_ptr<TfrmTavikLogin> dlg;
    // The previous account's devices stop the moment another account is signed in, whatever the
    // dialog does next (a refused list leaves it open, waiting for another try): none of them runs
    // on under the new sign-in (its alarms would mail the previous account's recipients, Delete
    // would ask the new account to delete them). Their rows go aside for their account.
    bool letGo = false;
    auto letGoOfDevices = [&](bool KeepAside) {
        if (letGo) return;
        letGo = true;
        StopAll(false);
        if (FSplitShow) FSplitShow->ClearPanes();
        // The old account's stream threads end by themselves (tracked, waited for at close); nothing
        // they use goes here, so the window does not wait for them.
        FreeDevices(false);
        ClearTree();
        GAuthData->ImportDevIniFiles("devs", true);
        if (KeepAside && dlg) dlg->SyncDeviceTable({});
    };
    bool ok = false;
    try {
        dlg = std::make_unique<TfrmTavikLogin>(*GTavik, *GAuthData, *GOptionIni, this);
        dlg->onSignedIn = [&](const std::string& Account) {
            if (!kv::SameTextNoCase(Account, running)) letGoOfDevices(true);
        };
        ok = dlg->exec() == QDialog::Accepted;
    } catch (...) {
        ok = false;
    }
    // On OK the dialog has fetched the signed-in account's list and synchronised the device table
    // with it: the window loads what the table holds. A dialog left after a sign-in whose list could
    // not be read leaves that account signed in with none of its devices until its list is read.
    const bool noList = !ok && dlg && GTavik->IsLoggedIn() && (letGo || !kv::SameTextNoCase(GTavik->LoginName(), running));
    if (!ok && !noList) return false;
    plShow->hide();
    letGoOfDevices(false);
    // Without the list the new account has no devices until its list is read; a table that could
    // not be changed shows nothing.
    if (!noList || dlg->SyncDeviceTable({})) LoadDeviceTree();
    ApplyRights();
    // The new account's devices come as they do at start-up: the wall shows them at once (it is
    // not left empty until the next layout switch) and, with [Global] "AutoStartDev" on, they start.
    RefillWall(true);
    if (FSplitShow) FSplitShow->SelectPane(0);
    UpdatePageButtons();
    TreeSelectionChanged();
    plShow->show();
    if (GOptionIni && GOptionIni->ReadBool("Global", "AutoStartDev", false)) StartAll(true);
    if (noList) LangMessageBox("IDS_TAVIKLOADDEVLIST_FAIL", "IDS_WARNING", kv::MB_OK | kv::MB_ICONWARNING);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Tree menus

void TfrmMain::TreeSelectionChanged() {
    QTreeWidgetItem* node = TreeView->currentItem();
    spbDevSet->setEnabled(node != nullptr);
    spbDelNode->setEnabled(node != nullptr);
}

void TfrmMain::UpdateTreeMenus(QTreeWidgetItem* Node) {
    // The rights decide what is enabled; none of these checks shows a message.
    auto dev = DeviceOfNode(Node);
    const int rights = GCurUserRights.load();
    const bool loggedIn = GTavik && GTavik->IsLoggedIn();
    const bool allowed = dev && TAuthData::CheckDeviceAccess(dev->GetID(), false);
    const bool addDev = TAuthData::HasRight(rights, Auth_AddDev);
    const bool group = GroupOfNode(Node) != nullptr;
    for (QAction* a : {mnuDev_Add, mnuGroup_Add, mnuAddMultiDev, mnuDev_Add2, mnuAddMultiDev2, mnuGroup_Add2})
        a->setEnabled(addDev);
    mnuGroup_Modify->setEnabled(group && addDev);
    mnuGroup_Del->setEnabled(group && addDev);
    mnuDev_Connect->setEnabled(allowed && !dev->IsStarted() && TAuthData::HasRight(rights, Auth_View));
    mnuDev_Disconnect->setEnabled(allowed && dev->IsStarted());
    mnuDev_Set->setEnabled(allowed && TAuthData::HasRight(rights, Auth_SetDev));
    SetCommandVisible(mnuDev_Del2, loggedIn);
    mnuDev_Del2->setEnabled(allowed && addDev);
    mnuStopAlarm->setEnabled(allowed && dev->GetAlarmMgr() && dev->GetAlarmMgr()->IsAlarming());
    mnuPauseErrAlarm->setEnabled(dev && dev->IsStarted() && dev->HasDevError() && dev->GetErrAlarmActive());
    // The SD-card file list belongs to the one device type that keeps files on a card this way.
    SetCommandVisible(mnuSD, dev && dev->GetDevType() == 918);
}

void TfrmMain::TreeContextMenu(const QPoint& pos) {
    QTreeWidgetItem* node = TreeView->itemAt(pos);
    if (node) TreeView->setCurrentItem(node);
    UpdateTreeMenus(node);
    QMenu* menu = DeviceOfNode(node) ? pmpDev : pmpTreeView;
    menu->popup(TreeView->viewport()->mapToGlobal(pos));
}
