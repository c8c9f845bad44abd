// A frozen recording (tests/data/reference.rvd) converted by the real
// executable into each data type must give exactly the checked-in output of
// the released build (tests/data/reference/<type>/): exit status 0, the same
// stdout byte for byte, the same wfdisc and sample files and nothing else,
// and the recording left as it was. This catches a change of any output byte
// without relying on the generator. The recording has two converted groups of
// 3 and 1 channels at 40 and 20 Hz, a group skipped because one of its
// channels is not in the stream, a last block 300 bytes short (zero words)
// and a start second without fraction.
//
// To write the recording and the expected output again (only when a change
// of output is intended), from the source root with the released build:
//     tests/data/make-reference.sh PATH/TO/ruvagen PATH/TO/keldro
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

// Where the expected stdout was produced: keldro prints the absolute path of
// the wfdisc file, so the test's own folder takes this one's place.
constexpr const char* kGeneratedIn = "/tmp/keldro-reference";

class Reference : public ::testing::TestWithParam<const char*> {};

TEST_P(Reference, OutputIsByteForByteTheCheckedInOne) {
    const std::string type = GetParam();
    const std::string data = std::string(KELDRO_SOURCE_DIR) + "/tests/data";
    const std::string rvd = e2e::read_file(data + "/reference.rvd");
    ASSERT_FALSE(rvd.empty());

    std::map<std::string, std::string> want = e2e::snapshot(data + "/reference/" + type);
    ASSERT_EQ(want.count("stdout.txt"), 1u);
    ASSERT_EQ(want.count("reference.wfdisk"), 1u);
    std::string want_out = want["stdout.txt"];
    want.erase("stdout.txt");

    e2e::TempDir tmp;
    e2e::write_file(tmp / "reference.rvd", rvd);
    fs::create_directory(tmp / "out");
    const std::string folder = fs::canonical(tmp.path()).string();
    const size_t at = want_out.find(kGeneratedIn);
    ASSERT_NE(at, std::string::npos);
    want_out.replace(at, std::string(kGeneratedIn).size(), folder);

    e2e::RunOptions opt;
    opt.cwd = tmp.path();
    const e2e::RunResult r = e2e::run({e2e::keldro_exe(), "reference.rvd", "out", "/t:" + type}, opt);
    ASSERT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want_out);

    // Every file of the folder: the recording unchanged, and under out/
    // exactly the expected files.
    std::map<std::string, std::string> want_all{{"reference.rvd", rvd}};
    for (const auto& [name, bytes] : want) want_all["out/" + name] = bytes;
    const std::map<std::string, std::string> got = e2e::snapshot(tmp.path());
    EXPECT_TRUE(got == want_all) << e2e::folder_changes(want_all, got);
}

INSTANTIATE_TEST_SUITE_P(Types, Reference, ::testing::Values("i2", "i4", "f4", "f8"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

}  // namespace
