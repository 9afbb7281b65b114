/*
 * Stores alarms and finished recordings in an SQLite file through TAlarmDM. The constructor opens
 * the file and creates or upgrades the Alarm and rec tables. The Add methods insert one row each,
 * with the date reduced to whole seconds in DateText form. The retention deletes compare those
 * texts against a midnight boundary, and the history methods mark or delete rows by key. Every
 * statement runs under lock_. Changes to several rows run in one transaction that is rolled back
 * at the first failure.
 */
#include "core/alarm_dm.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "platform/log.h"
#include "platform/paths.h"

TAlarmDM* GAlarmDM = nullptr;

TAlarmDM::TAlarmDM(const std::string& dbPath) {
    // The lock covers the schema work too, so no call can reach a half-built schema.
    std::lock_guard<std::mutex> g(lock_);
    if (!db_.Open(dbPath)) throw std::runtime_error("cannot open " + dbPath + ": " + db_.LastError());
    CreateSchema();
    UpgradeSchema();
}

TAlarmDM::~TAlarmDM() {
    std::lock_guard<std::mutex> g(lock_);
    db_.Close();
}

std::string TAlarmDM::DateText(kv::TDateTime dt) {
    // Whole seconds: a fraction would make equal instants compare unequal as text.
    double secs = std::floor(std::llround(dt * kv::kMSecsPerDay) / 1000.0);
    return kv::DateTimeToIso(secs / kv::kSecsPerDay);
}

void TAlarmDM::CreateSchema() {
    // IF NOT EXISTS lets this run on every open; an existing older Alarm table is left as it is
    // for UpgradeSchema. trigger and action are quoted because they are SQL keywords.
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS Alarm (autoid INTEGER PRIMARY KEY AUTOINCREMENT, devid TEXT, dt TEXT,"
        " \"trigger\" INTEGER, IO INTEGER, readed INTEGER NOT NULL DEFAULT 0, \"action\" TEXT, devname TEXT,"
        " SavePath TEXT, SensorName VARCHAR(255), SensorAction INTEGER)");
    db_.Exec(
        "CREATE TABLE IF NOT EXISTS rec (ID INTEGER PRIMARY KEY AUTOINCREMENT, devid TEXT, filename TEXT,"
        " filesize INTEGER, dt TEXT, readed INTEGER NOT NULL DEFAULT 0)");
    // Both indexes serve the retention deletes, which compare dt.
    db_.Exec("CREATE INDEX IF NOT EXISTS Alarm_dt ON Alarm(dt)");
    db_.Exec("CREATE INDEX IF NOT EXISTS rec_dt ON rec(dt)");
}

// Older files lack the sensor columns; both are added together, once.
void TAlarmDM::UpgradeSchema() {
    // SensorName being present is taken to mean that the upgrade already ran.
    if (db_.HasColumn("Alarm", "SensorName")) return;
    if (!db_.Begin()) return;
    // SensorAction is added only when it is missing, and any failed step rolls back both columns.
    if (db_.Exec("ALTER TABLE Alarm ADD COLUMN SensorName VARCHAR(255)") &&
        (db_.HasColumn("Alarm", "SensorAction") || db_.Exec("ALTER TABLE Alarm ADD COLUMN SensorAction INTEGER")) &&
        db_.Commit())
        return;
    db_.Rollback();
}

bool TAlarmDM::AddAlarm(const std::string& devId, kv::TDateTime dt, int trigger, int io, const std::string& action,
                        const std::string& devName, const std::string& savePath, const std::string& sensorName,
                        int sensorAction) {
    // Any exception from preparing, binding or running becomes False; the guard releases the lock
    // while unwinding.
    try {
        std::lock_guard<std::mutex> g(lock_);
        kv::SqlStmt st(db_,
                       "INSERT INTO Alarm(devid,dt,\"trigger\",IO,readed,\"action\",devname,SavePath,SensorName,"
                       "SensorAction) VALUES(?1,?2,?3,?4,0,?5,?6,?7,?8,?9)");
        st.Bind(1, devId).Bind(2, DateText(dt)).Bind(3, trigger).Bind(4, io).Bind(5, action).Bind(6, devName);
        st.Bind(7, savePath).Bind(8, sensorName).Bind(9, sensorAction);
        if (st.Run()) return true;
        kv::DebugLog("alarm.db: alarm row not written: %s", db_.LastError().c_str());
    } catch (...) {
    }
    return false;
}

bool TAlarmDM::AddRecord(const std::string& devId, kv::TDateTime dt, const std::string& fileName) {
    try {
        struct stat sb {};
        // The file is checked before the lock is taken; a file that cannot be stat-ed is stored
        // with size 0.
        int64_t size = ::stat(fileName.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
        std::lock_guard<std::mutex> g(lock_);
        kv::SqlStmt st(db_, "INSERT INTO rec(devid,filename,filesize,dt,readed) VALUES(?1,?2,?3,?4,0)");
        st.Bind(1, devId).Bind(2, fileName).Bind(3, size).Bind(4, DateText(dt));
        if (st.Run()) return true;
        kv::DebugLog("alarm.db: recording row not written: %s", db_.LastError().c_str());
    } catch (...) {
    }
    return false;
}

bool TAlarmDM::ParseDateText(const std::string& text, kv::TDateTime& dt) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    // Either a space or a T may separate date and time. A date alone gives n = 3 and a time of
    // 0:00:00; any character after the seconds gives n = 7 and is refused.
    int n = std::sscanf(text.c_str(), "%d-%d-%d%*[ T]%d:%d:%d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    if (n != 3 && n != 6) return false;
    // Seconds stop at 59, so a leap second is refused.
    if (!kv::IsValidDate(y, mo, d) || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return false;
    dt = kv::EncodeDate(y, mo, d) + kv::EncodeTime(h, mi, sec, 0);
    return true;
}

bool TAlarmDM::AddAlarm(const std::string& devId, const std::string& dt, int trigger, int io,
                        const std::string& action, const std::string& devName, const std::string& savePath,
                        const std::string& sensorName, int sensorAction) {
    kv::TDateTime t = 0;
    // No row is written when the text does not parse.
    return ParseDateText(dt, t) && AddAlarm(devId, t, trigger, io, action, devName, savePath, sensorName, sensorAction);
}

bool TAlarmDM::AddRecord(const std::string& devId, const std::string& dt, const std::string& fileName) {
    kv::TDateTime t = 0;
    return ParseDateText(dt, t) && AddRecord(devId, t, fileName);
}

namespace {
std::string Boundary(int days, kv::TDateTime now) {
    // Midnight at the start of the day `days` days ago, in the stored form.
    return kv::DateTimeToIso(std::floor(now) - days);
}
}  // namespace

void TAlarmDM::DeleteAlarmsBefore(int days, kv::TDateTime now) {
    std::lock_guard<std::mutex> g(lock_);
    kv::SqlStmt st(db_, "DELETE FROM Alarm WHERE dt <= ?1");
    // A text comparison, correct only because dt and the boundary share the zero-padded format.
    st.Bind(1, Boundary(days, now));
    st.Run();
}

void TAlarmDM::DeleteRecordsBefore(int days, kv::TDateTime now) {
    std::lock_guard<std::mutex> g(lock_);
    kv::SqlStmt st(db_, "DELETE FROM rec WHERE dt <= ?1");
    st.Bind(1, Boundary(days, now));
    st.Run();
}

void TAlarmDM::DeleteAlarmsBefore(int days) { DeleteAlarmsBefore(days, kv::Now()); }
void TAlarmDM::DeleteRecordsBefore(int days) { DeleteRecordsBefore(days, kv::Now()); }

bool TAlarmDM::MarkAlarmsRead(const std::vector<int64_t>& autoIds) {
    // An empty list succeeds without opening a transaction.
    if (autoIds.empty()) return true;
    std::lock_guard<std::mutex> g(lock_);
    if (!db_.Begin()) return false;
    kv::SqlStmt st(db_, "UPDATE Alarm SET readed=1 WHERE autoid=?1");
    for (int64_t id : autoIds) {
        // Reset lets one prepared statement be bound again for each id.
        st.Reset();
        st.Bind(1, id);
        if (!st.Run()) {
            db_.Rollback();
            return false;
        }
    }
    return db_.Commit();
}

bool TAlarmDM::StoredDevName(const std::string& devId, std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    // The newest row wins, and autoid breaks ties between rows with equal dt.
    kv::SqlStmt st(db_,
                   "SELECT devname FROM Alarm WHERE devid = ?1 AND devname IS NOT NULL AND devname <> ''"
                   " ORDER BY dt DESC, autoid DESC LIMIT 1");
    st.Bind(1, devId);
    if (!st.Next()) return false;
    name = st.Text(0);
    return true;
}

bool TAlarmDM::DeleteRecRow(int64_t id) {
    std::lock_guard<std::mutex> g(lock_);
    kv::SqlStmt st(db_, "DELETE FROM rec WHERE ID=?1");
    st.Bind(1, id);
    return st.Run();
}

bool TAlarmDM::DeleteAlarmRow(int64_t autoId) {
    std::lock_guard<std::mutex> g(lock_);
    kv::SqlStmt st(db_, "DELETE FROM Alarm WHERE autoid=?1");
    st.Bind(1, autoId);
    return st.Run();
}

int TAlarmDM::DeleteRecordsOfGoneFiles(const std::string& folder) {
    const std::string dir = kv::NormalizePath(folder);
    // An empty folder or the root would match every row.
    if (dir.empty() || dir == "/") return 0;
    // Candidates by the folder's last two parts (device and day), a plain substring so no name
    // is read as a pattern; each is then compared as a whole path, written however it was.
    const std::string day = std::filesystem::path(dir).filename().string();
    const std::string dev = std::filesystem::path(dir).parent_path().filename().string();
    if (day.empty()) return 0;
    const std::string tail = (dev.empty() ? std::string() : dev + "/") + day + "/";
    try {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<int64_t> gone;
        {
            // The ids are collected first; the reading statement ends with this block before any
            // delete runs.
            kv::SqlStmt st(db_, "SELECT ID, filename FROM rec WHERE instr(filename, ?1) > 0");
            st.Bind(1, tail);
            while (st.Next()) {
                if (st.IsNull(1)) continue;
                const std::string file = st.Text(1);
                const std::string parent = kv::NormalizePath(std::filesystem::path(file).lexically_normal().parent_path().string());
                // The trailing "/" keeps "/data/cam1/d01x" from matching "/data/cam1/d01".
                if (parent != dir && parent.compare(0, dir.size() + 1, dir + "/") != 0) continue;
                std::error_code ec;
                // Only a path with no directory entry counts as gone; a dangling symlink is kept.
                if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) gone.push_back(st.Int(0));
            }
            // Ok separates the end of the rows from a failed step.
            if (!st.Ok()) return -1;
        }
        if (gone.empty()) return 0;
        if (!db_.Begin()) return -1;
        kv::SqlStmt del(db_, "DELETE FROM rec WHERE ID=?1");
        for (int64_t id : gone) {
            del.Reset();
            del.Bind(1, id);
            if (!del.Run()) {
                db_.Rollback();
                kv::DebugLog("alarm.db: rows of deleted recordings kept: %s", db_.LastError().c_str());
                return -1;
            }
        }
        // A failed commit is rolled back, so no deletes are left pending.
        if (!db_.Commit()) {
            db_.Rollback();
            return -1;
        }
        return static_cast<int>(gone.size());
    } catch (...) {
    }
    return -1;
}
