#pragma once
// One program folder per test process with short time-outs, and a recorder of what a stream
// thread of the other camera protocols hands its device.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "devices/video_thread_base.h"
#include "devices/video_thread_608.h"
#include "devices/video_thread_906_udp.h"
#include "devices/video_thread_608_udp.h"
#include "devices/video_thread_vilar.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace exttest {

using kvtest::WaitUntil;

inline const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeTempDir("kv-ext");
        kvtest::CopyFile(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", d + "DevType.dat");
        {
            // A test type whose PTZ commands are URLs (the shipped MJPEG type has none set).
            kv::IniFile t(d + "DevType.dat");
            t.WriteString("9904", "video", "video.cgi?user=$USERNAME$");
            t.WriteString("9904", "ptz_0", "/decoder_control.cgi?command=0");
            t.WriteString("9904", "ptz_1", "-1");
            t.WriteString("9904", "ptz_2", "");
        }
        setenv("HOME", d.c_str(), 1);
        InitProgramPaths(d, "Korvelin2");
        OpenOptionIni();
        GOptionIni->WriteString("DataFolder", "1", d + "data/");
        auto& v = VilarTimings();
        v.ConnectMs = 2000;
        v.ReadMs = 1500;
        v.PauseStepMs = 30;
        v.IdleStepMs = 10;
        v.StatisticsMs = 300;
        auto& t = Timings608();
        t.ConnectMs = 2000;
        t.ReadMs = 1500;
        t.FatalStepMs = 20;
        t.RetryMs = 50;
        t.WatcherErrorMs = 20;
        t.IdleStepMs = 10;
        t.StatisticsMs = 300;
        t.VersionReadMs = 5000;
        auto& u = Timings906();
        u.ReceiveMs = 100;
        u.LoginRounds = 3;
        u.PauseStepMs = 20;
        u.IdleStepMs = 10;
        u.MissSleepMs = 1;
        u.StatisticsMs = 300;
        auto& m = TimingsMop();
        m.RequestPauseMs = 0;
        m.WaitReceiveMs = 50;
        m.ReceiveMs = 100;
        m.LoginRounds = 3;
        m.PauseStepMs = 20;
        m.IdleStepMs = 10;
        m.StatisticsMs = 300;
        m.KeepAliveMs = 200;
        return d;
    }();
    return dir;
}

// What a stream thread raised.
struct Recorder {
    std::atomic<int> frames{0}, connected{0}, disconnected{0}, alarms{0}, badJpeg{0}, undecodable{0}, audio{0},
        audioBeforeVideo{0}, lastTrigger{0}, errors{0};
    std::mutex m;
    std::vector<std::string> statuses;
    std::vector<uint64_t> frameTicks;
    BITMAPINFOHEADER video{};

    bool HasStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : statuses)
            if (t == s) return true;
        return false;
    }
    int CountStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& t : statuses) n += t == s;
        return n;
    }

    void Wire(TVideoThread_Base& t) {
        t.SetOnVideoSample([this](int, const uint8_t* d, kv::TDateTime, bool, int l) {
            if (l < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[l - 2] != 0xFF || d[l - 1] != 0xD9) ++badJpeg;
            std::vector<uint8_t> bgr;
            kv::BitmapInfoHeader f{};
            if (!kv::DecodeJpegToBgr(d, static_cast<size_t>(l), bgr, f)) ++undecodable;
            {
                std::lock_guard<std::mutex> g(m);
                frameTicks.push_back(kv::TickCountMs());
            }
            ++frames;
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
            if (frames.load() == 0) ++audioBeforeVideo;
            if (l > 0) ++audio;
        });
        t.SetOnError([this](int) { ++errors; });
        t.SetOnAlarm([this](void*, bool, int trigger, const TAlarmInfo&, kv::TDateTime) {
            lastTrigger = trigger;
            ++alarms;
            return true;
        });
    }
};

}  // namespace exttest
