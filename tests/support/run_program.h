#pragma once
// The program started as its entry starts it (RunApplication) on a program folder prepared as a
// user's machine would have it, and driven by a test inside its event loop once the main window
// shows, as its user would drive it.

#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>

#include "app/app.h"
#include "app/frm_main.h"

namespace kvtest {

// Starts the program on the folder `dir` with the command line `args` and runs `drive` once the
// main window shows; the window is closed afterwards, also when the drive stopped early on a
// failure (unless the drive closed it). `shown` (when given) tells whether the main window came
// up at all: a refused start ends before it. `options`: the entry's other options (the cloud
// client's time-outs, the device managers' options, the storage check's period). Answers the exit
// code.
inline int RunProgram(const std::string& dir, const std::function<void(TfrmMain&)>& drive,
                      const std::vector<std::string>& args = {}, bool* shown = nullptr,
                      TAppOptions options = {}) {
    if (shown) *shown = false;
    options.appDir = dir;
    options.exeName = "Korvelin2";
    options.args = args;
    options.onMainWindowShown = [&](TfrmMain& form) {
        if (shown) *shown = true;
        if (form.isVisible()) (void)QTest::qWaitForWindowExposed(&form);
        if (drive) drive(form);
        if (!form.Closed()) form.close();
    };
    return RunApplication(*qApp, options);
}

}  // namespace kvtest
