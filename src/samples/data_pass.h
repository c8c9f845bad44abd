// The data pass: appends every converted channel's samples to its own file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "recording/plan.h"
#include "recording/results.h"

// Converts the runs of exactly the blocks the plan names to `newtype` (one of
// the four type names) and appends each channel's runs, in block order, to
// its sample file, file sample_idx[pos] of `out`. Bytes the plan's file
// length does not hold are converted as zero words; a recording found shorter
// than the plan is a read error. `lanes` threads convert and write (0: as
// many as suit the machine and the channels). Stops early, with
// Status::stopped, once `stop` holds a signal number. `seen`, when set, is
// given the input bytes the pass reads, in file order (offset, bytes, count).
using InputSeen = std::function<void(int64_t, const uint8_t*, size_t)>;
Outcome work_dat(const InFile& rfile, const RecordingPlan& plan, const std::string& newtype, OutSet& out,
                 const std::vector<int>& sample_idx, unsigned lanes, const std::atomic<int>* stop,
                 const InputSeen& seen = {});

// The same pass into memory: channel `pos` gets its samples as signed counts
// (u - 32767), data_blocks x run_len / 2 of them, at into[pos]; a channel
// whose into[pos] is null is not converted. Nothing is written.
Outcome work_dat_counts(const InFile& rfile, const RecordingPlan& plan, const std::vector<int32_t*>& into,
                        unsigned lanes, const std::atomic<int>* stop, const InputSeen& seen = {});
