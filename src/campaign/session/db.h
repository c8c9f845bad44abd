// The campaign database: one SQLite file per OUTROOT (or per shard) holding a
// row per recording and the wfdisc columns of every line written.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "campaign/session/schema.h"
#include "wfdisc/wfdisc.h"

namespace campaign {

// What the block headers of a recording say, as the database keeps it.
// A run of blocks whose stamps differ from their implied times by the same
// amount, starting where that difference appears or changes.
struct StampRun {
    int64_t block = 0;   // first block (0-based)
    int64_t blocks = 0;  // blocks of the run
    double stamp = 0;    // the first block's stamp, epoch seconds
    double implied = 0;  // its implied time: start + block x iRec_len
    double diff() const { return stamp - implied; }
};

constexpr const char* kNoStamps = "block headers carry no time stamps";
constexpr const char* kImplausible = "block headers without a plausible time stamp";

struct BlockHealth {
    bool read = false;          // the headers were read (the recording has blocks with data)
    bool no_stamps = false;     // later headers hold no plausible dates
    int64_t blocks = 0;         // headers read, the first one included
    int64_t implausible = 0;    // later headers with no plausible date, when there are stamps
    int64_t first_implausible = -1;  // the first of them
    double tolerance = 0;       // half the shortest sample interval
    int rec_len = 0;            // seconds per block
    double start = 0;           // the recording's start (block 0's implied time)
    std::vector<StampRun> runs; // every change of difference after block 0
    bool has_position = false;  // some header held a plausible position
    double lat = 0, lon = 0, alt = 0;  // medians over those headers
    int64_t position_blocks = 0;
};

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
    int columns() const;
    std::string column_name(int col) const;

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
    std::string formats = "css";         // outputs it holds: "css", "mseed" or "css,mseed" (tree.h)
    std::vector<std::string> warnings;  // what its conversion warned of
    std::string options;  // the options that shaped its outputs (convert/options.h), "" when it holds none
    // A recording cut short: the samples its channels lack at the end (all
    // channels together), and the most seconds one of them lacks. Its lines
    // end at the last sample it holds.
    int64_t missing_samples = 0;
    double missing_seconds = 0;
};

// Whether the row's outputs are in the tree (done, or changed since).
inline bool holds(const RecRow& r) { return r.status == RecStatus::done || r.status == RecStatus::changed; }

// A recording whose content is that of a converted one at another path: it
// is listed, not converted.
struct DupRow {
    std::string source, rel;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    std::string xxh3;
    int64_t original = 0;  // the recordings row holding the content
};

// A line of the wfdisc table: the record and the recording it belongs to.
struct WfRow {
    int64_t recording = 0;
    int pos = 0;
    wfdisc w;
    bool has_wfid = false;
    double calib = 0;  // the calib column as stored, w.calib is it as a float
};

// The decimal value a float calib stands for: the shortest decimal number
// that reads back as it (0.35f gives 0.35, not 0.349999994039536).
double decimal_calib(float calib);

class Db {
public:
    enum class Mode {
        // Opens or creates the file, in WAL mode, and brings its schema to
        // kSchemaVersion. A file of a newer version or a damaged one is
        // refused with nothing written.
        write,
        // An existing file, to read: as for writing where it can be written,
        // else as read_only (a folder or mount that cannot be written).
        read,
        // An existing file, strictly read-only and never migrated: a file of
        // another version is refused (an older one with the writing command
        // that brings it up to date). Side files SQLite makes for the reader
        // are removed on close; where none can be made (a folder this process
        // cannot write) a file without a -wal is read as immutable.
        read_only,
        // A copy in memory of an existing file (read as read_only reads it),
        // changed without touching the file: a dry run.
        copy,
    };
    // Opens the file with a busy timeout. Throws DbError.
    explicit Db(const std::string& path, Mode mode = Mode::write);
    // The schema version of an existing file; 0 for one another run is
    // creating right now, -1 when it cannot be read.
    static int64_t version_of(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* handle() { return db_; }
    const std::string& path() const { return path_; }
    void exec(const char* sql);
    void begin() { exec("BEGIN IMMEDIATE"); }
    void commit() { exec("COMMIT"); }
    void rollback();
    // Closes the file complete on its own: the write-ahead log is moved into
    // it and the journal mode set back to DELETE, so that no side file holds
    // any of its content, then the connection is closed. Throws DbError when
    // a step fails; the handle may be used for nothing after.
    void close_whole();

    std::vector<RecRow> recordings();
    // Whether `name` in the mirrored folder `outdir` is an output of a
    // recording of the database.
    bool is_output(const std::string& outdir, const std::string& name);
    // "STA CHAN" of the lines no station table row applied to, once each,
    // when a station table was applied; else none.
    std::vector<std::string> uncalibrated_channels();
    // The sample types of the recordings that hold outputs.
    std::set<std::string> held_types();
    // The row of `source`; false when there is none.
    bool find(const std::string& source, RecRow& row);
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
    // Replaces the lines of a recording. A line keeps the wfid of the line it
    // replaces (same channel, sample file and foff), so that a recording's
    // wfids never change once given; `wfids` of lines read back (restore) are kept as read.
    // A line's calib is `calibs[i]` when given, else decimal_calib of its own.
    void put_lines(int64_t recording, const std::vector<wfdisc>& lines, const std::vector<double>& calibs = {});
    void restore_lines(int64_t recording, const std::vector<WfRow>& lines);
    // Sets the calibration columns of one line.
    void set_calibration(int64_t recording, int pos, const wfdisc& w, double calib);

    // Entries of placements committed and not yet known to be finished: the
    // recording, its staging folder (relative to OUTROOT) and the earlier
    // outputs it makes obsolete (a JSON list).
    struct PlacementEntry {
        int64_t recording;
        std::string staging, obsolete, source, outdir, stem;
    };
    std::vector<PlacementEntry> placements();
    void put_placement(int64_t recording, const std::string& staging, const std::string& obsolete);
    void set_placement_staging(int64_t recording, const std::string& staging);
    // Drops the entry with its relocation, if any.
    void drop_placement(int64_t recording);
    // The renames of a placement that moves a recording's outputs (see
    // relocations in schema.cpp): its earlier folder and the (earlier, new)
    // file names as a JSON list. False when the placement is none of those.
    void put_relocation(int64_t recording, const std::string& from_outdir, const std::string& files);
    bool relocation(int64_t recording, std::string& from_outdir, std::string& files);
    // Gives the lines of a recording the folder `dir` and, for each dfile
    // named in `dfiles` (earlier name, new name), its new name.
    void move_lines(int64_t recording, const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& dfiles);

    // Output files (relative to OUTROOT) whose removal a commit decided and
    // that may still be there.
    std::vector<std::string> removals();
    void put_removal(const std::string& path);
    void drop_removal(const std::string& path);

    // Moves a shard run saw: the row of `from` now stands for `source`.
    void put_move(const std::string& source, const std::string& from);
    // (source, the path its row had before this database's moves).
    std::vector<std::pair<std::string, std::string>> moves();
    // The row holding the outputs of `stem` in the folder `outdir`, if any.
    bool holder(const std::string& outdir, const std::string& stem, RecRow& row);

    std::vector<DupRow> duplicates();
    void put_duplicate(const DupRow& d);
    void remove_duplicate(const std::string& source);
    // Gives every line without a wfid the next ids, in index order; returns
    // how many got one.
    int assign_wfids();
    // Calls `f` with the source of every recording whose files wait in a
    // staging folder, and that folder, in source order.
    void each_placement(const std::function<void(const std::string& source, const std::string& staging)>& f);
    // The value stored under `key` in the meta table, or `missing`.
    int64_t meta(const std::string& key, int64_t missing);
    void set_meta(const std::string& key, int64_t value);

    // The database's own id (meta 'uuid', a random 63-bit number given on
    // first use), and a new one.
    std::string uuid();
    void renew_uuid();
    // Shard databases folded into this one, by their uuid.
    bool merged(const std::string& uuid);
    void put_merged(const std::string& uuid, const std::string& name);

private:
    static int busy(void* self, int count);
    void open(const std::string& name, int flags);
    void open_for_writing();
    void open_read_only();
    void open_copy();
    // Closes the handle, and removes the side files a reader made.
    void close();
    // Runs `f`; a DbError closes the handle and is thrown again naming the file.
    void close_on_error(const std::function<void()>& f);
    int64_t user_version();
    void migrate();
    bool told_wait_ = false;
    bool tidy_ = false;  // the side files of the file were made by this reader
    sqlite3* db_ = nullptr;
    std::string path_;

    // Forgetting recordings (keldro-batch forget).
public:
    // Rows whose source is `path` or lies below the folder `path`, by id.
    std::vector<RecRow> recordings_at(const std::string& path);
    // Removes the rows with their lines and placement entries; returns how
    // many lines went. The caller holds the transaction.
    int64_t forget_recordings(const std::vector<int64_t>& ids);
};

// The stop flag that ends every wait for another process's write lock on a
// database (the waits are told once on standard output).
void set_wait_stop(const std::atomic<int>* stop);

// A UTC time stamp, "YYYY-MM-DDTHH:MM:SSZ", of now or of epoch seconds `t`.
std::string utc_now();
std::string utc_text(int64_t t);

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
    bool corrected = false;   // times corrected by the clock model
    std::string correction;   // what was applied, per trace (JSON), "" for raw data
};

// The rows of the archive `sdsroot`.
std::vector<SdsExportRow> sds_exports(Db& db, const std::string& sdsroot);
// Stores the row, replacing the one of the same archive and recording.
void put_sds_export(Db& db, const SdsExportRow& row);
void remove_sds_export(Db& db, const std::string& sdsroot, int64_t recording);

// ---- Coverage ----

// A wfdisc line as the coverage picture needs it: its station, channel,
// position in its recording, the time from its first sample to one sample
// past its last, and its recording's id.
struct CoverageLine {
    std::string sta, chan;
    int pos = 0;
    double time = 0, end = 0;
    int64_t recording = 0;
};
// The lines that touch [t0, t1], by station, channel and time.
std::vector<CoverageLine> coverage_lines(Db& db, double t0, double t1);

// A recording as the coverage picture needs it.
struct CoverageRecording {
    int64_t id = 0;
    std::string source;
    RecStatus status = RecStatus::done;
    bool has_lines = false;
};
// Every recording, by id.
std::vector<CoverageRecording> coverage_recordings(Db& db);

// ---- SEED codes ----

// The SEED codes of one channel epoch (a station table row), as the table
// seed_codes keeps them: written by every run with --stations, so that
// export-sds finds the codes without the table. Empty codes are those the
// row leaves to --network and --location (or, for seedchan, to the channel
// name).
struct SeedCodesRow {
    int64_t chanid = -1;
    std::string sta, chan;
    double ondate = 0, offdate = 0;  // epoch seconds; offdate meaningless when open
    bool open = true;
    std::string net, seedsta, loc, seedchan;
    bool operator==(const SeedCodesRow&) const = default;
};

// Replaces the rows of seed_codes with `rows`. The caller holds the
// transaction.
void put_seed_codes(Db& db, const std::vector<SeedCodesRow>& rows);
// The rows of seed_codes by chanid.
std::vector<SeedCodesRow> seed_codes(Db& db);

// ---- Rebuilding a database from the tree ----

// What a database file holds, read without changing it.
struct DbContents {
    bool exists = false;
    int64_t version = -1;     // PRAGMA user_version; 0 for an empty file, -1 when it cannot be read
    int64_t recordings = 0;   // rows of recordings
    bool lines = false;       // whether it holds a wfdisc line
    int64_t line_changes = 0; // lines ever inserted, updated or deleted
    bool rebuilding = false;  // written by a rebuild that has not finished (meta 'rebuilding')
};
DbContents db_contents(const std::string& path);

// Stores the next wfid to give when `next` is above the stored one.
void raise_next_wfid(Db& db, int64_t next);

// ---- Station order ----

// Station and channel of each sitechan row, once each, in the station
// table's order (by station, then channel); none when no station table was
// applied.
std::vector<std::pair<std::string, std::string>> station_table_order(Db& db);

// ---- Block headers ----

// The tables block_stamps (a row per run of blocks whose stamps differ from
// their implied times, or one row noting that the headers carry no stamps)
// and block_positions (a recording's median position from its headers).

// Replaces what is kept of the block headers of `recording`. The caller holds
// the transaction.
void put_block_health(Db& db, int64_t recording, const BlockHealth& h);
// What is kept of the block headers of `recording`, as put_block_health
// stored it (its tolerance is not kept).
BlockHealth block_health_of(Db& db, int64_t recording);

// A row of block_stamps with its recording's station and path: a run of
// blocks whose stamps differ, or a note (kNoStamps, kImplausible) with the
// block it starts at and the number of blocks it concerns.
struct StampRow {
    std::string sta, source;
    int64_t block = 0, blocks = 0;
    double stamp = 0, implied = 0, diff = 0;
    std::string note;  // "" for a difference, else e.g. kNoStamps
};
// Every row, by station, then implied time, then source.
std::vector<StampRow> stamp_rows(Db& db);

struct StampCounts {
    int64_t differences = 0;  // rows of time differences
    int64_t recordings = 0;   // recordings with one or more
    int64_t no_stamps = 0;    // recordings whose headers carry no stamps
    int64_t implausible = 0;  // recordings with stamps and some headers without a plausible one
};
StampCounts stamp_counts(Db& db);
// The recordings with a run of blocks whose stamps differ: those that
// --split-at-time-jumps gives more lines.
std::set<int64_t> recordings_with_stamp_runs(Db& db);
// The options the recordings holding outputs were converted with, each with
// how many hold it, by options.
std::vector<std::pair<std::string, int64_t>> option_counts(Db& db);

// ---- Validation ----

// A row of site: the station's position in one epoch (jdates, offdate -1
// for an open epoch).
struct SitePosition {
    std::string sta;
    int64_t ondate = 0, offdate = -1;
    double lat = 0, lon = 0;
};
std::vector<SitePosition> site_positions(Db& db);

// The median position of a recording's headers, with its station and start.
struct RecordingPosition {
    std::string sta, source;
    double time = 0, lat = 0, lon = 0, alt = 0;
};
std::vector<RecordingPosition> recording_positions(Db& db);

// The span of one wfdisc line, by station, channel and time, and its chanid.
struct LineSpan {
    std::string sta, chan, source;
    double time = 0, endtime = 0;
    int64_t chanid = -1;
};
std::vector<LineSpan> line_spans(Db& db);

// ---- Quality figures ----

// The figures of one wfdisc line's samples within one UTC day, in signed
// counts (css::SampleReader::read_counts), as the table quality keeps them.
struct LineDay {
    int pos = 0;        // the line's position in its recording
    int64_t day = 0;    // days since 1970-01-01
    int64_t samples = 0;
    int64_t min = 0, max = 0;
    int64_t sum = 0, sumsq = 0;
    int64_t clipped = 0;  // samples recorded at 0 or 65535
    int64_t flat = 0;     // the longest run of one repeated value, in samples
    bool operator==(const LineDay&) const = default;
};

// Replaces the figures of a recording (a trigger drops a line's figures with
// the line). The caller holds the transaction.
void put_quality(Db& db, int64_t recording, const std::vector<LineDay>& days);
// The figures of a recording, by position and day.
std::vector<LineDay> quality_of(Db& db, int64_t recording);

// A wfdisc line with its figures, as the daily figures need it.
struct QualityLine {
    std::string sta, chan;
    double time = 0, smprate = 0;
    int64_t nsamp = 0;
    std::vector<LineDay> days;  // by day; none when it was not measured
};
// Every line by station, channel and time.
std::vector<QualityLine> quality_lines(Db& db);

// ---- Other tables, as text ----

// The columns and up to `limit` rows of the table `name` (one of this
// program's own names, never outside input), each value as text, and how
// many rows it holds. A table with a column `recording` gets the
// recording's path as its first column, `source`, and its rows by it.
struct TableText {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    int64_t total = 0;
};
TableText table_text(Db& db, const std::string& name, int64_t limit);

// ---- Windows cut out of the campaign ----

// A wfdisc line of a done recording as a cut reads it: its sample file
// relative to OUTROOT (the recording's folder and the line's dfile).
struct CutLine {
    std::string sta, chan;
    double time = 0, smprate = 0, calib = 0, calper = 0;
    int64_t nsamp = 0, chanid = -1, foff = 0;
    std::string datatype, path;
    int64_t recording = 0;
};
// The lines of every done recording, by sta, chan and time.
std::vector<CutLine> cut_lines(Db& db);
// Those of them that touch [t0, t1]: from their first sample to their last.
std::vector<CutLine> cut_lines(Db& db, double t0, double t1);

// The station metadata of one channel epoch (a sitechan row of `chanid`)
// and of the station epoch (site row) it begins in: lat and lon in degrees,
// elev and edepth in metres, hang and vang in degrees. has_site is false
// when no site row holds the channel's ondate.
struct CutSite {
    int64_t chanid = -1;
    bool has_site = false;
    double lat = 0, lon = 0, elev = 0, edepth = 0, hang = 0, vang = 0;
};
// Every sitechan row, by chanid; none when no station table was applied.
std::vector<CutSite> cut_sites(Db& db);

}  // namespace campaign
