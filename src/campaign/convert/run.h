// The commands of keldro-batch over a campaign folder OUTROOT.
#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace campaign {

struct ConvertOptions {
    std::vector<std::string> sources;
    std::string out;
    std::string type;            // "" for the campaign's (i4 for a new one)
    unsigned jobs = 0;           // 0 = the number of CPUs
    bool replace = false;
    bool retry_failed = false;
    bool verify = false;
    std::string report;          // JSON file, "" for none
    std::vector<std::string> match;    // file names taken in folders ("*.rvd" when empty)
    std::vector<std::string> exclude;  // file and folder names left out
    int verbosity = 0;           // -1 quiet (the summary alone), 0 a line per recording done, 1 every recording
    bool dry_run = false;        // tell what would be done, write nothing
    std::string files_from;      // "" for none, "-" for standard input
    bool nul = false;
    std::string list_root;       // folder listed recordings are mirrored below, "" to find it
    int shard_k = 0, shard_n = 0;  // 0 = not sharded
    int progress = -1;           // 1 bar, 0 lines, -1 as standard output is a terminal or not
    std::string stations;        // station table (CSV), "" for none
    const std::atomic<int>* stop = nullptr;
    // Outputs: "css", "mseed" (REC.mseed too) or "both", "" for css with
    // each converted recording keeping the outputs it holds; the miniSEED
    // file's record length and SEED network and location codes.
    std::string format;
    int record_length = 4096;
    std::string network, location;
    bool force = false;  // start even when the file system has less space than the run needs
    bool split_at_time_jumps = false;  // a wfdisc line per run of blocks whose stamps agree
};

// Exit statuses: 0 all done or skipped, 1 anything failed, changed or in
// conflict, 2 usage errors, 128 + N stopped by signal N.
int run_convert(const ConvertOptions& opt);

}  // namespace campaign
