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
#include "support/temp_dir.h"
#include "support/wait.h"

#ifdef KV_HAVE_CAMSIM
#include "camsim/camsim.h"
#endif

namespace devtest {

using kvtest::CopyFile;
using kvtest::WaitUntil;

// The program folder: plug-ins copied into their type folders, a device-type table, Option.ini.
inline const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeTempDir("kv-devices");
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
        CopyFile(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", d + "DevType.dat");
        setenv("HOME", d.c_str(), 1);
        InitProgramPaths(d, "Korvelin2");
        OpenOptionIni();
        GOptionIni->WriteString("DataFolder", "1", d + "data/");
        return d;
    }();
    return dir;
}

// A cell that records what the device hands it and flags any call after it was detached.
class TestView : public TDeviceView {
public:
    void ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format, kv::TDateTime) override {
        if (detached) ++violations;
        if (Data && Len) last = Data[Len - 1];   // touches the whole announced size under ASan
        width = Format.biWidth;
        height = Format.biHeight;
        len = Len;
        ++frames;
    }
    void PlayAudio(const uint8_t*, size_t, const WAVEFORMATEX&) override {
        if (detached) ++violations;
        ++audio;
    }
    void SetStatusText(const std::string& Text) override {
        if (detached) ++violations;
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back(Text);
    }
    void UpdateView() override {}
    bool IsVideoVisible() const override { return true; }
    bool IsFullScreen() const override { return false; }
    bool IsSelected() const override { return true; }

    std::vector<std::string> Statuses() {
        std::lock_guard<std::mutex> g(lock);
        return statuses;
    }

    std::atomic<int> frames{0}, audio{0}, violations{0};
    std::atomic<int> width{0}, height{0};
    std::atomic<size_t> len{0};
    std::atomic<bool> detached{false};
    std::atomic<uint8_t> last{0};
    std::mutex lock;
    std::vector<std::string> statuses;
};

// Writes a device's stored settings and makes it the way the main window does at start.
inline std::shared_ptr<TRemote_Dev_Base> MakeStoredDevice(int type, const std::string& id, const std::string& address,
                                                          const std::string& password) {
    AppDir();
    TDevRow row;
    row.name = id;
    row.devtype = type;
    row.username = address;
    row.acc = "admin";
    row.pwd = EncryptToBase64(password);
    const std::string iniPath = AppDir() + "devs/" + id;
    std::filesystem::create_directories(AppDir() + "devs");
    kv::IniFile ini(iniPath);
    ini.WriteInteger("Global", "Stream", 0);
    return TRemote_Dev_Base::CreateDevice(type, 0, &ini, id, type, &row);
}

#ifdef KV_HAVE_CAMSIM
// The simulator shared by every test of the process; the P2P server text points at it.
inline camsim::Simulator& Sim() {
    static camsim::Simulator* sim = [] {
        AppDir();
        auto* s = new camsim::Simulator();
        camsim::Options o;
        std::string err;
        if (!s->Start(o, &err)) ADD_FAILURE() << "camsim: " << err;
        GP2PServer = s->Address();
        return s;
    }();
    return *sim;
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
