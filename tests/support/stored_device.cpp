/*
 * Fills a TDevRow from the StoredDevice, writes and edits its settings file, then passes both,
 * with the type and factories, to TRemote_Dev_Base::CreateDevice.
 */
#include "support/stored_device.h"

#include <filesystem>
#include <fstream>

#include "core/auth_data.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "platform/ini_file.h"

namespace kvtest {

std::shared_ptr<TRemote_Dev_Base> MakeStoredDevice(const std::string& ProgramFolder, const StoredDevice& D) {
    TDevRow row;
    row.name = D.ID;
    row.devtype = D.Type;
    row.username = D.Address;
    row.acc = "admin";
    row.pwd = EncryptToBase64(D.Password);
    row.ConnMode = D.ConnMode;
    std::filesystem::create_directories(ProgramFolder + "devs");
    const std::string path = ProgramFolder + "devs/" + (D.IniName.empty() ? D.ID : D.IniName);
    // The stored text replaces the file first, so Settings edits start from it; an empty IniText
    // leaves any existing file as it is.
    if (!D.IniText.empty()) std::ofstream(path, std::ios::binary) << D.IniText;
    kv::IniFile ini(path);
    if (D.Settings) D.Settings(ini);
    return TRemote_Dev_Base::CreateDevice(D.Type, D.SubType, &ini, D.ID, D.Type, &row, D.Factories);
}

}  // namespace kvtest
