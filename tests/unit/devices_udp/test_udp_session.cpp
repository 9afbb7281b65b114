// The own UDP session against the simulator's cameras and relay over loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "codec/jpeg.h"
#include "devices/port_map_keeper.h"
#include "support/port_map_recorder.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/udp_batch.h"
#include "support/datagram_receives.h"
#include "support/restore.h"
#include "udp_fixture.h"

using namespace udptest;

namespace {
int Count(const std::vector<camsim::UdpRequestLog>& log, const std::string& tag, bool* viaRelay = nullptr) {
    int n = 0;
    for (const auto& r : log)
        if (r.tag == tag) {
            ++n;
            if (viaRelay) *viaRelay = r.viaRelay;
        }
    return n;
}
}  // namespace

TEST(UdpSession, LoginLayoutsAndStream) {
    GProxyHost = "";
    struct Case {
        int inf, modeByte, codec;
        int headerMode, videoCodec, audioKind;
        const char* channel;
    } cases[] = {
        {125, 0, 1, 0, 1, 1, ""},
        {156, 0, 1, 0, 1, 1, "Gate"},
        {157, 0, 2, 1, 2, 1, "Gate"},
        {157, 1, 2, 2, 2, 1, "Yard"},
        {8, 0, 2, 1, 2, 2, ""},
        {8, 0, 1, 1, 1, 2, ""},
    };
    for (const auto& c : cases) {
        camsim::UdpCameraConfig cfg;
        cfg.infLength = c.inf;
        cfg.headerModeByte = c.modeByte;
        cfg.codec = c.codec;
        cfg.channelName = c.channel;
        const std::string id = AddCamera(cfg);
        Recorder rec;
        auto t = DirectSession(id, "pw1234", rec, c.codec == 2);
        ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 10; }, 20000)) << c.inf;
        EXPECT_EQ(t->GetHeaderMode(), c.headerMode) << c.inf;
        EXPECT_EQ(t->GetVideoCodec(), c.videoCodec) << c.inf;
        EXPECT_EQ(t->GetAudioKind(), c.audioKind) << c.inf;
        EXPECT_EQ(t->GetDevIPInfo().ChannelName, c.channel) << c.inf;
        EXPECT_TRUE(rec.firstWasKey.load()) << c.inf;
        EXPECT_EQ(rec.outOfOrder.load(), 0) << c.inf;
        EXPECT_EQ(rec.badJpeg.load(), 0) << c.inf;
        {
            std::lock_guard<std::mutex> g(rec.m);
            EXPECT_EQ(rec.video.biWidth, 320) << c.inf;
            EXPECT_EQ(rec.video.biHeight, 240) << c.inf;
            EXPECT_EQ(rec.wave.wFormatTag, c.inf == 8 ? 17 : 0x83) << c.inf;
        }
        EXPECT_TRUE(WaitUntil([&] { return rec.audio.load() > 0; }, 10000)) << c.inf;
        if (c.headerMode == 2) {
            EXPECT_GT(Count(Sim().Requests(id), "NBK"), 0);
        }
        EXPECT_EQ(GVideoQueDepth.load(), c.videoCodec == 2 ? 160 : 60);
        EndSession(t);
        EXPECT_TRUE(WaitUntil([&] { return Sim().Clients(id) == 0; }, 5000)) << "QUT ends the stream";
    }
}

// A camera spreads a large frame over bursts of fragments: the session lets the rest of a frame
// gather after the first burst and takes it in one more receive, not one receive a burst.
TEST(UdpSession, FragmentsOfAFrameAreTakenInFewReceives) {
    GProxyHost = "";
    constexpr int kGatherMs = 50;
    kvtest::Restore gather{UdpSessionTimings().GatherUs, kGatherMs * 1000};
    camsim::UdpCameraConfig cfg;
    cfg.width = 1280;   // a picture of a few bursts of fragments
    cfg.height = 720;
    cfg.fps = 5;        // the frames well apart: each one's receives are its own
    cfg.audio = false;
    const std::string id = AddCamera(cfg);
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 3; }, 20000));
    const uint64_t start = kv::TickCountMs();
    const uint64_t calls0 = kvtest::DatagramReceives("stream");
    const uint64_t datagrams0 = kvtest::DatagramsReceived("stream");
    const int frames0 = rec.frames.load();
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= frames0 + 10; }, 20000));
    const uint64_t calls = kvtest::DatagramReceives("stream") - calls0;
    const uint64_t datagrams = kvtest::DatagramsReceived("stream") - datagrams0;
    const int frames = rec.frames.load() - frames0;
    const uint64_t elapsedMs = kv::TickCountMs() - start;
    EXPECT_GE(double(calls) / frames, 1.0) << "the frames are well apart: each takes a receive of its own";
    // What gathering guarantees however busy the machine (which only makes the camera spread its
    // frames wider and the time longer): a receive that leaves a frame open is followed by a pause,
    // so besides the receives that end a frame or fill their batch, at most one falls in each pause
    // of the time measured. A session that took each burst as it came would need a receive for
    // every few datagrams.
    const uint64_t bound = (frames + 2) + (datagrams / kv::kUdpBatch + 1) + (elapsedMs / kGatherMs + 1);
    EXPECT_LE(calls, bound) << datagrams << " datagrams of " << frames << " frames in " << elapsedMs << " ms";
    EXPECT_EQ(rec.badJpeg.load(), 0);
    EndSession(t);
}

TEST(UdpSession, WrongPasswordEndsTheSessionWithTheCameraText) {
    GProxyHost = "";
    const std::string id = AddCamera({});
    Recorder rec;
    auto t = DirectSession(id, "wrong", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.disconnected.load() == 1; }, 20000));
    EXPECT_TRUE(rec.HasStatus("IDS_ERRTYPE_PWD") || rec.HasStatus("The password is not correct."));
    EXPECT_EQ(rec.frames.load(), 0);
    EXPECT_EQ(Count(Sim().Requests(id), "DAT"), 0);
    EndSession(t);
}

TEST(UdpSession, LossReorderAndDuplicatesRecoverAtTheJitterDepth) {
    GProxyHost = "";
    camsim::UdpCameraConfig cfg;
    cfg.width = 640;
    cfg.height = 480;   // several fragments per frame
    const std::string id = AddCamera(cfg);
    camsim::UdpFaults f;
    f.lossPercent = 2;
    f.reorderWindow = 3;
    f.duplicatePercent = 2;
    Sim().SetFaults(id, f);
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    // Recovering lost fragments is heavy work for a checker-slowed receiver; the frames still come.
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 60; }, kvtest::HeavyWorkBoundMs(60000)));
    EXPECT_TRUE(t->VideoData()->JitterMode());
    EXPECT_EQ(rec.outOfOrder.load(), 0);
    EXPECT_EQ(rec.badJpeg.load(), 0);   // every frame handed on is whole
    const auto log = Sim().Requests(id);
    EXPECT_GT(Count(log, "RFM") + Count(log, "KFM"), 0);
    EndSession(t);
}

TEST(UdpSession, CameraRestartIsFollowed) {
    GProxyHost = "";
    const std::string id = AddCamera({});
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 10; }, 20000));
    Sim().Restart(id);
    // The camera forgot the session: no data, then a new login and the stream again.
    ASSERT_TRUE(WaitUntil([&] { return rec.errors.load() > 0; }, 20000));
    const int before = rec.frames.load();
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= before + 10; }, 30000));
    EXPECT_GE(Count(Sim().Requests(id), "INF"), 2);
    EXPECT_GT(rec.errorClears.load(), 0);
    EndSession(t);
}

namespace {
// A streaming session, and a sender on the same host that is not its camera.
struct StreamAndStranger {
    std::string id;
    Recorder rec;
    std::shared_ptr<TVideoThread> t;
    kv::UdpSocket stranger;
    bool Start() {
        GProxyHost = "";
        id = AddCamera({});
        t = DirectSession(id, "pw1234", rec);
        return WaitUntil([&] { return rec.frames.load() >= 5; }, 20000) && stranger.Bind(kv::kLoopback, 0);
    }
    void Send(const void* Data, size_t Len, int Times) {
        const kv::SockAddr to{kv::kLoopback, t->LocalPort()};
        for (int i = 0; i < Times; ++i) stranger.SendTo(to, Data, Len);
    }
};
}  // namespace

TEST(UdpSession, OnlyTheDeviceEndpointIsHeard) {
    StreamAndStranger s;
    ASSERT_TRUE(s.Start());
    const std::string& id = s.id;
    Recorder& rec = s.rec;
    auto& t = s.t;
    const uint8_t alarm[] = {2, 'A', 'L', 'M', 'S'};
    s.Send(alarm, sizeof alarm, 5);
    ASSERT_TRUE(WaitUntil([&] { return t->ForeignDatagrams() >= 5; }, 10000));
    EXPECT_EQ(rec.alarmStarts.load(), 0);
    // The camera's own notices count, the short "ALM" form included.
    Sim().Alarm(id, true);
    ASSERT_TRUE(WaitUntil([&] { return rec.alarmStarts.load() == 1; }, 10000));
    Sim().SendRaw(id, {2, 'A', 'L', 'M'});
    ASSERT_TRUE(WaitUntil([&] { return rec.alarmEnds.load() == 1; }, 10000));
    EndSession(t);
}

// A stranger's flood of video-looking datagrams lands between the camera's fragments, so many
// receives take both at once: the stranger's are dropped one by one and the camera's frames go on
// whole and in order.
TEST(UdpSession, ForeignVideoFloodAmidTheStreamLeavesItFlowing) {
    StreamAndStranger s;
    ASSERT_TRUE(s.Start());
    Recorder& rec = s.rec;
    auto& t = s.t;
    // Sequence and frame numbers far ahead of the camera's, a key frame: taken as the camera's,
    // they would restart the stream.
    std::vector<uint8_t> fake(1000, 0x5a);
    fake[0] = 0;
    fake[11] = 1;
    const int before = rec.frames.load();
    constexpr int kBursts = 20, kPerBurst = 50;
    for (int b = 0; b < kBursts; ++b) {
        s.Send(fake.data(), fake.size(), kPerBurst);
        ASSERT_TRUE(WaitUntil([&] { return t->ForeignDatagrams() >= static_cast<uint64_t>((b + 1) * kPerBurst); }, 10000));
    }
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= before + 10; }, 20000));
    EXPECT_EQ(rec.outOfOrder.load(), 0);
    EXPECT_EQ(rec.badJpeg.load(), 0);
    EXPECT_EQ(t->VideoData()->Rejected(), 0u);
    EndSession(t);
}

TEST(UdpSession, RelayOnlyCameraStreamsThroughTheRelay) {
    GProxyHost = "127.0.0.1";
    camsim::UdpCameraConfig cfg;
    cfg.relayOnly = true;
    const std::string id = AddCamera(cfg);
    Recorder rec;
    auto t = std::make_shared<TVideoThread>(id, true, 0, 8175, false, 1, "pw1234", "admin", id);
    rec.Wire(*t, true);
    t->StartVideo();
    t->Resume();
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 10; }, 30000));
    EXPECT_TRUE(t->GetDevIPInfo().Relayed);
    bool viaRelay = false;
    EXPECT_GT(Count(Sim().Requests(id), "DAT", &viaRelay), 0);
    EXPECT_TRUE(viaRelay);
    EndSession(t);
    GProxyHost = "";
}

TEST(UdpSession, SixteenStreamsAtOnce) {
    GProxyHost = "";
    std::vector<std::string> ids;
    std::vector<std::unique_ptr<Recorder>> recs;
    std::vector<std::shared_ptr<TVideoThread>> ts;
    for (int i = 0; i < 16; ++i) {
        camsim::UdpCameraConfig cfg;
        cfg.infLength = i % 2 ? 157 : 125;
        cfg.codec = i % 2 ? 2 : 1;
        cfg.headerModeByte = i % 4 == 1;
        ids.push_back(AddCamera(cfg));
        recs.push_back(std::make_unique<Recorder>());
        ts.push_back(DirectSession(ids.back(), "pw1234", *recs.back(), cfg.codec == 2));
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(WaitUntil([&] { return recs[i]->frames.load() >= 25; }, 60000)) << i;
    for (auto& t : ts) EndSession(t);
    for (auto& r : recs) EXPECT_EQ(r->outOfOrder.load(), 0);
}

TEST(UdpSession, StoppedVideoWaitsInsteadOfLoggingInAgain) {
    GProxyHost = "";
    const std::string id = AddCamera({});
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 5; }, 20000));
    t->StopVideo();
    ASSERT_TRUE(WaitUntil([&] { return Sim().Clients(id) == 0; }, 10000));
    const int infs = Count(Sim().Requests(id), "INF");
    // Several receive periods of the session pass without a new login while video is not wanted.
    EXPECT_FALSE(WaitUntil([&] { return Count(Sim().Requests(id), "INF") > infs; }, 1000));
    t->StartVideo();
    const int at = rec.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return rec.frames.load() >= at + 5; }, 20000));
    EXPECT_EQ(Count(Sim().Requests(id), "INF"), infs + 1);
    EndSession(t);
}

TEST(UdpSession, SessionPortIsMappedAndReleased) {
    GProxyHost = "";
    auto keeper = std::make_shared<kvtest::PortMapRecorder>();
    SetPortMapKeeper(keeper);
    const std::string id = AddCamera({});
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 3; }, 20000));
    const std::string port = std::to_string(t->LocalPort());
    EndSession(t);
    ASSERT_TRUE(WaitUntil([&] { return keeper->Count() >= 2; }, 10000));
    SetPortMapKeeper(nullptr);
    EXPECT_EQ(keeper->Calls(), (std::vector<std::string>{"add UDP " + port + " Pelorand Live", "remove UDP " + port}));
}

TEST(UdpSession, LookupReplyFromAnotherPortOfTheRelayHostIsIgnored) {
    AppDir();
    Sim();
    kv::UdpSocket relay, spoof, client;
    ASSERT_TRUE(relay.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(spoof.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(client.Bind(kv::kLoopback, 0));
    GProxyHost = "127.0.0.1";
    const int saved = GOptionIni->ReadInteger("Net", "RelayUdpPort", 30000);
    GOptionIni->WriteInteger("Net", "RelayUdpPort", relay.Port());
    std::thread answer([&] {
        char buf[512];
        kv::SockAddr from;
        if (relay.RecvFrom(buf, sizeof buf, from, 10000) <= 0) return;
        const std::string forged = "GESCAMX\x05" "127.0.0.1\x05" "1\x05" "6.6.6.6\x05\x05" "8168\x05" "1\x05" "0\x05" "905";
        const std::string genuine = "GESCAMX\x05" "127.0.0.1\x05" "1\x05" "7.7.7.7\x05\x05" "8168\x05" "1\x05" "0\x05" "905";
        spoof.SendTo(from, forged.data(), forged.size());
        relay.SendTo(from, genuine.data(), genuine.size());
    });
    TVideoThread t("CAMX", true, 0, 0, false, 1, "pw", "admin", "CAMX");
    TDevIPInfo info;
    EXPECT_TRUE(t.LookupByGES(&client, "CAMX", info, 1));
    EXPECT_EQ(info.WanHost, "7.7.7.7");
    answer.join();
    GOptionIni->WriteInteger("Net", "RelayUdpPort", saved);
    GProxyHost = "";
}

// Counters at their type's maximum: the session streams across the wrap without a stop.
TEST(UdpSession, CountersPastTheirMaximumStreamOn) {
    GProxyHost = "";
    // The program's own time without data before it logs in again: a stall of a busy machine is no
    // stop at the wrap.
    kvtest::Restore receive{UdpSessionTimings().ReceiveMs, TUdpSessionTimings{}.ReceiveMs};
    camsim::UdpCameraConfig cfg;
    cfg.firstSeq = std::numeric_limits<int32_t>::max() - 40;
    cfg.firstFrame = std::numeric_limits<int32_t>::max() - 10;
    const std::string id = AddCamera(cfg);
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 40; }, 30000));
    // Past the wrap the frame numbers are negative: the recorder's order check starts again there.
    EXPECT_LT(rec.lastFrameNo.load(), 0);
    EXPECT_EQ(rec.outOfOrder.load(), 1);
    EXPECT_EQ(Count(Sim().Requests(id), "KFM"), 0);
    // One login that led to the stream: a login request sent again within its wait is no new one.
    EXPECT_EQ(rec.connected.load(), 1);
    EXPECT_EQ(rec.errors.load(), 0);
    EndSession(t);
}

// A burst of datagrams from the camera's address on another port while the session must log in
// again: the stranger's datagrams neither use up the login's receives nor stand before the
// answer, and the session streams again with a few logins, not hundreds.
TEST(UdpSession, ForeignBurstFromTheCameraAddressDoesNotBlockTheLogin) {
    GProxyHost = "";
    const std::string id = AddCamera({});
    Recorder rec;
    auto t = DirectSession(id, "pw1234", rec);
    ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 5; }, 20000));
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
        kv::UdpSocket s;
        if (!s.Bind(kv::kLoopback, 0)) return;
        const kv::SockAddr to{kv::kLoopback, t->LocalPort()};
        const std::string junk(200, '\x07');
        const uint64_t end = kv::TickCountMs() + 4000;   // bounded in time and count
        while (flooding.load() && kv::TickCountMs() < end && sent.load() < 2000000) {
            s.SendTo(to, junk.data(), junk.size());
            sent.fetch_add(1);
        }
    });
    const int infBefore = Count(Sim().Requests(id), "INF");
    Sim().Restart(id);   // the camera forgot the session: it must log in again during the burst
    ASSERT_TRUE(WaitUntil([&] { return rec.errors.load() > 0; }, 20000));
    const int before = rec.frames.load();
    const bool again = WaitUntil([&] { return rec.frames.load() >= before + 10; }, 30000);
    flooding = false;
    flood.join();
    EXPECT_TRUE(again);
    EXPECT_GT(sent.load(), 1000u);
    EXPECT_GT(t->ForeignDatagrams(), 0u);
    EXPECT_LE(Count(Sim().Requests(id), "INF") - infBefore, 6);
    EndSession(t);
}

// The session's error paths against cameras that misbehave at each step.
TEST(UdpSession, ErrorPathsOfLoginStreamRequestAndStream) {
    GProxyHost = "";
    struct Case {
        const char* name;
        int infLength;
        bool answerDat, oversize, end;
        const char* status;      // shown on the way
        bool ends;               // the session gives up (first pass)
    } cases[] = {
        {"login reply one byte short", 124, true, false, false, "IDS_NORESPONSE", true},
        {"login reply one byte long", 126, true, false, false, "IDS_NORESPONSE", true},
        {"stream request refused", 157, false, false, false, "IDS_ERRREQUEST", true},
        {"camera ends the stream", 157, true, false, true, "IDS_NOREMOTEDATA", false},
        {"datagram longer than any reply", 157, true, true, false, "IDS_STARTRECV", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        camsim::UdpCameraConfig cfg;
        cfg.infLength = k.infLength;
        cfg.answerDat = k.answerDat;
        cfg.oversizeBeforeInf = k.oversize;
        const std::string id = AddCamera(cfg);
        Recorder rec;
        auto t = DirectSession(id, "pw1234", rec);
        if (k.ends) {
            ASSERT_TRUE(WaitUntil([&] { return rec.disconnected.load() == 1; }, 20000));
            EXPECT_TRUE(rec.HasStatus(k.status));
            EXPECT_EQ(rec.frames.load(), 0);
            const auto log = Sim().Requests(id);
            // Three logins, each answered at once; two stream requests, each sent twice within its wait.
            if (k.infLength != 157) EXPECT_EQ(Count(log, "INF"), 3);
            else EXPECT_EQ(Count(log, "DAT"), 4);
            // The farewell datagram may still be on its way to the camera when the session ends.
            EXPECT_TRUE(WaitUntil([&] { return Count(Sim().Requests(id), "QUT") >= 1; }, 10000)) << "the camera is told";
        }
        if (k.end) {
            ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 3; }, 20000));
            Sim().SendEnd(id);
            ASSERT_TRUE(WaitUntil([&] { return rec.HasStatus(k.status); }, 20000));
            // The error follows the status text.
            EXPECT_TRUE(WaitUntil([&] { return rec.errors.load() > 0; }, 10000));
            const int at = rec.frames.load();
            EXPECT_TRUE(WaitUntil([&] { return rec.frames.load() >= at + 3; }, 30000)) << "streams again";
        }
        if (k.oversize) {
            ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 3; }, 20000));
            EXPECT_TRUE(rec.HasStatus(k.status));
            const auto log = Sim().Requests(id);
            // The oversized datagram was answered with "QUT" and the login still went through.
            std::vector<std::string> tags;
            for (const auto& r : log) tags.push_back(r.tag);
            const auto inf = std::find(tags.begin(), tags.end(), "INF");
            const auto qut = std::find(inf, tags.end(), "QUT");
            EXPECT_NE(qut, tags.end());
            EXPECT_NE(std::find(qut, tags.end(), "DAT"), tags.end());
            EXPECT_EQ(Count(log, "INF"), 1);
        }
        EndSession(t);
    }
}
