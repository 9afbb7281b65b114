// The settings dialogs as the operator reaches them from the main window: alarm schedule entries of
// a P2P camera that mail the camera's picture, the parameter page's choices surviving OK, the UID
// edit by edition, adding a camera by its address (and what the account then keeps), and the
// camera model's capabilities reaching the parameter page and the PTZ panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "support/restore.h"
#include "support/user_actions.h"
#include "alarms/ai_email.h"
#include "alarms/frm_alarm_time_add2.h"
#include "camsim/cgi_camera.h"
#include "camsim/mjpeg_camera.h"
#include "device_dialogs/p2p_link.h"
#include "device_dialogs/param_set_608.h"
#include "device_dialogs/param_set_628.h"
#include "device_dialogs/param_set_638.h"
#include "device_dialogs/param_set_925.h"
#include "device_dialogs/ptz_ctrl_panel.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "device_dialogs/remote_dev_set_p2p.h"
#include "devices/dev_func.h"
#include "devices/remote_dev_base.h"
#include "devices/remote_dev_ipx.h"
#include "dlg_world.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dlgtest;

namespace {

// Reads the whole file in binary mode into a string; a file that cannot be opened gives an empty
// string, so a search in it finds nothing instead of throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Collects the text of each message box the simulated desktop has recorded, in the order
// MessageBoxes returns them; an empty result is how the tests tell that no error was shown.
std::vector<std::string> Boxes(e2e::World* w) {
    std::vector<std::string> out;
    for (const auto& m : w->desktop.MessageBoxes()) out.push_back(m.text);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Alarm schedule entries of a P2P camera

TEST_F(DlgTest, P2PCameraAddedWithAnAlarmMailEntryMailsItsPictureWhenTheCameraAlarms) {
    // The same ID names the simulated camera and is typed as the dialog's UID, so the alarm raised
    // later comes from the camera the device talks to.
    const std::string id = "KVDLGMAIL00001";
    AddCamera(id);
    // The SMTP peer is given this directory with "plain" and writes what it receives under it; the
    // test later expects the files out + "1.eml" and out + "1.env".
    const std::string out = kvtest::MakeTempDir("dlg-smtp");
    kvtest::PeerProcess smtp;
    // The peer starts before the window so its port is known when it is typed into the mail panel.
    ASSERT_TRUE(smtp.Start("smtp_peer.py", {"plain", out}));
    Start([&](TfrmMain& form) {

        // The add and the modify dialogs are the same class, told apart by their title; the two
        // counters show that each branch ran once.
        int added = 0, modified = 0;
        auto entry = [&](QWidget* d) {
            auto* e = dynamic_cast<TfrmAlarmTime_Add2*>(d);
            ASSERT_TRUE(e);
            // Both rows are found by their resource text; a negative row fails the test before any
            // row is checked or unchecked.
            const int pics = ActionRow(e->CheckListBox1, "IDS_SAVEPIC"), mail = ActionRow(e->CheckListBox1, "IDS_EMAIL");
            ASSERT_GE(pics, 0);
            ASSERT_GE(mail, 0);
            // Modify branch: first checks that what the add branch chose is still there, then
            // changes only the duration, from 30 to 2, which the ini check below looks for.
            if (e->windowTitle().toStdString() == GetResString("IDS_ALARMTIME_MODIFY")) {
                ++modified;
                EXPECT_TRUE(e->chkMD->isChecked()) << "the entry as it was added";
                EXPECT_EQ(e->CheckListBox1->item(mail)->checkState(), Qt::Checked);
                // The add branch never types a duration, so 30 is the value the added entry kept.
                EXPECT_EQ(e->edAlarmTime->value(), 30);
                TypeNumber(e->edAlarmTime, 2);
                Click(e->btnOk);
                return;
            }
            // Add branch: every weekday, motion detection and the picture and mail actions, then
            // the mail options.
            ++added;
            for (QCheckBox* c : e->chkWeek) SetCheck(c, true);
            SetCheck(e->chkMD, true);
            CheckListRow(e->CheckListBox1, pics);
            CheckListRow(e->CheckListBox1, mail);
            // The mail panel sits inside plItem and is expected to be visible once the mail row is
            // checked.
            auto* panel = e->plItem->findChild<TfrmAlarmOption_Email*>();
            ASSERT_TRUE(panel && panel->isVisibleTo(e)) << "the mail options show beside the list";
            Click(panel->rbSmtp_self);
            Type(panel->SMTPServer, "127.0.0.1");
            Type(panel->SMTPPort, std::to_string(smtp.Port()));
            Pick(panel->cmbSSL, 0);
            SetCheck(panel->chkNeedAuth, false);
            Type(panel->edSender, "Alarm <alarm@example.com>");
            Type(panel->edEmail, "ops@example.com");
            Pick(panel->cmbAttachment, 1);   // every picture
            Click(e->btnOk);
        };
        // Type 922 opens the P2P settings dialog, which the static_cast relies on.
        AddDeviceByClick(form, 922, [&](QWidget* d) {
            auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
            Type(p2p.edName, "Porch");
            Type(p2p.edDnsID, id);
            Type(p2p.edAuthPwd, "cam-pw");
            // The Add button is checked only after the alarm tab is open and alarms are enabled.
            ClickTab(p2p.PageControl1, p2p.tbAlarm);
            Click(p2p.chkAlarmEnable);
            EXPECT_TRUE(p2p.btnAlarmAdd->isVisible() && p2p.btnAlarmAdd->isEnabled());
            // OpensWindow returns the object name of the window the click opened and hands that
            // window to entry.
            EXPECT_EQ(OpensWindow([&] { Click(p2p.btnAlarmAdd); }, entry), "frmAlarmTime_Add2");
            EXPECT_EQ(p2p.lvAlarmSch->topLevelItemCount(), 1) << "the entry is listed";
            // A row must be selected for Modify to act on it.
            ClickNode(p2p.lvAlarmSch, p2p.lvAlarmSch->topLevelItem(0));
            EXPECT_EQ(OpensWindow([&] { Click(p2p.btnAlarmModify); }, entry), "frmAlarmTime_Add2");
            Click(p2p.btnOK);
        });
        EXPECT_EQ(added, 1);
        EXPECT_EQ(modified, 1);
        ASSERT_EQ(form.Devices().size(), 1u);
        auto dev = form.Devices()[0];
        {
            // The block ends the IniFile's life before the cameras are connected.
            kv::IniFile ini(dev->GetIniFileName());
            // The whole schedule is one string; the part after its last '?' is the duration, so
            // "…?2" passes only after the modify changed 30 to 2.
            const std::string entry = ini.ReadString("Global", "AlarmTimeSec", "");
            EXPECT_NE(entry.find("A31A14"), std::string::npos) << entry;
            EXPECT_EQ(entry.substr(entry.rfind('?') + 1), "2") << "the modified duration: " << entry;
            // The port typed into the mail panel is kept in the AO_Email section of the device's
            // file.
            EXPECT_EQ(ini.ReadInteger("AO_Email", "Port", 0), smtp.Port());
        }

        // Three drawn frames show the camera is live before its alarm is raised, so the alarm
        // reaches a connected device.
        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no live picture";
        // The motion alarm is raised at the simulated camera, not in the program.
        ASSERT_TRUE(w->cams.AlarmMotion(id));
        // Waits for the peer's first message file; the envelope file beside it carries the
        // recipient.
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(out + "1.eml"); }, 60000)) << "no mail at the server";
        const std::string mail = ReadFile(out + "1.eml");
        // The attachment's file name in the message is how the test sees that the alarm picture
        // was sent.
        EXPECT_NE(mail.find("filename=\"001.jpg\""), std::string::npos) << "the alarm picture is attached";
        EXPECT_NE(ReadFile(out + "1.env").find("ops@example.com"), std::string::npos);
    });
}

// ---------------------------------------------------------------------------------------------
// The camera page's choices

namespace {

// Reads the 32-bit integer at off only when four bytes are there; a shorter buffer gives -1, so a
// parameter the camera has not yet stored fails the comparison. Example: a six-byte buffer with
// off 4 needs eight bytes and gives -1.
int I32(const std::vector<uint8_t>& b, size_t off) { return b.size() >= off + 4 ? kv::BlockI32(b, off) : -1; }

// A parameter page of one device type as a row of the table below: the camera it talks to, the
// values chosen in its controls and where the chosen values must be found afterwards.
struct PageCase {
    // Put into the device's name and the scoped trace, so a failure names its row.
    const char* what;
    // The type passed to AddDeviceByClick, which chooses the add dialog and the device class.
    int type;
    const char* page;   // the page the type's settings dialog opens
    std::function<std::string()> start;   // starts the camera; answers what is typed as its address or UID
    std::function<bool(TfrmParamSet_Base&)> read;      // the page's Get has arrived
    std::function<void(TfrmParamSet_Base&)> choose;    // values chosen in the page's controls
    std::function<bool()> applied;                     // the page's Apply reached the camera
    std::function<void(TfrmParamSet_Base&)> shows;     // the page of a dialog opened again, after Get
    std::function<void(TRemote_Dev_Base&)> kept;       // the device, its file and a device reloaded from it (or none)
};

}  // namespace

// Every parameter page a device settings dialog opens, reached as the user does: the device
// added by its dialog, the page's tab of its settings dialog, Get, values chosen in the page's
// controls, the page's Apply and the dialog's OK by clicks. What the camera (over its socket)
// received, what the device file holds and what a device reloaded from it holds are the chosen
// values, and the page of a dialog opened again reads them back.
TEST_F(DlgTest, EveryParameterPageKeepsTheChosenValuesAtTheCameraInTheFileAndInAReloadedDevice) {
    // Timeouts for the pages of this test; putBack's lambda sets them to 0, 0, -1.
    TfrmParamSet_Base::SetTimeouts(3000, 3000, 0, 3000);
    kvtest::RestoreWith putBack([] { TfrmParamSet_Base::SetTimeouts(0, 0, -1); });
    // Owns every started CGI camera so each stays alive for the whole test; the newest one belongs
    // to the row being run.
    std::vector<std::unique_ptr<camsim::CgiCamera>> cgis;
    // Returns a start function, so a CGI camera starts only when its row runs, not when the table
    // is built.
    auto cgi = [&](int type) {
        return [&, type] {
            camsim::CgiCameraConfig c;
            c.type = type;
            c.password = "cam-pw";
            cgis.push_back(std::make_unique<camsim::CgiCamera>());
            std::string err;
            EXPECT_TRUE(cgis.back()->Start(c, &err)) << err;
            return cgis.back()->Address();
        };
    };
    // The row's camera, valid because start runs just before that row's device is added.
    auto last = [&]() -> camsim::CgiCamera& { return *cgis.back(); };
    // True once the current camera's request log holds a request with exactly this target.
    auto sent = [&](const std::string& target) {
        for (const auto& r : last().Log())
            if (r.target == target) return true;
        return false;
    };
    // For the CGI pages the read is complete once the page reports Fetched.
    auto synchronous = [](TfrmParamSet_Base& p) { return p.Fetched(); };

    // The 901 page: its three radio groups; the device keeps them in its file.
    auto page628 = [&](int qual, int bate, int snd) {
        return PageCase{
            "901", 901, "frmParamSet_628", cgi(901), synchronous,
            [=](TfrmParamSet_Base& b) {
                auto& p = dynamic_cast<TfrmParamSet_628&>(b);
                Click(p.rgQualGroup->button(qual));
                Click(p.rgBateGroup->button(bate));
                Click(p.rgSndGroup->button(snd));
            },
            [=, &sent] {
                // The Apply must send all three in one request; page628(1, 2, 1) waits for
                // "/cgi-bin/setImage-qual=1&bate=2&snd=1".
                return sent("/cgi-bin/setImage-qual=" + std::to_string(qual) + "&bate=" + std::to_string(bate) +
                            "&snd=" + std::to_string(snd));
            },
            [=](TfrmParamSet_Base& b) {
                auto& p = dynamic_cast<TfrmParamSet_628&>(b);
                EXPECT_EQ(p.rgQualGroup->checkedId(), qual);
                EXPECT_EQ(p.rgSndGroup->checkedId(), snd);
            },
            [=](TRemote_Dev_Base& dev) {
                // The live device holds the chosen quality, and its file holds all three in the
                // Image section.
                EXPECT_EQ(dynamic_cast<TRemote_Dev_IPx&>(dev).GetImageQual(), qual);
                kv::IniFile ini(dev.GetIniFileName());
                EXPECT_EQ(ini.ReadInteger("Image", "Qual", -1), qual);
                EXPECT_EQ(ini.ReadInteger("Image", "Bate", -1), bate);
                EXPECT_EQ(ini.ReadInteger("Image", "Snd", -1), snd);
                // A device made from the file as at the next start holds them too, and so does the page.
                auto again = TRemote_Dev_Base::CreateDevice(901, 1, &ini, "reloaded", 901, nullptr);
                auto* r = dynamic_cast<TRemote_Dev_IPx*>(again.get());
                ASSERT_TRUE(r);
                EXPECT_EQ(r->GetImageQual(), qual);
                EXPECT_EQ(r->GetImageBate(), bate);
                EXPECT_EQ(r->GetImageSnd(), snd);
                // A page bound to the reloaded device, with no dialog around it, shows what that
                // device holds.
                TfrmParamSet_628 shown(nullptr);
                shown.BindDevice(again.get());
                EXPECT_EQ(shown.rgQualGroup->checkedId(), qual);
                EXPECT_EQ(shown.rgSndGroup->checkedId(), snd);
            }};
    };
    const std::string p2pId = "KVDLGPAGE00001";
    // Each 901 row differs from the one before it in all three values.
    const PageCase cases[] = {
        page628(1, 2, 1),
        page628(2, 0, 0),
        page628(0, 1, 1),
        // The 902 page: motion alarm, brightness, contrast and mode, written by the page's Apply.
        {"902", 902, "frmParamSet_608", cgi(902), synchronous,
         [](TfrmParamSet_Base& b) {
             // Motion alarm on, 5 and 3 in the spin boxes and the third mode.
             auto& p = dynamic_cast<TfrmParamSet_608&>(b);
             SetCheck(p.cbEMEna, true);
             TypeNumber(p.UpDown1, 5);
             TypeNumber(p.UpDown2, 3);
             Pick(p.cmbMode, 2);
         },
         [&] { return sent("/camera_control.cgi?param=3&value=2"); },
         [](TfrmParamSet_Base& b) {
             auto& p = dynamic_cast<TfrmParamSet_608&>(b);
             EXPECT_TRUE(p.cbEMEna->isChecked());
             EXPECT_EQ(p.UpDown1->value(), 5);
             EXPECT_EQ(p.UpDown2->value(), 3);
             EXPECT_EQ(p.cmbMode->currentIndex(), 2);
         },
         [&](TRemote_Dev_Base&) {
             // These checks read the camera's stored values, not the device's file.
             EXPECT_EQ(last().Value("brightness"), "80") << "brightness 5 reaches the camera as 80";
             EXPECT_EQ(last().Value("contrast"), "3");
             EXPECT_EQ(last().Value("mode"), "2");
             EXPECT_EQ(last().Value("alarm_motion_armed"), "1");
         }},
        // The 903 page: video and audio, written by the page's Apply.
        {"903", 903, "frmParamSet_638", cgi(903), synchronous,
         [](TfrmParamSet_Base& b) {
             // D1 resolution, bit rate 200 and audio off.
             auto& p = dynamic_cast<TfrmParamSet_638&>(b);
             PickText(p.cmbRs, "D1");
             Type(p.edBr, "200");
             SetCheck(p.cbA_Aenabled, false);
         },
         [&] { return sent("/bin.html/setAudio-A_Cm=1&A_Df=0&A_Vol=4&A_Aenabled=no"); },
         [](TfrmParamSet_Base& b) {
             auto& p = dynamic_cast<TfrmParamSet_638&>(b);
             EXPECT_EQ(p.cmbRs->currentText().toStdString(), "D1");
             EXPECT_EQ(p.edBr->text().toStdString(), "200");
             EXPECT_FALSE(p.cbA_Aenabled->isChecked());
         },
         [&](TRemote_Dev_Base&) {
             EXPECT_EQ(last().Value("V_Rs"), "D1");
             EXPECT_EQ(last().Value("V_Br"), "200");
             EXPECT_EQ(last().Value("A_Aenabled"), "no");
         }},
        // The P2P camera's page: the alarm's sensitivity and the frame rate over the plug-in.
        {"925", 922, "frmParamSet_925",
         [&] {
             // The P2P row starts its camera in the shared simulator and returns its UID, which is
             // typed as the address.
             camsim::CameraConfig c;
             c.id = p2pId;
             c.password = "cam-pw";
             c.fps = 15;
             c.version = "3.3.50.2";   // the alarm and video tabs
             EXPECT_TRUE(w->cams.AddCamera(c));
             return p2pId;
         },
         [](TfrmParamSet_Base& b) {
             auto& p = dynamic_cast<TfrmParamSet_925&>(b);
             // The read is complete once both tabs the version enables are enabled.
             return p.tsAlarm->isEnabled() && p.tsVideo->isEnabled();
         },
         [](TfrmParamSet_Base& b) {
             auto& p = dynamic_cast<TfrmParamSet_925&>(b);
             PickText(p.cmbSensitivity, "7");
             Pick(p.cmbFPS, 9);
         },
         [&] { return I32(w->cams.Param(p2pId, 38), 4) == 7 && I32(w->cams.Param(p2pId, 2), 28) == 10; },
         [](TfrmParamSet_Base& b) {
             auto& p = dynamic_cast<TfrmParamSet_925&>(b);
             EXPECT_EQ(p.cmbSensitivity->currentText(), "7");
             EXPECT_EQ(p.cmbFPS->currentIndex(), 9);
         },
         nullptr},
    };

    Start([&](TfrmMain& form) {
        int n = 0;
        for (const PageCase& k : cases) {
            // A name unique to the row, such as "Page 901 2", by which the added device is then
            // found.
            const std::string name = std::string("Page ") + k.what + " " + std::to_string(++n);
            SCOPED_TRACE(name);
            // Started before the add dialog, since its answer is typed into it.
            const std::string address = k.start();
            AddDeviceByClick(form, k.type, [&](QWidget* d) {
                // Fields are found by object name because the add dialog's class differs by type.
                Type(Child<QLineEdit>(d, "edName"), name);
                Type(Child<QLineEdit>(d, "edDnsID"), address);
                Type(Child<QLineEdit>(d, "edAuthPwd"), "cam-pw");
                ClickButton(d, "btnOK");
            });
            auto dev = form.FindDevByName(name);
            ASSERT_TRUE(dev) << "the device was not added";
            // Opens the device's settings, goes to the parameter tab, checks the page's class by
            // its object name, presses Get and waits for the row's read before handing over.
            auto openPage = [&](const std::function<void(TfrmRemote_DevSet_Base&, TfrmParamSet_Base&)>& then) {
                return OpenSettingsByClick(form, form.FindDevNode(dev.get()), [&](QWidget* d) {
                    auto& dlg = dynamic_cast<TfrmRemote_DevSet_Base&>(*d);
                    ClickTab(dlg.PageControl1, dlg.tabDevParam);
                    TfrmParamSet_Base* page = dlg.ParamPage();
                    ASSERT_TRUE(page);
                    EXPECT_EQ(page->objectName().toStdString(), k.page);
                    Click(page->btnGet);
                    ASSERT_TRUE(QTest::qWaitFor([&] { return k.read(*page); }, 30000)) << "the page read nothing";
                    then(dlg, *page);
                });
            };
            // First opening: the choices, the page's Apply, the camera taking them, then OK, which
            // must close the dialog.
            openPage([&](TfrmRemote_DevSet_Base& dlg, TfrmParamSet_Base& page) {
                k.choose(page);
                Click(page.btnApp);
                EXPECT_TRUE(QTest::qWaitFor(k.applied, 30000)) << "the camera did not take the values";
                Click(dlg.btnOK);
                EXPECT_FALSE(dlg.isVisible());
            });
            // The P2P row has no kept, so nothing is checked here for it.
            if (k.kept) k.kept(*dev);
            // Second opening: the page, after its own Get, must show the chosen values; Cancel
            // writes nothing.
            openPage([&](TfrmRemote_DevSet_Base& dlg, TfrmParamSet_Base& page) {
                k.shows(page);
                Click(dlg.btnCancel);
            });
        }
    });
}

// ---------------------------------------------------------------------------------------------
// The UID edit of a P2P camera

TEST_F(DlgTest, P2PUidIsFixedInModifyModeOnlyInTheEditionsOfTheirOwn) {
    const std::string id = "KVDLGUID000001";
    AddCamera(id);
    // The account holds this one device, so every start below loads exactly it.
    w->cloud->AddDevice(account, id, "Gate", "admin", "cam-pw");
    // Each edition is the program's as its edition file names it at the start (0: the default).
    struct Case { int edition; bool modify; bool readOnly; bool findShown; bool groupShown; } cases[] = {
        {0, true, false, true, true}, {5006, true, true, false, false}, {5000, true, true, false, false},
        {5999, false, false, true, false}, {4105, true, false, true, true}, {6000, true, false, true, true},
    };
    // Writes the edition file read at the program's start; the vertype entry sets the edition, and
    // the server and P2P addresses point at the simulators.
    auto edition = [&](int type) {
        kv::WriteEditionFile(w->dir + "oemopt.dat", {{"Lan", "en"},
                                                    {"title", "Korvelin2"},
                                                    {"webservice", "127.0.0.1:" + std::to_string(w->cloud->Port())},
                                                    {"P2PServer", w->cams.Address()},
                                                    {"vertype", std::to_string(type)}});
    };
    // Each edition needs a fresh start, since the file is read only then.
    for (const Case& k : cases) {
        edition(k.edition);
        bool seen = false;
        Start([&](TfrmMain& form) {
            ASSERT_EQ(form.Devices().size(), 1u);
            // Confirms that the edition file took effect before the dialog is judged.
            EXPECT_EQ(GVerType.load(), k.edition);
            auto look = [&](QWidget* d) {
                auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
                seen = true;
                // The trace names the edition and whether the dialog was opened to modify or to
                // add.
                EXPECT_EQ(p2p.edDnsID->isReadOnly(), k.readOnly) << k.edition << (k.modify ? " modify" : " add");
                EXPECT_EQ(!p2p.spbFind->isHidden(), k.findShown) << k.edition;
                EXPECT_EQ(!p2p.edAlarmGroup->isHidden(), k.groupShown) << k.edition;
                auto* tip = Child<QLabel>(&p2p, "lblTip");
                // In every edition the alarm tab carries a non-empty hint label.
                EXPECT_TRUE(tip && tip->parentWidget() == p2p.tbAlarm && !tip->text().isEmpty()) << "the alarm tab's hint";
                Click(p2p.btnCancel);
            };
            // Modify opens the existing device's settings; add opens a new P2P dialog.
            if (k.modify) OpenSettingsByClick(form, form.TreeView->topLevelItem(0), look);
            else AddDeviceByClick(form, 922, look);
        });
        // Fails if the dialog never opened, since look would then have checked nothing.
        EXPECT_TRUE(seen) << k.edition;
    }
    // The default edition is written back, in which a UID is editable in modify mode.
    edition(0);

    // Outside those editions a corrected UID is taken in modify mode, as typed without dashes.
    AddCamera("KVDLGUID000002");
    Start([&](TfrmMain& form) {
        OpenSettingsByClick(form, form.TreeView->topLevelItem(0), [&](QWidget* d) {
            // Typed lower-case with a dash; the device keeps "KVDLGUID000002".
            Type(Child<QLineEdit>(d, "edDnsID"), "kvdlg-uid000002");
            ClickButton(d, "btnOK");
        });
        ASSERT_EQ(form.Devices().size(), 1u);
        EXPECT_EQ(form.Devices()[0]->GetDnsID(), "KVDLGUID000002");
    });
}

// ---------------------------------------------------------------------------------------------
// Adding by address

TEST_F(DlgTest, CameraAddedByItsAddressJoinsTheAccountAndStreams) {
    camsim::MjpegCamera cam;
    camsim::MjpegCameraConfig c;
    c.password = "secret";
    ASSERT_TRUE(cam.Start(c));
    Start([&](TfrmMain& form) {
        // The address is typed with its scheme.
        const std::string address = "http://" + cam.Address();
        AddDeviceByClick(form, 904, [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(*d);
            Type(dlg.edName, "Driveway");
            Type(dlg.edDnsID, address);
            Type(dlg.edAuthPwd, "secret");
            Pick(dlg.cmbTCPMode, 0);
            Click(dlg.btnOK);
        });
        // The message after << is evaluated only when the expectation fails, that is when a box
        // exists, so index 0 has an element.
        EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
        ASSERT_EQ(form.Devices().size(), 1u);
        // The account now lists exactly one device, under the address the device holds.
        EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{form.Devices()[0]->GetAddress()});
        Click(form.btnConnectAll);
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        // Three drawn frames show the MJPEG stream reached the cell.
        EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no picture from the MJPEG camera";
    });
}

TEST_F(DlgTest, ARefusedAddKeepsTheDialogOpenWithItsInputAndNamesTheCause) {
    Start([&](TfrmMain& form) {
        // The simulated server answers addDevs with error code 15, which the box's text must show
        // as "[15]".
        cloudsim::Hook refuse;
        refuse.kind = cloudsim::Hook::ErrCode;
        refuse.value = 15;
        w->cloud->AddHook("addDevs", refuse);
        std::string afterRefusal;
        // AddDeviceByClick returns the object names of the windows it saw open, in order.
        const auto shown = AddDeviceByClick(form, 904, [&](QWidget* d) {
            auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(*d);
            Type(dlg.edName, "Back door");
            Type(dlg.edDnsID, "http://127.0.0.1:8090/videostream.cgi");
            Type(dlg.edAuthPwd, "pw");
            Click(dlg.btnOK);
            // After the refused OK the same dialog stays open with its fields.
            EXPECT_TRUE(dlg.isVisible()) << "still open after the account refused";
            // The three fields joined with '|' so one comparison checks them all.
            afterRefusal = dlg.edName->text().toStdString() + "|" + dlg.edDnsID->text().toStdString() + "|" +
                           dlg.edAuthPwd->text().toStdString();
            // The account takes it now: the same OK adds the device.
            w->cloud->ResetHooks();
            Click(dlg.btnOK);
        });
        // Hooks are cleared again in case the dialog closed before the line inside it ran.
        w->cloud->ResetHooks();
        // The type chooser and one settings dialog: no second dialog was opened for the retry.
        EXPECT_EQ(shown, (std::vector<std::string>{"frmSelectDevType", "frmRemote_DevSet_IPx"})) << "one dialog, kept open";
        EXPECT_EQ(afterRefusal, "Back door|127.0.0.1:8090|pw") << "as entered, the address read to host and port";
        // One box only, from the refusal; the accepted retry shows none.
        ASSERT_EQ(Boxes(w).size(), 1u);
        const std::string text = Boxes(w)[0];
        EXPECT_NE(text.find("Back door"), std::string::npos) << text;
        EXPECT_NE(text.find("127.0.0.1:8090"), std::string::npos) << text;
        EXPECT_NE(text.find(GetResString("IDS_SERVER_ERR_ADDDEV")), std::string::npos) << text;
        EXPECT_NE(text.find("[15]"), std::string::npos) << text;
        // The retry added exactly one device, under the name typed.
        ASSERT_EQ(form.Devices().size(), 1u);
        EXPECT_EQ(form.Devices()[0]->GetName(), "Back door");
    });
}

TEST_F(DlgTest, TheAccountTakesEveryAddressAndNameTheAddDialogMakesAndGivesThemBack) {
    // Names, addresses and the password carry commas, braces, brackets, quotes, angle brackets, an
    // ampersand and a space.
    struct Case { int type; const char* name; const char* address; } cases[] = {
        {904, "Yard, east {1}", "http://127.0.0.1:8080/videostream.cgi?user=admin&pwd=a b"},
        {901, "Hall [2] <main>", "http://192.168.1.20:81"},
        {906, "Shop 'front' & back", "cam-relay.example.com"},
        {922, "Camera", "KVDLGIDS000001"},
        {922, "Camera", "KVDLGIDS000002"},   // the name is taken: the ID gets a GUID, the name stays
    };
    {
        Start([&](TfrmMain& form) {
            for (const Case& k : cases) {
                // Cleared per row, so Boxes only shows what this add produced.
                w->desktop.Clear();
                AddDeviceByClick(form, k.type, [&](QWidget* d) {
                    auto& dlg = static_cast<TfrmRemote_DevSet_Base&>(*d);
                    Type(dlg.edName, k.name);
                    Type(dlg.edDnsID, k.address);
                    Type(dlg.edAuthPwd, "p\"w,{}");
                    Click(dlg.btnOK);
                    // A result of 1 means the dialog was accepted.
                    EXPECT_EQ(dlg.result(), 1) << k.address;
                });
                // The conditional keeps the message from indexing an empty list.
                EXPECT_TRUE(Boxes(w).empty()) << k.address << ": " << (Boxes(w).empty() ? "" : Boxes(w)[0]);
            }
            ASSERT_EQ(form.Devices().size(), std::size(cases));
            // The fifth device is the second one named "Camera".
            EXPECT_NE(form.Devices()[4]->GetID(), "Camera") << "a second camera of that name has an ID of its own";
        });
    }
    // The next start signs in again and takes the account's list: the same names, never an ID.
    Start([&](TfrmMain& again) {
        ASSERT_EQ(again.Devices().size(), std::size(cases));
        std::vector<std::string> names;
        for (int i = 0; i < again.TreeView->topLevelItemCount(); ++i)
            names.push_back(again.TreeView->topLevelItem(i)->text(0).toStdString());
        for (const Case& k : cases) EXPECT_NE(std::find(names.begin(), names.end(), k.name), names.end()) << k.name;
        for (const auto& d : again.Devices()) EXPECT_EQ(d->GetPwd(), "p\"w,{}") << d->GetName();
        std::string shownName;
        // The second camera is found by its address, since its name is shared.
        OpenSettingsByClick(again, again.FindDevNode(again.FindDevByAddr("KVDLGIDS000002").get()), [&](QWidget* d) {
            shownName = Child<QLineEdit>(d, "edName")->text().toStdString();
            ClickButton(d, "btnCancel");
        });
        EXPECT_EQ(shownName, "Camera") << "the dialog shows the name, not the device's ID";
    });
}

// ---------------------------------------------------------------------------------------------
// The camera model's capabilities

TEST_F(DlgTest, TheCameraModelsRecordDecidesThePageAndTheQualityMenu) {
    struct Case {
        const char* model;
        const char* id;
        // Whether the Upgrade tab is shown before Get, from the record the device already holds.
        bool upgradeBeforeGet;   // the device's own record has a second version text
        bool videoTab;           // model class 1 or 2
        bool fixedSensors;       // sensor tab without match, remove and modify
        bool resolutionOnly;     // no bit rate, no HD, two resolutions in the PTZ menu
    } cases[] = {
        {"S5", "KVDLGMODEL0005", true, true, false, true},
        {"S57", "KVDLGMODEL0057", false, false, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.model);
        camsim::CameraConfig c;
        c.id = k.id;
        c.password = "cam-pw";
        c.fps = 15;
        // Fills the camera's configuration from the model name, version included; false means the
        // model is unknown.
        ASSERT_TRUE(camsim::ApplyModel(k.model, c));
        ASSERT_TRUE(w->cams.AddCamera(c));
        // The account names the device after its model.
        w->cloud->AddDevice(account, k.id, k.model, "admin", "cam-pw");
    }
    Start([&](TfrmMain& form) {
        ASSERT_EQ(form.Devices().size(), std::size(cases));
        // Connected first, so each camera can send its record while the loop waits.
        Click(form.btnConnectAll);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& k = cases[i];
            SCOPED_TRACE(k.model);
            auto dev = form.FindDevByAddr(k.id);
            ASSERT_TRUE(dev);
            // The device takes the record its camera sends once connected.
            std::string version;
            // Polls the device's functions; the version stays empty until a TDevFunc_925 reports
            // itself loaded.
            ASSERT_TRUE(QTest::qWaitFor([&] {
                dev->WithDevFunc([&](const TDevFuncIntf* f) {
                    if (auto* caps = dynamic_cast<const TDevFunc_925*>(f)) version = caps->IsLoaded() ? caps->Version() : "";
                });
                return !version.empty();
            }, 60000)) << "no device information record reached the device";
            // The same model applied to a fresh configuration gives the version the record should
            // carry.
            camsim::CameraConfig want;
            camsim::ApplyModel(k.model, want);
            EXPECT_EQ(version, want.version);

            // The PTZ panel of the camera's cell, its quality menu as it opens.
            TfrmRemote_Paint* pane = form.FSplitShow->FindPane(dev.get());
            ASSERT_TRUE(pane);
            auto clickPane = [&] {
                QTest::mousePress(kvtest::CellPicture(pane), Qt::LeftButton);
                QTest::mouseRelease(kvtest::CellPicture(pane), Qt::LeftButton);
            };
            // A click on an unselected cell only selects it; the click after that opens the PTZ
            // panel.
            if (!pane->IsSelected()) clickPane();   // the click that selects the cell
            ASSERT_TRUE(pane->IsSelected());
            clickPane();
            TfrmPTZCtrlPanel* panel = form.CurPTZPanel();
            ASSERT_TRUE(panel && panel->GetDevice() == dev.get());
            kv::ManualClock clock;   // past the panel's guard against the click that opened it
            panel->SetClock(&clock);
            clickPane();   // hides it
            clickPane();   // shown again, at the manual clock's time
            ASSERT_TRUE(panel->isVisible());
            clock.AdvanceMs(600);
            // The press comes 600 ms of manual time after the panel was shown again.
            QTest::mousePress(panel->spbSetVideoQ, Qt::LeftButton);
            QTest::mouseRelease(panel->spbSetVideoQ, Qt::LeftButton);
            EXPECT_TRUE(panel->pmpVideoQuality->isVisible()) << "the menu opened";
            int shown = 0;
            bool resolutionTexts = false;
            // Counts the visible quality actions; the action whose data is 0 decides whether its
            // text is IDS_RESOLUTINO_VAG, and if several have data 0 the last one decides.
            for (QAction* a : panel->pmpVideoQuality->actions()) {
                shown += a->isVisible();
                if (a->data().toInt() == 0) resolutionTexts = a->text().toStdString() == GetResString("IDS_RESOLUTINO_VAG");
            }
            // The clock is a local of this iteration, so the panel is detached from it before it
            // is destroyed.
            panel->pmpVideoQuality->close();
            panel->SetClock(nullptr);
            EXPECT_EQ(shown, k.resolutionOnly ? 2 : 6);
            EXPECT_EQ(resolutionTexts, k.resolutionOnly);

            // The settings dialog's camera page: what the device knows, then the page's own reading.
            bool checked = false;
            OpenSettingsByClick(form, form.FindDevNode(dev.get()), [&](QWidget* d) {
                auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(*d);
                ClickTab(p2p.PageControl1, p2p.tabDevParam);
                auto* page = dynamic_cast<TfrmParamSet_925*>(p2p.ParamPage());
                ASSERT_TRUE(page);
                // A tab counts as shown when the page's tab widget makes its index visible.
                auto shownTab = [&](QWidget* t) { return page->pcParam->isTabVisible(page->pcParam->indexOf(t)); };
                EXPECT_EQ(shownTab(page->tsUpgrade), k.upgradeBeforeGet) << "from the device's record";
                Click(page->btnGet);
                // The Upgrade tab turning enabled is the sign that the page's Get brought the
                // record.
                EXPECT_TRUE(QTest::qWaitFor([&] { return page->tsUpgrade->isEnabled(); }, 30000)) << "no record at the page";
                EXPECT_TRUE(QTest::qWaitFor([&] { return page->tsSensor->isEnabled(); }, 30000)) << "no sensor list";
                EXPECT_EQ(shownTab(page->tsVideo), k.videoTab);
                EXPECT_TRUE(shownTab(page->tsSensor));
                EXPECT_FALSE(shownTab(page->tsAlarm));
                // The Add button is hidden only for the model with fixed sensors.
                EXPECT_EQ(!page->spbAdd->isHidden(), !k.fixedSensors);
                EXPECT_EQ(!page->cmbBitRate->isHidden(), !k.resolutionOnly);
                // Two resolutions for the resolution-only model, three otherwise.
                EXPECT_EQ(page->cmbResolution->count(), k.resolutionOnly ? 2 : 3);
                checked = true;
                Click(p2p.btnCancel);
            });
            EXPECT_TRUE(checked);
        }
    });
}
