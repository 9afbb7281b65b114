#pragma once
// Starts a program and/or calls a URL for an alarm, off the alarm's thread: the program runs
// from its argument list (no shell), a relative path under the program folder; a failed GET is
// tried once more after a pause without the login. Frees itself; nobody waits for it.

#include <functional>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/tunable.h"

struct TCallAppOptions {
    kv::Tunable<uint32_t> RetryDelayMs = 5000;
    kv::Tunable<int> TimeoutMs = 20000;
};
TCallAppOptions& CallAppOptions();

// The argument list of a parameter text: blanks separate, double quotes group, nothing expands.
std::vector<std::string> SplitAppParams(const std::string& Params);
// Starts Path (a relative path: below the program folder; a bare name: the program folder, else the
// search path) with Params, working folder = program folder, no shell, SIGPIPE at its default; a
// file that is not executable goes to the desktop opener. False when nothing started.
bool LaunchAlarmApp(const std::string& Path, const std::string& Params);

class TCallAppThread : public kv::Thread {
public:
    TCallAppThread(std::string AppPath, std::string Params, std::string Url, std::string User, std::string Password,
                   std::string DevID = "");
    // Called after each finished call (tests, bench): the URL and whether it was answered.
    static void SetOnDone(std::function<void(const std::string&, bool)> Fn);

protected:
    void Execute() override;

private:
    std::string FAppPath, FParams, FUrl, FUser, FPassword, FDevID;
};
