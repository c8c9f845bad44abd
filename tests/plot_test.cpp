// Quick-look pictures checked by their pixels (decoded with Cairo): a spike
// in a recording converted by keldro, the gap between two recordings, a step
// fixture's envelope rows, short and missing sample files, unknown datatypes.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plot/plot.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "wfdisc/wfdisc.h"

namespace {

// A decoded PNG: for each pixel column, whether it holds trace colour per row.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    bool trace(int x, int y) const {
        const uint32_t p = px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
        const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        return r < 40 && g < 40 && b > 100;
    }
    // Rows of trace colour in column x between rows y0 and y1 (exclusive): first and last, or -1.
    std::pair<int, int> span(int x, int y0, int y1) const {
        int a = -1, b = -1;
        for (int y = y0; y < y1; ++y) {
            if (trace(x, y)) {
                if (a < 0) a = y;
                b = y;
            }
        }
        return {a, b};
    }
};

Picture load_png(const std::string& path) {
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        p.width = cairo_image_surface_get_width(s);
        p.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        p.px.resize(static_cast<size_t>(p.width) * static_cast<size_t>(p.height));
        for (int y = 0; y < p.height; ++y) {
            std::memcpy(&p.px[static_cast<size_t>(y) * static_cast<size_t>(p.width)], data + y * stride,
                        static_cast<size_t>(p.width) * 4);
        }
    }
    cairo_surface_destroy(s);
    return p;
}

// Two 60 s recordings two minutes apart; the first has a spike on SHE at
// 30 s. Converted by keldro, their wfdisc lines joined into one index.
TEST(Plot, SpikeAndGapOfKeldroOutput) {
    e2e::TempDir dir;
    ruvagen::RecordingDesc a = ruvagen::sample_preset();  // 12:00:00, 30 blocks of 2 s at 100 Hz
    ruvagen::RecordingDesc b = a;
    b.minute = 2;
    std::vector<uint8_t> bytes = ruvagen::build(a);
    // Sample 3000 of SHE (third in the walk, runs of 200 samples).
    const int64_t spike = 3000;
    const int64_t off = ruvagen::first_block_offset + spike / 200 * ruvagen::block_bytes(a) + 256 + 2 * 200 * 2 +
                        spike % 200 * 2;
    bytes[static_cast<size_t>(off)] = 0xFF;
    bytes[static_cast<size_t>(off) + 1] = 0xFF;
    e2e::write_file(dir / "a.rvd", bytes);
    ASSERT_EQ(ruvagen::write_file(b, dir / "b.rvd"), 0);
    e2e::RunOptions opt;
    opt.cwd = dir.path();
    ASSERT_EQ(e2e::run({e2e::keldro_exe(), "a.rvd"}, opt).status, 0);
    ASSERT_EQ(e2e::run({e2e::keldro_exe(), "b.rvd"}, opt).status, 0);
    const std::string she = e2e::read_file(dir / "a.SHE");
    int32_t at_spike = 0;
    ASSERT_EQ(she.size(), 6000u * 4);
    std::memcpy(&at_spike, she.data() + spike * 4, 4);
    ASSERT_EQ(at_spike, 65535);  // the spike is where the test put it
    e2e::write_file(dir / "both.wfdisc", e2e::read_file(dir / "a.wfdisk") + e2e::read_file(dir / "b.wfdisk"));

    // Without --out: both.png next to the index, its name printed.
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "plot", dir / "both.wfdisc", "--chan", "SHE,SHZ", "--start",
                                 "2026-03-01T12:00:00", "--end", "2026-03-01T12:03:00", "--width", "800",
                                 "--panel-height", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, dir / "both.png\n");

    const plot::Layout lay = plot::layout_for(800, 200, 2);
    const Picture pic = load_png(dir / "both.png");
    ASSERT_EQ(pic.width, 800);
    ASSERT_EQ(pic.height, lay.height);
    // Panels in the file's order: SHZ, then SHE.
    const int y0 = lay.panel_y[1] + 1, y1 = lay.panel_y[1] + lay.panel_height - 1;
    const int top = lay.panel_y[1] + plot::Layout::kPad;
    auto column = [&](double seconds) {
        return lay.plot_x + static_cast<int>(seconds / 180.0 * lay.plot_width);
    };
    const int c = column(30.0);
    EXPECT_EQ(pic.span(c, y0, y1).first, top) << "the spike's column reaches the top";
    for (int dx : {-8, -3, 3, 8}) {
        auto s = pic.span(c + dx, y0, y1);
        EXPECT_GT(s.first, top + 10) << "column " << c + dx;
        EXPECT_NE(s.first, -1) << "column " << c + dx;
    }
    // 60.5 s .. 119.5 s: no samples, no trace pixel in either panel.
    for (int x = column(60.5); x <= column(119.5); ++x) {
        EXPECT_EQ(pic.span(x, lay.panel_y[0] + 1, y1).first, -1) << "column " << x;
    }
    for (double s : {10.0, 50.0, 130.0, 170.0}) EXPECT_NE(pic.span(column(s), y0, y1).first, -1) << s;
}

// One channel of 10 s at 100 Hz: 0 for 5 s, then 1000 counts; with calib 2
// the axis is in nm and the envelope rows are the same.
TEST(Plot, StepEnvelopeRowsShortFileAndUnknownType) {
    e2e::TempDir dir;
    std::string samples;
    for (int i = 0; i < 1000; ++i) {
        const int32_t v = i < 500 ? 0 : 1000;
        samples.append(reinterpret_cast<const char*>(&v), 4);
    }
    e2e::write_file(dir / "step.i4", samples.substr(0, 800 * 4));  // 200 samples short
    wfdisc w = wfdisc_null;
    set_field(w.sta, "STP");
    set_field(w.chan, "HHZ");
    w.time = 1772366400;
    w.endtime = w.time + 9.99;
    w.nsamp = 1000;
    w.smprate = 100;
    w.calib = 2;
    set_field(w.datatype, "i4");
    set_field(w.dir, ".");
    set_field(w.dfile, "step.i4");
    w.foff = 0;
    wfdisc odd = w;
    set_field(odd.chan, "HHN");
    set_field(odd.datatype, "q3");
    e2e::write_file(dir / "step.wfdisc", wfdisc_line(w) + "\r\n" + wfdisc_line(odd) + "\r\n");

    plot::Request req;
    req.wfdisc = dir / "step.wfdisc";
    req.out = dir / "step.png";
    req.width = 400;
    req.panel_height = 100;
    const plot::Result res = plot::draw(req);
    ASSERT_EQ(res.panels, std::vector<std::string>{"STP HHZ"});
    ASSERT_EQ(res.warnings.size(), 2u);
    EXPECT_EQ(res.warnings[0], req.wfdisc + ": line 2 (STP HHN) skipped: unknown datatype 'q3'");
    EXPECT_EQ(res.warnings[1], req.wfdisc + ": line 1 (STP HHZ): sample file " + dir / "step.i4" +
                                   " holds 800 of its 1000 samples (3200 bytes, needs 4000)");
    const Picture pic = load_png(req.out);
    const plot::Layout& lay = res.layout;
    ASSERT_EQ(pic.width, 400);
    const int y0 = lay.panel_y[0] + 1, y1 = lay.panel_y[0] + lay.panel_height - 1;
    const int top = lay.panel_y[0] + plot::Layout::kPad;
    const int bottom = lay.panel_y[0] + lay.panel_height - plot::Layout::kPad - 1;
    auto column = [&](double s) { return lay.plot_x + static_cast<int>(s / 10.0 * lay.plot_width); };
    EXPECT_EQ(pic.span(column(2.0), y0, y1), std::make_pair(bottom, bottom));
    EXPECT_EQ(pic.span(column(7.0), y0, y1), std::make_pair(top, top));
    // The step falls on a column boundary (4 samples a column): the last
    // column of zeros and the first of 1000s.
    EXPECT_EQ(pic.span(column(5.0) - 1, y0, y1), std::make_pair(bottom, bottom));
    EXPECT_EQ(pic.span(column(5.0), y0, y1), std::make_pair(top, top));
    // Drawn as far as the data go: nothing after 8 s.
    for (int x = column(8.0) + 1; x < lay.plot_x + lay.plot_width; ++x) {
        EXPECT_EQ(pic.span(x, y0, y1).first, -1) << x;
    }

    // The same picture as SVG and PDF, by the name's ending; others refused.
    for (const auto& [name, head] : {std::pair<std::string, std::string>{"s.svg", "<?xml"}, {"s.pdf", "%PDF-"}}) {
        req.out = dir / name;
        plot::draw(req);
        EXPECT_EQ(e2e::read_file(req.out).substr(0, head.size()), head) << name;
    }
    req.out = dir / "s.jpg";
    EXPECT_THROW(plot::draw(req), plot::Error);
    // Missing sample file: a warning, an empty panel.
    ::unlink((dir / "step.i4").c_str());
    req.out = dir / "empty.png";
    const plot::Result gone = plot::draw(req);
    ASSERT_EQ(gone.warnings.size(), 2u);
    EXPECT_NE(gone.warnings[1].find("line 1 (STP HHZ): sample file " + dir / "step.i4" + " cannot be opened"),
              std::string::npos);
}

TEST(Plot, TimesOnTheCommandLine) {
    const struct {
        const char* text;
        bool ok;
        double t;
    } cases[] = {
        {"2026-03-01T12:00:00", true, 1772366400},  {"2026-03-01T12:00:30.25", true, 1772366430.25},
        {"2026-03-01", true, 1772323200},           {"1772366400.5", true, 1772366400.5},
        {"2026-02-30T00:00:00", false, 0},          {"2026-03-01T25:00", false, 0},
        {"yesterday", false, 0},
    };
    for (const auto& c : cases) {
        double t = 0;
        EXPECT_EQ(plot::parse_time(c.text, t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(t, c.t) << c.text;
        }
    }
}

}  // namespace
