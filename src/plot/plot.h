// Quick-look picture of the channels of a wfdisc file: one panel per
// channel, stacked, over a UTC time axis. Each pixel column shows the
// minimum and maximum of the samples it covers, streamed from the sample
// files; stretches without samples stay empty.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "wfdisc_read/wfdisc_read.h"

namespace plot {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Request {
    std::string wfdisc;
    std::string out;                 // .png, .svg or .pdf; "" = the wfdisc's stem + .png next to it
    bool has_start = false, has_end = false;
    double start = 0, end = 0;       // epoch seconds
    std::vector<std::string> chans;  // channels to draw; empty = all
    std::string sta;                 // station to draw; "" = all
    int width = 1200;                // picture width in pixels
    int panel_height = 140;          // pixels per channel panel
};

// Where things are in the picture.
struct Layout {
    int width = 0, height = 0;
    int plot_x = 0, plot_width = 0;  // pixel column of the first sample column, and their number
    int panel_height = 0;
    std::vector<int> panel_y;        // top row of each panel
    static constexpr int kPad = 4;   // rows between a panel's frame and its trace
};
Layout layout_for(int width, int panel_height, size_t panels);

// The minimum and maximum per pixel column of a time window.
struct Envelope {
    double t0 = 0, t1 = 0;
    std::vector<double> lo, hi;
    std::vector<uint8_t> has;  // 1 where the column covers samples
};

// Adds the samples of `line` between env.t0 and env.t1, scaled by `scale`,
// reading them in pieces. Returns the sample reader's warning ("" when the
// sample file holds all of them).
std::string add_line(const css::WfdiscLine& line, double scale, Envelope& env);

struct Result {
    std::string out;
    Layout layout;
    std::vector<std::string> warnings;  // lines skipped, sample files missing or short
    std::vector<std::string> panels;    // "STA CHAN" of each panel, top to bottom
    double t0 = 0, t1 = 0;
};

// Draws the picture. Throws Error (or css::Error) when it cannot be drawn.
Result draw(const Request& req);

// The picture file `draw` writes when no name is given.
std::string default_out(const std::string& wfdisc);

// Parses YYYY-MM-DD[THH:MM[:SS[.fff]]] (UTC) or epoch seconds.
bool parse_time(const std::string& text, double& t);

}  // namespace plot
