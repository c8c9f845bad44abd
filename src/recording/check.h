// Checks that a recording can be converted without reading or writing outside
// any table and without producing files that misdescribe it. Every check runs
// before any output file is opened.
#pragma once

#include <cstdint>
#include <string>

#include "recording/layout.h"
#include "recording/results.h"
#include "recording/walk.h"

// Checks the recording as read. Returns 0, or kRefused with `why` set to
// "<field> = <value> (<limit>)".
int check_recording(const CmnPrm& ds, const Head_rec& hd, const WalkPlan& plan, int64_t fsize,
                    std::string& why);

// A channel name usable as a file-name extension and a wfdisc field.
bool valid_channel_name(const std::string& name);
