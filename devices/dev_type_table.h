#pragma once
// The device-type table "DevType.dat": a read-only INI file in the program folder (name matched
// without regard to case), one section per type number in decimal. A missing file reads as empty.

#include <string>

namespace TDevTypeTable {

// Full path of the table in the program folder (GAppPath).
std::string FileName();

std::string ReadString(int Type, const std::string& Key, const std::string& Default = "");
int ReadInteger(int Type, const std::string& Key, int Default = 0);
bool ReadBool(int Type, const std::string& Key, bool Default = false);
bool SectionExists(int Type);
bool ValueExists(int Type, const std::string& Key);

// The type's display name (key "caption").
std::string Caption(int Type);

}  // namespace TDevTypeTable
