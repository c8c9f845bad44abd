// The listing of keldro-batch timing: what the block headers of the
// campaign's recordings say of their time stamps.
#pragma once

#include <string>

#include "campaign/health/clock.h"
#include "campaign/session/db.h"

namespace campaign {

// Per station in time order: every run of blocks whose stamps differ from
// the times their positions imply (its first block, the implied time, the
// stamp, the difference), and every recording whose headers carry no stamps.
std::string timing_detail(Db& db);

// A station's model in figures: the blocks' mean rate over its pieces, the
// spread of that rate (the pieces' errors and their differences), the
// largest offset the model gives, the largest residual, the jumps.
struct StationDrift {
    double ppm = 0, spread = 0, largest_offset = 0, rms = 0;
    int64_t jumps = 0;
};
StationDrift station_drift(const StationClock& c);

// Per station its clock model: the span, the drift rate and its spread, the
// largest offset, the residual, every jump and restart with its time, the
// recordings without stamps; a station without a model says why.
std::string timing_summary(Db& db);

// keldro-batch timing OUTROOT [--detail]: the summary, or the detail;
// status 0, or 1 when the database cannot be read.
int run_timing(const std::string& root, bool detail);

}  // namespace campaign
