// The disk space a convert run will take, against what its file system has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

// Bytes the outputs of a run will take, each file rounded up to whole
// blocks of the file system.
struct SpaceNeed {
    int64_t css = 0;    // CSS sample files: samples x bytes per sample of the type
    int64_t mseed = 0;  // miniSEED: the Steim-2 bound, not a measured ratio
    int64_t text = 0;   // wfdisc files and database rows, estimated
    int64_t total() const { return css + mseed + text; }
};

// Free space (for an unprivileged user) of the file system holding `path`, or
// of its nearest existing folder when it does not exist yet.
struct FreeSpace {
    std::string where;   // the folder asked
    int64_t bytes = -1;  // -1 when it could not be told
    int64_t block = 4096;
};
FreeSpace free_space(const std::string& path);

// Adds the outputs of converting the recording at `source`: a CSS sample
// file per converted channel of `type` when `css`, and REC.mseed when
// `mseed`. False (nothing added) when the recording cannot be planned: its
// conversion then fails without writing.
bool add_conversion_need(const std::string& source, const std::string& type, bool css, bool mseed, int record_length,
                         int64_t block, SpaceNeed& need);

// Adds a REC.mseed written for lines of `nsamp` samples each.
void add_mseed_need(const std::vector<int64_t>& nsamp, int record_length, int64_t block, SpaceNeed& need);

// Bytes as the run tells them: "12.3 MB", "4.64 GB" (powers of 1000).
std::string shown_bytes(int64_t bytes);

// The line -n prints: what the run needs, in parts, and what is free.
std::string space_line(const SpaceNeed& need, const std::string& type, const FreeSpace& free);

// Why a run does not start, or "" when it fits (or the free space is not
// known).
std::string space_refusal(const SpaceNeed& need, const FreeSpace& free);

}  // namespace campaign
