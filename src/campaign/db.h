// The campaign database: one SQLite file per OUTROOT (or per shard) holding a
// row per recording and the wfdisc columns of every line written.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "wfdisc/wfdisc.h"

namespace campaign {

// Version of the schema this program writes (PRAGMA user_version).
constexpr int kSchemaVersion = 2;

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One prepared statement; values are bound by position, never spliced into
// the SQL text.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, double v);
    Stmt& bind(int i, const std::string& v);
    Stmt& bind_null(int i);
    bool step();  // true while a row is available
    void run();   // steps to the end
    void reset(); // ready to run again with new bindings
    int64_t i64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    bool is_null(int col) const;

private:
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

enum class RecStatus { done, failed, changed, conflict };
const char* status_name(RecStatus s);
RecStatus status_from(const std::string& s);

// A row of the recordings table.
struct RecRow {
    int64_t id = 0;
    std::string source;   // absolute path of the recording
    std::string rel;      // its path relative to its SOURCE
    std::string outdir;   // output folder relative to OUTROOT, "." at the top
    std::string stem;     // output file names without their extension
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string xxh3;     // 16 hex digits, "" when not read
    RecStatus status = RecStatus::done;
    std::string message;
    std::string type;
    std::string converted_at;
    double seconds = 0;
};

// A line of the wfdisc table: the record and the recording it belongs to.
struct WfRow {
    int64_t recording = 0;
    int pos = 0;
    wfdisc w;
    bool has_wfid = false;
};

class Db {
public:
    // Opens or creates the file, in WAL mode with a busy timeout, and brings
    // its schema to kSchemaVersion. Throws DbError.
    explicit Db(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* handle() { return db_; }
    const std::string& path() const { return path_; }
    void exec(const char* sql);
    void begin() { exec("BEGIN IMMEDIATE"); }
    void commit() { exec("COMMIT"); }
    void rollback();

    std::vector<RecRow> recordings();
    // Calls `f` with every recording in id order, one row at a time.
    void each_recording(const std::function<void(const RecRow&)>& f);
    // Stores the row (insert, or update of the row with the same source);
    // sets row.id.
    void put(RecRow& row);
    void remove_recording(int64_t id);
    std::vector<WfRow> lines_of(int64_t recording);
    // Calls `f` with every line in index order (sta, chan, time, then dir
    // and dfile), one row at a time.
    void each_line_in_order(const std::function<void(const WfRow&)>& f);
    int64_t line_count();
    // How many lines were inserted, updated or deleted since the database
    // was made, counted by triggers on the wfdisc table: a file written from
    // the lines is current while this stays the same.
    int64_t line_changes();
    void put_lines(int64_t recording, const std::vector<wfdisc>& lines);
    // Gives every line without a wfid the next ids, in index order; returns
    // how many got one.
    int assign_wfids();
    // Calls `f` with the source of every recording whose files wait in a
    // staging folder, and that folder, in source order.
    void each_placement(const std::function<void(const std::string& source, const std::string& staging)>& f);
    // The value stored under `key` in the meta table, or `missing`.
    int64_t meta(const std::string& key, int64_t missing);
    void set_meta(const std::string& key, int64_t value);

private:
    void migrate();
    void count_line_changes();
    sqlite3* db_ = nullptr;
    std::string path_;
};

// A UTC time stamp, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now();

}  // namespace campaign
