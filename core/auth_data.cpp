#include "core/auth_data.h"


#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "core/encodings.h"
#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "platform/desktop/desktop_services.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/strings.h"

TAuthData* GAuthData = nullptr;
std::atomic<int> GCurUserRights{0};

namespace {

std::mutex gCurUserLock;
std::string gCurUserName = "admin";
std::string gCurUserDevs;

// The columns of Devs in append order; the only names that may appear in a statement.
const char* const kDevColumns[] = {"name", "devtype", "username", "szgroup", "acc", "pwd",
                                   "Options", "ord", "ID", "Proxys", "ConnMode"};

const char* CanonicalDevColumn(const std::string& column) {
    std::string l = kv::LowerCase(column);
    for (const char* c : kDevColumns)
        if (kv::LowerCase(c) == l) return c;
    return nullptr;
}

constexpr const char* kDevsSchema =
    "(name TEXT COLLATE NOCASE, devtype INTEGER, username TEXT COLLATE NOCASE, szgroup TEXT COLLATE NOCASE,"
    " acc TEXT, pwd TEXT, Options TEXT, ord INTEGER, ID TEXT COLLATE NOCASE NOT NULL PRIMARY KEY,"
    " Proxys TEXT DEFAULT '', ConnMode INTEGER DEFAULT 0)";

const char* const kDevSelect =
    "SELECT name, devtype, username, szgroup, acc, pwd, Options, ord, ID, Proxys, ConnMode FROM Devs";

const char* const kDevColumnList = "name,devtype,username,szgroup,acc,pwd,Options,ord,ID,Proxys,ConnMode";

TDevRow ReadDevRow(kv::SqlStmt& st) {
    TDevRow r;
    r.name = st.Text(0);
    r.devtype = static_cast<int>(st.Int(1));
    r.username = st.Text(2);
    r.szgroup = st.Text(3);
    r.acc = st.Text(4);
    r.pwd = st.Text(5);
    r.Options = st.Text(6);
    r.ord = static_cast<int>(st.Int(7));
    r.ID = st.Text(8);
    r.Proxys = st.Text(9);
    r.ConnMode = static_cast<int>(st.Int(10));
    return r;
}

std::string NewGuidString() {
    return TTools::NewGuidString();
}

// The account whose devices table Devs holds: the one of the last synchronisation; empty when not
// known (a file from before the key, or a synchronisation without an account).
constexpr const char* kDevsAccountKey = "devsaccount";

}  // namespace

std::string GetCurUserName() {
    std::lock_guard<std::mutex> g(gCurUserLock);
    return gCurUserName;
}
void SetCurUserName(const std::string& name) {
    std::lock_guard<std::mutex> g(gCurUserLock);
    gCurUserName = name;
}
std::string GetCurUserDevs() {
    std::lock_guard<std::mutex> g(gCurUserLock);
    return gCurUserDevs;
}
void SetCurUserDevs(const std::string& devs) {
    std::lock_guard<std::mutex> g(gCurUserLock);
    gCurUserDevs = devs;
}

TAuthData::TAuthData(const std::string& dbPath, int verType) {
    appPath_ = GAppPath.get();
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!db_.Open(dbPath)) throw std::runtime_error("cannot open " + dbPath + ": " + db_.LastError());
    CreateSchema();
    if (verType < 5000 || verType > 5999) UpgradeDevsTable();
    // The cloud synchronisation looks every device up by its cloud ID: without this index a
    // large list costs a table scan per record.
    if (db_.HasTable("Devs")) db_.Exec("CREATE INDEX IF NOT EXISTS Devs_username ON Devs(username COLLATE NOCASE)");
    db_.Exec("CREATE INDEX IF NOT EXISTS KeptDevs_username ON KeptDevs(username COLLATE NOCASE)");
}

TAuthData::~TAuthData() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    db_.Close();
}

void TAuthData::SetAppPath(const std::string& appPath) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    appPath_ = kv::IncludeTrailingSlash(appPath);
}

void TAuthData::CreateSchema() {
    if (!db_.HasTable("users")) {
        db_.Exec(
            "CREATE TABLE users (name TEXT COLLATE NOCASE UNIQUE, password TEXT, upmgr TEXT COLLATE NOCASE,"
            " auth INTEGER, devs TEXT, dateline TEXT, accnum INTEGER, forbidtype INTEGER, rname TEXT,"
            " tel TEXT, addr TEXT)");
        kv::SqlStmt st(db_,
                       "INSERT INTO users(name,password,upmgr,auth,devs,dateline,accnum,forbidtype,rname,tel,addr)"
                       " VALUES('admin',?1,'',-1,'','1899-12-30 00:00:00',0,0,'','','')");
        st.Bind(1, EncryptPwd(""));
        st.Run();
    }
    if (!db_.HasTable("Devs")) db_.Exec(std::string("CREATE TABLE Devs ") + kDevsSchema);
    // The rows of the devices of accounts not signed in, as they left Devs, each with the account
    // it is kept for (see SyncCloudDevices). A file that kept rows before they carried their
    // account gets the column in place; those rows keep no account.
    if (!db_.HasTable("KeptDevs")) {
        std::string schema = kDevsSchema;
        schema.insert(schema.size() - 1, ", Account TEXT COLLATE NOCASE");
        db_.Exec("CREATE TABLE KeptDevs " + schema);
    } else if (!db_.HasColumn("KeptDevs", "Account")) {
        db_.Exec("ALTER TABLE KeptDevs ADD COLUMN Account TEXT COLLATE NOCASE");
    }
    // The last names of devices the user deleted: their recordings, alarms and log keep the ID.
    if (!db_.HasTable("GoneDevs")) db_.Exec("CREATE TABLE GoneDevs (ID TEXT COLLATE NOCASE NOT NULL PRIMARY KEY, name TEXT)");
    if (!db_.HasTable("options")) db_.Exec("CREATE TABLE options (key TEXT COLLATE NOCASE PRIMARY KEY, value TEXT)");
    // The setters never add a row, so the keys the program writes must exist.
    const char* seeds[][2] = {{"authlogin", "0"}, {"autologinid", ""}, {"autologinpwd", ""}, {kDevsAccountKey, ""}};
    for (auto& s : seeds) {
        kv::SqlStmt q(db_, "SELECT 1 FROM options WHERE key = ?1 COLLATE NOCASE");
        q.Bind(1, s[0]);
        if (q.Next()) continue;
        kv::SqlStmt ins(db_, "INSERT INTO options(key, value) VALUES(?1, ?2)");
        ins.Bind(1, s[0]).Bind(2, s[1]);
        ins.Run();
    }
}

// Brings Devs to the current layout: an ID column keyed by the device name in files that predate
// it (later duplicates of a name get a GUID suffix, as adding a device does), and the connection
// columns the device settings keep.
void TAuthData::UpgradeDevsTable() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!db_.HasTable("Devs")) return;
    if (!db_.HasColumn("Devs", "ID")) {
        std::vector<std::string> present;
        for (const char* c : kDevColumns)
            if (db_.HasColumn("Devs", c)) present.push_back(c);
        if (!db_.Begin()) return;
        bool ok = db_.Exec(std::string("CREATE TABLE Devs_new ") + kDevsSchema);
        std::string cols;
        for (auto& c : present) cols += (cols.empty() ? "" : ",") + c;
        if (ok && !present.empty()) {
            kv::SqlStmt sel(db_, ("SELECT " + cols + " FROM Devs ORDER BY rowid").c_str());
            std::set<std::string> used;
            while (ok && sel.Next()) {
                std::string name;
                for (size_t i = 0; i < present.size(); ++i)
                    if (present[i] == "name") name = sel.Text(static_cast<int>(i));
                std::string id = name;
                if (id.empty() || used.count(kv::LowerCase(id))) id = name + "_" + NewGuidString();
                used.insert(kv::LowerCase(id));
                kv::SqlStmt ins(db_, ("INSERT INTO Devs_new(" + cols + ",ID) VALUES(" +
                                      [&] {
                                          std::string q;
                                          for (size_t i = 0; i < present.size(); ++i) q += "?" + std::to_string(i + 1) + ",";
                                          return q + "?" + std::to_string(present.size() + 1);
                                      }() + ")")
                                         .c_str());
                for (size_t i = 0; i < present.size(); ++i) {
                    int idx = static_cast<int>(i);
                    if (sel.IsNull(idx))
                        ins.BindNull(idx + 1);
                    else if (present[i] == "devtype" || present[i] == "ord" || present[i] == "ConnMode")
                        ins.Bind(idx + 1, sel.Int(idx));
                    else
                        ins.Bind(idx + 1, sel.Text(idx));
                }
                ins.Bind(static_cast<int>(present.size()) + 1, id);
                ok = ins.Run();
            }
            ok = ok && sel.Ok();
        }
        ok = ok && db_.Exec("DROP TABLE Devs") && db_.Exec("ALTER TABLE Devs_new RENAME TO Devs");
        if (ok && db_.Commit()) return;
        kv::DebugLog("set.db: upgrade of Devs failed: %s", db_.LastError().c_str());
        db_.Rollback();
        return;
    }
    if (!db_.HasColumn("Devs", "Proxys")) db_.Exec("ALTER TABLE Devs ADD COLUMN Proxys TEXT DEFAULT ''");
    if (!db_.HasColumn("Devs", "ConnMode")) db_.Exec("ALTER TABLE Devs ADD COLUMN ConnMode INTEGER DEFAULT 0");
}

// ---- rights ----

bool TAuthData::IsSuper(int rights) { return rights == Auth_Super; }

bool TAuthData::HasRight(int rights, int mask) { return rights == Auth_Super || (rights & mask) == mask; }

bool TAuthData::CheckRight(int mask, bool showMessage) {
    bool ok = HasRight(GCurUserRights.load(), mask);
    if (!ok && showMessage) LangMessageBox("IDS_USERMGR_NOAUTH", "IDS_WARNING", kv::MB_ICONEXCLAMATION);
    return ok;
}

bool TAuthData::CheckDeviceAccess(const std::string& deviceId, bool showMessage) {
    bool ok = IsSuper(GCurUserRights.load()) || GetCurUserDevs().find(";" + deviceId + ";") != std::string::npos;
    if (!ok && showMessage) LangMessageBox("IDS_USERMGR_NOAUTHTOTHISDEV", "IDS_WARNING", kv::MB_ICONEXCLAMATION);
    return ok;
}

// ---- options ----

std::string TAuthData::GetOptionStr(const std::string& key, const std::string& def) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "SELECT value FROM options WHERE key = ?1 COLLATE NOCASE");
    st.Bind(1, key);
    if (!st.Next() || st.IsNull(0)) return def;
    return st.Text(0);
}

int TAuthData::GetOptionInt(const std::string& key, int def) {
    std::string v = GetOptionStr(key, "");
    if (v.empty()) return def;
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (!end || *end != '\0') return def;
    return static_cast<int>(n);
}

bool TAuthData::SetOptionStr(const std::string& key, const std::string& value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "UPDATE options SET value = ?1 WHERE key = ?2 COLLATE NOCASE");
    st.Bind(1, value).Bind(2, key);
    return st.Run() && db_.Changes() > 0;
}

bool TAuthData::SetOptionInt(const std::string& key, int value) { return SetOptionStr(key, std::to_string(value)); }

// ---- device rows ----

std::string TAuthData::GetDevField(const std::string& id, const std::string& column, const std::string& def) {
    const char* col = CanonicalDevColumn(column);
    if (!col) return def;
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, (std::string("SELECT ") + col + " FROM Devs WHERE ID = ?1 COLLATE NOCASE").c_str());
    st.Bind(1, id);
    if (!st.Next() || st.IsNull(0)) return def;
    return st.Text(0);
}

int TAuthData::GetDevFieldInt(const std::string& id, const std::string& column, int def) {
    const char* col = CanonicalDevColumn(column);
    if (!col) return def;
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, (std::string("SELECT ") + col + " FROM Devs WHERE ID = ?1 COLLATE NOCASE").c_str());
    st.Bind(1, id);
    if (!st.Next() || st.IsNull(0)) return def;
    std::string v = st.Text(0);
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || !end || *end != '\0') return def;
    return static_cast<int>(n);
}

bool TAuthData::SetDevField(const std::string& id, const std::string& column, const std::string& text) {
    const char* col = CanonicalDevColumn(column);
    if (!col) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, (std::string("UPDATE Devs SET ") + col + " = ?1 WHERE ID = ?2 COLLATE NOCASE").c_str());
    st.Bind(1, text).Bind(2, id);
    return st.Run() && db_.Changes() > 0;
}

bool TAuthData::SetDevFieldInt(const std::string& id, const std::string& column, int value) {
    const char* col = CanonicalDevColumn(column);
    if (!col) return false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, (std::string("UPDATE Devs SET ") + col + " = ?1 WHERE ID = ?2 COLLATE NOCASE").c_str());
    st.Bind(1, static_cast<int64_t>(value)).Bind(2, id);
    return st.Run() && db_.Changes() > 0;
}

std::string TAuthData::GetDevName(const std::string& id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "SELECT name FROM Devs WHERE ID = ?1 COLLATE NOCASE");
    st.Bind(1, id);
    if (st.Next() && !st.IsNull(0)) return st.Text(0);
    return id;
}

bool TAuthData::LastDevName(const std::string& id, std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const char* sql : {"SELECT name FROM Devs WHERE ID = ?1 COLLATE NOCASE",
                            "SELECT name FROM KeptDevs WHERE ID = ?1 COLLATE NOCASE ORDER BY rowid DESC"}) {
        kv::SqlStmt st(db_, sql);
        st.Bind(1, id);
        while (st.Next())
            if (!st.IsNull(0) && !st.Text(0).empty()) {
                name = st.Text(0);
                return true;
            }
    }
    return false;
}

bool TAuthData::GoneDevName(const std::string& id, std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "SELECT name FROM GoneDevs WHERE ID = ?1 COLLATE NOCASE");
    st.Bind(1, id);
    if (!st.Next() || st.IsNull(0) || st.Text(0).empty()) return false;
    name = st.Text(0);
    return true;
}

bool TAuthData::LocateCloudDev(const std::string& cloudId, std::string* rowId) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "SELECT ID FROM Devs WHERE username = ?1 COLLATE NOCASE ORDER BY ord LIMIT 1");
    st.Bind(1, cloudId);
    if (!st.Next()) return false;
    if (rowId) *rowId = st.Text(0);
    return true;
}

bool TAuthData::UserExists(const std::string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "SELECT 1 FROM users WHERE name = ?1 COLLATE NOCASE");
    st.Bind(1, name);
    return st.Next();
}

std::string TAuthData::GetDevIdNameList() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string out = ";";
    kv::SqlStmt st(db_, "SELECT ID, name FROM Devs WHERE devtype > 0 ORDER BY ord");
    while (st.Next()) out += st.Text(0) + "\x05" + st.Text(1) + ";";
    return out;
}

std::vector<TDevRow> TAuthData::GetDevRows() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<TDevRow> rows;
    kv::SqlStmt st(db_, (std::string(kDevSelect) + " ORDER BY ord").c_str());
    while (st.Next()) rows.push_back(ReadDevRow(st));
    return rows;
}

std::vector<TDevRow> TAuthData::GetDevRowsOfGroup(const std::string& groupId) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::vector<TDevRow> rows;
    if (groupId.empty()) {
        kv::SqlStmt st(db_, (std::string(kDevSelect) + " WHERE szgroup = '' OR szgroup IS NULL ORDER BY ord").c_str());
        while (st.Next()) rows.push_back(ReadDevRow(st));
    } else {
        kv::SqlStmt st(db_, (std::string(kDevSelect) + " WHERE szgroup = ?1 COLLATE NOCASE ORDER BY ord").c_str());
        st.Bind(1, groupId);
        while (st.Next()) rows.push_back(ReadDevRow(st));
    }
    return rows;
}

bool TAuthData::GetDevRow(const std::string& id, TDevRow& row) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, (std::string(kDevSelect) + " WHERE ID = ?1 COLLATE NOCASE").c_str());
    st.Bind(1, id);
    if (!st.Next()) return false;
    row = ReadDevRow(st);
    return true;
}

bool TAuthData::AppendDevRow(const TDevRow& r) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_,
                   "INSERT INTO Devs(name,devtype,username,szgroup,acc,pwd,Options,ord,ID,Proxys,ConnMode)"
                   " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
    st.Bind(1, r.name).Bind(2, r.devtype).Bind(3, r.username).Bind(4, r.szgroup).Bind(5, r.acc).Bind(6, r.pwd);
    st.Bind(7, r.Options).Bind(8, r.ord).Bind(9, r.ID).Bind(10, r.Proxys).Bind(11, r.ConnMode);
    return st.Run();
}

bool TAuthData::DeleteDevRow(const std::string& id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "DELETE FROM Devs WHERE ID = ?1 COLLATE NOCASE");
    st.Bind(1, id);
    return st.Run() && db_.Changes() > 0;
}

bool TAuthData::DeleteDevRowKeepName(const std::string& id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A savepoint, so a caller's transaction (a group's delete) may hold it.
    if (!db_.Exec("SAVEPOINT DeleteDevRowKeepName")) return false;
    kv::SqlStmt keep(db_, "INSERT OR REPLACE INTO GoneDevs(ID, name) SELECT ID, name FROM Devs WHERE ID = ?1 COLLATE NOCASE"
                          " AND devtype > 0 AND name IS NOT NULL AND name <> ''");
    keep.Bind(1, id);
    kv::SqlStmt del(db_, "DELETE FROM Devs WHERE ID = ?1 COLLATE NOCASE");
    del.Bind(1, id);
    bool ok = keep.Run() && del.Run();
    const bool deleted = ok && db_.Changes() > 0;
    if (!ok) {
        kv::DebugLog("set.db: a device's row could not be deleted: %s", db_.LastError().c_str());
        db_.Exec("ROLLBACK TO DeleteDevRowKeepName");
    }
    db_.Exec("RELEASE DeleteDevRowKeepName");
    return deleted;
}

bool TAuthData::DevIdExists(const std::string& id) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    kv::SqlStmt st(db_, "SELECT 1 FROM Devs WHERE ID = ?1 COLLATE NOCASE");
    st.Bind(1, id);
    return st.Next();
}

// ---- stored passwords ----

std::string TAuthData::EncryptPwd(const std::string& clear) {
    return EncryptToBase64(clear, kv::cipher::kSettingsKey);
}

std::string TAuthData::DecryptPwd(const std::string& stored) {
    try {
        return DecryptFromBase64(stored, kv::cipher::kSettingsKey);
    } catch (...) {
        return {};
    }
}

// ---- per-device INI files ----

std::string TAuthData::DevFolder(const std::string& folder) const {
    return kv::IncludeTrailingSlash(kv::JoinPath(appPath_, folder));
}

bool TAuthData::ExportDevIniFiles(const std::string& folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string dir = DevFolder(folder);
    // The files hold enciphered device passwords: the folder is private.
    if (!kv::EnsureDir(dir, true)) return false;
    bool all = true;
    std::vector<std::pair<std::string, std::string>> files;
    kv::SqlStmt st(db_, "SELECT ID, Options FROM Devs WHERE devtype > 0");
    while (st.Next()) {
        std::string name = kv::SafeFileName(st.Text(0));
        if (name.empty()) all = false;
        else files.emplace_back(dir + name, st.Text(1));
    }
    // Files already holding their text stay as they are. The files are working copies of the table,
    // written again from it at every start: none is synced, so a start never waits for the whole
    // file system to be flushed (other programs' unwritten data included).
    if (!kv::WriteChangedFilesAtomic(files, 0600, false).empty()) all = false;
    return all && st.Ok();
}

bool TAuthData::ImportFileLocked(const std::string& id, const std::string& path, const std::string* unchanged) {
    std::string text;
    if (!kv::ReadFileBytes(path, text, 16u * 1024 * 1024)) return false;
    if (unchanged && text == *unchanged) return true;
    kv::SqlStmt st(db_, "UPDATE Devs SET Options = ?1 WHERE ID = ?2 COLLATE NOCASE");
    st.Bind(1, text).Bind(2, id);
    return st.Run();
}

bool TAuthData::ImportDevIniFile(const std::string& id, const std::string& folder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string name = kv::SafeFileName(id);
    if (name.empty() || !DevIdExists(id)) return false;
    return ImportFileLocked(id, DevFolder(folder) + name);
}

TAuthData::TFileRowIds TAuthData::RowIdsByFileName() {
    TFileRowIds ids;
    kv::SqlStmt st(db_, "SELECT ID, Options FROM Devs WHERE devtype > 0");
    while (st.Next()) {
        std::string id = st.Text(0);
        ids.options.emplace(id, st.IsNull(1) ? std::string() : st.Text(1));
        std::string safe = kv::SafeFileName(id);
        // The first row in table order wins, for the exact name and for one differing in case.
        ids.caseless.emplace(kv::LowerCase(safe), id);
        ids.exact.emplace(std::move(safe), std::move(id));
    }
    return ids;
}

std::string TAuthData::TFileRowIds::Find(const std::string& fileName) const {
    if (auto it = exact.find(fileName); it != exact.end()) return it->second;
    auto it = caseless.find(kv::LowerCase(fileName));
    return it == caseless.end() ? std::string() : it->second;
}

bool TAuthData::ImportDevIniFiles(const std::string& folder, bool deleteFolder) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::string dir = DevFolder(folder);
    if (!kv::DirExists(dir)) return true;
    const TFileRowIds ids = RowIdsByFileName();
    // Every file in one transaction: closing with hundreds of devices syncs the database once, and
    // no file is deleted before its text is safely in the table. Files holding what their rows
    // hold (most, on a close with no settings changed) write nothing: such a close writes and syncs
    // nothing in the database.
    const bool inTransaction = db_.Begin();
    bool all = true;
    std::vector<std::string> imported;
    for (const auto& file : kv::ListDir(dir, true, false)) {
        std::string id = ids.Find(file);
        const auto row = ids.options.find(id);
        // A file of no row has nothing to keep.
        bool ok = id.empty() || ImportFileLocked(id, dir + file, row == ids.options.end() ? nullptr : &row->second);
        if (!ok) {
            all = false;
            kv::DebugLog("devs: settings file of one device could not be imported; kept for the next start");
            continue;
        }
        imported.push_back(file);
    }
    if (inTransaction && !db_.Commit()) {
        db_.Rollback();
        kv::DebugLog("devs: settings files could not be imported; kept for the next start");
        return false;
    }
    if (!deleteFolder) return all;
    for (const auto& file : imported) kv::RemoveFile(dir + file);
    // The folder goes only when every file is safely in the table; a failed file waits for the next import.
    if (all) {
        std::error_code ec;
        std::filesystem::remove_all(kv::ExcludeTrailingSlash(dir), ec);
    }
    return all;
}

// ---- cloud synchronisation ----

namespace {
// Binds an account to a statement: an empty (unknown) account as NULL, the value kept rows from
// before accounts were kept have.
void BindAccount(kv::SqlStmt& st, int index, const std::string& account) {
    if (account.empty()) st.BindNull(index);
    else st.Bind(index, account);
}
// The condition "Account is ?N": NULL matches NULL only; names compare without case.
std::string AccountIs(int index) {
    const std::string n = "?" + std::to_string(index);
    return "((" + n + " IS NULL AND Account IS NULL) OR Account = " + n + " COLLATE NOCASE)";
}
}  // namespace

bool TAuthData::KeepAsideLocked(const std::string& id, const std::string& account) {
    // The row replaces only its own earlier copy. Another kept row of the same camera and account
    // (its settings, schedule, recipients) is what the user kept: it goes only by that account's
    // Delete, never because a second row of the camera was set aside after it.
    kv::SqlStmt del(db_, "DELETE FROM KeptDevs WHERE ID = ?1 COLLATE NOCASE");
    del.Bind(1, id);
    if (!del.Run()) return false;
    kv::SqlStmt ins(db_, (std::string("INSERT INTO KeptDevs(") + kDevColumnList + ",Account) SELECT " + kDevColumnList +
                          ",?2 FROM Devs WHERE ID = ?1").c_str());
    ins.Bind(1, id);
    BindAccount(ins, 2, account);
    return ins.Run();
}

bool TAuthData::CloudIdsToCloudFormLocked() {
    for (const char* table : {"Devs", "KeptDevs"}) {
        std::vector<std::pair<int64_t, std::string>> changed;   // rowid, cloud ID
        kv::SqlStmt sel(db_, (std::string("SELECT rowid, username, devtype FROM ") + table +
                              " WHERE username IS NOT NULL AND username <> '' AND (devtype IS NULL OR devtype <> 0)")
                                 .c_str());
        while (sel.Next()) {
            const std::string user = sel.Text(1);
            const std::string id = DevCloudId(sel.IsNull(2) ? 0 : static_cast<int>(sel.Int(2)), user);
            if (!id.empty() && id != user) changed.emplace_back(sel.Int(0), id);
        }
        if (!sel.Ok()) return false;
        for (const auto& [rowid, id] : changed) {
            kv::SqlStmt up(db_, (std::string("UPDATE ") + table + " SET username = ?1 WHERE rowid = ?2").c_str());
            up.Bind(1, id).Bind(2, rowid);
            if (!up.Run()) return false;
        }
    }
    return true;
}

bool TAuthData::FindKeptLocked(const std::string& cloudId, const std::string& account, bool unassigned, std::string& keptId) {
    keptId.clear();
    // The account's own row first, then (when it may have them) one kept for no one. Of several,
    // the one kept first: a later one is a second row of the camera set aside after it (an add
    // the program was killed in), never the row the user kept.
    for (int pass = account.empty() ? 1 : 0; pass < (unassigned || account.empty() ? 2 : 1); ++pass) {
        kv::SqlStmt q(db_, ("SELECT ID FROM KeptDevs WHERE username = ?1 COLLATE NOCASE AND " + AccountIs(2) +
                            " ORDER BY rowid LIMIT 1")
                               .c_str());
        q.Bind(1, cloudId);
        BindAccount(q, 2, pass == 0 ? account : std::string());
        if (q.Next()) keptId = q.Text(0);
        if (!q.Ok()) return false;
        if (!keptId.empty()) return true;
    }
    return true;
}

bool TAuthData::RestoreKeptLocked(const std::string& cloudId, const std::string& account, bool unassigned,
                                  std::string& rowId, bool& restored) {
    restored = false;
    std::string kept;
    if (!FindKeptLocked(cloudId, account, unassigned, kept)) return false;
    // An ID that another row took meanwhile stays with that row.
    if (kept.empty() || DevIdExists(kept)) return true;
    kv::SqlStmt ins(db_, (std::string("INSERT INTO Devs(") + kDevColumnList + ") SELECT " + kDevColumnList +
                          " FROM KeptDevs WHERE ID = ?1").c_str());
    ins.Bind(1, kept);
    if (!ins.Run()) return false;
    // A group deleted meanwhile: the device comes back at the top level, where the tree finds it.
    kv::SqlStmt top(db_,
                    "UPDATE Devs SET szgroup = '' WHERE ID = ?1 AND szgroup <> '' AND NOT EXISTS "
                    "(SELECT 1 FROM Devs g WHERE g.devtype = 0 AND g.ID = Devs.szgroup COLLATE NOCASE)");
    top.Bind(1, kept);
    kv::SqlStmt del(db_, "DELETE FROM KeptDevs WHERE ID = ?1");
    del.Bind(1, kept);
    if (!top.Run() || !del.Run()) return false;
    rowId = kept;
    restored = true;
    return true;
}

bool TAuthData::OnlyKnownAccountLocked(const std::string& account, const std::vector<std::string>& known) {
    std::vector<std::string> names;
    for (const std::string& n : known)
        if (!kv::Trim(n, " \t").empty()) names.push_back(n);
    kv::SqlStmt q(db_, "SELECT DISTINCT Account FROM KeptDevs WHERE Account IS NOT NULL AND Account <> ''");
    while (q.Next()) names.push_back(q.Text(0));
    if (!q.Ok() || names.empty()) return false;
    for (const std::string& n : names)
        if (!kv::SameTextNoCase(kv::Trim(n, " \t"), account)) return false;
    return true;
}

bool TAuthData::RestoreKeptDev(const std::string& cloudId, const std::string& account, const std::string& groupId,
                               const std::string& acc, const std::string& storedPwd, std::string& rowId) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    rowId.clear();
    if (kv::Trim(cloudId, " \t\r\n").empty() || kv::Trim(account, " \t").empty()) return false;
    if (!db_.Begin()) return false;
    bool restored = false;
    std::string id;
    bool ok = RestoreKeptLocked(cloudId, account, false, id, restored);
    if (ok && restored) {
        kv::SqlStmt up(db_,
                       "UPDATE Devs SET szgroup = ?1, acc = CASE WHEN ?2 = '' THEN acc ELSE ?2 END,"
                       " pwd = CASE WHEN ?3 = '' THEN pwd ELSE ?3 END,"
                       " ord = (SELECT COALESCE(MAX(ord), -1) + 1 FROM Devs) WHERE ID = ?4");
        up.Bind(1, groupId).Bind(2, acc).Bind(3, storedPwd).Bind(4, id);
        ok = up.Run();
    }
    if (ok && restored && db_.Commit()) {
        rowId = id;
        return true;
    }
    if (!ok) kv::DebugLog("set.db: a kept device row could not be brought back: %s", db_.LastError().c_str());
    db_.Rollback();
    return false;
}

bool TAuthData::SyncCloudDevices(const std::vector<TCloudDevRow>& list, const std::string& account,
                                 const std::vector<std::string>& signInNames, const std::string& autoSignIn) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A record without a usable ID matches nothing: an empty ID would stand for the group rows.
    auto usable = [](const TCloudDevRow& d) { return !kv::Trim(d.id, " \t\r\n").empty(); };
    std::set<std::string> ids;
    for (const auto& d : list)
        if (usable(d)) ids.insert(kv::LowerCase(d.id));
    if (!db_.Begin()) return false;
    // Whose rows Devs holds: the account of the last synchronisation, else (a file from before it
    // was kept) the stored automatic sign-in, whose list filled Devs at each start. Names merely
    // remembered for the sign-in box say nothing of whose list filled Devs: they tell an owner only
    // when they, and the kept rows, name one account alone.
    std::string previous = GetOptionStr(kDevsAccountKey, "");
    if (previous.empty() && !account.empty()) previous = kv::Trim(autoSignIn, " \t");
    std::vector<std::string> known = signInNames;
    known.push_back(autoSignIn);
    if (previous.empty() && !account.empty())
        for (const std::string& n : known)
            if (const std::string t = kv::Trim(n, " \t"); !t.empty()) {
                if (OnlyKnownAccountLocked(t, known)) previous = t;
                break;
            }
    const bool sameAccount = !previous.empty() && kv::SameTextNoCase(previous, account);
    // Rows kept for no one are an account's only when no other account is known here.
    known.push_back(previous);
    const bool unassigned = account.empty() || OnlyKnownAccountLocked(account, known);
    // A row is matched with the list by the ID the account knows its camera by, also a row an
    // older program stored under another form of the address: otherwise it would be set aside at
    // every sign-in, never found again, and a bare row would take its place.
    bool ok = CloudIdsToCloudFormLocked();
    if (ok) {
        // Rows of no cloud device go; group rows stay, so devices inside them keep their place.
        // A device of another account is kept aside for that account with all its user gave it
        // (its settings text, group, type, ID), and comes back when that account lists it again;
        // a row without a cloud ID can never come back and just goes. A camera both accounts list
        // is the other account's too: its row is kept aside for it, and the account signing in
        // gets its own row back, or a new one. Rows nothing tells the account of are kept aside
        // for no one: no account's settings (its alarms' recipients) reach another's sign-in.
        std::vector<std::pair<std::string, bool>> stale;   // ID, kept aside
        kv::SqlStmt sel(db_, "SELECT ID, username, devtype FROM Devs ORDER BY ord");
        while (sel.Next()) {
            if (!sel.IsNull(2) && sel.Int(2) == 0) continue;
            std::string user = sel.IsNull(1) ? std::string() : sel.Text(1);
            if (user.empty() || !ids.count(kv::LowerCase(user))) stale.emplace_back(sel.Text(0), !user.empty());
            else if (!sameAccount && !account.empty()) stale.emplace_back(sel.Text(0), true);
        }
        ok = sel.Ok();
        for (size_t i = 0; ok && i < stale.size(); ++i) {
            if (stale[i].second) ok = KeepAsideLocked(stale[i].first, previous);
            if (!ok) break;
            kv::SqlStmt del(db_, "DELETE FROM Devs WHERE ID = ?1");
            del.Bind(1, stale[i].first);
            ok = del.Run();
        }
    }
    for (size_t i = 0; ok && i < list.size(); ++i) {
        const auto& d = list[i];
        if (!usable(d)) continue;
        std::string rowId;
        bool found = false;
        {
            kv::SqlStmt q(db_, "SELECT ID FROM Devs WHERE username = ?1 COLLATE NOCASE ORDER BY ord LIMIT 1");
            q.Bind(1, d.id);
            if (q.Next()) {
                found = true;
                rowId = q.Text(0);
            }
            ok = q.Ok();
        }
        if (ok && !found) ok = RestoreKeptLocked(d.id, account, unassigned, rowId, found);
        if (!ok) break;
        if (found) {
            // The account's record gives every device the P2P type and the default account: a
            // row that has its own (a device this computer added, of whatever type) keeps them.
            kv::SqlStmt up(db_,
                           "UPDATE Devs SET name=?1, username=?2,"
                           " devtype=CASE WHEN devtype > 0 THEN devtype ELSE ?3 END,"
                           " acc=CASE WHEN acc IS NULL OR acc = '' THEN ?4 ELSE acc END, pwd=?5, ord=?6 WHERE ID=?7");
            up.Bind(1, d.name).Bind(2, d.id).Bind(3, d.type).Bind(4, d.user).Bind(5, EncryptPwd(d.password));
            up.Bind(6, static_cast<int>(i)).Bind(7, rowId);
            ok = up.Run();
        } else {
            // The cloud ID is the new row's ID unless a device, live or kept, has it: an ID is
            // never given to a second device, whose recordings, alarms and log it would take.
            std::string id = d.id;
            {
                kv::SqlStmt taken(db_, "SELECT 1 FROM Devs WHERE ID = ?1 UNION ALL SELECT 1 FROM KeptDevs WHERE ID = ?1"
                                       " UNION ALL SELECT 1 FROM GoneDevs WHERE ID = ?1");
                taken.Bind(1, d.id);
                if (taken.Next()) id = d.id + "_" + NewGuidString();
                ok = taken.Ok();
            }
            if (!ok) break;
            kv::SqlStmt ins(db_,
                            "INSERT INTO Devs(name,devtype,username,szgroup,acc,pwd,Options,ord,ID,Proxys,ConnMode)"
                            " VALUES(?1,?2,?3,'',?4,?5,'',?6,?7,'',0)");
            ins.Bind(1, d.name).Bind(2, d.type).Bind(3, d.id).Bind(4, d.user).Bind(5, EncryptPwd(d.password));
            ins.Bind(6, static_cast<int>(i)).Bind(7, id);
            ok = ins.Run();
        }
    }
    if (ok) {
        kv::SqlStmt owner(db_, "UPDATE options SET value = ?1 WHERE key = ?2 COLLATE NOCASE");
        owner.Bind(1, account).Bind(2, kDevsAccountKey);
        ok = owner.Run();
    }
    if (ok && db_.Commit()) return true;
    kv::DebugLog("set.db: device list synchronisation failed: %s", db_.LastError().c_str());
    db_.Rollback();
    return false;
}
