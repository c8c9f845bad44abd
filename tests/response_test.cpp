// Responses from the station table: the velocity transducer's poles and
// zeros, calib at calper, the refusals of bad descriptions and files, and
// the data centre's rules a response is checked against.
#include "stations/response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "stations/station_table.h"
#include "support/e2e.h"

namespace {

using response::cplx;
using response::Stage;

const double kPi = 3.14159265358979323846;

// The last seven columns, from sensor_fn on, are what row() takes as its `response` argument. That
// text therefore needs six commas even when all seven are empty.
const char* const kHeader =
    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,sensor_fn,"
    "sensor_damping,sensor_gain,preamp_gain,digitizer_gain,sensor_response,digitizer_response\n";

// counts per m/s of a geophone and digitizer: g d s^2 / (s^2 + 2 h w0 s + w0^2).
cplx geophone(double f, double fn, double h, double g, double d) {
    // The formula is worked out here directly, without the poles, zeros and stages of the code
    // under test, so the two can check each other. Far above fn the fraction tends to 1 and the
    // result to g * d.
    const double w0 = 2 * kPi * fn;
    const cplx s(0, 2 * kPi * f);
    return g * d * s * s / (s * s + 2 * h * w0 * s + w0 * w0);
}

std::string row(const std::string& chan, const std::string& calib, const std::string& calper,
                const std::string& response) {
    // Only the channel, calib, calper and the response columns vary between rows; the station,
    // place and start date stay fixed. The start date, 2026-01-01, comes back in the file names
    // expected further down.
    return "XX,KTV,00," + chan + ",2026-01-01,,45.5,7.25,300,0,0,0," + calib + "," + calper + ",L4C,x," + response +
           "\n";
}

TEST(StationResponse, ParametersGiveTheTransducersPolesAndCalibAtCalper) {
    // SH1 to SH4 leave calib empty, so it must be computed from the sensor. SH5 gives a calib as
    // well as a sensor, and SH6 gives calib with all response columns empty.
    const StationLoad load = parse_station_table(
        "st.csv", std::string(kHeader) + row("SH1", "", "1", "4.5,0.7,28.8,,4e5,,") +
                      row("SH2", "", "0.5", "4.5,1.5,28.8,,4e5,,") + row("SH3", "", "1", "4.5,1,28.8,,4e5,,") +
                      row("SH4", "", "1", "4.5,0.7,28.8,10,4e5,,") + row("SH5", "290", "1", "4.5,0.7,28.8,,4e5,,") +
                      row("SH6", "0.5", "1", ",,,,,,"));
    // Comparing with an empty list, and not just testing for emptiness, makes a failure print the
    // errors themselves.
    ASSERT_EQ(load.errors, std::vector<std::string>{});
    ASSERT_EQ(load.table.rows.size(), 6u);
    const double w0 = 2 * kPi * 4.5;
    struct Want {
        double h, calper, preamp;
        std::vector<cplx> poles;
    };
    // The poles are the roots of s^2 + 2 h w0 s + w0^2. Damping 0.7 gives a complex pair, 1.5
    // gives two real poles since 1.5^2 - 1 = 1.25, and 1 gives a double pole at -w0. Order counts,
    // as the poles are compared by index: the root with the plus sign comes first.
    const Want want[] = {
        {0.7, 1, 1, {cplx(-0.7 * w0, w0 * std::sqrt(1 - 0.49)), cplx(-0.7 * w0, -w0 * std::sqrt(1 - 0.49))}},
        {1.5, 0.5, 1, {cplx(-1.5 * w0 + w0 * std::sqrt(1.25), 0), cplx(-1.5 * w0 - w0 * std::sqrt(1.25), 0)}},
        {1, 1, 1, {cplx(-w0, 0), cplx(-w0, 0)}},
        {0.7, 1, 10, {cplx(-0.7 * w0, w0 * std::sqrt(1 - 0.49)), cplx(-0.7 * w0, -w0 * std::sqrt(1 - 0.49))}},
    };
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const StationRow& r = load.table.rows[i];
        // An empty preamp_gain adds no stage, leaving sensor and digitizer; `preamp` is 1 in those
        // entries so that it drops out of the product below. Only SH4, with a gain of 10, has
        // three stages.
        ASSERT_EQ(r.stages.size(), want[i].preamp == 1 ? 2u : 3u);
        const Stage& s = r.stages.front();
        EXPECT_EQ(s.input_units, "M/S");
        EXPECT_EQ(s.output_units, "V");
        // The two zeros at 0 are the s^2 of the numerator for ground velocity. A response to
        // displacement has one more, as the pole-zero file further down shows.
        EXPECT_EQ(s.zeros, (std::vector<cplx>{0.0, 0.0}));
        ASSERT_EQ(s.poles.size(), 2u);
        for (size_t k = 0; k < 2; ++k) EXPECT_LT(std::abs(s.poles[k] - want[i].poles[k]), 1e-9 * w0) << k;
        EXPECT_EQ(r.stages.back().output_units, "COUNTS");
        // calib: nm of displacement per count at calper, from the analytic response.
        const double f = 1 / want[i].calper;
        // Multiplying the velocity response by 2 pi f turns it into counts per metre of
        // displacement, and 1e9 over that is nm per count. For SH1 at 1 Hz this comes to about
        // 279.829.
        const double calib = 1e9 / (std::abs(geophone(f, 4.5, want[i].h, 28.8 * want[i].preamp, 4e5)) * 2 * kPi * f);
        EXPECT_NEAR(r.calib, calib, 1e-9 * calib);
        // Below the corner the response falls with the square of the frequency.
        EXPECT_NEAR(std::abs(response::evaluate(r.stages, 0.045)) / std::abs(response::evaluate(r.stages, 0.0045)),
                    100, 0.1);
    }
    // A given calib within 5 % of the response's stays the table's.
    EXPECT_EQ(load.table.rows[4].calib, 290);
    // Keeping the table's 290, about 3.6 % above the computed 279.829, doesn't drop the response:
    // its sensor and digitizer stages are still built.
    EXPECT_EQ(load.table.rows[4].stages.size(), 2u);
    // calib alone: no stages.
    EXPECT_EQ(load.table.rows[5].calib, 0.5);
    EXPECT_TRUE(load.table.rows[5].stages.empty());
}

// A response file holding `stages` in a Response of a document of its own.
std::string document(const std::string& stages) {
    return "<?xml version=\"1.0\"?>\n<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\"><Network "
           "code=\"XX\"><Station code=\"R\"><Channel code=\"SHZ\" locationCode=\"\"><Response>" +
           stages + "</Response></Channel></Station></Network></FDSNStationXML>\n";
}

std::string pz_stage(const std::string& in, const std::string& out) {
    // A stage with one pole at -1, no zeros and a gain of 2. Only the units vary, since the
    // refusals tested with it concern how units chain. The number is fixed at 1, even where two of
    // these stages go into one file.
    return "<Stage number=\"1\"><PolesZeros><InputUnits><Name>" + in + "</Name></InputUnits><OutputUnits><Name>" +
           out +
           "</Name></OutputUnits><PzTransferFunctionType>LAPLACE (RADIANS/SECOND)</PzTransferFunctionType>"
           "<NormalizationFactor>1</NormalizationFactor><NormalizationFrequency>1</NormalizationFrequency>"
           "<Pole number=\"0\"><Real>-1</Real><Imaginary>0</Imaginary></Pole></PolesZeros>"
           "<StageGain><Value>2</Value><Frequency>1</Frequency></StageGain></Stage>";
}

TEST(StationResponse, EveryBadResponseIsRefusedWithItsLineAndFile) {
    e2e::TempDir tmp;
    std::filesystem::create_directories(tmp / "r");
    // The one file here that is sound as a sensor. It is refused only through its use: beside
    // sensor parameters, or a second time as the digitizer, where it takes M/S although the sensor
    // gives V.
    e2e::write_file(tmp / "r/sensor.xml", document(pz_stage("M/S", "V")));
    e2e::write_file(tmp / "r/pascal.xml", document(pz_stage("PA", "V")));
    // Both stages carry number 1 in the file, yet the expected message speaks of stage 2, so the
    // number in the message is the stage's position.
    e2e::write_file(tmp / "r/chain.xml", document(pz_stage("M/S", "V") + pz_stage("A", "V")));
    e2e::write_file(tmp / "r/gain.xml", document("<Stage number=\"1\"><StageGain><Value>2</Value>"
                                                 "<Frequency>1</Frequency></StageGain></Stage>"));
    e2e::write_file(tmp / "r/none.xml", "<?xml version=\"1.0\"?><FDSNStationXML><Network code=\"XX\"/></FDSNStationXML>");
    e2e::write_file(tmp / "r/broken.xml", "<FDSNStationXML><Response>");
    // Taking and giving V lets this file follow the sensor without a break in the chain, so the
    // case reaches the later rule that the response must end in COUNTS.
    e2e::write_file(tmp / "r/volts.xml", document(pz_stage("V", "V")));
    struct Case {
        const char* what;
        std::string response, calib;
        std::string error;
    };
    // Each row breaks one rule and must give exactly one error. For the calib of 300 the figure is
    // (300 - 279.829) / 279.829 = 7.2 %, measured against the response's value.
    const Case cases[] = {
        {"a sensor parameter missing", "4.5,,28.8,,4e5,,", "",
         "sensor_fn, sensor_damping and sensor_gain describe the sensor together; sensor_damping is empty"},
        {"a gain that is not a number", "4.5,0.7,28.8,,lots,,", "", "digitizer_gain \"lots\" is not a number above 0"},
        {"a damping of 0", "4.5,0,28.8,,4e5,,", "", "sensor_damping \"0\" is not a number above 0"},
        {"no digitizer", "4.5,0.7,28.8,,,,", "",
         "the response has no digitizer: give digitizer_gain or digitizer_response"},
        {"no sensor", ",,,,4e5,,", "",
         "the response has no sensor: give sensor_fn, sensor_damping and sensor_gain, or sensor_response"},
        {"the sensor twice", "4.5,0.7,28.8,,4e5,r/sensor.xml,", "",
         "the sensor is described twice, by sensor_response and by sensor_fn, sensor_damping and sensor_gain"},
        {"neither calib nor a response", ",,,,,,", "", "calib is empty and the row describes no response to take it from"},
        {"calib far from the response's", "4.5,0.7,28.8,,4e5,,", "300",
         "calib 300 and the response's 279.829 nm/count at calper 1 s differ by 7.2 %, more than 5 %"},
        {"a file that is not there", ",,,,4e5,r/missing.xml,", "",
         "sensor_response r/missing.xml: cannot be read: No such file or directory"},
        {"a file that is not XML", ",,,,4e5,r/broken.xml,", "",
         "sensor_response r/broken.xml: not XML: Start-end tags mismatch at byte 25"},
        {"a file without a response", ",,,,4e5,r/none.xml,", "", "sensor_response r/none.xml: holds no Response"},
        {"a stage without units", ",,,,4e5,r/gain.xml,", "",
         "sensor_response r/gain.xml: stage 1 has a gain alone, without input and output units"},
        {"a file whose stages do not chain", ",,,,4e5,r/chain.xml,", "",
         "sensor_response r/chain.xml: stage 2 takes A, stage 1 gives V"},
        {"sensor and digitizer that do not chain", ",,,,,r/sensor.xml,r/sensor.xml", "",
         "the response's units do not chain: stage 2 takes M/S, stage 1 gives V (sensor_response r/sensor.xml) "
         "(digitizer_response r/sensor.xml)"},
        {"a digitizer that does not give counts", ",,,,,r/sensor.xml,r/volts.xml", "",
         "the response ends in V, not COUNTS (sensor_response r/sensor.xml) (digitizer_response r/volts.xml)"},
        {"a sensor of pressure", ",,,,4e5,r/pascal.xml,", "",
         "the response's input units PA are not ground motion (M, M/S or M/S**2) (sensor_response r/pascal.xml)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The table itself is never written; its text is passed in directly. The path supplies the
        // name shown in errors, and its folder is where relative names such as r/sensor.xml are
        // looked up.
        const std::string file = tmp / "st.csv";
        const StationLoad load = parse_station_table(file, std::string(kHeader) + row("SHZ", c.calib, "1", c.response));
        EXPECT_EQ(load.errors, std::vector<std::string>{file + ":2: " + c.error});
    }
}

// A campaign's StationXML of an earlier version, whose one stage has a gain
// alone: read as that gain between the sensitivity's units, a pole-zero file
// of its constant.
TEST(StationXmlResponses, AnEarlierSingleGainReadsWithTheSensitivitysUnits) {
    // The stage has a gain but no units, while the sensitivity goes from M to COUNTS. The reader
    // has to carry those units over to the stage, or the checks on units below would fail.
    const std::string xml =
        "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\"><Network code=\"XX\"><Station code=\"KTV\">"
        "<Channel code=\"SHZ\" locationCode=\"00\" startDate=\"2026-01-01T00:00:00Z\"><SampleRate>100</SampleRate>"
        "<Response><InstrumentSensitivity><Value>2e+09</Value><Frequency>1</Frequency><InputUnits><Name>M</Name>"
        "</InputUnits><OutputUnits><Name>COUNTS</Name></OutputUnits></InstrumentSensitivity><Stage number=\"1\">"
        "<StageGain><Value>2e+09</Value><Frequency>1</Frequency></StageGain></Stage></Response></Channel></Station>"
        "</Network></FDSNStationXML>";
    std::vector<response::Channel> channels;
    std::string why;
    ASSERT_TRUE(response::read_channels(xml, channels, why)) << why;
    ASSERT_EQ(channels.size(), 1u);
    const response::Channel& c = channels[0];
    EXPECT_EQ(c.rate, 100);
    ASSERT_EQ(c.response.stages.size(), 1u);
    EXPECT_EQ(c.response.stages[0].input_units, "M");
    EXPECT_EQ(c.response.stages[0].output_units, "COUNTS");
    EXPECT_EQ(response::faults(c.response, c.rate), std::vector<std::string>{});
    const std::string pz = response::sacpz_text(c, why);
    // The input is already displacement in M, so no zero is added for a conversion from velocity.
    // With neither poles nor zeros, the constant is the plain gain of 2e9.
    EXPECT_NE(pz.find("ZEROS\t0\nPOLES\t0\nCONSTANT\t+2.0000000000e+09\n"), std::string::npos) << pz << why;
}

// The data centre's rules over a response that passes them and broken
// copies of it, each caught.
TEST(ResponseFaults, EachBrokenResponseIsCaught) {
    const std::vector<Stage> stages = {response::velocity_transducer(4.5, 0.7, 28.8), response::digitizer_stage(4e5)};
    // The arguments 1 and 100 are calper and the sample rate. The copies broken below start from
    // this response, so it has to be free of faults itself for each case to show a single one.
    const response::Response good = response::finish(stages, 1, 100);
    // Not at 1 / calper, 1 Hz, below the corner.
    EXPECT_EQ(good.sensitivity_frequency, 10);
    // At 10 Hz the geophone is not yet flat: the sensitivity is about 0.984 of 28.8 * 4e5, close
    // to 11335012 counts per m/s.
    EXPECT_NEAR(good.sensitivity, std::abs(geophone(10, 4.5, 0.7, 28.8, 4e5)), 1e-6);
    EXPECT_EQ(good.input_units, "M/S");
    EXPECT_EQ(response::faults(good, 100), std::vector<std::string>{});
    // A row with calib alone passes too.
    EXPECT_EQ(response::faults(response::finish({response::flat_stage(2e9, "M", "COUNTS")}, 1, 100), 100),
              std::vector<std::string>{});

    struct Case {
        const char* what;
        response::Response r;
        std::string fault;
    };
    std::vector<Case> cases;
    // Each call takes a fresh copy of `good` and breaks only that copy, so faults don't add up
    // from case to case. The `auto` parameter lets every call pass its own lambda.
    auto with = [&](const char* what, auto change, const std::string& fault) {
        Case c{what, good, fault};
        change(c.r);
        cases.push_back(c);
    };
    using R = response::Response;
    with("units that do not chain", [](R& r) { r.stages[1].input_units = "A"; }, "stage 2 takes A, stage 1 gives V");
    with("a stage without units", [](R& r) { r.stages[0].output_units = ""; }, "stage 1 has no units");
    with("a sensitivity of other input units", [](R& r) { r.input_units = "M"; },
         "the sensitivity takes M, stage 1 M/S");
    with("a sensitivity of other output units", [](R& r) { r.output_units = "V"; },
         "the sensitivity gives V, the last stage COUNTS");
    // Only the stage's gain changes and the stated sensitivity stays, so the two disagree. The
    // product in the message is the good sensitivity times 1.06, about 11335012 * 1.06 = 12015113.
    with("stage gains 6 % from the sensitivity", [](R& r) { r.stages[1].gain *= 1.06; },
         "the stage gains multiply to 12015113");
    // At the normalization frequency, a0 times the poles and zeros must have size 1. Scaling a0
    // alone by 1.03 makes that product 1.03, the figure in the message.
    with("poles and zeros 3 % from 1", [](R& r) { r.stages[0].a0 *= 1.03; },
         "stage 1: its poles and zeros are 1.03");
    // Negating the pole and then conjugating it flips only the sign of its real part, mirroring it
    // across the imaginary axis. The size of the response stays the same at each frequency, so no
    // rule about gains fires as well and the pole's position is the only fault.
    with("a pole in the right half-plane", [](R& r) { r.stages[0].poles[1] = std::conj(-r.stages[0].poles[1]); },
         "stage 1: pole " + response::number_text(-good.stages[0].poles[1].real()) + "-" +
             response::number_text(-good.stages[0].poles[1].imag()) + "i lies in the right half-plane");
    // normalize() uses the frequency it is given, where finish() picked 10 Hz. The sensitivity is
    // thus consistent with the stages, and only the choice of 1 Hz, far below the 4.5 Hz corner,
    // is wrong.
    cases.push_back({"the sensitivity at 1 / calper below the corner", response::normalize(stages, 1),
                     "the sensitivity's frequency 1 Hz is outside the passband, where the response is at least "
                     "half its largest value"});
    // At 100 samples per second the Nyquist frequency is 50 Hz. 60 Hz lies in the sensor's flat
    // part, so the passband rule doesn't fire too.
    cases.push_back({"the sensitivity above the Nyquist frequency", response::normalize(stages, 60),
                     "the sensitivity's frequency 60 Hz is not below the Nyquist frequency 50 Hz"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fault's text, or its start where it goes on with figures.
        const std::vector<std::string> found = response::faults(c.r, 100);
        // Exactly one fault shows that a broken rule doesn't set off others. The check has to stop
        // the test on failure, because the next line reads found[0].
        ASSERT_EQ(found.size(), 1u) << testing::PrintToString(found);
        EXPECT_EQ(found[0].substr(0, c.fault.size()), c.fault) << found[0];
    }
}

}  // namespace

namespace {

namespace fs = std::filesystem;

e2e::RunResult batch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

// The order in which a folder's entries are listed is unspecified, so the names are sorted to be
// comparable with a fixed list. Expected lists must be in byte order too.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A campaign of one recording: SHZ a 4.5 Hz geophone, SHN calib alone, SHE
// and BHZ without rows. `responses` writes each described channel epoch's
// response in each format into a folder it makes; cut puts the same
// pole-zero file beside each SAC file of a channel with a response.
TEST(ResponsesCommand, WritesEveryChannelEpochAndCutPutsTheSameBesideSac) {
    e2e::TempDir tmp;
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();
    // The date puts the recording inside the epoch that the table rows open on 2026-01-01, and
    // under the window cut from it further down, on 5 January.
    desc.year = 2026;
    desc.month = 1;
    desc.day = 5;
    fs::create_directories(tmp / "src");
    ASSERT_EQ(ruvagen::write_file(desc, tmp / "src/r.rvd"), 0);
    // HHZ has no data: its digitizer has no known rate.
    e2e::write_file(tmp / "st.csv", std::string(kHeader) + row("SHZ", "", "1", "4.5,0.7,28.8,,4e5,,") +
                                        row("SHN", "0.5", "1", ",,,,,,") + row("HHZ", "", "1", "4.5,0.7,28.8,,4e5,,"));
    e2e::RunResult r = batch({"convert", tmp / "src", "--out", tmp / "out", "--stations", tmp / "st.csv", "--network", "XX"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Every response written passes the data centre's rules.
    std::vector<response::Channel> channels;
    std::string why;
    ASSERT_TRUE(response::read_channels(e2e::read_file(tmp / "out/campaign.xml"), channels, why)) << why;
    // One channel for each table row. HHZ is among them although no recording holds it, while SHE
    // and BHZ, which have data but no row, are not.
    ASSERT_EQ(channels.size(), 3u);
    for (const response::Channel& c : channels)
        EXPECT_EQ(response::faults(c.response, c.rate), std::vector<std::string>{}) << c.chan;

    const std::string shz = "XX.KTV.00.SHZ.2026-01-01T000000", shn = "XX.KTV.00.SHN.2026-01-01T000000",
                      hhz = "XX.KTV.00.HHZ.2026-01-01T000000";
    // File names are listed in sorted order, HHZ, SHN, SHZ, because they are compared both with
    // the sorted folder and with the order of the "written" lines. The RESP names carry no start
    // date, unlike the other two formats.
    const struct {
        const char* format;
        std::vector<std::string> files;
    } formats[] = {
        {"sacpz", {hhz + ".sacpz", shn + ".sacpz", shz + ".sacpz"}},
        {"resp", {"RESP.XX.KTV.00.HHZ", "RESP.XX.KTV.00.SHN", "RESP.XX.KTV.00.SHZ"}},
        {"stationxml", {hhz + ".xml", shn + ".xml", shz + ".xml"}},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        // Neither r nor the folder below it exists before the first run, so the command has to
        // create the whole path.
        const std::string dir = tmp / (std::string("r/") + f.format);
        r = batch({"responses", tmp / "out", "--format", f.format, "--out", dir});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "written  " + f.files[0] + "\nwritten  " + f.files[1] + "\nwritten  " + f.files[2] +
                             "\nResponses of 3 channel epochs: 3 files in " + dir + "\n");
        EXPECT_EQ(names_in(dir), f.files);
    }
    for (const std::string& x : formats[2].files) {
        // The files are validated against the StationXML schema by xmllint, apart from this
        // program's own reader. --nonet keeps it from fetching anything over the network, and
        // --noout leaves only its messages.
        const e2e::RunResult lint =
            e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, tmp / ("r/stationxml/" + x)});
        EXPECT_EQ(lint.status, 0) << lint.err;
    }
    // The geophone's pole-zero file: displacement, so three zeros at 0, its
    // two poles, CONSTANT the generator constant times the digitizer's gain.
    const std::string pz = e2e::read_file(tmp / ("r/sacpz/" + shz + ".sacpz"));
    // Reading starts at the word ZEROS to pass over whatever precedes it. If the word were
    // missing, find() would return npos and substr() would throw, which fails the test.
    std::istringstream in(pz.substr(pz.find("ZEROS")));
    std::string word;
    int nz = 0, np = 0;
    in >> word >> nz;
    ASSERT_EQ(word, "ZEROS");
    ASSERT_EQ(nz, 3);
    // A zero is written as a real and an imaginary part, so three zeros are six numbers. v starts
    // at 1 because a read from a stream that has already ended leaves it unchanged, and a missing
    // number then can't pass for 0.
    for (int i = 0; i < 2 * nz; ++i) {
        double v = 1;
        in >> v;
        EXPECT_EQ(v, 0);
    }
    in >> word >> np;
    ASSERT_EQ(word, "POLES");
    ASSERT_EQ(np, 2);
    const double w0 = 2 * kPi * 4.5;
    // The pole with the positive imaginary part is expected first. The tolerance is wider than for
    // the poles in memory because these values have been through decimal text.
    for (const double im : {1.0, -1.0}) {
        double re = 0, imag = 0;
        in >> re >> imag;
        EXPECT_NEAR(re, -0.7 * w0, 1e-8 * w0);
        EXPECT_NEAR(imag, im * w0 * std::sqrt(1 - 0.49), 1e-8 * w0);
    }
    double constant = 0;
    in >> word >> constant;
    EXPECT_EQ(word, "CONSTANT");
    // 28.8 * 4e5 = 11520000 is the full gain, not the sensitivity at 10 Hz: the poles and zeros
    // already carry the frequency dependence.
    EXPECT_NEAR(constant, 28.8 * 4e5, 1e-6);

    r = batch({"cut", tmp / "out", "--start", "2026-01-05T12:00:10", "--end", "2026-01-05T12:00:20", "--format", "sac", "--network", "XX",
               "--out", tmp / "cut"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // SHE and BHZ have no table row, so their location is empty, hence the two dots, and they get
    // no pole-zero file. HHZ has a response but no samples, so nothing is cut for it.
    EXPECT_EQ(names_in(tmp / "cut"),
              (std::vector<std::string>{"XX.KTV..BHZ.sac", "XX.KTV..SHE.sac", "XX.KTV.00.SHN.sac",
                                        "XX.KTV.00.SHN.sacpz", "XX.KTV.00.SHZ.sac", "XX.KTV.00.SHZ.sacpz",
                                        "window.meta.json"}));
    // The two commands must give the same bytes for the same channel epoch, the whole file and not
    // just the figures parsed above.
    EXPECT_EQ(e2e::read_file(tmp / "cut/XX.KTV.00.SHZ.sacpz"), pz);

    // A campaign without a station table has no responses to write.
    ASSERT_EQ(batch({"convert", tmp / "src", "--out", tmp / "bare"}).status, 0);
    r = batch({"responses", tmp / "bare", "--format", "resp", "--out", tmp / "none"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "keldro-batch: " + tmp / "bare/campaign.xml" +
                         " cannot be read: No such file or directory (convert or index the campaign with --stations to "
                         "describe its responses)\n");
    // The missing StationXML is found before the output folder is made, so a failed run leaves
    // nothing behind.
    EXPECT_FALSE(e2e::exists(tmp / "none"));
    // An unknown format is a usage error with status 2, although this campaign does have
    // responses; the missing campaign.xml above gave status 1.
    EXPECT_EQ(batch({"responses", tmp / "out", "--format", "seed", "--out", tmp / "none"}).status, 2);
}

}  // namespace
