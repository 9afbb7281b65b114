/*
 * Appends event lines to one file per device and per day under a root set at run time, and prints
 * developer diagnostics to stderr. One mutex guards the root and the clock, and it also serializes
 * file appends and stderr output. SetRoot must come first: until then Write returns false and
 * DayFilePath returns "".
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/paths.h"

namespace kv {

const char* const kSysLogFolder = "4749CDF6-183A-47dd-81A9-83145031EA2D";

namespace {

std::mutex gLogMutex;
std::string gRoot;
const Clock* gClock = nullptr;

// Tabs, CR and LF become blanks so that a field can neither split the tab-separated line nor start
// a new one.
std::string Field(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return out;
}

// An empty ID maps to the system folder. SafeFileName returns "" for IDs such as "." or "..", and
// callers take that empty folder as a refusal.
std::string FolderFor(const std::string& deviceId) {
    return deviceId.empty() ? std::string(kSysLogFolder) : SafeFileName(deviceId);
}

}  // namespace

void EventLog::SetRoot(const std::string& logRoot) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gRoot = IncludeTrailingSlash(logRoot);
}

std::string EventLog::Root() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gRoot;
}

void EventLog::SetClock(const Clock* clock) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gClock = clock;
}

std::string EventLog::DayFilePath(const std::string& deviceId, TDateTime dt) {
    std::string folder = FolderFor(deviceId);
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (folder.empty() || gRoot.empty()) return {};
    return gRoot + folder + "/" + FormatDateTime("yyyy-mm-dd", dt) + ".log";
}

bool EventLog::Write(const std::string& deviceId, const std::string& operatorName, const std::string& event) {
    std::string folder = FolderFor(deviceId);
    if (folder.empty()) return false;
    std::lock_guard<std::mutex> lock(gLogMutex);
    if (gRoot.empty()) return false;
    // The time is read once under the lock, so the day file and the time field always agree: an
    // event at 23:59:59 goes into that day's file.
    TDateTime now = gClock ? gClock->Now() : kv::Now();
    std::string dir = gRoot + folder;
    if (!EnsureDir(dir)) return false;
    std::string path = dir + "/" + FormatDateTime("yyyy-mm-dd", now) + ".log";
    // The zero-padded time sorts as text in the viewer.
    std::string line = FormatDateTime("hh:nn:ss", now) + "\t" + Field(operatorName) + "\t" + Field(event) + "\r\n";
    // The file is opened and closed for each event, so a new day simply opens a new file. O_APPEND
    // keeps each line at the end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = WriteAll(fd, line.data(), line.size());
    ::close(fd);
    return ok;
}

void DebugLog(const char* fmt, ...) {
    // KV_DEBUG is read once, at the first call. Any non-empty value whose first character is not
    // '0' turns output on, so "1" or "yes" enable it and "0" or "01" do not.
    static const bool enabled = [] {
        const char* v = std::getenv("KV_DEBUG");
        return v && *v && *v != '0';
    }();
    if (!enabled) return;
    std::va_list ap;
    va_start(ap, fmt);
    // The mutex shared with EventLog keeps the message and its newline from interleaving with
    // other DebugLog output.
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

}  // namespace kv
