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

// The type's display name (key "caption") in the program's language: see CaptionText.
std::string Caption(int Type);
// A stored caption as shown: a caption that names an IDS_ key with a text in the language file
// shows that text, so one table serves every language; any other caption shows as written.
std::string CaptionText(const std::string& Stored);

}  // namespace TDevTypeTable
