// Recording and alarms of a simulated P2P camera, through the real plug-in, P2P library and
// recording writer; files checked by ffprobe.
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "alarms_fixture.h"
#include "core/encodings.h"
#include "devices/remote_dev_638.h"
#include "devices/video_thread_base.h"
#include "support/process.h"

#ifdef KV_HAVE_CAMSIM
#include "camsim/camsim.h"
#include "live_camera.h"
#include "support/shared_sim.h"
#endif

using almtest::FilesIn;
using almtest::Query;
using almtest::WaitUntil;

namespace almtest {

#ifdef KV_HAVE_CAMSIM
camsim::Simulator& Sim() {
    AppDir();
    return kvtest::SharedSim();
}

void StopSim() { kvtest::StopSharedSim(); }
#else
void StopSim() {}
#endif

}  // namespace almtest

#ifdef KV_HAVE_CAMSIM

namespace {

// ffprobe's verdict on a recording: True when it reads the file and finds its video stream.
bool ProbeAcceptsVideo(const std::string& path) {
    std::string out;
    const int rc = kvtest::Run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + path + "' 2>&1", &out);
    return rc == 0 && out.find("video") != std::string::npos;
}

int64_t SizeOf(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

using LiveFixture = almtest::LiveCamera;

}  // namespace

TEST(LiveRecording, RotatesByTimeAndSizeIntoFilesFfprobeReads) {
    TRec_Mgr::Options o;
    o.RecSecTimeOverride = 1;
    o.MaxFileBytes = 60000;
    o.SizeCheckTicks = 1;
    LiveFixture f("KVALMREC000001", "live-rec", "[RecVideo]\nRecType=1\n", o);
    ASSERT_TRUE(f.dev);
    TRec_Mgr* rec = f.Rec();
    ASSERT_TRUE(rec);
    f.dev->Start();
    ASSERT_TRUE(f.Connected());
    ASSERT_TRUE(WaitUntil([&] {
        f.dev->Tick(500);
        return rec->IsRecording();
    })) << "the recording starts once the camera is connected";
    std::vector<std::string> files{rec->GetFileName()};

    // Time: a file of one "RecSecTime" minute is cut at the next tick.
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(files.back()) > 20000; })) << "frames reach the file";
    f.clock.AdvanceMs(60000);
    f.dev->Tick(500);
    ASSERT_TRUE(rec->IsRecording());
    ASSERT_NE(rec->GetFileName(), files.back());
    files.push_back(rec->GetFileName());
    EXPECT_EQ(Query("SELECT filename FROM rec WHERE devid = 'live-rec'").size(), 1u) << "row of the closed file";

    // Size: past the (shortened) limit the file is cut at the next check.
    f.clock.AdvanceMs(1000);
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(files.back()) > o.MaxFileBytes; }));
    f.dev->Tick(500);
    ASSERT_TRUE(rec->IsRecording());
    ASSERT_NE(rec->GetFileName(), files.back());
    files.push_back(rec->GetFileName());

    ASSERT_TRUE(WaitUntil([&] { return SizeOf(files.back()) > 10000; }));
    rec->StopRecord(true);
    const auto rows = Query("SELECT filename FROM rec WHERE devid = 'live-rec' ORDER BY ID");
    ASSERT_EQ(rows.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(rows[i][0], files[i]);
        EXPECT_NE(files[i].find("/video/live-rec/"), std::string::npos) << files[i];
        EXPECT_TRUE(ProbeAcceptsVideo(files[i])) << files[i];
    }
}

// The RIFF size field of a closed recording covers the whole file.
bool RiffClosed(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    uint8_t h[8] = {};
    const bool got = fread(h, 1, 8, fp) == 8;
    fclose(fp);
    const uint32_t riff = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 | uint32_t(h[7]) << 24;
    return got && std::memcmp(h, "RIFF", 4) == 0 && int64_t(riff) + 8 == SizeOf(path);
}

TEST(LiveRecording, StoppingTheDeviceClosesTheFileBeforeItsRow) {
    LiveFixture f("KVALMREC000002", "live-stop", "[RecVideo]\nRecType=1\n");
    TRec_Mgr* rec = f.Rec();
    ASSERT_TRUE(rec);
    f.dev->Start();
    ASSERT_TRUE(f.Connected());
    ASSERT_TRUE(WaitUntil([&] {
        f.dev->Tick(500);
        return rec->IsRecording();
    }));
    const std::string file = rec->GetFileName();
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(file) > 20000; }));
    f.dev->Stop();
    const auto rows = Query("SELECT filename FROM rec WHERE devid = 'live-stop'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], file);
    EXPECT_TRUE(RiffClosed(file)) << "the row names a file that is complete on disk";
    EXPECT_TRUE(ProbeAcceptsVideo(file));
}

// A stream switch (full screen with NeedSwitchStream) reconnects the camera: the recording goes on
// in a new file, every closed file gets its row, and every file is readable. The sub stream has
// another picture size (the device restarts on it) or the main stream's (a plain reconnect).
TEST(LiveRecording, StreamSwitchGoesOnRecordingInANewFile) {
    struct Case {
        const char* cam;
        int subSizeCode;
    } cases[] = {{"KVALMSWI000001", -1}, {"KVALMSWI000002", 0}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.cam);
        const std::string devId = std::string("live-switch-") + cs.cam;
        LiveFixture f(cs.cam, devId, "[Global]\nNeedSwitchStream=1\nStream=2\n[RecVideo]\nRecType=1\n", {},
                      cs.subSizeCode);
        TRec_Mgr* rec = f.Rec();
        ASSERT_TRUE(rec);
        f.dev->Start();
        ASSERT_TRUE(f.Connected());
        ASSERT_TRUE(WaitUntil([&] {
            f.dev->Tick(500);
            return rec->IsRecording();
        }));
        std::vector<std::string> files{rec->GetFileName()};
        for (const bool full : {true, false}) {
            ASSERT_TRUE(WaitUntil([&] { return SizeOf(files.back()) > 20000; })) << "frames reach the file";
            f.clock.AdvanceMs(1000);   // a new file name needs a new second
            f.dev->SetFullScreen(full);
            std::string next;
            ASSERT_TRUE(WaitUntil([&] {
                f.dev->Tick(500);
                f.clock.AdvanceMs(1000);
                next = rec->GetFileName();
                return rec->IsRecording() && next != files.back() && SizeOf(next) > 10000;
            })) << "the recording goes on after the switch";
            files.push_back(next);
        }
        ASSERT_TRUE(WaitUntil([&] { return SizeOf(files.back()) > 20000; })) << "the new file grows";
        rec->StopRecord(true);
        std::vector<std::string> rows;
        for (const auto& r : Query("SELECT filename FROM rec WHERE devid = '" + devId + "' ORDER BY ID"))
            rows.push_back(r[0]);
        for (const auto& file : files)
            EXPECT_NE(std::find(rows.begin(), rows.end(), file), rows.end()) << "a row for " << file;
        for (const auto& row : rows) EXPECT_TRUE(ProbeAcceptsVideo(row)) << row;
    }
}

TEST(LiveAlarm, CameraMotionInsideTheScheduleRecordsAndTakesPictures) {
    LiveFixture f("KVALMMOT000001", "live-alarm",
                  "[Global]\nEnable=1\nAlarmTimeSec=1?0:00:00~23:59:59?M?A30A31?5\n"
                  "[AO_SavePic]\nInterval=0\nNum=3\n");
    ASSERT_TRUE(f.dev);
    TAlarm_Mgr* mgr = f.Alarms();
    ASSERT_TRUE(mgr);
    // Tuesday: the entry covers Mondays only.
    almtest::SetWall(f.clock, almtest::WeekTime(2, 12, 0, 0));
    f.dev->Start();
    ASSERT_TRUE(f.Connected());
    ASSERT_TRUE(almtest::Sim().AlarmMotion("KVALMMOT000001"));
    ASSERT_TRUE(WaitUntil([&] { return mgr->StartRequests() == 1; })) << "the camera's alarm arrives";
    EXPECT_FALSE(mgr->IsAlarming()) << "outside the schedule nothing happens";
    EXPECT_TRUE(FilesIn(f.root).empty());
    // Monday: the next motion alarm is covered.
    almtest::SetWall(f.clock, almtest::WeekTime(1, 12, 0, 0));
    ASSERT_TRUE(almtest::Sim().AlarmMotion("KVALMMOT000001"));
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsAlarming(); })) << "motion alarm through the plug-in";
    const std::string folder = mgr->GetAlarmFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.find("/alarm/live-alarm/"), std::string::npos);
    ASSERT_TRUE(WaitUntil([&] {
        const auto names = FilesIn(folder);
        return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.size() == 7; }) == 3;
    })) << "001.jpg .. 003.jpg";
    // The recording opens with the camera's next key frame.
    EXPECT_TRUE(WaitUntil([&] { return kv::FileExists(folder + "1.avi"); }));
    const auto rows = Query("SELECT \"trigger\", \"action\", SavePath FROM Alarm WHERE devid = 'live-alarm'");
    ASSERT_EQ(rows.size(), 1u) << "the refused alarm wrote nothing";
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "A30A31", folder}));

    // The duration ends it at a tick; the recording is closed and readable.
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(folder + "1.avi") > 10000; }));
    f.clock.AdvanceMs(6000);
    f.dev->Tick(500);
    EXPECT_FALSE(mgr->IsAlarming());
    EXPECT_TRUE(ProbeAcceptsVideo(folder + "1.avi"));

    // Stopping the device ends a running alarm and its picture threads.
    ASSERT_TRUE(almtest::Sim().AlarmMotion("KVALMMOT000001"));
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsAlarming(); }));
    f.dev->Stop();
    EXPECT_FALSE(mgr->IsAlarming());
    EXPECT_FALSE(mgr->IsSnapshotting());
    EXPECT_TRUE(WaitUntil([&] { return mgr->RetiringPictureThreads() == 0; }));
}

// With AutoDecRate on, the alarm recording keeps the full rate once nobody watches: the stream
// stays connected and the file keeps growing.
TEST(LiveAlarm, AlarmRecordingKeepsTheFullRateWhenNobodyWatches) {
    class Cell : public TDeviceView {
    public:
        void ShowFrame(const uint8_t*, size_t, const BITMAPINFOHEADER&, kv::TDateTime) override {}
        void PlayAudio(const uint8_t*, size_t, const WAVEFORMATEX&) override {}
        void SetStatusText(const std::string&) override {}
        void UpdateView() override {}
        bool IsVideoVisible() const override { return true; }
        bool IsFullScreen() const override { return false; }
        bool IsSelected() const override { return false; }
    } cell;
    struct Restore {
        ~Restore() {
            GAutoDecRate = false;
            GAutoDecRateNum = 0.3;
        }
    } restore;
    GAutoDecRate = true;
    GAutoDecRateNum = 0.5;   // below one frame a second the stream thread lets the camera go
    LiveFixture f("KVALMRATE00001", "live-rate", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A30?600\n");
    TAlarm_Mgr* mgr = f.Alarms();
    ASSERT_TRUE(mgr);
    f.dev->AttachView(&cell);
    f.dev->Start();
    ASSERT_TRUE(f.Connected());
    ASSERT_TRUE(almtest::Sim().AlarmMotion("KVALMRATE00001"));
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsAlarming(); }));
    const std::string file = mgr->GetAlarmFolder() + "1.avi";
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(file) > 10000; }));
    f.dev->DetachView(&cell);
    const int64_t detached = SizeOf(file);
    EXPECT_TRUE(WaitUntil([&] { return SizeOf(file) > detached + 40000; })) << "the alarm recording goes on";
    EXPECT_TRUE(f.dev->GetRecMgr(true)->IsRecording());
    f.dev->Stop();
    EXPECT_TRUE(ProbeAcceptsVideo(file));
}

TEST(LiveAlarm, SensorAndInputAlarmsOfTheCameraReachTheManager) {
    LiveFixture f("KVALMSEN000001", "live-sensor", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59??A21?0\n");
    TAlarm_Mgr* mgr = f.Alarms();
    ASSERT_TRUE(mgr);
    f.dev->Start();
    ASSERT_TRUE(f.Connected());
    ASSERT_TRUE(almtest::Sim().AlarmSensor("KVALMSEN000001", 1, 7));
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsAlarming(); })) << "no trigger test for sensors";
    EXPECT_EQ(mgr->GetTriggerType(), TRIGGER_SENSOR);
    EXPECT_EQ(mgr->GetSensorAction(), 7) << "the record's action field, copied during the callback";
    f.clock.AdvanceMs(2000);
    f.dev->Tick(500);
    ASSERT_FALSE(mgr->IsAlarming());
    ASSERT_TRUE(almtest::Sim().AlarmInput("KVALMSEN000001"));
    ASSERT_TRUE(WaitUntil([&] { return mgr->IsAlarming(); }));
    EXPECT_EQ(mgr->GetTriggerType(), TRIGGER_INPUT);
    const auto rows = Query("SELECT \"trigger\", SensorAction FROM Alarm WHERE devid = 'live-sensor' ORDER BY autoid");
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"3", "7"}, {"2", "0"}}));
}

#endif

