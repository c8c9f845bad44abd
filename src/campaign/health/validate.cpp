#include "campaign/health/validate.h"

#include <GeographicLib/Geodesic.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "campaign/session/command.h"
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

}  // namespace

Validation validate(Db& db, double max_distance) {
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
    if (v.findings == 0) v.text = "The campaign agrees with its station table\n";
    return v;
}

int run_validate(const std::string& root, double max_distance) {
    return with_database(root, [max_distance](Db& db) {
        const Validation v = validate(db, max_distance);
        std::fputs(v.text.c_str(), stdout);
        return v.findings > 0 ? 1 : 0;
    });
}

}  // namespace campaign
