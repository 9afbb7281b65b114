/*
 * Wraps one SQLite connection (SqliteDb) and its prepared statements (SqlStmt). A SqlStmt holds a
 * reference to its SqliteDb, so it must not outlive it, and it reports failures into the
 * connection's lastError_ through the friend SetError. Errors are sticky: a failed prepare, bind
 * or step clears ok_, and from then on Next and Run return false until Reset. Open must succeed
 * before any statement. Begin, Commit and Rollback frame a transaction on the same handle.
 */
#include "core/db_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

SqliteDb::~SqliteDb() { Close(); }

bool SqliteDb::Open(const std::string& path, int busyTimeoutMs) {
    // Closing first lets a second Open release the earlier handle. path_ is set even when the open
    // then fails.
    Close();
    path_ = path;
    // Make a missing file private before SQLite creates it (it would take the umask).
    // ":memory:" and "" name no file: creating one would leave a stray file in the working folder.
    if (!path.empty() && path != ":memory:") {
        // O_EXCL creates the file only when it is missing, so an existing file keeps its mode. The
        // descriptor is closed at once because SQLite opens the file itself.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even on failure. SetError reads its message
        // before Close releases it.
        SetError("open");
        Close();
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Waits up to busyTimeoutMs for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // A file that is not a database fails here rather than at the first statement.
    if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA foreign_keys=OFF")) {
        Close();
        return false;
    }
    return true;
}

void SqliteDb::Close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void SqliteDb::SetError(const char* what) {
    lastError_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
}

bool SqliteDb::Exec(const std::string& sql) {
    if (!db_) {
        lastError_ = "no database";
        return false;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // Prefers the message sqlite3_exec produced. When there is none, it uses the generic text
        // for the result code.
        lastError_ = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return false;
    }
    return true;
}

// IMMEDIATE takes the write lock at the start, so another writer is met here rather than midway
// through the transaction's writes.
bool SqliteDb::Begin() { return Exec("BEGIN IMMEDIATE"); }
bool SqliteDb::Commit() { return Exec("COMMIT"); }
void SqliteDb::Rollback() {
    // Rolls back only while a transaction is open, so calling it after a failed Begin or after
    // Commit leaves lastError_ alone.
    if (db_ && !sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
}

bool SqliteDb::HasTable(const std::string& table) {
    SqlStmt st(*this, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE");
    st.Bind(1, table);
    return st.Next();
}

bool SqliteDb::HasColumn(const std::string& table, const std::string& column) {
    // pragma_table_info takes the table name as a bound argument, so no name is pasted into SQL.
    SqlStmt st(*this, "SELECT 1 FROM pragma_table_info(?1) WHERE name=?2 COLLATE NOCASE");
    st.Bind(1, table).Bind(2, column);
    return st.Next();
}

int64_t SqliteDb::LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int SqliteDb::Changes() const { return db_ ? sqlite3_changes(db_) : 0; }

SqlStmt::SqlStmt(SqliteDb& db, const char* sql) : db_(db) {
    // On failure st_ stays null, so Text returns empty, Int returns 0, IsNull returns true and
    // Next returns false.
    if (!db.db_ || sqlite3_prepare_v2(db.db_, sql, -1, &st_, nullptr) != SQLITE_OK) {
        db.SetError("prepare");
        st_ = nullptr;
        ok_ = false;
    }
}

SqlStmt::~SqlStmt() {
    if (st_) sqlite3_finalize(st_);
}

SqlStmt& SqlStmt::Bind(int idx, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the temporary string built by the const
    // char* overload may die right after. The explicit length keeps embedded zero bytes.
    if (st_ && sqlite3_bind_text(st_, idx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        ok_ = false;
    return *this;
}

// A null pointer binds as empty text, not as SQL NULL; use BindNull for NULL.
SqlStmt& SqlStmt::Bind(int idx, const char* text) { return Bind(idx, std::string(text ? text : "")); }

SqlStmt& SqlStmt::Bind(int idx, int64_t value) {
    if (st_ && sqlite3_bind_int64(st_, idx, value) != SQLITE_OK) ok_ = false;
    return *this;
}

SqlStmt& SqlStmt::BindNull(int idx) {
    if (st_ && sqlite3_bind_null(st_, idx) != SQLITE_OK) ok_ = false;
    return *this;
}

bool SqlStmt::Next() {
    if (!Ok() || done_) return false;
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    // After SQLITE_DONE or an error, done_ stops any further stepping. Only a code other than DONE
    // counts as a failure.
    done_ = true;
    if (rc != SQLITE_DONE) {
        db_.SetError("step");
        ok_ = false;
    }
    return false;
}

bool SqlStmt::Run() {
    if (!Ok()) return false;
    while (Next()) {
    }
    return ok_;
}

void SqlStmt::Reset() {
    if (!st_) return;
    // Clearing the bindings turns every parameter back into NULL, so each must be bound again. ok_
    // is also restored, which drops an earlier bind or step failure.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    done_ = false;
    ok_ = true;
}

std::string SqlStmt::Text(int col) const {
    if (!st_) return {};
    const unsigned char* p = sqlite3_column_text(st_, col);
    if (!p) return {};
    // A NULL column and empty text both give "", so use IsNull to tell them apart.
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

int64_t SqlStmt::Int(int col) const { return st_ ? sqlite3_column_int64(st_, col) : 0; }
bool SqlStmt::IsNull(int col) const { return !st_ || sqlite3_column_type(st_, col) == SQLITE_NULL; }
int SqlStmt::ColumnCount() const { return st_ ? sqlite3_column_count(st_) : 0; }
std::string SqlStmt::ColumnName(int col) const {
    const char* n = st_ ? sqlite3_column_name(st_, col) : nullptr;
    return n ? n : "";
}

}  // namespace kv
