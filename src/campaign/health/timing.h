// The listing of keldro-batch timing: what the block headers of the
// campaign's recordings say of their time stamps.
#pragma once

#include <string>

#include "campaign/session/db.h"

namespace campaign {

// Per station in time order: every run of blocks whose stamps differ from
// the times their positions imply (its first block, the implied time, the
// stamp, the difference), and every recording whose headers carry no stamps.
std::string timing_text(Db& db);

// keldro-batch timing OUTROOT: the listing; status 0, or 1 when the
// database cannot be read.
int run_timing(const std::string& root);

}  // namespace campaign
