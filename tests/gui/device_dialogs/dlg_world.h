// One world for the whole binary (the P2P library keeps the first server it was given): a program
// folder, camsim and cloudsim. Each test signs in with an account of its own, so the device lists
// of the tests never meet.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "devices/dev_type_table.h"
#include "e2e/common/e2e_world.h"

namespace dlgtest {

inline e2e::World*& TheWorld() {
    static e2e::World* w = nullptr;
    return w;
}

class WorldEnv : public ::testing::Environment {
public:
    void SetUp() override {
        TheWorld() = new e2e::World;
        TheWorld()->Start();
    }
    void TearDown() override {
        delete TheWorld();
        TheWorld() = nullptr;
    }
};

// An account of the test's own, signed in automatically at the window's start.
class DlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TheWorld()) << "the world did not start";
        w = TheWorld();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        account = std::string("acc") + std::to_string(std::hash<std::string>{}(std::string(info->test_suite_name()) + info->name()) % 1000000);
        w->cloud->AddAccount(account, "pw-" + account, account + "@example.com");
        w->WriteSettings(account, "pw-" + account);
        {
            // Groups outlive a change of account: each test starts from an empty device table.
            TAuthData auth(w->dir + "set.db", 0);
            for (const TDevRow& r : auth.GetDevRows()) auth.DeleteDevRow(r.ID);
        }
        w->LoadProgramSettings();
        w->desktop.Clear();
    }
    void TearDown() override {
        kv::SetDialogRunner(nullptr);
        kv::SetInputQuery(nullptr);
        TfrmMain::SetLoginGate(nullptr);
        FreeLangCache();
        ReleaseGlobalSettings();
    }
    // A camera known to camsim only (the dialog adds it to the account).
    void AddCamera(const std::string& id) { ASSERT_NO_FATAL_FAILURE(w->AddCamera(id)); }

    e2e::World* w = nullptr;
    std::string account;
};

template <class T>
T* Child(QWidget* w, const char* name) {
    return w->findChild<T*>(name);
}

using e2e::ChooseType;

}  // namespace dlgtest
