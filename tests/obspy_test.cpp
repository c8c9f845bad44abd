// ObsPy, the seismologists' Python toolbox, reads a converted campaign: its
// CSS files, REC.mseed files and SDS archive, every sample compared with the
// recordings' own values (tests/data/obspy_read.py does the reading).
//
// ObsPy is found through KELDRO_OBSPY (a PYTHONPATH holding it) or built by
// ../shared/obspy/setup.sh beside the source folder, into a folder of the
// temporary directory; without either the test is skipped, saying so.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "support/recordings.h"

namespace {

// The PYTHONPATH that ObsPy imports from, or "" with `why` telling how to
// get it; a setup.sh that is there but fails is a test failure.
std::string obspy_path(std::string& why) {
    if (const char* p = std::getenv("KELDRO_OBSPY"); p && *p) return p;
    const std::filesystem::path source(KELDRO_SOURCE_DIR);
    const std::string setup = (source.parent_path() / "shared/obspy/setup.sh").string();
    if (!e2e::exists(setup)) {
        why = "ObsPy not found: set KELDRO_OBSPY to a PYTHONPATH holding ObsPy, or put ObsPy's setup.sh at " +
              setup + " (it builds ObsPy into the temporary directory)";
        return "";
    }
    // One build at a time: tests run in parallel share its folder.
    const char* tmp = std::getenv("TMPDIR");
    const std::string lock = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldro-obspy.lock";
    e2e::RunOptions opt;
    opt.timeout_seconds = 900;
    const e2e::RunResult r = e2e::run({"/usr/bin/flock", lock, "/bin/bash", setup}, opt);
    EXPECT_EQ(r.status, 0) << setup << ":\n" << r.out << r.err;
    const std::string key = "export PYTHONPATH=";
    const size_t at = r.out.rfind(key);
    if (r.status != 0 || at == std::string::npos) {
        ADD_FAILURE() << setup << " printed no PYTHONPATH:\n" << r.out;
        return "";
    }
    std::string path = r.out.substr(at + key.size());
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
}

ruvagen::RecordingDesc recording(int day, int hour, int minute, int second, int64_t blocks) {
    ruvagen::RecordingDesc d = e2e::sds_recording("KTV", day, hour, minute, second, blocks);
    d.wave = ruvagen::Wave::ramp;  // every u from 0 to 65535 in time
    return d;
}

// A campaign of two recordings of one station, the first across midnight,
// the second overlapping it by 20 s, converted as i4 CSS and miniSEED and
// exported into SDS; ObsPy reads all three back.
TEST(Obspy, ReadsCssMiniSeedAndSdsOfACampaign) {
    std::string why;
    const std::string pythonpath = obspy_path(why);
    if (pythonpath.empty()) {
        if (!why.empty()) GTEST_SKIP() << why;
        return;
    }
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

    e2e::RunOptions opt;
    opt.timeout_seconds = 300;
    const e2e::RunResult r =
        e2e::run({"/usr/bin/env", "PYTHONPATH=" + pythonpath, "/usr/bin/python3",
                  std::string(KELDRO_SOURCE_DIR) + "/tests/data/obspy_read.py", dir / "expected.json"},
                 opt);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" 0 wrong"), std::string::npos) << r.out << r.err;
}

}  // namespace
