// keldro-batch cut over a small campaign: windows joined across recordings
// and split at gaps in every format, the SAC header words against values
// computed here (and as ObsPy reads them), CSV and QuakeML catalogues giving
// the same folders, a stopped run re-run, and the bad input refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <GeographicLib/Geodesic.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "campaign/outputs/sac.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "support/mseed_read.h"
#include "support/obspy.h"
#include "support/recordings.h"
#include "wfdisc_read/wfdisc_read.h"

namespace {

namespace fs = std::filesystem;

// two_stations() writes a row for each of these, and the window tests expect a segment of each.
// Nothing may rely on this order in results: segments() sorts by name, so BHZ comes first there.
const std::vector<std::string> kChans = {"SHZ", "SHN", "SHE", "BHZ"};
// Epoch seconds of midnight on day 60 of 2026 (31 + 28 + 1), the day on which the recordings of
// kRecs start. Expected segment starts are written as offsets from it.
constexpr double kMar1 = 1772323200.0;  // 2026-03-01T00:00:00Z

// Ground at 300 m; SHZ and BHZ 100 m down a borehole.
const char kStations[] =
    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n"
    "XX,KTV,00,SHZ,2026-01-01,,45.5,7.25,300,100,0,0,0.35,1,L4C,z\n"
    "XX,KTV,00,SHN,2026-01-01,,45.5,7.25,300,0,0,90,0.25,2,L4C,n\n"
    "XX,KTV,00,SHE,2026-01-01,,45.5,7.25,300,2.5,90,90,1.5,1,L4C,e\n"
    "XX,KTV,00,BHZ,2026-01-01,,45.5,7.25,300,100,0,0,2,1,L4C,b\n";

// The recordings of the campaign: each 60 s (6000 samples a channel) of
// station KTV on March 1st. a and b follow each other, c comes after a gap
// of a minute, e overlaps d by 20 s.
struct Rec {
    // Names the source file, and the converted files after it: c.rvd gives c.SHN in the root of
    // the campaign.
    const char* stem;
    // The start, counted from midnight.
    int minute, second;
};
// In minutes and seconds after midnight the data cover 0:00 to 2:00 without a break (a, b), 3:00
// to 4:00 (c) and 5:00 to 6:40 (d, e). The tests below derive their sample indices and the
// campaign's end from these times.
const Rec kRecs[] = {{"a", 0, 0}, {"b", 1, 0}, {"c", 3, 0}, {"d", 5, 0}, {"e", 5, 40}};

// Signed counts of samples [first, first + n) of a recording's channel.
std::vector<int32_t> counts(const std::string& chan, int64_t first, int64_t n) {
    // The description serves to look up the channel's number. Its start time does not enter the
    // values, so the same index gives the same counts in each of the recordings a to e.
    const ruvagen::RecordingDesc d = e2e::sds_recording("KTV", 1, 0, 0, 0, 30);
    // Stays -1 when no entry of the walk order carries the name, which the check after the loop
    // reports.
    int number = -1;
    for (const ruvagen::WalkEntry& w : ruvagen::walk_order(d))
        if (ruvagen::channel_name(d, w.chan) == chan) number = w.chan;
    EXPECT_GE(number, 0) << chan;
    std::vector<int32_t> v;
    // The index counts from the start of the recording at 100 samples a second. Recorded words are
    // unsigned, and subtracting 32767 makes them signed counts: word 0 becomes -32767 and word
    // 32767 becomes 0.
    for (int64_t i = first; i < first + n; ++i)
        v.push_back(static_cast<int32_t>(ruvagen::sample_value(ruvagen::Wave::ramp, number, i)) - 32767);
    return v;
}

// Takes `a` by value, so appending changes a copy and the caller's vector stays as it was.
std::vector<int32_t> joined(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A converted campaign with its station table, in OUTROOT dir/out.
class Cut : public ::testing::Test {
protected:
    // Runs once before the first test of the fixture, and its campaign is shared by the tests that
    // follow. They must leave it unchanged: a test that needs a damaged campaign copies it into
    // its own tmp_ first.
    static void SetUpTestSuite() {
        dir_ = new e2e::TempDir;
        fs::create_directories(*dir_ / "src");
        for (const Rec& r : kRecs) {
            ruvagen::RecordingDesc d = e2e::sds_recording("KTV", 1, 0, r.minute, r.second, 30);
            // counts() computes its values from the ramp wave, so the recordings must hold the
            // same wave or no comparison of samples would match.
            d.wave = ruvagen::Wave::ramp;
            ASSERT_EQ(ruvagen::write_file(d, *dir_ / ("src/" + std::string(r.stem) + ".rvd")), 0);
        }
        e2e::write_file(*dir_ / "st.csv", std::string(kStations));
        // The station table goes in here, at conversion. The SAC tests later find its coordinates,
        // orientations and calibrations in the header words without passing a table to cut.
        const e2e::RunResult c = e2e::run({KELDRO_BATCH_EXE, "convert", *dir_ / "src", "--out", *dir_ / "out",
                                           "--stations", *dir_ / "st.csv", "--progress", "lines"});
        ASSERT_EQ(c.status, 0) << c.out << c.err;
    }
    // The suite owns dir_ through a plain pointer, so it has to be deleted here. root()
    // dereferences it and may be called only between set-up and this point.
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string root() { return *dir_ / "out"; }

    // Puts the program, the subcommand and the shared campaign in front of the caller's arguments.
    // A test on another campaign has to build the whole command itself.
    e2e::RunResult cut(std::vector<std::string> args) {
        args.insert(args.begin(), {KELDRO_BATCH_EXE, "cut", root()});
        return e2e::run(args);
    }

    // A new one for each test, because GoogleTest makes a new fixture object each time. Output
    // folders with the same name in two tests therefore do not meet, unlike anything put below the
    // static dir_.
    e2e::TempDir tmp_;
    static e2e::TempDir* dir_;
};
e2e::TempDir* Cut::dir_ = nullptr;

// A SAC file as its words: the 70 floats, 40 integers and the strings of
// the header, then the samples.
struct Sac {
    // Words 0 to 69, at bytes 0 to 279 of the file. A float word's number is its index here.
    float f[70];
    // Words 70 to 109, at bytes 280 to 439. num() takes the file's word number and subtracts 70,
    // so npts, word 79, is i[9].
    int32_t i[40];
    std::string k;  // the 192 header characters from word 110 on
    std::vector<float> data;

    // Four characters a word, counted from word 110: word 112 starts at character 8. Most strings
    // take two words, the event name four, hence the width. The blanks that pad a value are kept.
    std::string str(int word, size_t width = 8) const { return k.substr(4 * (word - 110), width); }
    int32_t num(int word) const { return i[word - 70]; }
};

Sac read_sac(const std::string& path) {
    const std::string bytes = e2e::read_file(path);
    Sac s;
    // An EXPECT lets the function go on, so the return below it is what keeps the copies within
    // the bytes of a short file.
    EXPECT_GE(bytes.size(), 632u) << path;
    if (bytes.size() < 632) return s;
    std::memcpy(s.f, bytes.data(), 280);  // the tests run on little-endian machines
    std::memcpy(s.i, bytes.data() + 280, 160);
    s.k = bytes.substr(440, 192);
    // The header is 158 words of 4 bytes, 632 in all; what follows it is samples. Their number
    // comes from the file's size, so that the check below can hold the header's npts against it.
    s.data.resize((bytes.size() - 632) / 4);
    std::memcpy(s.data.data(), bytes.data() + 632, s.data.size() * 4);
    EXPECT_EQ(static_cast<int64_t>(s.data.size()), s.num(79)) << path << ": npts";
    return s;
}

// A segment of a window as a reader sees it.
struct Seg {
    std::string chan;
    // Epoch seconds of the first sample, whichever way the format states its time.
    double start = 0;
    std::vector<int32_t> samples;
};

// The segments of a window folder in `format`, by channel and time.
std::vector<Seg> segments(const std::string& folder, const std::string& format) {
    // Each branch brings its format to the same three fields, so one set of expected values serves
    // css, mseed and sac. Checks that belong to one format, such as the data type or the network
    // and station codes, are made on the way.
    std::vector<Seg> out;
    if (format == "css") {
        const css::Wfdisc wf = css::read_wfdisc(folder + "/window.wfdisc");
        EXPECT_TRUE(wf.messages.empty());
        for (const css::WfdiscLine& l : wf.lines) {
            EXPECT_EQ(l.datatype, "i4");
            css::SampleReader r(l);
            Seg s{l.chan, l.time, std::vector<int32_t>(static_cast<size_t>(l.nsamp))};
            // Asks for as many samples as the wfdisc line announces; a smaller result means that
            // the sample file ends early.
            EXPECT_EQ(r.read_int(s.samples.data(), s.samples.size()), s.samples.size());
            out.push_back(s);
        }
    } else if (format == "mseed") {
        // The trace's start is in microseconds, hence the division by a million.
        for (const e2e::Trace& t : e2e::traces_of(folder + "/window.mseed")) {
            EXPECT_EQ(t.net + "." + t.sta + "." + t.loc, "XX.KTV.00");
            out.push_back(Seg{t.chan, static_cast<double>(t.start) / 1e6, t.samples});
        }
    } else {
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().extension() != ".sac") continue;  // its pole-zero file beside it
            const Sac s = read_sac(e.path().string());
            // Rebuilds the reference time from day of the year, hour, minute, second and
            // millisecond. The year word is not used: day 60 is March 1st in 2026, so this holds
            // for windows of that year.
            const double ref = kMar1 + (s.num(71) - 60) * 86400.0 + s.num(72) * 3600.0 + s.num(73) * 60.0 +
                               s.num(74) + s.num(75) / 1000.0;
            // The first sample lies at the reference time plus word 5, the begin offset, which is
            // negative when the reference is an event's origin inside the window. The channel name
            // is padded to 8 bytes, so its three letters are cut out.
            Seg g{s.str(150).substr(0, 3), ref + s.f[5], {}};
            // Counts of 16-bit size are far below 2^24, up to which a float holds each integer
            // exactly, so the cast back loses nothing.
            for (float x : s.data) g.samples.push_back(static_cast<int32_t>(x));
            out.push_back(g);
        }
    }
    // A directory is listed in no particular order. The test finds the expected segment by
    // position, so the order must be by channel and then by time.
    std::sort(out.begin(), out.end(), [](const Seg& a, const Seg& b) {
        return a.chan != b.chan ? a.chan < b.chan : a.start < b.start;
    });
    return out;
}

// The expected samples follow from the recordings' starts at 100 samples a second, and each window
// is cut in the three formats to show that they agree on them.
TEST_F(Cut, WindowsJoinRecordingsSplitAtGapsAndLeaveOverlapsOut) {
    // Windows: across a and b into the gap and c; from d into its overlap
    // with e, whose samples go on where d's end.
    const struct {
        const char* start;
        const char* end;
        std::vector<double> starts;  // of each channel's segments
        // Gives the samples of each segment of a channel, in the order of `starts`.
        std::function<std::vector<std::vector<int32_t>>(const std::string&)> want;
    } cases[] = {
        {"2026-03-01T00:00:50", "2026-03-01T00:03:10", {kMar1 + 50, kMar1 + 180},
         [](const std::string& ch) {
             // From 0:50 a gives samples 5000 to 5999 and b its whole 6000, joined because b
             // starts where a ends. c starts at 3:00, so up to 3:10 it gives 0 to 999: the sample
             // at the end time itself is not in the window.
             return std::vector<std::vector<int32_t>>{joined(counts(ch, 5000, 1000), counts(ch, 0, 6000)),
                                                     counts(ch, 0, 1000)};
         }},
        {"2026-03-01T00:05:30", "2026-03-01T00:06:10.005", {kMar1 + 330},
         [](const std::string& ch) {
             // d gives samples 3000 to 5999, up to 6:00. e started at 5:40, so its sample at 6:00
             // is number 2000, and its first 20 seconds are left out. The end at 6:10.005 lies
             // past the sample at 6:10.00, number 3000, which makes 1001 samples.
             return std::vector<std::vector<int32_t>>{joined(counts(ch, 3000, 3000), counts(ch, 2000, 1001))};
         }},
    };
    for (const auto& c : cases) {
        for (const std::string format : {"css", "mseed", "sac"}) {
            SCOPED_TRACE(std::string(c.start) + " " + format);
            const std::string out = tmp_ / (format + c.start);
            const e2e::RunResult r = cut({"--start", c.start, "--end", c.end, "--format", format, "--out", out});
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Summary: 1 windows written, 0 already there, 0 without data, 0 failed\n"),
                      std::string::npos)
                << r.out;
            const std::vector<Seg> segs = segments(out, format);
            // Four channels with two segments each make 8 in the first case, and 4 in the second.
            // It must hold before the loop, which indexes the expected segments by position.
            ASSERT_EQ(segs.size(), kChans.size() * c.starts.size());
            for (size_t k = 0; k < segs.size(); ++k) {
                const Seg& s = segs[k];
                // The sort keeps a channel's segments together in time order, so with two starts
                // the even positions are first segments and the odd ones second.
                const size_t n = k % c.starts.size();
                SCOPED_TRACE(s.chan + " segment " + std::to_string(n));
                // The tolerance is a hundredth of the sample spacing of 0.01 s. It takes up
                // rounding in the stored times but would show a shift of one sample.
                EXPECT_NEAR(s.start, c.starts[n], 1e-4);
                // Compared as a truth value, so that a failure prints the number of samples and
                // not thousands of them.
                EXPECT_TRUE(s.samples == c.want(s.chan)[n]) << s.samples.size() << " samples";
            }
        }
    }
}

// Where point 2 lies from point 1 as SAC reckons it, from the spherical
// formulas: the geocentric latitudes of SAC's spheroid of 1968 (flattening
// 0.00335293), the haversine arc and the azimuths of spherical
// trigonometry, in degrees.
struct SacGeometry {
    double gcarc, az, baz;
};
SacGeometry sac_geometry(double lat1, double lon1, double lat2, double lon2) {
    // k is (1 - f) squared, the factor between the tangents of geographic and geocentric latitude.
    // Latitude 45 becomes about 44.808 degrees. r turns degrees into radians.
    const double k = (1 - 0.00335293) * (1 - 0.00335293), r = M_PI / 180;
    const double p1 = std::atan(k * std::tan(lat1 * r)), p2 = std::atan(k * std::tan(lat2 * r));
    const double dl = (lon2 - lon1) * r;
    const double h = std::pow(std::sin((p2 - p1) / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    // The azimuth from a point at latitude a towards one at latitude b, with d the longitude of
    // the second less that of the first. atan2 gives -180 to 180 degrees, so a negative value is
    // raised by 360.
    auto az = [&](double a, double b, double d) {
        const double v = std::atan2(std::sin(d) * std::cos(b), std::cos(a) * std::sin(b) - std::sin(a) * std::cos(b) * std::cos(d)) / r;
        return v < 0 ? v + 360 : v;
    };
    // The back azimuth is the same formula from the other end: the points change places and the
    // longitude difference its sign.
    return {2 * std::asin(std::sqrt(h)) / r, az(p1, p2, dl), az(p2, p1, -dl)};
}

// The length of the meridian of SAC's spheroid (equatorial radius 6378.160
// km) from the equator to latitude `lat`, by Simpson's rule, in km.
double meridian_km(double lat) {
    const double a = 6378.160, f = 0.00335293, e2 = f * (2 - f);
    // Simpson's rule needs an even number of steps.
    const int n = 2000;
    const double h = lat * M_PI / 180 / n;
    double sum = 0;
    for (int i = 0; i <= n; ++i) {
        // The radius of curvature along the meridian at latitude i * h; multiplied by a step of
        // latitude in radians it gives a length in km.
        const double m = a * (1 - e2) / std::pow(1 - e2 * std::pow(std::sin(i * h), 2), 1.5);
        // Weights 1, 4, 2, 4, ..., 2, 4, 1: the two ends count once, odd points four times and the
        // other even points twice.
        sum += m * (i == 0 || i == n ? 1 : i % 2 ? 4 : 2);
    }
    return sum * h / 3;
}

// The distance, azimuths and arc are those SAC computes from the
// coordinates, so that a file whose header SAC fills again keeps it.
TEST(Sac, DistancesAreThoseSacComputesFromTheCoordinates) {
    // Event first, then station. Among them are two points on one meridian, a pair on either side
    // of the 180 degree meridian, and one that is nearly antipodal, where small differences in the
    // formulas show most.
    const struct {
        double evla, evlo, stla, stlo;
    } pairs[] = {
        {44, 8.5, 45.5, 7.25}, {45, 10, -7.5, 10}, {35.7, 139.7, -33.9, 18.4}, {-20, -70, 60, 170},
        {70, -150, 65, 30},    {0, 0, 0, 90},      {10, 179.5, -5, -179},      {0.5, 0, -0.4, 179.2},
    };
    const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();
    double largest_difference = 0;
    for (const auto& p : pairs) {
        SCOPED_TRACE(std::to_string(p.evla) + "," + std::to_string(p.evlo) + " to " + std::to_string(p.stla) + "," +
                     std::to_string(p.stlo));
        const sac::Distances d = sac::distances(p.evla, p.evlo, p.stla, p.stlo);
        const SacGeometry want = sac_geometry(p.evla, p.evlo, p.stla, p.stlo);
        EXPECT_NEAR(d.gcarc, want.gcarc, 1e-9);
        // Azimuths from 0 up to 360 degrees; due north is 0.
        EXPECT_NEAR(std::remainder(d.az - want.az, 360), 0, 1e-8);
        // The remainder brings a difference into -180 to 180, so 359.999999999 against 0 counts as
        // a tiny error and not as 360. The second pair needs this: its event is due north of the
        // station.
        EXPECT_NEAR(std::remainder(d.baz - want.baz, 360), 0, 1e-8);
        EXPECT_TRUE(d.az >= 0 && d.az < 360 && d.baz >= 0 && d.baz < 360) << d.az << " " << d.baz;
        double s12, azi1, azi2;
        // Returns the arc in degrees, while the distance and azimuths come back through the
        // arguments. The arc alone is used.
        const double a12 = wgs84.Inverse(p.evla, p.evlo, p.stla, p.stlo, s12, azi1, azi2);
        largest_difference = std::max(largest_difference, std::fabs(d.gcarc - a12));
    }
    // The arc of the auxiliary sphere on WGS84 is another angle, by up to
    // a tenth of a degree and more.
    EXPECT_GT(largest_difference, 0.1);
    // The distance on SAC's spheroid: a quarter of its equator, and its
    // meridian from 45 degrees south to 30 north.
    EXPECT_NEAR(sac::distances(0, 0, 0, 90).dist, 6378.160 * M_PI / 2, 1e-6);
    // Both points are on longitude 20, on opposite sides of the equator, so the path follows the
    // meridian and its length is the sum of the two parts from the equator. The tolerance of 1e-6
    // km is a millimetre.
    EXPECT_NEAR(sac::distances(-45, 20, 30, 20).dist, meridian_km(45) + meridian_km(30), 1e-6);
}

// What the header words of an event's SAC files must hold.
struct WantSac {
    // Floats, as the header words are. The initialiser below fills them by position, so a field
    // added or moved here must be moved there too.
    float stla, stlo, stel, stdp, cmpaz, cmpinc, scale, evla, evlo, evdp, mag, dist, az, baz, gcarc;
};

// Goes from the station table and an event row to the words of the written files, channel by
// channel, then has ObsPy read one of the files as an independent reader.
TEST_F(Cut, SacHeadersHoldTheStationEventAndGeometry) {
    // The id holds a blank and a slash, both of which become underscores in the folder name
    // ev_1_a. The event's name in the header is just the part after the slash.
    e2e::write_file(tmp_ / "ev.csv", "id,time,lat,lon,depth,mag\nev 1/a,2026-03-01T00:00:55.5,44,8.5,12.5,4.2\n");
    const e2e::RunResult r = cut({"--events", tmp_ / "ev.csv", "--before", "10", "--after", "20", "--format", "sac",
                                  "--out", tmp_ / "ev"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The distance, azimuths and arc as SAC computes them: the back
    // azimuth as the azimuth at the station towards the event.
    const sac::Distances geo = sac::distances(44, 8.5, 45.5, 7.25);
    const double s12 = geo.dist * 1000, azi1 = geo.az, back = geo.baz, a12 = geo.gcarc;
    const std::map<std::string, std::array<float, 4>> chans = {  // edepth, hang, vang, calib
        {"SHZ", {100, 0, 0, 0.35f}}, {"SHN", {0, 0, 90, 0.25f}}, {"SHE", {2.5f, 90, 90, 1.5f}}, {"BHZ", {100, 0, 0, 2}}};
    for (const auto& [chan, v] : chans) {
        SCOPED_TRACE(chan);
        const Sac s = read_sac(tmp_ / ("ev/ev_1_a/XX.KTV.00." + chan + ".sac"));
        // The four values of a channel are its depth below the surface, azimuth, inclination and
        // calibration, in the order of the map above.
        const WantSac want{45.5f, 7.25f, 300, v[0], v[1], v[2], v[3], 44, 8.5f, 12.5f, 4.2f,
                           static_cast<float>(s12 / 1000), static_cast<float>(azi1),
                           static_cast<float>(back), static_cast<float>(a12)};
        // The window runs from 10 s before the origin to 20 s after it. Times count from the
        // origin, so word 5 is -10, word 7 is 0, and word 6 is the last of 3000 samples: -10 +
        // 2999 * 0.01 = 19.99.
        const struct {
            int word;
            float want;
        } floats[] = {{0, 0.01f},          {5, -10.0f},        {6, 19.99f},      {7, 0},             {3, want.scale},
                      {31, want.stla},     {32, want.stlo},    {33, want.stel},  {34, want.stdp},    {57, want.cmpaz},
                      {58, want.cmpinc},   {35, want.evla},    {36, want.evlo},  {38, want.evdp},    {39, want.mag},
                      {50, want.dist},     {51, want.az},      {52, want.baz},   {53, want.gcarc}};
        for (const auto& f : floats) EXPECT_FLOAT_EQ(s.f[f.word], f.want) << "word " << f.word;
        // Reference time: the origin, 2026-03-01 (day 60) 00:00:55.500.
        const std::vector<int32_t> ints = {2026, 60, 0, 0, 55, 500, 6};
        for (size_t k = 0; k < ints.size(); ++k) EXPECT_EQ(s.num(70 + static_cast<int>(k)), ints[k]) << "word " << 70 + k;
        EXPECT_EQ(s.num(79), 3000);  // npts
        EXPECT_EQ(s.num(85), 1);     // iftype ITIME
        EXPECT_EQ(s.num(87), 11);    // iztype IO
        EXPECT_EQ(s.num(105), 1);    // leven
        EXPECT_EQ(s.str(110), "KTV     ");
        EXPECT_EQ(s.str(112, 16), "a               ");  // the id's last part
        EXPECT_EQ(s.str(116), "00      ");
        EXPECT_EQ(s.str(150), chan + "     ");
        EXPECT_EQ(s.str(152), "XX      ");
        std::vector<float> samples;
        // The window starts at 0:45.5, sample 4550 of a, which leaves 1450 samples there. The
        // other 1550 of the 3000 come from the start of b.
        for (int32_t c : joined(counts(chan, 4550, 1450), counts(chan, 0, 1550))) samples.push_back(static_cast<float>(c));
        EXPECT_TRUE(s.data == samples);
        EXPECT_FLOAT_EQ(s.f[1], *std::min_element(samples.begin(), samples.end()));  // depmin
        EXPECT_FLOAT_EQ(s.f[2], *std::max_element(samples.begin(), samples.end()));  // depmax
    }

    // The macro brings in the name pythonpath used below. The checks above stand before it because
    // they need no ObsPy.
    KELDRO_NEED_OBSPY(pythonpath);
    const e2e::RunResult py = e2e::run({"/usr/bin/env", "PYTHONPATH=" + pythonpath, "/usr/bin/python3",
                                        std::string(KELDRO_SOURCE_DIR) + "/tests/support/obspy_sac.py",
                                        tmp_ / "ev/ev_1_a/XX.KTV.00.SHE.sac"});
    ASSERT_EQ(py.status, 0) << py.err;
    char want[512];
    // The computed values go through float first, as the header stores them in single precision.
    // Printing the doubles directly could differ in the last of the six digits.
    std::snprintf(want, sizeof want,
                  "XX.KTV.00.SHE 2026-03-01T00:00:45.500000Z 3000 100 stla 45.5 stlo 7.25 stel 300 stdp 2.5 "
                  "cmpaz 90 cmpinc 90 scale 1.5 evla 44 evlo 8.5 evdp 12.5 mag 4.2 o 0 dist %.6g az %.6g baz %.6g "
                  "gcarc %.6g kevnm a\n",
                  static_cast<double>(static_cast<float>(s12 / 1000)), static_cast<double>(static_cast<float>(azi1)),
                  static_cast<double>(static_cast<float>(back)),
                  static_cast<double>(static_cast<float>(a12)));
    EXPECT_EQ(py.out, want);
}

// Unlike the other catalogues here it is separated by semicolons, has its own spelling of the
// column names, and gives its last time in epoch seconds: 1772323390 is 00:03:10. That event has
// no coordinates, depth or magnitude.
const char kCsvEvents[] =
    "Time;ID;Latitude;Longitude;Dep;Mag\n"
    "2026-03-01T00:00:55.5;smi:local/1;44;8.5;12.5;4.2\n"
    "2026-03-05T00:00:00;smi:local/far;10;10;5;3\n"
    "1772323390;smi:local/3;;;;\n";

// The same catalogue in QuakeML: the preferred origin and magnitude are the
// second ones; depths in metres.
const char kQuakeml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<q:quakeml xmlns:q="http://quakeml.org/xmlns/quakeml/1.2" xmlns="http://quakeml.org/xmlns/bed/1.2">
  <eventParameters publicID="smi:local/cat">
    <event publicID="smi:local/1">
      <preferredOriginID>smi:local/o1b</preferredOriginID>
      <preferredMagnitudeID>smi:local/m1b</preferredMagnitudeID>
      <origin publicID="smi:local/o1a"><time><value>2026-03-01T00:00:40Z</value></time>
        <latitude><value>40</value></latitude><longitude><value>8</value></longitude></origin>
      <origin publicID="smi:local/o1b"><time><value>2026-03-01T00:00:55.5Z</value></time>
        <latitude><value>44</value></latitude><longitude><value>8.5</value></longitude>
        <depth><value>12500</value></depth></origin>
      <magnitude publicID="smi:local/m1a"><mag><value>3.9</value></mag></magnitude>
      <magnitude publicID="smi:local/m1b"><mag><value>4.2</value></mag></magnitude>
    </event>
    <event publicID="smi:local/far">
      <origin publicID="smi:local/o2"><time><value>2026-03-05T00:00:00Z</value></time>
        <latitude><value>10</value></latitude><longitude><value>10</value></longitude>
        <depth><value>5000</value></depth></origin>
      <magnitude publicID="smi:local/m2"><mag><value>3</value></mag></magnitude>
    </event>
    <event publicID="smi:local/3">
      <origin publicID="smi:local/o3"><time><value>2026-03-01T00:03:10</value></time></origin>
    </event>
  </eventParameters>
</q:quakeml>
)";

TEST_F(Cut, CsvAndQuakemlCataloguesGiveTheSameFolders) {
    // A UTF-8 byte order mark goes in front, so the first column must still be recognised as the
    // time with those three bytes before it.
    e2e::write_file(tmp_ / "ev.csv", "\xEF\xBB\xBF" + std::string(kCsvEvents));
    e2e::write_file(tmp_ / "ev.xml", std::string(kQuakeml));
    std::map<std::string, std::string> first;
    for (const std::string cat : {"ev.csv", "ev.xml"}) {
        SCOPED_TRACE(cat);
        const std::string out = tmp_ / ("out-" + cat);
        // The first event's window, 0:50.5 to 1:05.5, crosses from a to b and the third's lies in
        // c, so each gives one file a channel. The second event falls four days later, where there
        // is no data.
        const e2e::RunResult r = cut({"--events", tmp_ / cat, "--before", "5", "--after", "10", "--format", "sac",
                                      "--out", out, "--report", tmp_ / (cat + ".json")});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Summary: 2 windows written, 0 already there, 1 without data, 0 failed\n"
                             "Events no station covers:\n  smi_local_far (2026-03-05T00:00:00)\n"),
                  std::string::npos)
            << r.out;
        const auto got = e2e::snapshot(out);
        EXPECT_EQ(got.size(), 18u);  // 8 SAC files, each with its pole-zero file, and 2 records
        EXPECT_TRUE(got.count("smi_local_1/XX.KTV.00.SHZ.sac") && got.count("smi_local_3/XX.KTV.00.BHZ.sac") &&
                    got.count("smi_local_3/XX.KTV.00.BHZ.sacpz"));
        // The CSV run sets the standard and the QuakeML run must match it byte for byte. Taking
        // the first origin in place of the preferred one, or leaving depths in metres, would
        // change the SAC headers.
        if (first.empty())
            first = got;
        else
            EXPECT_TRUE(got == first) << e2e::folder_changes(first, got);
        const std::string report = e2e::read_file(tmp_ / (cat + ".json"));
        EXPECT_NE(report.find("\"written\": 2"), std::string::npos) << report;
        EXPECT_NE(report.find("\"no data\": 1"), std::string::npos) << report;
    }
}

// Events whose ids share the prefix "smi:local/event/" (longer than SAC's
// 16 bytes of kevnm), named in QuakeML and in CSV alike. Events 2 and 3
// share a description, events 4 and 5 the last part of their id.
const char kNamedQuakeml[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<quakeml xmlns="http://quakeml.org/xmlns/bed/1.2"><eventParameters publicID="smi:local/cat">
  <event publicID="smi:local/event/20260301a">
    <description><text>Northern Italy</text><type>region name</type></description>
    <description><text>Monte Rosa M2.1 swarm start</text><type>earthquake name</type></description>
    <origin publicID="smi:local/o1"><time><value>2026-03-01T00:00:10Z</value></time></origin></event>
  <event publicID="smi:local/event/20260301b">
    <description><text> Northern Italy </text><type>region name</type></description>
    <origin publicID="smi:local/o2"><time><value>2026-03-01T00:00:20Z</value></time></origin></event>
  <event publicID="smi:local/event/20260301c">
    <description><text>Northern Italy</text></description>
    <origin publicID="smi:local/o3"><time><value>2026-03-01T00:00:30Z</value></time></origin></event>
  <event publicID="smi:local/event/x/7">
    <origin publicID="smi:local/o4"><time><value>2026-03-01T00:00:40Z</value></time></origin></event>
  <event publicID="smi:local/event/y/7">
    <origin publicID="smi:local/o5"><time><value>2026-03-01T00:00:50Z</value></time></origin></event>
  <event publicID="smi:local/event/20260301f">
    <description><text>Erdbeben nahe Zürich</text></description>
    <origin publicID="smi:local/o6"><time><value>2026-03-01T00:01:10Z</value></time></origin></event>
  <event>
    <origin publicID="smi:local/o7"><time><value>2026-03-01T00:01:20.25Z</value></time></origin></event>
</eventParameters></quakeml>
)";

// Gives as names the texts the QuakeML descriptions should yield: for the first event the
// earthquake name, although a region name stands before it. The last row has neither id nor name.
const char kNamedCsv[] =
    "time,id,name\n"
    "2026-03-01T00:00:10,smi:local/event/20260301a,Monte Rosa M2.1 swarm start\n"
    "2026-03-01T00:00:20,smi:local/event/20260301b, Northern Italy \n"
    "2026-03-01T00:00:30,smi:local/event/20260301c,Northern Italy\n"
    "2026-03-01T00:00:40,smi:local/event/x/7,\n"
    "2026-03-01T00:00:50,smi:local/event/y/7,\n"
    "2026-03-01T00:01:10,smi:local/event/20260301f,Erdbeben nahe Zürich\n"
    "2026-03-01T00:01:20.25,,\n";

// A name is used if no other event has it, then the last part of the id under the same condition,
// then the id's last 16 bytes. The blanks around one "Northern Italy" must not count, or events b
// and c would seem to have different names.
TEST_F(Cut, SacEventNamesAreTheDescriptionOrTheIdsEndUniqueInTheCatalogue) {
    // Event folder, and the 16 bytes of its SAC files' kevnm.
    const std::map<std::string, std::string> want = {
        {"smi_local_event_20260301a", "Monte Rosa M2.1 "},  // the earthquake name, cut
        {"smi_local_event_20260301b", "20260301b       "},  // the description is another event's too
        {"smi_local_event_20260301c", "20260301c       "},
        {"smi_local_event_x_7", ":local/event/x/7"},        // "7" is another event's too: the id's end
        {"smi_local_event_y_7", ":local/event/y/7"},
        {"smi_local_event_20260301f", "Erdbeben nahe Z "},  // cut before the 2 bytes of the ü
        {"2026-03-01T00_01_20.250000", "20260301T000120 "},  // no id: its origin time
    };
    e2e::write_file(tmp_ / "ev.xml", std::string(kNamedQuakeml));
    e2e::write_file(tmp_ / "ev.csv", std::string(kNamedCsv));
    for (const std::string cat : {"ev.xml", "ev.csv"}) {
        SCOPED_TRACE(cat);
        const std::string out = tmp_ / ("out-" + cat);
        // One channel and two seconds around each event, all within a and b, so each event folder
        // holds a single SAC file.
        const e2e::RunResult r = cut({"--events", tmp_ / cat, "--before", "1", "--after", "1", "--format", "sac",
                                      "--chan", "SHZ", "--out", out});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        std::map<std::string, std::string> got;
        for (const auto& [name, bytes] : e2e::snapshot(out)) {
            // Passes over the pole-zero files, which end in .sacpz, and the records. The length is
            // tested first because size() - 4 would wrap round for a shorter name.
            if (name.size() < 4 || name.substr(name.size() - 4) != ".sac") continue;
            ASSERT_GE(bytes.size(), 632u) << name;
            got[name.substr(0, name.find('/'))] = bytes.substr(4 * 112, 16);  // kevnm: word 112, 16 bytes
        }
        EXPECT_EQ(got, want);
    }
}

// Stations KTV (at `ktv_lat`) and KTW, the four channels each.
std::string two_stations(const std::string& ktv_lat) {
    // KTV's latitude is the one value that varies between two tables, so re-indexing with another
    // table changes the metadata of KTV and leaves KTW's as it was.
    std::string t = "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n";
    for (const std::string& chan : kChans) {
        t += "XX,KTV,00," + chan + ",2026-01-01,," + ktv_lat + ",7.25,300,0,0,0,1,1,L4C,-\n";
        t += "XX,KTW,00," + chan + ",2026-01-01,,46,7,500,0,0,0,1,1,L4C,-\n";
    }
    return t;
}

// Each event's window holds data of one station, so a change to KTV or to event w concerns exactly
// one folder. The contents and inodes then show which folder was rewritten.
TEST(CutAgain, AWindowIsRewrittenWhenTheMetadataItsFilesTookChanged) {
    e2e::TempDir tmp;
    // KTV records the first minute, KTW the fourth; an event in each.
    e2e::write_recording(tmp / "src/v.rvd", e2e::sds_recording("KTV", 1, 0, 0, 0, 30));
    e2e::write_recording(tmp / "src/w.rvd", e2e::sds_recording("KTW", 1, 0, 3, 0, 30));
    e2e::write_file(tmp / "st.csv", two_stations("45.5"));
    const std::string out = tmp / "out", ev = tmp / "ev.csv";
    ASSERT_EQ(e2e::run({KELDRO_BATCH_EXE, "convert", tmp / "src", "--out", out, "--stations", tmp / "st.csv"}).status, 0);
    // Runs the same command each time; what changes between calls is the campaign's station table
    // and the events file.
    auto cut = [&] {
        return e2e::run({KELDRO_BATCH_EXE, "cut", out, "--events", ev, "--before", "5", "--after", "5", "--format",
                         "sac", "--out", tmp / "cut", "-j", "1"});
    };
    // Files with the same bytes can still have been written anew. A folder put in place of the old
    // one brings files with other inodes, so an equal inode shows that the file was left alone.
    auto inode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_ino;
    };
    const std::string v_sac = tmp / "cut/v/XX.KTV.00.SHZ.sac", w_sac = tmp / "cut/w/XX.KTW.00.SHZ.sac";
    e2e::write_file(ev, "id,time,lat,lon,mag\nv,2026-03-01T00:00:30,44,8,3\nw,2026-03-01T00:03:30,44,8,3\n");
    e2e::RunResult r = cut();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Summary: 2 windows written, 0 already there"), std::string::npos) << r.out;
    EXPECT_FLOAT_EQ(read_sac(v_sac).f[31], 45.5f);  // stla

    // The steps build on each other: each one starts from the campaign, catalogue and folders that
    // the step before left, so their order matters.
    const struct {
        const char* what;
        std::string table, events;
        // The window's folder name. Empty means no window, and then the files of both folders are
        // compared.
        std::string changed;  // the window rewritten
        std::string summary;
    } steps[] = {
        {"KTV moved", two_stations("45.625"), e2e::read_file(ev), "v",
         "Summary: 0 windows written, 1 rewritten: station metadata changed, 1 already there, 0 without data, 0 "
         "failed\n"},
        {"w's magnitude corrected", two_stations("45.625"),
         "id,time,lat,lon,mag\nv,2026-03-01T00:00:30,44,8,3\nw,2026-03-01T00:03:30,44,8,3.5\n", "w",
         "Summary: 0 windows written, 1 rewritten: event changed, 1 already there, 0 without data, 0 failed\n"},
        {"nothing changed", two_stations("45.625"), "", "",
         "Summary: 0 windows written, 2 already there, 0 without data, 0 failed\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        e2e::write_file(tmp / "st.csv", s.table);
        // An empty string leaves the catalogue of the step before in place.
        if (!s.events.empty()) e2e::write_file(ev, s.events);
        // Takes the new station table into the campaign without converting again. It must come
        // before the cut, which would otherwise still see the old latitude.
        ASSERT_EQ(e2e::run({KELDRO_BATCH_EXE, "index", out, "--stations", tmp / "st.csv"}).status, 0);
        const auto before = e2e::snapshot(tmp / "cut");
        const ino_t v_was = inode(v_sac), w_was = inode(w_sac);
        r = cut();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(s.summary), std::string::npos) << r.out;
        const auto after = e2e::snapshot(tmp / "cut");
        for (const auto& [name, bytes] : before)
            if (name.substr(0, name.find('/')) != s.changed) {
                EXPECT_EQ(after.at(name), bytes) << name;
            }
        // Both sides are truth values: the inode must be unchanged exactly when this window is not
        // the one the step names.
        EXPECT_EQ(inode(v_sac) == v_was, s.changed != "v");
        EXPECT_EQ(inode(w_sac) == w_was, s.changed != "w");
    }
    // The third step rewrote nothing, so the files still carry the values of the first two. Both
    // numbers are exact in a float.
    EXPECT_FLOAT_EQ(read_sac(v_sac).f[31], 45.625f);
    EXPECT_FLOAT_EQ(read_sac(w_sac).f[39], 3.5f);  // mag
    EXPECT_EQ(e2e::snapshot(tmp / "cut").size(), 18u);  // 8 SAC files and the record in each folder
}

TEST_F(Cut, AStoppedRunReRunsToTheSameFolders) {
    // Many one-second windows, written one at a time; the run is stopped
    // after its first.
    std::string csv = "time\n";
    // Row k has second 1 + k % 55 and the fraction .1000 to .3999, different for each k, so no two
    // windows share a folder. The latest start is below 56 s, so each one-second window lies
    // within recording a. For k = 0 the time is 00:00:01.1000.
    for (int k = 0; k < 3000; ++k) csv += std::to_string(static_cast<int64_t>(kMar1) + 1 + k % 55) + "." + std::to_string(1000 + k) + "\n";
    e2e::write_file(tmp_ / "ev.csv", csv);
    const std::vector<std::string> args = {KELDRO_BATCH_EXE, "cut", root(), "--events", tmp_ / "ev.csv", "--before",
                                           "0", "--after", "1", "--format", "mseed", "--network", "XX", "-j", "1"};
    // Copies the arguments and adds the output folder, so that the complete, the stopped and the
    // repeated run differ in nothing else.
    auto with_out = [&](const std::string& out) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--out", out});
        return a;
    };
    e2e::RunResult whole = e2e::run(with_out(tmp_ / "whole"));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto want = e2e::snapshot(tmp_ / "whole");
    ASSERT_EQ(want.size(), 6000u);  // each window.mseed with its record
    EXPECT_TRUE(want.count("2026-03-01T00_00_01.100000/window.mseed"));

    e2e::Child child = e2e::start(with_out(tmp_ / "part"));
    // Waits for the first report of a written window, so that the signal arrives after some output
    // exists and while many windows remain.
    ASSERT_TRUE(e2e::read_until(child, "written "));
    ::kill(child.pid, SIGINT);
    const e2e::RunResult stopped = e2e::finish(child);
    // 128 plus the number of SIGINT, 2.
    ASSERT_EQ(stopped.status, 130) << stopped.out << stopped.err;
    EXPECT_NE(stopped.out.find("Stopped by SIGINT"), std::string::npos) << stopped.out;
    // Every folder there is complete.
    const auto part = e2e::snapshot(tmp_ / "part");
    EXPECT_LT(part.size(), want.size());
    for (const auto& [name, bytes] : part) EXPECT_TRUE(want.count(name) && want.at(name) == bytes) << name;
    // A folder a killed run left half-written goes.
    fs::create_directories(tmp_ / "part/.tmp.x.AbC123");
    // Made after the snapshot in `part` was taken, so it is not among the files counted below. The
    // next run must remove it and must not take it for a window.
    e2e::write_file(tmp_ / "part/.tmp.x.AbC123/window.mseed", std::string("half"));
    const e2e::RunResult again = e2e::run(with_out(tmp_ / "part"));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("Recovered: removed 1 unfinished window folder"), std::string::npos) << again.out;
    // A finished folder holds two files, the window and its record, so half the number of files is
    // the number of windows to be passed over.
    EXPECT_NE(again.out.find(std::to_string(part.size() / 2) + " already there"), std::string::npos) << again.out;
    const auto got = e2e::snapshot(tmp_ / "part");
    EXPECT_TRUE(got == want) << e2e::folder_changes(want, got);
}

// The two events differ in the recording they need: in-a takes its ten seconds from a, and in-c
// from c, whose sample file is missing. The failure of the second must not keep the first from
// being written.
TEST_F(Cut, AWindowThatCannotBeReadFailsAloneAndIsReported) {
    // A copy of the campaign without one of c's sample files.
    fs::copy(root(), tmp_ / "camp", fs::copy_options::recursive);
    ASSERT_TRUE(fs::remove(tmp_ / "camp/c.SHN"));
    e2e::write_file(tmp_ / "ev.csv", "id,time\nin-a,2026-03-01T00:00:20\nin-c,2026-03-01T00:03:20\n");
    // Started directly, since cut() would name the shared campaign. No format is given, and the
    // wfdisc file looked for below is what the default writes.
    const e2e::RunResult r =
        e2e::run({KELDRO_BATCH_EXE, "cut", tmp_ / "camp", "--events", tmp_ / "ev.csv", "--before", "5", "--after", "5",
                  "--out", tmp_ / "ev", "--report", tmp_ / "r.json"});
    // 1 tells that some windows failed, as against 2 for input refused before anything is written.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The / binds before the +, so the text is the prefix, the temporary folder's path and then
    // the rest. A missing sample file is reported as one holding 0 samples.
    EXPECT_NE(r.err.find("keldro-batch: in-c: " + tmp_ / "camp/./c.SHN holds 0 samples of KTV SHN"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("Summary: 1 windows written, 0 already there, 0 without data, 1 failed\nFailed: in-c: "),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(e2e::exists(tmp_ / "ev/in-a/window.wfdisc"));
    // The failed window leaves no folder behind, so a half-written one cannot be mistaken for a
    // result.
    EXPECT_FALSE(e2e::exists(tmp_ / "ev/in-c"));
    const std::string report = e2e::read_file(tmp_ / "r.json");
    EXPECT_NE(report.find("\"failed\": 1"), std::string::npos) << report;
    EXPECT_NE(report.find("c.SHN holds 0 samples"), std::string::npos) << report;
}

// Each case must be found before the output folder is made: the exit status is 2, the message
// names the option or the file and line, and the folder does not exist afterwards.
TEST_F(Cut, BadInputIsRefusedAndNothingWritten) {
    e2e::write_file(tmp_ / "notime.csv", "id,time,lat,lon\nev1,2026-03-01T00:00:10,1,2\nev2,,1,2\n");
    e2e::write_file(tmp_ / "badtime.csv", "time\n2026-02-30T00:00:00\n");
    e2e::write_file(tmp_ / "broken.xml", "<q:quakeml xmlns:q=\"x\">\n<eventParameters>\n<event publicID=\"e\">\n</q:quakeml>\n");
    e2e::write_file(tmp_ / "noorigin.xml",
                    "<q:quakeml xmlns:q=\"x\"><eventParameters><event publicID=\"smi:e/7\"><origin publicID=\"o\"/>"
                    "</event></eventParameters></q:quakeml>\n");
    // Two different ids that turn into the same folder, as a blank becomes an underscore. The
    // message must name both rows.
    e2e::write_file(tmp_ / "twice.csv", "id,time\na b,2026-03-01T00:00:10\na_b,2026-03-01T00:00:20\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--start", "2026-03-01T00:01:00", "--end", "2026-03-01T00:00:00"}, "--end: '2026-03-01T00:00:00' is not after --start"},
        {{"--start", "2026-03-02T00:00:00", "--end", "2026-03-02T01:00:00"},
         "The window 2026-03-02T00:00:00 to 2026-03-02T01:00:00 is outside the campaign, whose data run from "
         "2026-03-01T00:00:00 to 2026-03-01T00:06:40"},
        {{"--start", "1772323200", "--end", "1772323260", "--sta", "NOPE"}, "--sta: the campaign holds no station 'NOPE'"},
        {{"--start", "1772323200", "--end", "1772323260", "--chan", "SHZ,NOPE"}, "--chan: the campaign holds no channel 'NOPE'"},
        {{"--events", tmp_ / "notime.csv", "--before", "0", "--after", "0"}, "--before and --after take seconds >= 0, not both 0"},
        {{"--events", tmp_ / "notime.csv", "--before", "1", "--after", "1"}, tmp_ / "notime.csv:3: no origin time"},
        {{"--events", tmp_ / "badtime.csv", "--before", "1", "--after", "1"},
         tmp_ / "badtime.csv:2: '2026-02-30T00:00:00' is not a time"},
        {{"--events", tmp_ / "broken.xml", "--before", "1", "--after", "1"}, tmp_ / "broken.xml:4: not XML: "},
        {{"--events", tmp_ / "noorigin.xml", "--before", "1", "--after", "1"},
         tmp_ / "noorigin.xml: event smi:e/7: no origin time"},
        {{"--events", tmp_ / "twice.csv", "--before", "1", "--after", "1"},
         tmp_ / "twice.csv:3: its folder a_b is that of " + tmp_ / "twice.csv:2"},
        {{"--events", tmp_ / "missing.csv", "--before", "1", "--after", "1"}, tmp_ / "missing.csv: cannot be read"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // The cases use the same output path, so a folder made by one of them would also fail
        // those after it.
        args.insert(args.end(), {"--out", tmp_ / "w"});
        // The second word tells the cases apart best: it is the start time or the path of the
        // catalogue.
        SCOPED_TRACE(args[1]);
        const e2e::RunResult r = cut(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(e2e::exists(tmp_ / "w"));
    }
}

}  // namespace
