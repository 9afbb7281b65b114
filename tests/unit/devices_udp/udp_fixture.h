#pragma once
// One program folder and one simulator of UDP cameras per test process, short time-outs, and a
// recorder of what a stream thread hands its device.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "camsim/udp_sim.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/device_view.h"
#include "devices/rec_mgr.h"
#include "devices/video_data_thread.h"
#include "devices/video_thread_outside_lib.h"
#include "devices/video_thread.h"
#include "platform/ini_file.h"
#include "support/counting_alarm_mgr.h"
#include "support/program_folder.h"
#include "support/stream_recorder.h"
#include "support/temp_dir.h"
#include "support/test_view.h"
#include "support/wait.h"

namespace udptest {

using kvtest::WaitUntil;

inline const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeProgramFolder("kv-udp");
        // Short waits so that the no-data, reconnect and relay paths run within a test.
        auto& s = UdpSessionTimings();
        s.WaitReceiveMs = 100;
        s.ReceiveMs = 100;
        s.ReconnectStepMs = 20;
        s.LookupStepMs = 20;
        s.PauseStepMs = 20;
        auto& b = StreamTimeouts();
        b.UdpRequestReceiveMs = 20;
        b.PunchReceiveMs = 50;
        b.GesReceiveMs = 200;
        b.CvuTstGapMs = 1;
#ifdef KV_FAKE913
        // The outside library of type 913 as the tests build it; it stays loaded for the process
        // (OutsideLibrary), so what a test sets in it holds for every binding made later.
        kvtest::CopyFile(KV_FAKE913, d + "913/DevDll_913.so");
        auto& o = OutsideLibTimings();
        o.IdleStepMs = 20;
        o.StepMs = 10;
        o.ReconnectMs = 50;
#endif
#ifdef KV_DEVDLL925
        // Type 909's plug-in folder holds the type-925 plug-in beside its P2P library; the library
        // keeps process-wide state it never frees, so it is held for the process, as the program's
        // resident plug-in holds it.
        kvtest::CopyFile(KV_DEVDLL925, d + "909/DevDll_909.so");
        const std::string p2p = d + "909/" + std::filesystem::path(KV_P2PAPI_SO).filename().string();
        kvtest::CopyFile(KV_P2PAPI_SO, p2p);
        dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
        return d;
    }();
    return dir;
}

inline camsim::UdpSim*& SimSlot() {
    static camsim::UdpSim* sim = nullptr;
    return sim;
}

inline camsim::UdpSim& Sim() {
    static std::once_flag once;
    std::call_once(once, [] {
        AppDir();
        auto* s = new camsim::UdpSim();
        std::string err;
        if (!s->Start(&err)) ADD_FAILURE() << "camsim: " << err;
        GOptionIni->WriteInteger("Net", "RelayUdpPort", s->RelayPort());
        SimSlot() = s;
    });
    return *SimSlot();
}

// Adds a camera with a fresh ID.
inline std::string AddCamera(camsim::UdpCameraConfig c) {
    static std::atomic<int> n{0};
    if (c.id.empty()) c.id = "UDPCAM" + std::to_string(1000000 + n++);
    if (c.password.empty()) c.password = "pw1234";
    EXPECT_TRUE(Sim().AddCamera(c));
    return c.id;
}

// One record of a path query's reply: fields joined by character 6.
inline std::string Record(const std::vector<std::string>& fields) {
    std::string r;
    for (size_t i = 0; i < fields.size(); ++i) r += (i ? "\x06" : "") + fields[i];
    return r;
}

// What a stream thread raised; the pictures of an MJPEG stream are checked as whole JPEGs.
struct Recorder : kvtest::StreamRecorder {
    void Wire(TVideoThread_Base& t, bool mjpeg) { kvtest::StreamRecorder::Wire(t, {mjpeg, false}); }
};

// A session straight to a camera of the simulator (direct address, no relay).
inline std::shared_ptr<TVideoThread> DirectSession(const std::string& id, const std::string& password,
                                                   Recorder& rec, bool mjpeg = true) {
    auto t = std::make_shared<TVideoThread>("127.0.0.1", true, 0, Sim().CameraPort(id), true, 1, password, "admin",
                                            id);
    rec.Wire(*t, mjpeg);
    t->StartVideo();
    t->Resume();
    return t;
}

inline void EndSession(std::shared_ptr<TVideoThread>& t) {
    if (!t) return;
    t->ClearEvents();
    t->TerminateAll();
    t->WaitFor(20000);
    t.reset();
}

using CellView = kvtest::TestView;
using FakeAlarmMgr = kvtest::CountingAlarmMgr;

// The device factories of these tests: every device given them gets a fake alarm manager, the
// one made last is LastAlarmMgr().
inline std::atomic<FakeAlarmMgr*>& LastAlarmMgr() {
    static std::atomic<FakeAlarmMgr*> last{nullptr};
    return last;
}
inline TDeviceFactoriesPtr Factories() {
    auto f = std::make_shared<TDeviceFactories>();
    f->CreateAlarmMgr = [](TRemote_Dev_Base&, const kv::IniFile*) {
        auto a = std::make_unique<FakeAlarmMgr>();
        LastAlarmMgr() = a.get();
        return a;
    };
    f->CreateRecMgr = [](TRemote_Dev_Base& d, const kv::IniFile* ini) { return CreateDeviceRecMgr(d, ini); };
    return f;
}

}  // namespace udptest
