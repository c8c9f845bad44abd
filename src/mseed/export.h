// miniSEED from the lines of a wfdisc file: each line one trace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mseed/mseed.h"
#include "wfdisc_read/wfdisc_read.h"

namespace mseed {

struct ExportOptions {
    std::string network;
    std::string location;
    int record_length = kDefaultRecordLength;
    // Threads packing traces at once; 0: one per core, at most 8. The file's
    // bytes do not depend on it.
    unsigned threads = 0;
    // When set, gives each line its codes instead of network, location and
    // seed_channel(): "" or why the line has none (without its label).
    std::function<std::string(const css::WfdiscLine&, Codes&)> codes;
};

// The SEED channel code of a wfdisc channel name: the name itself when it is
// 1-3 upper-case letters or digits, else "".
std::string seed_channel(const std::string& chan);

// The lines of `wf` as trace sources reading their sample files, with the
// warnings of lines whose sample files are missing or short (those traces
// hold the samples there are). Throws Error naming the line for a channel or
// station without a SEED code, or an integer-less datatype value.
std::vector<TraceSource> wfdisc_traces(const css::Wfdisc& wf, const ExportOptions& opt,
                                       std::vector<std::string>& warnings);

struct ExportResult {
    int64_t records = 0;
    int64_t samples = 0;
    std::vector<std::string> warnings;
};

// Writes every line of `wf` as its own trace into the miniSEED file
// `out_path`, replacing it atomically.
ExportResult write_wfdisc_mseed(const css::Wfdisc& wf, const ExportOptions& opt, const std::string& out_path);

}  // namespace mseed
