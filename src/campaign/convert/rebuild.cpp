#include "campaign/convert/rebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "campaign/convert/options.h"
#include "campaign/convert/read_along.h"
#include "campaign/convert/scan.h"
#include "campaign/convert/staging.h"
#include "campaign/health/meter.h"
#include "campaign/outputs/index.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/command.h"
#include "campaign/session/db.h"
#include "campaign/session/session.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"
#include "platform/files.h"
#include "samples/convert.h"
#include "wfdisc/header_pass.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

namespace {

using Key = OutputKey;
// A line's place: its folder, sample file and offset in it (lines split at
// time jumps share one sample file).
using Place = std::tuple<std::string, std::string, int64_t>;
using Wfids = std::map<Place, int64_t>;




int stopped(const std::atomic<int>* stop) { return stop ? stop->load() : 0; }

// A recording's outputs as the tree holds them.
struct Output {
    std::string wfdisc;  // its wfdisc file
    std::vector<WfRow> lines;
    std::string type;    // the lines' datatype
    bool css = true;     // its sample files are there (else REC.mseed alone holds its samples)
    bool mseed = false;  // REC.mseed is there too
    int64_t mtime = 0;   // of its wfdisc file, in seconds
};

// Reads the outputs of (outdir, stem) at `path`, with the wfids `wfids` (by
// place) gives their lines, each taken once (`used`). "" or why
// they cannot be taken.
std::string read_output(const Key& key, const std::string& path, const Wfids& wfids,
                        std::set<int64_t>& used, Output& out) {
    css::Wfdisc wf;
    try {
        wf = css::read_wfdisc(path);
    } catch (const css::Error& e) {
        return e.what();
    }
    if (!wf.messages.empty()) return wf.messages.front();
    if (wf.lines.empty()) return path + " holds no line";
    out.wfdisc = path;
    struct stat st;
    const std::string mseed = path.substr(0, path.size() - std::strlen(kWfdiscSuffix)) + kMseedSuffix;
    out.mseed = ::stat(mseed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    // Converted without CSS sample files: none of them is there, REC.mseed is.
    const auto there = [&st](const std::string& p) { return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode); };
    out.css = !out.mseed || std::any_of(wf.lines.begin(), wf.lines.end(),
                                        [&](const css::WfdiscLine& l) { return there(l.path); });
    for (const css::WfdiscLine& l : wf.lines) {
        if (out.css && !there(l.path))
            return path + ": " + l.label() + ": its sample file " + l.path + " is not there";
        if (!out.type.empty() && l.datatype != out.type)
            return path + ": its lines hold both " + out.type + " and " + l.datatype + " samples";
        out.type = l.datatype;
        WfRow r;
        wfdisc& w = r.w;
        w = wfdisc_null;
        set_field(w.sta, l.sta);
        set_field(w.chan, l.chan);
        w.time = l.time;
        w.chanid = static_cast<int32_t>(l.chanid);
        w.jdate = static_cast<int32_t>(l.jdate);
        w.endtime = l.endtime;
        w.nsamp = static_cast<int32_t>(l.nsamp);
        w.smprate = static_cast<float>(l.smprate);
        r.calib = l.calib;
        w.calib = static_cast<float>(l.calib);
        w.calper = static_cast<float>(l.calper);
        set_field(w.instype, l.instype);
        w.segtype = l.segtype.empty() ? '-' : l.segtype[0];
        set_field(w.datatype, l.datatype);
        w.clip = l.clip.empty() ? '-' : l.clip[0];
        set_field(w.dir, key.first);
        set_field(w.dfile, l.dfile);
        w.foff = l.foff;
        w.commid = static_cast<int32_t>(l.commid);
        set_field(w.lddate, l.lddate);
        auto id = wfids.find({key.first, l.dfile, l.foff});
        r.has_wfid = id != wfids.end() && used.insert(id->second).second;
        w.wfid = r.has_wfid ? static_cast<int32_t>(id->second) : -1;
        r.pos = static_cast<int>(out.lines.size());
        out.lines.push_back(r);
    }
    if (::stat(path.c_str(), &st) == 0) out.mtime = st.st_mtim.tv_sec;
    return "";
}

// A recording found under a SOURCE, read.
struct Candidate {
    const Found* f = nullptr;
    FileState st;
    std::string xxh3;
};

// Reads the recording of `k` whole: its size, time and checksum and, with
// `plan` (its plan, read before), its block headers into `health`. False
// with `why` when it cannot be read or changes while it is read.
bool read_recording(Candidate& k, const RecordingPlan* plan, const std::atomic<int>* stop, BlockHealth& health,
                    std::string& why) {
    if (!file_state(k.f->source, k.f->shown, k.st, why)) return false;
    std::unique_ptr<BlockHeaders> headers;
    ReadHook read;
    if (plan) {
        headers = std::make_unique<BlockHeaders>(*plan);
        read = [&headers](int64_t off, const uint8_t* p, size_t n) { headers->take(off, p, n); };
    }
    if (!checksum(k.f->source, stop, k.xxh3, why, read)) return false;
    FileState after;
    if (!file_state(k.f->source, k.f->shown, after, why)) return false;
    if (after.size != k.st.size || after.mtime_ns != k.st.mtime_ns) {
        why = "Cannot read " + k.f->shown + ": it changed while it was read";
        return false;
    }
    if (headers) headers->finish(health);
    return true;
}

// A line's time, rate, count and place in its sample file as its wfdisc
// text gives them.
bool same_place(const wfdisc& a, const wfdisc& b) {
    css::WfdiscLine x, y;
    return css::parse_line(wfdisc_line(a), "", x).empty() && css::parse_line(wfdisc_line(b), "", y).empty() &&
           x.time == y.time && x.smprate == y.smprate && x.nsamp == y.nsamp && x.foff == y.foff;
}

// Whether the recording of `plan` converts to `lines` (of one sample type):
// the lines of its channels as the conversion writes them, ended at the
// samples it holds, or cut at the runs of its stamps; a recording cut short
// converted before its lines were ended also gives its lines whole, then
// told as lacking nothing. What its lines lack is set in `row`. Station
// names and calibration are a station table's and are not compared, nor
// are the cuts at a change of the table's row.
bool gives_lines(const RecordingPlan& plan, const BlockHealth& health, const std::string& type,
                 const std::vector<WfRow>& rows, RecRow& row) {
    std::vector<wfdisc> made(plan.walk.ch.size());
    std::vector<int64_t> held(plan.walk.ch.size());
    for (const WalkChannel& c : plan.walk.ch) {
        fill_record(plan, c, "", type, made.at(static_cast<size_t>(c.pos)));
        held.at(static_cast<size_t>(c.pos)) = held_samples(plan, c);
    }
    std::vector<wfdisc> lines;
    for (const WfRow& r : rows) lines.push_back(r.w);
    lines = join_epoch_parts(lines);
    const auto same = [&lines](const std::vector<wfdisc>& want) {
        if (want.size() != lines.size()) return false;
        for (size_t i = 0; i < want.size(); ++i)
            if (!same_place(want[i], lines[i])) return false;
        return true;
    };
    const auto gives = [&](const std::vector<wfdisc>& want) {
        return same(want) || (!health.runs.empty() && same(split_lines(want, health, sample_width(type))));
    };
    if (gives(held_lines(made, held, row))) return true;
    row.missing_samples = 0;
    row.missing_seconds = 0;
    return gives(made);
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace


int run_rebuild(const RebuildOptions& opt) {
    const std::string root = real_path(opt.root);
    if (root.empty()) return fail("Cannot open " + opt.root + ": " + std::strerror(errno));
    if (const std::string why = linked_campaign_file(root); !why.empty()) return fail(why);
    StationTable stations;
    if (!opt.stations.empty() && !load_stations(opt.stations, stations)) return 2;
    for (const std::string& s : opt.sources) {
        struct stat st;
        if (::stat(s.c_str(), &st) != 0) return fail("Cannot open SOURCE " + s + ": " + std::strerror(errno), 2);
    }
    RunLock lock;
    std::string why;
    if (!lock.take(root, 0, 0, opt.stop, why)) return stopped(opt.stop) ? 128 + stopped(opt.stop) : fail(why);
    // Temporary files a killed run left. No database names the outputs yet:
    // one that has a temporary file's name has its recording's wfdisc file
    // beside it (STEM.wfdisk for STEM.CHAN), and stays.
    const auto output = [&root](const std::string& rel) {
        const std::string path = root + "/" + rel;
        return ::access((path.substr(0, path.rfind('.')) + ".wfdisk").c_str(), F_OK) == 0;
    };
    if (const int n = remove_temporaries(root, root + "/" + kStagingFolder, output); n > 0)
        std::printf("Recovered: removed %d temporary %s a killed run left in %s\n", n, n == 1 ? "file" : "files",
                    root.c_str());
    const std::string db_path = root + "/" + db_name(0, 0);
    const DbContents held = db_contents(db_path);
    if (held.exists && held.version < 0)
        return fail(db_path + " cannot be read as a campaign database; rebuild does not overwrite it: move it away first", 2);
    // A database a killed rebuild put in place is its own: this run does it
    // again.
    if (held.recordings > 0 && !held.rebuilding)
        return fail(db_path + " holds " + counted(static_cast<size_t>(held.recordings), "recording", "recordings") +
                        "; rebuild does not overwrite it: move it away first",
                    2);
    if (const std::vector<std::string> shards = shard_databases(root); !shards.empty())
        return fail("shard database " + root + "/" + shards.front() +
                        " is there: keldro-batch index folds it into keldro.sqlite; move it away to rebuild",
                    2);

    int problems = 0;
    auto tell = [&](const std::string& message) {
        fail(message);
        ++problems;
    };
    std::vector<std::string> errors;
    const std::map<Key, std::string> outputs = tree_wfdiscs(root, &errors);
    for (const std::string& e : errors) tell(e);
    // The wfids of the index, by place.
    Wfids wfids;
    const std::string index = root + "/campaign.wfdisc";
    if (::access(index.c_str(), F_OK) == 0) {
        try {
            const css::Wfdisc wf = css::read_wfdisc(index);
            for (const std::string& m : wf.messages) tell(m + "; its wfid is not kept");
            for (const css::WfdiscLine& l : wf.lines)
                if (l.wfid > 0) wfids[{l.dir, l.dfile, l.foff}] = l.wfid;
        } catch (const css::Error& e) {
            tell(std::string(e.what()) + "; no wfid is kept");
        }
    }
    const Scan scan = scan_sources(opt.sources, {}, Patterns{opt.match, opt.exclude});
    for (const ScanError& e : scan.errors) tell(e.message);
    for (const std::string& s : scan.empty) tell("no recordings found under " + s);
    std::map<Key, std::vector<Candidate>> by_output;
    size_t left_for_convert = 0;
    for (const Found& f : scan.found) {
        Key key;
        output_names(f.rel, key.first, key.second);
        if (outputs.count(key))
            by_output[key].push_back({&f, {}, ""});
        else
            ++left_for_convert;
    }

    // Each output with the recording that gives it.
    struct Taken {
        RecRow row;
        Output out;
        BlockHealth health;            // what the recording's block headers say
        std::vector<LineDay> quality;  // the figures of its sample files
    };
    std::vector<Taken> taken;
    std::set<int64_t> used;
    for (const auto& [key, path] : outputs) {
        auto c = by_output.find(key);
        if (c == by_output.end()) {
            tell(path + ": no recording under the SOURCEs is mirrored to it; left out of the database");
            continue;
        }
        std::vector<Candidate>& cands = c->second;
        // The first copy is read as a recording too: its block headers.
        RecordingPlan plan;
        const std::string plan_why = read_plan(cands.front().f->source, plan);
        Taken t;
        bool readable = true;
        for (Candidate& k : cands) {
            const RecordingPlan* headers = &k == &cands.front() && plan_why.empty() ? &plan : nullptr;
            if (!read_recording(k, headers, opt.stop, t.health, why)) {
                if (stopped(opt.stop)) return 128 + stopped(opt.stop);
                tell(why + "; " + path + " left out of the database");
                readable = false;
                break;
            }
        }
        if (!readable) continue;
        // Copies of one recording give the same outputs: the first is taken,
        // convert finds the others to be its duplicates.
        std::string names;
        for (const Candidate& k : cands) {
            names += (names.empty() ? "" : ", ") + k.f->shown;
            if (k.xxh3 != cands.front().xxh3 || k.st.size != cands.front().st.size) readable = false;
        }
        if (!readable) {
            tell(path + ": the recordings " + names + " differ and are all mirrored to it; left out of the database");
            continue;
        }
        left_for_convert += cands.size() - 1;
        why = read_output(key, path, wfids, used, t.out);
        if (!why.empty()) {
            tell(why + "; left out of the database");
            continue;
        }
        const Candidate& k = cands.front();
        // Only the recording that was converted gives the outputs' stamps
        // and positions; one that changed since is not it.
        if (!plan_why.empty() || !gives_lines(plan, t.health, t.out.type, t.out.lines, t.row)) {
            tell(path + ": the recording " + k.f->shown + " does not give its lines (" +
                 (plan_why.empty() ? "it changed since it was converted" : plan_why) + "); left out of the database");
            continue;
        }
        // From the sample files, or from REC.mseed where there are none.
        why = measure_quality(path, t.quality);
        if (stopped(opt.stop)) return 128 + stopped(opt.stop);
        if (!why.empty()) {
            tell("Cannot measure " + path + ": " + why + "; left out of the database");
            continue;
        }
        RecRow& r = t.row;
        r.source = k.f->source;
        r.rel = k.f->rel;
        r.outdir = key.first;
        r.stem = key.second;
        r.size = k.st.size;
        r.mtime_ns = k.st.mtime_ns;
        r.xxh3 = k.xxh3;
        r.status = RecStatus::done;
        r.type = t.out.type;
        r.formats = formats_text(t.out.css, t.out.mseed);
        r.options = options_text(options_shown(t.out.css, t.out.mseed, t.out.lines));
        r.converted_at = utc_text(t.out.mtime);
        taken.push_back(std::move(t));
    }
    if (stopped(opt.stop)) return 128 + stopped(opt.stop);

    // The database, written whole into a temporary file that is made
    // complete on its own (its log moved into it) and durable before it is
    // renamed into place: a failure on the way leaves no database in place.
    const std::string staging = root + "/" + kStagingFolder + "/" + staging_name(0, 0);
    const std::string tmp = staging + "/rebuild.sqlite";
    auto remove_db = [](const std::string& path) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
    };
    auto not_placed = [&](const std::string& error) {
        remove_db(tmp);
        return fail(error + "; no database was put in place");
    };
    size_t lines = 0, kept_ids = 0;
    try {
        why = make_folders(staging);
        if (!why.empty()) return fail(why);
        remove_db(tmp);
        Db db(tmp);
        db.begin();
        try {
            int64_t top = 0;
            for (Taken& t : taken) {
                db.put(t.row);
                db.restore_lines(t.row.id, t.out.lines);
                put_block_health(db, t.row.id, t.health);
                put_quality(db, t.row.id, t.quality);
                for (const WfRow& l : t.out.lines) {
                    if (l.has_wfid) top = std::max<int64_t>(top, l.w.wfid);
                    kept_ids += l.has_wfid;
                }
                lines += t.out.lines.size();
            }
            raise_next_wfid(db, top + 1);
            db.set_meta("rebuilding", 1);  // until the index and station files follow
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        db.close_whole();
    } catch (const DbError& e) {
        return not_placed(e.what());
    }
    if (stopped(opt.stop)) {
        remove_db(tmp);
        return 128 + stopped(opt.stop);
    }
    if (const int r = sync_file(tmp); r != 0) return not_placed("Cannot sync " + tmp + ": " + std::strerror(-r));
    // The side files of the file replaced would be read as the new one's.
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((db_path + suffix).c_str());
    if (::rename(tmp.c_str(), db_path.c_str()) != 0)
        return not_placed("Cannot rename " + tmp + " to " + db_path + ": " + std::strerror(errno));
    // From here on a failure takes the database out again: it is marked as
    // rebuilding, and no other command is to find it half done.
    auto taken_out = [&](const std::string& error) {
        remove_db(db_path);
        sync_dir(root);
        return fail(error + "; the rebuilt database was removed again, none is in place");
    };
    if (const int r = sync_dir(root); r != 0) return taken_out("Cannot sync " + root + ": " + std::strerror(-r));
    try {
        Db db(db_path);
        if (!opt.stations.empty()) {
            keep_chanids(db, stations, true);
            const Calibrated cal = calibrate_campaign(db, root, stations);
            why = cal.error;
            if (why.empty()) {
                adopt_station_files(db, root, stations);
                why = write_station_files(db, root, stations);
            }
        }
        if (why.empty() && problems == 0) {
            why = write_index(db, root);
            if (why.empty()) {
                db.begin();
                db.set_meta("rebuilding", 0);
                db.commit();
            }
        }
    } catch (const DbError& e) {
        why = e.what();
    }
    if (!why.empty()) return taken_out(why);
    std::printf("Rebuilt %s: %s, %s (%zu with their wfid from campaign.wfdisc)\n", db_path.c_str(),
                counted(taken.size(), "recording", "recordings").c_str(),
                counted(lines, "wfdisc line", "wfdisc lines").c_str(), kept_ids);
    if (left_for_convert > 0)
        std::printf("%s under the SOURCEs without outputs in the tree: left for convert\n",
                    counted(left_for_convert, "recording", "recordings").c_str());
    if (problems > 0) {
        std::printf("%s; campaign.wfdisc is left as it was (the next convert or index writes it from the database)\n",
                    counted(static_cast<size_t>(problems), "problem", "problems").c_str());
        return 1;
    }
    return 0;
}

}  // namespace campaign
