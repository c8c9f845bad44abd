// Quick-look picture of the channels of a wfdisc file: one panel per
// channel, stacked, over a UTC time axis, in signed counts (u - 32767) or,
// calibrated, in nm. Each pixel column shows the minimum and maximum of the
// samples it covers, streamed from the sample files, joined to the next
// column's first value so that the trace is one line at every zoom;
// stretches without samples stay empty.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "wfdisc_read/wfdisc_read.h"

namespace plot {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A request that cannot be drawn as given (a picture name, a window).
class UsageError : public Error {
public:
    using Error::Error;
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
    // Station and channel of the station table's rows in their order, when a
    // table applies to the file drawn; empty = each recording's order.
    std::vector<std::pair<std::string, std::string>> table_order;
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
    std::vector<double> first;  // the first value that fell in the column
    std::vector<uint8_t> has;   // 1 where the column covers samples
};

// Adds the samples of `line` between env.t0 and env.t1 as signed counts
// (mseed::LineCounts: from its sample file, or its recording's miniSEED file
// when the sample file is not there), times `scale`, reading them in
// pieces. Returns the reader's warning ("" when all of them are there).
std::string add_line(const css::WfdiscLine& line, double scale, Envelope& env);

// Widens each column that has a neighbour with samples to its right to that
// neighbour's first value: the line from one column's last sample to the
// next one's first, so that neighbouring columns always share a row.
void join_columns(Envelope& env);

// A labelled tick of the time axis.
struct Tick {
    double t = 0;
    std::string label;
};
// Ticks over [t0, t1] at a round step (seconds to years, calendar months and
// years) giving at most `max_ticks`; labels as precise as the step needs, with
// the date where the window holds more than one, so that no two are alike.
std::vector<Tick> choose_ticks(double t0, double t1, int max_ticks);
// Ticks an axis of `pixels` columns has room for.
int ticks_for_width(int pixels);
// The text of a date axis's start: "2026-03-01 UTC".
std::string axis_date(double t);

struct Result {
    std::string out;
    Layout layout;
    std::vector<std::string> warnings;  // lines skipped, sample files missing or short
    std::vector<std::string> panels;    // "STA CHAN" of each panel, top to bottom
    std::vector<std::pair<double, double>> ranges;  // each panel's amplitude axis, bottom and top
    double t0 = 0, t1 = 0;
    // "no data between T0 and T1" when no panel has a sample in the window:
    // then no picture is written (the warnings say why, when they can).
    std::string no_data;
};

// Draws the picture. Throws Error (or css::Error) when it cannot be drawn,
// UsageError when the request itself is wrong.
Result draw(const Request& req);

// The picture file `draw` writes when no name is given: the wfdisc file's
// stem, with "-STA" when one station is drawn, and .png.
std::string default_out(const std::string& wfdisc, const std::string& sta = "");

// Panels come in the order of Request::table_order (stations and their
// channels as the station table has them); what it does not name follows,
// by station in the order of the file, then in the order of the channels in
// the station's recording: its own wfdisc file, dir/STEM.wfdisk beside the
// sample files, or the order of the file drawn when there is none. So a
// recording drawn alone and campaign.wfdisc give their panels in one order.

// Throws UsageError unless `out` ends in .png, .svg or .pdf.
void check_picture_name(const std::string& out);

// A picture file being drawn, PNG, SVG or PDF by the ending of its name, on
// a white ground with the sans-serif font selected.
class Canvas {
public:
    // Throws UsageError for another ending, Error when it cannot be made.
    Canvas(const std::string& out, int width, int height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    cairo_t* cr() const { return cr_; }
    // Writes the file; throws Error when drawing or writing failed.
    void finish();

private:
    std::string out_;
    bool png_ = false;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

// Writes `s` with its baseline at y, from x (align 0), centred on x (0.5) or
// ending at x (1).
void text_at(cairo_t* cr, double x, double y, const std::string& s, double align);

// Parses YYYY-MM-DD[THH:MM[:SS[.fff]]] (UTC) or epoch seconds.
bool parse_time(const std::string& text, double& t);

}  // namespace plot
