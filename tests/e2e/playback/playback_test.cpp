// End to end: the main window records a camsim camera through the real plug-in; the recording is
// found in the record history opened from its tool button, played, stepped and sought in the
// viewer with motion events from the moving test picture; a delete without the right is refused;
// then the camera's SD card is listed page by page and one file played, sought and stopped.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QImageReader>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "app/main_msg_records.h"
#include "app/playback_forms.h"
#include "core/messages_ids.h"
#include "media/frm_cam_tools_img2.h"
#include "platform/qt/messages.h"
#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/lang.h"
#include "devices/rec_mgr.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_mgr_item.h"
#include "media/frm_img_view.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_remote_paint.h"
#include "media/frm_sd_925.h"
#include "media/frm_video_view.h"
#include "media/split_show.h"
#include "platform/thread.h"
#include "support/user_actions.h"
#include "support/wait.h"

#include "../common/e2e_world.h"

namespace fs = std::filesystem;

using kvtest::Click;
using kvtest::ClickRow;

namespace {

const char* const kCam = "KVE2EPLAY00001";

int64_t AlarmRows(const std::string& db) {
    kv::SqliteDb d;
    if (!d.Open(db)) return 0;
    kv::SqlStmt st(d, "SELECT COUNT(*) FROM Alarm");
    return st.Next() ? st.Int(0) : 0;
}

int64_t RecRows(const std::string& db) {
    kv::SqliteDb d;
    if (!d.Open(db)) return 0;
    kv::SqlStmt st(d, "SELECT COUNT(*) FROM rec");
    return st.Next() ? st.Int(0) : 0;
}

}  // namespace

TEST(EndToEndPlayback, RecordingIsFoundPlayedWithMotionAndTheSDCardBrowsed) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.AddCamera(kCam));
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    w.cloud->AddDevice("alice", kCam, "Porch", "admin", "cam-pw");
    w.WriteSettings("alice", "alice-pw");
    // Alarms on for motion all week with alarm pictures, ending 2 s after the last alarm.
    ASSERT_NO_FATAL_FAILURE(
        w.AddDeviceRow(kCam, "Porch", "[Global]\r\nEnable=1\r\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31?2\r\n"));
    w.LoadProgramSettings();
    bool shown = false;
    w.Run([&](TfrmMain& form) {
        shown = true;
        form.resize(1100, 760);
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        EXPECT_TRUE(form.btnRecordMgr->isVisible());
        EXPECT_TRUE(form.btnAlarmRec->isVisible());

        // Record through the program's own path: the cell's "record always", then disconnect.
        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, w.CameraConnectBoundMs())) << "no live picture";
        bool offered = false;
        kvtest::ChooseFromButtonMenu(pane->spbRec, pane->mnuRec_All, &offered);
        ASSERT_TRUE(offered) << "record always, on the cell's record button";
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->GetRecMgr(false) && dev->GetRecMgr(false)->IsRecording(); }, 30000))
            << "not recording";
        const std::string file = dev->GetRecMgr(false)->GetFileName();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(file) && fs::file_size(file) > 200000; }, 60000));
        // A motion alarm writes its pictures and its row.
        ASSERT_TRUE(w.cams.AlarmMotion(kCam));
        ASSERT_TRUE(QTest::qWaitFor([&] { return AlarmRows(w.dir + "alarm.db") >= 1; }, 30000)) << "no Alarm row";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dev->GetAlarmMgr()->IsAlarming(); }, 30000)) << "alarm never ended";

        // The cell's snapshot goes to the live snapshot tool.
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClick(pane->lblStatus, pane->lblStatus->rect().center()), pane->mnuCapture))
            << "the snapshot item of the cell's menu";
        TfrmCamTools_Img2* tool = TfrmCamTools_Img2::Instance(false);
        ASSERT_NE(tool, nullptr);
        ASSERT_EQ(tool->Count(), 1);
        EXPECT_EQ(tool->Picture(0).size(), QSize(640, 368));
        EXPECT_EQ(tool->PictureName(0).rfind("Porch-", 0), 0u);
        tool->close();
        // A loaded library asks for a scaled GIF of the live picture.
        std::vector<char> buf(sizeof(TSnapshotRecord) + 512, 0);
        auto* snap = reinterpret_cast<TSnapshotRecord*>(buf.data());
        snap->mode = 1;
        snap->kind = 2;
        snap->maxWidth = 160;
        snap->maxHeight = 160;
        const std::string gif = w.dir + "snap.gif";
        std::strcpy(snap->path, gif.c_str());
        EXPECT_EQ(kv_SendMessageToMain(WM_SAVE_DEVICE_SNAPSHOT, reinterpret_cast<intptr_t>(kCam),
                                       reinterpret_cast<intptr_t>(snap)), 0);
        QImageReader reader(QString::fromStdString(gif));
        EXPECT_EQ(reader.format(), "gif");
        EXPECT_EQ(reader.size(), QSize(160, 92));

        Click(form.btnDisConnectAll);
        ASSERT_TRUE(QTest::qWaitFor([&] { return RecRows(w.dir + "alarm.db") >= 1; }, 30000)) << "no rec row";

        // The history finds it, the viewer plays, steps and seeks it.
        Click(form.btnRecordMgr);
        TfrmMgr_Rec* hist = RecordHistoryForm();
        ASSERT_NE(hist, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(hist));
        ASSERT_EQ(hist->ltDev->topLevelItemCount(), 1);
        EXPECT_EQ(hist->ltDev->topLevelItem(0)->text(0), "Porch");
        Click(hist->btnFind);
        ASSERT_GE(hist->lvFile->topLevelItemCount(), 1);
        QTreeWidgetItem* row = nullptr;
        for (int i = 0; i < hist->lvFile->topLevelItemCount(); ++i)
            if (hist->lvFile->topLevelItem(i)->text(4).toStdString() == file) row = hist->lvFile->topLevelItem(i);
        ASSERT_NE(row, nullptr) << "the recording is listed";
        ClickRow(hist->lvFile, row);
        TfrmVideoView* view = hist->Item()->VideoView();
        ASSERT_NE(view, nullptr) << "our own recordings play in the own viewer";
        ASSERT_TRUE(view->isVisible());
        TAviPlayer* player = view->Player();
        ASSERT_NE(player, nullptr);
        ASSERT_TRUE(player->Opened());
        const int64_t frames = player->FrameCount();
        ASSERT_GT(frames, 10);
        // Steps go from picture to picture (a recording may hold empty samples between them).
        const int64_t p0 = player->Position();
        Click(view->spbTrackNext);
        const int64_t p1 = player->Position();
        Click(view->spbTrackNext);
        const int64_t p2 = player->Position();
        Click(view->spbTrackPre);
        EXPECT_LT(p0, p1);
        EXPECT_LT(p1, p2);
        EXPECT_LT(player->Position(), p2);
        EXPECT_EQ(view->TrackBar1->value(), player->Position());
        view->TrackBar1->setValue(static_cast<int>(frames / 2));
        // Seeking lands on the picture nearest the wanted frame (a recording may hold empty samples).
        EXPECT_NEAR(static_cast<double>(player->Position()), static_cast<double>(frames / 2), 25.0);
        EXPECT_EQ(view->TrackBar1->value(), player->Position());
        view->TrackBar1->setValue(0);

        // x10, so the test does not wait for real time; chosen first: the detection holds the rate.
        kvtest::Choose(view->cmbPlayRate, 9);
        Click(view->lblDetectTitle);
        ASSERT_TRUE(view->lblDetectTitle->isChecked());
        EXPECT_FALSE(view->cmbPlayRate->isEnabled()) << "the rate stays while the detection runs";
        view->seThreshold->setValue(1);
        Click(view->btPlay);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->EventFrames().empty(); }, 60000)) << "no motion events";
        Click(view->btStop);

        // A delete without the right is refused; the file and its row stay.
        const int saved = GCurUserRights.load();
        GCurUserRights = Auth_ViewHis;
        w.desktop.Clear();
        ClickRow(hist->lvFile, row);
        Click(hist->spbDel);
        ASSERT_EQ(w.desktop.MessageBoxes().size(), 1u);
        EXPECT_EQ(w.desktop.MessageBoxes()[0].text, GetResString("IDS_USERMGR_NOAUTH"));
        EXPECT_TRUE(fs::exists(file));
        GCurUserRights = saved;
        hist->close();

        // The alarm history: the row, marked read when selected, with its pictures.
        Click(form.btnAlarmRec);
        TfrmMgr_Alarm* alarms = AlarmHistoryForm();
        ASSERT_NE(alarms, nullptr);
        Click(alarms->btnFind);
        ASSERT_EQ(alarms->lvFile->topLevelItemCount(), 1);
        QTreeWidgetItem* alarmRow = alarms->lvFile->topLevelItem(0);
        EXPECT_TRUE(alarmRow->font(1).bold()) << "unread";
        ClickRow(alarms->lvFile, alarmRow);
        EXPECT_FALSE(alarmRow->font(1).bold());
        ASSERT_GE(alarms->Item()->lvAlarmFiles->topLevelItemCount(), 1) << "the alarm pictures";
        EXPECT_EQ(alarms->Item()->lvAlarmFiles->topLevelItem(0)->text(0), "001.jpg");
        ASSERT_NE(alarms->Item()->ImgView(), nullptr);
        EXPECT_EQ(alarms->Item()->ImgView()->Picture().size(), QSize(640, 368));
        alarms->close();

        // The SD card: listed page by page, one file played, sought and stopped.
        // Opened from the camera's cell menu (the tree's menu lists SD-card files for type 918 only).
        ASSERT_TRUE(PaintHooks().ShowSDCardFiles);
        TfrmRemote_Paint* cell = form.FSplitShow->FindPane(dev.get());
        ASSERT_NE(cell, nullptr);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClick(cell->lblStatus, cell->lblStatus->rect().center()), cell->mnuSD))
            << "the SD-card item of the cell's menu";
        TfrmSD_925* sd = SDCardForm();
        ASSERT_NE(sd, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sd));
        Click(sd->spbGetList);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->Waiting(); }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() >= 120; }, 30000)) << "first page";
        // The rest of the page's records.
        (void)QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() >= 126; }, 10000);
        const int first = sd->lvFiles->topLevelItemCount();
        EXPECT_EQ(first, 126) << "128 records, two of them no recording names";
        EXPECT_EQ(sd->Total(), 300);
        EXPECT_TRUE(sd->spbGetNext->isEnabled());
        Click(sd->spbGetNext);
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() > first; }, 30000)) << "second page";
        (void)QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() >= 126 + 125; }, 10000);
        EXPECT_EQ(sd->lvFiles->topLevelItemCount(), 126 + 125) << "three more names of another length";
        EXPECT_EQ(sd->lblNum->text().toStdString(), GetResString("IDS_NUM") + "251/300");
        // Newest first.
        EXPECT_GT(sd->lvFiles->topLevelItem(0)->text(0), sd->lvFiles->topLevelItem(1)->text(0));

        const std::string name = sd->lvFiles->topLevelItem(3)->text(2).toStdString();
        ClickRow(sd->lvFiles, sd->lvFiles->topLevelItem(3));
        EXPECT_EQ(sd->CurrentFile(), name) << "a click on the row plays it";
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->FramesShown() >= 5; }, kvtest::HeavyWorkBoundMs(30000))) << "no SD picture";
        EXPECT_EQ(sd->PictureFormat().biWidth, 640);
        EXPECT_FALSE(sd->CurrentPicture().isNull());
        // A click on the position bar seeks there (the bar counts hundreds of bytes).
        kvtest::ClickSlider(sd->TrackBar1, 100);
        const int64_t seekTo = int64_t(sd->TrackBar1->value()) * 100;
        EXPECT_GT(seekTo, 0);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            for (const auto& r : w.cams.SdLog(kCam))
                if (r.name == name && r.position == seekTo) return true;
            return false;
        }, 10000)) << "no seek to " << seekTo;
        bool started = false;
        for (const auto& r : w.cams.SdLog(kCam))
            if (r.name == name && r.position == 0) started = true;
        EXPECT_TRUE(started);
        // A picture whose real size differs from its size code (H.264 of the second family with
        // a code the table does not know): the decoder's size holds, nothing overflows.
        ASSERT_TRUE(w.cams.SetSize(kCam, 9, 0x01));
        ASSERT_TRUE(w.cams.SetTrueSize(kCam, 1280, 720));
        const int64_t shown = sd->FramesShown();
        const size_t before = w.cams.SdLog(kCam).size();
        // Choosing another file stops the one playing before the new one starts.
        ClickRow(sd->lvFiles, sd->lvFiles->topLevelItem(7));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            auto log = w.cams.SdLog(kCam);
            for (size_t i = before; i < log.size(); ++i)
                if (log[i].position == -1) return true;
            return false;
        }, 10000)) << "the first file was not stopped";
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->FramesShown() >= shown + 3; }, kvtest::HeavyWorkBoundMs(30000)));
        EXPECT_EQ(sd->PictureFormat().biWidth, 1280);
        EXPECT_EQ(sd->PictureFormat().biHeight, 720);

        // A camera that no longer takes the password: a clear error, the list stays as it was.
        ASSERT_TRUE(w.cams.SetPassword(kCam, "changed-pw"));
        sd->SetConnectWaitMs(3000);
        w.desktop.Clear();
        const int listed = sd->lvFiles->topLevelItemCount();
        Click(sd->spbGetList);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->Waiting(); }, 30000));
        ASSERT_EQ(w.desktop.MessageBoxes().size(), 1u);
        const std::string err = w.desktop.MessageBoxes()[0].text;
        EXPECT_TRUE(err == GetResString("IDS_ERR_ACCESSAUTH") || err == GetResString("IDS_ERR_CONNECT_DEV")) << err;
        EXPECT_EQ(sd->lvFiles->topLevelItemCount(), listed);
        EXPECT_TRUE(sd->spbGetList->isEnabled());
        ASSERT_TRUE(w.cams.SetPassword(kCam, "cam-pw"));
        Click(sd->spbGetList);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->Waiting(); }, 30000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() >= 120; }, 30000)) << "listed again";

        // The snapshot tool fed by the browser gets nothing once the browser is gone.
        ClickRow(sd->lvFiles, sd->lvFiles->topLevelItem(5));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->CurrentPicture().isNull(); }, 30000));
        Click(sd->btnSnapshot);
        TfrmCamTools_Img2* sdTool = TfrmCamTools_Img2::Instance(false);
        ASSERT_NE(sdTool, nullptr);
        EXPECT_EQ(sdTool->Count(), 1);
        sd->close();
        EXPECT_TRUE(QTest::qWaitFor([&] { return SDCardForm() == nullptr; }, 5000));
        Click(sdTool->spbCaptureBmp);
        EXPECT_EQ(sdTool->Count(), 1) << "nothing to take once the browser is gone";
        sdTool->close();

        dev.reset();
        form.close();
        EXPECT_TRUE(form.Closed());
        EXPECT_EQ(TVideoThread_Base::LiveCount(), 0);
    });
    EXPECT_TRUE(shown) << "the main window did not show";
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
}
