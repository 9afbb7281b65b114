#pragma once
// Thin RAII layer over the SQLite C API. Values always travel as bound parameters; identifiers
// (table and column names) never come from outside text.
#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

class SqliteDb {
public:
    SqliteDb() = default;
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    // Opens or creates the file (a new file gets mode 0600); WAL journal and a busy timeout so a
    // second connection (the history forms) can read beside the writer.
    bool Open(const std::string& path, int busyTimeoutMs = 5000);
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    bool Exec(const std::string& sql);            // statements without parameters only
    bool Begin();                                 // BEGIN IMMEDIATE
    bool Commit();
    void Rollback();
    bool HasColumn(const std::string& table, const std::string& column);
    bool HasTable(const std::string& table);
    int64_t LastInsertId() const;
    int Changes() const;                          // rows changed by the last statement

    const std::string& LastError() const { return lastError_; }
    const std::string& Path() const { return path_; }
    sqlite3* Handle() const { return db_; }

private:
    friend class SqlStmt;
    void SetError(const char* what);
    sqlite3* db_ = nullptr;
    std::string path_;
    std::string lastError_;
};

// One prepared statement; parameters are numbered from 1, columns from 0.
class SqlStmt {
public:
    SqlStmt(SqliteDb& db, const char* sql);
    ~SqlStmt();
    SqlStmt(const SqlStmt&) = delete;
    SqlStmt& operator=(const SqlStmt&) = delete;

    bool Ok() const { return st_ != nullptr && ok_; }
    SqlStmt& Bind(int idx, const std::string& text);
    SqlStmt& Bind(int idx, const char* text);
    SqlStmt& Bind(int idx, int64_t value);
    SqlStmt& Bind(int idx, int value) { return Bind(idx, static_cast<int64_t>(value)); }
    SqlStmt& BindNull(int idx);

    bool Next();          // true while a row is available
    bool Run();           // steps to the end; true when the statement finished without error
    void Reset();         // for running again with new parameters

    std::string Text(int col) const;
    int64_t Int(int col) const;
    bool IsNull(int col) const;
    int ColumnCount() const;
    std::string ColumnName(int col) const;

private:
    SqliteDb& db_;
    sqlite3_stmt* st_ = nullptr;
    bool ok_ = true;
    bool done_ = false;
};

}  // namespace kv
