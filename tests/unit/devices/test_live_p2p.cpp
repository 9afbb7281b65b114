// A P2P camera of the simulator, reached through the real type-925 plug-in and the P2P library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <condition_variable>
#include <mutex>

#include "devices/dev_dll.h"
#include "devices/device_services.h"
#include "devices/remote_dev_638.h"
#include "devices/video_thread_hisi.h"
#include "devices_fixture.h"
#include "support/held_view.h"
#include "support/restore.h"

#ifdef KV_HAVE_CAMSIM

using devtest::TestView;
using devtest::WaitUntil;

namespace {
bool PluginLoaded() {
    void* h = dlopen(TDevDll::LibraryPath(925).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

int IndexOf(const std::vector<std::string>& v, const std::string& s) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == s) return static_cast<int>(i);
    return -1;
}
}  // namespace

TEST(LiveP2P, FramesOfTheAnnouncedSizeReachTheView) {
    devtest::AddCamera("KVLIVE00000001", "pw1");
    auto dev = devtest::MakeStoredDevice(922, "live-1", "KVLIVE00000001", "pw1");
    ASSERT_TRUE(dev);
    TestView view;
    int starts = 0;
    dev->SetOnStart([&](TRemote_Dev_Base*) { ++starts; });
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; })) << "no pictures";
    const BITMAPINFOHEADER fmt = dev->GetVideoFormat();
    EXPECT_GT(fmt.biWidth, 0);
    EXPECT_GT(fmt.biHeight, 0);
    EXPECT_EQ(view.width.load(), fmt.biWidth);
    EXPECT_EQ(view.height.load(), fmt.biHeight);
    EXPECT_EQ(view.len.load(), size_t(fmt.biWidth) * size_t(fmt.biHeight) * 3);
    EXPECT_TRUE(dev->IsConnected());
    EXPECT_EQ(dev->GetErrorBits(), 0);
    auto pic = dev->GetFrameBuffer(false);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Bits.size(), view.len.load());
    // The stream thread reports the address it uses before the plug-in reports the picture.
    const auto statuses = view.Statuses();
    const int receiving = IndexOf(statuses, "IDS_RECEIVING");
    EXPECT_GE(receiving, 0);
    EXPECT_EQ(receiving, 0) << "first status: " << (statuses.empty() ? "" : statuses[0]);
    dev->DetachView(&view);
    dev->Stop();
    EXPECT_GE(starts, 1);
}

// The camera's sub stream is a second stream of its own size: with NeedSwitchStream the cell
// shows the sub stream and full screen the main one, and back.
TEST(LiveP2P, FullScreenSwitchesBetweenTheSubAndTheMainStream) {
    devtest::AddCamera("KVLIVE00000007", "pw7");   // main 640 x 368
    devtest::AppDir();
    const std::string iniPath = devtest::AppDir() + "devs/live-7";
    std::filesystem::create_directories(devtest::AppDir() + "devs");
    {
        kv::IniFile ini(iniPath);
        ini.WriteInteger("Global", "Stream", 2);
        ini.WriteBool("Global", "NeedSwitchStream", true);
    }
    TDevRow row;
    row.name = "live-7";
    row.devtype = 922;
    row.username = "KVLIVE00000007";
    row.acc = "admin";
    row.pwd = EncryptToBase64("pw7");
    kv::IniFile ini(iniPath);
    auto dev = TRemote_Dev_Base::CreateDevice(922, 0, &ini, "live-7", 922, &row);
    ASSERT_TRUE(dev);
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    auto showing = [&](int w, int h) {
        return WaitUntil([&] { return view.width.load() == w && view.height.load() == h && view.frames.load() > 0; });
    };
    EXPECT_TRUE(showing(320, 180)) << "the cell shows the sub stream";
    dev->SetFullScreen(true);
    EXPECT_TRUE(showing(640, 368)) << "full screen shows the main stream";
    dev->SetFullScreen(false);
    EXPECT_TRUE(showing(320, 180)) << "back to the sub stream";
    dev->DetachView(&view);
    dev->Stop();
}

TEST(LiveP2P, NoFrameTimeRaisesTheErrorAndTheRetryReconnects) {
    // The rounds are short for this test only: left behind, a later test's connection would be
    // given up after a few rounds without a frame, again and again on a busy machine. The
    // no-frame time counts from the connect, so it is short only while the camera sends nothing:
    // a connection that takes longer than it to its first frame (a loaded machine) would be given
    // up before its first frame on every retry.
    constexpr int kConnectRounds = 600;   // 60 s of 100 ms rounds, longer than every wait below
    kvtest::Restore loop(StreamTimeouts().LoopMs, 100);
    kvtest::Restore reconnect(StreamTimeouts().ReconnectMs, 300);
    kvtest::Restore<std::atomic<int>> noFrame(GErrAlarmTime, kConnectRounds);
    devtest::AddCamera("KVLIVE00000002", "pw2");
    auto dev = devtest::MakeStoredDevice(922, "live-2", "KVLIVE00000002", "pw2");
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 3; })) << view.AllStatuses();
    GErrAlarmTime = 3;
    ASSERT_TRUE(devtest::Sim().Pause("KVLIVE00000002", true));
    ASSERT_TRUE(WaitUntil([&] { return (dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; })) << "no video-lost error";
    EXPECT_GE(dev->GetErrorCount(), 1);
    const int before = view.frames.load();
    GErrAlarmTime = kConnectRounds;
    ASSERT_TRUE(devtest::Sim().Pause("KVLIVE00000002", false));
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() > before + 3; })) << "no reconnect";
    EXPECT_TRUE(WaitUntil([&] { return dev->GetErrorBits() == 0; }));
    dev->DetachView(&view);
    dev->Stop();
}

// A view destroyed while still attached, its owner having left without detaching it: between two
// pictures, or while a picture call of the stream thread is inside it. The device goes on
// streaming to its other view and never calls the destroyed one.
TEST(LiveP2P, AViewDestroyedWhileAttachedIsNeverCalledAgain) {
    struct Case {
        const char* Name;
        const char* ID;
        bool InsideACall;
    };
    const Case cases[] = {{"between two pictures", "KVLIVE00000010", false},
                          {"inside a picture call", "KVLIVE00000011", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        devtest::AddCamera(c.ID, "pw10");
        auto dev = devtest::MakeStoredDevice(922, std::string("live-") + c.ID, c.ID, "pw10");
        ASSERT_TRUE(dev);
        TestView witness;
        auto view = std::make_unique<kvtest::HeldView>();
        dev->AttachView(&witness);
        dev->AttachView(view.get());
        dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return view->frames.load() >= 3; })) << "no pictures";
        if (c.InsideACall) {
            view->Hold();
            ASSERT_TRUE(view->WaitHeld(30000)) << "no picture call came";
        }
        view.reset();
        const int seen = witness.frames.load();
        EXPECT_TRUE(WaitUntil([&] { return witness.frames.load() >= seen + 5; })) << "the stream stopped";
        EXPECT_EQ(dev->ViewCount(), 1);
        dev->DetachView(&witness);
        dev->Stop();
    }
}

TEST(LiveP2P, StopWhileStreamingReturnsAndTheLibraryGoesAfterTheThread) {
    devtest::AddCamera("KVLIVE00000003", "pw3");
    auto dev = devtest::MakeStoredDevice(922, "live-3", "KVLIVE00000003", "pw3");
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 3; }));
    EXPECT_TRUE(PluginLoaded());
    std::weak_ptr<TVideoThread_Base> thread = dev->GetThread();
    dev->Stop();
    EXPECT_FALSE(dev->GetThread());
    EXPECT_FALSE(dev->IsStarted());
    // Handlers were closed and drained by Stop: nothing reaches the cell any more.
    const int frames = view.frames.load();
    dev->DetachView(&view);
    view.detached = true;
    ASSERT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
    EXPECT_TRUE(WaitUntil([&] { return thread.expired(); }));
    EXPECT_FALSE(PluginLoaded()) << "unloaded once the thread left it";
    EXPECT_EQ(view.frames.load(), frames);
    EXPECT_EQ(view.violations.load(), 0);
}

TEST(LiveP2P, WrongPasswordNeverConnects) {
    devtest::AddCamera("KVLIVE00000004", "right");
    auto dev = devtest::MakeStoredDevice(922, "live-4", "KVLIVE00000004", "wrong");
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    EXPECT_TRUE(WaitUntil([&] { return IndexOf(view.Statuses(), "IDS_ERR_ACCESSAUTH") >= 0; }))
        << "the plug-in's refusal reaches the cell";
    EXPECT_FALSE(dev->IsConnected());
    EXPECT_EQ(view.frames.load(), 0);
    dev->DetachView(&view);
    dev->Stop();
}

TEST(LiveP2P, ResidentPluginStaysLoadedUntilEveryThreadLeft) {
    devtest::Sim();
    ASSERT_TRUE(LoadResidentPlugin925());
    devtest::AddCamera("KVLIVE00000005", "pw5");
    auto dev = devtest::MakeStoredDevice(922, "live-5", "KVLIVE00000005", "pw5");
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 1; }));
    dev->DetachView(&view);
    dev->Stop();
    EXPECT_TRUE(PluginLoaded());
    EXPECT_TRUE(UnloadResidentPlugin925(30000));
    EXPECT_FALSE(PluginLoaded());
}

// Stopping while the connect handler runs: the handler must not leave a fresh stream thread behind.
// The cell holds the handler inside the picture-format change until Stop waits for it.
TEST(LiveP2P, StopDuringTheConnectHandlerLeavesNoThread) {
    class HoldingView : public TestView {
    public:
        ~HoldingView() override {
            Release();
            DetachFromDevices();
        }
        void VideoFormatChanged(const BITMAPINFOHEADER&, const WAVEFORMATEX&) override {
            std::unique_lock<std::mutex> g(m);
            if (entered) return;
            entered = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(30), [&] { return released; });
        }
        void Release() {
            std::lock_guard<std::mutex> g(m);
            released = true;
            cv.notify_all();
        }
        bool Entered() {
            std::lock_guard<std::mutex> g(m);
            return entered;
        }
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
    };
    devtest::AddCamera("KVLIVE00000006", "pw6");
    HoldingView view;
    std::atomic<bool> stopWaited{false};
    auto f = std::make_shared<TDeviceFactories>();
    // Called only while Stop waits for a running handler: the moment to let the handler go on.
    f->ProcessSentMessages = [&] {
        stopWaited = true;
        view.Release();
    };
    auto dev = devtest::MakeStoredDevice(922, "live-6", "KVLIVE00000006", "pw6", f);
    ASSERT_TRUE(dev);
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.Entered(); })) << "never connected";
    dev->Stop();
    view.Release();
    EXPECT_TRUE(stopWaited.load()) << "Stop did not wait for the running handler";
    EXPECT_FALSE(dev->GetThread()) << "a stream thread was made during the stop";
    EXPECT_FALSE(dev->IsStarted());
    dev->DetachView(&view);
    dev.reset();
    EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
}

#endif
