#pragma once
// One program folder and one simulator of UDP cameras per test process, short time-outs, and a
// recorder of what a stream thread hands its device.

#include <gtest/gtest.h>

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
#include "devices/video_thread.h"
#include "platform/ini_file.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace udptest {

using kvtest::WaitUntil;

inline const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeTempDir("kv-udp");
        kvtest::CopyFile(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", d + "DevType.dat");
        setenv("HOME", d.c_str(), 1);
        InitProgramPaths(d, "Korvelin2");
        OpenOptionIni();
        GOptionIni->WriteString("DataFolder", "1", d + "data/");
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

// What a stream thread raised.
struct Recorder {
    std::atomic<int> frames{0}, keyFrames{0}, audio{0}, connected{0}, disconnected{0};
    std::atomic<int> alarmStarts{0}, alarmEnds{0}, errors{0}, errorClears{0};
    std::atomic<int> lastFrameNo{0}, outOfOrder{0}, badJpeg{0};
    std::atomic<bool> firstWasKey{false};
    std::mutex m;
    std::vector<std::string> statuses;
    BITMAPINFOHEADER video{};
    WAVEFORMATEX wave{};

    bool HasStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : statuses)
            if (t == s) return true;
        return false;
    }

    void Wire(TVideoThread_Base& t, bool mjpeg) {
        t.SetOnVideoSample([this, mjpeg](int i, const uint8_t* d, kv::TDateTime, bool k, int l) {
            if (frames.load() == 0) firstWasKey = k;
            if (i <= lastFrameNo.load()) ++outOfOrder;
            lastFrameNo = i;
            if (k) ++keyFrames;
            if (mjpeg && (l < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[l - 2] != 0xFF || d[l - 1] != 0xD9)) ++badJpeg;
            ++frames;
            return true;
        });
        t.SetOnAudioSample([this](int, const uint8_t*, int) { ++audio; });
        t.SetOnStatusText([this](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            statuses.push_back(s);
        });
        t.SetOnConnected([this](TVideoThread_Base*, const BITMAPINFOHEADER& v, const WAVEFORMATEX& a) {
            {
                std::lock_guard<std::mutex> g(m);
                video = v;
                wave = a;
            }
            ++connected;
            return true;
        });
        t.SetOnDisconnected([this] { ++disconnected; });
        t.SetOnAlarm([this](void*, bool start, int, const TAlarmInfo&, kv::TDateTime) {
            ++(start ? alarmStarts : alarmEnds);
            return true;
        });
        t.SetOnError([this](int) { ++errors; });
        t.SetOnErrorClear([this](int) { ++errorClears; });
    }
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

// A cell that counts what the device shows in it.
class CellView : public TDeviceView {
public:
    void ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format, kv::TDateTime) override {
        if (Data && Len) last = Data[Len - 1];   // touches the whole picture under ASan
        width = Format.biWidth;
        height = Format.biHeight;
        ++frames;
    }
    void PlayAudio(const uint8_t*, size_t, const WAVEFORMATEX&) override { ++audio; }
    void SetStatusText(const std::string&) override {}
    void UpdateView() override {}
    bool IsVideoVisible() const override { return true; }
    bool IsFullScreen() const override { return false; }
    bool IsSelected() const override { return true; }
    std::atomic<int> frames{0}, audio{0}, width{0}, height{0};
    std::atomic<uint8_t> last{0};
};

class FakeAlarmMgr : public TAlarmMgrIntf {
public:
    bool StartAlarm(int Trigger, const TAlarmInfo&, kv::TDateTime) override {
        trigger = Trigger;
        ++starts;
        return true;
    }
    void EndAlarm() override { ++ends; }
    void AlarmTimer(int) override {}
    bool IsAlarming() const override { return false; }
    bool IsSnapshotting() const override { return false; }
    void SetAlarmEnabled(bool) override {}
    bool FindActiveEntry(int, int) override { return true; }
    TRecMgrIntf* GetRecMgr() override { return nullptr; }
    std::atomic<int> starts{0}, ends{0}, trigger{0};
};

// The device factories of these tests, set once per process (threads of earlier devices may still
// read them): every device gets a fake alarm manager, the one made last is LastAlarmMgr().
inline std::atomic<FakeAlarmMgr*>& LastAlarmMgr() {
    static std::atomic<FakeAlarmMgr*> last{nullptr};
    return last;
}
inline void InstallFactories() {
    static std::once_flag once;
    std::call_once(once, [] {
        TDeviceFactories f;
        f.CreateAlarmMgr = [](TRemote_Dev_Base&, const kv::IniFile*) {
            auto a = std::make_unique<FakeAlarmMgr>();
            LastAlarmMgr() = a.get();
            return a;
        };
        f.CreateRecMgr = [](TRemote_Dev_Base& d, const kv::IniFile* ini) { return CreateDeviceRecMgr(d, ini); };
        SetDeviceFactories(f);
    });
}

}  // namespace udptest
