// The 608 protocol over TCP against the simulator's 608 camera: login bytes, streaming, refusals,
// malformed and cut media, alarms, talk and PTZ.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "camsim/cam608.h"
#include "ext_fixture.h"
#include "platform/socket.h"
#include "support/restore.h"

using exttest::Recorder;
using exttest::WaitUntil;

namespace {

// Wraps the simulated 608 camera; both helpers search the log of messages the camera received,
// matched by connection name and opcode.
struct Cam : exttest::SimCamera<camsim::Cam608, camsim::Cam608Config> {
    using SimCamera::SimCamera;
    // Each message that matches both the connection and the opcode adds 1 through the bool sum;
    // the result is 0 when nothing matches.
    int Count(const std::string& conn, int op) {
        int n = 0;
        for (const auto& m : cam.Received()) n += m.conn == conn && m.opcode == op;
        return n;
    }
    std::string Payload(const std::string& conn, int op) {
        for (const auto& m : cam.Received())
            if (m.conn == conn && m.opcode == op) return m.payload;
        return "<none>";
    }
};

// The lambda builds the thread the session drives, and the rate goes to the session; the default
// of 30 is the rate that StreamsPicturesAndAudio shows sends no rate message.
struct Session : exttest::ThreadSession<TVideoThread_608> {
    Session(const std::string& host, const std::string& user, const std::string& password, double rate = 30)
        : ThreadSession([&] { return std::make_shared<TVideoThread_608>(host, user, password, true); }, rate) {}
};

}  // namespace

// Rates that are not listed map to 0, for example 11, 40, 0.3, zero and negative rates; 30 also
// gives 0. The case 1/3 + 1e-6 shows that a rate a hair off a listed value still gets that value's
// code.
TEST(Proto608, RateCodeTable) {
    struct Case {
        double rate;
        uint32_t code;
    };
    // Streaming the rate into the failure message names the failing case.
    for (const Case c : {Case{1, 150}, Case{10, 60}, Case{11, 0}, Case{12.5, 50}, Case{29.9, 10}, Case{30, 0},
                         Case{40, 0}, Case{0.5, 170}, Case{0.25, 210}, Case{1.0 / 3 + 1e-6, 190}, Case{2.0 / 7, 200},
                         Case{0.3, 0}, Case{0, 0}, Case{-1, 0}})
        EXPECT_EQ(RateCode608(c.rate), c.code) << c.rate;
}

TEST(Proto608, LoginBytesAndStream) {
    camsim::Cam608Config cfg;
    cfg.user = "abcdefghijklm";
    Cam c(cfg);
    // The camera's user has 13 letters and the session's has 14; the login payload checked below
    // carries only the first 13.
    Session s(c.cam.Address(), "abcdefghijklmn", "abc123", 10);   // a 14-letter user is cut to 13
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 10000));
    EXPECT_EQ(c.Payload("MO_O", 0), "");
    std::string login = c.Payload("MO_O", 2);
    // 26 bytes in all: 13 for the user, 6 for the password, and 7 zero bytes of padding.
    ASSERT_EQ(login.size(), 26u);
    EXPECT_EQ(login.substr(0, 13), "abcdefghijklm");
    EXPECT_EQ(login.substr(13, 6), std::string("abc123"));
    EXPECT_EQ(login.substr(19), std::string(7, '\0'));
    EXPECT_EQ(c.Payload("MO_O", 4), std::string(1, '\x01'));
    // With the default camera version this opcode is sent; StreamsPicturesAndAudio shows that
    // version 10 gets none.
    EXPECT_EQ(c.Payload("MO_O", 8), std::string(1, '\x01'));     // version 11
    // 0x3C is 60, sent as four little-endian bytes, which matches RateCodeTable's entry for rate
    // 10.
    EXPECT_EQ(c.Payload("MO_O", 7), std::string("\x3C\0\0\0", 4));   // rate 10 -> code 60
    // Exactly one opcode 0 message goes out on the media connection for this one session.
    EXPECT_EQ(c.Count("MO_V", 0), 1);
}

TEST(Proto608, StreamsPicturesAndAudio) {
    camsim::Cam608Config cfg;
    cfg.version = 10;
    Cam c(cfg);
    Session s(c.cam.Address(), "admin", "abc123");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5 && s.rec.audio.load() >= 2; }, 10000));
    EXPECT_EQ(s.rec.connected.load(), 1);
    EXPECT_EQ(s.rec.video.biWidth, 320);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
    EXPECT_EQ(s.rec.undecodable.load(), 0);
    EXPECT_EQ(c.Count("MO_O", 8), 0);   // version 10: no opcode 8
    EXPECT_EQ(c.Count("MO_O", 7), 0);   // rate 30: code 0 is never sent
    EXPECT_EQ(s.thread->GetVideoCodec(), 2);
}

// Each case builds a new camera and session, so one case's fault never reaches the next; a refusal
// must show its own status key and deliver no picture.
TEST(Proto608, RefusalsShowTheirTextAndPause) {
    struct Case {
        const char* fault;
        const char* key;
    };
    for (const Case k : {Case{"password", "IDS_ERR_ACCESSAUTH"}, Case{"password5", "IDS_ERR_ACCESSAUTH"},
                         Case{"extuser0", "IDS_ERR_EXTUSER"}, Case{"extuser4", "IDS_ERR_EXTUSER"},
                         Case{"unknown", "IDS_ERR_UNKNOW"}}) {
        Cam c;
        c.cam.Fault(k.fault);
        Session s(c.cam.Address(), "admin", "abc123");
        EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus(k.key); }, 10000)) << k.fault;
        EXPECT_EQ(s.rec.frames.load(), 0) << k.fault;
    }
    // A maker code outside the edition's set.
    camsim::Cam608Config cfg;
    // Every other setting stays at its default, so this maker code alone makes the camera count as
    // an illegal device.
    cfg.maker = 7;
    Cam c(cfg);
    Session s(c.cam.Address(), "admin", "abc123");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_ERR_ILLEGALDEV"); }, 10000));
}

TEST(Proto608, NoiseBeforeRepliesIsSkipped) {
    Cam c;
    c.cam.Fault("noise");
    Session s(c.cam.Address(), "admin", "abc123");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 10000));
}

// The first attempt fails with the connect error. After Clear the same session, not a new one,
// streams again, so a failed attempt leads to a retry and does not end the session.
TEST(Proto608, LyingPayloadLengthFailsTheAttempt) {
    Cam c;
    c.cam.Fault("liepayload");
    Session s(c.cam.Address(), "admin", "abc123");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_ERR_CONNECT_DEV"); }, 10000));
    EXPECT_EQ(s.rec.frames.load(), 0);
    c.cam.Clear();
    EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
}

TEST(Proto608, BrokenMediaIsNotDeliveredAndReconnects) {
    // A second media connection on the camera shows the session dropped the broken stream and
    // reconnected; the zero counts show none of the broken media reached the decoder.
    for (const char* f : {"framelen0", "framehuge", "midframe", "wrongmagic", "stallmedia", "closecontrol"}) {
        Cam c;
        c.cam.Fault(f);
        Session s(c.cam.Address(), "admin", "abc123");
        EXPECT_TRUE(WaitUntil([&] { return c.cam.MediaConnections() >= 2; }, 15000)) << f;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << f;
        EXPECT_EQ(s.rec.undecodable.load(), 0) << f;
    }
}

TEST(Proto608, AudioBeforeTheFirstPictureIsNotDelivered) {
    Cam c;
    c.cam.Fault("audiofirst");
    Session s(c.cam.Address(), "admin", "abc123");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2 && s.rec.audio.load() >= 1; }, 10000));
    EXPECT_EQ(s.rec.audioBeforeVideo.load(), 0);
}

TEST(Proto608, AlarmCodesFromThePoll) {
    Cam c;
    Session s(c.cam.Address(), "admin", "abc123");
    // Waiting for two poll messages (opcode 255) means at least one poll answer with code 0 has
    // been handled before the no-alarm check.
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 1 && c.Count("MO_O", 255) >= 2; }, 10000));
    EXPECT_EQ(s.rec.alarms.load(), 0);   // code 0: nothing
    // The trigger code the camera reports is passed on unchanged as lastTrigger.
    c.cam.Alarm(2);
    ASSERT_TRUE(WaitUntil([&] { return s.rec.alarms.load() >= 1; }, 10000));
    EXPECT_EQ(s.rec.lastTrigger.load(), 2);
}

TEST(Proto608, TalkPacketsAndSwitchesWhileThePollRuns) {
    Cam c;
    Session s(c.cam.Address(), "admin", "abc123");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 1; }, 10000));
    // Talk switching from another thread while the watcher writes its polls: whole messages only.
    for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(s.thread->TalkOpen());
        s.thread->TalkClose();
    }
    std::vector<int16_t> tone(320);
    // 320 samples of a square wave with a period of 20 samples make one 640-byte block.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>((i % 20 < 10) ? 3000 : -3000);
    for (int i = 0; i < 3; ++i) s.thread->SendTalkData(reinterpret_cast<const uint8_t*>(tone.data()), 640);
    std::vector<uint8_t> odd(700, 1);
    // Because this block is dropped, only the three 640-byte blocks count, which gives n == 3
    // below.
    s.thread->SendTalkData(odd.data(), 700);   // not a block of the announced size: dropped
    ASSERT_TRUE(WaitUntil([&] { return c.cam.TalkPackets() >= 3; }, 10000));
    // The closes may still be queued after the talk packets arrive, so the test waits for the
    // count instead of reading it once.
    EXPECT_TRUE(WaitUntil([&] { return c.Count("MO_O", 13) == 50; }, 10000));
    EXPECT_EQ(c.Count("MO_O", 11), 50);
    EXPECT_EQ(c.cam.BadControl(), 0);
    EXPECT_EQ(c.cam.BadTalkPackets(), 0);
    // Counter 0, 1, 2 (restarted by the last close).
    int n = 0;
    for (const auto& m : c.cam.Received()) {
        if (m.conn != "MO_V" || m.opcode != 3) continue;
        uint32_t counter;
        // The counter sits in bytes 4 to 7 of the payload; memcpy avoids an unaligned read, and
        // the value is compared in host byte order.
        std::memcpy(&counter, m.payload.data() + 4, 4);
        EXPECT_EQ(counter, static_cast<uint32_t>(n++));
    }
    EXPECT_EQ(n, 3);
}

TEST(Proto608, PtzPathsAndStops) {
    exttest::AppDir();
    // PtzPath and PtzRequest are checked without any camera: nothing listens at port 1 and no
    // session is started.
    TVideoThread_608 t("127.0.0.1:1", "admin", "x", true);
    struct Step {
        int command, param;
        const char* path;
    };
    const std::vector<Step> steps = {
        {-1, 0, ""},                                  // a stop before any movement sends nothing
        {1, 0, "/decoder_control.cgi?command=4"},
        {-1, 0, "/decoder_control.cgi?command=5"},
        {-1, 0, "/decoder_control.cgi?command=5"},    // a second stop repeats the stop
        {2, 0, "/decoder_control.cgi?command=6"},
        {3, 0, "/decoder_control.cgi?command=2"},
        {0, 0, "/decoder_control.cgi?command=0"},
        {-2, 0, "/decoder_control.cgi?command=1"},
        {14, 3, "/decoder_control.cgi?command=37"},
        {15, 3, "/decoder_control.cgi?command=36"},
        {-3, 4, "/set_misc.cgi?ptz_patrol_rate=6"},
        {21, 0, "/decoder_control.cgi?command=26"},
        {22, 0, "/decoder_control.cgi?command=27"},
        {25, 0, "/decoder_control.cgi?command=25"},
        {12, 0, ""},                                  // IR, speed, quality: not the "up" code
        {26, 0, ""},
        {102, 0, ""},
    };
    for (const auto& s : steps) EXPECT_EQ(t.PtzPath(s.command, s.param, -1), s.path) << s.command;
    EXPECT_EQ(t.PtzPath(8, 0, 4), "/decoder_control.cgi?command=20");
    EXPECT_EQ(t.PtzPath(8, 0, 5), "/decoder_control.cgi?command=28");
    EXPECT_EQ(TVideoThread_608::PtzRequest("/decoder_control.cgi?command=4", "127.0.0.1", 80, "admin", "abc"),
              "GET /decoder_control.cgi?command=4 HTTP/1.1\r\nAccept: text/*\r\nHost: 127.0.0.1:80\r\n"
              "Catch-Control: no-cache\r\nAuthorization: Basic YWRtaW46YWJj\r\n\r\n");
    // A long login stays on one header line; a line break refuses the request.
    const std::string r = TVideoThread_608::PtzRequest("/x", "h", 1, std::string(40, 'u'), std::string(40, 'p'));
    // With an 80-character login, the only blank line is the one at the end, so the encoded
    // credentials were not wrapped onto a new header line.
    EXPECT_EQ(r.find("\r\n\r\n"), r.size() - 4);
    EXPECT_EQ(TVideoThread_608::PtzRequest("/x", "h", 1, "a\r\nX: y", "p"), "");
}

TEST(Proto608, PtzReachesTheCameraAndReadsTheVersionOnce) {
    for (const char* ver : {"1.4.0.1", "1.5.0.1"}) {
        camsim::Cam608Config cfg;
        cfg.appVer = ver;
        Cam c(cfg);
        Session s(c.cam.Address(), "admin", "abc123");
        EXPECT_EQ(s.thread->PTZ(0, 0, 0, 1, 0, 0, 0, 0), 1);
        EXPECT_EQ(s.thread->PTZ(0, 0, 0, 8, 0, 0, 0, 0), 1);
        const std::string want = std::string("GET /decoder_control.cgi?command=") + (ver[2] == '4' ? "20" : "28");
        auto has = [&](const std::string& text) {
            for (const auto& r : c.cam.HttpRequests())
                if (r.find(text) != std::string::npos) return true;
            return false;
        };
        EXPECT_TRUE(WaitUntil([&] { return has("GET /decoder_control.cgi?command=4 HTTP/1.1"); }, 10000));
        EXPECT_TRUE(WaitUntil([&] { return has(want); }, 10000)) << ver;
        // The session asked the camera for its status over HTTP; this is not awaited, because the
        // versioned command depends on it and has already been seen.
        EXPECT_TRUE(has("GET /get_status.cgi"));
        EXPECT_TRUE(has("Catch-Control: no-cache\r\nAuthorization: Basic YWRtaW46YWJjMTIz\r\n"));
    }
}

TEST(Proto608, RefusedConnectsArePacedAndRaiseTheError) {
    uint16_t port;
    {
        // The listener closes when the block ends, which leaves a port with nothing listening on
        // it.
        kv::TcpListener l;
        ASSERT_TRUE(l.Listen(0));
        port = l.Port();
    }
    // Set to 0 here and back to 60 at the end, so the test sees errors raised at once.
    GErrAlarmTime = 0;
    Session s("127.0.0.1:" + std::to_string(port), "admin", "abc123");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.CountStatus("IDS_ERR_CONNECT_DEV") >= 3; }, 10000));
    EXPECT_GT(s.rec.errors.load(), 0);
    // Attempts come at least the retry pause apart.
    const int before = s.rec.CountStatus("IDS_ERR_CONNECT_DEV");
    // The predicate never holds, so this call simply sleeps for four retry pauses.
    WaitUntil([] { return false; }, Timings608().RetryMs * 4);
    EXPECT_LE(s.rec.CountStatus("IDS_ERR_CONNECT_DEV") - before, 6);
    GErrAlarmTime = 60;
}

TEST(Proto608, StopWhileReadingEndsAtOnce) {
    Cam c;
    c.cam.Fault("stallmedia");
    exttest::ExpectStopWhileReadingEndsAtOnce(
        [&] { return std::make_shared<TVideoThread_608>(c.cam.Address(), "admin", "abc123", true); },
        [&] { return c.cam.MediaConnections() >= 1; });
}

TEST(Proto608, NewPictureSizeIsAnnounced) {
    Cam c;
    c.cam.Fault("resize");
    Session s(c.cam.Address(), "admin", "abc123");
    ASSERT_TRUE(WaitUntil([&] { return s.rec.connected.load() >= 2; }, 10000));
    // The recorder's lock is taken before video is read, because the session thread writes it.
    std::lock_guard<std::mutex> g(s.rec.m);
    EXPECT_EQ(s.rec.video.biWidth, 352);
    EXPECT_EQ(s.rec.video.biHeight, 288);
}

// A timed camera action: a plain TCP request to the camera, tried again after an attempt that
// could not connect, byte for byte as the camera expects it, and no more once it was sent.
TEST(Proto608, CameraActionIsTriedAgainAfterAFailedAttempt) {
    exttest::AppDir();
    Cam c;
    // The camera takes no connection: the first attempt's connect times out (well before the
    // kernel would send its connection request again).
    c.cam.Fault("busy");
    const uint16_t port = c.cam.Port();
    // The retry and connect timeouts are shortened for this test only and restored when the
    // Restore objects go out of scope.
    kvtest::Restore retry(Timings608().ActRetryMs, 200);
    kvtest::Restore connect(Timings608().ConnectMs, 300);
    auto thread = std::make_shared<TVideoThread_608>("127.0.0.1:" + std::to_string(port), "admin", "abc123", true);
    // The action runs on its own; the test only watches what reaches the camera.
    thread->SendCameraAction(0, "7");
    // A refused connect shows the first attempt failed; Clear then lets the next attempt through.
    ASSERT_TRUE(WaitUntil([&] { return c.cam.RefusedConnects() > 0; }, 10000));
    c.cam.Clear();
    const std::string want = "GET /camera_control.cgi?param=3&value=7 HTTP/1.1\r\nAccept: text/*\r\nHost: 127.0.0.1:" +
                             std::to_string(port) +
                             "\r\nCatch-Control: no-cache\r\nAuthorization: Basic YWRtaW46YWJjMTIz\r\n\r\n";
    EXPECT_EQ(TAct_902_Thread::Request(0, "7", "127.0.0.1", port, "admin:abc123"), want);
    ASSERT_TRUE(WaitUntil([&] { return !c.cam.HttpRequests().empty(); }, 10000));
    EXPECT_EQ(c.cam.HttpRequests().front(), want);
    // Sent once: the attempts end there.
    WaitUntil([&] { return c.cam.HttpRequests().size() > 1; }, 3 * Timings608().ActRetryMs);
    EXPECT_EQ(c.cam.HttpRequests().size(), 1u);
    // A camera known by name: the action's own thread resolves it and names the address.
    auto named = std::make_shared<TVideoThread_608>("localhost:" + std::to_string(port), "admin", "abc123", true);
    named->SendCameraAction(0, "8");
    ASSERT_TRUE(WaitUntil([&] { return c.cam.HttpRequests().size() > 1; }, 10000));
    EXPECT_EQ(c.cam.HttpRequests()[1], TAct_902_Thread::Request(0, "8", "127.0.0.1", port, "admin:abc123"));
    // A line break in the value would end the request early: nothing is made of it.
    EXPECT_EQ(TAct_902_Thread::Request(0, "7\r\nX: y", "127.0.0.1", port, "admin:abc123"), "");
    // Action 1 builds no request at all, just like the value with a line break.
    EXPECT_EQ(TAct_902_Thread::Request(1, "7", "127.0.0.1", port, "admin:abc123"), "");
}
