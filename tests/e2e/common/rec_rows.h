// The `rec` rows of an alarm.db the program wrote: what Records lists.
#pragma once

#include <string>
#include <vector>

#include "core/db_sqlite.h"

namespace e2e {

// The file names of the rows, in the order they were written; none when the file cannot be read.
inline std::vector<std::string> RecFiles(const std::string& db) {
    std::vector<std::string> out;
    kv::SqliteDb d;
    if (!d.Open(db)) return out;
    kv::SqlStmt st(d, "SELECT filename FROM rec ORDER BY ID");
    while (st.Next()) out.push_back(st.Text(0));
    return out;
}

}  // namespace e2e
