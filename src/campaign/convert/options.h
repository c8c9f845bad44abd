// The options of a convert run that shape a recording's outputs, as its row
// records them (the column `options`), and how a run's differ from them.
// The sample type has a column of its own (`type`) and is checked for the
// whole campaign before a run starts.
#pragma once

#include <string>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

struct OutputOptions {
    std::string format = "css";        // css, mseed or both
    bool split_at_time_jumps = false;
    // Of REC.mseed, with a format that writes it.
    bool codes_known = true;           // false for rows that predate them: not compared
    int record_length = 4096;
    std::string network, location;
};

// The stable text of `o`: a JSON object, keys sorted, the miniSEED keys only
// with a format that writes REC.mseed.
std::string options_text(const OutputOptions& o);

// The --format value of outputs with or without CSS sample files and REC.mseed.
std::string format_name(bool css, bool mseed);

// The options that outputs found in the tree show: CSS with REC.mseed, CSS
// alone or REC.mseed alone, split at time jumps when a sample file has more
// than one line; the miniSEED file's codes are not known.
OutputOptions options_shown(bool css, bool mseed, const std::vector<WfRow>& lines);

// `text` as options; false when it holds none (a row never converted).
bool parse_options(const std::string& text, OutputOptions& o);

// How the options of a run would change the outputs of a recording converted
// with `recorded`, as "--split-at-time-jumps (was off)", the differences
// joined by ", "; "" when they would not. `format_given`: the run named a
// format (without one, each recording keeps the outputs it holds);
// `has_jumps`: the recording has runs of blocks whose stamps differ, the
// only ones that splitting changes. A format that only adds REC.mseed to a
// CSS recording (both) is no difference: that file is written from its CSS
// files. One that drops the CSS files (mseed) is.
std::string options_difference(const std::string& recorded, const OutputOptions& run, bool format_given,
                               bool has_jumps);

}  // namespace campaign
