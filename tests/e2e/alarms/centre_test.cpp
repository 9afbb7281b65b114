// End to end: the main window's alarm-centre client registers an ID with the local centre; an
// alarm the centre pushes raises the started device's alarm; a spoofed push does not; closing the window
// while the centre pushes ends cleanly.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <thread>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/alarmcentre/client_alarm_reg.h"
#include "online/frm_tavik_login.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "tools/centresim/centre_sim.h"
#include "tools/cloudsim/cloud_sim.h"

#include "support/user_actions.h"

#include "../common/e2e_world.h"

namespace {
const char* const kCam = "KVE2ECENTRE001";
}

TEST(EndToEndAlarmCentre, PushedAlarmRaisesTheStartedDevice) {
    centresim::CentreSim centre;
    ASSERT_TRUE(centre.Start());
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.AddCamera(kCam));
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    w.cloud->AddDevice("alice", kCam, "Hall", "admin", "cam-pw");
    w.WriteSettings("alice", "alice-pw");
    // The centre at the proxy host, on its own port.
    kv::WriteFileAtomic(w.dir + "Option.ini", "[Global]\nLayout=2 x 2\ncheckupate=0\nProxyIP=127.0.0.1\nAlarmCentrePort=" +
                                                  std::to_string(centre.Port()) + "\n[DataFolder]\n1=" + w.data + "\n");
    ASSERT_NO_FATAL_FAILURE(
        w.AddDeviceRow(kCam, "Hall", "[Global]\r\nEnable=1\r\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A31?5\r\n"));
    w.LoadProgramSettings();
    w.Run([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        ASSERT_TRUE(dev->GetAlarmMgr());
        const std::string key = dev->GetAlarmRegID();
        kvtest::Click(form.btnConnectAll);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsStarted(); }, w.CameraConnectBoundMs()));
        // P2P cameras count as host-addressed and are never registered by their start; the
        // test registers the key as a service-ID device's start would.
        ASSERT_TRUE(dev->IsHostAddress());
        ASSERT_NE(nullptr, GClientAlarmReg);
        EXPECT_TRUE(GClientAlarmReg->RegisteredIDs().empty());
        GClientAlarmReg->AddDevice(key);
        auto holds = [&] {
            for (const auto& [ep, e] : centre.Endpoints())
                if (e.ids.count(key)) return true;
            return false;
        };
        ASSERT_TRUE(QTest::qWaitFor(holds, 10000)) << "the started device was not registered";

        // A push from another socket is refused; the centre's own push raises the alarm.
        kv::SockAddr client{kv::kLoopback, GClientAlarmReg->LocalPort()};
        uint64_t dropped = GClientAlarmReg->DroppedDatagrams();
        centre.SendRaw(client, "ALR5\x05" "1\x05" + key, true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return GClientAlarmReg->DroppedDatagrams() > dropped; }, 10000));
        EXPECT_FALSE(dev->GetAlarmMgr()->IsAlarming());
        ASSERT_EQ(1, centre.Push(key, 5, 1));
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->GetAlarmMgr()->IsAlarming(); }, 10000)) << "no alarm";

        // Close while the centre keeps pushing.
        std::atomic<bool> run{true};
        std::thread flood([&] {
            while (run) {
                centre.Push(key, 5, 1);
                std::this_thread::yield();
            }
        });
        dev.reset();
        form.close();
        run = false;
        flood.join();
        EXPECT_TRUE(form.Closed());
    });
    EXPECT_EQ(nullptr, GClientAlarmReg);
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
}
