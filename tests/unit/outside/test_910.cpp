// Type 910 over the fake library: connection objects made and freed on the UI thread, the
// driver's life cycle with the frame rate, callbacks into events, the library's rates in the
// status text, recordings asked for before a driver exists.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "devices/video_thread_910.h"
#include "outside_fixture.h"
#include "platform/dyn_lib.h"
#include "support/loopback_http.h"
#include "support/restore.h"
#include "support/wait.h"

using namespace outsidetest;

namespace {

class Outside910 : public LibraryTest<TVideoThread_910> {
protected:
    Outside910() : LibraryTest(&TDevDll_910::LibraryPath) {}
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        fake.Get<void (*)(int)>("fake_SetConnectResult")(0);
        fake.Get<void (*)(int, int)>("fake_SetFormat")(64, 48);
        fake.Get<void (*)(double, double)>("fake_SetRates")(0, 0);
    }
    std::shared_ptr<TVideoThread_910> Make(double rate) {
        auto made = std::make_shared<TVideoThread_910>("127.0.0.1:8000", "admin", "pw", true);
        made->SetPorts(9001, 9002, 70000);   // a port beyond 16 bits reaches the library cut to 16
        return Use(made, rate);
    }

    MainWindow main;
};

}  // namespace

TEST_F(Outside910, ConnectionObjectsLiveOnTheUiThreadAndFollowTheRate) {
    Make(25)->Resume();
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 3 && rec.connected.load() > 0; }));
    EXPECT_TRUE(rec.HasStatus("IDS_RECEIVING"));
    EXPECT_TRUE(rec.HasStatus("IDS_STARTRECV")) << "the library's status key";
    EXPECT_EQ(fake.Thread("dev_Init"), ThisThread());
    EXPECT_EQ(fake.Args("dev_put_IP"), "127.0.0.1:8000|127.0.0.1|8000|9001|9002|4464");
    EXPECT_EQ(fake.Args("dev_put_auth"), "admin|pw");
    EXPECT_EQ(fake.Args("dev_put_vrate"), "25.0");
    EXPECT_EQ(fake.Args("dev_Connect"), "1");
    EXPECT_EQ(rec.video.biWidth, 64);
    EXPECT_EQ(rec.lastLen.load(), 64u * 3 * 48);
    EXPECT_EQ(t->GetVideoCodec(), 6);

    // Rate 0: the driver goes, the UI thread frees the object, the status says so.
    t->SetFrameRate(0);
    EXPECT_FALSE(t->HasDriver());
    EXPECT_TRUE(rec.HasStatus("IDS_REMOTENORMAL"));
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Unit") == 1; }));
    EXPECT_EQ(fake.Thread("dev_Unit"), ThisThread());
    EXPECT_EQ(fake.Thread("dev_DisConnect"), ThisThread());
    EXPECT_EQ(fake.Args("dev_SetOnStatus"), "nil") << "callbacks switched off before the release";

    // Rate 25 again: a new object and pictures again.
    const int before = rec.frames.load();
    t->SetFrameRate(25);
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Init") == 2 && rec.frames.load() > before + 3; }));
    EXPECT_EQ(rec.errors.load(), 0);
}

TEST_F(Outside910, StopWhileTheDriverSleepsEndsAtOnce) {
    kvtest::Restore connectedWait{OutsideLibTimings().ConnectedWaitMs, 600000};   // a connected driver would sleep ten minutes
    Make(25)->Resume();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Start") == 1; }));
    t->ClearEvents();
    t->StopAndTerminate();
    // The UI thread waits here; the driver's release needs it (sent messages are served meanwhile).
    EXPECT_TRUE(t->WaitFor(5000));
    EXPECT_TRUE(Wait([&] { return fake.Count("dev_Unit") == 1; }, 5000));
    EXPECT_EQ(fake.Thread("dev_Unit"), ThisThread());
}

TEST_F(Outside910, FailedConnectsAreRetriedUntilOneSucceeds) {
    fake.Get<void (*)(int)>("fake_SetConnectResult")(-1);
    Make(25)->Resume();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Connect") >= 3; }));
    EXPECT_EQ(fake.Count("dev_Start"), 0) << "started only after a connect";
    fake.Get<void (*)(int)>("fake_SetConnectResult")(0);
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 0; }));
    const int connects = fake.Count("dev_Connect");
    EXPECT_EQ(fake.Count("dev_Start"), 1);
    // Connected: no more attempts while the driver waits.
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 20; }));
    EXPECT_EQ(fake.Count("dev_Connect"), connects);
}

TEST_F(Outside910, RecordingsAskedBeforeTheDriverGoToTheNewOne) {
    Make(0);
    EXPECT_TRUE(t->StartRecord(0, "/data/cam/a.avi", true, "Gate"));
    EXPECT_TRUE(t->StartRecord(1, "/data/cam/b.avi", false, "Gate"));
    EXPECT_TRUE(t->StopRecord(1));   // withdrawn before it was sent
    t->Resume();
    ASSERT_TRUE(Wait([&] { return rec.HasStatus("IDS_RECEIVING"); }));
    EXPECT_EQ(fake.Count("dev_Init"), 0) << "no driver at rate 0";
    t->SetFrameRate(25);
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_StartRec") == 1; }));
    EXPECT_EQ(fake.Args("dev_StartRec"), "0|/data/cam/a.avi|1");
    EXPECT_EQ(fake.Args("dev_put_devname"), "Gate");
    // With the session running a recording goes at once; the library's 1 is the answer.
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 0; }));
    EXPECT_TRUE(t->StartRecord(1, "/data/cam/c.avi", false, "Gate"));
    EXPECT_EQ(fake.Args("dev_StartRec"), "1|/data/cam/c.avi|0");
    EXPECT_TRUE(t->StopRecord(1));
    EXPECT_EQ(fake.Args("dev_StopRec"), "1");
}

TEST_F(Outside910, CallbacksBecomeEventsAndTheLibraryRatesTheStatus) {
    const bool fps = GShowFps.load(), rate = GShowRate.load();
    GShowFps = true;
    GShowRate = true;
    fake.Get<void (*)(double, double)>("fake_SetRates")(12.5, 80);
    Make(25)->Resume();
    ASSERT_TRUE(Wait([&] { return rec.StatusContains("KBps"); }));
    EXPECT_TRUE(
        rec.HasStatus(StatusTextOf("IDS_FRAMERATE") + ": 12.5\t  " + StatusTextOf("IDS_SPEED") + ": 80.0KBps\t"));
    EXPECT_DOUBLE_EQ(t->GetMeasuredFrameRate(), 12.5);
    EXPECT_GT(rec.audio.load(), 0);
    EXPECT_GT(rec.raw.load(), 0);

    fake.Get<void (*)(int)>("fake_Alarm")(2);
    ASSERT_TRUE(Wait([&] { return rec.alarms.load() == 1; }));
    EXPECT_EQ(rec.lastTrigger.load(), 2);
    EXPECT_EQ(rec.lastStart.load(), 1);
    EXPECT_TRUE(rec.alarmInfo.load());

    // Not receiving: no pictures and no audio, while compressed frames still come.
    t->StopVideo();
    const int raw = rec.raw.load();
    ASSERT_TRUE(Wait([&] { return rec.raw.load() > raw + 2; }));   // a callback in flight has ended
    const int pictures = rec.frames.load(), audio = rec.audio.load(), raw2 = rec.raw.load();
    ASSERT_TRUE(Wait([&] { return rec.raw.load() > raw2 + 10; }));
    EXPECT_EQ(rec.frames.load(), pictures);
    EXPECT_EQ(rec.audio.load(), audio);
    GShowFps = fps;
    GShowRate = rate;
}

TEST_F(Outside910, TalkPtzAndDecodingGoThroughTheLibrary) {
    Make(25)->Resume();
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 0; }));
    EXPECT_EQ(t->PTZ(0, 0, 0, 3, 5, 7, 0, 0), 1);
    EXPECT_EQ(fake.Args("dev_PTZ"), "3|7");
    int block = 0;
    WAVEFORMATEX f{};
    f.wFormatTag = 9;
    t->GetTalkFormat(block, f);
    EXPECT_EQ(block, 960);
    EXPECT_EQ(f.wFormatTag, 0) << "an empty talk format: the channel never opens";
    EXPECT_TRUE(t->TalkOpen());
    EXPECT_EQ(fake.Count("dev_StartAudio"), 1);
    t->TalkClose();
    EXPECT_EQ(fake.Count("dev_StopAudio"), 1);
    EXPECT_FALSE(t->IsTalking());
    t->SetDecode(true);
    EXPECT_EQ(fake.Count("dev_StartDec"), 1);
    t->SetDecode(false);
    EXPECT_EQ(fake.Count("dev_StopDec"), 1);
}

TEST_F(Outside910, StoppingFromTheUiThreadWhileAHandlerWaitsForItDoesNotHang) {
    Make(25);
    ASSERT_NO_FATAL_FAILURE(StopWhileAHandlerWaits());
    EXPECT_EQ(fake.Thread("dev_Unit"), ThisThread());
}

TEST_F(Outside910, ADriverWantedBeforeTheLookupStartsWithTheFoundAddress) {
    kvtest::LoopbackHttpServer ids([](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        const bool ok = r.path == "/func/getremote.asp?id=KVID000910";
        s.SendAll(kvtest::HttpReply("200 OK", ok ? "110.0.0.7:8555" : "0"));
    });
    GProxyPort = ids.Port();
    GProxyHost.set("127.0.0.1");
    t = std::make_shared<TVideoThread_910>("KVID000910", "admin", "pw", true);
    rec.Wire(*t);
    t->SetFrameRate(25);   // as the dispatcher does, before the thread runs
    EXPECT_FALSE(t->HasDriver()) << "no address yet";
    t->StartVideo();
    t->Resume();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_put_IP") == 1; }));
    EXPECT_EQ(fake.Args("dev_put_IP"), "KVID000910|10.0.0.7|8555|0|0|0");
    EXPECT_TRUE(rec.HasStatus("IDS_SEARCHREMOTE"));
    GProxyHost.set("");
}
