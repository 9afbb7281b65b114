/*
 * Prepares a fresh temporary program folder: copies the device-type table and sets HOME. It then
 * sets the program paths and opens Option.ini in that order, optionally writing the data folder.
 */
#include "support/program_folder.h"

#include <cstdlib>

#include "core/settings.h"
#include "platform/ini_file.h"
#include "support/temp_dir.h"

namespace kvtest {

std::string MakeProgramFolder(const std::string& Prefix, bool WithDataFolder) {
    const std::string d = MakeTempDir(Prefix);
    CopyFile(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", d + "DevType.dat");
    setenv("HOME", d.c_str(), 1);
    InitProgramPaths(d, "Korvelin2");
    OpenOptionIni();
    // Needs OpenOptionIni above, since it writes through GOptionIni.
    if (WithDataFolder) GOptionIni->WriteString("DataFolder", "1", d + "data/");
    return d;
}

}  // namespace kvtest
