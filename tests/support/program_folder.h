#pragma once
// The program folder of a test process, set up the way the program's start does: a fresh folder
// with the shipped device-type table, HOME pointing at it, the program paths and Option.ini.

#include <string>

namespace kvtest {

// Returns the folder (with a trailing "/"). WithDataFolder: [DataFolder] "1" is its "data/".
std::string MakeProgramFolder(const std::string& Prefix, bool WithDataFolder = true);

}  // namespace kvtest
