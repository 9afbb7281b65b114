// The device-type table "DevType.dat" in the program folder: every section as a type number,
// the keys the program reads, and every value as text, number and switch.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.h"
#include "devices/dev_type_table.h"
#include "fuzz_folder.h"
#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    const std::string& dir = kvfuzz::Folder("devtype");
    static bool once = [&] {
        GAppPath = dir.c_str();
        return true;
    }();
    (void)once;
    if (!kvfuzz::WriteInput(dir + "DevType.dat", data, size)) return 0;
    kv::IniFile ini(TDevTypeTable::FileName());
    for (const std::string& s : ini.ReadSections()) {
        int type = 0;
        try {
            type = std::stoi(s);
        } catch (...) {
            continue;
        }
        (void)TDevTypeTable::Caption(type);
        (void)TDevTypeTable::SectionExists(type);
        for (const std::string& k : ini.ReadSection(s)) {
            (void)TDevTypeTable::ReadString(type, k);
            (void)TDevTypeTable::ReadInteger(type, k, 3);
            (void)TDevTypeTable::ReadBool(type, k, true);
            (void)TDevTypeTable::ValueExists(type, k);
        }
    }
    for (int type : {0, 638, 912, 922, 925})
        for (const char* k : {"acc", "pwd", "caption"}) (void)TDevTypeTable::ReadString(type, k, "");
    return 0;
}
