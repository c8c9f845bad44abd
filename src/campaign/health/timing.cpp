/*
 * Turns the stored clock models and stamp differences of a campaign into plain text, as a summary
 * per station or as a full list of differences. The summary reduces the pieces of each station's
 * model to a few figures weighted by block count, then names the breaks between pieces and the
 * recordings without stamps. Both texts are built whole from the database before being printed.
 */
#include "campaign/health/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "campaign/session/command.h"
#include "timefmt/timefmt.h"

namespace campaign {

std::string timing_detail(Db& db) {
    const std::vector<StampRow> rows = stamp_rows(db);
    if (rows.empty()) return "No time stamp differences\n";
    std::string out, sta;
    bool first = true;
    for (const StampRow& r : rows) {
        // A heading is written when the station changes, so rows of one station must come
        // together. The flag is needed because a first row with an empty station name would equal
        // the initial sta and get no heading.
        if (first || r.sta != sta) {
            out += "Station " + (r.sta.empty() ? std::string("(no lines)") : r.sta) + ":\n";
            sta = r.sta;
            first = false;
        }
        // A row with a note stands for a whole recording, so it has no times to show.
        if (!r.note.empty()) {
            out += "  " + r.source + ": " + r.note + " (" + std::to_string(r.blocks) + " blocks)\n";
            continue;
        }
        char diff[32];
        std::snprintf(diff, sizeof diff, "%+.3f s", r.diff);
        out += "  " + iso_text(r.implied) + "  block " + std::to_string(r.block) + " (" + std::to_string(r.blocks) +
               " blocks)  stamp " + iso_text(r.stamp) + "  " + diff + "  " + r.source + "\n";
    }
    return out;
}

namespace {

std::string fixed(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

StationDrift station_drift(const StationClock& c) {
    StationDrift d;
    double w = 0, m = 0;
    for (const ClockPiece& p : c.pieces) {
        w += static_cast<double>(p.blocks);
        m += static_cast<double>(p.blocks) * p.ppm;
        // The model's offset is sampled at the two ends of each piece; the one of largest size is
        // kept with its sign.
        for (double t : {p.start, p.end})
            if (std::fabs(p.at(t)) > std::fabs(d.largest_offset)) d.largest_offset = p.at(t);
        d.rms = std::max(d.rms, p.rms);
        if (p.begins == "jump") ++d.jumps;
    }
    // Without blocks there is nothing to weight by: rate and spread stay 0, while offset, residual
    // and jumps are already set.
    if (w <= 0) return d;
    // Pieces of 100 blocks at 2 ppm and 300 blocks at 4 ppm give 3.5 ppm, not 3. If their own
    // ppm_spread is 0, the variance below is (100 x 2.25 + 300 x 0.25) / 400 = 0.75, a spread of
    // 0.866 ppm.
    d.ppm = m / w;
    double var = 0;
    for (const ClockPiece& p : c.pieces)
        var += static_cast<double>(p.blocks) * ((p.ppm - d.ppm) * (p.ppm - d.ppm) + p.ppm_spread * p.ppm_spread);
    d.spread = std::sqrt(var / w);
    return d;
}

std::string timing_summary(Db& db) {
    const std::vector<StationClock> clocks = stored_clocks(db);
    if (clocks.empty()) return "No recordings with block headers\n";
    std::vector<StampRow> rows = stamp_rows(db);
    std::string out;
    for (const StationClock& c : clocks) {
        const std::string name = c.sta.empty() ? std::string("(no lines)") : c.sta;
        const std::string recs = std::to_string(c.recordings) + (c.recordings == 1 ? " recording" : " recordings");
        if (c.pieces.empty()) {
            out += "Station " + name + ": " + recs + ", no clock model: " + c.note + "\n";
        } else {
            const StationDrift d = station_drift(c);
            const size_t n = c.pieces.size();
            out += "Station " + name + ": " + iso_text(c.pieces.front().start) + " to " + iso_text(c.pieces.back().end) +
                   ", " + recs + ", " + std::to_string(n) + (n == 1 ? " piece\n" : " pieces\n");
            out += "  drift " + fixed("%+.3f", d.ppm) + " ppm (spread " + fixed("%.3f", d.spread) +
                   " ppm), largest offset " + fixed("%+.3f", d.largest_offset) + " s, residual " +
                   fixed("%.3f", d.rms) + " s rms\n";
            // The first piece has nothing before it to step from. Breaks other than jumps are
            // listed here too, though station_drift counts jumps alone.
            for (const ClockPiece& p : c.pieces)
                if (p.begins != "first")
                    out += "  " + p.begins + " " + fixed("%+.3f", p.step) + " s at " + iso_text(p.start) + ", block " +
                           std::to_string(p.block) + " of " + p.source + "\n";
        }
        // Runs for stations without a model as well, so their recordings without stamps are still
        // named.
        for (const StampRow& r : rows)
            if (r.sta == c.sta && r.note == kNoStamps) out += "  no time stamps: " + r.source + "\n";
    }
    return out;
}

int run_timing(const std::string& root, bool detail) {
    return with_database(root, [detail](Db& db) {
        std::fputs((detail ? timing_detail(db) : timing_summary(db)).c_str(), stdout);
        return 0;
    });
}

}  // namespace campaign
