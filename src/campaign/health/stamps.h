// The time stamps and positions in the block headers of a recording, read
// from the bytes its conversion reads: every block's stamp is compared with
// the time its position in the file implies, and the position the headers
// give is taken as the median over blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/plan.h"
#include "wfdisc/wfdisc.h"

namespace campaign {

// A run of blocks whose stamps differ from their implied times by the same
// amount, starting where that difference appears or changes.
struct StampRun {
    int64_t block = 0;   // first block (0-based)
    int64_t blocks = 0;  // blocks of the run
    double stamp = 0;    // the first block's stamp, epoch seconds
    double implied = 0;  // its implied time: start + block x iRec_len
    double diff() const { return stamp - implied; }
};

constexpr const char* kNoStamps = "block headers carry no time stamps";
constexpr const char* kImplausible = "block headers without a plausible time stamp";

struct BlockHealth {
    bool read = false;          // the headers were read (the recording has blocks with data)
    bool no_stamps = false;     // later headers hold no plausible dates
    int64_t blocks = 0;         // headers read, the first one included
    int64_t implausible = 0;    // later headers with no plausible date, when there are stamps
    int64_t first_implausible = -1;  // the first of them
    double tolerance = 0;       // half the shortest sample interval
    int rec_len = 0;            // seconds per block
    double start = 0;           // the recording's start (block 0's implied time)
    std::vector<StampRun> runs; // every change of difference after block 0
    bool has_position = false;  // some header held a plausible position
    double lat = 0, lon = 0, alt = 0;  // medians over those headers
    int64_t position_blocks = 0;
};

// Collects the block headers from the bytes a conversion hands on (in file
// order, from the end of the first block header on) of the recording whose
// plan is `plan`.
class BlockHeaders {
public:
    explicit BlockHeaders(const RecordingPlan& plan);
    void take(int64_t off, const uint8_t* p, size_t n);
    // What the headers say (nothing when no bytes came).
    void finish(BlockHealth& out);

private:
    void header(const uint8_t* bytes);
    double implied(size_t block) const;
    void position(BlockHealth& out) const;  // the median position, when the headers hold one

    bool started_ = false;
    int64_t stride_ = 0;       // bytes from one header to the next
    int64_t next_ = 0;         // file offset of the next header to read
    double start_ = 0;         // the recording's start
    int rec_len_ = 0;
    int64_t block_ = 0;        // number of the next header
    std::vector<uint8_t> part_;  // a header split between two calls
    std::vector<double> stamps_;  // per block from 1 on, NaN when implausible
    std::vector<float> lat_, lon_;
    std::vector<int16_t> alt_;
    double tolerance_ = 0;
};

// Lines of a recording cut at its runs: every line gives one line per run
// whose samples it holds, with the run's first stamp as its time, its
// samples' place in the same sample file and their count. `width` is the
// sample files' bytes per sample.
std::vector<wfdisc> split_lines(const std::vector<wfdisc>& lines, const BlockHealth& health, int width);

}  // namespace campaign
