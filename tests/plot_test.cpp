// Quick-look pictures checked by their pixels (decoded with Cairo): a spike
// in a recording converted by keldro, the gap between two recordings, a step
// fixture's envelope rows, short and missing sample files, unknown datatypes,
// a trace that stays one line when zoomed in, signed counts of every sample
// type, the time axis's ticks, one panel order for a recording and the
// campaign index, and the command's names and exit statuses.
#include <cairo.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "campaign/health/coverage.h"
#include "campaign/session/db.h"
#include "campaign/outputs/stations.h"
#include "plot/plot.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "wfdisc/wfdisc.h"

namespace {

// A decoded PNG: for each pixel column, whether it holds trace colour per row.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    // The pixel's colour as 0xRRGGBB.
    uint32_t rgb(int x, int y) const {
        return px[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] & 0xFFFFFF;
    }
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
    // column of zeros joins the first of 1000s.
    EXPECT_EQ(pic.span(column(5.0) - 1, y0, y1), std::make_pair(top, bottom));
    EXPECT_EQ(pic.span(column(5.0) - 2, y0, y1), std::make_pair(bottom, bottom));
    // Signed counts (the i4 file holds u), times calib 2.
    ASSERT_EQ(res.ranges.size(), 1u);
    EXPECT_EQ(res.ranges[0], std::make_pair(-32767.0 * 2, (1000 - 32767.0) * 2));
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
    // Missing sample file: a warning, no data, no picture.
    ::unlink((dir / "step.i4").c_str());
    req.out = dir / "empty.png";
    const plot::Result gone = plot::draw(req);
    ASSERT_EQ(gone.warnings.size(), 2u);
    EXPECT_NE(gone.warnings[1].find("line 1 (STP HHZ): sample file " + dir / "step.i4" + " cannot be opened"),
              std::string::npos);
    EXPECT_EQ(gone.no_data, "no data between 2026-03-01T12:00:00 and 2026-03-01T12:00:10");
    EXPECT_FALSE(e2e::exists(req.out));
}

// A wfdisc line of one channel whose samples `u` are written as `type`
// (i2 holds u - 32767, the others u), into dir/STEM.CHAN.
wfdisc write_channel(const std::string& dir, const std::string& stem, const std::string& sta,
                     const std::string& chan, double time, double rate, const std::vector<int>& u,
                     const std::string& type = "i4") {
    std::string bytes;
    for (int v : u) {
        if (type == "i2") {
            const auto x = static_cast<int16_t>(v - 32767);
            bytes.append(reinterpret_cast<const char*>(&x), 2);
        } else if (type == "i4") {
            const int32_t x = v;
            bytes.append(reinterpret_cast<const char*>(&x), 4);
        } else if (type == "f4") {
            const auto x = static_cast<float>(v);
            bytes.append(reinterpret_cast<const char*>(&x), 4);
        } else {
            const auto x = static_cast<double>(v);
            bytes.append(reinterpret_cast<const char*>(&x), 8);
        }
    }
    e2e::write_file(dir + "/" + stem + "." + chan, bytes);
    wfdisc w = wfdisc_null;
    set_field(w.sta, sta.c_str());
    set_field(w.chan, chan.c_str());
    w.time = time;
    w.nsamp = static_cast<int32_t>(u.size());
    w.smprate = static_cast<float>(rate);
    w.endtime = time + static_cast<double>(u.size() - 1) / rate;
    set_field(w.datatype, type.c_str());
    set_field(w.dir, ".");
    set_field(w.dfile, (stem + "." + chan).c_str());
    w.foff = 0;
    return w;
}

// A sine of `period` seconds and amplitude 8000 around the recorder's zero.
std::vector<int> sine(double rate, double seconds, double period) {
    std::vector<int> u;
    for (int i = 0; i < static_cast<int>(rate * seconds); ++i)
        u.push_back(32767 + static_cast<int>(8000 * std::sin(2 * M_PI * i / rate / period)));
    return u;
}

// Windows holding fewer samples than columns (dots before) and a few per
// column (dashes before): each column inside the data has ink that reaches
// its neighbour's, in the picture as decoded.
TEST(Plot, ShortWindowsDrawOneConnectedLine) {
    const struct {
        double rate, seconds, period;
    } cases[] = {{20, 20, 4}, {100, 5, 1}, {100, 30, 2}, {100, 2, 0.05}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.seconds << " s");
        e2e::TempDir dir;
        const double t0 = 1772366400;
        const wfdisc w = write_channel(dir.path(), "r", "KTV", "SHZ", t0, c.rate, sine(c.rate, c.seconds, c.period));
        e2e::write_file(dir / "r.wfdisk", wfdisc_line(w) + "\r\n");
        plot::Request req;
        req.wfdisc = dir / "r.wfdisk";
        req.out = dir / "r.png";
        const plot::Result res = plot::draw(req);
        ASSERT_EQ(res.no_data, "");
        const Picture pic = load_png(req.out);
        const plot::Layout& lay = res.layout;
        const int y0 = lay.panel_y[0] + 1, y1 = lay.panel_y[0] + lay.panel_height - 1;
        // The last sample is 1/rate before the window's end.
        const int last = lay.plot_x + static_cast<int>((c.seconds - 1 / c.rate) / c.seconds * lay.plot_width);
        int breaks = 0;
        for (int x = lay.plot_x; x < last; ++x) {
            const auto a = pic.span(x, y0, y1), b = pic.span(x + 1, y0, y1);
            if (a.first < 0 || b.first < 0 || a.first > b.second + 1 || b.first > a.second + 1) ++breaks;
        }
        EXPECT_EQ(breaks, 0);
    }
}

// The same recorded words u stored as i2 (u - 32767), i4, f4 and f8 give the
// same signed counts, and with calib the same values times calib.
TEST(Plot, SignedCountsOfEverySampleType) {
    const std::vector<int> u = {32767 - 500, 32767, 32767 + 1500, 0, 65534};
    for (const char* type : {"i2", "i4", "f4", "f8"}) {
        SCOPED_TRACE(type);
        e2e::TempDir dir;
        wfdisc w = write_channel(dir.path(), "r", "KTV", "SHZ", 1772366400, 100, u, type);
        wfdisc cal = write_channel(dir.path(), "r", "KTV", "SHN", 1772366400, 100, u, type);
        cal.calib = 0.5f;
        e2e::write_file(dir / "r.wfdisk", wfdisc_line(w) + "\r\n" + wfdisc_line(cal) + "\r\n");
        plot::Request req;
        req.wfdisc = dir / "r.wfdisk";
        req.out = dir / "r.png";
        const plot::Result res = plot::draw(req);
        ASSERT_EQ(res.ranges.size(), 2u);
        EXPECT_EQ(res.ranges[0], std::make_pair(-32767.0, 32767.0));
        EXPECT_EQ(res.ranges[1], std::make_pair(-32767.0 * 0.5, 32767.0 * 0.5));
    }
}

// Ticks for spans from a second to years: at most as many as asked for, in
// the window, increasing, and no two labels alike; the first label as a
// reader of the span expects it.
TEST(Plot, TicksForTheSpan) {
    const double day = 86400, t = 1772366400;  // 2026-03-01 12:00:00
    const struct {
        double t0, t1;
        const char* first;
    } cases[] = {
        {t, t + 0.05, "12:00:00.00"},
        {t, t + 0.009, "12:00:00.000"},
        {t, t + 1, "12:00:00.0"},
        {t, t + 30, "12:00:00"},
        {t, t + 1200, "12:00"},
        {t - 1800, t + 5400, "11:30"},
        {t, t + 2 * day, "03-01 12:00"},
        {t - 12 * 3600, t + 9 * day, "03-01"},
        {t - 12 * 3600, t + 21 * day, "03-02"},
        {t, t + 120 * day, "03-12"},
        {t, t + 3 * 365 * day, "2026-07"},
        {t, t + 12 * 365 * day, "2028"},
        {t + 290 * day, t + 320 * day, "2026-12-18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.t1 - c.t0 << " s");
        for (int max : {4, 10}) {
            const std::vector<plot::Tick> ticks = plot::choose_ticks(c.t0, c.t1, max);
            ASSERT_GE(ticks.size(), 2u);
            EXPECT_LE(ticks.size(), static_cast<size_t>(max));
            if (max == 10) {
                EXPECT_EQ(ticks[0].label, c.first);
            }
            for (size_t i = 0; i < ticks.size(); ++i) {
                EXPECT_GE(ticks[i].t, c.t0);
                EXPECT_LE(ticks[i].t, c.t1);
                for (size_t j = 0; j < i; ++j) {
                    EXPECT_LT(ticks[j].t, ticks[i].t);
                    EXPECT_NE(ticks[j].label, ticks[i].label) << i << " " << j;
                }
            }
        }
    }
}

// A campaign's tree by hand: ST1/rec.wfdisk in the recording's walk order
// SHZ, SHN, SHE, each channel with a spike at its own quarter of the 4 s, and
// campaign.wfdisc holding the lines the other way round. Returns the walk
// order: channel k has its spike in quarter k + 1.
std::vector<std::string> spiked_campaign(const e2e::TempDir& dir) {
    ::mkdir((dir / "ST1").c_str(), 0755);
    const double t0 = 1772366400;
    const std::vector<std::string> walk = {"SHZ", "SHN", "SHE"};
    std::vector<wfdisc> lines;
    for (size_t k = 0; k < walk.size(); ++k) {
        std::vector<int> u(400, 32767);
        for (size_t i = 100 * (k + 1); i < 100 * (k + 1) + 10; ++i) u[i] = 40000;
        lines.push_back(write_channel(dir / "ST1", "rec", "ST1", walk[k], t0, 100, u));
    }
    std::string own, index;
    for (const wfdisc& w : lines) own += wfdisc_line(w) + "\r\n";
    e2e::write_file(dir / "ST1/rec.wfdisk", own);
    for (size_t k : {2u, 1u, 0u}) {
        wfdisc w = lines[k];
        set_field(w.dir, "ST1");
        index += wfdisc_line(w) + "\r\n";
    }
    e2e::write_file(dir / "campaign.wfdisc", index);
    return walk;
}

// Whether the panels of the picture, top to bottom, are the channels `order`
// of spiked_campaign: each panel's spike at its channel's quarter.
void expect_spike_order(const std::string& png, const plot::Layout& lay, const std::vector<std::string>& walk,
                        const std::vector<std::string>& order) {
    const Picture pic = load_png(png);
    for (size_t p = 0; p < order.size(); ++p) {
        const auto k = static_cast<double>(std::find(walk.begin(), walk.end(), order[p]) - walk.begin());
        const int x = lay.plot_x + static_cast<int>((k + 1.05) / 4 * lay.plot_width);
        const int y = lay.panel_y[p] + plot::Layout::kPad;
        EXPECT_EQ(pic.span(x, y - 2, y + lay.panel_height - 2).first, y) << "panel " << p << " " << order[p];
    }
}

TEST(Plot, OnePanelOrderForARecordingAndTheCampaignIndex) {
    e2e::TempDir dir;
    const std::vector<std::string> walk = spiked_campaign(dir);
    for (const std::string& file : {dir / "ST1/rec.wfdisk", dir / "campaign.wfdisc"}) {
        SCOPED_TRACE(file);
        plot::Request req;
        req.wfdisc = file;
        req.sta = "ST1";
        req.out = dir / "p.png";
        const plot::Result res = plot::draw(req);
        EXPECT_EQ(res.panels, (std::vector<std::string>{"ST1 SHZ", "ST1 SHN", "ST1 SHE"}));
        expect_spike_order(req.out, res.layout, walk, walk);
        // The station table's order, where the request gives one, whatever the file's.
        req.table_order = {{"ST1", "SHE"}, {"ST1", "SHN"}, {"ST1", "SHZ"}, {"ST2", "SHZ"}};
        EXPECT_EQ(plot::draw(req).panels, (std::vector<std::string>{"ST1 SHE", "ST1 SHN", "ST1 SHZ"}));
    }
}

// The command in a campaign's tree takes the order from OUTROOT/keldro.sqlite
// (found above the file drawn) when a station table was applied: the table's
// rows, sorted by station and channel, whatever the recording's walk order;
// without a table, or outside a campaign, the recording's order.
TEST(Plot, CommandTakesTheStationTableOrderOfTheCampaign) {
    const std::vector<std::string> table_order = {"SHE", "SHN", "SHZ"};
    const struct {
        const char* name;
        bool database, table;
        std::vector<std::string> order;
    } cases[] = {
        {"station table applied", true, true, table_order},
        {"campaign without a table", true, false, {"SHZ", "SHN", "SHE"}},
        {"no campaign", false, false, {"SHZ", "SHN", "SHE"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir dir;
        const std::vector<std::string> walk = spiked_campaign(dir);
        if (c.database) {
            campaign::Db db(dir / "keldro.sqlite");
            if (c.table) {
                e2e::write_file(dir / "st.csv",
                                "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n"
                                "XX,ST1,00,SHZ,2026-03-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,z\n"
                                "XX,ST1,00,SHN,2026-03-01,,45.5,7.25,1200,2,0,90,0.5,1,L4C,n\n"
                                "XX,ST1,00,SHE,2026-03-01,,45.5,7.25,1200,2,90,90,0.5,1,L4C,e\n");
                StationTable table;
                ASSERT_TRUE(campaign::load_stations(dir / "st.csv", table));
                ASSERT_EQ(campaign::write_station_files(db, dir.path(), table), "");
            }
        }
        for (const std::vector<std::string>& file :
             {std::vector<std::string>{dir / "ST1/rec.wfdisk"}, {dir / "campaign.wfdisc", "--sta", "ST1"}}) {
            SCOPED_TRACE(file[0]);
            std::vector<std::string> argv = {KELDRO_BATCH_EXE, "plot"};
            argv.insert(argv.end(), file.begin(), file.end());
            argv.insert(argv.end(), {"--out", dir / "p.png"});
            const e2e::RunResult r = e2e::run(argv);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            expect_spike_order(dir / "p.png", plot::layout_for(1200, 140, 3), walk, c.order);
        }
    }
}

// The command: a picture per station when no name is given, and what it
// says and exits with when nothing can be drawn or the request is wrong.
TEST(Plot, CommandNamesAndStatuses) {
    e2e::TempDir dir;
    std::string index;
    for (const char* sta : {"ST1", "ST2"}) {
        index += wfdisc_line(write_channel(dir.path(), sta, sta, "SHZ", 1772366400, 100, sine(100, 10, 1))) + "\r\n";
    }
    e2e::write_file(dir / "campaign.wfdisc", index);
    const std::string wf = dir / "campaign.wfdisc";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--sta", "ST1"}, 0, dir / "campaign-ST1.png\n", ""},
        {{"--sta", "ST2"}, 0, dir / "campaign-ST2.png\n", ""},
        {{}, 0, dir / "campaign.png\n", ""},
        {{"--start", "2026-03-02", "--end", "2026-03-03"},
         1,
         "",
         "keldro-batch: no data between 2026-03-02T00:00:00 and 2026-03-03T00:00:00\n"},
        {{"--sta", "ST9"}, 1, "", "keldro-batch: no station ST9 in " + wf + "\n"},
        {{"--sta", "ST1", "--chan", "BHZ"}, 1, "", "keldro-batch: no channel BHZ of station ST1 in " + wf + "\n"},
        {{"--out", dir / "x.jpg"},
         2,
         "",
         "keldro-batch: " + dir / "x.jpg" + ": the picture's name must end in .png, .svg or .pdf\n"},
        {{"--start", "2026-03-01T12:00:05", "--end", "2026-03-01T12:00:01"},
         2,
         "",
         "keldro-batch: the window's end 2026-03-01T12:00:01 is not after its start 2026-03-01T12:00:05\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KELDRO_BATCH_EXE, "plot", wf};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const e2e::RunResult r = e2e::run(argv);
        SCOPED_TRACE(testing::Message() << r.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(load_png(r.out.substr(0, r.out.size() - 1)).width, 1200);
        }
    }
    EXPECT_FALSE(e2e::exists(dir / "x.jpg"));
}

// A campaign database of two stations: ST1 SHZ with a gap and two
// recordings overlapping, ST1 SHN (second in its recordings, so drawn after
// SHZ), ST2 SHZ with a failed recording and one whose SOURCE is gone. The
// bars sit at the rows and columns of that data, in their colours, and the
// gaps stay blank.
TEST(Coverage, BarsAtTheRowsAndColumnsOfTheData) {
    e2e::TempDir dir;
    const double t0 = 1772323200;  // 2026-03-01
    const struct {
        const char* name;
        const char* sta;
        std::vector<const char*> chans;
        double from, to;
        campaign::RecStatus status;
        bool exists;
    } recs[] = {
        {"a.rvd", "ST1", {"SHZ", "SHN"}, 0, 100, campaign::RecStatus::done, true},
        {"b.rvd", "ST1", {"SHZ"}, 300, 500, campaign::RecStatus::done, true},
        {"c.rvd", "ST1", {"SHZ"}, 450, 600, campaign::RecStatus::changed, true},
        {"d.rvd", "ST2", {"SHZ"}, 100, 200, campaign::RecStatus::failed, true},
        {"e.rvd", "ST2", {"SHZ"}, 700, 800, campaign::RecStatus::done, false},
        {"f.rvd", "ST2", {}, 0, 0, campaign::RecStatus::failed, true},
    };
    {
        campaign::Db db(dir / "keldro.sqlite");
        for (const auto& r : recs) {
            if (r.exists) e2e::write_file(dir / r.name, "x");
            campaign::RecRow row;
            row.source = dir / r.name;
            row.rel = r.name;
            row.outdir = ".";
            row.stem = r.name;
            row.status = r.status;
            db.put(row);
            std::vector<wfdisc> lines;
            for (const char* chan : r.chans) {
                wfdisc w = wfdisc_null;
                set_field(w.sta, r.sta);
                set_field(w.chan, chan);
                w.time = t0 + r.from;
                w.smprate = 10;
                w.nsamp = static_cast<int32_t>((r.to - r.from) * 10);
                w.endtime = t0 + r.to - 0.1;
                set_field(w.dfile, (std::string(r.name) + "." + chan).c_str());
                lines.push_back(w);
            }
            db.put_lines(row.id, lines);
        }
    }
    const std::string out = dir / "cov.png";
    const e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "coverage", dir.path(), "--out", out, "--start",
                                       "2026-03-01T00:00:00", "--end", "2026-03-01T00:16:40", "--width", "1000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Coverage of 2 stations, 3 channels, 6 wfdisc lines from 2026-03-01T00:00:00 to "
              "2026-03-01T00:16:40: 1 overlaps, 2 failed, 1 missing\n");
    EXPECT_EQ(r.err,
              "keldro-batch: warning: 1 failed recordings hold no data and are not in the picture (keldro-batch "
              "status lists them)\n");
    const campaign::CoverageLayout lay = campaign::coverage_layout(1000, 3, t0, t0 + 1000);
    const Picture pic = load_png(out);
    ASSERT_EQ(pic.width, lay.width);
    ASSERT_EQ(pic.height, lay.height);
    auto hex = [](const campaign::Rgb& c) { return static_cast<uint32_t>(c.r << 16 | c.g << 8 | c.b); };
    const uint32_t data = hex(campaign::kCoverData), overlap = hex(campaign::kCoverOverlap),
                   failed = hex(campaign::kCoverFailed), missing = hex(campaign::kCoverMissing);
    const uint32_t blank = 0;  // neither of the bar colours
    const struct {
        size_t row;
        double at;  // seconds after t0
        uint32_t colour;
    } probes[] = {
        {0, 5, data},     {0, 95, data},      {0, 105, blank},   {0, 290, blank},   {0, 305, data},
        {0, 445, data},   {0, 455, overlap},  {0, 495, overlap}, {0, 505, data},    {0, 595, data},
        {0, 605, blank},  {0, 900, blank},    {1, 50, data},     {1, 150, blank},   {1, 400, blank},
        {2, 50, blank},   {2, 150, failed},   {2, 250, blank},   {2, 750, missing}, {2, 850, blank},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(testing::Message() << "row " << p.row << " at " << p.at << " s");
        const int x = lay.x_of(t0 + p.at);
        for (int y : {lay.row_y[p.row] + campaign::CoverageLayout::kBarPad,
                      lay.row_y[p.row] + lay.row_height - campaign::CoverageLayout::kBarPad - 1}) {
            const uint32_t got = pic.rgb(x, y);
            if (p.colour == blank) {
                for (uint32_t c : {data, overlap, failed, missing}) EXPECT_NE(got, c) << std::hex << got;
            } else {
                EXPECT_EQ(got, p.colour) << std::hex << got;
            }
        }
        // Nothing outside the row's bar.
        EXPECT_NE(pic.rgb(x, lay.row_y[p.row] + 1), p.colour);
    }

    // Usage errors and an empty window.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--out", dir / "c.jpg"}, 2, "keldro-batch: " + dir / "c.jpg" + ": the picture's name must end in .png, .svg or .pdf\n"},
        {{"--start", "2026-03-02", "--end", "2026-03-01"},
         2,
         "keldro-batch: the window's end 2026-03-01T00:00:00 is not after its start 2026-03-02T00:00:00\n"},
        {{"--start", "2026-03-02"}, 1, "keldro-batch: no data between 2026-03-02T00:00:00 and the end\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {KELDRO_BATCH_EXE, "coverage", dir.path()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const e2e::RunResult u = e2e::run(argv);
        EXPECT_EQ(u.status, c.status) << u.err;
        EXPECT_EQ(u.err, c.err);
    }
    EXPECT_FALSE(e2e::exists(dir / "coverage.png"));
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
