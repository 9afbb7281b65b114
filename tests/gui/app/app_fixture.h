#pragma once
// A program folder of its own for each test: the shipped language files, skin, device types and
// layouts, an edition of its own, and the fake desktop services.

#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QTemporaryDir>

#include "app/frm_main.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "support/fake_desktop_services.h"
#include "support/run_program.h"

namespace apptest {

inline const std::string kResources = std::string(KV_SOURCE_DIR) + "/resources/";

inline std::vector<std::string> Steps(const char* prefix, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// A program folder with the shipped language files and skin (with its companion) and an edition of
// its own. DesignedSkin() leaves the skin without its companion: every form as designed.
class AppFolder {
public:
    explicit AppFolder(const std::string& lang = "en", const std::string& optionIni = "") {
        dir_ = kv::IncludeTrailingSlash(tmp_.path().toStdString());
        for (const char* f : {"Korvelin2.len", "Korvelin2.lcn", "Skins/default.mskn", "Skins/default.ini", "DevType.dat",
                              "Layout.ini"}) {
            std::string data;
            kv::ReadFileBytes(kResources + f, data);
            kv::EnsureDir(kv::ExtractFileDir(dir_ + f));
            kv::WriteFileAtomic(dir_ + f, data);
        }
        kv::WriteEditionFile(dir_ + "oemopt.dat", {{"Lan", lang}, {"title", "Korvelin2"}});
        if (!optionIni.empty()) kv::WriteFileAtomic(dir_ + "Option.ini", optionIni);
        kv::SetDesktop(&desktop);
        InitProgramPaths(dir_, "Korvelin2");
        OpenOptionIni();
        FreeLangCache();
        LoadGlobalSettings(1);
        SetCommandLine({});
        TfrmMain::SetLoginGate(nullptr);
        TfrmMain::SetTraceSink(&trace);
        kv::ClearLocalizeMissingKeys();
    }
    ~AppFolder() {
        delete GAuthData;  // left by a refused login
        GAuthData = nullptr;
        TfrmMain::SetTraceSink(nullptr);
        TfrmMain::SetLoginGate(nullptr);
        TfrmMain::SetReentryCloseDelay(100000);
        GCurUserRights = Auth_Super;
        SetCurUserDevs("");
        qApp->setStyleSheet(QString());
        FreeLangCache();
        SetCommandLine({});
        ReleaseSingleInstance();
        ReleaseGlobalSettings();
        kv::SetDesktop(nullptr);
    }
    std::string Dir() const { return dir_; }
    void DesignedSkin() { kv::RemoveFile(dir_ + "Skins/default.ini"); }
    // Starts the program on this folder as its entry does and runs `drive` once the main window
    // shows (kvtest::RunProgram), its devices given `devices` in place of the window's own, its
    // LAN searches going to `lanSearch`. Answers the exit code.
    int Run(const std::function<void(TfrmMain&)>& drive, const std::vector<std::string>& args = {},
            bool* shown = nullptr) {
        TAppOptions options;
        options.managers.Factories = devices;
        options.lanSearch = lanSearch;
        return kvtest::RunProgram(dir_, drive, args, shown, options);
    }

    kv::FakeDesktopServices desktop;
    TDeviceFactories devices;
    TLanSearchNet lanSearch;
    std::vector<std::string> trace;

private:
    QTemporaryDir tmp_;
    std::string dir_;
};

}  // namespace apptest
