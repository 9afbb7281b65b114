#pragma once
// One program folder per test process with short time-outs, and a recorder of what a stream
// thread of the other camera protocols hands its device.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "devices/video_thread_608.h"
#include "devices/video_thread_608_udp.h"
#include "devices/video_thread_906_udp.h"
#include "devices/video_thread_base.h"
#include "devices/video_thread_vilar.h"
#include "platform/ini_file.h"
#include "platform/socket.h"
#include "support/program_folder.h"
#include "support/stream_recorder.h"
#include "support/stream_timings.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace exttest {

using kvtest::WaitUntil;

inline const std::string& AppDir() {
    static const std::string dir = [] {
        const std::string d = kvtest::MakeProgramFolder("kv-ext");
        {
            // A test type whose PTZ commands are URLs (the shipped MJPEG type has none set).
            kv::IniFile t(d + "DevType.dat");
            t.WriteString("9904", "video", "video.cgi?user=$USERNAME$");
            t.WriteString("9904", "ptz_0", "/decoder_control.cgi?command=0");
            t.WriteString("9904", "ptz_1", "-1");
            t.WriteString("9904", "ptz_2", "");
        }
        kvtest::ShortPictureStreamTimings();
        return d;
    }();
    return dir;
}

// What a stream thread raised; every picture is checked as a whole JPEG that decodes.
struct Recorder : kvtest::StreamRecorder {
    void Wire(TVideoThread_Base& t) { kvtest::StreamRecorder::Wire(t, {true, true}); }
};

// A camera of the simulator on a free loopback port, with DefaultPassword unless Config names one.
template <class Camera, class Config>
struct SimCamera {
    Camera cam;
    explicit SimCamera(Config c = {}, const std::string& DefaultPassword = "abc123") {
        if (c.password.empty()) c.password = DefaultPassword;
        std::string err;
        EXPECT_TRUE(cam.Start(c, &err)) << err;
    }
};

// A stream thread recorded from its first event, started and resumed; stopped at the end. Make
// makes the thread once the program folder exists; a Rate below 0 leaves the thread's own rate.
template <class Thread>
struct ThreadSession {
    Recorder rec;
    std::shared_ptr<Thread> thread;
    template <class Make>
    explicit ThreadSession(Make make, double rate = -1) {
        AppDir();
        thread = make();
        rec.Wire(*thread);
        if (rate >= 0) thread->SetFrameRate(rate);
        thread->StartVideo();
        thread->Resume();
    }
    ~ThreadSession() {
        // The recorder goes with the session: no handler may still be running into it then.
        thread->ClearEvents();
        thread->StopAndTerminate();
        thread.reset();
    }
};

// A thread of one of the UDP picture families straight to a camera at Port; Rate as ThreadSession's.
template <class Thread>
struct DirectSession : ThreadSession<Thread> {
    explicit DirectSession(int port, const std::string& password = "abc123", double rate = -1)
        : ThreadSession<Thread>([&] { return std::make_shared<Thread>("127.0.0.1", port, true, "", "admin", password, true); },
                                rate) {}
};

// Another port of the camera's loopback address that sends one datagram to a session's port every
// few milliseconds until it goes. With Moves, it sends from a new port each time Moves' value
// changes (each login the camera hears, say); its earlier ports stay open and keep listening.
// Heard: every datagram any of its ports received.
struct OtherPortSender {
    std::vector<std::unique_ptr<kv::UdpSocket>> socks;  // sender thread only while it runs
    std::atomic<bool> stop{false};
    std::thread thread;
    mutable std::mutex lock;
    std::vector<std::string> heard;  // under lock
    std::atomic<int> ports{0};
    OtherPortSender(uint16_t To, const std::string& Datagram, std::function<int()> Moves = {})
        : OtherPortSender([To] { return To; }, Datagram, std::move(Moves)) {}
    OtherPortSender(std::function<uint16_t()> To, const std::string& Datagram, std::function<int()> Moves = {}) {
        Open();
        thread = std::thread([this, To, Datagram, Moves] {
            int generation = Moves ? Moves() : 0;
            uint8_t buf[2048];
            while (!stop.load()) {
                if (Moves && Moves() != generation) {
                    generation = Moves();
                    Open();
                }
                const kv::SockAddr to{kv::kLoopback, To()};
                if (to.port != 0) socks.back()->SendTo(to, Datagram.data(), Datagram.size());
                for (auto& s : socks) {
                    kv::SockAddr from;
                    long n;
                    while ((n = s->RecvFrom(buf, sizeof buf, from, 0)) > 0) {
                        std::lock_guard<std::mutex> g(lock);
                        heard.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~OtherPortSender() {
        stop = true;
        thread.join();
    }
    std::vector<std::string> Heard() const {
        std::lock_guard<std::mutex> g(lock);
        return heard;
    }
    // The ports it has sent from.
    int Ports() const { return ports.load(); }

private:
    void Open() {
        socks.push_back(std::make_unique<kv::UdpSocket>());
        EXPECT_TRUE(socks.back()->Bind(kv::kLoopback, 0));
        ports.fetch_add(1);
    }
};

// A thread stopped while it waits inside a read (Connected: the camera holds its connection)
// ends within a second and tells its end once.
template <class Make>
void ExpectStopWhileReadingEndsAtOnce(Make make, const std::function<bool()>& Connected) {
    Recorder rec;
    AppDir();
    auto t = make();
    rec.Wire(*t);
    t->StartVideo();
    t->Resume();
    ASSERT_TRUE(WaitUntil(Connected, 5000));
    t->StopAndTerminate();
    EXPECT_TRUE(t->WaitFor(1000));
    EXPECT_EQ(rec.disconnected.load(), 1);
}

}  // namespace exttest
