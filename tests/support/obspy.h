// Finding ObsPy for the tests that read outputs with it.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// The PYTHONPATH that ObsPy imports from, or "" with `why` telling how to
// get it; a setup.sh that is there but fails is a test failure.
std::string obspy_path(std::string& why);

struct RunResult;
// Runs tests/support/SCRIPT with ARGS by /usr/bin/python3 with ObsPy on
// `pythonpath`, for at most 300 s.
RunResult run_obspy(const std::string& pythonpath, const std::string& script, const std::vector<std::string>& args);

}  // namespace e2e

// In a test body: `pythonpath` holds ObsPy's PYTHONPATH after it, or the test
// is skipped saying how to get ObsPy (a setup.sh that failed has failed it).
#define KELDRO_NEED_OBSPY(pythonpath)                                \
    std::string pythonpath##_why;                                    \
    const std::string pythonpath = e2e::obspy_path(pythonpath##_why); \
    if (pythonpath.empty()) {                                        \
        if (!pythonpath##_why.empty()) GTEST_SKIP() << pythonpath##_why; \
        return;                                                      \
    }
