/*
 * Gives each test a fresh program folder in a temporary directory: the constructor points the
 * program paths, the option file and the desktop services at it and sets the language to "en", and
 * the destructor undoes these global settings before QTemporaryDir deletes the folder.
 */
#pragma once
// A program folder of its own in a temp dir, with the globals pointed at it, and the scripted
// desktop services.

#include <string>

#include <QTemporaryDir>

#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "support/fake_desktop_services.h"

class ProgramFolder {
public:
    ProgramFolder() {
        // dir_ always ends in a slash, so Path can join a name by plain concatenation.
        dir_ = kv::IncludeTrailingSlash(tmp_.path().toStdString());
        InitProgramPaths(dir_, "Korvelin2");
        OpenOptionIni();
        kv::SetDesktop(&desktop);
        GLangCode = "en";
        FreeLangCache();
    }
    // The desktop pointer is cleared in the body, before the desktop member itself is destroyed,
    // and tmp_ removes the folder only after this body has run.
    ~ProgramFolder() {
        FreeLangCache();
        kv::SetDesktop(nullptr);
        ReleaseSingleInstance();
        ReleaseGlobalSettings();
    }
    const std::string& Dir() const { return dir_; }
    std::string Path(const std::string& name) const { return dir_ + name; }
    // The parent folder is created first, so names that contain subfolders work.
    void Write(const std::string& name, const std::string& text) const {
        kv::EnsureDir(kv::ExtractFileDir(Path(name)));
        kv::WriteFileAtomic(Path(name), text);
    }
    void Edition(const std::string& name, const std::vector<std::pair<std::string, std::string>>& options) const {
        kv::WriteEditionFile(Path(name), options);
    }

    kv::FakeDesktopServices desktop;

private:
    QTemporaryDir tmp_;
    std::string dir_;
};
