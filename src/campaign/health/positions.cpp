/*
 * Compares the places of recordings with each other and with the station table. Recordings,
 * ordered by station and time, are taken one station at a time and each is paired with the table
 * row valid at its start. The station's list is then split into sites, and each site is searched
 * for runs far from their rows. One threshold serves both splits, and medians sum up both kinds of
 * run.
 */
#include "campaign/health/positions.h"

#include <GeographicLib/Geodesic.hpp>

#include <algorithm>

#include <map>

#include "campaign/outputs/stations.h"

namespace campaign {

namespace {

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 4, 9 gives 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A recording with the table row's position that applies to it.
struct Placed {
    const RecordingPosition* rec = nullptr;
    const StationRow* row = nullptr;  // nullptr: no row applies
    double distance = 0;
};

// The run of recordings [from, to).
PositionRun run_of(const std::vector<Placed>& list, size_t from, size_t to) {
    PositionRun r;
    r.first_source = list[from].rec->source;
    r.last_source = list[to - 1].rec->source;
    r.first_time = list[from].rec->time;
    r.last_time = list[to - 1].rec->time;
    r.recordings = static_cast<int64_t>(to - from);
    std::vector<double> lat, lon, alt, dist;
    for (size_t i = from; i < to; ++i) {
        const Placed& p = list[i];
        lat.push_back(p.rec->lat);
        lon.push_back(p.rec->lon);
        alt.push_back(p.rec->alt);
        if (!p.row) continue;
        // The first row found gives the run's table position; later recordings may fall under
        // other rows, and their distances are still those from their own rows.
        if (!r.tabled) {
            r.tabled = true;
            r.table_lat = p.row->lat;
            r.table_lon = p.row->lon;
        }
        dist.push_back(p.distance);
    }
    r.lat = median(lat);
    r.lon = median(lon);
    r.alt = median(alt);
    r.distance = median(dist);
    return r;
}

}  // namespace

double geodesic_metres(double lat1, double lon1, double lat2, double lon2) {
    double s12 = 0;
    GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s12);
    return s12;
}

std::vector<StationSites> moved_sites(Db& db, const StationTable& table, double max_distance) {
    // The rows of each station: they agree on its position where they apply at once.
    std::map<std::string, std::vector<const StationRow*>> rows;
    for (const StationRow& r : table.rows) rows[r.sta].push_back(&r);
    const std::vector<RecordingPosition> recs = recording_positions(db);  // by station, then time
    std::vector<StationSites> out;
    for (size_t a = 0; a < recs.size();) {
        size_t b = a;
        while (b < recs.size() && recs[b].sta == recs[a].sta) ++b;
        std::vector<Placed> list;
        for (size_t i = a; i < b; ++i) {
            Placed p;
            p.rec = &recs[i];
            // The first row covering the time wins. A station without rows gets an empty list from
            // [], and its recordings keep a null row.
            for (const StationRow* r : rows[recs[i].sta])
                if (r->covers(recs[i].time)) {
                    p.row = r;
                    p.distance = geodesic_metres(r->lat, r->lon, recs[i].lat, recs[i].lon);
                    break;
                }
            list.push_back(p);
        }
        StationSites st;
        st.sta = recs[a].sta;
        for (size_t from = 0; from < list.size();) {
            size_t to = from + 1;
            // Measured from the site's first recording, not the previous one, so slow drift cannot
            // stretch a site: with a limit of 100, recordings at 0, 60 and 120 metres along a line
            // split before the third.
            while (to < list.size() && geodesic_metres(list[from].rec->lat, list[from].rec->lon, list[to].rec->lat,
                                              list[to].rec->lon) <= max_distance)
                ++to;
            st.sites.push_back(run_of(list, from, to));
            // Within the site, the runs of recordings far from their rows.
            for (size_t i = from; i < to;) {
                // A recording without a row ends a run just as a near one does. With a limit of
                // 100, distances of 150, 180, none and 170 give two runs, of two recordings and of
                // one.
                if (!list[i].row || list[i].distance <= max_distance) {
                    ++i;
                    continue;
                }
                size_t j = i + 1;
                while (j < to && list[j].row && list[j].distance > max_distance) ++j;
                st.far.push_back(run_of(list, i, j));
                i = j;
            }
            from = to;
        }
        out.push_back(std::move(st));
        a = b;
    }
    return out;
}

}  // namespace campaign
