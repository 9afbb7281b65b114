// The world of an end-to-end test: a program folder in a temp dir made of the build's program files,
// the plug-in and its P2P library, camsim and cloudsim in-process on 127.0.0.1, and the settings
// that point the program at them. Teardown resets every global the program set up.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <QDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <functional>

#include <QApplication>

#include "camsim/camsim.h"
#include "app/app.h"
#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/dev_type_table.h"
#include "online/frm_tavik_login.h"
#include "platform/paths.h"
#include "support/fake_desktop_services.h"
#include "support/run_program.h"
#include "support/user_actions.h"
#include "tools/cloudsim/cloud_sim.h"
#include "wire.h"

namespace e2e {

namespace fs = std::filesystem;

inline void CopyFromApp(const std::string& rel, const std::string& dir) {
    const fs::path from = fs::path(KV_APP_DIR) / rel;
    fs::create_directories((fs::path(dir) / rel).parent_path());
    fs::copy(from, fs::path(dir) / rel, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Answers the device-type chooser as its user does: a click on the item of Type, then on OK.
// False when it does not offer the type.
inline bool ChooseType(QDialog& d, int Type) {
    const QString want = QString::fromStdString(kv::FormatResString("IDS_DEVTYPENAME", {TDevTypeTable::Caption(Type)}));
    for (QRadioButton* rb : d.findChildren<QRadioButton*>())
        if (rb->text() == want) {
            kvtest::SetChecked(rb, true);
            kvtest::Click(d.findChild<QPushButton*>("btnOK"));
            return true;
        }
    return false;
}

class World {
public:
    // Call with ASSERT_NO_FATAL_FAILURE: copies the program files and starts both simulators.
    void Start() {
        ASSERT_TRUE(tmp_.isValid());
        dir = kv::IncludeTrailingSlash(tmp_.path().toStdString());
        data = dir + "data/";
        for (const char* f : {"Korvelin2.len", "Korvelin2.lcn", "DevType.dat", "Layout.ini", "Skins"}) CopyFromApp(f, dir);
        fs::create_directories(dir + "925");
        fs::copy_file(KV_DEVDLL925, dir + "925/DevDll_925.so");
        const std::string p2p = dir + "925/" + fs::path(KV_P2PAPI_SO).filename().string();
        fs::copy_file(KV_P2PAPI_SO, p2p);
        // The P2P library keeps process-wide state it never frees; hold it for the whole test process.
        ASSERT_TRUE(dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL));
        setenv("HOME", dir.c_str(), 1);

        ASSERT_TRUE(cams.Start(camsim::Options{}));
        cloudsim::Options co;
        co.dbPath = dir + "cloud.db";
        co.pbkdf2Iterations = 1000;
        cloud = std::make_unique<cloudsim::CloudSim>(co);
        ASSERT_TRUE(cloud->Start()) << cloud->Error();
    }

    void AddCamera(const std::string& id) {
        camsim::CameraConfig c;
        c.id = id;
        c.password = "cam-pw";
        c.fps = 15;
        ASSERT_TRUE(cams.AddCamera(c)) << id;
    }

    // A row of the program's device table for the P2P camera `id` (password "cam-pw") named `name`,
    // with the stored settings `options`. Call with ASSERT_NO_FATAL_FAILURE.
    void AddDeviceRow(const std::string& id, const std::string& name, const std::string& options) {
        TAuthData auth(dir + "set.db", 0);
        TDevRow row;
        row.name = name;
        row.devtype = 922;
        row.username = id;
        row.acc = "admin";
        row.pwd = TAuthData::EncryptPwd("cam-pw");
        row.ID = id;
        row.Options = options;
        ASSERT_TRUE(auth.AppendDevRow(row));
    }

    // The account "alice" (password "alice-pw") with one camera of camsim (`id`, password "cam-pw")
    // named `name`, stored as the program's automatic login. Call with ASSERT_NO_FATAL_FAILURE.
    void AccountWithCamera(const std::string& id, const std::string& name) {
        ASSERT_NO_FATAL_FAILURE(AddCamera(id));
        cloud->AddAccount("alice", "alice-pw", "alice@example.com");
        cloud->AddDevice("alice", id, name, "admin", "cam-pw");
        WriteSettings("alice", "alice-pw");
    }

    // The edition file, Option.ini and the stored automatic login of `account`.
    void WriteSettings(const std::string& account, const std::string& password) {
        kv::WriteEditionFile(dir + "oemopt.dat", {{"Lan", lang},
                                                  {"title", "Korvelin2"},
                                                  {"webservice", "127.0.0.1:" + std::to_string(cloud->Port())},
                                                  {"P2PServer", cams.Address()}});
        kv::WriteFileAtomic(dir + "Option.ini",
                            "[Global]\nLayout=2 x 2\ncheckupate=0\n" + globalKeys + "[DataFolder]\n1=" + data + "\n");
        TAuthData auth(dir + "set.db", 0);
        auth.SetOptionStr("autologinid", account);
        auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd(password));
    }

    // Loads the settings as the program's entry does, with the real start-up login as the gate.
    void LoadProgramSettings() {
        kv::SetDesktop(&desktop);
        InitProgramPaths(dir, "Korvelin2");
        OpenOptionIni();
        FreeLangCache();
        LoadGlobalSettings(1);
        SetCommandLine({});
        TfrmMain::SetLoginGate([](TfrmMain& form) { return TavikStartupLogin(&form); });
    }

    // How long a P2P camera of this world that the program has started may take until it shows
    // its pictures, by the deadlines the program's transport promises: a first attempt whose every
    // step runs out (the directory of each server, the camera's connect, the handshake), the retry
    // one retry period after that attempt began, and the retry's own steps, within which the
    // camera's pictures come. The login key of each side is derived outside every deadline; no
    // deadline bounds it, so it is measured here, on this machine as loaded as it is now.
    int CameraConnectBoundMs() {
        const kv::p2p::ServerConfig cfg = kv::p2p::ParseServerText(cams.Address().c_str());
        EXPECT_TRUE(cfg.valid) << cams.Address();
        const int directory = static_cast<int>(cfg.entries.size()) * 2 * cfg.dirConnectMs;
        const int attempt = directory + cfg.camConnectMs + cfg.handshakeMs;
        if (keyMs_ < 0) {
            const auto began = std::chrono::steady_clock::now();
            kv::p2p::DerivePsk("cam-pw", "KVE2EKEYCLOCK01");
            keyMs_ = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        }
        return 2 * keyMs_ + std::max(attempt, cfg.retryMs) + 2 * attempt;
    }

    // Starts the program as its entry does (RunApplication) on this world's folder and runs `drive`
    // inside its event loop once the main window shows; the window is closed afterwards, also when
    // the drive stopped early on a failure. Answers the exit code.
    int Run(const std::function<void(TfrmMain&)>& drive) {
        TAppOptions options;
        options.cloudTimeouts = cloudTimeouts;
        options.managers = managers;
        options.storageCheckMs = storageCheckMs;
        options.lanSearch = lanSearch;
        return kvtest::RunProgram(dir, drive, {}, nullptr, options);
    }

    ~World() {
        TfrmMain::SetLoginGate(nullptr);
        FreeLangCache();
        ReleaseGlobalSettings();
        kv::SetDesktop(nullptr);
        if (cloud) cloud->Stop();
        cams.Stop();
    }

    std::string dir, data;
    // More [Global] keys of "Option.ini" that WriteSettings writes ("ErrAlarm_Time=2\n").
    std::string globalKeys;
    // The language code the edition file that WriteSettings writes gives the program.
    std::string lang = "en";
    // The cloud client's time-outs of the program that Run starts, its devices' managers' options
    // and its storage check's period: production values unless a test shortens them.
    TTavikTimeouts cloudTimeouts;
    TDeviceManagerOptions managers;
    int storageCheckMs = TAppOptions{}.storageCheckMs;
    TLanSearchNet lanSearch;   // where the program's LAN searches go; the families' own values
    camsim::Simulator cams;
    std::unique_ptr<cloudsim::CloudSim> cloud;
    kv::FakeDesktopServices desktop;

private:
    QTemporaryDir tmp_;
    int keyMs_ = -1;
};

}  // namespace e2e
