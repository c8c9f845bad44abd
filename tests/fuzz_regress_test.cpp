// The fuzz corpus (fuzz/corpus) and the recordings of past fuzz findings
// (tests/data/fuzz-*.rvd) run through the real executable: each either
// converts or is refused with a message and status 1, leaving the output
// folder empty; none ends by a signal or runs into the time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> inputs() {
    std::vector<std::string> files;
    const fs::path root = KELDRO_SOURCE_DIR;
    for (const fs::path& dir : {root / "fuzz/corpus", root / "tests/data"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            if (dir.filename() == "data" && name.rfind("fuzz-", 0) != 0) continue;
            if (e.is_regular_file()) files.push_back(e.path().string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzRegress, EveryInputConvertsOrIsRefusedWithoutACrash) {
    const std::vector<std::string> files = inputs();
    ASSERT_FALSE(files.empty());
    static const char* const types[] = {"i2", "i4", "f4", "f8"};
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const std::string bytes = e2e::read_file(file);
        // The name the fuzzer gave the input, and the type it chose from
        // byte 0 (which the converter never reads).
        e2e::TempDir tmp;
        const std::string rec = tmp / "rec.rvd";
        const std::string out = tmp / "out";
        e2e::write_file(rec, bytes);
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        const std::string type =
            types[bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 4];

        e2e::RunOptions opt;
        opt.timeout_seconds = 30;
        e2e::RunResult r = e2e::run({e2e::keldro_exe(), rec, out, "/t:" + type}, opt);
        EXPECT_FALSE(r.timed_out);
        ASSERT_EQ(r.signal, 0) << r.out;
        if (r.status == 0) {
            EXPECT_NE(r.out.find("\nProgram completed sucsessful"), std::string::npos) << r.out;
            EXPECT_TRUE(e2e::exists(out + "/rec.wfdisk"));
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(r.out.find("\nBad recording: ") != std::string::npos ||
                        r.out.find("\nCannot ") != std::string::npos)
                << r.out;
            EXPECT_TRUE(e2e::snapshot(out).empty()) << "a refused run left files";
        }
    }
}

}  // namespace
