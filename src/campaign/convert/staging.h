// Converting one recording of a campaign into its staging folder: the
// conversion, the checksum of the bytes it read, the calibration of its
// wfdisc file and its miniSEED file. Nothing here touches the campaign's
// tree or database; placement.h puts what is staged in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "campaign/health/stamps.h"
#include "campaign/session/db.h"
#include "stations/station_table.h"
#include "wfdisc/wfdisc.h"

namespace campaign {

struct FileState {
    int64_t size = 0;
    int64_t mtime_ns = 0;
};

// Size and modification time of the regular file `path`; messages name it
// as `shown`.
bool file_state(const std::string& path, const std::string& shown, FileState& st, std::string& why);

// Bytes of a file as they are read, in file order: offset, bytes, count.
using ReadHook = std::function<void(int64_t, const uint8_t*, size_t)>;

// XXH3 (64 bits) of a whole file, as 16 hex digits; a stop signal ends it.
// `read`, when given, sees every byte read, in file order.
bool checksum(const std::string& path, const std::atomic<int>* stop, std::string& hex, std::string& why,
              const ReadHook& read = nullptr);

// What the miniSEED file of a recording is made with.
struct MseedCodes {
    std::string network, location;
    int record_length = 4096;
};

struct StageRequest {
    std::string source, shown;  // the recording, and its path as messages show it
    FileState state;            // as planned: a recording that changes while it is read fails
    std::string folder;         // the staging folder (absolute), created here
    std::string outdir, stem;   // where its outputs will be placed, relative to OUTROOT
    std::string type = "i4";
    bool mseed = false;         // REC.mseed as well
    bool css = true;            // keeps the CSS sample files (else they go once REC.mseed is written)
    MseedCodes codes;
    unsigned lanes = 1;
    const std::atomic<int>* stop = nullptr;
    const StationTable* stations = nullptr;  // calibrates the lines when given
    bool split_at_time_jumps = false;        // a line per run of blocks whose stamps agree
};

// The lines of a conversion (in walk order) ended at the samples the
// recording holds of each (`held`, by line): a recording cut short keeps no
// zero word written for the bytes it lacks. What they lack is set in `row`.
std::vector<wfdisc> held_lines(std::vector<wfdisc> lines, const std::vector<int64_t>& held, RecRow& row);

struct Staged {
    bool ok = false;
    bool stopped = false;  // a stop signal ended it; nothing to report
    std::string why;       // when it failed
    std::vector<wfdisc> lines;
    std::vector<LineDay> quality;  // the figures of their samples
    std::string xxh3;
    int64_t bytes = 0;     // of the recording, as converted
    std::vector<std::string> warnings;
    BlockHealth health;    // what its block headers say
    int64_t missing_samples = 0;  // what it lacks at its end, as RecRow has it
    double missing_seconds = 0;
};

// Converts `req.source` into `req.folder`. On failure the folder is removed.
Staged stage_recording(const StageRequest& req);

// Writes into `folder` (created here) the miniSEED file of a recording
// already placed in the tree (its wfdisc file `placed_wfdisc`, named `shown`
// in messages), for a campaign that asks for miniSEED later. "" or why not.
std::string stage_mseed(const std::string& placed_wfdisc, const std::string& shown, const std::string& folder,
                        const std::string& stem, const MseedCodes& codes, unsigned lanes,
                        const StationTable* stations);

}  // namespace campaign
