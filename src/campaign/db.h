// The campaign database: one SQLite file per OUTROOT (or per shard) holding a
// row per recording and the wfdisc columns of every line written.
#pragma once

#include <sqlite3.h>

#include <cstdint>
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
    // Stores the row (insert, or update of the row with the same source);
    // sets row.id.
    void put(RecRow& row);
    void remove_recording(int64_t id);
    std::vector<WfRow> lines_of(int64_t recording);
    // Every line in index order: sta, chan, time, then dir and dfile.
    std::vector<WfRow> lines_in_order();
    void put_lines(int64_t recording, const std::vector<wfdisc>& lines);
    // Gives every line without a wfid the next ids, in index order; returns
    // how many got one.
    int assign_wfids();

private:
    void migrate();
    sqlite3* db_ = nullptr;
    std::string path_;
};

// A UTC time stamp, "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_now();

// ---- SDS exports ----

// A row of sds_exports: what one recording was exported as into one SDS
// archive, and the day files it has there.
struct SdsExportRow {
    std::string sdsroot;  // absolute
    int64_t recording = 0;
    std::string xxh3, converted_at, network, location;
    int64_t record_length = 0;
    std::vector<std::string> days;  // relative to sdsroot
    std::string exported_at;
};

// Creates the table sds_exports when missing: it is made by the first
// export, so that campaigns that never export keep the schema as it is.
void create_sds_exports(Db& db);
// The rows of the archive `sdsroot`.
std::vector<SdsExportRow> sds_exports(Db& db, const std::string& sdsroot);
// Stores the row, replacing the one of the same archive and recording.
void put_sds_export(Db& db, const SdsExportRow& row);
void remove_sds_export(Db& db, const std::string& sdsroot, int64_t recording);

}  // namespace campaign
