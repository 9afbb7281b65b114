// Every live picture family, streamed end to end against camsim on 127.0.0.1 (the device made as
// the main window makes it, its real stream thread, the decoder, a cell of a wall drawing into an
// offscreen window and its repaint), allocates nothing of ours per steady frame.
//
// The stacks of every thread's allocations tell whose each one is (alloc_sites.h): ours are those
// of our code and what our calls cause inside the libraries (Qt's strings, pictures, painters and
// text layout, libswscale's contexts); the decoders' work memory (FFmpeg, libjpeg-turbo), OpenSSL's
// records, the outside library's own and Qt's repaint of the window (its repaint manager's regions,
// the backing store's flush, which any widget showing a picture goes through) are not. What the
// path does once in a while (a text that changes every second, the statistics every few seconds)
// touches a frame a second; an allocation made for frames touches them all, or every few. So over
// a steady stretch no one place of ours may allocate in more frames than seconds went by.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "support/alloc_probe.h"
#include "support/alloc_sites.h"
#include "support/live_camera.h"
#include "support/wait.h"

namespace {

using kvtest::AllocOwner;

constexpr int kWidth = 640, kHeight = 360, kFps = 25;
constexpr const char* kPassword = "abc123";   // camsim's test password
constexpr const char* kMjpegP2PId = "KVLIVEMJPEG0001";
constexpr uint64_t kWarmFrames = 75;           // past the loop's largest pictures
constexpr uint64_t kSteadyFrames = 100;

// One program folder for the process, as the P2P library and the plug-in stay loaded in it.
const std::string& ProgramFolder() {
    static const std::string dir = kvtest::MakeLiveProgramFolder("kv-live-alloc", {KV_DEVDLL925, KV_P2PAPI_SO, KV_FAKE913});
    return dir;
}

// The P2P library keeps the first server it was given: one camsim serves both P2P families, the
// H.264 camera it prints and the MJPEG camera of its settings file.
kvtest::LiveCamera* P2PCamera(const kvtest::LiveFamily& h264, const kvtest::LiveFamily& mjpeg) {
    static std::unique_ptr<kvtest::LiveCamera> cam = [&] {
        const std::string config = ProgramFolder() + "camsim.ini";
        const auto size = std::find(mjpeg.camsimArgs.begin(), mjpeg.camsimArgs.end(), "--size");
        std::ofstream(config) << "[cam." << kMjpegP2PId << "]\nuser=admin\npassword=" << kPassword
                              << "\nvideo=mjpeg\nsize=" << *(size + 1) << "\nfps=" << kFps << "\n";
        auto c = std::make_unique<kvtest::LiveCamera>();
        if (!c->Start(KV_CAMSIM, h264, kFps, kPassword, "scene", {"--config", config})) c.reset();
        return c;
    }();
    return cam.get();
}

uint64_t FramesReceived(const void* cell) { return static_cast<const TfrmRemote_Paint*>(cell)->FramesReceived(); }

// Runs the event loop until `done` holds (checked every 20 ms) or boundMs passed. Made before a
// recording starts, the loop and its timer allocate nothing while it runs.
class LoopUntil {
public:
    LoopUntil(std::function<bool()> done, int boundMs) : done_(std::move(done)) {
        check_.setInterval(20);
        QObject::connect(&check_, &QTimer::timeout, &loop_, [this] {
            if (done_() || std::chrono::steady_clock::now() > until_) loop_.quit();
        });
        bound_ = std::chrono::milliseconds(boundMs);
    }
    bool Run() {
        until_ = std::chrono::steady_clock::now() + bound_;
        if (!done_()) {
            check_.start();
            loop_.exec();
            check_.stop();
        }
        return done_();
    }

private:
    std::function<bool()> done_;
    QEventLoop loop_;
    QTimer check_;
    std::chrono::steady_clock::duration bound_{};
    std::chrono::steady_clock::time_point until_{};
};

std::vector<std::string> FamilyNames() {
    std::vector<std::string> names;
    for (const kvtest::LiveFamily& f : kvtest::LiveFamilies(kWidth, kHeight)) names.push_back(f.name);
    return names;
}

// The owners the test tells apart, each made by a call of its kind, and the frames they came in
// as a counter of the test's own says; each recording starts empty.
TEST(AllocationOwners, StacksTellOursFromWhatTheLibrariesDoForThemselves) {
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    using Sites = kvtest::alloc_sites::Split;
    auto record = [](const std::function<void()>& work) {
        kvtest::alloc_sites::Start();
        work();
        kvtest::alloc_sites::Stop();
        return kvtest::alloc_sites::SplitByOwner();
    };
    std::vector<uint8_t> bgr(64 * 32 * 3, 90), jpeg;
    ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 64, 32, 64 * 3, false, jpeg));
    kv::JpegPlanesDecoder decoder;
    kv::YuvView planes;
    ASSERT_TRUE(decoder.Decode(jpeg.data(), jpeg.size(), planes));   // its planes made once
    QWidget window;
    window.resize(64, 64);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    volatile size_t sink = 0;
    const Sites ours = record([&] { sink = sink + std::vector<char>(100, 'x').size(); });
    EXPECT_GT(ours[AllocOwner::Ours], 0);
    const Sites text = record([&] { sink = sink + QString::number(123456789).size(); });
    EXPECT_GT(text[AllocOwner::OursInLibraries], 0);
    EXPECT_EQ(text[AllocOwner::Ours], 0);
    const Sites repaint = record([&] { window.repaint(); });
    EXPECT_GT(repaint[AllocOwner::WindowRepaint], 0);
    EXPECT_EQ(repaint.Of({AllocOwner::Ours, AllocOwner::OursInLibraries}), 0);
    const Sites decoded = record([&] { sink = sink + decoder.Decode(jpeg.data(), jpeg.size(), planes); });
    EXPECT_GT(decoded[AllocOwner::Decoders], 0);
    EXPECT_EQ(decoded.Of({AllocOwner::Ours, AllocOwner::OursInLibraries}), 0);
    EXPECT_EQ(record([] {}).Of({AllocOwner::Ours, AllocOwner::OursInLibraries, AllocOwner::WindowRepaint,
                                AllocOwner::Decoders}),
              0);

    // Ten frames of the test's counter, allocating of ours in every other one.
    static std::atomic<uint64_t> frame{0};
    kvtest::alloc_sites::Start([](const void*) { return frame.load(); }, nullptr);
    for (int i = 0; i < 10; ++i, ++frame)
        if (i % 2 == 0) sink = sink + std::vector<char>(100, 'x').size();
    kvtest::alloc_sites::Stop();
    const kvtest::alloc_sites::FrameShare share = kvtest::alloc_sites::FramesWith({AllocOwner::Ours});
    EXPECT_EQ(share.framesWith, 5);
    EXPECT_EQ(share.busiestSite, 5);
    EXPECT_TRUE(share.complete);
}

class LiveAllocations : public ::testing::TestWithParam<std::string> {};

TEST_P(LiveAllocations, NoneOfOursPerSteadyFrame) {
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    const std::vector<kvtest::LiveFamily> families = kvtest::LiveFamilies(kWidth, kHeight);
    auto named = [&](const std::string& name) {
        return *std::find_if(families.begin(), families.end(), [&](const auto& f) { return f.name == name; });
    };
    const kvtest::LiveFamily f = named(GetParam());
    const std::string dir = ProgramFolder();

    // The relay the UDP families point the settings at (its host also names the IDs behind it) is
    // put back for the next family.
    struct KeepRelay {
        std::string host = GProxyHost.get();
        int port = GProxyPort;
        ~KeepRelay() {
            GProxyHost = host;
            GProxyPort = port;
        }
    } keepRelay;
    kvtest::LiveCamera own;
    kvtest::LiveCamera* cam = &own;
    std::string address;
    if (f.p2p) {
        cam = P2PCamera(named("p2p-h264"), named("p2p-mjpeg"));
        ASSERT_NE(cam, nullptr) << "camsim did not start";
        if (f.video == std::string("mjpeg")) address = kMjpegP2PId;
    } else if (f.outside) {
        ASSERT_TRUE(kvtest::FeedOutsideLibrary(kWidth, kHeight, "scene", 1000 / kFps));
    } else {
        ASSERT_TRUE(own.Start(KV_CAMSIM, f, kFps, kPassword, "scene")) << "camsim did not start";
    }
    auto dev = kvtest::MakeLiveDevice(dir, f, *cam, kFps, kPassword, std::string("live-") + f.name, address);
    ASSERT_TRUE(dev);

    // The device in a cell of a 4 x 4 wall, as the main window shows it.
    QWidget host;
    host.resize(1282, 722);
    TSplitShow wall(&host);
    wall.LoadGroups({{dev, {}}});
    wall.ApplyLayout(dir, "4 x 4");
    host.show();
    QCoreApplication::processEvents();
    TfrmRemote_Paint* cell = wall.FindPane(dev.get());
    ASSERT_NE(cell, nullptr);
    struct Stop {
        TSplitShow& wall;
        TRemote_Dev_Base& dev;
        ~Stop() {
            wall.ClearPanes();
            dev.Stop();
            TVideoThread_Base::WaitAllEnded(30000);
            QCoreApplication::processEvents();
        }
    } stop{wall, *dev};
    dev->Start();

    // Warm: past the loop's largest pictures and the stream's first statistics, whose texts are
    // read from the language file once per process.
    LoopUntil warm([&] { return cell->FramesReceived() >= kWarmFrames; }, kvtest::HeavyWorkBoundMs(90000));
    ASSERT_TRUE(warm.Run()) << "no steady stream: " << dev->GetStatusText();
    LoopUntil statistics([&] { return dev->GetStatusText().find("KBps") != std::string::npos; }, 30000);
    statistics.Run();

    // A steady stretch, every thread's allocations recorded with the frame they came in.
    const uint64_t in0 = cell->FramesReceived();
    LoopUntil steady([&] { return cell->FramesReceived() - in0 >= kSteadyFrames; }, kvtest::HeavyWorkBoundMs(60000));
    kvtest::alloc_sites::Start(&FramesReceived, cell);
    const auto started = std::chrono::steady_clock::now();
    const bool streamed = steady.Run();
    kvtest::alloc_sites::Stop();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const uint64_t frames = cell->FramesReceived() - in0;
    ASSERT_TRUE(streamed) << "the stream stalled: " << frames << " frames";
    // The window's repaint is Qt's own per repaint, whatever the widget paints: the region its
    // repaint manager makes of the widget's rectangle (markDirty), the region it translates for
    // the widget (drawWidget) and the one the platform's backing store makes in its flush. It is
    // counted apart (the benches show it apart too); ours is held to none per frame.
    const kvtest::alloc_sites::FrameShare ours = kvtest::alloc_sites::FramesWith({AllocOwner::Ours, AllocOwner::OursInLibraries});
    const kvtest::alloc_sites::Split split = kvtest::alloc_sites::SplitByOwner();
    EXPECT_TRUE(ours.complete) << "more allocations than the recording holds";
    // What changes by the clock (the time stamp, the statistics) may allocate once a second; a
    // place of ours that allocates more often allocates for frames, every frame or every few.
    const int64_t secondsSpanned = seconds.count() + 2;
    EXPECT_TRUE(ours.busiestSite <= secondsSpanned && ours.framesWith <= 3 * secondsSpanned)
        << f.what << ": " << ours.framesWith << " of " << frames << " frames over " << seconds.count()
        << " s saw an allocation of ours, one place of ours allocated in " << ours.busiestSite << " of them ("
        << split.Of({AllocOwner::Ours, AllocOwner::OursInLibraries}) << " in all)\n"
        << kvtest::alloc_sites::Describe(4, double(frames), {AllocOwner::Ours, AllocOwner::OursInLibraries});
}

INSTANTIATE_TEST_SUITE_P(Families, LiveAllocations, ::testing::ValuesIn(FamilyNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             // The families named by their device type: a name, not a number.
                             return std::isdigit(static_cast<unsigned char>(name[0])) ? "type_" + name : name;
                         });

}  // namespace
