/*
 * Keeps a campaign's SQLite database: opens it as the mode asks, brings its schema up to date, and
 * reads and writes the rows of its tables. Stmt holds one prepared statement and turns SQLite's
 * errors into DbError; the members of Db and the free functions after them bind values from ?1 on
 * and read columns from 0 on. The row functions begin no transaction of their own, so a caller
 * that needs several of them to be one change puts them between begin and commit. Column lists and
 * the functions reading them rely on the same order and must change together.
 */
#include "campaign/session/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

namespace campaign {

namespace {

// The columns rec_from reads, in its order.
const char kRecordingColumns[] =
    "id, source, rel, outdir, stem, size, mtime_ns, xxh3, status, message, type, converted_at, seconds,"
    " formats, warnings, options, missing_samples, missing_seconds";

// Used for reading by line_from, by column number, and for writing by restore_lines, whose VALUES
// list follows the same order. A column added here needs a place in both.
const char kLineColumns[] =
    "recording, pos, sta, chan, time, wfid, chanid, jdate, endtime, nsamp, smprate, calib, calper, instype,"
    " segtype, datatype, clip, dir, dfile, foff, commid, lddate";

WfRow line_from(const Stmt& s) {
    WfRow r;
    r.recording = s.i64(0);
    r.pos = static_cast<int>(s.i64(1));
    wfdisc& w = r.w;
    // Fields the query does not fill keep the values of the null row.
    w = wfdisc_null;
    set_field(w.sta, s.text(2));
    set_field(w.chan, s.text(3));
    w.time = s.real(4);
    // A line not yet numbered has NULL in the table and -1 in the struct; has_wfid tells the two
    // states apart, and restore_lines writes NULL again from it.
    r.has_wfid = !s.is_null(5);
    w.wfid = r.has_wfid ? static_cast<int32_t>(s.i64(5)) : -1;
    w.chanid = static_cast<int32_t>(s.i64(6));
    w.jdate = static_cast<int32_t>(s.i64(7));
    w.endtime = s.real(8);
    w.nsamp = static_cast<int32_t>(s.i64(9));
    w.smprate = static_cast<float>(s.real(10));
    // The calibration is kept twice: as the double that is stored, and as the float the wfdisc
    // struct has room for. Writing the float back instead would lose digits.
    r.calib = s.real(11);
    w.calib = static_cast<float>(r.calib);
    w.calper = static_cast<float>(s.real(12));
    set_field(w.instype, s.text(13));
    // One-character fields are stored as text; an empty one becomes a zero character, so that
    // seg[0] is not read from an empty string.
    std::string seg = s.text(14), clip = s.text(16);
    w.segtype = seg.empty() ? '\0' : seg[0];
    set_field(w.datatype, s.text(15));
    w.clip = clip.empty() ? '\0' : clip[0];
    set_field(w.dir, s.text(17));
    set_field(w.dfile, s.text(18));
    w.foff = s.i64(19);
    w.commid = static_cast<int32_t>(s.i64(20));
    set_field(w.lddate, s.text(21));
    return r;
}

RecRow rec_from(const Stmt& s) {
    RecRow r;
    r.id = s.i64(0);
    r.source = s.text(1);
    r.rel = s.text(2);
    r.outdir = s.text(3);
    r.stem = s.text(4);
    r.size = s.i64(5);
    r.mtime_ns = s.i64(6);
    r.xxh3 = s.text(7);
    r.status = status_from(s.text(8));
    r.message = s.text(9);
    r.type = s.text(10);
    r.converted_at = s.text(11);
    r.seconds = s.real(12);
    r.formats = s.text(13);
    const std::string w = s.text(14);
    // Undoes the joining in Db::put: "a\nb" gives two warnings and an empty text none. A warning
    // must therefore be a single line to come back as one.
    for (size_t at = 0; at < w.size();) {
        size_t nl = w.find('\n', at);
        if (nl == std::string::npos) nl = w.size();
        r.warnings.push_back(w.substr(at, nl - at));
        at = nl + 1;
    }
    r.options = s.text(15);
    r.missing_samples = s.i64(16);
    r.missing_seconds = s.real(17);
    return r;
}

}  // namespace

namespace {

// An error of the database `db` that names its file.
std::string error_of(sqlite3* db, const std::string& what) {
    // The name is empty for a database in memory, and the message then stands without a file.
    const char* file = sqlite3_db_filename(db, "main");
    return file && *file ? std::string(file) + ": " + what : what;
}

}  // namespace

// When preparing fails, SQLite leaves st_ null. The destructor does not run after a throwing
// constructor, and there is nothing to finalize.
Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) throw DbError(error_of(db, sqlite3_errmsg(db)));
}
Stmt::~Stmt() { sqlite3_finalize(st_); }
Stmt& Stmt::bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, double v) {
    sqlite3_bind_double(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so that callers may bind
    // temporaries such as std::string(w.sta).
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}
// True means a row is ready to be read, false that the statement has finished. Any other result
// throws, including a lock that the busy handler stopped waiting for.
bool Stmt::step() {
    int r = sqlite3_step(st_);
    if (r == SQLITE_ROW) return true;
    if (r == SQLITE_DONE) return false;
    throw DbError(error_of(db_, sqlite3_errmsg(db_)));
}
void Stmt::run() {
    while (step()) {
    }
}
// Needed before a statement that was stepped can be bound again. The bound values stay, so a loop
// that leaves out a parameter would repeat the one of the row before.
void Stmt::reset() { sqlite3_reset(st_); }
int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }
std::string Stmt::text(int col) const {
    // The text is asked for before its length, since the call may convert the value and so change
    // its byte count. The length keeps zero bytes inside the text, and NULL reads as an empty
    // string.
    const unsigned char* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
}
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int Stmt::columns() const { return sqlite3_column_count(st_); }
std::string Stmt::column_name(int col) const {
    const char* name = sqlite3_column_name(st_, col);
    return name ? name : "";
}

const char* status_name(RecStatus s) {
    switch (s) {
    case RecStatus::done: return "done";
    case RecStatus::failed: return "failed";
    case RecStatus::changed: return "changed";
    case RecStatus::conflict: return "conflict";
    }
    return "?";
}

// The reverse of status_name for its four names; any other text reads as done.
RecStatus status_from(const std::string& s) {
    if (s == "failed") return RecStatus::failed;
    if (s == "changed") return RecStatus::changed;
    if (s == "conflict") return RecStatus::conflict;
    return RecStatus::done;
}

namespace {

// A file URI of `path` (RFC 3986: '%', '?' and '#' escaped) with `query`.
std::string file_uri(const std::string& path, const char* query) {
    // "/data/a?b" with "mode=ro" becomes "file:/data/a%3Fb?mode=ro". '%' is escaped as well, or a
    // path holding "%41" would be opened as one holding "A".
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + query;
}

std::string folder_of(const std::string& path) {
    // "/data/x.db" gives "/data", "/x.db" gives "/" and "x.db" gives ".", so the result can be
    // tested as a folder in each case.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool present(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
bool writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// The size of `path`, -1 when it is missing.
int64_t size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string newer_than_ours(int64_t version) {
    return "schema version " + std::to_string(version) + " is newer than this program's (" +
           std::to_string(kSchemaVersion) + "): written by a newer keldro-batch";
}

}  // namespace

// SQLite gives a handle even for most failed opens, which carries the message and must still be
// closed. NOMUTEX leaves out SQLite's own locking, so one connection must not be used by two
// threads at once. The busy handler keeps `this`, so the object must stay where it is while the
// connection is open.
void Db::open(const std::string& name, int flags) {
    if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw DbError("Cannot open " + path_ + ": " + why);
    }
    // Another run on the same file is waited for, not failed against.
    sqlite3_busy_handler(db_, &Db::busy, this);
}

// The constructor's opening steps run through here: ~Db is not called when a constructor throws,
// so the handle has to be closed before the error goes on. The path is put in front only where the
// message does not start with it, as those from error_of may.
void Db::close_on_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        close();
        const std::string what = e.what();
        throw DbError(what.rfind(path_ + ": ", 0) == 0 ? what : path_ + ": " + what);
    }
}

int64_t Db::user_version() {
    Stmt v(db_, "PRAGMA user_version");
    return v.step() ? v.i64(0) : -1;
}

// Mode::read takes the writing way when both the folder and the file can be written, which also
// brings an older schema up to date. A missing file counts as not writable, so reading goes to
// open_read_only and does not create it.
Db::Db(const std::string& path, Mode mode) : path_(path) {
    if (mode == Mode::copy)
        open_copy();
    else if (mode == Mode::read_only || (mode == Mode::read && !(writable(folder_of(path)) && writable(path))))
        open_read_only();
    else
        open_for_writing();
}

void Db::open_copy() {
    // Opening the source this way also checks its schema version before anything is copied. It is
    // closed at the end of this function, and the copy in memory no longer depends on the file.
    Db source(path_, Mode::read_only);
    open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    close_on_error([&] {
        sqlite3_backup* b = sqlite3_backup_init(db_, "main", source.handle(), "main");
        int rc = b ? sqlite3_backup_step(b, -1) : sqlite3_errcode(db_);
        // The backup must be finished whether or not its step succeeded. An error from finishing
        // replaces the result only when the step had reported success, so that the first failure
        // is the one that counts.
        if (b && sqlite3_backup_finish(b) != SQLITE_OK && rc == SQLITE_DONE) rc = sqlite3_errcode(db_);
        if (rc != SQLITE_DONE) throw DbError(std::string("cannot copy it: ") + sqlite3_errmsg(db_));
        // Foreign key checking belongs to the connection and is not part of the copied pages.
        exec("PRAGMA foreign_keys=ON");
    });
}

void Db::open_for_writing() {
    open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    close_on_error([&] {
        // Nothing is written into a file of a newer program, nor into a
        // damaged one: a page broken in an index that no query of the run
        // reads would go unnoticed else.
        const int64_t version = user_version();
        if (version > kSchemaVersion) throw DbError(newer_than_ours(version));
        // The check gives the single row "ok", or at most three rows of damage, which are joined
        // into one message. It comes before the change to WAL mode because that change already
        // writes into the file.
        Stmt check(db_, "PRAGMA quick_check(3)");
        std::string damage;
        while (check.step())
            if (check.text(0) != "ok") damage += (damage.empty() ? "" : "; ") + check.text(0);
        if (!damage.empty()) throw DbError("the database is damaged (" + damage + ")");
        // WAL mode is recorded in the file; the other two settings hold for this connection only
        // and are set at each opening.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=FULL");
        exec("PRAGMA foreign_keys=ON");
        if (version < kSchemaVersion) migrate();
    });
}

// Each step in a transaction of its own, its version read again inside it:
// another run may have brought the file up meanwhile. A new file gets every
// step in one transaction, so that no run beside this one (a shard run
// reading the other shards' databases) ever sees it half made.
void Db::migrate() {
    // Must run inside a transaction, so that the version read and the step belong together. On a
    // file at version 3 the steps up to 3 are passed over and step 4 is run. The steps must come
    // in rising order, since one placed after a higher version would be skipped.
    const auto apply = [&](const SchemaStep& step) {
        const int64_t version = user_version();
        if (version > kSchemaVersion) throw DbError(newer_than_ours(version));
        if (version < step.version) {
            exec(step.sql);
            exec(("PRAGMA user_version=" + std::to_string(step.version)).c_str());
        }
    };
    begin();
    bool fresh = false;
    try {
        // SQLite reports 0 where no version was ever set. On a file that has one, this first
        // transaction changes nothing, and the steps follow one by one below.
        fresh = user_version() == 0;
        if (fresh)
            for (const SchemaStep& step : schema_steps()) apply(step);
        commit();
    } catch (...) {
        rollback();
        throw;
    }
    if (fresh) return;
    for (const SchemaStep& step : schema_steps()) {
        begin();
        try {
            apply(step);
            commit();
        } catch (...) {
            rollback();
            throw;
        }
    }
}

void Db::open_read_only() {
    const std::string folder = folder_of(path_);
    const std::string wal = path_ + "-wal";
    // Looked up before opening, because the connection itself may create the -wal file, and only
    // side files that were not there before may be tidied away.
    const bool had_wal = present(wal);
    open(file_uri(path_, "mode=ro"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    // A reader makes SQLite's side files (the -wal and its shared-memory
    // index) where none were; they are removed again on close.
    tidy_ = !had_wal && writable(folder);
    close_on_error([&] {
        int64_t version = -1;
        try {
            version = user_version();
        } catch (const DbError& e) {
            // With a writable folder the side files could have been made, so the error has another
            // cause and goes on unchanged.
            if (writable(folder)) throw;
            // SQLite cannot make the shared-memory index beside the file.
            // Without a -wal the file holds every commit, and it is read as
            // immutable; a -wal holds commits that only an index could show.
            if (had_wal || present(wal))
                throw DbError(std::string(e.what()) + "; its -wal file holds changes that cannot be read without "
                              "writing into " + folder + ": a writing command (keldro-batch index " + folder +
                              ") run by a user who may write there brings them into the database");
            // open() writes a new handle into db_, so the first one is closed before. If the
            // second open fails, db_ is null and closing it once more does nothing.
            sqlite3_close(db_);
            db_ = nullptr;
            open(file_uri(path_, "mode=ro&immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
            version = user_version();
        }
        // Nothing can be migrated through this connection, so only a file of exactly this schema
        // version is accepted; a newer, an empty and an older one each get a message of their own.
        if (version > kSchemaVersion) throw DbError(newer_than_ours(version));
        if (version == 0) throw DbError("holds no campaign database (schema version 0)");
        if (version < kSchemaVersion)
            throw DbError("schema version " + std::to_string(version) + ", older than this program's (" +
                          std::to_string(kSchemaVersion) + "): a writing command brings it up to date "
                          "(keldro-batch index " + folder + ")");
    });
}

Db::~Db() { close(); }

// May be called more than once: closing a null handle does nothing, and tidy_ is cleared at the
// first call, so the side files are dealt with a single time.
void Db::close() {
    sqlite3_close(db_);
    db_ = nullptr;
    if (!tidy_) return;
    tidy_ = false;
    // The side files this reader made, unless another connection wrote into
    // the -wal since: SQLite removes them when its last connection that may
    // write closes, and this one writes nothing.
    if (size_of(path_ + "-wal") != 0 || !writable(path_)) return;
    // A second connection that may write reads one table, which makes it join the WAL; if it is
    // the last one to close, SQLite removes the side files. query_only keeps its statements from
    // changing the database.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_exec(db, "PRAGMA query_only=1; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

// Gives -1 when the file cannot be opened or its version cannot be read. Unlike the Db constructor
// it creates nothing, migrates nothing and accepts any version. The statement and the handle are
// released on the failing ways too, where they may be null.
int64_t Db::version_of(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return version;
}

namespace {

// One flag for all connections of the process, read by Db::busy. It must live as long as a
// connection may wait; null means that no stop signal is looked at.
const std::atomic<int>* g_wait_stop = nullptr;
constexpr int kWaitStepMs = 10;
constexpr int kWaitLimitMs = 600000;

}  // namespace

void set_wait_stop(const std::atomic<int>* stop) { g_wait_stop = stop; }

// SQLite's busy handler: another process holds the file's write lock. The
// wait is told once, ends with a stop signal and after ten minutes.
int Db::busy(void* self, int count) {
    Db* db = static_cast<Db*>(self);
    // Returning 0 ends the wait: the waiting statement then fails as busy and throws a DbError,
    // which a command can tell from other errors by looking at the same stop flag.
    if (g_wait_stop && g_wait_stop->load() != 0) return 0;
    if (count == 0 && !db->told_wait_) {
        db->told_wait_ = true;
        std::printf("Waiting for another process that is writing %s\n", db->path_.c_str());
        std::fflush(stdout);
    }
    // `count` is the number of earlier calls for the same lock, so 600000 / 10 = 60000 sleeps of
    // ten milliseconds make up the limit.
    if (count >= kWaitLimitMs / kWaitStepMs) return 0;
    ::usleep(kWaitStepMs * 1000);
    return 1;
}

// Runs all statements in `sql`, which lets a schema step hold several. The message is allocated by
// SQLite and must be freed by it; where there is none, the connection's last error is used.
void Db::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string why = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw DbError(error_of(db_, why));
    }
}

// The result is ignored: this runs while another error is being passed on, and SQLite may already
// have rolled back by itself.
void Db::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

// Leaves the database as one file without side files: the log is copied in and cut to nothing, WAL
// mode is left, then the connection is closed. The inner blocks end each statement before the next
// step, because sqlite3_close refuses a connection with statements still open. On an error db_
// stays set, for close() to deal with.
void Db::close_whole() {
    {
        // A checkpoint that could not copy every page (another reader, which
        // no private file has) says so in its first column.
        Stmt c(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (!c.step() || c.i64(0) != 0) throw DbError(error_of(db_, "its write-ahead log could not be checkpointed"));
    }
    {
        Stmt m(db_, "PRAGMA journal_mode=DELETE");
        if (!m.step() || m.text(0) != "delete") throw DbError(error_of(db_, "it could not leave WAL mode"));
    }
    const int r = sqlite3_close(db_);
    if (r != SQLITE_OK) throw DbError(path_ + ": cannot close it: " + sqlite3_errstr(r));
    db_ = nullptr;
}

std::vector<RecRow> Db::recordings() {
    std::vector<RecRow> out;
    each_recording([&](const RecRow& r) { out.push_back(r); });
    return out;
}

// The row handed to `f` lives only during the call, so `f` must copy what it keeps, as
// recordings() does. Going row by row avoids holding the whole table in memory.
void Db::each_recording(const std::function<void(const RecRow&)>& f) {
    Stmt s(db_, (std::string("SELECT ") + kRecordingColumns + " FROM recordings ORDER BY id").c_str());
    while (s.step()) f(rec_from(s));
}

// A name counts as output when a line in that folder uses it as its sample file, or when it is a
// recording's stem with .wfdisk or .mseed. With the stem "r1", "r1.mseed" is output even though no
// line need name it.
bool Db::is_output(const std::string& outdir, const std::string& name) {
    Stmt s(db_,
           "SELECT 1 FROM wfdisc WHERE dir=?1 AND dfile=?2 UNION ALL SELECT 1 FROM recordings WHERE outdir=?1"
           " AND (stem || '.wfdisk'=?2 OR stem || '.mseed'=?2) LIMIT 1");
    s.bind(1, outdir).bind(2, name);
    return s.step();
}

// Without a stations_time entry the list is empty, so that channels are not reported for having
// chanid -1 when no time of a station table is known.
std::vector<std::string> Db::uncalibrated_channels() {
    std::vector<std::string> out;
    if (meta("stations_time", -1) < 0) return out;
    Stmt s(db_, "SELECT DISTINCT sta || ' ' || chan FROM wfdisc WHERE chanid = -1 ORDER BY 1");
    while (s.step()) out.push_back(s.text(0));
    return out;
}

std::set<std::string> Db::held_types() {
    Stmt s(db_, "SELECT DISTINCT type FROM recordings WHERE status IN ('done', 'changed')");
    std::set<std::string> out;
    while (s.step()) out.insert(s.text(0));
    return out;
}

bool Db::find(const std::string& source, RecRow& row) {
    Stmt s(db_, (std::string("SELECT ") + kRecordingColumns + " FROM recordings WHERE source=?1").c_str());
    s.bind(1, source);
    if (!s.step()) return false;
    row = rec_from(s);
    return true;
}

// Writes the row by id when it has one and by source otherwise. A source already in the table
// keeps its id and gets the new values. Afterwards r.id is the id of the stored row, which callers
// need for the tables that refer to it.
void Db::put(RecRow& r) {
    std::string warnings;
    for (const std::string& w : r.warnings) warnings += (warnings.empty() ? "" : "\n") + w;
    // The row's values as ?1 to ?17, in the column order of both statements.
    const auto bind_row = [&](Stmt& s) {
        s.bind(1, r.source).bind(2, r.rel).bind(3, r.outdir).bind(4, r.stem).bind(5, r.size).bind(6, r.mtime_ns);
        s.bind(7, r.xxh3).bind(8, std::string(status_name(r.status))).bind(9, r.message).bind(10, r.type);
        s.bind(11, r.converted_at).bind(12, r.seconds).bind(13, r.formats).bind(14, warnings).bind(15, r.options);
        s.bind(16, r.missing_samples).bind(17, r.missing_seconds);
    };
    if (r.id > 0) {
        // A known row keeps its id even when its source changes (a moved
        // recording).
        Stmt u(db_,
               "UPDATE recordings SET source=?1, rel=?2, outdir=?3, stem=?4, size=?5, mtime_ns=?6, xxh3=?7,"
               " status=?8, message=?9, type=?10, converted_at=?11, seconds=?12, formats=?13, warnings=?14,"
               " options=?15, missing_samples=?16, missing_seconds=?17 WHERE id=?18");
        bind_row(u);
        u.bind(18, r.id).run();
        // No row changed means that the id is no longer in the table; the recording is then
        // inserted below, and r.id is replaced by the id returned.
        if (sqlite3_changes(db_) > 0) return;
    }
    Stmt s(db_,
           "INSERT INTO recordings(source, rel, outdir, stem, size, mtime_ns, xxh3, status, message, type,"
           " converted_at, seconds, formats, warnings, options, missing_samples, missing_seconds)"
           " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)"
           " ON CONFLICT(source) DO UPDATE SET rel=?2, outdir=?3, stem=?4, size=?5, mtime_ns=?6, xxh3=?7,"
           " status=?8, message=?9, type=?10, converted_at=?11, seconds=?12, formats=?13, warnings=?14,"
           " options=?15, missing_samples=?16, missing_seconds=?17 RETURNING id");
    bind_row(s);
    // RETURNING gives the id for an inserted and for an updated row alike. run() then takes the
    // statement to its end.
    if (s.step()) r.id = s.i64(0);
    s.run();
}

// The rows that carry the recording's id go first and its own row last, an order that also holds
// where foreign keys bind them. Placements are not touched here; forget_recordings drops them
// before calling this.
void Db::remove_recording(int64_t id) {
    Stmt(db_, "DELETE FROM block_stamps WHERE recording=?1").bind(1, id).run();
    Stmt(db_, "DELETE FROM block_positions WHERE recording=?1").bind(1, id).run();
    Stmt(db_, "DELETE FROM clock_inputs WHERE recording=?1").bind(1, id).run();
    Stmt(db_, "DELETE FROM wfdisc WHERE recording=?1").bind(1, id).run();
    Stmt(db_, "DELETE FROM recordings WHERE id=?1").bind(1, id).run();
}

std::vector<WfRow> Db::lines_of(int64_t recording) {
    std::string sql = std::string("SELECT ") + kLineColumns + " FROM wfdisc WHERE recording=?1 ORDER BY pos";
    Stmt s(db_, sql.c_str());
    s.bind(1, recording);
    std::vector<WfRow> out;
    while (s.step()) out.push_back(line_from(s));
    return out;
}

// The order is the one in which assign_wfids numbers new lines. `f` gets a temporary row and must
// copy what it keeps.
void Db::each_line_in_order(const std::function<void(const WfRow&)>& f) {
    std::string sql = std::string("SELECT ") + kLineColumns + " FROM wfdisc ORDER BY sta, chan, time, dir, dfile";
    Stmt s(db_, sql.c_str());
    while (s.step()) f(line_from(s));
}

int64_t Db::line_count() {
    Stmt s(db_, "SELECT count(*) FROM wfdisc");
    return s.step() ? s.i64(0) : 0;
}

int64_t Db::line_changes() { return meta("line_changes", 0); }


// Takes the shortest decimal text that gives the same float and reads it as a double. A plain cast
// of 0.1f gives 0.10000000149011612, while this gives 0.1. If the text cannot be made, the cast
// value is returned.
double decimal_calib(float calib) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, calib);
    double v = static_cast<double>(calib);
    if (ec == std::errc()) std::from_chars(buf, end, v);
    return v;
}

// Replaces a recording's lines but keeps the wfid of a line whose channel, sample file and offset
// are unchanged, so that converting again does not renumber it. Other lines are stored without a
// wfid until assign_wfids runs. The old lines are read before restore_lines deletes them. `calibs`
// may be shorter than `lines`; the rest take their value from decimal_calib.
void Db::put_lines(int64_t recording, const std::vector<wfdisc>& lines, const std::vector<double>& calibs) {
    std::vector<WfRow> rows;
    for (const WfRow& old : lines_of(recording)) rows.push_back(old);
    std::vector<WfRow> fresh;
    for (size_t pos = 0; pos < lines.size(); ++pos) {
        WfRow r;
        r.recording = recording;
        r.pos = static_cast<int>(pos);
        r.w = lines[pos];
        r.calib = pos < calibs.size() ? calibs[pos] : decimal_calib(lines[pos].calib);
        // The old line of the same channel and place in the same sample file.
        const auto old = std::find_if(rows.begin(), rows.end(), [&](const WfRow& o) {
            return o.has_wfid && std::strcmp(o.w.chan, r.w.chan) == 0 && std::strcmp(o.w.dfile, r.w.dfile) == 0 &&
                   o.w.foff == r.w.foff;
        });
        r.has_wfid = old != rows.end();
        r.w.wfid = r.has_wfid ? old->w.wfid : -1;
        fresh.push_back(r);
    }
    restore_lines(recording, fresh);
}

// The lines are numbered from 0 in the order given; the pos and recording held in the rows are not
// used. An empty list just removes the recording's lines.
void Db::restore_lines(int64_t recording, const std::vector<WfRow>& lines) {
    Stmt(db_, "DELETE FROM wfdisc WHERE recording=?1").bind(1, recording).run();
    // wfid is the sixth column but is bound as ?22, which leaves the other columns numbered 1 to
    // 21 in a row and lets the NULL case be handled apart.
    std::string sql = std::string("INSERT INTO wfdisc(") + kLineColumns +
                      ") VALUES(?1,?2,?3,?4,?5,?22,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21)";
    Stmt s(db_, sql.c_str());
    int pos = 0;
    for (const WfRow& row : lines) {
        const wfdisc& w = row.w;
        if (row.has_wfid)
            s.bind(22, static_cast<int64_t>(w.wfid));
        else
            s.bind_null(22);
        s.bind(1, recording).bind(2, static_cast<int64_t>(pos++)).bind(3, std::string(w.sta));
        s.bind(4, std::string(w.chan)).bind(5, w.time).bind(6, static_cast<int64_t>(w.chanid));
        s.bind(7, static_cast<int64_t>(w.jdate)).bind(8, w.endtime).bind(9, static_cast<int64_t>(w.nsamp));
        s.bind(10, static_cast<double>(w.smprate)).bind(11, row.calib);
        s.bind(12, static_cast<double>(w.calper)).bind(13, std::string(w.instype));
        s.bind(14, std::string(1, w.segtype)).bind(15, std::string(w.datatype)).bind(16, std::string(1, w.clip));
        s.bind(17, std::string(w.dir)).bind(18, std::string(w.dfile)).bind(19, static_cast<int64_t>(w.foff));
        s.bind(20, static_cast<int64_t>(w.commid)).bind(21, std::string(w.lddate));
        s.run();
        s.reset();
    }
}

// Changes only the four calibration columns and leaves the line's wfid, times and file alone.
// `calib` is passed beside `w` because the float in `w` may hold fewer digits.
void Db::set_calibration(int64_t recording, int pos, const wfdisc& w, double calib) {
    Stmt s(db_, "UPDATE wfdisc SET chanid=?1, calib=?2, calper=?3, instype=?4 WHERE recording=?5 AND pos=?6");
    s.bind(1, static_cast<int64_t>(w.chanid)).bind(2, calib).bind(3, static_cast<double>(w.calper));
    s.bind(4, std::string(w.instype)).bind(5, recording).bind(6, static_cast<int64_t>(pos));
    s.run();
}

std::vector<Db::PlacementEntry> Db::placements() {
    Stmt s(db_,
           "SELECT p.recording, p.staging, p.obsolete, r.source, r.outdir, r.stem FROM placements p"
           " JOIN recordings r ON r.id = p.recording ORDER BY p.recording");
    std::vector<PlacementEntry> out;
    while (s.step()) out.push_back({s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
    return out;
}

void Db::put_placement(int64_t recording, const std::string& staging, const std::string& obsolete) {
    Stmt(db_, "INSERT OR REPLACE INTO placements(recording, staging, obsolete) VALUES(?1, ?2, ?3)")
        .bind(1, recording)
        .bind(2, staging)
        .bind(3, obsolete)
        .run();
}

void Db::set_placement_staging(int64_t recording, const std::string& staging) {
    Stmt(db_, "UPDATE placements SET staging=?2 WHERE recording=?1").bind(1, recording).bind(2, staging).run();
}

// A relocation goes together with the placement, so that none is left for a recording that has no
// placement any more.
void Db::drop_placement(int64_t recording) {
    Stmt(db_, "DELETE FROM placements WHERE recording=?1").bind(1, recording).run();
    Stmt(db_, "DELETE FROM relocations WHERE recording=?1").bind(1, recording).run();
}

void Db::put_relocation(int64_t recording, const std::string& from_outdir, const std::string& files) {
    Stmt(db_, "INSERT OR REPLACE INTO relocations(recording, from_outdir, files) VALUES(?1, ?2, ?3)")
        .bind(1, recording)
        .bind(2, from_outdir)
        .bind(3, files)
        .run();
}

bool Db::relocation(int64_t recording, std::string& from_outdir, std::string& files) {
    Stmt s(db_, "SELECT from_outdir, files FROM relocations WHERE recording=?1");
    s.bind(1, recording);
    if (!s.step()) return false;
    from_outdir = s.text(0);
    files = s.text(1);
    return true;
}

// The folder is set for all lines of the recording, then the file names pair by pair. The pairs
// act one after the other, so no new name may be a later pair's old name: after a to b and then b
// to c, the lines of a would stand at c.
void Db::move_lines(int64_t recording, const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& dfiles) {
    Stmt(db_, "UPDATE wfdisc SET dir=?2 WHERE recording=?1").bind(1, recording).bind(2, dir).run();
    Stmt s(db_, "UPDATE wfdisc SET dfile=?3 WHERE recording=?1 AND dfile=?2");
    for (const auto& [from, to] : dfiles) {
        if (from == to) continue;
        s.bind(1, recording).bind(2, from).bind(3, to).run();
        s.reset();
    }
}

std::vector<DupRow> Db::duplicates() {
    Stmt s(db_, "SELECT source, rel, size, mtime_ns, xxh3, original FROM duplicates ORDER BY source");
    std::vector<DupRow> out;
    while (s.step()) out.push_back({s.text(0), s.text(1), s.i64(2), s.i64(3), s.text(4), s.i64(5)});
    return out;
}

void Db::put_duplicate(const DupRow& d) {
    Stmt(db_,
         "INSERT OR REPLACE INTO duplicates(source, rel, size, mtime_ns, xxh3, original) VALUES(?1,?2,?3,?4,?5,?6)")
        .bind(1, d.source)
        .bind(2, d.rel)
        .bind(3, d.size)
        .bind(4, d.mtime_ns)
        .bind(5, d.xxh3)
        .bind(6, d.original)
        .run();
}

void Db::remove_duplicate(const std::string& source) {
    Stmt(db_, "DELETE FROM duplicates WHERE source=?1").bind(1, source).run();
}

// Numbers the lines without a wfid in order of station, channel and time, and returns how many
// there were. With next_wfid at 41 and three such lines, they get 41, 42 and 43, and 44 is stored
// for the next call.
int Db::assign_wfids() {
    Stmt next(db_, "SELECT value FROM meta WHERE key='next_wfid'");
    int64_t id = next.step() ? next.i64(0) : 1;
    Stmt todo(db_, "SELECT recording, pos FROM wfdisc WHERE wfid IS NULL ORDER BY sta, chan, time, dir, dfile");
    // The keys are collected first, because the updates below change the very column this query
    // selects by.
    std::vector<std::pair<int64_t, int64_t>> keys;
    while (todo.step()) keys.emplace_back(todo.i64(0), todo.i64(1));
    Stmt set(db_, "UPDATE wfdisc SET wfid=?1 WHERE recording=?2 AND pos=?3");
    for (const auto& [rec, pos] : keys) {
        set.bind(1, id++).bind(2, rec).bind(3, pos);
        set.run();
        set.reset();
    }
    // Nothing is written when nothing is new, so that a run with nothing to
    // do leaves the file as it was.
    if (!keys.empty()) Stmt(db_, "UPDATE meta SET value=?1 WHERE key='next_wfid'").bind(1, id).run();
    return static_cast<int>(keys.size());
}

// May write: the first call on a database without an identity makes one, and the second pass then
// finds it in the table.
std::string Db::uuid() {
    Stmt s(db_, "SELECT value FROM meta WHERE key='uuid'");
    if (s.step()) return std::to_string(s.i64(0));
    renew_uuid();
    return uuid();
}

void Db::renew_uuid() {
    std::random_device rd;
    // Two draws of 32 bits make 64; the mask clears the top bit, so the value fits SQLite's signed
    // integer and is never written with a minus sign.
    const uint64_t bits = (static_cast<uint64_t>(rd()) << 32 | rd()) & 0x7fffffffffffffffULL;
    Stmt(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES('uuid', ?1)").bind(1, static_cast<int64_t>(bits)).run();
}

bool Db::merged(const std::string& uuid) {
    Stmt s(db_, "SELECT 1 FROM merged_shards WHERE uuid=?1");
    s.bind(1, uuid);
    return s.step();
}

void Db::put_merged(const std::string& uuid, const std::string& name) {
    Stmt(db_, "INSERT OR REPLACE INTO merged_shards(uuid, name, merged_at) VALUES(?1, ?2, ?3)")
        .bind(1, uuid)
        .bind(2, name)
        .bind(3, utc_now())
        .run();
}

void Db::each_placement(const std::function<void(const std::string&, const std::string&)>& f) {
    Stmt s(db_, "SELECT r.source, p.staging FROM placements p JOIN recordings r ON r.id = p.recording ORDER BY r.source");
    while (s.step()) f(s.text(0), s.text(1));
}

// `missing` comes back only when the key has no row, so callers choose a value that tells absence
// apart, such as -1 for stations_time.
int64_t Db::meta(const std::string& key, int64_t missing) {
    Stmt s(db_, "SELECT value FROM meta WHERE key=?1");
    s.bind(1, key);
    return s.step() ? s.i64(0) : missing;
}

void Db::set_meta(const std::string& key, int64_t value) {
    Stmt(db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)").bind(1, key).bind(2, value).run();
}

std::string utc_now() { return utc_text(static_cast<int64_t>(std::time(nullptr))); }

// Seconds since 1970 as UTC text of whole seconds: 86400 gives "1970-01-02T00:00:00Z". The fixed
// width makes such texts sort by time for years of four digits.
std::string utc_text(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Forgetting recordings (keldro-batch forget).

std::vector<RecRow> Db::recordings_at(const std::string& path) {
    // A prefix compared as text: LIKE and GLOB would take characters of the
    // path for wildcards.
    const std::string below = path == "/" ? path : path + "/";
    // For "/data/a" this finds that source itself and "/data/a/x", but not "/data/ab", because the
    // compared prefix ends in a slash. The root already ends in one and gets no second.
    Stmt s(db_, (std::string("SELECT ") + kRecordingColumns +
                 " FROM recordings WHERE source=?1 OR substr(source, 1, length(?2))=?2 ORDER BY id")
                    .c_str());
    s.bind(1, path).bind(2, below);
    std::vector<RecRow> out;
    while (s.step()) out.push_back(rec_from(s));
    return out;
}

// The lines are counted before remove_recording deletes them, and the sum is returned. An id that
// is not in the table adds 0, and one given twice is counted once, its lines being gone by then.
int64_t Db::forget_recordings(const std::vector<int64_t>& ids) {
    Stmt count(db_, "SELECT count(*) FROM wfdisc WHERE recording=?1");
    int64_t lines = 0;
    for (int64_t id : ids) {
        count.bind(1, id);
        if (count.step()) lines += count.i64(0);
        count.reset();
        drop_placement(id);
        remove_recording(id);
    }
    return lines;
}

std::vector<std::string> Db::removals() {
    Stmt s(db_, "SELECT path FROM removals ORDER BY path");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
}

void Db::put_removal(const std::string& path) {
    Stmt(db_, "INSERT OR IGNORE INTO removals(path) VALUES(?1)").bind(1, path).run();
}

void Db::drop_removal(const std::string& path) {
    Stmt(db_, "DELETE FROM removals WHERE path=?1").bind(1, path).run();
}

// After a move from a to b the table holds b with a. A move from b to c finds that row and stores
// c with a, and the row of b is deleted below, so one row remains for the file.
void Db::put_move(const std::string& source, const std::string& from) {
    // A row moved twice keeps the path it had first.
    Stmt(db_,
         "INSERT OR REPLACE INTO moves(source, moved_from)"
         " VALUES(?1, coalesce((SELECT moved_from FROM moves WHERE source=?2), ?2))")
        .bind(1, source)
        .bind(2, from)
        .run();
    Stmt(db_, "DELETE FROM moves WHERE source=?1").bind(1, from).run();
}

std::vector<std::pair<std::string, std::string>> Db::moves() {
    Stmt s(db_, "SELECT source, moved_from FROM moves ORDER BY source");
    std::vector<std::pair<std::string, std::string>> out;
    while (s.step()) out.emplace_back(s.text(0), s.text(1));
    return out;
}

// Recordings that failed or are in conflict do not count as holding an output name. When several
// match, the one with the lowest id is given; `row` is unchanged when none does.
bool Db::holder(const std::string& outdir, const std::string& stem, RecRow& row) {
    Stmt s(db_, (std::string("SELECT ") + kRecordingColumns +
                 " FROM recordings WHERE outdir=?1 AND stem=?2 AND status IN ('done', 'changed') ORDER BY id LIMIT 1")
                    .c_str());
    s.bind(1, outdir).bind(2, stem);
    if (!s.step()) return false;
    row = rec_from(s);
    return true;
}

// ---- SDS exports ----

std::vector<SdsExportRow> sds_exports(Db& db, const std::string& sdsroot) {
    Stmt s(db.handle(),
           "SELECT recording, xxh3, converted_at, network, location, record_length, days, exported_at, corrected,"
           " correction FROM sds_exports WHERE sdsroot=?1 ORDER BY recording");
    s.bind(1, sdsroot);
    std::vector<SdsExportRow> out;
    while (s.step()) {
        // The days are one column of JSON text, an array of strings, as put_sds_export writes it;
        // the two must keep the same form.
        const auto days = nlohmann::json::parse(s.text(6)).get<std::vector<std::string>>();
        out.push_back(SdsExportRow{sdsroot, s.i64(0), s.text(1), s.text(2), s.text(3), s.text(4), s.i64(5), days,
                                   s.text(7), s.i64(8) != 0, s.text(9)});
    }
    return out;
}

void put_sds_export(Db& db, const SdsExportRow& r) {
    Stmt s(db.handle(),
           "INSERT OR REPLACE INTO sds_exports(sdsroot, recording, xxh3, converted_at, network, location,"
           " record_length, days, exported_at, corrected, correction) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    s.bind(1, r.sdsroot).bind(2, r.recording).bind(3, r.xxh3).bind(4, r.converted_at).bind(5, r.network);
    s.bind(6, r.location).bind(7, r.record_length).bind(8, nlohmann::json(r.days).dump()).bind(9, r.exported_at);
    // The braces pick the integer overload of bind: a plain int converts equally well to int64_t
    // and to double, and the call would be ambiguous.
    s.bind(10, int64_t{r.corrected ? 1 : 0}).bind(11, r.correction);
    s.run();
}

void remove_sds_export(Db& db, const std::string& sdsroot, int64_t recording) {
    Stmt(db.handle(), "DELETE FROM sds_exports WHERE sdsroot=?1 AND recording=?2")
        .bind(1, sdsroot)
        .bind(2, recording)
        .run();
}

// ---- Coverage ----

std::vector<CoverageLine> coverage_lines(Db& db, double t0, double t1) {
    // A line's end is taken as one sample interval after its last sample: 3000 samples at 100 a
    // second from time 10 cover 10 to 40. Lines that only touch t0 or t1 are included. A rate that
    // is not positive gives no usable end, and such lines are left out.
    Stmt s(db.handle(),
           "SELECT sta, chan, pos, time, time + nsamp / smprate, recording FROM wfdisc"
           " WHERE time <= ?2 AND time + nsamp / smprate >= ?1 AND smprate > 0 ORDER BY sta, chan, time");
    s.bind(1, t0).bind(2, t1);
    std::vector<CoverageLine> out;
    while (s.step()) {
        out.push_back(CoverageLine{s.text(0), s.text(1), static_cast<int>(s.i64(2)), s.real(3), s.real(4), s.i64(5)});
    }
    return out;
}

std::vector<CoverageRecording> coverage_recordings(Db& db) {
    // A recording without lines is still listed, with false in the last field; a join with wfdisc
    // would have lost it or repeated the others.
    Stmt s(db.handle(),
           "SELECT id, source, status, EXISTS(SELECT 1 FROM wfdisc WHERE wfdisc.recording = recordings.id)"
           " FROM recordings ORDER BY id");
    std::vector<CoverageRecording> out;
    while (s.step()) out.push_back(CoverageRecording{s.i64(0), s.text(1), status_from(s.text(2)), s.i64(3) != 0});
    return out;
}

// ---- SEED codes ----

void put_seed_codes(Db& db, const std::vector<SeedCodesRow>& rows) {
    // The given rows replace the whole table, so an empty list empties it. The caller's
    // transaction is what keeps other connections from seeing it between the deletion and the last
    // insert.
    db.exec("DELETE FROM seed_codes");
    Stmt s(db.handle(),
           "INSERT INTO seed_codes(chanid, sta, chan, ondate, offdate, net, seedsta, loc, seedchan)"
           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    for (const SeedCodesRow& r : rows) {
        s.bind(1, r.chanid).bind(2, r.sta).bind(3, r.chan).bind(4, r.ondate);
        // An epoch without an end is stored as a NULL offdate. seed_codes reads it back as open,
        // with offdate 0, so `open` has to be looked at before offdate.
        if (r.open)
            s.bind_null(5);
        else
            s.bind(5, r.offdate);
        s.bind(6, r.net).bind(7, r.seedsta).bind(8, r.loc).bind(9, r.seedchan);
        s.run();
        s.reset();
    }
}

std::vector<SeedCodesRow> seed_codes(Db& db) {
    std::vector<SeedCodesRow> out;
    Stmt s(db.handle(),
           "SELECT chanid, sta, chan, ondate, offdate, net, seedsta, loc, seedchan FROM seed_codes ORDER BY chanid");
    while (s.step()) {
        SeedCodesRow r;
        r.chanid = s.i64(0);
        r.sta = s.text(1);
        r.chan = s.text(2);
        r.ondate = s.real(3);
        r.open = s.is_null(4);
        r.offdate = r.open ? 0 : s.real(4);
        r.net = s.text(5);
        r.seedsta = s.text(6);
        r.loc = s.text(7);
        r.seedchan = s.text(8);
        out.push_back(std::move(r));
    }
    return out;
}

// ---- Rebuilding a database from the tree ----

DbContents db_contents(const std::string& path) {
    // Looks into a file without the checks of the Db constructor, so it also answers for a newer
    // schema or for a file that is no database. A missing file returns at once with `exists`
    // false.
    DbContents c;
    c.exists = ::access(path.c_str(), F_OK) == 0;
    if (!c.exists) return c;
    // Opened for writing where it can be, so that closing it removes the
    // side files SQLite makes for a reader; nothing is written.
    sqlite3* db = nullptr;
    int r = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A handle is closed after a failed open too. The second attempt, for reading only, serves
    // files this user may not write.
    if (r != SQLITE_OK) {
        sqlite3_close(db);
        db = nullptr;
        r = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (r == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        try {
            Stmt v(db, "PRAGMA user_version");
            c.version = v.step() ? v.i64(0) : -1;
            // At version 0 the tables need not exist, so the counts are not asked for and keep
            // their defaults.
            if (c.version > 0) {
                Stmt s(db,
                       "SELECT (SELECT count(*) FROM recordings), EXISTS(SELECT 1 FROM wfdisc),"
                       " coalesce((SELECT value FROM meta WHERE key='line_changes'), 0),"
                       " coalesce((SELECT value FROM meta WHERE key='rebuilding'), 0)");
                if (s.step()) {
                    c.recordings = s.i64(0);
                    c.lines = s.i64(1) != 0;
                    c.line_changes = s.i64(2);
                    c.rebuilding = s.i64(3) != 0;
                }
            }
        } catch (const DbError&) {
            c.version = -1;  // not a database, or not one of ours
        }
    }
    sqlite3_close(db);
    return c;
}

// Only ever raises the number: with 250 stored, a call with 100 changes nothing. A wfid already
// given out below the stored number is therefore not given again.
void raise_next_wfid(Db& db, int64_t next) {
    Stmt(db.handle(), "UPDATE meta SET value=?1 WHERE key='next_wfid' AND value < ?1").bind(1, next).run();
}

std::vector<std::pair<std::string, std::string>> station_table_order(Db& db) {
    std::vector<std::pair<std::string, std::string>> out;
    Stmt s(db.handle(), "SELECT sta, chan FROM sitechan GROUP BY sta, chan ORDER BY sta, chan");
    while (s.step()) out.emplace_back(s.text(0), s.text(1));
    return out;
}

// ---- Block headers ----

void put_block_health(Db& db, int64_t recording, const BlockHealth& h) {
    // The earlier rows in all three tables go first, so storing a recording's health again
    // replaces it, and parts missing this time leave nothing behind. block_stamps holds three
    // kinds of rows told apart by their note: kNoStamps, kImplausible, and an empty note for a run
    // of stamps.
    Stmt(db.handle(), "DELETE FROM block_stamps WHERE recording=?1").bind(1, recording).run();
    Stmt(db.handle(), "DELETE FROM block_positions WHERE recording=?1").bind(1, recording).run();
    Stmt(db.handle(), "DELETE FROM clock_inputs WHERE recording=?1").bind(1, recording).run();
    if (h.read)
        Stmt(db.handle(), "INSERT INTO clock_inputs(recording, start, rec_len, blocks, stamps) VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, recording).bind(2, h.start).bind(3, int64_t{h.rec_len}).bind(4, h.blocks)
            .bind(5, int64_t{h.no_stamps ? 0 : 1}).run();
    Stmt s(db.handle(),
           "INSERT INTO block_stamps(recording, block, blocks, stamp, implied, diff, note)"
           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (h.no_stamps)
        s.bind(1, recording).bind(2, int64_t{0}).bind(3, h.blocks).bind(4, 0.0).bind(5, 0.0).bind(6, 0.0)
            .bind(7, std::string(kNoStamps)).run();
    // The statement may have run just above and cannot be bound again without this; where it did
    // not run, the reset does nothing.
    s.reset();
    if (h.implausible > 0)
        s.bind(1, recording).bind(2, h.first_implausible).bind(3, h.implausible).bind(4, 0.0).bind(5, 0.0)
            .bind(6, 0.0).bind(7, std::string(kImplausible)).run();
    s.reset();
    for (const StampRun& r : h.runs) {
        // The difference is stored beside the values it comes from, so that stamp_rows can read it
        // directly; block_health_of leaves it out and reads only the stamp and the implied time.
        s.bind(1, recording).bind(2, r.block).bind(3, r.blocks).bind(4, r.stamp).bind(5, r.implied)
            .bind(6, r.diff()).bind(7, std::string()).run();
        s.reset();
    }
    if (h.has_position)
        Stmt(db.handle(), "INSERT INTO block_positions(recording, headers, lat, lon, alt) VALUES(?1, ?2, ?3, ?4, ?5)")
            .bind(1, recording).bind(2, h.position_blocks).bind(3, h.lat).bind(4, h.lon).bind(5, h.alt).run();
}

// Puts together what put_block_health spread over three tables. A missing clock_inputs row leaves
// `read` false and a missing position row leaves has_position false, so a recording never stored
// gives the default health and no error.
BlockHealth block_health_of(Db& db, int64_t recording) {
    BlockHealth h;
    Stmt c(db.handle(), "SELECT start, rec_len, blocks, stamps FROM clock_inputs WHERE recording=?1");
    if (c.bind(1, recording).step()) {
        h.read = true;
        h.start = c.real(0);
        h.rec_len = static_cast<int>(c.i64(1));
        h.blocks = c.i64(2);
    }
    Stmt s(db.handle(),
           "SELECT block, blocks, stamp, implied, note FROM block_stamps WHERE recording=?1 ORDER BY block, note");
    s.bind(1, recording);
    while (s.step()) {
        const std::string note = s.text(4);
        // The note decides which fields a row fills: block and blocks mean a run's place and
        // length when it is empty, but the first implausible block and their number under
        // kImplausible.
        if (note.empty()) {
            h.runs.push_back(StampRun{s.i64(0), s.i64(1), s.real(2), s.real(3)});
        } else if (note == kNoStamps) {
            h.no_stamps = true;
            h.blocks = s.i64(1);
        } else if (note == kImplausible) {
            h.first_implausible = s.i64(0);
            h.implausible = s.i64(1);
        }
    }
    Stmt p(db.handle(), "SELECT headers, lat, lon, alt FROM block_positions WHERE recording=?1");
    if (p.bind(1, recording).step()) {
        h.has_position = true;
        h.position_blocks = p.i64(0);
        h.lat = p.real(1);
        h.lon = p.real(2);
        h.alt = p.real(3);
    }
    return h;
}

// ---- Quality figures ----

void put_quality(Db& db, int64_t recording, const std::vector<LineDay>& days) {
    // The recording's old figures are removed first, so days that no longer occur do not stay, and
    // an empty list clears them all.
    Stmt(db.handle(), "DELETE FROM quality WHERE recording=?1").bind(1, recording).run();
    Stmt s(db.handle(),
           "INSERT INTO quality(recording, pos, day, samples, min, max, sum, sumsq, clipped, flat)"
           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    for (const LineDay& d : days) {
        s.bind(1, recording).bind(2, static_cast<int64_t>(d.pos)).bind(3, d.day).bind(4, d.samples);
        s.bind(5, d.min).bind(6, d.max).bind(7, d.sum).bind(8, d.sumsq).bind(9, d.clipped).bind(10, d.flat);
        s.run();
        s.reset();
    }
}

namespace {

const char kQualityColumns[] = "pos, day, samples, min, max, sum, sumsq, clipped, flat";

// `col` is where the nine quality columns begin: 0 in quality_of, and 7 in quality_lines, whose
// query puts seven columns of the line before them. Their order must match in both queries.
LineDay day_from(const Stmt& s, int col) {
    return LineDay{static_cast<int>(s.i64(col)), s.i64(col + 1), s.i64(col + 2), s.i64(col + 3), s.i64(col + 4),
                   s.i64(col + 5),          s.i64(col + 6), s.i64(col + 7), s.i64(col + 8)};
}

}  // namespace

std::vector<StampRow> stamp_rows(Db& db) {
    std::vector<StampRow> out;
    // The test b.note = '' is 0 for noted rows and 1 for runs, so within a station the notes come
    // first. The station is that of the recording's first line, or empty when it has no lines, and
    // such rows sort to the front.
    Stmt s(db.handle(),
           "SELECT coalesce((SELECT sta FROM wfdisc WHERE wfdisc.recording = b.recording ORDER BY pos LIMIT 1), ''),"
           " r.source, b.block, b.blocks, b.stamp, b.implied, b.diff, b.note"
           " FROM block_stamps b JOIN recordings r ON r.id = b.recording"
           " ORDER BY 1, b.note = '', b.implied, r.source, b.block");
    while (s.step())
        out.push_back(StampRow{s.text(0), s.text(1), s.i64(2), s.i64(3), s.real(4), s.real(5), s.real(6), s.text(7)});
    return out;
}

StampCounts stamp_counts(Db& db) {
    StampCounts c;
    // One pass gives four counts: runs of stamps, recordings having such runs, rows noted
    // kNoStamps and rows noted kImplausible. The second counts a recording with three runs once.
    Stmt s(db.handle(),
           "SELECT count(*) FILTER (WHERE note = ''), count(DISTINCT recording) FILTER (WHERE note = ''),"
           " count(*) FILTER (WHERE note = ?1), count(*) FILTER (WHERE note = ?2) FROM block_stamps");
    s.bind(1, std::string(kNoStamps)).bind(2, std::string(kImplausible));
    if (s.step()) c = {s.i64(0), s.i64(1), s.i64(2), s.i64(3)};
    return c;
}

std::vector<std::pair<std::string, int64_t>> option_counts(Db& db) {
    Stmt s(db.handle(),
           "SELECT options, count(*) FROM recordings WHERE status IN ('done', 'changed') GROUP BY options ORDER BY options");
    std::vector<std::pair<std::string, int64_t>> out;
    while (s.step()) out.emplace_back(s.text(0), s.i64(1));
    return out;
}

std::set<int64_t> recordings_with_stamp_runs(Db& db) {
    Stmt s(db.handle(), "SELECT DISTINCT recording FROM block_stamps WHERE note = ''");
    std::set<int64_t> out;
    while (s.step()) out.insert(s.i64(0));
    return out;
}

// ---- Validation ----

std::vector<SitePosition> site_positions(Db& db) {
    Stmt s(db.handle(), "SELECT sta, ondate, offdate, lat, lon FROM site ORDER BY sta, ondate");
    std::vector<SitePosition> out;
    while (s.step()) out.push_back(SitePosition{s.text(0), s.i64(1), s.i64(2), s.real(3), s.real(4)});
    return out;
}

std::vector<RecordingPosition> recording_positions(Db& db) {
    std::vector<RecordingPosition> out;
    // Grouping folds a recording's lines into one row with its earliest start. A recording that
    // has a position but no lines is dropped by the join.
    Stmt s(db.handle(),
           "SELECT w.sta, r.source, min(w.time), p.lat, p.lon, p.alt FROM block_positions p"
           " JOIN recordings r ON r.id = p.recording JOIN wfdisc w ON w.recording = p.recording"
           " GROUP BY p.recording ORDER BY w.sta, min(w.time), r.source");
    while (s.step())
        out.push_back(RecordingPosition{s.text(0), s.text(1), s.real(2), s.real(3), s.real(4), s.real(5)});
    return out;
}

std::vector<LineSpan> line_spans(Db& db) {
    Stmt s(db.handle(),
           "SELECT w.sta, w.chan, r.source, w.time, w.endtime, w.chanid FROM wfdisc w"
           " JOIN recordings r ON r.id = w.recording ORDER BY w.sta, w.chan, w.time, r.source");
    std::vector<LineSpan> out;
    while (s.step()) out.push_back(LineSpan{s.text(0), s.text(1), s.text(2), s.real(3), s.real(4), s.i64(5)});
    return out;
}

std::vector<LineDay> quality_of(Db& db, int64_t recording) {
    std::vector<LineDay> out;
    Stmt s(db.handle(),
           (std::string("SELECT ") + kQualityColumns + " FROM quality WHERE recording=?1 ORDER BY pos, day").c_str());
    s.bind(1, recording);
    while (s.step()) out.push_back(day_from(s, 0));
    return out;
}

std::vector<QualityLine> quality_lines(Db& db) {
    // One row per line and day (a line without figures once, with a null day).
    const char* sql =
        "SELECT w.sta, w.chan, w.time, w.smprate, w.nsamp, w.recording, w.pos, q.pos, q.day, q.samples,"
        " q.min, q.max, q.sum, q.sumsq, q.clipped, q.flat FROM wfdisc w LEFT JOIN quality q"
        " ON q.recording = w.recording AND q.pos = w.pos"
        " ORDER BY w.sta, w.chan, w.time, w.recording, w.pos, q.day";
    Stmt s(db.handle(), sql);
    std::vector<QualityLine> out;
    int64_t rec = -1, pos = -1;
    while (s.step()) {
        // The query's order puts the days of one line next to each other, so a change of recording
        // or position starts a new line. Comparing only station and channel would merge the
        // separate lines of a channel.
        if (out.empty() || s.i64(5) != rec || s.i64(6) != pos) {
            rec = s.i64(5);
            pos = s.i64(6);
            out.push_back(QualityLine{s.text(0), s.text(1), s.real(2), s.real(3), s.i64(4), {}});
        }
        // The outer join gives a line without figures one row with a null day; the line is kept
        // and its list of days stays empty.
        if (!s.is_null(8)) out.back().days.push_back(day_from(s, 7));
    }
    return out;
}

// ---- Other tables, as text ----

TableText table_text(Db& db, const std::string& name, int64_t limit) {
    TableText out;
    // A table name cannot be bound as a parameter, so it is written as a quoted identifier with
    // inner quotes doubled: a"b becomes "a""b".
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    Stmt count(db.handle(), ("SELECT count(*) FROM " + quoted).c_str());
    out.total = count.step() ? count.i64(0) : 0;
    // A table of recordings' rows shows each one's path first.
    bool of_recordings = false;
    // LIMIT 0 reads no rows; the statement is prepared only for its column names, which decide the
    // form of the real query.
    Stmt head(db.handle(), ("SELECT * FROM " + quoted + " LIMIT 0").c_str());
    for (int c = 0; c < head.columns(); ++c) of_recordings = of_recordings || head.column_name(c) == "recording";
    Stmt s(db.handle(), (of_recordings ? "SELECT r.source AS source, t.* FROM " + quoted +
                                             " t LEFT JOIN recordings r ON r.id = t.recording ORDER BY r.source LIMIT ?1"
                                       : "SELECT * FROM " + quoted + " LIMIT ?1")
                            .c_str());
    // The limit applies to the rows only, while `total` is the count of the whole table, so a
    // caller can tell that rows were left out. NULL values come out as empty text.
    s.bind(1, limit);
    for (int c = 0; c < s.columns(); ++c) out.columns.push_back(s.column_name(c));
    while (s.step()) {
        std::vector<std::string> row;
        for (int c = 0; c < s.columns(); ++c) row.push_back(s.text(c));
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace campaign

// ---- Windows cut out of the campaign ----

namespace campaign {

// Infinite bounds make both time conditions true for any finite time, so this gives the lines of
// the whole campaign.
std::vector<CutLine> cut_lines(Db& db) { return cut_lines(db, -HUGE_VAL, HUGE_VAL); }

std::vector<CutLine> cut_lines(Db& db, double t0, double t1) {
    // Lines that touch the window at either end are included. Only recordings with the status done
    // are used, not those marked changed, and lines without samples or a positive rate are left
    // out. The path is built from the recording's outdir and not from the line's own dir.
    Stmt s(db.handle(),
           "SELECT w.sta, w.chan, w.time, w.smprate, w.calib, w.calper, w.nsamp, w.chanid, w.foff, w.datatype,"
           " r.outdir || '/' || w.dfile, r.id FROM wfdisc w JOIN recordings r ON r.id = w.recording"
           " WHERE r.status = 'done' AND w.nsamp > 0 AND w.smprate > 0 AND w.time <= ? AND w.endtime >= ?"
           " ORDER BY w.sta, w.chan, w.time, r.id, w.pos");
    // The plain question marks count in order of appearance: the first limits the start and takes
    // t1, the second limits the end and takes t0.
    s.bind(1, t1).bind(2, t0);
    std::vector<CutLine> out;
    while (s.step()) {
        out.push_back(CutLine{s.text(0), s.text(1), s.real(2), s.real(3), s.real(4), s.real(5), s.i64(6), s.i64(7),
                              s.i64(8), s.text(9), s.text(10), s.i64(11)});
    }
    return out;
}

std::vector<CutSite> cut_sites(Db& db) {
    // site keeps elev and sitechan edepth in km; the station epoch is the
    // latest that starts on or before the channel's ondate.
    Stmt s(db.handle(),
           "SELECT c.chanid, s.lat, s.lon, s.elev * 1000.0, c.edepth * 1000.0, c.hang, c.vang, s.sta IS NOT NULL"
           " FROM sitechan c LEFT JOIN site s ON s.rowid = (SELECT rowid FROM site WHERE sta = c.sta AND"
           " ondate <= c.ondate AND (offdate = -1 OR offdate >= c.ondate) ORDER BY ondate DESC LIMIT 1)"
           " ORDER BY c.chanid");
    std::vector<CutSite> out;
    while (s.step())
        out.push_back(CutSite{s.i64(0), s.i64(7) != 0, s.real(1), s.real(2), s.real(3), s.real(4), s.real(5), s.real(6)});
    return out;
}

}  // namespace campaign
