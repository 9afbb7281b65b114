// IPx devices made by CreateDevice, streaming from the simulator's UDP cameras through the ID
// dispatcher into a cell, raising alarms, and recording files that ffprobe reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "codec/avi_reader2.h"
#include "codec/dib.h"
#include "codec/yuv_picture.h"
#include "core/encodings.h"
#include "devices/device_services.h"
#include "devices/device_view.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_ipx.h"
#include "devices/video_thread_ipx.h"
#include "platform/clock.h"
#include "support/process.h"
#include "support/stored_device.h"
#include "udp_fixture.h"

using namespace udptest;

namespace {

struct Made {
    std::shared_ptr<TRemote_Dev_Base> dev;
    FakeAlarmMgr* alarms = nullptr;
};

// A stored IPx device of type 905 addressed by the camera's ID, looked up by "GES" (TCPMode 1) or
// first over HTTP (TCPMode 2, the default).
Made MakeDevice(const std::string& id, const std::string& password, bool lmd = false, int tcpMode = 1) {
    AppDir();
    Sim();
    GProxyHost = "127.0.0.1";
    Made m;
    m.dev = kvtest::MakeStoredDevice(AppDir(), {.Type = 905,
                                                .ID = id,
                                                .Address = id,
                                                .Password = password,
                                                .Settings = [&](kv::IniFile& ini) {
                                                    ini.WriteInteger("Global", "TCPMode", tcpMode);
                                                    ini.WriteBool("Alarm", "EnableLMD", lmd);
                                                    ini.WriteInteger("Alarm", "Threshold", 5);
                                                },
                                                .Factories = Factories()});
    m.alarms = LastAlarmMgr().load();
    return m;
}

// A simulated UDP camera of this codec (1 MPEG-4, 2 MJPEG) whose INF reply is InfLength long.
std::string AddCodecCamera(int Codec, int InfLength) {
    camsim::UdpCameraConfig cfg;
    cfg.codec = Codec;
    cfg.infLength = InfLength;
    return AddCamera(cfg);
}

// Waits until Count holds still for 400 ms (the stream went quiet and its last picture is in).
bool WaitUntilSteady(const std::function<int()>& Count) {
    int seen = -1;
    return WaitUntil([&] {
        const int now = Count();
        if (now == seen) return true;
        seen = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return false;
    }, 20000);
}

void StopDevice(std::shared_ptr<TRemote_Dev_Base>& d, CellView* v = nullptr) {
    if (v) d->DetachView(v);
    d->Stop();
    d.reset();
}

// Shows the device in View, and once pictures come, starts its normal recording into File (the
// tick just before in Started); the recording manager, or null when something failed on the way.
TRec_Mgr* StartRecording(Made& M, CellView& View, const std::string& File, uint64_t* Started = nullptr) {
    M.dev->AttachView(&View);
    M.dev->Start();
    if (!WaitUntil([&] { return View.frames.load() >= 5; }, 30000)) {
        ADD_FAILURE() << "no pictures";
        return nullptr;
    }
    auto* mgr = dynamic_cast<TRec_Mgr*>(M.dev->GetRecMgr(false));
    if (!mgr) {
        ADD_FAILURE() << "no recording manager";
        return nullptr;
    }
    mgr->SetOnGetFileName([File](TRemote_Dev_Base&, const std::string&, std::string& name) { name = File; });
    if (Started) *Started = kv::TickCountMs();
    mgr->StartRecord();
    EXPECT_TRUE(mgr->IsRecording());
    return mgr;
}

}  // namespace

TEST(IPxDevice, CreateDeviceMakesTheFamily) {
    AppDir();
    for (int type : {6, 900, 901, 902, 904, 905, 906, 919}) {
        auto d = TRemote_Dev_Base::CreateDevice(type, 0, nullptr, "X" + std::to_string(type), type);
        ASSERT_TRUE(d) << type;
        EXPECT_TRUE(dynamic_cast<TRemote_Dev_IPx*>(d.get())) << type;
    }
}

TEST(IPxDevice, StreamsIntoTheCellAndRaisesTheCameraAlarm) {
    // MPEG-4 both as the flat bars and as the scene at a camera's bit rate (camsim's default).
    struct Case {
        int inf, codec;
        bool scene;
    } cases[] = {{157, 2, false}, {125, 1, false}, {125, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scene ? "scene" : "bars");
        camsim::UdpCameraConfig cfg;
        cfg.infLength = c.inf;
        cfg.codec = c.codec;
        cfg.scene = c.scene;
        const std::string id = AddCamera(cfg);
        auto m = MakeDevice(id, "pw1234");
        ASSERT_TRUE(m.dev);
        CellView view;
        m.dev->AttachView(&view);
        m.dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 10; }, 30000)) << c.inf;
        EXPECT_EQ(view.width.load(), 320);
        EXPECT_EQ(view.height.load(), 240);
        EXPECT_TRUE(m.dev->IsConnected());
        EXPECT_EQ(m.dev->GetVideoCodec(), c.codec);
        ASSERT_TRUE(m.alarms);
        Sim().Alarm(id, true);
        EXPECT_TRUE(WaitUntil([&] { return m.alarms->starts.load() == 1; }, 10000));
        EXPECT_EQ(m.alarms->trigger.load(), TRIGGER_MOTION);
        const auto log = Sim().RelayLog();
        EXPECT_NE(std::find(log.begin(), log.end(), "GES"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "GWE"), log.end());
        StopDevice(m.dev, &view);
        EXPECT_TRUE(WaitUntil([&] { return Sim().Clients(id) == 0; }, 10000));
    }
}

// A cell that draws planes and keeps a copy of the last ones it got.
class PlanesCell : public CellView {
public:
    void ShowPlanes(const kv::YuvView& Planes, const BITMAPINFOHEADER&, kv::TDateTime) override {
        std::lock_guard<std::mutex> g(m);
        copy.CopyFrom(Planes);
        turned = Planes.turn;
        ++planes;
    }
    std::mutex m;
    kv::YuvPicture copy;
    bool turned = false;
    std::atomic<int> planes{0};
};

TEST(IPxDevice, PicturesReachTheCellAsPlanesAndSnapshotsAreTheirPicture) {
    // MJPEG and MPEG-4, upright and turned ("TurnImage" set is the upright picture in this class):
    // the cell gets the decoder's planes and no 24-bit picture; the snapshot made from the last
    // picture is that picture, exactly the 24-bit picture of an MPEG-4 decoder.
    struct Case {
        int codec, inf;
        bool turnImage;
    } cases[] = {{1, 125, true}, {1, 125, false}, {2, 157, true}, {2, 157, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec == 1 ? "MPEG-4" : "MJPEG") + (c.turnImage ? " upright" : " turned"));
        const std::string id = AddCodecCamera(c.codec, c.inf);
        auto m = MakeDevice(id, "pw1234");
        ASSERT_TRUE(m.dev);
        m.dev->SetTurnImage(c.turnImage);
        PlanesCell view;
        m.dev->AttachView(&view);
        m.dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= 5; }, 30000));
        EXPECT_EQ(view.frames.load(), 0);
        // The camera goes quiet; the last picture shown stays the device's.
        Sim().SetSilent(id, true);
        ASSERT_TRUE(WaitUntilSteady([&] { return view.planes.load(); }));
        auto snap = m.dev->GetSnapshot(false);
        ASSERT_TRUE(snap);
        ASSERT_EQ(snap->Header.biWidth, 320);
        ASSERT_EQ(snap->Header.biHeight, 240);
        std::vector<uint8_t> expect(kv::DibImageSize(320, 240));
        {
            std::lock_guard<std::mutex> g(view.m);
            EXPECT_EQ(view.turned, !c.turnImage);
            EXPECT_EQ(view.copy.View().fullRange, c.codec == 2);
            kv::YuvToBgr convert;
            ASSERT_TRUE(convert.Convert(view.copy.View(), expect.data(), kv::DibStride(320), true));
            if (!c.turnImage) kv::MirrorDib(expect.data(), 320, 240);
        }
        ASSERT_EQ(snap->Bits.size(), expect.size());
        if (c.codec == 1) {
            EXPECT_EQ(snap->Bits, expect);
        } else {
            // The JPEG's own 24-bit decoding against its planes' conversion: the same picture.
            double sum = 0;
            for (size_t i = 0; i < expect.size(); ++i) sum += std::abs(int(snap->Bits[i]) - int(expect[i]));
            EXPECT_LT(sum / double(expect.size()), 4.0);
        }
        auto planes = m.dev->GetLastPlanes();
        ASSERT_TRUE(planes);
        EXPECT_EQ(planes->Turn, !c.turnImage);
        Sim().SetSilent(id, false);
        StopDevice(m.dev, &view);
    }
}

// A cell that would draw only every other picture it is asked about.
class EveryOtherCell : public PlanesCell {
public:
    bool WantsFrame(kv::TDateTime) override { return asked.fetch_add(1) % 2 == 0; }
    void PassFrame(const BITMAPINFOHEADER& Format, kv::TDateTime) override {
        if (Format.biWidth != 320) ++wrongFormat;
        ++passed;
    }
    std::atomic<int> asked{0}, passed{0}, wrongFormat{0};
};

TEST(IPxDevice, AJpegNoCellWouldDrawIsNotDecodedUnlessTheDetectorNeedsEveryPicture) {
    // The cell draws every other picture: the rest are counted by it, never decoded, and the
    // last picture a reader takes stays the whole one drawn. With the motion detector armed
    // every picture is decoded, as it compares each one.
    for (const bool lmd : {false, true}) {
        SCOPED_TRACE(lmd ? "motion detector armed" : "cells only");
        const std::string id = AddCodecCamera(2, 157);
        auto m = MakeDevice(id, "pw1234", lmd);
        auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(m.dev.get());
        EveryOtherCell view;
        m.dev->AttachView(&view);
        m.dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= 10; }, 30000));
        Sim().SetSilent(id, true);
        ASSERT_TRUE(WaitUntilSteady([&] { return view.planes.load() + view.passed.load(); }));
        const int drawn = view.planes.load();
        EXPECT_EQ(ipx->DecodedPictures(), static_cast<uint64_t>(drawn));
        EXPECT_EQ(view.wrongFormat.load(), 0);
        if (lmd) {
            EXPECT_EQ(view.asked.load(), 0) << "the detector needs every picture: no cell is asked";
            EXPECT_EQ(view.passed.load(), 0);
        } else {
            // Asked in turn: every other picture is drawn, the rest passed.
            EXPECT_EQ(view.passed.load(), view.asked.load() / 2);
            EXPECT_EQ(drawn, view.asked.load() - view.asked.load() / 2);
        }
        auto snap = m.dev->GetSnapshot(false);
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->Header.biWidth, 320);
        EXPECT_EQ(snap->Header.biHeight, 240);
        Sim().SetSilent(id, false);
        StopDevice(m.dev, &view);
    }
}

TEST(IPxDevice, NobodyWatchingDecodesNothing) {
    const std::string id = AddCamera({});
    auto m = MakeDevice(id, "pw1234");
    m.dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return Sim().VideoFramesSent(id) >= 15 && m.dev->IsConnected(); }, 30000));
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(m.dev.get());
    EXPECT_EQ(ipx->DecodedPictures(), 0u);
    StopDevice(m.dev);
}

TEST(IPxDevice, RelayOnlyCameraAndRestartKeepStreaming) {
    camsim::UdpCameraConfig cfg;
    cfg.relayOnly = true;
    const std::string id = AddCamera(cfg);
    auto m = MakeDevice(id, "pw1234");
    CellView view;
    m.dev->AttachView(&view);
    m.dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 10; }, 30000));
    Sim().Restart(id);
    ASSERT_TRUE(WaitUntil([&] { return (m.dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; }, 30000));
    const int before = view.frames.load();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= before + 10; }, 30000));
    EXPECT_TRUE(WaitUntil([&] { return m.dev->GetErrorBits() == 0; }, 10000));
    StopDevice(m.dev, &view);
}

TEST(IPxDevice, WrongPasswordStopsTheDevice) {
    GProxyHost = "127.0.0.1";
    const std::string id = AddCamera({});
    auto m = MakeDevice(id, "not-it");
    m.dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return !m.dev->IsStarted(); }, 30000));
    int infs = 0;
    for (const auto& r : Sim().Requests(id)) infs += r.tag == "INF";
    EXPECT_GE(infs, 1);   // refused by the camera, not stopped before asking
    EXPECT_EQ(Sim().Clients(id), 0);
    StopDevice(m.dev);
}

TEST(IPxDevice, LocalMotionDetectionRaisesTheAlarm) {
    const std::string id = AddCodecCamera(1, 125);
    auto m = MakeDevice(id, "pw1234", true);
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(m.dev.get());
    ASSERT_TRUE(ipx->HasLMD());
    m.dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return m.alarms && m.alarms->starts.load() > 0; }, 30000));
    StopDevice(m.dev);
}

TEST(IPxDevice, RecordingIsReadableByFfprobe) {
    if (!kvtest::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        int inf, codec;
        const char* video;
        const char* rate;
    } cases[] = {{8, 1, "mpeg4", "11025"}, {157, 2, "mjpeg", "8000"}};
    for (const auto& c : cases) {
        const std::string id = AddCodecCamera(c.codec, c.inf);
        auto m = MakeDevice(id, "pw1234");
        m.dev->SetListen(true);
        CellView view;
        const std::string file = AppDir() + id + ".avi";
        TRec_Mgr* mgr = StartRecording(m, view, file);
        ASSERT_TRUE(mgr && mgr->IsRecording());
        const int at = view.frames.load();
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 25; }, 30000));
        mgr->StopRecord(true);
        EXPECT_GT(view.audio.load(), 0);   // the camera is heard while listening
        std::string out;
        kvtest::Run("ffprobe -v error -show_entries stream=codec_name,sample_rate -of csv=p=0 '" + file + "'", &out);
        EXPECT_NE(out.find(c.video), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("pcm_s16le,") + c.rate), std::string::npos) << out;
        StopDevice(m.dev, &view);
    }
}

// The path from the path query is tried and used, also when the reply comes behind a burst of
// another sender's datagrams (a camera still streaming to the port for an earlier session).
TEST(IPxDevice, CandidatePathFromThePathQueryIsUsed) {
    struct Case {
        const char* name;
        int strays;
    } cases[] = {{"the reply alone", 0}, {"the reply behind a stranger's burst", 30}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = AddCamera({});
        const std::string port = std::to_string(Sim().CameraPort(id));
        // One path to the camera through another client.
        Sim().SetPathReply("GWE" + Record({"peer-1", "127.0.0.1", "", "0", port, "0", "5", "1", "0", "1"}));
        Sim().SetPathStrays(k.strays);
        struct NoPaths {
            ~NoPaths() {
                Sim().SetPathReply("");
                Sim().SetPathStrays(0);
            }
        } noPaths;
        auto m = MakeDevice(id, "pw1234");
        CellView view;
        m.dev->AttachView(&view);
        m.dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 10; }, 30000));
        auto t = std::dynamic_pointer_cast<TVideoThread_IPx>(m.dev->GetThread());
        ASSERT_TRUE(t);
        EXPECT_EQ(t->GetPathLevel(), 1);
        int infs = 0;
        for (const auto& r : Sim().Requests(id)) infs += r.tag == "INF";
        // The path test logs in, then the session again. A reply a busy machine delays past five
        // waits makes the client send its request once more within the same login.
        EXPECT_GE(infs, 2);
        EXPECT_LE(infs, 4);
        StopDevice(m.dev, &view);
    }
}

TEST(IPxDispatcher, CandidateScoresAndChoice) {
    AppDir();
    TVideoThread_IPx t("GUID-1", 0, false, "CAMID", 1, "pw", "admin", 905, 0, "CAMID");
    auto parsed = t.ParsePaths(Record({"GUID-1", "1.1.1.1", "", "0", "80", "0", "5", "1", "0", "1"}) + "\x05" +
                               Record({"short", "1"}) + "\x05" +
                               Record({"A", "2.2.2.2", "", "0", "80", "0", "0", "1", "0", "1"}));
    ASSERT_EQ(parsed.size(), 1u);   // this client's own record and a short one are skipped
    EXPECT_EQ(parsed[0].Capacity, 5);   // 0 reads as 5
    auto make = [](const char* id, const char* wan, int level, int cap, int weight, int load) {
        TP2PInfo c;
        c.ID = id;
        c.IPInfo.WanHost = wan;
        c.RelayLevel = level;
        c.Capacity = cap;
        c.Weight = weight;
        c.Load = load;
        return c;
    };
    std::vector<TP2PInfo> list = {make("A", "3.3.3.3", 0, 5, 1, 0), make("B", "4.4.4.4", 0, 5, 1, 0)};
    EXPECT_EQ(t.ChooseCandidate(list, false, "", 0, "9.9.9.9"), 0);   // a tie goes to the first
    EXPECT_EQ(list[0].Score, 390);
    list[0].Failed = true;
    EXPECT_EQ(t.ChooseCandidate(list, false, "", 0, "9.9.9.9"), 1);
    EXPECT_EQ(t.ChooseCandidate(list, false, "B", 0, "9.9.9.9"), -1);   // excluded
    list = {make("A", "3.3.3.3", 0, 5, 0, 0), make("B", "4.4.4.4", 0, 1, 1, 1), make("C", "5.5.5.5", 1, 5, 1, 0)};
    EXPECT_EQ(t.ChooseCandidate(list, false, "", 0, "9.9.9.9"), 2);   // weight 0 and a full relay skipped
    // A measured slower connect scores higher, as the path rules have it.
    list = {make("A", "3.3.3.3", 0, 5, 1, 0), make("B", "4.4.4.4", 0, 5, 1, 0)};
    list[0].ConnectTime = 10;
    list[1].ConnectTime = 400;
    EXPECT_EQ(t.ChooseCandidate(list, false, "", 0, "9.9.9.9"), 1);
    t.SetPreferredProxies("3.3.3.3;");
    EXPECT_EQ(t.ChooseCandidate(list, false, "", 0, "9.9.9.9"), 0);
}

TEST(IPxDevice, DefaultLookupModeAsksTheIdServiceOverHttp) {
    const std::string id = AddCamera({});
    auto m = MakeDevice(id, "pw1234", false, 2);
    GProxyPort = Sim().HttpPort();
    CellView view;
    m.dev->AttachView(&view);
    m.dev->Start();
    EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= 10; }, 30000));
    StopDevice(m.dev, &view);
}

TEST(IPxDevice, FrameRateZeroStopsTheStreamAndARateRestartsIt) {
    const std::string id = AddCamera({});
    auto m = MakeDevice(id, "pw1234");
    CellView view;
    m.dev->AttachView(&view);
    m.dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; }, 30000));
    auto t = std::dynamic_pointer_cast<TVideoThread_IPx>(m.dev->GetThread());
    ASSERT_TRUE(t);
    t->SetFrameRate(0);
    EXPECT_EQ(t->GetConnectState(), 3);
    ASSERT_TRUE(WaitUntil([&] { return Sim().Clients(id) == 0; }, 10000));
    t->SetFrameRate(25);
    const int at = view.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 5; }, 30000));
    StopDevice(m.dev, &view);
}

// An MJPEG device recording with the reduced rate writes at most one picture per 1000 / rate - 10 ms;
// without it every picture. Audio reaches the file only while the device listens. The first
// picture is written however young the process is (its steady clock starts near 0). Without the
// reduced rate the device's ticks stand still: a limit wrongly applied would let one picture
// through, however slowly a busy machine lets the camera send.
TEST(IPxDevice, RecordingRateAndListeningDecideWhatTheFileGets) {
    struct Case {
        const char* name;
        bool reduce, listen, firstSecond;
    } cases[] = {{"reduced to 5, not listening", true, false, false},
                 {"every picture, listening", false, true, false},
                 {"reduced to 5, all in the process's first 100 ms", true, false, true}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string id = AddCodecCamera(2, 157);
        kv::ManualClock young(1700000000, 100);   // stands still: every picture arrives at 100 ms
        kv::ManualClock still;
        auto m = MakeDevice(id, "pw1234");
        if (k.firstSecond) m.dev->SetClock(&young);
        else if (!k.reduce) m.dev->SetClock(&still);
        m.dev->SetListen(k.listen);
        m.dev->SetRecFREnable(k.reduce);
        m.dev->SetRecFR(5);
        CellView view;
        const std::string file = AppDir() + id + "-rate.avi";
        uint64_t start = 0;
        const uint64_t ticksAtStart = m.dev->GetClock().SteadyMs();
        TRec_Mgr* mgr = StartRecording(m, view, file, &start);
        ASSERT_TRUE(mgr && mgr->IsRecording());
        const int at = view.frames.load();
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 40; }, 30000));
        mgr->StopRecord(true);
        const uint64_t elapsed = kv::TickCountMs() - start;
        const uint64_t deviceElapsed = m.dev->GetClock().SteadyMs() - ticksAtStart;   // by the device's own ticks
        const int shown = view.frames.load() - at;
        StopDevice(m.dev, &view);
        TAviReader2 avi;
        ASSERT_TRUE(avi.Open(file));
        // The file keeps time with empty entries between pictures: only pictures count.
        int pictures = 0;
        avi.SeekVideo(0, false);
        while (!avi.VideoEnded()) {
            int size = 0, index = 0;
            if (!avi.ReadVideoFrame(size, index)) break;
            if (size > 1) ++pictures;
            avi.SeekVideo(index + 1, false);
        }
        if (k.firstSecond) {
            // One picture: the reader's walk never reaches a file's last entry, ffprobe counts it.
            std::string out;
            kvtest::Run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 '" +
                            file + "'",
                        &out);
            EXPECT_EQ(out, "1\n");
        } else if (k.reduce) {
            EXPECT_LE(pictures, static_cast<int>(elapsed / 190 + 1));
            EXPECT_GE(pictures, 2);
        } else {
            EXPECT_GT(pictures, static_cast<int>(deviceElapsed / 190 + 3));
            EXPECT_GE(pictures, shown / 2);
        }
        EXPECT_EQ(avi.AudioSamples() > 0, k.listen);
    }
}

// Audio blocks lost on the way leave silence of their length in the recording (blocks 7 and 10 in
// a row: two silent blocks between), so sound and pictures stay together.
TEST(IPxDevice, LostAudioBlocksBecomeSilenceInTheRecording) {
    camsim::UdpCameraConfig cfg;
    cfg.infLength = 8;   // IMA ADPCM blocks of 256 bytes: 512 samples each
    cfg.codec = 2;
    const std::string id = AddCamera(cfg);
    auto m = MakeDevice(id, "pw1234");
    m.dev->SetListen(true);
    CellView view;
    const std::string file = AppDir() + id + "-gap.avi";
    TRec_Mgr* mgr = StartRecording(m, view, file);
    ASSERT_TRUE(mgr && mgr->IsRecording());
    const int at = view.audio.load();
    ASSERT_TRUE(WaitUntil([&] { return view.audio.load() >= at + 5; }, 20000));
    uint64_t sent = 0;
    ASSERT_TRUE(Sim().DropAudio(id, 2, &sent));
    // The device takes the blocks in order and its cell plays each one after the recording has it:
    // once the cell has played as many as the camera had sent before the gap and ten more, ten
    // blocks after the gap are in the file, however far behind the camera a busy machine keeps it.
    ASSERT_TRUE(WaitUntil([&] { return view.audio.load() >= static_cast<int>(sent) + 10; }, 30000));
    mgr->StopRecord(true);
    StopDevice(m.dev, &view);
    TAviReader2 avi;
    ASSERT_TRUE(avi.Open(file));
    ASSERT_EQ(avi.AudioType(), 0);
    std::vector<int16_t> samples;
    while (!avi.AudioEnded()) {
        int size = 0;
        const uint8_t* b = avi.ReadAudioBlock(size);
        if (!b) break;
        const size_t n = static_cast<size_t>(size) / 2;
        const size_t from = samples.size();
        samples.resize(from + n);
        std::memcpy(samples.data() + from, b, n * 2);
    }
    // The tone has no long silence of its own: the longest run of zero samples is the two lost blocks.
    size_t longest = 0, run = 0;
    for (int16_t v : samples) {
        run = v == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 2u * 512 - 8);
    EXPECT_LT(longest, 3u * 512);
}

// A camera whose picture header gives a negative height (rows top-down): the cells are told the
// height as announced, the device keeps it positive from then on, and the pictures, the snapshot
// and the recording all have the upright size. MJPEG pictures are decoded from the JPEG, MPEG-4
// ones by the decoder opened on the announced header.
TEST(IPxDevice, NegativeHeightReachesTheCellsAndIsStoredPositive) {
    struct Case {
        const char* name;
        int codec;
    } cases[] = {{"MJPEG", 2}, {"MPEG-4", 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        camsim::UdpCameraConfig cfg;
        cfg.infLength = 157;
        cfg.codec = k.codec;
        cfg.topDown = true;
        const std::string id = AddCamera(cfg);
        auto m = MakeDevice(id, "pw1234");
        CellView view;
        const std::string file = AppDir() + id + "-topdown.avi";
        TRec_Mgr* mgr = StartRecording(m, view, file);
        ASSERT_TRUE(mgr && mgr->IsRecording());
        const int at = view.frames.load();
        ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= at + 10; }, 30000));
        EXPECT_GE(view.formats.load(), 1);
        EXPECT_EQ(view.formatWidth.load(), 320);
        EXPECT_EQ(view.formatHeight.load(), -240);
        EXPECT_EQ(m.dev->GetVideoFormat().biWidth, 320);
        EXPECT_EQ(m.dev->GetVideoFormat().biHeight, 240);
        EXPECT_EQ(view.height.load(), 240);
        EXPECT_EQ(view.len.load(), kv::DibImageSize(320, 240));
        const auto snap = m.dev->GetSnapshot(false);
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->Header.biHeight, 240);
        EXPECT_EQ(snap->Bits.size(), kv::DibImageSize(320, 240));
        mgr->StopRecord(true);
        StopDevice(m.dev, &view);
        TAviReader2 avi;
        ASSERT_TRUE(avi.Open(file));
        EXPECT_EQ(avi.VideoFormat().biWidth, 320);
        EXPECT_EQ(avi.VideoFormat().biHeight, 240);
    }
}
