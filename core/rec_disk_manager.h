#pragma once
// Storage folders for recordings, alarm files and picture series: chooses the folder for each new
// recording so that a floor of free space stays (1 GiB, or a share of a small disk), deletes the
// oldest recordings when no folder has room, tells the main window which recordings to cut (those
// of a low folder when another has room), and deletes the recordings of days older than the
// retention periods once a day. It deletes only what the program wrote: date-named day folders,
// the recorder's files and the alarms' folders and files in them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/date_time.h"

class QTimer;
namespace kv {
class IniFile;
class Clock;
}

class TRecDiskManager {
public:
    // Free bytes of the file system holding path (or its nearest existing ancestor); -1 = unknown.
    using FreeSpaceFn = std::function<int64_t(const std::string& path)>;
    // Tells the main window that a folder runs low (WM_STORAGE_LOW, wParam index, path).
    using StorageLowFn = std::function<void(int folderIndex, const std::string& folder)>;

    struct Options {
        int timerMs = 30000;          // period of the free-space check; 0 = no timer (TimerTick by hand)
        FreeSpaceFn freeSpace;        // default: statvfs
        FreeSpaceFn diskSize;         // bytes of the file system holding path, -1 unknown; default: statvfs
        StorageLowFn storageLow;      // default: sent to the main window through the message layer
        kv::Clock* clock = nullptr;   // default: the system clock
        // The floor of free space: minFree, but never more than floorPercent of the disk's size.
        // 1 GiB stays the floor from a 10 GiB disk up; a smaller disk keeps nine tenths of its
        // room for recordings and still a tenth for what its cameras write between two checks.
        int64_t minFree = 1073741824;
        int floorPercent = 10;
    };

    // Reads [DataFolder] and the retention keys from ini; appPath ends in "/".
    TRecDiskManager(kv::IniFile& ini, const std::string& appPath);
    TRecDiskManager(kv::IniFile& ini, const std::string& appPath, Options options);
    ~TRecDiskManager();
    TRecDiskManager(const TRecDiskManager&) = delete;
    TRecDiskManager& operator=(const TRecDiskManager&) = delete;

    void LoadSettings();
    // The folder to write a new recording into (ends in "/"); with checkSpace it moves away from a
    // folder under the free-space floor. When every folder is low it deletes the oldest recordings
    // one at a time (older days first, within a day the oldest across cameras and kinds; never a
    // path being written) until the floor is free again, and the `rec` rows of those it deleted.
    bool GetFolder(bool checkSpace, std::string& folder);
    // The free-space floor of the file system holding path (see Options).
    int64_t FloorOf(const std::string& path) const;
    void TimerTick();
    void StopTimer();

    void SetSaveRecDay(int days);
    void SetSaveAlarmDay(int days);
    void SetFolders(const std::vector<std::string>& folders);
    void AddKind(const std::string& name);

    std::vector<std::string> Folders() const;
    int CurFolder() const;
    std::vector<std::string> Kinds() const;
    int SaveRecDay() const { return saveRecDay_; }
    int SaveAlarmDay() const { return saveAlarmDay_; }
    int SaveJiShuDay() const { return saveJiShuDay_; }
    bool DelOverRecs() const { return delOverRecs_; }

    void PurgeOlderThan(const std::string& kind, int days);
    void PurgeExpired();

    // Paths being written (open recordings, running alarm folders), registered before the file
    // or folder is made: no delete takes one, nor what holds it. Leaf lock; any thread.
    static void RegisterOpenPath(const std::string& path);
    static void UnregisterOpenPath(const std::string& path);
    // A recording shown in a player: kept as one being written, but never cut.
    static void RegisterShownPath(const std::string& path);
    static void UnregisterShownPath(const std::string& path);

    static int64_t DiskFree(const std::string& path);   // statvfs of the nearest existing ancestor
    static int64_t DiskSize(const std::string& path);   // the same file system's size

private:
    bool GetSaveFolder(bool checkSpace, std::string& folder);
    // Deletes the oldest recordings until the floor is free (see GetFolder); answers the storage
    // folder of the last one deleted, "" when nothing could go.
    std::string DeleteOldest();
    int64_t Free(const std::string& path) const;
    kv::TDateTime Now() const;
    // The recordings being written into folder that must close so that deleting them brings the
    // floor back, the oldest first; none when even all of them would not.
    std::vector<std::string> RecordingsToClose(const std::string& folder) const;
    bool DayFolderInUse(const std::string& dayFolder) const;
    std::vector<std::string> KindDirs(const std::string& root, const std::string& kind) const;

    kv::IniFile& ini_;
    std::string appPath_;
    Options opt_;
    mutable std::recursive_mutex lock_;
    std::vector<std::string> folders_;
    int curFolder_ = 0;
    std::vector<std::string> kinds_;
    int saveRecDay_ = 7;
    int saveAlarmDay_ = 30;
    int saveJiShuDay_ = 365;
    bool delOverRecs_ = true;
    std::atomic<int> lastPurgeDay_{0};
    std::unique_ptr<QTimer> timer_;
};

extern TRecDiskManager* GRecDiskManager;
