// A station's clock: what ruvagen writes for one clock over many
// recordings, and the model keldro-batch fits from the stamps, keeps and
// summarises with timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <map>
#include <nlohmann/json.hpp>

#include "campaign/health/clock.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"
#include "support/obspy.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Byte offset of block 0's header. header_second adds b whole block lengths to it to reach the
// header of block b.
constexpr int64_t kFirstHeader = 4608;
// Midnight, so exact multiples of 86400 s from here are day boundaries. The campaigns, their
// clocks' epoch and the expected times all count from this value.
constexpr int64_t kMarch1 = 1772323200;  // 2026-03-01T00:00:00
// Gains a second every six hours.
constexpr double kPpm = 1e6 / 21600;

// Low byte first, and the cast to int16_t brings back the sign: bytes EA 07 give 0x07EA = 2026.
// Indexing is unchecked, so off + 1 must lie within b.
int s16(const Bytes& b, int64_t off) {
    return static_cast<int16_t>(b[static_cast<size_t>(off)] | b[static_cast<size_t>(off) + 1] << 8);
}

// Epoch second of the start fields of block b's header.
int64_t header_second(const Bytes& file, const ruvagen::RecordingDesc& d, int64_t b) {
    const int64_t h = kFirstHeader + b * ruvagen::block_bytes(d);
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, hence the two subtractions. The header
    // holds day, month, year in that order, then hour, minute, second, each 16 bits wide.
    tm.tm_year = s16(file, h + 12) - 1900;
    tm.tm_mon = s16(file, h + 10) - 1;
    tm.tm_mday = s16(file, h + 8);
    tm.tm_hour = s16(file, h + 14);
    tm.tm_min = s16(file, h + 16);
    tm.tm_sec = s16(file, h + 18);
    // timegm reads the fields as UTC, so the result does not depend on the time zone of the
    // machine running the tests.
    return static_cast<int64_t>(timegm(&tm));
}

// One channel at 10 Hz, blocks of 10 s, starting `at` (epoch second).
ruvagen::RecordingDesc small(const std::string& station, int64_t at, int64_t blocks) {
    ruvagen::RecordingDesc d;
    d.station = station;
    // One group at 10 Hz holding channel 0. With rec_len 10, block b starts b * 10 s after the
    // recording does, which the expected times in these tests rely on.
    d.groups = {{10, {0}}};
    d.stream = {0};
    d.names = {"SHZ"};
    d.rec_len = 10;
    d.blocks = blocks;
    const std::time_t t = static_cast<std::time_t>(at);
    std::tm tm{};
    // The inverse of timegm in header_second: the start goes into the description as UTC fields
    // and comes back as the same epoch second.
    gmtime_r(&t, &tm);
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    return d;
}

// Rebuilds each stamp from the clock's formula, offset + ppm * 1e-6 * (t - epoch), and compares it
// with the header written. The cases cover gaining and losing clocks, times on both sides of the
// epoch and an offset behind.
TEST(RuvagenClock, StampsOfEveryRecordingFollowTheStationsClock) {
    struct Case {
        const char* what;
        ruvagen::Clock clock;
        int64_t start;  // of the recording
    };
    // The clock's values are rate in ppm, offset in seconds at the epoch, and the epoch itself. In
    // the first case block 1 lies 259210 s after the epoch, so the clock is 0.3 + 12.0005 s ahead
    // and the stamp reads 12 s more than the block's nominal start.
    const Case cases[] = {
        {"gaining, after its epoch", {kPpm, 0.3, kMarch1}, kMarch1 + 3 * 86400},
        {"losing from an offset ahead", {-20, 5.5, kMarch1}, kMarch1 + 86400},
        {"before its epoch", {kPpm, 0, kMarch1 + 86400}, kMarch1},
        {"no drift, behind", {0, -2.25, kMarch1}, kMarch1 + 7200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ruvagen::RecordingDesc d = small("CLK", c.start, 400);
        d.clock = c.clock;
        const Bytes file = ruvagen::build(d);
        // Block 0's header holds the recording's nominal start, untouched by the clock. That is
        // why the checks below begin at block 1, and why a fitted piece starts there too.
        EXPECT_EQ(header_second(file, d, 0), c.start);
        for (int64_t b : {1, 2, 199, 399}) {
            const double t = static_cast<double>(c.start + b * 10);
            const double off = c.clock.offset + c.clock.ppm * 1e-6 * (t - static_cast<double>(c.clock.epoch));
            // The stamp is the clock's time rounded down to a whole second. floor matters for
            // negative offsets: -2.25 gives -3, where a plain cast would give -2.
            EXPECT_EQ(header_second(file, d, b), c.start + b * 10 + static_cast<int64_t>(std::floor(off))) << b;
        }
    }
}

// The same clock given as "ppm,offset,epoch" on the command line and as a description must produce
// byte-identical files. A start six hours after the epoch makes the rate count from the first
// block on.
TEST(RuvagenClock, CommandLineClockIsTheDescriptions) {
    e2e::TempDir tmp;
    ruvagen::RecordingDesc d = small("CLK", kMarch1 + 6 * 3600, 300);
    d.clock = {-12.5, 1.75, kMarch1};
    const std::string path = tmp / "c.rvd";
    const e2e::RunResult r = e2e::run({RUVAGEN_EXE, path, "--group", "10:0", "--stream", "0", "--name", "0=SHZ",
                                       "--station", "CLK", "--rec-len", "10", "--blocks", "300", "--start",
                                       "2026-03-01T06:00:00", "--clock", "-12.5,1.75,2026-03-01T00:00:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes want = ruvagen::build(d);
    EXPECT_EQ(e2e::read_file(path), std::string(want.begin(), want.end()));
    // Too few fields, a rate that is not a number and an epoch without a time of day: each must
    // end the program with status 2.
    for (const char* bad : {"1,2", "x,1,2026-03-01T00:00:00", "1,2,2026-03-01"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(e2e::run({RUVAGEN_EXE, tmp / "d.rvd", "--clock", bad}).status, 2);
    }
}

// ---- The model ----

e2e::RunResult batch(const std::vector<std::string>& args) {
    // Puts the program's path before the arguments. Exit status and output go back to the caller
    // unchecked, since some tests expect a failure.
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

// Hourly recordings of ten minutes over three days, hours [from, to), of a
// station whose stamps gain a second every six hours from 0.3 s ahead at
// the start of March 1; from hour `jump_hour` block 40 on they run a second
// further ahead (no jump when negative).
// With `lasting` false the jump lasts to the end of its recording only.
void campaign(const std::string& dir, int from, int to, int jump_hour = -1, bool lasting = true) {
    // An existing folder is accepted, so a test can call this twice with adjoining hour ranges to
    // add recordings to the same source.
    fs::create_directories(dir);
    for (int h = from; h < to; ++h) {
        ruvagen::RecordingDesc d = small("CLK", kMarch1 + h * 3600, 60);
        // The test for jump_hour >= 0 is needed because the default of -1 would otherwise put
        // every hour past the jump. With a lasting jump at hour 30, hours 0 to 30 use 0.3 and
        // hours 31 on use 1.3; hour 30 itself gets its extra second from d.jumps below.
        d.clock = {kPpm, h > jump_hour && jump_hour >= 0 && lasting ? 1.3 : 0.3, kMarch1};
        if (h == jump_hour) d.jumps = {{40, 1}};
        char name[32];
        // Two digits keep the names in time order when sorted, CLK_09 before CLK_10.
        std::snprintf(name, sizeof name, "/CLK_%02d.rvd", h);
        // ASSERT_EQ needs a function returning void. On failure it leaves this helper only; the
        // calling test carries on.
        ASSERT_EQ(ruvagen::write_file(d, dir + name), 0);
    }
}

// Two hourly recordings of station JNK whose later headers hold no stamps.
void junk(const std::string& dir) {
    // Does not create the folder itself: callers run campaign on the same one first. The hours
    // coincide with those of CLK, but the station name keeps the two apart.
    for (int h = 0; h < 2; ++h) {
        ruvagen::RecordingDesc d = small("JNK", kMarch1 + h * 3600, 60);
        d.later = ruvagen::LaterDates::shifted;
        ASSERT_EQ(ruvagen::write_file(d, dir + "/JNK_" + std::to_string(h) + ".rvd"), 0);
    }
}

// One row of clock_pieces: a stretch of the station's time over which a single straight line
// describes the clock. offset holds at `start`, not at the clock's epoch, and block is counted
// within the recording named by source.
struct Piece {
    std::string begins, source;
    int64_t block = 0;
    double start = 0, end = 0, offset = 0, ppm = 0, spread = 0, rms = 0;
    int64_t recordings = 0;
    // Takes sample-clock time and returns seconds ahead. At kPpm, 21600 s after start gives offset
    // + 1. Nothing limits t to the piece, so the caller has to pick the piece that covers it.
    double at(double t) const { return offset + ppm * 1e-6 * (t - start); }
};

std::vector<Piece> pieces(const std::string& out, const std::string& sta) {
    // Ordered by piece number, so ps[i] is piece i. The columns of the SELECT and the initialisers
    // of Piece are matched by position only and must change together. A station without a model
    // gives an empty vector.
    std::vector<Piece> ps;
    for (const auto& r : e2e::query(out + "/keldro.sqlite",
                                    "SELECT begins, source, block, start, end, offset, ppm, ppm_spread, rms,"
                                    " recordings FROM clock_pieces WHERE sta = '" + sta + "' ORDER BY piece"))
        ps.push_back(Piece{r[0], r[1], std::stoll(r[2]), std::stod(r[3]), std::stod(r[4]), std::stod(r[5]),
                           std::stod(r[6]), std::stod(r[7]), std::stod(r[8]), std::stoll(r[9])});
    return ps;
}

// Every recording's start as the model corrects it lies within the stamps'
// resolution of the clock's true time.
void expect_corrects(const Piece& p, int from, int to, double offset) {
    // Hours [from, to) must all belong to p, and offset is the clock's true offset at kMarch1. At
    // hour 71 with 0.3 the truth is 0.3 + 71 / 6 = 12.133 s. The stamps are whole seconds, so the
    // fit is held to one second and no closer.
    for (int h = from; h < to; ++h) {
        const double t = static_cast<double>(kMarch1 + h * 3600);
        const double truth = offset + kPpm * 1e-6 * (t - static_cast<double>(kMarch1));
        EXPECT_LT(std::fabs(p.at(t) - truth), 1.0) << "hour " << h;
    }
}

TEST(ClockModel, DriftingStationFittedOverItsRecordingsAndFittedAgainWhenRecordingsAreAdded) {
    e2e::TempDir tmp;
    campaign(tmp / "src", 0, 36);
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<Piece> ps = pieces(tmp / "out", "CLK");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].recordings, 36);
    EXPECT_NEAR(ps[0].ppm, kPpm, 1.0);
    expect_corrects(ps[0], 0, 36, 0.3);

    // The second half goes into the same source folder and the same output. The next convert has
    // to fit over all 72 recordings, not just the 36 new ones, and still give one piece.
    campaign(tmp / "src", 36, 72);
    r = batch({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ps = pieces(tmp / "out", "CLK");
    ASSERT_EQ(ps.size(), 1u);
    const Piece& p = ps[0];
    EXPECT_EQ(p.begins, "first");
    EXPECT_EQ(p.recordings, 72);
    EXPECT_EQ(p.start, static_cast<double>(kMarch1 + 10));  // block 1 of the first recording
    // The end is the start of the last stamped block, not the end of the data: block 59 of the
    // recording at hour 71 begins 590 s into it.
    EXPECT_EQ(p.end, static_cast<double>(kMarch1 + 71 * 3600 + 590));
    EXPECT_NEAR(p.ppm, kPpm, 1.0);
    EXPECT_LT(p.spread, 1.0);
    // Whole-second stamps scatter by up to a second about the line.
    EXPECT_GT(p.rms, 0.1);
    // Errors from rounding down, spread evenly over a second, have an rms of about 1 / sqrt(12) =
    // 0.29 s about their mean, which lies between the two limits.
    EXPECT_LT(p.rms, 0.5);
    expect_corrects(p, 0, 72, 0.3);
    // The fit's inputs: a row per recording.
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite", "SELECT count(*), sum(blocks), min(stamps) FROM clock_inputs"),
              (Rows{{"72", "4320", "1"}}));

    r = batch({"timing", tmp / "out"});
    EXPECT_EQ(r.status, 0);
    char drift[160];
    // Built from the stored piece, so the test pins the layout and the agreement with the database
    // rather than the fit's exact digits. The clock only gains, so its largest offset is the one
    // at the piece's end, about 12.2 s.
    std::snprintf(drift, sizeof drift, "  drift %+.3f ppm (spread %.3f ppm), largest offset %+.3f s, residual %.3f s rms\n",
                  p.ppm, p.spread, p.at(p.end), p.rms);
    EXPECT_EQ(r.out, "Station CLK: 2026-03-01T00:00:10 to 2026-03-03T23:09:50, 72 recordings, 1 piece\n" +
                         std::string(drift));
}

// The jump is a single second: at block 40 of hour 30 the true offset goes from 5.32 to 6.32 s and
// the stamps from 5 to 6 ahead. Plain drift makes the same step whenever it crosses a whole
// second, so only the stamps that follow tell the two apart.
TEST(ClockModel, JumpFoundWithItsBlockAndANewPieceFromThere) {
    e2e::TempDir tmp;
    campaign(tmp / "src", 0, 72, 30);
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<Piece> ps = pieces(tmp / "out", "CLK");
    ASSERT_EQ(ps.size(), 2u);
    EXPECT_EQ(ps[1].begins, "jump");
    EXPECT_EQ(ps[1].source, tmp / "src/CLK_30.rvd");
    EXPECT_EQ(ps[1].block, 40);
    EXPECT_EQ(ps[1].start, static_cast<double>(kMarch1 + 30 * 3600 + 400));
    // The counts add up to 73, not 72, because recording 30 is in both pieces: hours 0 to 30 make
    // 31, hours 30 to 71 make 42.
    EXPECT_EQ(ps[0].recordings, 31);
    EXPECT_EQ(ps[1].recordings, 42);
    for (const Piece& p : ps) EXPECT_NEAR(p.ppm, kPpm, 1.0) << p.begins;
    // Recording 30 starts before its jump, so its start is checked against the first piece. The
    // second piece is checked from hour 31, with the true offset a second higher.
    expect_corrects(ps[0], 0, 31, 0.3);
    expect_corrects(ps[1], 31, 72, 1.3);

    r = batch({"timing", tmp / "out"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(", 72 recordings, 2 pieces\n"), std::string::npos) << r.out;
    // The time is the jump's on the sample clock: 30 hours and 40 blocks of 10 s after kMarch1.
    // The size before it comes from the fit, so only its leading "+1." is checked below.
    EXPECT_NE(r.out.find(" s at 2026-03-02T06:06:40, block 40 of " + tmp / "src/CLK_30.rvd" + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  jump +1."), std::string::npos) << r.out;

    // The report counts the stations drifting faster than --max-drift, and the jumps.
    for (const auto& [max, drifting] : {std::pair<const char*, const char*>{"1", "1"}, {"50", "0"}}) {
        SCOPED_TRACE(max);
        r = batch({"report", tmp / "out", "--out", tmp / "r.html", "--max-drift", max});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string page = e2e::read_file(tmp / "r.html");
        // The rate of about 46.3 ppm lies between the two limits, so the count is 1 and then 0.
        // Both pieces drift, but the station counts once. The cell is marked bad only for a count
        // above zero; the jump row is the same for both limits.
        const std::string want = std::string("<tr><th class=\"text\">Stations with clocks drifting above ") +
                                 (max[0] == '1' ? "1.000" : "50.000") + " ppm</th><td" +
                                 (drifting[0] == '1' ? " class=\"bad\"" : "") + ">" + drifting + "</td></tr>\n" +
                                 "<tr><th class=\"text\">Clock jumps</th><td class=\"bad\">1</td></tr>\n";
        EXPECT_NE(page.find(want), std::string::npos) << want;
    }
}

// Pieces begin where the offset changes by more than a second from one
// block to the next, even before the rate is known, and where a recording
// begins before the one before it ended; a step of one second alone does not.
TEST(ClockModel, PiecesBeginAtJumpsAndRestarts) {
    using campaign::ClockSegment;
    // A recording of 100 blocks of 10 s from `start`, its stamps `diff`
    // ahead, from block `from` on `later` ahead.
    auto rec = [](const std::string& name, double start, double diff, int64_t from = 100, double later = 0) {
        // The stamped blocks are 1 to 99, as block 0 has no stamp of its own. With from = 50 the
        // first segment holds blocks 1 to 49 and the second 50 to 99. Only the first segment
        // carries the recording's end, start + 1000, and the flag set to true.
        std::vector<ClockSegment> v = {{name, 1, from - 1, start + 10, 10, diff, true, start + 1000}};
        if (from < 100) v.push_back({name, from, 100 - from, start + 10 * static_cast<double>(from), 10, later, false, 0});
        return v;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<ClockSegment>> recs;
        std::vector<std::string> begins;
        int64_t block;  // of the second piece
    };
    // Recording a ends at 1000 s. One beginning at 500 s is a restart and opens its piece at block
    // 1, its first stamped block; one beginning at exactly 1000 s is not. The block given for a
    // case with a single piece is not checked.
    const Case cases[] = {
        {"a step of a second", {rec("a", 0, 0, 50, 1), rec("b", 3600, 1)}, {"first"}, 0},
        {"a jump of two seconds", {rec("a", 0, 0, 50, 2), rec("b", 3600, 2)}, {"first", "jump"}, 50},
        {"a recording that begins before the last ended", {rec("a", 0, 0), rec("b", 500, 0)}, {"first", "restart"}, 1},
        {"recordings one after the other", {rec("a", 0, 0), rec("b", 1000, 0)}, {"first"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ClockSegment> segs;
        for (const auto& r : c.recs) segs.insert(segs.end(), r.begin(), r.end());
        const campaign::StationClock got = campaign::fit_station("S", segs, static_cast<int64_t>(c.recs.size()), 0);
        std::vector<std::string> begins;
        for (const auto& p : got.pieces) begins.push_back(p.begins);
        EXPECT_EQ(begins, c.begins);
        // Keeps pieces[1] from being read when there is only one piece, whether expected or
        // because the fit failed to split.
        if (got.pieces.size() > 1) {
            EXPECT_EQ(got.pieces[1].block, c.block);
        }
        int64_t blocks = 0;
        for (const auto& p : got.pieces) blocks += p.blocks;
        // However the segments are split, the pieces together must hold each of the 99 stamped
        // blocks of both recordings once, with none lost or counted twice.
        EXPECT_EQ(blocks, 2 * 99);
    }
}

TEST(ClockModel, StationWithoutStampsHasNoModelAndSaysItOnce) {
    e2e::TempDir tmp;
    campaign(tmp / "src", 0, 3);
    junk(tmp / "src");
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(pieces(tmp / "out", "JNK").empty());
    // One row per station, including the one that could not be fitted: its number of recordings,
    // how many of them lack stamps, and the reason, empty for CLK.
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite", "SELECT * FROM clock_stations ORDER BY sta"),
              (Rows{{"CLK", "3", "0", ""}, {"JNK", "2", "2", "no recording whose block headers carry time stamps"}}));
    r = batch({"timing", tmp / "out"});
    EXPECT_EQ(r.status, 0);
    const std::string want = "Station JNK: 2 recordings, no clock model: no recording whose block headers carry time "
                             "stamps\n  no time stamps: " +
                             tmp / "src/JNK_0.rvd" + "\n  no time stamps: " + tmp / "src/JNK_1.rvd" + "\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    // Comparing everything from "Station JNK" to the end of the output shows that the reason is
    // given once for the station, not again for each recording, and that nothing follows it.
    EXPECT_EQ(r.out.substr(r.out.find("Station JNK")), want);

    // A recording forgotten leaves the model and its inputs.
    r = batch({"forget", tmp / "out", tmp / "src/JNK_0.rvd"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite", "SELECT recordings FROM clock_stations WHERE sta = 'JNK'"),
              (Rows{{"1"}}));
    // Three inputs of CLK and the one left of JNK: forget must remove the recording's own row as
    // well as lower the station's count.
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM clock_inputs"), (Rows{{"4"}}));
}

// ---- Corrected exports ----

// The stamps' true offset at sample-clock time t.
double truth(double t) { return 0.3 + kPpm * 1e-6 * (t - static_cast<double>(kMarch1)); }

using Tree = std::map<std::string, std::string>;  // path below the root -> bytes

Tree tree(const std::string& root) {
    // Comparing two of these maps compares file names and contents together, so a file added,
    // removed or altered shows up. Empty folders and file times do not count.
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) t[fs::relative(e.path(), root).string()] = e2e::read_file(e.path().string());
    return t;
}

// What ObsPy reads of every day file of `root` (tests/support/obspy_clock.py).
nlohmann::json obspy_read(const std::string& pythonpath, const std::string& root) {
    // Going through env sets PYTHONPATH for the child process alone and leaves the test's own
    // environment as it was.
    std::vector<std::string> argv = {"/usr/bin/env", "PYTHONPATH=" + pythonpath, "/usr/bin/python3",
                                     std::string(KELDRO_SOURCE_DIR) + "/tests/support/obspy_clock.py"};
    // The .json and .xml files that an export writes beside the waveforms are left out, as the
    // script is to read only waveform files.
    for (const auto& [rel, bytes] : tree(root))
        if (!rel.ends_with(".json") && !rel.ends_with(".xml")) argv.push_back(root + "/" + rel);
    e2e::RunOptions opt;
    opt.timeout_seconds = 300;
    const e2e::RunResult r = e2e::run(argv, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    // On failure an empty object comes back instead of an exception from parsing broken output.
    // Loops over it then run zero times, so callers also check that they saw records.
    return r.status == 0 ? nlohmann::json::parse(r.out) : nlohmann::json::object();
}

TEST(ClockExport, CorrectedSdsInATreeOfItsOwnReadByObspy) {
    KELDRO_NEED_OBSPY(pythonpath);
    e2e::TempDir tmp;
    campaign(tmp / "src", 0, 72);
    junk(tmp / "src");
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = batch({"export-sds", tmp / "out", tmp / "raw", "--network", "XX"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Kept to show, after the corrected export and again after the refused ones, that the raw tree
    // has not changed by a byte.
    const Tree raw = tree(tmp / "raw");

    e2e::write_file(tmp / "st.csv",
                    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n"
                    "XX,CLK,,SHZ,2026-01-01,,45.5,7.25,300,0,0,0,1,1,L4C,z\n"
                    "XX,JNK,,SHZ,2026-01-01,,45.5,7.5,300,0,0,0,1,1,L4C,z\n");
    r = batch({"export-sds", tmp / "out", tmp / "q", "--network", "XX", "--correct-time", "--stations", tmp / "st.csv"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(tmp / "q/stations.xml\n"), std::string::npos) << r.out;
    // The whole of stderr is compared: one warning for the station, though it has two recordings,
    // and the export still succeeds with its data uncorrected.
    EXPECT_EQ(r.err, "keldro-batch: warning: station JNK has no clock model (no recording whose block headers carry "
                     "time stamps): its data are not corrected\n");
    EXPECT_EQ(tree(tmp / "raw"), raw);
    // Raw and corrected data never share a tree.
    r = batch({"export-sds", tmp / "out", tmp / "raw", "--network", "XX", "--correct-time"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("holds raw data: a corrected export goes into another SDSROOT"), std::string::npos) << r.err;
    r = batch({"export-sds", tmp / "out", tmp / "q", "--network", "XX"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(tree(tmp / "raw"), raw);
    // The CSS side keeps the sample clock.
    EXPECT_EQ(e2e::query(tmp / "out/keldro.sqlite", "SELECT min(time) FROM wfdisc WHERE sta = 'CLK'"),
              (Rows{{std::to_string(kMarch1) + ".0"}}));

    // What was applied, per recording.
    const Rows applied = e2e::query(tmp / "out/keldro.sqlite",
                                    "SELECT r.source, e.corrected, e.correction FROM sds_exports e"
                                    " JOIN recordings r ON r.id = e.recording WHERE e.sdsroot LIKE '%/q'");
    // 72 recordings of CLK and 2 of JNK. `corrected` is 1 for JNK too, as it tells how the export
    // was run; what was applied is in `correction`, an empty list there.
    ASSERT_EQ(applied.size(), 74u);
    for (const auto& row : applied) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(row[1], "1");
        const nlohmann::json a = nlohmann::json::parse(row[2]);
        if (row[0].find("JNK") != std::string::npos) {
            EXPECT_TRUE(a.empty());
            continue;
        }
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0]["sta"], "CLK");
        EXPECT_EQ(a[0]["piece"], 0);
        EXPECT_NEAR(a[0]["ppm"].get<double>(), kPpm, 1.0);
        // The offset stored with an applied piece holds at the `start` stored beside it, so the
        // truth is taken at that time.
        EXPECT_NEAR(a[0]["offset"].get<double>(), truth(a[0]["start"].get<double>()), 1.0);
    }

    // The tree's StationXML: a comment on the channel epoch whose data were
    // corrected, with their span and largest correction, none on the other.
    const e2e::RunResult lint =
        e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, tmp / "q/stations.xml"});
    EXPECT_EQ(lint.status, 0) << lint.err;
    const e2e::RunResult inv = e2e::run({"/usr/bin/env", "PYTHONPATH=" + pythonpath, "/usr/bin/python3",
                                         std::string(KELDRO_SOURCE_DIR) + "/tests/support/obspy_clock.py",
                                         "--inventory", tmp / "q/stations.xml"});
    ASSERT_EQ(inv.status, 0) << inv.err;
    const nlohmann::json comments = nlohmann::json::parse(inv.out);
    EXPECT_TRUE(comments["XX.JNK..SHZ"].empty());
    ASSERT_EQ(comments["XX.CLK..SHZ"].size(), 1u);
    const nlohmann::json& comment = comments["XX.CLK..SHZ"][0];
    // The comment must give the largest correction over the station's recordings. It is collected
    // from the database and printed with the same three decimals, so the texts can be compared
    // exactly.
    double largest = 0;
    for (const auto& row : applied)
        for (const auto& a : nlohmann::json::parse(row[2])) largest = std::max(largest, a["largest"].get<double>());
    char text[160];
    std::snprintf(text, sizeof text,
                  "Times corrected by the clock model of the recorder's time stamps; largest correction %.3f s",
                  largest);
    EXPECT_EQ(comment["value"], text);
    // Here the span runs to the end of the data, 600 s into the last recording, where the truth is
    // 0.3 + 256200 / 21600 = 12.161 s. The fitted piece ended at that recording's last stamp, 590
    // s in.
    EXPECT_NEAR(largest, truth(static_cast<double>(kMarch1 + 71 * 3600 + 600)), 1.0);
    EXPECT_EQ(comment["begin"], static_cast<double>(kMarch1));
    EXPECT_EQ(comment["end"], static_cast<double>(kMarch1 + 71 * 3600 + 600));

    const nlohmann::json got = obspy_read(pythonpath, tmp / "q");
    int clk_records = 0;
    for (const auto& [path, f] : got.items()) {
        SCOPED_TRACE(path);
        const bool clk = path.find("/CLK/") != std::string::npos;
        for (const auto& tr : f["traces"]) {
            EXPECT_EQ(tr["quality"], clk ? "Q" : "D");
            if (!clk) continue;
            // A trace starts a recording, or the day: at the recording's
            // true start within the stamps' resolution.
            const double s = tr["start"].get<double>();
            // Corrections stay near 12 s at most, far below half an hour, so rounding to the
            // nearest hour finds the recording a trace belongs to.
            const double hour = static_cast<double>(kMarch1) + 3600 * std::round((s - static_cast<double>(kMarch1)) / 3600);
            // Skips only traces starting at midnight or within a second after it, where the day
            // file may have set the start. Hour 0, 0.3 s ahead, is skipped; hour 24 starts about
            // 4.3 s after midnight and is checked.
            if (std::fmod(hour - static_cast<double>(kMarch1), 86400) != 0 || s - hour > 1) {
                EXPECT_LT(std::fabs(s - hour - truth(hour)), 1.0) << tr["id"];
            }
        }
        for (const auto& rec : f["records"]) {
            if (!clk) {
                EXPECT_EQ(rec["activity"], 0);
                EXPECT_EQ(rec["io"], 0);
                EXPECT_EQ(rec["dq"], 0);
                EXPECT_EQ(rec["correction"], 0);
                EXPECT_EQ(rec["timing_quality"], 0);
                continue;
            }
            ++clk_records;
            EXPECT_EQ(rec["activity"], 2);  // time correction applied
            EXPECT_EQ(rec["io"], 32);       // clock locked
            EXPECT_EQ(rec["dq"], 0);
            EXPECT_EQ(rec["timing_quality"], 100);
            // The field holds the correction in units of 100 us.
            const double correction = rec["correction"].get<double>() / 1e4;
            // The record's start is already corrected. Taking the correction off gives the
            // sample-clock time that truth expects: a field of 121610 means 12.161 s.
            EXPECT_LT(std::fabs(correction - truth(rec["start"].get<double>() - correction)), 1.0);
        }
        const nlohmann::json& fl = f["flags"];
        EXPECT_EQ(fl["applied"], clk ? fl["records"] : nlohmann::json(0));
        EXPECT_EQ(fl["locked"], clk ? fl["records"] : nlohmann::json(0));
        EXPECT_EQ(fl["suspect"], 0);
    }
    // Without this the checks above would pass on an empty result.
    EXPECT_GT(clk_records, 100);

    // A cut by the same code: the window is chosen on the sample clock, its
    // records carry the corrected times.
    const double t0 = static_cast<double>(kMarch1 + 36 * 3600 + 120);
    // The requested start is t0, and the true offset there is 0.3 + 129720 / 21600 = 6.306 s. The
    // first sample must therefore be written at about 12:02:06.3, although the window was asked
    // for from 12:02:00.
    r = batch({"cut", tmp / "out", "--out", tmp / "cut", "--start", "2026-03-02T12:02:00", "--end",
               "2026-03-02T12:05:00", "--sta", "CLK", "--format", "mseed", "--network", "XX", "--correct-time"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const nlohmann::json cut = nlohmann::json::parse(e2e::read_file(tmp / "cut/window.clock.json"));
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0]["piece"], 0);
    EXPECT_EQ(cut[0]["start"], t0);
    EXPECT_LT(std::fabs(cut[0]["offset"].get<double>() - truth(t0)), 1.0);
    const nlohmann::json window = obspy_read(pythonpath, tmp / "cut");
    const nlohmann::json& w = window[tmp / "cut/window.mseed"];
    ASSERT_EQ(w["traces"].size(), 1u);
    EXPECT_EQ(w["traces"][0]["quality"], "Q");
    EXPECT_LT(std::fabs(w["traces"][0]["start"].get<double>() - t0 - truth(t0)), 1.0);
    EXPECT_EQ(w["flags"]["applied"], w["flags"]["records"]);
    EXPECT_EQ(w["flags"]["locked"], w["flags"]["records"]);
    r = batch({"cut", tmp / "out", "--out", tmp / "cut2", "--start", "2026-03-02T12:02:00", "--end",
               "2026-03-02T12:05:00", "--correct-time"});
    // The same cut without --format mseed is refused with a message, rather than written without
    // the correction.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "keldro-batch: --correct-time writes miniSEED: --format mseed\n");
}

// A jump within one recording, gone at the next: the records whose stamps
// lie off the model by more than a second are questionable, and only those.
TEST(ClockExport, RecordsAfterAJumpTheModelDoesNotAbsorbAreQuestionable) {
    KELDRO_NEED_OBSPY(pythonpath);
    e2e::TempDir tmp;
    // Hour 30 runs a second further ahead from block 40 to its end, and hour 31 is back on the old
    // line, so no recording after it supports a new piece.
    campaign(tmp / "src", 0, 72, 30, false);
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = batch({"export-sds", tmp / "out", tmp / "q", "--network", "XX", "--correct-time"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The stretch off the model in sample-clock time: blocks 40 to 59, 20 blocks of 10 s, hence
    // 200 s.
    const double jump = static_cast<double>(kMarch1 + 30 * 3600 + 400), end = jump + 200;
    int questionable = 0;
    const nlohmann::json got = obspy_read(pythonpath, tmp / "q");
    for (const auto& [path, f] : got.items())
        for (const auto& rec : f["records"]) {
            const double c = rec["correction"].get<double>() / 1e4;
            // Record times are corrected ones; the correction is taken off to compare them with
            // jump and end on the sample clock.
            const double s = rec["start"].get<double>() - c, e = rec["end"].get<double>() - c;
            const bool off = rec["dq"] == 128;
            questionable += off;
            // Checked in both directions: a record is flagged exactly when it overlaps the
            // stretch, even if only part of it does. One that ends at the jump or starts at the
            // end is not.
            EXPECT_EQ(off, s < end && e > jump) << path << " " << rec.dump();
            EXPECT_EQ(rec["timing_quality"].get<int>() < 100, off) << rec.dump();
            // The clock still counts as locked in the flagged records; the doubt shows only in the
            // data quality flag and the lower timing quality.
            EXPECT_EQ(rec["io"], 32);
        }
    EXPECT_GT(questionable, 0);
}

}  // namespace
