// Type 913 over the fake library: the blocking session call ended by DisConnect, the account as
// one Basic text, JPEG frames decoded into a picture of the announced size (others dropped, alone
// or among good ones), a session that ended by itself begun again.
#include <gtest/gtest.h>

#include "codec/jpeg.h"
#include "core/encodings.h"
#include "devices/video_thread_913.h"
#include "outside_fixture.h"
#include "platform/dyn_lib.h"
#include "support/wait.h"

using namespace outsidetest;

namespace {

std::vector<uint8_t> Jpeg(int w, int h) {
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * 3 * h, 0x80), out;
    EXPECT_TRUE(kv::EncodeJpeg(bgr.data(), w, h, static_cast<size_t>(w) * 3, true, out));
    return out;
}

class Outside913 : public LibraryTest<TVideoThread_913> {
protected:
    Outside913() : LibraryTest(&TDevDLL_913::LibraryPath) {}
    void SetUp() override {
        LibraryTest::SetUp();
        if (HasFatalFailure()) return;
        fake.Get<void (*)(int, int)>("fake_SetFormat")(64, 48);
        SetFrame(Jpeg(64, 48));
    }
    void SetFrame(const std::vector<uint8_t>& f) {
        fake.Get<void (*)(const uint8_t*, int)>("fake_SetFrame")(f.data(), static_cast<int>(f.size()));
    }
    std::shared_ptr<TVideoThread_913> Make(const std::string& user = "admin", const std::string& pw = "pw") {
        return Use(std::make_shared<TVideoThread_913>("127.0.0.1:8913", user, pw, true), 25);
    }
};

}  // namespace

TEST_F(Outside913, SessionBlocksUntilDisConnectAndTheBindingGoesAfter) {
    Make()->Resume();
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 3; }));
    EXPECT_EQ(fake.Args("dev_put_IP"), "127.0.0.1:8913|127.0.0.1|8913");
    EXPECT_EQ(fake.Args("dev_put_auth"), "Basic " + std::string("YWRtaW46cHc="));
    EXPECT_EQ(fake.Args("dev_put_vrate"), "25.0");
    EXPECT_EQ(fake.Count("dev_Connect"), 1);
    EXPECT_EQ(fake.Count("dev_Connect_returned"), 0) << "the session call blocks";
    EXPECT_EQ(rec.video.biWidth, 64);
    // The JPEG picture goes on as it came: the device decodes it for its cells.
    EXPECT_EQ(rec.lastLen.load(), Jpeg(64, 48).size());
    EXPECT_GT(rec.raw.load(), 0);
    EXPECT_GT(rec.audio.load(), 0);
    EXPECT_EQ(t->GetVideoCodec(), 2);

    t->SetFrameRate(0);
    EXPECT_TRUE(rec.HasStatus("IDS_REMOTENORMAL"));
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Unit") == 1; }));
    EXPECT_EQ(fake.Count("dev_DisConnect"), 1);
    EXPECT_EQ(fake.Count("dev_Connect_returned"), 1);
    EXPECT_TRUE(Wait([&] { return kv::DynLib::RefCount(TDevDLL_913::LibraryPath()) == 0; }))
        << "the binding is freed with the driver";

    t->SetFrameRate(25);
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Connect") == 2; }));
}

TEST_F(Outside913, LongAccountsGiveOneAuthorizationLine) {
    const std::string user(40, 'u'), pw(40, 'p');
    Make(user, pw)->Resume();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_put_auth") == 1; }));
    std::string want = EncodeBase64(user + ":" + pw);
    want.erase(std::remove_if(want.begin(), want.end(), [](char c) { return c == '\r' || c == '\n'; }), want.end());
    EXPECT_EQ(fake.Args("dev_put_auth"), "Basic " + want);
    EXPECT_EQ(fake.Args("dev_put_auth").find_first_of("\r\n"), std::string::npos);
}

TEST_F(Outside913, FramesOfAnotherSizeAreDroppedNotWrittenPastThePicture) {
    Make()->Resume();
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 2; }));
    SetFrame(Jpeg(128, 96));   // larger than the announced 64 x 48
    ASSERT_TRUE(Wait([&] { return t->DroppedFrames() > 3; }));
    const int pictures = rec.frames.load();
    const int dropped = t->DroppedFrames();
    ASSERT_TRUE(Wait([&] { return t->DroppedFrames() > dropped + 5; }));
    EXPECT_EQ(rec.frames.load(), pictures);
    EXPECT_GT(rec.raw.load(), 0) << "compressed frames still go on";

    // Garbage that starts like a JPEG is dropped the same way.
    std::vector<uint8_t> bad = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 3, 4, 0xFF, 0xD9};
    SetFrame(bad);
    const int d2 = t->DroppedFrames();
    ASSERT_TRUE(Wait([&] { return t->DroppedFrames() > d2 + 3; }));

    // A new format of the new size: pictures again, of that size.
    fake.Get<void (*)(int, int)>("fake_SetFormat")(128, 96);
    SetFrame(Jpeg(128, 96));
    fake.Get<void (*)()>("fake_Reformat")();
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > pictures + 2; }));
    EXPECT_EQ(rec.lastLen.load(), Jpeg(128, 96).size());
}

TEST_F(Outside913, BadFramesAmongGoodOnesCostOnlyThemselves) {
    // The library hands a good picture, one of another size and garbage that starts like a JPEG,
    // in turn: every good one goes on, every bad one is dropped, none stops the stream.
    const std::vector<uint8_t> good = Jpeg(64, 48), big = Jpeg(128, 96),
                               bad = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 3, 4, 0xFF, 0xD9};
    const uint8_t* data[] = {good.data(), big.data(), bad.data()};
    const int lens[] = {static_cast<int>(good.size()), static_cast<int>(big.size()), static_cast<int>(bad.size())};
    fake.Get<void (*)(const uint8_t* const*, const int*, int)>("fake_SetFrames")(data, lens, 3);
    Make()->Resume();
    ASSERT_TRUE(Wait([&] { return rec.frames.load() > 2; }));
    const int pictures = rec.frames.load(), dropped = t->DroppedFrames();
    ASSERT_TRUE(Wait([&] { return t->DroppedFrames() >= dropped + 20; }));
    const int morePictures = rec.frames.load() - pictures, moreDropped = t->DroppedFrames() - dropped;
    EXPECT_NEAR(2 * morePictures, moreDropped, 3) << morePictures << " pictures, " << moreDropped << " dropped";
    EXPECT_EQ(rec.lastLen.load(), good.size());
}

TEST_F(Outside913, SessionEndedByTheLibraryIsBegunAgain) {
    Make()->Resume();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Connect") == 1 && rec.frames.load() > 0; }));
    fake.Get<void (*)()>("fake_EndSession")();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_Connect") == 2; }));
    EXPECT_EQ(fake.Count("dev_Init"), 1) << "the same connection object";
    const int p = rec.frames.load();
    EXPECT_TRUE(Wait([&] { return rec.frames.load() > p + 2; }));
}

TEST_F(Outside913, RecordingsAndAlarmsGoThroughTheSession) {
    t = std::make_shared<TVideoThread_913>("127.0.0.1:8913", "admin", "pw", true);
    t->SetDirectAddress(true);
    rec.Wire(*t);
    EXPECT_TRUE(t->StartRecord(1, "/data/x/alarm.avi", false, "Door"));
    t->SetFrameRate(25);
    t->Resume();
    ASSERT_TRUE(Wait([&] { return fake.Count("dev_StartRec") == 1; }));
    EXPECT_EQ(fake.Args("dev_StartRec"), "1|/data/x/alarm.avi|0");
    EXPECT_EQ(fake.Args("dev_put_devname"), "Door");
    ASSERT_TRUE(Wait([&] { return rec.connected.load() > 0; }));
    EXPECT_EQ(rec.frames.load(), 0) << "not receiving";
    fake.Get<void (*)(int)>("fake_Alarm")(5);
    ASSERT_TRUE(Wait([&] { return rec.alarms.load() == 1; }));
    EXPECT_EQ(rec.lastTrigger.load(), 5);
}

TEST_F(Outside913, StoppingFromTheUiThreadWhileAHandlerWaitsForItDoesNotHang) {
    MainWindow main;
    Make();
    // The session call ends on another thread; this one goes on serving.
    ASSERT_NO_FATAL_FAILURE(StopWhileAHandlerWaits());
    EXPECT_EQ(fake.Count("dev_DisConnect"), 1);
}
