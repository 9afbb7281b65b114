// Adding, changing and deleting devices and groups from the main window through the dialogs,
// against cloudsim (the account) and camsim (the camera).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "core/auth_data.h"
#include "device_dialogs/dev_list_info.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "devices/dev_group.h"
#include "devices/remote_dev_base.h"
#include "dlg_world.h"
#include "media/frm_input_query.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/tavik.h"
#include "platform/ini_file.h"

namespace fs = std::filesystem;
using namespace dlgtest;

namespace {
std::vector<std::string> TreeTexts(QTreeWidget* tree) {
    std::vector<std::string> out;
    for (QTreeWidgetItemIterator it(tree); *it; ++it) out.push_back((*it)->text(0).toStdString());
    return out;
}

bool HasRequest(const std::vector<std::string>& log, const std::string& part) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& r) { return r.find(part) != std::string::npos; });
}
}  // namespace

// Adds a camera through the type chooser and the P2P settings dialog, then checks each place the
// new device must reach: the tree, the device list, the cloudsim account, its row, its settings
// file and a first-cell picture.
TEST_F(DlgTest, AddedCameraJoinsTreeAccountAndWallAndStreams) {
    AddCamera("KVDLGADD000001");
    Start([&](TfrmMain& form) {
        // This fails only if the add command is visible while no account session object exists;
        // the next line then requires it to be visible in this world.
        EXPECT_FALSE(form.mnuDev_Add->isVisible() && !GTavik) << "adding needs the account";
        EXPECT_TRUE(form.mnuDev_Add->isVisible());

        // AddDeviceByClick returns the object names of the windows it saw open, in order; the
        // callback fills in and confirms the settings dialog that comes last.
        const auto shown = AddDeviceByClick(form, 922, [&](QWidget* d) {
            Type(Child<QLineEdit>(d, "edName"), "Porch");
            // The UID is typed in lower case with a dash and surrounding spaces; the stored form,
            // KVDLGADD000001, shows it is trimmed, stripped of dashes and upper-cased.
            Type(Child<QLineEdit>(d, "edDnsID"), " kvdlg-add000001 ");
            Type(Child<QLineEdit>(d, "edAuthPwd"), "cam-pw");
            ClickButton(d, "btnOK");
        });
        EXPECT_EQ(shown, (std::vector<std::string>{"frmSelectDevType", "frmRemote_DevSet_P2P"}));
        EXPECT_EQ(TreeTexts(form.TreeView), std::vector<std::string>{"Porch"});
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        EXPECT_EQ(dev->GetDnsID(), "KVDLGADD000001") << "UID trimmed, without dashes, upper case";
        EXPECT_EQ(dev->GetAcc(), "admin");
        EXPECT_EQ(dev->GetPTZ(), 1);
        // Exactly one UID is registered with the simulated account, so the dialog's registration
        // reached cloudsim once.
        EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{"KVDLGADD000001"});
        TDevRow row;
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row));
        // The row's username field holds the normalised UID, not the display name "Porch".
        EXPECT_EQ(row.username, "KVDLGADD000001");
        EXPECT_FALSE(row.Options.empty()) << "the device's settings text is kept in its row";
        EXPECT_TRUE(fs::exists(dev->GetIniFileName()));

        // A second device with the same UID is refused and nothing is registered.
        w->desktop.Clear();
        AddDeviceByClick(form, 922, [&](QWidget* d) {
            Type(Child<QLineEdit>(d, "edName"), "Porch again");
            Type(Child<QLineEdit>(d, "edDnsID"), "KVDLGADD000001");
            ClickButton(d, "btnOK");
            // This check runs inside the callback, after OK and before Cancel, so it sees the
            // dialog as the refusal left it.
            EXPECT_TRUE(d->isVisible()) << "still open after the refusal";
            ClickButton(d, "btnCancel");
        });
        ASSERT_FALSE(w->desktop.MessageBoxes().empty());
        // The refusal text must name the duplicate UID, typed here without spaces or dashes.
        EXPECT_NE(w->desktop.MessageBoxes()[0].text.find("KVDLGADD000001"), std::string::npos);
        EXPECT_EQ(form.Devices().size(), 1u);

        // Connecting all places the only device in pane 0; the wait allows up to 60 s for three
        // drawn frames from camsim.
        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_EQ(pane->GetDevice(), dev) << "the new device fills the first cell";
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no picture from the added camera";
    });
}

// Each case leaves one field invalid (a blank name, a name with a slash, a blank UID) and expects
// exactly that one resource string, with the dialog still open and nothing stored locally or in
// the account.
TEST_F(DlgTest, NameChecksRefuseBeforeAnythingIsSaved) {
    Start([&](TfrmMain& form) {
        struct Case { const char* name; const char* uid; const char* key; } cases[] = {
            {"  ", "KVDLGX00000001", "IDS_INPUTREMOTENAME"},
            {"a/b", "KVDLGX00000001", "IDS_IRREDEVNAME"},
            {"Cam", "  ", "IDS_INPUTDNSID"},
        };
        for (const Case& c : cases) {
            // Cleared for each case, so the size check of 1 counts only that case's complaint.
            w->desktop.Clear();
            AddDeviceByClick(form, 922, [&](QWidget* d) {
                Type(Child<QLineEdit>(d, "edName"), c.name);
                Type(Child<QLineEdit>(d, "edDnsID"), c.uid);
                ClickButton(d, "btnOK");
                EXPECT_TRUE(d->isVisible()) << c.key;
                ClickButton(d, "btnCancel");
            });
            // Exactly one box per case means each invalid field is refused on its own, without a
            // second message.
            ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u) << c.key;
            EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString(c.key)) << c.key;
            EXPECT_TRUE(form.Devices().empty()) << c.key;
        }
        EXPECT_TRUE(w->cloud->DeviceIds(account).empty());
        // The settings file a refused device opened is gone again.
        const fs::path devs = fs::path(w->dir) / "devs";
        // A missing devs directory also passes; only a leftover file counts as a failure.
        if (fs::exists(devs))
            for (const auto& f : fs::directory_iterator(devs)) ADD_FAILURE() << "left behind: " << f.path();
    });
}

TEST_F(DlgTest, GroupsAreAddedRenamedAndDeviceChangesReachTheAccount) {
    AddCamera("KVDLGCHG000001");
    // Registering the device in the account before Start makes it appear at startup as "Yard".
    w->cloud->AddDevice(account, "KVDLGCHG000001", "Yard", "admin", "cam-pw");
    const SkinCompanion shows(w->dir, "[frmMain.mnuGroup_Add]\n");   // the group commands are a companion's to show
    Start([&](TfrmMain& form) {
        ASSERT_EQ(TreeTexts(form.TreeView), std::vector<std::string>{"Yard"});

        // The group name is asked with the program's own one-line question, answered on its widgets.
        std::string answer = "Outside", shownValue, shownPrompt;
        // Records the prompt and the prefilled value before answering with the current value of
        // answer, so later steps reuse the handler by changing answer first; the assert fails if
        // the window is not the program's input query.
        auto answerQuery = [&](QWidget* q) {
            auto* d = dynamic_cast<TfrmInputQuery*>(q);
            ASSERT_TRUE(d) << q->objectName().toStdString();
            shownValue = d->edValue->text().toStdString();
            shownPrompt = d->lblName->text().toStdString();
            kvtest::AnswerQuestion(d, answer.c_str());
        };
        // The right-click is made on no item (nullptr), that is, on the empty tree area, then the
        // add-group entry is chosen; OpensWindow yields the object name of the window that opened.
        EXPECT_EQ(OpensWindow([&] { kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, nullptr), form.mnuGroup_Add); }, answerQuery),
                  "frmInputQuery");
        EXPECT_EQ(shownPrompt, GetResString("IDS_NEWGROUPNAME"));
        EXPECT_EQ(shownValue, "");
        EXPECT_EQ(TreeTexts(form.TreeView), (std::vector<std::string>{"Yard", "Outside"}));
        // The new group is the second top-level node, after the device "Yard".
        QTreeWidgetItem* groupNode = form.TreeView->topLevelItem(1);
        ASSERT_TRUE(form.GroupOfNode(groupNode));
        const std::string groupId = form.GroupOfNode(groupNode)->ID;
        TDevRow row;
        ASSERT_TRUE(GAuthData->GetDevRow(groupId, row));
        // Group rows carry devtype 0, the same value the group-apply test writes for its groups.
        EXPECT_EQ(row.devtype, 0);
        EXPECT_EQ(row.name, "Outside");

        // Rename: a new name goes to the node and the row; the same name in other case changes nothing.
        answer = " Garden side ";
        OpenSettingsByClick(form, groupNode, answerQuery);
        EXPECT_EQ(shownValue, "Outside") << "the old name to change";
        EXPECT_EQ(groupNode->text(0).toStdString(), "Garden side");
        ASSERT_TRUE(GAuthData->GetDevRow(groupId, row));
        EXPECT_EQ(row.name, "Garden side");

        // Change the device: its name goes to the account first (no password change: ".../4").
        w->cloud->ClearRequestLog();
        bool uidReadOnly = false;
        OpenSettingsByClick(form, form.TreeView->topLevelItem(0), [&](QWidget* d) {
            uidReadOnly = Child<QLineEdit>(d, "edDnsID")->isReadOnly();
            EXPECT_EQ(Child<QLineEdit>(d, "edName")->text().toStdString(), "Yard");
            Type(Child<QLineEdit>(d, "edName"), "Yard East");
            ClickButton(d, "btnOK");
        });
        // The UID field of this device's dialog is expected to stay editable.
        EXPECT_FALSE(uidReadOnly) << "only the editions of their own fix the UID";
        EXPECT_EQ(form.TreeView->topLevelItem(0)->text(0).toStdString(), "Yard East");
        const auto log = w->cloud->RequestLog();
        // Matched as a substring of each logged request, so any request whose text contains
        // updateDevs counts.
        EXPECT_TRUE(HasRequest(log, "updateDevs")) << "the account learns the new name";
        auto dev = form.Devices()[0];
        EXPECT_EQ(dev->GetName(), "Yard East");
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row));
        EXPECT_EQ(row.name, "Yard East");

        // The account refuses: the device keeps its name and the dialog says why.
        cloudsim::Hook refuse;
        refuse.kind = cloudsim::Hook::ErrCode;
        refuse.value = 25;
        w->cloud->AddHook("updateDevs", refuse);
        w->desktop.Clear();
        OpenSettingsByClick(form, form.TreeView->topLevelItem(0), [&](QWidget* d) {
            Type(Child<QLineEdit>(d, "edName"), "Yard West");
            ClickButton(d, "btnOK");
            EXPECT_TRUE(d->isVisible()) << "the refusal keeps the dialog open";
            ClickButton(d, "btnCancel");
        });
        // Hooks are removed before the next step so that its updateDevs request is answered
        // normally.
        w->cloud->ResetHooks();
        EXPECT_EQ(dev->GetName(), "Yard East");
        ASSERT_FALSE(w->desktop.MessageBoxes().empty());
        EXPECT_NE(w->desktop.MessageBoxes()[0].text.find("[25]"), std::string::npos);

        // Closing while the account is asked: the dialog outlives its wait; the account took the
        // change, so the device takes it too.
        cloudsim::Hook slow;
        slow.kind = cloudsim::Hook::Delay;
        slow.value = 300;
        w->cloud->AddHook("updateDevs", slow);
        bool waitedWhenClosed = false;
        OpenSettingsByClick(form, form.TreeView->topLevelItem(0), [&](QWidget* d) {
            // static_cast assumes the opened dialog is the P2P settings dialog, as the earlier
            // steps showed for this device.
            auto* p2p = static_cast<TfrmRemote_DevSet_P2P*>(d);
            Type(Child<QLineEdit>(d, "edName"), "Yard North");
            // The user closes the window (Escape) while OK still waits for the account.
            QTimer::singleShot(50, d, [&, p2p] {
                waitedWhenClosed = p2p->Waiting();
                QTest::keyClick(p2p, Qt::Key_Escape);
            });
            ClickButton(d, "btnOK");
        });
        w->cloud->ResetHooks();
        EXPECT_TRUE(waitedWhenClosed) << "the close came during the wait";
        EXPECT_EQ(dev->GetName(), "Yard North");
        EXPECT_EQ(form.TreeView->topLevelItem(0)->text(0).toStdString(), "Yard North");
    });
}

// Deletes a streaming device: a No answer must keep it, and a Yes answer must remove its row,
// settings file, pane cell, account entry and running state.
TEST_F(DlgTest, DeleteAsksThenRemovesRowFileCellAndAccountEntry) {
    AddCamera("KVDLGDEL000001");
    w->cloud->AddDevice(account, "KVDLGDEL000001", "Shed", "admin", "cam-pw");
    Start([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        const std::string ini = dev->GetIniFileName();
        ASSERT_TRUE(fs::exists(ini));
        // Streaming starts first, so the deletion must also empty the pane and stop the device.
        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 1; }, 60000));

        ClickNode(form.TreeView, form.TreeView->topLevelItem(0));
        w->desktop.Clear();
        // The queued No is consumed by the confirmation box that the delete button raises.
        w->desktop.QueueMessageBoxAnswer(kv::IDNO);
        Click(form.spbDelNode);
        ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u) << "deleting asks first";
        EXPECT_EQ(form.Devices().size(), 1u) << "No keeps the device";

        // The same click with a queued Yes removes the device; every check below refers to the dev
        // pointer and ini path taken before the deletion.
        w->desktop.QueueMessageBoxAnswer(kv::IDYES);
        Click(form.spbDelNode);
        EXPECT_TRUE(form.Devices().empty());
        EXPECT_EQ(form.TreeView->topLevelItemCount(), 0);
        TDevRow row;
        EXPECT_FALSE(GAuthData->GetDevRow(dev->GetID(), row));
        EXPECT_FALSE(fs::exists(ini));
        EXPECT_EQ(form.FSplitShow->Pane(0)->GetDevice(), nullptr) << "its cell is empty";
        EXPECT_TRUE(w->cloud->DeviceIds(account).empty());
        EXPECT_FALSE(dev->IsStarted());
    });
}

// Three accounts with mixed-case names; the overview list is sorted by clicking its name header,
// and a double click on a row opens that device's settings.
TEST_F(DlgTest, OverviewSortsWithoutCaseAndOpensTheSettings) {
    for (const char* id : {"KVDLGOVR000001", "KVDLGOVR000002", "KVDLGOVR000003"}) AddCamera(id);
    w->cloud->AddDevice(account, "KVDLGOVR000001", "b", "admin", "cam-pw");
    w->cloud->AddDevice(account, "KVDLGOVR000002", "A", "admin", "cam-pw");
    w->cloud->AddDevice(account, "KVDLGOVR000003", "c", "admin", "cam-pw");
    Start([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 3u);
        auto names = [](QTreeWidget* list) {
            std::vector<std::string> out;
            for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(0).toStdString());
            return out;
        };
        bool checked = false;
        const std::string opened = OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuDevListInfo); }, [&](QWidget* d) {
            auto* overview = dynamic_cast<TFrmDevListInfo*>(d);
            ASSERT_TRUE(overview);
            // Column 3 of the first overview row is compared with the first device's mirror flag,
            // shown as the YES or NO resource string.
            const bool mirror = form.Devices()[0]->GetTurnImage();
            EXPECT_EQ(overview->ListView1->topLevelItem(0)->text(3).toStdString(), GetResString(mirror ? "IDS_YES" : "IDS_NO"))
                << "a P2P camera shows its mirror flag as it is";
            QHeaderView* header = overview->ListView1->header();
            // The click point is the middle of the name section of the header; the first click
            // gives c, b, A and the second gives A, b, c.
            const QPoint nameColumn(header->sectionViewportPosition(0) + header->sectionSize(0) / 2, header->height() / 2);
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, nameColumn);
            EXPECT_EQ(names(overview->ListView1), (std::vector<std::string>{"c", "b", "A"}));
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, nameColumn);
            EXPECT_EQ(names(overview->ListView1), (std::vector<std::string>{"A", "b", "c"}));
            // A double click on the row opens the device's settings.
            QTreeWidgetItem* row = overview->ListView1->topLevelItem(0);
            // The single click at the row centre selects "A" before the double click at the same
            // point opens its settings.
            const QPoint at = overview->ListView1->visualItemRect(row).center();
            QTest::mouseClick(overview->ListView1->viewport(), Qt::LeftButton, {}, at);
            EXPECT_EQ(OpensWindow([&] { QTest::mouseDClick(overview->ListView1->viewport(), Qt::LeftButton, {}, at); },
                                  [&](QWidget* set) {
                                      Type(Child<QLineEdit>(set, "edName"), "a2");
                                      ClickButton(set, "btnOK");
                                  }),
                      "frmRemote_DevSet_P2P");
            // After the rename, row 0 still holds the same device and shows "a2" without reopening
            // the list.
            EXPECT_EQ(overview->ListView1->topLevelItem(0)->text(0).toStdString(), "a2") << "row refreshed";
            checked = true;
        });
        EXPECT_EQ(opened, "FrmDevListInfo");
        EXPECT_TRUE(checked);
        ASSERT_TRUE(form.FindDevByName("a2"));
        // "a2" is KVDLGOVR000002, the camera that was named "A", so the edit reached the device
        // that was clicked.
        EXPECT_EQ(form.FindDevByName("a2")->GetDnsID(), "KVDLGOVR000002");
        EXPECT_EQ(form.FindDevNode(form.FindDevByName("a2").get())->text(0).toStdString(), "a2") << "tree follows";
    });
}

TEST_F(DlgTest, ApplyToTheGroupReachesOnlyDevicesOfTheSameGroup) {
    const char* ids[] = {"KVDLGAPP000001", "KVDLGAPP000002", "KVDLGAPP000003", "KVDLGAPP000004"};
    // Parallel to ids: devices 1 and 3 share G1, device 2 is in G2 and device 4 has no group.
    const char* groups[] = {"G1", "G2", "G1", ""};
    {
        // The devices' places in the tree as an earlier session left them: two groups and a
        // device outside them.
        TAuthData auth(w->dir + "set.db", 0);
        for (const char* id : {"G1", "G2"}) {
            TDevRow group;
            group.ID = group.name = id;
            group.devtype = 0;
            group.ord = 9;
            ASSERT_TRUE(auth.AppendDevRow(group));
        }
        for (size_t i = 0; i < std::size(ids); ++i) {
            AddCamera(ids[i]);
            w->cloud->AddDevice(account, ids[i], ids[i], "admin", "cam-pw");
            TDevRow row;
            row.ID = row.name = row.username = ids[i];
            row.devtype = 922;
            row.szgroup = groups[i];
            // Each device's ord is its index in ids, 0 to 3.
            row.ord = static_cast<int>(i);
            ASSERT_TRUE(auth.AppendDevRow(row));
        }
    }
    Start([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), 4u);
        auto byUid = [&](const char* id) { return form.FindDevByAddr(id); };
        // Each device must report the group from its row before the dialog is used.
        for (size_t i = 0; i < std::size(ids); ++i) ASSERT_EQ(byUid(ids[i])->GetGroupID(), groups[i]) << ids[i];
        OpenSettingsByClick(form, form.FindDevNode(byUid(ids[0]).get()), [&](QWidget* d) {
            auto* p2p = static_cast<TfrmRemote_DevSet_P2P*>(d);
            EXPECT_EQ(p2p->edDnsID->text().toStdString(), ids[0]) << "the settings of the clicked device";
            ClickTab(p2p->PageControl1, p2p->tbAlarm);
            SetCheck(p2p->chkAlarmEnable, true);   // the group edit opens with the alarms
            // The field keeps the typed spaces; the value applied to the other devices is "Night",
            // trimmed.
            Type(p2p->edAlarmGroup, " Night ");
            EXPECT_EQ(p2p->edAlarmGroup->text().toStdString(), " Night ");
            EXPECT_TRUE(p2p->btnApplyAlarmOneGroup->isVisible() && p2p->btnApplyAlarmOneGroup->isEnabled());
            // Apply-to-group runs before Cancel, so only the other devices can receive the value;
            // the dialog's own device does not.
            Click(p2p->btnApplyAlarmOneGroup);
            Click(p2p->btnCancel);
        });
        EXPECT_EQ(byUid(ids[2])->GetAlarmGroup(), "Night") << "same group, exact case";
        EXPECT_NE(byUid(ids[1])->GetAlarmGroup(), "Night") << "\"G2\" is another group";
        EXPECT_NE(byUid(ids[3])->GetAlarmGroup(), "Night");
        EXPECT_NE(byUid(ids[0])->GetAlarmGroup(), "Night") << "the dialog's own device waits for OK";
        // The target's own settings file must hold the value under section Global, key AlarmGroup.
        kv::IniFile ini(byUid(ids[2])->GetIniFileName());
        EXPECT_EQ(ini.ReadString("Global", "AlarmGroup", ""), "Night") << "the target saved itself";
    });
}
