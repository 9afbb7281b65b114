#pragma once
// What the device dialogs need of the main window, and the factories they give the device layer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "devices/discovery/lan_search.h"

struct TDeviceFactories;
class TRemote_Dev_Base;

// The main window's look-ups, set by it at start (each may be null before then).
struct TDevDialogHost {
    std::function<std::shared_ptr<TRemote_Dev_Base>(const std::string& Key)> FindDevByAddr;
    std::function<void(std::string& Text)> GetDevAddrList;
    // Runs Fn with the device list, the list locked meanwhile.
    std::function<void(const std::function<void(const std::vector<std::shared_ptr<TRemote_Dev_Base>>&)>& Fn)> WithDevices;
};
TDevDialogHost& DevDialogHost();

// Runs Fn on every device but Self (only those of Self's group when OneGroup) and saves each
// device's settings file after it: the "apply to all / to the group" buttons of the dialogs.
void ForOtherDevices(const TRemote_Dev_Base* Self, bool OneGroup, const std::function<void(TRemote_Dev_Base&)>& Fn);

// Fills the settings-dialog factory (kept when already set); the dialogs' finders search LanNet.
void InstallDeviceDialogFactories(TDeviceFactories& Factories, const TLanSearchNet& LanNet = {});
