// End to end: the disk fills while the main window records a camsim camera through the real
// plug-in (the plug-in's test option makes its disk full while a flag file exists). The cell says
// that nothing is recorded and why, the recording manager stops and tries again only after its
// pause, no empty file or row is kept, the filled file stays whole, and recording resumes by itself
// once space is back.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <QLabel>
#include <QTest>
#include <QToolButton>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "codec/avi_reader.h"
#include "core/db_sqlite.h"
#include "core/lang.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/clock.h"
#include "support/process.h"
#include "support/user_actions.h"

#include "../common/e2e_world.h"

namespace fs = std::filesystem;

namespace {

const char* const kCam = "KVE2EFULL00001";

std::vector<std::string> RecFiles(const std::string& db) {
    std::vector<std::string> out;
    kv::SqliteDb d;
    if (!d.Open(db)) return out;
    kv::SqlStmt st(d, "SELECT filename FROM rec ORDER BY ID");
    while (st.Next()) out.push_back(st.Text(0));
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(EndToEndRecording, FullDiskShowsInTheCellIsRetriedPacedAndRecordingResumes) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    camsim::CameraConfig cam;
    cam.id = kCam;
    cam.password = "cam-pw";
    cam.fps = 25;
    ASSERT_TRUE(w.cams.AddCamera(cam));
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    w.cloud->AddDevice("alice", kCam, "Porch", "admin", "cam-pw");
    const std::string flag = w.dir + "disk-full";
    w.p2pOptions = ";full_disk_flag=" + flag;
    w.WriteSettings("alice", "alice-pw");
    w.LoadProgramSettings();
    // The manager's time moves by hand: its pause after a failure is passed when the test says.
    kv::ManualClock clock(static_cast<int64_t>(std::time(nullptr)));
    const TRec_Mgr::Options saved = TRec_Mgr::DefaultOptions();
    TRec_Mgr::DefaultOptions().Clock = &clock;
    TRec_Mgr::DefaultOptions().FailedRetryMs = 10000;
    const std::string fullNote = GetResString("IDS_REC_DISKFULL");
    ASSERT_FALSE(fullNote.empty());

    w.Run([&](TfrmMain& form) {
        form.resize(1100, 760);
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        kvtest::Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no live picture";
        bool offered = false;
        kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_All, &offered);
        ASSERT_TRUE(offered) << "record always, on the cell's record button";
        TRecMgrIntf* rec = dev->GetRecMgr(false);
        ASSERT_TRUE(rec);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec->IsRecording(); }, 30000)) << "not recording";
        const std::string first = rec->GetFileName();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(first) && fs::file_size(first) > 200000; }, 60000));
        auto shown = [&] { return pane->lblStatus->text().toStdString(); };
        EXPECT_EQ(shown().find(fullNote), std::string::npos);

        // The disk fills: the recording stops, and the cell says so over the stream's rates.
        { std::ofstream(flag) << "full"; }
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

        // Within the pause the main timer's ticks start nothing.
        const std::string attempt = "Failed to create AVI File : ";
        const size_t attempts = Count(kvtest::TodaysLog(""), attempt);
        const int ticks = form.TickCount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.TickCount() >= ticks + 6; }, 10000));
        EXPECT_FALSE(rec->IsRecording());
        EXPECT_EQ(Count(kvtest::TodaysLog(""), attempt), attempts) << "tried within the pause";
        // Once it is over, one new try, which the full disk refuses: no file, no row, the note stays.
        clock.AdvanceMs(10000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Count(kvtest::TodaysLog(""), attempt) == attempts + 1; }, 30000))
            << kvtest::TodaysLog("");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !rec->IsRecording(); }, 10000));
        EXPECT_NE(shown().find(fullNote), std::string::npos) << shown();
        const int later = form.TickCount();
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.TickCount() >= later + 4; }, 10000));
        EXPECT_EQ(Count(kvtest::TodaysLog(""), attempt), attempts + 1) << "tried once per pause";

        // Space is back: after the pause the recording goes on by itself and the note goes.
        fs::remove(flag);
        clock.AdvanceMs(10000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return rec->IsRecording() && rec->GetWriteError() == 0; }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return shown().find(fullNote) == std::string::npos; }, 10000)) << shown();
        const std::string second = rec->GetFileName();
        EXPECT_NE(second, first);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(second) && fs::file_size(second) > 50000; }, 60000));
        kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_Disa, &offered);
        ASSERT_TRUE(offered);
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecFiles(w.dir + "alarm.db").size() == 2; }, 10000));

        // Every row names a whole file; no other recording file, and none empty, is left.
        const auto rows = RecFiles(w.dir + "alarm.db");
        EXPECT_EQ(rows[1], second);
        for (const auto& f : rows) {
            kv::AviFile a;
            EXPECT_EQ(a.Open(f), kv::AviFile::OpenResult::Ok) << f;
            EXPECT_GT(a.VideoLength(), 0) << f;
        }
        size_t avis = 0;
        for (const auto& e : fs::recursive_directory_iterator(w.data)) {
            if (e.path().extension() != ".avi") continue;
            ++avis;
            EXPECT_GT(fs::file_size(e.path()), 0u) << e.path();
        }
        EXPECT_EQ(avis, 2u);
    });
    TRec_Mgr::DefaultOptions() = saved;
}
