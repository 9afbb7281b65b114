#include "alarms/call_app_thread.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

#include "alarms/alarm_channel_texts.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/paths.h"
#include "platform/qt/post_call.h"

extern char** environ;

namespace {
std::mutex gHookLock;
std::function<void(const std::string&, bool)> gOnDone;
}  // namespace

TCallAppOptions& CallAppOptions() {
    static TCallAppOptions o;
    return o;
}

std::vector<std::string> SplitAppParams(const std::string& Params) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, have = false;
    for (char c : Params) {
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (have) out.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) out.push_back(cur);
    return out;
}

bool LaunchAlarmApp(const std::string& Path, const std::string& Params) {
    if (Path.empty()) return false;
    const std::string appDir = GAppPath.get();
    const std::string full = Path[0] == '/' ? Path : appDir + Path;
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) {
        std::vector<std::string> args = SplitAppParams(Params);
        args.insert(args.begin(), full);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Detached through a short-lived middle process, so no zombie is left behind; the child
        // gets the program folder as its working folder and no descriptor of ours (all close-on-exec).
        const pid_t mid = ::fork();
        if (mid < 0) return false;
        if (mid == 0) {
            if (::chdir(appDir.c_str()) != 0) _exit(127);
            ::setsid();
            pid_t child = 0;
            const int rc = ::posix_spawn(&child, full.c_str(), nullptr, nullptr, argv.data(), environ);
            _exit(rc == 0 ? 0 : 127);
        }
        int status = 0;
        while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // A document: the desktop's opener, on the UI thread.
    kv::PostToUi([full] { kv::Desktop().OpenFile(full); });
    return true;
}

void TCallAppThread::SetOnDone(std::function<void(const std::string&, bool)> Fn) {
    std::lock_guard<std::mutex> g(gHookLock);
    gOnDone = std::move(Fn);
}

TCallAppThread::TCallAppThread(std::string AppPath, std::string Params, std::string Url, std::string User,
                               std::string Password, std::string DevID)
    : kv::Thread("call-app"),
      FAppPath(std::move(AppPath)),
      FParams(std::move(Params)),
      FUrl(std::move(Url)),
      FUser(std::move(User)),
      FPassword(std::move(Password)),
      FDevID(std::move(DevID)) {
    SetFreeOnTerminate(true);
}

void TCallAppThread::Execute() {
    if (!FAppPath.empty() && !LaunchAlarmApp(FAppPath, FParams))
        kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_CALLAPPFAIL") + " " + kv::ExtractFileName(FAppPath));
    if (FUrl.empty()) return;
    const std::string url = kv::WithHttpScheme(FUrl);
    const TCallAppOptions o = CallAppOptions();
    std::string text;
    bool ok = TTools::HttpGet(url, text, o.TimeoutMs, FUser, FPassword);
    if (!ok && !Terminated() && Sleep(o.RetryDelayMs)) ok = TTools::HttpGet(url, text, o.TimeoutMs);
    if (!ok) {
        // Host and path only: a query may carry values that are not for the log.
        const std::string shown = url.substr(0, url.find('?'));
        kv::LogChannelEvent(FDevID, GetResString("IDS_LOG_CALLURLFAIL") + " " + shown);
    }
    std::function<void(const std::string&, bool)> fn;
    {
        std::lock_guard<std::mutex> g(gHookLock);
        fn = gOnDone;
    }
    if (fn) fn(url, ok);
}
