/*
 * Writes the campaign's index file, folds shard databases into the campaign's own, and builds the
 * status and gap reports as text. The database is the source for each of these: wfids are assigned
 * and committed there before the index text is made from its ordered lines. merge_shard matches
 * recordings by source and leaves the lines of unchanged ones alone, so their wfids survive a
 * repeated conversion. The reports return strings and change nothing in the database.
 */
#include "campaign/index.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>

#include "campaign/store.h"

namespace campaign {

std::string campaign_line(const WfRow& row) { return wfdisc_line(row.w, row.calib); }

std::string write_index(Db& db, const std::string& root) {
    // The new wfids are committed before the file is written, so campaign.wfdisc does not show an
    // id the database lacks. If the write then fails, the ids stay and a later call writes the
    // same ones.
    db.begin();
    try {
        db.assign_wfids();
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    std::string text;
    for (const WfRow& r : db.lines_in_order()) {
        text += campaign_line(r);
        text += "\r\n";
    }
    return write_atomically(root + "/campaign.wfdisc", text);
}

// Recordings are matched by source, since a shard numbers its rows by itself. The recording's row
// is put each time, its wfdisc lines only when they differ from those held.
void merge_shard(Db& db, Db& shard) {
    for (RecRow r : shard.recordings()) {
        std::vector<WfRow> lines = shard.lines_of(r.id);
        Stmt old(db.handle(), "SELECT id FROM recordings WHERE source=?1");
        old.bind(1, r.source);
        bool had = old.step();
        int64_t old_id = had ? old.i64(0) : 0;
        // Lines that are already in the index, unchanged, keep their wfid.
        bool same = had && [&] {
            std::vector<WfRow> now = db.lines_of(old_id);
            if (now.size() != lines.size()) return false;
            for (size_t i = 0; i < now.size(); ++i) {
                WfRow a = now[i], b = lines[i];
                // Both wfids are blanked because the shard's and the campaign's differ even for
                // equal lines. The rest is compared as printed wfdisc text, including dir and
                // calib.
                a.w.wfid = b.w.wfid = -1;
                if (campaign_line(a) != campaign_line(b)) return false;
            }
            return true;
        }();
        r.id = old_id;  // the shard's own ids mean nothing here
        db.put(r);
        if (!same) {
            std::vector<wfdisc> w;
            std::vector<double> calibs;
            for (const WfRow& l : lines) {
                w.push_back(l.w);
                calibs.push_back(l.calib);
            }
            db.put_lines(r.id, w, calibs);
        }
    }
}

std::string status_text(Db& db, const std::string& root) {
    // Starting from zeros makes the table below print a 0 for a status no recording has. A
    // recording gone from its source counts under its status and under "missing", so the counts
    // can add up to more than the recordings.
    std::map<std::string, int> count = {{"done", 0}, {"failed", 0}, {"changed", 0}, {"conflict", 0}, {"missing", 0}};
    std::string problems;
    std::map<std::string, std::string> missing;  // by source
    int64_t lines = 0;
    std::vector<RecRow> rows = db.recordings();
    for (const RecRow& r : rows) {
        ++count[status_name(r.status)];
        const std::string word = status_name(r.status), shown = "  " + word + std::string(9 - word.size(), ' ') + r.source;
        // A recording gone from its SOURCE is told as missing alone: none of
        // its runs will change its row.
        struct stat st;
        // Only a path that does not exist counts as missing. Another stat failure, such as a
        // folder without permission, leaves the recording under its own status.
        if (::stat(r.source.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            ++count["missing"];
            missing[r.source] = shown + "\n";
        } else if (r.status != RecStatus::done) {
            problems += shown + ": " + r.message + "\n";
        }
    }
    {
        Stmt s(db.handle(), "SELECT count(*) FROM wfdisc");
        if (s.step()) lines = s.i64(0);
    }
    std::string out = "Campaign " + root + ": " + std::to_string(rows.size()) + " recordings, " +
                      std::to_string(lines) + " wfdisc lines\n";
    for (const char* k : {"done", "failed", "changed", "conflict", "missing"})
        out += std::string("  ") + k + std::string(9 - std::string(k).size(), ' ') + std::to_string(count[k]) + "\n";
    if (!problems.empty()) out += "Not done:\n" + problems;
    if (!missing.empty()) out += "Missing from their SOURCE (keldro-batch forget removes their rows):\n";
    for (const auto& [source, line] : missing) out += line;
    // Placements left by a run whose move failed or that was killed.
    std::string waiting;
    Stmt p(db.handle(),
           "SELECT r.source, p.staging FROM placements p JOIN recordings r ON r.id = p.recording ORDER BY r.source");
    while (p.step()) waiting += "  " + p.text(0) + ": its files wait in " + root + "/" + p.text(1) + "\n";
    if (!waiting.empty()) out += "Not yet moved into place (the next convert run moves them):\n" + waiting;
    return out;
}

namespace {

std::string utc_text(double t) {
    // floor, not truncation, keeps the fraction positive before 1970: -0.25 becomes second -1 and
    // 0.75.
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

std::string gaps_text(Db& db) {
    std::string out;
    std::vector<WfRow> all = db.lines_in_order();
    size_t i = 0;
    while (i < all.size()) {
        // Lines i to j-1 are one station and channel. This relies on lines_in_order keeping them
        // together and by time, as each line is compared with the one just before it.
        size_t j = i;
        std::string sta = all[i].w.sta, chan = all[i].w.chan;
        while (j < all.size() && sta == all[j].w.sta && chan == all[j].w.chan) ++j;
        std::string events;
        int gaps = 0, overlaps = 0;
        double covered = 0;
        for (size_t k = i; k < j; ++k) {
            const wfdisc& w = all[k].w;
            // A line without a positive rate counts as zero seconds instead of dividing by zero.
            double dt = w.smprate > 0 ? 1.0 / static_cast<double>(w.smprate) : 0;
            covered += static_cast<double>(w.nsamp) * dt;
            if (k == i) continue;
            const wfdisc& p = all[k - 1].w;
            double pdt = p.smprate > 0 ? 1.0 / static_cast<double>(p.smprate) : 0;
            // 0 when the next recording starts one sample after the last one ends.
            double d = w.time - p.endtime - pdt;
            char buf[256];
            // Up to one and a half samples of the earlier line pass as continuous. At 100 Hz with
            // a last sample at 9.99, a start at 10.01 gives d = 0.01 and is no gap; a start at
            // 10.02 gives 0.02, above 0.015, and is one.
            if (d > 1.5 * pdt) {
                ++gaps;
                std::snprintf(buf, sizeof buf, "    gap     %12.3f s  from %s to %s\n", d, utc_text(p.endtime + pdt).c_str(),
                              utc_text(w.time).c_str());
                events += buf;
            } else if (d < -1.5 * pdt) {
                ++overlaps;
                std::snprintf(buf, sizeof buf, "    overlap %12.3f s  from %s to %s\n", -d, utc_text(w.time).c_str(),
                              utc_text(p.endtime + pdt).c_str());
                events += buf;
            }
        }
        char head[512];
        std::snprintf(head, sizeof head, "%-6s %-8s %s to %s, %zu recordings, %.3f s of data, %d gaps, %d overlaps\n",
                      sta.c_str(), chan.c_str(), utc_text(all[i].w.time).c_str(), utc_text(all[j - 1].w.endtime).c_str(),
                      j - i, covered, gaps, overlaps);
        out += head;
        out += events;
        i = j;
    }
    if (out.empty()) out = "No wfdisc lines in the campaign\n";
    return out;
}

}  // namespace campaign
