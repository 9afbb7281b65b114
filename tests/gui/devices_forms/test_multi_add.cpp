// The batch-add form and the main window's batch add against camsim's LAN responders on
// loopback and cloudsim.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "support/user_actions.h"
#include "devices/dev_type_table.h"
#include "devices/forms/frm_dev_multi_add.h"
#include "devices/remote_dev_base.h"
#include "forms_world.h"
#include "platform/ini_file.h"

using namespace formtest;
using lantest::WaitPumping;

namespace {

std::set<int> Kinds(const TfrmDev_MultiAdd& form) {
    std::set<int> out;
    for (int i = 0; i < form.RowCount(); ++i) out.insert(form.RowRecord(i)->SearchKind);
    return out;
}

const std::set<int> kBatchKinds = {0, 1, 2, 3, 5, 6, 8, 9};

TEST_F(FormTest, BatchAddListsEveryFamilyOnceAndHidesConfigured) {
    TfrmDev_MultiAdd form(nullptr, lan->net);
    // Every camera is at 127.0.0.1: a device at 127.0.0.10 is another one.
    form.SetExistingAddresses({{"127.0.0.10", "Other"}});
    form.show();
    ASSERT_TRUE(WaitPumping([&] { return Kinds(form) == kBatchKinds; })) << form.RowCount();
    EXPECT_EQ(form.RowCount(), 8) << "one row per camera";
    for (int i = 0; i < form.RowCount(); ++i) {
        EXPECT_EQ(form.ListView1->topLevelItem(i)->text(0).toStdString(), std::to_string(i + 1));
        EXPECT_EQ(form.ListView1->topLevelItem(i)->checkState(0), Qt::Checked);
    }
    form.spbUnselAll->click();
    EXPECT_TRUE(form.CheckedRecords().empty());
    form.spbSelAll->click();
    EXPECT_EQ(form.CheckedRecords().size(), 8u);

    // Now a configured device has their address: hidden, and shown grey with its name.
    form.SetExistingAddresses({{"127.0.0.1", "Known"}});
    form.chkShowIgnore->setChecked(true);
    form.Refresh();
    ASSERT_TRUE(WaitPumping([&] { return form.RowCount() == 8; }));
    EXPECT_EQ(form.ListView1->topLevelItem(0)->text(1).toStdString(), "Known");
    EXPECT_EQ(form.ListView1->topLevelItem(0)->foreground(0).color(), QColor(Qt::gray));
    form.chkShowIgnore->setChecked(false);
    EXPECT_EQ(form.RowCount(), 0);
}

TEST_F(FormTest, BatchAddSearchesOnlyFamiliesOfTheTypeTable) {
    kv::IniFile ini(TDevTypeTable::FileName());
    ini.EraseSection("906");
    ini.EraseSection("918");
    ini.UpdateFile();
    TfrmDev_MultiAdd form(nullptr, lan->net);
    EXPECT_FALSE(form.FamilySearched(3));
    EXPECT_FALSE(form.FamilySearched(8));
    form.show();
    std::set<int> expect = kBatchKinds;
    expect.erase(3);
    expect.erase(8);
    ASSERT_TRUE(WaitPumping([&] { return Kinds(form) == expect; }));
    EXPECT_FALSE(form.IdUDPServer3->Active());
    // Put the shipped table back for the next tests.
    std::string data;
    kv::ReadFileBytes(std::string(KV_APP_DIR) + "/DevType.dat", data);
    kv::WriteFileAtomic(w->dir + "DevType.dat", data);
}

TEST_F(FormTest, DeviceFromFoundRecord) {
    TDevInfo r;
    r.SearchKind = 9;
    r.IP = "10.0.0.5";
    r.HttpPort = 81;
    auto dev = TfrmDev_MultiAdd::CreateDeviceFromInfo(r);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->GetDevType(), 924);
    EXPECT_EQ(dev->GetDnsID(), "http://10.0.0.5:81");
    EXPECT_EQ(dev->GetAddress(), "10.0.0.5:81");
    EXPECT_EQ(dev->GetAcc(), "admin");
    r.HttpPort = 80;
    r.SearchKind = 1;
    dev = TfrmDev_MultiAdd::CreateDeviceFromInfo(r);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->GetDnsID(), "http://10.0.0.5");
    r.SearchKind = -1;
    EXPECT_FALSE(TfrmDev_MultiAdd::CreateDeviceFromInfo(r));
}

TEST_F(FormTest, MainWindowBatchAddPutsFoundCamerasIntoTheTree) {
    // Cameras at addresses of their own on the HTTP port 80 (the account takes such addresses as IDs).
    lan.reset();
    lan = std::make_unique<lantest::LoopbackLan>(false);
    ASSERT_TRUE(lan->ok);
    for (int k : kBatchKinds) {
        auto d = lantest::Device(k);
        d.ip = "127.0.0." + std::to_string(10 + k);
        d.httpPort = 80;
        lan->responder.AddDevice(d);
    }
    Start([&](TfrmMain& form) {
        EXPECT_TRUE(form.mnuAddMultiDev->isVisible());
        {
            kvtest::ModalAnswerer answer([&](QDialog& d) {
                EXPECT_EQ(d.objectName().toStdString(), "frmDev_MultiAdd");
                auto* multi = dynamic_cast<TfrmDev_MultiAdd*>(&d);
                ASSERT_NE(multi, nullptr);
                EXPECT_TRUE(WaitPumping([&] { return Kinds(*multi) == kBatchKinds; }));
                // The MO_I camera stays out: its row clicked, its tick taken off with the space bar.
                for (int i = 0; i < multi->RowCount(); ++i)
                    if (multi->RowRecord(i)->SearchKind == 2) {
                        QTreeWidgetItem* row = multi->ListView1->topLevelItem(i);
                        kvtest::ClickRow(multi->ListView1, row);
                        if (row->checkState(0) == Qt::Checked) QTest::keyClick(multi->ListView1, Qt::Key_Space);
                        EXPECT_EQ(row->checkState(0), Qt::Unchecked);
                    }
                kvtest::Click(multi->btnOK);
            });
            // The tree's menu, by a right click below its nodes.
            kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, nullptr), form.mnuAddMultiDev);
            EXPECT_EQ(answer.Opened(), 1);
        }
        const auto devices = form.Devices();
        for (const auto& b : w->desktop.MessageBoxes()) ADD_FAILURE() << b.text;
        ASSERT_EQ(devices.size(), 7u);
        std::set<int> types;
        for (const auto& d : devices) types.insert(d->GetDevType());
        EXPECT_EQ(types, (std::set<int>{901, 903, 906, 911, 912, 918, 924}));
        for (const auto& d : devices) {
            EXPECT_EQ(d->GetName(), d->GetAddress()) << "named by its address";
            EXPECT_EQ(d->GetDnsID(), "http://" + d->GetAddress());
        }
        EXPECT_EQ(w->cloud->DeviceIds(account).size(), 7u);
        EXPECT_EQ(form.TreeView->topLevelItemCount(), 7);
        EXPECT_EQ(GAuthData->GetDevRows().size(), 7u);

        // A second batch add finds them configured: only the camera left out before joins.
        {
            kvtest::ModalAnswerer answer([&](QDialog& d) {
                auto* multi = dynamic_cast<TfrmDev_MultiAdd*>(&d);
                ASSERT_NE(multi, nullptr);
                if (!multi->chkShowIgnore->isChecked()) kvtest::Click(multi->chkShowIgnore);
                EXPECT_TRUE(WaitPumping([&] { return multi->RowCount() == 8; }));
                kvtest::Click(multi->spbSelAll);
                kvtest::Click(multi->btnOK);
            });
            // The tree's menu, by a right click below its nodes.
            kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, nullptr), form.mnuAddMultiDev);
            EXPECT_EQ(answer.Opened(), 1);
        }
        EXPECT_EQ(form.Devices().size(), 8u);
        EXPECT_EQ(w->cloud->DeviceIds(account).size(), 8u);
    });
}

// A camera the account kept a row for (its list refused at a change of account, the dialog left)
// found on the LAN again and added in a batch: its kept row comes back with its ID and settings,
// not a bare row beside it. The batch add knows the camera by a web address, the account by the
// address alone: the row keeps the account's form, so that the next sign-in and restart find it.
TEST_F(FormTest, MainWindowBatchAddBringsBackTheAccountsKeptRowOfACamera) {
    lan.reset();
    lan = std::make_unique<lantest::LoopbackLan>(false);
    ASSERT_TRUE(lan->ok);
    auto cam = lantest::Device(0);
    cam.ip = "127.0.0.10";
    cam.httpPort = 80;
    lan->responder.AddDevice(cam);
    const std::string other = account + "b";
    w->cloud->AddAccount(other, "pw-" + other, other + "@example.com");
    auto batchAdd = [&](TfrmMain& form) {
        kvtest::ModalAnswerer answer([&](QDialog& d) {
            auto* multi = dynamic_cast<TfrmDev_MultiAdd*>(&d);
            ASSERT_NE(multi, nullptr);
            EXPECT_TRUE(WaitPumping([&] { return multi->RowCount() == 1; }));
            kvtest::Click(multi->spbSelAll);
            kvtest::Click(multi->btnOK);
        });
        kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, nullptr), form.mnuAddMultiDev);
        EXPECT_EQ(answer.Opened(), 1);
    };
    // Change Account; the list refused when Refused, and then the dialog left.
    auto signInAs = [&](TfrmMain& form, const std::string& name, bool refused) {
        if (refused) w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 23, 1});
        EXPECT_EQ(kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                                      [&](QWidget* d) {
                                          kvtest::SignInAs(d, name.c_str(), ("pw-" + name).c_str());
                                          if (refused) kvtest::Click(d->findChild<QPushButton*>("btnCancel"));
                                      }),
                  "frmTavikLogin");
        w->cloud->ResetHooks();
    };
    std::string id, name;
    // The camera's row as the account left it: its ID, name and alarm recipient, one row.
    auto expectKept = [&](TfrmMain& form, const char* when) {
        ASSERT_EQ(form.Devices().size(), 1u) << when;
        EXPECT_EQ(form.Devices()[0]->GetID(), id) << when << ": the kept row, not a bare one";
        EXPECT_EQ(form.Devices()[0]->GetName(), name) << when;
        EXPECT_EQ(kv::IniFile(form.Devices()[0]->GetIniFileName()).ReadString("AO_Email", "Email", ""), "a@example.com")
            << when;
        const auto rows = GAuthData->GetDevRows();
        ASSERT_EQ(rows.size(), 1u) << when << ": no second row of the camera";
        EXPECT_EQ(rows[0].username, "127.0.0.10") << when;
        EXPECT_NE(rows[0].Options.find("Email=a@example.com"), std::string::npos) << when;
    };
    Start([&](TfrmMain& form) {
        batchAdd(form);
        ASSERT_EQ(form.Devices().size(), 1u);
        id = form.Devices()[0]->GetID();
        name = form.Devices()[0]->GetName();
        EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{"127.0.0.10"});
        ASSERT_EQ(GAuthData->GetDevRows().size(), 1u);
        EXPECT_EQ(GAuthData->GetDevRows()[0].username, "127.0.0.10") << "the ID the account knows the camera by";
        kv::IniFile(form.Devices()[0]->GetIniFileName()).WriteString("AO_Email", "Email", "a@example.com");

        signInAs(form, other, false);
        ASSERT_TRUE(form.Devices().empty());
        signInAs(form, account, true);
        ASSERT_TRUE(form.Devices().empty()) << "the account's list refused";
        batchAdd(form);
        for (const auto& b : w->desktop.MessageBoxes())
            if (b.text != GetResString("IDS_TAVIKLOADDEVLIST_FAIL")) ADD_FAILURE() << b.text;
        expectKept(form, "added again");
        // A sign-in that reads the account's list finds the row the batch add brought back.
        signInAs(form, account, false);
        expectKept(form, "after signing in again");
    });
    Start([&](TfrmMain& again) { expectKept(again, "after a restart"); });
}

}  // namespace
