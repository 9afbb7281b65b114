// Users database: rights, options, device rows, upgrades, per-device files, cloud synchronisation.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/auth_data.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "tests/unit/db/db_fixture.h"

namespace fs = std::filesystem;

TEST(AuthRights, HasRightAndDeviceAccess) {
    struct Case { int rights, mask; bool expect; } cases[] = {
        {-1, 4096, true}, {2 + 8, 8, true}, {8, 2 + 8, false}, {0, 1, false}, {Auth_AddDev, Auth_AddDev, true},
    };
    for (auto& c : cases) EXPECT_EQ(TAuthData::HasRight(c.rights, c.mask), c.expect) << c.rights << "/" << c.mask;

    GCurUserRights = 2;
    SetCurUserDevs(";cam10;cam2;");
    EXPECT_FALSE(TAuthData::CheckDeviceAccess("cam1", false));   // the ";" bounds are part of the test
    EXPECT_TRUE(TAuthData::CheckDeviceAccess("cam10", false));
    EXPECT_FALSE(TAuthData::CheckDeviceAccess("CAM2", false));   // case-sensitive
    EXPECT_FALSE(TAuthData::CheckRight(Auth_SetSys, false));
    GCurUserRights = -1;
    EXPECT_TRUE(TAuthData::CheckDeviceAccess("anything", false));
    EXPECT_TRUE(TAuthData::CheckRight(Auth_SetSys, false));
    SetCurUserDevs("");
}

TEST_F(DbFixture, FreshDatabaseHasTablesSeedRowsAndPrivateMode) {
    TAuthData auth(Path("set.db"), 0);
    EXPECT_EQ(fs::status(Path("set.db")).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_TRUE(auth.UserExists("ADMIN"));
    EXPECT_EQ(auth.GetOptionInt("authlogin", 7), 0);
    EXPECT_EQ(auth.GetOptionStr("AutoLoginId", "x"), "");
    EXPECT_TRUE(auth.SetOptionStr("autologinid", "alice"));
    EXPECT_EQ(auth.GetOptionStr("autologinid", ""), "alice");
    EXPECT_FALSE(auth.SetOptionInt("nokey", 1));     // setters never add a row
    EXPECT_EQ(auth.GetOptionInt("nokey", 5), 5);
    EXPECT_TRUE(auth.SetOptionInt("authlogin", 1));
    EXPECT_EQ(auth.GetOptionInt("authlogin", 0), 1);
}

TEST_F(DbFixture, DeviceFieldsMatchIdsWithoutCaseAndRefuseForeignColumns) {
    TAuthData auth(Path("set.db"), 0);
    ASSERT_TRUE(auth.AppendDevRow(Row("cam1", "Front", 922, "UID1")));
    EXPECT_EQ(auth.GetDevField("CAM1", "name", "-"), "Front");
    EXPECT_EQ(auth.GetDevFieldInt("cam1", "DEVTYPE", 0), 922);
    EXPECT_EQ(auth.GetDevField("cam1", "name; DROP TABLE Devs", "-"), "-");
    EXPECT_FALSE(auth.SetDevField("cam1", "name=name, pwd", "x"));
    EXPECT_TRUE(auth.SetDevField("Cam1", "name", "It's \"quoted\""));
    EXPECT_EQ(auth.GetDevName("cam1"), "It's \"quoted\"");
    EXPECT_EQ(auth.GetDevName("nope"), "nope");
    EXPECT_FALSE(auth.SetDevFieldInt("nope", "ord", 3));
    EXPECT_TRUE(auth.DevIdExists("cam1"));
    std::string id;
    EXPECT_TRUE(auth.LocateCloudDev("uid1", &id));
    EXPECT_EQ(id, "cam1");
    EXPECT_EQ(auth.GetDevIdNameList(), ";cam1\x05It's \"quoted\";");
}

TEST_F(DbFixture, OldDevsTableGetsIdKeyedByName) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("set.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "CREATE TABLE Devs (name TEXT, devtype INTEGER, username TEXT, szgroup TEXT, acc TEXT,"
                     " pwd TEXT, Options TEXT, ord INTEGER);"
                     "INSERT INTO Devs VALUES('A',922,'u1','','admin','p','[AttInfo]',0);"
                     "INSERT INTO Devs VALUES('B',922,'u2','','admin','p','',1);"
                     "INSERT INTO Devs VALUES('a',922,'u3','','admin','p','',2);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    for (int start = 0; start < 2; ++start) {
        TAuthData auth(Path("set.db"), 0);
        auto rows = auth.GetDevRows();
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0].ID, "A");
        EXPECT_EQ(rows[0].Options, "[AttInfo]");
        EXPECT_EQ(rows[1].ID, "B");
        EXPECT_EQ(rows[2].ID.rfind("a_", 0), 0u) << rows[2].ID;   // a name taken without case gets a GUID
        EXPECT_FALSE(auth.AppendDevRow(Row("b", "dup", 922, "u9")));  // ID is the key, without case
    }
}

TEST_F(DbFixture, EditionRangeLeavesOldDevsTableAsItIs) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("set.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE Devs (name TEXT, devtype INTEGER);", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    TAuthData auth(Path("set.db"), 5006);
    EXPECT_FALSE(auth.Db().HasColumn("Devs", "ID"));
}

TEST_F(DbFixture, ExportAndImportUseSafeNamesAndKeepFailedFiles) {
    TAuthData auth(Path("set.db"), 0);
    auth.SetAppPath(dir_);
    ASSERT_TRUE(auth.AppendDevRow(Row("a/b", "slash", 922, "u1", "[x]\nk=1\n")));
    ASSERT_TRUE(auth.AppendDevRow(Row("..", "dots", 922, "u2", "dots")));
    ASSERT_TRUE(auth.AppendDevRow(Row("c3", "plain", 922, "u3", "three")));
    ASSERT_TRUE(auth.AppendDevRow(Row("grp", "group", 0, "", "group text")));
    EXPECT_FALSE(auth.ExportDevIniFiles("devs"));   // ".." cannot be a file name: that row is skipped
    auto files = kv::ListDir(Path("devs"), true, false);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a b", "c3"}));
    EXPECT_FALSE(fs::exists(dir_ + "dots"));

    WriteFile(Path("devs/a b"), "[x]\nk=2\n");
    WriteFile(Path("devs/orphan"), "no row");
    EXPECT_TRUE(auth.ImportDevIniFile("a/b", "devs"));
    EXPECT_EQ(auth.GetDevField("a/b", "Options", ""), "[x]\nk=2\n");

    // c3's file cannot be read (a link whose target is gone): its import fails, its file and the
    // folder stay for the next start; the others go.
    fs::remove(Path("devs/c3"));
    fs::create_symlink(Path("c3-target"), Path("devs/c3"));
    WriteFile(Path("devs/a b"), "after");
    EXPECT_FALSE(auth.ImportDevIniFiles("devs", true));
    EXPECT_EQ(auth.GetDevField("a/b", "Options", ""), "after");
    EXPECT_EQ(auth.GetDevField("c3", "Options", ""), "three");
    EXPECT_TRUE(fs::is_symlink(Path("devs/c3")));
    EXPECT_FALSE(fs::exists(Path("devs/a b")));
    EXPECT_FALSE(fs::exists(Path("devs/orphan")));

    // Readable again at the next start: imported, and the folder goes.
    WriteFile(Path("c3-target"), "changed");
    EXPECT_TRUE(auth.ImportDevIniFiles("devs", true));
    EXPECT_EQ(auth.GetDevField("c3", "Options", ""), "changed");
    EXPECT_FALSE(fs::exists(Path("devs")));
}

// A close where no device's settings changed writes no row: the files go, the table stays as it
// was; a file that changed is the only row written.
TEST_F(DbFixture, ImportWritesOnlyTheRowsWhoseFilesChanged) {
    TAuthData auth(Path("set.db"), 0);
    auth.SetAppPath(dir_);
    for (int i = 0; i < 20; ++i) {
        const std::string id = "dev" + std::to_string(i);
        ASSERT_TRUE(auth.AppendDevRow(Row(id, id, 922, id, "[Global]\nStream=" + std::to_string(i) + "\n")));
    }
    struct Case {
        const char* name;
        std::vector<int> changed;
    };
    for (const Case& c : {Case{"nothing changed", {}}, Case{"one changed", {7}}, Case{"two changed", {0, 19}}}) {
        ASSERT_TRUE(auth.ExportDevIniFiles("devs")) << c.name;
        for (int i : c.changed) WriteFile(Path("devs/dev" + std::to_string(i)), std::string("edited ") + c.name);
        const int before = sqlite3_total_changes(auth.Db().Handle());
        EXPECT_TRUE(auth.ImportDevIniFiles("devs", true)) << c.name;
        EXPECT_EQ(sqlite3_total_changes(auth.Db().Handle()) - before, int(c.changed.size())) << c.name;
        EXPECT_FALSE(fs::exists(Path("devs"))) << c.name;
        for (int i : c.changed)
            EXPECT_EQ(auth.GetDevField("dev" + std::to_string(i), "Options", ""), std::string("edited ") + c.name)
                << c.name;
    }
    EXPECT_EQ(auth.GetDevField("dev3", "Options", ""), "[Global]\nStream=3\n");
}

// A close with many devices: every file comes back in one go, matched by its exact name first and
// by a name differing only in case otherwise; a database another program holds locked keeps them all.
TEST_F(DbFixture, ImportTakesEveryFileByNameAndKeepsThemWhenTheDatabaseIsLocked) {
    TAuthData auth(Path("set.db"), 0);
    auth.SetAppPath(dir_);
    for (int i = 0; i < 40; ++i) {
        const std::string id = "dev" + std::to_string(i);
        ASSERT_TRUE(auth.AppendDevRow(Row(id, id, 922, id, "old")));
    }
    ASSERT_TRUE(auth.AppendDevRow(Row("Cam", "upper", 922, "u", "old")));
    ASSERT_TRUE(auth.AppendDevRow(Row("mixed", "lower", 922, "m", "old")));
    ASSERT_TRUE(auth.ExportDevIniFiles("devs"));
    for (int i = 0; i < 40; ++i) WriteFile(Path("devs/dev" + std::to_string(i)), "new" + std::to_string(i));
    WriteFile(Path("devs/Cam"), "exact");
    fs::remove(Path("devs/mixed"));
    WriteFile(Path("devs/MIXED"), "by case");

    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(Path("set.db").c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(auth.Db().Handle(), 0);
        EXPECT_FALSE(auth.ImportDevIniFiles("devs", true));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    EXPECT_EQ(auth.GetDevField("dev7", "Options", ""), "old");
    EXPECT_EQ(kv::ListDir(Path("devs"), true, false).size(), 42u) << "no file goes before its text is stored";

    EXPECT_TRUE(auth.ImportDevIniFiles("devs", true));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(auth.GetDevField("dev" + std::to_string(i), "Options", ""), "new" + std::to_string(i)) << i;
    EXPECT_EQ(auth.GetDevField("Cam", "Options", ""), "exact");
    EXPECT_EQ(auth.GetDevField("mixed", "Options", ""), "by case");
    EXPECT_FALSE(fs::exists(Path("devs")));
}

// Files left by a run that ended without its close are not written again when they already hold
// the row's text; the others are written whole, private, with no temporary file left behind.
TEST_F(DbFixture, ExportWritesOnlyTheFilesThatDiffer) {
    TAuthData auth(Path("set.db"), 0);
    auth.SetAppPath(dir_);
    for (const char* id : {"same", "stale", "fresh"})
        ASSERT_TRUE(auth.AppendDevRow(Row(id, id, 922, id, std::string("[G]\nid=") + id + "\n")));
    fs::create_directories(Path("devs"));
    WriteFile(Path("devs/same"), "[G]\nid=same\n");
    WriteFile(Path("devs/stale"), "[G]\nid=old\n");
    auto inode = [&](const char* name) {
        struct stat st {};
        return ::stat(Path(std::string("devs/") + name).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t same = inode("same"), stale = inode("stale");
    ASSERT_TRUE(auth.ExportDevIniFiles("devs"));
    EXPECT_EQ(inode("same"), same) << "an unchanged file is left alone";
    EXPECT_NE(inode("stale"), stale) << "a changed file is replaced whole";
    for (const char* id : {"same", "stale", "fresh"}) {
        std::string text;
        ASSERT_TRUE(kv::ReadFileBytes(Path(std::string("devs/") + id), text));
        EXPECT_EQ(text, std::string("[G]\nid=") + id + "\n") << id;
    }
    EXPECT_EQ(fs::status(Path("devs/fresh")).permissions() & fs::perms::group_read, fs::perms::none);
    auto files = kv::ListDir(Path("devs"), true, false);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"fresh", "same", "stale"}));
}

TEST_F(DbFixture, SyncReplacesCloudRowsKeepsGroupsAndEditsInPlace) {
    TAuthData auth(Path("set.db"), 0);
    auth.AppendDevRow(Row("local", "Local only", 922, "192.168.1.9"));
    auth.AppendDevRow(Row("nulluser", "No user", 922, ""));
    auth.Db().Exec("UPDATE Devs SET username = NULL WHERE ID = 'nulluser'");
    TDevRow grp = Row("G1", "Garden", 0, "");
    auth.AppendDevRow(grp);
    TDevRow kept = Row("kept", "Old name", 922, "abcd1234567efgh", "[AttInfo]\nName=x\n");
    kept.szgroup = "G1";
    kept.ConnMode = 2;
    kept.ord = 7;
    auth.AppendDevRow(kept);

    std::vector<TCloudDevRow> list = {
        {"New cam", "NEW0000000001", "admin", "pw2", 922},
        {"Gate, east", "ABCD1234567EFGH", "admin", "pw1", 922},
        {"Evil", "x\" or \"1\"=\"1", "admin", "pw3", 922},
    };
    ASSERT_TRUE(auth.SyncCloudDevices(list));
    auto rows = auth.GetDevRows();
    std::vector<std::string> ids;
    for (auto& r : rows) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"G1", "NEW0000000001", "kept", "x\" or \"1\"=\"1"}));
    TDevRow r;
    ASSERT_TRUE(auth.GetDevRow("kept", r));
    EXPECT_EQ(r.name, "Gate, east");
    EXPECT_EQ(r.username, "ABCD1234567EFGH");
    EXPECT_EQ(r.ord, 1);
    EXPECT_EQ(r.szgroup, "G1");
    EXPECT_EQ(r.Options, "[AttInfo]\nName=x\n");
    EXPECT_EQ(r.ConnMode, 2);
    EXPECT_EQ(TAuthData::DecryptPwd(r.pwd), "pw1");
    ASSERT_TRUE(auth.GetDevRow("NEW0000000001", r));
    EXPECT_EQ(r.ord, 0);
    EXPECT_EQ(r.devtype, 922);
    EXPECT_EQ(r.acc, "admin");

    // A failing statement leaves the table as it was.
    ASSERT_TRUE(auth.Db().Exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON Devs BEGIN SELECT RAISE(ABORT, 'full'); END"));
    EXPECT_FALSE(auth.SyncCloudDevices({{"x", "FAIL0000000001", "admin", "p", 922}}));
    EXPECT_TRUE(auth.DevIdExists("kept"));
    EXPECT_TRUE(auth.DevIdExists("NEW0000000001"));
    ASSERT_TRUE(auth.Db().Exec("DROP TRIGGER refuse"));

    // A cloud ID that another row has for its ID (a group named like the device) stays that
    // row's: the new device gets an ID of its own.
    auth.AppendDevRow(Row("CLASH", "group named like a device", 0, ""));
    ASSERT_TRUE(auth.SyncCloudDevices({{"x", "clash", "admin", "p", 922}}));
    ASSERT_TRUE(auth.GetDevRow("CLASH", r));
    EXPECT_EQ(r.devtype, 0);
    EXPECT_EQ(r.name, "group named like a device");
    std::string newId;
    ASSERT_TRUE(auth.LocateCloudDev("clash", &newId));
    EXPECT_NE(kv::LowerCase(newId), "clash");
}

// A device this computer added keeps the type and the account it was added with: the account's
// list gives every device the P2P type and the default account. Rows the list brings are of its
// type and account.
TEST_F(DbFixture, SyncKeepsTheTypeAndAccountOfADeviceAddedHere) {
    TAuthData auth(Path("set.db"), 0);
    struct Case { const char* id; int type; const char* acc; int wantType; const char* wantAcc; } cases[] = {
        {"mjpeg", 904, "root", 904, "root"},
        {"p2p", 922, "admin", 922, "admin"},
        {"noacc", 906, "", 906, "admin"},
    };
    std::vector<TCloudDevRow> list;
    for (const Case& c : cases) {
        TDevRow row = Row(c.id, c.id, c.type, std::string("127.0.0.1:8") + c.id);
        row.acc = c.acc;
        ASSERT_TRUE(auth.AppendDevRow(row));
        list.push_back({c.id, row.username, "admin", "pw", 922});
    }
    list.push_back({"From the cloud", "CLOUD000000001", "admin", "pw", 922});
    ASSERT_TRUE(auth.SyncCloudDevices(list));
    for (const Case& c : cases) {
        TDevRow r;
        ASSERT_TRUE(auth.GetDevRow(c.id, r)) << c.id;
        EXPECT_EQ(r.devtype, c.wantType) << c.id;
        EXPECT_EQ(r.acc, c.wantAcc) << c.id;
    }
    TDevRow r;
    ASSERT_TRUE(auth.GetDevRow("CLOUD000000001", r));
    EXPECT_EQ(r.devtype, 922);
    EXPECT_EQ(r.acc, "admin");
}

// The devices of an account that another sign-in replaces are kept aside whole and come back
// with their account: settings text, ID, type and group; a row without a cloud ID just goes. A
// group deleted meanwhile sends its device back to the top level, where the tree finds it.
TEST_F(DbFixture, SyncKeepsAnotherAccountsDevicesAsideAndBringsThemBack) {
    TAuthData auth(Path("set.db"), 0);
    auth.AppendDevRow(Row("G1", "Garden", 0, ""));
    auth.AppendDevRow(Row("G2", "Yard", 0, ""));
    TDevRow porch = Row("Porch_1", "Porch", 904, "127.0.0.1:8080", "[Global]\nAlarmTimeSec=x\n[AO_Email]\nPort=2525\n");
    porch.szgroup = "G1";
    porch.acc = "root";
    TDevRow shed = Row("Shed_2", "Shed", 922, "SHED00000000001", "[Global]\nStream=1\n");
    shed.szgroup = "G2";
    ASSERT_TRUE(auth.AppendDevRow(porch));
    ASSERT_TRUE(auth.AppendDevRow(shed));
    ASSERT_TRUE(auth.AppendDevRow(Row("bare", "No cloud ID", 922, "")));
    const std::vector<TCloudDevRow> mine = {{"Porch", "127.0.0.1:8080", "admin", "pw", 922},
                                            {"Shed", "shed00000000001", "admin", "pw2", 922}};
    const std::vector<TCloudDevRow> other = {{"Gate", "GATE00000000001", "admin", "pw", 922}};

    ASSERT_TRUE(auth.SyncCloudDevices(other));
    std::vector<std::string> ids;
    for (const TDevRow& r : auth.GetDevRows()) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"G1", "G2", "GATE00000000001"}));

    ASSERT_TRUE(auth.DeleteDevRow("G2"));
    ASSERT_TRUE(auth.SyncCloudDevices(mine));
    TDevRow r;
    ASSERT_TRUE(auth.GetDevRow("Porch_1", r)) << "back under its own ID";
    EXPECT_EQ(r.Options, porch.Options);
    EXPECT_EQ(r.devtype, 904);
    EXPECT_EQ(r.acc, "root");
    EXPECT_EQ(r.szgroup, "G1");
    EXPECT_EQ(r.ord, 0);
    ASSERT_TRUE(auth.GetDevRow("Shed_2", r)) << "found without regard to case";
    EXPECT_EQ(r.Options, shed.Options);
    EXPECT_EQ(r.szgroup, "") << "its group is gone";
    EXPECT_EQ(TAuthData::DecryptPwd(r.pwd), "pw2") << "the account's password";
    EXPECT_FALSE(auth.DevIdExists("bare"));
    EXPECT_FALSE(auth.DevIdExists("GATE00000000001"));
    EXPECT_EQ(auth.GetDevRows().size(), 3u);

    // Back to the other account and again: each time the same rows, nothing kept twice.
    ASSERT_TRUE(auth.SyncCloudDevices(other));
    ASSERT_TRUE(auth.SyncCloudDevices(mine));
    ASSERT_TRUE(auth.GetDevRow("Porch_1", r));
    EXPECT_EQ(r.Options, porch.Options);
    EXPECT_EQ(auth.GetDevRows().size(), 3u);
    kv::SqlStmt kept(auth.Db(), "SELECT COUNT(*) FROM KeptDevs");
    ASSERT_TRUE(kept.Next());
    EXPECT_EQ(kept.Int(0), 1) << "the other account's device only";
}

namespace {
std::string KeptAccountOf(TAuthData& auth, const std::string& id) {
    kv::SqlStmt q(auth.Db(), "SELECT Account FROM KeptDevs WHERE ID = ?1");
    q.Bind(1, id);
    if (!q.Next()) return "(not kept)";
    return q.IsNull(0) ? "(none)" : q.Text(0);
}
}  // namespace

// A camera two accounts list has a row for each: signing in brings the account's own row (its
// settings text) back and keeps the other's aside for it, whichever way the accounts change.
// Signing in again to the same account keeps its rows where they are.
TEST_F(DbFixture, EachAccountOfACameraKeepsItsOwnRow) {
    TAuthData auth(Path("set.db"), 0);
    const std::vector<TCloudDevRow> list = {{"Porch", "PORCH000000001", "admin", "pw", 922}};
    auto rowOf = [&](TDevRow& r) {
        std::string id;
        return auth.LocateCloudDev("PORCH000000001", &id) && auth.GetDevRow(id, r);
    };
    TDevRow r;
    ASSERT_TRUE(auth.SyncCloudDevices(list, "alice"));
    ASSERT_TRUE(rowOf(r));
    const std::string aliceId = r.ID;
    ASSERT_TRUE(auth.SetDevField(aliceId, "Options", "[AO_Email]\nEmail=alice@example.com\n"));
    ASSERT_TRUE(auth.SyncCloudDevices(list, "Alice")) << "the same account, in other case";
    ASSERT_TRUE(rowOf(r));
    EXPECT_EQ(r.ID, aliceId);

    ASSERT_TRUE(auth.SyncCloudDevices(list, "bob"));
    ASSERT_TRUE(rowOf(r));
    const std::string bobId = r.ID;
    EXPECT_NE(bobId, aliceId) << "a row of bob's own, under an ID no other device has";
    EXPECT_EQ(r.Options, "") << "none of alice's settings";
    EXPECT_TRUE(kv::SameTextNoCase(KeptAccountOf(auth, aliceId), "alice")) << KeptAccountOf(auth, aliceId);
    ASSERT_TRUE(auth.SetDevField(bobId, "Options", "[AO_Email]\nEmail=bob@example.com\n"));

    for (int round = 0; round < 2; ++round) {
        struct Step { const char* account; const std::string& id; const char* mail; const std::string& kept; const char* keptFor; };
        const Step steps[] = {{"ALICE", aliceId, "alice@", bobId, "bob"}, {"bob", bobId, "bob@", aliceId, "ALICE"}};
        for (const Step& s : steps) {
            ASSERT_TRUE(auth.SyncCloudDevices(list, s.account)) << s.account;
            ASSERT_TRUE(rowOf(r)) << s.account;
            EXPECT_EQ(r.ID, s.id) << s.account;
            EXPECT_NE(r.Options.find(s.mail), std::string::npos) << s.account << ": " << r.Options;
            EXPECT_EQ(TAuthData::DecryptPwd(r.pwd), "pw") << s.account;
            EXPECT_EQ(auth.GetDevRows().size(), 1u) << s.account;
            EXPECT_TRUE(kv::SameTextNoCase(KeptAccountOf(auth, s.kept), s.keptFor)) << s.account;
        }
    }
}

// An account's kept row of a camera goes only by that account's Delete: a second row of the camera
// set aside for the same account after it (a file left with a bare row of the camera beside the
// kept one, as an add killed halfway or an older version's add left it) keeps it, and the kept
// row is the one that comes back.
TEST_F(DbFixture, ASecondRowOfACameraSetAsideKeepsTheAccountsKeptRow) {
    const std::vector<TCloudDevRow> list = {{"Porch", "PORCH000000001", "admin", "pw", 922}};
    std::string bobId;
    {
        TAuthData auth(Path("set.db"), 0);
        ASSERT_TRUE(auth.SyncCloudDevices(list, "bob"));
        ASSERT_TRUE(auth.LocateCloudDev("PORCH000000001", &bobId));
        ASSERT_TRUE(auth.SetDevField(bobId, "Options", "[AO_Email]\nEmail=bob@example.com\n"));
        ASSERT_TRUE(auth.SyncCloudDevices({}, "alice"));
        EXPECT_EQ(KeptAccountOf(auth, bobId), "bob");
        // Bob's table again, with a bare row of the camera in it.
        ASSERT_TRUE(auth.SetOptionStr("devsaccount", "bob"));
        ASSERT_TRUE(auth.AppendDevRow(Row("porch_2", "Porch", 922, "PORCH000000001")));
    }
    TAuthData auth(Path("set.db"), 0);
    ASSERT_TRUE(auth.SyncCloudDevices(list, "alice"));
    EXPECT_EQ(KeptAccountOf(auth, bobId), "bob") << "kept, beside the bare row set aside after it";
    ASSERT_TRUE(auth.SyncCloudDevices(list, "bob"));
    std::string id;
    ASSERT_TRUE(auth.LocateCloudDev("PORCH000000001", &id));
    EXPECT_EQ(id, bobId);
    EXPECT_EQ(auth.GetDevField(id, "Options", ""), "[AO_Email]\nEmail=bob@example.com\n");
}

// A file from before kept rows carried their account (and Devs its account): KeptDevs gets the
// column in place, with the rows and the device table as they were. Whose rows they are is taken
// from what the file tells: the device table is the stored automatic sign-in's (its list filled
// the table at each start), or the one account ever named here; names merely remembered for the
// sign-in box, in whatever order, name no owner. A row nothing names the account of goes to an
// account only when it is the one account known here, and otherwise stays aside for no one:
// never to whichever account signs in first. Once taken, a row is its account's and comes back
// to it alone.
TEST_F(DbFixture, RowsKeptBeforeAccountsWereKeptGoOnlyToTheAccountTheFileKnowsForThem) {
    struct Case {
        const char* how;
        std::vector<std::string> remembered;   // sign-in names stored before alice signs in
        const char* autoSignIn;                // the automatic sign-in stored
        const char* porchTo;                   // the device table's row: "alice", "bob" or "(none)"
        bool gateToAlice;                      // the row kept without an account
    } cases[] = {
        {"nothing stored", {}, "", "(none)", false},
        {"alice's automatic sign-in stored", {}, "Alice", "alice", true},
        {"alice's name remembered", {"alice"}, "", "alice", true},
        {"alice's name remembered twice", {"alice", "ALICE"}, "", "alice", true},
        {"bob's name remembered", {"bob"}, "", "bob", false},
        {"bob's automatic sign-in stored", {}, "bob", "bob", false},
        {"bob's name remembered first, alice's after", {"bob", "alice"}, "", "(none)", false},
        {"alice's name remembered first, bob's after", {"alice", "bob"}, "", "(none)", false},
        {"bob's automatic sign-in, alice's name remembered first", {"alice", "bob"}, "bob", "bob", false},
        {"alice's automatic sign-in, bob's name remembered first", {"bob", "alice"}, "alice", "alice", false},
    };
    const std::vector<TCloudDevRow> both = {{"Porch", "PORCH000000001", "admin", "pw", 922},
                                            {"Gate", "127.0.0.1:8080", "admin", "pw", 922}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string file = Path("set" + std::to_string(++n) + ".db");
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            const std::string schema =
                "(name TEXT COLLATE NOCASE, devtype INTEGER, username TEXT COLLATE NOCASE, szgroup TEXT COLLATE NOCASE,"
                " acc TEXT, pwd TEXT, Options TEXT, ord INTEGER, ID TEXT COLLATE NOCASE NOT NULL PRIMARY KEY,"
                " Proxys TEXT DEFAULT '', ConnMode INTEGER DEFAULT 0)";
            const std::string sql =
                "CREATE TABLE Devs " + schema + "; CREATE TABLE KeptDevs " + schema +
                "; INSERT INTO Devs VALUES('Porch',922,'PORCH000000001','','admin','','[G]\na=live\n',0,'porch_1','',0);"
                " INSERT INTO KeptDevs VALUES('Gate',904,'127.0.0.1:8080','','root','','[G]\na=kept\n',0,'gate_1','',0);";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        TAuthData auth(file, 0);
        EXPECT_EQ(KeptAccountOf(auth, "gate_1"), "(none)");
        ASSERT_TRUE(auth.SyncCloudDevices(both, "alice", c.remembered, c.autoSignIn));
        auto rowOf = [&](const char* cloudId, TDevRow& r) {
            std::string id;
            return auth.LocateCloudDev(cloudId, &id) && auth.GetDevRow(id, r);
        };
        TDevRow r;
        ASSERT_TRUE(rowOf("PORCH000000001", r));
        if (std::string(c.porchTo) == "alice") {
            EXPECT_EQ(r.ID, "porch_1") << "the device table's row stays with its account";
            EXPECT_EQ(r.Options, "[G]\na=live\n");
        } else {
            EXPECT_NE(r.ID, "porch_1") << "a row of alice's own";
            EXPECT_EQ(r.Options, "");
            EXPECT_TRUE(kv::SameTextNoCase(KeptAccountOf(auth, "porch_1"), c.porchTo)) << KeptAccountOf(auth, "porch_1");
        }
        ASSERT_TRUE(rowOf("127.0.0.1:8080", r));
        if (c.gateToAlice) {
            EXPECT_EQ(r.ID, "gate_1") << "the kept row comes back";
            EXPECT_EQ(r.Options, "[G]\na=kept\n");
            EXPECT_EQ(r.devtype, 904);
        } else {
            EXPECT_NE(r.ID, "gate_1");
            EXPECT_EQ(r.Options, "") << "none of another account's settings";
            EXPECT_EQ(KeptAccountOf(auth, "gate_1"), "(none)") << "kept for the account that is its";
        }
        EXPECT_EQ(auth.GetDevRows().size(), 2u);

        // Bob signs in next: he gets back what was his and nothing that was taken as alice's.
        ASSERT_TRUE(auth.SyncCloudDevices(both, "bob", {"alice"}));
        ASSERT_TRUE(rowOf("PORCH000000001", r));
        EXPECT_EQ(r.ID == "porch_1", std::string(c.porchTo) == "bob");
        ASSERT_TRUE(rowOf("127.0.0.1:8080", r));
        EXPECT_NE(r.ID, "gate_1") << "bob is not the only account known";
        // And alice again: her rows, whatever she signed in with first.
        ASSERT_TRUE(auth.SyncCloudDevices(both, "alice", {"alice"}));
        EXPECT_EQ(auth.DevIdExists("porch_1"), std::string(c.porchTo) == "alice");
        EXPECT_EQ(auth.DevIdExists("gate_1"), c.gateToAlice);
        EXPECT_EQ(auth.GetDevRows().size(), 2u);
    }
}

// A file from a program that stored a camera under the web address it was added with, where the
// account knows the address alone: the row, live or kept aside for its account, is found at the
// next sign-in with its ID and settings and then names the camera as the account does; it never
// reaches another account, and no bare row takes its place.
TEST_F(DbFixture, ARowStoredUnderAWebAddressIsFoundByTheAccountsIdOfItsCamera) {
    struct Case {
        const char* table;      // where the older file holds the row
        const char* stored;     // its address there
        const char* cloudId;    // the account's ID of the camera
    } cases[] = {
        {"Devs", "http://127.0.0.10", "127.0.0.10"},
        {"Devs", "HTTP://127.0.0.10:8080/", "127.0.0.10:8080"},
        {"KeptDevs", "http://127.0.0.10", "127.0.0.10"},
        {"KeptDevs", "http://127.0.0.10:8080", "127.0.0.10:8080"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + c.stored);
        const std::string file = Path("web" + std::to_string(++n) + ".db");
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            const std::string schema =
                "(name TEXT COLLATE NOCASE, devtype INTEGER, username TEXT COLLATE NOCASE, szgroup TEXT COLLATE NOCASE,"
                " acc TEXT, pwd TEXT, Options TEXT, ord INTEGER, ID TEXT COLLATE NOCASE NOT NULL PRIMARY KEY,"
                " Proxys TEXT DEFAULT '', ConnMode INTEGER DEFAULT 0";
            const std::string kept = std::string(c.table) == "KeptDevs" ? ",'alice'" : "";
            const std::string sql = "CREATE TABLE Devs " + schema + "); CREATE TABLE KeptDevs " + schema +
                                    ", Account TEXT COLLATE NOCASE); CREATE TABLE options (key TEXT COLLATE NOCASE"
                                    " PRIMARY KEY, value TEXT); INSERT INTO options VALUES('devsaccount','alice');"
                                    " INSERT INTO " + c.table + " VALUES('Yard',904,'" + c.stored +
                                    "','','root','','[AO_Email]\nEmail=a@example.com\n',0,'yard_1','',0" + kept + ");";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        TAuthData auth(file, 0);
        const std::vector<TCloudDevRow> list = {{"Yard", c.cloudId, "admin", "pw", 904}};
        // Another account that lists the camera too gets a row of its own, none of alice's.
        ASSERT_TRUE(auth.SyncCloudDevices(list, "bob", {"alice"}));
        std::string id;
        ASSERT_TRUE(auth.LocateCloudDev(c.cloudId, &id));
        EXPECT_NE(id, "yard_1") << "alice's row reaches bob";
        EXPECT_TRUE(kv::SameTextNoCase(KeptAccountOf(auth, "yard_1"), "alice")) << KeptAccountOf(auth, "yard_1");
        ASSERT_TRUE(auth.SyncCloudDevices(list, "alice", {"alice", "bob"}));
        ASSERT_TRUE(auth.LocateCloudDev(c.cloudId, &id));
        EXPECT_EQ(id, "yard_1") << "alice's row, not a bare one";
        TDevRow r;
        ASSERT_TRUE(auth.GetDevRow("yard_1", r));
        EXPECT_EQ(r.Options, "[AO_Email]\nEmail=a@example.com\n");
        EXPECT_EQ(r.username, c.cloudId);
        EXPECT_EQ(auth.GetDevRows().size(), 1u);
    }
}

// A device the user deletes keeps its last name in the file, across a reopening and a change of
// account, also when a group's delete holds the transaction; its ID is never given to another
// device, though the account lists its camera again.
TEST_F(DbFixture, ADeletedDeviceKeepsItsNameAndItsIdStaysItsOwn) {
    const std::vector<TCloudDevRow> list = {{"Porch", "PORCH000000001", "admin", "pw", 922}};
    {
        TAuthData auth(Path("set.db"), 0);
        ASSERT_TRUE(auth.SyncCloudDevices(list, "alice"));
        ASSERT_TRUE(auth.DevIdExists("PORCH000000001"));
        ASSERT_TRUE(auth.AppendDevRow(Row("shed_1", "Shed", 904, "127.0.0.1:8080")));
        ASSERT_TRUE(auth.AppendDevRow(Row("G1", "Garden", 0, "")));
        ASSERT_TRUE(auth.DeleteDevRowKeepName("porch000000001"));
        EXPECT_FALSE(auth.DeleteDevRowKeepName("porch000000001")) << "no row to delete twice";
        ASSERT_TRUE(auth.Db().Begin());
        ASSERT_TRUE(auth.DeleteDevRowKeepName("shed_1"));
        ASSERT_TRUE(auth.DeleteDevRowKeepName("G1"));
        ASSERT_TRUE(auth.Db().Commit());
        EXPECT_TRUE(auth.GetDevRows().empty());
    }
    TAuthData auth(Path("set.db"), 0);
    for (const char* account : {"bob", "alice"}) {
        ASSERT_TRUE(auth.SyncCloudDevices(list, account));
        std::string id;
        ASSERT_TRUE(auth.LocateCloudDev("PORCH000000001", &id)) << account;
        EXPECT_NE(kv::LowerCase(id), "porch000000001") << account << ": a row of its own for the camera listed again";
    }
    struct Case { const char* id; bool known; const char* name; } cases[] = {
        {"PORCH000000001", true, "Porch"}, {"SHED_1", true, "Shed"}, {"G1", false, ""}, {"other", false, ""}};
    for (const Case& c : cases) {
        std::string name;
        EXPECT_EQ(auth.GoneDevName(c.id, name), c.known) << c.id;
        EXPECT_EQ(name, c.name) << c.id;
    }
}

// Records of the cloud list without a usable ID never match a local row: an empty ID is what
// group rows carry, and matching one turned the group into a device.
TEST_F(DbFixture, SyncSkipsCloudRecordsWithoutAnId) {
    TAuthData auth(Path("set.db"), 0);
    TDevRow grp = Row("G1", "Garden", 0, "");
    auth.AppendDevRow(grp);
    TDevRow child = Row("c1", "Shed", 922, "SHED123456ABCDE");
    child.szgroup = "G1";
    auth.AppendDevRow(child);
    std::vector<TCloudDevRow> list = {
        {"No ID", "", "admin", "p0", 922},
        {"Blank ID", "  ", "admin", "p1", 922},
        {"Shed", "SHED123456ABCDE", "admin", "p2", 922},
    };
    ASSERT_TRUE(auth.SyncCloudDevices(list));
    auto rows = auth.GetDevRows();
    ASSERT_EQ(rows.size(), 2u);
    TDevRow r;
    ASSERT_TRUE(auth.GetDevRow("G1", r));
    EXPECT_EQ(r.devtype, 0);
    EXPECT_EQ(r.name, "Garden");
    EXPECT_EQ(r.username, "");
    ASSERT_TRUE(auth.GetDevRow("c1", r));
    EXPECT_EQ(r.szgroup, "G1");
    EXPECT_EQ(TAuthData::DecryptPwd(r.pwd), "p2");
}

// The lookup of a cloud ID uses an index that compares without case, in a fresh file and in one
// made by an older version; the synchronisation stays linear in the size of the list.
TEST_F(DbFixture, CloudIdLookupUsesACaseFreeIndex) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path("old.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db,
                     "CREATE TABLE Devs (name TEXT, devtype INTEGER, username TEXT, szgroup TEXT, acc TEXT,"
                     " pwd TEXT, Options TEXT, ord INTEGER);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    for (const char* file : {"set.db", "old.db"}) {
        { TAuthData auth(Path(file), 0); }
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path(file).c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "EXPLAIN QUERY PLAN SELECT ID FROM Devs WHERE username = 'x' COLLATE NOCASE"
                                     " ORDER BY ord LIMIT 1",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        std::string plan;
        while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
        sqlite3_finalize(st);
        sqlite3_close(db);
        EXPECT_NE(plan.find("USING INDEX Devs_username"), std::string::npos) << file << ": " << plan;
    }
}

TEST_F(DbFixture, ConcurrentImportsAndReadsStayConsistent) {
    TAuthData auth(Path("set.db"), 0);
    auth.SetAppPath(dir_);
    for (int i = 0; i < 8; ++i) auth.AppendDevRow(Row("d" + std::to_string(i), "n", 922, "u" + std::to_string(i)));
    ASSERT_TRUE(auth.ExportDevIniFiles("devs"));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::string id = "d" + std::to_string(i);
            for (int k = 0; k < 20; ++k) {
                WriteFileAtomicForTest(Path("devs/" + id), id + ":" + std::to_string(k));
                if (!auth.ImportDevIniFile(id, "devs")) ++failures;
            }
        });
    }
    for (int k = 0; k < 100; ++k) auth.GetDevField("d3", "Options", "");
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(auth.GetDevField("d" + std::to_string(i), "Options", ""), "d" + std::to_string(i) + ":19");
}
