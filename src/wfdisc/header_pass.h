// The header pass: describes every converted channel in the wfdisc file.
#pragma once

#include <string>
#include <vector>

#include "platform/files.h"
#include "recording/plan.h"
#include "recording/results.h"
#include "wfdisc/wfdisc.h"

// Checks that every line the plan gives fits its columns (nsamp, time and
// endtime) and that every dfile fits its 32 columns and holds no control
// character. Returns 0, or kRefused with `why` set.
int check_header(const RecordingPlan& plan, const std::string& fname, std::string& why);

// Fills one wfdisc record per converted channel in `wfd` and appends its
// line to the wfdisc file, file `wfd_idx` of `out`. Each line's foff is the
// size its sample file (file sample_idx[pos] of `out`) had before the run.
Outcome work_zagl(const RecordingPlan& plan, const std::string& fname, const std::string& newtype, OutSet& out,
                  int wfd_idx, const std::vector<int>& sample_idx);

// The warning for stream channels that no selected group carries (they get
// no wfdisc line), or "" when every stream channel is converted.
std::string unconverted_warning(const RecordingPlan& plan);

// Name of channel `chan` as stored in the configuration.
std::string channel_name(const CmnPrm& ds, int chan);

// The wfdisc record of walked channel `c` (foff left at 0).
void fill_record(const RecordingPlan& plan, const WalkChannel& c, const std::string& fname,
                 const std::string& newtype, wfdisc& w);

// Ends record `w` after its first `held` samples when it has more, with the
// record's own time arithmetic.
void end_record_at(wfdisc& w, int64_t held);

// The record of fill_record ended at the last sample the file holds of the
// channel (held_samples): what a recording cut short really holds.
void fill_held_record(const RecordingPlan& plan, const WalkChannel& c, const std::string& fname,
                      const std::string& newtype, wfdisc& w);
