// End to end, the program as a new user meets it, in English and in Chinese: the program starts
// by its entry against cloudsim, camsim and an SMTP server (aiosmtpd), all on 127.0.0.1. The user
// signs up, adds a camera, gives it an alarm that records and mails its pictures, raises the alarm
// at the camera, finds the alarm's recording and plays it, opens every form of the "More" menu and
// the options, reads the day's events in the log viewer, and finds the camera under its name after
// signing in again. Every step goes through the real widgets; each is named in its failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "app/app.h"
#include "app/frm_log_mgr.h"
#include "app/frm_main.h"
#include "core/lang.h"
#include "devices/remote_dev_base.h"
#include "media/frm_mgr_base.h"
#include "media/frm_mgr_item.h"
#include "media/frm_video_view.h"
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

// The pictures a mail carries as a mail reader finds them (Python's e-mail parser): each JPEG
// part of the mail file written beside it, then decoded.
std::vector<QImage> MailPictures(const std::string& eml) {
    // The script is written beside the mail file; for each JPEG part of the mail, in the order the
    // parser walks them, it saves the decoded payload as "<eml>.<n>.jpg" and prints that file's
    // name on its own line.
    const std::string script = eml + ".parts.py";
    kv::WriteFileAtomic(script,
                        "import email, sys\n"
                        "mail = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                        "for n, part in enumerate(p for p in mail.walk() if p.get_content_type() == 'image/jpeg'):\n"
                        "    name = '%s.%d.jpg' % (sys.argv[1], n)\n"
                        "    open(name, 'wb').write(part.get_payload(decode=True) or b'')\n"
                        "    print(name)\n");
    std::string out;
    std::vector<QImage> pictures;
    // When python3 fails or exits non-zero, the vector comes back empty, so the caller's
    // two-picture check fails instead of this helper asserting; both paths are single-quoted for
    // the shell.
    if (Run("/usr/bin/python3 '" + script + "' '" + eml + "'", &out) != 0) return pictures;
    // Each full line of the script's output is one picture file. For example,
    // "m.eml.0.jpg\nm.eml.1.jpg\n" yields two images, and text after the last newline is ignored.
    // A file that does not decode as JPG becomes a null QImage, whose size fails the caller's 640
    // x 368 check.
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        pictures.emplace_back(QString::fromStdString(out.substr(at, nl - at)), "JPG");
    return pictures;
}

}  // namespace

TEST(EndToEndUserStory, ANewUserFromSigningUpToTheDaysLog) {
    // The whole story runs once per language. Each pass builds its own World, so the temp folder,
    // both simulators and the program's globals start fresh; `lang` only reaches the program
    // through the edition file's "Lan" key.
    for (const char* lang : {"en", "cn"}) {
        SCOPED_TRACE(std::string("language ") + lang);
        // The World is destroyed at the end of each pass, and its destructor resets the login
        // gate, language cache and global settings before the next language starts.
        e2e::World w;
        ASSERT_NO_FATAL_FAILURE(w.Start());
        // The same ID is typed into the add dialog in step 2 and used to raise motion in step 4;
        // camsim only knows it after AddCamera.
        const std::string camera = "KVE2ESTORY0001";
        ASSERT_NO_FATAL_FAILURE(w.AddCamera(camera));
        kv::EnsureDir(w.dir + "mail/");
        PeerProcess mail;
        // The SMTP peer stores each received mail in mail/, and step 4 waits for the first one as
        // mail/1.eml. Its port is typed into the alarm's mail options in step 3.
        ASSERT_TRUE(mail.Start("smtp_peer.py", {"plain", w.dir + "mail/"})) << "aiosmtpd (python3-aiosmtpd)";
        // A new computer: no account stored, the program's language chosen by its edition.
        kv::WriteEditionFile(w.dir + "oemopt.dat", {{"Lan", lang},
                                                    {"title", "Korvelin2"},
                                                    {"webservice", "127.0.0.1:" + std::to_string(w.cloud->Port())},
                                                    {"P2PServer", w.cams.Address()}});
        // Option.ini is written here instead of through World::WriteSettings, so no automatic
        // login is stored in set.db and the program has to show its login dialog.
        kv::WriteFileAtomic(w.dir + "Option.ini", "[Global]\ncheckupate=0\n[DataFolder]\n1=" + w.data + "\n");
        // This has to follow the two file writes, because it opens Option.ini and loads the global
        // settings from it. It also installs TavikStartupLogin as the login gate that step 1
        // answers.
        w.LoadProgramSettings();

        TAppOptions options;
        options.appDir = w.dir;
        options.exeName = "Korvelin2";
        // Only drive sets this, so after RunApplication returns it tells whether the main window
        // ever showed.
        bool drove = false;
        // A failed ASSERT inside drive, or inside one of its window handlers, returns only from
        // that lambda, which ends the story early; onMainWindowShown still closes the window
        // afterwards.
        auto drive = [&](TfrmMain& f) {
            drove = true;
            {
                SCOPED_TRACE("step 2: add the camera by its ID from the empty tree's big button");
                ASSERT_TRUE(f.plDevManager->isVisible()) << "the empty tree offers adding";
                ASSERT_TRUE(Shown(f.spbAddDev));
                // The handlers answer the windows in the order they open, and the call returns the
                // object names of those windows, which are checked just below.
                const auto forms = OpensWindowsInTurn([&] { Click(f.spbAddDev); }, {
                    [&](QWidget* d) {
                        // The P2P camera among the types.
                        QRadioButton* p2p = nullptr;
                        // If several type captions contain "P2P", the last one found is the one
                        // clicked.
                        for (QRadioButton* rb : d->findChildren<QRadioButton*>())
                            if (rb->text().contains("P2P")) p2p = rb;
                        ASSERT_NE(p2p, nullptr) << "the P2P camera type";
                        Click(p2p);
                        Click(Child<QPushButton>(d, "btnOK"));
                    },
                    [&](QWidget* s) {
                        Type(Child<QLineEdit>(s, "edName"), "Porch");
                        // The ID and the password "cam-pw" match the camera that World::AddCamera
                        // gave camsim.
                        Type(Child<QLineEdit>(s, "edDnsID"), camera);
                        Type(Child<QLineEdit>(s, "edAuthPwd"), "cam-pw");
                        Click(Child<QPushButton>(s, "btnOK"));
                    },
                });
                EXPECT_EQ(forms, (std::vector<std::string>{"frmSelectDevType", "frmRemote_DevSet_P2P"}));
                ASSERT_NE(TreeNode(f.TreeView, "Porch"), nullptr) << "the camera joined the tree under its name";
                // The account "newbie" exists only because of the sign-up in step 1; adding the
                // camera must also register it with cloudsim.
                EXPECT_EQ(w.cloud->DeviceIds("newbie"), std::vector<std::string>{camera}) << "and the account";
            }
            // The node and device are looked up again outside the step's scope. The ASSERT below
            // ends the story if either is missing, since every later step needs both.
            QTreeWidgetItem* porch = TreeNode(f.TreeView, "Porch");
            auto dev = f.FindDevByName("Porch");
            ASSERT_TRUE(porch && dev);
            {
                SCOPED_TRACE("step 3: an alarm on motion that records and mails, in the camera's settings");
                QMenu* menu = RightClickTree(f.TreeView, porch);
                ASSERT_NE(menu, nullptr);
                const std::string dlg = OpensWindow([&] { ClickItem(menu, f.mnuDev_Set); }, [&](QWidget* s) {
                    ClickTab(Child<QTabWidget>(s, "PageControl1"), Child<QWidget>(s, "tbAlarm"));
                    SetChecked(Child<QCheckBox>(s, "chkAlarmEnable"), true);
                    auto* add = s->findChild<QPushButton*>("btnAlarmAdd");
                    // findChild is used here instead of Child so that a missing button fails with
                    // this specific message.
                    ASSERT_NE(add, nullptr) << "the P2P dialog offers no button to add an alarm schedule entry";
                    const std::string entry = OpensWindow([&] { Click(add); }, [&](QWidget* e) {
                        Click(Child<QLabel>(e, "lblSelWeek"));
                        SetChecked(Child<QCheckBox>(e, "chkMD"), true);
                        // The alarm's duration is set to 6; step 4 waits for the alarm to end
                        // after it before looking for the recording.
                        TypeNumber(Child<QSpinBox>(e, "edAlarmTime"), 6);
                        auto* actions = Child<QListWidget>(e, "CheckListBox1");
                        ASSERT_NE(actions, nullptr);
                        // Records, keeps pictures and mails them: the mail's attachments are the alarm's pictures.
                        bool mailSet = false, recordSet = false, picturesSet = false;
                        // Each action row is clicked so that its options panel shows. Only a row
                        // whose visible panel is one of the three named ones gets checked; the
                        // others are left unchecked. If two panels are visible at once, the last
                        // name in the list wins.
                        for (int i = 0; i < actions->count(); ++i) {
                            ClickRow(actions, actions->item(i));
                            QWidget* panel = nullptr;
                            for (const char* name : {"frmAlarmOption_Email", "frmAlarmOption_SaveVideo", "frmAlarmOption_SavePic"})
                                if (auto* p = e->findChild<QWidget*>(name); p && p->isVisible()) panel = p;
                            if (!panel) continue;
                            SetRowChecked(actions, actions->item(i), true);
                            if (panel->objectName() == "frmAlarmOption_SaveVideo") {
                                recordSet = true;
                                continue;
                            }
                            if (panel->objectName() == "frmAlarmOption_SavePic") {
                                picturesSet = true;
                                continue;
                            }
                            // The user's own mail server on this machine, plain and without a login.
                            Click(Child<QRadioButton>(panel, "rbSmtp_self"));
                            Type(Child<QLineEdit>(panel, "SMTPServer"), "127.0.0.1");
                            Type(Child<QLineEdit>(panel, "SMTPPort"), std::to_string(mail.Port()));
                            // Index 0 is taken as plain SMTP, matching the peer started in "plain"
                            // mode.
                            Choose(Child<QComboBox>(panel, "cmbSSL"), 0);
                            SetChecked(Child<QCheckBox>(panel, "chkNeedAuth"), false);
                            Type(Child<QLineEdit>(panel, "edSender"), "camera@example.com");
                            Type(Child<QLineEdit>(panel, "edEmail"), "newbie@example.com");
                            auto* attach = Child<QComboBox>(panel, "cmbAttachment");
                            // The attachment choice is only checked, not changed; step 4 relies on
                            // it being the first two pictures when it expects exactly two
                            // attachments.
                            EXPECT_TRUE(attach && attach->currentText().toStdString() == GetResString("IDS_ATTACH_FIRSTTWO"))
                                << "the alarm's first pictures go with the mail";
                            mailSet = true;
                        }
                        EXPECT_TRUE(mailSet) << "the e-mail action";
                        EXPECT_TRUE(recordSet) << "the alarm recording action";
                        EXPECT_TRUE(picturesSet) << "the alarm pictures action";
                        Click(Child<QPushButton>(e, "btnOk"));
                    });
                    EXPECT_EQ(entry, "frmAlarmTime_Add2");
                    // Exactly one schedule entry must exist once the entry dialog has closed with
                    // OK.
                    EXPECT_EQ(Child<QTreeWidget>(s, "lvAlarmSch")->topLevelItemCount(), 1);
                    Click(Child<QPushButton>(s, "btnOK"));
                });
                EXPECT_EQ(dlg, "frmRemote_DevSet_P2P");
            }
            {
                SCOPED_TRACE("step 4: connect, raise motion at the camera, receive the mail");
                QMenu* menu = RightClickTree(f.TreeView, porch);
                ASSERT_NE(menu, nullptr);
                EXPECT_TRUE(ClickItem(menu, f.mnuDev_Connect));
                // The wait uses the bound World computes from the transport's deadlines plus the
                // measured key derivation, not a fixed time, so a slow machine does not fail here.
                ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsConnected(); }, w.CameraConnectBoundMs()))
                    << "the camera connects";
                ASSERT_TRUE(w.cams.AlarmMotion(camera));
                EXPECT_TRUE(QTest::qWaitFor([&] { return kv::FileExists(w.dir + "mail/1.eml"); }, 60000))
                    << "the alarm's mail reached the SMTP server";
                // The mail shows what the camera saw: its pictures, at the camera's size (640 x 368).
                const std::vector<QImage> pictures = MailPictures(w.dir + "mail/1.eml");
                EXPECT_EQ(pictures.size(), 2u) << "the mail carries the alarm's first two pictures";
                for (const QImage& p : pictures) EXPECT_EQ(p.size(), QSize(640, 368)) << "a picture of the camera";
                // The alarm ends after its duration; its recording is then complete.
                EXPECT_TRUE(QTest::qWaitFor([&] { return !dev->GetAlarmMgr() || !dev->GetAlarmMgr()->IsAlarming(); }, 60000));
            }
            {
                SCOPED_TRACE("step 5: find the alarm and play its recording");
                const std::string hist = OpensWindow([&] { Click(f.btnAlarmRec); }, [&](QWidget* h) {
                    auto* mgr = dynamic_cast<TfrmMgr_Base*>(h);
                    ASSERT_NE(mgr, nullptr);
                    Click(mgr->btnFind);
                    // After btnFind, the single alarm must appear as exactly one row, and column 1
                    // of that row holds the device name.
                    ASSERT_EQ(mgr->lvFile->topLevelItemCount(), 1) << "the one alarm is listed once";
                    QTreeWidgetItem* row = mgr->lvFile->topLevelItem(0);
                    EXPECT_EQ(row->text(1).toStdString(), "Porch") << "under the camera's name";
                    // A click on the centre of the row selects it the way a user would, which
                    // fills the item pane that mgr->Item() returns.
                    QTest::mouseClick(mgr->lvFile->viewport(), Qt::LeftButton, {},
                                      mgr->lvFile->visualItemRect(row).center());
                    TfrmMgr_Item* item = mgr->Item();
                    ASSERT_NE(item, nullptr);
                    // The alarm's files: its pictures and its recording, which the user chooses.
                    QTreeWidget* files = item->lvAlarmFiles;
                    QTreeWidgetItem* recording = nullptr;
                    bool pictures = false;
                    for (int i = 0; i < files->topLevelItemCount(); ++i) {
                        const QString name = files->topLevelItem(i)->text(0);
                        // If several .avi files are listed, the last one is the one played.
                        if (name.endsWith(".avi")) recording = files->topLevelItem(i);
                        pictures = pictures || name.endsWith(".jpg");
                    }
                    EXPECT_TRUE(pictures) << "the alarm's pictures are listed";
                    ASSERT_NE(recording, nullptr) << "the alarm's recording is listed";
                    QTest::mouseClick(files->viewport(), Qt::LeftButton, {}, files->visualItemRect(recording).center());
                    ASSERT_TRUE(QTest::qWaitFor([&] { return item->VideoView() && item->VideoView()->isVisible(); }, 10000))
                        << "the alarm's recording plays in the viewer";
                    CloseAsUser(h);
                });
                EXPECT_EQ(hist, "frmMgr_Alarm");
            }
            {
                SCOPED_TRACE("step 6: every form of the \"More\" menu and the options");
                // mnuChangeUser is skipped because it opens the login that step 8 drives.
                // pmpRegPopup runs before each visibility check, as when the user opens the menu,
                // and hidden actions are skipped.
                for (QAction* a : f.pmpReg->actions()) {
                    if (a->isSeparator() || a == f.mnuChangeUser) continue;
                    f.pmpRegPopup();
                    if (!a->isVisible()) continue;
                    // An empty name means no window opened, which the expectation below reports
                    // together with the action's object name.
                    const std::string opened = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, a); });
                    EXPECT_NE(opened, "") << a->objectName().toStdString() << " opens its form";
                }
                EXPECT_EQ(OpensWindow([&] { Click(f.btnOption); }), "frmOtherOption");
            }
            {
                SCOPED_TRACE("step 7: the day's events in the log viewer");
                const std::string viewer = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuLogMgr); }, [&](QWidget* v) {
                    auto* log = qobject_cast<TfrmLogMgr*>(v);
                    ASSERT_NE(log, nullptr);
                    std::vector<std::string> events;
                    // Clicking each row of ListView1 fills ListView2. Each event is that row's
                    // column 1 joined to the entry's column 3, for example "Porch: " followed by
                    // the resource text.
                    for (int i = 0; i < log->ListView1->topLevelItemCount(); ++i) {
                        QTreeWidgetItem* row = log->ListView1->topLevelItem(i);
                        QTest::mouseClick(log->ListView1->viewport(), Qt::LeftButton, {},
                                          log->ListView1->visualItemRect(row).center());
                        for (int j = 0; j < log->ListView2->topLevelItemCount(); ++j)
                            events.push_back(row->text(1).toStdString() + ": " + log->ListView2->topLevelItem(j)->text(3).toStdString());
                    }
                    // The wanted texts come from the resource strings of the current language, so
                    // the same check holds for both "en" and "cn".
                    for (const char* key : {"IDS_LOG_ADDDEV", "IDS_LOG_START", "IDS_LOG_ALARM"}) {
                        const std::string want = "Porch: " + GetResString(key);
                        EXPECT_NE(std::find(events.begin(), events.end(), want), events.end())
                            << want << " in " << ::testing::PrintToString(events);
                    }
                    CloseAsUser(v);
                });
                EXPECT_EQ(viewer, "frmLogMgr");
            }
            {
                SCOPED_TRACE("step 8: signed in again, the camera keeps the name the user gave it");
                // The user signs in again with the credentials from step 1. The tree has to be
                // refilled from the account's list, so the wait allows up to 30 s.
                const std::string login = OpensWindow([&] { ChooseFromButtonMenu(f.spbOthers, f.mnuChangeUser); },
                                                      [](QWidget* d) { SignInAs(d, "newbie", "newbie-pw1"); });
                EXPECT_EQ(login, "frmTavikLogin");
                EXPECT_TRUE(QTest::qWaitFor([&] { return TreeNode(f.TreeView, "Porch") != nullptr; }, 30000))
                    << "the account's list names the camera as the user did";
            }
        };

        // The window closes when the story ends, also on a step that failed.
        options.onMainWindowShown = [&](TfrmMain& f) {
            drive(f);
            // The window is closed only if it is still open, whether drive finished or stopped
            // early on a failure.
            if (!f.Closed()) f.close();
        };
        int rc = -1;
        // Step 1 runs inside the start: the login dialog shows before the main window.
        const std::string login = OpensWindow([&] { rc = RunApplication(*qApp, options); }, [&](QWidget* d) {
            SCOPED_TRACE("step 1: sign up in the login dialog, then sign in");
            const std::string reg = OpensWindow([&] { QTest::mouseClick(Child<QLabel>(d, "lblReg"), Qt::LeftButton); },
                                                [&](QWidget* r) {
                                                    Type(Child<QLineEdit>(r, "edAcc"), "newbie");
                                                    Type(Child<QLineEdit>(r, "edPwd"), "newbie-pw1");
                                                    Type(Child<QLineEdit>(r, "edPwd2"), "newbie-pw1");
                                                    Type(Child<QLineEdit>(r, "edEmail"), "newbie@example.com");
                                                    Click(Child<QPushButton>(r, "btnOK"));
                                                });
            EXPECT_EQ(reg, "frmTavikRegistry");
            // After sign-up, the login dialog's account box has to show the new account before
            // btnLogin is clicked.
            EXPECT_EQ(Child<QComboBox>(d, "cmbAcc")->currentText().toStdString(), "newbie");
            Click(Child<QPushButton>(d, "btnLogin"));
        }, 60000);
        EXPECT_EQ(login, "frmTavikLogin");
        EXPECT_TRUE(drove) << "the main window never showed";
        // The program has to exit with 0 after its main window is closed.
        EXPECT_EQ(rc, 0);
        // Every program thread must be joined within 30 s before the World is torn down and the
        // next language starts.
        EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
    }
}
