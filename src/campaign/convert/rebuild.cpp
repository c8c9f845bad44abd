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
#include <set>

#include "campaign/session/command.h"
#include "campaign/session/db.h"
#include "campaign/outputs/index.h"
#include "campaign/convert/scan.h"
#include "campaign/session/shards.h"
#include "campaign/session/session.h"
#include "campaign/convert/staging.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/tree.h"
#include "platform/files.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

namespace {

using Key = std::pair<std::string, std::string>;  // a recording's output folder and stem

constexpr const char* kWfdiscSuffix = ".wfdisk";

// The recordings' wfdisc files of the tree below `root` (its staging folder
// left aside; links not followed), by output folder and stem; with `first`,
// the first one that it takes alone. Folders that cannot be read go into
// `errors`.
std::map<Key, std::string> tree_wfdiscs(const std::string& root, std::vector<std::string>* errors,
                                        const std::function<bool(const std::string&)>& first = nullptr) {
    namespace fs = std::filesystem;
    std::map<Key, std::string> found;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    if (ec && errors) errors->push_back("Cannot read folder " + root + ": " + ec.message());
    const fs::path staging = fs::path(root) / kStagingFolder;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code type_ec;
        const fs::file_status st = e.symlink_status(type_ec);
        if (fs::is_directory(st) && e.path() == staging) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string name = e.path().filename().string();
        if (!fs::is_regular_file(st) || name.size() <= std::strlen(kWfdiscSuffix) || !name.ends_with(kWfdiscSuffix))
            continue;
        if (first && !first(e.path().string())) continue;
        const std::string folder = e.path().parent_path().lexically_relative(root).string();
        found[{folder.empty() ? "." : folder, name.substr(0, name.size() - std::strlen(kWfdiscSuffix))}] =
            e.path().string();
        if (first) break;
    }
    if (ec && errors) errors->push_back("Cannot read the tree below " + root + ": " + ec.message());
    return found;
}

// Whether a database of the campaign holds a line or ever held one (one
// that cannot be read counts: opening it tells what is wrong).
bool known(const std::string& root) {
    std::vector<std::string> names = shard_databases(root);
    names.push_back(db_name(0, 0));
    for (const std::string& name : names) {
        const DbContents c = db_contents(root + "/" + name);
        if (c.exists && (c.version < 0 || c.lines || c.line_changes > 0)) return true;
    }
    return false;
}

int stopped(const std::atomic<int>* stop) { return stop ? stop->load() : 0; }

// A recording's outputs as the tree holds them.
struct Output {
    std::string wfdisc;  // its wfdisc file
    std::vector<WfRow> lines;
    std::string type;    // the lines' datatype
    bool mseed = false;  // REC.mseed is there too
    int64_t mtime = 0;   // of its wfdisc file, in seconds
};

// Reads the outputs of (outdir, stem) at `path`, with the wfids `wfids` (by
// dir and dfile) gives their lines, each taken once (`used`). "" or why
// they cannot be taken.
std::string read_output(const Key& key, const std::string& path, const std::map<Key, int64_t>& wfids,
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
    for (const css::WfdiscLine& l : wf.lines) {
        struct stat st;
        if (::stat(l.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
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
        auto id = wfids.find({key.first, l.dfile});
        r.has_wfid = id != wfids.end() && used.insert(id->second).second;
        w.wfid = r.has_wfid ? static_cast<int32_t>(id->second) : -1;
        r.pos = static_cast<int>(out.lines.size());
        out.lines.push_back(r);
    }
    struct stat st;
    const std::string mseed = path.substr(0, path.size() - std::strlen(kWfdiscSuffix)) + kMseedSuffix;
    out.mseed = ::stat(mseed.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (::stat(path.c_str(), &st) == 0) out.mtime = st.st_mtim.tv_sec;
    return "";
}

// A recording found under a SOURCE, read.
struct Candidate {
    const Found* f = nullptr;
    FileState st;
    std::string xxh3;
};

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string lost_database(const std::string& root) {
    if (root.empty() || known(root)) return "";
    std::string holds;
    struct stat st;
    if (::stat((root + "/campaign.wfdisc").c_str(), &st) == 0 && st.st_size > 0) {
        holds = root + "/campaign.wfdisc has lines";
    } else {
        // A file of that name that holds no wfdisc line is not a recording's.
        const std::map<Key, std::string> first = tree_wfdiscs(root, nullptr, [](const std::string& path) {
            try {
                return !css::read_wfdisc(path).lines.empty();
            } catch (const css::Error&) {
                return false;
            }
        });
        if (first.empty()) return "";
        holds = "such as " + first.begin()->second;
    }
    // A run that placed its first outputs since the look above has its row
    // committed by now.
    if (known(root)) return "";
    const std::string db = root + "/" + db_name(0, 0);
    const DbContents c = db_contents(db);
    const std::string state = !c.exists ? "is missing" : c.version == 0 ? "is empty" : "knows none of them";
    return "OUTROOT " + root + " holds converted recordings (" + holds + ") but its database " + db + " " + state +
           "; nothing was changed. keldro-batch rebuild " + root +
           " SOURCE... recreates the database from the tree and the recordings";
}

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
    // The wfids of the index, by dir and dfile.
    std::map<Key, int64_t> wfids;
    const std::string index = root + "/campaign.wfdisc";
    if (::access(index.c_str(), F_OK) == 0) {
        try {
            const css::Wfdisc wf = css::read_wfdisc(index);
            for (const std::string& m : wf.messages) tell(m + "; its wfid is not kept");
            for (const css::WfdiscLine& l : wf.lines)
                if (l.wfid > 0) wfids[{l.dir, l.dfile}] = l.wfid;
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
        bool readable = true;
        for (Candidate& k : cands) {
            if (!file_state(k.f->source, k.f->shown, k.st, why) || !checksum(k.f->source, opt.stop, k.xxh3, why)) {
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
        Taken t;
        why = read_output(key, path, wfids, used, t.out);
        if (!why.empty()) {
            tell(why + "; left out of the database");
            continue;
        }
        const Candidate& k = cands.front();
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
        r.formats = t.out.mseed ? "css,mseed" : "css";
        r.converted_at = utc_text(t.out.mtime);
        taken.push_back(std::move(t));
    }
    if (stopped(opt.stop)) return 128 + stopped(opt.stop);

    // The database, written whole into a temporary file and renamed into place.
    const std::string staging = root + "/" + kStagingFolder + "/" + staging_name(0, 0);
    const std::string tmp = staging + "/rebuild.sqlite";
    auto remove_db = [](const std::string& path) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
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
    } catch (const DbError& e) {
        remove_db(tmp);
        return fail(e.what());
    }
    if (stopped(opt.stop)) {
        remove_db(tmp);
        return 128 + stopped(opt.stop);
    }
    // The side files of the file replaced would be read as the new one's.
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((db_path + suffix).c_str());
    if (::rename(tmp.c_str(), db_path.c_str()) != 0) {
        const std::string err = std::strerror(errno);
        remove_db(tmp);
        return fail("Cannot rename " + tmp + " to " + db_path + ": " + err);
    }
    sync_dir(root);
    std::printf("Rebuilt %s: %s, %s (%zu with their wfid from campaign.wfdisc)\n", db_path.c_str(),
                counted(taken.size(), "recording", "recordings").c_str(),
                counted(lines, "wfdisc line", "wfdisc lines").c_str(), kept_ids);
    if (left_for_convert > 0)
        std::printf("%s under the SOURCEs without outputs in the tree: left for convert\n",
                    counted(left_for_convert, "recording", "recordings").c_str());
    try {
        Db db(db_path);
        if (!opt.stations.empty()) {
            const Calibrated cal = calibrate_campaign(db, root, stations);
            if (!cal.error.empty()) return fail(cal.error);
            adopt_station_files(db, root, stations);
            why = write_station_files(db, root, stations);
            if (!why.empty()) return fail(why);
        }
        if (problems > 0) {
            std::printf("%s; campaign.wfdisc is left as it was (the next convert or index writes it from the database)\n",
                        counted(static_cast<size_t>(problems), "problem", "problems").c_str());
            return 1;
        }
        why = write_index(db, root);
        if (!why.empty()) return fail(why);
        db.begin();
        db.set_meta("rebuilding", 0);
        db.commit();
    } catch (const DbError& e) {
        return fail(e.what());
    }
    return 0;
}

}  // namespace campaign
