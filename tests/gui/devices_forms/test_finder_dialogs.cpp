// The finder as the settings dialogs open it (the Find button of a device being added from the
// main window), and the finder going away while a camera it asks stays silent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include "core/settings.h"
#include "device_dialogs/remote_dev_set_ipx.h"
#include "devices/forms/frm_finder_638.h"
#include "forms_world.h"
#include "support/loopback_http.h"
#include "support/user_actions.h"
#include "support/ui_turns.h"

using namespace formtest;
using lantest::WaitPumping;

using e2e::ChooseType;

TEST_F(FormTest, TheFindButtonOfTheSettingsDialogsFillsTheAddressFromTheFinder) {
    struct Case {
        int type;
        const char* form;
        bool find;    // the type table offers the finder (the Q form always does)
        int kind;     // the family the finder searches: by subtype, 1 for the 638 form
        bool admin;   // the Q form also sets the account
    } cases[] = {
        {901, "frmRemote_DevSet_IPx", true, 0, false},   // subtype 1
        {902, "frmRemote_DevSet_IPx", true, 2, false},   // subtype 3
        {903, "frmRemote_DevSet_638", true, 1, false},
        {906, "frmRemote_DevSet_Q", true, 0, true},      // subtype 9: the finder's own family
        {904, "frmRemote_DevSet_IPx", false, -1, false},
    };
    Start([&](TfrmMain& main) {
        for (const Case& k : cases) {
            SCOPED_TRACE(k.type);
            bool dialog = false, finder = false;
            std::string address, account, selected;
            // The finder the Find button opens, answered inside the settings dialog's loop.
            auto answerFinder = [&](QWidget* w) {
                auto* f = dynamic_cast<TfrmFinder_638*>(w);
                ASSERT_NE(f, nullptr) << w->objectName().toStdString();
                finder = true;
                EXPECT_EQ(f->SearchKind(), k.kind);
                EXPECT_TRUE(WaitPumping([&] { return f->RowCount() >= 1; })) << "nothing found";
                if (f->RowCount() < 1) return;
                kvtest::ClickRow(f->ListView, f->ListView->topLevelItem(0));
                kvtest::Click(f->btnOK);
            };
            // Each window the Add button opens, answered in its own loop: the type chooser, then the
            // settings dialog.
            kvtest::ModalAnswerer answer([&](QDialog& d) {
                if (d.objectName() == "frmSelectDevType") {
                    EXPECT_TRUE(ChooseType(d, k.type));
                    return;
                }
                auto* dlg = dynamic_cast<TfrmRemote_DevSet_IPx*>(&d);
                ASSERT_NE(dlg, nullptr) << d.objectName().toStdString();
                dialog = true;
                EXPECT_EQ(dlg->objectName().toStdString(), k.form);
                EXPECT_EQ(dlg->spbFind->isVisibleTo(dlg), k.find);
                if (!k.find) return;   // closed: cancelled
                kvtest::Type(dlg->edAccount, "someone");
                EXPECT_EQ(kvtest::OpensWindow([&] { kvtest::Click(dlg->spbFind); }, answerFinder), "frmFinder_638");
                address = dlg->edDnsID->text().toStdString();
                account = dlg->edAccount->text().toStdString();
                selected = dlg->edDnsID->selectedText().toStdString();
            });
            kvtest::Click(main.spbAddDev);
            EXPECT_TRUE(dialog);
            EXPECT_EQ(finder, k.find);
            if (!k.find) continue;
            const camsim::LanDevice cam = lantest::Device(k.kind);
            const std::string want = "http://" + cam.ip + ":" + std::to_string(cam.httpPort);
            EXPECT_EQ(address, want);
            EXPECT_EQ(selected, want) << "the address is selected for the operator";
            EXPECT_EQ(account, k.admin ? "admin" : "someone");
        }
        EXPECT_TRUE(main.Devices().empty()) << "every dialog was cancelled";
    });
}

TEST_F(FormTest, AFinderGoingAwayWhileASilentCameraIsAskedNeverStallsTheUiThread) {
    lan.reset();
    lan = std::make_unique<lantest::LoopbackLan>(false);
    ASSERT_TRUE(lan->ok);
    // The camera's status page is asked (editions with the maker filter) and answers nothing
    // until the test lets it go.
    std::atomic<int> asked{0}, holding{0};
    std::atomic<bool> letGo{false};
    kvtest::LoopbackHttpServer silent([&](const kvtest::HttpRequest&, kv::TcpSocket&) {
        ++asked;
        ++holding;
        while (!letGo && !silent.Stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --holding;
    });
    auto cam = lantest::Device(3);
    cam.httpPort = silent.Port();
    lan->responder.AddDevice(cam);
    // The edition with the maker filter and a check that waits as long as the camera holds it,
    // put back whatever happens.
    struct Restore {
        int verType = GVerType.load();
        ~Restore() {
            GVerType = verType;
            TfrmFinder_638::SetMakerCheckTimeout(0);
        }
    } restore;
    GVerType = 1033;
    TfrmFinder_638::SetMakerCheckTimeout(10 * 60 * 1000);
    auto form = std::make_unique<TfrmFinder_638>(nullptr, lan->net);
    ASSERT_TRUE(form->SetSearchKind(3));
    form->show();
    ASSERT_TRUE(WaitPumping([&] { return asked >= 1; })) << "the check never reached the camera";
    {
        kvtest::UiTurnsWhileHeld turns([&] { return holding > 0; }, [&] { letGo = true; });
        form->btnCancel->click();
        form.reset();
        EXPECT_TRUE(turns.KeepsTurning()) << "the finder waited for the silent camera: " << turns.Report();
        turns.Release();
    }
}
