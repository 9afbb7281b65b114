// The main window's commands that need the device dialogs: add a device, add or rename a group,
// change a device; and the PTZ panel and talk-back that follow the selected pane.
#include <algorithm>

#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QApplication>
#include <QMenu>
#include <QToolButton>
#include <QTreeWidget>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "device_dialogs/dev_dialogs.h"
#include "device_dialogs/dev_list_info.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/ptz_ctrl_panel.h"
#include "device_dialogs/select_dev_type.h"
#include "device_dialogs/to_audio_638.h"
#include "devices/act_mgr.h"
#include "devices/dev_func.h"
#include "devices/dev_group.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_base.h"
#include "media/frm_input_query.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/tavik.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/strings.h"

void SetNodeIcon(QTreeWidgetItem* node, int index);   // frm_main_tree.cpp

namespace {
void LogSys(const std::string& key, const std::string& deviceId) { kv::EventLog::Write(deviceId, GetCurUserName(), key); }
}  // namespace

// What the commands keep between calls: the talk-back controller and the two PTZ panels.
struct TMainDevCmdState {
    TToAudio_638 ToAudio;
    std::unique_ptr<TfrmPTZCtrlPanel> PTZPanel;
    std::unique_ptr<TfrmPTZCtrlPanel> PTZPanel5;
    TfrmPTZCtrlPanel* CurPTZPanel = nullptr;
};

void TfrmMain::InstallDevCommands() {
    TDeviceFactories& f = *FDeviceFactories;   // no device exists yet
    InstallDeviceDialogFactories(f, FLanSearchNet);
    if (!f.CreateActMgr) f.CreateActMgr = [](TRemote_Dev_Base& Device, const kv::IniFile* Ini) { return CreateDeviceActMgr(Device, Ini); };
    if (!f.CreateDevFunc) f.CreateDevFunc = [](int DevType) -> std::unique_ptr<TDevFuncIntf> { return CreateDevFuncForType(DevType); };
    DevDialogHost().FindDevByAddr = [this](const std::string& Key) { return FindDevByAddr(Key); };
    DevDialogHost().GetDevAddrList = [this](std::string& Text) { GetDevAddrList(Text); };
    DevDialogHost().WithDevices = [this](const std::function<void(const std::vector<std::shared_ptr<TRemote_Dev_Base>>&)>& Fn) {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        Fn(FDevList);
    };
    connect(spbAddDev, &QToolButton::clicked, this, [this] { spbDev_AddClick(); });
    connect(spbAddDev2, &QToolButton::clicked, this, [this] { spbDev_AddClick(); });
    connect(mnuDev_Add, &QAction::triggered, this, [this] { spbDev_AddClick(); });
    connect(mnuDev_Add2, &QAction::triggered, this, [this] { spbDev_AddClick(); });
    connect(mnuGroup_Add, &QAction::triggered, this, [this] { spbGroup_AddClick(); });
    connect(mnuGroup_Add2, &QAction::triggered, this, [this] { spbGroup_AddClick(); });
    connect(mnuDev_Set, &QAction::triggered, this, [this] { mnuDev_SetClick(); });
    connect(mnuGroup_Modify, &QAction::triggered, this, [this] { mnuDev_SetClick(); });
    connect(spbDevSet, &QToolButton::clicked, this, [this] { mnuDev_SetClick(); });
    // The device overview: hidden by design, a skin companion may show it.
    connect(mnuDevListInfo, &QAction::triggered, this, [this] { ShowDevListInfo(); });
}

void TfrmMain::ShowDevListInfo() {
    // The list stays locked while the overview is open, as the overview shows its objects.
    std::lock_guard<std::recursive_mutex> g(FDevListLock);
    TFrmDevListInfo dlg(this);
    dlg.SetDevices(FDevList);
    dlg.SetOnRestart([this](const std::shared_ptr<TRemote_Dev_Base>& Device) {
        StopDevice(Device);
        StartDevice(Device);
    });
    kv::RunDialog(dlg);
    for (const auto& dev : FDevList) RefreshDevNodeText(dev.get());
}

void TfrmMain::CreateDevCmdState() {
    if (FDevCmd) return;
    FDevCmd = new TMainDevCmdState;
    FDevCmd->PTZPanel = std::make_unique<TfrmPTZCtrlPanel>(false);
    FDevCmd->PTZPanel5 = std::make_unique<TfrmPTZCtrlPanel>(true);
    FDevCmd->CurPTZPanel = FDevCmd->PTZPanel.get();
    for (TfrmPTZCtrlPanel* p : {FDevCmd->PTZPanel.get(), FDevCmd->PTZPanel5.get()}) {
        p->SetToAudio(&FDevCmd->ToAudio);
        p->SetOnDblClick([this](TfrmRemote_Paint* Cell) {
            if (Cell) Cell->plShowDblClick();
        });
    }
}

void TfrmMain::FreeDevCmdState() {
    // The dialogs' way back into this window goes with it: a dialog opened later finds no host.
    DevDialogHost() = TDevDialogHost{};
    if (!FDevCmd) return;
    FDevCmd->ToAudio.StopTalk();
    for (TfrmPTZCtrlPanel* p : {FDevCmd->PTZPanel.get(), FDevCmd->PTZPanel5.get()})
        if (p) p->SetDevice(nullptr, nullptr);
    delete FDevCmd;
    FDevCmd = nullptr;
}

TToAudio_638* TfrmMain::ToAudio() { return FDevCmd ? &FDevCmd->ToAudio : nullptr; }
TfrmPTZCtrlPanel* TfrmMain::CurPTZPanel() { return FDevCmd ? FDevCmd->CurPTZPanel : nullptr; }

// ---------------------------------------------------------------------------------------------
// Add a device

std::string TfrmMain::NewDeviceID(const std::string& Name) {
    // Never the bare name: a device deleted earlier may have had it, and its recordings, alarms
    // and log, all kept under its ID, would pass to the new one.
    return Name + "_" + TTools::NewGuidString();
}

QTreeWidgetItem* TfrmMain::NewDeviceParent() {
    // Into the selected group, or beside the selected device; at the top level without either.
    QTreeWidgetItem* sel = TreeView->currentItem();
    if (sel && GroupOfNode(sel)) return sel;
    if (sel && DeviceOfNode(sel)) return sel->parent();
    return nullptr;
}

int TfrmMain::RegisterNewDevice(TRemote_Dev_Base& Device, std::string& Key) {
    if (!GTavik) return -1;
    int r = -1;
    try {
        r = GTavik->AddDevice(Device.GetAddress(), Device.GetName(), Device.GetAcc(), Device.GetPwd(), Key);
    } catch (...) {
        r = -1;
    }
    if (r != 3 || FindDevByAddr(Device.GetAddress())) return r;
    // "Exists" for a device this computer does not hold: an earlier request whose answer never
    // came (a time-out, a cancelled wait) registered it after all. The account holds it already,
    // so it is added here without a second registration.
    std::vector<Tavik::TDevInfo> list;
    if (!GTavik->GetDeviceList(list)) return r;
    for (const auto& d : list)
        if (kv::SameTextNoCase(d.id, Device.GetAddress())) {
            Key.clear();
            return 16;
        }
    return r;
}

void TfrmMain::spbDev_AddClick() {
    if (!TAuthData::CheckRight(Auth_AddDev, true)) return;
    const std::string name = NewDeviceName();
    std::shared_ptr<TRemote_Dev_Base> dev;
    std::string iniFile;
    bool iniExisted = false;
    {
        TfrmSelectDevType chooser(this);
        if (chooser.Count() == 0) return;
        if (chooser.Count() > 1 && kv::RunDialog(chooser) != 1) return;
        const std::string id = NewDeviceID(name);
        // The managers of a new device open its settings file: one that was not there goes again
        // when the device is not added.
        iniFile = kv::JoinPath(kv::JoinPath(GAppPath.get(), "devs"), kv::SafeFileName(id));
        iniExisted = kv::FileExists(iniFile);
        dev = chooser.CreateSelectedDevice(id, FDeviceFactories);
    }
    if (!dev) return;
    struct DropNewFile {
        const std::string& file;
        bool keep;
        ~DropNewFile() {
            if (!keep && !file.empty()) kv::RemoveFile(file);
        }
    } drop{iniFile, iniExisted};
    // Until it is added the device has no log of its own: one that is not added leaves none.
    dev->SetLogHook([](const std::string&) {});
    dev->SetName(name);
    BindDevice(dev);
    auto dlg = dev->CreateSettingsForm(static_cast<QWidget*>(this), false, -1);
    if (!dlg) return;
    // The cloud account learns the device before the dialog closes, so that a refusal leaves the
    // dialog open with everything entered, saying who refused what. The dialog says what it waits
    // for meanwhile, and its Cancel ends the wait.
    dlg->SetAcceptCheck(
        [this, &dev](std::string& Refusal) {
            std::string key;
            const int r = RegisterNewDevice(*dev, key);
            if (r == 16) return true;
            if (r == TTavik::Cancelled) return false;
            Refusal = kv::FormatResString("IDS_ADDDEV_REFUSED", {dev->GetName(), dev->GetAddress()}) + " " +
                      GetResString(key.empty() ? "IDS_ERR_UNKNOW" : key) + "[" + std::to_string(r) + "]";
            return false;
        },
        [] {
            if (GTavik) GTavik->CancelCommand();
        },
        GetResString("IDS_ADDDEV_WAIT"));
    const bool ok = dlg->Execute();
    dlg.reset();
    if (!ok) return;
    if (FindDevByID(dev->GetID())) return;   // cannot happen: the ID was new and the dialog is modal
    kv::EnsureDir(kv::JoinPath(GAppPath.get(), "devs"));
    QTreeWidgetItem* parent = NewDeviceParent();
    TDevGroup* group = parent ? GroupOfNode(parent) : nullptr;
    dev->SetGroupID(group ? group->ID : "");
    dev->SetLogHook(nullptr);
    // A camera the account kept a row for comes back with that row (its settings, schedule and
    // alarm recipients), not as a bare one beside it; the new object and its file go.
    std::shared_ptr<TRemote_Dev_Base> kept;
    if (BringBackKeptDevice(*dev, parent, &kept)) {
        if (!kept) return;   // back in the table; the window makes it at the next load
        dev = kept;
    } else {
        AppendNewDevice(dev, parent);
        drop.keep = true;
    }
    SaveTreeOrder();
    NumberDevices();
    RefillWall(false);
    UpdatePageButtons();
    FitDevManager();
    LogSys("IDS_LOG_ADDDEV", dev->GetID());
}

// ---------------------------------------------------------------------------------------------
// Groups

void TfrmMain::spbGroup_AddClick() {
    std::string name;
    if (!ShowInputQuery(GetResString("IDS_NEWGROUP"), GetResString("IDS_NEWGROUPNAME"), name)) return;
    name = kv::Trim(name);
    if (name.empty() || !TAuthData::CheckRight(Auth_AddDev, false) || !GAuthData) return;
    QTreeWidgetItem* sel = TreeView->currentItem();
    QTreeWidgetItem* parent = nullptr;
    if (sel && DeviceOfNode(sel)) {
        parent = sel->parent();
    } else if (sel && GroupOfNode(sel)) {
        parent = kv::DlgMessage(GetResString("IDS_NEWSUBGROUP"), "IDS_CONFIRM", kv::MB_YESNO | kv::MB_ICONQUESTION, this) == kv::IDYES
                     ? sel
                     : sel->parent();
    }
    TDevGroup* parentGroup = parent ? GroupOfNode(parent) : nullptr;
    auto group = std::make_unique<TDevGroup>(TTools::NewGuidString(), name, "");
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(TreeView);
    item->setText(0, QString::fromStdString(name));
    SetNodeIcon(item, NODE_GROUP);
    TDevRow row;
    row.name = name;
    row.devtype = 0;
    row.szgroup = parentGroup ? parentGroup->ID : "";
    row.ID = group->ID;
    GAuthData->AppendDevRow(row);
    nodeGroup_[item] = group.get();
    groups_.push_back(std::move(group));
    SaveTreeOrder();
    if (sel) sel->setExpanded(true);
    if (parent) parent->setExpanded(true);
    TreeView->setCurrentItem(item);
    FitDevManager();
    // A group is no device: its event goes to the system's own log, naming the group.
    LogSys("IDS_LOG_ADDGROUP:" + name, "");
}

// ---------------------------------------------------------------------------------------------
// Change a device or a group

void TfrmMain::mnuDev_SetClick() {
    QTreeWidgetItem* node = TreeView->currentItem();
    if (!node) return;
    if (auto dev = DeviceOfNode(node)) {
        if (!TAuthData::CheckDeviceAccess(dev->GetID(), true) || !TAuthData::CheckRight(Auth_SetDev, true)) return;
        const bool started = dev->IsStarted();
        bool reconnect = false;
        if (!dev->ShowSettings(static_cast<QWidget*>(this), reconnect, -1)) return;
        RefreshDevNodeText(dev.get());
        if (started && reconnect) {
            StopDevice(dev);   // talk-back to it stops first
            StartDevice(dev);
        }
        return;
    }
    TDevGroup* group = GroupOfNode(node);
    if (!group || !GAuthData) return;
    std::string name = group->Name;
    if (!ShowInputQuery(GetResString("IDS_MODIFYGROUP"), GetResString("IDS_NEWGROUPNAME"), name)) return;
    name = kv::Trim(name);
    if (name.empty() || kv::SameTextNoCase(name, group->Name)) return;
    GAuthData->SetDevField(group->ID, "name", name);
    group->Name = name;
    node->setText(0, QString::fromStdString(name));
}

// ---------------------------------------------------------------------------------------------
// PTZ panel and talk-back follow the selected pane

void TfrmMain::PaneMouseEvent(TfrmRemote_Paint* Cell, Qt::MouseButton Button) {
    if (!FDevCmd || !Cell || Button != Qt::LeftButton || !Cell->IsSelected()) return;
    auto dev = Cell->GetDevice();
    if (!dev || !dev->IsConnected()) return;
    TfrmPTZCtrlPanel* cur = FDevCmd->CurPTZPanel;
    if (cur && cur->isVisible()) {
        if (!cur->chkStay->isChecked()) cur->HidePanel();
        return;
    }
    TfrmPTZCtrlPanel* want = TDevTypeTable::ReadBool(dev->GetDevType(), "focus", false) ? FDevCmd->PTZPanel5.get()
                                                                                      : FDevCmd->PTZPanel.get();
    FDevCmd->CurPTZPanel = want;
    PlacePTZPanel(want, Cell, QCursor::pos());
    want->SetDevice(dev.get(), Cell);
    want->ShowPanel();
}

void TfrmMain::PlacePTZPanel(TfrmPTZCtrlPanel* Panel, TfrmRemote_Paint* Cell, QPoint Pos) {
    if (!Panel || !Cell) return;
    Panel->adjustSize();
    const QSize size = Panel->size();
    QPoint at = Pos;
    const QRect pane(Cell->mapToGlobal(QPoint(0, 0)), Cell->size());
    if (pane.width() >= 2 * size.width() && pane.height() >= 2 * size.height()) {
        // Kept inside the pane.
        if (at.x() + size.width() > pane.right()) at.setX(at.x() - size.width());
        if (at.y() + size.height() > pane.bottom()) at.setY(at.y() - size.height());
    } else {
        const int screen = std::max(0, kv::Desktop().PrimaryScreen());
        const QRect area = kv::Desktop().ScreenWorkArea(screen);
        if (!area.isEmpty() && at.x() + size.width() > area.right()) at.setX(at.x() - size.width());
        if (!area.isEmpty() && at.y() + size.height() > area.bottom()) at.setY(at.y() - size.height());
    }
    Panel->move(at);
}

void TfrmMain::PaneTalkFollow(TfrmRemote_Paint* Cell) {
    if (!FDevCmd) return;
    FDevCmd->ToAudio.StopTalk();
    auto dev = Cell ? Cell->GetDevice() : nullptr;
    if (dev && dev->GetOpenToAudio() && dev->IsConnected() && !dev->GetHost().empty()) FDevCmd->ToAudio.StartTalk(dev.get());
    TfrmPTZCtrlPanel* cur = FDevCmd->CurPTZPanel;
    if (cur && cur->isVisible() && cur->GetDevice() != dev.get()) cur->HidePanel();
}

void TfrmMain::TalkFollowStatus(TRemote_Dev_Base* Device) {
    if (!FDevCmd || !FSplitShow || !Device) return;
    TfrmRemote_Paint* pane = FSplitShow->FindPane(Device);
    if (!pane || !pane->IsSelected()) return;
    TToAudio_638& talk = FDevCmd->ToAudio;
    const bool mine = talk.GetDevice() == Device;
    if (Device->GetOpenToAudio() && Device->IsConnected() && !mine && !Device->GetHost().empty()) talk.StartTalk(Device);
    else if (!Device->IsConnected() && mine) talk.StopTalk();
}

void TfrmMain::ReleaseTalkAndPanel(TRemote_Dev_Base* Device) {
    if (!FDevCmd) return;
    if (!Device || FDevCmd->ToAudio.GetDevice() == Device) FDevCmd->ToAudio.StopTalk();
    for (TfrmPTZCtrlPanel* p : {FDevCmd->PTZPanel.get(), FDevCmd->PTZPanel5.get()})
        if (p && (!Device || p->GetDevice() == Device)) {
            p->HidePanel();
            p->SetDevice(nullptr, nullptr);
        }
}

bool TfrmMain::BringBackKeptDevice(const TRemote_Dev_Base& Added, QTreeWidgetItem* Parent,
                                   std::shared_ptr<TRemote_Dev_Base>* Device) {
    if (Device) Device->reset();
    if (!GAuthData || !GTavik || !GTavik->IsLoggedIn()) return false;
    TDevGroup* group = Parent ? GroupOfNode(Parent) : nullptr;
    const std::string groupId = group ? group->ID : "";
    std::string id;
    const std::string pwd = Added.GetPwd().empty() ? std::string() : TAuthData::EncryptPwd(Added.GetPwd());
    // The row names the camera by its cloud ID when the account's list wrote it, by the address as
    // the device's settings keep it (a web address, say) when the device saved it.
    bool back = false;
    for (const std::string& key : {Added.GetAddress(), Added.GetDnsID()})
        if (!back && !key.empty()) back = GAuthData->RestoreKeptDev(key, GTavik->LoginName(), groupId, Added.GetAcc(), pwd, id);
    if (!back) return false;
    // Its settings file, from the row, as a load writes it.
    GAuthData->ExportDevIniFiles("devs");
    TDevRow row;
    std::shared_ptr<TRemote_Dev_Base> dev;
    if (GAuthData->GetDevRow(id, row)) dev = DeviceOfRow(row, kv::JoinPath(GAppPath.get(), "devs"), groupId);
    if (!dev) return true;
    AddDeviceNode(dev, Parent);
    if (Device) *Device = dev;
    return true;
}

void TfrmMain::AddDeviceNode(const std::shared_ptr<TRemote_Dev_Base>& dev, QTreeWidgetItem* parent) {
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        FDevList.push_back(dev);
        dev->SetIndex(static_cast<int>(FDevList.size()));
    }
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(TreeView);
    item->setText(0, QString::fromStdString(dev->GetName()));
    SetNodeIcon(item, NODE_IDLE);
    nodeDev_[item] = dev;
    if (parent) parent->setExpanded(true);
}

void TfrmMain::AppendNewDevice(const std::shared_ptr<TRemote_Dev_Base>& dev, QTreeWidgetItem* parent) {
    // A device new to this computer: into the list, under its tree node, and into `Devs` with its
    // settings file.
    AddDeviceNode(dev, parent);
    if (GAuthData) {
        TDevRow row;
        row.name = dev->GetName();
        row.devtype = dev->GetDevType();
        row.username = dev->GetAddress();
        row.szgroup = dev->GetGroupID();
        row.acc = dev->GetAcc();
        row.pwd = dev->GetPwd().empty() ? std::string() : TAuthData::EncryptPwd(dev->GetPwd());
        row.ID = dev->GetID();
        GAuthData->AppendDevRow(row);
        if (auto ini = dev->OpenIni()) dev->SaveIni(*ini);
        std::string text;
        if (kv::ReadFileBytes(dev->GetIniFileName(), text)) GAuthData->SetDevField(dev->GetID(), "Options", text);
    }
}
