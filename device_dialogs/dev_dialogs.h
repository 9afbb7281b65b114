#pragma once
// What the device dialogs need of the main window, and the factories they give the device layer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Fills the settings-dialog factory (kept when already set).
void InstallDeviceDialogFactories(TDeviceFactories& Factories);
