// The P2P library as the program ends with it: the resident type-925 plug-in loaded, a P2P camera
// of the simulator logged in and shown, then the device stopped and the plug-in unloaded, which
// de-initialises the library and unloads it too. Nothing of the library may be left behind on the
// heap: once its file is unmapped nothing points to what it kept. This process holds no other
// reference to the library (the other device tests keep it loaded for their whole process).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <QCoreApplication>

#include <filesystem>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define KV_LEAK_CHECK 1
#endif
#endif

#include "devices/dev_dll.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "support/device_tests.h"
#include "support/program_folder.h"
#include "support/shared_sim.h"
#include "platform/ini_file.h"
#include "support/stored_device.h"
#include "support/temp_dir.h"
#include "support/test_view.h"
#include "support/wait.h"

namespace {

bool Loaded(const std::string& Path) {
    void* h = dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(P2PLibraryUnload, TheLibraryLeavesNothingOnTheHeapOnceUnloaded) {
    const std::string dir = kvtest::MakeProgramFolder("kv-p2p-unload");
    kvtest::CopyFile(KV_DEVDLL925, dir + "925/DevDll_925.so");
    const std::string p2p = dir + "925/" + std::filesystem::path(KV_P2PAPI_SO).filename().string();
    kvtest::CopyFile(KV_P2PAPI_SO, p2p);
    camsim::CameraConfig cam;
    cam.id = "KVUNLOAD000001";
    cam.password = "pw-unload";
    cam.sizeCode = 0;
    ASSERT_TRUE(kvtest::SharedSim().AddCamera(cam));

    ASSERT_TRUE(LoadResidentPlugin925());
    ASSERT_TRUE(Loaded(p2p)) << "the plug-in brings the P2P library";
    {
        auto dev = kvtest::MakeStoredDevice(dir, {.Type = 922, .ID = "unload-1", .Address = cam.id,
                                                  .Password = cam.password,
                                                  .Settings = [](kv::IniFile& ini) { ini.WriteInteger("Global", "Stream", 0); }});
        ASSERT_TRUE(dev);
        kvtest::TestView view;
        dev->AttachView(&view);
        dev->Start();
        // A picture: the library was initialised and the camera's key derived and kept.
        EXPECT_TRUE(kvtest::WaitUntil([&] { return view.frames.load() >= 1; }, 120000)) << "no picture";
        dev->DetachView(&view);
        dev->Stop();
    }
    ASSERT_TRUE(UnloadResidentPlugin925(30000));
    ASSERT_FALSE(Loaded(p2p)) << "the P2P library goes with the plug-in";
#ifdef KV_LEAK_CHECK
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the unloaded library left memory behind (see the report above)";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rc = kvtest::RunDeviceTests(argc, argv);
    kvtest::StopSharedSim();
    return rc;
}
