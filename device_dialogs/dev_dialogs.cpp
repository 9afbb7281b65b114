/*
 * Bridges the device layer to the settings dialogs. InstallDeviceDialogFactories puts a function
 * into the factory table that builds the form for a device's type, gives it the search net and
 * wraps it in a TDevSettings. The device layer then drives that wrapper through SetPage,
 * SetAcceptCheck and Execute. ForOtherDevices applies one change to the other devices through the
 * main window's locked list and saves each device as it goes.
 */
#include "device_dialogs/dev_dialogs.h"

#include <QPointer>

#include "core/lang.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/remote_dev_set_base.h"
#include "devices/dev_type_table.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"

// One host for the whole program, built on the first call; its look-ups stay empty until the main
// window fills them.
TDevDialogHost& DevDialogHost() {
    static TDevDialogHost host;
    return host;
}

namespace {

// A settings dialog as the device layer sees it.
class TDevSettings : public TDeviceSettingsDialog {
public:
    TDevSettings(TfrmRemote_DevSet_Base* Dlg, bool Modify, const std::shared_ptr<TRemote_Dev_Base>& Device)
        : FDevice(Device), FDlg(Dlg) {
        FDlg->SetModifyMode(Modify);
        FDlg->SetDevice(Device.get());
        if (!Modify)
            FDlg->setWindowTitle(QString::fromStdString(kv::FormatResString("IDS_ADDDEV", {TDevTypeTable::Caption(Device->GetDevType())})));
    }
    // The wrapper owns the form. QPointer turns null if Qt deletes the form first, so this delete
    // then does nothing and the other methods return early.
    ~TDevSettings() override { delete FDlg.data(); }
    void SetPage(int Page) override { FPage = Page; }
    void SetAcceptCheck(TAcceptCheck Check, std::function<void()> Cancel, std::string WaitText) override {
        if (FDlg) FDlg->SetAcceptCheck(std::move(Check), std::move(Cancel), std::move(WaitText));
    }
    // Loads the device's settings into the form, opens the stored page and reports true only for
    // result 1, OK.
    bool Execute() override {
        if (!FDlg) return false;
        FDlg->LoadDevice();
        FDlg->ShowPage(FPage);
        return kv::RunDialog(*FDlg) == 1;
    }

private:
    std::shared_ptr<TRemote_Dev_Base> FDevice;
    QPointer<TfrmRemote_DevSet_Base> FDlg;
    int FPage = -1;
};

}  // namespace

void InstallDeviceDialogFactories(TDeviceFactories& Factories, const TLanSearchNet& LanNet) {
    // An existing factory is kept, so a second call changes nothing, not even the search net the
    // forms get.
    if (Factories.CreateSettingsForm) return;
    Factories.CreateSettingsForm = [LanNet](void* Owner, bool Modify, int Page,
                                            const std::shared_ptr<TRemote_Dev_Base>& Device) -> std::unique_ptr<TDeviceSettingsDialog> {
        // No device, or a type with no form, gives a null dialog.
        if (!Device) return nullptr;
        TfrmRemote_DevSet_Base* form = TfrmRemote_DevSet_Base::CreateForType(static_cast<QWidget*>(Owner), Device->GetDevType());
        if (!form) return nullptr;
        form->SetLanSearchNet(LanNet);
        auto dlg = std::make_unique<TDevSettings>(form, Modify, Device);
        dlg->SetPage(Page);
        return dlg;
    };
}

void ForOtherDevices(const TRemote_Dev_Base* Self, bool OneGroup, const std::function<void(TRemote_Dev_Base&)>& Fn) {
    if (!DevDialogHost().WithDevices) return;
    kv::WaitCursor wait;
    // Without Self the group is empty, so with OneGroup only devices whose group ID is empty are
    // visited.
    const std::string group = Self ? Self->GetGroupID() : std::string();
    DevDialogHost().WithDevices([&](const std::vector<std::shared_ptr<TRemote_Dev_Base>>& Devices) {
        for (const auto& d : Devices) {
            if (!d || d.get() == Self) continue;
            if (OneGroup && d->GetGroupID() != group) continue;   // exact, as group IDs are stored
            Fn(*d);
            // The save follows each device's own change, so a device's settings file is written
            // even if a later device's Fn fails.
            if (auto ini = d->OpenIni()) d->SaveIni(*ini);
        }
    });
}
