// keldro-batch validate: the campaign's data against its station table.
#pragma once

#include <string>

#include "campaign/session/db.h"

namespace campaign {

constexpr double kDefaultMaxDistance = 100;  // metres

struct Validation {
    std::string text;  // what is listed, or that the campaign is consistent
    int findings = 0;  // lines listed
};

// Lists each run of recordings (in time, of one site: moved_sites) whose
// positions from their block headers lie farther than `max_distance` metres
// (on the WGS84 ellipsoid) from the position of the table row that applies
// to each, with the station table rows that would describe the sites of
// those stations (the station's rows split at each site's first
// recording, a far site's position the recorded one), channels
// with data but no table row, table rows with no data, and data outside the
// dates of their channel's rows; from the campaign's StationXML (in `root`)
// the channel epochs with data but no response beyond a single gain, and
// rows whose calib differs by more than 1 % from their response's at calper.
// Recordings whose lines of a channel were cut where its row changes are
// told after these with the times of the changes, as notes, not findings.
Validation validate(Db& db, const std::string& root, double max_distance);

// The listing; status 1 when it lists anything or the campaign has no
// station table, else 0.
int run_validate(const std::string& root, double max_distance);

}  // namespace campaign
