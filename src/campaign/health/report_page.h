// keldro-batch report: the campaign on one self-contained HTML page (no
// script, nothing loaded from elsewhere, the coverage picture as PNG data):
// its summary, the coverage picture, the daily quality figures of each
// station with out-of-range values marked, the time-stamp and position
// differences when the database holds them, and the recordings that need
// attention, each with its path. Readable on a phone and printable.
#pragma once

#include <string>

namespace campaign {

struct PageOptions {
    std::string root;  // OUTROOT
    std::string out;   // "" = OUTROOT/report.html
    double max_drift = 1.0;  // ppm: stations whose clocks drift faster are counted
};

// Writes the page and prints its name. Status 0; 1 when there is no
// database, the page cannot be written, or part of it is missing (the
// coverage picture, quality figures of some lines: told on standard error
// and on the page).
int run_page(const PageOptions& opt);

// `text` for HTML: & < > " escaped, and each byte outside a UTF-8 sequence
// (a file name is bytes) as U+FFFD.
std::string html_text(const std::string& text);

}  // namespace campaign
