// Storage manager: folder choice under the free-space floor, low-space report, daily retention.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/alarm_dm.h"
#include "core/messages_ids.h"
#include "core/rec_disk_manager.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/qt/messages.h"
#include "tests/unit/db/db_fixture.h"

namespace fs = std::filesystem;

namespace {
constexpr int64_t GiB = 1073741824;

kv::TDateTime At(int y, int mo, int d, int h = 12) { return kv::EncodeDate(y, mo, d) + kv::EncodeTime(h, 0, 0, 0); }

class DiskFixture : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        ini_ = std::make_unique<kv::IniFile>(Path("Option.ini"));
        clock_.SetUnix(kv::DateTimeToUnix(At(2024, 5, 10)));
    }
    TRecDiskManager::Options Opt() {
        TRecDiskManager::Options o;
        o.timerMs = 0;
        o.clock = &clock_;
        o.freeSpace = [this](const std::string& p) { return free_ ? free_(p) : 100 * GiB; };
        o.diskSize = [this](const std::string&) { return size_; };
        o.storageLow = [this](int i, const std::string& p) { low_.emplace_back(i, p); };
        return o;
    }
    void MakeDir(const std::string& rel) { fs::create_directories(Path(rel)); }
    bool Exists(const std::string& rel) { return fs::exists(Path(rel)); }

    std::unique_ptr<kv::IniFile> ini_;
    kv::ManualClock clock_;
    std::function<int64_t(const std::string&)> free_;
    int64_t size_ = 1000 * GiB;
    std::vector<std::pair<int, std::string>> low_;
};
}  // namespace

TEST_F(DiskFixture, WithoutDataFolderRecordingsGoBelowTheProgramFolder) {
    TRecDiskManager m(*ini_, dir_, Opt());
    std::string folder;
    ASSERT_TRUE(m.GetFolder(true, folder));
    EXPECT_EQ(folder, dir_ + "Data/");
    EXPECT_EQ(m.SaveRecDay(), 7);
    EXPECT_EQ(m.SaveAlarmDay(), 30);
    EXPECT_EQ(m.SaveJiShuDay(), 365);
}

TEST_F(DiskFixture, LowFolderIsReportedAndTheNextRecordingMovesOn) {
    ini_->WriteString("DataFolder", "1", Path("d1"));   // no trailing separator: one is added
    ini_->WriteString("DataFolder", "2", Path("d2/"));
    MakeDir("d1/video/camA/2024-05-01");
    free_ = [this](const std::string& p) { return p.rfind(Path("d1"), 0) == 0 ? GiB / 2 : 5 * GiB; };
    TRecDiskManager::Options o = Opt();
    o.storageLow = nullptr;   // through the message layer to the main window, as in the program
    TRecDiskManager m(*ini_, dir_, o);
    EXPECT_EQ(m.Folders()[0], Path("d1/"));

    std::vector<std::pair<intptr_t, std::string>> got;
    kv::MsgReceiver main([&](const kv::Message& msg) -> intptr_t {
        if (msg.msg == WM_STORAGE_LOW)
            got.emplace_back(msg.wParam, *std::static_pointer_cast<std::string>(msg.data));
        return 0;
    });
    kv::SetMainWindowHandle(main.Handle());
    m.TimerTick();
    kv::SetMainWindowHandle(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 0);
    EXPECT_EQ(got[0].second, Path("d1/"));

    std::string folder;
    ASSERT_TRUE(m.GetFolder(true, folder));
    EXPECT_EQ(folder, Path("d2/"));
    EXPECT_EQ(m.CurFolder(), 1);
    EXPECT_TRUE(Exists("d1/video/camA/2024-05-01"));   // nothing deleted while another folder has room
}

TEST_F(DiskFixture, FullFolderLosesOldestDaysFirstUntilThereIsRoom) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    for (const char* d : {"data/video/camA/2024-05-07", "data/Alarm/camA/2024-05-07/10.00.00",
                          "data/video/camB/2024-05-08", "data/video/camB/2024-05-06",
                          "data/video/camA/2024-05-10", "data/video/camA/2024-05-09"})
        MakeDir(d);
    TRecDiskManager::RegisterOpenPath(Path("data/video/camB/2024-05-06/rec.avi"));
    // Room comes back once both camA 05-07 and camB 05-08 are gone.
    free_ = [this](const std::string&) {
        return Exists("data/video/camA/2024-05-07") || Exists("data/video/camB/2024-05-08") ? GiB / 2 : 2 * GiB;
    };
    TRecDiskManager m(*ini_, dir_, Opt());
    std::string folder;
    ASSERT_TRUE(m.GetFolder(true, folder));
    TRecDiskManager::UnregisterOpenPath(Path("data/video/camB/2024-05-06/rec.avi"));
    EXPECT_EQ(folder, Path("data/"));
    EXPECT_TRUE(Exists("data/video/camB/2024-05-06"));    // being recorded into
    EXPECT_FALSE(Exists("data/video/camA/2024-05-07"));
    EXPECT_FALSE(Exists("data/Alarm/camA/2024-05-07"));   // same device and day in every kind
    EXPECT_FALSE(Exists("data/video/camB/2024-05-08"));
    EXPECT_TRUE(Exists("data/video/camA/2024-05-09"));    // stopped as soon as there was room
    EXPECT_TRUE(Exists("data/video/camA/2024-05-10"));
}

// The floor is 1 GiB where that is a small share of the disk, a tenth of a smaller disk's size:
// a small disk that has room for recordings is not reported low, and is not emptied.
TEST_F(DiskFixture, TheFloorIsAShareOfASmallDisk) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    constexpr int64_t MB = 1000 * 1000;
    const struct {
        int64_t size, free, floor;
        bool low;
    } cases[] = {
        {300 * MB, 234 * MB, 30 * MB, false},   // a small disk with room
        {300 * MB, 29 * MB, 30 * MB, true},
        {5 * GiB, 600 * MB, GiB / 2, false},
        {10 * GiB, GiB - 1, GiB, true},          // from 10 GiB on, 1 GiB is a small share
        {2000 * GiB, 2 * GiB, GiB, false},
        {-1, GiB - 1, GiB, true},                // size unknown: 1 GiB
    };
    for (const auto& c : cases) {
        MakeDir("data/video/camA/2024-05-09");
        size_ = c.size;
        free_ = [&](const std::string&) { return c.free; };
        low_.clear();
        TRecDiskManager m(*ini_, dir_, Opt());
        EXPECT_EQ(m.FloorOf(Path("data/")), c.floor) << c.size;
        // Under the floor the check deletes the oldest (the empty day folder); with room it deletes
        // nothing, neither does the next recording's start.
        m.TimerTick();
        EXPECT_EQ(Exists("data/video/camA/2024-05-09"), !c.low) << c.size;
        EXPECT_TRUE(low_.empty()) << "nothing being written to cut";
        std::string folder;
        ASSERT_TRUE(m.GetFolder(true, folder));
        if (!c.low) EXPECT_TRUE(Exists("data/video/camA/2024-05-09")) << c.size;
    }
}

// A disk that fills within one day: when the older days are not enough, today's recordings go one
// at a time, the oldest first whichever camera or kind they belong to, and no more than the floor
// needs; never what is being written (the open recording, the open alarm's folder), however old.
// A day folder goes with its last recording.
TEST_F(DiskFixture, FullFolderDeletesTheOldestRecordingsOfTodayFirstAcrossCameras) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    const struct {
        const char* path;
        int minute;   // of its last write, after 08:00 today (yesterday's: over midnight)
        bool open;
        bool kept;
    } files[] = {
        {"data/video/camA/2024-05-09/1_23.59.00.avi", 0, false, false},   // yesterday's goes first
        {"data/video/camA/2024-05-10/1_07.50.00.avi", 1, true, true},     // being written
        {"data/alarm/camB/2024-05-10/07.55.00/1.avi", 2, true, true},     // an alarm still running
        {"data/video/camB/2024-05-10/1_08.00.00.avi", 3, false, false},   // today's oldest
        {"data/alarm/camA/2024-05-10/08.02.00/1.avi", 4, false, false},   // an alarm that ended
        {"data/video/camA/2024-05-10/1_08.03.00.avi", 5, false, false},
        {"data/video/camB/2024-05-10/1_08.05.00.avi", 6, false, true},    // the floor is free before it
        {"data/video/camA/2024-05-10/1_08.06.00.avi", 7, false, true},
    };
    const auto eight = fs::file_time_type::clock::now() - std::chrono::hours(3);
    for (const auto& f : files) {
        fs::create_directories(fs::path(Path(f.path)).parent_path());
        std::ofstream(Path(f.path)) << "x";
        fs::last_write_time(Path(f.path), eight + std::chrono::minutes(f.minute));
        // An alarm's folder changed last when its last file was made.
        if (std::string(f.path).find("/alarm/") != std::string::npos)
            fs::last_write_time(fs::path(Path(f.path)).parent_path(), eight + std::chrono::minutes(f.minute));
        if (f.open) TRecDiskManager::RegisterOpenPath(Path(f.path));
    }
    TRecDiskManager::RegisterOpenPath(Path("data/alarm/camB/2024-05-10/07.55.00/"));
    // Each recording deleted gives a quarter GiB back: four must go.
    free_ = [&](const std::string&) {
        int64_t gone = 0;
        for (const auto& f : files) gone += !Exists(f.path);
        return gone * GiB / 4;
    };
    TRecDiskManager m(*ini_, dir_, Opt());
    std::string folder;
    ASSERT_TRUE(m.GetFolder(true, folder));
    for (const auto& f : files)
        if (f.open) TRecDiskManager::UnregisterOpenPath(Path(f.path));
    TRecDiskManager::UnregisterOpenPath(Path("data/alarm/camB/2024-05-10/07.55.00/"));
    EXPECT_EQ(folder, Path("data/"));
    for (const auto& f : files) EXPECT_EQ(Exists(f.path), f.kept) << f.path;
    EXPECT_FALSE(Exists("data/video/camA/2024-05-09")) << "emptied";
    EXPECT_FALSE(Exists("data/alarm/camA/2024-05-10/08.02.00")) << "the ended alarm goes whole";
}

// Records lists the table: the rows of the recordings a low-space delete removes go in the same
// step; a row whose file is still there, or that lies outside the deleted folders, stays.
TEST_F(DiskFixture, FullFolderTakesTheRowsOfTheRecordingsItDeletes) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    struct File { const char* path; bool onDisk; bool open; bool rowKept; } files[] = {
        {"data/video/cam_1/2024-05-07/1_10.00.00.avi", true, false, false},    // oldest day: deleted
        {"data/video/cam_1/2024-05-07/1_11.00.00.avi", true, false, false},
        {"data/video/cam_1/2024-05-07/1_12.00.00.avi", true, true, true},      // still being written
        {"data/video/cam_1/2024-05-08/1_10.00.00.avi", true, false, true},     // room came back before it
        {"data/video/camX1/2024-05-09/1_10.00.00.avi", false, false, true},    // gone before, not by this delete
        {"old/video/cam_1/2024-05-07/1_10.00.00.avi", false, false, true},     // another tree, same device and day
    };
    TAlarmDM dm(Path("alarm.db"));
    for (const File& f : files) {
        if (f.onDisk) {
            fs::create_directories(fs::path(Path(f.path)).parent_path());
            std::ofstream(Path(f.path)) << "x";
        }
        ASSERT_TRUE(dm.AddRecord("cam_1", At(2024, 5, 7), Path(f.path)));
        if (f.open) TRecDiskManager::RegisterOpenPath(Path(f.path));
    }
    // A row written with a folder text of another form names the same file.
    ASSERT_TRUE(dm.AddRecord("cam_1", At(2024, 5, 7), Path("data//video/cam_1/2024-05-07/./1_11.00.00.avi")));
    free_ = [&](const std::string&) {
        return Exists("data/video/cam_1/2024-05-07/1_10.00.00.avi") || Exists("data/video/cam_1/2024-05-07/1_11.00.00.avi")
                   ? GiB / 2
                   : 2 * GiB;
    };
    GAlarmDM = &dm;
    TRecDiskManager m(*ini_, dir_, Opt());
    std::string folder;
    ASSERT_TRUE(m.GetFolder(true, folder));
    GAlarmDM = nullptr;
    for (const File& f : files)
        if (f.open) TRecDiskManager::UnregisterOpenPath(Path(f.path));
    ASSERT_FALSE(Exists(files[0].path));
    ASSERT_TRUE(Exists(files[3].path));

    // Read back from the file, as the history form reads it.
    std::multiset<std::string> rows;
    {
        kv::SqliteDb c;
        ASSERT_TRUE(c.Open(Path("alarm.db")));
        kv::SqlStmt st(c, "SELECT filename FROM rec");
        while (st.Next()) rows.insert(st.Text(0));
    }
    std::multiset<std::string> expected;
    for (const File& f : files)
        if (f.rowKept) expected.insert(Path(f.path));
    EXPECT_EQ(rows, expected);
}

TEST_F(DiskFixture, UnknownFreeSpaceNeitherReportsNorDeletes) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    MakeDir("data/video/camA/2024-05-01");
    free_ = [](const std::string&) { return int64_t{-1}; };
    TRecDiskManager m(*ini_, dir_, Opt());
    std::string folder;
    ASSERT_TRUE(m.GetFolder(true, folder));
    m.TimerTick();
    EXPECT_TRUE(low_.empty());
    EXPECT_TRUE(Exists("data/video/camA/2024-05-01"));
    // A folder not made yet reads its file system through the nearest existing parent.
    EXPECT_GT(TRecDiskManager::DiskFree(Path("not/made/yet/")), 0);
}

TEST_F(DiskFixture, DailyRetentionByKindWithoutRegardToCase) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    ini_->WriteInteger("Global", "SaveRecDay", 7);
    ini_->WriteInteger("Global", "SaveAlarmDay", 30);
    for (const char* d : {"data/video/camA/2024-05-03", "data/Video/camB/2024-05-03", "data/video/camA/2024-05-04",
                          "data/video/camA/notadate", "data/alarm/camA/2024-04-10", "data/alarm/camA/2024-04-11",
                          "data/jishu/camA/2023-05-12", "data/jishu/camA/2023-05-11", "data/video/camC/2024-05-02"})
        MakeDir(d);
    TRecDiskManager::RegisterOpenPath(Path("data/video/camC/2024-05-02/over-midnight.avi"));
    TAlarmDM dm(Path("alarm.db"));
    dm.AddRecord("camA", At(2024, 5, 3, 0) - 0.5 / 24, "");   // 2024-05-02 23:30: goes
    dm.AddRecord("camA", At(2024, 5, 4, 0), "");              // stays
    GAlarmDM = &dm;
    TRecDiskManager m(*ini_, dir_, Opt());
    m.TimerTick();
    TRecDiskManager::UnregisterOpenPath(Path("data/video/camC/2024-05-02/over-midnight.avi"));

    EXPECT_FALSE(Exists("data/video/camA/2024-05-03"));
    EXPECT_FALSE(Exists("data/Video/camB/2024-05-03"));
    EXPECT_TRUE(Exists("data/video/camA/2024-05-04"));
    EXPECT_TRUE(Exists("data/video/camA/notadate"));
    EXPECT_TRUE(Exists("data/video/camC/2024-05-02"));
    EXPECT_FALSE(Exists("data/alarm/camA/2024-04-10"));
    EXPECT_TRUE(Exists("data/alarm/camA/2024-04-11"));
    EXPECT_FALSE(Exists("data/jishu/camA/2023-05-11"));
    EXPECT_TRUE(Exists("data/jishu/camA/2023-05-12"));
    {
        kv::SqliteDb c;
        ASSERT_TRUE(c.Open(Path("alarm.db")));
        kv::SqlStmt st(c, "SELECT count(*) FROM rec");
        ASSERT_TRUE(st.Next());
        EXPECT_EQ(st.Int(0), 1);
    }
    // Once a day: a second tick the same day leaves a newly old folder alone; the next day takes it.
    MakeDir("data/video/camA/2024-05-01");
    m.TimerTick();
    EXPECT_TRUE(Exists("data/video/camA/2024-05-01"));
    clock_.SetUnix(kv::DateTimeToUnix(At(2024, 5, 11, 0) + 0.001));
    m.TimerTick();
    EXPECT_FALSE(Exists("data/video/camA/2024-05-01"));
    GAlarmDM = nullptr;
    // Names of day folders were read without touching any process-wide date format.
    EXPECT_EQ(kv::FormatDateTime("yyyy-m-d", At(2024, 5, 1)), "2024-5-1");
}

TEST_F(DiskFixture, SetFoldersKeepsTheTextsUntilTheNextStartAndRewritesTheSection) {
    TRecDiskManager m(*ini_, dir_, Opt());
    m.SetFolders({Path("x"), Path("y/")});
    EXPECT_EQ(m.Folders(), (std::vector<std::string>{Path("x"), Path("y/")}));
    EXPECT_EQ(ini_->ReadString("DataFolder", "1", ""), Path("x"));
    EXPECT_EQ(ini_->ReadString("DataFolder", "2", ""), Path("y/"));
    // Day folders below a folder without its separator are still found and purged.
    MakeDir("x/video/cam/2001-01-01");
    m.PurgeOlderThan("video", 1);
    EXPECT_FALSE(Exists("x/video/cam/2001-01-01"));
    // The next start reads the section back with the separator.
    TRecDiskManager next(*ini_, dir_, Opt());
    EXPECT_EQ(next.Folders(), (std::vector<std::string>{Path("x/"), Path("y/")}));
    m.AddKind("JiShu");
    m.AddKind("jishu");
    EXPECT_EQ(m.Kinds().size(), 3u);
}

// Both deletes take only what the program wrote: date-named day folders, the recorder's files
// ("<type>_hh.mm.ss.avi") and the alarms' folders ("hh.mm.ss") with their "<n>.avi" and
// "<nnn>.jpg". A user's or another program's file or folder stays at every level, however old
// its name or its time, with the folders that hold it.
TEST_F(DiskFixture, OnlyTheProgramsOwnRecordingsAreDeletedAtAnyLevel) {
    const struct {
        const char* path;   // below the storage folder; a trailing "/" is an empty folder
        bool own;
    } entries[] = {
        {"0000-keep.bin", false},                                      // storage folder
        {"0000-keep/keep-me.bin", false},
        {"video/0000-keep.bin", false},                                // kind
        {"video/0000-archive/keep-me.bin", false},
        {"video/0000-archive/2000-01-01/keep-me.bin", false},          // a dated folder in it
        {"video/camA/0000-archive/keep-me.bin", false},                // device
        {"video/camA/0000-keep.bin", false},
        {"video/camA/0000-empty/", false},
        {"video/camA/2024-05-01/0000-keep.bin", false},                // day
        {"video/camA/2024-05-01/0000-keep/1_08.00.00.avi", false},
        {"video/camA/2024-05-01/x_07.00.00.avi", false},
        {"video/camA/2024-05-01/1_08.00.00.avi", true},
        {"video/camB/2024-05-01/1_09.00.00.avi", true},                // a day of the program's only
        {"alarm/camA/2024-03-01/08.00.00/1.avi", true},                // an alarm's folder
        {"alarm/camA/2024-03-01/08.00.00/001.jpg", true},
        {"alarm/camA/2024-03-01/08.00.00/keep-me.txt", false},        // a user's file in it
        {"alarm/camA/2024-03-01/09.00.00/1.avi", true},
        {"alarm/camA/2024-03-01/0000-keep/1.avi", false},
        {"alarm/camA/2024-03-01/0000-keep.bin", false},
    };
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
    const struct {
        const char* name;
        bool lowSpace;   // the low-space delete on a disk that never gets room; else the age purge
    } passes[] = {{"low-space delete", true}, {"age purge", false}};
    for (const auto& pass : passes) {
        const std::string root = std::string("data-") + (pass.lowSpace ? "low/" : "age/");
        ini_->WriteString("DataFolder", "1", Path(root));
        for (const auto& e : entries) {
            const std::string p = Path(root + e.path);
            if (p.back() == '/') {
                fs::create_directories(p);
                continue;
            }
            fs::create_directories(fs::path(p).parent_path());
            std::ofstream(p) << "x";
            // The user's files are the oldest of all, by time as by name.
            fs::last_write_time(p, e.own ? fs::file_time_type::clock::now() : old);
        }
        free_ = [&](const std::string&) { return pass.lowSpace ? GiB / 2 : 100 * GiB; };
        TRecDiskManager m(*ini_, dir_, Opt());
        if (pass.lowSpace) {
            std::string folder;
            ASSERT_TRUE(m.GetFolder(true, folder));
            m.TimerTick();
        } else {
            m.PurgeOlderThan("video", 7);
            m.PurgeOlderThan("alarm", 30);
        }
        for (const auto& e : entries) EXPECT_EQ(Exists(root + e.path), !e.own) << pass.name << ": " << e.path;
        EXPECT_FALSE(Exists(root + "video/camB/2024-05-01")) << pass.name << ": a day emptied goes";
        EXPECT_FALSE(Exists(root + "alarm/camA/2024-03-01/09.00.00")) << pass.name << ": an alarm emptied goes";
    }
}

// At the floor with nothing closed left to delete, the check cuts only the recordings being written
// that hold the room, the oldest first and no more than the floor needs, so that the next delete can
// take them; when even all of them would not bring the floor back (the room is someone else's), it
// cuts none. A file shown in a player is never cut.
TEST_F(DiskFixture, AtTheFloorTheCheckCutsOnlyTheRecordingsThatHoldTheRoom) {
    ini_->WriteString("DataFolder", "1", Path("data/"));
    const std::string older = Path("data/video/camA/2024-05-10/1_08.00.00.avi");   // 300 bytes
    const std::string newer = Path("data/video/camB/2024-05-10/1_08.01.00.avi");   // 300 bytes
    const std::string shown = Path("data/video/camB/2024-05-09/1_09.00.00.avi");   // 300 bytes, in Records
    const auto eight = fs::file_time_type::clock::now() - std::chrono::hours(3);
    for (const auto& [path, minute] : {std::pair{shown, 0}, std::pair{older, 1}, std::pair{newer, 2}}) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << std::string(300, 'x');
        fs::last_write_time(path, eight + std::chrono::minutes(minute));
    }
    TRecDiskManager::RegisterOpenPath(older);
    TRecDiskManager::RegisterOpenPath(newer);
    TRecDiskManager::RegisterShownPath(shown);
    const struct {
        int64_t free;   // the floor is 1000
        std::vector<std::string> cut;
    } cases[] = {
        {800, {older}},
        {500, {older, newer}},
        {300, {}},   // 600 bytes of recordings cannot make 700
    };
    for (const auto& c : cases) {
        free_ = [&](const std::string&) { return c.free; };
        TRecDiskManager::Options o = Opt();
        o.minFree = 1000;
        TRecDiskManager m(*ini_, dir_, o);
        low_.clear();
        m.TimerTick();
        std::vector<std::string> cut;
        for (const auto& [index, path] : low_) {
            EXPECT_EQ(index, 0);
            cut.push_back(path);
        }
        EXPECT_EQ(cut, c.cut) << "free " << c.free;
        for (const auto& p : {older, newer, shown}) EXPECT_TRUE(fs::exists(p)) << p;
    }
    TRecDiskManager::UnregisterOpenPath(older);
    TRecDiskManager::UnregisterOpenPath(newer);
    TRecDiskManager::UnregisterShownPath(shown);
}
