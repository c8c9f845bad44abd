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

#include "timefmt/timefmt.h"

namespace plot {

namespace {

// Threads filling panels at once, at most.
constexpr size_t kFillThreads = 8;

constexpr int kLeft = 120, kRight = 30, kTop = 8, kBottom = 40, kGap = 6;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string utc_text(double t, const char* format) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

std::string number_text(double v) {
    char buf[32];
    if (v != 0 && (std::fabs(v) >= 1e6 || std::fabs(v) < 1e-2)) {
        std::snprintf(buf, sizeof buf, "%.3g", v);
    } else {
        std::snprintf(buf, sizeof buf, "%.6g", v);
    }
    return buf;
}

// A tick step of about a tenth of `span` seconds, from a list of round ones.
double tick_step(double span) {
    static const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1,  0.2,   0.5,   1,
                                   2,     5,     10,    15,   30,   60,   120,  300,   600,   900,
                                   1800,  3600,  7200,  10800, 21600, 43200, 86400, 172800, 604800};
    for (double s : steps) {
        if (span / s <= 10) return s;
    }
    return std::ceil(span / 10 / 604800) * 604800;
}

struct Panel {
    std::string sta, chan;
    bool calibrated = false;
    std::vector<const css::WfdiscLine*> lines;
    Envelope env;
};

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

void text_at(cairo_t* cr, double x, double y, const std::string& s, double align) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, s.c_str(), &ext);
    cairo_move_to(cr, x - align * ext.x_advance, y);
    cairo_show_text(cr, s.c_str());
}

void draw_panel(cairo_t* cr, const Layout& lay, int y0, const Panel& p) {
    // Frame.
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, lay.plot_x - 0.5, y0 + 0.5, lay.plot_width + 1, lay.panel_height - 1);
    cairo_stroke(cr);

    double vmin = std::numeric_limits<double>::infinity(), vmax = -vmin;
    for (size_t c = 0; c < p.env.has.size(); ++c) {
        if (!p.env.has[c]) continue;
        vmin = std::min(vmin, p.env.lo[c]);
        vmax = std::max(vmax, p.env.hi[c]);
    }
    const std::string unit = p.calibrated ? " nm" : " counts";
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 12);
    text_at(cr, 8, y0 + lay.panel_height / 2.0 + 4, p.sta + " " + p.chan, 0);
    if (!(vmin <= vmax)) {
        cairo_set_font_size(cr, 10);
        text_at(cr, 8, y0 + lay.panel_height / 2.0 + 18, "no samples", 0);
        return;
    }
    cairo_set_font_size(cr, 10);
    text_at(cr, lay.plot_x - 4, y0 + 12, number_text(vmax) + unit, 1);
    text_at(cr, lay.plot_x - 4, y0 + lay.panel_height - 4, number_text(vmin) + unit, 1);

    const double top = y0 + Layout::kPad;
    const double rows = lay.panel_height - 2 * Layout::kPad - 1;
    auto row = [&](double v) {
        if (vmax == vmin) return std::floor(top + rows / 2);
        return std::floor(top + (vmax - v) / (vmax - vmin) * rows);
    };
    cairo_set_source_rgb(cr, 0, 0, 0.55);
    for (size_t c = 0; c < p.env.has.size(); ++c) {
        if (!p.env.has[c]) continue;
        const double a = row(p.env.hi[c]), b = row(p.env.lo[c]);
        cairo_rectangle(cr, lay.plot_x + static_cast<double>(c), a, 1, b - a + 1);
    }
    cairo_fill(cr);
}

void draw_axis(cairo_t* cr, const Layout& lay, double t0, double t1) {
    const int y = lay.height - kBottom;
    const double span = t1 - t0;
    const double step = tick_step(span);
    const char* format = step >= 60 ? "%H:%M" : "%H:%M:%S";
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, 10);
    for (double t = std::ceil(t0 / step) * step; t <= t1; t += step) {
        const double x = std::floor(lay.plot_x + (t - t0) / span * lay.plot_width) + 0.5;
        cairo_move_to(cr, x, y);
        cairo_line_to(cr, x, y + 5);
        cairo_stroke(cr);
        std::string label = utc_text(t, format);
        if (step < 1) {
            char frac[16];
            std::snprintf(frac, sizeof frac, "%.3f", t - std::floor(t));
            label += frac + 1;
        }
        text_at(cr, x, y + 17, label, 0.5);
    }
    text_at(cr, lay.plot_x, y + 32, utc_text(t0, "%Y-%m-%d") + " UTC", 0);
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
    lay.height = y - (panels ? kGap : 0) + kBottom;
    return lay;
}

std::string add_line(const css::WfdiscLine& line, double scale, Envelope& env) {
    css::SampleReader reader(line);
    const auto columns = static_cast<int64_t>(env.has.size());
    const double per_column = (env.t1 - env.t0) / static_cast<double>(columns);
    const double dt = 1.0 / line.smprate;
    // Samples before the window are not read at all.
    int64_t first = 0;
    if (line.time < env.t0) first = static_cast<int64_t>(std::ceil((env.t0 - line.time) * line.smprate));
    if (first >= reader.available() || !reader.seek(first)) return reader.warning();

    std::vector<double> buf(1u << 16);
    int64_t index = first;
    int64_t prev_col = -1;
    double prev_v = 0;
    auto mark = [&](int64_t c, double v) {
        auto k = static_cast<size_t>(c);
        if (!env.has[k]) {
            env.has[k] = 1;
            env.lo[k] = env.hi[k] = v;
        } else {
            env.lo[k] = std::min(env.lo[k], v);
            env.hi[k] = std::max(env.hi[k], v);
        }
    };
    for (;;) {
        // Signed counts, whatever type the sample files hold.
        const size_t n = reader.read_counts(buf.data(), buf.size());
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i, ++index) {
            const double t = line.time + static_cast<double>(index) * dt;
            const auto c = static_cast<int64_t>(std::floor((t - env.t0) / per_column));
            if (c >= columns) return reader.warning();
            if (c < 0) continue;
            const double v = buf[i] * scale;
            // Samples further apart than a column: the columns between them
            // get the straight line that joins them.
            for (int64_t k = prev_col + 1; prev_col >= 0 && k < c; ++k) {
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

std::string default_out(const std::string& wfdisc) {
    const size_t slash = wfdisc.rfind('/');
    const size_t dot = wfdisc.rfind('.');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_ext ? wfdisc.substr(0, dot) : wfdisc) + ".png";
}

bool parse_time(const std::string& text, double& t) {
    char* end = nullptr;
    const double secs = std::strtod(text.c_str(), &end);
    if (!text.empty() && *end == '\0' && text.find('-', 1) == std::string::npos) {
        t = secs;
        return std::isfinite(secs);
    }
    return parse_iso_time(text, t);
}

Result draw(const Request& req) {
    Result result;
    result.out = req.out.empty() ? default_out(req.wfdisc) : req.out;
    enum class Format { png, svg, pdf } format;
    if (ends_with(result.out, ".png")) {
        format = Format::png;
    } else if (ends_with(result.out, ".svg")) {
        format = Format::svg;
    } else if (ends_with(result.out, ".pdf")) {
        format = Format::pdf;
    } else {
        throw Error(result.out + ": the picture's name must end in .png, .svg or .pdf");
    }
    if (req.width < 200 || req.panel_height < 30) throw Error("the picture is too small to draw");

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
            panels.push_back(Panel{line.sta, line.chan, line.calib != 0, {}, {}});
            it = panels.end() - 1;
        }
        it->lines.push_back(&line);
    }
    if (panels.empty()) throw Error(req.wfdisc + ": no line to draw");

    double t0 = std::numeric_limits<double>::infinity(), t1 = -t0;
    for (const Panel& p : panels) {
        for (const css::WfdiscLine* l : p.lines) {
            t0 = std::min(t0, l->time);
            t1 = std::max(t1, l->time + static_cast<double>(l->nsamp) / l->smprate);
        }
    }
    if (req.has_start) t0 = req.start;
    if (req.has_end) t1 = req.end;
    if (!(t1 > t0)) throw Error("the time window is empty");
    result.t0 = t0;
    result.t1 = t1;

    Layout lay = layout_for(req.width, req.panel_height, panels.size());
    result.layout = lay;
    // Panels are independent: each is filled by one of a few threads, which
    // take the next panel not yet taken; warnings keep the panels' order.
    std::vector<std::vector<std::string>> warnings(panels.size());
    std::vector<std::exception_ptr> errors(panels.size());
    std::atomic<size_t> next{0};
    auto fill = [&] {
        for (size_t i; (i = next.fetch_add(1)) < panels.size();) {
            Panel& p = panels[i];
            try {
                for (const css::WfdiscLine* l : p.lines) {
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
        p.env.has.assign(static_cast<size_t>(lay.plot_width), 0);
    }
    const size_t threads =
        std::min<size_t>({panels.size(), std::max(1u, std::thread::hardware_concurrency()), kFillThreads});
    {
        std::vector<std::jthread> pool;
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(fill);
        fill();
    }
    for (size_t i = 0; i < panels.size(); ++i) {
        if (errors[i]) std::rethrow_exception(errors[i]);
        result.warnings.insert(result.warnings.end(), warnings[i].begin(), warnings[i].end());
        result.panels.push_back(panels[i].sta + " " + panels[i].chan);
    }

    SurfacePtr surface(nullptr, cairo_surface_destroy);
    switch (format) {
        case Format::png:
            surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, lay.width, lay.height));
            break;
        case Format::svg: surface.reset(cairo_svg_surface_create(result.out.c_str(), lay.width, lay.height)); break;
        case Format::pdf: surface.reset(cairo_pdf_surface_create(result.out.c_str(), lay.width, lay.height)); break;
    }
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw Error(result.out + ": cannot be written: " + cairo_status_to_string(cairo_surface_status(surface.get())));
    }
    {
        CairoPtr cr(cairo_create(surface.get()), cairo_destroy);
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        cairo_select_font_face(cr.get(), "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        for (size_t i = 0; i < panels.size(); ++i) draw_panel(cr.get(), lay, lay.panel_y[i], panels[i]);
        draw_axis(cr.get(), lay, t0, t1);
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
            throw Error(std::string("drawing failed: ") + cairo_status_to_string(cairo_status(cr.get())));
        }
    }
    cairo_status_t st = CAIRO_STATUS_SUCCESS;
    if (format == Format::png) {
        st = cairo_surface_write_to_png(surface.get(), result.out.c_str());
    } else {
        cairo_surface_finish(surface.get());
        st = cairo_surface_status(surface.get());
    }
    if (st != CAIRO_STATUS_SUCCESS) {
        throw Error(result.out + ": cannot be written: " + cairo_status_to_string(st));
    }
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
