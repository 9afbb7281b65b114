#pragma once
// The program folder of a test process (with or without the fake outside libraries), the main
// window's handling of the 910 library messages on the test's main thread, waits that keep that
// thread serving sent messages, the recorder of what a stream thread hands its device, and a
// device made from stored settings.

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
#include "platform/thread.h"
#include "support/program_folder.h"
#include "support/stored_device.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_view.h"
#include "support/wait.h"

namespace outsidetest {

// withFakes: "910/mpeg4zy.so" and "913/DevDll_913.so" are the test's fakes; else no library.
inline const std::string& AppDir(bool withFakes) {
    static const std::string dir = [withFakes] {
        const std::string d = kvtest::MakeProgramFolder("kv-outside", false);
#ifdef KV_FAKE910
        if (withFakes) {
            std::filesystem::create_directories(d + "910");
            std::filesystem::create_directories(d + "913");
            std::filesystem::copy_file(KV_FAKE910, d + "910/mpeg4zy.so");
            std::filesystem::copy_file(KV_FAKE913, d + "913/DevDll_913.so");
        }
#endif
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

// True once every tracked thread has ended, serving the sends meanwhile. A stopped driver ends on
// its own thread after the stop has returned: it leaves the library's session call, frees its
// connection object and unloads the library with its binding. Counting the library's calls sees
// the driver enter its last one, not leave it; the next test must not load the library again
// (or reset its records) while that thread may still be inside it.
inline bool ThreadsEnded(int boundMs = 20000) {
    return Wait([] { return kv::ThreadRegistry::Running() == 0; }, boundMs);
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

using Recorder = kvtest::StreamRecorder;
using TestView = kvtest::TestView;

// A device of type 913 (SubType 14: the 910 library, 15: the 913 one) at a direct address, from
// its stored settings in "devs/" + IniName.
inline std::shared_ptr<TRemote_Dev_Base> MakeDevice(bool withFakes, int subType, const std::string& address,
                                                    const std::string& iniName, const std::string& password = "pw") {
    return kvtest::MakeStoredDevice(AppDir(withFakes), {.Type = 913,
                                                        .SubType = subType,
                                                        .ID = address,
                                                        .Address = address,
                                                        .Password = password,
                                                        .IniName = iniName,
                                                        .Settings = [subType](kv::IniFile& ini) {
                                                            ini.WriteInteger("Global", "Stream", 0);
                                                            ini.WriteInteger("Global", "SubType", subType);
                                                        }});
}

// A test of one outside library's stream thread: the fake library reset before; after it the
// thread stopped, every connection object the test made freed (on this, the UI, thread) and every
// thread the test started ended.
template <class Thread>
class LibraryTest : public ::testing::Test {
protected:
    // LibraryPath is asked once the program folder exists.
    explicit LibraryTest(std::string (*LibraryPath)()) : fake(LibraryPath()) {}
    void SetUp() override {
        ASSERT_TRUE(fake.Ok());
        fake.Reset();
    }
    void TearDown() override {
        if (t) {
            t->ClearEvents();
            t->StopAndTerminate();
            EXPECT_TRUE(t->WaitFor(10000));
        }
        EXPECT_TRUE(Wait([&] { return fake.Count("dev_Unit") == fake.Count("dev_Init"); }));
        EXPECT_TRUE(ThreadsEnded()) << kv::ThreadRegistry::Running() << " threads still run";
    }
    // The test's thread: at a direct address, recorded, at Rate, wanting video (not resumed yet).
    std::shared_ptr<Thread> Use(std::shared_ptr<Thread> Made, double Rate) {
        t = std::move(Made);
        t->SetDirectAddress(true);
        rec.Wire(*t);
        t->SetFrameRate(Rate);
        t->StartVideo();
        return t;
    }
    // Resumes the thread with a picture handler that waits for this thread (as a device's alarm
    // message does) and stops the driver from here exactly while the handler waits: this thread
    // goes on serving, and the connection object is freed.
    void StopWhileAHandlerWaits() {
        std::atomic<bool> waiting{false};
        std::atomic<int> sent{0};
        t->SetOnVideoSample([&](int, const uint8_t*, kv::TDateTime, bool, int) {
            waiting = true;
            kv::SendMessage(kv::MainWindowHandle(), kv::kWM_USER + 77, 0, 0);
            waiting = false;
            ++sent;
            return true;
        });
        t->Resume();
        ASSERT_TRUE(Wait([&] { return sent.load() > 3; }));
        // Without serving the sends: the handler must still be waiting when the stop comes.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return waiting.load(); }, 10000));
        t->SetFrameRate(0);
        ASSERT_TRUE(Wait([&] { return fake.Count("dev_Unit") == 1; }, 10000));
    }

    AppInit init;
    Fake fake;
    Recorder rec;
    std::shared_ptr<Thread> t;
};

}  // namespace outsidetest
