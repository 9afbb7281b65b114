#include "alarms/call_app_thread.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>
#include <mutex>

#include "alarms/alarm_channel_texts.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/paths.h"
#include "platform/strings.h"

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

namespace {

bool IsExecutableFile(const std::string& Path) {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(Path.c_str(), X_OK) == 0;
}

// Where a configured program is: an absolute path as it stands; a relative path with a folder
// below the program folder; a bare name in the program folder, else on the search path, as the
// desktop's launcher finds programs. The current folder is never searched.
std::string ResolveAppPath(const std::string& Path, const std::string& AppDir) {
    if (Path[0] == '/') return Path;
    const std::string local = AppDir + Path;
    if (Path.find('/') != std::string::npos || kv::FileExists(local) || kv::DirExists(local)) return local;
    const char* env = std::getenv("PATH");
    for (const std::string& dir : kv::Split(env ? env : "", ':')) {
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = kv::IncludeTrailingSlash(dir) + Path;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return local;
}

}  // namespace

bool LaunchAlarmApp(const std::string& Path, const std::string& Params) {
    if (Path.empty()) return false;
    const std::string appDir = GAppPath.get();
    const std::string full = ResolveAppPath(Path, appDir);
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return false;
    if (IsExecutableFile(full)) {
        std::vector<std::string> args = SplitAppParams(Params);
        args.insert(args.begin(), full);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The program starts as from a shell: SIGPIPE at its default (this process ignores it, and
        // an ignored signal stays ignored across exec) and no signal blocked.
        posix_spawnattr_t attr;
        if (::posix_spawnattr_init(&attr) != 0) return false;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attr, &none);
        ::posix_spawnattr_setsigdefault(&attr, &defaults);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // Detached through a short-lived middle process, so no zombie is left behind; the child
        // gets the program folder as its working folder and no descriptor of ours (all close-on-exec).
        const pid_t mid = ::fork();
        if (mid < 0) {
            ::posix_spawnattr_destroy(&attr);
            return false;
        }
        if (mid == 0) {
            if (::chdir(appDir.c_str()) != 0) _exit(127);
            ::setsid();
            pid_t child = 0;
            const int rc = ::posix_spawn(&child, full.c_str(), nullptr, &attr, argv.data(), environ);
            _exit(rc == 0 ? 0 : 127);
        }
        ::posix_spawnattr_destroy(&attr);
        int status = 0;
        while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // A document: the desktop's opener, on the UI thread.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [full] { kv::Desktop().OpenFile(full); },
                              Qt::QueuedConnection);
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
