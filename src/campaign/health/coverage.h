// keldro-batch coverage: a picture of the whole campaign, drawn from its
// database alone: one row per station and channel, a bar where data exist,
// gaps blank, overlaps and failed or missing recordings in colours of their
// own, over a date axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

struct CoverageOptions {
    std::string root;  // OUTROOT
    std::string out;   // .png, .svg or .pdf; "" = OUTROOT/coverage.png
    bool has_start = false, has_end = false;
    double start = 0, end = 0;  // epoch seconds
    int width = 1200;
};

// The colours of the bars, as 8-bit red, green, blue.
struct Rgb {
    int r, g, b;
};
constexpr Rgb kCoverData{46, 110, 180};
constexpr Rgb kCoverOverlap{235, 140, 20};
constexpr Rgb kCoverFailed{200, 30, 30};    // failed or in conflict
constexpr Rgb kCoverMissing{140, 80, 180};  // its SOURCE file no longer exists

// Where things are in the picture.
struct CoverageLayout {
    int width = 0, height = 0;
    int plot_x = 0, plot_width = 0;
    int row_height = 0;
    std::vector<int> row_y;  // top pixel row of each row
    static constexpr int kBarPad = 3;  // pixel rows between a row's edge and its bar
    double t0 = 0, t1 = 0;
    // The pixel column of time t (not clamped).
    int x_of(double t) const;
};
CoverageLayout coverage_layout(int width, size_t rows, double t0, double t1);

// What draw_coverage drew.
struct CoverageDrawn {
    std::string none;  // why nothing was drawn (then no file is written)
    size_t stations = 0, channels = 0, lines = 0;
    double t0 = 0, t1 = 0;
    int overlaps = 0, failed = 0, missing = 0;
    int failed_without_data = 0;  // failed recordings that are not in the picture
};
// `none` of a campaign without lines.
constexpr const char* kNoLines = "no wfdisc lines: nothing to draw";
class Db;
// Draws the picture of `db` into `out` (its name checked by the caller).
// Throws plot::Error when it cannot be written.
CoverageDrawn draw_coverage(Db& db, const CoverageOptions& opt, const std::string& out);

// Draws the picture; prints a summary line (and the picture's name when
// none was given). Status 0; 1 when there is no database or no data in the
// window; 2 for a wrong request (the picture's name, the window).
int run_coverage(const CoverageOptions& opt);

}  // namespace campaign
