// A 910 and a 913 camera, added as devices at a direct address, stream through the dispatcher
// into their cells with the fake libraries.
#include <gtest/gtest.h>

#include "codec/jpeg.h"
#include "core/auth_data.h"
#include "core/encodings.h"
#include "devices/device_view.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_910.h"
#include "devices/video_thread_913.h"
#include "outside_fixture.h"
#include "platform/ini_file.h"

using namespace outsidetest;

namespace {

// Names each device with its subtype as text; the first argument is true for every device made
// here.
std::shared_ptr<TRemote_Dev_Base> MakeDevice(int subType, const std::string& address) {
    return outsidetest::MakeDevice(true, subType, address, std::to_string(subType));
}

}  // namespace

TEST(OutsideWall, A910AndA913CameraStreamIntoTheirCells) {
    AppDir(true);
    MainWindow main;
    Fake f910(TDevDll_910::LibraryPath()), f913(TDevDLL_913::LibraryPath());
    ASSERT_TRUE(f910.Ok() && f913.Ok());
    f910.Reset();
    f913.Reset();
    f910.Get<void (*)(int)>("fake_SetConnectResult")(0);
    // The two cameras get different picture sizes (64 x 48 and 80 x 60), so the widths checked
    // after streaming show which cell got which camera's frames.
    f910.Get<void (*)(int, int)>("fake_SetFormat")(64, 48);
    f913.Get<void (*)(int, int)>("fake_SetFormat")(80, 60);
    {
        // An 80 x 60 BGR picture of 14400 bytes with a 240-byte stride, the 913 size set above, is
        // encoded to the JPEG the 913 fake hands out as its frame.
        std::vector<uint8_t> bgr(80 * 3 * 60, 0x40), jpeg;
        ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 80, 60, 80 * 3, true, jpeg));
        f913.Get<void (*)(const uint8_t*, int)>("fake_SetFrame")(jpeg.data(), static_cast<int>(jpeg.size()));
    }
    // The two devices use subtypes 14 and 15 on separate local ports; the second test builds its
    // 913 thread with subtype 15 as well.
    auto d910 = MakeDevice(14, "127.0.0.1:8910");
    auto d913 = MakeDevice(15, "127.0.0.1:8911");
    ASSERT_TRUE(d910 && d913);
    TestView c910, c913;
    d910->AttachView(&c910);
    d913->AttachView(&c913);
    d910->Start();
    d913->Start();
    // Waits up to 20 s for more than three frames in each cell and prints both counts if it runs
    // out.
    EXPECT_TRUE(Wait([&] { return c910.frames.load() > 3 && c913.frames.load() > 3; }, 20000))
        << c910.frames.load() << " " << c913.frames.load();
    EXPECT_EQ(c910.width.load(), 64);
    EXPECT_EQ(c913.width.load(), 80);
    // The library's init call must have run on the test's own thread, as its uninit call must
    // below.
    EXPECT_EQ(f910.Thread("dev_Init"), ThisThread());
    EXPECT_EQ(d910->GetErrorBits(), 0);
    EXPECT_EQ(d913->GetErrorBits(), 0);
    // Views are detached before the devices stop, and the devices are released only after every
    // init has been matched by an uninit.
    d910->DetachView(&c910);
    d913->DetachView(&c913);
    d910->Stop();
    d913->Stop();
    EXPECT_TRUE(Wait([&] { return f910.Count("dev_Unit") == f910.Count("dev_Init") &&
                                  f913.Count("dev_Unit") == f913.Count("dev_Init"); }));
    EXPECT_EQ(f910.Thread("dev_Unit"), ThisThread());
    d910.reset();
    d913.reset();
    // Every thread the registry knows must have ended once both devices are gone.
    EXPECT_TRUE(ThreadsEnded()) << kv::ThreadRegistry::Running() << " threads still run";
}

TEST(OutsideWall, TheDispatcherHandsOnRawFramesAndRecordingsOfA913Camera) {
    // The raw frames tell the device its video is back; the recording is the library's.
    AppDir(true);
    MainWindow main;
    Fake f913(TDevDLL_913::LibraryPath());
    ASSERT_TRUE(f913.Ok());
    f913.Reset();
    f913.Get<void (*)(int, int)>("fake_SetFormat")(80, 60);
    {
        std::vector<uint8_t> bgr(80 * 3 * 60, 0x40), jpeg;
        ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 80, 60, 80 * 3, true, jpeg));
        f913.Get<void (*)(const uint8_t*, int)>("fake_SetFrame")(jpeg.data(), static_cast<int>(jpeg.size()));
    }
    auto t = CreateVideoThread("guid", "127.0.0.1:8912", "127.0.0.1:8912", true, 0, true, 1, "pw", "admin", 913, 15);
    ASSERT_TRUE(t);
    Recorder rec;
    // The recorder counts the raw frames and the decoded frames the thread hands on, which the
    // wait below needs more than two of each.
    rec.Wire(*t);
    t->SetFrameRate(25);
    t->StartVideo();
    t->Resume();
    ASSERT_TRUE(Wait([&] { return rec.raw.load() > 2 && rec.frames.load() > 2; }, 20000))
        << rec.raw.load() << " " << rec.frames.load();
    EXPECT_EQ(t->GetVideoCodec(), 2);
    // The fake records a call's arguments joined by '|', so channel 0, the path and true arrive as
    // "0|/data/x/normal.avi|1"; the device name reaches the library through its own call.
    EXPECT_TRUE(t->StartRecord(0, "/data/x/normal.avi", true, "Hall"));
    ASSERT_TRUE(Wait([&] { return f913.Count("dev_StartRec") == 1; }));
    EXPECT_EQ(f913.Args("dev_StartRec"), "0|/data/x/normal.avi|1");
    EXPECT_EQ(f913.Args("dev_put_devname"), "Hall");
    EXPECT_TRUE(t->StopRecord(0));
    EXPECT_TRUE(Wait([&] { return f913.Count("dev_StopRec") == 1; }));
    // Tear-down clears events, stops video, then stops the thread and waits up to 10 s for it
    // before releasing it.
    t->ClearEvents();
    t->StopVideo();
    t->StopAndTerminate();
    EXPECT_TRUE(t->WaitFor(10000));
    TVideoThread_Base::ReleaseThread(t);
    EXPECT_TRUE(Wait([&] { return f913.Count("dev_Unit") == f913.Count("dev_Init"); }));
    EXPECT_TRUE(ThreadsEnded()) << kv::ThreadRegistry::Running() << " threads still run";
}
