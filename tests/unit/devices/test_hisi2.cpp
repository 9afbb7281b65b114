// Type-912 cameras: the stream thread with its plug-in driver, against the fake plug-in copied as
// "912/DevDll_912.so", and without any library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/settings.h"
#include "devices/dev_dll.h"
#include "devices/dev_type_table.h"
#include "devices/device_services.h"
#include "devices/video_thread_hisi2.h"
#include "devices_fixture.h"
#include "platform/ini_file.h"
#include "support/loopback_http.h"

using devtest::AppDir;
using devtest::TestView;
using devtest::WaitUntil;

namespace {

// Counters of the fake plug-in (see tests/fakes/fake_devdll).
enum { C_INIT2, C_UNIT, C_CONNECT, C_DISCONNECT, C_START, C_STOP, C_CLEARCB, C_SETPARAM, C_PTZ2, C_GETSETPARAM,
       C_STARTREC, C_PUTDEVNAME };

// The fake held loaded for the test, so its controls and counters live across the drivers; its
// copy as type 912 unless another type is named.
struct Fake912 {
    void* h = nullptr;
    explicit Fake912(int type = 912) {
        AppDir();
        h = dlopen(TDevDll::LibraryPath(type).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_TRUE(h) << dlerror();
        if (h) {
            SetConnectResult(0);
            SetStream(0, 0, 0, 0, 0);
        }
    }
    ~Fake912() {
        if (!h) return;
        SetConnectResult(0);
        SetStream(0, 0, 0, 0, 0);
        dlclose(h);
    }
    template <typename Fn>
    Fn F(const char* name) {
        Fn f = h ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
        EXPECT_TRUE(f) << name;
        return f;
    }
    int Count(int which) { return F<int (*)(int)>("fake_Count")(which); }
    int Seq(int which) { return F<int (*)(int)>("fake_Seq")(which); }
    unsigned long Thread(int which) { return F<unsigned long (*)(int)>("fake_Thread")(which); }
    int Overlaps() { return F<int (*)()>("fake_Overlaps")(); }
    int StartRecNullHandle() { return F<int (*)()>("fake_StartRecNullHandle")(); }
    void SetConnectResult(int r) { F<void (*)(int)>("fake_SetConnectResult")(r); }
    void SetStream(int w, int h, int ms, int a1, int a2) {
        F<void (*)(int, int, int, int, int)>("fake_SetStream")(w, h, ms, a1, a2);
    }
};

// Short loop rounds, retry pauses and driver steps for the length of a test.
struct FastTimes {
    TStreamTimeouts saved = StreamTimeouts();
    TVideoThread_Hisi2::TTimeouts savedDriver = TVideoThread_Hisi2::Timeouts();
    int savedErr = GErrAlarmTime.load();
    std::string savedRelay = GProxyHost.get();
    FastTimes(int loopMs, int errRounds, int reconnectMs, int stepMs) {
        // No relay name: "127.0.0.1" is a host address, not an ID under the relay's domain.
        GProxyHost = "";
        StreamTimeouts().LoopMs = loopMs;
        StreamTimeouts().ReconnectMs = reconnectMs;
        GErrAlarmTime = errRounds;
        TVideoThread_Hisi2::Timeouts().StepMs = stepMs;
    }
    ~FastTimes() {
        StreamTimeouts() = saved;
        TVideoThread_Hisi2::Timeouts() = savedDriver;
        GErrAlarmTime = savedErr;
        GProxyHost = savedRelay;
    }
};

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::shared_ptr<TVideoThread_Hisi2> ThreadOf(const std::shared_ptr<TRemote_Dev_Base>& dev) {
    return std::dynamic_pointer_cast<TVideoThread_Hisi2>(dev->GetThread());
}

void StopAndWait(std::shared_ptr<TRemote_Dev_Base>& dev, TestView& view) {
    dev->DetachView(&view);
    dev->Stop();
    view.detached = true;
    EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
    dev.reset();
}

// An alarm manager whose schedule always has an active entry: every alarm it is asked for starts.
class ArmedAlarmMgr : public TAlarmMgrIntf {
public:
    explicit ArmedAlarmMgr(std::vector<int>* started, std::mutex* lock) : started(started), lock(lock) {}
    bool StartAlarm(int Trigger, const TAlarmInfo&, kv::TDateTime) override {
        std::lock_guard<std::mutex> g(*lock);
        started->push_back(Trigger);
        return true;
    }
    void EndAlarm() override {}
    void AlarmTimer(int) override {}
    bool IsAlarming() const override { return false; }
    bool IsSnapshotting() const override { return false; }
    void SetAlarmEnabled(bool) override {}
    bool GetAlarmEnabled() const override { return true; }
    bool FindActiveEntry(int, int) override { return true; }
    TRecMgrIntf* GetRecMgr() override { return nullptr; }
    std::vector<int>* started;
    std::mutex* lock;
};

// Every device given factories() gets an alarm manager whose entries are all armed; it keeps the
// triggers the devices start, in order.
class ArmedAlarms {
public:
    ArmedAlarms() {
        auto f = std::make_shared<TDeviceFactories>();
        f->CreateAlarmMgr = [this](TRemote_Dev_Base&, const kv::IniFile*) -> std::unique_ptr<TAlarmMgrIntf> {
            return std::make_unique<ArmedAlarmMgr>(&started_, &lock_);
        };
        factories_ = std::move(f);
    }
    const TDeviceFactoriesPtr& factories() const { return factories_; }
    std::vector<int> Triggers() {
        std::lock_guard<std::mutex> g(lock_);
        return started_;
    }

private:
    TDeviceFactoriesPtr factories_;
    std::vector<int> started_;
    std::mutex lock_;
};

}  // namespace

TEST(Hisi2, FactoryGivesType912ItsOwnStreamThread) {
    auto t = CreateVideoThread("", "127.0.0.1", "127.0.0.1", true, 0, true, 1, "pw", "admin", 912, 0);
    ASSERT_TRUE(std::dynamic_pointer_cast<TVideoThread_Hisi2>(t));
    EXPECT_EQ(t->GetVideoCodec(), 5);
    EXPECT_FALSE(t->RelayTimeUp());
    TVideoThread_Base::ReleaseThread(t);
}

TEST(Hisi2, RefusingCameraIsRetriedByTheDriverThenTheDriverIsReplaced) {
    Fake912 fake;
    FastTimes times(100, 5, 200, 1);   // a retry about every 0.1 s, the video error after 5 rounds
    fake.SetConnectResult(-1);
    const int connects = fake.Count(C_CONNECT), starts = fake.Count(C_START), units = fake.Count(C_UNIT);
    TestView view;
    auto dev = devtest::MakeStoredDevice(912, "h2-refuse", "127.0.0.1", "pw");
    ASSERT_TRUE(dev);
    dev->AttachView(&view);
    dev->Start();
    auto thread = ThreadOf(dev);
    ASSERT_TRUE(thread);
    // The first driver tries again on its own before the stream thread gives it up.
    ASSERT_TRUE(WaitUntil([&] { return fake.Count(C_CONNECT) >= connects + 2; }));
    ASSERT_TRUE(WaitUntil([&] { return (dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; })) << "no video-lost error";
    ASSERT_TRUE(WaitUntil([&] { return thread->DriverCount() >= 2; })) << "the driver was not replaced";
    EXPECT_GE(fake.Count(C_UNIT), units + 1) << "the replaced driver released its plug-in connection";
    EXPECT_EQ(fake.Count(C_START), starts) << "a refused connection is never started";
    EXPECT_EQ(fake.Overlaps(), 0) << "a teardown call ran beside another plug-in call";
    EXPECT_EQ(view.frames.load(), 0);
    EXPECT_TRUE(Has(view.Statuses(), "IDS_RECEIVING"));
    thread.reset();
    StopAndWait(dev, view);
    EXPECT_EQ(fake.Overlaps(), 0);
}

TEST(Hisi2, StopWhileTheDriverSleepsEndsTheConnectionOnTheDriversThread) {
    Fake912 fake;
    // A minute per sleep step: only the termination can end the driver's sleep within the wait.
    FastTimes times(100, 1000, 200, 60000);
    const int starts = fake.Count(C_START), stops = fake.Count(C_STOP), disconnects = fake.Count(C_DISCONNECT),
              units = fake.Count(C_UNIT);
    TestView view;
    auto dev = devtest::MakeStoredDevice(912, "h2-sleep", "127.0.0.1", "pw");
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return fake.Count(C_START) == starts + 1; }));
    const unsigned long driver = fake.Thread(C_START);
    EXPECT_EQ(fake.Thread(C_INIT2), driver);
    EXPECT_EQ(fake.Thread(C_CONNECT), driver);
    EXPECT_NE(driver, static_cast<unsigned long>(pthread_self()));
    StopAndWait(dev, view);
    EXPECT_EQ(fake.Count(C_STOP), stops + 1);
    EXPECT_EQ(fake.Count(C_DISCONNECT), disconnects + 1);
    EXPECT_EQ(fake.Count(C_UNIT), units + 1);
    EXPECT_EQ(fake.Thread(C_STOP), driver);
    EXPECT_EQ(fake.Thread(C_DISCONNECT), driver);
    EXPECT_EQ(fake.Thread(C_UNIT), driver);
    EXPECT_LT(fake.Seq(C_STOP), fake.Seq(C_DISCONNECT));
    EXPECT_LT(fake.Seq(C_DISCONNECT), fake.Seq(C_UNIT));
    EXPECT_EQ(fake.Overlaps(), 0);
}

TEST(Hisi2, RecordingAskedBeforeTheConnectionStartsAfterTheDriversStart) {
    Fake912 fake;
    FastTimes times(100, 1000, 200, 1);
    fake.SetConnectResult(-1);
    const int connects = fake.Count(C_CONNECT), recs = fake.Count(C_STARTREC);
    std::shared_ptr<TVideoThread_Base> base =
        CreateVideoThread("", "127.0.0.1", "127.0.0.1", true, 0, true, 1, "pw", "admin", 912, 0);
    auto t = std::dynamic_pointer_cast<TVideoThread_Hisi2>(base);
    ASSERT_TRUE(t);
    const std::string file = AppDir() + "data/h2-rec.avi";
    EXPECT_TRUE(t->StartRecord(0, file, false, "cam")) << "kept for the connection";
    t->Resume();
    ASSERT_TRUE(WaitUntil([&] { return fake.Count(C_CONNECT) >= connects + 2; }));
    EXPECT_EQ(fake.Count(C_STARTREC), recs) << "no recording on a refused connection";
    fake.SetConnectResult(0);
    ASSERT_TRUE(WaitUntil([&] { return fake.Count(C_STARTREC) == recs + 1; }));
    EXPECT_GT(fake.Seq(C_STARTREC), fake.Seq(C_START));
    EXPECT_GT(fake.Seq(C_PUTDEVNAME), fake.Seq(C_START));
    EXPECT_LT(fake.Seq(C_PUTDEVNAME), fake.Seq(C_STARTREC));
    EXPECT_EQ(fake.StartRecNullHandle(), 0);
    EXPECT_EQ(fake.Thread(C_STARTREC), fake.Thread(C_START)) << "started by the driver";
    // Once connected, a recording goes straight to the plug-in.
    EXPECT_TRUE(t->StartRecord(1, AppDir() + "data/h2-alarm.avi", false, "cam"));
    EXPECT_EQ(fake.Count(C_STARTREC), recs + 2);
    EXPECT_EQ(fake.StartRecNullHandle(), 0);
    t->StopAndTerminate();
    t.reset();
    TVideoThread_Base::ReleaseThread(base);
    EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
    EXPECT_EQ(fake.Overlaps(), 0);
}

TEST(Hisi2, RelayNoticeStartsNoAlarmUnderAnActiveScheduleEntry) {
    Fake912 fake;
    FastTimes times(100, 1000, 200, 1);
    ArmedAlarms alarms;
    // The relay notice comes right after the format, then a motion alarm.
    fake.SetStream(32, 24, 20, DEV_ALARM_RELAY, DEV_ALARM_MOTION);
    TestView view;
    auto dev = devtest::MakeStoredDevice(912, "h2-alarm", "127.0.0.1", "pw", alarms.factories());
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return !alarms.Triggers().empty(); }));
    EXPECT_EQ(alarms.Triggers(), std::vector<int>{DEV_ALARM_MOTION}) << "only the camera's own alarm starts";
    EXPECT_FALSE(ThreadOf(dev)->RelayTimeUp());
    StopAndWait(dev, view);
}

// Type 10001 is the recording notice only from a plug-in that says it sends one; the fake does
// not, so its 10001 is a camera alarm like every type but the relay notice, on both plug-in
// stream threads (911 without a driver, 912 with one).
TEST(Hisi2, TheRecordingNoticeTypeFromAPluginThatSendsNoNoticeIsAnAlarm) {
    for (int type : {911, 912}) {
        Fake912 fake(type);
        FastTimes times(100, 1000, 200, 1);
        ArmedAlarms alarms;
        fake.SetStream(32, 24, 20, DEV_ALARM_RECORD, DEV_ALARM_MOTION);
        TestView view;
        auto dev = devtest::MakeStoredDevice(type, "h2-rec-alarm-" + std::to_string(type), "127.0.0.1", "pw",
                                             alarms.factories());
        dev->AttachView(&view);
        dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return alarms.Triggers().size() >= 2; })) << type;
        EXPECT_EQ(alarms.Triggers(), (std::vector<int>{DEV_ALARM_RECORD, DEV_ALARM_MOTION})) << type;
        StopAndWait(dev, view);
    }
}

TEST(Hisi2, CameraStreamsIntoTheCell) {
    Fake912 fake;
    FastTimes times(100, 1000, 200, 1);
    fake.SetStream(64, 48, 10, 0, 0);
    TestView view;
    auto dev = devtest::MakeStoredDevice(912, "h2-live", "127.0.0.1", "pw");
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.frames.load() >= 5; })) << "no pictures";
    EXPECT_EQ(view.width.load(), 64);
    EXPECT_EQ(view.height.load(), 48);
    EXPECT_EQ(view.len.load(), size_t(64 * 48 * 3));
    EXPECT_TRUE(dev->IsConnected());
    EXPECT_EQ(dev->GetErrorBits(), 0);
    const auto statuses = view.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), "IDS_RECEIVING");
    // The rates are measured at the frames: the status line shows them after a few seconds.
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& s : view.Statuses())
            if (s.find("KBps") != std::string::npos) return true;
        return false;
    }));
    EXPECT_GT(dev->GetFrameRate(), 0);
    StopAndWait(dev, view);
    EXPECT_EQ(fake.Overlaps(), 0);
}

TEST(Hisi2, PtzTemplateAndRebootReachTheCamera) {
    Fake912 fake;
    FastTimes times(100, 1000, 200, 1);
    fake.SetStream(16, 16, 10, 0, 0);
    const int starts = fake.Count(C_START);
    std::mutex m;
    std::vector<std::string> paths;
    kvtest::LoopbackHttpServer cam([&](const kvtest::HttpRequest& r, kv::TcpSocket&) {
        std::lock_guard<std::mutex> g(m);
        paths.push_back(r.path);
    });
    // A patrol-speed template: type 912 sends 2 x Param + 1 for it.
    kv::IniFile table(TDevTypeTable::FileName());
    table.WriteString("912", "ptz_-3", "/cgi-bin/hi3510/param.cgi?cmd=setpatrol&-speed=PAR_PARAM");
    struct Restore {
        kv::IniFile& table;
        ~Restore() { table.DeleteKey("912", "ptz_-3"); }
    } restore{table};
    const std::string host = "127.0.0.1:" + std::to_string(cam.Port());
    std::shared_ptr<TVideoThread_Base> base = CreateVideoThread("", host, host, true, 0, true, 1, "pw", "admin", 912, 0);
    auto t = std::dynamic_pointer_cast<TVideoThread_Hisi2>(base);
    ASSERT_TRUE(t);
    t->Reboot();   // no picture yet: the camera is not known to be there
    t->StartVideo();
    t->Resume();
    ASSERT_TRUE(WaitUntil([&] { return fake.Count(C_START) >= starts + 1; }));
    EXPECT_EQ(t->PTZ(0, 0, 0, 14, 0, 3, 0, 0), 1) << "a template was sent";
    ASSERT_TRUE(WaitUntil([&] { return cam.Served() >= 1; }));
    EXPECT_EQ(t->PTZ(0, 0, 0, -3, 0, 4, 0, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return cam.Served() >= 2; }));
    // Frames arrive: now a reboot goes out.
    ASSERT_TRUE(WaitUntil([&] { return fake.F<int (*)()>("fake_FramesSent")() > 0; }));
    ASSERT_TRUE(WaitUntil([&] {
        t->Reboot();
        return cam.Served() >= 3;
    }));
    {
        std::lock_guard<std::mutex> g(m);
        ASSERT_GE(paths.size(), 3u);
        EXPECT_EQ(paths[0], "/cgi-bin/hi3510/preset.cgi?-act=goto&-number=3");
        EXPECT_EQ(paths[1], "/cgi-bin/hi3510/param.cgi?cmd=setpatrol&-speed=9");
        EXPECT_EQ(paths[2], "/cgi-bin/hi3510/sysreboot.cgi");
    }
    EXPECT_NE(cam.LastRequest().find("Authorization: Basic " + kv::EncodeBase64Line("admin:pw")), std::string::npos);
    t->StopAndTerminate();
    t.reset();
    TVideoThread_Base::ReleaseThread(base);
    EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
}

// Without the library the camera cannot connect: the cell stays black with the receiving text,
// the video-lost error comes after the no-frame time, and a new driver tries again.
TEST(Hisi2, WithoutTheLibraryTheCameraShowsTheVideoError) {
    AppDir();
    ASSERT_TRUE(TVideoThread_Base::WaitAllEnded(30000));
    const std::string lib = TDevDll::LibraryPath(912);
    std::filesystem::rename(lib, lib + ".off");
    struct Restore {
        std::string lib;
        ~Restore() { std::filesystem::rename(lib + ".off", lib); }
    } restore{lib};
    FastTimes times(50, 4, 200, 1);
    TestView view;
    auto dev = devtest::MakeStoredDevice(912, "h2-nolib", "127.0.0.1", "pw");
    dev->AttachView(&view);
    dev->Start();
    auto thread = ThreadOf(dev);
    ASSERT_TRUE(thread);
    ASSERT_TRUE(WaitUntil([&] { return (dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; })) << "no video-lost error";
    ASSERT_TRUE(WaitUntil([&] { return thread->DriverCount() >= 2; })) << "no new driver";
    EXPECT_EQ(view.frames.load(), 0);
    EXPECT_FALSE(dev->IsConnected());
    EXPECT_TRUE(Has(view.Statuses(), "IDS_RECEIVING"));
    thread.reset();
    StopAndWait(dev, view);
}
