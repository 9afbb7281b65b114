// One world for a whole test binary (the P2P library keeps the first server it was given) and the
// tests that share it: each signs in with an account of its own, so the device lists of the tests
// never meet, and starts from an empty device table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "e2e/common/e2e_world.h"
#include "platform/thread.h"

namespace e2e {

inline World*& SharedWorld() {
    static World* w = nullptr;
    return w;
}

// Starts the shared world before the first test and ends it after the last; Prepare adds what
// the binary's tests need in the program folder.
class SharedWorldEnv : public ::testing::Environment {
public:
    explicit SharedWorldEnv(std::function<void(World&)> Prepare = {}) : prepare_(std::move(Prepare)) {}
    void SetUp() override {
        SharedWorld() = new World;
        SharedWorld()->Start();
        if (prepare_) prepare_(*SharedWorld());
    }
    void TearDown() override {
        delete SharedWorld();
        SharedWorld() = nullptr;
    }

private:
    std::function<void(World&)> prepare_;
};

// A test of the shared world: an account of its own (the prefix and a number from the test's
// name), signed in automatically at the window's start.
class AccountTest : public ::testing::Test {
protected:
    explicit AccountTest(std::string AccountPrefix) : prefix_(std::move(AccountPrefix)) {}
    void SetUp() override {
        ASSERT_TRUE(SharedWorld()) << "the world did not start";
        w = SharedWorld();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        account = prefix_ + std::to_string(std::hash<std::string>{}(std::string(info->test_suite_name()) + info->name()) % 1000000);
        w->cloud->AddAccount(account, "pw-" + account, account + "@example.com");
        w->WriteSettings(account, "pw-" + account);
        {
            // Groups outlive a change of account: each test starts from an empty device table.
            TAuthData auth(w->dir + "set.db", 0);
            for (const TDevRow& r : auth.GetDevRows()) auth.DeleteDevRow(r.ID);
            auth.Db().Exec("DELETE FROM KeptDevs");
            // An empty table is no account's: rows a test writes before it signs in are taken
            // as its own account's, as an earlier session of it left them.
            auth.SetOptionStr("devsaccount", "");
        }
        w->LoadProgramSettings();
        w->desktop.Clear();
    }
    void TearDown() override {
        TfrmMain::SetLoginGate(nullptr);
        FreeLangCache();
        // As the program ends: threads that free themselves (the port-mapping keeper's last pass)
        // are waited for, bounded, before the settings they read go.
        kv::ThreadRegistry::JoinAll(25000);
        ReleaseGlobalSettings();
    }

    World* w = nullptr;
    std::string account;

private:
    std::string prefix_;
};

}  // namespace e2e
