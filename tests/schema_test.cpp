// The campaign database's schema: files of an older version are brought up
// with every row kept, files of a newer one are refused untouched, and the
// read-only open reads without writing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

using campaign::Db;
using campaign::DbError;
using Rows = std::vector<std::vector<std::string>>;

// The schema of version 3 as programs of that version wrote it.
const char kVersion3[] =
    "CREATE TABLE recordings(id INTEGER PRIMARY KEY, source TEXT NOT NULL UNIQUE, rel TEXT NOT NULL,"
    " outdir TEXT NOT NULL, stem TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " xxh3 TEXT NOT NULL, status TEXT NOT NULL CHECK(status IN ('done','failed','changed','conflict')),"
    " message TEXT NOT NULL, type TEXT NOT NULL, converted_at TEXT NOT NULL, seconds REAL NOT NULL);"
    "CREATE INDEX recordings_output ON recordings(outdir, stem);"
    "CREATE TABLE wfdisc(recording INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,"
    " pos INTEGER NOT NULL, sta TEXT NOT NULL, chan TEXT NOT NULL, time REAL NOT NULL, wfid INTEGER UNIQUE,"
    " chanid INTEGER NOT NULL, jdate INTEGER NOT NULL, endtime REAL NOT NULL, nsamp INTEGER NOT NULL,"
    " smprate REAL NOT NULL, calib REAL NOT NULL, calper REAL NOT NULL, instype TEXT NOT NULL,"
    " segtype TEXT NOT NULL, datatype TEXT NOT NULL, clip TEXT NOT NULL, dir TEXT NOT NULL,"
    " dfile TEXT NOT NULL, foff INTEGER NOT NULL, commid INTEGER NOT NULL, lddate TEXT NOT NULL,"
    " PRIMARY KEY(recording, pos));"
    "CREATE INDEX wfdisc_order ON wfdisc(sta, chan, time);"
    "CREATE TABLE placements(recording INTEGER PRIMARY KEY, staging TEXT NOT NULL, obsolete TEXT NOT NULL);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO meta VALUES('next_wfid', 1);"
    "CREATE TABLE site(sta TEXT NOT NULL, ondate INTEGER NOT NULL, offdate INTEGER NOT NULL, lat REAL NOT NULL,"
    " lon REAL NOT NULL, elev REAL NOT NULL, staname TEXT NOT NULL, statype TEXT NOT NULL,"
    " refsta TEXT NOT NULL, dnorth REAL NOT NULL, deast REAL NOT NULL, lddate TEXT NOT NULL);"
    "CREATE TABLE sitechan(sta TEXT NOT NULL, chan TEXT NOT NULL, ondate INTEGER NOT NULL,"
    " chanid INTEGER PRIMARY KEY, offdate INTEGER NOT NULL, ctype TEXT NOT NULL, edepth REAL NOT NULL,"
    " hang REAL NOT NULL, vang REAL NOT NULL, descrip TEXT NOT NULL, lddate TEXT NOT NULL);"
    "ALTER TABLE recordings ADD COLUMN formats TEXT NOT NULL DEFAULT 'css';"
    "ALTER TABLE recordings ADD COLUMN warnings TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX recordings_content ON recordings(size, xxh3);"
    "CREATE TABLE duplicates(source TEXT PRIMARY KEY, rel TEXT NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, xxh3 TEXT NOT NULL,"
    " original INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE);"
    "CREATE TABLE merged_shards(uuid TEXT PRIMARY KEY, name TEXT NOT NULL, merged_at TEXT NOT NULL);"
    "PRAGMA user_version=3;";

// What programs of version 3 added on first use, without changing the
// version: the tables of block headers, SDS exports, SEED codes and quality
// figures, and the triggers on wfdisc.
const char kVersion3FirstUse[] =
    "INSERT OR IGNORE INTO meta(key, value) VALUES('line_changes', 0);"
    "CREATE TRIGGER IF NOT EXISTS wfdisc_inserted AFTER INSERT ON wfdisc BEGIN"
    " UPDATE meta SET value = value + 1 WHERE key = 'line_changes'; END;"
    "CREATE TRIGGER IF NOT EXISTS wfdisc_updated AFTER UPDATE ON wfdisc BEGIN"
    " UPDATE meta SET value = value + 1 WHERE key = 'line_changes'; END;"
    "CREATE TRIGGER IF NOT EXISTS wfdisc_deleted AFTER DELETE ON wfdisc BEGIN"
    " UPDATE meta SET value = value + 1 WHERE key = 'line_changes'; END;"
    "CREATE TABLE IF NOT EXISTS block_stamps( recording INTEGER NOT NULL REFERENCES recordings(id),"
    " block INTEGER NOT NULL, blocks INTEGER NOT NULL, stamp REAL NOT NULL, implied REAL NOT NULL,"
    " diff REAL NOT NULL, note TEXT NOT NULL, PRIMARY KEY(recording, block));"
    "CREATE TABLE IF NOT EXISTS block_positions( recording INTEGER PRIMARY KEY REFERENCES recordings(id),"
    " headers INTEGER NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, alt REAL NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sds_exports( sdsroot TEXT NOT NULL, recording INTEGER NOT NULL,"
    " xxh3 TEXT NOT NULL, converted_at TEXT NOT NULL, network TEXT NOT NULL, location TEXT NOT NULL,"
    " record_length INTEGER NOT NULL, days TEXT NOT NULL, exported_at TEXT NOT NULL,"
    " PRIMARY KEY(sdsroot, recording));"
    "CREATE TABLE IF NOT EXISTS seed_codes( chanid INTEGER PRIMARY KEY, sta TEXT NOT NULL, chan TEXT NOT NULL,"
    " ondate REAL NOT NULL, offdate REAL, net TEXT NOT NULL, seedsta TEXT NOT NULL, loc TEXT NOT NULL,"
    " seedchan TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS quality( recording INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,"
    " pos INTEGER NOT NULL, day INTEGER NOT NULL, samples INTEGER NOT NULL, min INTEGER NOT NULL,"
    " max INTEGER NOT NULL, sum INTEGER NOT NULL, sumsq INTEGER NOT NULL, clipped INTEGER NOT NULL,"
    " flat INTEGER NOT NULL, PRIMARY KEY(recording, pos, day));"
    "CREATE TRIGGER IF NOT EXISTS wfdisc_quality AFTER DELETE ON wfdisc BEGIN"
    " DELETE FROM quality WHERE recording = old.recording AND pos = old.pos; END;";

// A row in every table of version 3.
const char kVersion3Rows[] =
    "INSERT INTO recordings VALUES(1, '/src/a.rvd', 'a.rvd', '.', 'a', 100, 5, '00112233aabbccdd', 'done', '',"
    " 'i4', '2026-12-01T00:00:00Z', 1.5, 'css,mseed', 'a warning');"
    "INSERT INTO recordings VALUES(2, '/src/b.rvd', 'b.rvd', 'd', 'b', 200, 6, '', 'failed', 'bad header',"
    " 'i4', '2026-12-01T00:00:01Z', 0.25, 'css', '');"
    "INSERT INTO wfdisc VALUES(1, 0, 'A', 'SHZ', 1764547200.0, 1, -1, 2026335, 1764547201.996, 500, 250.0,"
    " 0.35, 1.0, '-', 'o', 'i4', '-', '.', 'a.SHZ', 0, -1, '26/12/01');"
    // A recording split at a time jump: two lines of one sample file.
    "INSERT INTO recordings VALUES(3, '/src/j.rvd', 'j.rvd', '.', 'j', 300, 7, '00112233aabbccee', 'done', '',"
    " 'i4', '2026-12-01T00:00:02Z', 0.5, 'css', '');"
    "INSERT INTO wfdisc VALUES(3, 0, 'J', 'SHZ', 1764547200.0, NULL, -1, 2026335, 1764547201.996, 500, 250.0,"
    " 0.35, 1.0, '-', 'o', 'i4', '-', '.', 'j.SHZ', 0, -1, '26/12/01');"
    "INSERT INTO wfdisc VALUES(3, 1, 'J', 'SHZ', 1764547204.0, NULL, -1, 2026335, 1764547205.996, 500, 250.0,"
    " 0.35, 1.0, '-', 'o', 'i4', '-', '.', 'j.SHZ', 2000, -1, '26/12/01');"
    "INSERT INTO placements VALUES(2, '.keldro-staging/main/7', '[\"d/b.SHZ\"]');"
    "UPDATE meta SET value = 2 WHERE key = 'next_wfid';"
    "INSERT INTO meta VALUES('stations_time', 1764000000);"
    "INSERT INTO meta VALUES('uuid', 424242);"
    "INSERT INTO site VALUES('A', 2026001, -1, 45.5, 7.25, 1.2, 'Alpha', 'ss', '-', 0, 0, '26/12/01');"
    "INSERT INTO sitechan VALUES('A', 'SHZ', 2026001, 1, -1, 'n', 0.002, 0, 0, 'L4C', '26/12/01');"
    "INSERT INTO duplicates VALUES('/src/c.rvd', 'c.rvd', 100, 7, '00112233aabbccdd', 1);"
    "INSERT INTO merged_shards VALUES('99', 'keldro-1-of-2.sqlite', '2026-12-01T00:00:02Z');";

// ... and in the tables added on first use.
const char kFirstUseRows[] =
    "INSERT INTO block_stamps VALUES(1, 0, 3, 1764547200.5, 1764547200.0, 0.5, '');"
    "INSERT INTO block_positions VALUES(1, 3, 45.5, 7.25, 1200.0);"
    "INSERT INTO sds_exports VALUES('/sds', 1, '00112233aabbccdd', '2026-12-01T00:00:00Z', 'XX', '', 512,"
    " '[\"2026/XX/A/SHZ.D/XX.A..SHZ.D.2026.335\"]', '2026-12-02T00:00:00Z');"
    "INSERT INTO seed_codes VALUES(1, 'A', 'SHZ', 1735689600.0, NULL, 'XX', 'A', '', '');"
    "INSERT INTO quality VALUES(1, 0, 20423, 500, -10, 10, 0, 100, 0, 1);";

void sql(sqlite3* h, const std::string& text) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A file written by SQL alone, as a program of that schema would write it.
void make_file(const std::string& path, const std::vector<std::string>& statements) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    for (const std::string& s : statements) sql(h, s);
    sqlite3_close(h);
}

Rows names(const std::string& db, const char* type) {
    return e2e::query(db, std::string("SELECT name FROM sqlite_master WHERE type='") + type + "' ORDER BY name");
}

// Every row of every table, by table.
std::map<std::string, Rows> contents(const std::string& db) {
    std::map<std::string, Rows> out;
    for (const auto& t : names(db, "table")) out[t[0]] = e2e::query(db, "SELECT * FROM \"" + t[0] + "\" ORDER BY rowid");
    return out;
}

// Every table, index and trigger with its SQL, blanks left out (the SQL
// above is laid out otherwise).
Rows schema(const std::string& db) {
    Rows rows = e2e::query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    for (auto& row : rows) std::erase_if(row[3], [](char c) { return c == ' '; });
    return rows;
}

std::string error_of(const std::string& path, Db::Mode mode) {
    try {
        Db db(path, mode);
    } catch (const DbError& e) {
        return e.what();
    }
    return "";
}

TEST(Schema, VersionThreeFilesMigrateWithEveryRow) {
    e2e::TempDir tmp;
    {
        Db fresh(tmp / "fresh.sqlite");
    }
    // A file of a version is known by its version alone: these tables and
    // triggers, whatever made it.
    EXPECT_EQ(names(tmp / "fresh.sqlite", "table"),
              (Rows{{"block_positions"}, {"block_stamps"}, {"chanids"}, {"clock_inputs"}, {"clock_pieces"}, {"clock_stations"},
                    {"duplicates"}, {"merged_shards"}, {"meta"}, {"moves"}, {"placements"}, {"quality"},
                    {"recordings"}, {"relocations"}, {"removals"}, {"sds_exports"}, {"seed_codes"}, {"site"}, {"sitechan"},
                    {"wfdisc"}}));
    EXPECT_EQ(names(tmp / "fresh.sqlite", "trigger"),
              (Rows{{"wfdisc_deleted"}, {"wfdisc_inserted"}, {"wfdisc_quality"}, {"wfdisc_updated"}}));
    const Rows version = {{std::to_string(campaign::kSchemaVersion)}};
    EXPECT_EQ(e2e::query(tmp / "fresh.sqlite", "PRAGMA user_version"), version);

    struct Case {
        const char* what;
        std::vector<std::string> sql;
    };
    const Case cases[] = {
        {"as version 3 made it", {kVersion3, kVersion3Rows}},
        {"with what version 3 added on first use",
         {kVersion3, kVersion3FirstUse, kVersion3Rows, kFirstUseRows, "PRAGMA journal_mode=WAL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tmp / "v3.sqlite";
        std::remove(path.c_str());
        make_file(path, c.sql);
        std::map<std::string, Rows> want = contents(path);
        if (!want.count("quality")) {
            for (const char* t : {"block_positions", "block_stamps", "quality", "sds_exports", "seed_codes"})
                want[t] = {};
            want["meta"].push_back({"line_changes", "0"});
        }
        want["moves"] = want["removals"] = want["relocations"] = {};
        for (const char* t : {"clock_inputs", "clock_pieces", "clock_stations"}) want[t] = {};
        // The SEED codes' chanids are kept, their recsta unknown.
        want["chanids"] = {};
        for (const auto& row : want["seed_codes"]) want["chanids"].push_back({row[0], row[1], row[2], "NULL", row[3]});
        // Exports of version 4 hold raw data.
        for (auto& row : want["sds_exports"]) row.insert(row.end(), {"0", ""});
        // Recordings get the options their outputs show: miniSEED as well
        // is "both", a sample file of two lines was split; a failed one
        // holds none. Recordings converted before the samples a recording
        // lacks were kept lack none.
        const std::vector<std::string> options = {"{\"format\":\"both\",\"split_at_time_jumps\":false}", "",
                                                  "{\"format\":\"css\",\"split_at_time_jumps\":true}"};
        ASSERT_EQ(want["recordings"].size(), options.size());
        for (size_t i = 0; i < options.size(); ++i) want["recordings"][i].insert(want["recordings"][i].end(), {options[i], "0", "0.0"});
        {
            Db db(path);
        }
        EXPECT_EQ(e2e::query(path, "PRAGMA user_version"), version);
        EXPECT_EQ(contents(path), want);
        EXPECT_EQ(schema(path), schema(tmp / "fresh.sqlite"));

        // The triggers of the new version hold: a line removed is counted
        // and takes its quality figures with it.
        Db db(path);
        campaign::put_quality(db, 1, {campaign::LineDay{0, 20423, 500, -10, 10, 0, 100, 0, 1}});
        const int64_t changes = db.line_changes();
        db.exec("DELETE FROM wfdisc WHERE recording = 1");
        EXPECT_EQ(db.line_changes(), changes + 1);
        EXPECT_TRUE(campaign::quality_of(db, 1).empty());
    }
}

// Each step commits on its own: a step that fails leaves the file at the
// step before, with nothing of its own applied, and the error is told.
TEST(Schema, AFailedStepLeavesTheStepBefore) {
    e2e::TempDir tmp;
    const std::string path = tmp / "keldro.sqlite";
    // Version 1, and a table in the way of step 3.
    make_file(path, {"CREATE TABLE recordings(id INTEGER PRIMARY KEY, source TEXT NOT NULL UNIQUE, rel TEXT NOT NULL,"
                     " outdir TEXT NOT NULL, stem TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
                     " xxh3 TEXT NOT NULL, status TEXT NOT NULL, message TEXT NOT NULL, type TEXT NOT NULL,"
                     " converted_at TEXT NOT NULL, seconds REAL NOT NULL);"
                     "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                     "CREATE TABLE wfdisc(recording INTEGER, pos INTEGER);"
                     "CREATE TABLE duplicates(x);"
                     "INSERT INTO recordings VALUES(1, '/src/a.rvd', 'a.rvd', '.', 'a', 1, 2, '', 'done', '', 'i4', '',"
                     " 0);"
                     "PRAGMA user_version=1;"});
    EXPECT_EQ(error_of(path, Db::Mode::write), path + ": table duplicates already exists");
    EXPECT_EQ(e2e::query(path, "PRAGMA user_version"), (Rows{{"2"}}));
    EXPECT_EQ(e2e::query(path, "SELECT count(*) FROM sitechan"), (Rows{{"0"}}));
    EXPECT_EQ(e2e::query(path, "SELECT count(*) FROM pragma_table_info('recordings') WHERE name = 'formats'"),
              (Rows{{"0"}}));
    EXPECT_EQ(e2e::query(path, "SELECT source FROM recordings"), (Rows{{"/src/a.rvd"}}));
}

// A file of a newer program is refused in every mode, before anything is
// written into it or beside it.
TEST(Schema, NewerFileIsRefusedUntouched) {
    e2e::TempDir tmp;
    const std::string path = tmp / "keldro.sqlite";
    make_file(path, {kVersion3, kVersion3Rows, "PRAGMA user_version=" + std::to_string(campaign::kSchemaVersion + 1)});
    const auto before = e2e::snapshot(tmp.path());
    const std::string want = path + ": schema version " + std::to_string(campaign::kSchemaVersion + 1) +
                             " is newer than this program's (" + std::to_string(campaign::kSchemaVersion) +
                             "): written by a newer keldro-batch";
    for (Db::Mode mode : {Db::Mode::write, Db::Mode::read, Db::Mode::read_only}) {
        EXPECT_EQ(error_of(path, mode), want) << static_cast<int>(mode);
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp.path())), "") << static_cast<int>(mode);
    }
}

// The read-only open reads a file of this version and leaves its folder as
// it was; a file of an older version is refused with the command that
// brings it up to date, and stays as it is.
TEST(Schema, ReadOnlyOpenWritesNothing) {
    e2e::TempDir tmp;
    const std::string path = tmp / "keldro.sqlite";
    {
        Db db(path);
        campaign::RecRow r;
        r.source = "/src/a.rvd";
        db.put(r);
    }
    auto before = e2e::snapshot(tmp.path());
    {
        Db db(path, Db::Mode::read_only);
        EXPECT_EQ(db.recordings().size(), 1u);
        EXPECT_THROW(db.exec("DELETE FROM recordings"), DbError);
    }
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp.path())), "");

    std::remove(path.c_str());
    make_file(path, {kVersion3, kVersion3FirstUse, kVersion3Rows, "PRAGMA journal_mode=WAL"});
    before = e2e::snapshot(tmp.path());
    EXPECT_EQ(error_of(path, Db::Mode::read_only),
              path + ": schema version 3, older than this program's (" + std::to_string(campaign::kSchemaVersion) +
                  "): a writing command brings it up to date (keldro-batch index " + tmp.path() + ")");
    EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(tmp.path())), "");
}

}  // namespace
