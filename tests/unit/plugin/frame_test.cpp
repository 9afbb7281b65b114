// The connection object and its session over a stand-in P2P library: every packet and message
// is played by the test, so the exact sizes and orders a real camera never produces are tried.
#include "fake_p2p.h"
#include "media_fixture.h"
#include "plugin/src/dquendal.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects what the connection object reports through its callbacks so each test can compare whole
// sequences. Status keys, formats, alarms and results are kept as strings in events, and samples
// are kept as lengths rather than bytes.
struct Seen {
    std::vector<std::string> events;
    std::vector<int> compressed;          // payload lengths
    int pictures = 0, pictureLen = 0;
    std::vector<int> audio;               // PCM lengths
    std::vector<std::string> sdNames;
    std::vector<std::array<int, 2>> planeStrides;
};

void OnStatus(const char* key, void* u) { static_cast<Seen*>(u)->events.push_back(key); }
void OnFormat(const BITMAPINFOHEADER* f, const WAVEFORMATEX*, void* u)
{
    const int32_t w = f->biWidth, h = f->biHeight;
    static_cast<Seen*>(u)->events.push_back("format " + std::to_string(w) + "x" + std::to_string(h));
}
void OnUnV(const uint8_t*, int32_t len, void* u) { static_cast<Seen*>(u)->compressed.push_back(len); }
void OnPicture(const uint8_t*, int32_t len, void* u)
{
    ++static_cast<Seen*>(u)->pictures;
    static_cast<Seen*>(u)->pictureLen = len;
}
void OnPlanes(const uint8_t*, int32_t yStride, const uint8_t*, const uint8_t*, int32_t uvStride, void* u)
{
    static_cast<Seen*>(u)->planeStrides.push_back({yStride, uvStride});
}
void OnAudio(const uint8_t*, int32_t len, void* u) { static_cast<Seen*>(u)->audio.push_back(len); }
void OnAlarm(int32_t type, const void* info, void* u)
{
    static_cast<Seen*>(u)->events.push_back("alarm " + std::to_string(type) + (info ? " info" : ""));
}
void OnResult(int32_t code, int32_t result, void* u)
{
    static_cast<Seen*>(u)->events.push_back("result " + std::to_string(code) + " " + std::to_string(result));
}
void OnSd(const char* name, const char* folder, int32_t size, int32_t total, int32_t, int32_t, void* u)
{
    static_cast<Seen*>(u)->sdNames.push_back(std::string(name) + "|" + folder + "|" + std::to_string(size) + "|" +
                                             std::to_string(total));
}

// Builds a device packet: a zeroed TDevFrameHead with the given fields followed by the payload.
// lengthDelta makes payloadLen disagree with the bytes that follow; for example, +1 claims 101 for
// 100.
std::vector<uint8_t> Packet(uint8_t type, uint32_t frameNo, uint8_t marker, uint8_t code,
                            const std::vector<uint8_t>& payload, int lengthDelta = 0)
{
    TDevFrameHead h{};
    h.frameType = type;
    h.frameNo = frameNo;
    h.payloadLen = static_cast<uint32_t>(static_cast<int>(payload.size()) + lengthDelta);
    h.codecMarker = marker;
    h.sizeCode = code;
    std::vector<uint8_t> p(sizeof(h));
    std::memcpy(p.data(), &h, sizeof(h));
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// Packs the values in host byte order, four bytes each.
std::vector<uint8_t> I32s(std::initializer_list<int32_t> v)
{
    std::vector<uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.begin(), out.size());
    return out;
}

class FrameHandler : public ::testing::Test {
protected:
    // Reset clears calls and sends left by earlier tests. Every callback is registered before
    // Connect and Start so nothing the session reports is missed.
    void SetUp() override
    {
        fakep2p::Reset();
        q.SetOnStatus(OnStatus, &seen);
        q.SetOnConnected(OnFormat, &seen);
        q.SetOnUnVSample(OnUnV, &seen);
        q.SetOnVSample(OnPicture, &seen);
        q.SetOnASample(OnAudio, &seen);
        q.SetOnAlarm(OnAlarm, &seen);
        q.SetOnGetSetParam(nullptr, nullptr, OnResult, &seen);
        q.PutIP("KVPLUGFAKE0001", "", 80);
        q.PutAuth("admin", "pw");
        q.Connect(1);
        q.Start();
    }
    // A type 0 message with state 2 is what these tests use to mark the session connected.
    void Connected() { fakep2p::Message(0, I32s({2})); }
    void Play(const std::vector<uint8_t>& packet) { fakep2p::Packet(packet); }

    Seen seen;
    // Declared after seen, so it is destroyed first and any callback during its teardown still
    // finds seen alive.
    CDQuendal q;
};

const std::vector<uint8_t> kSome(100, 0x11);

TEST_F(FrameHandler, VideoStartsWithTheStoredStreamOnceConnected)
{
    auto calls = fakep2p::Get().calls;
    // Connect is recorded with the device id and a flags value; no video is requested yet.
    EXPECT_EQ(calls, (std::vector<std::string>{"Connect KVPLUGFAKE0001 29"}));
    Connected();
    // Video starts only once the connected message arrives, not when Start ran in SetUp.
    EXPECT_EQ(fakep2p::Get().calls.back(), "StartVideo 1");
    q.Start();   // already started: nothing more
    EXPECT_EQ(fakep2p::Get().calls.back(), "StartVideo 1");
}

TEST_F(FrameHandler, HolesDropPFramesUntilTheNextKeyFrame)
{
    // (type, number): which reach the host.
    struct Step { uint8_t type; uint32_t no; bool passes; } steps[] = {
        {1, 5, true}, {0, 6, true}, {0, 6, true},   // a repeated number passes
        {0, 8, false}, {0, 9, false},                // a hole: P frames wait for a key frame
        {0, 4, false},                               // older: dropped
        {1, 20, true}, {0, 21, true}, {3, 30, true}, {0, 31, true},
    };
    int expected = 0;
    for (const auto& s : steps) {
        Play(Packet(s.type, s.no, 0x80, 1, kSome));
        if (s.passes) ++expected;
        EXPECT_EQ(static_cast<int>(seen.compressed.size()), expected) << "frame " << s.no;
    }
}

TEST_F(FrameHandler, PacketsWhoseHeaderLiesAreDropped)
{
    // Packets whose header overstates the payload are dropped with no event at all.
    Play(Packet(1, 1, 0x80, 1, kSome, +1));                        // says one byte more than came
    Play(std::vector<uint8_t>(31, 0));                             // shorter than a header
    // 100 - 1000 wraps in the unsigned field to 4294966396.
    Play(Packet(1, 1, 0x80, 1, kSome, -1000));                     // negative as unsigned: huge
    EXPECT_TRUE(seen.compressed.empty());
    EXPECT_TRUE(seen.events.empty());
    // A header claiming 90 of 100 bytes passes exactly 90, ignoring the rest.
    Play(Packet(1, 1, 0x80, 1, kSome, -10));                       // shorter than what came: fine
    ASSERT_EQ(seen.compressed.size(), 1u);
    EXPECT_EQ(seen.compressed[0], 90);
}

TEST_F(FrameHandler, FormatAnnouncedOnceAndAgainOnAChange)
{
    // The format is announced only when the size changes, each time followed by IDS_RECEIVING.
    Play(Packet(1, 1, 0x80, 2, kSome));
    Play(Packet(0, 2, 0x80, 2, kSome));
    Play(Packet(1, 3, 0x7F, 6, kSome));   // table B code 6: the same 1280 x 720
    Play(Packet(1, 4, 0x7F, 0, kSome));   // 640 x 480
    EXPECT_EQ(seen.events, (std::vector<std::string>{"format 1280x720", "IDS_RECEIVING", "format 640x480",
                                                     "IDS_RECEIVING"}));
}

TEST_F(FrameHandler, SizeFromTheSpsAndPFramesBeforeAnyFormat)
{
    const auto units = kvtest::EncodeH264(352, 288, 2);
    // Marker 0x01 with code 0 takes the size from the SPS in a key frame, so a P frame before one
    // is neither announced nor passed on.
    Play(Packet(0, 1, 0x01, 0, units[1]));                          // P frame, no format yet
    EXPECT_TRUE(seen.events.empty());
    Play(Packet(1, 2, 0x01, 0, units[0]));
    Play(Packet(0, 3, 0x01, 0, units[1]));                          // keeps the size
    EXPECT_EQ(seen.events, (std::vector<std::string>{"format 352x288", "IDS_RECEIVING"}));
    // Two of the three packets reach the host.
    EXPECT_EQ(seen.compressed.size(), 2u);
}

TEST_F(FrameHandler, AudioNeedsAFormatAndFitsUnderTwoKilobytes)
{
    Play(Packet(6, 0, 0, 0, std::vector<uint8_t>(256, 0x12)));     // before any picture
    EXPECT_TRUE(seen.audio.empty());
    Play(Packet(1, 1, 0x80, 1, kSome));
    // 2048 bytes are dropped; accepted audio grows fourfold, 2047 to 8188 and 256 to 1024 bytes of
    // PCM.
    for (int len : {2048, 2047, 256}) Play(Packet(6, 0, 0, 0, std::vector<uint8_t>(len, 0x12)));
    Play(Packet(7, 2, 0, 0, kSome));                               // neither audio nor video
    EXPECT_EQ(seen.audio, (std::vector<int>{8188, 1024}));
    // Type 7 does not reach the video callback either.
    EXPECT_EQ(seen.compressed.size(), 1u);
}

TEST_F(FrameHandler, DecodingOffKeepsCompressedFramesOnly)
{
    const auto units = kvtest::EncodeH264(320, 180, 2, 1);   // key frames only
    // Compressed frames always reach the host; pictures arrive only after StartDec.
    Play(Packet(1, 1, 0x80, 1, units[0]));
    EXPECT_EQ(seen.pictures, 0);
    q.StartDec();
    Play(Packet(1, 2, 0x80, 1, units[1]));
    EXPECT_EQ(seen.pictures, 1);
    // A 320 x 180 picture at three bytes per pixel.
    EXPECT_EQ(seen.pictureLen, 320 * 180 * 3);
    EXPECT_EQ(seen.compressed.size(), 2u);
}

TEST_F(FrameHandler, PlanesArePackedToThePictureWidth)
{
    q.SetOnYUVSample(OnPlanes, &seen);
    q.StartDec();
    for (auto size : {std::array<int, 2>{352, 288}, std::array<int, 2>{1280, 720}}) {
        seen.planeStrides.clear();
        const auto units = kvtest::EncodeH264(size[0], size[1], 1);
        Play(Packet(1, 1, 0x01, 0, units[0]));
        ASSERT_EQ(seen.planeStrides.size(), 1u);
        // Strides equal the width and half the width, however the decoder laid out its planes.
        EXPECT_EQ(seen.planeStrides[0], (std::array<int, 2>{size[0], size[0] / 2}));
    }
}

TEST_F(FrameHandler, JpegLargerThanTheFormatIsSkipped)
{
    q.StartDec();
    // Marker 0x7F with code 2 announces 160 x 120, so a JPEG of that size is decoded.
    Play(Packet(3, 1, 0x7F, 2, kvtest::EncodeJpeg(160, 120, false)));
    EXPECT_EQ(seen.pictures, 1);
    Play(Packet(3, 2, 0x7F, 2, kvtest::EncodeJpeg(320, 240, false)));   // announced 160 x 120
    EXPECT_EQ(seen.pictures, 1);
    // Both JPEGs still reach the host compressed.
    EXPECT_EQ(seen.compressed.size(), 2u);
}

TEST_F(FrameHandler, StatusMessagesBecomeKeysAndAlarms)
{
    // States 7, 1, 6 and 4 map to status keys, and 3 and 5 to none. Type 40 raises alarms 1 and 2
    // but not 3. Type 7 reports result code 8192, and type 10241 keeps its own number.
    struct Case { int32_t type; std::vector<uint8_t> payload; std::vector<std::string> events; } cases[] = {
        {0, I32s({7}), {"IDS_ERR_ACCESSAUTH"}},
        {0, I32s({1}), {"IDS_ERR_ILLEGALDEV"}},
        {0, I32s({6}), {"IDS_OFFLINE"}},
        {0, I32s({4}), {"IDS_ERR_CONNECT_DEV"}},
        {0, I32s({3}), {}},
        {0, I32s({5}), {}},
        {0, {4, 0}, {}},                       // too short to hold the state
        {40, I32s({1}), {"alarm 1"}},
        {40, I32s({2}), {"alarm 2"}},
        {40, I32s({3}), {}},
        {40, std::vector<uint8_t>(95, 0), {}},
        {7, {1}, {}},                          // a result needs two bytes
        {7, {1, 0}, {"result 8192 1"}},
        {10241, {0, 0}, {"result 10241 0"}},
    };
    for (const auto& c : cases) {
        seen.events.clear();
        fakep2p::Message(c.type, c.payload);
        EXPECT_EQ(seen.events, c.events) << "type " << c.type << ", " << c.payload.size() << " bytes";
    }
    std::vector<uint8_t> sensor(96, 0);
    // A 96-byte payload carries its event at byte 88; events 1, 2 and 7 raise one alarm each, 3
    // and 0 none.
    for (int32_t event : {1, 2, 7, 3, 0}) {
        seen.events.clear();
        std::memcpy(sensor.data() + 88, &event, 4);
        fakep2p::Message(40, sensor);
        EXPECT_EQ(seen.events.size(), (event == 1 || event == 2 || event == 7) ? 1u : 0u) << event;
    }
}

TEST_F(FrameHandler, ConnectedFlagFollowsTheSession)
{
    EXPECT_FALSE(q.IsNetConnected());
    Connected();
    EXPECT_TRUE(q.IsNetConnected());
    // State 4 clears the flag.
    fakep2p::Message(0, I32s({4}));
    EXPECT_FALSE(q.IsNetConnected());
    Connected();
    q.DisConnect();
    EXPECT_FALSE(q.IsNetConnected());
    const auto calls = fakep2p::Get().calls;
    ASSERT_GE(calls.size(), 3u);
    // DisConnect ends with StopVideo, Close and Destroy in that order.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"StopVideo", "Close", "Destroy"}));
}

TEST_F(FrameHandler, RelayNoticeFollowsEveryFormat)
{
    // After a type 1 message with value 0, every format announcement is followed by alarm 10000
    // before IDS_RECEIVING.
    fakep2p::Message(1, I32s({0}));
    Play(Packet(1, 1, 0x80, 1, kSome));
    Play(Packet(1, 2, 0x80, 2, kSome));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"format 320x180", "alarm 10000", "IDS_RECEIVING",
                                                     "format 1280x720", "alarm 10000", "IDS_RECEIVING"}));
}

TEST_F(FrameHandler, SdListIsBoundedByTheMessage)
{
    TSDFileQuery query{};
    ASSERT_EQ(q.SDSearch(query, OnSd, &seen), 1);
    // Builds a list message: count at byte 0, total at byte 4, and 132-byte records from byte 20.
    // Each record is a 128-byte name then a 4-byte size of 1000 plus its index.
    auto list = [](int32_t n, int32_t total, int records, const std::string& name) {
        std::vector<uint8_t> m(20 + 132 * records, 0);
        std::memcpy(m.data(), &n, 4);
        std::memcpy(m.data() + 4, &total, 4);
        for (int i = 0; i < records; ++i) {
            std::memcpy(m.data() + 20 + 132 * i, name.data(), std::min<size_t>(name.size(), 128));
            const int32_t size = 1000 + i;
            std::memcpy(m.data() + 20 + 132 * i + 128, &size, 4);
        }
        return m;
    };
    fakep2p::Message(23, list(0, 300, 0, ""));
    EXPECT_TRUE(seen.sdNames.empty());
    // A count of 200 with only 10 records present reports just those 10; the folder is the name's
    // first eight characters.
    fakep2p::Message(23, list(200, 300, 10, "20240307140509_010.h264"));
    ASSERT_EQ(seen.sdNames.size(), 10u);
    EXPECT_EQ(seen.sdNames[9], "20240307140509_010.h264|20240307|1009|300");
    seen.sdNames.clear();
    fakep2p::Message(23, list(1, 1, 1, std::string(128, 'n')));
    ASSERT_EQ(seen.sdNames.size(), 1u);
    // A 128-byte name with no terminator is cut to 127 characters.
    EXPECT_EQ(seen.sdNames[0], std::string(127, 'n') + "|nnnnnnnn|1000|1");
    seen.sdNames.clear();
    // A message shorter than its 20-byte head reports nothing.
    fakep2p::Message(23, std::vector<uint8_t>(19, 1));
    EXPECT_TRUE(seen.sdNames.empty());
}

TEST_F(FrameHandler, SessionMessagesForParametersPtzAndSdPlayback)
{
    const char text[100] = "abc";
    // A 100-byte text parameter is sent as message 39 holding only the text before its terminator.
    EXPECT_EQ(q.SetParam(0x2702, reinterpret_cast<const uint8_t*>(text), 100), 0);
    EXPECT_EQ(q.SetParam(0x2002, std::vector<uint8_t>(384, 0).data(), 384), 0);
    EXPECT_EQ(q.GetParam(0x2018), 0);
    EXPECT_EQ(q.GetParam(0x1234), 0);
    q.PTZ(26, 7);
    q.SDSetPos(9);
    EXPECT_EQ(q.SDStart(std::string(128, 'x').c_str(), nullptr, nullptr), 0);
    const auto sent = fakep2p::Get().sent;
    // Seven calls give six messages; the last, type 41, carries SDSetPos's position, so SDStart
    // adds nothing here.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0].type, 39);
    EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(sent[1].type, 10);
    EXPECT_EQ(sent[2].type, 8);
    EXPECT_TRUE(sent[2].data.empty());
    EXPECT_EQ(sent[3].type, 4);
    EXPECT_EQ(sent[4].type, 19);
    ASSERT_EQ(sent[4].data.size(), 40u);
    int32_t block[10];
    std::memcpy(block, sent[4].data.data(), 40);
    // The 40-byte block holds 7 in its fourth to eighth ints and 0xEEEEEEEE in the rest.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(block[i], (i >= 3 && i < 8) ? 7 : static_cast<int32_t>(0xEEEEEEEE)) << i;
    EXPECT_EQ(sent[5].type, 41);
    ASSERT_EQ(sent[5].data.size(), 132u);
    EXPECT_EQ(sent[5].data[0], 0);   // no file started yet: empty name
    int32_t pos;
    // The position sits after the 128-byte name field.
    std::memcpy(&pos, sent[5].data.data() + 128, 4);
    EXPECT_EQ(pos, 9);
}

}  // namespace
