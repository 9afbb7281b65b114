// The update check: addresses on the update server, the update description, the check thread
// and the installer download. A downloaded package is handed on only when its SHA-256 equals the
// one named by a description fetched over verified TLS. Qt-free.
#pragma once

#include "platform/qt/messages.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kv {

// The deployment's marker in [Invalid] of the description (edition option "updatemarker").
inline constexpr const char* kUpdateMarkerDefault = "3B2D7A40-5C1E-4F6A-9D82-7E5B1C0A9F13";

std::string UpdateBaseUrl(const std::string& website, int series, const std::string& lang);
std::string UpdateInfoFileName(const std::string& base, int verType);
std::string UpdatePageName(const std::string& base, int verType);
std::string UpdateInstallerUrl(const std::string& website, const std::string& downFileName);

struct UpdateVersion {
    std::string version;   // four dotted numbers
    std::string notes;     // "Updates" with "\n" and "\t" made a line break and a tab
};

struct UpdateInfo {
    bool valid = false;
    bool trusted = false;              // came over verified TLS
    std::string downFileName, sha256;  // sha256: 64 lower-case hex digits or ""
    int64_t downFileSize = 0;          // "DownFileSize" when given, else 0
    std::vector<UpdateVersion> versions;   // every "V" section, as listed
};

UpdateInfo ParseUpdateInfo(const std::string& text, const std::string& marker, bool trusted);
// Sections newer than the program's version: four dotted parts on both sides (a part that is not
// a number counts 0), newest first. Empty when the program's version has not four parts.
std::vector<UpdateVersion> NewerVersions(const UpdateInfo& info, const std::string& programVersion);
// Notes text of the dialog for the kept versions.
std::string UpdateNotesText(const std::vector<UpdateVersion>& versions);

// The result handed with WM_UPDATE_CHECK_DONE (wParam 0 valid, 1 no connection, 2 unusable).
struct UpdateCheckResult {
    int code = 1;
    UpdateInfo info;
};

struct UpdateFetchOptions {
    long timeoutMs = 20000;
    long checkTotalMs = 60000;         // the whole description fetch
    int64_t maxDownloadBytes = int64_t(512) << 20;   // a package larger than this is refused
    std::string caInfoFile;            // tests: a private certificate authority
};

// Fetches the description and reports to `notify` by WM_UPDATE_CHECK_DONE, the result as the
// message's data. The work runs on a self-freeing thread of the registry: Terminate() (and the
// destructor) only raise its abort flag and never wait, so no window waits on the network; a
// terminated check posts nothing.
class TUpdatecheck {
public:
    TUpdatecheck(const std::string& url, MsgHandle notify, const std::string& marker,
                 UpdateFetchOptions options = {});
    ~TUpdatecheck();   // terminates, without waiting
    void Terminate() { FTerminated->store(true); }
    static UpdateCheckResult Fetch(const std::string& url, const std::string& marker,
                                   const UpdateFetchOptions& options, const std::atomic<bool>* abort,
                                   const Thread* owner = nullptr);

private:
    std::shared_ptr<std::atomic<bool>> FTerminated = std::make_shared<std::atomic<bool>>(false);
};

// Downloads the installer into a private folder while hashing it; reports progress and the end.
class TUpdateDownload {
public:
    using ProgressFn = std::function<void(int64_t done, int64_t total)>;
    // ok: the file is complete and its hash matched; path names it; error: a readable cause.
    using DoneFn = std::function<void(bool ok, const std::string& path, const std::string& error)>;

    TUpdateDownload(const std::string& url, const std::string& expectedSha256, const std::string& fileName,
                    ProgressFn progress, DoneFn done, UpdateFetchOptions options = {}, int64_t expectedSize = 0);
    // Cancels without waiting: the worker (a self-freeing thread of the registry) removes a file
    // it did not hand on and reports nothing.
    ~TUpdateDownload();
    void Cancel() { FCancel->store(true); }

    // The work itself, on the calling thread (tests, and the thread above).
    // expectedSize: the description's size (0 = not given); the package may not be larger than it,
    // nor than the options' maximum.
    static bool Run(const std::string& url, const std::string& expectedSha256, const std::string& fileName,
                    const ProgressFn& progress, const std::atomic<bool>& cancel, const UpdateFetchOptions& options,
                    std::string& path, std::string& error, int64_t expectedSize = 0);

private:
    std::shared_ptr<std::atomic<bool>> FCancel = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace kv
