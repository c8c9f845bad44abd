// keldro-batch convert over a converted campaign with other options than
// its recordings were converted with: told, with status 1 and nothing
// written, or converted again with --replace; -n tells the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

e2e::RunResult batch(std::vector<std::string> args) {
    args.insert(args.begin(), KELDRO_BATCH_EXE);
    return e2e::run(args);
}

void gen(const std::string& path, const std::string& station, std::vector<ruvagen::StampJump> jumps = {}) {
    ruvagen::RecordingDesc d = ruvagen::sample_preset();
    d.station = station;
    d.jumps = std::move(jumps);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(ruvagen::write_file(d, path), 0) << path;
}

// Standard output without the run's time.
std::string told(const std::string& out) { return std::regex_replace(out, std::regex(" in [0-9.]+ s\n"), "\n"); }

struct Case {
    const char* what;
    std::vector<std::string> options;
    int status;
    std::string summary;  // of the real run, without its time
    std::string dry;      // the first line of -n
    std::string lines;    // what both print below it
};

// Runs `c` on the campaign, as -n and for real: each tells what it says,
// and neither changes a byte of OUTROOT.
void expect_told(const std::string& src, const std::string& out, const Case& c) {
    SCOPED_TRACE(c.what);
    const auto before = e2e::snapshot(out);
    std::vector<std::string> args = {"convert", src, "--out", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (bool dry : {true, false}) {
        SCOPED_TRACE(dry ? "-n" : "real run");
        std::vector<std::string> a = args;
        if (dry) a.push_back("-n");
        const e2e::RunResult r = batch(a);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(told(r.out), (dry ? c.dry : c.summary) + "\n" + c.lines);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(out)), "");
    }
}

const char kOff[] = "{\"format\":\"css\",\"split_at_time_jumps\":false}";
const char kOn[] = "{\"format\":\"css\",\"split_at_time_jumps\":true}";

TEST(ConvertOptions, SplittingAConvertedCampaignIsToldOrDoneWithReplace) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    gen(tmp / "src/jump.rvd", "KTV", {{10, 2}});
    gen(tmp / "src/plain.rvd", "KTW");
    e2e::RunResult r = batch({"convert", src, "--out", out, "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string db = out + "/keldro.sqlite";
    const char* kRows = "SELECT rel, options FROM recordings ORDER BY rel";
    EXPECT_EQ(e2e::query(db, kRows), (Rows{{"jump.rvd", kOff}, {"plain.rvd", kOff}}));

    const std::string tail = ", 0 changed, 0 conflicts, 0 failed";
    const std::string stamps = ", 1 time differences in 1 recordings; 0 bytes";
    // Only the recording with a time jump would be split.
    const std::string other = "  1 converted with other options: --split-at-time-jumps (was off); --replace converts it again\n";
    const Case before[] = {
        {"the same options", {}, 0, "Summary: 0 converted, 2 skipped" + tail + stamps,
         "Dry run: 0 to convert, 2 skipped" + tail + "; nothing was written", ""},
        {"split at time jumps", {"--split-at-time-jumps"}, 1,
         "Summary: 0 converted, 1 skipped" + tail + ", 1 with other options" + stamps,
         "Dry run: 0 to convert, 1 skipped" + tail + ", 1 with other options; nothing was written", other},
    };
    for (const Case& c : before) expect_told(src, out, c);

    const std::string plain = e2e::read_file(out + "/plain.wfdisk");
    r = batch({"convert", src, "--out", out, "--split-at-time-jumps", "--replace", "-n"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::without_space_line(r.out),
              "convert   " + src + "/jump.rvd: again, with other options: --split-at-time-jumps (was off)\n"
              "Dry run: 1 to convert, 1 skipped" + tail + "; nothing was written\n");
    r = batch({"convert", src, "--out", out, "--split-at-time-jumps", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(told(r.out), "converted " + src + "/jump.rvd: 4 channels, 60288 bytes\n"
                           "Summary: 1 converted, 1 skipped" + tail + ", 1 time differences in 1 recordings; 60288 bytes\n");
    // A line per channel before the jump and one after it; the other
    // recording is as it was.
    EXPECT_EQ(e2e::crlf_lines(e2e::read_file(out + "/jump.wfdisk")).size(), 8u);
    EXPECT_EQ(e2e::crlf_lines(e2e::read_file(out + "/campaign.wfdisc")).size(), 12u);
    EXPECT_EQ(e2e::read_file(out + "/plain.wfdisk"), plain);
    EXPECT_EQ(e2e::query(db, kRows), (Rows{{"jump.rvd", kOn}, {"plain.rvd", kOff}}));
    r = batch({"status", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("Converted with other options than one another:\n  1 recording: ") + kOff +
                         "\n  1 recording: " + kOn + "\n"),
              std::string::npos)
        << r.out;

    const Case after[] = {
        {"split again", {"--split-at-time-jumps"}, 0, "Summary: 0 converted, 2 skipped" + tail + stamps,
         "Dry run: 0 to convert, 2 skipped" + tail + "; nothing was written", ""},
        {"not split", {}, 1, "Summary: 0 converted, 1 skipped" + tail + ", 1 with other options" + stamps,
         "Dry run: 0 to convert, 1 skipped" + tail + ", 1 with other options; nothing was written",
         "  1 converted with other options: without --split-at-time-jumps (was on); --replace converts it again\n"},
    };
    for (const Case& c : after) expect_told(src, out, c);
}

// The miniSEED file's options count where both the recording and the run
// have one; a run naming no format keeps each recording's.
TEST(ConvertOptions, FormatAndMiniSeedCodesAreCompared) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    gen(tmp / "src/a.rvd", "KTV");
    gen(tmp / "src/b.rvd", "KTW");
    e2e::RunResult r = batch({"convert", src, "--out", out, "--format", "both", "--network", "XX", "-q"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT DISTINCT options FROM recordings"),
              (Rows{{"{\"format\":\"both\",\"location\":\"\",\"network\":\"XX\",\"record_length\":4096,"
                     "\"split_at_time_jumps\":false}"}}));
    const std::string tail = ", 0 changed, 0 conflicts, 0 failed";
    auto differs = [&](const char* what, std::vector<std::string> options, const std::string& how) {
        return Case{what, std::move(options), 1, "Summary: 0 converted, 0 skipped" + tail + ", 2 with other options; 0 bytes",
                    "Dry run: 0 to convert, 0 skipped" + tail + ", 2 with other options; nothing was written",
                    "  2 converted with other options: " + how + "; --replace converts them again\n"};
    };
    const Case cases[] = {
        {"no format named", {}, 0, "Summary: 0 converted, 2 skipped" + tail + "; 0 bytes",
         "Dry run: 0 to convert, 2 skipped" + tail + "; nothing was written", ""},
        {"the same", {"--format", "both", "--network", "XX"}, 0, "Summary: 0 converted, 2 skipped" + tail + "; 0 bytes",
         "Dry run: 0 to convert, 2 skipped" + tail + "; nothing was written", ""},
        differs("CSS alone", {"--format", "css"}, "--format css (was both)"),
        differs("miniSEED alone", {"--format", "mseed", "--network", "XX"}, "--format mseed (was both)"),
        differs("another network", {"--format", "both", "--network", "YY"}, "--network YY (was XX)"),
        differs("shorter records, a location", {"--format", "both", "--network", "XX", "--record-length", "512", "--location", "00"},
                "--record-length 512 (was 4096), --location 00 (was none)"),
    };
    for (const Case& c : cases) expect_told(src, out, c);
}

}  // namespace

namespace {

// A campaign converted in shards keeps what the block headers said once its
// shard databases are folded (or read by another shard's run): a time jump
// is known, so splitting is told for the recording that has one.
TEST(ConvertOptions, TimeJumpsOfShardsAreKnownWhenFolded) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    gen(tmp / "src/jump.rvd", "KTV", {{10, 2}});
    gen(tmp / "src/plain.rvd", "KTW");
    for (const char* shard : {"1/2", "2/2"}) {
        const e2e::RunResult r = batch({"convert", src, "--out", out, "--shard", shard, "-q"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    e2e::RunResult r = batch({"index", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = batch({"timing", out});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  jump +2.000 s at 2026-03-01T12:00:20, block 10 of " + src + "/jump.rvd\n"),
              std::string::npos)
        << r.out;
    const std::string other = "  1 converted with other options: --split-at-time-jumps (was off); --replace converts it again\n";
    r = batch({"convert", src, "--out", out, "--split-at-time-jumps", "-n"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with(other)) << r.out;
    // A shard's run reads the campaign's rows: the shard holding the jump
    // tells it, the other has nothing to tell.
    int told = 0;
    for (const char* shard : {"1/2", "2/2"}) {
        r = batch({"convert", src, "--out", out, "--split-at-time-jumps", "-n", "--shard", shard});
        const bool tells = r.out.ends_with(other);
        told += tells;
        EXPECT_EQ(r.status, tells ? 1 : 0) << shard << r.out << r.err;
    }
    EXPECT_EQ(told, 1);
}

}  // namespace
