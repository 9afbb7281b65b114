// End to end: the main window signs in to cloudsim, starts a camsim camera whose stored settings
// hold an alarm schedule entry (motion, all week, alarm pictures and alarm recording); the camera
// raises a motion alarm and the alarm folder with numbered pictures, the alarm recording, the
// Alarm row and the cell's alarm state appear; the main timer ends the alarm after the entry's
// duration; a second alarm still runs, one of its pictures being saved slowly, when the window
// closes, which ends it cleanly. A device let go while another thread holds it (close, change of
// account, deletion) is freed on the UI thread.
#include <gtest/gtest.h>


#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QToolButton>

#include "camsim/camsim.h"
#include "alarms/alarm_mgr.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "support/fake_desktop_services.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "tools/cloudsim/cloud_sim.h"

#include "support/user_actions.h"
#include "support/wait.h"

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

// The world of these tests: the account "alice" with camsim's camera kCam ("Hall"), whose stored
// settings switch alarms on with the one schedule entry Entry; the program's settings loaded. Call
// with ASSERT_NO_FATAL_FAILURE.
void AlarmCameraWorld(e2e::World& w, const std::string& Entry) {
    ASSERT_NO_FATAL_FAILURE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.AccountWithCamera(kCam, "Hall"));
    ASSERT_NO_FATAL_FAILURE(w.AddDeviceRow(kCam, "Hall", "[Global]\r\nEnable=1\r\nAlarmTimeSec=" + Entry + "\r\n"));
    w.LoadProgramSettings();
}

// The program's alarm managers, made as the program makes them but with a picture save that takes
// its time once `slow` is set, and the thread each one was freed on. A slow save waits, bounded,
// until the window has let its device go; with `holdDevice` it keeps the device meanwhile and lets
// it go once it is its last holder, as any thread using a device (a stream handler, a PTZ call)
// may be. Given to the program before it starts (InstallIn), in place of its own alarm managers.
class SlowPictureSaves {
public:
    static constexpr int kSaveBoundMs = 15000;

    void InstallIn(TDeviceManagerOptions& Managers) {
        Managers.Factories.CreateAlarmMgr = [this](TRemote_Dev_Base& Device,
                                                   const kv::IniFile* Ini) -> std::unique_ptr<TAlarmMgrIntf> {
            return std::make_unique<Mgr>(*this, Device, Ini);
        };
    }

    // The thread the manager of device ID was freed on; none while it lives.
    std::thread::id FreedOn(const std::string& ID) const {
        std::lock_guard<std::mutex> g(lock_);
        auto it = freedOn_.find(ID);
        return it == freedOn_.end() ? std::thread::id() : it->second;
    }

    // Whether the program's settings were still there when the manager of device ID went.
    bool SettingsAtEnd(const std::string& ID) const {
        std::lock_guard<std::mutex> g(lock_);
        auto it = settingsAtEnd_.find(ID);
        return it != settingsAtEnd_.end() && it->second;
    }

    std::atomic<bool> slow{false};
    std::atomic<bool> holdDevice{false};
    std::atomic<int> saving{0};   // slow saves begun
    std::atomic<int> inVain{0};   // slow saves whose wait for the window to let the device go ran out

private:
    class Mgr : public TAlarm_Mgr {
    public:
        Mgr(SlowPictureSaves& Owner, TRemote_Dev_Base& Device, const kv::IniFile* Ini)
            : TAlarm_Mgr(Device, Ini, SlowOptions(Owner, Device)), owner_(Owner), id_(Device.GetID()) {}
        ~Mgr() override {
            std::lock_guard<std::mutex> g(owner_.lock_);
            owner_.freedOn_[id_] = std::this_thread::get_id();
            owner_.settingsAtEnd_[id_] = GOptionIni != nullptr && !GOptionIni->FileName().empty();
        }

    private:
        static TAlarm_Mgr::Options SlowOptions(SlowPictureSaves& Owner, TRemote_Dev_Base& Device) {
            TAlarm_Mgr::Options o;
            std::weak_ptr<TRemote_Dev_Base> weak = Device.weak_from_this();
            o.SavePicture = [&Owner, weak](const std::string& Path, const QImage& Picture) {
                return Owner.Save(weak, Path, Picture);
            };
            return o;
        }
        SlowPictureSaves& owner_;
        const std::string id_;
    };

    bool Save(const std::weak_ptr<TRemote_Dev_Base>& Device, const std::string& Path, const QImage& Picture) {
        if (slow) {
            ++saving;
            std::shared_ptr<TRemote_Dev_Base> held = holdDevice ? Device.lock() : nullptr;
            if (!kvtest::WaitUntil([&] { return held ? held.use_count() == 1 : Device.expired(); }, kSaveBoundMs))
                ++inVain;
            held.reset();   // its last reference, on the picture thread
        }
        return SaveAlarmPicture(Path, Picture);
    }

    mutable std::mutex lock_;
    std::map<std::string, std::thread::id> freedOn_;
    std::map<std::string, bool> settingsAtEnd_;
};

}  // namespace

TEST(EndToEndAlarm, MotionAlarmWritesPicturesRowAndShowsInTheCell) {
    SlowPictureSaves saves;
    e2e::World w;
    saves.InstallIn(w.managers);
    // One entry for motion all week, all day, with alarm recording (30) and alarm pictures (31),
    // ending 5 s after the last alarm.
    ASSERT_NO_FATAL_FAILURE(AlarmCameraWorld(w, "1234567?0:00:00~23:59:59?M?A30A31?5"));
    auto& cams = w.cams;
    const std::string& dir = w.dir;
    const std::string& data = w.data;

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

        // Close while a second alarm runs and one of its pictures is being saved, slowly: it ends
        // with the device, which the save does not keep, and every thread goes.
        saves.slow = true;
        ASSERT_TRUE(cams.AlarmMotion(kCam));
        ASSERT_TRUE(QTest::qWaitFor([&] { return AlarmRows(dir + "alarm.db").size() == 2; }, 30000));
        EXPECT_TRUE(dev->GetAlarmMgr()->IsAlarming());
        ASSERT_TRUE(QTest::qWaitFor([&] { return saves.saving >= 1; }, 30000)) << "no picture of the second alarm";
        dev.reset();
        form.close();
        EXPECT_TRUE(form.Closed());
        EXPECT_EQ(TVideoThread_Base::LiveCount(), 0);
        EXPECT_TRUE(weak.expired()) << "the device object is freed at close";
        EXPECT_EQ(saves.FreedOn(kCam), std::this_thread::get_id()) << "its alarm manager goes on the UI thread";
        EXPECT_EQ(saves.inVain, 0) << "the picture thread kept the device while it saved";
    });
    EXPECT_TRUE(shown) << "the automatic login";
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000)) << "every thread has ended";
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
}

// A device the window lets go while another thread holds it goes when that thread lets it go, and
// its destructor (stopping its streams, freeing its recorders, its alarm items with their panels
// and plug-ins) runs on the UI thread all the same. The holder here is an alarm picture's save.
enum class LetGo { Close, ChangeAccount, Delete };

class EndToEndDeviceLetGo : public ::testing::TestWithParam<LetGo> {};

TEST_P(EndToEndDeviceLetGo, WhileAnotherThreadHoldsItIsFreedOnTheUiThread) {
    SlowPictureSaves saves;
    saves.slow = true;
    saves.holdDevice = true;
    e2e::World w;
    saves.InstallIn(w.managers);
    // Alarm pictures (31) on motion, all week, all day.
    ASSERT_NO_FATAL_FAILURE(AlarmCameraWorld(w, "1234567?0:00:00~23:59:59?M?A31?60"));
    w.cloud->AddAccount("bob", "bob-pw", "bob@example.com");
    w.cloud->AddDevice("bob", "KVE2EALARMBOB1", "Workshop", "admin", "cam-pw");

    bool shown = false;
    w.Run([&](TfrmMain& form) {
        shown = true;
        form.resize(1100, 760);
        ASSERT_EQ(form.Devices().size(), 1u);
        std::weak_ptr<TRemote_Dev_Base> weak = form.Devices()[0];
        kvtest::Click(form.btnConnectAll);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.FSplitShow->Pane(0)->FramesDrawn() >= 3; },
                                    w.CameraConnectBoundMs()))
            << "no live picture";
        ASSERT_TRUE(w.cams.AlarmMotion(kCam));
        ASSERT_TRUE(QTest::qWaitFor([&] { return saves.saving >= 1; }, 30000)) << "no alarm picture";

        switch (GetParam()) {
            case LetGo::Close:
                form.close();
                EXPECT_TRUE(form.Closed());
                EXPECT_NE(saves.FreedOn(kCam), std::thread::id()) << "the close waits for the device's last holder";
                break;
            case LetGo::ChangeAccount: {
                const std::string login =
                    kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                                        [](QWidget* d) { kvtest::SignInAs(d, "bob", "bob-pw"); });
                ASSERT_EQ(login, "frmTavikLogin");
                ASSERT_TRUE(QTest::qWaitFor([&] { return form.Devices().size() == 1 &&
                                                         form.Devices()[0]->GetID() == "KVE2EALARMBOB1"; }, 10000))
                    << "the other account's device";
                break;
            }
            case LetGo::Delete: {
                w.desktop.QueueMessageBoxAnswer(kv::IDYES);
                QMenu* menu = kvtest::RightClickTree(form.TreeView, form.TreeView->topLevelItem(0));
                ASSERT_TRUE(menu && kvtest::ItemShown(form.mnuDev_Del2));
                ASSERT_TRUE(kvtest::ClickItem(menu, form.mnuDev_Del2));
                EXPECT_TRUE(form.Devices().empty()) << "deleted";
                break;
            }
        }
        EXPECT_TRUE(QTest::qWaitFor([&] { return saves.FreedOn(kCam) != std::thread::id(); },
                                    SlowPictureSaves::kSaveBoundMs * 2))
            << "the device goes once its last holder lets it go";
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(saves.FreedOn(kCam), std::this_thread::get_id()) << "its alarm manager goes on the UI thread";
        EXPECT_EQ(saves.inVain, 0) << "the picture thread kept the device while it saved";
    });
    EXPECT_TRUE(shown) << "the automatic login";
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000)) << "every thread has ended";
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, EndToEndDeviceLetGo, ::testing::Values(LetGo::Close, LetGo::ChangeAccount, LetGo::Delete),
                         [](const ::testing::TestParamInfo<LetGo>& i) {
                             switch (i.param) {
                                 case LetGo::Close: return std::string("Close");
                                 case LetGo::ChangeAccount: return std::string("ChangeAccount");
                                 case LetGo::Delete: return std::string("Delete");
                             }
                             return std::string();
                         });

// A device held across the close by a thread that is not one of the device's own (a test's, a
// plug-in's: anyone's): the close does not wait for it, and the device goes whenever its holder
// lets it go, on the UI thread, still finding what its destruction uses (here the settings). The
// holder lets go once the close has returned, or only once the program has ended; it waits for
// the close at most kHoldMs, below the close's own bound for the devices it waits for.
enum class HeldUntil { CloseReturned, ProgramEnded };

class EndToEndDeviceHeldAcrossTheClose : public ::testing::TestWithParam<HeldUntil> {};

TEST_P(EndToEndDeviceHeldAcrossTheClose, IsNotWaitedForAndGoesWithWhatItUses) {
    static constexpr int kHoldMs = 15000;
    SlowPictureSaves managers;   // notes where and how each device's alarm manager went
    e2e::World w;
    managers.InstallIn(w.managers);
    ASSERT_NO_FATAL_FAILURE(AlarmCameraWorld(w, "1234567?0:00:00~23:59:59?M?A31?60"));

    const HeldUntil until = GetParam();
    std::atomic<bool> holding{false}, closeReturned{false}, programEnded{false};
    std::atomic<int> inVain{0};
    std::thread holder;
    std::weak_ptr<const void> lifetime;
    bool shown = false;
    w.Run([&](TfrmMain& form) {
        shown = true;
        form.resize(1100, 760);
        ASSERT_EQ(form.Devices().size(), 1u);
        std::shared_ptr<TRemote_Dev_Base> dev = form.Devices()[0];
        lifetime = dev->Lifetime();
        kvtest::Click(form.btnConnectAll);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.FSplitShow->Pane(0)->FramesDrawn() >= 3; },
                                    w.CameraConnectBoundMs()))
            << "no live picture";
        holder = std::thread([&, held = std::move(dev)]() mutable {
            holding = true;
            if (!kvtest::WaitUntil([&] { return closeReturned.load(); }, kHoldMs)) ++inVain;
            if (until == HeldUntil::ProgramEnded) kvtest::WaitUntil([&] { return programEnded.load(); }, 120000);
            held.reset();   // its last reference, on this thread
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return holding.load(); }, 10000));
        form.close();
        closeReturned = true;
        EXPECT_TRUE(form.Closed());
        EXPECT_EQ(inVain, 0) << "the close waited for a holder that is not the device's own";
    });
    EXPECT_TRUE(shown) << "the automatic login";
    closeReturned = true;
    programEnded = true;
    if (holder.joinable()) holder.join();
    EXPECT_EQ(inVain, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return lifetime.expired(); }, 10000)) << "the device goes once let go";
    EXPECT_EQ(managers.FreedOn(kCam), std::this_thread::get_id()) << "its alarm manager goes on the UI thread";
    EXPECT_TRUE(managers.SettingsAtEnd(kCam)) << "the settings were freed under a device still held";
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000)) << "every thread has ended";
}

INSTANTIATE_TEST_SUITE_P(Paths, EndToEndDeviceHeldAcrossTheClose,
                         ::testing::Values(HeldUntil::CloseReturned, HeldUntil::ProgramEnded),
                         [](const ::testing::TestParamInfo<HeldUntil>& i) {
                             return std::string(i.param == HeldUntil::CloseReturned ? "CloseReturned" : "ProgramEnded");
                         });
