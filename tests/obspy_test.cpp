// ObsPy, the seismologists' Python toolbox, reads a converted campaign: its
// CSS files, REC.mseed files and SDS archive, every sample compared with the
// recordings' own values (tests/support/obspy_samples.py does the reading), and its
// StationXML, each sensor placed and the station table's sensitivity removed
// (tests/support/obspy_stationxml.py).
//
// ObsPy is found through KELDRO_OBSPY (a PYTHONPATH holding it) or built by
// ../shared/obspy/setup.sh beside the source folder, into a folder of the
// temporary directory; without either the test is skipped, saying so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "stations/response.h"
#include "support/e2e.h"
#include "support/obspy.h"
#include "support/recordings.h"

namespace {

namespace fs = std::filesystem;


ruvagen::RecordingDesc recording(int day, int hour, int minute, int second, int64_t blocks) {
    ruvagen::RecordingDesc d = e2e::sds_recording("KTV", day, hour, minute, second, blocks);
    d.wave = ruvagen::Wave::ramp;  // every u from 0 to 65535 in time
    return d;
}

// A campaign of two recordings of one station, the first across midnight,
// the second overlapping it by 20 s, converted as i4 CSS and miniSEED and
// exported into SDS; ObsPy reads all three back.
TEST(Obspy, ReadsCssMiniSeedAndSdsOfACampaign) {
    KELDRO_NEED_OBSPY(pythonpath);
    e2e::TempDir dir;
    ASSERT_EQ(::system(("mkdir -p " + dir / "src").c_str()), 0);
    const struct {
        const char* stem;
        ruvagen::RecordingDesc desc;
        double start;
    } recs[] = {
        {"a", recording(1, 23, 59, 30, 30), 1772409570.0},  // 60 s from 23:59:30
        {"b", recording(2, 0, 0, 10, 20), 1772409610.0},    // 40 s from 00:00:10
    };
    nlohmann::json exp;
    exp["network"] = "XX";
    exp["sds"] = dir / "sds";
    for (const auto& r : recs) {
        ASSERT_EQ(ruvagen::write_file(r.desc, dir / ("src/" + std::string(r.stem) + ".rvd")), 0);
        nlohmann::json rec;
        rec["stem"] = r.stem;
        rec["station"] = r.desc.station;
        rec["start"] = r.start;
        rec["rate"] = 100.0;
        rec["wfdisc"] = dir / ("out/" + std::string(r.stem) + ".wfdisk");
        rec["mseed"] = dir / ("out/" + std::string(r.stem) + ".mseed");
        const int64_t nsamp = r.desc.blocks * 200;
        for (const ruvagen::WalkEntry& w : ruvagen::walk_order(r.desc)) {
            std::vector<int> u(static_cast<size_t>(nsamp));
            for (int64_t i = 0; i < nsamp; ++i)
                u[static_cast<size_t>(i)] = ruvagen::sample_value(r.desc.wave, w.chan, i);
            rec["channels"][ruvagen::channel_name(r.desc, w.chan)] = u;
        }
        exp["recordings"].push_back(rec);
    }
    e2e::RunResult c = e2e::run({KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--type", "i4",
                                 "--format", "both", "--network", "XX", "--record-length", "512"});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    c = e2e::run({KELDRO_BATCH_EXE, "export-sds", dir / "out", dir / "sds", "--network", "XX", "--record-length",
                  "512"});
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    exp["day_files"] = nlohmann::json::array();
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "sds"))
        if (e.is_regular_file()) exp["day_files"].push_back(e.path().string());
    ASSERT_EQ(exp["day_files"].size(), 8u);  // 4 channels on 2 days
    e2e::write_file(dir / "expected.json", exp.dump());

    const e2e::RunResult r = e2e::run_obspy(pythonpath, "obspy_samples.py", {dir / "expected.json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" 0 wrong"), std::string::npos) << r.out << r.err;
}

TEST(Obspy, ReadsTheStationXmlAndRemovesTheTablesSensitivity) {
    KELDRO_NEED_OBSPY(pythonpath);
    e2e::TempDir tmp;
    ruvagen::RecordingDesc desc = ruvagen::sample_preset();  // SHZ SHN SHE BHZ
    desc.station = "KTVLONG";
    desc.year = 2026;
    desc.month = 1;
    desc.day = 5;
    fs::create_directories(tmp / "src");
    ASSERT_EQ(ruvagen::write_file(desc, tmp / "src/r1.rvd"), 0);
    // Ground at 300 m; SHZ and BHZ in a borehole 100 m deep. The recorder's
    // KTVLONG is archived as KTVLNG, KTVL in miniSEED.
    e2e::write_file(tmp / "st.csv",
                    "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,"
                    "recsta,seedsta\n"
                    "XX,KTVLNG,00,SHZ,2026-01-01,,45.5,7.25,300,100,0,0,0.35,1,L4C,z,KTVLONG,KTVL\n"
                    "XX,KTVLNG,00,SHN,2026-01-01,,45.5,7.25,300,0,0,90,0.25,2,L4C,n,KTVLONG,KTVL\n"
                    "XX,KTVLNG,00,SHE,2026-01-01,,45.5,7.25,300,2.5,90,90,1.5,1,L4C,e,KTVLONG,KTVL\n"
                    "XX,KTVLNG,00,BHZ,2026-01-01,,45.5,7.25,300,100,0,0,2,1,L4C,b,KTVLONG,KTVL\n");
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "convert", tmp / "src", "--out", tmp / "out", "--stations",
                                 tmp / "st.csv", "--format", "both"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string xml = tmp / "out/campaign.xml";
    e2e::RunResult lint = e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, xml});
    EXPECT_EQ(lint.status, 0) << lint.err;

    e2e::RunResult py = e2e::run({"/usr/bin/env", "PYTHONPATH=" + pythonpath, "/usr/bin/python3",
                                  std::string(KELDRO_SOURCE_DIR) + "/tests/support/obspy_stationxml.py", xml,
                                  tmp / "out/r1.mseed"});
    ASSERT_EQ(py.status, 0) << py.err;
    // 1e9 / calib counts per metre, the sensor at elev - edepth.
    EXPECT_EQ(py.out,
              "XX.KTVL.00.BHZ elevation 200 depth 100 attached 500000000 removed 500000000 every sample yes\n"
              "XX.KTVL.00.SHE elevation 297.5 depth 2.5 attached 666666667 removed 666666667 every sample yes\n"
              "XX.KTVL.00.SHN elevation 300 depth 0 attached 4e+09 removed 4e+09 every sample yes\n"
              "XX.KTVL.00.SHZ elevation 200 depth 100 attached 2.85714286e+09 removed 2.85714286e+09 every "
              "sample yes\n")
        << py.err;
}

}  // namespace

namespace {

// A channel's Response in a StationXML document of its own, as response
// libraries publish them.
std::string response_document(const std::string& stages) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\" schemaVersion=\"1.2\">\n"
           "<Source>maker</Source><Created>2025-01-01T00:00:00Z</Created>\n"
           "<Network code=\"XX\"><Station code=\"R\"><Latitude>0</Latitude><Longitude>0</Longitude>"
           "<Elevation>0</Elevation><Site><Name>R</Name></Site>\n"
           "<Channel code=\"SHZ\" locationCode=\"\"><Latitude>0</Latitude><Longitude>0</Longitude>"
           "<Elevation>0</Elevation><Depth>0</Depth>\n<Response>\n" +
           stages + "</Response></Channel></Station></Network></FDSNStationXML>\n";
}

// A sensor of 1 Hz and damping 0.7 with its poles in hertz, 100 V per m/s.
const char* const kSensorStages =
    "<Stage number=\"1\"><PolesZeros><InputUnits><Name>M/S</Name></InputUnits><OutputUnits><Name>V</Name>"
    "</OutputUnits><PzTransferFunctionType>LAPLACE (HERTZ)</PzTransferFunctionType>"
    "<NormalizationFactor>1</NormalizationFactor><NormalizationFrequency>10</NormalizationFrequency>"
    "<Zero number=\"0\"><Real>0</Real><Imaginary>0</Imaginary></Zero>"
    "<Zero number=\"1\"><Real>0</Real><Imaginary>0</Imaginary></Zero>"
    "<Pole number=\"0\"><Real>-0.7</Real><Imaginary>0.714143</Imaginary></Pole>"
    "<Pole number=\"1\"><Real>-0.7</Real><Imaginary>-0.714143</Imaginary></Pole></PolesZeros>"
    "<StageGain><Value>100</Value><Frequency>10</Frequency></StageGain></Stage>\n";

// A digitizer of 1e6 counts per volt at 400 Hz, then a symmetric FIR
// filter decimating by 4 to 100 Hz.
const char* const kDigitizerStages =
    "<Stage number=\"1\"><Coefficients><InputUnits><Name>V</Name></InputUnits><OutputUnits><Name>COUNTS</Name>"
    "</OutputUnits><CfTransferFunctionType>DIGITAL</CfTransferFunctionType><Numerator>1</Numerator>"
    "</Coefficients><Decimation><InputSampleRate>400</InputSampleRate><Factor>1</Factor><Offset>0</Offset>"
    "<Delay>0</Delay><Correction>0</Correction></Decimation>"
    "<StageGain><Value>1000000</Value><Frequency>10</Frequency></StageGain></Stage>\n"
    "<Stage number=\"2\"><FIR><InputUnits><Name>COUNTS</Name></InputUnits><OutputUnits><Name>COUNTS</Name>"
    "</OutputUnits><Symmetry>ODD</Symmetry><NumeratorCoefficient i=\"0\">0.1</NumeratorCoefficient>"
    "<NumeratorCoefficient i=\"1\">0.2</NumeratorCoefficient><NumeratorCoefficient i=\"2\">0.4"
    "</NumeratorCoefficient></FIR><Decimation><InputSampleRate>400</InputSampleRate><Factor>4</Factor>"
    "<Offset>0</Offset><Delay>0.005</Delay><Correction>0.005</Correction></Decimation>"
    "<StageGain><Value>1</Value><Frequency>0</Frequency></StageGain></Stage>\n";

// Three stations recording sines of 1, 4.5 and 20 Hz on 4.5 Hz geophones
// described by their parameters, calib left to the response; on G1 also a
// channel whose response comes from files and one with calib alone. ObsPy
// evaluates and removes the responses of the StationXML, and reads the
// pole-zero and RESP files `keldro-batch responses` writes.
TEST(Obspy, RemovesTheResponsesOfGeophonesAndReadsEveryResponseFile) {
    KELDRO_NEED_OBSPY(pythonpath);
    e2e::TempDir tmp;
    fs::create_directories(tmp / "src");
    fs::create_directories(tmp / "resp");
    const double fn = 4.5, h = 0.7, g = 28.8, d = 4e5, amplitude = 1000;
    const struct {
        const char* sta;
        double hz;
    } sines[] = {{"G1", 1}, {"G2", 4.5}, {"G3", 20}};
    std::string table =
        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,sensor_fn,"
        "sensor_damping,sensor_gain,digitizer_gain,sensor_response,digitizer_response\n";
    nlohmann::json exp;
    exp["stationxml"] = tmp / "out/campaign.xml";
    exp["time"] = "2026-01-05T00:00:30";
    for (const auto& s : sines) {
        ruvagen::RecordingDesc desc = ruvagen::sample_preset();  // SHZ SHN SHE BHZ at 100 Hz, 60 s
        desc.station = s.sta;
        desc.year = 2026;
        desc.month = 1;
        desc.day = 5;
        desc.wave = ruvagen::Wave::tone;
        desc.tone = {s.hz, amplitude};
        ASSERT_EQ(ruvagen::write_file(desc, tmp / ("src/" + std::string(s.sta) + ".rvd")), 0);
        table += "XX," + std::string(s.sta) + ",00,SHZ,2026-01-01,,45.5,7.25,300,0,0,0,,1,L4C,z,4.5,0.7,28.8,4e5,,\n";
        const std::string id = "XX." + std::string(s.sta) + ".00.SHZ";
        exp["geophones"].push_back({{"id", id}, {"fn", fn}, {"h", h}, {"g", g}, {"d", d}});
        exp["sines"].push_back({{"id", id}, {"mseed", tmp / ("out/" + std::string(s.sta) + ".mseed")}, {"hz", s.hz},
                                {"amplitude", amplitude}, {"fn", fn}, {"h", h}, {"g", g}, {"d", d}});
    }
    e2e::write_file(tmp / "resp/sensor.xml", response_document(kSensorStages));
    e2e::write_file(tmp / "resp/digitizer.xml", response_document(kDigitizerStages));
    table += "XX,G1,00,SHN,2026-01-01,,45.5,7.25,300,0,0,90,,1,S1,n,,,,,resp/sensor.xml,resp/digitizer.xml\n"
             "XX,G1,00,SHE,2026-01-01,,45.5,7.25,300,0,90,90,0.5,1,L4C,e,,,,,,\n";
    exp["files"].push_back({{"id", "XX.G1.00.SHN"}, {"sensor", tmp / "resp/sensor.xml"},
                            {"digitizer", tmp / "resp/digitizer.xml"}});
    exp["flat"].push_back({{"id", "XX.G1.00.SHE"}, {"calib", 0.5}});
    e2e::write_file(tmp / "st.csv", table);
    e2e::RunResult r = e2e::run({KELDRO_BATCH_EXE, "convert", tmp / "src", "--out", tmp / "out", "--stations",
                                 tmp / "st.csv", "--format", "both", "--network", "XX"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const e2e::RunResult lint =
        e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, tmp / "out/campaign.xml"});
    EXPECT_EQ(lint.status, 0) << lint.err;
    // Every channel's response passes the data centre's rules, also the one
    // joined from files.
    std::vector<response::Channel> channels;
    std::string why;
    ASSERT_TRUE(response::read_channels(e2e::read_file(tmp / "out/campaign.xml"), channels, why)) << why;
    ASSERT_EQ(channels.size(), 5u);
    for (const response::Channel& c : channels)
        EXPECT_EQ(response::faults(c.response, c.rate), std::vector<std::string>{}) << c.sta << " " << c.chan;
    for (const char* format : {"sacpz", "resp", "stationxml"}) {
        r = e2e::run({KELDRO_BATCH_EXE, "responses", tmp / "out", "--format", format, "--out", tmp / format});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    for (const auto& e : fs::directory_iterator(tmp / "stationxml")) {
        const e2e::RunResult one = e2e::run({XMLLINT_EXE, "--noout", "--nonet", "--schema", STATION_SCHEMA, e.path()});
        EXPECT_EQ(one.status, 0) << one.err;
    }
    // Displacement: a third zero at 0 beside the geophone's two.
    const double w0 = 2 * 3.14159265358979323846 * fn, im = w0 * std::sqrt(1 - h * h);
    exp["paz"].push_back({{"id", "XX.G1.00.SHZ"}, {"file", tmp / "sacpz/XX.G1.00.SHZ.2026-01-01T000000.sacpz"},
                          {"zeros", {{0, 0}, {0, 0}, {0, 0}}}, {"poles", {{-h * w0, im}, {-h * w0, -im}}},
                          {"constant", g * d}});
    exp["paz"].push_back({{"id", "XX.G1.00.SHE"}, {"file", tmp / "sacpz/XX.G1.00.SHE.2026-01-01T000000.sacpz"},
                          {"zeros", nlohmann::json::array()}, {"poles", nlohmann::json::array()},
                          {"constant", 1e9 / 0.5}});
    for (const char* chan : {"SHZ", "SHN", "SHE"})
        exp["resp"].push_back({{"id", std::string("XX.G1.00.") + chan},
                               {"file", tmp / ("resp/RESP.XX.G1.00." + std::string(chan))}});
    e2e::write_file(tmp / "expected.json", exp.dump());

    const e2e::RunResult py = e2e::run_obspy(pythonpath, "obspy_response.py", {tmp / "expected.json"});
    ASSERT_EQ(py.status, 0) << py.out << py.err;
    EXPECT_EQ(py.out,
              "XX.G1.00.SHZ evalresp from 0.1 Hz to 50 Hz within 0.1 %: yes\n"
              "XX.G1.00.SHZ sensitivity 1.1335e+07 at 10 Hz, input M/S: yes\n"
              "XX.G2.00.SHZ evalresp from 0.1 Hz to 50 Hz within 0.1 %: yes\n"
              "XX.G2.00.SHZ sensitivity 1.1335e+07 at 10 Hz, input M/S: yes\n"
              "XX.G3.00.SHZ evalresp from 0.1 Hz to 50 Hz within 0.1 %: yes\n"
              "XX.G3.00.SHZ sensitivity 1.1335e+07 at 10 Hz, input M/S: yes\n"
              "XX.G1.00.SHZ sine of 1 Hz: amplitude / |H| within 1 %: yes\n"
              "XX.G2.00.SHZ sine of 4.5 Hz: amplitude / |H| within 1 %: yes\n"
              "XX.G3.00.SHZ sine of 20 Hz: amplitude / |H| within 1 %: yes\n"
              "XX.G1.00.SHN 3 stages, those of its response files renumbered: yes\n"
              "XX.G1.00.SHE one stage from M to COUNTS, flat at 1e9 / calib: yes\n"
              "XX.G1.00.SHZ pole-zero file: 3 zeros, 2 poles, constant 1.152e+07: yes\n"
              "XX.G1.00.SHE pole-zero file: 0 zeros, 0 poles, constant 2e+09: yes\n"
              "XX.G1.00.SHZ RESP file: 2 stages of the same units, the same response: yes\n"
              "XX.G1.00.SHN RESP file: 3 stages of the same units, the same response: yes\n"
              "XX.G1.00.SHE RESP file: 1 stages of the same units, the same response: yes\n")
        << py.err;
}

}  // namespace
