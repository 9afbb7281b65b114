// Adding, changing and deleting devices and groups from the main window through the dialogs,
// against cloudsim (the account) and camsim (the camera).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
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

TEST_F(DlgTest, AddedCameraJoinsTreeAccountAndWallAndStreams) {
    AddCamera("KVDLGADD000001");
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    form.resize(1000, 700);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_FALSE(form.mnuDev_Add->isVisible() && !GTavik) << "adding needs the account";
    EXPECT_TRUE(form.mnuDev_Add->isVisible());

    int shown = 0;
    kv::SetDialogRunner([&](QDialog& d) {
        if (d.objectName() == "frmSelectDevType") return ChooseType(d, 922) ? d.result() : 2;
        ++shown;
        EXPECT_EQ(d.objectName().toStdString(), "frmRemote_DevSet_P2P");
        Child<QLineEdit>(&d, "edName")->setText("Porch");
        Child<QLineEdit>(&d, "edDnsID")->setText(" kvdlg-add000001 ");
        Child<QLineEdit>(&d, "edAuthPwd")->setText("cam-pw");
        Child<QPushButton>(&d, "btnOK")->click();
        return d.result();
    });
    form.spbDev_AddClick();
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(TreeTexts(form.TreeView), std::vector<std::string>{"Porch"});
    ASSERT_EQ(form.Devices().size(), 1u);
    auto dev = form.Devices()[0];
    EXPECT_EQ(dev->GetDnsID(), "KVDLGADD000001") << "UID trimmed, without dashes, upper case";
    EXPECT_EQ(dev->GetAcc(), "admin");
    EXPECT_EQ(dev->GetPTZ(), 1);
    EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{"KVDLGADD000001"});
    TDevRow row;
    ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row));
    EXPECT_EQ(row.username, "KVDLGADD000001");
    EXPECT_FALSE(row.Options.empty()) << "the device's settings text is kept in its row";
    EXPECT_TRUE(fs::exists(dev->GetIniFileName()));

    // A second device with the same UID is refused and nothing is registered.
    kv::SetDialogRunner([&](QDialog& d) {
        if (d.objectName() == "frmSelectDevType") return ChooseType(d, 922) ? d.result() : 2;
        Child<QLineEdit>(&d, "edName")->setText("Porch again");
        Child<QLineEdit>(&d, "edDnsID")->setText("KVDLGADD000001");
        Child<QPushButton>(&d, "btnOK")->click();
        EXPECT_EQ(d.result(), 0) << "still open after the refusal";
        return 2;
    });
    w->desktop.Clear();
    form.spbDev_AddClick();
    ASSERT_FALSE(w->desktop.MessageBoxes().empty());
    EXPECT_NE(w->desktop.MessageBoxes()[0].text.find("KVDLGADD000001"), std::string::npos);
    EXPECT_EQ(form.Devices().size(), 1u);

    form.btnConnectAll->click();
    TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
    ASSERT_EQ(pane->GetDevice(), dev) << "the new device fills the first cell";
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no picture from the added camera";
    form.close();
}

TEST_F(DlgTest, NameChecksRefuseBeforeAnythingIsSaved) {
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    struct Case { const char* name; const char* uid; const char* key; } cases[] = {
        {"  ", "KVDLGX00000001", "IDS_INPUTREMOTENAME"},
        {"a/b", "KVDLGX00000001", "IDS_IRREDEVNAME"},
        {"Cam", "  ", "IDS_INPUTDNSID"},
    };
    for (const Case& c : cases) {
        w->desktop.Clear();
        kv::SetDialogRunner([&](QDialog& d) {
            if (d.objectName() == "frmSelectDevType") return ChooseType(d, 922) ? d.result() : 2;
            Child<QLineEdit>(&d, "edName")->setText(c.name);
            Child<QLineEdit>(&d, "edDnsID")->setText(c.uid);
            Child<QPushButton>(&d, "btnOK")->click();
            EXPECT_EQ(d.result(), 0) << c.key;
            return 2;
        });
        form.spbDev_AddClick();
        ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u) << c.key;
        EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString(c.key)) << c.key;
        EXPECT_TRUE(form.Devices().empty()) << c.key;
    }
    EXPECT_TRUE(w->cloud->DeviceIds(account).empty());
    // The settings file a refused device opened is gone again.
    const fs::path devs = fs::path(w->dir) / "devs";
    if (fs::exists(devs))
        for (const auto& f : fs::directory_iterator(devs)) ADD_FAILURE() << "left behind: " << f.path();
    form.close();
}

TEST_F(DlgTest, GroupsAreAddedRenamedAndDeviceChangesReachTheAccount) {
    AddCamera("KVDLGCHG000001");
    w->cloud->AddDevice(account, "KVDLGCHG000001", "Yard", "admin", "cam-pw");
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    ASSERT_EQ(TreeTexts(form.TreeView), std::vector<std::string>{"Yard"});

    // The group name is asked with the program's own one-line question, answered on its widgets.
    std::string answer = "Outside", shownValue, shownPrompt;
    auto answerQuery = [&] {
        auto* t = new QTimer;
        auto tries = std::make_shared<int>(0);
        QObject::connect(t, &QTimer::timeout, [&, t, tries] {
            if (++*tries > 500) {   // bounded: no question came
                t->deleteLater();
                t->stop();
                return;
            }
            for (QWidget* top : QApplication::topLevelWidgets())
                if (auto* d = dynamic_cast<TfrmInputQuery*>(top); d && d->isVisible()) {
                    t->deleteLater();
                    t->stop();
                    shownValue = d->edValue->text().toStdString();
                    shownPrompt = d->lblName->text().toStdString();
                    d->edValue->selectAll();
                    QTest::keyClicks(d->edValue, QString::fromStdString(answer));
                    QTest::mouseClick(d->btnOK, Qt::LeftButton);
                    return;
                }
        });
        t->start(10);
    };
    form.TreeView->setCurrentItem(nullptr);
    answerQuery();
    form.spbGroup_AddClick();
    EXPECT_EQ(shownPrompt, GetResString("IDS_NEWGROUPNAME"));
    EXPECT_EQ(shownValue, "");
    EXPECT_EQ(TreeTexts(form.TreeView), (std::vector<std::string>{"Yard", "Outside"}));
    QTreeWidgetItem* groupNode = form.TreeView->topLevelItem(1);
    ASSERT_TRUE(form.GroupOfNode(groupNode));
    const std::string groupId = form.GroupOfNode(groupNode)->ID;
    TDevRow row;
    ASSERT_TRUE(GAuthData->GetDevRow(groupId, row));
    EXPECT_EQ(row.devtype, 0);
    EXPECT_EQ(row.name, "Outside");

    // Rename: a new name goes to the node and the row; the same name in other case changes nothing.
    form.TreeView->setCurrentItem(groupNode);
    answer = " Garden side ";
    answerQuery();
    form.mnuDev_SetClick();
    EXPECT_EQ(shownValue, "Outside") << "the old name to change";
    EXPECT_EQ(groupNode->text(0).toStdString(), "Garden side");
    ASSERT_TRUE(GAuthData->GetDevRow(groupId, row));
    EXPECT_EQ(row.name, "Garden side");

    // Change the device: its name goes to the account first (no password change: ".../4").
    w->cloud->ClearRequestLog();
    form.TreeView->setCurrentItem(form.TreeView->topLevelItem(0));
    bool uidReadOnly = false;
    kv::SetDialogRunner([&](QDialog& d) {
        uidReadOnly = Child<QLineEdit>(&d, "edDnsID")->isReadOnly();
        EXPECT_EQ(Child<QLineEdit>(&d, "edName")->text().toStdString(), "Yard");
        Child<QLineEdit>(&d, "edName")->setText("Yard East");
        Child<QPushButton>(&d, "btnOK")->click();
        return d.result();
    });
    form.mnuDev_SetClick();
    EXPECT_FALSE(uidReadOnly) << "only the editions of their own fix the UID";
    EXPECT_EQ(form.TreeView->topLevelItem(0)->text(0).toStdString(), "Yard East");
    const auto log = w->cloud->RequestLog();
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
    kv::SetDialogRunner([&](QDialog& d) {
        Child<QLineEdit>(&d, "edName")->setText("Yard West");
        Child<QPushButton>(&d, "btnOK")->click();
        EXPECT_EQ(d.result(), 0);
        return 2;
    });
    form.mnuDev_SetClick();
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
    kv::SetDialogRunner([&](QDialog& d) {
        auto* p2p = static_cast<TfrmRemote_DevSet_P2P*>(&d);
        Child<QLineEdit>(&d, "edName")->setText("Yard North");
        QTimer::singleShot(50, &d, [&, p2p] {
            waitedWhenClosed = p2p->Waiting();
            p2p->reject();
        });
        Child<QPushButton>(&d, "btnOK")->click();
        return d.result();
    });
    form.mnuDev_SetClick();
    w->cloud->ResetHooks();
    EXPECT_TRUE(waitedWhenClosed) << "the close came during the wait";
    EXPECT_EQ(dev->GetName(), "Yard North");
    EXPECT_EQ(form.TreeView->topLevelItem(0)->text(0).toStdString(), "Yard North");
    form.close();
}

TEST_F(DlgTest, DeleteAsksThenRemovesRowFileCellAndAccountEntry) {
    AddCamera("KVDLGDEL000001");
    w->cloud->AddDevice(account, "KVDLGDEL000001", "Shed", "admin", "cam-pw");
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    form.resize(900, 600);
    form.show();
    ASSERT_EQ(form.Devices().size(), 1u);
    auto dev = form.Devices()[0];
    const std::string ini = dev->GetIniFileName();
    ASSERT_TRUE(fs::exists(ini));
    form.btnConnectAll->click();
    TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 1; }, 60000));

    QTreeWidgetItem* node = form.TreeView->topLevelItem(0);
    w->desktop.QueueMessageBoxAnswer(kv::IDNO);
    EXPECT_FALSE(form.DeleteDeviceNode(node));
    EXPECT_EQ(form.Devices().size(), 1u) << "No keeps the device";

    w->desktop.QueueMessageBoxAnswer(kv::IDYES);
    EXPECT_TRUE(form.DeleteDeviceNode(node));
    EXPECT_TRUE(form.Devices().empty());
    EXPECT_EQ(form.TreeView->topLevelItemCount(), 0);
    TDevRow row;
    EXPECT_FALSE(GAuthData->GetDevRow(dev->GetID(), row));
    EXPECT_FALSE(fs::exists(ini));
    EXPECT_EQ(form.FSplitShow->Pane(0)->GetDevice(), nullptr) << "its cell is empty";
    EXPECT_TRUE(w->cloud->DeviceIds(account).empty());
    EXPECT_FALSE(dev->IsStarted());
    form.close();
}

TEST_F(DlgTest, OverviewSortsWithoutCaseAndOpensTheSettings) {
    for (const char* id : {"KVDLGOVR000001", "KVDLGOVR000002", "KVDLGOVR000003"}) AddCamera(id);
    w->cloud->AddDevice(account, "KVDLGOVR000001", "b", "admin", "cam-pw");
    w->cloud->AddDevice(account, "KVDLGOVR000002", "A", "admin", "cam-pw");
    w->cloud->AddDevice(account, "KVDLGOVR000003", "c", "admin", "cam-pw");
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    ASSERT_EQ(form.Devices().size(), 3u);
    auto names = [](QTreeWidget* list) {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(0).toStdString());
        return out;
    };
    bool checked = false;
    kv::SetDialogRunner([&](QDialog& d) {
        auto* overview = dynamic_cast<TFrmDevListInfo*>(&d);
        if (!overview) {
            // The settings dialog opened by a double click.
            Child<QLineEdit>(&d, "edName")->setText("a2");
            Child<QPushButton>(&d, "btnOK")->click();
            return d.result();
        }
        const bool mirror = form.Devices()[0]->GetTurnImage();
        EXPECT_EQ(overview->ListView1->topLevelItem(0)->text(3).toStdString(), GetResString(mirror ? "IDS_YES" : "IDS_NO"))
            << "a P2P camera shows its mirror flag as it is";
        overview->SortBy(0);
        EXPECT_EQ(names(overview->ListView1), (std::vector<std::string>{"c", "b", "A"}));
        overview->SortBy(0);
        EXPECT_EQ(names(overview->ListView1), (std::vector<std::string>{"A", "b", "c"}));
        overview->OpenRow(overview->ListView1->topLevelItem(0));
        EXPECT_EQ(overview->ListView1->topLevelItem(0)->text(0).toStdString(), "a2") << "row refreshed";
        checked = true;
        return 2;
    });
    form.ShowDevListInfo();
    EXPECT_TRUE(checked);
    ASSERT_TRUE(form.FindDevByName("a2"));
    EXPECT_EQ(form.FindDevByName("a2")->GetDnsID(), "KVDLGOVR000002");
    EXPECT_EQ(form.FindDevNode(form.FindDevByName("a2").get())->text(0).toStdString(), "a2") << "tree follows";
    form.close();
}

TEST_F(DlgTest, ApplyToTheGroupReachesOnlyDevicesOfTheSameGroup) {
    const char* ids[] = {"KVDLGAPP000001", "KVDLGAPP000002", "KVDLGAPP000003", "KVDLGAPP000004"};
    for (const char* id : ids) {
        AddCamera(id);
        w->cloud->AddDevice(account, id, id, "admin", "cam-pw");
    }
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    ASSERT_EQ(form.Devices().size(), 4u);
    auto byUid = [&](const char* id) { return form.FindDevByAddr(id); };
    byUid(ids[0])->SetGroupID("G1");
    byUid(ids[1])->SetGroupID("g1");
    byUid(ids[2])->SetGroupID("G1");
    byUid(ids[3])->SetGroupID("");
    form.TreeView->setCurrentItem(form.FindDevNode(byUid(ids[0]).get()));
    kv::SetDialogRunner([&](QDialog& d) {
        auto* p2p = static_cast<TfrmRemote_DevSet_P2P*>(&d);
        p2p->edAlarmGroup->setText(" Night ");
        p2p->chkAlarmEnable->setChecked(true);
        p2p->btnApplyAlarmOneGroup->click();
        p2p->btnCancel->click();
        return d.result();
    });
    form.mnuDev_SetClick();
    EXPECT_EQ(byUid(ids[2])->GetAlarmGroup(), "Night") << "same group, exact case";
    EXPECT_NE(byUid(ids[1])->GetAlarmGroup(), "Night") << "\"g1\" is another group";
    EXPECT_NE(byUid(ids[3])->GetAlarmGroup(), "Night");
    EXPECT_NE(byUid(ids[0])->GetAlarmGroup(), "Night") << "the dialog's own device waits for OK";
    kv::IniFile ini(byUid(ids[2])->GetIniFileName());
    EXPECT_EQ(ini.ReadString("Global", "AlarmGroup", ""), "Night") << "the target saved itself";
    form.close();
}
