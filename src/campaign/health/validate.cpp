#include "campaign/health/validate.h"

#include <GeographicLib/Geodesic.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "campaign/session/command.h"
#include "campaign/outputs/responses.h"
#include "stations/response.h"
#include "timefmt/timefmt.h"

namespace campaign {

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(const char* format, double a, double b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

bool in_epoch(const SitePosition& s, int64_t jd) { return jd >= s.ondate && (s.offdate < 0 || jd <= s.offdate); }

bool in_epoch(const SeedCodesRow& r, double t) { return t >= r.ondate && (r.open || t < r.offdate); }

// Stations whose recorded position is far from the table's.
std::string positions(Db& db, double max_distance, int& findings) {
    const std::vector<SitePosition> sites = site_positions(db);
    // Recordings' positions per site row (its index).
    std::map<size_t, std::vector<const RecordingPosition*>> by_site;
    const std::vector<RecordingPosition> recs = recording_positions(db);
    for (const RecordingPosition& r : recs) {
        const int64_t jd = jdate_of(r.time);
        for (size_t i = 0; i < sites.size(); ++i)
            if (sites[i].sta == r.sta && in_epoch(sites[i], jd)) {
                by_site[i].push_back(&r);
                break;
            }
    }
    std::string out;
    const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();
    for (const auto& [i, list] : by_site) {
        std::vector<double> lat, lon;
        for (const RecordingPosition* r : list) {
            lat.push_back(r->lat);
            lon.push_back(r->lon);
        }
        const SitePosition& s = sites[i];
        const double mlat = median(lat), mlon = median(lon);
        double metres = 0;
        wgs84.Inverse(s.lat, s.lon, mlat, mlon, metres);
        if (metres <= max_distance) continue;
        ++findings;
        out += "  " + s.sta + " (from " + std::to_string(s.ondate) + "): " + fmt("%.1f m", metres, 0) +
               " from the table's " + fmt("%.6f %.6f", s.lat, s.lon) + ", recorded " + fmt("%.6f %.6f", mlat, mlon) +
               " (" + std::to_string(list.size()) + (list.size() == 1 ? " recording, " : " recordings, ") +
               list.front()->source + " first)\n";
    }
    return out.empty() ? "" : "Positions farther than " + fmt("%g m", max_distance, 0) +
                                  " from the station table's:\n" + out;
}

// A response of one flat stage: a gain, as a row with calib alone gives it.
bool single_gain(const response::Response& r) {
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
        section("Responses:\n", "  " + why + "\n");
        return;
    }
    // The first line of each channel epoch: its calib and calper.
    std::map<int64_t, std::pair<double, double>> calib;
    db.each_line_in_order([&](const WfRow& r) {
        if (r.w.chanid >= 0) calib.emplace(r.w.chanid, std::pair{r.calib, static_cast<double>(r.w.calper)});
    });
    std::string gain_only, differ;
    for (const SeedCodesRow& r : rows) {
        const auto c = calib.find(r.chanid);
        if (c == calib.end()) continue;  // no data
        const std::string name = "  " + r.sta + " " + r.chan + " from " + iso_text(r.ondate);
        const std::string code = r.seedchan.empty() ? r.chan : r.seedchan;
        const response::Channel* ch = response::find_channel(channels, r.net, r.seedsta, r.loc, code, r.ondate);
        if (!ch || single_gain(ch->response)) {
            gain_only += name + "\n";
            continue;
        }
        const auto [table_calib, calper] = c->second;
        const double own = response::calib_at(ch->response.stages, calper, why);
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
    if (site_positions(db).empty()) {
        v.text = "No station table applied to the campaign (convert or index with --stations)\n";
        v.findings = 1;
        return v;
    }
    v.text += positions(db, max_distance, v.findings);

    const std::vector<SeedCodesRow> rows = seed_codes(db);
    std::map<std::pair<std::string, std::string>, std::vector<const SeedCodesRow*>> by_chan;
    for (const SeedCodesRow& r : rows) by_chan[{r.sta, r.chan}].push_back(&r);
    std::set<std::pair<std::string, std::string>> with_data;
    std::string no_row, outside;
    for (const LineSpan& l : line_spans(db)) {
        const std::pair<std::string, std::string> key{l.sta, l.chan};
        const bool first = with_data.insert(key).second;
        const auto it = by_chan.find(key);
        if (it == by_chan.end()) {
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
    for (const SeedCodesRow& r : rows)
        if (!with_data.count({r.sta, r.chan}))
            no_data += "  " + r.sta + " " + r.chan + " from " + iso_text(r.ondate) + "\n";
    auto section = [&v](const std::string& head, const std::string& body) {
        if (body.empty()) return;
        v.text += head + body;
        for (char c : body) v.findings += c == '\n';
    };
    section("Channels with data but no station table row:\n", no_row);
    section("Station table rows with no data:\n", no_data);
    section("Data outside the dates of their channel's rows:\n", outside);
    responses(db, root, rows, section);
    if (v.findings == 0) v.text = "The campaign agrees with its station table\n";
    return v;
}

int run_validate(const std::string& root, double max_distance) {
    return with_database(root, [&root, max_distance](Db& db) {
        const Validation v = validate(db, root, max_distance);
        std::fputs(v.text.c_str(), stdout);
        return v.findings > 0 ? 1 : 0;
    });
}

}  // namespace campaign
