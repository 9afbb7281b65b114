/*
 * Reads the device-type table, opening the file afresh on each call and using the type number in
 * decimal as the section name. It also turns a stored caption into the text shown for it.
 */
#include "devices/dev_type_table.h"

#include "core/lang.h"
#include "core/settings.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/strings.h"

namespace TDevTypeTable {

std::string FileName() { return kv::FindFileNoCase(GAppPath.get(), "DevType.dat"); }

namespace {
// The INI class shares one parsed model per path and re-reads changed files, so opening per call
// is cheap.
kv::IniFile Table() { return kv::IniFile(FileName()); }
}  // namespace

// Example: type 12 is read from section "12".
std::string ReadString(int Type, const std::string& Key, const std::string& Default) {
    return Table().ReadString(std::to_string(Type), Key, Default);
}
int ReadInteger(int Type, const std::string& Key, int Default) {
    return Table().ReadInteger(std::to_string(Type), Key, Default);
}
bool ReadBool(int Type, const std::string& Key, bool Default) {
    return Table().ReadBool(std::to_string(Type), Key, Default);
}
bool SectionExists(int Type) { return Table().SectionExists(std::to_string(Type)); }
bool ValueExists(int Type, const std::string& Key) { return Table().ValueExists(std::to_string(Type), Key); }
std::string Caption(int Type) { return CaptionText(ReadString(Type, "caption", "")); }

std::string CaptionText(const std::string& Stored) {
    // The prefix is compared in lower case, so "IDS_X" and "ids_x" both qualify. A bare "IDS_"
    // (size 4) does not. A key with no text in the language file falls back to the stored caption.
    if (Stored.size() > 4 && kv::LowerCase(Stored.substr(0, 4)) == "ids_") {
        std::string text = GetResString(Stored);
        if (!text.empty()) return text;
    }
    return Stored;
}

}  // namespace TDevTypeTable
