// Packet queues, frame reassembly and packet admission of the own UDP protocol, with synthetic
// packets and a fake session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "camsim/udp_sim.h"
#include "devices/data_que.h"
#include "devices/video_data_thread.h"
#include "platform/clock.h"
#include "support/alloc_probe.h"
#include "udp_fixture.h"
#include "support/restore.h"

namespace {

// One video packet: full header for index 0/1, 17 bytes otherwise.
TPacket Video(int32_t seq, int32_t frameNo, int16_t index, bool key, int payload, int mode = 0, int32_t count = 0,
              double capture = 45000.5, int32_t stamp = 0) {
    const size_t hs = (index == 0 || index == 1) ? (mode == 0 ? 29 : 33) : 17;
    TPacket p(hs + static_cast<size_t>(payload), 0);
    std::memcpy(p.data() + 1, &seq, 4);
    std::memcpy(p.data() + 5, &frameNo, 4);
    std::memcpy(p.data() + 9, &index, 2);
    p[11] = key ? 1 : 0;
    std::memcpy(p.data() + 12, &payload, 4);
    if (hs >= 29) {
        std::memcpy(p.data() + 17, &stamp, 4);
        std::memcpy(p.data() + 21, &capture, 8);
    }
    if (hs == 33) std::memcpy(p.data() + 29, &count, 4);
    for (int i = 0; i < payload; ++i) p[hs + static_cast<size_t>(i)] = static_cast<uint8_t>(seq + i);
    return p;
}

TPacketPtr Ptr(const TPacket& p) { return std::make_unique<TPacket>(p); }

int32_t Key(const TPacket& p) {
    int32_t v;
    std::memcpy(&v, p.data() + 1, 4);
    return v;
}

struct FakeSession : TUdpSessionIntf {
    int level = 0;
    std::vector<std::string> sent;
    std::vector<std::pair<int, bool>> frames;   // frame number, key
    std::vector<double> times;
    std::vector<int> lengths;
    std::mutex m;
    int GetLevel() const override { return level; }
    void SetLevel(int l) override { level = l; }
    bool GetResendEnabled() const override { return resend; }
    bool GetAudioWanted() const override { return true; }
    void SendNoWait(const std::string& t, const std::string& d) override {
        std::lock_guard<std::mutex> g(m);
        sent.push_back(t + d);
    }
    void DataStatusKey(const std::string&) override {}
    void DataStatusPlain(const std::string&) override {}
    void DataRates(double, double) override {}
    void DeliverVideo(int i, const uint8_t*, kv::TDateTime t, bool k, int l) override {
        std::lock_guard<std::mutex> g(m);
        frames.emplace_back(i, k);
        times.push_back(t);
        lengths.push_back(l);
    }
    void DeliverAudio(int i, const uint8_t*, int) override {
        std::lock_guard<std::mutex> g(m);
        audio.emplace_back(i, kv::TickCountMs());
    }
    size_t AudioCount() {
        std::lock_guard<std::mutex> g(m);
        return audio.size();
    }
    std::vector<std::pair<int, uint64_t>> audio;   // sequence, when delivered
    bool resend = true;
};

}  // namespace

TEST(DataQue, KeepsSequenceOrderAndRefusesDuplicates) {
    TVDataQue q;
    for (int32_t k : {5, 7, 6}) EXPECT_TRUE(q.Add(Ptr(Video(k, 1, 0, true, 4))));
    EXPECT_FALSE(q.Add(Ptr(Video(7, 1, 0, true, 4))));   // freed by the queue (ASan checks)
    EXPECT_TRUE(q.Add(Ptr(Video(3, 1, 0, true, 4))));
    std::vector<int32_t> order;
    while (auto p = q.PopFirst()) order.push_back(Key(*p));
    EXPECT_EQ(order, (std::vector<int32_t>{3, 5, 6, 7}));
}

TEST(DataQue, JoinsFragmentsIntoOneFrame) {
    TVDataQue q(0);
    q.Add(Ptr(Video(1, 9, 1, true, 1000)));
    q.Add(Ptr(Video(3, 9, -1, true, 300)));
    EXPECT_EQ(q.GetFrame(false), nullptr);   // fragment 2 missing, nothing removed
    EXPECT_EQ(q.Count(), 2);
    q.Add(Ptr(Video(2, 9, 2, true, 1000)));
    auto f = q.GetFrame(false);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->size(), 2329u);
    int32_t len;
    std::memcpy(&len, f->data() + 12, 4);
    EXPECT_EQ(len, 2300);
    EXPECT_EQ((*f)[29], 1);              // first payload byte of packet 1
    EXPECT_EQ((*f)[29 + 1000], 2);       // first payload byte of packet 2
    EXPECT_EQ((*f)[29 + 2000], 3);       // first payload byte of packet 3
    EXPECT_EQ(q.Count(), 0);
}

TEST(DataQue, BrokenFrameIsDroppedOnlyWhenAsked) {
    TVDataQue q(0);
    q.Add(Ptr(Video(1, 9, 1, true, 10)));
    q.Add(Ptr(Video(3, 9, 3, true, 10)));
    q.Add(Ptr(Video(4, 9, -1, true, 10)));
    EXPECT_EQ(q.GetFrame(false), nullptr);
    EXPECT_EQ(q.Count(), 3);
    EXPECT_EQ(q.GetFrame(true), nullptr);
    EXPECT_EQ(q.Count(), 2);
    EXPECT_EQ(q.GetFrame(true), nullptr);   // the fragments without their start go
    EXPECT_EQ(q.Count(), 0);
}

TEST(DataQue, ReusedBuffersCarryOnlyTheNewFrame) {
    // Frames of changing sizes, each buffer handed back before the next: every frame must be
    // exactly its own header and payloads, whatever a reused buffer held before.
    TVDataQue q(0);
    int32_t seq = 1;
    for (int round = 0; round < 6; ++round) {
        const int payload = round % 2 ? 7 : 40 + round;
        const int32_t frameNo = round + 1;
        const bool whole = round % 3 == 0;
        std::vector<TPacket> sent;
        if (whole) {
            sent.push_back(Video(seq++, frameNo, 0, true, payload));
        } else {
            sent.push_back(Video(seq++, frameNo, 1, true, payload));
            sent.push_back(Video(seq++, frameNo, 2, true, payload + 3));
            sent.push_back(Video(seq++, frameNo, -1, true, payload + 1));
        }
        for (const TPacket& p : sent) q.Add(q.Copy(p.data(), p.size()));
        TPacketPtr f = q.GetFrame(false);
        ASSERT_NE(f, nullptr) << round;
        TPacket expect(sent[0].begin(), sent[0].begin() + 29);
        int32_t total = 0;
        for (size_t i = 0; i < sent.size(); ++i) {
            const size_t head = i == 0 ? 29 : 17;
            expect.insert(expect.end(), sent[i].begin() + static_cast<long>(head), sent[i].end());
            total += static_cast<int32_t>(sent[i].size() - head);
        }
        std::memcpy(expect.data() + 12, &total, 4);
        EXPECT_EQ(*f, expect) << round;
        q.Recycle(std::move(f));
        EXPECT_EQ(q.Count(), 0) << round;
    }
}

TEST(DataQue, FragmentCountDecidesInHeaderModes1And2) {
    for (int mode : {1, 2}) {
        TVDataQue q(mode);
        q.Add(Ptr(Video(1, 4, 1, true, 10, mode, 3)));
        q.Add(Ptr(Video(2, 4, 2, true, 10, mode)));
        EXPECT_EQ(q.GetFrame(false), nullptr) << mode;
        q.Add(Ptr(Video(3, 4, 3, true, 10, mode)));
        auto f = q.GetFrame(false);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_EQ(f->size(), 33u + 30u);
    }
}

TEST(DataQue, MalformedPacketsAreRejected) {
    struct Case {
        const char* name;
        TPacket p;
        int mode;
    };
    TPacket negative = Video(1, 1, 0, true, 10);
    const int32_t neg = -5;
    std::memcpy(negative.data() + 12, &neg, 4);
    TPacket tooLong = Video(1, 1, 0, true, 10);
    const int32_t big = 11;
    std::memcpy(tooLong.data() + 12, &big, 4);
    TPacket shortFirst(18, 0);   // passes the session's minimum, yet a first fragment needs 29 + payload
    shortFirst[9] = 1;
    TPacket zeroCount = Video(1, 1, 1, true, 10, 1, 0);
    TPacket over = Video(1, 1, 0, true, 10);
    const int32_t huge = 2001;
    std::memcpy(over.data() + 12, &huge, 4);
    const Case cases[] = {{"negative length", negative, 0}, {"length past the datagram", tooLong, 0},
                          {"18-byte first fragment", shortFirst, 0}, {"fragment count 0", zeroCount, 1},
                          {"above 2000", over, 0}};
    for (const auto& c : cases) {
        FakeSession s;
        TVideoDataThread t(&s);
        t.SetHeaderMode(c.mode);
        EXPECT_EQ(t.AddPacket(c.p.data(), static_cast<int>(c.p.size())), 0) << c.name;
        EXPECT_EQ(t.QueueCount(), 0) << c.name;
    }
    EXPECT_FALSE(kv::udpwire::ValidAudioPacket(TPacket{1, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 1}.data(), 14));
}

TEST(VideoDataThread, StreamStartsAtAKeyPacketAndGoesStraightThrough) {
    FakeSession s;
    TVideoDataThread t(&s);
    auto p1 = Video(1, 1, 0, false, 8);
    EXPECT_EQ(t.AddPacket(p1.data(), static_cast<int>(p1.size())), 1);   // answered, but ignored
    auto p2 = Video(2, 2, 0, true, 8);
    auto p3 = Video(3, 3, 0, false, 8);
    t.AddPacket(p2.data(), static_cast<int>(p2.size()));
    t.AddPacket(p3.data(), static_cast<int>(p3.size()));
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[0], std::make_pair(2, true));
    EXPECT_EQ(s.frames[1], std::make_pair(3, false));
    EXPECT_FALSE(t.JitterMode());
    // A frame number not above the last delivered one is stale.
    EXPECT_EQ(t.AddPacket(p3.data(), static_cast<int>(p3.size())), 0);
}

TEST(VideoDataThread, GapAsksForResendAndJumpForKeyFrame) {
    struct Case {
        bool resend;
        std::vector<int> seqs;
        std::vector<std::string> sent;
    } cases[] = {
        {true, {10, 11, 14}, {"RFM12;13"}},
        {false, {10, 11, 14}, {}},
        {true, {10, 20}, {"KFM"}},
        {true, {10, 11, 11}, {"KFM"}},
    };
    for (const auto& c : cases) {
        FakeSession s;
        s.resend = c.resend;
        TVideoDataThread t(&s);
        int frame = 100;
        for (int seq : c.seqs) {
            auto p = Video(seq, frame++, 0, true, 8);
            t.AddPacket(p.data(), static_cast<int>(p.size()));
        }
        EXPECT_EQ(s.sent, c.sent);
        EXPECT_TRUE(t.JitterMode());
    }
}

TEST(VideoDataThread, HeavyLossRaisesTheLevel) {
    FakeSession s;
    TVideoDataThread t(&s);
    int seq = 1, frame = 1;
    for (int i = 0; i < 60; ++i) {
        auto p = Video(seq, frame++, 0, true, 8);
        t.AddPacket(p.data(), static_cast<int>(p.size()));
        seq += 3;   // two lost every time
    }
    EXPECT_EQ(s.level, 1);
    EXPECT_EQ(t.RaiseCount(), 1);
}

TEST(VideoDataThread, CaptureTimeOutsideTheRangeBecomesNow) {
    for (double bad : {0.0, std::numeric_limits<double>::quiet_NaN(), 1e7}) {
        FakeSession s;
        TVideoDataThread t(&s);
        auto p = Video(1, 1, 0, true, 8, 0, 0, bad);
        t.AddPacket(p.data(), static_cast<int>(p.size()));
        ASSERT_EQ(s.times.size(), 1u);
        EXPECT_GT(s.times[0], 40000.0) << bad;
        EXPECT_LT(s.times[0], 1e6) << bad;
    }
}

TEST(VideoDataThread, RestartedCameraIsFollowed) {
    FakeSession s;
    TVideoDataThread t(&s);
    int32_t seq = 500;
    for (int f = 300; f < 310; ++f) {
        auto p = Video(seq++, f, 0, f == 300, 8);
        t.AddPacket(p.data(), static_cast<int>(p.size()));
    }
    // Counters from the beginning again, starting on a key frame.
    auto k = Video(1, 1, 0, true, 8);
    t.AddPacket(k.data(), static_cast<int>(k.size()));
    auto n = Video(2, 2, 0, false, 8);
    t.AddPacket(n.data(), static_cast<int>(n.size()));
    ASSERT_GE(s.frames.size(), 12u);
    EXPECT_EQ(s.frames.back().first, 2);
}

TEST(VideoDataThread, JitterBufferPlaysInFrameOrderAtTheDepth) {
    udptest::AppDir();
    kvtest::Restore<std::atomic<int>> depth{GVideoQueDepth, 6};
    FakeSession s;
    TVideoDataThread t(&s);
    // In order at first, then shuffled in pairs: the jitter buffer takes over.
    std::vector<TPacket> ps;
    for (int i = 1; i <= 40; ++i) ps.push_back(Video(i, i, 0, true, 8, 0, 0, 45000.0, i * 40));
    for (size_t i = 4; i + 1 < ps.size(); i += 2) std::swap(ps[i], ps[i + 1]);
    for (auto& p : ps) t.AddPacket(p.data(), static_cast<int>(p.size()));
    EXPECT_TRUE(t.JitterMode());
    ASSERT_TRUE(udptest::WaitUntil([&] {
        std::lock_guard<std::mutex> g(s.m);
        return s.frames.size() >= 15;
    }, 20000));
    std::lock_guard<std::mutex> g(s.m);
    for (size_t i = 1; i < s.frames.size(); ++i) EXPECT_GT(s.frames[i].first, s.frames[i - 1].first);
}

TEST(Packetize, SimulatorPacketsReassembleToTheFrame) {
    for (int mode : {0, 1, 2}) {
        std::vector<uint8_t> frame(4500);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
        int32_t seq = 10;
        auto ps = camsim::UdpSim::Packetize(frame, mode, seq, 3, true, 0, 45000.0);
        ASSERT_EQ(ps.size(), 3u);
        TVDataQue q(mode);
        for (auto it = ps.rbegin(); it != ps.rend(); ++it) q.Add(std::make_unique<TPacket>(*it));
        auto f = q.GetFrame(false);
        ASSERT_NE(f, nullptr);
        const size_t hs = mode == 0 ? 29 : 33;
        EXPECT_EQ(std::vector<uint8_t>(f->begin() + static_cast<long>(hs), f->end()), frame);
    }
}

// An honest camera's counters pass their type's maximum after 2^31 packets and go on from the
// minimum: the stream goes on as before, and gaps and late packets are told apart the same way.
TEST(VideoDataThread, CountersWrapAtTheirTypeMaximum) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        const char* name;
        std::vector<std::pair<int32_t, int32_t>> packets;   // sequence, frame number
        std::vector<std::string> sent;
        size_t frames;
    } cases[] = {
        {"in order across both maxima", {{kMax - 1, kMax - 1}, {kMax, kMax}, {kMin, kMin}, {kMin + 1, kMin + 1}}, {}, 4},
        {"one lost at the wrap", {{kMax - 1, 7}, {kMax, 8}, {kMin + 1, 9}}, {"RFM-2147483648"}, 2},
        {"two lost before the wrap", {{kMax - 3, 7}, {kMin, 8}}, {"RFM2147483645;2147483646;2147483647"}, 1},
        {"a jump across the wrap", {{kMax - 1, 7}, {kMin + 20, 8}}, {"KFM"}, 1},
        {"a repeat at the wrap", {{kMax, 7}, {kMin, 8}, {kMin, 9}}, {"KFM"}, 2},
    };
    for (const auto& c : cases) {
        FakeSession s;
        TVideoDataThread t(&s);
        for (const auto& [seq, frame] : c.packets) {
            auto p = Video(seq, frame, 0, true, 8);
            EXPECT_EQ(t.AddPacket(p.data(), static_cast<int>(p.size())), seq) << c.name;
        }
        EXPECT_EQ(s.sent, c.sent) << c.name;
        EXPECT_EQ(s.frames.size(), c.frames) << c.name;
    }
    {
        // A frame whose fragments straddle the wrap is joined whole.
        TVDataQue q;
        q.SetHeaderMode(0);
        ASSERT_TRUE(q.Add(Ptr(Video(kMin, 5, -1, false, 4))));
        ASSERT_TRUE(q.Add(Ptr(Video(kMax, 5, 1, true, 4))));
        auto f = q.GetFrame(false);
        ASSERT_TRUE(f);
        int32_t len;
        std::memcpy(&len, f->data() + 12, 4);
        EXPECT_EQ(len, 8);
    }
}

namespace {
TPacket Audio(int32_t seq, int32_t stamp) {
    TPacket p(kv::udpwire::kAudioHeader + 4, 0);
    const int32_t len = 4;
    p[0] = 1;
    std::memcpy(p.data() + 1, &seq, 4);
    std::memcpy(p.data() + 5, &stamp, 4);
    std::memcpy(p.data() + 9, &len, 4);
    return p;
}
}  // namespace

// Sound leaves at the pace of its time stamps; a packet waiting for its time does not hold Stop
// back, however far ahead its stamp lies.
TEST(AudioDataThread, PacesByStampAndStopsAtOnceWhileAPacketWaits) {
    struct Restore {
        TUdpDataTimings saved = UdpDataTimings();
        ~Restore() { UdpDataTimings() = saved; }
    } restore;
    TUdpDataTimings& tm = UdpDataTimings();
    tm.MaxPaceWaitMs = 600000;   // a waiting packet would outlast the test
    FakeSession s;
    {
        TAudioDataThread a(&s);
        const TPacket first = Audio(1, 1000), second = Audio(2, 1300), far = Audio(3, 500000);
        a.AddPacket(first.data(), static_cast<int>(first.size()));
        a.AddPacket(second.data(), static_cast<int>(second.size()));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return s.AudioCount() == 2; }, 10000));
        {
            std::lock_guard<std::mutex> g(s.m);
            EXPECT_EQ(s.audio[0].first, 1);
            EXPECT_EQ(s.audio[1].first, 2);
            EXPECT_GE(s.audio[1].second - s.audio[0].second, static_cast<uint64_t>(300 - tm.PaceSlackMs - 1));
        }
        a.AddPacket(far.data(), static_cast<int>(far.size()));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return a.QueueCount() == 0; }, 10000));   // taken, now waiting
        a.Stop();
        EXPECT_TRUE(a.WaitFor(10000));
        EXPECT_EQ(s.AudioCount(), 2u);
    }
}

// A reader that falls behind (a loaded machine runs it late) takes its queue to depths it never
// had. Their buffers are those the queue made at its first packet, or made the first time it went
// as deep: a new depth does not cost an allocation each time it is reached.
TEST(DataQue, AReaderFallingBehindReusesTheQueuesMemory) {
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    struct Case {
        const char* name;
        std::unique_ptr<TDataQue> queue;
        std::function<TPacket(int32_t)> packet;
        std::function<TPacketPtr(TDataQue&)> take;   // what the queue's reader takes
        size_t soon;                                 // a depth soon reached behind
        size_t deep;                                 // one a reader long late reaches
    };
    Case cases[] = {
        {"video", std::make_unique<TVDataQue>(0), [](int32_t n) { return Video(n, n, 0, true, 1400); },
         [](TDataQue& q) { return static_cast<TVDataQue&>(q).GetFrame(false); }, 48, 400},
        {"audio", std::make_unique<TADataQue>(), [](int32_t n) { return Audio(n, n * 40); },
         [](TDataQue& q) { return q.PopFirst(); }, 48, 450},
    };
    for (Case& c : cases) {
        TDataQue& q = *c.queue;
        std::vector<TPacket> packets;
        for (int32_t n = 1; n <= static_cast<int32_t>(2 + 2 * c.soon + 4 * c.deep); ++n) packets.push_back(c.packet(n));
        size_t next = 0;
        bool inOrder = true;
        // The reader takes one packet for every two that arrive until the queue is Depth deep,
        // then catches up.
        auto fallBehind = [&](size_t depth) {
            for (size_t i = 0; i < 2 * depth; ++i) {
                const TPacket& p = packets[next++];
                q.Add(q.Copy(p.data(), p.size()));
                if (i % 2 == 1) {
                    TPacketPtr taken = c.take(q);
                    inOrder = inOrder && taken && Key(*taken) == Key(packets[next - 1 - static_cast<size_t>(q.Count())]);
                    q.Recycle(std::move(taken));
                }
            }
            while (TPacketPtr taken = c.take(q)) q.Recycle(std::move(taken));
        };
        const auto [soon, again] = kvtest::AllocsFallingBehind(fallBehind, 1, c.soon, c.deep);   // 1: the first packet
        EXPECT_TRUE(inOrder) << c.name;
        EXPECT_EQ(q.Count(), 0) << c.name;
        EXPECT_EQ(soon, 0) << c.name << ": a reader " << c.soon << " packets behind";
        EXPECT_EQ(again, 0) << c.name << ": a reader " << c.deep << " packets behind a second time";
    }
}

// A reader run late for most of a second (a loaded machine; a stream of large pictures sends
// hundreds of fragments in that time) stays deeper behind than the buffers a queue keeps for good.
// While it stays there it reuses what it took on the way, not a new buffer for every packet; once
// it caught up, what it took beyond those it keeps is given back.
TEST(DataQue, AReaderLongBehindReusesWhatItTookAndGivesItBackOnceCaughtUp) {
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    TVDataQue q(0);
    const size_t deep = kVideoQuePool.KeepBuffers + kVideoQuePool.KeepBuffers / 2;
    std::vector<TPacket> packets;
    for (int32_t n = 1; n <= static_cast<int32_t>(3 * deep + 1); ++n) packets.push_back(Video(n, n, 0, true, 1400));
    size_t next = 0;
    auto arrive = [&] {
        const TPacket& p = packets[next++];
        q.Add(q.Copy(p.data(), p.size()));
    };
    bool inOrder = true;
    auto take = [&] {
        TPacketPtr f = q.GetFrame(false);
        inOrder = inOrder && f && Key(*f) == Key(packets[next - 1 - static_cast<size_t>(q.Count())]);
        q.Recycle(std::move(f));
    };
    arrive();
    take();   // the queue's first buffers
    const int64_t before = kvtest::AllocProbe::LiveBytes();
    for (size_t i = 0; i < deep; ++i) arrive();   // the reader stalls
    for (size_t i = 0; i < deep; ++i) {           // then keeps pace, that far behind
        arrive();
        take();
    }
    int64_t behind = 0;
    {
        kvtest::AllocProbe probe;
        for (size_t i = 0; i < deep; ++i) {
            arrive();
            take();
        }
        behind = probe.Count();
    }
    while (q.Count() > 0) take();
    const int64_t held = kvtest::AllocProbe::LiveBytes() - before;
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(behind, 0) << "a reader " << deep << " packets behind";
    // At most the buffers it keeps for good, each a fragment's room and its vector.
    const int64_t kept = static_cast<int64_t>(kVideoQuePool.KeepBuffers * (kVideoQuePool.BufferBytes + 64));
    EXPECT_LE(held, kept) << "after it caught up";
}

// A camera may send datagrams of the largest size that announce a tiny payload. The queues keep
// only header and payload of each, so a queue full of them holds what its packet bound allows
// for usual packets, not tens of megabytes.
TEST(DataQue, BytesPastTheAnnouncedPayloadAreNotQueued) {
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    kvtest::Restore<TUdpDataTimings> timings{UdpDataTimings(), UdpDataTimings()};
    UdpDataTimings().MaxPaceWaitMs = 600000;   // the audio thread holds its second packet meanwhile
    constexpr size_t kDatagram = 65507;
    constexpr int kPackets = 400;
    // Each packet's own bytes and the queue's buffer for it: far below a datagram.
    constexpr int64_t kBound = static_cast<int64_t>(kPackets) * 4096;
    FakeSession s;
    auto padded = [](TPacket p) {
        p.resize(kDatagram, 0xEE);
        return p;
    };
    {
        // Fragments of a frame whose last never comes: all stay queued.
        TVideoDataThread t(&s);
        std::vector<TPacket> ps;
        for (int32_t n = 1; n <= kPackets; ++n) ps.push_back(padded(Video(n, 1, static_cast<int16_t>(n), true, 0)));
        const int64_t before = kvtest::AllocProbe::LiveBytes();
        for (const TPacket& p : ps) t.AddPacket(p.data(), static_cast<int>(p.size()));
        const int64_t held = kvtest::AllocProbe::LiveBytes() - before;
        EXPECT_EQ(t.QueueCount(), kPackets);
        EXPECT_LT(held, kBound) << "video";
    }
    {
        TAudioDataThread a(&s);
        std::vector<TPacket> ps;
        for (int32_t n = 1; n <= kPackets + 2; ++n) ps.push_back(padded(Audio(n, n == 1 ? 1000 : 500000 + n)));
        a.AddPacket(ps[0].data(), static_cast<int>(ps[0].size()));
        a.AddPacket(ps[1].data(), static_cast<int>(ps[1].size()));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return s.AudioCount() == 1 && a.QueueCount() == 0; }, 10000));
        const int64_t before = kvtest::AllocProbe::LiveBytes();
        for (size_t i = 2; i < ps.size(); ++i) a.AddPacket(ps[i].data(), static_cast<int>(ps[i].size()));
        const int64_t held = kvtest::AllocProbe::LiveBytes() - before;
        EXPECT_EQ(a.QueueCount(), kPackets);
        EXPECT_LT(held, kBound) << "audio";
        a.Stop();
        EXPECT_TRUE(a.WaitFor(10000));
    }
}
