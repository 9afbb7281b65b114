// Alarm and recording database: rows stored verbatim from any thread, ISO dates, retention, upgrade.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "core/alarm_dm.h"
#include "core/db_sqlite.h"
#include "core/dev_names.h"
#include "tests/unit/db/db_fixture.h"

namespace {
// EncodeDate gives the whole days and EncodeTime the fraction of a day, so 12:00 adds 0.5.
kv::TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return kv::EncodeDate(y, mo, d) + kv::EncodeTime(h, mi, s, 0);
}

// Opens a fresh connection and returns the first column of the first row as an integer, or -1 when
// the file does not open or no row comes back.
int64_t Count(const std::string& db, const char* sql) {
    kv::SqliteDb c;
    if (!c.Open(db)) return -1;
    kv::SqlStmt st(c, sql);
    return st.Next() ? st.Int(0) : -1;
}
}  // namespace

TEST_F(DbFixture, AlarmRowsAreStoredVerbatimWithIsoDates) {
    TAlarmDM dm(Path("alarm.db"));
    // Quotes, an SQL comment marker and a non-ASCII character must be stored and read back byte
    // for byte.
    const std::string evil = "'; DROP TABLE rec;-- \"x\" Café";
    ASSERT_TRUE(dm.AddAlarm("cam1", At(2024, 9, 30, 23, 5, 7), 1, 2, evil, "Gate \"east\"", "/data/alarm/x", "s", 3));
    // Date text is parsed and written back zero-padded; an impossible month makes AddAlarm return
    // false.
    ASSERT_TRUE(dm.AddAlarm("cam1", std::string("2024-10-1 0:00:00"), 2, 0, "", "", "", "", 0));
    EXPECT_FALSE(dm.AddAlarm("cam1", std::string("2024-13-1 0:00:00"), 2, 0, "", "", "", "", 0));
    kv::SqliteDb c;
    ASSERT_TRUE(c.Open(Path("alarm.db")));
    kv::SqlStmt st(c, "SELECT dt, \"action\", devname, readed, \"trigger\", IO FROM Alarm ORDER BY dt");
    ASSERT_TRUE(st.Next());
    // The columns read here are action, devname, readed (stored as 0), trigger (the third
    // argument) and IO (the fourth).
    EXPECT_EQ(st.Text(0), "2024-09-30 23:05:07");
    EXPECT_EQ(st.Text(1), evil);
    EXPECT_EQ(st.Text(2), "Gate \"east\"");
    EXPECT_EQ(st.Int(3), 0);
    EXPECT_EQ(st.Int(4), 1);
    EXPECT_EQ(st.Int(5), 2);
    ASSERT_TRUE(st.Next());
    EXPECT_EQ(st.Text(0), "2024-10-01 00:00:00");
    // Opening the alarm database also creates the recording table.
    EXPECT_TRUE(c.HasTable("rec"));
}

TEST_F(DbFixture, RecordRowsTakeTheFileSizeOnDisk) {
    TAlarmDM dm(Path("alarm.db"));
    std::string big = Path("big.avi");
    { std::ofstream(big).put('x'); }
    // 3221225472 is 3 GiB, beyond the 32-bit range, so the stored size has to be 64-bit.
    ASSERT_EQ(truncate(big.c_str(), 3221225472LL), 0);   // sparse: no real space used
    ASSERT_TRUE(dm.AddRecord("cam1", At(2024, 5, 1, 8), big));
    // A file that does not exist is still recorded, with size 0.
    ASSERT_TRUE(dm.AddRecord("cam1", At(2024, 5, 1, 9), Path("missing.avi")));
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT filesize FROM rec WHERE dt = '2024-05-01 08:00:00'"), 3221225472LL);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT filesize FROM rec WHERE dt = '2024-05-01 09:00:00'"), 0);
}

TEST_F(DbFixture, DeleteBeforeComparesWithMidnightOfThatDay) {
    TAlarmDM dm(Path("alarm.db"));
    dm.AddAlarm("a", At(2024, 4, 10, 0, 0, 0), 1, 0, "", "", "", "", 0);     // exactly D-30 midnight: goes
    dm.AddAlarm("b", At(2024, 4, 10, 0, 0, 1), 1, 0, "", "", "", "", 0);     // later that day: stays
    dm.AddAlarm("c", At(2024, 4, 9, 23, 59, 59), 1, 0, "", "", "", "", 0);   // the day before: goes
    dm.AddRecord("r1", At(2024, 5, 2, 23, 0, 0), "");
    dm.AddRecord("r2", At(2024, 5, 3, 0, 0, 0), "");
    dm.AddRecord("r3", At(2024, 5, 3, 12, 0, 0), "");
    kv::TDateTime now = At(2024, 5, 10, 15, 30, 0);
    // now is 2024-05-10 15:30, so 30 days gives a cutoff of 2024-04-10 00:00:00 and rows at or
    // before it go; 7 days gives 2024-05-03 00:00:00, so r1 and r2 go and r3 at noon stays.
    dm.DeleteAlarmsBefore(30, now);
    dm.DeleteRecordsBefore(7, now);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM Alarm WHERE devid = 'b'"), 1);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM Alarm"), 1);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM rec"), 1);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM rec WHERE devid = 'r3'"), 1);
}

TEST_F(DbFixture, OldAlarmTableGainsSensorColumnsOnce) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("alarm.db").c_str(), &db), SQLITE_OK);
        // Builds an Alarm table without the Sensor columns, holding one row.
        sqlite3_exec(db,
                     "CREATE TABLE Alarm (autoid INTEGER PRIMARY KEY AUTOINCREMENT, devid TEXT, dt TEXT,"
                     " \"trigger\" INTEGER, IO INTEGER, readed INTEGER, \"action\" TEXT, devname TEXT, SavePath TEXT);"
                     "INSERT INTO Alarm(devid, dt) VALUES('old', '2024-01-01 10:00:00');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Opening twice checks that the upgrade adds the two Sensor columns once and that the second
    // start finds them already there.
    for (int start = 0; start < 2; ++start) {
        TAlarmDM dm(Path("alarm.db"));
        EXPECT_TRUE(dm.AddAlarm("new", At(2024, 2, 1), 3, 1, "", "", "", "door", 2));
    }
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM pragma_table_info('Alarm') WHERE name LIKE 'Sensor%'"), 2);
    // One old row plus one per start gives 3; the last AddAlarm argument lands in SensorAction.
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM Alarm"), 3);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT SensorAction FROM Alarm WHERE devid = 'new' LIMIT 1"), 2);
}

TEST_F(DbFixture, AddAlarmFromEightThreadsLosesNoRow) {
    TAlarmDM dm(Path("alarm.db"));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // 8 threads of 100 inserts each must give exactly 800 rows with no failed insert.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                if (!dm.AddAlarm("dev" + std::to_string(t), kv::Now(), 1, i, "act", "name", "", "", 0)) ++failed;
        });
    // A second connection reads while they write, as the history forms do.
    kv::SqliteDb reader;
    ASSERT_TRUE(reader.Open(Path("alarm.db")));
    for (int i = 0; i < 50; ++i) {
        kv::SqlStmt st(reader, "SELECT count(*) FROM Alarm");
        // The read results are ignored; only the writers' success and the final count are checked.
        st.Next();
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(Count(Path("alarm.db"), "SELECT count(*) FROM Alarm"), 800);
}

TEST_F(DbFixture, StatementFailureAnswersFalse) {
    TAlarmDM dm(Path("alarm.db"));
    {
        kv::SqliteDb c;
        ASSERT_TRUE(c.Open(Path("alarm.db")));
        // The table is dropped through a separate connection, so the next insert fails inside
        // TAlarmDM.
        ASSERT_TRUE(c.Exec("DROP TABLE Alarm"));
    }
    EXPECT_FALSE(dm.AddAlarm("x", kv::Now(), 1, 0, "", "", "", "", 0));
    dm.DeleteAlarmsBefore(1);   // quietly nothing
    // A database path in a folder that does not exist makes the constructor throw.
    EXPECT_THROW(TAlarmDM(Path("nofolder/alarm.db")), std::runtime_error);
}

TEST_F(DbFixture, InMemoryDatabaseLeavesNoFileInTheWorkingFolder) {
    const std::filesystem::path before = std::filesystem::current_path();
    // The working folder becomes the test folder so that a file named :memory: would land where
    // the check looks; it is restored before the assertion so later tests run from the old folder.
    std::filesystem::current_path(dir_);
    {
        kv::SqliteDb c;
        EXPECT_TRUE(c.Open(":memory:"));
        EXPECT_TRUE(c.Exec("CREATE TABLE t (a INTEGER)"));
    }
    const bool stray = std::filesystem::exists(std::filesystem::path(dir_) / ":memory:");
    std::filesystem::current_path(before);
    EXPECT_FALSE(stray);
}

// The name a device that is gone is shown by: its row in Devs, else its newest kept-aside row,
// else the last name it had when the user deleted it, else the name its newest alarm was written
// with, else its ID. (No language is loaded here: the mark of a deleted device is the language's.)
TEST_F(DbFixture, AGoneDeviceIsKnownByTheLastNameATableKeptForIt) {
    TAuthData auth(Path("set.db"), 0);
    TAlarmDM dm(Path("alarm.db"));
    ASSERT_TRUE(auth.AppendDevRow(Row("live", "Front", 922, "LIVE0000000001")));
    ASSERT_TRUE(auth.AppendDevRow(Row("kept", "Garage", 922, "KEPT0000000001")));
    ASSERT_TRUE(auth.AppendDevRow(Row("deleted", "Shed", 922, "GONE0000000001")));
    ASSERT_TRUE(auth.DeleteDevRowKeepName("deleted"));
    // The cloud list names only Front, so the sync moves kept out of Devs into its kept-aside
    // rows, while deleted was already removed with its name kept.
    ASSERT_TRUE(auth.SyncCloudDevices({{"Front", "LIVE0000000001", "admin", "pw", 922}}));   // "kept" goes aside
    ASSERT_FALSE(auth.DevIdExists("kept"));
    const kv::TDateTime day = kv::EncodeDate(2024, 5, 9);
    for (const char* id : {"live", "kept", "deleted", "alarmed"}) {
        // Each ID gets three alarms, at 00:00, 12:00 and 06:00; the noon one, Newest name, is the
        // latest by date.
        ASSERT_TRUE(dm.AddAlarm(id, day, 1, 0, "", "Older name", "", "", 0));
        ASSERT_TRUE(dm.AddAlarm(id, day + 0.5, 1, 0, "", "Newest name", "", "", 0));
        ASSERT_TRUE(dm.AddAlarm(id, day + 0.25, 1, 0, "", "", "", "", 0));
    }
    // KnownDevName reads both databases through these globals, which are cleared afterwards so
    // that no later test sees pointers to these locals.
    GAuthData = &auth;
    GAlarmDM = &dm;
    struct Case { const char* id; const char* name; } cases[] = {
        {"LIVE", "Front"}, {"kept", "Garage"}, {"Deleted", "Shed"}, {"alarmed", "Newest name"}, {"unknown", "unknown"}};
    for (const Case& c : cases) EXPECT_EQ(KnownDevName(c.id), c.name) << c.id;
    GAlarmDM = nullptr;
    GAuthData = nullptr;
}
