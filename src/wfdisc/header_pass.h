// The header pass: describes every converted channel in the wfdisc file.
#pragma once

#include <string>

#include "platform/files.h"
#include "recording/layout.h"
#include "recording/walk.h"
#include "wfdisc/wfdisc.h"

// Reads the configuration block into `ds`, checks the recording, walks its
// blocks and appends one wfdisc line per converted channel to the wfdisc file
// named after `fname`. The wfdisc file is opened (and locked) in `out`, where
// it stays open for the rest of the run. Returns 0 or a negative result of
// recording/results.h; the message has been printed.
int work_zagl(const InFile& rfile, CmnPrm* ds, const std::string& fname, const std::string& newtype,
              OutSet& out);

// What the header pass learns of a recording before it opens anything.
struct HeaderFacts {
    int64_t fsize = 0;
    Head_rec hd{};
    WalkPlan plan;
    double startime = 0;
    int64_t blocks = 0;        // blocks walked: end of recording or time limit
    int16_t tlim = 0;
    const char* tlim_from = "";  // "str[1].iFile_size" or "sysprm.Tlim"
};

// Reads and checks the recording and counts the blocks to walk. Returns 0, or
// kRefused with `why` set, or -errno when the input cannot be read.
int header_facts(const InFile& rfile, CmnPrm* ds, HeaderFacts& facts, std::string& why);

// Name of the sample file of a channel (backslash form).
std::string sample_file_name(const std::string& fname, const std::string& chan);

// Checks that every converted channel's dfile fits its 32 columns. Returns 0
// or kRefused with `why` set.
int check_dfile(const CmnPrm& ds, const WalkPlan& plan, const std::string& fname, std::string& why);

// The warning for stream channels that no selected group carries (they get
// no wfdisc line), or "" when every stream channel is converted.
std::string unconverted_warning(const CmnPrm& ds, const WalkPlan& plan);

// Name of channel `chan` as stored in the configuration.
std::string channel_name(const CmnPrm& ds, int chan);

// The wfdisc record of walked channel `c` (foff left at 0).
void fill_record(const CmnPrm& ds, const HeaderFacts& facts, const WalkChannel& c,
                 const std::string& fname, const std::string& newtype, wfdisc& w);
