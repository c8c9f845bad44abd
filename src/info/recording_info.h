// What a recording holds and what keldro would write from it, gathered from
// the same plan a conversion makes, without opening any output: the library
// behind ruvainfo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recording/layout.h"
#include "recording/plan.h"

// A channel number with its name from the configuration.
struct ChannelRef {
    int number = 0;
    std::string name;  // as stored (not made visible)
};

// A calendar date and time from htoe; `ok` is false when htoe could not place
// the date.
struct Calendar {
    bool ok = false;
    int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
    float second = 0;
};

// One examined group (0 .. N_grp-1).
struct GroupInfo {
    int index = 0;
    int freq = 0;
    int n_ch = 0;  // as stored; negative counts stand for no entries
    std::vector<ChannelRef> chans;
    bool selected = false;
    std::vector<int> not_in_stream;  // its channel numbers the stream lacks
};

// One channel keldro converts, in walk order, as its wfdisc line describes it
// for the default output (no output directory).
struct ConvertedChannel {
    int pos = 0;
    int group = 0;
    ChannelRef chan;
    float smprate = 0;
    int32_t nsamp = 0;
    double endtime = 0;       // time of its last sample
    std::string dfile;        // the wfdisc dfile
    std::string sample_file;  // the sample file, Linux form
};

struct RecordingInfo {
    std::string input;  // as typed
    RecordingPlan plan;  // what a conversion would work from
    CmnPrm ds{};
    std::string station;
    Calendar start;
    int32_t jdate = 0;
    int rec_len = 0;
    std::vector<GroupInfo> groups;
    std::vector<ChannelRef> stream;
    std::vector<ConvertedChannel> channels;
    std::string wfdisc_file;      // Linux form, default output
    int64_t data_blocks = 0;      // blocks the data pass walks (no time limit)
    bool tlim_ends_walk = false;  // the time limit ended the header pass's walk
    double duration = 0;          // seconds the header pass's blocks span
    double end = 0;               // end of the last block walked
    Calendar end_cal;
    int64_t whole_blocks = 0;           // whole blocks of plan.walk.step bytes in the file
    int64_t extra_bytes = 0;            // bytes beyond them
    int64_t short_block = -1;           // first block whose runs the file lacks bytes of (0-based)
    int64_t short_bytes = 0;            // bytes lacking in all blocks
    std::vector<std::string> warnings;  // one line each, without line end
};

// Where an input failed: the verb of the message and the error number.
struct InfoError {
    const char* verb = "";
    int err = 0;
};

// Opens the recording named `typed` (as keldro would take it as its only
// argument), reads and checks it as the header pass does and gathers the facts.
// Returns 0; kRefused with `why` set, the text after "Bad recording: "; or
// kCannotRead with `ioerr` set when the input cannot be opened or read.
constexpr int kCannotRead = 2;
int read_recording_info(const std::string& typed, RecordingInfo& info, std::string& why,
                      InfoError& ioerr);

// Calendar of epoch seconds through htoe.
Calendar calendar_of(double epoch);
