// What a convert run tells: a line per finished recording (or a progress
// bar on a terminal), the warnings of its conversions grouped by text, the
// summary with every recording not done, and the JSON report.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>

#include "campaign/session/command.h"
#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

enum class Kind { converted, skipped, changed, conflict, failed, stopped, moved, duplicate, to_convert, added, other_options };

const char* kind_word(Kind k);

// The outcome of one recording of a run.
struct Outcome {
    std::string shown;
    Kind kind = Kind::skipped;
    std::string message;
    int channels = 0;
    int64_t bytes = 0;
    double seconds = 0;
    std::vector<std::string> warnings;
};

struct Totals {
    int64_t bytes = 0;  // of the recordings converted
    int uncalibrated = -1;  // lines of the campaign no station row applies to; -1 without a station table
    std::vector<std::string> uncalibrated_channels;  // their "STA CHAN", once each
    std::string index_error;  // "" or why the campaign index could not be written
    std::string index_path;   // OUTROOT/campaign.wfdisc
    int signal = 0;       // the stop signal, 0 for none
    std::string halted;   // "" or the database error that ended the run early
    // Of the campaign's block headers: time differences, the recordings
    // with them, the recordings whose headers carry no time stamps and those
    // with some headers without a plausible one.
    int64_t time_differences = 0, time_difference_recordings = 0, no_time_stamps = 0, implausible_stamps = 0;
};

class Report {
public:
    // verbosity -1: the summary alone; 0: a line per recording that is not
    // skipped; 1: every recording.
    Report(bool bar, int verbosity);

    bool bar() const { return bar_; }
    // Text on standard output, flushed; a progress bar on the screen is
    // cleared first and drawn again after it.
    void say(const std::string& text);
    // The line of a finished recording (off a terminal).
    void tell(const Outcome& o);
    // The progress bar: recordings finished of `total`, bytes converted,
    // bytes still to read, failures so far.
    void draw(size_t finished, size_t total, int64_t bytes, int64_t left, int failures);

    // Ends the run's output: the grouped warnings (standard error), the
    // summary, the stop notice and the JSON report at `json` ("" for none).
    // Returns the exit status.
    int finish(const std::vector<const Outcome*>& all, const Totals& totals, const std::string& json);
    // Ends a dry run: what would be done, counted. Returns the exit status.
    int finish_dry(const std::vector<const Outcome*>& all);

private:
    void put(const std::string& text);

    bool bar_;
    int verbosity_;
    std::string drawn_;  // the bar as last drawn, "" when none is on the screen
    std::chrono::steady_clock::time_point t0_;
};


}  // namespace campaign
