#include "core/rec_disk_manager.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "core/alarm_dm.h"
#include "core/settings.h"
#include "core/messages_ids.h"
#include "core/tools.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/qt/messages.h"
#include "platform/strings.h"

TRecDiskManager* GRecDiskManager = nullptr;

namespace {

std::mutex gOpenLock;
std::multiset<std::string>& OpenPaths() {
    static std::multiset<std::string> paths;
    return paths;
}


// A day folder's name as a date: "yyyy-mm-dd" (or "yyyy-m-d"); nothing process-wide is touched.
bool DayFromName(const std::string& name, double& day) {
    kv::TDateTime dt = 0;
    if (!kv::StrToDateYmd(name, dt, '-')) return false;
    day = std::floor(dt);
    return true;
}

int64_t DirMTime(const std::string& path) {
    struct stat sb {};
    return ::stat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_mtime) : 0;
}

void DeleteTreeQuiet(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(kv::ExcludeTrailingSlash(path), ec);
}

}  // namespace

TRecDiskManager::TRecDiskManager(kv::IniFile& ini, const std::string& appPath)
    : TRecDiskManager(ini, appPath, Options{}) {}

TRecDiskManager::TRecDiskManager(kv::IniFile& ini, const std::string& appPath, Options options)
    : ini_(ini), appPath_(kv::IncludeTrailingSlash(appPath)), opt_(std::move(options)) {
    kinds_ = {"video", "alarm"};
    LoadSettings();
    if (opt_.timerMs > 0 && QCoreApplication::instance()) {
        timer_ = std::make_unique<QTimer>();
        timer_->setInterval(opt_.timerMs);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] { TimerTick(); });
        timer_->start();
    }
}

TRecDiskManager::~TRecDiskManager() { StopTimer(); }

void TRecDiskManager::StopTimer() {
    if (timer_) timer_->stop();
}

void TRecDiskManager::LoadSettings() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    folders_.clear();
    for (int i = 1; i <= 50; ++i) {
        std::string f = ini_.ReadString("DataFolder", std::to_string(i), "");
        if (f.empty()) break;
        folders_.push_back(kv::IncludeTrailingSlash(f));
    }
    if (folders_.empty()) folders_.push_back(appPath_ + "Data/");
    if (curFolder_ >= static_cast<int>(folders_.size())) curFolder_ = 0;
    // A retention below one day would delete the folder being written today.
    saveRecDay_ = std::max(1, ini_.ReadInteger("Global", "SaveRecDay", 7));
    saveAlarmDay_ = std::max(1, ini_.ReadInteger("Global", "SaveAlarmDay", 30));
    saveJiShuDay_ = std::max(1, ini_.ReadInteger("Global", "SaveJiShuDay", 365));
    delOverRecs_ = ini_.ReadBool("Global", "bDelOverRecs", true);
}

kv::TDateTime TRecDiskManager::Now() const { return opt_.clock ? opt_.clock->Now() : kv::Now(); }

int64_t TRecDiskManager::DiskFree(const std::string& path) { return TTools::GetDiskFree(path); }

int64_t TRecDiskManager::Free(const std::string& path) const {
    return opt_.freeSpace ? opt_.freeSpace(path) : DiskFree(path);
}

std::vector<std::string> TRecDiskManager::Folders() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return folders_;
}

int TRecDiskManager::CurFolder() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return curFolder_;
}

std::vector<std::string> TRecDiskManager::Kinds() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return kinds_;
}

bool TRecDiskManager::GetFolder(bool checkSpace, std::string& folder) { return GetSaveFolder(checkSpace, folder); }

// Every folder under root whose name is kind without regard to case ("Video" and "video").
std::vector<std::string> TRecDiskManager::KindDirs(const std::string& root, const std::string& kind) const {
    std::vector<std::string> out;
    const std::string base = kv::IncludeTrailingSlash(root);
    for (const auto& name : kv::ListDir(base, false, true))
        if (kv::SameTextNoCase(name, kind)) out.push_back(kv::IncludeTrailingSlash(base + name));
    return out;
}

TRecDiskManager::OpenState TRecDiskManager::OpenPathState(const std::string& path) const {
    const std::string n = kv::ExcludeTrailingSlash(kv::NormalizePath(path));
    const std::string prefix = n + "/";
    OpenState state = OpenState::None;
    std::lock_guard<std::mutex> g(gOpenLock);
    for (const auto& p : OpenPaths()) {
        const std::string o = kv::ExcludeTrailingSlash(kv::NormalizePath(p));
        if (o == n) return OpenState::Is;
        if (o.compare(0, prefix.size(), prefix) == 0) state = OpenState::Holds;
    }
    return state;
}

bool TRecDiskManager::DayFolderInUse(const std::string& dayFolder) const {
    return OpenPathState(dayFolder) != OpenState::None;
}

void TRecDiskManager::DeleteTreeExceptOpen(const std::string& path) const {
    switch (OpenPathState(path)) {
        case OpenState::None:
            DeleteTreeQuiet(path);
            return;
        case OpenState::Is:
            return;   // being written: the file, or an alarm's folder, stays whole
        case OpenState::Holds:
            break;
    }
    const std::string dir = kv::IncludeTrailingSlash(path);
    for (const auto& name : kv::ListDir(dir, true, true)) DeleteTreeExceptOpen(dir + name);
}

void TRecDiskManager::RegisterOpenPath(const std::string& path) {
    std::lock_guard<std::mutex> g(gOpenLock);
    OpenPaths().insert(path);
}

void TRecDiskManager::UnregisterOpenPath(const std::string& path) {
    std::lock_guard<std::mutex> g(gOpenLock);
    auto it = OpenPaths().find(path);
    if (it != OpenPaths().end()) OpenPaths().erase(it);
}

void TRecDiskManager::CollectDateDirs(int folderIndex, const std::string& kind,
                                      std::vector<std::pair<std::string, DateDirInfo>>& list) {
    std::string root;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        if (folderIndex < 0 || folderIndex >= static_cast<int>(folders_.size())) return;
        root = folders_[folderIndex];
    }
    for (const auto& kindDir : KindDirs(root, kind)) {
        for (const auto& dev : kv::ListDir(kindDir, false, true)) {
            std::string devDir = kindDir + dev + "/";
            for (const auto& day : kv::ListDir(devDir, false, true)) {
                DateDirInfo info;
                info.FolderIndex = folderIndex;
                info.DeviceDir = dev;
                info.DirTime = DirMTime(devDir + day);
                list.emplace_back(day, info);
            }
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return kv::LowerCase(a.first) < kv::LowerCase(b.first); });
}

bool TRecDiskManager::GetSaveFolder(bool checkSpace, std::string& folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    try {
        if (folders_.empty()) return false;
        if (curFolder_ < 0 || curFolder_ >= static_cast<int>(folders_.size())) curFolder_ = 0;
        folder = folders_[curFolder_];
        if (!checkSpace) return true;
        // Free space that cannot be read is unknown, never "full": the folder stays in use.
        int64_t free = Free(folder);
        if (free < 0 || free >= opt_.minFree) return true;
        if (folders_.size() > 1) {
            for (size_t i = 0; i < folders_.size(); ++i) {
                int64_t f = Free(folders_[i]);
                if (f > opt_.minFree) {
                    curFolder_ = static_cast<int>(i);
                    folder = folders_[i];
                    return true;
                }
            }
        }
        // Every folder is low: delete the oldest days first, one device and day at a time in every kind.
        std::vector<std::pair<std::string, DateDirInfo>> entries;
        for (size_t i = 0; i < folders_.size(); ++i)
            for (const auto& kind : kinds_) CollectDateDirs(static_cast<int>(i), kind, entries);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            std::string la = kv::LowerCase(a.first), lb = kv::LowerCase(b.first);
            if (la != lb) return la < lb;
            if (a.second.DirTime != b.second.DirTime) return a.second.DirTime < b.second.DirTime;
            return a.second.FolderIndex < b.second.FolderIndex;
        });
        // Oldest first, today's last: a disk that fills within one day is relieved too. What is
        // being written stays, with the folders that hold it.
        std::set<std::string> done;
        for (const auto& [day, info] : entries) {
            if (!done.insert(std::to_string(info.FolderIndex) + "/" + info.DeviceDir + "/" + kv::LowerCase(day)).second)
                continue;   // the same day of the device, found in another kind: handled
            const std::string& root = folders_[info.FolderIndex];
            bool found = false;
            for (const auto& kind : kinds_)
                for (const auto& kindDir : KindDirs(root, kind)) {
                    const std::string dayDir = kindDir + info.DeviceDir + "/" + day;
                    if (!kv::DirExists(dayDir)) continue;
                    found = true;
                    DeleteTreeExceptOpen(dayDir);
                    // Records lists what the table holds: a recording deleted here leaves it now,
                    // not days later with the age purge.
                    if (GAlarmDM) GAlarmDM->DeleteRecordsOfGoneFiles(dayDir);
                }
            if (!found) continue;
            folder = root;
            int64_t f = Free(root);
            if (f < 0 || f > opt_.minFree) {
                curFolder_ = info.FolderIndex;
                break;
            }
        }
    } catch (...) {
    }
    return true;
}

void TRecDiskManager::TimerTick() {
    std::vector<std::pair<int, std::string>> low;
    try {
        std::lock_guard<std::recursive_mutex> g(lock_);
        for (size_t i = 0; i < folders_.size(); ++i) {
            int64_t f = Free(folders_[i]);
            if (f >= 0 && f < opt_.minFree) low.emplace_back(static_cast<int>(i), folders_[i]);
        }
    } catch (...) {
    }
    // Sent without holding the lock: the handler takes the device-list and recording locks.
    for (const auto& [index, path] : low) {
        try {
            if (opt_.storageLow) {
                opt_.storageLow(index, path);
            } else {
                auto text = std::make_shared<std::string>(path);
                kv::SendMessage(kv::MainWindowHandle(), WM_STORAGE_LOW, index,
                                reinterpret_cast<intptr_t>(text->c_str()), text);
            }
        } catch (...) {
        }
    }
    if (!delOverRecs_) return;
    int today = static_cast<int>(std::floor(Now()));
    // Without the alarm database the rows of purged days would stay: wait until it exists.
    if (today - lastPurgeDay_.load() > 0 && GAlarmDM) {
        PurgeExpired();
        lastPurgeDay_.exchange(today);
    }
}

void TRecDiskManager::SetSaveRecDay(int days) {
    saveRecDay_ = std::max(1, days);
    ini_.WriteInteger("Global", "SaveRecDay", days);
}

void TRecDiskManager::SetSaveAlarmDay(int days) {
    saveAlarmDay_ = std::max(1, days);
    ini_.WriteInteger("Global", "SaveAlarmDay", days);
}

void TRecDiskManager::SetFolders(const std::vector<std::string>& folders) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    folders_.clear();
    // The texts are kept as given (a missing final separator comes back with the next start's
    // load); every user of a folder adds the separator itself.
    for (const auto& f : folders)
        if (!f.empty()) folders_.push_back(f);
    if (folders_.empty()) folders_.push_back(appPath_ + "Data/");
    if (curFolder_ >= static_cast<int>(folders_.size())) curFolder_ = 0;
    ini_.EraseSection("DataFolder");
    for (size_t i = 0; i < folders_.size(); ++i) ini_.WriteString("DataFolder", std::to_string(i + 1), folders_[i]);
}

void TRecDiskManager::AddKind(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& k : kinds_)
        if (kv::SameTextNoCase(k, name)) return;
    kinds_.push_back(name);
}

void TRecDiskManager::PurgeOlderThan(const std::string& kind, int days) {
    days = std::max(1, days);
    std::vector<std::string> roots = Folders();
    double today = std::floor(Now());
    for (const auto& root : roots) {
        for (const auto& kindDir : KindDirs(root, kind)) {
            for (const auto& dev : kv::ListDir(kindDir, false, true)) {
                std::string devDir = kindDir + dev + "/";
                for (const auto& name : kv::ListDir(devDir, false, true)) {
                    double day = 0;
                    if (!DayFromName(name, day)) continue;
                    if (today - day < days) continue;
                    std::string dayDir = devDir + name;
                    if (DayFolderInUse(dayDir)) continue;
                    DeleteTreeQuiet(dayDir);
                }
            }
        }
    }
}

void TRecDiskManager::PurgeExpired() {
    PurgeOlderThan("Video", saveRecDay_);
    kv::TDateTime now = Now();
    if (GAlarmDM) GAlarmDM->DeleteRecordsBefore(saveRecDay_, now);
    PurgeOlderThan("Alarm", saveAlarmDay_);
    if (GAlarmDM) GAlarmDM->DeleteAlarmsBefore(saveAlarmDay_, now);
    PurgeOlderThan("JiShu", saveJiShuDay_);
}
