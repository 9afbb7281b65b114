// The sign-in dialog after the account service refused the device list, at start-up and at
// Change Account: the reason shows under the fields, and the account and password boxes keep the
// height their text needs. The program runs as its entry starts it, against cloudsim on 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "dlg_world.h"

using namespace dlgtest;

namespace {

// Heights of the account and password boxes as shown, each against what its text needs.
struct EntryHeights {
    int account = 0, accountNeeds = 0, password = 0, passwordNeeds = 0;
    std::string info;
};

EntryHeights Measure(QWidget* dialog) {
    EntryHeights h;
    auto* acc = dialog->findChild<QComboBox*>("cmbAcc");
    auto* pwd = dialog->findChild<QLineEdit*>("edPwd");
    auto* info = dialog->findChild<QLabel*>("lblInfo");
    if (!acc || !pwd || !info) {
        ADD_FAILURE() << "not the sign-in dialog: " << dialog->objectName().toStdString();
        return h;
    }
    // What the user sees: the layout has placed the boxes once the dialog shows.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QApplication::processEvents();
    h.account = acc->height(), h.accountNeeds = acc->sizeHint().height();
    h.password = pwd->height(), h.passwordNeeds = pwd->sizeHint().height();
    h.info = info->isVisibleTo(dialog) ? info->text().toStdString() : std::string();
    return h;
}

void ExpectWhole(const EntryHeights& h, const char* when) {
    EXPECT_GE(h.account, h.accountNeeds) << when << ": the account box is cut";
    EXPECT_GE(h.password, h.passwordNeeds) << when << ": the password box is cut";
}

void RefuseTheNextList(e2e::World* w) {
    w->cloud->AddHook("getDevsList", cloudsim::Hook{cloudsim::Hook::ErrCode, "", 23, 1});
}

}  // namespace

TEST_F(DlgTest, AfterARefusedListTheSignInBoxesKeepTheirHeight) {
    const std::string refused = GetResString("IDS_TAVIKLOADDEVLIST_FAIL");
    // At start-up the stored automatic sign-in finds its list refused: the dialog opens for another try.
    RefuseTheNextList(w);
    std::optional<EntryHeights> atStart;
    std::optional<kvtest::ModalAnswerer> startup(std::in_place, [&](QDialog& d) {
        atStart = Measure(&d);
        kvtest::SignInAs(&d, account.c_str(), ("pw-" + account).c_str());
    });
    Start([&](TfrmMain& form) {
        startup.reset();
        w->cloud->ResetHooks();
        ASSERT_TRUE(atStart) << "the start-up dialog did not open";
        EXPECT_EQ(atStart->info, refused);
        ExpectWhole(*atStart, "at start-up");

        // Change Account: the boxes as the dialog opens, then once the list was refused in it.
        EntryHeights opened, afterRefusal;
        EXPECT_EQ(OpensWindow([&] { kvtest::ChooseFromButtonMenu(form.spbOthers, form.mnuChangeUser); },
                              [&](QWidget* d) {
                                  opened = Measure(d);
                                  RefuseTheNextList(w);
                                  kvtest::SignInAs(d, account.c_str(), ("pw-" + account).c_str());
                                  afterRefusal = Measure(d);
                                  Click(d->findChild<QPushButton*>("btnCancel"));
                              }),
                  "frmTavikLogin");
        w->cloud->ResetHooks();
        ExpectWhole(opened, "as Change Account opens");
        EXPECT_EQ(afterRefusal.info, refused);
        ExpectWhole(afterRefusal, "after the refused list at Change Account");
        EXPECT_EQ(afterRefusal.account, opened.account);
        EXPECT_EQ(afterRefusal.password, opened.password);
    });
}
