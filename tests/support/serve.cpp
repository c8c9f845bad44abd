/*
 * Runs keldro-batch serve as a child process, learns its port from the line it prints, and ends
 * the process with the object. The constructor blocks until that line or its time limit; a test
 * may then send a signal and call wait(), after which the destructor leaves the child alone.
 * sds_campaign prepares a campaign to serve by writing four recordings and a station table and
 * running convert and index on them.
 */
#include "support/serve.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "ruvagen/ruvagen.h"
#include "support/recordings.h"

namespace e2e {

Served::Served(const std::string& root, const std::vector<std::string>& args, const RunOptions& opt) {
    std::vector<std::string> argv{KELDRO_BATCH_EXE, "serve", root, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The access log goes beside OUTROOT unless the test names one: a test
    // reads the server's standard error only at its end, and a full pipe
    // would stop the server.
    if (std::find(args.begin(), args.end(), "--log") == args.end()) {
        argv.push_back("--log");
        argv.push_back(std::filesystem::path(root).parent_path().string() + "/access.log");
    }
    RunOptions o = opt;
    o.timeout_seconds = 600;
    child_ = start(argv, o);
    const bool up = read_until(child_, "/fdsnws/ (", 30);
    const std::string key = "http://127.0.0.1:";
    const size_t at = child_.out.find(key);
    // Port 0 in --listen lets the system pick a free port, so it is known only from the banner.
    // atoi stops at the first character after the digits; without a banner port_ stays 0 and the
    // check below fails.
    if (up && at != std::string::npos) port_ = std::atoi(child_.out.c_str() + at + key.size());
    banner_ = child_.out;
    EXPECT_GT(port_, 0) << "the server did not start:\n" << child_.out << child_.err;
}

Served::~Served() {
    // After wait() the pid may already belong to another process, so it must not be killed again.
    if (done_) return;
    ::kill(child_.pid, SIGKILL);
    finish(child_, 30);
}

void Served::signal(int sig) const { ::kill(child_.pid, sig); }

RunResult Served::wait() {
    done_ = true;
    return finish(child_, 60);
}

void sds_campaign(const TempDir& dir, bool restricted_lom, const std::vector<std::string>& convert_args) {
    std::filesystem::create_directories(dir / "src");
    // Blocks last 2 s: a ends 60 s after 23:59:30, at 00:00:30, and b ends at 00:00:50, 70 s
    // before c.
    const struct {
        const char* name;
        ruvagen::RecordingDesc desc;
    } recs[] = {
        {"a", sds_recording("KTV", 1, 23, 59, 30, 30)},
        {"b", sds_recording("KTV", 2, 0, 0, 10, 20)},
        {"c", sds_recording("KTV", 2, 0, 2, 0, 10)},
        {"d", sds_recording("LOM", 2, 0, 0, 0, 10)},
    };
    for (auto r : recs) {
        r.desc.wave = ruvagen::Wave::ramp;
        ASSERT_EQ(ruvagen::write_file(r.desc, dir / (std::string("src/") + r.name + ".rvd")), 0);
    }
    std::string table = "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip,restricted\n";
    for (const char* sta : {"KTV", "LOM"})
        for (const char* chan : {"SHZ", "SHN", "SHE", "BHZ"}) {
            const bool lom = std::string(sta) == "LOM";
            const bool closed = restricted_lom && lom && std::string(chan) == "BHZ";
            // The latitude and longitude come as one string that fills two columns.
            table += std::string("XX,") + sta + ",00," + chan + ",2026-01-01,," + (lom ? "46.5,9" : "45.5,7.25") +
                     ",300,0," + (std::string(chan) == "SHE" ? "90" : "0") + "," +
                     (chan[2] == 'Z' ? "0" : "90") + ",0.5,1,L4C,x," + (closed ? "yes" : "no") + "\n";
        }
    write_file(dir / "st.csv", table);
    std::vector<std::string> argv{KELDRO_BATCH_EXE, "convert", dir / "src", "--out", dir / "out", "--stations", dir / "st.csv"};
    argv.insert(argv.end(), convert_args.begin(), convert_args.end());
    const RunResult c = run(argv);
    ASSERT_EQ(c.status, 0) << c.out << c.err;
    // SQLite's side files go with a checkpoint: the campaign as a copy
    // would hold it.
    ASSERT_EQ(run({KELDRO_BATCH_EXE, "index", dir / "out"}).status, 0);
}

}  // namespace e2e
