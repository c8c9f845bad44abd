/*
 * Turns the lines held in the campaign database into one picture and reports what it shows. The
 * request is checked before the database is opened, so a wrong window or picture name ends the run
 * early. Drawing then classes the recordings, gathers lines into rows, settles the time span and
 * computes one layout, from which bars, ticks and legend take their places. The canvas is made
 * only once there is something to draw, and the counts found on the way go back to the caller for
 * the summary.
 */
#include "campaign/health/coverage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <unordered_map>

#include "campaign/session/command.h"
#include "campaign/session/session.h"
#include "campaign/session/db.h"
#include "campaign/outputs/export.h"
#include "plot/plot.h"
#include "timefmt/timefmt.h"

namespace campaign {

namespace {

constexpr int kLeft = 100, kRight = 30, kTop = 8, kRow = 16, kAxis = 40, kLegend = 22;

enum class Kind { data, failed, missing };

void set_colour(cairo_t* cr, const Rgb& c) {
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// One row of the picture.
struct Row {
    std::string sta, chan;
    int pos = 0;  // the channel's least position in its recordings
    // Pointers into draw_coverage's vector of lines, which must neither grow nor go away while the
    // rows are in use.
    std::vector<const CoverageLine*> lines;
};

}  // namespace

// Linear from t0 to t1, which must differ. A width of 1200 leaves 1070 pixels of plot, so a time
// halfway falls at 100 + 535 = 635. The floor puts a time just before t0 in the column left of the
// plot, where a plain cast would round it onto the first one.
int CoverageLayout::x_of(double t) const {
    return plot_x + static_cast<int>(std::floor((t - t0) / (t1 - t0) * plot_width));
}

CoverageLayout coverage_layout(int width, size_t rows, double t0, double t1) {
    CoverageLayout lay;
    lay.width = width;
    lay.plot_x = kLeft;
    lay.plot_width = width - kLeft - kRight;
    lay.row_height = kRow;
    for (size_t i = 0; i < rows; ++i) lay.row_y.push_back(kTop + static_cast<int>(i) * kRow);
    lay.height = kTop + static_cast<int>(rows) * kRow + kAxis + kLegend;
    lay.t0 = t0;
    lay.t1 = t1;
    return lay;
}

int run_coverage(const CoverageOptions& opt) {
    const std::string out = opt.out.empty() ? opt.root + "/coverage.png" : opt.out;
    try {
        plot::check_picture_name(out);
        // At 300 the margins still leave 170 pixels of plot; the clamping in draw_coverage needs
        // at least one.
        if (opt.width < 300) throw plot::UsageError("the picture is too small to draw");
        // Written as a negation so that equal times, or a NaN, are refused too.
        if (opt.has_start && opt.has_end && !(opt.end > opt.start))
            throw plot::UsageError("the window's end " + iso_text(opt.end) + " is not after its start " +
                                   iso_text(opt.start));
    } catch (const plot::UsageError& e) {
        return fail(e.what(), 2);
    }
    int status = 0;
    const std::unique_ptr<Session> session = open_read_session(opt.root, status);
    if (!session) return status;
    const std::string path = session->db().path();
    return run_picture([&] {
        const CoverageDrawn d = draw_coverage(session->db(), opt, out);
        if (!d.none.empty()) return fail(d.none == kNoLines ? path + ": " + d.none : d.none);
        if (opt.out.empty()) std::printf("%s\n", out.c_str());
        std::printf("Coverage of %zu stations, %zu channels, %zu wfdisc lines from %s to %s: %d overlaps, "
                    "%d failed, %d missing\n",
                    d.stations, d.channels, d.lines, iso_text(d.t0).c_str(), iso_text(d.t1).c_str(), d.overlaps,
                    d.failed, d.missing);
        // Only a warning: the value of fail is dropped and the status stays 0.
        if (d.failed_without_data > 0)
            fail("warning: " + std::to_string(d.failed_without_data) +
                 " failed recordings hold no data and are not in the picture (keldro-batch status lists them)");
        return 0;
    });
}

CoverageDrawn draw_coverage(Db& db, const CoverageOptions& opt, const std::string& out) {
    CoverageDrawn drawn;
    const double inf = std::numeric_limits<double>::max();
    const std::vector<CoverageLine> lines =
        coverage_lines(db, opt.has_start ? opt.start : -inf, opt.has_end ? opt.end : inf);
    const std::vector<CoverageRecording> recs = coverage_recordings(db);

    // What each recording is drawn as; a source that no longer exists is missing.
    std::unordered_map<int64_t, Kind> kind;
    // References into the result, so the counts are in it even when the function returns early
    // with nothing drawn.
    int& failed = drawn.failed;
    int& missing = drawn.missing;
    for (const CoverageRecording& r : recs) {
        struct stat st;
        Kind k = Kind::data;
        // A lost source outranks a failed status, so a recording is counted once at most: a failed
        // one whose file is gone adds to missing alone.
        if (::stat(r.source.c_str(), &st) != 0) {
            k = Kind::missing;
            ++missing;
        } else if (r.status == RecStatus::failed || r.status == RecStatus::conflict) {
            k = Kind::failed;
            ++failed;
            if (!r.has_lines) ++drawn.failed_without_data;
        }
        kind[r.id] = k;
    }

    // Rows: stations by name, each station's channels in their recordings' order.
    std::vector<Row> rows;
    for (const CoverageLine& l : lines) {
        // Only neighbouring lines are joined, so coverage_lines has to hand over each channel's
        // lines together; a channel met again later would get a second row.
        if (rows.empty() || rows.back().sta != l.sta || rows.back().chan != l.chan)
            rows.push_back(Row{l.sta, l.chan, l.pos, {}});
        rows.back().pos = std::min(rows.back().pos, l.pos);
        rows.back().lines.push_back(&l);
    }
    // Channels follow their recorded position, not the alphabet: Z at 0 comes above E at 1. Being
    // stable, the sort leaves channels of equal position in the order they came.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.sta != b.sta ? a.sta < b.sta : a.pos < b.pos;
    });
    double t0 = inf, t1 = -inf;
    for (const CoverageLine& l : lines) {
        t0 = std::min(t0, l.time);
        t1 = std::max(t1, l.end);
    }
    if (opt.has_start) t0 = opt.start;
    if (opt.has_end) t1 = opt.end;
    if (rows.empty() || !(t1 > t0)) {
        drawn.none = !opt.has_start && !opt.has_end
                         ? kNoLines
                         : "no data between " + (opt.has_start ? iso_text(opt.start) : "the start") + " and " +
                               (opt.has_end ? iso_text(opt.end) : "the end");
        return drawn;
    }

    const CoverageLayout lay = coverage_layout(opt.width, rows.size(), t0, t1);
    plot::Canvas canvas(out, lay.width, lay.height);
    cairo_t* cr = canvas.cr();
    const int right = lay.plot_x + lay.plot_width;
    // A bar from a to b (clamped to the plot, at least a pixel wide).
    auto bar = [&](int y, double a, double b) {
        // The left edge stops one pixel short of the right border to leave room for the minimum
        // width: with a picture 1200 wide, a line starting at t1 gets x0 = 1169 and x1 = 1170.
        const int x0 = std::clamp(lay.x_of(a), lay.plot_x, right - 1);
        const int x1 = std::clamp(lay.x_of(b), x0 + 1, right);
        cairo_rectangle(cr, x0, y + CoverageLayout::kBarPad, x1 - x0, lay.row_height - 2 * CoverageLayout::kBarPad);
        cairo_fill(cr);
    };
    int& overlaps = drawn.overlaps;
    cairo_set_font_size(cr, 10);
    for (size_t i = 0; i < rows.size(); ++i) {
        const int y = lay.row_y[i];
        if (i % 2 == 1) {  // every other row shaded, to follow a row across
            cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
            cairo_rectangle(cr, lay.plot_x, y, lay.plot_width, lay.row_height);
            cairo_fill(cr);
        }
        cairo_set_source_rgb(cr, 0, 0, 0);
        plot::text_at(cr, 8, y + lay.row_height - 4, rows[i].sta + " " + rows[i].chan, 0);
        for (const CoverageLine* l : rows[i].lines) {
            const Kind k = kind.count(l->recording) ? kind[l->recording] : Kind::data;
            set_colour(cr, k == Kind::missing ? kCoverMissing : k == Kind::failed ? kCoverFailed : kCoverData);
            bar(y, l->time, l->end);
        }
        // Stretches covered twice, over the bars.
        double reach = -inf;
        set_colour(cr, kCoverOverlap);
        for (const CoverageLine* l : rows[i].lines) {
            if (l->time < reach) {
                ++overlaps;
                bar(y, l->time, std::min(reach, l->end));
            }
            reach = std::max(reach, l->end);
        }
    }
    // Frame and date axis.
    const int axis_y = kTop + static_cast<int>(rows.size()) * lay.row_height;
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    // The half-pixel offsets centre the one-pixel stroke on a pixel; on whole coordinates cairo
    // would spread it over two.
    cairo_rectangle(cr, lay.plot_x - 0.5, kTop - 0.5, lay.plot_width + 1, axis_y - kTop + 1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    for (const plot::Tick& tick : plot::choose_ticks(t0, t1, plot::ticks_for_width(lay.plot_width))) {
        const double x = lay.x_of(tick.t) + 0.5;
        cairo_move_to(cr, x, axis_y);
        cairo_line_to(cr, x, axis_y + 5);
        cairo_stroke(cr);
        plot::text_at(cr, x, axis_y + 17, tick.label, 0.5);
    }
    plot::text_at(cr, lay.plot_x, axis_y + 32, plot::axis_date(t0), 0);
    // Legend.
    const int ly = lay.height - kLegend + 4;
    double lx = lay.plot_x;
    const std::pair<Rgb, std::string> legend[] = {
        {kCoverData, "data"},
        {kCoverOverlap, "overlap"},
        {kCoverFailed, "failed (" + std::to_string(failed) + ")"},
        {kCoverMissing, "missing from SOURCE (" + std::to_string(missing) + ")"}};
    for (const auto& [colour, text] : legend) {
        set_colour(cr, colour);
        cairo_rectangle(cr, lx, ly, 12, 10);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        plot::text_at(cr, lx + 16, ly + 9, text, 0);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text.c_str(), &ext);
        // The next entry starts after the measured text, whose width changes with the counts in
        // it.
        lx += 16 + ext.x_advance + 18;
    }
    canvas.finish();

    std::map<std::string, int> stations;
    // Only the number of keys is used: a station with three channels counts once.
    for (const Row& r : rows) ++stations[r.sta];
    drawn.stations = stations.size();
    drawn.channels = rows.size();
    drawn.lines = lines.size();
    drawn.t0 = t0;
    drawn.t1 = t1;
    return drawn;
}

}  // namespace campaign
