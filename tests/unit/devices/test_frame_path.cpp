// The 638 class's frame and alarm paths, driven directly on a device whose thread runs the fake
// plug-in: bounded copies, the 180-degree turn, alarms up to the alarm manager and the main window;
// released stream threads freed by the reaper.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <QCoreApplication>

#include "core/messages_ids.h"
#include "devices/remote_dev_638.h"
#include "devices/video_thread_base.h"
#include "jpeg.h"
#include "devices_fixture.h"
#include "core/lang.h"
#include "support/alloc_probe.h"
#include "support/counting_alarm_mgr.h"
#include "support/restore.h"
#include "platform/qt/messages.h"
#include "platform/event.h"
#include "platform/thread.h"

using devtest::TestView;

namespace {
class Probe638 : public TRemote_Dev_638 {
public:
    using TRemote_Dev_638::OnFormat;
    using TRemote_Dev_638::OnVideoFrame;
    using TRemote_Dev_638::TRemote_Dev_638;
    static std::shared_ptr<Probe638> Make(const std::string& id, TDeviceFactoriesPtr factories = {}) {
        devtest::AppDir();
        TDevRow row;
        row.username = "127.0.0.1";
        kv::IniFile ini(devtest::AppDir() + "devs/" + id);
        auto d = std::make_shared<Probe638>(id, 0, 911, &ini, &row);
        d->FinishCreate(&ini, std::move(factories));
        return d;
    }
};

using FakeAlarmMgr = kvtest::CountingAlarmMgr;

// Devices given these factories get a FakeAlarmMgr; mgr points at the last one made.
TDeviceFactoriesPtr UseFakeAlarmMgr(FakeAlarmMgr*& mgr) {
    auto f = std::make_shared<TDeviceFactories>();
    f->CreateAlarmMgr = [&mgr](TRemote_Dev_Base&, const kv::IniFile*) {
        auto m = std::make_unique<FakeAlarmMgr>();
        mgr = m.get();
        return m;
    };
    return f;
}
}  // namespace

// The status line of a running stream is made in the stream thread's kept buffer: the same texts
// for every choice of what it shows, and once made, no allocation for the next period's.
TEST(StatusLine, RateTextsAreMadeInPlace) {
    kvtest::TempDir dir;
    kvtest::TempDir::Write(dir / "Korvelin2.len",
                           "[StrRes]\nIDS_FRAMERATE=Frame rate\nIDS_SPEED=Speed\nIDS_REMOTENORMAL=Normal\n");
    const std::string oldPath = GAppPath.get(), oldExe = GAppExeName.get();
    const bool oldFps = GShowFps.load(), oldRate = GShowRate.load();
    const int oldVer = GVerType.load();
    GAppPath = dir.path();
    GAppExeName = "Korvelin2";
    struct Case { bool fps, rate; int ver; bool sepAfterNormal; const char* text; } cases[] = {
        {true, true, 0, true, "Frame rate: 25.0\t  Speed: .5KBps\t"},
        {true, false, 105, true, "Frame rate: 25.0   "},
        {false, true, 0, true, "Speed: .5KBps\t"},
        {false, false, 0, true, "Normal\t"},
        {false, false, 105, true, "Normal "},
        {false, false, 0, false, "Normal"},
    };
    std::string out = "earlier text";
    for (const Case& c : cases) {
        GShowFps = c.fps;
        GShowRate = c.rate;
        GVerType = c.ver;
        MakeRateStatusText(out, 25.0, 0.5, c.sepAfterNormal);
        EXPECT_EQ(out, c.text) << c.fps << c.rate << c.ver;
        if (c.sepAfterNormal) {
            EXPECT_EQ(RateStatusText(25.0, 0.5), c.text);
        }
    }
    if (kvtest::AllocProbe::Supported()) {
        GShowFps = GShowRate = true;
        GVerType = 0;
        out.reserve(kStatusTextRoom);
        MakeRateStatusText(out, 25.0, 1000.0);
        kvtest::AllocProbe probe;
        for (int i = 0; i < 50; ++i) MakeRateStatusText(out, 0.5 + i, 1000.0 + i * 7);
        EXPECT_EQ(probe.Count(), 0);
        EXPECT_EQ(out, "Frame rate: 49.5\t  Speed: 1343.0KBps\t");
    }
    GAppPath = oldPath;
    GAppExeName = oldExe;
    GShowFps = oldFps;
    GShowRate = oldRate;
    GVerType = oldVer;
    FreeLangCache();
}

TEST(FramePath, CopiesAreBoundedAndTheTurnIsHalfARevolution) {
    TestView view;
    auto dev = Probe638::Make("probe-frames");
    dev->AttachView(&view);
    dev->Start();
    auto thread = dev->GetThread();
    ASSERT_TRUE(thread);
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 4;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biSizeImage = 24;
    WAVEFORMATEX a{};
    dev->OnFormat(thread.get(), h, a);
    std::vector<uint8_t> pic(48);
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = static_cast<uint8_t>(i);

    dev->OnVideoFrame(0, pic.data(), 1.0, true, 23);   // shorter than the picture
    EXPECT_EQ(view.frames.load(), 0);
    dev->OnVideoFrame(0, pic.data(), 1.0, true, 48);   // longer: only the picture is used
    EXPECT_EQ(view.frames.load(), 1);
    EXPECT_EQ(view.len.load(), 24u);
    auto copy = dev->GetFrameBuffer(false);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(std::equal(copy->Bits.begin(), copy->Bits.end(), pic.begin()));

    dev->SetTurnImage(true);
    dev->OnVideoFrame(0, pic.data(), 2.0, true, 24);
    auto turned = dev->GetFrameBuffer(false);
    ASSERT_EQ(turned->Bits.size(), 24u);
    // Pixel (x, row) lands on (3 - x, 1 - row); each pixel keeps its B, G, R order.
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(turned->Bits[((1 - row) * 4 + (3 - x)) * 3 + c], pic[(row * 4 + x) * 3 + c]);
    EXPECT_TRUE(std::equal(copy->Bits.begin(), copy->Bits.end(), pic.begin())) << "a handed-out copy never changes";
    EXPECT_DOUBLE_EQ(dev->GetLastFrameTime(), 2.0);
    dev->DetachView(&view);
    dev->Stop();
}

// A view that draws planes, as the wall's cells do.
class PlanesView : public TestView {
public:
    void ShowPlanes(const kv::YuvView& Planes, const BITMAPINFOHEADER& Format, kv::TDateTime) override {
        if (detached) ++violations;
        last = Planes.y[static_cast<size_t>(Planes.height - 1) * Planes.yStride + Planes.width - 1];
        width = Format.biWidth;
        height = Format.biHeight;
        turned = Planes.turn;
        full = Planes.fullRange;
        ++planes;
    }
    std::atomic<int> planes{0};
    std::atomic<bool> turned{false}, full{false};
};

TEST(FramePath, JpegPicturesOfTheDispatcherFamiliesReachTheCellsAsPlanes) {
    // The picture families of the dispatcher (608, MO_P, 906, MJPEG over HTTP) and the 913
    // library hand JPEG pictures over: the cells get their planes, and the 24-bit picture made
    // for a snapshot is the one the JPEG decoding always made, turned when the device says so.
    constexpr int w = 32, h = 16;
    std::vector<uint8_t> bgr(w * h * 3, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) bgr[(y * w + x) * 3 + 2] = static_cast<uint8_t>(x < w / 2 && y < h / 2 ? 230 : 40);
    std::vector<uint8_t> jpeg, other;
    ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), w, h, w * 3, true, jpeg));
    ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), w / 2, h, w * 3, true, other));   // another size
    for (bool turn : {false, true}) {
        SCOPED_TRACE(turn ? "turned" : "upright");
        PlanesView view;
        auto dev = Probe638::Make(turn ? "probe-jpeg-turned" : "probe-jpeg");
        dev->SetTurnImage(turn);
        dev->AttachView(&view);
        dev->Start();
        auto thread = dev->GetThread();
        ASSERT_TRUE(thread);
        BITMAPINFOHEADER f{};
        f.biSize = 40;
        f.biWidth = w;
        f.biHeight = h;
        f.biPlanes = 1;
        f.biBitCount = 24;
        f.biSizeImage = w * h * 3;
        WAVEFORMATEX a{};
        dev->OnFormat(thread.get(), f, a);

        dev->OnVideoFrame(0, jpeg.data(), 1.0, true, static_cast<int>(jpeg.size()));
        ASSERT_EQ(view.planes.load(), 1);
        EXPECT_EQ(view.frames.load(), 0) << "no 24-bit picture is made for the cells";
        EXPECT_EQ(view.turned.load(), turn);
        EXPECT_TRUE(view.full.load());
        auto copy = dev->GetFrameBuffer(false);
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->Bits.size(), bgr.size());
        // The 638 class's turn: set, the picture turned by 180 degrees.
        std::vector<uint8_t> expect(w * h * 3);
        ASSERT_TRUE(DecodeJpegToDib(jpeg.data(), static_cast<int>(jpeg.size()), expect.data(), expect.size(), !turn, w, h));
        EXPECT_EQ(copy->Bits, expect);
        // The bright quarter was encoded from the first rows of a bottom-up picture: bottom-left,
        // and top-right once turned.
        const uint8_t corner = copy->Bits[(1 * w + 1) * 3 + 2];
        EXPECT_EQ(corner > 150, !turn);
        auto snap = dev->GetSnapshot(false);
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->Bits, expect);
        auto planes = dev->GetLastPlanes();
        ASSERT_TRUE(planes);
        EXPECT_EQ(planes->Width, w);
        // A picture of another size, or a broken one, is drawn nowhere and leaves the last one.
        std::vector<uint8_t> broken(jpeg.begin(), jpeg.begin() + 40);
        dev->OnVideoFrame(0, other.data(), 2.0, true, static_cast<int>(other.size()));
        dev->OnVideoFrame(0, broken.data(), 3.0, true, static_cast<int>(broken.size()));
        EXPECT_EQ(view.planes.load(), 1);
        EXPECT_EQ(dev->GetFrameBuffer(false)->Bits, expect);
        EXPECT_EQ(copy->Bits, expect) << "a handed-out picture never changes";
        EXPECT_DOUBLE_EQ(dev->GetLastFrameTime(), 3.0);
        dev->DetachView(&view);
        dev->Stop();
    }
}

TEST(Alarms, StartReachesTheManagerAndTheMainWindow) {
    FakeAlarmMgr* mgr = nullptr;
    const TDeviceFactoriesPtr factories = UseFakeAlarmMgr(mgr);
    std::shared_ptr<TDeviceMsgData> got;
    intptr_t state = -1;
    kv::MsgReceiver main([&](const kv::Message& m) -> intptr_t {
        if (m.msg == WM_DEVICE_ALARM) {
            got = std::static_pointer_cast<TDeviceMsgData>(m.data);
            state = m.lParam;
        }
        return 0;
    });
    auto dev = Probe638::Make("probe-alarm", factories);
    ASSERT_TRUE(mgr);
    dev->SetNotifyWnd(static_cast<intptr_t>(main.Handle()));
    EXPECT_FALSE(dev->RaiseAlarm(nullptr, true, TRIGGER_INPUT, {}, 0)) << "stopped: refused";
    EXPECT_EQ(mgr->starts.load(), 0);
    dev->Start();
    EXPECT_TRUE(dev->RaiseAlarm(nullptr, true, TRIGGER_INPUT, {}, 0));
    EXPECT_EQ(mgr->trigger.load(), TRIGGER_INPUT);
    EXPECT_GT(mgr->time.load(), 40000.0) << "time 0 means now";
    ASSERT_TRUE(got);
    EXPECT_EQ(state, ALARM_STATE_START);
    EXPECT_EQ(got->ID, "probe-alarm");
    EXPECT_EQ(got->Device.lock(), dev);
    EXPECT_FALSE(dev->RaiseAlarm(nullptr, false, TRIGGER_INPUT, {}, 0));
    EXPECT_EQ(mgr->ends.load(), 1);
    dev->Stop();
}

#ifdef KV_HAVE_CAMSIM
TEST(Alarms, CameraMotionAlarmArrivesThroughThePlugin) {
    FakeAlarmMgr* mgr = nullptr;
    const TDeviceFactoriesPtr factories = UseFakeAlarmMgr(mgr);
    devtest::AddCamera("KVALARM0000001", "pw");
    auto dev = devtest::MakeStoredDevice(922, "alarm-cam", "KVALARM0000001", "pw", factories);
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(devtest::WaitUntil([&] { return view.frames.load() >= 1; }));
    ASSERT_TRUE(devtest::Sim().AlarmMotion("KVALARM0000001"));
    EXPECT_TRUE(devtest::WaitUntil([&] { return mgr->starts.load() >= 1; }));
    EXPECT_EQ(mgr->trigger.load(), TRIGGER_MOTION);
    dev->DetachView(&view);
    dev->Stop();
    dev.reset();
}
#endif

#ifdef KV_HAVE_CAMSIM
TEST(Alarms, RelayNoticeLimitsTheConnectionAndIsNoAlarm) {
    kvtest::Restore relayAllowance{StreamTimeouts().RelaySeconds, 1};
    FakeAlarmMgr* mgr = nullptr;
    const TDeviceFactoriesPtr factories = UseFakeAlarmMgr(mgr);
    devtest::AddCamera("KVRELAY0000001", "pw");
    ASSERT_TRUE(devtest::Sim().SetRelay("KVRELAY0000001", true));
    auto dev = devtest::MakeStoredDevice(922, "relay-cam", "KVRELAY0000001", "pw", factories);
    TestView view;
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(devtest::WaitUntil([&] { return view.frames.load() >= 1; }));
    EXPECT_TRUE(devtest::WaitUntil([&] { return dev->IsRelayTimeUp(); })) << "the allowance runs out";
    EXPECT_TRUE(devtest::WaitUntil([&] {
        for (const auto& s : view.Statuses())
            if (s.rfind("IDS_RELAYMODELEFTTIME", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(mgr->starts.load(), 0) << "the relay notice never starts an alarm";
    dev->DetachView(&view);
    dev->Stop();
    dev.reset();
}
#endif

// Storage running low names one folder: only recordings inside it stop (a sibling whose name
// merely begins the same keeps recording), and a stop reaches the device's status event.
TEST(Recording, StorageLowStopsRecordingsInsideTheFolderOnlyAndStatusFollows) {
    class FakeRec : public TRecMgrIntf {
    public:
        void Tick(int) override {}
        bool IsRecording() const override { return recording; }
        void StopRecord(bool) override {
            recording = false;
            ++stops;
        }
        std::string GetFileName() const override { return recording ? file : ""; }
        kv::TDateTime GetStartTime() const override { return 0; }
        std::string file;
        bool recording = true;
        int stops = 0;
    };
    FakeRec* rec = nullptr;
    auto f = std::make_shared<TDeviceFactories>();
    f->CreateRecMgr = [&rec](TRemote_Dev_Base&, const kv::IniFile*) {
        auto m = std::make_unique<FakeRec>();
        rec = m.get();
        return m;
    };
    auto dev = Probe638::Make("probe-low", f);
    ASSERT_TRUE(rec);
    rec->file = "/srv/store2/video/probe-low/2026-01-02/1_10.00.00.avi";
    for (const char* other : {"", "/srv/store", "/srv/store/", "/srv/store2/video/probe"}) {
        dev->StopRecInPath(other);
        EXPECT_EQ(rec->stops, 0) << other;
    }
    dev->StopRecInPath("/srv/store2");
    EXPECT_EQ(rec->stops, 1);

    int statuses = 0;
    dev->SetOnStatus([&](TRemote_Dev_Base*, const std::string&) { ++statuses; });
    dev->StopRec(0);
    EXPECT_EQ(statuses, 1) << "cells and tree hear of a stopped recording";
    dev->SetOnStatus(nullptr);
    dev.reset();
}

namespace {
// A stream thread that goes on until the test opens its gate, told to end or not.
class HeldStreamThread : public TVideoThread_Base {
public:
    struct Gate {
        std::mutex lock;
        std::condition_variable cv;
        bool open = false;
    };
    explicit HeldStreamThread(Gate& gate) : TVideoThread_Base("127.0.0.1", "held", "", "", 0, true), gate_(gate) {}
    ~HeldStreamThread() override {
        Terminate();
        WaitFor(kv::kInfinite);
    }

protected:
    void Execute() override {
        std::unique_lock<std::mutex> g(gate_.lock);
        gate_.cv.wait(g, [this] { return gate_.open; });
    }

private:
    Gate& gate_;
};
}  // namespace

// Closing with hundreds of streams: the released threads wait for one reaper, which frees each
// once it has ended; no thread is made per stream.
TEST(StreamThreads, ReleasedThreadsAreFreedByOneReaperOnceTheyEnd) {
    const size_t tracked = kv::ThreadRegistry::Running();
    HeldStreamThread::Gate gate;
    std::vector<std::weak_ptr<TVideoThread_Base>> released;
    for (int i = 0; i < 24; ++i) {
        std::shared_ptr<TVideoThread_Base> t = std::make_shared<HeldStreamThread>(gate);
        t->Resume();
        released.push_back(t);
        TVideoThread_Base::ReleaseThread(t);
        EXPECT_FALSE(t);
    }
    EXPECT_LE(kv::ThreadRegistry::Running(), tracked + 1);
    for (const auto& w : released) EXPECT_FALSE(w.expired());   // none is freed before it ended
    {
        std::lock_guard<std::mutex> g(gate.lock);
        gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(devtest::WaitUntil([&] {
        return std::all_of(released.begin(), released.end(), [](const auto& w) { return w.expired(); });
    }));
    // The reaper ends with nothing left to free; a later release makes one again.
    ASSERT_TRUE(devtest::WaitUntil([&] { return kv::ThreadRegistry::Running() <= tracked; }));
    std::shared_ptr<TVideoThread_Base> late = std::make_shared<HeldStreamThread>(gate);
    late->Resume();
    std::weak_ptr<TVideoThread_Base> lateRef = late;
    TVideoThread_Base::ReleaseThread(late);
    ASSERT_TRUE(devtest::WaitUntil([&] { return lateRef.expired(); }));
}
