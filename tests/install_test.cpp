// `cmake --install` (what scripts/install runs) puts programs that run, their
// manual pages and the licence and changelog under the prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/e2e.h"

namespace {

// Installs from an existing build tree into a temporary prefix, checks the file list, then starts
// each program from its installed place.
TEST(Install, IntoAPrefixGivesRunnableProgramsPagesAndDocs) {
    e2e::TempDir prefix;
    // The build folder is taken as the one holding the tested keldro, so that program must sit at
    // the top of the build tree: /b/keldro gives /b.
    std::string build = std::filesystem::path(e2e::keldro_exe()).parent_path().string();
    e2e::RunResult r = e2e::run({"/usr/bin/env", "cmake", "--install", build, "--prefix", prefix.path()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* f : {"bin/keldro", "bin/ruvainfo", "bin/keldro-batch", "share/man/man1/keldro.1.gz",
                          "share/man/man1/ruvainfo.1.gz", "share/man/man1/keldro-batch.1.gz",
                          "share/doc/keldro/copyright", "share/doc/keldro/changelog.gz"})
        EXPECT_TRUE(e2e::exists(prefix / f)) << f;
    for (const char* prog : {"keldro", "ruvainfo", "keldro-batch"}) {
        // Runs the copy under the prefix by its path, so a program of the same name on PATH cannot
        // answer instead.
        e2e::RunResult v = e2e::run({prefix / (std::string("bin/") + prog), "--version"});
        EXPECT_EQ(v.status, 0) << prog;
        EXPECT_EQ(v.out, std::string(prog) + " " + KELDRO_VERSION + "\n");
    }
}

}  // namespace
