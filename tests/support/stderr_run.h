// Runs an executable with its standard error collected too (e2e::run leaves
// it to the terminal).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace e2e {

// As run(), with the child's standard error in `err`, through a file in `dir`.
inline RunResult run_with_stderr(const std::vector<std::string>& argv, const std::string& dir,
                                 RunOptions opt = {}) {
    const std::string err_file = dir + "/.stderr";
    std::vector<std::string> sh = {"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", err_file};
    sh.insert(sh.end(), argv.begin(), argv.end());
    RunResult r = run(sh, opt);
    r.err = read_file(err_file);
    std::remove(err_file.c_str());
    return r;
}

}  // namespace e2e
