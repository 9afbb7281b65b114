#pragma once
// The program's entry, shared by main.cpp and the end-to-end tests.

#include <functional>
#include <string>
#include <vector>

#include "alarms/alarm_mgr.h"
#include "devices/discovery/lan_search.h"
#include "online/tavik.h"

class QApplication;
class TfrmMain;

struct TAppOptions {
    std::string appDir;                 // "" = the program's own folder
    std::string exeName;                // "" = the program's own file name (names the language files)
    std::vector<std::string> args;      // arguments after the program name
    std::string screenshotPath;         // --screenshot FILE: grab the main window once shown, then quit
    int screenshotDelayMs = 1500;
    TTavikTimeouts cloudTimeouts;       // the cloud account client's; production values unless shortened
    TDeviceManagerOptions managers;     // every device's recording and alarm managers'; production values
    TLanSearchNet lanSearch;            // where the LAN searches go; the families' own values
    int storageCheckMs = 30000;         // period of the storage manager's free-space check
    // Runs inside the event loop once the main window shows (the tests drive the running program
    // from here, as a user would, and close the window at the end).
    std::function<void(TfrmMain& form)> onMainWindowShown;
};

// Reads the options of the command line (--screenshot FILE is ours; the rest stays in args).
TAppOptions ParseAppOptions(int argc, char** argv);
// Entry order: program paths, "Option.ini", global settings, single instance (edition 1033),
// icon, main window, event loop. A QApplication exists already. Answers the exit code.
// SIGTERM, SIGINT and SIGHUP (the end of a desktop session) close the main window in its normal
// stop order, as closing the window does; during the sign-in they end the program.
int RunApplication(QApplication& app, const TAppOptions& options);
