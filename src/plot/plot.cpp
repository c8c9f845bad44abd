/*
 * Draws seismic traces as a picture: one panel per station and channel, stacked above a common
 * time axis. draw() groups the lines of a wfdisc file into panels, orders them, settles the time
 * window and lets a few threads reduce the samples to a lowest and highest value per pixel column.
 * That envelope is the only thing the drawing step sees, so its cost depends on the width of the
 * picture and not on the length of the recording. The envelopes must be sized before the threads
 * start and complete before columns are joined, ranges taken and panels drawn. A Canvas holds the
 * Cairo surface, and its finish() must come last, because that is where write errors surface.
 */
#include "plot/plot.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <exception>
#include <memory>
#include <thread>

#include "mseed/stored.h"
#include "timefmt/timefmt.h"

namespace plot {

namespace {

// Threads filling panels at once, at most.
constexpr size_t kFillThreads = 8;

// Margins in pixels around the panels, and the gap between two of them. The left one holds names
// and amplitude labels; the bottom one must stay deep enough for draw_axis(), whose lowest text
// has its baseline 32 pixels below the panels.
constexpr int kLeft = 120, kRight = 30, kTop = 8, kBottom = 40, kGap = 6;


// The size test comes first because the subtraction would wrap for a name shorter than `tail`.
// Case matters: ".PNG" does not match ".png".
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Rounds down, not toward zero, so a time before 1970 gets the second it lies in: -0.5 becomes -1,
// which is 23:59:59 of the day before.
std::tm utc_tm(double t) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return tm;
}

// Drops the fraction of a second; choose_ticks() adds it separately. The result must fit in 64
// bytes, since strftime leaves the buffer undefined when it does not.
std::string utc_text(double t, const char* format) {
    const std::tm tm = utc_tm(t);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Very large and very small values get three digits so that labels fit in the left margin: 1234567
// gives "1.23e+06", 1234.5678 gives "1234.57". Zero is excepted because it would otherwise count
// as very small.
std::string number_text(double v) {
    char buf[32];
    if (v != 0 && (std::fabs(v) >= 1e6 || std::fabs(v) < 1e-2)) {
        std::snprintf(buf, sizeof buf, "%.3g", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.6g", v);
    }
    return buf;
}

// Steps of whole calendar months (months > 0) or of seconds.
struct Step {
    // When `months` is not zero it decides alone and `seconds` is not used for placing ticks.
    // Months need their own path because their length in seconds varies.
    double seconds = 0;
    int months = 0;
};

// Ticks of `step` over [t0, t1] into `out`; false when they are more than `limit`.
bool ticks_of(double t0, double t1, const Step& step, size_t limit, std::vector<double>& out) {
    out.clear();
    if (step.months == 0) {
        // Epsilon: a tick on t0 or t1 as the sum of a fraction is kept.
        const double eps = step.seconds * 1e-9;
        // Ticks are whole multiples of the step counted from 1970, not from t0, so they fall on
        // round times: with a step of 10 and t0 = 1003, `first` is 101 and the first tick is 1010.
        const double first = std::ceil((t0 - eps) / step.seconds);
        const double last = std::floor((t1 + eps) / step.seconds);
        // Counted before anything is stored, so trying a millisecond step on a window of years
        // costs nothing.
        if (last - first + 1 > static_cast<double>(limit)) return false;
        // Multiplying by k instead of adding the step again and again keeps rounding errors from
        // piling up.
        for (double k = first; k <= last; ++k) out.push_back(k * step.seconds);
        return true;
    }
    std::tm tm = utc_tm(t0);
    int64_t month = (tm.tm_year + 1900) * 12LL + tm.tm_mon;  // months since year 0
    // Rounds up to a multiple of the step. May 2024 is 2024 * 12 + 4 = 24292; with a step of 3 it
    // becomes 24294, which is July 2024. Steps of 12 months or more therefore land on January.
    month = (month + step.months - 1) / step.months * step.months;
    for (;; month += step.months) {
        std::tm at{};
        at.tm_year = static_cast<int>(month / 12 - 1900);
        at.tm_mon = static_cast<int>(month % 12);
        at.tm_mday = 1;
        const double t = static_cast<double>(timegm(&at));
        // The rounding works on months alone, so when t0 lies inside a month that is already a
        // multiple, the first of that month is before the window and is passed over.
        if (t < t0) continue;
        if (t > t1) break;
        if (out.size() == limit) return false;
        out.push_back(t);
    }
    return true;
}

}  // namespace

// `align` is the share of the text's width that lies left of x: 0 starts at x, 0.5 centres on it,
// 1 ends there. `y` is the baseline. The font size must be set before the call, since the measured
// width depends on it.
void text_at(cairo_t* cr, double x, double y, const std::string& s, double align) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, s.c_str(), &ext);
    cairo_move_to(cr, x - align * ext.x_advance, y);
    cairo_show_text(cr, s.c_str());
}

// Allows about 110 pixels per label so that neighbours do not run together: 850 pixels give 7
// ticks.
int ticks_for_width(int pixels) {
    return std::max(2, pixels / 110);
}

std::string axis_date(double t) {
    return utc_text(t, "%Y-%m-%d") + " UTC";
}

// Takes the finest step that gives no more than `max_ticks` ticks, so the table must stay sorted
// from fine to coarse. For one hour from 00:00 to 01:00 and a limit of 7, 300 s would give 13
// ticks and is passed over, while 600 s gives exactly 7 and is used.
std::vector<Tick> choose_ticks(double t0, double t1, int max_ticks) {
    static const Step kSteps[] = {
        {0.001, 0}, {0.002, 0}, {0.005, 0}, {0.01, 0},  {0.02, 0},   {0.05, 0},   {0.1, 0},    {0.2, 0},
        {0.5, 0},   {1, 0},     {2, 0},     {5, 0},     {10, 0},     {15, 0},     {30, 0},     {60, 0},
        {120, 0},   {300, 0},   {600, 0},   {900, 0},   {1800, 0},   {3600, 0},   {7200, 0},   {10800, 0},
        {21600, 0}, {43200, 0}, {86400, 0}, {172800, 0}, {259200, 0}, {604800, 0}, {1209600, 0}, {0, 1}, {0, 2},
        {0, 3},     {0, 6},     {0, 12},    {0, 24},    {0, 60},     {0, 120},    {0, 240},    {0, 600},
        {0, 1200}};
    std::vector<Tick> out;
    // Written as a negation so that a NaN at either end also gives an empty list.
    if (!(t1 > t0) || max_ticks < 1) return out;
    const size_t limit = static_cast<size_t>(max_ticks);
    for (const Step& step : kSteps) {
        std::vector<double> ts;
        if (!ticks_of(t0, t1, step, limit, ts)) continue;
        // More than one date in the window: sub-day labels carry the date.
        const bool dates = utc_text(t0, "%F") != utc_text(t1, "%F");
        // Within one year the labels leave the year out; the date that draw_axis() writes below
        // the axis supplies it.
        const bool years = utc_text(t0, "%Y") != utc_text(t1, "%Y");
        std::string format;
        if (step.months >= 12) {
            format = "%Y";
        } else if (step.months > 0) {
            format = "%Y-%m";
        } else if (step.seconds >= 86400) {
            format = years ? "%Y-%m-%d" : "%m-%d";
        } else {
            format = step.seconds >= 60 ? "%H:%M" : "%H:%M:%S";
            if (dates) format = (years ? "%Y-%m-%d " : "%m-%d ") + format;
        }
        int decimals = 0;
        // Counts the decimals the step needs: 0.005 passes 0.05 and 0.5 to reach 5, so 3. The
        // tolerance stops a product that rounding left just below 1 from adding a digit.
        for (double s = step.seconds; step.months == 0 && s < 1 - 1e-9; s *= 10) ++decimals;
        for (double t : ts) {
            // The fraction is rounded to the step's digits first, so that
            // 12:00:00.9999999 is written as 12:00:01.000.
            const double scale = std::pow(10.0, decimals);
            const double r = std::round(t * scale) / scale;
            std::string label = utc_text(r, format.c_str());
            if (decimals > 0) {
                char frac[16];
                std::snprintf(frac, sizeof frac, "%.*f", decimals, r - std::floor(r));
                // The fraction is printed as "0.250"; skipping its first character appends ".250"
                // to the seconds.
                label += frac + 1;
            }
            // The tick keeps its unrounded time for its position; only the label is rounded.
            out.push_back(Tick{t, label});
        }
        return out;
    }
    // Reached when even the coarsest step gives too many ticks; the axis is then drawn without
    // any.
    return out;
}

namespace {

// One station and channel. `lines` points into the wfdisc data held by draw(), which must outlive
// the panels and stay unchanged, and it holds at least one entry, as order_panels() reads the
// first.
struct Panel {
    std::string sta, chan;
    bool calibrated = false;
    std::vector<const css::WfdiscLine*> lines;
    Envelope env;
};



// The amplitude axis of a panel: the range of the values it shows.
std::pair<double, double> value_range(const Envelope& env) {
    // Starting from reversed infinities means an envelope without samples comes back with its
    // minimum above its maximum. draw() and draw_panel() test for exactly that.
    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    for (size_t c = 0; c < env.has.size(); ++c) {
        if (!env.has[c]) continue;
        vmin = std::min(vmin, env.lo[c]);
        vmax = std::max(vmax, env.hi[c]);
    }
    return {vmin, vmax};
}

void draw_panel(cairo_t* cr, const Layout& lay, int y0, const Panel& p) {
    // Frame.
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    // A one-pixel stroke is centred on its path, so the half-pixel offsets make it cover whole
    // pixels instead of blurring over two. The frame lies just outside the plotted columns.
    cairo_rectangle(cr, lay.plot_x - 0.5, y0 + 0.5, lay.plot_width + 1, lay.panel_height - 1);
    cairo_stroke(cr);

    const auto [vmin, vmax] = value_range(p.env);
    const std::string unit = p.calibrated ? " nm" : " counts";
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 12);
    text_at(cr, 8, y0 + lay.panel_height / 2.0 + 4, p.sta + " " + p.chan, 0);
    // An empty panel keeps its frame and name, so the other panels stay where the layout put them.
    if (!(vmin <= vmax)) {
        cairo_set_font_size(cr, 10);
        text_at(cr, 8, y0 + lay.panel_height / 2.0 + 18, "no samples", 0);
        return;
    }
    cairo_set_font_size(cr, 10);
    text_at(cr, lay.plot_x - 4, y0 + 12, number_text(vmax) + unit, 1);
    text_at(cr, lay.plot_x - 4, y0 + lay.panel_height - 4, number_text(vmin) + unit, 1);

    const double top = y0 + Layout::kPad;
    // The extra 1 makes vmin land on the last row inside the padding and not one below it, since
    // vmax already takes the first row.
    const double rows = lay.panel_height - 2 * Layout::kPad - 1;
    auto row = [&](double v) {
        // A constant trace has no range to divide by; it is drawn across the middle.
        if (vmax == vmin) return std::floor(top + rows / 2);
        return std::floor(top + (vmax - v) / (vmax - vmin) * rows);
    };
    // Zero, where the range holds it: a light line to read the trace against.
    if (vmin < 0 && vmax > 0) {
        cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
        cairo_rectangle(cr, lay.plot_x, row(0), lay.plot_width, 1);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0.55);
    for (size_t c = 0; c < p.env.has.size(); ++c) {
        if (!p.env.has[c]) continue;
        // Rows grow downward, so the highest value gives the upper edge. The added 1 keeps a
        // column whose lowest and highest values are equal one pixel tall.
        const double a = row(p.env.hi[c]), b = row(p.env.lo[c]);
        cairo_rectangle(cr, lay.plot_x + static_cast<double>(c), a, 1, b - a + 1);
    }
    // The bars were gathered into one path and are filled together.
    cairo_fill(cr);
}

void draw_axis(cairo_t* cr, const Layout& lay, double t0, double t1) {
    // layout_for() adds kBottom below the last panel, so taking it off again gives that panel's
    // lower edge.
    const int y = lay.height - kBottom;
    const double span = t1 - t0;
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, 10);
    for (const Tick& tick : choose_ticks(t0, t1, ticks_for_width(lay.plot_width))) {
        // Centres the mark on a pixel column. A tick exactly at t1 falls on the right side of the
        // frame.
        const double x = std::floor(lay.plot_x + (tick.t - t0) / span * lay.plot_width) + 0.5;
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x, y + 5);
        cairo_stroke(cr);
        text_at(cr, x, y + 17, tick.label, 0.5);
    }
    text_at(cr, lay.plot_x, y + 32, axis_date(t0), 0);
}

// The recording's own wfdisc file for a line: dir/STEM.wfdisk, STEM its
// sample file's name up to the last dot.
std::string recording_index(const css::WfdiscLine& line) {
    const size_t slash = line.path.rfind('/');
    const size_t dot = line.path.rfind('.');
    // A dot before the last slash belongs to a folder: "/a.b/REC" gives an empty string,
    // "/a/REC.x" gives "/a/REC.wfdisk".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return line.path.substr(0, dot) + ".wfdisk";
}

// Appends `name` to `names` unless it is there.
void add_once(std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Returns names.size() for a name that is not there; order_panels() relies on this to spot
// unlisted channels.
size_t place_of(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Sorts the panels (see plot.h): the station table's order first, then
// stations in the order of the file and channels in their recording's order.
void order_panels(std::vector<Panel>& panels, const std::string& drawn,
                  const std::vector<std::pair<std::string, std::string>>& table_order) {
    std::vector<std::string> stations;
    for (const auto& [sta, chan] : table_order) add_once(stations, sta);
    // Stations missing from the table are added behind it, so each panel finds its station in the
    // list and gets a rank.
    for (const Panel& p : panels) add_once(stations, p.sta);
    std::vector<std::pair<size_t, size_t>> rank(panels.size());
    for (size_t s = 0; s < stations.size(); ++s) {
        std::vector<std::string> order;  // the station's channels: table, then recording order
        for (const auto& [sta, chan] : table_order) {
            if (sta == stations[s]) add_once(order, chan);
        }
        std::vector<std::string> tried;
        for (const Panel& p : panels) {
            if (p.sta != stations[s]) continue;
            const std::string index = recording_index(*p.lines.front());
            // The drawn file's own order is the fallback anyway, so it is not read again, and an
            // index shared by several channels is read once.
            if (index.empty() || index == drawn ||
                std::find(tried.begin(), tried.end(), index) != tried.end()) {
                continue;
            }
            tried.push_back(index);
            try {
                for (const css::WfdiscLine& l : css::read_wfdisc(index).lines) {
                    if (l.sta == stations[s]) add_once(order, l.chan);
                }
            } catch (const css::Error&) {
                // No recording file of its own: the order of the file drawn.
            }
        }
        for (size_t i = 0; i < panels.size(); ++i) {
            if (panels[i].sta != stations[s]) continue;
            const size_t at = place_of(order, panels[i].chan);
            // A listed channel ranks by its place. An unlisted one goes behind all listed ones in
            // panel order: with 2 listed channels, panel 5 gets 2 + 5 = 7.
            rank[i] = {s, at == order.size() ? order.size() + i : at};
        }
    }
    std::vector<size_t> idx(panels.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
    std::vector<Panel> sorted;
    // The ranks refer to the old positions, so indices are sorted first and each panel is moved
    // once afterwards.
    for (size_t i : idx) sorted.push_back(std::move(panels[i]));
    panels = std::move(sorted);
}

}  // namespace

Layout layout_for(int width, int panel_height, size_t panels) {
    Layout lay;
    lay.width = width;
    lay.panel_height = panel_height;
    lay.plot_x = kLeft;
    lay.plot_width = width - kLeft - kRight;
    int y = kTop;
    for (size_t i = 0; i < panels; ++i) {
        lay.panel_y.push_back(y);
        y += panel_height + kGap;
    }
    // The loop leaves a gap after the last panel, which is taken off here. Three panels of 100
    // start at 8, 114 and 220; y ends at 326 and the height is 326 - 6 + 40 = 360.
    lay.height = y - (panels ? kGap : 0) + kBottom;
    return lay;
}

// Merges one line's samples, times `scale`, into the envelope and returns the reader's warning,
// empty if none. Several lines may be added to one envelope, one after another. The envelope must
// already have its columns and a window with t1 after t0, since the column width is derived from
// both.
std::string add_line(const css::WfdiscLine& line, double scale, Envelope& env) {
    mseed::LineCounts reader(line);
    const auto columns = static_cast<int64_t>(env.has.size());
    const double per_column = (env.t1 - env.t0) / static_cast<double>(columns);
    const double dt = 1.0 / line.smprate;
    // Samples before the window are not read at all.
    int64_t first = 0;
    // Rounds up to the first sample not before the window: a line that starts 10 s early at 20
    // samples per second begins at sample 200.
    if (line.time < env.t0) first = static_cast<int64_t>(std::ceil((env.t0 - line.time) * line.smprate));
    if (first >= reader.available() || !reader.seek(first)) return reader.warning();

    std::vector<double> buf(1u << 16);
    int64_t index = first;
    // -1 means no sample of this line has been placed yet. It starts afresh with each call, so no
    // straight line is drawn across the gap between two lines.
    int64_t prev_col = -1;
    double prev_v = 0;
    auto mark = [&](int64_t c, double v) {
        auto k = static_cast<size_t>(c);
        if (!env.has[k]) {
            env.has[k] = 1;
            // `first` is set once and never updated; join_columns() needs the value with which the
            // trace entered the column.
            env.lo[k] = env.hi[k] = env.first[k] = v;
        } else {
            env.lo[k] = std::min(env.lo[k], v);
            env.hi[k] = std::max(env.hi[k], v);
        }
    };
    for (;;) {
        // Signed counts, whatever type the sample files hold.
        const size_t n = reader.read(buf.data(), buf.size());
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i, ++index) {
            const double t = line.time + static_cast<double>(index) * dt;
            const auto c = static_cast<int64_t>(std::floor((t - env.t0) / per_column));
            // Sample times only increase, so the rest of the line is past the window too and is
            // not read. A sample exactly at t1 already counts as outside.
            if (c >= columns) return reader.warning();
            // Rounding can still put the first sample a hair before t0.
            if (c < 0) continue;
            const double v = buf[i] * scale;
            // Samples further apart than a column: the columns between them
            // get the straight line that joins them.
            for (int64_t k = prev_col + 1; prev_col >= 0 && k < c; ++k) {
                // With value 0 in column 10 and 8 in column 14, column 11 gets 0 + 8 * 1 / 4 = 2.
                mark(k, prev_v + (v - prev_v) * static_cast<double>(k - prev_col) /
                                     static_cast<double>(c - prev_col));
            }
            mark(c, v);
            prev_col = c;
            prev_v = v;
        }
    }
    return reader.warning();
}

// Stretches each column's bar to the value at which the next column begins, so that a steep trace
// shows no breaks: a column from 0 to 2 followed by one beginning at 7 now reaches 7. Run it once
// all lines are added. The panel's value range does not change, as the value borrowed already lies
// within the next column.
void join_columns(Envelope& env) {
    for (size_t c = 0; c + 1 < env.has.size(); ++c) {
        // A column without samples is left alone on both sides, so real gaps in the data stay
        // visible.
        if (!env.has[c] || !env.has[c + 1]) continue;
        env.lo[c] = std::min(env.lo[c], env.first[c + 1]);
        env.hi[c] = std::max(env.hi[c], env.first[c + 1]);
    }
}

std::string default_out(const std::string& wfdisc, const std::string& sta) {
    const size_t slash = wfdisc.rfind('/');
    const size_t dot = wfdisc.rfind('.');
    // The dot must lie in the file's name, not in a folder's, and behind a slash a leading dot
    // does not count as an extension. "/d/REC.wfdisc" with station "ABC" gives "/d/REC-ABC.png".
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_ext ? wfdisc.substr(0, dot) : wfdisc) + (sta.empty() ? "" : "-" + sta) + ".png";
}

bool parse_time(const std::string& text, double& t) {
    char* end = nullptr;
    const double secs = std::strtod(text.c_str(), &end);
    // A plain number is taken as seconds since 1970, so "2024" is not a year. A dash after the
    // first character sends the text to the ISO parser, even for "1e-3"; a leading minus sign does
    // not.
    if (!text.empty() && *end == '\0' && text.find('-', 1) == std::string::npos) {
        t = secs;
        // strtod also accepts "inf" and "nan", which are refused here although `t` has been set.
        return std::isfinite(secs);
    }
    return parse_iso_time(text, t);
}

void check_picture_name(const std::string& out) {
    if (!ends_with(out, ".png") && !ends_with(out, ".svg") && !ends_with(out, ".pdf"))
        throw UsageError(out + ": the picture's name must end in .png, .svg or .pdf");
}

// The ending of the name picks the kind of surface. SVG and PDF surfaces are tied to the output
// file from the start, while a PNG is drawn in memory and saved by finish().
Canvas::Canvas(const std::string& out, int width, int height) : out_(out) {
    check_picture_name(out);
    png_ = ends_with(out, ".png");
    if (png_) {
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    } else if (ends_with(out, ".svg")) {
        surface_ = cairo_svg_surface_create(out.c_str(), width, height);
    } else {
        surface_ = cairo_pdf_surface_create(out.c_str(), width, height);
    }
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        const std::string why = cairo_status_to_string(cairo_surface_status(surface_));
        // The destructor does not run when a constructor throws, so the surface is released here.
        cairo_surface_destroy(surface_);
        throw Error(out + ": cannot be written: " + why);
    }
    cr_ = cairo_create(surface_);
    cairo_set_source_rgb(cr_, 1, 1, 1);
    // A new image surface is black, so the background is painted white before anything else.
    cairo_paint(cr_);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
}

Canvas::~Canvas() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
}

void Canvas::finish() {
    // A Cairo context keeps its first error and ignores later drawing, so this one check covers
    // all the drawing calls before it.
    if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS)
        throw Error(std::string("drawing failed: ") + cairo_status_to_string(cairo_status(cr_)));
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    if (png_) {
        st = cairo_surface_write_to_png(surface_, out_.c_str());
    } else {
        // Finishing writes out what is left of the SVG or PDF, so the status is only meaningful
        // afterwards. Nothing can be drawn on the canvas from then on.
        cairo_surface_finish(surface_);
        st = cairo_surface_status(surface_);
    }
    if (st != CAIRO_STATUS_SUCCESS) throw Error(out_ + ": cannot be written: " + cairo_status_to_string(st));
}

Result draw(const Request& req) {
    Result result;
    result.out = req.out.empty() ? default_out(req.wfdisc, req.sta) : req.out;
    check_picture_name(result.out);
    // The margins take 150 pixels, so the smallest width allowed leaves 50 columns for the trace.
    if (req.width < 200 || req.panel_height < 30) throw UsageError("the picture is too small to draw");
    if (req.has_start && req.has_end && !(req.end > req.start))
        throw UsageError("the window's end " + iso_text(req.end) + " is not after its start " +
                         iso_text(req.start));

    // Must live until the drawing is done, because the panels keep pointers to its lines.
    css::Wfdisc wf = css::read_wfdisc(req.wfdisc);
    result.warnings = wf.messages;

    std::vector<Panel> panels;
    for (const css::WfdiscLine& line : wf.lines) {
        if (!req.sta.empty() && line.sta != req.sta) continue;
        if (!req.chans.empty() && std::find(req.chans.begin(), req.chans.end(), line.chan) == req.chans.end()) {
            continue;
        }
        auto it = std::find_if(panels.begin(), panels.end(),
                               [&](const Panel& p) { return p.sta == line.sta && p.chan == line.chan; });
        if (it == panels.end()) {
            // The unit shown comes from the panel's first line, whereas the scale is taken from
            // each line separately when it is read.
            panels.push_back(Panel{line.sta, line.chan, line.calib != 0, {}, {}});
            it = panels.end() - 1;
        }
        it->lines.push_back(&line);
    }
    if (panels.empty()) {
        // Picks the most specific message: an unknown station first, then channels that were not
        // found, then a file with nothing to draw.
        const bool has_sta = std::any_of(wf.lines.begin(), wf.lines.end(),
                                         [&](const css::WfdiscLine& l) { return l.sta == req.sta; });
        if (!req.sta.empty() && !has_sta) throw Error("no station " + req.sta + " in " + req.wfdisc);
        if (!req.chans.empty() && !wf.lines.empty()) {
            std::string names;
            for (const std::string& c : req.chans) names += (names.empty() ? "" : ",") + c;
            throw Error("no channel " + names + (req.sta.empty() ? "" : " of station " + req.sta) + " in " +
                        req.wfdisc);
        }
        throw Error(req.wfdisc + ": no line to draw");
    }
    order_panels(panels, req.wfdisc, req.table_order);

    double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
    for (const Panel& p : panels) {
        for (const css::WfdiscLine* l : p.lines) {
            t0 = std::min(t0, l->time);
            // A line ends one sample interval after its last sample: 1000 samples at 20 per second
            // span 50 s, with the last at 49.95 s. That sample therefore falls inside the window.
            t1 = std::max(t1, l->time + static_cast<double>(l->nsamp) / l->smprate);
        }
    }
    if (req.has_start) t0 = req.start;
    if (req.has_end) t1 = req.end;
    // Catches a single given bound that lies beyond the data, which the earlier check of both
    // bounds cannot see.
    if (!(t1 > t0)) throw Error("no data between " + iso_text(t0) + " and " + iso_text(t1));
    result.t0 = t0;
    result.t1 = t1;

    Layout lay = layout_for(req.width, req.panel_height, panels.size());
    result.layout = lay;
    // Panels are independent: each is filled by one of a few threads, which
    // take the next panel not yet taken; warnings keep the panels' order.
    std::vector<std::vector<std::string>> warnings(panels.size());
    // An exception leaving a pool thread would end the process, so it is kept per panel and thrown
    // again after the threads are done.
    std::vector<std::exception_ptr> errors(panels.size());
    std::atomic<size_t> next{0};
    auto fill = [&] {
        // fetch_add gives each index to one thread only, and a thread writes only to the entries
        // of its own index, so no lock is needed.
        for (size_t i; (i = next.fetch_add(1)) < panels.size();) {
            Panel& p = panels[i];
            try {
                for (const css::WfdiscLine* l : p.lines) {
                    // A calib of 0 means no calibration: the values stay raw counts.
                    std::string w = add_line(*l, l->calib != 0 ? l->calib : 1.0, p.env);
                    if (!w.empty()) warnings[i].push_back(req.wfdisc + ": " + w);
                }
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    };
    for (Panel& p : panels) {
        p.env.t0 = t0;
        p.env.t1 = t1;
        p.env.lo.assign(static_cast<size_t>(lay.plot_width), 0);
        p.env.hi.assign(static_cast<size_t>(lay.plot_width), 0);
        p.env.first.assign(static_cast<size_t>(lay.plot_width), 0);
        p.env.has.assign(static_cast<size_t>(lay.plot_width), 0);
    }
    // hardware_concurrency() may return 0 when the number is unknown; at least one thread is
    // counted then.
    const size_t threads =
        std::min<size_t>({panels.size(), std::max(1u, std::thread::hardware_concurrency()), kFillThreads});
    {
        std::vector<std::jthread> pool;
        // Counts from 1 because the calling thread runs fill() as well. The jthreads join at the
        // end of this block, so the envelopes are complete below it.
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(fill);
        fill();
    }
    for (size_t i = 0; i < panels.size(); ++i) {
        // If several panels failed, the first in panel order is reported, whichever thread failed
        // first.
        if (errors[i]) std::rethrow_exception(errors[i]);
        result.warnings.insert(result.warnings.end(), warnings[i].begin(), warnings[i].end());
        result.panels.push_back(panels[i].sta + " " + panels[i].chan);
        join_columns(panels[i].env);
        result.ranges.push_back(value_range(panels[i].env));
    }
    if (std::none_of(result.ranges.begin(), result.ranges.end(),
                     [](const std::pair<double, double>& r) { return r.first <= r.second; })) {
        // Returns before the Canvas exists, so no picture is made and a file already at that name
        // is left untouched.
        result.no_data = "no data between " + iso_text(t0) + " and " + iso_text(t1);
        return result;
    }

    Canvas canvas(result.out, lay.width, lay.height);
    for (size_t i = 0; i < panels.size(); ++i) draw_panel(canvas.cr(), lay, lay.panel_y[i], panels[i]);
    draw_axis(canvas.cr(), lay, t0, t1);
    canvas.finish();
    return result;
}

}  // namespace plot

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig, which Cairo's text drawing loads, keeps allocations of its
// configuration that it never frees; the leak checker is told to pass over
// them (and only them) in sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
