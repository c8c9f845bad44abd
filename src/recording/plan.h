// The plan of one conversion: everything both passes need to know of the
// recording, read once from one open descriptor. The header pass describes
// exactly what it says and the data pass converts exactly the blocks it
// names, so that a recording that grows or shrinks during the run cannot make
// the index and the sample files disagree.
#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"
#include "recording/layout.h"
#include "recording/walk.h"

struct RecordingPlan {
    int64_t fsize = 0;  // length of the recording when the plan was made
    CmnPrm ds{};
    Head_rec hd{};
    WalkPlan walk;
    double startime = 0;
    int16_t tlim = 0;
    const char* tlim_from = "";  // "str[1].iFile_size" or "sysprm.Tlim"
    int64_t blocks = 0;          // blocks the header pass walks: end of recording or time limit
    int64_t data_blocks = 0;     // blocks the data pass walks: end of recording
    int64_t short_block = -1;    // first block whose runs the file lacks bytes of (0-based)
    int64_t short_bytes = 0;     // bytes lacking in all blocks
};

// Reads the configuration block and the first block header of `rfile`,
// checks the recording and walks its blocks. Returns 0; kRefused with `why`
// set to "<field> = <value> (<limit>)"; or -errno when the input cannot be
// read.
int make_recording_plan(const InFile& rfile, RecordingPlan& plan, std::string& why);

// Reading position of the first run of block `b` (0-based).
int64_t block_data_offset(const RecordingPlan& plan, int64_t b);

// Samples of channel `c` over the header pass's blocks that the file holds
// as whole words: a recording cut short lacks the rest (a block whose header
// is cut holds none, a word cut in two is lacking).
int64_t held_samples(const RecordingPlan& plan, const WalkChannel& c);
