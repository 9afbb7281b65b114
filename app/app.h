#pragma once
// The program's entry, shared by main.cpp and the end-to-end tests.

#include <string>
#include <vector>

class QApplication;

struct TAppOptions {
    std::string appDir;                 // "" = the program's own folder
    std::string exeName;                // "" = the program's own file name (names the language files)
    std::vector<std::string> args;      // arguments after the program name
    std::string screenshotPath;         // --screenshot FILE: grab the main window once shown, then quit
    int screenshotDelayMs = 1500;
};

// Reads the options of the command line (--screenshot FILE is ours; the rest stays in args).
TAppOptions ParseAppOptions(int argc, char** argv);
// Entry order: program paths, "Option.ini", global settings, single instance (edition 1033),
// icon, main window, event loop. A QApplication exists already. Answers the exit code.
int RunApplication(QApplication& app, const TAppOptions& options);
