#pragma once
// What the device dialogs need of the main window, and the factories they give the device layer.

#include <functional>
#include <memory>
#include <string>

struct TDeviceFactories;
class TRemote_Dev_Base;

// The main window's look-ups, set by it at start (each may be null before then).
struct TDevDialogHost {
    std::function<std::shared_ptr<TRemote_Dev_Base>(const std::string& Key)> FindDevByAddr;
    std::function<void(std::string& Text)> GetDevAddrList;
};
TDevDialogHost& DevDialogHost();

// Fills the settings-dialog factory (kept when already set).
void InstallDeviceDialogFactories(TDeviceFactories& Factories);
