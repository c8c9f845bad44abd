// keldro-batch serve started for a test on a free port of 127.0.0.1, and
// stopped when the test ends, however it ends.
#pragma once

#include <string>
#include <vector>

#include "support/e2e.h"

namespace e2e {

class Served {
public:
    // Starts `serve ROOT --listen 127.0.0.1:0 ARGS...` and waits for the
    // line naming its address; a server that does not start fails the test.
    Served(const std::string& root, const std::vector<std::string>& args = {}, const RunOptions& opt = {});
    ~Served();
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& banner() const { return banner_; }
    pid_t pid() const { return child_.pid; }
    void signal(int sig) const;
    // Waits for the server to end (after a signal) and collects its output.
    RunResult wait();

private:
    Child child_;
    bool done_ = false;
    int port_ = 0;
    std::string banner_;
};

// A campaign in DIR/out of station KTV (SHZ SHN SHE BHZ at 100 Hz, a ramp
// of counts): a recording from 2026-03-01 23:59:30 for 60 s, one from
// 00:00:10 for 40 s (an overlap of 20 s), one from 00:02:00 for 20 s (a gap
// of 70 s); and of station LOM from 00:00:00 for 20 s. The station table
// DIR/st.csv (network XX, location 00) places KTV at 45.5 N 7.25 E and LOM
// at 46.5 N 9 E; its column `restricted` marks LOM's BHZ when
// `restricted_lom` is set. `convert_args` go to its convert (--format
// both, say).
void sds_campaign(const TempDir& dir, bool restricted_lom = false, const std::vector<std::string>& convert_args = {});

}  // namespace e2e
