// Every command of the main window as a user meets it: the program starts as its entry starts it
// (RunApplication), signs in to a cloud account (cloudsim on 127.0.0.1), and every button, item of
// the "More" menu, the tree menus, the cell menu, the full-screen tool bar and the tray menu is
// reached by a real click. Each is there and enabled where it should be, and opens its form or
// does its job.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QImage>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "app/app.h"
#include "app_fixture.h"
#include "core/skin_layout.h"
#include "devices/remote_dev_base.h"
#include "devices/discovery/lan_search.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "online/tavik.h"
#include "platform/ini_file.h"
#include "tools/cloudsim/cloud_sim.h"
#include "signed_in.h"
#include "support/ui_turns.h"
#include "support/user_actions.h"

using namespace apptest;
using namespace kvtest;

namespace {

bool AllStarted(TfrmMain& f, bool started) {
    for (const auto& d : f.Devices())
        if (d->IsStarted() != started) return false;
    return !f.Devices().empty();
}

// One command of a popped-up menu: what the user sees and what a click does.
struct MenuRow {
    const char* item;
    bool shown, enabled;
    const char* opens;                  // the window it opens; "" none
    std::function<bool()> done = {};    // its job, checked after the click
    std::function<void()> before = {};  // readies what the click meets (an answer to a question)
};

// Pops the menu up with `popup`, checks every row's item, and clicks each that is there.
void CheckMenu(TfrmMain& f, const char* menuName, const std::function<QMenu*()>& popup,
               const std::vector<MenuRow>& rows) {
    (void)f;
    for (const MenuRow& r : rows) {
        QMenu* menu = popup();
        ASSERT_NE(menu, nullptr) << menuName << " does not pop up for " << r.item;
        // The item of this menu (cells and the tree have items of the same names).
        QAction* a = nullptr;
        for (QAction* x : menu->actions())
            if (x->objectName() == r.item) a = x;
        ASSERT_NE(a, nullptr) << menuName << " has no " << r.item;
        EXPECT_EQ(ItemShown(a), r.shown) << menuName << ": " << r.item;
        EXPECT_EQ(a->isEnabled() && ItemShown(a), r.shown && r.enabled) << menuName << ": " << r.item;
        if (!r.shown || !r.enabled) {
            menu->close();
            continue;
        }
        if (r.before) r.before();
        const std::string opened = OpensWindow([&] { ClickItem(menu, a); }, {}, *r.opens ? 10000 : 300);
        EXPECT_EQ(opened, r.opens) << menuName << ": " << r.item;
        if (r.done) {
            EXPECT_TRUE(r.done()) << menuName << ": " << r.item << " did not do its job";
        }
    }
}

}  // namespace

TEST(MainWindowCommands, EveryCommandIsThereAndWorksFromStartUp) {
    SignedInProgram p;
    ASSERT_TRUE(p.started) << p.cloud->Error();
    kv::FakeDesktopServices& desk = p.folder.desktop;
    bool drove = false;
    const int rc = p.Run([&](TfrmMain& f) {
        drove = true;
        ASSERT_EQ(f.Devices().size(), 3u) << "the account's two cameras and the one of type 918";
        QTreeWidgetItem* front = NodeNamed(f, "Front");
        QTreeWidgetItem* old = NodeNamed(f, "Old");
        ASSERT_TRUE(front && old);

        // ---- tool bar ----
        struct ButtonRow {
            QToolButton* button;
            bool enabled;
            const char* opens;
            std::function<bool()> done;
        };
        const std::vector<ButtonRow> buttons = {
            {f.btnConnectAll, true, "", [&] { return AllStarted(f, true) && TodaysLog("").find("IDS_LOG_STARTALL") != std::string::npos; }},
            {f.btnDisConnectAll, true, "", [&] { return AllStarted(f, false) && TodaysLog("").find("IDS_LOG_STOPALL") != std::string::npos; }},
            {f.btnRecordMgr, true, "frmMgr_Rec", {}},
            {f.btnAlarmRec, true, "frmMgr_Alarm", {}},
            {f.btnOption, true, "frmOtherOption", {}},
            {f.spbTemplate1, true, "", [&] { return f.FSplitShow->LayoutName() == "1 x 1" && f.spbTemplate1->isChecked(); }},
            {f.spbNextPage, true, "", [&] { return f.FSplitShow->Pane(0)->GetDevice() == f.Devices()[1]; }},
            {f.spbPrePage, true, "", [&] { return f.FSplitShow->Pane(0)->GetDevice() == f.Devices()[0]; }},
            {f.spbTemplate9, true, "", [&] { return f.FSplitShow->LayoutName() == "3 x 3" && !f.spbTemplate1->isChecked(); }},
            {f.spbTemplate16, true, "", [&] { return f.FSplitShow->LayoutName() == "4 x 4"; }},
            {f.spbTemplate2, true, "", [&] { return f.FSplitShow->LayoutName() == "2 x 2"; }},
            {f.spbFullScrn, true, "frmFullScreenWithToolBar", [&] { return f.plShow->parentWidget() == f.plShowParent; }},
        };
        for (const ButtonRow& b : buttons) {
            const std::string name = b.button->objectName().toStdString();
            EXPECT_TRUE(Shown(b.button)) << name;
            EXPECT_EQ(b.button->isEnabled(), b.enabled) << name;
            if (!Shown(b.button) || !b.button->isEnabled()) continue;
            const std::string opened = OpensWindow([&] { QTest::mouseClick(b.button, Qt::LeftButton); }, {},
                                                   *b.opens ? 10000 : 300);
            EXPECT_EQ(opened, b.opens) << name;
            if (b.done) {
                EXPECT_TRUE(b.done()) << name << " did not do its job";
            }
        }
        // The options form's OK tells every cell and logs the change.
        const std::string options = OpensWindow([&] { QTest::mouseClick(f.btnOption, Qt::LeftButton); }, [](QWidget* w) {
            if (auto* ok = w->findChild<QAbstractButton*>("btnOk")) QTest::mouseClick(ok, Qt::LeftButton);
        });
        EXPECT_EQ(options, "frmOtherOption");
        EXPECT_NE(TodaysLog("").find("IDS_LOG_SYSOPTION"), std::string::npos) << "options saved through OK are logged";

        // ---- the "More" menu: the shipped skin shows the device list, the operators and the log ----
        struct MoreRow {
            QAction* item;
            bool shown;
            const char* opens;
        };
        const std::vector<MoreRow> more = {
            {f.mnuDevListInfo, true, "FrmDevListInfo"}, {f.mnuUserMgr, true, "frmUserMgr"},
            {f.mnuLogMgr, true, "frmLogMgr"},           {f.mnuTool_Brennick, false, ""},
            {f.mnuHide, false, ""},                     {f.mnuChangeUser, true, "frmTavikLogin"},
            {f.mnuChangePwd, true, "frmModifyTavikPwd"}, {f.mnuAbout, true, "frmAbout"},
            {f.mnuHelp, false, ""},                     {f.mnuUpdateCheck, true, "frmUpdateCheck"},
        };
        EXPECT_TRUE(Shown(f.spbOthers));
        for (const MoreRow& m : more) {
            const std::string name = m.item->objectName().toStdString();
            bool there = false;
            const std::string opened = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, m.item, &there); }, {},
                                                   m.shown ? 10000 : 300);
            EXPECT_EQ(there, m.shown) << name;
            EXPECT_EQ(opened, m.opens) << name;
        }
        if (QAction* publisher = f.findChild<QAction*>("mnuAVIPublisher")) {
            bool there = false;
            EXPECT_EQ(OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, publisher, &there); }), "frmAVIPublisher");
            EXPECT_TRUE(there);
        }

        // ---- the buttons under the tree ----
        f.TreeView->setCurrentItem(front);
        EXPECT_TRUE(Shown(f.spbAddDev2) && f.spbAddDev2->isEnabled()) << "adding while signed in";
        EXPECT_TRUE(Shown(f.spbDevSet) && f.spbDevSet->isEnabled());
        EXPECT_TRUE(Shown(f.spbDelNode) && f.spbDelNode->isEnabled());
        EXPECT_EQ(OpensWindow([&] { QTest::mouseClick(f.spbAddDev2, Qt::LeftButton); }), "frmSelectDevType");
        EXPECT_EQ(OpensWindow([&] { QTest::mouseClick(f.spbDevSet, Qt::LeftButton); }), "frmRemote_DevSet_P2P");
        desk.Clear();
        desk.QueueMessageBoxAnswer(kv::IDNO);
        QTest::mouseClick(f.spbDelNode, Qt::LeftButton);
        ASSERT_EQ(desk.MessageBoxes().size(), 1u) << "deleting asks first";
        EXPECT_EQ(desk.MessageBoxes()[0].text, GetResString("IDS_SURE_DELDEV"));
        EXPECT_EQ(f.Devices().size(), 3u) << "No keeps the device";

        // ---- the device's menu (right click on its node) ----
        auto devMenu = [&] { return RightClickTree(f.TreeView, front); };
        CheckMenu(f, "pmpDev", devMenu,
                  {
                      {"mnuDev_Connect", true, true, "", [&] { return f.FindDevByID("KVCMDTEST00001")->IsStarted(); }},
                      {"mnuDev_Disconnect", true, true, "", [&] { return !f.FindDevByID("KVCMDTEST00001")->IsStarted(); }},
                      {"mnuStopAlarm", true, false, ""},
                      {"mnuPauseErrAlarm", true, false, ""},
                      {"mnuSD", false, false, ""},
                      {"mnuDev_Set", true, true, "frmRemote_DevSet_P2P"},
                      {"mnuDev_Del2", true, true, "",
                       [&] {
                           return desk.MessageBoxes().size() == 1 && desk.MessageBoxes()[0].text == GetResString("IDS_SURE_DELDEV") &&
                                  f.Devices().size() == 3;
                       },
                       [&] {
                           desk.Clear();
                           desk.QueueMessageBoxAnswer(kv::IDNO);
                       }},
                      {"mnuGroup_Add2", false, false, ""},
                      {"mnuDev_Add2", true, true, "frmSelectDevType"},
                      {"mnuAddMultiDev2", true, true, "frmDev_MultiAdd"},
                  });
        // The SD-card files belong to the type-918 camera's menu.
        CheckMenu(f, "pmpDev of type 918", [&] { return RightClickTree(f.TreeView, old); },
                  {{"mnuSD", true, true, "frmSD_925"}});

        // ---- the tree's own menu (right click on empty space) ----
        CheckMenu(f, "pmpTreeView", [&] { return RightClickTree(f.TreeView, nullptr); },
                  {
                      {"mnuGroup_Connect", true, true, ""},
                      {"mnuGroup_Disconnect", true, true, ""},
                      {"mnuDev_Add", true, true, "frmSelectDevType"},
                      {"mnuAddMultiDev", true, true, "frmDev_MultiAdd"},
                      {"mnuGroup_Add", false, false, ""},
                      {"mnuGroup_Modify", false, false, ""},
                      {"mnuGroup_Del", false, false, ""},
                  });

        // ---- a cell's menu (right click on its status bar) and its buttons ----
        f.FSplitShow->SelectPane(0);
        TfrmRemote_Paint* cell = f.FSplitShow->Pane(0);
        ASSERT_TRUE(cell && cell->GetDevice());
        auto cellMenu = [&] { return RightClick(cell->lblStatus, cell->lblStatus->rect().center()); };
        auto cellDevice = [&] { return cell->GetDevice(); };
        CheckMenu(f, "cell menu", cellMenu,
                  {
                      {"mnuConnect", true, true, "", [&] { return cellDevice()->IsStarted(); }},
                      {"mnuDisConnect", true, true, "", [&] { return !cellDevice()->IsStarted(); }},
                      {"mnuDevSet", true, true, "frmRemote_DevSet_P2P"},
                  });
        EXPECT_EQ(OpensWindow([&] { QTest::mouseClick(cell->spbSet, Qt::LeftButton); }), "frmRemote_DevSet_P2P");

        // ---- keys: F5 connects all, F6 disconnects all, F the full-screen wall ----
        f.activateWindow();
        f.TreeView->clearFocus();
        QTest::keyClick(&f, Qt::Key_F5);
        EXPECT_TRUE(AllStarted(f, true)) << "F5";
        QTest::keyClick(&f, Qt::Key_F6);
        EXPECT_TRUE(AllStarted(f, false)) << "F6";

        // ---- the full-screen wall's tool bar ends full screen ----
        const std::string full = OpensWindow([&] { QTest::mouseClick(f.spbFullScrn, Qt::LeftButton); }, [&](QWidget* w) {
            auto* exit = w->findChild<QToolButton*>("btnExit");
            ASSERT_NE(exit, nullptr) << "the full-screen tool bar";
            QTest::mouseClick(exit, Qt::LeftButton);
        });
        EXPECT_EQ(full, "frmFullScreenWithToolBar");
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.FullScreenForm() == nullptr; }, 5000)) << "the tool bar's exit";
        EXPECT_EQ(f.plShow->parentWidget(), f.plShowParent) << "the wall is back in the main window";

        // ---- the tray menu: show the window again, then end the program ----
        f.GoToTray();
        EXPECT_FALSE(f.isVisible());
        f.pmpTray->popup(QPoint(20, 20));
        ASSERT_TRUE(QTest::qWaitFor([] { return ShownMenu() != nullptr; }, 3000));
        EXPECT_TRUE(ClickItem(ShownMenu(), f.mnuShow));
        EXPECT_TRUE(f.isVisible()) << "the tray's Show";
        f.pmpTray->popup(QPoint(20, 20));
        ASSERT_TRUE(QTest::qWaitFor([] { return ShownMenu() != nullptr; }, 3000));
        EXPECT_TRUE(ClickItem(ShownMenu(), f.mnuClose));
        EXPECT_TRUE(f.Closed()) << "the tray's Exit closes the program";
    });
    EXPECT_TRUE(drove) << "the main window never showed";
    EXPECT_EQ(rc, 0);
}

// The commands a skin companion hides stay hidden whatever the start decides later, the group
// commands work once a companion shows them, and the tree menus follow the operator's rights.
TEST(MainWindowCommands, CompanionAndRightsDecideTheTreeCommands) {
    SignedInProgram p;
    ASSERT_TRUE(p.started) << p.cloud->Error();
    kv::WriteFileAtomic(p.folder.Dir() + "Skins/default.ini",
                        "[frmMain.mnuGroup_Add]\n[frmMain.mnuGroup_Modify]\n[frmMain.mnuGroup_Del]\n"
                        "[frmMain.mnuGroup_Add2]\n[frmMain.mnuLogMgr]\n"
                        "[frmMain.spbAddDev2]\nVisible=0\n[frmMain.spbDevSet]\nVisible=0\n"
                        "[frmMain.mnuDev_Add]\nVisible=0\n[frmMain.btnAlarmRec]\nVisible=0\n");
    kv::FakeDesktopServices& desk = p.folder.desktop;
    p.Run([&](TfrmMain& f) {
        // Hidden by the companion, though signed in and with a node selected.
        f.TreeView->setCurrentItem(f.TreeView->topLevelItem(0));
        EXPECT_FALSE(Shown(f.spbAddDev2));
        EXPECT_FALSE(Shown(f.spbDevSet));
        EXPECT_FALSE(Shown(f.btnAlarmRec));
        EXPECT_TRUE(Shown(f.spbDelNode));

        // Add a group by the tree's menu: the input dialog asks for its name.
        auto answerName = [](const char* name) { return [name](QWidget* w) { AnswerQuestion(w, name); }; };
        QMenu* menu = RightClickTree(f.TreeView, nullptr);
        ASSERT_TRUE(menu);
        EXPECT_FALSE(ItemShown(f.mnuDev_Add)) << "the companion hid it";
        EXPECT_EQ(OpensWindow([&] { ClickItem(menu, f.mnuGroup_Add); }, answerName("Yard")), "frmInputQuery");
        QTreeWidgetItem* yard = NodeNamed(f, "Yard");
        ASSERT_NE(yard, nullptr) << "the group joined the tree";
        const std::string sys = TodaysLog("");
        EXPECT_NE(sys.find("IDS_LOG_ADDGROUP:Yard"), std::string::npos) << "the system log names the group";
        EXPECT_FALSE(kv::DirExists(kv::EventLog::Root() + "Yard")) << "a group is no device: no log folder of its own";

        // Rename it by its menu.
        menu = RightClickTree(f.TreeView, yard);
        ASSERT_TRUE(menu);
        EXPECT_TRUE(ItemShown(f.mnuGroup_Modify) && f.mnuGroup_Modify->isEnabled());
        EXPECT_EQ(OpensWindow([&] { ClickItem(menu, f.mnuGroup_Modify); }, answerName("Garden")), "frmInputQuery");
        EXPECT_EQ(yard->text(0), "Garden");

        // Without the right to add devices the tree's menus offer no adding, no group changes.
        GCurUserRights = Auth_View | Auth_SetDev;
        SetCurUserDevs(";KVCMDTEST00001;KVCMDTEST00002;Old;");
        menu = RightClickTree(f.TreeView, yard);
        ASSERT_TRUE(menu);
        for (QAction* a : {f.mnuGroup_Add, f.mnuGroup_Modify, f.mnuGroup_Del, f.mnuAddMultiDev})
            EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        menu->close();
        menu = RightClickTree(f.TreeView, NodeNamed(f, "Front"));
        ASSERT_TRUE(menu);
        for (QAction* a : {f.mnuGroup_Add2, f.mnuDev_Add2, f.mnuAddMultiDev2, f.mnuDev_Del2})
            EXPECT_FALSE(a->isEnabled()) << a->objectName().toStdString();
        EXPECT_TRUE(f.mnuDev_Set->isEnabled()) << "the right to change devices";
        menu->close();
        GCurUserRights = Auth_View;
        menu = RightClickTree(f.TreeView, NodeNamed(f, "Front"));
        ASSERT_TRUE(menu);
        EXPECT_FALSE(f.mnuDev_Set->isEnabled()) << "no right to change devices";
        menu->close();
        GCurUserRights = Auth_Super;
        SetCurUserDevs("");

        // Delete the group by its menu: asked first, then gone, in the system log.
        desk.QueueMessageBoxAnswer(kv::IDYES);
        menu = RightClickTree(f.TreeView, yard);
        ASSERT_TRUE(menu);
        EXPECT_TRUE(ClickItem(menu, f.mnuGroup_Del));
        EXPECT_EQ(NodeNamed(f, "Garden"), nullptr);
        EXPECT_NE(TodaysLog("").find("IDS_LOG_DELGROUP:Garden"), std::string::npos);
    });
    GCurUserRights = Auth_Super;
    SetCurUserDevs("");
}

// Without a companion the forms are as designed: the group commands and the hidden items of the
// "More" menu are not offered; the shipped companion shows only what this edition's users need.
TEST(MainWindowCommands, ShippedSkinOffersTheDeviceListOperatorsAndLog) {
    for (bool shipped : {true, false}) {
        SignedInProgram p;
        ASSERT_TRUE(p.started) << p.cloud->Error();
        if (!shipped) p.folder.DesignedSkin();
        p.Run([&](TfrmMain& f) {
            f.pmpRegPopup();
            for (QAction* a : {f.mnuDevListInfo, f.mnuUserMgr, f.mnuLogMgr})
                EXPECT_EQ(a->isVisible(), shipped) << a->objectName().toStdString() << (shipped ? " shipped" : " designed");
            for (QAction* a : {f.mnuHide, f.mnuGroup_Add, f.mnuGroup_Add2, f.mnuGroup_Modify, f.mnuGroup_Del})
                EXPECT_FALSE(a->isVisible()) << a->objectName().toStdString();
            EXPECT_TRUE(Shown(f.btnOption)) << "the options are always offered";
            EXPECT_TRUE(f.btnOption->isEnabled());
        });
    }
}

// The window keeps serving its user while the account service is slow to answer: deleting a
// device and changing the account wait for the service without stopping the event loop. The
// service holds each call until the window's own thread has turned a few times and lets it go; a
// window that waited on its thread would never turn, and the call would stay held.
TEST(MainWindowCommands, ASlowAccountServiceNeverFreezesTheWindow) {
    SignedInProgram p;
    ASSERT_TRUE(p.started) << p.cloud->Error();
    kv::FakeDesktopServices& desk = p.folder.desktop;
    p.Run([&](TfrmMain& f) {
        const auto held = [&] { return p.cloud->Held() > 0; };
        const auto release = [&] { p.cloud->ReleaseHeld(); };
        p.cloud->AddHook("deleteDevs", cloudsim::Hook{cloudsim::Hook::Hold, "", 0, 1});
        f.TreeView->setCurrentItem(NodeNamed(f, "Back"));
        desk.QueueMessageBoxAnswer(kv::IDYES);
        {
            kvtest::UiTurnsWhileHeld turns(held, release, 5);
            QTest::mouseClick(f.spbDelNode, Qt::LeftButton);
            EXPECT_TRUE(turns.ReleasedByUi()) << "deleting: " << turns.Report();
        }
        EXPECT_EQ(NodeNamed(f, "Back"), nullptr) << "deleted once the service answered";

        p.cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::Hold, "", 0, 1});
        {
            kvtest::UiTurnsWhileHeld turns(held, release, 5);
            const std::string login = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuChangeUser); },
                                                  [](QWidget* d) { SignInAs(d, "carol", "carol-pw"); });
            EXPECT_TRUE(turns.ReleasedByUi()) << "changing the account: " << turns.Report();
            EXPECT_EQ(login, "frmTavikLogin");
        }
        EXPECT_NE(NodeNamed(f, "Front"), nullptr) << "the account's list came";
    });
}

// A new user's empty tree offers its big add button, and its caption can be read: the skin's
// "MainBtn_Enable" caption colour on a ground that sets it off, not white on white.
TEST(MainWindowCommands, TheEmptyTreesAddButtonShowsItsCaption) {
    SignedInProgram p("en", "", false);
    ASSERT_TRUE(p.started) << p.cloud->Error();
    p.Run([&](TfrmMain& f) {
        ASSERT_TRUE(f.plDevManager->isVisible()) << "the tree is empty";
        ASSERT_TRUE(Shown(f.spbAddDev));
        EXPECT_FALSE(f.spbAddDev->text().isEmpty());
        const QImage panel = f.plDevManager->grab().toImage();
        const QColor ground = panel.pixelColor(4, 4);
        // The caption lies under the icon: count its pixels that stand out from the panel's ground.
        const QRect button = f.spbAddDev->geometry().intersected(panel.rect());
        int standOut = 0;
        for (int y = button.top() + button.height() * 2 / 3; y <= button.bottom(); ++y)
            for (int x = button.left(); x <= button.right(); ++x)
                if (std::abs(panel.pixelColor(x, y).lightness() - ground.lightness()) > 100) ++standOut;
        EXPECT_GT(standOut, 40) << "the caption \"" << f.spbAddDev->text().toStdString()
                                << "\" does not stand out from its ground " << ground.name().toStdString();
        EXPECT_EQ(OpensWindow([&] { QTest::mouseClick(f.spbAddDev, Qt::LeftButton); }), "frmSelectDevType");
    });
}

// A camera keeps the name its user gave it: the account registers that name (not the program's
// internal ID), so the next sign-in names it so; the operator editor lists devices by name.
TEST(MainWindowCommands, AnAddedCameraKeepsItsNameAfterSigningInAgain) {
    SignedInProgram p("en", "", false);
    ASSERT_TRUE(p.started) << p.cloud->Error();
    p.Run([&](TfrmMain& f) {
        const auto forms = OpensWindowsInTurn([&] { QTest::mouseClick(f.spbAddDev, Qt::LeftButton); }, {
            [](QWidget* d) {
                for (QRadioButton* rb : d->findChildren<QRadioButton*>())
                    if (rb->text().contains("P2P")) QTest::mouseClick(rb, Qt::LeftButton, {}, QPoint(8, rb->height() / 2));
                QTest::mouseClick(d->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            },
            [](QWidget* s) {
                auto type = [](QLineEdit* e, const char* text) {
                    ASSERT_NE(e, nullptr);
                    e->clear();
                    QTest::keyClicks(e, text);
                };
                type(s->findChild<QLineEdit*>("edName"), "Porch");
                type(s->findChild<QLineEdit*>("edDnsID"), "KVCMDPORCH0001");
                type(s->findChild<QLineEdit*>("edAuthPwd"), "pw");
                QTest::mouseClick(s->findChild<QPushButton*>("btnOK"), Qt::LeftButton);
            },
        });
        ASSERT_EQ(forms, (std::vector<std::string>{"frmSelectDevType", "frmRemote_DevSet_P2P"}));
        ASSERT_NE(NodeNamed(f, "Porch"), nullptr);
        EXPECT_EQ(p.cloud->DeviceIds("carol"), std::vector<std::string>{"KVCMDPORCH0001"});

        // The operator editor lists the camera by its name; its internal ID is not shown.
        const std::string mgr = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuUserMgr); }, [](QWidget* m) {
            auto* tree = m->findChild<QTreeWidget*>("TreeView");
            ASSERT_TRUE(tree && tree->topLevelItemCount() > 0);
            tree->setCurrentItem(tree->topLevelItem(0));
            const std::string editor = OpensWindow([&] { QTest::mouseClick(m->findChild<QToolButton*>("spbAdd"), Qt::LeftButton); },
                                                   [](QWidget* e) {
                auto* devs = e->findChild<QTreeWidget*>("lvDevs");
                ASSERT_NE(devs, nullptr);
                ASSERT_EQ(devs->topLevelItemCount(), 1);
                EXPECT_EQ(devs->topLevelItem(0)->text(0).toStdString(), "Porch");
                for (int c = 1; c < devs->columnCount(); ++c) EXPECT_TRUE(devs->isColumnHidden(c)) << "column " << c;
                CloseAsUser(e);
            });
            EXPECT_EQ(editor, "frmUserMgr_AddUser");
            CloseAsUser(m);
        });
        EXPECT_EQ(mgr, "frmUserMgr");

        // Signed in again: the account's list names the camera as the user did.
        const std::string login = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuChangeUser); },
                                              [](QWidget* d) { SignInAs(d, "carol", "carol-pw"); });
        EXPECT_EQ(login, "frmTavikLogin");
        EXPECT_NE(NodeNamed(f, "Porch"), nullptr) << "the camera's name after signing in again";
        ASSERT_EQ(f.Devices().size(), 1u);
        EXPECT_EQ(f.Devices()[0]->GetName(), "Porch");
    });
}
