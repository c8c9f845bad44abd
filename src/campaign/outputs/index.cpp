/*
 * Turns the rows of the campaign database into campaign.wfdisc and into the status and gaps
 * reports. run_index applies a station table when given one, then has write_index number the
 * lines, refit the clocks and stream the rows to disk. The meta table keeps a stamp of the written
 * file, by which a later call knows that it can leave the file alone. campaign_state gathers what
 * status tells, and status_text lays it out, adding some counts of its own from the database.
 * write_gaps compares neighbouring rows, so it needs the lines of one station and channel to come
 * together and in time order.
 */
#include "campaign/outputs/index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "campaign/health/clock.h"
#include "campaign/session/command.h"
#include "campaign/session/placement.h"
#include "campaign/session/session.h"
#include "campaign/session/session.h"
#include "campaign/session/command.h"
#include "campaign/session/shards.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/tree.h"
#include "platform/files.h"

namespace campaign {

std::string campaign_line(const WfRow& row) { return wfdisc_line(row.w, row.calib); }

namespace {

// What the meta table holds of the campaign.wfdisc last written: the
// line_changes it was written at, and its size, modification time and inode
// just after. The file is current while all four agree.
const char kIndexChanges[] = "index_line_changes";
const char kIndexSize[] = "index_size";
const char kIndexMtime[] = "index_mtime_ns";
const char kIndexInode[] = "index_inode";

// The members start at -1, a size no existing file has, until stamp_of fills them.
struct FileStamp {
    int64_t size = -1, mtime_ns = -1, inode = -1;
};

// On failure `s` is untouched and errno is that of stat, which write_index puts in its message.
// Seconds are widened to 64 bits before the multiplication: 5 s and 20 ns give 5000000020.
bool stamp_of(const std::string& path, FileStamp& s) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return false;
    s.size = st.st_size;
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.inode = static_cast<int64_t>(st.st_ino);
    return true;
}

// The index is written in pieces of about this size.
constexpr size_t kIndexChunk = 1 << 20;

}  // namespace

// Works in three steps: the wfids and clocks are committed, the file is replaced, and its stamp is
// committed last. A run killed between the last two leaves a stamp that does not fit the new file,
// so the next call writes it again; a stamp stored before the file could vouch for lines that were
// never written.
std::string write_index(Db& db, const std::string& root) {
    int64_t changes = 0;
    db.begin();
    try {
        db.assign_wfids();
        refit_clocks(db);
        // Read after both steps and in their transaction, so that the number stored with the file
        // belongs to the lines as they are written below.
        changes = db.line_changes();
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    // A file the database says it wrote from these very lines, untouched
    // since, is left as it is: a run with nothing new writes nothing. A
    // file removed, replaced or edited (its size, time or inode differ) is
    // written again.
    const std::string path = root + "/campaign.wfdisc";
    FileStamp now;
    // stamp_of has to come first, since it fills the `now` that the other tests compare. When
    // there is no file it fails, the tests after it are skipped and the index is written.
    if (stamp_of(path, now) && db.meta(kIndexChanges, -1) == changes && db.meta(kIndexSize, -1) == now.size &&
        db.meta(kIndexMtime, -1) == now.mtime_ns && db.meta(kIndexInode, -1) == now.inode)
        return "";
    int r = replace_file(path, [&](int fd) {
        std::string chunk;
        int err = 0;
        // After a failed write `err` keeps the first error and later pieces are dropped, but the
        // chunk is still emptied, so memory stays bounded while the remaining rows are read.
        auto flush = [&] {
            if (err == 0) err = write_fully(fd, chunk.data(), chunk.size());
            chunk.clear();
        };
        db.each_line_in_order([&](const WfRow& row) {
            chunk += campaign_line(row);
            chunk += "\r\n";
            if (chunk.size() >= kIndexChunk) flush();
        });
        // Writes what is left below the chunk size. For a campaign without lines this is the one
        // call, with nothing in it, and the index becomes an empty file.
        flush();
        return err;
    });
    if (r != 0) return "Cannot write " + path + ": " + std::strerror(-r);
    // Taken again because `now` still holds the stamp of the file before the replacement, or -1
    // when there was none.
    if (!stamp_of(path, now)) return "Cannot read " + path + " after writing it: " + std::strerror(errno);
    // The four values go in together: a mixture of old and new ones would describe no file that
    // was ever written.
    db.begin();
    try {
        db.set_meta(kIndexChanges, changes);
        db.set_meta(kIndexSize, now.size);
        db.set_meta(kIndexMtime, now.mtime_ns);
        db.set_meta(kIndexInode, now.inode);
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    return "";
}

// %g keeps six significant digits and drops trailing zeros: 250 samples and 2.5 s give "250
// samples (2.5 s) missing at the end", while 12345.678 s is shown as 12345.7.
std::string ended_early_text(const CampaignState::Ended& e) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", e.seconds);
    return std::to_string(e.samples) + (e.samples == 1 ? " sample (" : " samples (") + seconds +
           " s) missing at the end";
}

// A recording gone from its SOURCE counts under its own status and again under "missing", so the
// counts can add up to more than `recordings`. The five keys are set to 0 first because
// status_text and run_status read them with at(), which throws for a key that is not there.
CampaignState campaign_state(Db& db) {
    CampaignState st;
    st.count = {{"done", 0}, {"failed", 0}, {"changed", 0}, {"conflict", 0}, {"missing", 0}};
    std::map<std::string, CampaignState::Entry> missing;  // by source
    std::map<std::string, size_t> warned;               // warning -> its place in st.warnings
    db.each_recording([&](const RecRow& r) {
        ++st.recordings;
        // A done row with a message holds its CSS files but not an output
        // asked of it since (its miniSEED file): not done.
        const bool lacking = r.status == RecStatus::done && !r.message.empty();
        const std::string status = lacking ? "failed" : status_name(r.status);
        ++st.count[status];
        // A recording gone from its SOURCE is told as missing alone: none of
        // its runs will change its row.
        struct stat s;
        // Only these two errors prove that the path is gone. After another one, such as a folder
        // that may not be entered, the recording is treated as present and keeps its place in
        // not_done.
        if (::stat(r.source.c_str(), &s) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            ++st.count["missing"];
            missing[r.source] = {r.source, status, ""};
        } else if (r.status != RecStatus::done || lacking) {
            st.not_done.push_back({r.source, status, r.message});
        }
        if (r.status == RecStatus::done && !r.warnings.empty()) ++st.with_warnings;
        if (holds(r) && r.missing_samples > 0)
            st.ended_early.push_back({r.source, r.missing_samples, r.missing_seconds});
        for (const std::string& w : r.warnings) {
            // The map holds a position and not a pointer, since st.warnings moves its elements as
            // it grows. The first text gets place 0, a different one place 1, and when the first
            // comes again emplace changes nothing and gives back 0.
            auto [it, fresh] = warned.emplace(w, st.warnings.size());
            if (fresh) st.warnings.push_back({w, {}});
            st.warnings[it->second].second.push_back(r.source);
        }
    });
    // Walking the map is what puts the list in order of source; each_recording hands the rows over
    // in its own order.
    for (auto& [source, e] : missing) st.missing.push_back(std::move(e));
    st.lines = db.line_count();
    const std::vector<DupRow> dups = db.duplicates();
    std::map<int64_t, std::string> originals;
    // A duplicate row names its original by id, so a second pass maps ids to sources; it is spared
    // when there are no duplicates. An id without a recording gives an empty name.
    if (!dups.empty()) db.each_recording([&](const RecRow& r) { originals[r.id] = r.source; });
    for (const DupRow& d : dups) st.duplicates.push_back({d.source, originals[d.original]});
    st.uncalibrated = db.uncalibrated_channels();
    db.each_placement([&](const std::string& source, const std::string& staging) {
        st.waiting.push_back({source, staging});
    });
    return st;
}

std::string status_text(Db& db, const std::string& root) { return status_text(campaign_state(db), db, root); }

// Takes a state already gathered, so that run_status can print it and derive its exit status from
// the same figures. The opening counts are printed even when 0; the sections after them appear
// only when they have something to tell.
std::string status_text(const CampaignState& st, Db& db, const std::string& root) {
    // Pads the status to nine columns: "failed" gets three blanks, "conflict" one. A status longer
    // than nine letters must not come here, as the unsigned subtraction would wrap round to a huge
    // length.
    auto shown = [](const CampaignState::Entry& e) {
        return "  " + e.status + std::string(9 - e.status.size(), ' ') + e.source;
    };
    std::string out = "Campaign " + root + ": " + std::to_string(st.recordings) + " recordings, " +
                      std::to_string(st.lines) + " wfdisc lines\n";
    for (const char* k : {"done", "failed", "changed", "conflict", "missing"})
        out += std::string("  ") + k + std::string(9 - std::string(k).size(), ' ') + std::to_string(st.count.at(k)) +
               (k == std::string("done") && st.with_warnings > 0
                    ? " (" + std::to_string(st.with_warnings) + " with warnings)"
                    : "") +
               "\n";
    if (!st.not_done.empty()) out += "Not done:\n";
    for (const CampaignState::Entry& e : st.not_done) out += shown(e) + ": " + e.message + "\n";
    if (!st.missing.empty()) out += "Missing from their SOURCE (keldro-batch forget removes their rows):\n";
    for (const CampaignState::Entry& e : st.missing) out += shown(e) + "\n";
    if (!st.duplicates.empty()) out += "Duplicates (copies of converted recordings, not converted):\n";
    for (const auto& [copy, original] : st.duplicates) out += "  " + copy + ": a copy of " + original + "\n";
    if (!st.ended_early.empty())
        out += "Ended early (cut short; their lines end at the last recorded sample): " +
               std::to_string(st.ended_early.size()) + "\n";
    for (const CampaignState::Ended& e : st.ended_early) out += "  " + e.source + ": " + ended_early_text(e) + "\n";
    std::string uncal;
    for (const std::string& c : st.uncalibrated) uncal += (uncal.empty() ? "" : ", ") + c;
    if (!uncal.empty()) out += "Uncalibrated (no station table row): " + uncal + "\n";
    const StampCounts sc = stamp_counts(db);
    if (sc.differences > 0)
        out += "Time stamp differences (keldro-batch timing lists them): " + std::to_string(sc.differences) +
               ", in recordings: " + std::to_string(sc.recordings) + "\n";
    if (sc.no_stamps > 0)
        out += "Recordings whose block headers carry no time stamps: " + std::to_string(sc.no_stamps) + "\n";
    if (sc.implausible > 0)
        out += "Recordings with block headers without a plausible time stamp: " + std::to_string(sc.implausible) +
               "\n";
    // Told when the recordings' outputs were made with more than one set of
    // options (convert names the differences).
    const auto options = option_counts(db);
    if (options.size() > 1) {
        out += "Converted with other options than one another:\n";
        for (const auto& [text, n] : options)
            out += "  " + std::to_string(n) + (n == 1 ? " recording: " : " recordings: ") + text + "\n";
    }
    if (!st.warnings.empty()) out += "Warnings of the conversions:\n";
    // `names` has at least one entry, because campaign_state adds a source whenever it adds a
    // warning. One recording is named alone; of several, their number and the first are told.
    for (const auto& [w, names] : st.warnings)
        out += "  " + w + ": " + (names.size() == 1 ? names[0] : std::to_string(names.size()) + " recordings, " +
                                                                     names[0] + " first") + "\n";
    // Placements left by a run whose move failed or that was killed.
    if (!st.waiting.empty()) out += "Not yet moved into place (the next convert run moves them):\n";
    for (const auto& [source, staging] : st.waiting)
        out += "  " + source + ": its files wait in " + root + "/" + staging + "\n";
    return out;
}

namespace {

// Rounding down, not towards zero, keeps the fraction positive for times before 1970: -0.25 splits
// into -1 and 0.75 and gives 1969-12-31 23:59:59.750.
std::string utc_text(double t) {
    double whole = std::floor(t);
    std::time_t s = static_cast<std::time_t>(whole);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%06.3f", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec + (t - whole));
    return buf;
}

}  // namespace

// With `dt` 0.01 the limit is 0.015 s: a line starting 0.02 s late gives 1, one 0.01 s late gives
// 0 and one 0.02 s early gives -1. Exactly 1.5 samples still counts as joined. With a `dt` of 0
// every difference is a seam.
int seam_between(double next, double time, double dt) {
    const double d = time - next;
    return d > 1.5 * dt ? 1 : d < -1.5 * dt ? -1 : 0;
}

// The heading of a station and channel carries totals known only after its last line, so its
// events are collected in `run` and handed out behind the heading. Memory therefore holds the
// events of one channel at a time, not those of the campaign.
void write_gaps(Db& db, const std::function<void(const std::string&)>& out) {
    // The station and channel being read: its first and last line, what it
    // covers and its gaps and overlaps so far.
    struct Run {
        wfdisc first, last;
        size_t lines = 0;
        std::set<int64_t> recordings;  // a recording split at time jumps has several lines
        double covered = 0;
        int gaps = 0, overlaps = 0;
        std::string events;
    } run;
    auto finish = [&] {
        if (run.lines == 0) return;
        char head[512];
        std::snprintf(head, sizeof head, "%-6s %-8s %s to %s, %zu recordings, %.3f s of data, %d gaps, %d overlaps\n",
                      run.first.sta, run.first.chan, utc_text(run.first.time).c_str(),
                      utc_text(run.last.endtime).c_str(), run.recordings.size(), run.covered, run.gaps, run.overlaps);
        out(head + run.events);
    };
    db.each_line_in_order([&](const WfRow& row) {
        const wfdisc& w = row.w;
        // A new station or channel closes the one before. The fresh Run has no lines, so the row
        // below becomes its first and is not compared with the last line of another channel.
        if (run.lines > 0 && (std::strcmp(w.sta, run.first.sta) != 0 || std::strcmp(w.chan, run.first.chan) != 0)) {
            finish();
            run = Run{};
        }
        // A line without a positive sample rate gets an interval of 0 and adds nothing to the time
        // covered. At 100 samples a second, 360000 samples add 3600 s.
        double dt = w.smprate > 0 ? 1.0 / static_cast<double>(w.smprate) : 0;
        run.covered += static_cast<double>(w.nsamp) * dt;
        if (run.lines > 0) {
            const wfdisc& p = run.last;
            double pdt = p.smprate > 0 ? 1.0 / static_cast<double>(p.smprate) : 0;
            // 0 when the next recording starts one sample after the last one ends.
            double d = w.time - p.endtime - pdt;
            // endtime is the time of the last sample, so the next one is due an interval later, by
            // the earlier line's rate. If that line ends at 99.99 at 100 samples a second, 100.00
            // is due; a line starting at 103.00 is told as a gap of 3.000 s.
            const int seam = seam_between(p.endtime + pdt, w.time, pdt);
            char buf[256];
            if (seam > 0) {
                ++run.gaps;
                std::snprintf(buf, sizeof buf, "    gap     %12.3f s  from %s to %s\n", d, utc_text(p.endtime + pdt).c_str(),
                              utc_text(w.time).c_str());
                run.events += buf;
            } else if (seam < 0) {
                ++run.overlaps;
                // The overlap runs from the start of the new line to the time the earlier one
                // reaches. `d` is negative here and is turned round to print a length.
                std::snprintf(buf, sizeof buf, "    overlap %12.3f s  from %s to %s\n", -d, utc_text(w.time).c_str(),
                              utc_text(p.endtime + pdt).c_str());
                run.events += buf;
            }
        } else {
            run.first = w;
        }
        run.last = w;
        ++run.lines;
        run.recordings.insert(row.recording);
    });
    // No change of channel follows the last one, so it is finished here. `run` is empty at this
    // point only if no row was read at all.
    if (run.lines == 0)
        out("No wfdisc lines in the campaign\n");
    else
        finish();
}

std::string gaps_text(Db& db) {
    std::string text;
    write_gaps(db, [&](const std::string& part) { text += part; });
    return text;
}

// The station table is loaded before the session is opened, so a table that cannot be used ends
// the command with status 2 before the campaign is touched.
int run_index(const std::string& root_arg, const std::string& stations_file, const std::atomic<int>* stop) {
    StationTable stations;
    if (!stations_file.empty() && !load_stations(stations_file, stations)) return 2;
    SessionOptions so;
    so.root = root_arg;
    so.use = Use::write;
    so.stop = stop;
    return with_session(so, [&](Session& session) {
        Db& db = session.db();
        const std::string& root = session.root();
        std::string why;
        // An index written now would name files that are not yet where it says, so each such
        // recording is told and the old index stays.
        if (!session.not_recovered().empty()) {
            for (const auto& [source, failure] : session.not_recovered()) fail(source + ": " + failure);
            return fail("campaign.wfdisc not written: " + std::to_string(session.not_recovered().size()) +
                        " recordings are not in place");
        }
        // A stop before the writes leaves the campaign's files as they
        // were; once they begin (the calibration's commit) they are all
        // made, so that the files agree with the database, and the stop is
        // told after them.
        const auto stopped = [stop] { return stop ? stop->load() : 0; };
        if (const int sig = stopped()) {
            std::printf("Stopped by signal %d (%s): campaign.wfdisc and the station files are as they were\n", sig,
                        signal_name(sig).c_str());
            // The shell's way of telling a signal: 15 gives status 143.
            return 128 + sig;
        }
        Calibrated cal;
        // Has to come before write_index, because campaign_line puts each row's calib into the
        // index.
        if (!stations_file.empty()) {
            keep_chanids(db, stations, true);
            cal = calibrate_campaign(db, root, stations);
            if (!cal.error.empty()) return fail(cal.error);
        }
        why = write_index(db, root);
        if (!why.empty()) return fail(why);
        // The step's result needs no test, as count(*) without grouping yields one row even for an
        // empty table.
        Stmt s(db.handle(), "SELECT count(*) FROM wfdisc");
        s.step();
        std::printf("Wrote %s/campaign.wfdisc: %lld lines\n", root.c_str(), static_cast<long long>(s.i64(0)));
        if (!stations_file.empty()) {
            // By now campaign.wfdisc is up to date; a failure here ends the command without
            // undoing that.
            why = write_station_files(db, root, stations);
            if (!why.empty()) return fail(why);
            std::printf("Calibrated %d recordings anew, %d lines uncalibrated; wrote %s/campaign.site,"
                        " campaign.sitechan and campaign.xml\n",
                        cal.rewritten, cal.uncalibrated, root.c_str());
            std::string names;
            for (const std::string& c : cal.uncalibrated_channels) names += (names.empty() ? "" : ", ") + c;
            if (!names.empty()) std::printf("Uncalibrated (no station table row): %s\n", names.c_str());
        }
        // Reached only when all the writes succeeded, as a failure above returns its own status.
        // The signal still decides the exit status, although nothing was left out.
        if (const int sig = stopped()) {
            std::printf("Stopped by signal %d (%s) while writing: its files were finished first\n", sig,
                        signal_name(sig).c_str());
            return 128 + sig;
        }
        return 0;
    });
}

// The status is 1 when a recording is failed, changed or in conflict, or when the session has
// shards pending or something told. Missing recordings and duplicates are printed but do not raise
// it by themselves.
int run_status(const std::string& root) {
    SessionOptions so;
    so.root = root;
    so.tolerate_pending = true;
    return with_session(so, [&root](Session& session) {
        const CampaignState st = campaign_state(session.db());
        std::fputs(status_text(st, session.db(), root).c_str(), stdout);
        const bool pending = !session.pending_shards().empty() || !session.told().empty();
        return st.count.at("failed") + st.count.at("changed") + st.count.at("conflict") > 0 || pending ? 1 : 0;
    });
}

// Each channel is printed as soon as its last line is read. Gaps found do not change the status,
// which is 0 once the report is out.
int run_gaps(const std::string& root) {
    return with_database(root, [](Db& db) {
        write_gaps(db, [](const std::string& text) { std::fputs(text.c_str(), stdout); });
        return 0;
    });
}

}  // namespace campaign
