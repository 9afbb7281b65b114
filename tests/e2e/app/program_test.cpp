// End to end, the program as a user runs it: started by its entry against cloudsim and camsim on
// 127.0.0.1. The events of the day reach the log viewer; a desktop's termination signals close
// the program in its normal stop order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "app/app.h"
#include "app/frm_log_mgr.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "devices/remote_dev_base.h"
#include "media/split_show.h"
#include "platform/date_time.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/process.h"
#include "support/user_actions.h"

#include "../common/e2e_world.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// The rows of a list as "column 1 | column 2 | ...".
std::vector<std::string> Rows(QTreeWidget* list, std::initializer_list<int> columns) {
    std::vector<std::string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        std::string row;
        for (int c : columns) row += (row.empty() ? "" : " | ") + list->topLevelItem(i)->text(c).toStdString();
        out.push_back(row);
    }
    return out;
}

bool Contains(const std::vector<std::string>& rows, const std::string& part) {
    for (const std::string& r : rows)
        if (r.find(part) != std::string::npos) return true;
    return false;
}

// Clicks a row of a list as the user does.
void ClickRow(QTreeWidget* list, int row) { kvtest::ClickRow(list, list->topLevelItem(row)); }

std::string Today() { return kv::FormatDateTime("yyyy-mm-dd", kv::Now()); }

}  // namespace

TEST(EndToEndProgram, EventsOfGroupsAndDevicesReachTheLogViewer) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    const std::string id = "KVE2ELOGVIEW01";
    ASSERT_NO_FATAL_FAILURE(w.AccountWithCamera(id, "Front Door"));
    w.LoadProgramSettings();
    // A skin companion that shows the group commands beside what the shipped one shows.
    std::string companion;
    kv::ReadFileBytes(w.dir + "Skins/default.ini", companion);
    kv::WriteFileAtomic(w.dir + "Skins/default.ini", companion + "\n[frmMain.mnuGroup_Add]\n");

    bool drove = false;
    const int rc = w.Run([&](TfrmMain& f) {
        drove = true;
        QTreeWidgetItem* door = TreeNode(f.TreeView, "Front Door");
        ASSERT_NE(door, nullptr);
        // A group, added from the tree's menu.
        QMenu* menu = RightClickTree(f.TreeView, nullptr);
        ASSERT_NE(menu, nullptr);
        const std::string asked = OpensWindow([&] { EXPECT_TRUE(ClickItem(menu, f.mnuGroup_Add)); },
                                              [](QWidget* d) { AnswerQuestion(d, "Yard"); });
        EXPECT_EQ(asked, "frmInputQuery");
        ASSERT_NE(TreeNode(f.TreeView, "Yard"), nullptr);
        // The camera, started from its menu, shows its pictures.
        menu = RightClickTree(f.TreeView, door);
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(ClickItem(menu, f.mnuDev_Connect));
        auto dev = f.FindDevByID(id);
        ASSERT_TRUE(dev);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsConnected(); }, w.CameraConnectBoundMs())) << "the camera connects";
        // The user disconnects it from its menu: his disconnect, not a connection lost.
        menu = RightClickTree(f.TreeView, door);
        ASSERT_NE(menu, nullptr);
        EXPECT_TRUE(ClickItem(menu, f.mnuDev_Disconnect));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dev->IsStarted(); }, 30000)) << "the camera stops";

        // The log viewer from the "More" menu lists the system's and the camera's day, with their events.
        const std::string viewer = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuLogMgr); }, [&](QWidget* wnd) {
            auto* log = qobject_cast<TfrmLogMgr*>(wnd);
            ASSERT_NE(log, nullptr);
            const auto days = Rows(log->ListView1, {1, 2});
            EXPECT_TRUE(Contains(days, GetResString("IDS_LOG_SYS") + " | " + Today())) << ::testing::PrintToString(days);
            EXPECT_TRUE(Contains(days, "Front Door | " + Today())) << ::testing::PrintToString(days);
            // The system's and the camera's rows are of one day.
            EXPECT_EQ(log->StatusPanels[1]->text().toStdString(), GetResString("IDS_FOUNDLOGNUM") + "1");
            for (int i = 0; i < log->ListView1->topLevelItemCount(); ++i) {
                ClickRow(log->ListView1, i);
                const std::string who = log->ListView1->topLevelItem(i)->text(1).toStdString();
                const auto events = Rows(log->ListView2, {3});
                if (who == GetResString("IDS_LOG_SYS")) {
                    EXPECT_TRUE(Contains(events, GetResString("IDS_LOG_ADDGROUP") + ": Yard")) << ::testing::PrintToString(events);
                } else {
                    EXPECT_EQ(who, "Front Door");
                    EXPECT_TRUE(Contains(events, GetResString("IDS_LOG_START"))) << ::testing::PrintToString(events);
                    EXPECT_TRUE(Contains(events, GetResString("IDS_LOG_ONCONNECT"))) << ::testing::PrintToString(events);
                    EXPECT_TRUE(Contains(events, GetResString("IDS_LOG_DISCONNECT"))) << ::testing::PrintToString(events);
                    EXPECT_FALSE(Contains(events, GetResString("IDS_LOG_ONDISCONNECT"))) << ::testing::PrintToString(events);
                }
            }
            CloseAsUser(wnd);
        });
        EXPECT_EQ(viewer, "frmLogMgr");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(drove) << "the main window never showed";
    // Written by the program itself into the day files the viewer read.
    std::string sys, device;
    kv::ReadFileBytes(w.dir + "log/" + kv::kSysLogFolder + "/" + Today() + ".log", sys);
    kv::ReadFileBytes(w.dir + "log/" + id + "/" + Today() + ".log", device);
    EXPECT_NE(sys.find("\tIDS_LOG_ADDGROUP:Yard\r\n"), std::string::npos) << sys;
    EXPECT_NE(sys.find("\tIDS_LOG_STOPALL\r\n"), std::string::npos) << "the close stops every device" << sys;
    EXPECT_NE(device.find("\tIDS_LOG_START\r\n"), std::string::npos) << device;
    EXPECT_NE(device.find("\tIDS_LOG_STOP\r\n"), std::string::npos) << device;
    EXPECT_NE(device.find("\tIDS_LOG_DISCONNECT\r\n"), std::string::npos) << device;
    EXPECT_EQ(device.find("IDS_LOG_ONDISCONNECT"), std::string::npos) << "the camera never lost its connection" << device;
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
}

// SIGTERM, SIGINT and SIGHUP (the end of a desktop session) end the program as closing its window
// does: every device stopped and logged, the per-device files copied back into the database and
// removed, the databases closed, the layout saved.
TEST(EndToEndProgram, TerminationSignalsCloseTheProgramInItsStopOrder) {
    const std::string program = std::string(KV_APP_DIR) + "/Korvelin2";
    ASSERT_TRUE(kv::FileExists(program)) << program;
    struct Case {
        int sig;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::World w;
        ASSERT_NO_FATAL_FAILURE(w.Start());
        const std::string id = "KVE2ESIGNAL001";
        ASSERT_NO_FATAL_FAILURE(w.AccountWithCamera(id, "Gate"));
        kv::WriteFileAtomic(w.dir + "Option.ini", "[Global]\nLayout=3 x 3\ncheckupate=0\nAutoStartDev=1\n[DataFolder]\n1=" +
                                                      w.data + "\n");
        fs::copy_file(program, w.dir + "Korvelin2");

        ChildProcess p;
        // The P2P library's process-wide state outlives its unloading at the program's end: no leak
        // report of that in the program's exit status.
        const char* asan = getenv("ASAN_OPTIONS");
        const std::string asanOptions = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        ASSERT_TRUE(p.Start({w.dir + "Korvelin2"},
                            {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", w.dir}, {"ASAN_OPTIONS", asanOptions}}, false));
        const std::string deviceLog = w.dir + "log/" + id + "/" + Today() + ".log";
        std::string text;
        const bool connected = QTest::qWaitFor([&] {
            return kv::ReadFileBytes(deviceLog, text) && text.find("IDS_LOG_ONCONNECT") != std::string::npos;
        }, w.CameraConnectBoundMs());
        ASSERT_TRUE(connected) << "the program signed in and started its camera by itself";
        ASSERT_TRUE(fs::exists(w.dir + "devs")) << "the per-device files exist while it runs";
        // What the device's file holds when the program ends goes back into the database.
        std::string file;
        ASSERT_TRUE(kv::ReadFileBytes(w.dir + "devs/" + id, file));
        ASSERT_TRUE(kv::WriteFileAtomic(w.dir + "devs/" + id, file + "\n[KvEndMark]\nSignal=" + c.name + "\n"));

        ASSERT_EQ(::kill(p.Pid(), c.sig), 0);
        int status = 0;
        ASSERT_TRUE(p.Wait(60000, status)) << "the program ends by itself";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended by its own close, not by the signal: " << status;
        EXPECT_FALSE(fs::exists(w.dir + "devs")) << "per-device files copied back and removed";
        kv::ReadFileBytes(deviceLog, text);
        EXPECT_NE(text.find("\tIDS_LOG_STOP\r\n"), std::string::npos) << text;
        std::string sys;
        kv::ReadFileBytes(w.dir + "log/" + kv::kSysLogFolder + "/" + Today() + ".log", sys);
        EXPECT_NE(sys.find("\tIDS_LOG_STOPALL\r\n"), std::string::npos) << sys;
        TAuthData auth(w.dir + "set.db", 0);
        TDevRow row;
        ASSERT_TRUE(auth.GetDevRow(id, row));
        EXPECT_NE(row.Options.find(std::string("Signal=") + c.name), std::string::npos)
            << "the device's file is back in the database: " << row.Options;
        kv::IniFile ini(w.dir + "Option.ini");
        EXPECT_EQ(ini.ReadString("Global", "Layout", ""), "3 x 3") << "the close saved the layout";
    }
}

// "Change Account" from the "More" menu, answered in the login dialog as a user would: the new
// account's cameras fill the wall at once and, with "AutoStartDev" on, start as they do at
// start-up.
TEST(EndToEndProgram, ChangedAccountShowsAndStartsItsCameras) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    for (const char* id : {"KVE2ECHGALICE1", "KVE2ECHGBOB001"}) ASSERT_NO_FATAL_FAILURE(w.AddCamera(id));
    w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
    w.cloud->AddDevice("alice", "KVE2ECHGALICE1", "Porch", "admin", "cam-pw");
    w.cloud->AddAccount("bob", "bob-pw", "bob@example.com");
    w.cloud->AddDevice("bob", "KVE2ECHGBOB001", "Workshop", "admin", "cam-pw");
    w.WriteSettings("alice", "alice-pw");
    kv::WriteFileAtomic(w.dir + "Option.ini",
                        "[Global]\nLayout=2 x 2\ncheckupate=0\nAutoStartDev=1\n[DataFolder]\n1=" + w.data + "\n");
    w.LoadProgramSettings();

    bool drove = false;
    const int rc = w.Run([&](TfrmMain& f) {
        drove = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return f.FSplitShow->Pane(0)->FramesDrawn() >= 2; }, w.CameraConnectBoundMs()))
            << "alice's camera starts with the window";
        const std::string login = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuChangeUser); },
                                              [](QWidget* d) { SignInAs(d, "bob", "bob-pw"); });
        EXPECT_EQ(login, "frmTavikLogin");
        ASSERT_TRUE(QTest::qWaitFor([&] { return TreeNode(f.TreeView, "Workshop") != nullptr; }, 30000));
        EXPECT_EQ(TreeNode(f.TreeView, "Porch"), nullptr);
        EXPECT_TRUE(f.plShow->isVisible()) << "the wall is not left empty";
        auto bob = f.FindDevByID("KVE2ECHGBOB001");
        ASSERT_TRUE(bob);
        EXPECT_EQ(f.FSplitShow->Pane(0)->GetDevice(), bob);
        EXPECT_TRUE(bob->IsStarted()) << "AutoStartDev starts the new account's cameras";
        const uint64_t before = f.FSplitShow->Pane(0)->FramesDrawn();
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.FSplitShow->Pane(0)->FramesDrawn() >= before + 2; },
                                    w.CameraConnectBoundMs()))
            << "the new camera's pictures";
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(drove);
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
}
