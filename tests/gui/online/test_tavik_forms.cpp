// Cloud login dialog, start-up login gate and the account forms, against a real cloudsim.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <fstream>

#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "online/frm_modify_tavik_pwd.h"
#include "online/frm_tavik_get_pwd.h"
#include "online/frm_tavik_login.h"
#include "online/frm_tavik_registry.h"
#include "online/tavik.h"
#include "support/fake_desktop_services.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "tools/cloudsim/cloud_sim.h"
#include "support/user_actions.h"

namespace {

// A resource text as a QString, for comparing with label texts.
QString Res(const char* key) { return QString::fromStdString(GetResString(key)); }

// Each test gets a temporary program directory with the shipped English texts and a fake desktop
// that collects message boxes. It also gets a cloud simulator with account alice and her two
// devices, a TTavik aimed at that simulator and a device database in set.db.
class FormsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kv::IncludeTrailingSlash(tmp_.path().toStdString());
        std::filesystem::copy_file(std::string(KV_SOURCE_DIR) + "/resources/Korvelin2.len", dir_ + "Korvelin2.len");
        InitProgramPaths(dir_, "Korvelin2");
        OpenOptionIni();
        GLangCode = "en";
        FreeLangCache();
        kv::SetDesktop(&desktop_);
        // The check confirms the real language file was loaded, not an empty string table.
        ASSERT_EQ(GetResString("IDS_LOGIN"), "Login");   // the shipped texts, so messages are compared for real

        cloudsim::Options o;
        o.dbPath = dir_ + "cloud.db";
        o.pbkdf2Iterations = 1000;
        sim_ = std::make_unique<cloudsim::CloudSim>(o);
        ASSERT_TRUE(sim_->Start()) << sim_->Error();
        sim_->AddAccount("alice", "s3cret", "alice@example.com");
        sim_->AddDevice("alice", "ABCD1234567EFGH", "Front door", "admin", "pw1");
        sim_->AddDevice("alice", "QRST7654321WXYZ", "Yard", "admin", "pw2");

        TTavikConfig cfg;
        cfg.computerName = "test-pc";
        tavik_ = std::make_unique<TTavik>("127.0.0.1:" + std::to_string(sim_->Port()), cfg);
        tavik_->SetOptionIni(GOptionIni);
        auth_ = std::make_unique<TAuthData>(dir_ + "set.db", 0);
        auth_->SetAppPath(dir_);
    }
    // The globals are cleared first, so none still points at an object that is freed below.
    void TearDown() override {
        GTavik = nullptr;
        GAuthData = nullptr;
        sim_.reset();
        tavik_.reset();
        auth_.reset();
        kv::SetDesktop(nullptr);
        FreeLangCache();
        ReleaseGlobalSettings();
    }
    // The password is stored through EncryptPwd, as the login code reads it back.
    void StoreAutoLogin(const std::string& acc, const std::string& pwd) {
        auth_->SetOptionStr("autologinid", acc);
        auth_->SetOptionStr("autologinpwd", TAuthData::EncryptPwd(pwd));
    }
    // Reduces each logged request to its first path segment, as in "/login/x" → "login".
    std::vector<std::string> Ops() {
        std::vector<std::string> ops;
        for (auto& p : sim_->RequestLog()) ops.push_back(p.substr(1, p.find('/', 1) - 1));
        return ops;
    }
    // An empty string when no box has been shown yet.
    std::string LastBox() {
        auto boxes = desktop_.MessageBoxes();
        return boxes.empty() ? std::string() : boxes.back().text;
    }

    QTemporaryDir tmp_;
    std::string dir_;
    kv::FakeDesktopServices desktop_;
    std::unique_ptr<cloudsim::CloudSim> sim_;
    std::unique_ptr<TTavik> tavik_;
    std::unique_ptr<TAuthData> auth_;
};

// Only ID, name, type and username are set; every other field keeps its default.
TDevRow Row(const std::string& id, const std::string& name, int type, const std::string& user) {
    TDevRow r;
    r.ID = id;
    r.name = name;
    r.devtype = type;
    r.username = user;
    return r;
}

}  // namespace

// The table starts with a local device, a group G1 and a row "front". The username of "front" is
// the ID of alice's first cloud device in lower case.
TEST_F(FormsFixture, AutomaticLoginSynchronisesTheDeviceTable) {
    StoreAutoLogin("alice", "s3cret");
    GOptionIni->WriteString("PlatformAcc", "zed", "");
    auth_->AppendDevRow(Row("local", "Local only", 922, "192.168.1.20"));
    auth_->AppendDevRow(Row("G1", "Garden", 0, ""));
    TDevRow kept = Row("front", "Old name", 922, "abcd1234567efgh");
    kept.szgroup = "G1";
    kept.Options = "[AttInfo]\nName=front\n";
    auth_->AppendDevRow(kept);

    GTavik = tavik_.get();
    GAuthData = auth_.get();
    // The null argument is passed straight to TavikStartupLogin; success means login and list both
    // worked without a dialog.
    ASSERT_TRUE(TavikStartupLogin(nullptr));

    EXPECT_EQ(Ops(), (std::vector<std::string>{"login", "getDevsList"}));
    auto rows = auth_->GetDevRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].ID, "G1");   // groups keep their place (ord 0 as before)
    TDevRow r;
    // The matched row keeps its own ID, group and Options but takes the cloud name, so the match
    // ignored case.
    ASSERT_TRUE(auth_->GetDevRow("front", r));
    EXPECT_EQ(r.name, "Front door");
    EXPECT_EQ(r.ord, 0);
    EXPECT_EQ(r.szgroup, "G1");
    EXPECT_EQ(r.Options, "[AttInfo]\nName=front\n");
    // The second cloud device is added after it with ord 1, and its password is stored encrypted.
    ASSERT_TRUE(auth_->GetDevRow("QRST7654321WXYZ", r));
    EXPECT_EQ(r.ord, 1);
    EXPECT_EQ(TAuthData::DecryptPwd(r.pwd), "pw2");
    // The device that is not in the cloud list is removed.
    EXPECT_FALSE(auth_->DevIdExists("local"));
    EXPECT_TRUE(tavik_->IsLoggedIn());
    // The automatic path leaves the account list and the stored login as they were.
    EXPECT_EQ(GOptionIni->ReadSection("PlatformAcc"), (std::vector<std::string>{"zed"}));
    EXPECT_EQ(auth_->GetOptionStr("autologinid", ""), "alice");
}

TEST_F(FormsFixture, FailedAutomaticLoginOpensTheDialogWithItsReason) {
    auth_->AppendDevRow(Row("local", "Local only", 922, "192.168.1.20"));
    // The cases run in order on the same simulator and data. The list-failure case adds no login
    // hook and keeps the correct password from the case before, so only its list fails. The last
    // case stops the service for good.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString expect;
    } cases[] = {
        {"wrong password", [&] { StoreAutoLogin("alice", "old"); }, Res("IDS_ERRTYPE_PWD") + "[2]"},
        {"malformed body",
         [&] { StoreAutoLogin("alice", "s3cret"); sim_->AddHook("login", {cloudsim::Hook::Reply, "<html>", 0, 1}); },
         Res("IDS_LOGINFAIL_NOCONNECT") + "[-1]"},
        {"list failure",
         [&] { sim_->AddHook("getDevsList", {cloudsim::Hook::Reply, "{\"ret\":0,\"errcode\":0}", 0, 1}); },
         Res("IDS_TAVIKLOADDEVLIST_FAIL")},
        {"service stopped", [&] { sim_->Stop(); }, Res("IDS_ERR_UNKNOW") + "[-2]"},
    };
    for (auto& c : cases) {
        c.arrange();
        TfrmTavikLogin form(*tavik_, *auth_, *GOptionIni);
        QString info;
        bool entryVisible = false;
        // runModal stands in for showing the dialog: it records what the dialog would show, then
        // reports that the user closed it.
        form.runModal = [&] {
            // isVisibleTo asks whether the label would show inside the form, because the form
            // itself is never put on screen here.
            info = form.lblInfo->isVisibleTo(&form) ? form.lblInfo->text() : QString();
            entryVisible = form.cmbAcc->isVisibleTo(&form) && !form.Busy();
            return int(QDialog::Rejected);   // the user closes the dialog: the program ends
        };
        EXPECT_FALSE(form.RunLogin()) << c.name;
        EXPECT_EQ(info, c.expect) << c.name;
        EXPECT_TRUE(entryVisible) << c.name;
        EXPECT_TRUE(auth_->DevIdExists("local")) << c.name;   // nothing synchronised
    }
}

TEST_F(FormsFixture, ManualLoginRemembersTheAccountAndStoresTheAutomaticLogin) {
    // The remembered accounts are carol, bob and alice, in that order.
    for (const char* a : {"carol", "bob", "alice"}) GOptionIni->WriteString("PlatformAcc", a, "");
    // The device table is alice's, from her earlier sign-in.
    auth_->AppendDevRow(Row("ABCD1234567EFGH", "Front door", 922, "ABCD1234567EFGH"));
    auth_->SetOptionStr("devsaccount", "alice");
    kv::EnsureDir(dir_ + "devs");
    // A saved per-device file, whose content should end up in the device row.
    std::ofstream(dir_ + "devs/ABCD1234567EFGH") << "[AttInfo]\nSaved=1\n";   // left by an earlier run

    TfrmTavikLogin form(*tavik_, *auth_, *GOptionIni);
    // With no stored automatic login, no account is preselected and the box starts unticked.
    EXPECT_EQ(form.cmbAcc->currentIndex(), -1);
    EXPECT_FALSE(form.chkAutoLogin->isChecked());
    form.runModal = [&] {
        form.show();
        // An empty account is refused with a warning.
        form.cmbAcc->setEditText("");
        QTest::mouseClick(form.btnLogin, Qt::LeftButton);
        EXPECT_EQ(LastBox(), GetResString("IDS_INPUTACC"));
        // A wrong password leaves the dialog idle with the reason.
        kvtest::Choose(form.cmbAcc, 2);
        kvtest::Type(form.edPwd, "nope");
        QTest::keyClick(form.edPwd, Qt::Key_Return);
        EXPECT_EQ(form.lblInfo->text(), Res("IDS_ERRTYPE_PWD") + "[2]");
        EXPECT_FALSE(form.Busy());
        kvtest::Type(form.edPwd, "s3cret");
        QTest::mouseClick(form.lblAutoLogin, Qt::LeftButton);   // the label ticks the box
        QTest::keyClick(form.edPwd, Qt::Key_Return);
        // The dialog's own result is returned, so RunLogin sees whether the last login accepted
        // it.
        return form.result();
    };
    ASSERT_TRUE(form.RunLogin());
    // The account just used moves to the front of the list, and the others keep their order.
    EXPECT_EQ(GOptionIni->ReadSection("PlatformAcc"), (std::vector<std::string>{"alice", "carol", "bob"}));
    EXPECT_EQ(auth_->GetOptionStr("autologinid", ""), "alice");
    EXPECT_EQ(TAuthData::DecryptPwd(auth_->GetOptionStr("autologinpwd", "")), "s3cret");
    // The content of the saved file is moved into the row's Options, and the devs directory is
    // removed.
    EXPECT_EQ(auth_->GetDevField("ABCD1234567EFGH", "Options", ""), "[AttInfo]\nSaved=1\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "devs"));
    EXPECT_TRUE(auth_->DevIdExists("QRST7654321WXYZ"));

    // Unticking the box and logging in again clears both keys.
    TfrmTavikLogin again(*tavik_, *auth_, *GOptionIni);
    // The automatic login stored above shows as the ticked box in a new dialog.
    EXPECT_TRUE(again.chkAutoLogin->isChecked());
    again.show();
    kvtest::SetChecked(again.chkAutoLogin, false);
    QTest::mouseClick(again.btnLogin, Qt::LeftButton);
    EXPECT_EQ(again.result(), int(QDialog::Accepted));
    // The "x" defaults show the keys now read back as empty strings.
    EXPECT_EQ(auth_->GetOptionStr("autologinid", "x"), "");
    EXPECT_EQ(auth_->GetOptionStr("autologinpwd", "x"), "");
}

TEST_F(FormsFixture, CancelDuringAStalledAutomaticLoginEndsAtOnce) {
    StoreAutoLogin("alice", "s3cret");
    // The simulator holds its login answer for 60 s, so the automatic login is still running when
    // Cancel is clicked.
    sim_->AddHook("login", {cloudsim::Hook::Delay, "", 60000, 1});
    TfrmTavikLogin form(*tavik_, *auth_, *GOptionIni);
    bool modal = false;
    form.runModal = [&] {
        modal = true;
        return int(QDialog::Rejected);
    };
    // The zero-delay timer fires once RunLogin turns the event loop, while the login is still
    // pending.
    QTimer::singleShot(0, &form, [&] {
        EXPECT_TRUE(form.Busy());
        QTest::mouseClick(form.btnCancel, Qt::LeftButton);
    });
    // RunLogin returns false without reaching runModal, so the entry dialog never opens.
    EXPECT_FALSE(form.RunLogin());
    EXPECT_FALSE(modal);
    EXPECT_TRUE(form.CancelledFlag());
}

TEST_F(FormsFixture, RegistrationFormAndItsAnswers) {
    TfrmTavikRegistry reg(*tavik_);
    reg.show();
    // Fills all four fields, sends and returns the text of the latest box.
    auto fill = [&](const char* acc, const char* p1, const char* p2, const char* mail) {
        kvtest::Type(reg.edAcc, acc);
        kvtest::Type(reg.edPwd, p1);
        kvtest::Type(reg.edPwd2, p2);
        kvtest::Type(reg.edEmail, mail);
        QTest::mouseClick(reg.btnOK, Qt::LeftButton);
        return LastBox();
    };
    // The form's own checks, in order: no account, passwords that differ, then no e-mail.
    EXPECT_EQ(fill("", "a", "a", "m@x"), GetResString("IDS_TAVIKREG_NOACC"));
    EXPECT_EQ(fill("dave", "a", "b", "m@x"), GetResString("IDS_ERRPWD"));
    EXPECT_EQ(fill("dave", "a", "a", ""), GetResString("IDS_TAVIKREG_NOEMAIL"));
    // "ALICE" is refused as taken, so account names are compared without regard to case.
    EXPECT_EQ(fill("ALICE", "a", "a", "m@x"), GetResString("IDS_TAVIKREG_ACCEXIST"));
    // This refusal comes from the service; the code [10] is appended and the box uses the error
    // caption.
    EXPECT_EQ(fill("dave", "a", "a", "no-at"), GetResString("IDS_TAVIKREG_ERREMAIL") + "[10]");
    EXPECT_EQ(desktop_.MessageBoxes().back().caption, GetResString("IDS_ERROR"));
    EXPECT_EQ(fill("dave", "dpw", "dpw", "dave@x.org"), GetResString("IDS_TAVIKREG_SUCC"));
    EXPECT_EQ(reg.result(), int(QDialog::Accepted));
    EXPECT_TRUE(sim_->CheckPassword("dave", "dpw"));

    // From the login dialog: a successful registration fills its fields.
    TfrmTavikLogin login(*tavik_, *auth_, *GOptionIni);
    // runSubDialog replaces showing the registration form; the login dialog passes it the form and
    // uses the returned result.
    login.runSubDialog = [&](QDialog& d) {
        auto& r = static_cast<TfrmTavikRegistry&>(d);
        kvtest::Type(r.edAcc, "erin");
        kvtest::Type(r.edPwd, "epw");
        kvtest::Type(r.edPwd2, "epw");
        kvtest::Type(r.edEmail, "erin@x.org");
        QTest::mouseClick(r.btnOK, Qt::LeftButton);
        return r.result();
    };
    // After an accepted registration, the login dialog takes the new account and password.
    QTest::mouseClick(login.lblReg, Qt::LeftButton);
    EXPECT_EQ(login.cmbAcc->currentText(), "erin");
    EXPECT_EQ(login.edPwd->text(), "epw");

    sim_->Stop();
    reg.show();   // opened again for another account
    // With the service stopped, the form shows the unknown error with code -2.
    EXPECT_EQ(fill("frank", "a", "a", "f@x"), GetResString("IDS_ERR_UNKNOW") + "[-2]");
}

TEST_F(FormsFixture, PasswordRecoveryInTwoSteps) {
    TfrmTavikGetPwd form(*tavik_);
    form.show();
    kvtest::Type(form.edAcc, "alice");
    kvtest::Type(form.edEmail, "bob@example.com");
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    // An e-mail that does not belong to the account keeps the form on step 0.
    EXPECT_EQ(LastBox(), GetResString("IDS_TAVIKGETPWD_ACCMAILERR"));
    EXPECT_EQ(form.Step(), 0);
    // The same e-mail in other letter cases is accepted, and the service sends a six-character
    // code.
    kvtest::Type(form.edEmail, "Alice@Example.com");
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    ASSERT_EQ(form.Step(), 1);
    std::string code = sim_->LastCode("alice");
    ASSERT_EQ(code.size(), 6u);

    kvtest::Type(form.edCode, "");
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_EQ(LastBox(), GetResString("IDS_TAVIKGETPWD_NOCODE"));
    // The guess is whichever of two fixed codes differs from the real one, so this code is always
    // wrong.
    kvtest::Type(form.edCode, code == "000000" ? "111111" : "000000");
    kvtest::Type(form.edPwd, "n3w");
    kvtest::Type(form.edPwd2, "n3w");
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    // The service's refusal code, 46, is appended to the message.
    EXPECT_EQ(LastBox(), GetResString("IDS_TAVIKGETPWD_CODEINVALID") + "[46]");
    kvtest::Type(form.edCode, code);
    QTest::mouseClick(form.btnOK, Qt::LeftButton);
    EXPECT_EQ(LastBox(), GetResString("IDS_TAVIKGETPWD_SUCC"));
    EXPECT_EQ(form.result(), int(QDialog::Accepted));
    EXPECT_TRUE(sim_->CheckPassword("alice", "n3w"));

    // No answer from the service means no code was sent: the form stays on the first step.
    TfrmTavikGetPwd down(*tavik_);
    down.show();
    sim_->Stop();
    kvtest::Type(down.edAcc, "alice");
    kvtest::Type(down.edEmail, "alice@example.com");
    QTest::mouseClick(down.btnOK, Qt::LeftButton);
    EXPECT_EQ(LastBox(), GetResString("IDS_ERR_UNKNOW") + "[-2]");
    EXPECT_EQ(down.Step(), 0);
}

TEST_F(FormsFixture, PasswordChangeFollowsTheStoredAutomaticLogin) {
    std::string key;
    // The form changes the password of the account that is signed in, so the test signs in first.
    ASSERT_EQ(tavik_->Login("alice", "s3cret", key), 1);
    StoreAutoLogin("alice", "s3cret");
    TfrmModifyTavikPwd form(*tavik_, auth_.get());
    form.show();
    auto submit = [&](const char* o, const char* n1, const char* n2) {
        kvtest::Type(form.edOldPwd, o);
        kvtest::Type(form.edNewPwd, n1);
        kvtest::Type(form.edNewPwd2, n2);
        QTest::mouseClick(form.btnOK, Qt::LeftButton);
        return LastBox();
    };
    // Differing new passwords are refused before the old one is checked.
    EXPECT_EQ(submit("s3cret", "a", "b"), GetResString("IDS_ERRPWD"));
    EXPECT_EQ(submit("wrong", "a", "a"), GetResString("IDS_USERMGR_ERROLDPWD"));
    EXPECT_EQ(submit("s3cret", "n3w", "n3w"), GetResString("IDS_CHANGEPWDSUCC"));
    // A successful change updates the signed-in password, the stored automatic login and the
    // account on the service.
    EXPECT_EQ(tavik_->LoginPassword(), "n3w");
    EXPECT_EQ(TAuthData::DecryptPwd(auth_->GetOptionStr("autologinpwd", "")), "n3w");
    EXPECT_TRUE(sim_->CheckPassword("alice", "n3w"));
}

TEST_F(FormsFixture, AccountFieldKeepsOnlyItsOwnPassword) {
    // Only carol and bob are remembered, with carol first.
    for (const char* a : {"carol", "bob"}) GOptionIni->WriteString("PlatformAcc", a, "");
    {
        // Without an automatic login the last account used is offered, with no password.
        TfrmTavikLogin form(*tavik_, *auth_, *GOptionIni);
        form.show();
        EXPECT_EQ(form.cmbAcc->currentText(), "carol");
        EXPECT_TRUE(form.edPwd->text().isEmpty());
        EXPECT_FALSE(form.chkAutoLogin->isChecked());
        // A password typed for one account goes when the account changes.
        QTest::keyClicks(form.edPwd, "carol-pw");
        // Changing the account by choosing from the list clears the password.
        kvtest::Choose(form.cmbAcc, 1);
        EXPECT_EQ(form.cmbAcc->currentText(), "bob");
        EXPECT_TRUE(form.edPwd->text().isEmpty());
        QTest::keyClicks(form.edPwd, "bob-pw");
        // Typing into the account's own edit clears it as well.
        QTest::keyClicks(form.cmbAcc->lineEdit(), "x");
        EXPECT_TRUE(form.edPwd->text().isEmpty());
        // After a recovery the recovered account and its new password are shown, not the old ones.
        form.SetAccount("bob", "bob-pw");
        form.runSubDialog = [](QDialog& d) {
            auto& r = static_cast<TfrmTavikGetPwd&>(d);
            kvtest::Type(r.edAcc, "alice");
            kvtest::Type(r.edPwd, "n3w");
            kvtest::Type(r.edPwd2, "n3w");
            return int(QDialog::Accepted);
        };
        QTest::mouseClick(form.lblGetPwd, Qt::LeftButton);
        EXPECT_EQ(form.cmbAcc->currentText(), "alice");
        EXPECT_EQ(form.edPwd->text(), "n3w");
        // A recovery given up leaves the fields as they were.
        form.runSubDialog = [](QDialog& d) {
            kvtest::Type(static_cast<TfrmTavikGetPwd&>(d).edAcc, "dave");
            return int(QDialog::Rejected);
        };
        QTest::mouseClick(form.lblGetPwd, Qt::LeftButton);
        EXPECT_EQ(form.cmbAcc->currentText(), "alice");
        EXPECT_EQ(form.edPwd->text(), "n3w");
    }
    // The stored automatic login shows its account with its password.
    auth_->SetOptionStr("autologinid", "bob");
    auth_->SetOptionStr("autologinpwd", TAuthData::EncryptPwd("bob-pw"));
    TfrmTavikLogin form(*tavik_, *auth_, *GOptionIni);
    EXPECT_EQ(form.cmbAcc->currentText(), "bob");
    EXPECT_EQ(form.edPwd->text(), "bob-pw");
    EXPECT_TRUE(form.chkAutoLogin->isChecked());
}
