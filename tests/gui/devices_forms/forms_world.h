// The shared world of the form tests with the kind-4 search library in its program folder; each
// test signs in with an account of its own and gets camsim's LAN responders on loopback.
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
#include "e2e/common/shared_world.h"
#include "gui/device_dialogs/dlg_world.h"
#include "unit/devices_lan/lan_world.h"

namespace formtest {

// The world with the kind-4 search library in its program folder.
class WorldEnv : public e2e::SharedWorldEnv {
public:
    WorldEnv()
        : SharedWorldEnv([](e2e::World& w) {
              std::filesystem::create_directories(w.dir + "909");
              std::filesystem::copy_file(KV_DVSNET_SO, w.dir + "909/DVSNETClient.so",
                                         std::filesystem::copy_options::overwrite_existing);
          }) {}
};

class FormTest : public e2e::AccountTest {
protected:
    FormTest() : AccountTest(dlgtest::FreshAccountPrefix("lan")) {}
    void SetUp() override {
        AccountTest::SetUp();
        if (HasFatalFailure()) return;
        lan = std::make_unique<lantest::LoopbackLan>();
        ASSERT_TRUE(lan->ok) << lan->error;
    }
    void TearDown() override {
        lan.reset();
        w->lanSearch = TLanSearchNet{};
        AccountTest::TearDown();
    }

    // Starts the program as its entry does, its LAN searches going to `lan`, and runs `drive` once
    // the main window shows.
    void Start(const std::function<void(TfrmMain&)>& drive) {
        w->lanSearch = lan ? lan->net : TLanSearchNet{};
        dlgtest::StartProgram(*w, drive);
    }

    std::unique_ptr<lantest::LoopbackLan> lan;
};

}  // namespace formtest
