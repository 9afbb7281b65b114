#pragma once
// A device made the way the main window makes it at start: from its row of table Devs and its
// settings file under the program folder's "devs/".

#include <functional>
#include <memory>
#include <string>

#include "devices/device_services.h"

class TRemote_Dev_Base;
namespace kv {
class IniFile;
}

namespace kvtest {

struct StoredDevice {
    int Type = 0;               // chooses the class and is the row's type
    int SubType = 0;
    std::string ID{};           // also the row's name
    std::string Address{};      // the row's connection text
    std::string Password{};     // stored enciphered, as the program stores it
    int ConnMode = 0;           // the row's connection mode
    std::string IniName{};      // the settings file under "devs/"; the ID when empty
    std::string IniText{};      // the settings file's text as stored (before Settings writes)
    std::function<void(kv::IniFile&)> Settings{};   // what the settings file holds before the device is made
    TDeviceFactoriesPtr Factories{};   // what the device is given (its managers); none by default
};

std::shared_ptr<TRemote_Dev_Base> MakeStoredDevice(const std::string& ProgramFolder, const StoredDevice& Device);

}  // namespace kvtest
