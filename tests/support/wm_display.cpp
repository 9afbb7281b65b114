/*
 * Starts a virtual X display (Xvfb) with openbox managing it, then reruns one test of this same
 * binary as a child process on that display and judges it by its exit status. Start must succeed
 * before RunChild, which uses the display name Start found. The destructor stops both servers, and
 * RunUnderWindowManager ties these steps together for one test.
 */
#include "support/wm_display.h"

#include <sys/wait.h>

#include <cstdlib>

namespace kvtest {

bool IsWindowManagerChild() {
    const char* v = std::getenv("KV_WM_CHILD");
    return v && std::string(v) == "1";
}

bool WindowManagerDisplay::Start(int width, int height) {
    // Missing tools mark the run as skipped rather than failed.
    if (!HaveTool("Xvfb") || !HaveTool("openbox")) {
        missing_ = true;
        error_ = "Xvfb or openbox is not installed (scripts/install-deps installs both)";
        return false;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // With -displayfd 1, Xvfb picks a free display and writes its number on stdout once it is
    // ready, so no fixed display number can clash with another.
    if (!xvfb_.Start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"})) {
        error_ = "Xvfb did not start";
        return false;
    }
    std::string line;
    if (!xvfb_.ReadLine(line)) {
        error_ = "Xvfb named no display";
        return false;
    }
    // A line such as "5" gives ":5".
    display_ = ":" + std::to_string(std::atoi(line.c_str()));
    // openbox runs its start-up command once it manages the screen.
    if (home_.path().empty()) {
        error_ = "no temp folder for openbox's home";
        return false;
    }
    const std::string home = home_.path();
    if (!wm_.Start({"/usr/bin/openbox", "--sm-disable", "--startup", "/bin/echo ready"},
                   {{"DISPLAY", display_},
                    {"HOME", home},
                    {"XDG_CACHE_HOME", home + ".cache"},
                    {"XDG_CONFIG_HOME", home + ".config"},
                    {"XDG_DATA_HOME", home + ".local/share"},
                    {"XDG_STATE_HOME", home + ".local/state"}})) {
        error_ = "openbox did not start";
        return false;
    }
    // Reads openbox's output until a line starts with "ready"; if the stream ends first, ready
    // stays false.
    bool ready = false;
    while (!ready && wm_.ReadLine(line)) ready = line.rfind("ready", 0) == 0;
    if (!ready) error_ = "openbox never managed the screen";
    return ready;
}

bool WindowManagerDisplay::RunChild(const std::string& test, std::string& why,
                                    const std::vector<std::pair<std::string, std::string>>& env, int boundMs) {
    // KV_WM_CHILD lets the rerun test know it is the child; the caller's variables follow these.
    std::vector<std::pair<std::string, std::string>> all = {
        {"DISPLAY", display_}, {"QT_QPA_PLATFORM", "xcb"}, {"KV_WM_CHILD", "1"}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    all.insert(all.end(), env.begin(), env.end());
    ChildProcess child;
    if (!child.Start({"/proc/self/exe", "--gtest_filter=" + test}, all, false)) {
        why = "the child did not start";
        return false;
    }
    int status = -1;
    if (!child.Wait(boundMs, status)) {
        why = "the child did not end";
        return false;
    }
    // Only a normal exit with status 0 passes; an end by a signal or a failing test fails.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    why = "the child ended with status " + std::to_string(status);
    return false;
}

WindowManagerDisplay::~WindowManagerDisplay() {
    wm_.Terminate();
    xvfb_.Terminate();
}

WindowManagerRun RunUnderWindowManager(const std::string& test) {
    WindowManagerRun run;
    WindowManagerDisplay display;
    // skipped comes from Missing() alone, so a start that fails with both tools present is
    // reported as not skipped, with its reason in why.
    if (!display.Start()) {
        run.skipped = display.Missing();
        run.why = display.Error();
        return run;
    }
    run.passed = display.RunChild(test, run.why);
    return run;
}

}  // namespace kvtest
