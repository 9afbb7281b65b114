// End to end: the main window starts against cloudsim and camsim on 127.0.0.1, signs in by itself,
// shows the account's cameras in the tree, "connect all" fills the cells with live pictures,
// disconnect, change of account, close; every thread has ended within a bounded wait.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <set>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QMenu>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "camsim/camsim.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "online/tavik.h"
#include "support/fake_desktop_services.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/user_actions.h"
#include "tools/cloudsim/cloud_sim.h"

#include "../common/e2e_world.h"
#include "../common/pictures.h"

namespace fs = std::filesystem;

namespace {

using e2e::ColourfulHues;

std::vector<std::string> TreeTexts(QTreeWidget* tree) {
    std::vector<std::string> out;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) out.push_back((*it)->text(0).toStdString());
    return out;
}

}  // namespace

TEST(EndToEnd, SignsInShowsLiveCamerasChangesAccountAndEndsCleanly) {
    e2e::World w;
    ASSERT_NO_FATAL_FAILURE(w.Start());
    for (const char* id : {"KVE2EALICE0001", "KVE2EALICE0002", "KVE2EBOB000001"}) ASSERT_NO_FATAL_FAILURE(w.AddCamera(id));
    auto& cloud = *w.cloud;
    const std::string& dir = w.dir;
    cloud.AddAccount("alice", "alice-pw", "alice@example.com");
    cloud.AddDevice("alice", "KVE2EALICE0001", "Front Door", "admin", "cam-pw");
    cloud.AddDevice("alice", "KVE2EALICE0002", "Garden", "admin", "cam-pw");
    cloud.AddAccount("bob", "bob-pw", "bob@example.com");
    cloud.AddDevice("bob", "KVE2EBOB000001", "Workshop", "admin", "cam-pw");

    w.WriteSettings("alice", "alice-pw");
    w.LoadProgramSettings();
    w.Run([&](TfrmMain& form) {
        form.resize(1100, 760);
        EXPECT_EQ(TreeTexts(form.TreeView), (std::vector<std::string>{"Front Door", "Garden"}));
        ASSERT_TRUE(form.FSplitShow);
        ASSERT_EQ(form.FSplitShow->PaneCount(), 4);

        // Connect all: both cameras draw live pictures into their cells.
        kvtest::Click(form.btnConnectAll);
        for (int i = 0; i < 2; ++i) {
            TfrmRemote_Paint* pane = form.FSplitShow->Pane(i);
            ASSERT_TRUE(pane->GetDevice()) << "cell " << i;
            ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, w.CameraConnectBoundMs())) << "no picture in cell " << i;
        }
        for (const auto& dev : form.Devices()) EXPECT_TRUE(dev->IsConnected()) << dev->GetName();
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(QTest::qWaitFor([&] { return ColourfulHues(form.FSplitShow->Pane(i)->grab().toImage()) >= 4; }, 5000))
                << "cell " << i << " is blank";
        EXPECT_LT(ColourfulHues(form.FSplitShow->Pane(3)->grab().toImage()), 3) << "an empty cell shows no picture";
        EXPECT_EQ(form.NodeIcon(form.TreeView->topLevelItem(0)), NODE_STARTED);

        // Disconnect all.
        kvtest::Click(form.btnDisConnectAll);
        for (const auto& dev : form.Devices()) EXPECT_FALSE(dev->IsStarted()) << dev->GetName();
        EXPECT_TRUE(TVideoThread_Base::WaitAllEnded(30000)) << "stream threads end after disconnect";

        // Change of account from the "More" menu, signed in as the other account: its camera
        // replaces the tree and starts live.
        kvtest::Click(form.btnConnectAll);
        const std::string login =
            kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                                [](QWidget* d) { kvtest::SignInAs(d, "bob", "bob-pw"); });
        ASSERT_EQ(login, "frmTavikLogin");
        ASSERT_TRUE(QTest::qWaitFor([&] { return TreeTexts(form.TreeView) == std::vector<std::string>{"Workshop"}; }, 10000))
            << "the other account's devices";
        ASSERT_EQ(form.Devices().size(), 1u);
        // The wall shows the new account's devices at once, without a layout switch.
        EXPECT_TRUE(form.plShow->isVisible());
        EXPECT_EQ(form.FSplitShow->Pane(0)->GetDevice(), form.Devices()[0]);
        std::vector<std::string> ids;
        for (const TDevRow& r : GAuthData->GetDevRows()) ids.push_back(r.username);
        EXPECT_EQ(ids, std::vector<std::string>{"KVE2EBOB000001"});
        // A double click on the device starts it in its cell.
        kvtest::DoubleClickRow(form.TreeView, form.TreeView->topLevelItem(0));
        EXPECT_TRUE(form.Devices()[0]->IsStarted());
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.FSplitShow->Pane(0)->FramesDrawn() >= 3; }, w.CameraConnectBoundMs()));

        // Close while streaming: the stop order ends every device thread before the objects go.
        form.close();
        EXPECT_TRUE(form.Closed());
        EXPECT_EQ(TVideoThread_Base::LiveCount(), 0);
        EXPECT_FALSE(fs::exists(dir + "devs")) << "per-device files imported and removed";
    });
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000)) << "every thread has ended";
    void* plugin = dlopen((dir + "925/DevDll_925.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(plugin, nullptr) << "the resident plug-in is unloaded once the window is gone";
    if (plugin) dlclose(plugin);
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
}
