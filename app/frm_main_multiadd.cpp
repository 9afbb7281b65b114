// The main window's batch add: the devices found on the LAN that the operator checks join the
// tree, each registered with the cloud account like a single added device.
#include <QTreeWidget>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "device_dialogs/dlg_util.h"
#include "devices/dev_group.h"
#include "devices/forms/frm_dev_multi_add.h"
#include "devices/remote_dev_base.h"
#include "online/tavik.h"
#include "platform/desktop/desktop_services.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"

void SetNodeIcon(QTreeWidgetItem* node, int index);   // frm_main_tree.cpp

namespace {
void LogAdd(const std::string& deviceId) { kv::EventLog::Write(deviceId, GetCurUserName(), "IDS_LOG_ADDDEV"); }
}  // namespace

void TfrmMain::mnuAddMultiDev2Click() {
    if (!TAuthData::CheckRight(Auth_AddDev, true)) return;
    TfrmDev_MultiAdd form(this, FLanSearchNet);
    {
        std::lock_guard<std::recursive_mutex> g(FDevListLock);
        form.SetExistingDevices(FDevList);
    }
    if (kv::RunDialog(form) != 1) return;

    kv::EnsureDir(kv::JoinPath(GAppPath.get(), "devs"));
    QTreeWidgetItem* parent = NewDeviceParent();
    TDevGroup* group = parent ? GroupOfNode(parent) : nullptr;

    std::string failed;
    bool added = false;
    for (const TDevInfo& info : form.CheckedRecords()) {
        if (form.MatchExistingDevice(info)) continue;
        auto dev = TfrmDev_MultiAdd::CreateDeviceFromInfo(info, FDeviceFactories);
        if (!dev) continue;
        const std::string key = dev->GetAddress();
        std::string name = key.substr(0, key.find(':'));
        if (name.empty() || FindDevByName(name)) name = NewDeviceName();
        dev->SetID(NewDeviceID(name));
        dev->SetName(name);
        // Until it is added the device has no log of its own: one that is not added leaves none.
        dev->SetLogHook([](const std::string&) {});
        std::string msgKey;
        if (RegisterNewDevice(*dev, msgKey) != 16) {
            failed += (failed.empty() ? "" : ";") + dev->GetAddress();
            continue;
        }
        dev->SetLogHook(nullptr);
        // A camera the account kept a row for comes back with that row, not as a bare one.
        std::shared_ptr<TRemote_Dev_Base> kept;
        if (BringBackKeptDevice(*dev, parent, &kept)) {
            if (kept) LogAdd(kept->GetID());
            added = true;
            continue;
        }
        BindDevice(dev);
        dev->SetGroupID(group ? group->ID : "");
        AppendNewDevice(dev, parent);
        LogAdd(dev->GetID());
        added = true;
    }
    if (added) {
        SaveTreeOrder();
        NumberDevices();
        RefillWall(false);
        UpdatePageButtons();
        FitDevManager();
    }
    if (!failed.empty())
        kv::Desktop().MessageBox(kv::FormatResString("IDS_ADDDEVS_FAIL", {failed}), GetResString("IDS_ERROR"),
                                 kv::MB_OK | kv::MB_ICONERROR, this);
}
