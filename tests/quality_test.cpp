// keldro-batch quality and report: the daily figures of recordings with
// known samples (a flat stretch, clipped samples, a gap, an overlap, a day
// without data), and the report page as a browser shows it.
#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "campaign/convert/read_along.h"
#include "driver/conversion.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace fs = std::filesystem;

namespace {

std::string batch() { return KELDRO_BATCH_EXE; }

struct Rec {
    std::string rel;
    std::string sta;
    int day, hour, minute, second;
    int64_t blocks;  // 2 s of 500 samples (250 Hz) each
    std::vector<ruvagen::Held> held;
};

ruvagen::RecordingDesc desc_of(const Rec& r) {
    ruvagen::RecordingDesc d = e2e::named_channels_desc({"Z"}, r.blocks, ruvagen::Wave::sine, r.sta);
    d.year = 2026;
    d.day = r.day;
    d.hour = r.hour;
    d.minute = r.minute;
    d.second = r.second;
    d.held = r.held;
    return d;
}

// Station QST: a recording across midnight from March 1 with a flat
// stretch of 1.6 s (March 1) and clipped samples at both ends of the range
// (March 2); a gap to March 4 (March 3 holds nothing), where two recordings
// overlap by 5 s. Station QS2: one recording on March 2.
const std::vector<Rec> kRecs = {
    {"QST/a.rvd", "QST", 1, 23, 59, 50, 20, {{0, 100, 400, 40000}, {0, 3000, 5, 0}, {0, 3005, 3, 65535}}},
    {"QST/b.rvd", "QST", 4, 0, 1, 0, 5, {}},
    {"QST/c.rvd", "QST", 4, 0, 1, 5, 5, {}},
    {"QS2/d.rvd", "QS2", 2, 12, 0, 0, 3, {}},
};

// What the test knows of each day beyond the samples: the seconds covered,
// gaps and overlaps, and the values the text table marks.
struct DayKnown {
    std::string sta, day;
    double covered;
    int gaps, overlaps;
    std::string marked;
};
const DayKnown kDays[] = {
    {"QS2", "2026-03-02", 6, 0, 0, "availability"},
    {"QST", "2026-03-01", 10, 0, 0, "availability,flat"},
    {"QST", "2026-03-02", 30, 1, 0, "availability,clipped,gaps"},
    {"QST", "2026-03-03", 0, 0, 0, "availability"},
    {"QST", "2026-03-04", 15, 0, 1, "availability,overlaps"},
};

// The figures of the samples, per station and day, computed here from the
// values the recordings hold: signed counts u - 32767.
struct Figures {
    int64_t samples = 0, min = 0, max = 0, clipped = 0, flat = 0;
    double sum = 0, sumsq = 0;
};

std::map<std::pair<std::string, std::string>, Figures> expected_figures() {
    std::map<std::pair<std::string, std::string>, Figures> out;
    for (const Rec& r : kRecs) {
        const ruvagen::RecordingDesc d = desc_of(r);
        const int64_t n = r.blocks * 500;
        const int64_t start = ((r.day - 1) * 24 + r.hour) * 3600 + r.minute * 60 + r.second;  // in March
        std::string last_day;
        int64_t run = 0, last = 0;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t t = start + i / 250;  // whole seconds since March 1 is enough for the day
            char day[16];
            std::snprintf(day, sizeof day, "2026-03-%02d", static_cast<int>(1 + t / 86400));
            Figures& f = out[{r.sta, day}];
            const int64_t c = static_cast<int64_t>(ruvagen::sample_value(d, 0, i)) - 32767;
            if (day != last_day) run = 0;
            run = run > 0 && c == last ? run + 1 : 1;
            last = c;
            last_day = day;
            f.min = f.samples == 0 ? c : std::min(f.min, c);
            f.max = f.samples == 0 ? c : std::max(f.max, c);
            ++f.samples;
            f.sum += static_cast<double>(c);
            f.sumsq += static_cast<double>(c * c);
            if (c == -32767 || c == 32768) ++f.clipped;
            f.flat = std::max(f.flat, run);
        }
    }
    return out;
}

std::string expected_csv(const std::set<std::string>& stas) {
    const auto figures = expected_figures();
    std::string out = "sta,chan,day,samples,availability,min,max,mean,rms,clipped,flat,gaps,overlaps\n";
    for (const DayKnown& k : kDays) {
        if (!stas.empty() && !stas.count(k.sta)) continue;
        auto it = figures.find({k.sta, k.day});
        const Figures f = it == figures.end() ? Figures{} : it->second;
        char line[512];
        if (f.samples > 0)
            std::snprintf(line, sizeof line, "%s,Z,%s,%lld,%.6f,%lld,%lld,%.6f,%.6f,%lld,%lld,%d,%d\n", k.sta.c_str(),
                          k.day.c_str(), static_cast<long long>(f.samples), k.covered / 86400 * 100,
                          static_cast<long long>(f.min), static_cast<long long>(f.max),
                          f.sum / static_cast<double>(f.samples), std::sqrt(f.sumsq / static_cast<double>(f.samples)),
                          static_cast<long long>(f.clipped), static_cast<long long>(f.flat), k.gaps, k.overlaps);
        else
            std::snprintf(line, sizeof line, "%s,Z,%s,0,%.6f,,,,,0,0,%d,%d\n", k.sta.c_str(), k.day.c_str(),
                          k.covered / 86400 * 100, k.gaps, k.overlaps);
        out += line;
    }
    return out;
}

void make_source(const std::string& src) {
    for (const Rec& r : kRecs) {
        fs::create_directories(fs::path(src + "/" + r.rel).parent_path());
        ASSERT_EQ(ruvagen::write_file(desc_of(r), src + "/" + r.rel), 0) << r.rel;
    }
}

e2e::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {batch()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

}  // namespace

TEST(Quality, FiguresOfKnownSamplesPerChannelAndDay) {
    e2e::TempDir dir;
    make_source(dir / "src");
    ASSERT_NE(expected_figures().at({"QST", "2026-03-02"}).clipped, 0);  // the fixture holds what it should
    ASSERT_EQ(run({"convert", dir / "src", "--out", dir / "out", "-q"}).status, 0);

    const e2e::RunResult all = run({"quality", dir / "out", "--csv"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.out, expected_csv({}));
    const e2e::RunResult one = run({"quality", dir / "out", "--csv", "--sta", "QST"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, expected_csv({"QST"}));

    // The table marks the values out of range, in its last column.
    const e2e::RunResult table = run({"quality", dir / "out"});
    EXPECT_EQ(table.status, 0) << table.err;
    std::vector<std::string> rows;
    for (size_t at = 0; at < table.out.size();) {
        const size_t nl = table.out.find('\n', at);
        rows.push_back(table.out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(rows.size(), 1 + std::size(kDays)) << table.out;
    for (size_t i = 0; i < std::size(kDays); ++i) {
        SCOPED_TRACE(rows[i + 1]);
        EXPECT_EQ(rows[i + 1].rfind(kDays[i].sta, 0), 0u);
        EXPECT_NE(rows[i + 1].find(kDays[i].day), std::string::npos);
        EXPECT_EQ(rows[i + 1].substr(rows[i + 1].rfind(' ') + 1), kDays[i].marked);
    }

    // A station with no data is told, with status 1.
    const e2e::RunResult none = run({"quality", dir / "out", "--sta", "QST,NOPE", "--csv"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, expected_csv({"QST"}));
    EXPECT_EQ(none.err, "keldro-batch: no data of station NOPE in the campaign\n");
}

TEST(Quality, FiguresFollowTheirLinesThroughShardsForgetAndOlderCampaigns) {
    e2e::TempDir dir;
    make_source(dir / "src");
    // Shards merged by index give the figures of one run.
    for (const char* shard : {"1/2", "2/2"})
        ASSERT_EQ(run({"convert", dir / "src", "--out", dir / "out", "-q", "--shard", shard}).status, 0);
    ASSERT_EQ(run({"index", dir / "out"}).status, 0);
    EXPECT_EQ(run({"quality", dir / "out", "--csv"}).out, expected_csv({}));

    // A forgotten recording takes its figures with it.
    const std::string db = dir / "out/keldro.sqlite";
    const auto before = e2e::query(db, "SELECT count(*) FROM quality");
    ASSERT_EQ(run({"forget", dir / "out", dir / "src/QST/b.rvd"}).status, 0);
    EXPECT_LT(std::stoi(e2e::query(db, "SELECT count(*) FROM quality")[0][0]), std::stoi(before[0][0]));
    EXPECT_EQ(e2e::query(db, "SELECT count(*) FROM quality q LEFT JOIN wfdisc w"
                             " ON w.recording = q.recording AND w.pos = q.pos WHERE w.recording IS NULL")[0][0],
              "0");

    // Lines converted before figures were kept are told, with status 1.
    e2e::query(db, "DELETE FROM quality WHERE recording = (SELECT min(id) FROM recordings)");
    const e2e::RunResult old = run({"quality", dir / "out", "--csv"});
    EXPECT_EQ(old.status, 1);
    EXPECT_EQ(old.err,
              "keldro-batch: 1 wfdisc lines have no quality figures (converted before quality figures were kept); "
              "their days count only their time covered, gaps and overlaps\n");
}

namespace campaign {
void PrintTo(const LineDay& d, std::ostream* os) {
    *os << "{pos " << d.pos << " day " << d.day << " n " << d.samples << " min " << d.min << " max " << d.max
        << " sum " << d.sum << " sumsq " << d.sumsq << " clipped " << d.clipped << " flat " << d.flat << "}";
}
}  // namespace campaign

namespace {

// ---- Figures taken from the bytes a conversion reads ----

// The figures of every channel and day of `d` as written to `size` bytes
// (the file cut there): each word found at the offset the layout gives it,
// a word cut in half keeping its low byte, words past the end zero.
std::vector<campaign::LineDay> own_figures(const ruvagen::RecordingDesc& d, int64_t size) {
    const std::vector<ruvagen::WalkEntry> walk = ruvagen::walk_order(d);
    const std::vector<uint8_t> bytes = ruvagen::build(d);  // cut already
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), size);
    const int64_t start = (((d.day - 1) * 24 + d.hour) * 60 + d.minute) * 60 + d.second;  // in its month
    std::vector<campaign::LineDay> out;
    int64_t run_off = ruvagen::first_block_offset + 256;
    for (size_t pos = 0; pos < walk.size(); ++pos) {
        const int64_t per_block = walk[pos].freq * d.rec_len;
        std::map<int64_t, campaign::LineDay> days;
        campaign::LineDay* f = nullptr;
        int64_t run = 0, last = -1, last_day = -1, misplaced = 0;
        for (int64_t i = 0; i < d.blocks * per_block; ++i) {
            const int64_t off = run_off + i / per_block * ruvagen::block_bytes(d) + 2 * (i % per_block);
            const size_t o = static_cast<size_t>(off);
            const uint16_t u = off + 1 < size ? static_cast<uint16_t>(bytes[o] | bytes[o + 1] << 8)
                               : off < size   ? bytes[o]
                                              : 0;
            if (off + 1 < size && u != ruvagen::sample_value(d, walk[pos].chan, i)) ++misplaced;
            const int64_t day = (start * walk[pos].freq + i) / (86400 * walk[pos].freq);
            if (day != last_day) f = &days[day];
            const int64_t c = static_cast<int64_t>(u) - 32767;
            if (day != last_day) run = 0;
            run = run > 0 && c == last ? run + 1 : 1;
            last = c;
            last_day = day;
            f->pos = static_cast<int>(pos);
            f->day = day;  // days since the month's first, moved below
            f->min = f->samples == 0 ? c : std::min(f->min, c);
            f->max = f->samples == 0 ? c : std::max(f->max, c);
            ++f->samples;
            f->sum += c;
            f->sumsq += c * c;
            f->clipped += c == -32767 || c == 32768;
            f->flat = std::max(f->flat, run);
        }
        EXPECT_EQ(misplaced, 0) << "words of channel " << pos << " not where the test reads them";
        for (auto& [day, figures] : days) out.push_back(figures);
        run_off += 2 * per_block;
    }
    return out;
}

}  // namespace

// Multi-group recordings fed to the meters three ways: by a conversion's own
// reads, in pieces that split runs and words of runs, and read back from the
// sample files; stretches held across the meters' 64-sample chunks, clipped
// values, midnight, and recordings cut inside a word and inside a run.
TEST(Quality, FiguresFromTheBytesReadEqualTheTestsOwn) {
    struct Case {
        const char* name;
        ruvagen::RecordingDesc desc;
        int64_t piece;  // bytes handed on at a time when fed in pieces
    };
    ruvagen::RecordingDesc multi = ruvagen::sample_preset();  // 100 Hz {0,1,2}, 100 Hz {3}, 2 s blocks
    multi.year = 2026;
    multi.day = 1;
    multi.hour = 23;
    multi.minute = 59;
    multi.second = 30;
    multi.blocks = 40;  // midnight at sample 3000
    multi.held = {{0, 10, 64, 40000}, {1, 64, 65, 0}, {2, 2990, 130, 123}, {3, 200, 300, 65535}, {3, 640, 1, 7}};
    multi.cut = 3;  // half a word left at the end
    ruvagen::RecordingDesc wide = ruvagen::bench_preset(3 << 20);  // 16 channels at 250 Hz, windows of 2 MiB
    wide.year = 2026;
    wide.cut = 1000;  // the last channel's last run gone
    wide.held = {{5, 1000, 5000, 33000}};
    ruvagen::RecordingDesc ramp = e2e::named_channels_desc({"Z"}, 3, ruvagen::Wave::ramp, "RMP");
    ramp.groups[0].freq = 20;  // a day of 20 samples, then one of 100
    ramp.held = {{0, 0, 3, 30000}, {0, 3, 17, 31000}};  // the first day's values away from the ramp's
    ramp.year = 2026;
    ramp.hour = 23;
    ramp.minute = 59;
    ramp.second = 59;
    const Case cases[] = {{"multi", multi, 6}, {"wide", wide, 4094}, {"ramp", ramp, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        e2e::TempDir dir;
        const std::string rec = dir / "r.rvd";
        ASSERT_EQ(ruvagen::write_file(k.desc, rec), 0);
        const int64_t size = static_cast<int64_t>(std::filesystem::file_size(rec));
        std::vector<campaign::LineDay> want = own_figures(k.desc, size);
        // Days counted from 1970, as the meters count them.
        const int64_t month_day =
            std::chrono::sys_days{std::chrono::year{k.desc.year} / k.desc.month / 1}.time_since_epoch().count();
        for (campaign::LineDay& f : want) f.day += month_day;

        campaign::ReadAlong along(rec, "i4");
        ConvertRequest conv;
        conv.input = rec;
        conv.outdir = dir / "out";
        conv.private_folder = true;
        conv.input_read = [&along](int64_t off, const uint8_t* p, size_t n) { along.take(off, p, n); };
        std::filesystem::create_directories(dir / "out");
        const ConvertResult res = convert_recording(conv);
        ASSERT_TRUE(res.outcome.good()) << res.outcome.message;
        std::vector<wfdisc> lines;
        for (const ChannelOutput& c : res.channels) lines.push_back(c.line);
        std::vector<campaign::LineDay> got;
        ASSERT_EQ(along.quality(lines, res.wfdisc_path, got), "");
        EXPECT_EQ(got, want);

        // In pieces, from the end of the first header on.
        const std::string text = e2e::read_file(rec);
        campaign::ReadAlong pieces(rec, "i4");
        for (int64_t at = ruvagen::first_block_offset + 256; at < size; at += k.piece)
            pieces.take(at, reinterpret_cast<const uint8_t*>(text.data()) + at,
                        static_cast<size_t>(std::min(k.piece, size - at)));
        got.clear();
        ASSERT_EQ(pieces.quality(lines, res.wfdisc_path, got), "");
        EXPECT_EQ(got, want);

        // The meter over the sample files gives the same.
        got.clear();
        ASSERT_EQ(campaign::measure_quality(res.wfdisc_path, got), "");
        EXPECT_EQ(got, want);
    }
}

namespace {

// The browser the report page is tested in: Debian's chromium, headless.
std::string chromium() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (e2e::exists(p)) return p;
    return "";
}

e2e::RunResult browse(const std::string& profile, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {chromium(), "--headless", "--no-sandbox", "--disable-gpu",
                                     "--user-data-dir=" + profile};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::RunOptions opt;
    opt.timeout_seconds = 120;
    return e2e::run(argv, opt);
}

// How many times `what` occurs in `text`.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ReportPage, LoadsInHeadlessChromiumWithItsTablesAndPicture) {
    e2e::TempDir dir;
    make_source(dir / "src");
    // A recording that fails (with a name that is not UTF-8), a copy of
    // another under the same name (as copies are found), and one removed
    // from SOURCE after its conversion.
    const std::string bad = dir / "src/QS2/bad\xff.rvd", copy = dir / "src/copies/b.rvd",
                      gone = dir / "src/QS2/gone.rvd";
    e2e::write_file(bad, std::string(3000, 'x'));
    fs::create_directories(dir / "src/copies");
    fs::copy_file(dir / "src/QST/b.rvd", copy);
    ASSERT_EQ(ruvagen::write_file(desc_of({"", "QS2", 3, 6, 0, 0, 2, {}}), gone), 0);
    ASSERT_EQ(run({"convert", dir / "src", "--out", dir / "out", "-q"}).status, 1);  // the failed one
    fs::remove(gone);

    const e2e::RunResult r = run({"report", dir / "out", "--out", dir / "page.html"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir / "page.html" + "\n");
    EXPECT_EQ(r.err, "");
    const std::string html = e2e::read_file(dir / "page.html");
    // Self-contained: nothing from elsewhere, no script.
    for (const char* outside : {"<script", "<link", "src=\"http", "href=\"http", "url("})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    // Without --out it goes into OUTROOT.
    const e2e::RunResult d = run({"report", dir / "out"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, dir / "out/report.html" + "\n");
    EXPECT_TRUE(e2e::exists(dir / "out/report.html"));

    if (chromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
    const e2e::RunResult dom = browse(dir / "profile", {"--dump-dom", "file://" + dir / "page.html"});
    ASSERT_EQ(dom.status, 0) << dom.err;
    const std::string& t = dom.out;
    const std::vector<std::string> wants = {std::string("<section id=\"summary\">"), std::string("<img id=\"coverage-picture\""),
          std::string("src=\"data:image/png;base64,"), "<table class=\"quality stack\" data-sta=\"QST\">",
          std::string("<table class=\"quality stack\" data-sta=\"QS2\">"),
          // The conversion checked every block header and found nothing.
          std::string("<h3>Time-stamp differences (runs of blocks whose stamps differ from their implied times) "
                      "(0)</h3>\n<p>None.</p>"),
          // Each recording that needs attention with its path; the one whose
          // name is not UTF-8 with U+FFFD for its byte.
          "<td class=\"path\" data-label=\"Recording\">" + dir / "src/QS2/bad\xef\xbf\xbd.rvd" + "</td>",
          "<table class=\"stack\" id=\"missing\">", "<td class=\"path\" data-label=\"Recording\">" + gone + "</td>",
          "<table class=\"stack\" id=\"duplicates\">",
          "<td class=\"path\" data-label=\"Recording\">" + copy + "</td><td class=\"path\" data-label=\"A copy of\">" +
              dir / "src/QST/b.rvd" + "</td>"};
    for (const std::string& want : wants)
        EXPECT_NE(t.find(want), std::string::npos) << want;
    EXPECT_EQ(count_of(t, "<table class=\"quality stack\""), 2u);
    // The days as the quality command gives them, each marked value marked.
    const size_t row = t.find("<td class=\"text\" data-label=\"Day\">2026-03-02</td>", t.find("data-sta=\"QST\""));
    ASSERT_NE(row, std::string::npos);
    const std::string cells = t.substr(row, t.find("</tr>", row) - row);
    EXPECT_EQ(cells,
              "<td class=\"text\" data-label=\"Day\">2026-03-02</td><td data-label=\"Samples\">7500</td>"
              "<td class=\"bad\" data-label=\"Availability %\">0.03</td><td data-label=\"Min\">-32767</td>"
              "<td data-label=\"Max\">32768</td><td data-label=\"Mean\">-74.221</td>"
              "<td data-label=\"RMS\">21232.952</td><td class=\"bad\" data-label=\"Clipped\">8</td>"
              "<td data-label=\"Flat\">5</td><td class=\"bad\" data-label=\"Gaps\">1</td>"
              "<td data-label=\"Overlaps\">0</td>");

    // A phone's width and a desktop's: the page is drawn, the coverage
    // picture in it (its data colour), and not one colour.
    for (const char* size : {"412,2400", "1200,1600"}) {
        SCOPED_TRACE(size);
        const std::string shot = dir / "shot.png";
        fs::remove(shot);
        const e2e::RunResult s = browse(dir / "profile", {std::string("--window-size=") + size,
                                                          "--screenshot=" + shot, "file://" + dir / "page.html"});
        ASSERT_EQ(s.status, 0) << s.err;
        cairo_surface_t* img = cairo_image_surface_create_from_png(shot.c_str());
        ASSERT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS);
        const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
        const int stride = cairo_image_surface_get_stride(img);
        const unsigned char* px = cairo_image_surface_get_data(img);
        std::set<uint32_t> colours;
        bool data_colour = false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t c = reinterpret_cast<const uint32_t*>(px + y * stride)[x] & 0xffffff;
                colours.insert(c);
                if (c == (46u << 16 | 110u << 8 | 180u)) data_colour = true;
            }
        cairo_surface_destroy(img);
        EXPECT_GT(colours.size(), 20u);
        EXPECT_TRUE(data_colour);
    }
}

TEST(ReportPage, ShowsTheTimeStampAndPositionTablesWhenTheDatabaseHoldsThem) {
    e2e::TempDir dir;
    const std::string rec = dir / "src/a.rvd";
    fs::create_directories(dir / "src");
    ASSERT_EQ(ruvagen::write_file(desc_of({"", "QST", 1, 0, 0, 0, 3, {}}), rec), 0);
    ASSERT_EQ(run({"convert", dir / "src", "--out", dir / "out", "-q"}).status, 0);
    const std::string db = dir / "out/keldro.sqlite";
    // A difference as the conversion's check of the block headers keeps it.
    e2e::query(db, "INSERT INTO block_stamps SELECT id, 10, 2, 1772323222.5, 1772323220.5, 2.0, '' FROM recordings");
    const e2e::RunResult r = run({"report", dir / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string html = e2e::read_file(dir / "out/report.html");
    EXPECT_NE(html.find("<h3>Time-stamp differences (runs of blocks whose stamps differ from their implied times) "
                        "(1)</h3>"),
              std::string::npos);
    EXPECT_NE(html.find("<tr><td class=\"path\" data-label=\"source\">" + rec +
                        "</td><td class=\"path\" data-label=\"recording\">1</td>"
                        "<td class=\"path\" data-label=\"block\">10</td>"
                        "<td class=\"path\" data-label=\"blocks\">2</td>"
                        "<td class=\"path\" data-label=\"stamp\">2026-03-01T00:00:22.500000</td>"
                        "<td class=\"path\" data-label=\"implied\">2026-03-01T00:00:20.500000</td>"
                        "<td class=\"path\" data-label=\"diff\">2.0</td>"
                        "<td class=\"path\" data-label=\"note\"></td></tr>"),
              std::string::npos)
        << html.substr(html.find("<section id=\"checks\">"));
    EXPECT_EQ(html.find("Left out"), std::string::npos);
}

// At a phone's width and a desktop's, nothing on the page is wider than the
// window (tables become lists of labelled values rather than boxes that
// scroll sideways, the picture is scaled), and the first screen names the
// marked channel-days, each a link to its row in the full tables.
TEST(ReportPage, FitsPhoneAndDesktopWidthsAndOpensWithWhatNeedsALook) {
    if (chromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps installs it)";
    e2e::TempDir dir;
    make_source(dir / "src");
    // A long path that has no place to break, as copied disks give them.
    const std::string deep = dir / ("src/" + std::string(120, 'd') + "/c.rvd");
    fs::create_directories(fs::path(deep).parent_path());
    e2e::write_file(deep, std::string(3000, 'x'));  // fails: listed with its path
    ASSERT_EQ(run({"convert", dir / "src", "--out", dir / "out", "-q"}).status, 1);
    e2e::query(dir / "out/keldro.sqlite",
               "INSERT INTO block_stamps SELECT id, 10, 2, 1772323222.5, 1772323220.5, 2.0, '' FROM recordings "
               "WHERE source LIKE '%QST%' LIMIT 1");
    ASSERT_EQ(run({"report", dir / "out", "--out", dir / "page.html"}).status, 0);
    const std::string html = e2e::read_file(dir / "page.html");

    // A copy of the page with a probe that measures it once it is drawn.
    const std::string probe = R"(<script>
addEventListener('load', () => {
  const w = document.documentElement.clientWidth, wide = [];
  for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width > 0 && (r.right > w + 0.5 || r.left < -0.5)) wide.push(e.tagName + (e.id ? '#' + e.id : '') + '<' + (e.closest('table') || e).className + ' ' + Math.round(r.right));
  }
  if (document.documentElement.scrollWidth > w) wide.push('page');
  const days = document.getElementById('look-days');
  const out = document.createElement('pre');
  out.id = 'probe';
  out.textContent = 'wide=' + wide.slice(0, 8).join(',') + '\n' +
    'first=' + (days !== null && days.getBoundingClientRect().bottom <= innerHeight) + '\n' +
    'days=' + (days ? [...days.querySelectorAll('a')].map(a => a.textContent + ' ' + a.getAttribute('href')).join('|') : '');
  document.body.appendChild(out);
});
</script>
)";
    std::string probed = html;
    probed.insert(probed.rfind("</body>"), probe);
    e2e::write_file(dir / "probed.html", probed);
    for (const char* size : {"412,900", "1200,900"}) {
        SCOPED_TRACE(size);
        const e2e::RunResult dom = browse(dir / "profile", {std::string("--window-size=") + size,
                                                            "--virtual-time-budget=5000", "--dump-dom",
                                                            "file://" + dir / "probed.html"});
        ASSERT_EQ(dom.status, 0) << dom.err;
        const size_t at = dom.out.find("<pre id=\"probe\">");
        ASSERT_NE(at, std::string::npos) << dom.out.substr(0, 400);
        const std::string got = dom.out.substr(at, dom.out.find("</pre>", at) - at);
        EXPECT_NE(got.find("wide=\n"), std::string::npos) << got;
        EXPECT_NE(got.find("first=true"), std::string::npos) << got;
        // Every marked day of the fixture, in station, channel and day order.
        EXPECT_EQ(got.substr(got.find("days=")), "days=QS2 Z 2026-03-02: 0.01 % covered #q.QS2.Z.2026-03-02|"
                           "QST Z 2026-03-01: 0.01 % covered, flat for 400 samples #q.QST.Z.2026-03-01|"
                           "QST Z 2026-03-02: 0.03 % covered, 8 clipped, 1 gap #q.QST.Z.2026-03-02|"
                           "QST Z 2026-03-03: 0.00 % covered #q.QST.Z.2026-03-03|"
                           "QST Z 2026-03-04: 0.02 % covered, 1 overlap #q.QST.Z.2026-03-04");
    }
    // The link leads to the day's row in the full table.
    EXPECT_NE(html.find("<tr id=\"q.QST.Z.2026-03-02\" class=\"marked\">"), std::string::npos);
}

// More marked days than the first list holds are told per station, each
// entry linking to the station's table.
TEST(ReportPage, ManyMarkedDaysAreListedPerStation) {
    e2e::TempDir dir;
    fs::create_directories(dir / "src/QSX");
    fs::create_directories(dir / "src/QS2");
    for (int day = 1; day <= 14; ++day)
        ASSERT_EQ(ruvagen::write_file(desc_of({"", "QSX", day, 6, 0, 0, 2, {}}),
                                      dir / ("src/QSX/" + std::to_string(day) + ".rvd")),
                  0);
    ASSERT_EQ(ruvagen::write_file(desc_of({"", "QS2", 2, 6, 0, 0, 2, {}}), dir / "src/QS2/a.rvd"), 0);
    ASSERT_EQ(run({"convert", dir / "src", "--out", dir / "out", "-q"}).status, 0);
    ASSERT_EQ(run({"report", dir / "out"}).status, 0);
    const std::string html = e2e::read_file(dir / "out/report.html");
    const size_t at = html.find("<h3>Marked channel-days (15)</h3>\n<ul id=\"look-days\">\n");
    ASSERT_NE(at, std::string::npos) << html.substr(0, 3000);
    EXPECT_EQ(html.substr(at, html.find("</ul>", at) - at).substr(html.find("<li>", at) - at),
              "<li><a href=\"#quality.QS2\">QS2: 1 marked channel-day, 2026-03-02</a></li>\n"
              "<li><a href=\"#quality.QSX\">QSX: 14 marked channel-days, 2026-03-01 to 2026-03-14</a></li>\n");
    EXPECT_NE(html.find("<details class=\"station\" id=\"quality.QSX\" open>"), std::string::npos);
}
