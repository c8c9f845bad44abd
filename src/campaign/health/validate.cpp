/*
 * Compares what a campaign recorded with its station table and reports the disagreements as text
 * with a count of findings. Positions are checked first, with replacement rows proposed for
 * stations that moved; then channels and dates in both directions, then responses and calibration.
 * Each check adds a section only when it has something to say, and the count decides the exit
 * status. Lines cut at a change of row are told at the end without being counted, so they can
 * follow a report of agreement.
 */
#include "campaign/health/validate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "campaign/health/positions.h"
#include "campaign/outputs/responses.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/command.h"
#include "stations/response.h"
#include "timefmt/timefmt.h"

namespace campaign {

namespace {

// Callers whose format has a single conversion pass 0 as b, which snprintf ignores.
std::string fmt(const char* format, double a, double b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// The end date is exclusive, so where one row ends as the next begins, that instant belongs to the
// later row alone. An open row has no end.
bool in_epoch(const SeedCodesRow& r, double t) { return t >= r.ondate && (r.open || t < r.offdate); }

std::string degrees(double lat, double lon) { return fmt("%.5f %.5f", lat, lon); }

// The recordings far from their station table row's position, per run, and
// the rows that would describe the sites recorded.
std::string positions(Db& db, double max_distance, int& findings) {
    const StationTable kept = kept_station_rows(db);
    const std::vector<StationSites> stations = moved_sites(db, kept, max_distance);
    std::string runs;
    std::vector<StationRow> proposed;
    for (const StationSites& st : stations) {
        if (st.far.empty()) continue;
        for (const PositionRun& r : st.far) {
            // Each run counts once, although it is printed on three lines; this text therefore
            // does not go through the line-counting section helper of validate.
            ++findings;
            runs += "  " + st.sta + ": " + std::to_string(r.recordings) +
                    (r.recordings == 1 ? " recording, " : " recordings, ") + fmt("%.0f m", r.distance, 0) +
                    " from the table's " + degrees(r.table_lat, r.table_lon) + ", recorded " +
                    degrees(r.lat, r.lon) + "\n    first " + iso_text(r.first_time) + " " + r.first_source +
                    "\n    last  " + iso_text(r.last_time) + " " + r.last_source + "\n";
        }
        // Each row of the station split at the sites' first recordings; a
        // site far from the row's position takes its recorded one.
        for (const StationRow& row : kept.rows) {
            if (row.sta != st.sta) continue;
            // An open row from day 1, with sites first recorded on days 3 and 40, becomes two
            // rows: day 1 to 40, and day 40 on, still open. The first site keeps the row's own
            // start, so no time before its first recording is lost.
            for (size_t k = 0; k < st.sites.size(); ++k) {
                const PositionRun& site = st.sites[k];
                const bool last = k + 1 == st.sites.size();
                StationRow r = row;
                if (k > 0) r.ondate = std::max(r.ondate, site.first_time);
                if (!last && (r.open || st.sites[k + 1].first_time < r.offdate)) {
                    r.offdate = st.sites[k + 1].first_time;
                    r.open = false;
                }
                // The site lies outside this row's dates: a row for days 1 to 20 and a site from
                // day 40 would give an epoch that ends before it starts.
                if (!r.open && r.offdate <= r.ondate) continue;
                // The distance is taken from this row's own position, so a site close to it keeps
                // the table's coordinates and only the dates change.
                if (geodesic_metres(row.lat, row.lon, site.lat, site.lon) > max_distance) {
                    r.lat = std::round(site.lat * 1e5) / 1e5;
                    r.lon = std::round(site.lon * 1e5) / 1e5;
                    r.elev = std::round(site.alt);
                }
                proposed.push_back(std::move(r));
            }
        }
    }
    if (runs.empty()) return "";
    std::string out = "Recordings farther than " + fmt("%g m", max_distance, 0) +
                      " from the station table's position (runs in time, first and last recording):\n" + runs;
    if (!proposed.empty()) {
        // Splitting went row by row and site by site; sorting brings the epochs of each channel
        // together in time order.
        std::stable_sort(proposed.begin(), proposed.end(), [](const StationRow& a, const StationRow& b) {
            return std::tie(a.sta, a.chan, a.ondate) < std::tie(b.sta, b.chan, b.ondate);
        });
        out += "Station table rows for these stations, one epoch per site recorded (in place of their rows; "
               "positions recorded to 5 decimals and 1 m):\n" +
               station_table_text(proposed);
    }
    return out;
}

// A response of one flat stage: a gain, as a row with calib alone gives it.
bool single_gain(const response::Response& r) {
    // No stages at all also counts as a gain. A single stage qualifies only as poles and zeros
    // with both lists empty, which leaves it flat.
    if (r.stages.size() > 1) return false;
    return r.stages.empty() ||
           (r.stages[0].filter == response::Filter::poles_zeros && r.stages[0].poles.empty() && r.stages[0].zeros.empty());
}

// Channel epochs with data and no response beyond a single gain, and rows
// whose calib differs from their response's at calper by more than 1 %.
void responses(Db& db, const std::string& root, const std::vector<SeedCodesRow>& rows,
               const std::function<void(const std::string&, const std::string&)>& section) {
    std::vector<response::Channel> channels;
    std::string why = campaign_responses(root, channels);
    if (!why.empty()) {
        // The reason ends in a newline, so section counts it as one finding: responses that cannot
        // be had make the validation fail.
        section("Responses:\n", "  " + why + "\n");
        return;
    }
    // The first line of each channel epoch: its calib and calper.
    std::map<int64_t, std::pair<double, double>> calib;
    db.each_line_in_order([&](const WfRow& r) {
        // emplace leaves an existing entry alone, so the first line in order decides. Lines with a
        // negative chanid belong to no row and are passed over.
        if (r.w.chanid >= 0) calib.emplace(r.w.chanid, std::pair{r.calib, static_cast<double>(r.w.calper)});
    });
    std::string gain_only, differ;
    for (const SeedCodesRow& r : rows) {
        const auto c = calib.find(r.chanid);
        if (c == calib.end()) continue;  // no data
        const std::string name = "  " + r.sta + " " + r.chan + " from " + iso_text(r.ondate);
        const std::string code = r.seedchan.empty() ? r.chan : r.seedchan;
        // The response is looked up at the row's start, under the row's SEED codes, with the plain
        // channel name standing in for an empty seedchan.
        const response::Channel* ch = response::find_channel(channels, r.net, r.seedsta, r.loc, code, r.ondate);
        if (!ch || single_gain(ch->response)) {
            gain_only += name + "\n";
            continue;
        }
        const auto [table_calib, calper] = c->second;
        const double own = response::calib_at(ch->response.stages, calper, why);
        // The difference is relative to the response's value: at 2.0 the limit is 0.02, so a calib
        // of 2.03 is listed as 1.5 %. A value that is not positive cannot serve as the base and is
        // skipped.
        if (own > 0 && std::abs(table_calib - own) > 0.01 * own) {
            char buf[160];
            std::snprintf(buf, sizeof buf, ": calib %.6g nm/count, the response's %.6g at calper %g s (%.1f %%)\n",
                          table_calib, own, calper, 100 * std::abs(table_calib - own) / own);
            differ += name + buf;
        }
    }
    section("Channel epochs with data but no response beyond a single gain:\n", gain_only);
    section("Rows whose calib differs from their response's by more than 1 % at calper:\n", differ);
}

}  // namespace

Validation validate(Db& db, const std::string& root, double max_distance) {
    Validation v;
    // Without positions from a table there is nothing to compare with; this ends as one finding,
    // not as agreement.
    if (site_positions(db).empty()) {
        v.text = "No station table applied to the campaign (convert or index with --stations)\n";
        v.findings = 1;
        return v;
    }
    v.text += positions(db, max_distance, v.findings);

    const std::vector<SeedCodesRow> rows = seed_codes(db);
    std::map<std::pair<std::string, std::string>, std::vector<const SeedCodesRow*>> by_chan;
    // The maps hold pointers into rows, so rows must not grow or be reordered while they are in
    // use.
    for (const SeedCodesRow& r : rows) by_chan[{r.sta, r.chan}].push_back(&r);
    std::set<std::pair<std::string, std::string>> with_data;
    std::map<int64_t, const SeedCodesRow*> by_chanid;
    for (const SeedCodesRow& r : rows) by_chanid[r.chanid] = &r;
    // A recording's lines of one channel under two rows, one after the
    // other: it was cut where the second row begins. (A part no row applies
    // to is data outside the rows' dates.)
    std::map<std::tuple<std::string, std::string, std::string>, int64_t> last_chanid;
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<double>> edges;
    std::string no_row, outside;
    for (const LineSpan& l : line_spans(db)) {
        const std::tuple<std::string, std::string, std::string> part{l.source, l.sta, l.chan};
        const auto before = last_chanid.find(part);
        const auto begins = by_chanid.find(l.chanid);
        // Both the earlier and the present chanid must be known rows. A stretch that no row
        // applies to breaks the chain: row 1, no row, row 2 records no edge. The lines of one
        // recording and channel must come in time order for the edges to be right.
        if (before != last_chanid.end() && before->second != l.chanid && by_chanid.count(before->second) &&
            begins != by_chanid.end())
            edges[part].push_back(begins->second->ondate);
        last_chanid[part] = l.chanid;
        const std::pair<std::string, std::string> key{l.sta, l.chan};
        const bool first = with_data.insert(key).second;
        const auto it = by_chan.find(key);
        if (it == by_chan.end()) {
            // A channel without a row is listed once, with the first recording that has it.
            if (first) no_row += "  " + l.sta + " " + l.chan + ": " + l.source + "\n";
            continue;
        }
        // Both ends of the line lie in one row's dates.
        const bool inside = std::any_of(it->second.begin(), it->second.end(), [&](const SeedCodesRow* r) {
            return in_epoch(*r, l.time) && in_epoch(*r, l.endtime);
        });
        if (!inside)
            outside += "  " + l.sta + " " + l.chan + " " + iso_text(l.time) + " to " + iso_text(l.endtime) + ": " +
                       l.source + "\n";
    }
    std::string no_data;
    // The test is by station and channel, not by epoch: if a channel has two rows and data under
    // just one, neither is listed.
    for (const SeedCodesRow& r : rows)
        if (!with_data.count({r.sta, r.chan}))
            no_data += "  " + r.sta + " " + r.chan + " from " + iso_text(r.ondate) + "\n";
    // Each newline in the body is one finding, so the callers must write exactly one line per
    // item. An empty body leaves out the heading too.
    auto section = [&v](const std::string& head, const std::string& body) {
        if (body.empty()) return;
        v.text += head + body;
        for (char c : body) v.findings += c == '\n';
    };
    section("Channels with data but no station table row:\n", no_row);
    section("Station table rows with no data:\n", no_data);
    section("Data outside the dates of their channel's rows:\n", outside);
    responses(db, root, rows, section);
    // Must come after the last counted section and before the spans are appended, since it
    // replaces the whole text.
    if (v.findings == 0) v.text = "The campaign agrees with its station table\n";
    // Told, not counted: each part of such a recording has its own row.
    std::string spans;
    // The times are the changes between rows, so there is one epoch more than times: a single
    // change reads "two epochs", two changes read "3 epochs" with both dates.
    for (const auto& [part, times] : edges) {
        const auto& [source, sta, chan] = part;
        std::string when;
        for (double t : times) when += (when.empty() ? "" : ", ") + iso_text(t);
        spans += "  " + source + ": " + sta + " " + chan + " spans " +
                 (times.size() == 1 ? std::string("two") : std::to_string(times.size() + 1)) + " epochs (" + when +
                 ")\n";
    }
    if (!spans.empty())
        v.text += "Recordings whose lines are cut where their channel's row changes (a line per row):\n" + spans;
    return v;
}

int run_validate(const std::string& root, double max_distance) {
    return with_database(root, [&root, max_distance](Db& db) {
        const Validation v = validate(db, root, max_distance);
        std::fputs(v.text.c_str(), stdout);
        // Any finding gives status 1, so a script can test the result without reading the text.
        return v.findings > 0 ? 1 : 0;
    });
}

}  // namespace campaign
