// What a user keeps of the devices added through the dialogs: their type, account and settings
// across sign-ins and account changes, an ID no earlier device had, the SD-card files of the
// camera, an address typed as a web address, an add that waits on a hanging account service, a
// change the account service refuses, and a log with no trace of a device that was never added. The program runs as its entry starts it,
// against cloudsim and camsim on 127.0.0.1, driven through its widgets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "alarms/ai_email.h"
#include "alarms/frm_alarm_time_add2.h"
#include "app/frm_log_mgr.h"
#include "app/playback_forms.h"
#include "camsim/mjpeg_camera.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "devices/remote_dev_base.h"
#include "dlg_world.h"
#include "media/frm_remote_paint.h"
#include "media/frm_sd_925.h"
#include "media/split_show.h"
#include "online/tavik.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "support/restore.h"

using namespace dlgtest;

namespace {

std::vector<std::string> Boxes(e2e::World* w) {
    std::vector<std::string> out;
    for (const auto& m : w->desktop.MessageBoxes()) out.push_back(m.text);
    return out;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// "Change Account" from the "More" menu, answered in the login dialog.
void SignInAs(TfrmMain& form, const std::string& account) {
    const std::string password = "pw-" + account;
    EXPECT_EQ(OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                          [&](QWidget* d) { kvtest::SignInAs(d, account.c_str(), password.c_str()); }),
              "frmTavikLogin")
        << account;
}

// A P2P camera added through the Add button: its UID and password typed, the name left as offered
// unless one is given.
void AddP2PCamera(TfrmMain& form, const std::string& uid, const std::string& name = "") {
    AddDeviceByClick(form, 922, [&](QWidget* d) {
        auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
        if (!name.empty()) Type(p2p.edName, name);
        Type(p2p.edDnsID, uid);
        Type(p2p.edAuthPwd, "cam-pw");
        Click(p2p.btnOK);
    });
}

// A P2P camera's settings opened from the tree, an alarm entry added that mails Recipient through
// Server, and OK.
void AddMailAlarmEntry(TfrmMain& form, const char* camera, const std::string& server, const std::string& recipient) {
    OpenSettingsByClick(form, kvtest::TreeNode(form.TreeView, camera), [&](QWidget* d) {
        auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
        ClickTab(p2p.PageControl1, p2p.tbAlarm);
        SetCheck(p2p.chkAlarmEnable, true);
        const std::string entry = OpensWindow([&] { Click(p2p.btnAlarmAdd); }, [&](QWidget* ed) {
            auto* e = dynamic_cast<TfrmAlarmTime_Add2*>(ed);
            ASSERT_TRUE(e);
            for (QCheckBox* c : e->chkWeek) SetCheck(c, true);
            SetCheck(e->chkMD, true);
            CheckListRow(e->CheckListBox1, ActionRow(e->CheckListBox1, "IDS_EMAIL"));
            auto* mail = e->plItem->findChild<TfrmAlarmOption_Email*>();
            ASSERT_TRUE(mail);
            Click(mail->rbSmtp_self);
            Type(mail->SMTPServer, server);
            Type(mail->SMTPPort, "2525");
            Pick(mail->cmbSSL, 0);
            SetCheck(mail->chkNeedAuth, false);
            Type(mail->edSender, "camera@example.com");
            Type(mail->edEmail, recipient);
            Click(e->btnOk);
        });
        EXPECT_EQ(entry, "frmAlarmTime_Add2");
        EXPECT_EQ(p2p.lvAlarmSch->topLevelItemCount(), 1);
        Click(p2p.btnOK);
    });
}

// Every device's log as it stands on disk (the system's own aside), by folder and day file.
std::map<std::string, std::string> DeviceLogs() {
    std::map<std::string, std::string> out;
    const std::string root = kv::EventLog::Root();
    for (const std::string& dir : kv::ListDir(root, false, true)) {
        if (dir == kv::kSysLogFolder) continue;
        for (const std::string& day : kv::ListDir(root + dir, true, false))
            kv::ReadFileBytes(root + dir + "/" + day, out[dir + "/" + day]);
    }
    return out;
}

// The rows of the log viewer as "device | date", the viewer opened from the "More" menu.
std::vector<std::string> LogViewerRows(TfrmMain& form) {
    std::vector<std::string> rows;
    OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuLogMgr); }, [&](QWidget* v) {
        auto* log = qobject_cast<TfrmLogMgr*>(v);
        if (!log) {
            ADD_FAILURE() << "not the log viewer";
            return;
        }
        for (int i = 0; i < log->ListView1->topLevelItemCount(); ++i)
            rows.push_back(log->ListView1->topLevelItem(i)->text(1).toStdString() + " | " +
                           log->ListView1->topLevelItem(i)->text(2).toStdString());
        kvtest::CloseAsUser(v);
    });
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A P2P camera added through the Add dialog while the service refuses it: the dialog stays open
// with the refusal and the user cancels it.
void AddRefusedByClick(TfrmMain& form, const std::string& uid) {
    AddDeviceByClick(form, 922, [&](QWidget* d) {
        auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
        Type(p2p.edDnsID, uid);
        Type(p2p.edAuthPwd, "cam-pw");
        Click(p2p.btnOK);
        EXPECT_TRUE(p2p.isVisible()) << "refused: still open";
        Click(p2p.btnCancel);
    });
}

}  // namespace

// A camera added by its address keeps the type and the account its user gave it when the next
// start signs in again (the account's list gives every device the P2P type and "admin"), and
// shows its pictures then as before.
TEST_F(DlgTest, ACameraAddedByItsAddressKeepsItsTypeAndAccountAtTheNextSignIn) {
    struct Case {
        const char* name;
        const char* user;
    } cases[] = {{"Driveway", "admin"}, {"Garage", "root"}};
    std::vector<std::unique_ptr<camsim::MjpegCamera>> cams;
    for (const Case& k : cases) {
        camsim::MjpegCameraConfig c;
        c.user = k.user;
        c.password = "secret";
        cams.push_back(std::make_unique<camsim::MjpegCamera>());
        ASSERT_TRUE(cams.back()->Start(c)) << k.name;
    }
    Start([&](TfrmMain& form) {
        for (size_t i = 0; i < std::size(cases); ++i)
            AddDeviceByClick(form, 904, [&](QWidget* d) {
                auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(*d);
                Type(dlg.edName, cases[i].name);
                Type(dlg.edDnsID, cams[i]->Address());
                Type(dlg.edAccount, cases[i].user);
                Type(dlg.edAuthPwd, "secret");
                Pick(dlg.cmbTCPMode, 0);
                Click(dlg.btnOK);
            });
        EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
        ASSERT_EQ(form.Devices().size(), std::size(cases));
    });
    Start([&](TfrmMain& again) {
        ASSERT_EQ(again.Devices().size(), std::size(cases));
        for (const Case& k : cases) {
            auto dev = again.FindDevByName(k.name);
            ASSERT_TRUE(dev) << k.name;
            EXPECT_EQ(dev->GetDevType(), 904) << k.name;
            EXPECT_EQ(dev->GetAcc(), k.user) << k.name;
            TDevRow row;
            ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row)) << k.name;
            EXPECT_EQ(row.devtype, 904) << k.name;
            EXPECT_EQ(row.acc, k.user) << k.name;
        }
        Click(again.btnConnectAll);
        for (const Case& k : cases) {
            TfrmRemote_Paint* pane = again.FSplitShow->FindPane(again.FindDevByName(k.name).get());
            ASSERT_TRUE(pane) << k.name;
            EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 2; }, 60000))
                << k.name << " shows no picture: " << pane->lblStatus->text().toStdString();
        }
    });
}

// Signing in to another account and back brings the cameras back with everything their user gave
// them: an alarm schedule entry that mails stays in the camera's settings, its file and its row.
TEST_F(DlgTest, AnAccountRoundTripKeepsEveryCamerasSettings) {
    const std::string id = "KVDLGKEEP00001", otherId = "KVDLGKEEP00002";
    AddCamera(id);
    AddCamera(otherId);
    w->cloud->AddDevice(account, id, "Porch", "admin", "cam-pw");
    const std::string other = AddOtherAccount();
    w->cloud->AddDevice(other, otherId, "Shed", "admin", "cam-pw");
    Start([&](TfrmMain& form) {
        ASSERT_TRUE(kvtest::TreeNode(form.TreeView, "Porch"));
        AddMailAlarmEntry(form, "Porch", "mail.example.com", "ops@example.com");

        SignInAs(form, other);
        ASSERT_TRUE(kvtest::TreeNode(form.TreeView, "Shed")) << "the other account's camera";
        EXPECT_FALSE(kvtest::TreeNode(form.TreeView, "Porch"));
        SignInAs(form, account);
        QTreeWidgetItem* porch = kvtest::TreeNode(form.TreeView, "Porch");
        ASSERT_TRUE(porch) << "back with its account";
        auto dev = form.FindDevByName("Porch");
        ASSERT_TRUE(dev);

        // What the program wrote: the device's file and its row hold the entry and its mail.
        kv::IniFile ini(dev->GetIniFileName());
        EXPECT_FALSE(ini.ReadString("Global", "AlarmTimeSec", "").empty()) << "the schedule entry in the file";
        EXPECT_EQ(ini.ReadString("AO_Email", "SMTP", ""), "mail.example.com");
        EXPECT_EQ(ini.ReadInteger("AO_Email", "Port", 0), 2525);
        TDevRow row;
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row));
        EXPECT_NE(row.Options.find("mail.example.com"), std::string::npos) << "the settings text of its row";

        // What the user sees: the entry listed, its mail item with its server.
        OpenSettingsByClick(form, porch, [&](QWidget* d) {
            auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
            ClickTab(p2p.PageControl1, p2p.tbAlarm);
            EXPECT_TRUE(p2p.chkAlarmEnable->isChecked());
            ASSERT_EQ(p2p.lvAlarmSch->topLevelItemCount(), 1) << "the schedule entry";
            ClickNode(p2p.lvAlarmSch, p2p.lvAlarmSch->topLevelItem(0));
            OpensWindow([&] { Click(p2p.btnAlarmModify); }, [&](QWidget* ed) {
                auto* e = dynamic_cast<TfrmAlarmTime_Add2*>(ed);
                ASSERT_TRUE(e);
                const int row = ActionRow(e->CheckListBox1, "IDS_EMAIL");
                ASSERT_GE(row, 0);
                EXPECT_EQ(e->CheckListBox1->item(row)->checkState(), Qt::Checked);
                CheckListRow(e->CheckListBox1, row);   // its options show beside the list
                auto* mail = e->plItem->findChild<TfrmAlarmOption_Email*>();
                ASSERT_TRUE(mail);
                EXPECT_EQ(mail->SMTPServer->text().toStdString(), "mail.example.com");
                Click(e->btnCancel);
            });
            Click(p2p.btnCancel);
        });
    });
}

// A camera added after another was deleted gets an ID of its own, though it gets the same name:
// the earlier camera's log (and its recordings and alarms, kept under the ID) never pass to it.
TEST_F(DlgTest, ANewCameraGetsAnIdNoEarlierCameraHad) {
    const std::string first = "KVDLGNEWID0001", second = "KVDLGNEWID0002";
    AddCamera(first);
    AddCamera(second);
    Start([&](TfrmMain& form) {
        AddP2PCamera(form, first);
        ASSERT_EQ(form.Devices().size(), 1u);
        const std::string name = form.Devices()[0]->GetName(), oldId = form.Devices()[0]->GetID();
        w->desktop.QueueMessageBoxAnswer(kv::IDYES);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, kvtest::TreeNode(form.TreeView,
                                                                                            QString::fromStdString(name))),
                                      form.mnuDev_Del2));
        ASSERT_TRUE(form.Devices().empty()) << "deleted";
        EXPECT_NE(kvtest::TodaysLog(oldId).find("IDS_LOG_DELDEV"), std::string::npos);

        AddP2PCamera(form, second);
        ASSERT_EQ(form.Devices().size(), 1u);
        EXPECT_EQ(form.Devices()[0]->GetName(), name) << "the name offered again";
        const std::string newId = form.Devices()[0]->GetID();
        EXPECT_NE(newId, oldId);
        const std::string log = kvtest::TodaysLog(newId);
        EXPECT_EQ(Count(log, "\tIDS_LOG_ADDDEV"), 1u) << log;
        EXPECT_EQ(log.find("IDS_LOG_DELDEV"), std::string::npos) << "the deleted camera's events: " << log;
    });
}

// "SD Card Files" of the cell's menu reaches the camera a user added through the dialog, whose
// ID is not its UID.
TEST_F(DlgTest, SDCardFilesReachACameraAddedThroughTheDialog) {
    const std::string uid = "KVDLGSDCARD001";
    AddCamera(uid);
    Start([&](TfrmMain& form) {
        AddP2PCamera(form, uid, "Porch");
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        EXPECT_NE(dev->GetID(), uid);
        TfrmRemote_Paint* cell = form.FSplitShow->FindPane(dev.get());
        ASSERT_TRUE(cell);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClick(cell->lblStatus, cell->lblStatus->rect().center()), cell->mnuSD))
            << "the SD-card item of the cell's menu";
        TfrmSD_925* sd = SDCardForm();
        ASSERT_TRUE(sd);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sd));
        w->desktop.Clear();
        Click(sd->spbGetList);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->Waiting(); }, 90000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() > 0; }, 30000))
            << "no file of the card listed";
        EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
        sd->close();
    });
}

// The address field takes a host and port; the hint says so. A web address is cut to its host and
// port, and one the camera cannot be reached by is refused with the reason, the dialog open.
TEST_F(DlgTest, AnAddressTypedAsAWebAddressIsCutToHostAndPortOrRefused) {
    camsim::MjpegCamera cam;
    camsim::MjpegCameraConfig c;
    c.password = "secret";
    ASSERT_TRUE(cam.Start(c));
    const std::string refused[] = {
        "rtsp://" + cam.Address() + "/live",
        "http://admin:secret@" + cam.Address() + "/",
        "http://127.0.0.1:99999/video.mjpg",
        "http:///video.mjpg",
    };
    const std::string taken = "HTTP://" + cam.Address() + "/video.mjpg?resolution=2";
    Start([&](TfrmMain& form) {
        AddDeviceByClick(form, 904, [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(*d);
            EXPECT_NE(dlg.lblDnsDescrip->text().indexOf(":8080"), -1)
                << "the hint shows a port: " << dlg.lblDnsDescrip->text().toStdString();
            Type(dlg.edName, "Driveway");
            Type(dlg.edAuthPwd, "secret");
            Pick(dlg.cmbTCPMode, 0);
            for (const std::string& typed : refused) {
                w->desktop.Clear();
                Type(dlg.edDnsID, typed);
                Click(dlg.btnOK);
                EXPECT_TRUE(dlg.isVisible()) << typed;
                ASSERT_EQ(Boxes(w).size(), 1u) << typed << " was taken";
                EXPECT_EQ(Boxes(w)[0], kv::FormatResString("IDS_DEVADDR_NOTHTTP", {typed}));
                EXPECT_EQ(dlg.edDnsID->text().toStdString(), typed) << "left as typed, to be corrected";
            }
            w->desktop.Clear();
            Type(dlg.edDnsID, taken);
            Click(dlg.btnOK);
        });
        EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
        ASSERT_EQ(form.Devices().size(), 1u) << "no refused address made a device";
        auto dev = form.Devices()[0];
        EXPECT_EQ(dev->GetAddress(), cam.Address());
        EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{cam.Address()});
        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->FindPane(dev.get());
        ASSERT_TRUE(pane);
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 2; }, 60000)) << "no picture from the camera";
    });
}

// While the account service hangs, the add dialog says what it waits for and its Cancel ends the
// wait; the service may take the device late all the same, and the user's next try then adds it
// here without a second entry in the account. The same when the wait ended in a time-out.
TEST_F(DlgTest, AddingWhileTheAccountServiceHangsCanBeCancelledAndNeverAddsTwice) {
    struct Case {
        const char* how;
        const char* uid;
        bool cancel;   // else the request times out
    } cases[] = {{"cancelled", "KVDLGHANG00001", true}, {"timed out", "KVDLGHANG00002", false}};
    kvtest::Restore<TTavikTimeouts> cloudTimeouts{w->cloudTimeouts, w->cloudTimeouts};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.how);
        AddCamera(k.uid);
        // Each case with an account of its own, signed in at start, and an empty device table.
        const std::string acc = account + (k.cancel ? "c" : "t");
        w->cloud->AddAccount(acc, "pw-" + acc, acc + "@example.com");
        {
            TAuthData auth(w->dir + "set.db", 0);
            for (const TDevRow& r : auth.GetDevRows()) auth.DeleteDevRow(r.ID);
            auth.SetOptionStr("autologinid", acc);
            auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd("pw-" + acc));
        }
        w->cloudTimeouts.RequestMs = k.cancel ? TTavikTimeouts{}.RequestMs : 500;
        w->cloudTimeouts.RetryDelayMs = 10;
        Start([&](TfrmMain& form) {
            // The request hangs longer than the client waits (both attempts when it times out),
            // then the service takes the device.
            w->cloud->AddHook("addDevs", cloudsim::Hook{cloudsim::Hook::Delay, "", 2500, k.cancel ? 1 : 2});
            w->desktop.Clear();
            std::string waitText;
            bool cancelOn = false, closedByCancel = false;
            AddDeviceByClick(form, 922, [&](QWidget* d) {
                auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
                Type(p2p.edName, "Porch");
                Type(p2p.edDnsID, k.uid);
                Type(p2p.edAuthPwd, "cam-pw");
                QPointer<QWidget> dlg(d);
                w->cloud->ClearRequestLog();
                QTimer::singleShot(0, d, [&, dlg] {
                    auto* wait = dlg ? dlg->findChild<QLabel*>("lblWait") : nullptr;
                    // The request has reached the service, which holds it.
                    (void)QTest::qWaitFor([&] {
                        for (const std::string& r : w->cloud->RequestLog())
                            if (r.find("/addDevs/") != std::string::npos) return wait && wait->isVisible();
                        return false;
                    }, 10000);
                    if (!dlg) return;
                    waitText = wait ? wait->text().toStdString() : "";
                    cancelOn = p2p.btnCancel->isEnabled();
                    if (k.cancel) kvtest::Click(p2p.btnCancel);
                });
                Click(p2p.btnOK);
                if (k.cancel) {
                    closedByCancel = !d->isVisible();
                    return;
                }
                EXPECT_TRUE(d->isVisible()) << "open after the time-out";
                ASSERT_EQ(Boxes(w).size(), 1u);
                EXPECT_NE(Boxes(w)[0].find(GetResString("IDS_ERR_UNKNOW") + "[-2]"), std::string::npos)
                    << "the service could not be reached: " << Boxes(w)[0];
                ASSERT_TRUE(QTest::qWaitFor([&] { return !w->cloud->DeviceIds(acc).empty(); }, 30000))
                    << "the service takes the device late";
                w->desktop.Clear();
                Click(p2p.btnOK);   // the user's next try
            });
            EXPECT_EQ(waitText, GetResString("IDS_ADDDEV_WAIT")) << "the dialog says what it waits for";
            EXPECT_TRUE(cancelOn) << "Cancel can end the wait";
            if (k.cancel) {
                EXPECT_TRUE(closedByCancel) << "Cancel closed the dialog";
                EXPECT_TRUE(form.Devices().empty()) << "a cancelled add adds nothing here";
                ASSERT_TRUE(QTest::qWaitFor([&] { return !w->cloud->DeviceIds(acc).empty(); }, 30000))
                    << "the service takes the device late";
                AddP2PCamera(form, k.uid, "Porch");   // the user's next try
            }
            EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
            ASSERT_EQ(form.Devices().size(), 1u) << "added once";
            EXPECT_EQ(form.Devices()[0]->GetName(), "Porch");
            EXPECT_EQ(w->cloud->DeviceIds(acc), std::vector<std::string>{k.uid}) << "in the account once";
        });
        w->cloud->ResetHooks();
        Start([&](TfrmMain& again) { EXPECT_EQ(again.Devices().size(), 1u) << "one device after signing in again"; });
    }
}

// An add the account refuses, then cancelled: the device that never joined the tree leaves
// nothing in the log viewer and no line in any log.
TEST_F(DlgTest, ARefusedAddLeavesNoDeviceInTheLog) {
    const std::string uid = "KVDLGPHANTOM01";
    AddCamera(uid);
    Start([&](TfrmMain& form) {
        const std::vector<std::string> rows = LogViewerRows(form);
        const std::map<std::string, std::string> logs = DeviceLogs();
        w->cloud->AddHook("addDevs", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 15, -1});
        AddRefusedByClick(form, uid);
        w->cloud->ResetHooks();
        EXPECT_EQ(Boxes(w).size(), 1u) << "the refusal";
        EXPECT_TRUE(form.Devices().empty());
        EXPECT_EQ(DeviceLogs(), logs) << "no event of its own in any device's log";
        EXPECT_EQ(LogViewerRows(form), rows) << "no row of its own in the log viewer";
    });
}

// The service answers an add, a delete or a change of a camera in the account with a code of
// its own that has no text here: the box says the service refused it, never that the service
// could not be reached, and the tree keeps what it had.
TEST_F(DlgTest, AnAccountChangeTheServiceRefusesWithACodeOfItsOwnSaysItRefused) {
    const std::string uid = "KVDLGREFUSED01", porch = "KVDLGREFUSED02";
    AddCamera(uid);
    AddCamera(porch);
    w->cloud->AddDevice(account, porch, "Porch", "admin", "cam-pw");
    Start([&](TfrmMain& form) {
        ASSERT_TRUE(kvtest::TreeNode(form.TreeView, "Porch"));
        struct Case {
            const char* what;
            const char* op;
            std::function<void()> act;
        } const cases[] = {
            {"add", "addDevs",
             [&] { AddRefusedByClick(form, uid); }},
            {"delete", "deleteDevs",
             [&] {
                 w->desktop.QueueMessageBoxAnswer(kv::IDYES);
                 ASSERT_TRUE(kvtest::ClickItem(
                     kvtest::RightClickTree(form.TreeView, kvtest::TreeNode(form.TreeView, "Porch")), form.mnuDev_Del2));
             }},
            {"rename", "updateDevs",
             [&] {
                 OpenSettingsByClick(form, kvtest::TreeNode(form.TreeView, "Porch"), [&](QWidget* d) {
                     auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
                     Type(p2p.edName, "Back porch");
                     Click(p2p.btnOK);
                     EXPECT_TRUE(p2p.isVisible()) << "refused: still open";
                     Click(p2p.btnCancel);
                 });
             }},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.what);
            w->desktop.Clear();
            w->cloud->AddHook(k.op, cloudsim::Hook{cloudsim::Hook::ErrCode, "", 17, -1});
            k.act();
            w->cloud->ResetHooks();
            const std::vector<std::string> boxes = Boxes(w);
            ASSERT_FALSE(boxes.empty()) << "the refusal";
            const std::string& refusal = boxes.back();
            EXPECT_NE(refusal.find(GetResString("IDS_SERVER_REFUSED") + "[17]"), std::string::npos) << refusal;
            EXPECT_EQ(refusal.find(GetResString("IDS_ERR_UNKNOW")), std::string::npos) << refusal;
            ASSERT_EQ(form.Devices().size(), 1u) << "nothing added or deleted";
            EXPECT_EQ(form.Devices()[0]->GetName(), "Porch") << "nor renamed";
            EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{porch});
        }
    });
}

// A camera added by its address, renamed and given a new password in its settings: the account
// learns both, so the next sign-in (a change of account and back, a restart) keeps them.
TEST_F(DlgTest, ANewNameAndPasswordOfACameraAddedByItsAddressOutliveSignIns) {
    camsim::MjpegCamera cam;
    camsim::MjpegCameraConfig c;
    c.password = "secret";
    ASSERT_TRUE(cam.Start(c));
    const std::string other = AddOtherAccount();
    auto expectKept = [&](TfrmMain& form, const char* when) {
        EXPECT_FALSE(form.FindDevByName("Driveway")) << when;
        auto dev = form.FindDevByName("Back gate");
        ASSERT_TRUE(dev) << when;
        EXPECT_EQ(dev->GetPwd(), "n3w-secret") << when;
        TDevRow row;
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row)) << when;
        EXPECT_EQ(row.name, "Back gate") << when;
        EXPECT_EQ(TAuthData::DecryptPwd(row.pwd), "n3w-secret") << when;
        EXPECT_EQ(row.devtype, 904) << when;
    };
    Start([&](TfrmMain& form) {
        AddDeviceByClick(form, 904, [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(*d);
            Type(dlg.edName, "Driveway");
            Type(dlg.edDnsID, cam.Address());
            Type(dlg.edAccount, "admin");
            Type(dlg.edAuthPwd, "secret");
            Pick(dlg.cmbTCPMode, 0);
            Click(dlg.btnOK);
        });
        ASSERT_TRUE(kvtest::TreeNode(form.TreeView, "Driveway"));
        w->cloud->ClearRequestLog();
        OpenSettingsByClick(form, kvtest::TreeNode(form.TreeView, "Driveway"), [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(*d);
            Type(dlg.edName, "Back gate");
            Type(dlg.edAuthPwd, "n3w-secret");
            Click(dlg.btnOK);
            EXPECT_FALSE(dlg.isVisible());
        });
        EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
        const auto log = w->cloud->RequestLog();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& r) { return r.find("/updateDevs/") != std::string::npos; }), 1)
            << "the account is told once";
        expectKept(form, "after the dialog");
        SignInAs(form, other);
        EXPECT_FALSE(form.FindDevByName("Back gate")) << "the other account's list";
        SignInAs(form, account);
        expectKept(form, "after a change of account and back");
    });
    Start([&](TfrmMain& again) { expectKept(again, "after a restart"); });
}

// A camera two accounts list runs each account's own settings under its sign-in: the account that
// adds a camera another account of this computer has keeps its own row, and each change of account
// brings back the signing-in account's row and keeps the other's aside for it.
TEST_F(DlgTest, EachAccountOfACameraBothListRunsItsOwnSettings) {
    const std::string id = "KVDLGBOTH00001";
    AddCamera(id);
    w->cloud->AddDevice(account, id, "Porch", "admin", "cam-pw");
    const std::string other = AddOtherAccount();
    // Where the camera's alarms would mail to: the device's file and its row, as the program wrote them.
    auto expectMailsTo = [&](TfrmMain& form, const char* name, const std::string& recipient, const char* when) {
        ASSERT_EQ(form.Devices().size(), 1u) << when;
        auto dev = form.FindDevByName(name);
        ASSERT_TRUE(dev) << when;
        kv::IniFile ini(dev->GetIniFileName());
        EXPECT_EQ(ini.ReadString("AO_Email", "Email", ""), recipient) << when;
        TDevRow row;
        ASSERT_TRUE(GAuthData->GetDevRow(dev->GetID(), row)) << when;
        EXPECT_EQ(row.username, id) << when;
        EXPECT_NE(row.Options.find("Email=" + recipient), std::string::npos) << when << ": " << row.Options;
        const std::string stranger = recipient == "a@example.com" ? "b@example.com" : "a@example.com";
        EXPECT_EQ(row.Options.find("Email=" + stranger), std::string::npos) << when << ": the other account's recipient";
    };
    Start([&](TfrmMain& form) {
        AddMailAlarmEntry(form, "Porch", "mail-a.example.com", "a@example.com");
        expectMailsTo(form, "Porch", "a@example.com", "the first account");

        SignInAs(form, other);
        ASSERT_TRUE(form.Devices().empty()) << "the other account lists nothing yet";
        AddP2PCamera(form, id, "Porch B");
        ASSERT_EQ(form.Devices().size(), 1u);
        ASSERT_TRUE(form.FindDevByName("Porch B"));
        EXPECT_EQ(w->cloud->DeviceIds(other), std::vector<std::string>{id});
        AddMailAlarmEntry(form, "Porch B", "mail-b.example.com", "b@example.com");
        expectMailsTo(form, "Porch B", "b@example.com", "the second account");

        for (int round = 0; round < 2; ++round) {
            SignInAs(form, account);
            expectMailsTo(form, "Porch", "a@example.com", "back to the first account");
            SignInAs(form, other);
            expectMailsTo(form, "Porch B", "b@example.com", "back to the second account");
        }
    });
}

namespace {

// The devices the window runs, by name, sorted.
std::vector<std::string> Running(TfrmMain& form) {
    std::vector<std::string> names;
    for (const auto& dev : form.Devices()) names.push_back(dev->GetName());
    std::sort(names.begin(), names.end());
    return names;
}

// How often the account service was asked for a device list since its log was cleared.
long ListFetches(e2e::World* w) {
    const auto log = w->cloud->RequestLog();
    return std::count_if(log.begin(), log.end(), [](const std::string& r) { return r.find("/getDevsList/") != std::string::npos; });
}

// Where the camera's alarms mail to, as its settings file holds it.
std::string MailsTo(TfrmMain& form, const char* name) {
    auto dev = form.FindDevByName(name);
    if (!dev) return "(not running)";
    return kv::IniFile(dev->GetIniFileName()).ReadString("AO_Email", "Email", "");
}

}  // namespace

// Change Account fetches the signed-in account's list once, in its dialog: the service refusing a
// list after that changes nothing, and the window runs the new account's devices alone. A sign-in
// whose own list is refused, the dialog then left, leaves that account signed in: none of the
// previous account's devices runs on under it (its alarms would mail the previous account's
// recipients, Delete would ask the new account to delete them), the user is told, and the next
// sign-in that reads a list brings each account's devices back with their own settings.
TEST_F(DlgTest, ChangeAccountRunsOnlyTheSignedInAccountsDevicesWhenAListIsRefused) {
    const std::string porch = "KVDLGONCE00001", shed = "KVDLGONCE00002";
    AddCamera(porch);
    AddCamera(shed);
    w->cloud->AddDevice(account, porch, "Porch", "admin", "cam-pw");
    const std::string other = AddOtherAccount();
    w->cloud->AddDevice(other, shed, "Shed", "admin", "cam-pw");
    const std::vector<std::string> porchOnly{"Porch"}, shedOnly{"Shed"};
    Start([&](TfrmMain& form) {
        AddMailAlarmEntry(form, "Porch", "mail-a.example.com", "a@example.com");
        ASSERT_EQ(Running(form), porchOnly);

        // The list refused once the dialog has read it.
        w->desktop.Clear();
        w->cloud->ClearRequestLog();
        w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::Pass, "", 0, 1});
        w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 23, 1});
        SignInAs(form, other);
        w->cloud->ResetHooks();
        EXPECT_EQ(ListFetches(w), 1) << "one fetch of the list";
        EXPECT_EQ(Running(form), shedOnly);
        EXPECT_TRUE(kvtest::TreeNode(form.TreeView, "Shed"));
        EXPECT_FALSE(kvtest::TreeNode(form.TreeView, "Porch"));
        EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
        EXPECT_TRUE(kv::SameTextNoCase(GAuthData->GetOptionStr("devsaccount", ""), other));

        SignInAs(form, account);
        ASSERT_EQ(Running(form), porchOnly);
        EXPECT_EQ(MailsTo(form, "Porch"), "a@example.com");

        // The list refused at the dialog's own fetch: from that sign-in on none of the previous
        // account's devices runs (its alarms would mail its recipients under the new sign-in),
        // while the dialog shows the refusal and whatever the user does next in it.
        struct Next {
            const char* how;
            std::string signsInAs;            // in the dialog still open; empty: Cancel
            std::vector<std::string> runs;    // once the dialog is gone
            std::string devsAccount;
        } const nexts[] = {
            {"Cancel", "", {}, other},
            {"the same account again, its list read", other, shedOnly, other},
            {"the previous account again, its list read", account, porchOnly, account},
        };
        for (const Next& n : nexts) {
            SCOPED_TRACE(n.how);
            if (Running(form) != porchOnly) SignInAs(form, account);
            ASSERT_EQ(Running(form), porchOnly);
            w->desktop.Clear();
            w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 23, 1});
            bool stayed = false;
            std::string info;
            std::vector<std::string> whileShown{"(not read)"};
            EXPECT_EQ(OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                                  [&](QWidget* d) {
                                      kvtest::SignInAs(d, other.c_str(), ("pw-" + other).c_str());
                                      stayed = d->isVisible();
                                      if (auto* info_ = d->findChild<QLabel*>("lblInfo")) info = info_->text().toStdString();
                                      whileShown = Running(form);
                                      if (n.signsInAs.empty()) Click(d->findChild<QPushButton*>("btnCancel"));
                                      else kvtest::SignInAs(d, n.signsInAs.c_str(), ("pw-" + n.signsInAs).c_str());
                                  }),
                      "frmTavikLogin");
            w->cloud->ResetHooks();
            EXPECT_TRUE(stayed) << "the dialog waits for another try";
            EXPECT_EQ(info, GetResString("IDS_TAVIKLOADDEVLIST_FAIL"));
            EXPECT_TRUE(whileShown.empty()) << "the previous account's devices run on under the new sign-in: " << whileShown[0];
            ASSERT_TRUE(GTavik);
            EXPECT_EQ(GTavik->LoginName(), n.signsInAs.empty() ? other : n.signsInAs) << "signed in all the same";
            EXPECT_EQ(Running(form), n.runs);
            EXPECT_EQ(kvtest::TreeNode(form.TreeView, "Porch") != nullptr, n.runs == porchOnly);
            const std::vector<std::string> told{GetResString("IDS_TAVIKLOADDEVLIST_FAIL")};
            EXPECT_EQ(Boxes(w), n.signsInAs.empty() ? told : std::vector<std::string>{}) << "the user is told once he leaves";
            EXPECT_TRUE(kv::SameTextNoCase(GAuthData->GetOptionStr("devsaccount", ""), n.devsAccount));
            if (n.runs == porchOnly) {
                EXPECT_EQ(MailsTo(form, "Porch"), "a@example.com") << "its settings kept aside for it";
            }
        }

        // Lists that are read again bring each account's own devices back.
        SignInAs(form, other);
        EXPECT_EQ(Running(form), shedOnly);
        SignInAs(form, account);
        EXPECT_EQ(Running(form), porchOnly);
        EXPECT_EQ(MailsTo(form, "Porch"), "a@example.com") << "its settings kept aside for it";
    });
}

namespace {

// Change Account to Account, whose list the service refuses at the dialog's fetch; the user leaves
// the dialog.
void SignInListRefused(e2e::World* w, TfrmMain& form, const std::string& Account) {
    w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 23, 1});
    EXPECT_EQ(OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                          [&](QWidget* d) {
                              kvtest::SignInAs(d, Account.c_str(), ("pw-" + Account).c_str());
                              Click(d->findChild<QPushButton*>("btnCancel"));
                          }),
              "frmTavikLogin");
    w->cloud->ResetHooks();
    ASSERT_TRUE(GTavik);
    EXPECT_EQ(GTavik->LoginName(), Account);
    EXPECT_TRUE(form.Devices().empty());
}

}  // namespace

// An account's kept row of a camera (its name, alarm schedule, alarm entries and recipients) goes
// only by that account's own Delete. Every other way the device table is written keeps it: a
// change of account whose list is read, one whose list is refused and left, the camera added
// again then (the account service answering that its account holds it, or registering it anew),
// and a restart; adding the camera brings the row back, and it stays its account's.
TEST_F(DlgTest, AnAccountsKeptRowGoesOnlyByItsOwnDelete) {
    const std::string porch = "KVDLGKEPT00001", shed = "KVDLGKEPT00002";
    AddCamera(porch);
    AddCamera(shed);
    w->cloud->AddDevice(account, porch, "Porch", "admin", "cam-pw");
    const std::string other = AddOtherAccount();
    w->cloud->AddDevice(other, shed, "Shed", "admin", "cam-pw");
    const std::vector<std::string> porchOnly{"Porch"}, shedOnly{"Shed"};
    std::string shedId;
    // The other account runs its own row of the shed, with its recipients.
    auto expectShedKept = [&](TfrmMain& form, const std::string& when) {
        EXPECT_EQ(Running(form), shedOnly) << when;
        EXPECT_EQ(MailsTo(form, "Shed"), "b@example.com") << when;
        auto dev = form.FindDevByName("Shed");
        EXPECT_EQ(dev ? dev->GetID() : std::string("(none)"), shedId) << when;
    };
    // Change Account to the first account and back: each runs its own row.
    auto thereAndBack = [&](TfrmMain& form, const std::string& when) {
        SignInAs(form, account);
        EXPECT_EQ(Running(form), porchOnly) << when;
        EXPECT_EQ(MailsTo(form, "Porch"), "a@example.com") << when;
        SignInAs(form, other);
        expectShedKept(form, when + ", then to the first account and back");
    };
    Start([&](TfrmMain& form) {
        AddMailAlarmEntry(form, "Porch", "mail-a.example.com", "a@example.com");
        SignInAs(form, other);
        ASSERT_TRUE(form.FindDevByName("Shed"));
        shedId = form.FindDevByName("Shed")->GetID();
        AddMailAlarmEntry(form, "Shed", "mail-b.example.com", "b@example.com");

        struct Path {
            const char* how;
            std::function<void()> write;
        } const paths[] = {
            {"Change Account, the list read", [&] { SignInAs(form, account); SignInAs(form, other); }},
            {"a refused list left, then the camera added (its account holds it)",
             [&] {
                 SignInAs(form, account);
                 SignInListRefused(w, form, other);
                 AddP2PCamera(form, shed, "Shed");
             }},
            {"a refused list left, then the camera added anew (deleted from its account elsewhere)",
             [&] {
                 SignInAs(form, account);
                 ASSERT_TRUE(w->cloud->RemoveDevice(other, shed));
                 SignInListRefused(w, form, other);
                 AddP2PCamera(form, shed, "Shed");
                 EXPECT_EQ(w->cloud->DeviceIds(other), std::vector<std::string>{shed}) << "registered again";
             }},
        };
        for (const Path& p : paths) {
            SCOPED_TRACE(p.how);
            p.write();
            expectShedKept(form, p.how);
            thereAndBack(form, p.how);
        }
    });
    Start([&](TfrmMain& form) {
        // The program starts signed in to the account signed in last, its list read at the start.
        ASSERT_TRUE(GTavik);
        EXPECT_EQ(GTavik->LoginName(), other);
        expectShedKept(form, "after a restart");
        thereAndBack(form, "after a restart");

        // The account's own Delete: its row goes, the other account's stays.
        w->desktop.QueueMessageBoxAnswer(kv::IDYES);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form.TreeView, kvtest::TreeNode(form.TreeView, "Shed")),
                                      form.mnuDev_Del2));
        ASSERT_TRUE(form.Devices().empty()) << "deleted";
        SignInAs(form, account);
        EXPECT_EQ(Running(form), porchOnly);
        EXPECT_EQ(MailsTo(form, "Porch"), "a@example.com");
        SignInAs(form, other);
        EXPECT_TRUE(form.Devices().empty());
        AddP2PCamera(form, shed, "Shed");
        ASSERT_EQ(Running(form), shedOnly);
        EXPECT_NE(form.FindDevByName("Shed")->GetID(), shedId) << "a deleted row stays deleted";
        EXPECT_EQ(MailsTo(form, "Shed"), "");
    });
}

// A device table from before its account was kept holds the row of one account, and only what
// set.db stores tells whose: the automatic sign-in stored (its list filled the table at each
// start), or the one account ever named here. Names merely remembered for the sign-in box, in
// whatever order, tell nothing: the row then goes to no account. The first account, which lists
// the camera too, signs in at the start and never gets the other account's row (its alarm
// recipients); the other gets it back at its own sign-in only where the file names it.
TEST_F(DlgTest, ARowFromBeforeAccountsWereKeptGoesOnlyToTheAccountTheFileNamesForIt) {
    const std::string id = "KVDLGUPGRD0001";
    AddCamera(id);
    w->cloud->AddDevice(account, id, "Porch", "admin", "cam-pw");
    const std::string other = AddOtherAccount();
    w->cloud->AddDevice(other, id, "Porch B", "admin", "cam-pw");
    struct Case {
        const char* how;
        bool otherSignsInAutomatically;      // its list refused at the start
        std::vector<std::string> remembered;  // [PlatformAcc], in file order
        bool otherGetsItsRow;
    } const cases[] = {
        {"the other account's automatic sign-in stored", true, {}, true},
        {"no automatic sign-in, the first account remembered first", false, {account, other}, false},
        {"no automatic sign-in, the other account remembered first", false, {other, account}, false},
        {"no automatic sign-in, the other account alone remembered", false, {other}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        {
            // The table no account's, as a file from before the account was kept.
            TAuthData auth(w->dir + "set.db", 0);
            for (const TDevRow& r : auth.GetDevRows()) auth.DeleteDevRow(r.ID);
            auth.Db().Exec("DELETE FROM KeptDevs");
            ASSERT_TRUE(auth.SetOptionStr("devsaccount", ""));
            TDevRow row;
            row.ID = "porch_b";
            row.name = "Porch B";
            row.devtype = 922;
            row.username = id;
            row.acc = "admin";
            row.pwd = TAuthData::EncryptPwd("cam-pw");
            row.Options = "[AO_Email]\nEmail=b@example.com\n";
            ASSERT_TRUE(auth.AppendDevRow(row));
            auth.SetOptionStr("autologinid", c.otherSignsInAutomatically ? other : "");
            auth.SetOptionStr("autologinpwd", c.otherSignsInAutomatically ? TAuthData::EncryptPwd("pw-" + other) : "");
        }
        {
            kv::IniFile options(w->dir + "Option.ini");
            options.EraseSection("PlatformAcc");
            for (const std::string& n : c.remembered) ASSERT_TRUE(options.WriteString("PlatformAcc", n, ""));
        }
        if (c.otherSignsInAutomatically)
            w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 23, 1});
        // The start-up dialog: the user signs in to the first account.
        std::optional<kvtest::ModalAnswerer> startup(std::in_place, [&](QDialog& d) {
            kvtest::SignInAs(&d, account.c_str(), ("pw-" + account).c_str());
        });
        Start([&](TfrmMain& form) {
            const int answered = startup->Opened();
            startup.reset();
            w->cloud->ResetHooks();
            ASSERT_EQ(answered, 1) << "the start-up dialog";
            ASSERT_TRUE(GTavik);
            ASSERT_EQ(GTavik->LoginName(), account);
            auto dev = form.FindDevByName("Porch");
            ASSERT_TRUE(dev);
            EXPECT_NE(dev->GetID(), "porch_b") << "a row of its own";
            EXPECT_EQ(MailsTo(form, "Porch"), "") << "none of the other account's recipients";

            SignInAs(form, other);
            dev = form.FindDevByName("Porch B");
            ASSERT_TRUE(dev);
            EXPECT_EQ(dev->GetID() == "porch_b", c.otherGetsItsRow);
            EXPECT_EQ(MailsTo(form, "Porch B"), c.otherGetsItsRow ? "b@example.com" : "");
            SignInAs(form, account);
            EXPECT_EQ(MailsTo(form, "Porch"), "") << "back to the first account";
        });
        w->cloud->ResetHooks();
    }
}
