// End to end: "Disconnect All" and "Connect All" again and again leave nothing behind: every
// stream thread ends, no thread is left running, every cell draws again after each connect. The
// number of rounds comes from KV_CONNECT_CYCLES (3 by default; the memory check under heaptrack
// runs the same test with more).
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <cstdlib>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "platform/thread.h"
#include "tools/cloudsim/cloud_sim.h"

#include "support/user_actions.h"

#include "../common/e2e_world.h"

TEST(EndToEndCycles, DisconnectAndConnectAllAgainLeaveNothingBehind) {
    const int cycles = std::max(1, qEnvironmentVariableIntValue("KV_CONNECT_CYCLES") ?: 3);
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    for (int i = 1; i <= 4; ++i) {
        const std::string id = "KVE2ECYCLE000" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(w.AddCamera(id));
        w.cloud->AddDevice("alice", id, "Camera " + std::to_string(i), "admin", "cam-pw");
    }
    w.WriteSettings("alice", "alice-pw");
    w.LoadProgramSettings();
    w.Run([&](TfrmMain& form) {
        form.resize(1000, 700);
        ASSERT_EQ(form.FSplitShow->PaneCount(), 4);
        size_t threadsAfterFirst = 0;
        for (int c = 0; c < cycles; ++c) {
            std::vector<uint64_t> before;
            for (int i = 0; i < 4; ++i) before.push_back(form.FSplitShow->Pane(i)->FramesDrawn());
            kvtest::Click(form.btnConnectAll);
            for (int i = 0; i < 4; ++i) {
                TfrmRemote_Paint* pane = form.FSplitShow->Pane(i);
                ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= before[i] + 2; }, w.CameraConnectBoundMs()))
                    << "cycle " << c << " cell " << i;
            }
            kvtest::Click(form.btnDisConnectAll);
            ASSERT_TRUE(TVideoThread_Base::WaitAllEnded(30000)) << "cycle " << c;
            EXPECT_EQ(TVideoThread_Base::LiveCount(), 0) << "cycle " << c;
            // Posted repaints and thread-end notices are handled before the threads are counted.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            if (c == 0) threadsAfterFirst = kv::ThreadRegistry::Running();
            else
                EXPECT_TRUE(QTest::qWaitFor([&] { return kv::ThreadRegistry::Running() <= threadsAfterFirst; }, 5000))
                    << "threads pile up, cycle " << c << ": " << kv::ThreadRegistry::Running() << " > " << threadsAfterFirst;
        }
    });
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
}
