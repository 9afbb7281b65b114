// End to end: the main window signs in to cloudsim, starts a camsim camera whose stored settings
// hold an alarm schedule entry (motion, all week, alarm pictures and alarm recording); the camera
// raises a motion alarm and the alarm folder with numbered pictures, the alarm recording, the
// Alarm row and the cell's alarm state appear; the main timer ends the alarm after the entry's
// duration; a second alarm still runs when the window closes, which ends it cleanly.
#include <gtest/gtest.h>


#include <filesystem>

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "support/fake_desktop_services.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "tools/cloudsim/cloud_sim.h"

#include "support/user_actions.h"

#include "../common/e2e_world.h"

namespace fs = std::filesystem;

namespace {

const char* const kCam = "KVE2EALARM0001";

// The alarm folders below the data folder's "alarm/<device>/<day>/<time>/".
std::vector<fs::path> AlarmFolders(const std::string& data) {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path dev = fs::path(data) / "alarm" / kCam;
    if (!fs::is_directory(dev, ec)) return out;
    for (const auto& day : fs::directory_iterator(dev, ec))
        for (const auto& time : fs::directory_iterator(day.path(), ec))
            if (time.is_directory()) out.push_back(time.path());
    return out;
}

struct AlarmRow {
    std::string devid, savePath;
    int trigger = 0;
};

std::vector<AlarmRow> AlarmRows(const std::string& db) {
    std::vector<AlarmRow> rows;
    kv::SqliteDb d;
    if (!d.Open(db)) return rows;
    kv::SqlStmt st(d, "SELECT devid, \"trigger\", SavePath FROM Alarm");
    while (st.Next()) rows.push_back({st.Text(0), st.IsNull(2) ? "" : st.Text(2), static_cast<int>(st.Int(1))});
    return rows;
}

}  // namespace

TEST(EndToEndAlarm, MotionAlarmWritesPicturesRowAndShowsInTheCell) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.AddCamera(kCam));
    auto& cams = w.cams;
    auto& cloud = *w.cloud;
    const std::string& dir = w.dir;
    const std::string& data = w.data;
    cloud.AddAccount("alice", "alice-pw", "alice@example.com");
    cloud.AddDevice("alice", kCam, "Hall", "admin", "cam-pw");

    w.WriteSettings("alice", "alice-pw");
    // The device's stored settings: alarms on, one entry for motion all week, all day, with alarm
    // recording (30) and alarm pictures (31), ending 5 s after the last alarm.
    ASSERT_NO_FATAL_FAILURE(
        w.AddDeviceRow(kCam, "Hall", "[Global]\r\nEnable=1\r\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A30A31?5\r\n"));

    w.LoadProgramSettings();

    bool shown = false;
    w.Run([&](TfrmMain& form) {
        shown = true;
        form.resize(1100, 760);
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        const std::weak_ptr<TRemote_Dev_Base> weak = dev;
        ASSERT_TRUE(dev->GetAlarmMgr()) << "the device got its alarm manager at start";

        kvtest::Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_EQ(pane->GetDevice(), dev);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, w.CameraConnectBoundMs())) << "no live picture";
        EXPECT_EQ(pane->AlarmImage(), 2) << "armed, not alarming";

        ASSERT_TRUE(cams.AlarmMotion(kCam));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->GetAlarmMgr()->IsAlarming(); }, 30000)) << "no alarm";
        // START and the ticks alternate the cell's alarm button with the alarm colour.
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->AlarmImage() == 3; }, 10000)) << "the cell shows no alarm";

        std::vector<fs::path> folders;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !(folders = AlarmFolders(data)).empty(); }, 10000))
            << "no alarm folder below " << data;
        ASSERT_EQ(folders.size(), 1u);
        const fs::path folder = folders[0];
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(folder / "002.jpg"); }, 30000)) << "no numbered pictures";
        EXPECT_TRUE(fs::exists(folder / "001.jpg"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(folder / "1.avi"); }, 10000)) << "the alarm recording";

        std::vector<AlarmRow> rows;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !(rows = AlarmRows(dir + "alarm.db")).empty(); }, 10000))
            << "no Alarm row";
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].devid, kCam);
        EXPECT_EQ(rows[0].trigger, 1) << "motion";

        // The main timer's device tick ends the alarm after its duration; the cell goes back to armed.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dev->GetAlarmMgr()->IsAlarming(); }, 30000)) << "never ended";
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->AlarmImage() == 2; }, 10000));

        // Close while a second alarm runs: it ends with the device, every thread goes.
        ASSERT_TRUE(cams.AlarmMotion(kCam));
        ASSERT_TRUE(QTest::qWaitFor([&] { return AlarmRows(dir + "alarm.db").size() == 2; }, 30000));
        EXPECT_TRUE(dev->GetAlarmMgr()->IsAlarming());
        dev.reset();
        form.close();
        EXPECT_TRUE(form.Closed());
        EXPECT_EQ(TVideoThread_Base::LiveCount(), 0);
        EXPECT_TRUE(weak.expired()) << "the device object is freed at close";
    });
    EXPECT_TRUE(shown) << "the automatic login";
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000)) << "every thread has ended";
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
}
