// The schedule entry dialog with the device's real items and panels (offscreen), alarm plug-in
// libraries, the USB output box and the Skype item.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QMenu>
#include <QToolButton>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>

#include <filesystem>
#include <fstream>

#include "alarms/ai_base_ex.h"
#include "alarms/ai_email.h"
#include "alarms/ai_ftp.h"
#include "alarms/ai_preset.h"
#include "alarms/ai_sms.h"
#include "alarms/ai_snd.h"
#include "alarms/ai_tel.h"
#include "alarms/ai_usbgpio.h"
#include "alarms/play_snd_thread.h"
#include "alarms/sms_send_thread.h"
#include "alarms/frm_alarm_time_add2.h"
#include "alarms/usb_gpio.h"
#include "alarms_fixture.h"
#include "channel_peers.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/edition.h"
#include "support/fake_desktop_services.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/loopback_http.h"
#include "support/restore.h"
#include "support/user_actions.h"

using almtest::FakeDevice;

namespace {

namespace fs = std::filesystem;

// One device per test with the real alarm and recording managers on a manual clock, saving below a
// fresh folder. The fake desktop is installed before the device is made so message boxes are
// recorded in `desktop`.
struct DialogFixture {
    kv::ManualClock clock;
    kv::FakeDesktopServices desktop;
    std::shared_ptr<FakeDevice> dev;
    TAlarm_Mgr* mgr = nullptr;
    explicit DialogFixture(const std::string& id, const std::string& ini = "") {
        kv::SetDesktop(&desktop);
        const std::string root = almtest::NewDir(id);
        dev = FakeDevice::Make(id, ini, almtest::InstallManagers(&clock, [root](std::string& f) {
                                   f = root;
                                   return true;
                               }));
        mgr = dynamic_cast<TAlarm_Mgr*>(dev->GetAlarmMgr());
    }
    ~DialogFixture() {
        // The device is released before the desktop is unset, so anything it does while going
        // still finds the fake desktop.
        dev.reset();
        kv::SetDesktop(nullptr);
    }
    // Row of an action id in the manager's item list; the tests read a negative row as the item
    // not being offered.
    int Row(int action) { return mgr->IndexOfAction(action); }
};

// The built plug-in's file name, used both to copy it into the Alarms folder and to reopen it
// there.
std::string PluginName(const char* path) { return fs::path(path).filename().string(); }

}  // namespace

TEST(AlarmTimeDialog, NewEntryHasTheDesignValuesAndOkChecksWeekdaysFirst) {
    DialogFixture f("dlg-new");
    TfrmAlarmTime_Add2 dlg;
    dlg.SetDevice(f.dev.get());
    // A new entry covers the whole day, 0:00:00 to 23:59:59, with 30 in the alarm time field.
    EXPECT_EQ(dlg.DateTimePicker1->time(), QTime(0, 0, 0));
    EXPECT_EQ(dlg.DateTimePicker2->time(), QTime(23, 59, 59));
    EXPECT_EQ(dlg.edAlarmTime->value(), 30);
    EXPECT_EQ(dlg.CheckListBox1->count(), f.mgr->ItemCount());
    for (int i = 0; i < dlg.CheckListBox1->count(); ++i) {
        EXPECT_FALSE(dlg.CheckListBox1->item(i)->icon().isNull()) << "row " << i << " has its icon";
        // Besides the list icon, the item's own picture must be 16×16 with a corner that is either
        // transparent or the red key colour.
        const QImage icon = f.mgr->ItemAt(i)->GetIcon();
        EXPECT_EQ(icon.size(), QSize(16, 16));
        const QColor corner = icon.pixelColor(0, 0);
        EXPECT_TRUE(corner.alpha() == 0 || corner == QColor(255, 0, 0))
            << "row " << i << ": the corner is see-through (transparent, or red, the key colour)";
    }
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // OK checks the weekdays first: with none ticked it refuses with IDS_SEL_WEEK; after one
    // weekday it refuses again for the missing trigger (IDS_SEL_Trigger); with chkMD ticked as
    // well it accepts. The two boxes are recorded in that order.
    EXPECT_FALSE(dlg.TryAccept());
    kvtest::SetChecked(dlg.chkWeek[0], true);
    EXPECT_FALSE(dlg.TryAccept());
    kvtest::SetChecked(dlg.chkMD, true);
    EXPECT_TRUE(dlg.TryAccept());
    const auto boxes = f.desktop.MessageBoxes();
    ASSERT_GE(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, GetResString("IDS_SEL_WEEK"));
    EXPECT_EQ(boxes[1].text, GetResString("IDS_SEL_Trigger"));
}

TEST(AlarmTimeDialog, EntryRoundTripKeepsHiddenInputsAndDropsUnknownIds) {
    DialogFixture f("dlg-round");
    TDefineTime e;
    // As the checks below bear out, the entry sets inputs 2 and 6, ticks the e-mail and sound
    // rows, names 99 and "x" that have no row, and has a duration of 45.
    ASSERT_TRUE(ParseAlarmScheduleEntry("135?8:00:00~18:30:00?MG2G6?A14A99A21Ax?45", e));
    TfrmAlarmTime_Add2 dlg;
    dlg.SetDevice(f.dev.get());
    dlg.LoadEntry(e);
    EXPECT_EQ(dlg.CheckListBox1->item(f.Row(AI_EMAIL))->checkState(), Qt::Checked);
    EXPECT_EQ(dlg.CheckListBox1->item(f.Row(AI_SOUND))->checkState(), Qt::Checked);
    EXPECT_EQ(dlg.DateTimePicker2->time(), QTime(18, 30, 0));
    // Saving into a copy of the parsed entry, so fields the dialog has no control for start with
    // their loaded values.
    TDefineTime out = e;
    dlg.SaveEntry(out);
    EXPECT_TRUE(out.Inputs[6]) << "inputs 5 to 8 are not shown and kept";
    EXPECT_TRUE(out.Inputs[2]);
    EXPECT_EQ(out.Duration, 45);
    // Row order: sound comes before e-mail in the item list; 99 and "x" have no row here.
    EXPECT_EQ(out.ActionList, "A21A14");
    // The first 23 characters hold the days, the 8:00:00~18:30:00 range and the trigger marks up
    // to the inputs; they must come back unchanged.
    EXPECT_EQ(FormatAlarmScheduleEntry(out).substr(0, 23), "135?8:00:00~18:30:00?MG");
}

TEST(AlarmTimeDialog, ARejectingPanelKeepsTheDialogAndShowsItsControl) {
    DialogFixture f("dlg-reject");
    TfrmAlarmTime_Add2 dlg;
    dlg.SetDevice(f.dev.get());
    dlg.resize(900, 600);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // A weekday and chkMD ticked, so the only reason left to refuse is the e-mail panel.
    kvtest::SetChecked(dlg.chkWeek[2], true);
    kvtest::SetChecked(dlg.chkMD, true);
    // The sound panel (row before) and the FTP panel (row after) changed, the mail row checked
    // without recipients.
    dlg.CheckListBox1->setCurrentRow(f.Row(AI_FTP));
    // The panel the dialog shows for the FTP row; its host is changed while the row itself stays
    // unticked.
    auto* ftpPanel = qobject_cast<TfrmAlarmOption_FTP*>(f.mgr->GetItemOptionForm(f.Row(AI_FTP), nullptr, false));
    ASSERT_TRUE(ftpPanel);
    ftpPanel->edFtpHost->setText("changed.example");   // the panel of an unticked row is disabled for typing
    dlg.CheckListBox1->setCurrentRow(f.Row(AI_EMAIL));
    auto* mailPanel = qobject_cast<TfrmAlarmOption_Email*>(f.mgr->GetItemOptionForm(f.Row(AI_EMAIL), nullptr, false));
    ASSERT_TRUE(mailPanel);
    // The selected row's panel fills plItem less a 2-pixel margin on each side: for a 300×200
    // plItem, QRect(2, 2, 296, 196).
    EXPECT_EQ(mailPanel->geometry(), QRect(2, 2, dlg.plItem->width() - 4, dlg.plItem->height() - 4));
    EXPECT_FALSE(ftpPanel->isVisible()) << "one panel at a time";
    dlg.CheckListBox1->item(f.Row(AI_EMAIL))->setCheckState(Qt::Checked);
    mailPanel->edEmail->setText("a@x\r\nBcc: y@z");   // pasted: a line break no key types
    dlg.CheckListBox1->setCurrentRow(f.Row(AI_SOUND));
    // Accepting applies the rows in list order and stops at the first panel that refuses: the
    // sound row before e-mail is written, the FTP row after it is not, and the dialog stays open
    // on the refusing row.
    EXPECT_FALSE(dlg.TryAccept());
    EXPECT_EQ(dlg.CheckListBox1->currentRow(), f.Row(AI_EMAIL)) << "the rejecting row is selected again";
    EXPECT_TRUE(mailPanel->isVisible());
    kv::IniFile ini(f.dev->GetIniFileName());
    EXPECT_TRUE(ini.SectionExists("AO_Snd")) << "the row before was applied";
    EXPECT_EQ(ini.ReadString("AO_FTP", "FtpHost", ""), "") << "the row after was not";
    // A valid recipient and a full own-server setup, so the e-mail panel now accepts and the rows
    // after it are applied too.
    kvtest::Type(mailPanel->edEmail, "ops@example.com");
    // This edition has no system server: the own server is chosen already, its choice hidden.
    EXPECT_TRUE(mailPanel->rbSmtp_self->isChecked());
    kvtest::Type(mailPanel->SMTPServer, "127.0.0.1");
    kvtest::Type(mailPanel->edtAccount, "acc");
    kvtest::Type(mailPanel->edtPassword, "secret pass");
    kvtest::Type(mailPanel->edSender, "me@example.com");
    EXPECT_TRUE(dlg.TryAccept());
    kv::IniFile after(f.dev->GetIniFileName());
    EXPECT_EQ(after.ReadString("AO_Email", "Email", ""), "ops@example.com");
    EXPECT_EQ(after.ReadString("AO_FTP", "FtpHost", ""), "changed.example");
    // The stored password differs from the typed one, and DecryptFromBase64 turns it back.
    EXPECT_NE(after.ReadString("AO_Email", "Pwd", ""), "secret pass") << "stored enciphered";
    EXPECT_EQ(DecryptFromBase64(after.ReadString("AO_Email", "Pwd", "")), "secret pass");
}

// A line set by its path that this machine does not list (a virtual modem, a port unplugged
// now): the phone panel shows it, and the dialog's OK keeps it, with the row ticked or not.
TEST(AlarmTimeDialog, ThePhonePanelShowsAndKeepsALineTheListLacks) {
    const std::string line = "/dev/serial/by-id/usb-Modem_Unplugged-if00-port0";
    // Both tick states run with their own device folder: the line must survive whether the row is
    // enabled or not.
    for (const bool ticked : {true, false}) {
        DialogFixture f(ticked ? "dlg-tel-on" : "dlg-tel-off", "[AO_Phone]\nEnable=1\nLine=" + line + "\nPhone=123\n");
        TfrmAlarmTime_Add2 dlg;
        dlg.SetDevice(f.dev.get());
        dlg.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
        kvtest::SetChecked(dlg.chkWeek[0], true);
        kvtest::SetChecked(dlg.chkMD, true);
        const int row = f.Row(AI_TEL);
        ASSERT_GE(row, 0);
        dlg.CheckListBox1->setCurrentRow(row);
        dlg.CheckListBox1->item(row)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
        auto* panel = qobject_cast<TfrmAlarmOption_Tel*>(f.mgr->GetItemOptionForm(row, nullptr, false));
        ASSERT_TRUE(panel);
        // The path from the settings, though this machine does not list it, must still be the
        // combo's current text.
        EXPECT_EQ(panel->SelectedLine->currentText().toStdString(), line) << "ticked " << ticked;
        EXPECT_TRUE(dlg.TryAccept());
        kv::IniFile ini(f.dev->GetIniFileName());
        EXPECT_EQ(ini.ReadString("AO_Phone", "Line", ""), line) << "ticked " << ticked;
        EXPECT_EQ(ini.ReadString("AO_Phone", "Phone", ""), "123");
        // ReadBool's default is the opposite of the expected value, so a missing Enable key fails
        // the check; unticked must write Enable=0 over the stored 1.
        EXPECT_EQ(ini.ReadBool("AO_Phone", "Enable", !ticked), ticked);
    }
}

// A machine without a modem: the phone panel's Test says there is none, rather than asking the
// user to choose from an empty list.
TEST(AlarmTimeDialog, ThePhonePanelSaysSoWhenTheMachineHasNoModem) {
    DialogFixture f("dlg-tel-none", "[AO_Phone]\nEnable=0\nPhone=123\n");
    TfrmAlarmTime_Add2 dlg;
    dlg.SetDevice(f.dev.get());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    kvtest::SetChecked(dlg.chkWeek[0], true);
    kvtest::SetChecked(dlg.chkMD, true);
    const int row = f.Row(AI_TEL);
    ASSERT_GE(row, 0);
    // Clicking the row in the list's viewport selects it as a user does, which brings up the phone
    // panel.
    QTest::mouseClick(dlg.CheckListBox1->viewport(), Qt::LeftButton, {},
                      dlg.CheckListBox1->visualItemRect(dlg.CheckListBox1->item(row)).center());
    auto* panel = qobject_cast<TfrmAlarmOption_Tel*>(f.mgr->GetItemOptionForm(row, nullptr, false));
    ASSERT_TRUE(panel && panel->isVisible());
    dlg.CheckListBox1->item(row)->setCheckState(Qt::Checked);
    // The list as a machine without a serial port fills it (this one may have ports).
    panel->SelectedLine->clear();
    ASSERT_TRUE(panel->btnTest->isEnabled());
    // With an empty line list, the Test button's last message box must be IDS_NOMODEMFOUND.
    QTest::mouseClick(panel->btnTest, Qt::LeftButton);
    ASSERT_FALSE(f.desktop.MessageBoxes().empty()) << "the Test says why it cannot call";
    EXPECT_EQ(f.desktop.MessageBoxes().back().text, GetResString("IDS_NOMODEMFOUND"));
}

TEST(AlarmTimeDialog, ExistsCheckRefusesAnEqualEntry) {
    DialogFixture f("dlg-exists");
    TfrmAlarmTime_Add2 dlg;
    dlg.SetDevice(f.dev.get());
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    kvtest::SetChecked(dlg.chkWeek[0], true);
    kvtest::SetChecked(dlg.chkGPI[0], true);
    // The exists check stands in for the saved entries: it calls an entry equal when input 1 is
    // set, which ticking chkGPI[0] does, so OK must refuse with IDS_ALARMITEMEXIST. No chkMD is
    // needed, since the input serves as the trigger.
    dlg.SetExistsCheck([](const TDefineTime& e) { return e.Inputs[1] == 1; });
    EXPECT_FALSE(dlg.TryAccept());
    EXPECT_EQ(f.desktop.MessageBoxes().back().text, GetResString("IDS_ALARMITEMEXIST"));
}

// ---------------------------------------------------------------------------------------------

TEST(AlarmPlugins, OnlyAcceptingCompleteLibrariesBecomeItemsAndGetTheirCalls) {
    // Plug-ins are loaded from the Alarms folder of the program folder; the good, refusing and
    // Alarm-less builds are copied there executable, beside a text file named x.so that is no
    // library at all.
    const std::string dir = GAppPath.get() + "Alarms/";
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    for (const char* p : {KV_ALARM_PLUGIN_GOOD, KV_ALARM_PLUGIN_REFUSE, KV_ALARM_PLUGIN_NOALARM}) {
        fs::copy_file(p, dir + PluginName(p), fs::copy_options::overwrite_existing);
        ::chmod((dir + PluginName(p)).c_str(), 0755);
    }
    std::ofstream(dir + "x.so") << "not a library";
    ::chmod((dir + "x.so").c_str(), 0644);
    {
        // The entry lists action 77, the good plug-in's GetID, so the motion alarm below reaches
        // it.
        DialogFixture f("plugins", "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A77?60\n");
        const int row = f.Row(77);
        ASSERT_GE(row, 0);
        int plugins = 0;
        // Counts the items that are plug-ins (TAI_BaseEx): only the accepting, complete library
        // may give one.
        for (int i = 0; i < f.mgr->ItemCount(); ++i) plugins += dynamic_cast<TAI_BaseEx*>(f.mgr->ItemAt(i)) != nullptr;
        EXPECT_EQ(plugins, 1) << "refusing, incomplete and broken files are skipped";
        // GetName fills all 257 bytes with 'N' and no terminator; the host keeps 256 of them.
        EXPECT_EQ(f.mgr->ItemAt(row)->GetCaption(), std::string(256, 'N')) << "ended at byte 256";
        TAlarmInfo info;
        // Weekday 2 at 8:00 on the manual clock with the fake device marked started; one 500 ms
        // timer step between start and end gives the single tick in the log.
        almtest::SetWall(f.clock, almtest::WeekTime(2, 8, 0, 0));
        f.dev->SetStarted(true);
        ASSERT_TRUE(f.mgr->StartAlarm(TRIGGER_MOTION, info, f.clock.Now()));
        f.mgr->AlarmTimer(500);
        f.mgr->EndAlarm();
        // Settings go through the host's INI table; an empty key is rejected by the plug-in.
        std::string control;
        kv::IniFile ini(f.dev->GetIniFileName());
        // Applying with enabled set and no Key: SaveSetting names edKey as the control to show and
        // returns 0; once Key is written it returns 1 and writes Enabled=1 through the host's INI
        // table.
        EXPECT_EQ(f.mgr->ApplyItemOptions(row, ini, control, true), 0);
        EXPECT_EQ(control, "edKey");
        ini.WriteString("AO_Plugin", "Key", "v");
        EXPECT_EQ(f.mgr->ApplyItemOptions(row, ini, control, true), 1);
        EXPECT_EQ(ini.ReadInteger("AO_Plugin", "Enabled", 0), 1);
        // RTLD_NOLOAD gives a handle only when the file is already loaded, so the log read is the
        // one the host's calls wrote; dlclose drops just this extra reference.
        void* h = dlopen((dir + PluginName(KV_ALARM_PLUGIN_GOOD)).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(h);
        auto log = reinterpret_cast<const char* (*)()>(dlsym(h, "test_plugin_log"));
        // Device index 0, the device id and name (both "plugins") and the instance from
        // CreateInst, then one tick and the end.
        EXPECT_EQ(std::string(log()), "start 0 plugins plugins inst;tick;end;");
        dlclose(h);
    }
    // Removed once the device is gone, so later tests' devices find no plug-ins here.
    fs::remove_all(dir);
}

TEST(AlarmUsbGpio, AnOutputStaysOnWhileAnyAlarmHoldsIt) {
    // The fake box library and its settings go in the program folder; the chip line is what lets
    // the item be offered, as the next test checks.
    const std::string lib = GAppPath.get() + "usbgpio.so", ini = GAppPath.get() + "usbgpio.ini";
    fs::copy_file(KV_FAKE_USBGPIO, lib, fs::copy_options::overwrite_existing);
    std::ofstream(ini) << "chip=gpiochip0\n";
    {
        const std::string ini = "[Global]\nEnable=1\nAlarmTimeSec=1234567?0:00:00~23:59:59?M?A28?60\n"
                                "[AO_USBGPIO]\nEnable=1\nIO1=1\n";
        // Two devices with the same entry, both driving output 1 of the one box.
        DialogFixture a("usb-a", ini), b("usb-b", ini);
        ASSERT_GE(a.Row(AI_USBGPIO), 0) << "the item exists with the library";
        TAI_Base* ia = a.mgr->ItemAt(a.Row(AI_USBGPIO));
        TAI_Base* ib = b.mgr->ItemAt(b.Row(AI_USBGPIO));
        // A turns output 1 on; B's start finds it on and logs no second out1=1; ending A must
        // leave it on while B still holds it.
        ia->AlarmStart(0, "a", "a", "", 0, 1, 0);
        ib->AlarmStart(0, "b", "b", "", 0, 1, 0);
        ia->AlarmEnd();
        void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(h);
        auto log = reinterpret_cast<const char* (*)()>(dlsym(h, "fake_usbgpio_log"));
        EXPECT_EQ(std::string(log()), "init;out1=1;") << "B still holds output 1";
        ib->AlarmEnd();
        // Only when the last holder ends is output 1 turned off.
        EXPECT_EQ(std::string(log()), "init;out1=1;out1=0;");
        dlclose(h);
    }
    fs::remove(lib);
    fs::remove(ini);
}

// The library ships with the program, but drives nothing until its settings name a chip (the
// lines of a board's own chip may be wired to anything): until then no USB output is offered.
TEST(AlarmUsbGpio, TheItemIsOfferedOnlyOnceTheSettingsNameAChip) {
    // Upper-case settings name here, lower-case in the test above: both are expected to be read.
    const std::string lib = GAppPath.get() + "usbgpio.so", ini = GAppPath.get() + "USBGPIO.INI";
    struct Case {
        const char* why;
        bool library;
        const char* settings;   // null: no settings file
        bool offered;
    } cases[] = {
        {"no library", false, "chip=gpiochip0\n", false},
        {"the library alone", true, nullptr, false},
        {"settings without a chip", true, "out1=0\nout2=1\n", false},
        {"a chip left empty", true, "chip=\nout1=4\n", false},
        {"a chip named", true, "out1=4\nchip = gpiochip0\n", true},
    };
    // Each case starts with neither file and a new device in its own folder, so no library or
    // settings carry over from the case before.
    int n = 0;
    for (const auto& c : cases) {
        fs::remove(lib);
        fs::remove(ini);
        if (c.library) fs::copy_file(KV_FAKE_USBGPIO, lib, fs::copy_options::overwrite_existing);
        if (c.settings) std::ofstream(ini) << c.settings;
        DialogFixture f("usb-offer" + std::to_string(++n));
        // The item list and GetUsbGpio must agree: both exist only with the library and a
        // non-empty chip; spaces around '=' and the chip line's place do not matter.
        EXPECT_EQ(f.Row(AI_USBGPIO) >= 0, c.offered) << c.why;
        EXPECT_EQ(GetUsbGpio() != nullptr, c.offered) << c.why;
    }
    fs::remove(lib);
    fs::remove(ini);
}

TEST(AlarmSkype, KeepsItsSettingsAndSaysItCannotRun) {
    // The Skype item is listed with this program option set; the key is deleted at the end so
    // later tests' devices do not list it.
    GOptionIni->WriteBool("AlarmItem", "Skype", true);
    {
        // Settings keys as the item stores them, SkyeMsg_Acc and SkyeCall_Acc included.
        DialogFixture f("skype", "[AO_Skype]\nSkyeMsg_Acc=ops\nSkypeMsg=1\nSkypeCall=1\nSkyeCall_Acc=boss\n");
        const int row = f.Row(AI_SKYPE);
        ASSERT_GE(row, 0);
        auto* panel = qobject_cast<TfrmAlarmOption_Skype*>(f.mgr->GetItemOptionForm(row, nullptr, true));
        ASSERT_TRUE(panel);
        // Without Skype the panel says so in lblTip but still loads the stored message account.
        EXPECT_EQ(panel->lblTip->text().toStdString(), GetResString("IDS_NOSKYPEINSTALL"));
        EXPECT_EQ(panel->edMsgID->text(), "ops");
        // The test button toggles its caption between stop and test even though nothing can run.
        panel->spbTest->click();
        EXPECT_EQ(panel->spbTest->text().toStdString(), GetResString("IDS_SKYPE_STOP"));
        panel->spbTest->click();
        EXPECT_EQ(panel->spbTest->text().toStdString(), GetResString("IDS_SKYPE_TEST"));
        kv::IniFile ini(f.dev->GetIniFileName());
        std::string control;
        // Applying still succeeds and keeps the settings: the message account, and both Call and
        // SkypeCall set.
        EXPECT_EQ(f.mgr->ApplyItemOptions(row, ini, control, true), 1);
        EXPECT_EQ(ini.ReadString("AO_Skype", "SkyeMsg_Acc", ""), "ops");
        EXPECT_TRUE(ini.ReadBool("AO_Skype", "Call", false));
        EXPECT_TRUE(ini.ReadBool("AO_Skype", "SkypeCall", false));
        f.mgr->FreeItemOptionForms();
        // An alarm that lists it says in the device's log that it went nowhere.
        kv::EventLog::SetRoot(almtest::AppDir() + "log/");
        f.mgr->ItemAt(row)->AlarmStart(0, "skype", "Cam", "", kv::Now(), 1, 0);
        const std::string log = almtest::ReadAll(kv::EventLog::DayFilePath("skype", kv::Now()));
        // The failure line is IDS_LOG_SKYPEFAIL, a space, then the reason IDS_NOSKYPEINSTALL.
        EXPECT_NE(log.find(GetResString("IDS_LOG_SKYPEFAIL") + " " + GetResString("IDS_NOSKYPEINSTALL")), std::string::npos)
            << log;
    }
    GOptionIni->DeleteKey("AlarmItem", "Skype");
}

// ---------------------------------------------------------------------------------------------

TEST(AlarmEmailPanel, ProviderPresetWithoutPortTakesTheSpecifiedDefault) {
    // Provider presets for the e-mail panel's spbSMTP menu: Mail A has no port and asks for SSL
    // mode 2, Mail B gives port 587.
    const std::string presets = GAppPath.get() + "smtpsvr.ini";
    std::ofstream(presets) << "[Mail A]\nsmtp=smtp.a.example\nSSL=2\n[Mail B]\nsmtp=smtp.b.example\nport=587\n";
    {
        DialogFixture f("mail-presets");
        const int row = f.Row(AI_EMAIL);
        auto* panel = qobject_cast<TfrmAlarmOption_Email*>(f.mgr->GetItemOptionForm(row, nullptr, true));
        ASSERT_TRUE(panel);
        EXPECT_TRUE(panel->rbSmtp_self->isChecked()) << "without the edition's server only the own one";
        EXPECT_TRUE(panel->rbSmtp_sys->isHidden());
        ASSERT_TRUE(panel->spbSMTP->menu());
        const auto actions = panel->spbSMTP->menu()->actions();
        ASSERT_EQ(actions.size(), 2);
        // Choosing Mail A fills its server, the default port used when a preset has none ("21" as
        // checked) and SSL index 2; Mail B then replaces the port with 587.
        actions[0]->trigger();
        EXPECT_EQ(panel->SMTPServer->text(), "smtp.a.example");
        EXPECT_EQ(panel->SMTPPort->text(), "21");
        EXPECT_EQ(panel->cmbSSL->currentIndex(), 2);
        actions[1]->trigger();
        EXPECT_EQ(panel->SMTPPort->text(), "587");
        f.mgr->FreeItemOptionForms();
    }
    fs::remove(presets);
}

TEST(AlarmSoundItem, ListNamesStayInsideTheWaveFolder) {
    const std::string wave = GAppPath.get() + "wave/";
    fs::create_directories(wave);
    // Only .wav names count, in any case; c.txt is skipped, and so is d.wav, which is a folder.
    for (const char* n : {"Alarm.WAV", "b.wav", "c.txt"}) std::ofstream(wave + n) << "x";
    fs::create_directories(wave + "d.wav");
    // A stored Sound that climbs out of the wave folder.
    DialogFixture f("snd-names", "[AO_Snd]\nSound=../../etc/passwd\n");
    auto* item = dynamic_cast<TAI_Snd*>(f.mgr->ItemAt(f.Row(AI_SOUND)));
    ASSERT_TRUE(item);
    // Names are listed without their extension, in the order checked.
    EXPECT_EQ(TAI_Snd::WaveList(), (std::vector<std::string>{"Alarm", "b"}));
    EXPECT_EQ(item->SoundFile(), "") << "a list name never leaves the folder";
    item->Sound = "";
    EXPECT_EQ(item->SoundFile(), wave + "Alarm.WAV") << "the default sound, found without case";
    fs::remove_all(wave);
}

TEST(AlarmSoundItem, TheShippedWaveFolderFillsTheListAndHoldsTheDefaultSound) {
    // The program folder as the build assembles it.
    const fs::path shipped = fs::path(KV_APP_DIR) / "Wave";
    ASSERT_TRUE(fs::is_directory(shipped)) << "the build ships a Wave folder";
    const std::string wave = GAppPath.get() + "Wave";
    fs::copy(shipped, wave, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    {
        DialogFixture f("snd-shipped");
        auto* item = dynamic_cast<TAI_Snd*>(f.mgr->ItemAt(f.Row(AI_SOUND)));
        ASSERT_TRUE(item);
        auto* panel = qobject_cast<TfrmAlarmOption_Snd*>(f.mgr->GetItemOptionForm(f.Row(AI_SOUND), nullptr, true));
        ASSERT_TRUE(panel);
        ASSERT_GE(panel->cmbSound->count(), 1) << "the sound list is not empty";
        EXPECT_GE(panel->cmbSound->findText("Alarm"), 0);
        // A new device's sound is the list choice "Alarm", both as the shown text and as the
        // item's data.
        EXPECT_EQ(panel->cmbSound->currentText(), "Alarm") << "a new device's sound is the default one";
        EXPECT_EQ(panel->cmbSound->currentData().toString(), "Alarm") << "the list keeps the file's name";
        EXPECT_TRUE(panel->rbSnd_List->isChecked());
        // The default sound is a file the player reads.
        const std::string file = item->SoundFile();
        ASSERT_FALSE(file.empty());
        std::string bytes;
        ASSERT_TRUE(kv::ReadFileBytes(file, bytes));
        TPcmSound pcm;
        ASSERT_TRUE(ParseWav(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), pcm)) << file;
        EXPECT_GT(pcm.Data.size(), 1000u);
        f.mgr->FreeItemOptionForms();
    }
    fs::remove_all(wave);
}

TEST(AlarmWebSmsItem, ARefusedRequestIsLoggedAsAFailure) {
    std::atomic<int> requests{0};
    // The loopback server stands in for the SMS web service: requests 1 and 2 get 403, every later
    // one 200 with the body 0PWDERR.
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        // First an HTTP refusal (and its retry), then the service's own refusal code.
        const int n = ++requests;
        const std::string reply = n <= 2 ? kvtest::HttpReply("403 Forbidden", "") : kvtest::HttpReply("200 OK", "0PWDERR");
        s.SendAll(reply.data(), reply.size());
    });
    // An edition file that turns SMS on and points its web service at the loopback server.
    ASSERT_TRUE(kv::WriteEditionFile(GAppPath.get() + "oemopt.dat",
                                     {{"usesms", "1"}, {"appsite", "http://127.0.0.1:" + std::to_string(http.Port())}}));
    // A short retry wait, so the retry of the refused request comes within the bounded wait.
    kvtest::Restore retry(SmsOptions().RetryDelayMs, 10);
    kv::EventLog::SetRoot(almtest::AppDir() + "log/");
    {
        // EnableInter=0 turns the interval off, so the second alarm is sent at once rather than
        // held back.
        DialogFixture f("websms-refused", "[AO_SMS]\nEnable=1\nTel=1\nDestTel=2\nEnableInter=0\n");
        auto* sms = dynamic_cast<TAI_SMS*>(f.mgr->ItemAt(f.Row(AI_SMS)));
        ASSERT_TRUE(sms);
        const std::string path = kv::EventLog::DayFilePath("websms-refused", kv::Now());
        const std::string fail = GetResString("IDS_LOG_SMSFAIL");
        // First alarm: the 403 and its retry take requests 1 and 2 and are logged as
        // IDS_LOG_SMSFAIL.
        sms->AlarmStart(0, "websms-refused", "Cam", "", 0, 1, 0);
        ASSERT_TRUE(almtest::WaitUntil([&] { return almtest::ReadAll(path).find(fail) != std::string::npos; }))
            << "an HTTP refusal is a failure";
        // Second alarm: request 3 gets 200, but 0PWDERR is a refusal; the log line is the failure
        // text, a space and PWDERR, the body without its leading 0.
        sms->AlarmStart(0, "websms-refused", "Cam", "", 0, 1, 0);
        EXPECT_TRUE(almtest::WaitUntil([&] { return almtest::ReadAll(path).find(fail + " PWDERR") != std::string::npos; }))
            << "so is the service's refusal: " << almtest::ReadAll(path);
    }
    // The edition file is removed so other tests do not read it.
    fs::remove(GAppPath.get() + "oemopt.dat");
}

TEST(AlarmWebSmsItem, ItsOwnEnableAndTheIntervalDecide) {
    std::atomic<int> requests{0};
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        // Every request is answered as accepted with the body 1, so only the item's own choices
        // change the count.
        ++requests;
        const std::string reply = kvtest::HttpReply("200 OK", "1");
        s.SendAll(reply.data(), reply.size());
    });
    ASSERT_TRUE(kv::WriteEditionFile(GAppPath.get() + "oemopt.dat",
                                     {{"usesms", "1"}, {"appsite", "http://127.0.0.1:" + std::to_string(http.Port())}}));
    {
        // The stored Enable is off.
        DialogFixture f("websms", "[AO_SMS]\nEnable=0\nTel=1\nDestTel=2\n");
        ASSERT_GE(f.Row(AI_SMS), 0) << "the edition offers SMS";
        auto* sms = dynamic_cast<TAI_SMS*>(f.mgr->ItemAt(f.Row(AI_SMS)));
        ASSERT_TRUE(sms);
        sms->SetEnabled(true);   // what the manager does for every listed item
        // With only the manager's enable set, this alarm sends nothing.
        sms->AlarmStart(0, "websms", "Cam", "", 0, 1, 0);
        sms->SetOwnEnabled(true);
        sms->AlarmStart(0, "websms", "Cam", "", 0, 1, 0);
        // Own enable on: the first request.
        ASSERT_TRUE(almtest::WaitUntil([&] { return requests == 1; }));
        sms->AlarmStart(0, "websms", "Cam", "", 0, 1, 0);   // within the 15 minutes
        sms->EnableInter = false;
        // With the interval off this alarm sends, making two; the check after the wait also shows
        // no third request came.
        sms->AlarmStart(0, "websms", "Cam", "", 0, 1, 0);
        ASSERT_TRUE(almtest::WaitUntil([&] { return requests == 2; }));
        EXPECT_EQ(requests, 2) << "the stored Enable off sent nothing, the interval held one back";
    }
    fs::remove(GAppPath.get() + "oemopt.dat");
}
