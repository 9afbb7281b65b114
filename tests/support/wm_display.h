#pragma once
// What a window manager shows: an X server of the test's own (Xvfb) with openbox managing it, and
// one test of the same binary run as a child on that display. Tests that need them skip when the
// tools are not installed (scripts/install-deps installs both).

#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kvtest {

// True in the child that runs on the window manager's display.
bool IsWindowManagerChild();

class WindowManagerDisplay {
public:
    // Starts Xvfb with one screen of that size and openbox on it; False with Error() when it could
    // not, Missing() when a tool is not installed.
    bool Start(int width = 1280, int height = 800);
    bool Missing() const { return missing_; }
    const std::string& Error() const { return error_; }
    const std::string& Display() const { return display_; }
    // Runs this binary's test `test` (a full name) on the display, the xcb platform and `env` set;
    // True when it ended within boundMs and passed, else False with `why`.
    bool RunChild(const std::string& test, std::string& why,
                  const std::vector<std::pair<std::string, std::string>>& env = {}, int boundMs = 120000);
    ~WindowManagerDisplay();

private:
    // openbox's HOME and XDG folders: its log and caches stay out of the user's home and go with
    // the display.
    TempDir home_{"kv_wm_home"};
    ChildProcess xvfb_, wm_;
    std::string display_, error_;
    bool missing_ = false;
};

// What RunUnderWindowManager found: skipped (a tool missing), passed, and why not.
struct WindowManagerRun {
    bool skipped = false, passed = false;
    std::string why;
};
// Starts a display with its window manager and runs this binary's test `test` on it (RunChild).
WindowManagerRun RunUnderWindowManager(const std::string& test);

}  // namespace kvtest
