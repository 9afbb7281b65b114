// The general forms: operators with rights, options applied at once, the log viewer, the
// main window's skin companion and the device-information report.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "app_fixture.h"
#include "signed_in.h"
#include "app/frm_about.h"
#include "app/frm_log_mgr.h"
#include "app/frm_other_option.h"
#include "app/frm_user_mgr.h"
#include "app/frm_user_mgr_auth_set.h"
#include "app/playback_forms.h"
#include "app/send_dev_info_thread.h"
#include "core/alarm_dm.h"
#include "core/rec_disk_manager.h"
#include "core/tools.h"
#include "device_dialogs/dlg_util.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "online/tavik.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "support/loopback_http.h"
#include "support/user_actions.h"
#include "support/wait.h"

using apptest::AppFolder;
using kvtest::Click;
using kvtest::OpenHistory;
using kvtest::Type;

namespace {

// Fills the forms the code under test opens (in their own modal loops), presses their OK and
// counts them.
struct FormScript {
    // Assigning to fill replaces the answer the answerer gives, because fill is a reference bound
    // to answerer.answer; answerer is declared first so it exists before the reference binds to
    // its member.
    kvtest::ModalAnswerer answerer;
    std::function<void(QDialog&)>& fill = answerer.answer;
    int Opened() const { return answerer.Opened(); }
};

// The OK button of a dialog, pressed as the user does.
void PressOk(QDialog& d) {
    // The result is reset before OK is pressed, so a later result() of Accepted can only come from
    // this press and not from an earlier one.
    d.setResult(QDialog::Rejected);
    // Only these three dialog types have an OK button pressed here; any other dialog is left as it
    // is and stays open.
    if (auto* add = dynamic_cast<TfrmUserMgr_AddUser*>(&d)) Click(add->btnOK);
    else if (auto* pwd = dynamic_cast<TfrmUserMgr_ModifyPwd*>(&d)) Click(pwd->btnOK);
    else if (auto* opt = dynamic_cast<TfrmOtherOption*>(&d)) Click(opt->btnOk);
}

// Each test gets a fresh folder with its own set.db rights database, signed in as admin with
// Auth_Super, so no operator rows carry over between tests.
class Operators : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder member is built before SetUp runs, so its directory exists here; TearDown
        // deletes this global and sets it back to null.
        GAuthData = new TAuthData(folder.Dir() + "set.db", 0);
        SetCurUserName("admin");
        GCurUserRights = Auth_Super;
    }
    void TearDown() override {
        // Tests switch the current user to other operators, so the name is put back to admin
        // before the database goes away.
        SetCurUserName("admin");
        delete GAuthData;
        GAuthData = nullptr;
    }
    // Writes an operator row straight into the users table without any form. The empty device list
    // is stored as ";" and the password is encrypted before it is stored. A failing ASSERT here
    // ends only this helper, not the calling test.
    static void AddRow(const std::string& name, const std::string& upmgr, int auth, const std::string& pwd = "") {
        TUserRow r;
        r.name = name;
        r.upmgr = upmgr;
        r.auth = auth;
        r.devs = ";";
        r.password = TAuthData::EncryptPwd(pwd);
        ASSERT_TRUE(usersdb::Append(r));
    }
    // True only when usersdb::Get finds a row with this exact name.
    static bool Exists(const std::string& name) {
        TUserRow r;
        return usersdb::Get(name, r);
    }
    AppFolder folder;
    FormScript script;
};

}  // namespace

// Walks one operator through add, edit rights, change password, copy and paste, and delete,
// checking the stored row after each step.
TEST_F(Operators, AddEditAndDeleteWithRights) {
    TfrmUserMgr mgr;
    mgr.show();
    // The add button must be enabled for a super operator before the scripted dialog can be opened
    // through it.
    ASSERT_TRUE(mgr.spbAdd->isEnabled()) << "the super operator adds below himself";
    // Runs inside the modal loop that Click(spbAdd) opens. The name is typed with blanks around it
    // and comes back trimmed as "cam", while the password keeps its blanks.
    script.fill = [](QDialog& d) {
        auto& f = dynamic_cast<TfrmUserMgr_AddUser&>(d);
        EXPECT_FALSE(f.IsModify());
        Type(f.edID, "  cam ");
        Type(f.edPwd, " pw ");
        Type(f.edPwd2, " pw ");
        // Clicks only when the box is unchecked, so the right ends up granted whatever the form's
        // default was.
        if (!f.chk_Auth_View->isChecked()) Click(f.chk_Auth_View);
        if (!f.chk_Auth_ViewHis->isChecked()) Click(f.chk_Auth_ViewHis);
        PressOk(d);
    };
    Click(mgr.spbAdd);
    TUserRow row;
    ASSERT_TRUE(usersdb::Get("cam", row));
    EXPECT_EQ(row.upmgr, "admin");
    // An exact match, so any other right checked by default would make this fail.
    EXPECT_EQ(row.auth, Auth_View | Auth_ViewHis);
    EXPECT_EQ(TAuthData::DecryptPwd(row.password), " pw ") << "passwords are kept as typed";
    ASSERT_NE(mgr.FindNode("cam"), nullptr);

    // Editing rights keeps the password as it was.
    mgr.SelectNode("cam");
    // One line for each granted right plus one for the devices: 2 + 1 = 3.
    EXPECT_EQ(mgr.lvAuth->count(), 3) << "two rights and the devices";
    ASSERT_TRUE(mgr.spbModifyAuth->isEnabled());
    script.fill = [](QDialog& d) {
        auto& f = dynamic_cast<TfrmUserMgr_AddUser&>(d);
        EXPECT_TRUE(f.IsModify());
        EXPECT_TRUE(f.edID->isReadOnly());
        // The edit form is filled with the stored password exactly as typed, blanks included.
        EXPECT_EQ(f.edPwd->text(), " pw ");
        if (f.chk_Auth_ViewHis->isChecked()) Click(f.chk_Auth_ViewHis);
        // Typed as " 123 " and stored as "123", so the telephone field is trimmed even though the
        // password is not.
        Type(f.edTel, " 123 ");
        PressOk(d);
    };
    Click(mgr.spbModifyAuth);
    ASSERT_TRUE(usersdb::Get("cam", row));
    EXPECT_EQ(row.auth, Auth_View);
    EXPECT_EQ(row.tel, "123");
    EXPECT_EQ(TAuthData::DecryptPwd(row.password), " pw ");

    // Changing the password needs the old one exactly.
    script.fill = [](QDialog& d) {
        auto& f = dynamic_cast<TfrmUserMgr_ModifyPwd&>(d);
        Type(f.edOldPwd, "pw");
        Type(f.edNewPwd, "new");
        Type(f.edNewPwd2, "new");
        PressOk(d);
        EXPECT_TRUE(d.isVisible()) << "the old password with its blanks trimmed is wrong";
        Type(f.edOldPwd, " pw ");
        PressOk(d);
    };
    Click(mgr.spbModifyPwd);
    ASSERT_TRUE(usersdb::Get("cam", row));
    EXPECT_EQ(TAuthData::DecryptPwd(row.password), "new");

    // Copy and paste make cam_1, then cam_2.
    mgr.SelectNode("cam");
    // sendEvent delivers the keys synchronously, so each paste has finished before the next
    // statement. The first paste makes cam_1; pasting again from cam makes cam_2.
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
    QApplication::sendEvent(mgr.TreeView, &copy);
    QApplication::sendEvent(mgr.TreeView, &paste);
    mgr.SelectNode("cam");
    QApplication::sendEvent(mgr.TreeView, &paste);
    ASSERT_TRUE(usersdb::Get("cam_2", row));
    EXPECT_TRUE(Exists("cam_1"));
    // A copy keeps the source's rights and parent operator but starts with empty personal data.
    EXPECT_EQ(row.auth, Auth_View);
    EXPECT_EQ(row.upmgr, "admin");
    EXPECT_TRUE(row.tel.empty()) << "the personal data are not copied";

    // Deleting takes the operator and everyone below him.
    AddRow("sub", "cam", Auth_View);
    AddRow("subsub", "sub", Auth_View);
    mgr.SelectNode("cam");
    ASSERT_TRUE(mgr.spbDel->isEnabled());
    Click(mgr.spbDel);
    EXPECT_FALSE(Exists("cam"));
    EXPECT_FALSE(Exists("sub"));
    EXPECT_FALSE(Exists("subsub"));
    // cam_1 survives because its parent is admin, not cam.
    EXPECT_TRUE(Exists("cam_1"));
    EXPECT_EQ(mgr.FindNode("cam"), nullptr);
}

// Each name goes into a fresh add form. The test checks that the form is accepted, or that it is
// refused with exactly one message box showing the expected resource text.
TEST_F(Operators, NamesAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        std::string name;
        const char* refusal;   // null: accepted
    };
    const Case cases[] = {
        {std::string(29, 'a'), nullptr},
        {std::string(30, 'a'), "IDS_USERMGR_USERNAMETOLEN"},
        {"   ", "IDS_USERMGR_INPUTUSER"},
        {"a;b", "IDS_USERMGR_IRREUSERNAME"},
        {"a\"b", "IDS_USERMGR_IRREUSERNAME"},
        {"a/b", "IDS_USERMGR_IRREUSERNAME"},
        {"ADMIN", "IDS_USERMGR_USEREXIST"},
    };
    for (const Case& c : cases) {
        // Clears the recorded message boxes so that each case counts only its own.
        folder.desktop.Clear();
        TfrmUserMgr_AddUser f(false);
        f.show();
        // Raises the edit's own limit so a 30-character name reaches the form's check instead of
        // being cut to fit by the line edit.
        f.edID->setMaxLength(100);
        Type(f.edID, c.name);
        // Reset so that Accepted can only come from this press.
        f.setResult(QDialog::Rejected);
        Click(f.btnOK);
        if (!c.refusal) {
            EXPECT_EQ(f.result(), QDialog::Accepted) << c.name;
            continue;
        }
        EXPECT_EQ(f.result(), QDialog::Rejected) << c.name;
        ASSERT_EQ(folder.desktop.MessageBoxes().size(), 1u) << c.name;
        EXPECT_EQ(folder.desktop.MessageBoxes()[0].text, GetResString(c.refusal)) << c.name;
    }
    // A name that is valid on its own is still refused when the two password fields differ.
    TfrmUserMgr_AddUser f(false);
    f.show();
    Type(f.edID, "x");
    Type(f.edPwd, "a");
    Type(f.edPwd2, "b");
    Click(f.btnOK);
    EXPECT_EQ(f.result(), QDialog::Rejected) << "the passwords differ";
}

// op holds View and ViewHis and has child below him; other hangs under admin and so lies outside
// op's subtree.
TEST_F(Operators, WithoutTheRightToManageOperatorsNothingIsAddedOrRemoved) {
    AddRow("op", "admin", Auth_View | Auth_ViewHis, "old");
    AddRow("child", "op", Auth_View);
    AddRow("other", "admin", Auth_View);
    // Switches the signed-in name and rights the way a sign-in as op would, before the manager is
    // built.
    SetCurUserName("op");
    GCurUserRights = Auth_View | Auth_ViewHis;
    TfrmUserMgr mgr;
    mgr.show();
    EXPECT_FALSE(mgr.spbAdd->isEnabled());
    EXPECT_TRUE(mgr.spbModifyPwd->isEnabled()) << "his own password";
    // The operator sign-in option is hidden from anyone without Auth_Super.
    EXPECT_FALSE(mgr.chkAuthLogin->isVisibleTo(&mgr));
    EXPECT_EQ(mgr.FindNode("other"), nullptr) << "only his own tree";
    mgr.SelectNode("child");
    EXPECT_FALSE(mgr.spbDel->isEnabled());
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    // The key is sent straight to the tree, so it bypasses the disabled button and tests the
    // tree's own check.
    QApplication::sendEvent(mgr.TreeView, &del);
    EXPECT_TRUE(Exists("child")) << "the Delete key follows the button";
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
    QApplication::sendEvent(mgr.TreeView, &copy);
    QApplication::sendEvent(mgr.TreeView, &paste);
    EXPECT_FALSE(Exists("child_1")) << "pasting makes an operator";
    mgr.SelectNode("op");
    // Clicking the disabled add button opens no dialog, which the count of zero confirms.
    Click(mgr.spbAdd);
    EXPECT_EQ(script.Opened(), 0);

    // The editor offers only the rights he holds; the others cannot be granted.
    TfrmUserMgr_AuthSet set;
    // The editor is loaded with op's two rights and one device, d1.
    set.LoadRights(Auth_View | Auth_ViewHis, 0, "", {{"d1", "Door"}});
    int enabled = 0;
    // Steps through every single bit from 1 up to Auth_AddDev and adds the bit when its box is
    // enabled, so the sum is the mask of enabled boxes. With View and ViewHis enabled it equals
    // View|ViewHis.
    for (int bit = 1; bit <= Auth_AddDev; bit <<= 1) enabled += set.RightBox(bit)->isEnabled() ? bit : 0;
    EXPECT_EQ(enabled, Auth_View | Auth_ViewHis);
    // Select-all puts every offered device into the list, written as IDs wrapped in semicolons:
    // ";d1;".
    Click(set.spbSelAll);
    EXPECT_EQ(set.GetDevs(), ";d1;");
}

TEST_F(Operators, SuperOperatorSetsTheOperatorSignIn) {
    TfrmUserMgr mgr;
    mgr.show();
    ASSERT_TRUE(mgr.chkAuthLogin->isVisibleTo(&mgr));
    EXPECT_FALSE(mgr.chkAuthLogin->isChecked());
    Click(mgr.chkAuthLogin);
    // Each click writes the option at once. The default of -1 tells a missing key apart from 0.
    EXPECT_EQ(GAuthData->GetOptionInt("authlogin", -1), 1);
    Click(mgr.chkAuthLogin);
    EXPECT_EQ(GAuthData->GetOptionInt("authlogin", -1), 0);
    EXPECT_EQ(mgr.lvAuth->count(), 1) << "a super operator has one line";
    // The one line carries the resource text for the super right.
    EXPECT_EQ(mgr.lvAuth->item(0)->text().toStdString(), GetResString("IDS_USERMGR_AUTH_SUPER"));
}

TEST_F(Operators, SuperOperatorKeepsEveryDeviceWhenHisBoxesStayChecked) {
    TfrmUserMgr_AuthSet set;
    // Loaded as a super operator; GetRights returns Auth_Super unchanged while no box is touched.
    set.LoadRights(Auth_Super, Auth_Super, "", {});
    EXPECT_EQ(set.GetRights(), Auth_Super);
    set.show();
    kvtest::SetChecked(set.chk_Auth_Close, false);
    // Unchecking one box turns the super right into an explicit set: 4095 with the Auth_Close
    // value taken off.
    EXPECT_EQ(set.GetRights(), 4095 - Auth_Close);
}

// ---- options ----

TEST(Options, ChangedAndAppliedWithoutRestart) {
    // The hot key's list is hidden by design: no user reaches it, and its stored key stays.
    AppFolder folder("en", "[Global]\nShowKey=75\n");
    // The lambda runs against a live main window. The ini checks after it read what the window
    // saved to disk.
    folder.Run([&](TfrmMain& form) {
        FormScript script;
        // The first cell of the split view, whose title bar should follow the show-title option.
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(0);
        ASSERT_NE(pane, nullptr);
        ASSERT_FALSE(GPaintShowTitle.load());
        EXPECT_FALSE(pane->plTitleParent->isVisible());
        script.fill = [](QDialog& d) {
            auto& f = dynamic_cast<TfrmOtherOption&>(d);
            EXPECT_TRUE(f.cmbHotKey->isHidden()) << "hidden by design";
            EXPECT_TRUE(f.cmbScrs->isHidden()) << "one monitor";
            // Selects all and then types, so the field holds exactly "15" instead of the old value
            // with 15 appended.
            f.edSaveRecLen->selectAll();
            QTest::keyClicks(f.edSaveRecLen, "15");
            kvtest::ClickRow(f.TreeView1, f.TreeView1->topLevelItem(1));   // the "Display" page
            kvtest::SetChecked(f.chkShowTitle, true);
            // The preview font is read, its style bits are changed and it is written back, so only
            // the style differs from what was there.
            TOverlayFont font = f.PreviewFont();
            font.Style = 1 | 4;   // bold, underlined
            f.SetPreviewFont(font);
            PressOk(d);
        };
        // Opens the options dialog in its own modal loop, where the fill above answers it.
        Click(form.btnOption);
        ASSERT_EQ(script.Opened(), 1);
        // Both the global flag and the visible pane have changed without the window being
        // restarted.
        EXPECT_TRUE(GPaintShowTitle.load());
        EXPECT_TRUE(pane->plTitleParent->isVisible()) << "the cells show their title bars at once";
        EXPECT_EQ(GRecSecTime.load(), 15);
    });
    kv::IniFile ini(folder.Dir() + "Option.ini");
    EXPECT_EQ(ini.ReadInteger("Global", "Paint_ShowTitle", 0), 1);
    // The value seeded in the folder's ini survives a save, although no control for it was shown.
    EXPECT_EQ(ini.ReadInteger("Global", "ShowKey", 0), 75);
    EXPECT_EQ(ini.ReadInteger("Global", "RecSecTime", 0), 15);
    // Each font flag is read with a default of 9, so a missing key fails the check instead of
    // matching a default.
    EXPECT_EQ(ini.ReadInteger("OverlayFont", "Font.fsBold", 9), 0);
    EXPECT_EQ(ini.ReadInteger("OverlayFont", "Font.fsItalic", 9), -1);
    EXPECT_EQ(ini.ReadInteger("OverlayFont", "Font.fsUnderline", 9), 2);
    EXPECT_EQ(ini.ReadInteger("OverlayFont", "Font.fsStrikeOut", 9), -1);
}

TEST(MoreMenu, FormsOpenOnlyWithTheirRights) {
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        FormScript script;
        // An operator who may only view.
        GCurUserRights = Auth_View;
        // Re-evaluates which commands are enabled after the rights are cut to Auth_View.
        form.ApplyRights();
        EXPECT_FALSE(form.btnOption->isEnabled());
        folder.desktop.Clear();
        // A disabled button emits nothing: no dialog and no message box come from it, which the
        // counts below confirm.
        Click(form.btnOption);   // disabled: nothing happens
        bool shown = false;
        // shown reports whether the item was visible in the menu. The log viewer's item is listed
        // but refuses with a message instead of opening.
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuLogMgr, &shown);
        EXPECT_TRUE(shown) << "the log viewer's item";
        EXPECT_EQ(script.Opened(), 0);
        ASSERT_EQ(folder.desktop.MessageBoxes().size(), 1u) << "the log viewer's item refuses with a message";
        EXPECT_EQ(folder.desktop.MessageBoxes()[0].text, GetResString("IDS_USERMGR_NOAUTH"));
        // The about box and the operator manager need no right.
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuAbout, &shown);
        EXPECT_TRUE(shown) << "the about item";
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuUserMgr, &shown);
        EXPECT_TRUE(shown) << "the operator manager's item";
        // The about box and the operator manager both opened, so the count is 2; the refused log
        // viewer added none.
        EXPECT_EQ(script.Opened(), 2);
        GCurUserRights = Auth_Super;
        // With Auth_Super the same menu item now opens the log viewer, raising the count to 3.
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuLogMgr, &shown);
        EXPECT_EQ(script.Opened(), 3);
        // No help file beside the program: no help command.
        shown = true;
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuHelp, &shown);
        EXPECT_FALSE(shown);
        // The help item is offered once a help file exists beside the program, and the check is
        // made each time the menu opens.
        kv::WriteFileAtomic(folder.Dir() + "Korvelin2.chm", "ITSF");
        kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuHelp, &shown);
        EXPECT_TRUE(shown);
    });
}

TEST(Options, FoldersAreCheckedBeforeTheyAreAdded) {
    AppFolder folder;
    // 900 MiB of free space counts as little, which brings up the full-disk question.
    int64_t free = 900ll * 1024 * 1024;
    bool network = false;
    // The two injected functions answer the free-space and network-folder questions. They capture
    // free and network by reference, so changing those variables changes the answers for later
    // clicks.
    TfrmOtherOption f(nullptr, {[&](const std::string&) { return free; }, [&](const std::string&) { return network; }});
    const int before = f.ltDir->count();
    // Little free space: asked, and No keeps the list.
    folder.desktop.QueuePickerAnswer(folder.Dir() + "rec1");
    folder.desktop.QueueMessageBoxAnswer(kv::IDNO);
    Click(f.btnAddDir);
    ASSERT_EQ(folder.desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(folder.desktop.MessageBoxes()[0].text, GetResString("IDS_FULLDISK"));
    EXPECT_EQ(f.ltDir->count(), before);
    // A network folder with No is not added either.
    free = 5ll << 30;
    network = true;
    folder.desktop.QueuePickerAnswer(folder.Dir() + "rec2");
    folder.desktop.QueueMessageBoxAnswer(kv::IDNO);
    Click(f.btnAddDir);
    EXPECT_EQ(folder.desktop.MessageBoxes().back().text, GetResString("IDS_NETDIR"));
    EXPECT_EQ(f.ltDir->count(), before);
    network = false;
    // No message box answer is queued because no question is expected. The folder is added with a
    // trailing slash.
    folder.desktop.QueuePickerAnswer(folder.Dir() + "rec3");
    Click(f.btnAddDir);
    ASSERT_EQ(f.ltDir->count(), before + 1);
    EXPECT_EQ(f.ltDir->item(before)->text().toStdString(), folder.Dir() + "rec3/");
}

namespace {
// The desktop refusing the autostart entry (no rights on the folder).
class RefusingDesktop : public kv::FakeDesktopServices {
public:
    // Every autostart request fails, as it would on a folder without rights.
    bool SetAutorun(bool, const std::string&, const std::string&) override { return false; }
};
}  // namespace

TEST(Options, AFailingAutostartIsReportedAndTheRestSaved) {
    AppFolder folder;
    RefusingDesktop desktop;
    // Saving goes through this refusing desktop until it is set back below. The checks then read
    // the messages it recorded.
    kv::SetDesktop(&desktop);
    {
        TfrmOtherOption f;
        if (f.ltDir->count() == 0) f.ltDir->addItem(QString::fromStdString(folder.Dir() + "rec/"));
        f.show();
        // Turns autostart on so that saving calls SetAutorun, which fails.
        if (!f.chkAutoRun->isChecked()) Click(f.chkAutoRun);
        f.edErrAlarmTime->selectAll();
        QTest::keyClicks(f.edErrAlarmTime, "77");
        Click(f.btnOk);
        // The dialog is still accepted, and the other option is both written and applied, despite
        // the refusal.
        EXPECT_EQ(f.result(), QDialog::Accepted);
    }
    kv::SetDesktop(&folder.desktop);
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_NOAUTH_REGISTRY"));
    EXPECT_EQ(kv::IniFile(folder.Dir() + "Option.ini").ReadInteger("Global", "ErrAlarm_Time", 0), 77);
    EXPECT_EQ(GErrAlarmTime.load(), 77);
}

TEST(Options, MonitorChoiceWithTwoMonitors) {
    AppFolder folder;
    // Two screens make the monitor list visible with one entry for each screen.
    folder.desktop.SetScreens({QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)});
    TfrmOtherOption f;
    ASSERT_FALSE(f.cmbScrs->isHidden());
    ASSERT_EQ(f.cmbScrs->count(), 2);
    if (f.ltDir->count() == 0) f.ltDir->addItem(QString::fromStdString(folder.Dir() + "rec/"));
    f.show();
    kvtest::ClickRow(f.TreeView1, f.TreeView1->topLevelItem(1));   // the "Display" page
    kvtest::Choose(f.cmbScrs, 1);
    Click(f.btnOk);
    EXPECT_EQ(GScreenIndex.load(), 1);
    EXPECT_EQ(kv::IniFile(folder.Dir() + "Option.ini").ReadInteger("Global", "Screen", 0), 1);
    // Resets the global so that later tests start on the first screen.
    GScreenIndex = 0;
}

TEST(Options, AutostartEntryQuotesTheProgram) {
    // The program path is wrapped in double quotes and followed by " AutoRun", so a path with a
    // space stays one argument.
    EXPECT_EQ(TfrmOtherOption::AutorunCommand("/opt/k 2/Korvelin2"), "\"/opt/k 2/Korvelin2\" AutoRun");
    // In the result each $ and each " of the path has two backslashes in front of it.
    EXPECT_EQ(TfrmOtherOption::AutorunCommand("/a$b/\"c"), "\"/a\\\\$b/\\\\\"c\" AutoRun");
}

// ---- log viewer ----

TEST(LogViewer, ShowsTheDaysEntries) {
    AppFolder folder;
    const std::string sys = folder.Dir() + "log/" + kv::kSysLogFolder + "/";
    kv::EnsureDir(sys);
    // An older day beside the newer one, so the default period has to choose between them.
    kv::WriteFileAtomic(sys + "2013-05-01.log", "10:00:00\tadmin\told\r\n");
    // Of the four lines, the one with an empty text and the one with four fields are skipped,
    // which leaves two events.
    kv::WriteFileAtomic(sys + "2013-05-09.log",
                        "09:00:00\tadmin\tIDS_LOG_START\r\n"
                        "a\tb\t\r\n"
                        "a\tb\tc\td\r\n"
                        "10:00:00\top\tStopped\r\n");
    // A camera folder with no device row; its ID is shown as its caption.
    kv::EnsureDir(folder.Dir() + "log/cam9");
    kv::WriteFileAtomic(folder.Dir() + "log/cam9/2013-06-02.log", "08:00:00\tadmin\tx\n");
    // Viewing right only, without the right to manage the log.
    GCurUserRights = Auth_LogView;
    TfrmLogMgr f;
    f.show();
    ASSERT_EQ(f.ltDev->topLevelItemCount(), 2);
    QStringList captions;
    for (int i = 0; i < 2; ++i) captions << f.ltDev->topLevelItem(i)->text(0);
    EXPECT_TRUE(captions.contains(QString::fromStdString(GetResString("IDS_LOG_SYS"))));
    EXPECT_TRUE(captions.contains("cam9")) << "an ID without a device row shows itself";
    // By default each of the two folders contributes only its newest day.
    ASSERT_EQ(f.ListView1->topLevelItemCount(), 2) << "the last day of each folder";
    f.SetAllDevices(1);
    f.ltDev->findItems(QString::fromStdString(GetResString("IDS_LOG_SYS")), Qt::MatchExactly)[0]->setCheckState(
        0, Qt::Checked);
    // After SetAllDevices(1) and checking only the system entry, the search lists only that
    // folder's newest day.
    f.Find(true);
    ASSERT_EQ(f.ListView1->topLevelItemCount(), 1);
    EXPECT_EQ(f.ListView1->topLevelItem(0)->text(2), "2013-05-09");
    ASSERT_EQ(f.ListView2->topLevelItemCount(), 2) << "the malformed lines are skipped";
    ASSERT_FALSE(GetResString("IDS_LOG_START").empty());
    // The first line stores a resource key, and the viewer shows that key's text instead of the
    // key.
    EXPECT_EQ(f.ListView2->topLevelItem(0)->text(3).toStdString(), GetResString("IDS_LOG_START"))
        << "a stored key shows its text";
    // Column 1 holds the operator, column 2 the time and column 3 the event text.
    EXPECT_EQ(f.ListView2->topLevelItem(1)->text(1), "op");
    EXPECT_EQ(f.ListView2->topLevelItem(1)->text(2), "10:00:00");
    EXPECT_EQ(f.ListView2->topLevelItem(1)->text(3), "Stopped");
    EXPECT_FALSE(f.spbDel->isEnabled()) << "deleting needs the right to manage the log";
    // Called directly, without the button, and the file still stays, so the rule is enforced in
    // the method itself and not only by the button.
    f.DeleteSelected();
    EXPECT_TRUE(kv::FileExists(sys + "2013-05-09.log"));
    // TEST has no fixture to reset the global, so the test puts back Auth_Super itself.
    GCurUserRights = Auth_Super;
}

TEST(LogViewer, NumbersSortAsNumbers) {
    AppFolder folder;
    std::string lines;
    // Twelve events at 10:00:00 through 10:00:11, zero-padded so the times sort as text.
    for (int i = 0; i < 12; ++i) lines += "10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\top\tev\n";
    kv::EnsureDir(folder.Dir() + "log/cam1");
    kv::WriteFileAtomic(folder.Dir() + "log/cam1/2013-05-09.log", lines);
    TfrmLogMgr f;
    f.show();
    ASSERT_EQ(f.ListView2->topLevelItemCount(), 12);
    // Column 0 holds row numbers 1 to 12. Sorting them as numbers puts 12 last; sorting them as
    // text would put it before 2.
    f.SortBy(f.ListView2, 0);
    EXPECT_EQ(f.ListView2->topLevelItem(0)->text(0), "1");
    EXPECT_EQ(f.ListView2->topLevelItem(11)->text(0), "12");
    // Sorting the same column again reverses the order.
    f.SortBy(f.ListView2, 0);
    EXPECT_EQ(f.ListView2->topLevelItem(0)->text(0), "12") << "a second click turns the order";
    f.SortBy(f.ListView2, 2);
    EXPECT_EQ(f.ListView2->topLevelItem(0)->text(2), "10:00:00");
}

TEST(LogViewer, PeriodsPickTheirDays) {
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString() + "/";
    // The files use an upper-case .LOG extension and are still counted, while notes.txt is
    // ignored.
    for (const char* day : {"2013-05-01", "2013-05-09", "2013-06-01", "2013-04-20"})
        kv::WriteFileAtomic(dir + day + ".LOG", "t\to\te\n");
    kv::WriteFileAtomic(dir + "notes.txt", "");
    using V = std::vector<std::string>;
    // Days come back newest first, and the last day is 2013-06-01.
    EXPECT_EQ(TfrmLogMgr::DayNames(dir, TfrmLogMgr::LastDay, "", 0), V{"2013-06-01"});
    // 2013-05-09 is 23 days before 2013-06-01, outside a week, so the week holds only the last
    // day.
    EXPECT_EQ(TfrmLogMgr::DayNames(dir, TfrmLogMgr::LastWeek, "", 0), V{"2013-06-01"});
    // 2013-05-01 lies 31 days before the last day: the scan stops there.
    EXPECT_EQ(TfrmLogMgr::DayNames(dir, TfrmLogMgr::LastMonth, "", 0), (V{"2013-06-01", "2013-05-09"}));
    // A chosen month takes its year and month number and lists that month's days oldest first.
    EXPECT_EQ(TfrmLogMgr::DayNames(dir, TfrmLogMgr::ChosenMonth, "2013", 5), (V{"2013-05-01", "2013-05-09"}));
    EXPECT_EQ(TfrmLogMgr::DayNames(dir, TfrmLogMgr::AllDays, "", 0).size(), 4u);
    // A folder that does not exist gives an empty list instead of an error.
    EXPECT_TRUE(TfrmLogMgr::DayNames(dir + "none", TfrmLogMgr::AllDays, "", 0).empty());
}

// Opened from the main window at its own size: the devices by their names only (the folders' IDs
// stay inside), and every event whole; an event of usual length without scrolling.
TEST(LogViewer, ShowsDevicesByNameAndEveryEventWhole) {
    AppFolder folder;
    // A camera's day beside one of the system's own.
    const std::string sys = folder.Dir() + "log/" + kv::kSysLogFolder + "/";
    kv::EnsureDir(sys);
    // The system's own day records the start event as its text.
    kv::WriteFileAtomic(sys + "2013-05-08.log", "08:00:00\tadmin\t" + GetResString("IDS_LOG_START") + "\r\n");
    const std::string cam = folder.Dir() + "log/cam7/";
    kv::EnsureDir(cam);
    // One event of usual length and one made of two messages joined, which must be longer than 60
    // characters.
    const std::string usual = GetResString("IDS_LOG_STOP_ERRALARM");
    const std::string longest = GetResString("IDS_LOG_FTPFAIL") + " " + GetResString("IDS_LOG_NOALARMFOLDER");
    ASSERT_FALSE(usual.empty() || longest.size() < 60);
    kv::WriteFileAtomic(cam + "2013-05-09.log", "09:00:00\tadmin\t" + usual + "\r\n10:00:00\tadmin\t" + longest + "\r\n");
    folder.Run([&](TfrmMain& form) {
        // OpensWindow runs the first action and hands the window it opened to the second function;
        // it returns the object name that is checked below.
        const std::string opened = kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuLogMgr); },
                                                       [&](QWidget* w) {
            auto* f = qobject_cast<TfrmLogMgr*>(w);
            ASSERT_NE(f, nullptr);
            ASSERT_GE(f->ltDev->topLevelItemCount(), 2);
            // Every visible column of every device row is searched for the system folder's ID.
            // Hidden columns may keep it.
            for (int c = 0; c < f->ltDev->columnCount(); ++c) {
                if (f->ltDev->isColumnHidden(c)) continue;
                for (int i = 0; i < f->ltDev->topLevelItemCount(); ++i)
                    EXPECT_EQ(f->ltDev->topLevelItem(i)->text(c).toStdString().find(kv::kSysLogFolder), std::string::npos)
                        << "column " << c << " shows the folder's ID";
            }
            QTreeWidgetItem* day = nullptr;
            for (int i = 0; i < f->ListView1->topLevelItemCount(); ++i)
                if (f->ListView1->topLevelItem(i)->text(2) == "2013-05-09") day = f->ListView1->topLevelItem(i);
            ASSERT_NE(day, nullptr);
            // Clicking the day's row loads its events into the lower list.
            QTest::mouseClick(f->ListView1->viewport(), Qt::LeftButton, {}, f->ListView1->visualItemRect(day).center());
            QTreeWidget* events = f->ListView2;
            ASSERT_EQ(events->topLevelItemCount(), 2);
            const QFontMetrics fm(events->font());
            for (int i = 0; i < 2; ++i) {
                const QString text = events->topLevelItem(i)->text(3);
                // The text column must be at least as wide as each event's advance in the list's
                // own font.
                EXPECT_GE(events->columnWidth(3), fm.horizontalAdvance(text)) << text.toStdString() << ": cut";
            }
            // Where the text column starts plus the usual event's width must fit inside the
            // viewport.
            EXPECT_LE(events->header()->sectionPosition(3) + fm.horizontalAdvance(QString::fromStdString(usual)),
                      events->viewport()->width())
                << "an event of usual length shows without scrolling";
            kvtest::CloseAsUser(w);
        });
        EXPECT_EQ(opened, "frmLogMgr");
    });
}

// ---- names of cameras that are gone ----

namespace {

// The histories and the log of a program whose camera "cam1" is in the list (renamed since its
// alarm) while "gone1" and "gone3" were deleted, their rows and log days kept.
void SeedHistories(const std::string& dir) {
    {
        // Scoped so the rights database is closed before the alarm database is opened.
        TAuthData auth(dir + "set.db", 0);
        TDevRow r;
        r.ID = "cam1";
        r.name = "Front";
        // The device type and address are the values this row is seeded with; only the ID and name
        // matter for the names shown.
        r.devtype = 904;
        r.username = "127.0.0.1:9";
        ASSERT_TRUE(auth.AppendDevRow(r));
    }
    TAlarmDM dm(dir + "alarm.db");
    const kv::TDateTime now = kv::Now();
    // cam1's stored name differs from its current name, gone1 keeps one, and gone3 has an empty
    // stored name.
    struct Row { const char* id; const char* storedName; } rows[] = {
        {"cam1", "Old front"}, {"gone1", "Porch"}, {"gone3", ""}};
    for (const Row& r : rows) {
        ASSERT_TRUE(dm.AddAlarm(r.id, now, 1, 0, "", r.storedName, "", "", 0));
        ASSERT_TRUE(dm.AddRecord(r.id, now, dir + "Data/video/" + r.id + "/1.avi"));
        kv::EnsureDir(dir + "log/" + r.id);
        // Each ID gets a log day, so the log viewer lists all three folders.
        kv::WriteFileAtomic(dir + "log/" + r.id + "/2013-05-09.log", "09:00:00\tadmin\tx\r\n");
    }
}


// Maps the ID, read from idColumn under idRole, to the text of nameColumn for each top-level row.
// A repeated ID keeps the last row's name.
std::map<std::string, std::string> NamesById(QTreeWidget* list, int nameColumn, int idColumn, int idRole) {
    std::map<std::string, std::string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = list->topLevelItem(i);
        out[it->data(idColumn, idRole).toString().toStdString()] = it->text(nameColumn).toStdString();
    }
    return out;
}

// The recordings' and the alarms' history, each opened by its tool button and searched; only the
// forms that opened.
std::vector<TfrmMgr_Base*> OpenBothHistories(TfrmMain& form) {
    std::vector<TfrmMgr_Base*> out;
    // OpenHistory returns null when the form did not open, so callers compare the size of the
    // result with 2.
    if (TfrmMgr_Base* rec = OpenHistory(form.btnRecordMgr, &RecordHistoryForm)) out.push_back(rec);
    if (TfrmMgr_Base* alarm = OpenHistory(form.btnAlarmRec, &AlarmHistoryForm)) out.push_back(alarm);
    return out;
}

}  // namespace

// A deleted camera's recordings, alarms and log days name it as the user knew it: a camera deleted
// through the Delete button of the main window by its last name (it had recordings and a log, no
// alarm row to keep a name), marked as deleted, so that a camera that takes its name later is told
// from it in every filter; one gone before names were kept by the name its alarm row was written
// with. A camera still in the list shows its name of now, and a camera kept aside for an account
// not signed in its own, unmarked; all of it after a restart and a change of account.
TEST(History, ACameraThatIsGoneKeepsItsNameInTheHistoriesAndTheLog) {
    apptest::SignedInProgram p;
    ASSERT_TRUE(p.started) << p.cloud->Error();
    // A second cloud account, used later for the change of account.
    p.cloud->AddAccount("dave", "dave-pw", "dave@example.com");
    const std::string dir = p.folder.Dir();
    {
        // Seeds the alarm rows, recordings and log days before the program starts, so the first
        // run finds them.
        TAlarmDM dm(dir + "alarm.db");
        const kv::TDateTime now = kv::Now();
        struct Seed { const char* id; bool alarm; const char* storedName; } seeds[] = {
            {"KVCMDTEST00001", true, "Old front"},   // Front, in the list
            {"gone1", true, "Porch"},                // gone before names were kept
            {"KVCMDTEST00002", false, ""},           // Back, deleted below
            {"KVCMDTEST00003", true, "Back"},        // the new Back
        };
        for (const Seed& r : seeds) {
            if (r.alarm) ASSERT_TRUE(dm.AddAlarm(r.id, now, 1, 0, "", r.storedName, "", "", 0));
            ASSERT_TRUE(dm.AddRecord(r.id, now, dir + "data/video/" + r.id + "/1.avi"));
            kv::EnsureDir(dir + "log/" + r.id);
            kv::WriteFileAtomic(dir + "log/" + r.id + "/2013-05-09.log", "09:00:00\tadmin\tx\r\n");
        }
    }
    p.folder.Run([&](TfrmMain& form) {
        // The row is scrolled into view and clicked like a user would, then deleted with Yes
        // queued for the confirmation.
        QTreeWidgetItem* back = apptest::NodeNamed(form, "Back");
        ASSERT_TRUE(back);
        form.TreeView->scrollToItem(back);
        QTest::mouseClick(form.TreeView->viewport(), Qt::LeftButton, {}, form.TreeView->visualItemRect(back).center());
        ASSERT_EQ(form.TreeView->currentItem(), back);
        p.folder.desktop.QueueMessageBoxAnswer(kv::IDYES);
        QTest::mouseClick(form.spbDelNode, Qt::LeftButton);
        EXPECT_FALSE(form.FindDevByID("KVCMDTEST00002")) << "deleted";
    });
    // After the deletion the first account lists only Front. The new Back is then added under a
    // new ID with the same name.
    ASSERT_EQ(p.cloud->DeviceIds("carol"), std::vector<std::string>{"KVCMDTEST00001"});
    p.cloud->AddDevice("carol", "KVCMDTEST00003", "Back", "admin", "pw");

    const std::string deleted = " " + GetResString("IDS_DEVDELETED");
    // The resource text must exist; otherwise the marker would be a single blank.
    ASSERT_NE(deleted, " ");
    // What the filters and rows show for the seeded IDs (other devices' logs may be there too).
    auto seeded = [](std::map<std::string, std::string> names) {
        // Keeps gone1 and the IDs that begin with KVCMDTEST; rfind(…, 0) == 0 tests for a prefix.
        std::erase_if(names, [](const auto& n) { return n.first != "gone1" && n.first.rfind("KVCMDTEST", 0) != 0; });
        return names;
    };
    const std::map<std::string, std::string> all = {{"KVCMDTEST00001", "Front"},
                                                     {"gone1", "Porch"},
                                                     {"KVCMDTEST00002", "Back" + deleted},
                                                     {"KVCMDTEST00003", "Back"}};
    // frontAlarm: what Front's alarm row shows: its name of now while it is in the list, else the
    // name the row was written with.
    auto expectNames = [&](TfrmMain& form, const char* when, const char* frontAlarm) {
        const std::vector<TfrmMgr_Base*> histories = OpenBothHistories(form);
        ASSERT_EQ(histories.size(), 2u) << when;
        for (TfrmMgr_Base* f : histories) {
            const std::string which = std::string(when) + (f->IsAlarm() ? ": alarms" : ": recordings");
            std::map<std::string, std::string> expected = all;
            // KVCMDTEST00002 was seeded without an alarm row, so the alarm history has no entry
            // for it.
            if (f->IsAlarm()) expected.erase("KVCMDTEST00002");   // no alarm of its own
            EXPECT_EQ(seeded(NamesById(f->ltDev, 0, 0, Qt::UserRole)), expected) << which << ": device filter";
            // Multisets compare the shown names with their counts and ignore row order.
            std::multiset<std::string> rows, wanted;
            for (int i = 0; i < f->lvFile->topLevelItemCount(); ++i) rows.insert(f->lvFile->topLevelItem(i)->text(1).toStdString());
            for (const auto& e : expected)
                wanted.insert(f->IsAlarm() && e.first == "KVCMDTEST00001" ? frontAlarm : e.second);
            EXPECT_EQ(rows, wanted) << which << ": rows";
            kvtest::CloseAsUser(f);
        }
        // Closed, they go: the next look opens them anew.
        EXPECT_TRUE(QTest::qWaitFor([] { return !RecordHistoryForm() && !AlarmHistoryForm(); }, 10000)) << when;
        const std::string opened = kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuLogMgr); },
                                                       [&](QWidget* w) {
            auto* log = qobject_cast<TfrmLogMgr*>(w);
            ASSERT_NE(log, nullptr);
            // The log viewer keeps the folder ID as the text of column 1 and the name in column 0.
            EXPECT_EQ(seeded(NamesById(log->ltDev, 0, 1, Qt::DisplayRole)), all) << when << ": log viewer";
            kvtest::CloseAsUser(w);
        });
        EXPECT_EQ(opened, "frmLogMgr") << when;
    };
    p.folder.Run([&](TfrmMain& form) {
        ASSERT_TRUE(form.FindDevByID("KVCMDTEST00003")) << "the new Back";
        expectNames(form, "after a restart", "Front");
        // Changes account through the menu and signs in as the second account in the login dialog
        // that opens.
        EXPECT_EQ(kvtest::OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                                      [](QWidget* d) { kvtest::SignInAs(d, "dave", "dave-pw"); }),
                  "frmTavikLogin");
        // The first account's camera is kept aside, so Front's alarm row falls back to the name it
        // was written with.
        ASSERT_FALSE(form.FindDevByID("KVCMDTEST00001")) << "carol's cameras are kept aside";
        expectNames(form, "after a change of account", "Old front");
    });
}

// The Time columns of both histories show a whole date and time as they open, in either language.
TEST(History, TimeColumnsShowAWholeDateAndTime) {
    // Each language runs with a fresh folder and fresh histories.
    for (const char* lang : {"en", "cn"}) {
        AppFolder folder(lang);
        ASSERT_NO_FATAL_FAILURE(SeedHistories(folder.Dir()));
        folder.Run([&](TfrmMain& form) {
            const std::vector<TfrmMgr_Base*> histories = OpenBothHistories(form);
            ASSERT_EQ(histories.size(), 2u);
            for (TfrmMgr_Base* f : histories) {
                const std::string which = std::string(lang) + (f->IsAlarm() ? " alarms" : " recordings");
                ASSERT_EQ(f->lvFile->topLevelItemCount(), 3) << which;
                // A date and time written like 2013-05-09 09:00:00 is 19 characters long.
                EXPECT_EQ(f->lvFile->topLevelItem(0)->text(2).size(), 19) << which << ": a whole date and time";
                // The cast reaches QAbstractItemView's public sizeHintForColumn, which QTreeView
                // redeclares as protected.
                EXPECT_GE(f->lvFile->columnWidth(2), static_cast<QAbstractItemView*>(f->lvFile)->sizeHintForColumn(2)) << which << ": the rows are cut";
                EXPECT_GE(f->lvFile->columnWidth(2), f->lvFile->header()->sectionSizeHint(2)) << which << ": the title is cut";
                kvtest::CloseAsUser(f);
            }
        });
    }
}

TEST(LogViewer, DeletingTheOnlyDayRemovesTheFolder) {
    AppFolder folder;
    FormScript script;
    kv::EnsureDir(folder.Dir() + "log/cam1");
    kv::WriteFileAtomic(folder.Dir() + "log/cam1/2013-05-09.log", "t\to\te\n");
    // With the right to manage the log, the delete button is enabled.
    GCurUserRights = Auth_LogView | Auth_LogMgr;
    TfrmLogMgr f;
    f.show();
    ASSERT_EQ(f.ListView1->topLevelItemCount(), 1);
    f.ListView1->topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(f.spbDel->isEnabled());
    f.DeleteSelected();
    EXPECT_EQ(f.ListView1->topLevelItemCount(), 0);
    // The only day is deleted, and the camera's folder goes with its last file.
    EXPECT_FALSE(kv::DirExists(folder.Dir() + "log/cam1"));
}

// ---- about and the main window's skin companion ----

TEST(MainWindowSkin, CompanionLaysOutAndShowsHiddenCommands) {
    AppFolder folder;
    // Keys are read from the sections named after each form and control. An empty section shows a
    // menu item, Visible=0 hides a control, and a section for an unknown control is ignored.
    kv::WriteFileAtomic(folder.Dir() + "Skins/default.ini",
                        "[frmMain.mnuLogMgr]\n[frmMain.mnuUserMgr]\n"
                        "[frmMain.btnAlarmRec]\nVisible=0\n"
                        "[frmMain.lblNoSuchThing]\nWidth=5\n"
                        "[Color]\nMainBtn_Enable=$00FF00\n");
    folder.Run([&](TfrmMain& form) {
        EXPECT_TRUE(kvtest::LookAtButtonMenu(form.spbOthers, [&](QMenu*) {
            EXPECT_TRUE(form.mnuLogMgr->isVisible());
            EXPECT_TRUE(form.mnuUserMgr->isVisible());
            // This item has no section in the skin file and stays hidden.
            EXPECT_FALSE(form.mnuDevListInfo->isVisible());
            EXPECT_TRUE(form.mnuAbout->isVisible());
        }));
        // The $-hex colour value $00FF00 is read as green, 0,255,0.
        EXPECT_EQ(TfrmMain::MainButtonColor(true), QColor(0, 255, 0));
        EXPECT_FALSE(form.btnAlarmRec->isVisible());
    });
}

TEST(MainWindowSkin, CellsAndTheLoginDialogFollowTheCompanion) {
    AppFolder folder;
    kv::WriteFileAtomic(folder.Dir() + "Skins/default.ini",
                        "[frmTavikLogin.imgLogin]\nVisible=0\n"
                        "[Color]\nPaint_UnSelColor=$0000FF\nPaint_VideoBK=$00FF00\n");
    folder.Run([&](TfrmMain& form) {
        TfrmRemote_Paint* pane = form.FSplitShow->Pane(1);
        ASSERT_NE(pane, nullptr);
        // $0000FF gives 255,0,0, so the lowest byte of these values is read as red.
        EXPECT_EQ(pane->plTitle->palette().color(QPalette::Window), QColor(255, 0, 0)) << "an unselected cell's title";
        EXPECT_EQ(pane->plShow->palette().color(QPalette::Window), QColor(0, 255, 0));
        EXPECT_EQ(form.plShow->palette().color(QPalette::Window), QColor(0, 255, 0));
        ASSERT_NE(GAuthData, nullptr);
        TTavik tavik("");
        // The login dialog is built from the globals the running window set up, and it applies the
        // same skin file.
        TfrmTavikLogin login(tavik, *GAuthData, *GOptionIni);
        login.show();
        EXPECT_FALSE(login.imgLogin->isVisible());
        EXPECT_TRUE(login.cmbAcc->isVisible());
    });
}

TEST(TrayTip, SitsAtTheBottomRightAndClosesItself) {
    AppFolder folder;
    folder.desktop.SetScreens({QRect(0, 0, 1920, 1080)});
    QPointer<TfrmTrayTip> tip = new TfrmTrayTip;
    tip->SetTip("New version 2.0", "update");
    tip->show();
    // With one 1920×1080 screen, the frame's right and bottom edges end 5 pixels inside the
    // screen; right() is the last pixel, hence the − 1.
    EXPECT_EQ(tip->frameGeometry().right(), 1920 - 1 - 5);
    EXPECT_EQ(tip->frameGeometry().bottom(), 1080 - 1 - 5);
    // Its own second timer runs at a hundredth of its pace; every tick is counted after the tip's.
    QTimer* seconds = kvtest::Child<QTimer>(tip, "Timer1");
    ASSERT_NE(seconds, nullptr);
    ASSERT_TRUE(seconds->isActive());
    int ticks = 0;
    bool shownAfter14 = false;
    // Connected after the tip's own connection, so this slot runs after the tip handles each tick.
    // QPointer turns null once the tip is deleted.
    QObject::connect(seconds, &QTimer::timeout, seconds, [&] {
        if (++ticks == 14) shownAfter14 = tip && tip->isVisible();
    });
    // A 10 ms interval lets the test count seconds quickly.
    seconds->setInterval(10);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip.isNull(); }, 10000)) << "the tip never closed";
    EXPECT_TRUE(shownAfter14);
    // Deleting the tip also deletes its child timer, so no tick comes after the 15th.
    EXPECT_EQ(ticks, 15) << "the 15th second closes and frees it";

    QPointer<TfrmTrayTip> tip2 = new TfrmTrayTip;
    tip2->SetTip("New version 2.0", "update");
    tip2->show();
    // Its owner opens what the link names.
    std::vector<QString> opened;
    // Clicking the label emits the link given to SetTip. The tip does not open the link itself;
    // its owner does.
    QObject::connect(tip2, &TfrmTrayTip::linkClicked, [&](const QString& link) { opened.push_back(link); });
    QTest::mouseClick(tip2->lblTip, Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<QString>{"update"});
    // Runs pending deleteLater calls, so the tip deletes itself after the link is clicked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tip2.isNull());
}

TEST(About, ShowsTitleVersionAndOpensOnlyWebAddresses) {
    AppFolder folder;
    // The edition file supplies the title and the web address the about box shows.
    kv::WriteEditionFile(folder.Dir() + "oemopt.dat", {{"Lan", "en"}, {"title", "Korvelin2"}, {"website", "example.com"}});
    TfrmAbout f;
    EXPECT_EQ(f.lblTitle->text(), "Korvelin2");
    EXPECT_TRUE(f.lblVersion->text().contains(QString::fromStdString(TTools::GetAppVersion())));
    f.show();
    QTest::mouseClick(f.lblWebSite, Qt::LeftButton);
    ASSERT_EQ(folder.desktop.OpenedUrls().size(), 1u);
    EXPECT_EQ(folder.desktop.OpenedUrls()[0], "http://example.com");
}

// ---- device-information report ----

TEST(DevInfoReport, SendsTheDeviceListEncoded) {
    AppFolder folder;
    // Answers each request with 200 and the body "ok".
    kvtest::LoopbackHttpServer server([](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        const std::string reply = kvtest::HttpReply("200 OK", "ok");
        s.SendAll(reply.data(), reply.size());
    });
    GOptionIni->WriteBool("RemoteC", "Enable", true);
    GOptionIni->WriteBool("DDNS", "Enable", true);
    // The account is stored base64-encrypted and appears decoded after "HIS" in the request.
    GOptionIni->WriteString("DDNS", "1", EncryptToBase64("acc"));
    // Sends the request to the loopback server on opt.port.
    GProxyHost = "127.0.0.1";
    TSendDevInfoThread::Options opt;
    opt.port = server.Port();
    // A pause of one minute keeps the thread to a single request within the test.
    opt.pauseMs = 60000;
    TSendDevInfoThread t([] { return std::vector<std::pair<std::string, std::string>>{{"a b", "h1"}, {"c&d", "h2"}}; },
                         opt);
    t.Start();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return server.Served() >= 1; }));
    // Each name and value is URL-encoded and followed by '&': the blank becomes %20 and the &
    // becomes %26.
    EXPECT_NE(server.LastRequest().find("GET /api/devinfo.asp?info=HISacc&a%20b&h1&c%26d&h2& HTTP/1.1"),
              std::string::npos)
        << server.LastRequest();
    t.Terminate();
    t.Join();   // wakes from its pause at once
    EXPECT_EQ(server.Served(), 1);
    // Resets the global proxy host for later tests.
    GProxyHost = "";
}

TEST(DevInfoReport, StopsDuringARequestAndSendsNothingWhenOff) {
    AppFolder folder;
    std::atomic<bool> holding{false};
    kvtest::LoopbackHttpServer* self = nullptr;
    // The handler holds the request open until the server stops. It reaches the server through
    // self, which is set only after the server has been constructed.
    kvtest::LoopbackHttpServer server([&](const kvtest::HttpRequest&, kv::TcpSocket&) {
        holding = true;
        while (self && !self->Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    self = &server;
    GProxyHost = "127.0.0.1";
    TSendDevInfoThread::Options opt;
    opt.port = server.Port();
    opt.pauseMs = 60000;
    // A time-out of ten minutes, so only Terminate can end the request within the test.
    opt.timeoutMs = 600000;
    {
        // Off: nothing is sent.
        TSendDevInfoThread off(nullptr, opt);
        off.Start();
        off.Terminate();
        off.Join();
        EXPECT_EQ(off.Sent(), 0);
    }
    GOptionIni->WriteBool("RemoteC", "Enable", true);
    GOptionIni->WriteBool("DDNS", "Enable", true);
    TSendDevInfoThread t(nullptr, opt);
    t.Start();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return holding.load(); }));
    t.Terminate();
    t.Join();   // the request in flight is abandoned instead of running into its time-out
    EXPECT_TRUE(t.Finished());
    // Releases the handler's loop so the server thread can end.
    server.Stop();
    GProxyHost = "";
}

TEST(DevInfoReport, MainWindowOfItsEditionStopsItBeforeTheDevices) {
    {
        AppFolder folder;
        // This edition type starts the report thread with the main window.
        kv::WriteEditionFile(folder.Dir() + "oemopt.dat", {{"Lan", "en"}, {"title", "Korvelin2"}, {"vertype", "1037"}});
        folder.Run([&](TfrmMain& form) {
            ASSERT_NE(form.SendDevInfoThread(), nullptr);
            EXPECT_TRUE(form.SendDevInfoThread()->Started());
            // Cleared so only events from the close are searched.
            folder.trace.clear();
            form.close();
            EXPECT_EQ(form.SendDevInfoThread(), nullptr);
            const auto x10 = std::find(folder.trace.begin(), folder.trace.end(), "X10");
            const auto x5 = std::find(folder.trace.begin(), folder.trace.end(), "X5");
            ASSERT_NE(x10, folder.trace.end());
            // The trace entry "X10" must come before "X5".
            EXPECT_LT(x10, x5) << "joined before the devices stop and are freed";
        });
    }
    // The edition file set this global, so it is reset before the next folder, which has no
    // edition file.
    GVerType = 0;
    AppFolder folder;
    folder.Run([&](TfrmMain& form) {
        EXPECT_EQ(form.SendDevInfoThread(), nullptr) << "other editions report nothing";
    });
}
