// The MJPEG-over-HTTP stream thread against the simulator's MJPEG camera and against ffmpeg.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "camsim/mjpeg_camera.h"
#include "devices/mjpeg_stream.h"
#include "ext_fixture.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/process.h"
#include "support/restore.h"

using exttest::Recorder;
using exttest::WaitUntil;

namespace {

struct Session : exttest::ThreadSession<TVideoThread_Vilar> {
    Session(const std::string& host, int type, const std::string& user, const std::string& password,
            double rate = 30)
        : ThreadSession([&] { return std::make_shared<TVideoThread_Vilar>(host, type, user, password, true); }, rate) {}
};

struct Camera : exttest::SimCamera<camsim::MjpegCamera, camsim::MjpegCameraConfig> {
    explicit Camera(camsim::MjpegCameraConfig c = {}) : SimCamera(c, "secret") {}
};

}  // namespace

TEST(Vilar, StreamsFromTheSimulatorWithTheSpecifiedRequest) {
    Camera c;
    Session s(c.cam.Address(), 904, "admin", "secret");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5; }, 20000));
    EXPECT_EQ(s.rec.connected.load(), 1);
    EXPECT_EQ(s.rec.video.biWidth, 320);
    EXPECT_EQ(s.rec.video.biHeight, 240);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
    EXPECT_EQ(s.rec.undecodable.load(), 0);
    EXPECT_EQ(s.thread->GetVideoCodec(), 2);
    EXPECT_TRUE(s.rec.HasStatus("IDS_STARTRECV"));
    const auto reqs = c.cam.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0],
              "GET /videostream.cgi?user=admin&pwd=secret HTTP/1.1\r\nConnection: Keep-Alive\r\nHost:\r\n"
              "Authorization: Basic YWRtaW46c2VjcmV0=\r\n\r\n");
    // The rate text comes once a statistics period has passed.
    EXPECT_TRUE(WaitUntil([&] { return s.thread->GetMeasuredFrameRate() > 0; }, 10000));
}

TEST(Vilar, FramingVariantsDeliverEveryPicture) {
    struct Case {
        const char* name;
        bool bare, chunked;
        const char* fault;
    };
    for (const Case k : {Case{"bare", true, false, ""}, Case{"chunked", false, true, ""},
                         Case{"spliteoi", false, false, "spliteoi"}, Case{"twoinone", false, false, "twoinone"},
                         Case{"bare spliteoi", true, false, "spliteoi"}}) {
        camsim::MjpegCameraConfig cfg;
        cfg.bare = k.bare;
        cfg.chunked = k.chunked;
        Camera c(cfg);
        c.cam.Fault(k.fault);
        Session s(c.cam.Address(), 904, "admin", "secret", 0);
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 6; }, 20000)) << k.name;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << k.name;
        EXPECT_EQ(s.rec.undecodable.load(), 0) << k.name;
        // Nothing is lost: once the camera stops sending, every picture it wrote arrives but the
        // last ones a stream without boundaries cannot end before the next picture starts.
        c.cam.Fault("stall");
        EXPECT_TRUE(WaitUntil([&] { return static_cast<uint64_t>(s.rec.frames.load()) + 4 >= c.cam.PicturesSent(); }, 20000))
            << k.name << ": " << s.rec.frames.load() << " of " << c.cam.PicturesSent() << " arrived";
        s.thread->StopVideo();
    }
}

TEST(Vilar, RefusedLoginsShowTheAccessTextAndPause) {
    for (const char* f : {"401a", "401b", "401c", "splithead"}) {
        Camera c;
        c.cam.Fault(f);
        Session s(c.cam.Address(), 904, "admin", "secret");
        ASSERT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_ERR_ACCESSAUTH"); }, 10000)) << f;
        EXPECT_EQ(s.rec.frames.load(), 0) << f;
    }
    // A wrong password against the camera's own check.
    Camera c;
    Session s(c.cam.Address(), 904, "admin", "wrong");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_ERR_ACCESSAUTH"); }, 10000));
    EXPECT_EQ(s.rec.frames.load(), 0);
}

TEST(Vilar, VendorMarkOfType906) {
    exttest::AppDir();
    GOptionIni->WriteString("Vilar", "VendorWords", "acme,other");
    struct Case {
        const char* vendor;
        bool streams;
    };
    for (const Case k : {Case{"acme", true}, Case{"evil", false}, Case{"", false}}) {
        camsim::MjpegCameraConfig cfg;
        cfg.vendor = k.vendor;
        Camera c(cfg);
        Session s(c.cam.Address(), 906, "admin", "secret");
        if (k.streams) {
            EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000)) << k.vendor;
        } else {
            EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_ERR_ILLEGALDEV"); }, 10000)) << k.vendor;
            EXPECT_EQ(s.rec.frames.load(), 0);
        }
    }
    // No words configured: every camera passes.
    GOptionIni->WriteString("Vilar", "VendorWords", "");
    Camera c;
    Session s(c.cam.Address(), 906, "admin", "secret");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
}

TEST(Vilar, AlarmFieldRaisesAlarmsOnlyForOtherValues) {
    struct Case {
        const char* value;
        const char* fault;
        bool alarm;
    };
    for (const Case k : {Case{"111111", "", false}, Case{"000000", "", true}, Case{"111111", "alarmcut", false}}) {
        camsim::MjpegCameraConfig cfg;
        cfg.alarmField = k.value;
        Camera c(cfg);
        c.cam.Fault(k.fault);
        Session s(c.cam.Address(), 904, "admin", "secret", 0);
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5; }, 10000)) << k.value << k.fault;
        if (k.alarm) EXPECT_GT(s.rec.alarms.load(), 0);
        else EXPECT_EQ(s.rec.alarms.load(), 0) << k.fault;
    }
}

TEST(Vilar, FaultyStreamsRecover) {
    for (const char* f : {"huge", "badjpeg", "midpic"}) {
        Camera c;
        c.cam.Fault(f);
        Session s(c.cam.Address(), 904, "admin", "secret", 0);
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 8; }, 30000)) << f;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << f;
        EXPECT_EQ(s.rec.undecodable.load(), 0) << f;
        if (std::string(f) == "midpic") {
            // Cut mid-picture: no data, then straight back (the connection had delivered pictures).
            EXPECT_TRUE(WaitUntil([&] { return c.cam.Connections() >= 2; }, 10000));
            EXPECT_TRUE(s.rec.HasStatus("IDS_NOREMOTEDATA"));
        }
    }
}

// A start marker followed by a run of 0xFF bytes: every byte counts against the picture limit,
// so the session holds at most one picture's worth and streams on after the run.
TEST(Vilar, RunOfMarkerBytesIsBoundedByThePictureLimit) {
    Camera c;
    c.cam.Fault("ffrun");
    Session s(c.cam.Address(), 904, "admin", "secret", 0);
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 8; }, 30000));
    EXPECT_LE(s.thread->LargestPending(), kMjpegPictureLimit);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
}

TEST(Vilar, ServerThatClosesAfterTheHeadIsNotHammered) {
    Camera c;
    c.cam.Fault("closeafterhead");
    Session s(c.cam.Address(), 904, "admin", "secret");
    ASSERT_TRUE(WaitUntil([&] { return c.cam.Connections() >= 3; }, 10000));
    const int n = c.cam.Connections();
    // Each attempt waits the pause (9 steps) first; in the same time a tight loop would make hundreds.
    const auto& t = VilarTimings();
    kvtest::WaitUntil([] { return false; }, t.PauseSteps * t.PauseStepMs * 3);
    EXPECT_LE(c.cam.Connections() - n, 6);
    EXPECT_TRUE(s.rec.HasStatus("IDS_NOREMOTEDATA"));
}

TEST(Vilar, StallingCameraEndsInNoData) {
    Camera c;
    c.cam.Fault("stall");
    Session s(c.cam.Address(), 904, "admin", "secret");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_NOREMOTEDATA"); }, 15000));
    c.cam.Clear();
    EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 15000));
}

TEST(Vilar, StopWhileReadingEndsAtOnce) {
    Camera c;
    c.cam.Fault("stall");
    exttest::ExpectStopWhileReadingEndsAtOnce(
        [&] { return std::make_shared<TVideoThread_Vilar>(c.cam.Address(), 904, "admin", "secret", true); },
        [&] { return c.cam.Connections() >= 1; });
}

TEST(Vilar, ZeroRateIsUnpaced) {
    Camera c;
    Session s(c.cam.Address(), 904, "admin", "secret", 0);
    EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 10000));
}

TEST(Vilar, UnreachableCameraReportsConnectFailure) {
    // A port nobody listens on: bind one, then close it.
    uint16_t port;
    {
        kv::TcpListener l;
        ASSERT_TRUE(l.Listen(0));
        port = l.Port();
    }
    Session s("127.0.0.1:" + std::to_string(port), 904, "admin", "secret");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.CountStatus("IDS_ERR_CONNECT_DEV") >= 2; }, 10000));
}

// ---------------------------------------------------------------------------------------------
// ffmpeg as an independent MJPEG server. It serves one client and must never be probed: the test
// waits for its listening socket in /proc/net/tcp instead.

namespace {

bool Listening(uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X ", port);
    while (std::getline(f, line)) {
        // local_address is the second field; state 0A is LISTEN.
        std::istringstream is(line);
        std::string sl, local, remote, st;
        is >> sl >> local >> remote >> st;
        if ((local + " ").find(want) != std::string::npos && st == "0A") return true;
    }
    return false;
}

struct FfmpegServer {
    // ffmpeg serves one client only: a session that gives up on it and connects again is refused.
    // On a busy machine its first large picture may take longer than the short test read time-out,
    // so the stream thread waits as long as it does for a camera.
    bool shortened = (exttest::AppDir(), true);   // the short timings are set first, once
    kvtest::Restore<kv::Tunable<int>> patientRead{VilarTimings().ReadMs, 20000};
    kvtest::ChildProcess proc;
    uint16_t port = 0;
    bool ok = false;
    FfmpegServer(const std::string& size, int rate, int seconds, int q) {
        port = kvtest::FreeServerPort();
        ok = proc.Start({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                         "testsrc=size=" + size + ":rate=" + std::to_string(rate), "-t", std::to_string(seconds),
                         "-c:v", "mjpeg", "-q:v", std::to_string(q), "-f", "mpjpeg", "-listen", "1",
                         "http://127.0.0.1:" + std::to_string(port) + "/video.cgi"},
                        {}, false) &&
             WaitUntil([&] { return Listening(port); }, 20000);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(VilarFfmpeg, StreamsPicturesAndReportsTheEnd) {
    if (!kvtest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    FfmpegServer f("320x240", 25, 2, 5);
    ASSERT_TRUE(f.ok);
    Session s(f.Address(), 904, "admin", "secret", 10);
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5; }, 20000));
    EXPECT_EQ(s.rec.video.biWidth, 320);
    EXPECT_EQ(s.rec.video.biHeight, 240);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
    EXPECT_EQ(s.rec.undecodable.load(), 0);
    {
        // Requested rate 10 of a 25 fps source: each pause ends 100 ms after the one before, so
        // n pictures after the second span at least n - 1 pauses. A picture that a busy machine
        // delays may be followed by a closer one, so single gaps prove nothing; a busy machine only
        // makes the span longer.
        std::lock_guard<std::mutex> g(s.rec.m);
        const auto& t = s.rec.frameTicks;
        ASSERT_GE(t.size(), 5u);
        EXPECT_GE(t.back() - t[1], (t.size() - 3) * 95u) << t.size() << " pictures";
    }
    // ffmpeg ends with its one client: the next connection is refused.
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_ERR_CONNECT_DEV"); }, 30000));
}

TEST(VilarFfmpeg, LargePicturesSpanningChunksDecode) {
    if (!kvtest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    FfmpegServer f("1920x1080", 5, 3, 1);
    ASSERT_TRUE(f.ok);
    Session s(f.Address(), 904, "admin", "secret", 0);
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 30000));
    EXPECT_EQ(s.rec.video.biWidth, 1920);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
    EXPECT_EQ(s.rec.undecodable.load(), 0);
}

TEST(Vilar, PtzCommandsAreTableUrls) {
    Camera c;
    Session s(c.cam.Address(), 9904, "admin", "secret");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 1; }, 10000));
    EXPECT_EQ(s.thread->PTZ(0, 0, 0, 1, 0, 0, 0, 0), 0);   // "-1": none
    EXPECT_EQ(s.thread->PTZ(0, 0, 0, 2, 0, 0, 0, 0), 0);   // empty: none
    EXPECT_EQ(s.thread->PTZ(0, 0, 0, 7, 0, 0, 0, 0), 0);   // missing: none
    EXPECT_EQ(s.thread->PTZ(0, 0, 0, 0, 0, 0, 0, 0), 1);
    auto has = [&](const std::string& text) {
        for (const auto& r : c.cam.Requests())
            if (r.find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return has("GET /decoder_control.cgi?command=0 "); }, 10000));
    EXPECT_TRUE(has("Authorization: Basic YWRtaW46c2VjcmV0"));
    EXPECT_TRUE(has("GET /video.cgi?user=admin HTTP/1.1"));
}
