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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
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
