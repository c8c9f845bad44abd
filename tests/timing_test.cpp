// Time stamps and positions of the block headers: what ruvagen writes into
// them, what the campaign layer reads from the bytes a conversion hands on,
// and keldro-batch timing, status, the summary, the report and
// --split-at-time-jumps end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "campaign/convert/read_along.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// The header of block b begins at kFirstHeader + b * block_bytes(d); the field offsets used below
// count from there.
constexpr int64_t kFirstHeader = 4608;
constexpr int64_t kDataFrom = 4608 + 256;  // where the bytes handed on begin

// Low byte first: the bytes EA 07 give 0x07EA, which is 2026. The offset is not checked, so both
// bytes must lie inside `b`.
int u16(const Bytes& b, int64_t off) { return b[static_cast<size_t>(off)] | b[static_cast<size_t>(off) + 1] << 8; }
// The cast brings the sign back: 0xFFF4 is 65524 as read and -12 after it, as the altitude of the
// position test needs.
int s16(const Bytes& b, int64_t off) { return static_cast<int16_t>(u16(b, off)); }
// Puts the four bytes together low byte first and copies the bits into a float. The memcpy avoids
// reading the buffer through a float pointer, which would break the aliasing rules and may be
// misaligned.
float f32(const Bytes& b, int64_t off) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(b[static_cast<size_t>(off + i)]) << (8 * i);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The sample layout (4 channels at 100 Hz, blocks of 2 s) from 2026-03-01 12:00:00.
ruvagen::RecordingDesc preset(const std::string& station = "KTV") {
    // The tests count on the preset's other values too: 30 blocks, and a start on 2026-03-01 at
    // 12:00:00 that several expected results spell out as 1772366400.
    ruvagen::RecordingDesc d = ruvagen::sample_preset();
    d.station = station;
    return d;
}

// Filled by position in the order year to second, both in the case tables and by stamp_fields.
struct Civil {
    int y, mo, d, h, mi, s;
};

// The start fields of block b's header.
Civil stamp_fields(const Bytes& file, const ruvagen::RecordingDesc& d, int64_t b) {
    // The header stores day, month and year in that order at +8, +10 and +12, so the first three
    // reads run backwards to fill Civil year first. The milliseconds at +20 are left out because
    // the test checks them separately.
    const int64_t h = kFirstHeader + b * ruvagen::block_bytes(d);
    return {s16(file, h + 12), s16(file, h + 10), s16(file, h + 8), s16(file, h + 14), s16(file, h + 16),
            s16(file, h + 18)};
}

// The stamp wanted for a block is the start plus block * rec_len, plus the jumps at or before that
// block, plus the whole seconds of drift. With jumps of +2 at block 10 and -5 at block 20, block
// 20 gets 40 + 2 - 5 = 37 s. A drift of 0.25 s per block adds 0.75 s at block 3, which does not
// show, and a full second at block 4: 8 + 1 = 9 s.
TEST(RuvagenStamps, LaterHeadersCarryTheTimesOfTheirBlocks) {
    struct Case {
        const char* what;
        Civil start;
        int rec_len;
        std::vector<ruvagen::StampJump> jumps;
        double drift;
        int64_t block;
        Civil want;
    };
    const std::vector<Case> cases = {
        {"within the minute", {2026, 3, 1, 12, 0, 0}, 2, {}, 0, 5, {2026, 3, 1, 12, 0, 10}},
        {"into the next month", {2026, 2, 28, 23, 59, 58}, 2, {}, 0, 1, {2026, 3, 1, 0, 0, 0}},
        {"leap day", {2024, 2, 28, 23, 59, 59}, 1, {}, 0, 1, {2024, 2, 29, 0, 0, 0}},
        {"into the next year", {2025, 12, 31, 23, 59, 58}, 2, {}, 0, 1, {2026, 1, 1, 0, 0, 0}},
        {"before a jump", {2026, 3, 1, 12, 0, 0}, 2, {{10, 2}}, 0, 9, {2026, 3, 1, 12, 0, 18}},
        {"at a jump", {2026, 3, 1, 12, 0, 0}, 2, {{10, 2}}, 0, 10, {2026, 3, 1, 12, 0, 22}},
        {"jumps add up", {2026, 3, 1, 12, 0, 0}, 2, {{10, 2}, {20, -5}}, 0, 20, {2026, 3, 1, 12, 0, 37}},
        {"a pause of an hour", {2026, 3, 1, 12, 0, 0}, 2, {{3, 3600}}, 0, 3, {2026, 3, 1, 13, 0, 6}},
        {"drift below a second", {2026, 3, 1, 12, 0, 0}, 2, {}, 0.25, 3, {2026, 3, 1, 12, 0, 6}},
        {"drift of a second", {2026, 3, 1, 12, 0, 0}, 2, {}, 0.25, 4, {2026, 3, 1, 12, 0, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ruvagen::RecordingDesc d = preset();
        d.year = c.start.y;
        d.month = c.start.mo;
        d.day = c.start.d;
        d.hour = c.start.h;
        d.minute = c.start.mi;
        d.second = c.start.s;
        // Not zero, so a header whose ms field was left at 0 fails the check at the end of the
        // loop.
        d.ms = 7;
        d.rec_len = c.rec_len;
        d.jumps = c.jumps;
        d.drift = c.drift;
        // The shortest recording that still holds the block under test, which is therefore the
        // last one in the file.
        d.blocks = c.block + 1;
        const Bytes file = ruvagen::build(d);
        const Civil got = stamp_fields(file, d, c.block);
        EXPECT_EQ(got.y, c.want.y);
        EXPECT_EQ(got.mo, c.want.mo);
        EXPECT_EQ(got.d, c.want.d);
        EXPECT_EQ(got.h, c.want.h);
        EXPECT_EQ(got.mi, c.want.mi);
        EXPECT_EQ(got.s, c.want.s);
        // The ms field is the first block's in every header.
        EXPECT_EQ(s16(file, kFirstHeader + c.block * ruvagen::block_bytes(d) + 20), 7);
    }
}

// Each header holds latitude and longitude as 32-bit floats at +76 and +80 and the altitude as a
// signed 16-bit integer at +84. The extra 1e-5 in the limits leaves room for float rounding, since
// neighbouring floats near 47.5 are about 4e-6 apart.
TEST(RuvagenStamps, PositionWrittenIntoEveryHeaderWithinItsNoise) {
    for (const double noise : {0.0, 0.001}) {
        SCOPED_TRACE(noise);
        ruvagen::RecordingDesc d = preset();
        d.position = true;
        d.pos = {47.5, -8.25, -12, noise};
        d.blocks = 20;
        const Bytes file = ruvagen::build(d);
        bool moved = false;
        for (int64_t b = 0; b < d.blocks; ++b) {
            const int64_t h = kFirstHeader + b * ruvagen::block_bytes(d);
            const float lat = f32(file, h + 76), lon = f32(file, h + 80);
            EXPECT_LE(std::fabs(lat - 47.5), noise + 1e-5) << b;
            EXPECT_LE(std::fabs(lon + 8.25), noise + 1e-5) << b;
            EXPECT_EQ(s16(file, h + 84), -12) << b;
            // 47.5 is exact in a float, so without noise the comparison can be exact. With noise
            // at least one of the 20 latitudes must differ; otherwise a noise setting that had no
            // effect would pass the limits above.
            moved = moved || lat != 47.5f;
        }
        EXPECT_EQ(moved, noise > 0);
    }
}

// ---- Reading the headers from the bytes a conversion hands on ----

// Feeds the recording's bytes after the first header in pieces of `piece`
// bytes, as the data pass does.
campaign::BlockHealth read_headers(const std::string& path, size_t piece) {
    const std::string text = e2e::read_file(path);
    // read_plan returns an empty string on success. BlockHeaders works from this plan, which is
    // also its only source for the first block: the bytes fed to it begin behind that block's
    // header.
    RecordingPlan plan;
    EXPECT_EQ(campaign::read_plan(path, plan), "");
    campaign::BlockHeaders h(plan);
    // `at` is an offset in the whole file, not in the bytes handed on, and the pieces follow each
    // other without a gap. The last piece may be shorter than `piece`.
    for (size_t at = kDataFrom; at < text.size(); at += piece)
        h.take(static_cast<int64_t>(at), reinterpret_cast<const uint8_t*>(text.data()) + at,
               std::min(piece, text.size() - at));
    // finish comes after the last piece, and only then is the result complete.
    campaign::BlockHealth out;
    h.finish(out);
    return out;
}

// A stretch of blocks with the same stamp difference: its first block, its length in blocks, and
// the stamp minus the implied time in seconds.
struct WantRun {
    int64_t block, blocks;
    double diff;
};

// A run begins where the difference between stamp and implied time changes, and lasts until the
// next change or the end. Blocks that agree from the start make no run, but a return to agreement
// does: jumps of +2 at block 10 and -2 at block 20 give one run of 10 blocks at 2 s and another of
// 10 blocks at 0 s.
TEST(BlockHeaders, RunsOfBlocksWhoseStampsDiffer) {
    struct Case {
        const char* what;
        std::vector<ruvagen::StampJump> jumps;
        ruvagen::LaterDates later;
        std::vector<WantRun> runs;
        bool no_stamps;
        int64_t implausible, first_implausible;
    };
    const auto stamps = ruvagen::LaterDates::stamps;
    // 172800 s are two days, and the opposite jump one block later cancels them, so only block 5
    // is off. Such a stamp counts as implausible and starts no run. When the later headers all
    // hold other dates, the recording as a whole counts as having no stamps, with neither runs nor
    // implausible blocks.
    const std::vector<Case> cases = {
        {"true stamps", {}, stamps, {}, false, 0, -1},
        {"2 s clock jump at block 10", {{10, 2}}, stamps, {{10, 20, 2}}, false, 0, -1},
        {"jump and back", {{10, 2}, {20, -2}}, stamps, {{10, 10, 2}, {20, 10, 0}}, false, 0, -1},
        {"clock set back past the block before", {{5, -4}}, stamps, {{5, 25, -4}}, false, 0, -1},
        {"pause before the last block", {{29, 600}}, stamps, {{29, 1, 600}}, false, 0, -1},
        {"one header two days off", {{5, 172800}, {6, -172800}}, stamps, {}, false, 1, 5},
        {"other dates in every later header", {}, ruvagen::LaterDates::shifted, {}, true, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        ruvagen::RecordingDesc d = preset();
        d.jumps = c.jumps;
        d.later = c.later;
        ASSERT_EQ(ruvagen::write_file(d, tmp / "r.rvd"), 0);
        // A header may be split between two pieces, or lie inside one.
        for (const size_t piece : {size_t{7}, size_t{1000}, size_t{1} << 20}) {
            SCOPED_TRACE(piece);
            const campaign::BlockHealth h = read_headers(tmp / "r.rvd", piece);
            EXPECT_TRUE(h.read);
            EXPECT_EQ(h.blocks, 30);
            // 0.005 s is half the sample interval at 100 Hz.
            EXPECT_DOUBLE_EQ(h.tolerance, 0.005);
            EXPECT_EQ(h.no_stamps, c.no_stamps);
            EXPECT_EQ(h.implausible, c.implausible);
            EXPECT_EQ(h.first_implausible, c.first_implausible);
            // ASSERT rather than EXPECT, because the loop below indexes both lists by the same i.
            ASSERT_EQ(h.runs.size(), c.runs.size());
            const double start = 1772366400;  // 2026-03-01T12:00:00
            for (size_t i = 0; i < c.runs.size(); ++i) {
                EXPECT_EQ(h.runs[i].block, c.runs[i].block);
                EXPECT_EQ(h.runs[i].blocks, c.runs[i].blocks);
                // The implied time comes from the block number alone, 2 s per block after the
                // start. For block 10 that is start + 20, and a stamp of start + 22 gives the
                // difference of 2 s.
                EXPECT_DOUBLE_EQ(h.runs[i].implied, start + 2.0 * static_cast<double>(c.runs[i].block));
                EXPECT_DOUBLE_EQ(h.runs[i].diff(), c.runs[i].diff);
            }
        }
    }
}

// A position is reported only if the headers agree on one. Noise of 0.0005 degrees still counts as
// a fix, noise of 0.5 degrees does not, and neither do headers written without a position,
// although d.pos is set in that case as well.
TEST(BlockHeaders, MedianPositionOnlyWhenTheHeadersHoldOne) {
    struct Case {
        const char* what;
        bool position;
        double noise;
        bool has;
    };
    const std::vector<Case> cases = {
        {"fixed position", true, 0, true},
        {"noisy position", true, 0.0005, true},
        {"filler bytes", false, 0, false},
        {"spread too wide for a fix", true, 0.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        ruvagen::RecordingDesc d = preset();
        d.position = c.position;
        d.pos = {-33.875, 151.25, 58, c.noise};
        ASSERT_EQ(ruvagen::write_file(d, tmp / "r.rvd"), 0);
        const campaign::BlockHealth h = read_headers(tmp / "r.rvd", 4096);
        EXPECT_EQ(h.has_position, c.has);
        if (!c.has) continue;
        // All 30 blocks count, including the first, whose header lies before the bytes fed in.
        EXPECT_EQ(h.position_blocks, 30);
        EXPECT_NEAR(h.lat, -33.875, c.noise + 1e-5);
        // Floats near 151 are about 1.5e-5 apart, so rounding moves a longitude by at most about
        // 7.6e-6, inside the extra 1e-5.
        EXPECT_NEAR(h.lon, 151.25, c.noise + 1e-5);
        EXPECT_EQ(h.alt, 58);
    }
}

// ---- keldro-batch ----

e2e::RunResult batch(const std::vector<std::string>& args) {
    // The executable goes first and the arguments follow unchanged. The exit status is left to the
    // caller, since some commands are expected to return 1.
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

void gen(const std::string& path, const ruvagen::RecordingDesc& d) {
    fs::create_directories(fs::path(path).parent_path());
    // A failed ASSERT returns from gen only; the test then goes on to its next step.
    ASSERT_EQ(ruvagen::write_file(d, path), 0) << path;
}

// The first line of the summary without its time.
std::string summary(const std::string& out) {
    // Gives an empty string when there is no summary, so a comparison with the wanted text fails
    // and shows it.
    const size_t at = out.find("Summary: ");
    if (at == std::string::npos) return "";
    const std::string line = out.substr(at, out.find('\n', at) - at);
    // The last \" in \" is the one before the elapsed time. The first would not do, because the
    // counts hold one too, as in \"1 time differences in 1 recordings\".
    return line.substr(0, line.rfind(" in "));
}

// One recording for each kind of finding, beside one with true stamps that no list may name. The
// same findings are then followed through the convert summary, the JSON report, timing and status,
// so a change to the wording or the counts has to be made in all of them.
TEST(BatchTiming, ClockJumpAndHeadersWithoutStampsListedAndCounted) {
    e2e::TempDir tmp;
    ruvagen::RecordingDesc jump = preset("KTV");
    jump.jumps = {{10, 2}};
    ruvagen::RecordingDesc junk = preset("JNK");
    junk.later = ruvagen::LaterDates::shifted;
    ruvagen::RecordingDesc odd = preset("ODD");
    // Two days forward at block 5 and back at block 6, which leaves one header with an implausible
    // stamp.
    odd.jumps = {{5, 172800}, {6, -172800}};
    gen(tmp / "src/good.rvd", preset("GUD"));
    gen(tmp / "src/jump.rvd", jump);
    gen(tmp / "src/junk.rvd", junk);
    gen(tmp / "src/odd.rvd", odd);

    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--report", tmp / "r.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(summary(r.out),
              "Summary: 4 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 1 time differences in 1 recordings, "
              "1 without time stamps, 1 with implausible time stamps; 241152 bytes");
    const std::string report = e2e::read_file(tmp / "r.json");
    for (const char* field : {"\"time_differences\": 1", "\"recordings_with_time_differences\": 1",
                              "\"recordings_without_time_stamps\": 1",
                              "\"recordings_with_implausible_time_stamps\": 1"})
        EXPECT_NE(report.find(field), std::string::npos) << field;

    r = batch({"timing", tmp / "out", "--detail"});
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so GUD must not appear and the stations must come in this
    // order. Block 10 begins 20 s after the start; its stamp says 22 s, hence +2.000 s.
    // Differences do not change the exit status, which stays 0.
    EXPECT_EQ(r.out, "Station JNK:\n  " + tmp / "src/junk.rvd" +
                         ": block headers carry no time stamps (30 blocks)\n"
                         "Station KTV:\n"
                         "  2026-03-01T12:00:20  block 10 (20 blocks)  stamp 2026-03-01T12:00:22  +2.000 s  " +
                         tmp / "src/jump.rvd" + "\nStation ODD:\n  " + tmp / "src/odd.rvd" +
                         ": block headers without a plausible time stamp (1 blocks)\n");

    r = batch({"status", tmp / "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Time stamp differences (keldro-batch timing lists them): 1, in recordings: 1\n"
                         "Recordings whose block headers carry no time stamps: 1\n"
                         "Recordings with block headers without a plausible time stamp: 1\n"),
              std::string::npos)
        << r.out;

    // The outputs are those of a campaign without differences: the lines
    // keep the first block's time.
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite",
                         "SELECT count(*), min(time), max(time) FROM wfdisc WHERE sta = 'KTV'"),
              (std::vector<std::vector<std::string>>{{"4", "1772366400.0", "1772366400.0"}}));

    // A recording forgotten takes its rows along.
    r = batch({"forget", tmp / "out", tmp / "src/jump.rvd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Two rows are left for the two remaining recordings with something to list, JNK and ODD.
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM block_stamps"),
              (std::vector<std::vector<std::string>>{{"2"}}));
}

// A column of a wfdisc line replaced: [from, to) right-aligned.
void put_col(std::string& line, size_t from, size_t to, const std::string& text) {
    // The check comes first because the padding below is an unsigned difference, which would wrap
    // to a huge count if the text were wider than the column.
    ASSERT_LE(text.size(), to - from);
    // Exactly to - from characters are put back, so the columns behind stay in place: \"2000\" in
    // [79, 87) becomes four spaces and the number.
    line.replace(from, to - from, std::string(to - from - text.size(), ' ') + text);
}

// A fixed number of decimals, as the time columns have: 19.99 s after the start with 5 decimals is
// 1772366419.99000, 16 characters in a column of 17.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The same recording is converted with and without the option, and the lines wanted from the split
// are made by editing those of the plain conversion. Columns not edited here must therefore be the
// same in both. Both sample types are run because the byte offset of the second line depends on
// the sample width.
TEST(BatchTiming, SplitAtTimeJumpsGivesALinePerRunIntoTheSameSampleFile) {
    for (const std::string type : {"i4", "i2"}) {
        SCOPED_TRACE(type);
        e2e::TempDir tmp;
        ruvagen::RecordingDesc jump = preset("KTV");
        jump.jumps = {{10, 2}};
        gen(tmp / "src/jump.rvd", jump);
        e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "plain", "--type", type});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = batch({"convert", tmp / "src", "--out", tmp / "split", "--type", type, "--split-at-time-jumps"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("/src/jump.rvd: 4 channels, "), std::string::npos) << r.out;

        // Each channel's line of 30 blocks x 200 samples becomes the 10
        // blocks before the jump and the 20 after it, stamped 22 s after the
        // start, its samples 2000 samples into the same file.
        const int width = type == "i4" ? 4 : 2;
        std::string want;
        for (const std::string& line : e2e::crlf_lines(e2e::read_file(tmp / "plain/jump.wfdisk"))) {
            const double t0 = 1772366400;
            std::string first = line, second = line;
            // A line's end time is that of its last sample, not of the one after it: 2000 samples
            // at 100 Hz end 1999 / 100 = 19.99 s after the first. The first line keeps its start
            // time and offset.
            put_col(first, 61, 78, fixed(t0 + 19.99, 5));
            put_col(first, 79, 87, "2000");
            // 20 s of samples come before block 10, and its stamp is 2 s ahead, which makes 22 s.
            put_col(second, 16, 33, fixed(t0 + 22, 5));
            // The second run is 4000 samples long and ends 3999 / 100 = 39.99 s after its own
            // start.
            put_col(second, 61, 78, fixed(t0 + 22 + 39.99, 5));
            put_col(second, 79, 87, "4000");
            // The offset is in bytes, not samples: 8000 for i4 and 4000 for i2.
            put_col(second, 246, 256, std::to_string(2000 * width));
            want += first + "\r\n" + second + "\r\n";
        }
        EXPECT_EQ(e2e::read_file(tmp / "split/jump.wfdisk"), want);
        // The option changes the lines only; the sample files must be byte for byte those of the
        // plain conversion.
        for (const char* chan : {"SHZ", "SHN", "SHE", "BHZ"}) {
            const std::string name = std::string("jump.") + chan;
            EXPECT_EQ(e2e::read_file(tmp / ("split/" + name)), e2e::read_file(tmp / ("plain/" + name))) << name;
        }
        // Four channels with two runs each.
        EXPECT_EQ(e2e::crlf_lines(e2e::read_file(tmp / "split/campaign.wfdisc")).size(), 8u);
        // The quality figures are those of the lines as split.
        std::vector<std::vector<std::string>> want_rows;
        // Rows in line order alternate between the run before the jump and the run after it, so
        // even positions have 2000 samples and odd ones 4000.
        for (int pos = 0; pos < 8; ++pos) want_rows.push_back({std::to_string(pos), pos % 2 ? "4000" : "2000"});
        EXPECT_EQ(e2e::query(tmp / "split/keldro.sqlite", "SELECT pos, samples FROM quality ORDER BY pos"), want_rows);
    }
}

// The miniSEED file holds a trace per run, starting at its stamp (as
// Debian's mseed2sac reads it).
TEST(BatchTiming, SplitAtTimeJumpsGivesAMiniSeedTracePerRun) {
    e2e::TempDir tmp;
    ruvagen::RecordingDesc jump = preset("KTV");
    jump.jumps = {{10, 2}};
    gen(tmp / "src/jump.rvd", jump);
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--split-at-time-jumps", "--format",
                              "both", "--network", "XX"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::create_directories(tmp / "sac");
    e2e::RunOptions o;
    // mseed2sac writes its SAC files into the working directory, so it is run in a folder that
    // goes away with the test.
    o.cwd = tmp / "sac";
    r = e2e::run({MSEED2SAC_EXE, tmp / "out/jump.mseed"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    // Day 060 of 2026 is March 1 (31 + 28 + 1). The trace after the jump is named for its stamp,
    // 12:00:22, and not for the 12:00:20 its sample count would give. The location between the two
    // dots is empty.
    for (const char* chan : {"SHZ", "SHN", "SHE", "BHZ"})
        want += std::string("Wrote 2000 samples to XX.KTV..") + chan + ".D.2026.060.120000.SAC\n" +
                std::string("Wrote 4000 samples to XX.KTV..") + chan + ".D.2026.060.120022.SAC\n";
    // The two streams are joined, so the check does not depend on which of them carries the
    // messages.
    EXPECT_EQ(r.out + r.err, want);
}

}  // namespace

namespace {

// Degrees of latitude that `metres` northwards make at latitude `lat` on the
// WGS84 ellipsoid (its meridional radius of curvature).
double north_degrees(double metres, double lat) {
    // The radius in the north-south direction changes with latitude, so it is computed at `lat`
    // and taken as constant over the distance, which is close enough for a few kilometres. At 45.5
    // degrees a degree is about 111.1 km, so 500 m make about 0.0045 degrees: the 45.50450 that a
    // case below expects.
    const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
    const double s = std::sin(lat * M_PI / 180);
    const double m = a * (1 - e2) / std::pow(1 - e2 * s * s, 1.5);
    return metres / m * 180 / M_PI;
}

// The last four columns describe the response. rows() has to fill its fields in exactly this
// order.
const char* const kTableHeader =
    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,sensor_fn,"
    "sensor_damping,sensor_gain,digitizer_gain\n";

// Rows of `sta` at 45.5 N, 7.25 E for `chans`, from 2026-01-01 on, of
// 4.5 Hz geophones; `calib` empty takes the response's (279.829 nm/count at
// 1 s), "gain" gives a calib of 1 without a response.
std::string rows(const std::string& sta, const std::vector<std::string>& chans, const std::string& offdate = "",
                 const std::string& calib = "") {
    // Both forms begin with the calib field. \"gain\" is a marker and not a value: it gives calib
    // 1 and leaves the four response columns empty. Otherwise the calib is put in as it is, and an
    // empty one leaves an empty field before the calper of 1.
    const std::string response = calib == "gain" ? "1,1,L4C,-,,,," : calib + ",1,L4C,-,4.5,0.7,28.8,4e5";
    std::string t;
    for (const std::string& c : chans)
        t += "XX," + sta + ",00," + c + ",2026-01-01," + offdate + ",45.5,7.25,1200,0,0,0," + response + "\n";
    return t;
}

// A recording of the sample layout on 2026-01-05 at 12:00, its headers
// placed `metres` north of the table's position.
ruvagen::RecordingDesc placed(const std::string& sta, double metres) {
    // The altitude equals the table's elevation and the noise is 0, so the distance north is the
    // only disagreement in position. The time of day matters as well: a table row that ends on
    // 2026-01-05 is over 12 hours before this recording starts.
    ruvagen::RecordingDesc d = preset(sta);
    d.month = 1;
    d.day = 5;
    d.position = true;
    d.pos = {45.5 + north_degrees(metres, 45.5), 7.25, 1200, 0};
    return d;
}

// Each case converts recordings against a station table and lets validate compare the two. Exit
// status 0 means that nothing is listed, 1 that something is. The output is searched for pieces
// that must be there and for pieces that must not, so a case can also show that a station within
// the limits is left out.
TEST(BatchValidate, PositionsChannelsAndDatesAgainstTheStationTable) {
    const std::vector<std::string> all = {"SHZ", "SHN", "SHE", "BHZ"};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, double>> stations;  // recorded metres from the table
        std::string table;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> listed, not_listed;
        double metres;  // the distance listed (within the float32 rounding of the headers), -1 for none
    };
    // The limit is 100 m by default, so 20 m pass until --max-distance lowers it to 10. In the
    // dates case SHE's row has ended before the recording starts, BHZ has data without a row, and
    // HHZ a row without data. In the last case a calib of 282 is 0.8 % from the response's 279.829
    // and passes the 1 % limit, while 275 (1.7 %) and 288 (2.9 %) are listed.
    const std::vector<Case> cases = {
        {"20 m away", {{"NEAR", 20}}, rows("NEAR", all), {}, 0, {"The campaign agrees with its station table\n"}, {},
         -1},
        {"500 m away",
         {{"NEAR", 20}, {"FAR", 500}},
         rows("NEAR", all) + rows("FAR", all),
         {},
         1,
         {"Recordings farther than 100 m from the station table's position (runs in time, first and last "
          "recording):\n  FAR: 1 recording, ",
          " m from the table's 45.50000 7.25000, recorded 45.50450 7.25000\n    first 2026-01-05T12:00:00 "},
         {"NEAR"},
         500},
        {"20 m with --max-distance 10", {{"NEAR", 20}}, rows("NEAR", all), {"--max-distance", "10"}, 1,
         {"Recordings farther than 10 m", "  NEAR: 1 recording, "}, {}, 20},
        {"channels and dates",
         {{"NEAR", 0}},
         rows("NEAR", {"SHZ", "SHN", "HHZ"}) + rows("NEAR", {"SHE"}, "2026-01-05"),
         {},
         1,
         {"Channels with data but no station table row:\n  NEAR BHZ: ",
          "Station table rows with no data:\n  NEAR HHZ from 2026-01-01T00:00:00\n",
          "Data outside the dates of their channel's rows:\n  NEAR SHE 2026-01-05T12:00:00 to "
          "2026-01-05T12:00:59.990000: "},
         {"Recordings farther", "NEAR SHZ", "NEAR SHN"},
         -1},
        {"responses",
         {{"NEAR", 0}},
         rows("NEAR", {"SHZ"}, "", "gain") + rows("NEAR", {"SHN"}, "", "282") + rows("NEAR", {"SHE"}, "", "288") +
             rows("NEAR", {"BHZ"}, "", "275"),
         {},
         1,
         {"Channel epochs with data but no response beyond a single gain:\n  NEAR SHZ from 2026-01-01T00:00:00\n"
          "Rows whose calib differs from their response's by more than 1 % at calper:\n"
          "  NEAR BHZ from 2026-01-01T00:00:00: calib 275 nm/count, the response's 279.829 at calper 1 s (1.7 %)\n"
          "  NEAR SHE from 2026-01-01T00:00:00: calib 288 nm/count, the response's 279.829 at calper 1 s (2.9 %)\n"},
         {"NEAR SHN", "Recordings farther"},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        for (const auto& [sta, metres] : c.stations) gen(tmp / ("src/" + sta + ".rvd"), placed(sta, metres));
        e2e::write_file(tmp / "st.csv", kTableHeader + c.table);
        e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv"});
        // convert succeeds even where the table disagrees with the recordings; reporting that is
        // left to validate.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> args = {"validate", tmp / "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = batch(args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& l : c.listed) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
        for (const std::string& l : c.not_listed) EXPECT_EQ(r.out.find(l), std::string::npos) << l << "\n" << r.out;
        // A negative distance marks a case that expects none in the output.
        if (c.metres < 0) continue;
        const size_t at = r.out.find(" recording, ");
        ASSERT_NE(at, std::string::npos) << r.out;
        // The searched text is 12 characters long, so the number begins at + 12, and stod stops at
        // the \" m\" behind it. One float step of latitude here is about 0.4 m on the ground,
        // which the 0.5 m allow for.
        EXPECT_NEAR(std::stod(r.out.substr(at + 12)), c.metres, 0.5) << r.out;
    }
}

// A recorder moved for some of its daily recordings: validate lists the run
// of recordings far from the table, proposes the rows of each site (which,
// applied, leave nothing to list) and the report shows one row per site.
TEST(BatchValidate, RecorderMovedDuringTheDeployment) {
    // The order matters: the proposed rows wanted below are built by walking this list, and the
    // output is compared as a whole.
    const std::vector<std::string> all = {"BHZ", "SHE", "SHN", "SHZ"};  // as the table sorts them
    const double moved_lat = 45.5 + north_degrees(2000, 45.5);
    struct Case {
        const char* what;
        double metres;            // how far the recorder moved (north)
        std::vector<int> moved;   // which of the 6 daily recordings (1-6) it recorded there
        std::string listed;       // validate's positions section, "" for none
        std::vector<std::string> epochs;  // the proposed rows' dates and position, per site
        std::vector<std::string> sites;   // the report's rows of KD07
    };
    const std::string head =
        "Recordings farther than 100 m from the station table's position (runs in time, first and last "
        "recording):\n";
    const std::string rows_head =
        "Station table rows for these stations, one epoch per site recorded (in place of their rows; positions "
        "recorded to 5 decimals and 1 m):\nnet,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,"
        "calper,instype,descrip\n";
    // Builds the exact HTML of one site's row. A distance other than \"0\" marks both the row and
    // its distance cell. The longitude is fixed, because the recorder moves due north only.
    auto site_row = [](const char* first, const char* last, int n, const char* lat, const char* elev,
                       const char* metres) {
        return std::string("<tr") + (std::string(metres) == "0" ? "" : " class=\"marked\"") +
               "><td class=\"text\">KD07</td><td class=\"text\">" + first + "</td><td class=\"text\">" + last +
               "</td><td>" + std::to_string(n) + "</td><td>" + lat + "</td><td>7.25000</td><td>" + elev +
               "</td><td" + (std::string(metres) == "0" ? "" : " class=\"bad\"") + ">" + metres + "</td></tr>";
    };
    // An epoch ends where the first recording at the next site starts, not where the last one at
    // the old site ends, so the proposed rows leave no gap, and the last epoch stays open. A
    // recorder that moves back gets a third epoch and not a longer first one. A move of 60 m stays
    // below the limit: the six recordings remain one site, shown at the table's position and
    // elevation.
    const std::vector<Case> cases = {
        {"moved 2 km after 4 of 6",
         2000,
         {5, 6},
         "  KD07: 2 recordings, 2000 m from the table's 45.50000 7.25000, recorded 45.51799 7.25000\n"
         "    first 2026-01-05T12:00:00 SRC/KD07_5.rvd\n    last  2026-01-06T12:00:00 SRC/KD07_6.rvd\n",
         {"2026-01-01,2026-01-05T12:00:00,45.5,7.25,1200", "2026-01-05T12:00:00,,45.51799,7.25,1250"},
         {site_row("2026-01-01T12:00:00", "2026-01-04T12:00:00", 4, "45.50000", "1200", "0"),
          site_row("2026-01-05T12:00:00", "2026-01-06T12:00:00", 2, "45.51799", "1250", "2000")}},
        {"moved 2 km and back",
         2000,
         {3, 4},
         "  KD07: 2 recordings, 2000 m from the table's 45.50000 7.25000, recorded 45.51799 7.25000\n"
         "    first 2026-01-03T12:00:00 SRC/KD07_3.rvd\n    last  2026-01-04T12:00:00 SRC/KD07_4.rvd\n",
         {"2026-01-01,2026-01-03T12:00:00,45.5,7.25,1200", "2026-01-03T12:00:00,2026-01-05T12:00:00,45.51799,7.25,1250",
          "2026-01-05T12:00:00,,45.5,7.25,1200"},
         {site_row("2026-01-01T12:00:00", "2026-01-02T12:00:00", 2, "45.50000", "1200", "0"),
          site_row("2026-01-03T12:00:00", "2026-01-04T12:00:00", 2, "45.51799", "1250", "2000"),
          site_row("2026-01-05T12:00:00", "2026-01-06T12:00:00", 2, "45.50000", "1200", "0")}},
        {"moved 60 m, within the limit",
         60,
         {5, 6},
         "",
         {},
         {site_row("2026-01-01T12:00:00", "2026-01-06T12:00:00", 6, "45.50000", "1200", "0")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::TempDir tmp;
        for (int day = 1; day <= 6; ++day) {
            ruvagen::RecordingDesc d = placed("KD07", 0);
            d.day = day;
            if (std::find(c.moved.begin(), c.moved.end(), day) != c.moved.end()) {
                d.pos.lat = c.metres == 2000 ? moved_lat : 45.5 + north_degrees(c.metres, 45.5);
                // The altitude changes with the move, so the proposed rows must take their
                // elevation from the recordings (1250) and not from the table (1200).
                d.pos.alt = 1250;
            }
            gen(tmp / ("src/KD07_" + std::to_string(day) + ".rvd"), d);
            // A station within the limit all along.
            d = placed("NEAR", 20);
            d.day = day;
            gen(tmp / ("src/NEAR_" + std::to_string(day) + ".rvd"), d);
        }
        e2e::write_file(tmp / "st.csv", kTableHeader + rows("KD07", all) + rows("NEAR", all));
        e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        r = batch({"validate", tmp / "out"});
        std::string want = "The campaign agrees with its station table\n";
        if (!c.listed.empty()) {
            // The proposed rows go channel by channel, with the epochs of each in time order.
            // Their calib is the response's at 1 s, since the table given to convert leaves that
            // column empty.
            want = head + c.listed + rows_head;
            for (const std::string& chan : all)
                for (const std::string& e : c.epochs)
                    want += "XX,KD07,00," + chan + "," + e + ",0,0,0,279.8293545105103,1,L4C,\n";
            // The cases cannot know the temporary folder, so SRC stands for it. Only its three
            // letters are replaced, which keeps the slash.
            for (size_t at; (at = want.find("SRC/")) != std::string::npos;) want.replace(at, 3, tmp / "src");
        }
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, c.listed.empty() ? 0 : 1) << r.err;

        ASSERT_EQ(batch({"report", tmp / "out"}).status, 0);
        const std::string html = e2e::read_file(tmp / "out/report.html");
        // The moved runs lead the page's list of what needs a look.
        const size_t look = html.find("<ul id=\"look-positions\">");
        // The page has this list exactly when validate lists a position.
        EXPECT_EQ(look == std::string::npos, c.listed.empty()) << html;
        if (look != std::string::npos) {
            // The search starts at the list, so a link elsewhere before it does not count.
            EXPECT_NE(html.find("<a href=\"#pos.KD07\">KD07: 2 recordings " +
                                    std::to_string(static_cast<int>(c.metres)) + " m away, ",
                                look),
                      std::string::npos);
        }
        // The table's rows, without the labels and ids narrow screens and
        // those links use.
        const std::string page = std::regex_replace(html, std::regex(" data-label=\"[^\"]*\"| id=\"pos\\.[^\"]*\""), "");
        std::string want_sites;
        for (const std::string& row : c.sites) want_sites += row + "\n";
        const size_t at = page.find("<table class=\"check stack\" id=\"positions\">");
        ASSERT_NE(at, std::string::npos) << page;
        // The 8 skips \"<tbody>\" and its newline, so `from` is the start of the first row.
        const size_t from = page.find("<tbody>\n", at) + 8;
        const size_t to = page.find("<tr><td class=\"text\">NEAR</td>", at);
        ASSERT_NE(to, std::string::npos) << page;
        // All the text between the start of the body and the row of NEAR is compared, so an extra
        // or misplaced row of KD07 fails as well as a missing one.
        EXPECT_EQ(page.substr(from, to - from), want_sites);
        EXPECT_NE(page.find("<td>20</td></tr>\n</tbody>", to), std::string::npos) << "NEAR's one site, 20 m away";

        if (c.listed.empty()) continue;
        // The proposed rows, pasted into the table (with the response
        // columns they leave out), describe the recordings.
        const std::string proposed = r.out.substr(r.out.find("net,sta,"));
        std::string table = kTableHeader;
        std::istringstream lines(proposed.substr(proposed.find('\n') + 1));
        for (std::string line; std::getline(lines, line);)
            table += line.substr(0, line.find(",279.8293545105103")) + ",,1,L4C,-,4.5,0.7,28.8,4e5\n";
        // The new table replaces the whole old one, so the rows of NEAR have to be in it again.
        e2e::write_file(tmp / "moved.csv", table + rows("NEAR", all));
        // index applies the new table to the campaign as it stands, without converting again.
        r = batch({"index", tmp / "out", "--stations", tmp / "moved.csv"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        r = batch({"validate", tmp / "out"});
        EXPECT_EQ(r.out, "The campaign agrees with its station table\n");
        EXPECT_EQ(r.status, 0);
    }
}

// Without a table there is nothing to compare, and validate must not report that as agreement:
// convert succeeds, but validate returns 1 and says how to apply a table.
TEST(BatchValidate, CampaignWithoutStationTableIsNotConsistent) {
    e2e::TempDir tmp;
    gen(tmp / "src/a.rvd", placed("KTV", 0));
    ASSERT_EQ(batch({"convert", tmp / "src", "--out", tmp / "out"}).status, 0);
    const e2e::RunResult r = batch({"validate", tmp / "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "No station table applied to the campaign (convert or index with --stations)\n");
}

}  // namespace
