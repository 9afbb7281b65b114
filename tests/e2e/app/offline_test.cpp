// End to end: a live camera that goes offline and comes back, as the tree and the cell show it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "platform/thread.h"
#include "tools/cloudsim/cloud_sim.h"

#include "support/restore.h"
#include "support/user_actions.h"

#include "../common/e2e_world.h"
#include "../common/pictures.h"

using e2e::ColourfulHues;

TEST(EndToEndOffline, CameraGoingOfflineShowsItsRealStateUntilFramesFlowAgain) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    const std::string id = "KVE2EOFFL00001";
    // Set before the account and settings are written and loaded, so the window starts with a 2 s
    // threshold; the first check inside the window confirms it reached the global.
    w.globalKeys = "ErrAlarm_Time=2\n";   // seconds without frames before the video counts as lost
    ASSERT_NO_FATAL_FAILURE(w.AccountWithCamera(id, "Door"));
    w.LoadProgramSettings();
    // A 300 ms reconnect delay fits roughly ten attempts into the 3 s watch below, so the test
    // sees several tries rather than one.
    kvtest::Restore reconnect{StreamTimeouts().ReconnectMs, 300};
    kvtest::Restore loop{StreamTimeouts().LoopMs, 500};
    w.Run([&](TfrmMain& form) {
        EXPECT_EQ(GErrAlarmTime.load(), 2);
        form.resize(1100, 760);
        kvtest::Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        auto dev = form.Devices().at(0);
        QTreeWidgetItem* node = form.TreeView->topLevelItem(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 1; }, w.CameraConnectBoundMs()));
        // The first picture ends "connecting" at once.
        EXPECT_NE(dev->GetStatusText(), GetResString("IDS_RECEIVING"));
        // Four or more distinct hues count as a live picture. Fewer than three, as checked after
        // the camera drops, counts as a blank cell.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ColourfulHues(pane->grab().toImage()) >= 4; }, 10000));

        w.cams.SetOnline(id, false);
        // With a 2 s threshold the video error should appear soon after frames stop; 30 s only
        // bounds the wait.
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dev->GetErrorBits() & ERRTYPE_VIDEO) != 0; }, 30000));
        EXPECT_FALSE(dev->IsConnected()) << "a device without frames is not shown as connected";
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.NodeIcon(node) == NODE_ERROR; }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return ColourfulHues(pane->grab().toImage()) < 3; }, 5000))
            << "the cell keeps a frozen picture of an offline camera";
        // Several reconnect attempts: none shows as connected or clears the error.
        bool everConnected = false, everClear = false;
        (void)QTest::qWaitFor([&] {
            // The predicate always returns false, so the wait polls for the full 3000 ms. The |=
            // latches any momentary connected or error-free state seen between polls.
            everConnected |= dev->IsConnected();
            everClear |= dev->GetErrorBits() == 0;
            return false;
        }, 3000);
        EXPECT_FALSE(everConnected);
        EXPECT_FALSE(everClear);

        w.cams.SetOnline(id, true);
        // Read after the camera is back online, so requiring three new frames shows a steady
        // stream rather than one late frame.
        const uint64_t before = pane->FramesDrawn();
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() > before + 2; }, 60000));
        EXPECT_TRUE(dev->IsConnected());
        EXPECT_EQ(dev->GetErrorBits(), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.NodeIcon(node) == NODE_STARTED; }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return ColourfulHues(pane->grab().toImage()) >= 4; }, 5000));
    });
    // After the window is gone, every registered thread must join within 30 s.
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
}
