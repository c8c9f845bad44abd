/*
 * Finds an ObsPy installation for the tests and runs Python scripts on it. A non-empty
 * KELDRO_OBSPY wins; otherwise the setup script beside the source tree is run and the path is cut
 * from what it prints. The path then goes to run_obspy, which sets it for the child process alone.
 */
#include "support/obspy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/e2e.h"

namespace e2e {

std::string obspy_path(std::string& why) {
    if (const char* p = std::getenv("KELDRO_OBSPY"); p && *p) return p;
    const std::filesystem::path source(KELDRO_SOURCE_DIR);
    const std::string setup = (source.parent_path() / "shared/obspy/setup.sh").string();
    if (!exists(setup)) {
        why = "ObsPy not found: set KELDRO_OBSPY to a PYTHONPATH holding ObsPy, or put ObsPy's setup.sh at " +
              setup + " (it builds ObsPy into the temporary directory)";
        return "";
    }
    // setup.sh builds once under a lock of its own; tests run in parallel
    // wait for that build and reuse it.
    RunOptions opt;
    opt.timeout_seconds = 900;
    const RunResult r = run({"/bin/bash", setup}, opt);
    EXPECT_EQ(r.status, 0) << setup << ":\n" << r.out << r.err;
    const std::string key = "export PYTHONPATH=";
    // The last match counts, and everything after it is taken as the path, so the export line must
    // end the script's output.
    const size_t at = r.out.rfind(key);
    if (r.status != 0 || at == std::string::npos) {
        ADD_FAILURE() << setup << " printed no PYTHONPATH:\n" << r.out;
        // `why` stays empty, so KELDRO_NEED_OBSPY returns from a failed test instead of skipping
        // it.
        return "";
    }
    std::string path = r.out.substr(at + key.size());
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    return path;
}

RunResult run_obspy(const std::string& pythonpath, const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "PYTHONPATH=" + pythonpath, "/usr/bin/python3",
                                  std::string(KELDRO_SOURCE_DIR) + "/tests/support/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.timeout_seconds = 300;
    return run(argv, opt);
}

}  // namespace e2e
