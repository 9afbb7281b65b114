#pragma once
// The program folder of a test process (with or without the fake outside libraries), the main
// window's handling of the 910 library messages on the test's main thread, waits that keep that
// thread serving sent messages, and a recorder of what a stream thread hands its device.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/auth_data.h"
#include "core/encodings.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/dev_dll_910.h"
#include "devices/video_thread_outside_lib.h"
#include "platform/ini_file.h"
#include "platform/qt/messages.h"
#include "support/temp_dir.h"

namespace outsidetest {

// withFakes: "910/mpeg4zy.so" and "913/DevDll_913.so" are the test's fakes; else no library.
inline const std::string& AppDir(bool withFakes) {
    static const std::string dir = [withFakes] {
        const std::string d = kvtest::MakeTempDir("kv-outside");
#ifdef KV_FAKE910
        if (withFakes) {
            std::filesystem::create_directories(d + "910");
            std::filesystem::create_directories(d + "913");
            std::filesystem::copy_file(KV_FAKE910, d + "910/mpeg4zy.so");
            std::filesystem::copy_file(KV_FAKE913, d + "913/DevDll_913.so");
        }
#endif
        std::filesystem::copy_file(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", d + "DevType.dat");
        setenv("HOME", d.c_str(), 1);
        InitProgramPaths(d, "Korvelin2");
        OpenOptionIni();
        auto& t = OutsideLibTimings();
        t.IdleStepMs = 20;
        t.LookupPauseMs = 100;
        t.StatisticsMs = 200;
        t.StepMs = 10;
        t.RetryMs = 50;
        t.ReconnectMs = 50;
        t.ConnectMs = 2000;
        t.TalkReplyMs = 2000;
        t.SnapshotMs = 5000;
        return d;
    }();
    return dir;
}

// The program folder with the fakes, made before any member of a fixture looks a library up.
struct AppInit {
    AppInit() { AppDir(true); }
};

// A type-913 device of the program folder with the fakes, made as the main window makes it from
// its row: the address as its name and key, "admin" and Password, its settings file File below
// "devs" (the subtype by default) with the subtype and the main stream.
inline std::shared_ptr<TRemote_Dev_Base> MakeDevice913(int SubType, const std::string& Address,
                                                       const std::string& Password = "pw", std::string File = "") {
    TDevRow row;
    row.name = Address;
    row.devtype = 913;
    row.username = Address;
    row.acc = "admin";
    row.pwd = EncryptToBase64(Password);
    std::filesystem::create_directories(AppDir(true) + "devs");
    if (File.empty()) File = std::to_string(SubType);
    kv::IniFile ini(AppDir(true) + "devs/" + File);
    ini.WriteInteger("Global", "Stream", 0);
    ini.WriteInteger("Global", "SubType", SubType);
    return TRemote_Dev_Base::CreateDevice(913, SubType, &ini, Address, 913, &row);
}

// The main window's part: the 910 library messages run on this (the test's main) thread.
class MainWindow {
public:
    MainWindow()
        : FReceiver([](const kv::Message& m) -> intptr_t {
              if (m.msg == WM_DLL910_CREATE || m.msg == WM_DLL910_RELEASE) return HandleDll910Message(m);
              return 0;
          }) {
        kv::SetMainWindowHandle(FReceiver.Handle());
    }
    ~MainWindow() { kv::SetMainWindowHandle(0); }

private:
    kv::MsgReceiver FReceiver;
};

// Waits for pred while serving the sends to this thread (as the UI thread's loop would).
inline bool Wait(const std::function<bool()>& pred, int boundMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        kv::ProcessPendingSends();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The fake library's control functions, reached through the instance the binding loaded.
class Fake {
public:
    explicit Fake(const std::string& path) : FHandle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Fake() {
        if (FHandle) dlclose(FHandle);
    }
    Fake(const Fake&) = delete;
    Fake& operator=(const Fake&) = delete;
    bool Ok() const { return FHandle != nullptr; }
    template <typename Fn>
    Fn Get(const char* name) const {
        return FHandle ? reinterpret_cast<Fn>(dlsym(FHandle, name)) : nullptr;
    }
    int Count(const char* name) const { return Get<int (*)(const char*)>("fake_Count")(name); }
    std::string Args(const char* name) const {
        char buf[512];
        Get<unsigned long (*)(const char*, char*, int)>("fake_Last")(name, buf, sizeof buf);
        return buf;
    }
    unsigned long Thread(const char* name) const {
        return Get<unsigned long (*)(const char*, char*, int)>("fake_Last")(name, nullptr, 0);
    }
    void Reset() const { Get<void (*)()>("fake_Reset")(); }

private:
    void* FHandle;
};

inline unsigned long ThisThread() { return static_cast<unsigned long>(pthread_self()); }

// What a stream thread raised.
struct Recorder {
    std::atomic<int> pictures{0}, raw{0}, connected{0}, disconnected{0}, audio{0}, alarms{0}, errors{0},
        lastTrigger{0}, lastStart{0};
    std::atomic<size_t> lastLen{0};
    std::atomic<bool> alarmInfo{false};
    std::mutex m;
    std::vector<std::string> statuses;
    BITMAPINFOHEADER video{};

    bool HasStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : statuses)
            if (t == s) return true;
        return false;
    }
    bool StatusContains(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : statuses)
            if (t.find(s) != std::string::npos) return true;
        return false;
    }

    void Wire(TVideoThread_Base& t) {
        t.SetOnVideoSample([this](int, const uint8_t* d, kv::TDateTime, bool, int l) {
            if (d && l > 0) {
                volatile uint8_t last = d[l - 1];   // the whole length is readable (ASan)
                (void)last;
            }
            lastLen = static_cast<size_t>(l);
            ++pictures;
            return true;
        });
        t.SetOnRawVideo([this](int, const uint8_t*, kv::TDateTime, bool, int) {
            ++raw;
            return true;
        });
        t.SetOnStatusText([this](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            statuses.push_back(s);
        });
        t.SetOnConnected([this](TVideoThread_Base*, const BITMAPINFOHEADER& v, const WAVEFORMATEX&) {
            {
                std::lock_guard<std::mutex> g(m);
                video = v;
            }
            ++connected;
            return true;
        });
        t.SetOnDisconnected([this] { ++disconnected; });
        t.SetOnAudioSample([this](int, const uint8_t*, int l) {
            if (l > 0) ++audio;
        });
        t.SetOnError([this](int) { ++errors; });
        t.SetOnAlarm([this](void*, bool start, int trigger, const TAlarmInfo& info, kv::TDateTime) {
            lastTrigger = trigger;
            lastStart = start;
            alarmInfo = info.Data != nullptr;
            ++alarms;
            return true;
        });
    }
};

}  // namespace outsidetest
