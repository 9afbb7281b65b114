// The settings dialogs as the operator reaches them from the main window: alarm schedule entries of
// a P2P camera that mail the camera's picture, the parameter page's choices surviving OK, the UID
// edit by edition, adding a camera by its address (and what the account then keeps), and the
// camera model's capabilities reaching the parameter page and the PTZ panel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

#include "support/user_actions.h"
#include "alarms/ai_email.h"
#include "alarms/frm_alarm_time_add2.h"
#include "camsim/cgi_camera.h"
#include "camsim/mjpeg_camera.h"
#include "device_dialogs/param_set_628.h"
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

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The row of an action in the entry dialog's list, by its caption.
int ActionRow(TfrmAlarmTime_Add2& e, const char* CaptionKey) {
    const QString want = QString::fromStdString(GetResString(CaptionKey));
    for (int i = 0; i < e.CheckListBox1->count(); ++i)
        if (e.CheckListBox1->item(i)->text() == want) return i;
    return -1;
}

std::vector<std::string> Boxes(e2e::World* w) {
    std::vector<std::string> out;
    for (const auto& m : w->desktop.MessageBoxes()) out.push_back(m.text);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Alarm schedule entries of a P2P camera

TEST_F(DlgTest, P2PCameraAddedWithAnAlarmMailEntryMailsItsPictureWhenTheCameraAlarms) {
    const std::string id = "KVDLGMAIL00001";
    AddCamera(id);
    const std::string out = kvtest::MakeTempDir("dlg-smtp");
    kvtest::PeerProcess smtp;
    ASSERT_TRUE(smtp.Start("smtp_peer.py", {"plain", out}));
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    form.resize(1000, 700);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

    int added = 0, modified = 0;
    kv::SetDialogRunner([&](QDialog& d) -> int {
        if (d.objectName() == "frmSelectDevType") return ChooseType(d, 922) ? d.result() : 2;
        if (d.objectName() == "frmAlarmTime_Add2") {
            auto& e = static_cast<TfrmAlarmTime_Add2&>(d);
            const int pics = ActionRow(e, "IDS_SAVEPIC"), mail = ActionRow(e, "IDS_EMAIL");
            EXPECT_GE(pics, 0);
            EXPECT_GE(mail, 0);
            if (pics < 0 || mail < 0) return 2;
            if (e.windowTitle().toStdString() == GetResString("IDS_ALARMTIME_MODIFY")) {
                ++modified;
                EXPECT_TRUE(e.chkMD->isChecked()) << "the entry as it was added";
                EXPECT_EQ(e.CheckListBox1->item(mail)->checkState(), Qt::Checked);
                EXPECT_EQ(e.edAlarmTime->value(), 30);
                e.edAlarmTime->setValue(2);
                e.btnOk->click();
                return e.result();
            }
            ++added;
            for (QCheckBox* c : e.chkWeek) c->setChecked(true);
            e.chkMD->setChecked(true);
            e.CheckListBox1->item(pics)->setCheckState(Qt::Checked);
            e.CheckListBox1->item(mail)->setCheckState(Qt::Checked);
            e.CheckListBox1->setCurrentRow(mail);
            auto* panel = e.plItem->findChild<TfrmAlarmOption_Email*>();
            EXPECT_TRUE(panel && panel->isVisibleTo(&e)) << "the mail options show beside the list";
            if (!panel) return 2;
            panel->rbSmtp_self->click();
            panel->SMTPServer->setText("127.0.0.1");
            panel->SMTPPort->setText(QString::number(smtp.Port()));
            panel->cmbSSL->setCurrentIndex(0);
            panel->chkNeedAuth->setChecked(false);
            panel->edSender->setText("Alarm <alarm@example.com>");
            panel->edEmail->setText("ops@example.com");
            panel->cmbAttachment->setCurrentIndex(1);   // every picture
            e.btnOk->click();
            return e.result();
        }
        auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(d);
        p2p.edName->setText("Porch");
        p2p.edDnsID->setText(QString::fromStdString(id));
        p2p.edAuthPwd->setText("cam-pw");
        p2p.PageControl1->setCurrentWidget(p2p.tbAlarm);
        p2p.chkAlarmEnable->click();
        EXPECT_TRUE(p2p.btnAlarmAdd->isVisibleTo(&p2p) && p2p.btnAlarmAdd->isEnabled());
        p2p.btnAlarmAdd->click();
        EXPECT_EQ(p2p.lvAlarmSch->topLevelItemCount(), 1) << "the entry is listed";
        p2p.lvAlarmSch->setCurrentItem(p2p.lvAlarmSch->topLevelItem(0));
        p2p.btnAlarmModify->click();
        p2p.btnOK->click();
        return p2p.result();
    });
    form.spbDev_AddClick();
    EXPECT_EQ(added, 1);
    EXPECT_EQ(modified, 1);
    ASSERT_EQ(form.Devices().size(), 1u);
    auto dev = form.Devices()[0];
    {
        kv::IniFile ini(dev->GetIniFileName());
        const std::string entry = ini.ReadString("Global", "AlarmTimeSec", "");
        EXPECT_NE(entry.find("A31A14"), std::string::npos) << entry;
        EXPECT_EQ(entry.substr(entry.rfind('?') + 1), "2") << "the modified duration: " << entry;
        EXPECT_EQ(ini.ReadInteger("AO_Email", "Port", 0), smtp.Port());
    }

    form.btnConnectAll->click();
    TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no live picture";
    ASSERT_TRUE(w->cams.AlarmMotion(id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(out + "1.eml"); }, 60000)) << "no mail at the server";
    const std::string mail = ReadFile(out + "1.eml");
    EXPECT_NE(mail.find("filename=\"001.jpg\""), std::string::npos) << "the alarm picture is attached";
    EXPECT_NE(ReadFile(out + "1.env").find("ops@example.com"), std::string::npos);
    form.close();
}

// ---------------------------------------------------------------------------------------------
// The camera page's choices

TEST_F(DlgTest, CameraPageChoicesSurviveTheDialogsOkInTheFileAndInAReloadedDevice) {
    camsim::CgiCamera cam;
    camsim::CgiCameraConfig c;
    c.type = 901;
    ASSERT_TRUE(cam.Start(c));
    TfrmParamSet_Base::SetTimeouts(3000, 3000, 0, 3000);
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    kv::SetDialogRunner([&](QDialog& d) -> int {
        if (d.objectName() == "frmSelectDevType") return ChooseType(d, 901) ? d.result() : 2;
        auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(d);
        dlg.edName->setText("Lobby");
        dlg.edDnsID->setText(QString::fromStdString(cam.Address()));
        dlg.btnOK->click();
        return dlg.result();
    });
    form.spbDev_AddClick();
    ASSERT_EQ(form.Devices().size(), 1u);
    auto dev = form.Devices()[0];
    auto* ipx = dynamic_cast<TRemote_Dev_IPx*>(dev.get());
    ASSERT_TRUE(ipx);

    // Quality, power line and sound, as the page's three radio groups index them.
    struct Case { int qual, bate, snd; } cases[] = {{1, 2, 1}, {2, 0, 0}, {0, 1, 1}};
    for (const Case& k : cases) {
        form.TreeView->setCurrentItem(form.FindDevNode(dev.get()));
        kv::SetDialogRunner([&](QDialog& d) -> int {
            auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(d);
            EXPECT_TRUE(dlg.PageControl1->isTabVisible(dlg.PageControl1->indexOf(dlg.tabDevParam)));
            dlg.PageControl1->setCurrentWidget(dlg.tabDevParam);
            auto* page = dynamic_cast<TfrmParamSet_628*>(dlg.ParamPage());
            EXPECT_TRUE(page);
            if (!page) return 2;
            page->btnGet->click();
            EXPECT_TRUE(page->Fetched());
            page->rgQualGroup->button(k.qual)->click();
            page->rgBateGroup->button(k.bate)->click();
            page->rgSndGroup->button(k.snd)->click();
            dlg.btnOK->click();
            return dlg.result();
        });
        form.mnuDev_SetClick();
        const std::string what = std::to_string(k.qual) + "/" + std::to_string(k.bate) + "/" + std::to_string(k.snd);
        EXPECT_EQ(ipx->GetImageQual(), k.qual) << what;
        kv::IniFile ini(dev->GetIniFileName());
        EXPECT_EQ(ini.ReadInteger("Image", "Qual", -1), k.qual) << what;
        EXPECT_EQ(ini.ReadInteger("Image", "Bate", -1), k.bate) << what;
        EXPECT_EQ(ini.ReadInteger("Image", "Snd", -1), k.snd) << what;
        // A device made from the file as at the next start holds them too, and so does the page.
        auto again = TRemote_Dev_Base::CreateDevice(901, 1, &ini, "reloaded", 901, nullptr);
        auto* r = dynamic_cast<TRemote_Dev_IPx*>(again.get());
        ASSERT_TRUE(r) << what;
        EXPECT_EQ(r->GetImageQual(), k.qual) << what;
        EXPECT_EQ(r->GetImageBate(), k.bate) << what;
        EXPECT_EQ(r->GetImageSnd(), k.snd) << what;
        TfrmParamSet_628 shown(nullptr);
        shown.BindDevice(again.get());
        EXPECT_EQ(shown.rgQualGroup->checkedId(), k.qual) << what;
        EXPECT_EQ(shown.rgSndGroup->checkedId(), k.snd) << what;
    }
    TfrmParamSet_Base::SetTimeouts(0, 0, -1);
    form.close();
}

// ---------------------------------------------------------------------------------------------
// The UID edit of a P2P camera

TEST_F(DlgTest, P2PUidIsFixedInModifyModeOnlyInTheEditionsOfTheirOwn) {
    const std::string id = "KVDLGUID000001";
    AddCamera(id);
    w->cloud->AddDevice(account, id, "Gate", "admin", "cam-pw");
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    ASSERT_EQ(form.Devices().size(), 1u);
    const int before = GVerType.load();
    struct Case { int edition; bool modify; bool readOnly; bool findShown; bool groupShown; } cases[] = {
        {before, true, false, true, true}, {5006, true, true, false, false}, {5000, true, true, false, false},
        {5999, false, false, true, false}, {4105, true, false, true, true}, {6000, true, false, true, true},
    };
    for (const Case& k : cases) {
        GVerType.store(k.edition);
        bool seen = false;
        kv::SetDialogRunner([&](QDialog& d) -> int {
            if (d.objectName() == "frmSelectDevType") return ChooseType(d, 922) ? d.result() : 2;
            auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(d);
            seen = true;
            EXPECT_EQ(p2p.edDnsID->isReadOnly(), k.readOnly) << k.edition << (k.modify ? " modify" : " add");
            EXPECT_EQ(!p2p.spbFind->isHidden(), k.findShown) << k.edition;
            EXPECT_EQ(!p2p.edAlarmGroup->isHidden(), k.groupShown) << k.edition;
            auto* tip = Child<QLabel>(&p2p, "lblTip");
            EXPECT_TRUE(tip && tip->parentWidget() == p2p.tbAlarm && !tip->text().isEmpty()) << "the alarm tab's hint";
            return 2;
        });
        if (k.modify) {
            form.TreeView->setCurrentItem(form.TreeView->topLevelItem(0));
            form.mnuDev_SetClick();
        } else {
            form.spbDev_AddClick();
        }
        EXPECT_TRUE(seen) << k.edition;
    }
    GVerType.store(before);

    // Outside those editions a corrected UID is taken in modify mode, as typed without dashes.
    AddCamera("KVDLGUID000002");
    form.TreeView->setCurrentItem(form.TreeView->topLevelItem(0));
    kv::SetDialogRunner([&](QDialog& d) -> int {
        auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(d);
        p2p.edDnsID->setText("kvdlg-uid000002");
        p2p.btnOK->click();
        return p2p.result();
    });
    form.mnuDev_SetClick();
    EXPECT_EQ(form.Devices()[0]->GetDnsID(), "KVDLGUID000002");
    form.close();
}

// ---------------------------------------------------------------------------------------------
// Adding by address

TEST_F(DlgTest, CameraAddedByItsAddressJoinsTheAccountAndStreams) {
    camsim::MjpegCamera cam;
    camsim::MjpegCameraConfig c;
    c.password = "secret";
    ASSERT_TRUE(cam.Start(c));
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    form.resize(1000, 700);
    form.show();
    const std::string address = "http://" + cam.Address();
    kv::SetDialogRunner([&](QDialog& d) -> int {
        if (d.objectName() == "frmSelectDevType") return ChooseType(d, 904) ? d.result() : 2;
        auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(d);
        dlg.edName->setText("Driveway");
        dlg.edDnsID->setText(QString::fromStdString(address));
        dlg.edAuthPwd->setText("secret");
        dlg.cmbTCPMode->setCurrentIndex(0);
        dlg.btnOK->click();
        return dlg.result();
    });
    form.spbDev_AddClick();
    EXPECT_TRUE(Boxes(w).empty()) << Boxes(w)[0];
    ASSERT_EQ(form.Devices().size(), 1u);
    EXPECT_EQ(w->cloud->DeviceIds(account), std::vector<std::string>{form.Devices()[0]->GetAddress()});
    form.btnConnectAll->click();
    TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 3; }, 60000)) << "no picture from the MJPEG camera";
    form.close();
}

TEST_F(DlgTest, ARefusedAddKeepsTheDialogOpenWithItsInputAndNamesTheCause) {
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    cloudsim::Hook refuse;
    refuse.kind = cloudsim::Hook::ErrCode;
    refuse.value = 15;
    w->cloud->AddHook("addDevs", refuse);
    int shown = 0;
    std::string afterRefusal;
    kv::SetDialogRunner([&](QDialog& d) -> int {
        if (d.objectName() == "frmSelectDevType") return ChooseType(d, 904) ? d.result() : 2;
        auto& dlg = static_cast<TfrmRemote_DevSet_IPx&>(d);
        ++shown;
        dlg.edName->setText("Back door");
        dlg.edDnsID->setText("http://127.0.0.1:8090/videostream.cgi");
        dlg.edAuthPwd->setText("pw");
        dlg.btnOK->click();
        EXPECT_EQ(dlg.result(), 0) << "still open after the account refused";
        afterRefusal = dlg.edName->text().toStdString() + "|" + dlg.edDnsID->text().toStdString() + "|" +
                       dlg.edAuthPwd->text().toStdString();
        // The account takes it now: the same OK adds the device.
        w->cloud->ResetHooks();
        dlg.btnOK->click();
        return dlg.result();
    });
    form.spbDev_AddClick();
    w->cloud->ResetHooks();
    EXPECT_EQ(shown, 1) << "one dialog, kept open";
    EXPECT_EQ(afterRefusal, "Back door|http://127.0.0.1:8090/videostream.cgi|pw");
    ASSERT_EQ(Boxes(w).size(), 1u);
    const std::string text = Boxes(w)[0];
    EXPECT_NE(text.find("Back door"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1:8090"), std::string::npos) << text;
    EXPECT_NE(text.find(GetResString("IDS_SERVER_ERR_ADDDEV")), std::string::npos) << text;
    EXPECT_NE(text.find("[15]"), std::string::npos) << text;
    ASSERT_EQ(form.Devices().size(), 1u);
    EXPECT_EQ(form.Devices()[0]->GetName(), "Back door");
    form.close();
}

TEST_F(DlgTest, TheAccountTakesEveryAddressAndNameTheAddDialogMakesAndGivesThemBack) {
    struct Case { int type; const char* name; const char* address; } cases[] = {
        {904, "Yard, east {1}", "http://127.0.0.1:8080/videostream.cgi?user=admin&pwd=a b"},
        {901, "Hall [2] <main>", "http://192.168.1.20:81"},
        {906, "Shop 'front' & back", "cam-relay.example.com"},
        {922, "Camera", "KVDLGIDS000001"},
        {922, "Camera", "KVDLGIDS000002"},   // the name is taken: the ID gets a GUID, the name stays
    };
    {
        TfrmMain form;
        ASSERT_TRUE(form.FormCreate());
        for (const Case& k : cases) {
            w->desktop.Clear();
            kv::SetDialogRunner([&](QDialog& d) -> int {
                if (d.objectName() == "frmSelectDevType") return ChooseType(d, k.type) ? d.result() : 2;
                auto& dlg = static_cast<TfrmRemote_DevSet_Base&>(d);
                dlg.edName->setText(k.name);
                dlg.edDnsID->setText(k.address);
                dlg.edAuthPwd->setText("p\"w,{}");
                dlg.btnOK->click();
                EXPECT_EQ(dlg.result(), 1) << k.address;
                return dlg.result() == 1 ? 1 : 2;
            });
            form.spbDev_AddClick();
            EXPECT_TRUE(Boxes(w).empty()) << k.address << ": " << (Boxes(w).empty() ? "" : Boxes(w)[0]);
        }
        ASSERT_EQ(form.Devices().size(), std::size(cases));
        EXPECT_NE(form.Devices()[4]->GetID(), "Camera") << "a second camera of that name has an ID of its own";
        form.close();
    }
    // The next start signs in again and takes the account's list: the same names, never an ID.
    TfrmMain again;
    ASSERT_TRUE(again.FormCreate());
    ASSERT_EQ(again.Devices().size(), std::size(cases));
    std::vector<std::string> names;
    for (int i = 0; i < again.TreeView->topLevelItemCount(); ++i)
        names.push_back(again.TreeView->topLevelItem(i)->text(0).toStdString());
    for (const Case& k : cases) EXPECT_NE(std::find(names.begin(), names.end(), k.name), names.end()) << k.name;
    for (const auto& d : again.Devices()) EXPECT_EQ(d->GetPwd(), "p\"w,{}") << d->GetName();
    std::string shownName;
    again.TreeView->setCurrentItem(again.FindDevNode(again.FindDevByAddr("KVDLGIDS000002").get()));
    kv::SetDialogRunner([&](QDialog& d) -> int {
        shownName = static_cast<TfrmRemote_DevSet_Base&>(d).edName->text().toStdString();
        return 2;
    });
    again.mnuDev_SetClick();
    EXPECT_EQ(shownName, "Camera") << "the dialog shows the name, not the device's ID";
    again.close();
}

// ---------------------------------------------------------------------------------------------
// The camera model's capabilities

TEST_F(DlgTest, TheCameraModelsRecordDecidesThePageAndTheQualityMenu) {
    struct Case {
        const char* model;
        const char* id;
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
        ASSERT_TRUE(camsim::ApplyModel(k.model, c));
        ASSERT_TRUE(w->cams.AddCamera(c));
        w->cloud->AddDevice(account, k.id, k.model, "admin", "cam-pw");
    }
    TfrmMain form;
    ASSERT_TRUE(form.FormCreate());
    form.resize(1000, 700);
    form.show();
    ASSERT_EQ(form.Devices().size(), std::size(cases));
    form.btnConnectAll->click();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.model);
        auto dev = form.FindDevByAddr(k.id);
        ASSERT_TRUE(dev);
        // The device takes the record its camera sends once connected.
        std::string version;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            dev->WithDevFunc([&](const TDevFuncIntf* f) {
                if (auto* caps = dynamic_cast<const TDevFunc_925*>(f)) version = caps->IsLoaded() ? caps->Version() : "";
            });
            return !version.empty();
        }, 60000)) << "no device information record reached the device";
        camsim::CameraConfig want;
        camsim::ApplyModel(k.model, want);
        EXPECT_EQ(version, want.version);

        // The PTZ panel of the camera's cell, its quality menu as it opens.
        TfrmRemote_Paint* pane = form.FSplitShow->FindPane(dev.get());
        ASSERT_TRUE(pane);
        form.FSplitShow->DoSelectPane(pane, false);
        auto clickPane = [&] {
            QTest::mousePress(kvtest::CellPicture(pane), Qt::LeftButton);
            QTest::mouseRelease(kvtest::CellPicture(pane), Qt::LeftButton);
        };
        clickPane();
        TfrmPTZCtrlPanel* panel = form.CurPTZPanel();
        ASSERT_TRUE(panel && panel->GetDevice() == dev.get());
        kv::ManualClock clock;   // past the panel's guard against the click that opened it
        panel->SetClock(&clock);
        clickPane();   // hides it
        clickPane();   // shown again, at the manual clock's time
        ASSERT_TRUE(panel->isVisible());
        clock.AdvanceMs(600);
        QTest::mousePress(panel->spbSetVideoQ, Qt::LeftButton);
        QTest::mouseRelease(panel->spbSetVideoQ, Qt::LeftButton);
        EXPECT_TRUE(panel->pmpVideoQuality->isVisible()) << "the menu opened";
        int shown = 0;
        bool resolutionTexts = false;
        for (QAction* a : panel->pmpVideoQuality->actions()) {
            shown += a->isVisible();
            if (a->data().toInt() == 0) resolutionTexts = a->text().toStdString() == GetResString("IDS_RESOLUTINO_VAG");
        }
        panel->pmpVideoQuality->close();
        panel->SetClock(nullptr);
        EXPECT_EQ(shown, k.resolutionOnly ? 2 : 6);
        EXPECT_EQ(resolutionTexts, k.resolutionOnly);

        // The settings dialog's camera page: what the device knows, then the page's own reading.
        form.TreeView->setCurrentItem(form.FindDevNode(dev.get()));
        bool checked = false;
        kv::SetDialogRunner([&](QDialog& d) -> int {
            auto& p2p = static_cast<TfrmRemote_DevSet_P2P&>(d);
            p2p.PageControl1->setCurrentWidget(p2p.tabDevParam);
            auto* page = dynamic_cast<TfrmParamSet_925*>(p2p.ParamPage());
            EXPECT_TRUE(page);
            if (!page) return 2;
            auto shownTab = [&](QWidget* t) { return page->pcParam->isTabVisible(page->pcParam->indexOf(t)); };
            EXPECT_EQ(shownTab(page->tsUpgrade), k.upgradeBeforeGet) << "from the device's record";
            page->btnGet->click();
            EXPECT_TRUE(QTest::qWaitFor([&] { return page->tsUpgrade->isEnabled(); }, 30000)) << "no record at the page";
            EXPECT_EQ(shownTab(page->tsVideo), k.videoTab);
            EXPECT_TRUE(shownTab(page->tsSensor));
            EXPECT_FALSE(shownTab(page->tsAlarm));
            EXPECT_EQ(!page->spbAdd->isHidden(), !k.fixedSensors);
            EXPECT_EQ(!page->cmbBitRate->isHidden(), !k.resolutionOnly);
            EXPECT_EQ(page->cmbResolution->count(), k.resolutionOnly ? 2 : 3);
            checked = true;
            p2p.btnCancel->click();
            return p2p.result();
        });
        form.mnuDev_SetClick();
        EXPECT_TRUE(checked);
    }
    form.close();
}
