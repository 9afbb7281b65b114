// The MO_P session against the simulator's MO_P camera: login, stream request, fragments in and
// out of order, copies, lost fragments, clock jumps, audio, alarms, PTZ, talk and foreign senders.
#include <gtest/gtest.h>

#include <memory>

#include "camsim/cam_mop.h"
#include "ext_fixture.h"

using exttest::Recorder;
using exttest::WaitUntil;

namespace {

struct Cam {
    camsim::CamMop cam;
    explicit Cam(camsim::CamMopConfig c = {}) {
        if (c.password.empty()) c.password = "abc123";
        std::string err;
        EXPECT_TRUE(cam.Start(c, &err)) << err;
    }
};

struct Session {
    Recorder rec;
    std::shared_ptr<TVideoThread_608_UDP> thread;
    explicit Session(int port, const std::string& password = "abc123") {
        exttest::AppDir();
        thread = std::make_shared<TVideoThread_608_UDP>("127.0.0.1", port, true, "", "admin", password, true);
        rec.Wire(*thread);
        thread->StartVideo();
        thread->Resume();
    }
    ~Session() {
        thread->StopAndTerminate();
        thread.reset();
    }
};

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
        EXPECT_GE(c.cam.Count(0xFD), 1) << k.fault;   // bye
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
    EXPECT_FALSE(s.thread->TalkOpen());   // answers False, as the protocol has no reply
    std::vector<uint8_t> block(640, 0), odd(700, 0);
    s.thread->SendTalkData(block.data(), 640);
    s.thread->SendTalkData(block.data(), 640);
    s.thread->SendTalkData(odd.data(), 700);
    ASSERT_TRUE(WaitUntil([&] { return c.cam.Count(0x11) >= 2; }, 5000));
    EXPECT_EQ(c.cam.Count(0x0A), 1);
    for (const auto& d : c.cam.Received())
        if (d.cmd == 0x11) {
            EXPECT_EQ(d.body.size(), 181u);
        }
}

TEST(ProtoMop, SilentCameraEndsInNoData) {
    Cam c;
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    c.cam.Fault("silence");
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_NOREMOTEDATA"); }, 10000));
    EXPECT_GT(s.rec.errors.load(), 0);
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
