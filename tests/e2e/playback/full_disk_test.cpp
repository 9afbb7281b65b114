// End to end: the disk fills while the main window records a camsim camera through the real
// plug-in. The data folder is a small file system of the test's own, which another program fills.
// The cell says that nothing is recorded and why, the recording manager stops and tries again only
// after its pause, the filled file stays whole with its row, the storage manager frees the oldest
// days first and no more than it needs, recording resumes by itself, and no empty file or row is
// kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "codec/avi_reader.h"
#include "core/lang.h"
#include "core/rec_disk_manager.h"
#include "core/settings.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/clock.h"
#include "support/process.h"
#include "support/small_disk.h"
#include "support/user_actions.h"

#include "../common/e2e_world.h"
#include "../common/rec_rows.h"

namespace fs = std::filesystem;

namespace {

const char* const kCam = "KVE2EFULL00001";

using e2e::RecFiles;

}  // namespace

TEST(EndToEndRecording, FullDiskShowsInTheCellFreesTheOldestDaysAndRecordingResumes) {
    // The storage manager keeps a tenth of the 24 MiB free here, as on any disk where 1 GiB would
    // be no small share; older days of 4 MiB each fill half of it.
    constexpr int64_t kMiB = 1 << 20, kOldDay = 4 * kMiB;
    kvtest::SmallDisk disk(24 * kMiB);
    if (!disk.Ok()) GTEST_SKIP() << disk.Error();
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    w.data = disk.Path();
    camsim::CameraConfig cam;
    cam.id = kCam;
    cam.password = "cam-pw";
    cam.fps = 25;
    ASSERT_TRUE(w.cams.AddCamera(cam));
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    w.cloud->AddDevice("alice", kCam, "Porch", "admin", "cam-pw");
    w.WriteSettings("alice", "alice-pw");
    w.LoadProgramSettings();
    // The manager's time moves by hand: its pause after a failure is passed when the test says.
    kv::ManualClock clock(static_cast<int64_t>(std::time(nullptr)));
    w.managers.Rec.Clock = &clock;
    w.managers.Rec.FailedRetryMs = 10000;
    // The storage manager's 30 s check would stop the recording at a moment of its own: the
    // low-space delete is reached through the start of the next file.
    w.storageCheckMs = 0;
    const std::string fullNote = GetResString("IDS_REC_DISKFULL");
    ASSERT_FALSE(fullNote.empty());
    const std::string other = disk.File("other-program.dat");

    w.Run([&](TfrmMain& form) {
        ASSERT_TRUE(GRecDiskManager);
        const int64_t kFloor = GRecDiskManager->FloorOf(disk.Path());
        ASSERT_EQ(kFloor, disk.Size() / 10);
        form.resize(1100, 760);
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        // Three older days of this camera's recordings.
        std::string safe;
        dev->GetSafeID(safe);
        std::vector<std::string> oldDays;
        for (int back = 3; back >= 1; --back) {
            const std::string day =
                disk.File("video/" + safe + "/" + kv::FormatDateTime("yyyy-mm-dd", clock.Now() - back) + "/");
            fs::create_directories(day);
            std::ofstream(day + "0_08.00.00.avi", std::ios::binary) << std::string(size_t(kOldDay), 'o');
            oldDays.push_back(day);
        }
        ASSERT_GT(disk.Free(), kFloor + 2 * kMiB);

        kvtest::Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, w.CameraConnectBoundMs())) << "no live picture";
        bool offered = false;
        kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_All, &offered);
        ASSERT_TRUE(offered) << "record always, on the cell's record button";
        TRecMgrIntf* rec = dev->GetRecMgr(false);
        ASSERT_TRUE(rec);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec->IsRecording(); }, 30000)) << "not recording";
        const std::string first = rec->GetFileName();
        ASSERT_EQ(first.compare(0, w.data.size(), w.data), 0) << first;
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(first) && fs::file_size(first) > 200000; }, 60000));
        auto shown = [&] { return pane->lblStatus->text().toStdString(); };
        EXPECT_EQ(shown().find(fullNote), std::string::npos);

        // Another program fills the disk: the recording stops, and the cell says so over the
        // stream's rates.
        ASSERT_GT(disk.Fill(other), 0u);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rec->IsRecording(); }, 30000)) << "still recording";
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown().find(fullNote) != std::string::npos; }, 10000)) << shown();
        // The filled file is whole and has its row.
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecFiles(w.dir + "alarm.db").size() == 1; }, 10000));
        EXPECT_EQ(RecFiles(w.dir + "alarm.db")[0], first);
        kv::AviFile filled;
        ASSERT_EQ(filled.Open(first), kv::AviFile::OpenResult::Ok);
        EXPECT_GT(filled.VideoLength(), 10);
        std::string probe;
        EXPECT_EQ(kvtest::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + first + "'", &probe),
                  0);
        EXPECT_NE(probe.find("h264"), std::string::npos) << probe;

        // Within the pause the main timer's ticks start nothing, and nothing is deleted.
        const int ticks = form.TickCount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.TickCount() >= ticks + 6; }, 10000));
        EXPECT_FALSE(rec->IsRecording());
        for (const auto& day : oldDays) EXPECT_TRUE(fs::exists(day)) << day;

        // Once it is over, the next file's start finds the disk under its floor: the oldest
        // recordings go, one at a time, until the floor is free again; the newer days, today's file
        // and the other program's file stay. The recording goes on by itself and the note goes.
        clock.AdvanceMs(10000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec->IsRecording() && rec->GetWriteError() == 0; }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown().find(fullNote) == std::string::npos; }, 10000)) << shown();
        EXPECT_FALSE(fs::exists(oldDays[0]));
        EXPECT_TRUE(fs::exists(oldDays[1] + "0_08.00.00.avi")) << "only what the floor needs is deleted";
        EXPECT_TRUE(fs::exists(oldDays[2] + "0_08.00.00.avi"));
        EXPECT_TRUE(fs::exists(first));
        EXPECT_TRUE(fs::exists(other));
        EXPECT_GT(disk.Free(), kFloor - kMiB);
        const std::string second = rec->GetFileName();
        EXPECT_NE(second, first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(second) && fs::file_size(second) > 50000; }, 60000));
        kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_Disa, &offered);
        ASSERT_TRUE(offered);
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecFiles(w.dir + "alarm.db").size() == 2; }, 10000));

        // Every row names a whole file; today's folder holds these two and no other, none empty.
        const auto rows = RecFiles(w.dir + "alarm.db");
        EXPECT_EQ(rows[1], second);
        for (const auto& f : rows) {
            kv::AviFile a;
            EXPECT_EQ(a.Open(f), kv::AviFile::OpenResult::Ok) << f;
            EXPECT_GT(a.VideoLength(), 0) << f;
        }
        std::vector<std::string> today;
        for (const auto& e : fs::directory_iterator(fs::path(first).parent_path())) {
            today.push_back(e.path().string());
            EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
        }
        std::sort(today.begin(), today.end());
        EXPECT_EQ(today, rows);
    });
}
