// The MO_P session against the simulator's MO_P camera: login, stream request, fragments in and
// out of order, copies, lost fragments, clock jumps, audio, alarms, PTZ, talk and foreign senders.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "camsim/cam906.h"
#include "camsim/cam_mop.h"
#include "camsim/udp_sim.h"
#include "devices/port_map_keeper.h"
#include "ext_fixture.h"
#include "platform/socket.h"
#include "support/port_map_recorder.h"
#include "support/datagram_receives.h"
#include "support/restore.h"

using exttest::Recorder;
using exttest::WaitUntil;

namespace {

using Cam = exttest::SimCamera<camsim::CamMop, camsim::CamMopConfig>;
using Session = exttest::DirectSession<TVideoThread_608_UDP>;

std::string Frag(uint32_t stamp, uint32_t id, int16_t count, int16_t index, const std::string& data) {
    std::string d = "MO_P";
    d += '\x0E';
    d += std::string(4, '\0');
    for (int i = 0; i < 4; ++i) d += static_cast<char>((stamp >> (8 * i)) & 0xFF);
    d += '\0';
    for (int i = 0; i < 4; ++i) d += static_cast<char>((id >> (8 * i)) & 0xFF);
    d += static_cast<char>(count & 0xFF);
    d += static_cast<char>((count >> 8) & 0xFF);
    d += static_cast<char>(index & 0xFF);
    d += static_cast<char>((index >> 8) & 0xFF);
    return d + data;
}

}  // namespace

TEST(ProtoMop, LoginDatagram) {
    const std::string d = TVideoThread_608_UDP::LoginDatagram("abcdefghijklmn", "pw");
    ASSERT_EQ(d.size(), 31u);
    EXPECT_EQ(d.substr(0, 5), std::string("MO_P\0", 5));
    EXPECT_EQ(d.substr(5, 13), "abcdefghijklm");
    EXPECT_EQ(d.substr(18), std::string("pw") + std::string(11, '\0'));
}

TEST(ProtoMop, FramesJoinByIndexAndNeverCorrupt) {
    TMopFrames f;
    std::vector<std::string> out;
    int worse = 0;
    auto run = [&](uint64_t tick) {
        f.Assemble(
            tick, [&](const TMopFrames::Frame& fr) { out.emplace_back(fr.Jpeg.begin(), fr.Jpeg.end()); return true; },
            [](const uint8_t*) {}, [&](bool better) { worse += !better; });
    };
    auto add = [&](const std::string& d) { f.StoreVideo(reinterpret_cast<const uint8_t*>(d.data()), d.size()); };
    add(Frag(0, 1, 3, 0, "a"));
    add(Frag(0, 1, 3, 2, "c"));   // out of order
    add(Frag(0, 1, 3, 1, "b"));
    add(Frag(0, 1, 3, 1, "X"));   // a copy
    run(0);
    ASSERT_EQ(out, std::vector<std::string>{"abc"});
    add(Frag(0, 1, 3, 1, "late"));   // a late copy of a finished frame is forgotten
    add(Frag(0, 2, 0, 0, "zero count"));
    run(0);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(worse, 1);
    EXPECT_EQ(f.Packets(), 0u);
    // A stamp far ahead (a clock jump) is re-based instead of held for good.
    add(Frag(360000, 3, 1, 0, "d"));
    run(0);
    EXPECT_EQ(out.back(), "d");
    // A large picture, of more fragments than may queue behind a frame, still joins whole.
    std::string big;
    for (int i = 0; i < 300; ++i) {
        const std::string part(1, static_cast<char>('A' + i % 26));
        add(Frag(0, 4, 300, static_cast<int16_t>(i), part));
        big += part;
    }
    run(0);
    EXPECT_EQ(out.back(), big);
    // A frame that never completes is given up once more than 200 packets of later frames
    // queue behind it, and the list stays bounded.
    const int worseBefore = worse;
    add(Frag(0, 5, 2, 0, "x"));
    for (int i = 0; i < 250; ++i) add(Frag(0, static_cast<uint32_t>(6 + i), 2, 0, "y"));
    run(0);
    EXPECT_GT(worse, worseBefore);
    EXPECT_LE(f.Packets(), 201u);
    f.Clear();
    // A short datagram is no fragment.
    const std::string s = "MO_P\x0E" + std::string(10, '\0');
    EXPECT_FALSE(f.StoreVideo(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(ProtoMop, LoginStreamAndRequests) {
    Cam c;
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5 && s.rec.audio.load() >= 2; }, 10000));
    EXPECT_EQ(s.rec.connected.load(), 1);
    EXPECT_EQ(s.rec.video.biWidth, 320);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
    EXPECT_EQ(s.rec.undecodable.load(), 0);
    EXPECT_GE(c.cam.Count(0x00), 1);
    EXPECT_GE(c.cam.Count(0x02), 1);
    EXPECT_GE(c.cam.Count(0x06), 1);
    EXPECT_GE(c.cam.Count(0x0F), 1);
    EXPECT_GE(c.cam.Count(0x1C), 5);   // one acknowledgement per fragment
    EXPECT_TRUE(WaitUntil([&] { return c.cam.Count(0xFF) >= 1; }, 5000));   // keep-alive
    EXPECT_TRUE(s.rec.HasStatus("IDS_STARTRECV"));
}

// Fragments taken many at a time are still acknowledged one datagram each, with the frame and
// index of the fragment, in the order the fragments arrived, each fragment once.
TEST(ProtoMop, EveryFragmentIsAcknowledgedInArrivalOrder) {
    struct Case {
        const char* fault;
        std::vector<int> head;   // the indices of a frame's first acknowledgements
    } cases[] = {{"", {0, 1, 2, 3}}, {"reorder", {0, 2, 1, 3}}};
    for (const auto& k : cases) {
        camsim::CamMopConfig cfg;
        cfg.frag = 200;   // many fragments a picture, sent as one burst
        Cam c(cfg);
        c.cam.Fault(k.fault);
        Session s(c.cam.Port());
        std::vector<std::pair<uint32_t, std::vector<int>>> frames;   // acknowledged, by frame
        bool wellFormed = true;
        auto acknowledged = [&] {
            frames.clear();
            for (const auto& d : c.cam.Received()) {
                if (d.cmd != 0x1C) continue;
                wellFormed = wellFormed && d.body.size() == 6u;
                if (d.body.size() != 6u) continue;
                const auto* b = reinterpret_cast<const uint8_t*>(d.body.data());
                const uint32_t id = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
                const int index = b[4] | (b[5] << 8);
                if (frames.empty() || frames.back().first != id) frames.push_back({id, {}});
                frames.back().second.push_back(index);
            }
            return frames.size();
        };
        // What the camera has read of the acknowledgements, not the pictures the session showed: a
        // busy camera reads them later than the session sends them.
        ASSERT_TRUE(WaitUntil([&] { return acknowledged() >= 8; }, 15000)) << k.fault << ": " << frames.size();
        EXPECT_TRUE(wellFormed) << k.fault;
        EXPECT_GE(s.rec.frames.load(), 1) << k.fault;
        // The first frame may have begun before the stream answer, the last may be unfinished.
        for (size_t f = 1; f + 1 < frames.size(); ++f) {
            const auto& indices = frames[f].second;
            EXPECT_EQ(frames[f].first, frames[f - 1].first + 1) << k.fault;
            ASSERT_GT(indices.size(), k.head.size()) << k.fault;
            EXPECT_EQ(std::vector<int>(indices.begin(), indices.begin() + 4), k.head) << k.fault;
            for (size_t i = k.head.size(); i < indices.size(); ++i) EXPECT_EQ(indices[i], int(i)) << k.fault;
        }
    }
}

// A frame whose fragments come spread out is taken in few receives: the rest of it is let gather,
// its fragments still each acknowledged.
TEST(ProtoMop, FragmentsOfAFrameAreTakenInFewReceives) {
    kvtest::Restore gather{TimingsMop().GatherUs, 60000};
    camsim::CamMopConfig cfg;
    cfg.fps = 5;        // the frames well apart: each one's receives are its own
    cfg.audio = false;
    Cam c(cfg);
    c.cam.Fault("slow 1");   // a millisecond before each fragment
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    const uint64_t calls = kvtest::DatagramReceives("stream");
    const int frames = s.rec.frames.load();
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= frames + 4; }, 20000));
    const double perFrame = double(kvtest::DatagramReceives("stream") - calls) / double(s.rec.frames.load() - frames);
    EXPECT_GE(perFrame, 1.0) << "the frames are well apart: each takes a receive of its own";
    EXPECT_LE(perFrame, 3.0);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
}

TEST(ProtoMop, RefusalsShowTheirText) {
    struct Case {
        const char* fault;
        const char* key;
    };
    for (const Case k : {Case{"password", "IDS_ERR_ACCESSAUTH"}, Case{"nostream", "IDS_ERRREQUEST"},
                         Case{"nostream01", "IDS_ERR_EXTUSER"}}) {
        Cam c;
        c.cam.Fault(k.fault);
        Session s(c.cam.Port());
        EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus(k.key); }, 10000)) << k.fault;
        EXPECT_EQ(s.rec.frames.load(), 0) << k.fault;
        EXPECT_TRUE(WaitUntil([&] { return c.cam.Count(0xFD) >= 1; }, 5000)) << k.fault;   // bye
    }
}

TEST(ProtoMop, FaultyFragmentsAreSurvived) {
    for (const char* f : {"dropfrag0", "dropfrag2", "dup", "late", "reorder", "badcount", "shortvideo", "shortaudio",
                          "jump", "spoof"}) {
        Cam c;
        c.cam.Fault(f);
        Session s(c.cam.Port());
        EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 12; }, 15000)) << f;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << f;
        EXPECT_EQ(s.rec.undecodable.load(), 0) << f;
        if (std::string(f) == "spoof") {
            EXPECT_GT(s.thread->Foreign(), 0u);
            EXPECT_EQ(s.rec.alarms.load(), 0);
        }
    }
}

TEST(ProtoMop, MidFrameRestartAndSlowPeerAreSurvived) {
    struct Case {
        const char* fault;
        int frag;
    };
    for (const Case k : {Case{"restart", 1000}, Case{"slow 150", 4000}}) {
        camsim::CamMopConfig cfg;
        cfg.frag = k.frag;
        Cam c(cfg);
        Session s(c.cam.Port());
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000)) << k.fault;
        c.cam.Fault(k.fault);
        const int before = s.rec.frames.load();
        const uint64_t sent = c.cam.FramesSent();
        // Past the restart (or well into the slow fragments), pictures keep coming, all whole.
        EXPECT_TRUE(WaitUntil([&] { return c.cam.FramesSent() >= sent + 4; }, 20000)) << k.fault;
        EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= before + 3; }, 20000)) << k.fault;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << k.fault;
        EXPECT_EQ(s.rec.undecodable.load(), 0) << k.fault;
        EXPECT_FALSE(s.rec.HasStatus("IDS_NOREMOTEDATA")) << k.fault;
    }
}

TEST(ProtoMop, AlarmsPtzAndTalk) {
    Cam c;
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    c.cam.Alarm(1);
    ASSERT_TRUE(WaitUntil([&] { return s.rec.alarms.load() >= 1; }, 5000));
    EXPECT_EQ(s.rec.lastTrigger.load(), 2);
    EXPECT_TRUE(WaitUntil([&] { return c.cam.Count(0x1B) >= 1; }, 5000));
    // Stop before movement: nothing; then 1, stop, stop: 4, 5, 5; commands outside the table: nothing.
    EXPECT_EQ(s.thread->PTZ(0, 0, 0, -1, 0, 0, 0, 0), 1);
    s.thread->PTZ(0, 0, 0, 1, 0, 0, 0, 0);
    s.thread->PTZ(0, 0, 0, -1, 0, 0, 0, 0);
    s.thread->PTZ(0, 0, 0, -1, 0, 0, 0, 0);
    s.thread->PTZ(0, 0, 0, 14, 0, 3, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return c.cam.Count(0x12) >= 3; }, 5000));
    std::string codes;
    for (const auto& d : c.cam.Received())
        if (d.cmd == 0x12) codes += std::to_string(static_cast<int>(static_cast<uint8_t>(d.body[0]))) + ",";
    EXPECT_EQ(codes, "4,5,5,");
}

uint32_t Le32At(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

TEST(ProtoMop, TalkSendsTheNewestWholeBlock) {
    Cam c;
    Session s(c.cam.Port());
    std::vector<uint8_t> block(640, 0), odd(700, 0);
    s.thread->SendTalkData(block.data(), 640);   // before the first frame: nothing
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    EXPECT_FALSE(s.thread->TalkOpen());   // answers False, as the protocol has no reply
    s.thread->SendTalkData(odd.data(), 700);   // not a whole block: nothing
    // A burst much faster than the 10 ms pacing: older blocks not yet sent give way to newer ones.
    constexpr int kBurst = 100;
    for (int i = 0; i < kBurst; ++i) {
        for (size_t k = 0; k < block.size(); k += 2) block[k] = static_cast<uint8_t>(i);
        s.thread->SendTalkData(block.data(), 640);
    }
    const auto last = [&] {
        for (const auto& d : c.cam.Received())
            if (d.cmd == 0x11 && d.body.size() >= 8 && Le32At(d.body, 4) == kBurst - 1) return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(last, 5000));
    EXPECT_EQ(c.cam.Count(0x0A), 1);
    int packets = 0;
    int64_t previous = -1;
    for (const auto& d : c.cam.Received()) {
        if (d.cmd != 0x11) continue;
        ++packets;
        ASSERT_EQ(d.body.size(), 181u);   // 186 bytes with "MO_P" and the command
        const uint32_t counter = Le32At(d.body, 4);
        EXPECT_GT(static_cast<int64_t>(counter), previous);
        EXPECT_EQ(Le32At(d.body, 13), counter);
        EXPECT_EQ(Le32At(d.body, 17), counter);
        EXPECT_EQ(d.body[12], '\0');
        previous = counter;
    }
    EXPECT_LT(packets, kBurst);
}

TEST(ProtoMop, OversizeDatagramWhileWaitingForTheStreamSaysBye) {
    Cam c;
    c.cam.Fault("big");
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 15000));
    // The bye follows the first stream request before any fragment was acknowledged.
    int stream = -1, bye = -1, ack = -1, i = 0;
    for (const auto& d : c.cam.Received()) {
        if (d.cmd == 0x02 && stream < 0) stream = i;
        if (d.cmd == 0xFD && bye < 0) bye = i;
        if (d.cmd == 0x1C && ack < 0) ack = i;
        ++i;
    }
    ASSERT_GE(stream, 0);
    EXPECT_GT(bye, stream);
    EXPECT_TRUE(ack < 0 || bye < ack);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
}

TEST(ProtoMop, RelayRecords) {
    const std::string r = MopRelayRequest("ABCDEF");
    ASSERT_EQ(r.size(), 43u);
    EXPECT_EQ(r.substr(0, 11), "MO_PrABCDEF");
    EXPECT_EQ(r.substr(11, 24), std::string(24, '\0'));
    EXPECT_EQ(r.substr(35), std::string("\x01\0\0\0\x01\0\0\0", 8));
    EXPECT_EQ(MopRelayRequest(std::string(40, 'x')).substr(5, 30), std::string(30, 'x'));
    std::string d;
    AppendMopRelayed(d, kv::SockAddr{0xC0A80102u, 60010}, "MO_P\x02");
    EXPECT_EQ(d, std::string("REQ\xC0\xA8\x01\x02\x6A\xEAMO_P\x02", 14));
}

TEST(ProtoMop, SilentCameraEndsInNoData) {
    Cam c;
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    c.cam.Fault("silence");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_NOREMOTEDATA"); }, 10000));
    // The video error is raised right after the text, on the stream thread.
    EXPECT_TRUE(WaitUntil([&] { return s.rec.errors.load() > 0; }, 5000));
    c.cam.Clear();
    const int before = c.cam.Count(0x00);
    EXPECT_TRUE(WaitUntil([&] { return c.cam.Count(0x00) > before; }, 10000));   // logs in again
}

TEST(ProtoMop, StopWhilePacketsArriveIsClean) {
    Cam c;
    for (int i = 0; i < 10; ++i) {
        Session s(c.cam.Port());
        WaitUntil([&] { return s.rec.frames.load() >= 1; }, 5000);
    }
    SUCCEED();
}

TEST(ProtoMop, CameraOnlyTheRelayReachesStreamsThroughIt) {
    exttest::AppDir();
    camsim::UdpSim relay;
    ASSERT_TRUE(relay.Start());
    camsim::CamMopConfig cfg;
    cfg.onlyFromPort = relay.RelayPort();
    Cam c(cfg);
    // The lookup answers relay mode and no LAN address for this ID.
    ASSERT_TRUE(relay.AddForeignCamera("MOPRELAY1", "902", c.cam.Port(), true));
    GProxyHost = "127.0.0.1";
    const int saved = GOptionIni->ReadInteger("Net", "RelayUdpPort", 30000);
    GOptionIni->WriteInteger("Net", "RelayUdpPort", relay.RelayPort());
    {
        Recorder rec;
        auto t = std::make_shared<TVideoThread_608_UDP>("MOPRELAY1", 0, false, "MOPRELAY1", "admin", "abc123", true);
        rec.Wire(*t);
        t->StartVideo();
        t->Resume();
        EXPECT_TRUE(WaitUntil([&] { return rec.frames.load() >= 5; }, 15000));
        EXPECT_TRUE(t->Relayed());
        EXPECT_EQ(rec.badJpeg.load(), 0);
        EXPECT_GT(c.cam.Blocked(), 0u);   // the login datagrams sent straight never got there
        const auto log = relay.RelayLog();
        for (const char* tag : {"GES", "MO_", "REQ"})
            EXPECT_NE(std::find(log.begin(), log.end(), tag), log.end()) << tag;
        t->PTZ(0, 0, 0, 1, 0, 0, 0, 0);
        EXPECT_TRUE(WaitUntil([&] { return c.cam.Count(0x12) >= 1; }, 5000));
        t->StopAndTerminate();
    }
    GOptionIni->WriteInteger("Net", "RelayUdpPort", saved);
    GProxyHost = "";
}

// Both picture-over-UDP sessions ask the router for their local port as the own protocol's
// session does, and give it back when they end.
TEST(ProtoMop, PictureSessionsMapTheirPort) {
    for (const char* family : {"MO_P", "906"}) {
        auto keeper = std::make_shared<kvtest::PortMapRecorder>();
        SetPortMapKeeper(keeper);
        camsim::CamMop mop;
        camsim::Cam906 cam906;
        camsim::CamMopConfig mc;
        mc.password = "abc123";
        camsim::Cam906Config c9;
        c9.password = "abc123";
        const bool isMop = std::string(family) == "MO_P";
        ASSERT_TRUE(isMop ? mop.Start(mc) : cam906.Start(c9));
        exttest::AppDir();
        std::shared_ptr<TVideoThread_UdpPicture> t;
        if (isMop)
            t = std::make_shared<TVideoThread_608_UDP>("127.0.0.1", mop.Port(), true, "", "admin", "abc123", true);
        else
            t = std::make_shared<TVideoThread_906_UDP>("127.0.0.1", cam906.Port(), true, "", "admin", "abc123", true);
        Recorder rec;
        rec.Wire(*t);
        t->StartVideo();
        t->Resume();
        ASSERT_TRUE(WaitUntil([&] { return rec.frames.load() >= 2; }, 20000)) << family;
        const std::string port = std::to_string(t->LocalPort());
        t->StopAndTerminate();
        t->WaitFor(20000);
        t.reset();
        SetPortMapKeeper(nullptr);
        EXPECT_EQ(keeper->Calls(), (std::vector<std::string>{"add UDP " + port + " Pelorand Live", "remove UDP " + port}))
            << family;
    }
}

// Edition 105 flags a refused stream on the first pass and goes on into the stream; the other
// editions show the refusal and wait for the next pass.
TEST(ProtoMop, RefusedFirstPassGoesOnInEdition105) {
    struct Case {
        int edition;
        bool goesOn;
    } cases[] = {{105, true}, {0, false}};
    for (const auto& k : cases) {
        kvtest::Restore<std::atomic<int>> edition(GVerType, k.edition);
        Cam c;
        c.cam.Fault("nostream");
        Session s(c.cam.Port());
        ASSERT_TRUE(WaitUntil([&] { return c.cam.Count(0x04) >= 1; }, 10000)) << k.edition;
        // The level request opens the stream's receive loop.
        EXPECT_EQ(WaitUntil([&] { return s.rec.HasStatus("IDS_STARTRECV"); }, k.goesOn ? 5000 : 500), k.goesOn)
            << k.edition;
        EXPECT_EQ(s.rec.errors.load() > 0, k.goesOn) << k.edition;
        EXPECT_EQ(s.rec.HasStatus("IDS_ERRREQUEST"), !k.goesOn) << k.edition;
        // Once the camera streams, so does the session.
        c.cam.Clear();
        EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 20000)) << k.edition;
    }
}

// Rounds 5 and 6 also send the login to the ports around the camera's, 30 ms apart.
TEST(ProtoMop, PortSweepIsSpacedOut) {
    exttest::AppDir();
    // Eleven consecutive loopback ports: the camera's in the middle, silent.
    std::vector<std::unique_ptr<kv::UdpSocket>> socks;
    uint16_t base = 0;
    for (uint16_t tryBase = 41000; tryBase < 60000 && socks.size() < 11; tryBase += 11) {
        socks.clear();
        for (uint16_t p = tryBase; p < tryBase + 11; ++p) {
            auto s = std::make_unique<kv::UdpSocket>();
            if (!s->Bind(kv::kLoopback, p)) break;
            socks.push_back(std::move(s));
        }
        base = tryBase;
    }
    ASSERT_EQ(socks.size(), 11u);
    // The kernel stamps each arrival, so the gaps do not depend on when a reading thread ran.
    for (auto& sk : socks) {
        int on = 1;
        ASSERT_EQ(setsockopt(sk->Fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    }
    kvtest::Restore rounds(TimingsMop().LoginRounds, 5);
    {
        Session s(base + 5);
        // Round 5's sweep goes from the highest port down; each socket keeps its first arrival.
        std::vector<int64_t> at(11, 0);   // ns
        const uint64_t end = kv::TickCountMs() + 20000;
        auto missing = [&] {
            for (size_t i = 0; i < 11; ++i)
                if (i != 5 && at[i] == 0) return true;
            return false;
        };
        while (missing() && kv::TickCountMs() < end) {
            std::vector<pollfd> fds;
            for (size_t i = 0; i < 11; ++i) fds.push_back({socks[i]->Fd(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 0; i < 11; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                char buf[64];
                alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
                iovec io{buf, sizeof buf};
                msghdr msg{};
                msg.msg_iov = &io;
                msg.msg_iovlen = 1;
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                if (recvmsg(socks[i]->Fd(), &msg, MSG_DONTWAIT) != 31 || i == 5 || at[i] != 0) continue;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    at[i] = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
        }
        ASSERT_FALSE(missing());
        constexpr int64_t kGap = 25 * 1000000;
        EXPECT_GE(at[4] - at[6], 2 * kGap);
        for (size_t i = 10; i > 6; --i) EXPECT_GE(at[i - 1] - at[i], kGap) << i;
        for (size_t i = 4; i > 0; --i) EXPECT_GE(at[i - 1] - at[i], kGap) << i;
    }
}

// The endpoint that answers the login is the camera until the next login, as a router may map
// another port. Another port of the camera's address that answers the first login just before the
// camera: the answer from the port the login went to wins and the stream comes without a refusal;
// where the camera itself answers from another port the stray one may be taken, and the next
// login asks the camera's own port again.
TEST(ProtoMop, AStrayLoginAnswerCostsOneConnectionAtMost) {
    struct Case {
        bool answerFromSecond;
        bool stray;
        bool lossless;
    };
    for (const Case k : {Case{true, false, true}, Case{false, true, true}, Case{true, true, false}}) {
        const std::string name =
            std::string(k.answerFromSecond ? "second port" : "own port") + (k.stray ? ", stray" : "");
        camsim::CamMopConfig cfg;
        cfg.answerFromSecond = k.answerFromSecond;
        Cam c(cfg);
        if (k.stray) c.cam.Fault("stray");
        Session s(c.cam.Port());
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 60000)) << name;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << name;
        // A stream request sent to the stray port goes unanswered (or meets a late login answer)
        // and shows as a refusal.
        const bool refused = s.rec.HasStatus("IDS_ERRREQUEST") || s.rec.HasStatus("IDS_ERR_EXTUSER");
        EXPECT_EQ(refused, !k.lossless) << name;
        if (k.lossless) {
            EXPECT_EQ(s.rec.errors.load(), 0) << name;
        }
    }
}

// Once a login is answered, only the endpoint that answered is the camera. A camera gone silent
// meets alarm notices from another port of its address: they raise no alarm and keep no stream
// alive, so the session ends in no-data, the notices counted as foreign.
TEST(ProtoMop, AnotherPortOfTheCameraIsForeignOnceLoggedIn) {
    Cam c;
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    c.cam.Fault("silence");
    exttest::OtherPortSender other(s.thread->LocalPort(), std::string("MO_P\x1A\x01\x00", 7));
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_NOREMOTEDATA") && s.rec.errors.load() > 0; }, 30000));
    EXPECT_EQ(s.rec.alarms.load(), 0);
    EXPECT_GT(s.thread->Foreign(), 0u);
}

// Other ports of the camera's address answer every login at once, the camera only after the grace
// an answer from another port waits, and those ports serve nothing: the simulator's own liar port,
// with another one on a fixed port or one that moves to a new port at each login. The first taken
// delivers nothing, and the next login takes only the camera's own answer: the camera streams
// after one reconnect. The login, which carries the user and password in clear, never goes to any
// of those ports.
TEST(ProtoMop, OtherPortsThatAnswerEveryLoginFirstCostOneConnection) {
    // The camera's answers come after the grace and before the line has been quiet for a wait, so
    // the ones to a connection's login end with that connection and never answer the next login.
    exttest::AppDir();
    kvtest::Restore grace{TimingsMop().LoginGraceMs, 200};
    kvtest::Restore wait{TimingsMop().WaitReceiveMs, 500};
    kvtest::Restore step{TimingsMop().PauseStepMs, 100};
    enum class Other { None, Fixed, Moving };
    for (Other other : {Other::None, Other::Fixed, Other::Moving}) {
        const int row = static_cast<int>(other);
        Cam c;
        c.cam.Fault("liar 400");
        Session s(c.cam.Port());
        std::unique_ptr<exttest::OtherPortSender> liar;
        if (other != Other::None) {
            std::function<int()> moves;
            if (other == Other::Moving) moves = [&c] { return c.cam.Count(0x00); };
            liar = std::make_unique<exttest::OtherPortSender>([&s] { return s.thread->LocalPort(); },
                                                              std::string("MO_P\x01\x00\x00", 7), moves);
        }
        // Two logins and a stream request left unanswered for all its waits come first.
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 120000)) << row;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << row;
        if (other == Other::Moving) EXPECT_GE(liar->Ports(), 2) << "it moved at the second login";
        std::vector<std::string> heard = c.cam.StrayHeard();
        if (liar) {
            const auto more = liar->Heard();
            heard.insert(heard.end(), more.begin(), more.end());
        }
        for (const std::string& d : heard) EXPECT_EQ(d.find("abc123"), std::string::npos) << row << " " << d.size();
    }
}
