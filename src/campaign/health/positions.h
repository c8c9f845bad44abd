// Where each station's recorder was: the recordings' positions from their
// block headers, in time, gathered into sites, and the runs of recordings
// that lie far from the station table's position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "stations/station_table.h"

namespace campaign {

// Consecutive recordings (in time) of one station.
struct PositionRun {
    std::string first_source, last_source;
    double first_time = 0, last_time = 0;  // the first and last recording's start
    int64_t recordings = 0;
    double lat = 0, lon = 0, alt = 0;  // the median of the recordings' positions (alt in metres)
    // The station table's position for the run: of the row that applies to
    // its first recording a row applies to; `distance` the median of the
    // recordings' distances from their rows' positions (metres, WGS84).
    bool tabled = false;
    double table_lat = 0, table_lon = 0, distance = 0;
};

struct StationSites {
    std::string sta;
    // Runs of recordings within max_distance of the run's first: the sites
    // the recorder stood at, in time (a site it came back to is a new one).
    std::vector<PositionRun> sites;
    // Runs of one site's recordings, each farther than max_distance from the
    // position of the station table row that applies to it.
    std::vector<PositionRun> far;
};

// Every station with recorded positions, by name.
// `table` is the campaign's station rows (kept_station_rows).
std::vector<StationSites> moved_sites(Db& db, const StationTable& table, double max_distance);

// Metres between two positions on the WGS84 ellipsoid (GeographicLib's
// geodesic).
double geodesic_metres(double lat1, double lon1, double lat2, double lon2);

}  // namespace campaign
