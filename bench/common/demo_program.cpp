/*
 * Sets up what a benchmark needs to run the program as a child process. DemoAccount starts the
 * camera and cloud simulators in this process and registers one account with its cameras.
 * MakeDemoProgramFolder fills a folder with resources, the plug-in, the edition file, options and
 * a stored login that point at those simulators. ProgramEnvironment builds the child's
 * environment. Start must succeed before the folder is made, since the edition file takes both
 * simulators' addresses.
 */
#include "common/demo_program.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/auth_data.h"
#include "core/edition.h"
#include "platform/paths.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kvbench {

bool DemoAccount::Start(const std::string& dir, int cameras, const std::string& idPrefix) {
    prefix_ = idPrefix;
    std::string err;
    if (!sim.Start(camsim::Options{}, &err)) {
        std::fprintf(stderr, "camsim: %s\n", err.c_str());
        return false;
    }
    cloudsim::Options co;
    co.dbPath = dir + "cloud.db";
    co.pbkdf2Iterations = 1000;
    cloud = std::make_unique<cloudsim::CloudSim>(co);
    if (!cloud->Start()) {
        std::fprintf(stderr, "cloudsim: %s\n", cloud->Error().c_str());
        return false;
    }
    cloud->AddAccount("demo", "demo1234", "demo@example.com");
    // Each camera gets the same ID in both simulators, so every device in the cloud's list is one
    // camsim serves.
    for (int i = 0; i < cameras; ++i) {
        // The simulator's own camera: its default picture, rate, sub stream and sound.
        camsim::CameraConfig c;
        c.id = CameraId(i);
        c.password = "abc123";
        sim.AddCamera(c);
        cloud->AddDevice("demo", c.id, "Camera " + std::to_string(i + 1), "admin", "abc123");
    }
    return true;
}

void DemoAccount::Stop() {
    if (cloud) cloud->Stop();
    sim.Stop();
}

std::string DemoAccount::CameraId(int i) const {
    char id[16];
    // %08d pads to eight digits, e.g. prefix "KV" and i 7 give "KV00000007".
    std::snprintf(id, sizeof id, "%08d", i);
    return prefix_ + id;
}

// Port 0 when the cloud simulator was never made.
std::string DemoAccount::CloudAddress() const { return "127.0.0.1:" + std::to_string(cloud ? cloud->Port() : 0); }

bool MakeDemoProgramFolder(const std::string& dir, const DemoAccount& account, const std::string& globals) {
    const fs::path app(KV_APP_DIR);
    for (const char* f : {"Korvelin2.len", "Korvelin2.lcn", "DevType.dat", "Layout.ini", "Skins"}) {
        std::error_code ec;
        // The error_code overload turns a missing resource into a message and false instead of an
        // exception.
        fs::copy(app / f, fs::path(dir) / f, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "%s missing in %s (build kv_resources)\n", f, KV_APP_DIR);
            return false;
        }
    }
    fs::create_directories(dir + "925");
    // These copies use the overload without an error_code, so a failure throws instead of
    // returning false.
    fs::copy_file(KV_DEVDLL925, dir + "925/DevDll_925.so", fs::copy_options::overwrite_existing);
    fs::copy_file(KV_P2PAPI_SO, dir + "925/" + fs::path(KV_P2PAPI_SO).filename().string(),
                  fs::copy_options::overwrite_existing);
    kv::WriteEditionFile(dir + "oemopt.dat", {{"Lan", "en"},
                                              {"title", "Korvelin2"},
                                              {"webservice", account.CloudAddress()},
                                              {"P2PServer", account.sim.Address()}});
    kv::WriteFileAtomic(dir + "Option.ini",
                        "[Global]\nAutoStartDev=1\ncheckupate=0\n" + globals + "[DataFolder]\n1=" + dir + "data/\n");
    TAuthData auth(dir + "set.db", 0);
    auth.SetOptionStr("autologinid", "demo");
    auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd("demo1234"));
    return true;
}

std::vector<std::string> ProgramEnvironment(const std::string& home) {
    std::vector<std::string> env;
    std::string asan;
    for (char** e = environ; *e; ++e) {
        // An existing ASAN_OPTIONS is kept to be extended; QT_QPA_PLATFORM and HOME are dropped
        // and set below, so none appears twice.
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) asan = *e + 13;
        else if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("HOME=" + home);
    // E.g. "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0"; without one it is just
    // "detect_leaks=0".
    env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "detect_leaks=0");
    return env;
}

}  // namespace kvbench
