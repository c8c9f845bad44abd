#include "campaign/session/schema.h"

#include <array>

namespace campaign {

namespace {

constexpr std::array kSteps = {
    SchemaStep{1,
               "CREATE TABLE recordings("
               " id INTEGER PRIMARY KEY,"
               " source TEXT NOT NULL UNIQUE,"
               " rel TEXT NOT NULL,"
               " outdir TEXT NOT NULL,"
               " stem TEXT NOT NULL,"
               " size INTEGER NOT NULL,"
               " mtime_ns INTEGER NOT NULL,"
               " xxh3 TEXT NOT NULL,"
               " status TEXT NOT NULL CHECK(status IN ('done','failed','changed','conflict')),"
               " message TEXT NOT NULL,"
               " type TEXT NOT NULL,"
               " converted_at TEXT NOT NULL,"
               " seconds REAL NOT NULL);"
               "CREATE INDEX recordings_output ON recordings(outdir, stem);"
               "CREATE TABLE wfdisc("
               " recording INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,"
               " pos INTEGER NOT NULL,"
               " sta TEXT NOT NULL, chan TEXT NOT NULL, time REAL NOT NULL, wfid INTEGER UNIQUE,"
               " chanid INTEGER NOT NULL, jdate INTEGER NOT NULL, endtime REAL NOT NULL, nsamp INTEGER NOT NULL,"
               " smprate REAL NOT NULL, calib REAL NOT NULL, calper REAL NOT NULL, instype TEXT NOT NULL,"
               " segtype TEXT NOT NULL, datatype TEXT NOT NULL, clip TEXT NOT NULL, dir TEXT NOT NULL,"
               " dfile TEXT NOT NULL, foff INTEGER NOT NULL, commid INTEGER NOT NULL, lddate TEXT NOT NULL,"
               " PRIMARY KEY(recording, pos));"
               "CREATE INDEX wfdisc_order ON wfdisc(sta, chan, time);"
               "CREATE TABLE placements("
               " recording INTEGER PRIMARY KEY,"
               " staging TEXT NOT NULL,"
               " obsolete TEXT NOT NULL);"
               "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
               "INSERT INTO meta VALUES('next_wfid', 1);"},
    // The CSS 3.0 station tables of the station table, and its load time in
    // meta ('stations_time').
    SchemaStep{2,
               "CREATE TABLE site("
               " sta TEXT NOT NULL, ondate INTEGER NOT NULL, offdate INTEGER NOT NULL, lat REAL NOT NULL,"
               " lon REAL NOT NULL, elev REAL NOT NULL, staname TEXT NOT NULL, statype TEXT NOT NULL,"
               " refsta TEXT NOT NULL, dnorth REAL NOT NULL, deast REAL NOT NULL, lddate TEXT NOT NULL);"
               "CREATE TABLE sitechan("
               " sta TEXT NOT NULL, chan TEXT NOT NULL, ondate INTEGER NOT NULL, chanid INTEGER PRIMARY KEY,"
               " offdate INTEGER NOT NULL, ctype TEXT NOT NULL, edepth REAL NOT NULL, hang REAL NOT NULL,"
               " vang REAL NOT NULL, descrip TEXT NOT NULL, lddate TEXT NOT NULL);"},
    // The outputs a recording holds and its conversion's warnings (one a
    // line); recordings known by their content (duplicates of converted ones
    // at other paths); the shard databases already folded in.
    SchemaStep{3,
               "ALTER TABLE recordings ADD COLUMN formats TEXT NOT NULL DEFAULT 'css';"
               "ALTER TABLE recordings ADD COLUMN warnings TEXT NOT NULL DEFAULT '';"
               "CREATE INDEX recordings_content ON recordings(size, xxh3);"
               "CREATE TABLE duplicates("
               " source TEXT PRIMARY KEY,"
               " rel TEXT NOT NULL,"
               " size INTEGER NOT NULL,"
               " mtime_ns INTEGER NOT NULL,"
               " xxh3 TEXT NOT NULL,"
               " original INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE);"
               "CREATE TABLE merged_shards(uuid TEXT PRIMARY KEY, name TEXT NOT NULL, merged_at TEXT NOT NULL);"},
    // The tables and triggers that programs of version 3 made on first use,
    // each only when missing (a file of version 3 may hold any of them
    // already, made with this same SQL): the count of wfdisc line changes
    // (meta 'line_changes' and its triggers), the block headers' time stamps
    // and positions, the SDS exports, the SEED codes of the station table,
    // and the quality figures with the trigger that drops a line's figures
    // with the line.
    SchemaStep{4,
               "INSERT OR IGNORE INTO meta(key, value) VALUES('line_changes', 0);"
               "CREATE TRIGGER IF NOT EXISTS wfdisc_inserted AFTER INSERT ON wfdisc BEGIN"
               " UPDATE meta SET value = value + 1 WHERE key = 'line_changes'; END;"
               "CREATE TRIGGER IF NOT EXISTS wfdisc_updated AFTER UPDATE ON wfdisc BEGIN"
               " UPDATE meta SET value = value + 1 WHERE key = 'line_changes'; END;"
               "CREATE TRIGGER IF NOT EXISTS wfdisc_deleted AFTER DELETE ON wfdisc BEGIN"
               " UPDATE meta SET value = value + 1 WHERE key = 'line_changes'; END;"
               "CREATE TABLE IF NOT EXISTS block_stamps("
               " recording INTEGER NOT NULL REFERENCES recordings(id),"
               " block INTEGER NOT NULL,"
               " blocks INTEGER NOT NULL,"
               " stamp REAL NOT NULL,"
               " implied REAL NOT NULL,"
               " diff REAL NOT NULL,"
               " note TEXT NOT NULL,"
               " PRIMARY KEY(recording, block));"
               "CREATE TABLE IF NOT EXISTS block_positions("
               " recording INTEGER PRIMARY KEY REFERENCES recordings(id),"
               " headers INTEGER NOT NULL,"
               " lat REAL NOT NULL,"
               " lon REAL NOT NULL,"
               " alt REAL NOT NULL);"
               "CREATE TABLE IF NOT EXISTS sds_exports("
               " sdsroot TEXT NOT NULL,"
               " recording INTEGER NOT NULL,"
               " xxh3 TEXT NOT NULL,"
               " converted_at TEXT NOT NULL,"
               " network TEXT NOT NULL,"
               " location TEXT NOT NULL,"
               " record_length INTEGER NOT NULL,"
               " days TEXT NOT NULL,"
               " exported_at TEXT NOT NULL,"
               " PRIMARY KEY(sdsroot, recording));"
               "CREATE TABLE IF NOT EXISTS seed_codes("
               " chanid INTEGER PRIMARY KEY,"
               " sta TEXT NOT NULL,"
               " chan TEXT NOT NULL,"
               " ondate REAL NOT NULL,"
               " offdate REAL,"
               " net TEXT NOT NULL,"
               " seedsta TEXT NOT NULL,"
               " loc TEXT NOT NULL,"
               " seedchan TEXT NOT NULL);"
               "CREATE TABLE IF NOT EXISTS quality("
               " recording INTEGER NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,"
               " pos INTEGER NOT NULL,"
               " day INTEGER NOT NULL,"
               " samples INTEGER NOT NULL,"
               " min INTEGER NOT NULL,"
               " max INTEGER NOT NULL,"
               " sum INTEGER NOT NULL,"
               " sumsq INTEGER NOT NULL,"
               " clipped INTEGER NOT NULL,"
               " flat INTEGER NOT NULL,"
               " PRIMARY KEY(recording, pos, day));"
               "CREATE TRIGGER IF NOT EXISTS wfdisc_quality AFTER DELETE ON wfdisc BEGIN"
               " DELETE FROM quality WHERE recording = old.recording AND pos = old.pos; END;"},
    // 5: output files a commit decided to remove (paths relative to
    // OUTROOT), kept until they are gone, so that a run killed before it
    // removed them is finished by the next one; the moves a shard run saw
    // (a recording's new path and the path its row had), until its database
    // is folded; the lines by sample file, to find the rows naming a file.
    SchemaStep{5,
               "CREATE TABLE removals(path TEXT PRIMARY KEY);"
               "CREATE TABLE moves(source TEXT PRIMARY KEY, moved_from TEXT NOT NULL);"
               "CREATE INDEX wfdisc_file ON wfdisc(dfile);"},
    // The clock model: what each recording's block headers give the fit
    // (its start, seconds per block, blocks, whether they carry stamps; the
    // runs of block_stamps give the differences), and per station the pieces
    // fitted between jumps and restarts, or why there is none; whether an
    // SDS export's times were corrected, and what was applied.
    SchemaStep{6,
               "ALTER TABLE sds_exports ADD COLUMN corrected INTEGER NOT NULL DEFAULT 0;"
               "ALTER TABLE sds_exports ADD COLUMN correction TEXT NOT NULL DEFAULT '';"
               "CREATE TABLE clock_inputs("
               " recording INTEGER PRIMARY KEY REFERENCES recordings(id) ON DELETE CASCADE,"
               " start REAL NOT NULL,"
               " rec_len INTEGER NOT NULL,"
               " blocks INTEGER NOT NULL,"
               " stamps INTEGER NOT NULL);"
               "CREATE TABLE clock_pieces("
               " sta TEXT NOT NULL,"
               " piece INTEGER NOT NULL,"
               " begins TEXT NOT NULL CHECK(begins IN ('first','jump','restart')),"
               " source TEXT NOT NULL,"
               " block INTEGER NOT NULL,"
               " start REAL NOT NULL,"
               " end REAL NOT NULL,"
               " recordings INTEGER NOT NULL,"
               " blocks INTEGER NOT NULL,"
               " offset REAL NOT NULL,"
               " ppm REAL NOT NULL,"
               " ppm_spread REAL NOT NULL,"
               " rms REAL NOT NULL,"
               " max_residual REAL NOT NULL,"
               " step REAL NOT NULL,"
               " PRIMARY KEY(sta, piece));"
               "CREATE TABLE clock_stations("
               " sta TEXT PRIMARY KEY,"
               " recordings INTEGER NOT NULL,"
               " without_stamps INTEGER NOT NULL,"
               " note TEXT NOT NULL);"},
    // The chanid given to each channel epoch of a station table, known by
    // its station, channel, recsta and start, kept while the epoch stays in
    // the table and never given to another; recsta NULL for the ids taken
    // over from the SEED codes of before, whose recsta was not kept.
    SchemaStep{7,
               "CREATE TABLE chanids("
               " chanid INTEGER PRIMARY KEY,"
               " sta TEXT NOT NULL,"
               " chan TEXT NOT NULL,"
               " recsta TEXT,"
               " ondate REAL NOT NULL);"
               "INSERT INTO chanids(chanid, sta, chan, recsta, ondate)"
               " SELECT chanid, sta, chan, NULL, ondate FROM seed_codes;"},
    // The options each recording was converted with that shape its outputs
    // (a JSON object, convert/options.h). Rows converted before are given
    // what their outputs show: the format from the outputs they hold (CSS
    // with miniSEED is "both"), split at time jumps when a sample file has
    // more than one line; the miniSEED codes they were written with are not
    // known and left out.
    SchemaStep{8,
               "ALTER TABLE recordings ADD COLUMN options TEXT NOT NULL DEFAULT '';"
               "UPDATE recordings SET options = json_object("
               " 'format', CASE WHEN formats LIKE '%mseed%' THEN 'both' ELSE 'css' END,"
               " 'split_at_time_jumps', json(CASE WHEN EXISTS(SELECT 1 FROM wfdisc w WHERE w.recording = recordings.id"
               " GROUP BY w.dfile HAVING count(*) > 1) THEN 'true' ELSE 'false' END))"
               " WHERE status IN ('done', 'changed');"},
    // What a recording cut short lacks at its end, its lines ending at the
    // last sample it holds: the samples of all its channels, and the most
    // seconds one channel lacks (0 for a whole recording, and for one
    // converted before this was kept).
    SchemaStep{9,
               "ALTER TABLE recordings ADD COLUMN missing_samples INTEGER NOT NULL DEFAULT 0;"
               "ALTER TABLE recordings ADD COLUMN missing_seconds REAL NOT NULL DEFAULT 0;"},
    // The renames that take the outputs of a recording whose path changed
    // to its new mirrored folder and names: its earlier folder and each
    // file's earlier and new name (a JSON list of pairs, its wfdisc file
    // last), kept with its placement entry until they are made.
    SchemaStep{10,
               "CREATE TABLE relocations("
               " recording INTEGER PRIMARY KEY,"
               " from_outdir TEXT NOT NULL,"
               " files TEXT NOT NULL);"},
};

constexpr bool numbered_from_one() {
    for (size_t i = 0; i < kSteps.size(); ++i)
        if (kSteps[i].version != static_cast<int>(i) + 1) return false;
    return true;
}
static_assert(numbered_from_one() && kSteps.back().version == kSchemaVersion);

}  // namespace

std::span<const SchemaStep> schema_steps() { return kSteps; }

}  // namespace campaign
