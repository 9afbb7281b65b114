#include "core/rec_disk_manager.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>
#include <map>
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

// Paths being written (recordings, running alarms' folders) and files shown in a player: no
// delete takes them. Checked and deleted under one hold of the lock, so a path registered before
// its file or folder is made is never deleted between the check and the delete.
std::mutex gOpenLock;
std::multiset<std::string>& OpenPaths() {
    static std::multiset<std::string> paths;
    return paths;
}
std::multiset<std::string>& ShownPaths() {
    static std::multiset<std::string> paths;
    return paths;
}

enum class OpenState { None, Holds, Is };

// Whether path is a registered path, holds one below it, or neither; gOpenLock held.
OpenState OpenStateLocked(const std::string& path) {
    const std::string n = kv::ExcludeTrailingSlash(kv::NormalizePath(path));
    const std::string prefix = n + "/";
    OpenState state = OpenState::None;
    for (const auto* set : {&OpenPaths(), &ShownPaths()})
        for (const auto& p : *set) {
            const std::string o = kv::ExcludeTrailingSlash(kv::NormalizePath(p));
            if (o == n) return OpenState::Is;
            if (o.compare(0, prefix.size(), prefix) == 0) state = OpenState::Holds;
        }
    return state;
}

bool IsDigits(const std::string& s, size_t from, size_t to) {
    if (from >= to || to > s.size()) return false;
    for (size_t i = from; i < to; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// "hh.mm.ss" at s[at]: the time in the names the recorder and the alarms give.
bool IsTimeAt(const std::string& s, size_t at) {
    return s.size() >= at + 8 && IsDigits(s, at, at + 2) && s[at + 2] == '.' && IsDigits(s, at + 3, at + 5) &&
           s[at + 5] == '.' && IsDigits(s, at + 6, at + 8);
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A recording the recorder names in a day folder: "<type>_hh.mm.ss.avi".
bool IsRecordingName(const std::string& name) {
    const size_t bar = name.find('_');
    return bar != std::string::npos && IsDigits(name, 0, bar) && IsTimeAt(name, bar + 1) &&
           name.size() == bar + 1 + 8 + 4 && EndsWith(name, ".avi");
}

// An alarm's (or a picture series') folder in a day folder: "hh.mm.ss".
bool IsEventFolderName(const std::string& name) { return name.size() == 8 && IsTimeAt(name, 0); }

// What an alarm writes into its folder: "<n>.avi" recordings, "<nnn>.jpg" pictures and the
// ".part" a picture is written under before it gets its name.
bool IsEventFileName(const std::string& name) {
    for (const char* ext : {".avi", ".jpg", ".jpg.part"}) {
        const std::string e = ext;
        if (EndsWith(name, e) && IsDigits(name, 0, name.size() - e.size())) return true;
    }
    return false;
}

bool IsDir(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat sb {};
    return ::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// Deletes what the program wrote at path: a recording, an alarm's folder with its own files (a
// folder that holds anything else keeps that and stays), or an empty day folder.
void DeleteOwn(const std::string& path) {
    const std::string p = kv::ExcludeTrailingSlash(path);
    if (!IsDir(p)) {
        kv::RemoveFile(p);
        return;
    }
    const std::string dir = p + "/";
    for (const auto& name : kv::ListDir(dir, true, false))
        if (IsEventFileName(name) && IsFile(dir + name)) kv::RemoveFile(dir + name);
    kv::RemoveEmptyDir(p);
}

// A day folder's name as a date: "yyyy-mm-dd" (or "yyyy-m-d"); nothing process-wide is touched.
bool DayFromName(const std::string& name, double& day) {
    kv::TDateTime dt = 0;
    if (!kv::StrToDateYmd(name, dt, '-')) return false;
    day = std::floor(dt);
    return true;
}

struct DayDir {
    int folderIndex = 0;
    std::string path;
};

// One thing a low-space delete removes at a time: a recording, an alarm's folder, or an empty day
// folder.
struct DeletionUnit {
    int64_t timeNs = 0;
    int folderIndex = 0;
    std::string path;
    std::string dayDir;
};

// The newest modification time (ns) of path and, for a folder, of what it holds: an alarm's
// folder is as old as its last file.
int64_t NewestMTimeNs(const std::string& path, int depth) {
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) return 0;
    int64_t t = int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    if (S_ISDIR(sb.st_mode) && depth < 4) {
        const std::string dir = kv::IncludeTrailingSlash(path);
        for (const auto& name : kv::ListDir(dir)) t = std::max(t, NewestMTimeNs(dir + name, depth + 1));
    }
    return t;
}

// The program's own recordings and alarm folders in a day folder, or the day folder itself when
// it is empty. Anything else in it (a user's file, another program's folder) is no unit: it stays.
void CollectUnits(const DayDir& day, std::vector<DeletionUnit>& units) {
    const std::string dir = kv::IncludeTrailingSlash(day.path);
    const auto names = kv::ListDir(dir);
    for (const auto& name : names) {
        const std::string path = dir + name;
        if ((IsRecordingName(name) && IsFile(path)) || (IsEventFolderName(name) && IsDir(path)))
            units.push_back({NewestMTimeNs(path, 0), day.folderIndex, path, day.path});
    }
    if (names.empty()) units.push_back({NewestMTimeNs(day.path, 0), day.folderIndex, day.path, day.path});
}

// Deletes unit unless it is registered or holds a registered path, then its day folder if that
// is left empty and holds nothing registered; check and delete under one hold of the registry.
bool DeleteUnlessOpen(const std::string& unit, const std::string& dayDir) {
    std::lock_guard<std::mutex> g(gOpenLock);
    if (OpenStateLocked(unit) != OpenState::None) return false;
    DeleteOwn(unit);
    if (kv::ExcludeTrailingSlash(unit) != kv::ExcludeTrailingSlash(dayDir) && OpenStateLocked(dayDir) == OpenState::None)
        kv::RemoveEmptyDir(dayDir);
    return true;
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
int64_t TRecDiskManager::DiskSize(const std::string& path) { return TTools::GetDiskSize(path); }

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

bool TRecDiskManager::DayFolderInUse(const std::string& dayFolder) const {
    std::lock_guard<std::mutex> g(gOpenLock);
    return OpenStateLocked(dayFolder) != OpenState::None;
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

void TRecDiskManager::RegisterShownPath(const std::string& path) {
    std::lock_guard<std::mutex> g(gOpenLock);
    ShownPaths().insert(path);
}

void TRecDiskManager::UnregisterShownPath(const std::string& path) {
    std::lock_guard<std::mutex> g(gOpenLock);
    auto it = ShownPaths().find(path);
    if (it != ShownPaths().end()) ShownPaths().erase(it);
}

std::vector<std::string> TRecDiskManager::RecordingsToClose(const std::string& folder) const {
    const std::string root = kv::IncludeTrailingSlash(kv::NormalizePath(folder));
    struct Open {
        int64_t timeNs, bytes;
        std::string path;
    };
    std::vector<Open> open;
    {
        std::lock_guard<std::mutex> g(gOpenLock);
        for (const auto& p : OpenPaths()) {
            if (kv::NormalizePath(p).compare(0, root.size(), root) != 0) continue;
            struct stat sb {};
            if (::lstat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
            open.push_back({int64_t(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec, int64_t(sb.st_size), p});
        }
    }
    std::sort(open.begin(), open.end(), [](const Open& a, const Open& b) { return a.timeNs < b.timeNs; });
    const int64_t free = Free(folder), floor = FloorOf(folder);
    if (free < 0) return {};
    std::vector<std::string> out;
    int64_t freed = 0;
    for (const auto& o : open) {
        if (free + freed >= floor) break;
        out.push_back(o.path);
        freed += o.bytes;
    }
    // When closing (and then deleting) every recording being written would not bring the floor
    // back, the room is held by what is no recording: cutting them only loses pictures.
    if (free + freed < floor) return {};
    return out;
}

int64_t TRecDiskManager::FloorOf(const std::string& path) const {
    const int64_t size = opt_.diskSize ? opt_.diskSize(path) : DiskSize(path);
    if (size <= 0 || opt_.floorPercent <= 0) return opt_.minFree;
    const int64_t share = size > INT64_MAX / 100 ? size / 100 * opt_.floorPercent : size * opt_.floorPercent / 100;
    return std::min(opt_.minFree, share);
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
        if (free < 0 || free >= FloorOf(folder)) return true;
        if (folders_.size() > 1) {
            for (size_t i = 0; i < folders_.size(); ++i) {
                int64_t f = Free(folders_[i]);
                if (f >= 0 && f >= FloorOf(folders_[i])) {
                    curFolder_ = static_cast<int>(i);
                    folder = folders_[i];
                    return true;
                }
            }
        }
        const std::string last = DeleteOldest();
        if (!last.empty()) folder = last;
    } catch (...) {
    }
    return true;
}

std::string TRecDiskManager::DeleteOldest() {
    // The day folders of every kind in every storage folder, by day: older days go first, today's
    // last, so a disk that fills within one day is relieved too. Only date-named folders are the
    // program's days; anything else at any level belongs to someone else and stays.
    std::map<double, std::vector<DayDir>> byDay;
    for (size_t i = 0; i < folders_.size(); ++i)
        for (const auto& kind : kinds_)
            for (const auto& kindDir : KindDirs(folders_[i], kind))
                for (const auto& dev : kv::ListDir(kindDir, false, true))
                    for (const auto& name : kv::ListDir(kindDir + dev + "/", false, true)) {
                        double day = 0;
                        if (DayFromName(name, day)) byDay[day].push_back({static_cast<int>(i), kindDir + dev + "/" + name});
                    }
    std::string last;
    std::set<std::string> touched;
    bool room = false;
    for (const auto& [day, dirs] : byDay) {
        // Within a day one recording at a time, the oldest first across cameras and kinds: only
        // as many go as the floor needs. What is being written or played stays, with what holds it.
        std::vector<DeletionUnit> units;
        for (const auto& d : dirs) CollectUnits(d, units);
        std::sort(units.begin(), units.end(), [](const DeletionUnit& a, const DeletionUnit& b) {
            if (a.timeNs != b.timeNs) return a.timeNs < b.timeNs;
            if (a.folderIndex != b.folderIndex) return a.folderIndex < b.folderIndex;
            return a.path < b.path;
        });
        for (const auto& u : units) {
            if (!DeleteUnlessOpen(u.path, u.dayDir)) continue;
            touched.insert(u.dayDir);
            const std::string& root = folders_[u.folderIndex];
            last = root;
            const int64_t f = Free(root);
            if (f < 0 || f >= FloorOf(root)) {
                curFolder_ = u.folderIndex;
                room = true;
                break;
            }
        }
        if (room) break;
    }
    // Records lists what the table holds: a recording deleted here leaves it now, not days later
    // with the age purge.
    if (GAlarmDM)
        for (const auto& dayDir : touched) GAlarmDM->DeleteRecordsOfGoneFiles(dayDir);
    return last;
}

void TRecDiskManager::TimerTick() {
    // What the main window is told to cut: (folder index, a folder or a recording's path).
    std::vector<std::pair<int, std::string>> low;
    try {
        std::lock_guard<std::recursive_mutex> g(lock_);
        std::vector<int> lowFolders;
        bool room = false;
        for (size_t i = 0; i < folders_.size(); ++i) {
            const int64_t f = Free(folders_[i]);
            if (f >= 0 && f < FloorOf(folders_[i])) lowFolders.push_back(static_cast<int>(i));
            else if (f >= 0) room = true;
        }
        if (!lowFolders.empty() && room) {
            // Another folder has room: what is recorded into a low one moves there with its next file.
            for (int i : lowFolders) low.emplace_back(i, folders_[i]);
        } else if (!lowFolders.empty()) {
            // No folder has room: the oldest recordings go now, while recording goes on. Only when
            // the room is held by recordings still being written are those cut, the oldest first
            // and no more than the floor needs, so that the next delete can take them.
            DeleteOldest();
            for (int i : lowFolders)
                for (const auto& path : RecordingsToClose(folders_[i])) low.emplace_back(i, path);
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
                    // The program's recordings and alarm folders of the day go; the day folder
                    // with them unless it holds something else.
                    const DayDir dayDir{0, devDir + name};
                    std::lock_guard<std::mutex> g(gOpenLock);
                    if (OpenStateLocked(dayDir.path) != OpenState::None) continue;
                    std::vector<DeletionUnit> units;
                    CollectUnits(dayDir, units);
                    for (const auto& u : units) DeleteOwn(u.path);
                    kv::RemoveEmptyDir(dayDir.path);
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
