// One world for the whole binary (the P2P library keeps the first server it was given): a program
// folder with the kind-4 search library, camsim and cloudsim; each test signs in with an account
// of its own and gets camsim's LAN responders on loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "e2e/common/e2e_world.h"
#include "unit/devices_lan/lan_world.h"

namespace formtest {

inline e2e::World*& TheWorld() {
    static e2e::World* w = nullptr;
    return w;
}

class WorldEnv : public ::testing::Environment {
public:
    void SetUp() override {
        TheWorld() = new e2e::World;
        TheWorld()->Start();
        std::filesystem::create_directories(TheWorld()->dir + "909");
        std::filesystem::copy_file(KV_DVSNET_SO, TheWorld()->dir + "909/DVSNETClient.so",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        delete TheWorld();
        TheWorld() = nullptr;
    }
};

class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TheWorld()) << "the world did not start";
        w = TheWorld();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        account = std::string("lan") + std::to_string(std::hash<std::string>{}(std::string(info->test_suite_name()) + info->name()) % 1000000);
        w->cloud->AddAccount(account, "pw-" + account, account + "@example.com");
        w->WriteSettings(account, "pw-" + account);
        {
            TAuthData auth(w->dir + "set.db", 0);
            for (const TDevRow& r : auth.GetDevRows()) auth.DeleteDevRow(r.ID);
        }
        w->LoadProgramSettings();
        w->desktop.Clear();
        lan = std::make_unique<lantest::LoopbackLan>();
        ASSERT_TRUE(lan->ok) << lan->error;
    }
    void TearDown() override {
        lan.reset();
        kv::SetDialogRunner(nullptr);
        TfrmMain::SetLoginGate(nullptr);
        FreeLangCache();
        ReleaseGlobalSettings();
    }

    e2e::World* w = nullptr;
    std::string account;
    std::unique_ptr<lantest::LoopbackLan> lan;
};

}  // namespace formtest
