#pragma once
// One program folder per test process (the P2P library keeps its first server text, so a test binary
// shares one simulator and one copy of the plug-in), a recording test view and bounded waits.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encodings.h"
#include "core/settings.h"
#include "devices/device_view.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "platform/ini_file.h"
#include "support/program_folder.h"
#include "support/stored_device.h"
#include "support/temp_dir.h"
#include "support/test_view.h"
#include "support/wait.h"

#ifdef KV_HAVE_CAMSIM
#include "camsim/camsim.h"
#include "support/shared_sim.h"
#endif

namespace devtest {

using kvtest::CopyFile;
using kvtest::WaitUntil;

// The program folder: plug-ins copied into their type folders, a device-type table, Option.ini.
inline const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeProgramFolder("kv-devices");
#ifdef KV_DEVDLL925
        CopyFile(KV_DEVDLL925, d + "925/DevDll_925.so");
        const std::string p2p = d + "925/" + std::filesystem::path(KV_P2PAPI_SO).filename().string();
        CopyFile(KV_P2PAPI_SO, p2p);
        // The P2P library keeps process-wide state it never frees; held for the whole process, as
        // the program's resident plug-in does, that state stays reachable.
        dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        CopyFile(KV_FAKE_FULL, d + "911/DevDll_911.so");
        CopyFile(KV_FAKE_FULL, d + "912/DevDll_912.so");
        CopyFile(KV_FAKE_MIN, d + "913/DevDll_913.so");
        return d;
    }();
    return dir;
}

using TestView = kvtest::TestView;

// Writes a device's stored settings and makes it the way the main window does at start, given
// `factories`.
inline std::shared_ptr<TRemote_Dev_Base> MakeStoredDevice(int type, const std::string& id, const std::string& address,
                                                          const std::string& password,
                                                          TDeviceFactoriesPtr factories = {}) {
    return kvtest::MakeStoredDevice(AppDir(), {.Type = type,
                                               .ID = id,
                                               .Address = address,
                                               .Password = password,
                                               .Settings = [](kv::IniFile& ini) { ini.WriteInteger("Global", "Stream", 0); },
                                               .Factories = std::move(factories)});
}

#ifdef KV_HAVE_CAMSIM
// The simulator shared by every test of the process; the P2P server text points at it.
inline camsim::Simulator& Sim() {
    AppDir();
    return kvtest::SharedSim();
}

inline void AddCamera(const std::string& id, const std::string& password) {
    camsim::CameraConfig c;
    c.id = id;
    c.password = password;
    c.sizeCode = 0;
    Sim().AddCamera(c);
}
#endif

}  // namespace devtest
