// Copies of recordings: the one a file manager named a copy is never kept
// in place of its original, and a recording whose path changed takes its
// outputs to its new mirrored folder and names, also when a run moving them
// is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "campaign/convert/copies.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;
using Rows = std::vector<std::vector<std::string>>;

e2e::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

// A small recording of its own content (`hour` sets its start).
void write_recording(const std::string& path, int hour) {
    ruvagen::RecordingDesc d = e2e::three_channel_desc();
    d.hour = hour;
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(ruvagen::write_file(d, path), 0);
}

// A copy as cp -a makes it: same bytes, same modification time; or as cp -r
// does, with the time of the copy.
void copy(const std::string& from, const std::string& to, bool keep_time = true) {
    ASSERT_EQ(e2e::run({"/bin/cp", keep_time ? "-a" : "-r", from, to}).status, 0) << from;
}

// OUTROOT without its databases and staging folder.
Files outputs(const std::string& out) {
    Files f;
    for (const auto& [name, bytes] : e2e::snapshot(out))
        if (name.rfind("keldro", 0) != 0 && name.rfind(".keldro-staging/", 0) != 0) f[name] = bytes;
    return f;
}

// The campaign a fresh run makes of `src`: what OUTROOT must hold.
Files reference(const std::string& src, const std::string& ref) {
    const e2e::RunResult r = run({"convert", src, "--out", ref, "--format", "both", "--network", "XX"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return outputs(ref);
}

TEST(CopyMarks, NamesFileManagersGiveACopy) {
    const std::pair<const char*, const char*> cases[] = {
        {"2025-09-27 (copy)", "2025-09-27"},
        {"2025-09-27 (another copy)", "2025-09-27"},
        {"2025-09-27 (3rd copy)", "2025-09-27"},
        {"2025-09-27 (11th copy)", "2025-09-27"},
        {"2025-09-27 (copy 2)", "2025-09-27"},
        {"2025-09-27 - Copy", "2025-09-27"},
        {"2025-09-27 - Copy (2)", "2025-09-27"},
        {"2025-09-27 copy", "2025-09-27"},
        {"2025-09-27 copy 2", "2025-09-27"},
        {"2025-09-27 (1)", "2025-09-27"},
        {"2025-09-27(2)", "2025-09-27"},
        {"Copy of 2025-09-27", "2025-09-27"},
        {"Copy (2) of 2025-09-27", "2025-09-27"},
        {"KD01_0900 (copy) (copy)", "KD01_0900"},
        {"KD01_0900 - Copy (copy)", "KD01_0900"},
        // No mark: the name stays.
        {"2025-09-27", "2025-09-27"},
        {"copy", "copy"},
        {"site 2", "site 2"},
        {"KD01 (north)", "KD01 (north)"},
        {"(1)", "(1)"},
        {"2025-09-27 (copy)x", "2025-09-27 (copy)x"},
    };
    for (const auto& [name, bare] : cases) EXPECT_EQ(campaign::without_copy_mark(name), bare) << name;
    EXPECT_EQ(campaign::unmarked_file_name("r1 (copy).rvd"), "r1.rvd");
    EXPECT_EQ(campaign::unmarked_file_name("r1.rvd"), "r1.rvd");
    EXPECT_TRUE(campaign::copy_marked("/data/2025-09-27 (copy)/r1.rvd"));
    EXPECT_TRUE(campaign::copy_marked("/data/2025-09-27/r1 - Copy.rvd"));
    EXPECT_FALSE(campaign::copy_marked("/data/2025-09-27/r1.rvd"));
    EXPECT_FALSE(campaign::copy_marked("/data/site 2/r1.rvd"));
}

// Copies new in one run under names that sort before their originals':
// copy-marked ones made by cp -a (the same modification time), an unmarked
// one made by cp -r (newer). The originals are converted and the copies
// listed as theirs, at any -j.
TEST(Copies, OfCopiesNewInOneRunTheOriginalIsConverted) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> copies;  // original -> copy, below src
        bool keep_time = true;
    };
    const Case cases[] = {
        {"a day folder copied", {{"2025-09-27", "2025-09-27 (copy)"}}},
        {"recordings copied beside them", {{"2025-09-27/r1.rvd", "2025-09-27/r1 (copy).rvd"},
                                           {"2025-09-27/r2.rvd", "2025-09-27/r2 - Copy.rvd"}}},
        {"a day folder copied later, unmarked", {{"2025-09-27", "2025-09-27-backup"}}, false},
    };
    for (const Case& c : cases)
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(c.name) + ", -j " + jobs);
            e2e::TempDir tmp;
            const std::string src = tmp / "src", out = tmp / "out";
            write_recording(src + "/2025-09-27/r1.rvd", 0);
            write_recording(src + "/2025-09-27/r2.rvd", 1);
            for (const char* name : {"r1.rvd", "r2.rvd"})
                fs::last_write_time(src + "/2025-09-27/" + name, fs::file_time_type::clock::now() - std::chrono::hours(1));
            const Files want = reference(src, tmp / "ref");
            for (const auto& [from, to] : c.copies) copy(src + "/" + from, src + "/" + to, c.keep_time);
            const e2e::RunResult r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX", "-j", jobs});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("Summary: 2 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 2 duplicates;"),
                      std::string::npos)
                << r.out;
            for (const char* name : {"r1.rvd", "r2.rvd"})
                EXPECT_NE(r.out.find("converted " + src + "/2025-09-27/" + name), std::string::npos) << r.out;
            EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
            Rows dups;
            for (const auto& [from, to] : c.copies) {
                if (c.copies.size() == 1) {
                    for (const char* name : {"r1.rvd", "r2.rvd"})
                        dups.push_back({src + "/" + to + "/" + name, src + "/" + from + "/" + name});
                } else {
                    dups.push_back({src + "/" + to, src + "/" + from});
                }
            }
            std::sort(dups.begin(), dups.end());
            EXPECT_EQ(e2e::query(out + "/keldro.sqlite",
                                 "SELECT d.source, r.source FROM duplicates d JOIN recordings r ON r.id = d.original"
                                 " ORDER BY d.source"),
                      dups);
        }
}

// A copy converted first (its original not there yet, or found later):
// once the original is seen, or the copy is deleted, the row takes the
// original's path and its outputs (CSS and miniSEED) move to the
// original's mirrored folder and names (a dry run says so and writes
// nothing). The archive then holds what a
// fresh run of the sources gives, byte for byte, campaign.wfdisc
// included, and nothing under the copy's names; the next run changes
// nothing.
TEST(Copies, ARecordingWhoseCopyWasConvertedTakesItsOutputs) {
    struct Case {
        const char* name;
        std::string original, copy;  // below src
        bool copy_stays;             // the copy is still there in the second run
        const char* summary;
        const char* told;            // a line of the second run, SRC for the sources folder
    };
    const Case cases[] = {
        {"a day folder's copy, then both", "2025-09-27", "2025-09-27 (copy)", true,
         "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 2 moved, 2 duplicates;",
         "moved     SRC/2025-09-27/r1.rvd: the original of SRC/2025-09-27 (copy)/r1.rvd, which is now its copy;"
         " its outputs moved to 2025-09-27/r1.*\n"},
        {"a day folder's copy, then the original alone", "2025-09-27", "2025-09-27 (copy)", false,
         "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 2 moved;",
         "moved     SRC/2025-09-27/r2.rvd: moved from SRC/2025-09-27 (copy)/r2.rvd;"
         " its outputs moved to 2025-09-27/r2.*\n"},
        {"a folder renamed", "2025-09-27", "day1", false,
         "Summary: 0 converted, 0 skipped, 0 changed, 0 conflicts, 0 failed, 2 moved;",
         "moved     SRC/2025-09-27/r1.rvd: moved from SRC/day1/r1.rvd; its outputs moved to 2025-09-27/r1.*\n"},
        {"a recording's copy, then both", "2025-09-27/r1.rvd", "2025-09-27/r1 (copy).rvd", true,
         "Summary: 0 converted, 1 skipped, 0 changed, 0 conflicts, 0 failed, 1 moved, 1 duplicates;",
         "moved     SRC/2025-09-27/r1.rvd: the original of SRC/2025-09-27/r1 (copy).rvd, which is now its copy;"
         " its outputs moved to 2025-09-27/r1.*\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::TempDir tmp;
        const std::string src = tmp / "src", out = tmp / "out", aside = tmp / "aside";
        write_recording(src + "/2025-09-27/r1.rvd", 0);
        write_recording(src + "/2025-09-27/r2.rvd", 1);
        const Files want = reference(src, tmp / "ref");
        // The first run sees the copy alone.
        copy(src + "/" + c.original, src + "/" + c.copy);
        fs::rename(src + "/" + c.original, aside);
        e2e::RunResult r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(e2e::exists(out + "/" + fs::path(c.copy).replace_extension(".wfdisk").string()) ||
                    e2e::exists(out + "/" + c.copy + "/r1.wfdisk"));
        fs::rename(aside, src + "/" + c.original);
        if (!c.copy_stays) fs::remove_all(src + "/" + c.copy);
        const Files before = e2e::snapshot(out);
        r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX", "--dry-run"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("; its outputs would move to 2025-09-27/r1.*\n"), std::string::npos) << r.out;
        EXPECT_EQ(e2e::folder_changes(before, e2e::snapshot(out)), "");
        r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.summary), std::string::npos) << r.out;
        std::string told = c.told;
        for (size_t at; (at = told.find("SRC")) != std::string::npos;) told.replace(at, 3, src);
        EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
        EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM placements"), (Rows{{"0"}}));
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM relocations"), (Rows{{"0"}}));
        r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("moved"), std::string::npos) << r.out;
        EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
    }
}

// The second run of a copy's campaign killed at each step of moving the
// outputs to the original's folder: before its commit (making the folder
// its new wfdisc file is written into), on removing the copy's wfdisc file, on renaming a sample
// file, on moving the new wfdisc file in, on removing the emptied folder.
// The next run finishes or undoes it and leaves what a fresh run gives.
TEST(Copies, AMoveOfOutputsKilledAnywhereIsFinishedByTheNextRun) {
    if (e2e::run({STRACE_EXE, "-f", "-qq", "-o", "/dev/null", "/bin/true"}).status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    e2e::TempDir tmp;
    const std::string src = tmp / "src";
    write_recording(src + "/d/r1.rvd", 0);
    write_recording(src + "/d/r2.rvd", 1);
    const Files want = reference(src, tmp / "ref");
    copy(src + "/d", src + "/d (copy)");
    struct Case {
        const char* name;
        const char* call;
        int when;
        std::vector<std::string> paths;  // below OUTROOT: only the calls on them count
        bool recovered;                  // the next run says it finished the move
    };
    const Case cases[] = {
        {"making its staging folder", "mkdir", 1, {".keldro-staging/main/move-1"}, false},
        {"removing the copy's wfdisc file", "unlink", 1, {"d (copy)/r1.wfdisk"}, true},
        {"renaming the second sample file", "rename", 2, {"d (copy)/r1.Z", "d (copy)/r1.N", "d (copy)/r1.E"}, true},
        {"moving the new wfdisc file in", "rename", 1, {".keldro-staging/main/move-1/r1.wfdisk"}, true},
        {"removing the emptied folder", "rmdir", 1, {"d (copy)"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = tmp / (std::string("out-") + std::to_string(&c - cases));
        fs::rename(src + "/d", tmp / "aside");
        e2e::RunResult r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX", "-j", "1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        fs::rename(tmp / "aside", src + "/d");
        std::vector<std::string> argv = {STRACE_EXE, "-f", "-qq", "-o", "/dev/null"};
        for (const std::string& p : c.paths) argv.insert(argv.end(), {"-P", out + "/" + p});
        const std::string calls = std::string(c.call) == "rename"   ? "rename,renameat,renameat2"
                                  : std::string(c.call) == "unlink" ? "unlink,unlinkat"
                                  : std::string(c.call) == "mkdir"  ? "mkdir,mkdirat"
                                                                    : "rmdir,unlinkat";
        argv.insert(argv.end(), {"-e", "inject=" + calls + ":signal=SIGKILL:when=" + std::to_string(c.when),
                                 KELDRO_BATCH_EXE, "convert", src, "--out", out, "--format", "both", "--network", "XX", "-j", "1"});
        const e2e::RunResult killed = e2e::run(argv);
        ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.out << killed.err;
        r = run({"convert", src, "--out", out, "--format", "both", "--network", "XX"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("Recovered: finished moving the outputs of " + src + "/d/r1.rvd into place\n") !=
                      std::string::npos,
                  c.recovered)
            << r.out;
        EXPECT_EQ(e2e::folder_changes(want, outputs(out)), "");
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM placements"), (Rows{{"0"}}));
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite",
                             "SELECT d.source, r.source FROM duplicates d JOIN recordings r ON r.id = d.original"
                             " ORDER BY d.source"),
                  (Rows{{src + "/d (copy)/r1.rvd", src + "/d/r1.rvd"}, {src + "/d (copy)/r2.rvd", src + "/d/r2.rvd"}}));
        std::vector<std::string> staged;
        for (const auto& e : fs::directory_iterator(out + "/.keldro-staging/main")) staged.push_back(e.path().filename());
        EXPECT_EQ(staged, std::vector<std::string>{"lock"});
    }
}

}  // namespace
