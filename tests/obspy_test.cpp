// Interoperability with ObsPy, the reader most seismologists use: it reads a
// campaign's StationXML and miniSEED, places each sensor and removes the
// sensitivity the station table gives. Skipped, saying how to enable it,
// where ObsPy is not to be had.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

// ObsPy's PYTHONPATH: KELDRO_OBSPY, else the one ../shared/obspy/setup.sh
// (beside the source folder) builds and prints; "" when neither is there.
// `why` tells what went wrong when setup.sh is there and fails.
std::string obspy_path(std::string& why) {
    if (const char* env = std::getenv("KELDRO_OBSPY"); env && *env) return env;
    const std::string setup = (fs::path(KELDRO_SOURCE_DIR).parent_path() / "shared/obspy/setup.sh").string();
    if (!e2e::exists(setup)) return "";
    static const e2e::RunResult built = [&] {
        e2e::RunOptions opt;
        opt.timeout_seconds = 600;  // the Debian packages it needs may have to be installed
        return e2e::run({"/bin/bash", setup}, opt);
    }();
    const std::string prefix = "export PYTHONPATH=";
    const size_t at = built.out.rfind(prefix);
    if (built.status != 0 || at == std::string::npos) {
        why = setup + " failed (status " + std::to_string(built.status) + "):\n" + built.out + built.err;
        return "";
    }
    std::string path = built.out.substr(at + prefix.size());
    path.erase(path.find_last_not_of("\r\n") + 1);
    return path;
}

#define NEED_OBSPY(path)                                                                                      \
    std::string why;                                                                                          \
    const std::string path = obspy_path(why);                                                                \
    ASSERT_EQ(why, "");                                                                                       \
    if (path.empty())                                                                                         \
    GTEST_SKIP() << "ObsPy is not here: set KELDRO_OBSPY to its PYTHONPATH, or put ObsPy's setup.sh in "      \
                    "shared/obspy beside the source folder (" KELDRO_SOURCE_DIR "/../shared/obspy)"

TEST(ObsPy, ReadsTheStationXmlAndRemovesTheTablesSensitivity) {
    NEED_OBSPY(pythonpath);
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
                                  std::string(KELDRO_SOURCE_DIR) + "/tests/support/obspy_read.py", xml,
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
