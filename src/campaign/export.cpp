/*
 * Writes the converted recordings of a campaign as miniSEED, either one recording into one file or
 * all finished ones into an archive of day files, and runs plot requests. Both kinds of export
 * read a recording's wfdisc file again and get the SEED codes of each line through one function
 * handed to the mseed code. The archive export works under the lock of the campaign's runs: it
 * plans the day files, compares them with what the sds_exports table says of the last export,
 * rewrites or removes those affected, and then replaces the table's rows. Exceptions end here, as
 * a message and an exit status or as a returned text.
 */
#include "campaign/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "campaign/db.h"
#include "campaign/stations.h"
#include "campaign/store.h"
#include "mseed/export.h"
#include "mseed/mseed.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

namespace {

// Flushes stdout first, so that the message comes after the lines already printed when both
// streams go to the same place. Returns the status to let callers write `return fail(...)`;
// callers that print a warning drop it.
int fail(const std::string& message, int status = 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "keldro-batch: %s\n", message.c_str());
    return status;
}

// Reads a recording's wfdisc file; its sample files are taken from the
// file's own folder, whatever its dir column says. Messages name it `shown`.
css::Wfdisc read_index(const std::string& path, const std::string& shown) {
    css::Wfdisc wf = css::read_wfdisc(path);
    // The path must hold a slash: "/data/a/x.wfdisk" gives "/data/a", while without one the whole
    // path would be taken for the folder.
    const std::string folder = path.substr(0, path.rfind('/'));
    for (css::WfdiscLine& line : wf.lines) line.path = folder + "/" + line.dfile;
    wf.path = shown;
    return wf;
}

// The traces of a recording's lines; throws mseed::Error naming the line
// and channel when a channel gets no SEED codes.
std::vector<mseed::TraceSource> traces_of(const css::Wfdisc& wf, const mseed::ExportOptions& opt,
                                          std::vector<std::string>& warnings) {
    return mseed::wfdisc_traces(wf, opt, warnings);
}

// The SEED codes of a line: network and location from the station table's
// row for it, else `network` and `location`; the channel code from the row's
// seedchan, else the channel name when it is one.
std::function<std::string(const css::WfdiscLine&, mseed::Codes&)> codes_from(const StationTable* table,
                                                                             const std::string& network,
                                                                             const std::string& location) {
    // The returned function keeps the table as a bare pointer, so the table must outlive it; the
    // two strings are copied. It fills `c` and returns "", or returns the reason why the line has
    // no usable codes.
    return [table, network, location](const css::WfdiscLine& line, mseed::Codes& c) -> std::string {
        const StationRow* row = table ? match_row(*table, line.sta, line.chan, line.time) : nullptr;
        // An empty column counts like a missing row, each column for itself: a row with loc "00"
        // and no net gives location "00" with the network of the options.
        c.network = row && !row->net.empty() ? row->net : network;
        c.station = line.sta;
        c.location = row && !row->loc.empty() ? row->loc : location;
        c.channel = row && !row->seedchan.empty() ? row->seedchan : mseed::seed_channel(line.chan);
        const std::string in_table = table ? " in the station table" : "";
        // Only network and channel are required; the location may stay empty.
        if (c.network.empty()) return "no network code for channel '" + line.chan + "'" + in_table + "; --network gives one";
        if (c.channel.empty()) {
            return "channel '" + line.chan + "' is not a SEED channel code (1-3 upper-case letters or digits)" +
                   (table ? " and has no seedchan in the station table" : "");
        }
        return "";
    };
}

// The table of what was exported where; created when first needed, so that
// campaigns that never export keep the schema as it is.
void create_export_table(Db& db) {
    // The key allows one row per recording in each archive, so one campaign can be exported into
    // several archives whose rows don't touch each other.
    db.exec(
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
        " PRIMARY KEY(sdsroot, recording))");
}

struct Exported {
    // Compared as text with export_key of the recording as it is now.
    std::string key;                // what the recording was exported as
    std::vector<std::string> days;  // its day files, relative to SDSROOT
};

// A JSON array quotes its strings, so fields can't run into each other: "ab" and "c" differ from
// "a" and "bc". The order and types must match the key that run_export_sds builds from a stored
// row, else every recording would look changed.
std::string export_key(const RecRow& r, const SdsOptions& opt) {
    return nlohmann::json({r.xxh3, r.converted_at, opt.network, opt.location, opt.record_length}).dump();
}

}  // namespace

// Returns "" when the file was written, else the message of what went wrong. `stations` may be
// null; the codes then come from `network`, `location` and the channel names.
std::string write_recording_mseed(const std::string& wfdisc_path, const std::string& mseed_path,
                                  const std::string& shown, const std::string& network,
                                  const std::string& location, int record_length, unsigned threads,
                                  const StationTable* stations) {
    try {
        const css::Wfdisc wf = read_index(wfdisc_path, shown);
        mseed::ExportOptions opt;
        opt.network = network;
        opt.location = location;
        opt.record_length = record_length;
        opt.threads = threads;
        opt.codes = codes_from(stations, network, location);
        std::vector<std::string> warnings;
        // Called for its exception alone: a channel without codes throws here, before mseed_path
        // is handed on. The traces themselves are dropped.
        traces_of(wf, opt, warnings);  // the codes, checked before anything is written
        mseed::write_wfdisc_mseed(wf, opt, mseed_path);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Returns 2 for a bad record length or station table, 1 when anything else failed, else 0. One
// recording that can't be read doesn't end the run, but makes the result 1.
int run_export_sds(const SdsOptions& opt) {
    if (!mseed::valid_record_length(opt.record_length))
        return fail("--record-length: " + std::to_string(opt.record_length) +
                        " is not a power of two from 512 to 8192",
                    2);
    StationTable table;
    if (!opt.stations.empty() && !load_stations(opt.stations, table)) return 2;
    const std::string root = real_path(opt.root);
    if (root.empty()) return fail("Cannot open " + opt.root + ": " + std::strerror(errno));
    struct stat st;
    // Opening a Db creates a missing file, so without this check a mistyped root would get a new,
    // empty database.
    if (::stat((root + "/keldro.sqlite").c_str(), &st) != 0)
        return fail("No campaign database " + root + "/keldro.sqlite");
    std::string why = make_folders(opt.sds);
    if (!why.empty()) return fail(why);
    // Resolved only after the folder was made, as the path must exist by then. The resolved path
    // is what sds_exports stores, so the same archive given as a relative or an absolute path
    // finds its earlier rows.
    const std::string sds = real_path(opt.sds);
    // The lock of the campaign's unsharded runs: no conversion places files
    // while the export reads them.
    const std::string lock_dir = root + "/" + kStagingFolder + "/main";
    why = make_folders(lock_dir);
    if (!why.empty()) return fail(why);
    const int lock = lock_runs(lock_dir + "/lock", nullptr, why,
                               "Waiting for another keldro-batch run on " + root + " to end\n");
    if (lock < 0) return fail(why);
    // Closes the lock's descriptor on every way out from here. It is declared before the try
    // block, so the database inside that block is closed while the lock is still held.
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};

    int status = 0;
    try {
        Db db(root + "/keldro.sqlite");
        create_export_table(db);
        std::map<int64_t, Exported> before;
        {
            Stmt s(db.handle(),
                   "SELECT recording, xxh3, converted_at, network, location, record_length, days"
                   " FROM sds_exports WHERE sdsroot=?1");
            s.bind(1, sds);
            while (s.step()) {
                Exported e;
                // Same fields in the same order as export_key.
                e.key = nlohmann::json({s.text(1), s.text(2), s.text(3), s.text(4), s.i64(5)}).dump();
                e.days = nlohmann::json::parse(s.text(6)).get<std::vector<std::string>>();
                before[s.i64(0)] = e;
            }
        }
        mseed::ExportOptions mopt;
        mopt.network = opt.network;
        mopt.location = opt.location;
        mopt.record_length = opt.record_length;
        mopt.codes = codes_from(opt.stations.empty() ? nullptr : &table, opt.network, opt.location);
        std::vector<css::Wfdisc> files;
        std::vector<mseed::TraceSource> traces;
        // Runs parallel to `traces`: the trace index of a day's piece looks up both, so the two
        // must grow together.
        std::vector<int64_t> owner;  // recording of each trace
        std::map<int64_t, RecRow> exported;
        std::vector<RecRow> rows = db.recordings();
        // At most one file is added per row, so the vector doesn't move its elements while it
        // fills, and references into them hold.
        files.reserve(rows.size());
        for (const RecRow& r : rows) {
            // A recording exported earlier that is no longer done counts as gone: the day files it
            // had a part in are rebuilt without it or removed.
            if (r.status != RecStatus::done) continue;
            // With stem "a", outdir "." gives "a.wfdisk" and outdir "x/y" gives "x/y/a.wfdisk".
            const std::string rel = (r.outdir == "." ? "" : r.outdir + "/") + r.stem + ".wfdisk";
            try {
                files.push_back(read_index(root + "/" + rel, rel));
                // The status is dropped, so warnings alone leave the exit status at 0.
                for (const std::string& m : files.back().messages) fail("warning: " + m);
                std::vector<std::string> warnings;
                std::vector<mseed::TraceSource> got = traces_of(files.back(), mopt, warnings);
                for (const std::string& w : warnings) fail("warning: " + w);
                for (mseed::TraceSource& t : got) {
                    traces.push_back(std::move(t));
                    owner.push_back(r.id);
                }
                // Set last, after the codes were found and the traces taken over. A recording that
                // threw before this is missing from `exported` and is treated like one no longer
                // exported.
                exported[r.id] = r;
            } catch (const std::exception& e) {
                status = fail(e.what());
            }
        }
        const std::vector<mseed::DayFile> plan = mseed::plan_days(traces);
        // A day file can hold pieces of several recordings, and a recording can reach over several
        // days; the sets keep each path once per recording.
        std::map<int64_t, std::set<std::string>> days_of;
        for (const mseed::DayFile& d : plan)
            for (const mseed::DayPiece& p : d.pieces) days_of[owner[p.trace]].insert(d.path);
        // Day files to rebuild: those of recordings new to this archive or
        // exported otherwise, those their earlier export touched, those of
        // recordings no longer exported, and any that went missing.
        std::set<std::string> affected;
        // A recording is left alone only when both its key and its set of days are as before. If a
        // new station table moves it from day file A to B, the key is the same but the days
        // differ, so both are affected: B is written, and A is rebuilt from the recordings still
        // in it or removed.
        for (const auto& [id, r] : exported) {
            auto b = before.find(id);
            // The codes (and so the station table) name the day files.
            if (b != before.end() && b->second.key == export_key(r, opt) &&
                std::set<std::string>(b->second.days.begin(), b->second.days.end()) == days_of[id])
                continue;
            affected.insert(days_of[id].begin(), days_of[id].end());
            if (b != before.end()) affected.insert(b->second.days.begin(), b->second.days.end());
        }
        for (const auto& [id, e] : before)
            if (!exported.count(id)) affected.insert(e.days.begin(), e.days.end());
        for (const mseed::DayFile& d : plan)
            if (::access((sds + "/" + d.path).c_str(), F_OK) != 0) affected.insert(d.path);

        int written = 0, removed = 0;
        std::set<std::string> planned;
        // An affected day is written whole from all its planned pieces, those of unchanged
        // recordings included.
        for (const mseed::DayFile& d : plan) {
            planned.insert(d.path);
            if (!affected.count(d.path)) continue;
            std::printf("%s\n", mseed::write_day(sds, traces, d, opt.record_length).c_str());
            ++written;
        }
        // What is affected but not planned has no data left. A file that can't be unlinked, for
        // example because it is already gone, is passed over and not counted.
        for (const std::string& d : affected) {
            if (planned.count(d) || ::unlink((sds + "/" + d).c_str()) != 0) continue;
            std::printf("removed %s/%s\n", sds.c_str(), d.c_str());
            ++removed;
        }
        // The rows change only after the day files. If the run stops before the commit, the old
        // rows remain, and the next run finds the same differences and does the same days again.
        // Deleting and inserting in one transaction keeps the archive's list from being seen or
        // left half filled.
        db.begin();
        try {
            Stmt(db.handle(), "DELETE FROM sds_exports WHERE sdsroot=?1").bind(1, sds).run();
            Stmt put(db.handle(),
                     "INSERT INTO sds_exports(sdsroot, recording, xxh3, converted_at, network, location,"
                     " record_length, days, exported_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
            const std::string now = utc_now();
            for (const auto& [id, r] : exported) {
                const std::set<std::string>& d = days_of[id];
                put.bind(1, sds).bind(2, id).bind(3, r.xxh3).bind(4, r.converted_at).bind(5, opt.network);
                put.bind(6, opt.location).bind(7, static_cast<int64_t>(opt.record_length));
                put.bind(8, nlohmann::json(std::vector<std::string>(d.begin(), d.end())).dump()).bind(9, now);
                put.run();
                put.reset();
            }
            db.commit();
        } catch (...) {
            // Undoes the delete too, then hands the error to the outer handler, which prints it
            // and returns 1.
            db.rollback();
            throw;
        }
        // Removed files are not part of the plan: with 10 planned, 3 written and 2 removed, it
        // reports 7 unchanged.
        std::printf("Exported %zu recordings into %s: %d day files written, %zu unchanged, %d removed\n",
                    exported.size(), sds.c_str(), written, plan.size() - static_cast<size_t>(written), removed);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return status;
}

// The output's name is printed only when the request didn't give one, since the caller can't know
// it then. Warnings go to stderr and leave the result at 0.
int run_plot(const plot::Request& req) {
    try {
        plot::Result r = plot::draw(req);
        for (const std::string& w : r.warnings) fail("warning: " + w);
        if (req.out.empty()) std::printf("%s\n", r.out.c_str());
        return 0;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
