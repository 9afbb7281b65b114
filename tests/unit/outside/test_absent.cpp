// Types 910 and 913 with no library in the program folder: "not supported" as the operator sees
// it (receiving, never connected, no error bit), and the 913 camera's own PTZ, talk and snapshot
// requests against the simulator, which need no library.
#include <gtest/gtest.h>

#include <unistd.h>

#include "camsim/cam913http.h"
#include "core/auth_data.h"
#include "core/encodings.h"
#include "devices/device_view.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_910.h"
#include "devices/video_thread_913.h"
#include "outside_fixture.h"
#include "platform/ini_file.h"
#include "support/loopback_http.h"

using namespace outsidetest;

namespace {

// Returns the working directory, or an empty string when getcwd fails (for instance when the path
// needs more than 4096 bytes); the first test compares it before and after the failed loads.
std::string Cwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// Milliseconds on the monotonic clock. The PTZ test takes this just before its first request and
// checks the simulator's tick for the stop against it.
uint64_t SteadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

using StatusView = kvtest::TestView;

}  // namespace

TEST(OutsideAbsent, BindingsAnswerNotSupportedWithoutChangingTheFolder) {
    // AppDir builds its folder only on its first call in the process, so the withFakes of that
    // first call decides for every later call: AppDir(true) followed by AppDir(false) still
    // returns the folder with the fakes.
    AppDir(false);
    const std::string cwd = Cwd();
    // The first failed load of each library is logged once, with its path (this binary runs with
    // the developer log on).
    testing::internal::CaptureStderr();
    // Three rounds of making and destroying each binding. The log must still name each path
    // exactly once, so a failed load is reported once across instances and not once per instance.
    for (int i = 0; i < 3; ++i) {
        TDevDll_910 a;
        TDevDLL_913 b;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // Counts every occurrence of the text in the captured log, searching again from one byte past
    // each hit.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("outside library not loaded: " + TDevDll_910::LibraryPath()), 1u) << log;
    EXPECT_EQ(count("outside library not loaded: " + TDevDLL_913::LibraryPath()), 1u) << log;
    {
        // With no library, each 910 call returns its failure value (-1, nullptr or 0) instead of
        // reaching the library, and Release with a null handle must not crash.
        TDevDll_910 dll;
        EXPECT_FALSE(dll.Loaded());
        EXPECT_EQ(dll.Init(), nullptr);
        EXPECT_EQ(dll.Connect(nullptr, 1), -1);
        EXPECT_EQ(dll.Start(nullptr), -1);
        EXPECT_EQ(dll.PutIP(nullptr, "id", "h", 1, 2, 3, 4), -1);
        EXPECT_EQ(dll.PTZ(nullptr, 1, 2), -1);
        EXPECT_EQ(dll.StartRec(nullptr, 0, "f", false), -1);
        EXPECT_EQ(dll.GetFrameRate(nullptr), 0);
        EXPECT_EQ(dll.DecodeOneFrameProc(), nullptr);
        TDevHandle h = nullptr;
        dll.Release(h);
    }
    {
        // The 913 binding fails the same way: CanConnect and Init are false, the calls return -1,
        // and Unit on an unloaded binding returns normally.
        TDevDLL_913 dll;
        EXPECT_FALSE(dll.Loaded());
        EXPECT_FALSE(dll.CanConnect());
        EXPECT_FALSE(dll.Init());
        EXPECT_EQ(dll.Connect(), -1);
        EXPECT_EQ(dll.PutAuth("a", "b"), -1);
        dll.Unit();
    }
    // The failed loads must leave the process's working directory as it was.
    EXPECT_EQ(Cwd(), cwd);
}

TEST(OutsideAbsent, DevicesShowReceivingAndRaiseNoError) {
    AppDir(false);
    MainWindow main;
    for (int sub : {14, 15}) {
        // Subtypes 14 and 15 pick the 910 and the 913 library. Each gets its own stored settings,
        // "devs/14" or "devs/15", so the two rounds do not share an ini file.
        auto dev = MakeDevice(false, sub, "127.0.0.1:1", std::to_string(sub));
        ASSERT_TRUE(dev);
        StatusView view;
        dev->AttachView(&view);
        dev->Start();
        EXPECT_TRUE(Wait([&] { return view.HasStatus(StatusTextOf("IDS_RECEIVING")); })) << sub << ": " << view.AllStatuses();
        // Long enough for a library-less driver to have retried many times if it polled.
        Wait([] { return false; }, 300);
        // Without the library the device reports no error bit, even after the 300 ms wait.
        EXPECT_EQ(dev->GetErrorBits(), 0) << sub;
        EXPECT_EQ(view.frames.load(), 0);
        dev->DetachView(&view);
        dev->Stop();
    }
}

// The same check made directly on the stream threads made by CreateOutsideLibThread for each
// library number, without a device around them.
TEST(OutsideAbsent, StreamThreadsStayReceivingAtAnyRate) {
    AppDir(false);
    MainWindow main;
    for (int lib : {910, 913}) {
        auto t = CreateOutsideLibThread(lib, "127.0.0.1:1", "admin", "pw", 0, 0, 0);
        Recorder rec;
        rec.Wire(*t);
        std::atomic<int> cleared{0};
        t->SetOnErrorClear([&](int bits) { cleared = bits; });
        t->SetFrameRate(25);
        t->StartVideo();
        t->Resume();
        // The wait needs both the receiving status and exactly this value passed to the
        // error-clear handler.
        ASSERT_TRUE(Wait([&] { return rec.HasStatus("IDS_RECEIVING") && cleared == 58; })) << lib;
        // Dropping the rate to 0 and raising it again is what would start a new driver. The 200 ms
        // that follow must produce no connect and no error.
        t->SetFrameRate(0);
        t->SetFrameRate(25);
        Wait([] { return false; }, 200);
        EXPECT_EQ(rec.connected.load(), 0);
        EXPECT_EQ(rec.errors.load(), 0);
        int block = 0;
        WAVEFORMATEX f{};
        t->GetTalkFormat(block, f);
        EXPECT_EQ(block, 960);
        // Talk needs no library only for 913, whose talk goes to the camera itself (tested against
        // the simulator below), so only 910 returns an empty format.
        EXPECT_EQ(f.wFormatTag, lib == 910 ? 0 : 7);
        if (lib == 910) {
            EXPECT_FALSE(t->TalkOpen());
            EXPECT_EQ(t->PTZ(0, 0, 0, 1, 0, 0, 0, 0), 0);
        }
        t->StopAndTerminate();
        EXPECT_TRUE(t->WaitFor(5000));
        // Terminating gives exactly one disconnected event, although the thread never connected.
        EXPECT_EQ(rec.disconnected.load(), 1);
    }
}

// Each test gets a simulated 913 camera with password "s3cret" and a 96 x 64 picture. The thread
// at its port uses a direct address, so no ID lookup happens.
class Absent913 : public ::testing::Test {
protected:
    void SetUp() override {
        AppDir(false);
        camsim::Cam913HttpConfig c;
        c.password = "s3cret";
        c.width = 96;
        c.height = 64;
        ASSERT_TRUE(cam.Start(c));
        t = std::make_shared<TVideoThread_913>("127.0.0.1:" + std::to_string(cam.Port()), "admin", "s3cret", true);
        t->SetDirectAddress(true);
    }
    // The thread is stopped and released before the simulator stops.
    void TearDown() override {
        t->StopAndTerminate();
        t.reset();
        cam.Stop();
    }
    camsim::Cam913Http cam;
    std::shared_ptr<TVideoThread_913> t;
};

// The gap is at least 300 ms. The first command goes, a second one inside the gap returns 0 and
// sends nothing, and a stop (-1) is held until the gap has passed rather than dropped. That makes
// two requests, not three.
TEST_F(Absent913, PtzKeepsItsGapAndSendsTheCameraRequestByteForByte) {
    const uint64_t first = SteadyMs();
    EXPECT_EQ(t->PTZ(0, 0, 0, 0, 0, 0, 0, 0), 1);
    EXPECT_EQ(t->PTZ(0, 0, 0, 1, 0, 0, 0, 0), 0) << "within the gap: dropped";
    EXPECT_EQ(t->PTZ(0, 0, 0, -1, 0, 0, 0, 0), 1) << "a stop is never dropped";
    ASSERT_TRUE(Wait([&] { return cam.PTZRequests().size() == 2; }));
    auto got = cam.PTZRequests();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(cam.Port()) + "\r\n";
    // The Authorization line carries user and password as plain "admin:s3cret", unlike the Basic
    // text given to the 913 library.
    EXPECT_EQ(got[0].head, "GET /PTZ up HTTP/1.1\r\nAccept: text/*\r\n" + host +
                               "Catch-Control: no-cache\r\nAuthorization: admin:s3cret\r\n\r\n");
    EXPECT_EQ(got[1].head.substr(0, 25), "GET /PTZ stop HTTP/1.1\r\nA");
    EXPECT_GE(got[1].tickMs, first + 300) << "the stop waits out the gap after the previous request";

    // After the gap a command goes; preset 10 as two upper-case hexadecimal digits; unknown
    // commands send nothing.
    Wait([] { return false; }, 320);
    // The 320 ms waits outlast the gap, so neither command is dropped for timing. Command 14 with
    // 10 goes as Position0A, while 12 has no path and returns 0, leaving three requests in all.
    EXPECT_EQ(t->PTZ(0, 0, 0, 14, 0, 10, 0, 0), 1);
    Wait([] { return false; }, 320);
    EXPECT_EQ(t->PTZ(0, 0, 0, 12, 0, 0, 0, 0), 0);
    ASSERT_TRUE(Wait([&] { return cam.PTZRequests().size() == 3; }));
    EXPECT_EQ(cam.PTZRequests()[2].head.substr(0, 31), "GET /PTZ Position0A HTTP/1.1\r\nA");
}

TEST(Outside913Paths, CommandTable) {
    struct Case { int cmd, param; const char* path; } cases[] = {
        {0, 0, "PTZ up"}, {1, 0, "PTZ left"}, {2, 0, "PTZ right"}, {3, 0, "PTZ down"},
        {14, 255, "PTZ PositionFF"}, {14, 3, "PTZ Position03"}, {21, 0, "PTZ leftright"},
        {22, 0, "PTZ updown"}, {-1, 0, "PTZ stop"}, {4, 0, ""}, {26, 0, ""}, {102, 0, ""}};
    // PTZPath turns the command and its parameter into the request path. Preset 14 writes the
    // parameter as two upper-case hex digits (255 gives FF, 3 gives 03); commands with no path,
    // such as 4, 26 and 102, give an empty string.
    for (const auto& c : cases) EXPECT_EQ(TVideoThread_913::PTZPath(c.cmd, c.param), c.path) << c.cmd;
}

TEST_F(Absent913, PtzRefusesAccountsThatWouldInjectLines) {
    auto bad = std::make_shared<TVideoThread_913>("127.0.0.1:" + std::to_string(cam.Port()), "admin\r\nX-A: 1",
                                                  "pw", true);
    // A user name containing CR LF makes PTZ return 0.
    EXPECT_EQ(bad->PTZ(0, 0, 0, 0, 0, 0, 0, 0), 0);
}

TEST_F(Absent913, TalkOpensOnOkAndCarriesTheBlocks) {
    int block = 0;
    WAVEFORMATEX f{};
    t->GetTalkFormat(block, f);
    EXPECT_EQ(block, 960);
    EXPECT_EQ(f.wFormatTag, 7);
    // The rate is 44100 samples a second at one byte each, so bytes per second equal samples per
    // second, and a 960-byte block lasts 960/44100 ≈ 21.8 ms.
    EXPECT_EQ(f.nSamplesPerSec, 44100u);
    EXPECT_EQ(f.nAvgBytesPerSec, 44100u);
    EXPECT_EQ(f.nBlockAlign, 1);
    EXPECT_EQ(f.wBitsPerSample, 8);

    ASSERT_TRUE(t->TalkOpen());
    EXPECT_TRUE(t->IsTalking());
    std::vector<uint8_t> mulaw(960, 0xFF);
    for (int i = 0; i < 5; ++i) t->SendTalkData(mulaw.data(), static_cast<int>(mulaw.size()));
    // Five blocks arrive as 4800 bytes within one talk session.
    EXPECT_TRUE(Wait([&] { return cam.TalkBytes() == 5 * 960u; }));
    EXPECT_EQ(cam.TalkSessions(), 1);
    t->TalkClose();
    EXPECT_FALSE(t->IsTalking());

    // When the simulator refuses the talk, TalkOpen fails and IsTalking stays false. Data sent
    // afterwards has no open channel and is not delivered.
    cam.Fault("talkrefuse");
    EXPECT_FALSE(t->TalkOpen());
    EXPECT_FALSE(t->IsTalking());
    t->SendTalkData(mulaw.data(), 960);   // nothing open: dropped
    cam.Clear();
}

TEST_F(Absent913, SnapshotWithBasicAuthAndItsFailures) {
    auto pic = t->Snapshot();
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Header.biWidth, 96);
    EXPECT_EQ(pic->Header.biHeight, 64);
    ASSERT_EQ(cam.SnapshotRequests().size(), 1u);
    // Exactly one snapshot request, starting with this request line.
    EXPECT_EQ(cam.SnapshotRequests()[0].rfind("GET /snapshot.html&res= HTTP/1.1\r\n", 0), 0u);

    cam.Fault("snapcut");
    EXPECT_FALSE(t->Snapshot()) << "a picture cut off by the camera is no picture";
    cam.Clear();

    // A wrong password gives no picture.
    auto wrong = std::make_shared<TVideoThread_913>("127.0.0.1:" + std::to_string(cam.Port()), "admin", "nope", true);
    EXPECT_FALSE(wrong->Snapshot());
}

TEST(OutsideTalkReply, Lines) {
    struct Case { std::string in; int want; } cases[] = {
        {"OK\r\n", 1}, {"OK\n", 1}, {"NO\r\n", -1}, {"OK", 0}, {"OKAY\r\n", -1}, {"\r\n", -1},
        {std::string(300, 'O'), -1}};
    // Feed returns 1 for an OK line ended by CR LF or LF, -1 for any other complete line or an
    // overlong one (300 'O' with no newline), and 0 while the line is still incomplete.
    for (const auto& c : cases) {
        T913TalkReply r;
        EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()), c.want) << c.in;
    }
    // Split over several reads.
    T913TalkReply r;
    EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>("O"), 1), 0);
    EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>("K\r"), 2), 0);
    EXPECT_EQ(r.Feed(reinterpret_cast<const uint8_t*>("\nrest"), 5), 1);
}

TEST_F(Absent913, AnIdIsLookedUpBeforeTheCameraIsReached) {
    // No ID server at first: the failed round is shown and retried.
    GProxyHost.set("");
    auto byId = std::make_shared<TVideoThread_913>("KVID000913", "admin", "s3cret", true);
    Recorder rec;
    rec.Wire(*byId);
    byId->SetFrameRate(25);
    byId->Resume();
    ASSERT_TRUE(Wait([&] { return rec.HasStatus("IDS_SEARCHREMOTE") && rec.HasStatus("IDS_ERR_CONNECTDNSSERVER"); }));
    EXPECT_FALSE(rec.HasStatus("IDS_RECEIVING"));

    // The server answers with the camera's address: the thread takes it, and PTZ reaches it.
    kvtest::LoopbackHttpServer ids([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        const bool ok = r.path == "/func/getremote.asp?id=KVID000913";
        s.SendAll(kvtest::HttpReply("200 OK", ok ? "1127.0.0.1:" + std::to_string(cam.Port()) : "0"));
    });
    GProxyPort = ids.Port();
    GProxyHost.set("127.0.0.1");
    ASSERT_TRUE(Wait([&] {
        std::string h;
        byId->GetHost(h);
        return h == "127.0.0.1" && byId->GetPort() == cam.Port();
    }));
    // Command 2 is sent as "PTZ right" to the address found by the lookup.
    EXPECT_EQ(byId->PTZ(0, 0, 0, 2, 0, 0, 0, 0), 1);
    ASSERT_TRUE(Wait([&] { return cam.PTZRequests().size() == 1; }));
    EXPECT_EQ(cam.PTZRequests()[0].head.substr(0, 24), "GET /PTZ right HTTP/1.1\r");
    byId->StopAndTerminate();
    EXPECT_TRUE(byId->WaitFor(5000));
    // The global proxy host is cleared again so that later tests do no lookup.
    GProxyHost.set("");
}

TEST(OutsideAbsent, A913DeviceTalksAndTakesSnapshotsThroughTheDispatcher) {
    // The device's thread is the dispatcher; talk and the snapshot reach the 913 camera's own
    // requests, which need no library.
    AppDir(false);
    MainWindow main;
    camsim::Cam913Http cam;
    camsim::Cam913HttpConfig c;
    c.password = "s3cret";
    c.width = 96;
    c.height = 64;
    ASSERT_TRUE(cam.Start(c));
    const std::string address = "127.0.0.1:" + std::to_string(cam.Port());
    // The stored settings write only SubType 15, the 913 library.
    auto dev = kvtest::MakeStoredDevice(AppDir(false), {.Type = 913,
                                                        .SubType = 15,
                                                        .ID = address,
                                                        .Address = address,
                                                        .Password = "s3cret",
                                                        .IniName = "talk913",
                                                        .Settings = [](kv::IniFile& ini) {
                                                            ini.WriteInteger("Global", "SubType", 15);
                                                        }});
    ASSERT_TRUE(dev);
    StatusView view;
    dev->AttachView(&view);
    dev->Start();
    // The device's thread is the dispatcher, and the test keeps its own reference for use after
    // the device is gone.
    auto thread = dev->GetThread();
    ASSERT_TRUE(thread);

    // No picture has come (no library): the snapshot is the camera's own.
    std::shared_ptr<const TDevPicture> pic;
    // No library means no picture has come, so GetSnapshot is polled until it returns the camera's
    // own 96 x 64 snapshot.
    ASSERT_TRUE(Wait([&] { return (pic = dev->GetSnapshot(false)) != nullptr; }));
    EXPECT_EQ(pic->Header.biWidth, 96);
    EXPECT_EQ(pic->Header.biHeight, 64);
    EXPECT_GE(cam.SnapshotRequests().size(), 1u);

    int block = 0;
    WAVEFORMATEX f{};
    thread->GetTalkFormat(block, f);
    EXPECT_EQ(block, 960);
    EXPECT_EQ(f.wFormatTag, 7);
    ASSERT_TRUE(thread->TalkOpen());
    EXPECT_TRUE(thread->IsTalking());
    std::vector<uint8_t> mulaw(960, 0xFF);
    for (int i = 0; i < 3; ++i) thread->SendTalkData(mulaw.data(), static_cast<int>(mulaw.size()));
    EXPECT_TRUE(Wait([&] { return cam.TalkBytes() == 3 * 960u; }));
    EXPECT_EQ(cam.TalkSessions(), 1);
    thread->TalkClose();
    EXPECT_FALSE(thread->IsTalking());

    dev->DetachView(&view);
    dev->Stop();
    // The device is released, and the dispatcher, with its inner stream thread, must end by itself
    // until no video thread is live.
    dev.reset();
    // The dispatcher is the reaper's now: it ends on its own, its inner thread with it.
    ASSERT_TRUE(Wait([] { return TVideoThread_Base::LiveCount() == 0; }));
    // Without its stream the dispatcher has nobody to talk to.
    EXPECT_FALSE(thread->TalkOpen());
    EXPECT_FALSE(thread->IsTalking());
    EXPECT_FALSE(thread->Snapshot());
    thread->GetTalkFormat(block, f);
    EXPECT_EQ(f.wFormatTag, 0);
    cam.Stop();
}
