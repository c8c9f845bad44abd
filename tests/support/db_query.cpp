/*
 * Runs one SQL statement against a database file and gives back its rows as text, recording open
 * and prepare failures as test failures; the statement and the handle are released before it
 * returns.
 */
#include "support/db_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace e2e {

std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql) {
    sqlite3* h = nullptr;
    std::vector<std::vector<std::string>> rows;
    // Read-write, so that closing it leaves no -wal or -shm file behind.
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    // A statement that failed to prepare leaves st null, so the loop is skipped.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            const unsigned char* t = sqlite3_column_text(st, i);
            row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

}  // namespace e2e
