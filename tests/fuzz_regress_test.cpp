// The fuzz corpus (fuzz/corpus, where the inputs of past findings go too)
// runs through the real executable, and each input must end
// exactly as tests/data/fuzz-expected.txt says: converted, with the channel
// and nsamp of every wfdisc line and the size and FNV-1a 64 digest of every
// output file, or refused with status 1, its last stdout line and an empty
// output folder. None may end by a signal or run into the time limit; every
// input needs an entry and every entry an input.
//
// The expectations come from the released build; to write them again (only
// when a change of outcome is intended), from the source root:
//     tests/data/make-fuzz-expected.py PATH/TO/keldro > tests/data/fuzz-expected.txt
// The script computes the same outcome line independently of this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;

// Inputs as paths relative to the source root.
std::vector<std::string> inputs() {
    std::vector<std::string> files;
    const fs::path root = KELDRO_SOURCE_DIR;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "fuzz/corpus", ec))
        if (e.is_regular_file()) files.push_back("fuzz/corpus/" + e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Input path -> expected outcome (the rest of its line).
std::map<std::string, std::string> expectations() {
    std::map<std::string, std::string> want;
    std::ifstream in(std::string(KELDRO_SOURCE_DIR) + "/tests/data/fuzz-expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t sp = line.find(' ');
        want[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return want;
}

std::string fnv1a64(const std::string& bytes) {
    uint64_t h = 0xCBF29CE484222325u;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001B3u;
    char s[17];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(h));
    return s;
}

// Printable ASCII as it is, any other byte (and '\') as \xHH.
std::string esc(const std::string& s) {
    std::string r;
    for (unsigned char c : s) {
        if (c > 0x20 && c < 0x7F && c != '\\') {
            r += static_cast<char>(c);
        } else {
            char h[5];
            std::snprintf(h, sizeof h, "\\x%02X", c);
            r += h;
        }
    }
    return r;
}

std::string trimmed(std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

std::string last_line(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const size_t nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

// Runs one input as "rec.rvd" in a fresh folder and describes how it ended,
// in the format of the expectations file.
std::string outcome(const std::string& bytes) {
    static const char* const types[] = {"i2", "i4", "f4", "f8"};
    // The type the fuzzer chose from byte 0 (which the converter never reads).
    const std::string type = types[bytes.empty() ? 1 : static_cast<unsigned char>(bytes[0]) % 4];
    e2e::TempDir tmp;
    e2e::write_file(tmp / "rec.rvd", bytes);
    std::filesystem::create_directory(tmp / "out");
    e2e::RunOptions opt;
    opt.cwd = tmp.path();
    opt.timeout_seconds = 30;
    const e2e::RunResult r = e2e::run({e2e::keldro_exe(), "rec.rvd", "out", "/t:" + type}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.out;
    const std::map<std::string, std::string> files = e2e::snapshot(tmp / "out");
    if (r.status != 0)
        return type + " status " + std::to_string(r.status) + " " + last_line(r.out) +
               (files.empty() ? "" : " (left files)");

    EXPECT_NE(r.out.find("\nProgram completed sucsessful"), std::string::npos) << r.out;
    std::string wfdisc = files.count("rec.wfdisk") ? files.at("rec.wfdisk") : "";
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = wfdisc.find("\r\n", at)) != std::string::npos; at = end + 2)
        lines.push_back(wfdisc.substr(at, end - at));
    std::string s = type + " converted lines=" + std::to_string(lines.size());
    for (const std::string& l : lines)  // chan: columns 8-15, nsamp: 80-87
        s += " " + esc(trimmed(l.substr(7, 8))) + "/" + trimmed(l.size() > 79 ? l.substr(79, 8) : "");
    for (const auto& [name, data] : files)
        s += " " + esc(name) + "=" + std::to_string(data.size()) + ":" + fnv1a64(data);
    return s;
}

TEST(FuzzRegress, EveryInputEndsExactlyAsExpected) {
    const std::vector<std::string> files = inputs();
    const std::map<std::string, std::string> want = expectations();
    ASSERT_FALSE(files.empty());
    ASSERT_FALSE(want.empty()) << "tests/data/fuzz-expected.txt missing or empty";
    const std::set<std::string> present(files.begin(), files.end());
    for (const auto& entry : want)
        EXPECT_TRUE(present.count(entry.first)) << "expectation for a missing input: " << entry.first;

    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const auto it = want.find(file);
        if (it == want.end()) {
            ADD_FAILURE() << "no expectation for " << file;
            continue;
        }
        EXPECT_EQ(outcome(e2e::read_file(std::string(KELDRO_SOURCE_DIR) + "/" + file)), it->second);
    }
}

}  // namespace
