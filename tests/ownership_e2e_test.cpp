// Which files a recording's row owns: a move seen by a shard run updates the
// one row of the recording, forget --outputs removes only files no other row
// names, and the removals a killed forget had committed are finished by the
// next run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "campaign/session/shards.h"
#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string batch() { return KELDRO_BATCH_EXE; }

e2e::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {batch()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv);
}

// Three small recordings in each of S1/day1, S1/day2 and S2/day1, each of
// its own content.
void write_campaign(const std::string& src) {
    int n = 0;
    for (const char* folder : {"S1/day1", "S1/day2", "S2/day1"})
        for (int i = 1; i <= 3; ++i, ++n) {
            ruvagen::RecordingDesc d = e2e::three_channel_desc();
            d.station = std::string(folder).substr(0, 2);
            d.hour = n;
            const std::string path = src + "/" + folder + "/r" + std::to_string(i) + ".rvd";
            fs::create_directories(fs::path(path).parent_path());
            ASSERT_EQ(ruvagen::write_file(d, path), 0);
        }
}

// The recordings' outputs and campaign.wfdisc: OUTROOT without its
// databases and staging folder.
Files outputs(const std::string& out) {
    Files f;
    for (const auto& [name, bytes] : e2e::snapshot(out))
        if (name.rfind("keldro", 0) != 0 && name.rfind(".keldro-staging/", 0) != 0) f[name] = bytes;
    return f;
}

std::string rows(const std::string& out) {
    std::string text;
    for (const auto& r : e2e::query(out + "/keldro.sqlite",
                                    "SELECT rel, outdir, stem, status, xxh3 FROM recordings ORDER BY rel"))
        text += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4] + "\n";
    return text;
}

// Sample files named by more than one line, with how many.
std::string shared_files(const std::string& out) {
    std::string text;
    for (const auto& r : e2e::query(out + "/keldro.sqlite",
                                    "SELECT r.outdir || '/' || w.dfile, count(*) FROM wfdisc w JOIN recordings r"
                                    " ON r.id = w.recording GROUP BY 1 HAVING count(*) > 1 ORDER BY 1"))
        text += r[0] + " " + r[1] + "\n";
    return text;
}

void shard_runs(const std::string& src, const std::string& out) {
    for (const char* shard : {"1/2", "2/2"}) {
        e2e::RunResult r = run({"convert", src, "--out", out, "--shard", shard});
        ASSERT_EQ(r.status, 0) << shard << "\n" << r.out << r.err;
    }
    e2e::RunResult r = run({"index", out});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Recordings moved to folders whose outputs fall into the other shard: the
// shard runs and index keep one row per recording (its outputs where they
// were, until an unsharded run moves them, as one unsharded run does at
// once), and forget of the old folder finds nothing there.
TEST(Ownership, AMoveIntoAnotherShardKeepsTheOneRowOfEachRecording) {
    e2e::TempDir tmp;
    const std::string ref_src = tmp / "ref-src", ref = tmp / "ref", src = tmp / "src", out = tmp / "out";
    write_campaign(ref_src);
    write_campaign(src);
    ASSERT_EQ(run({"convert", ref_src, "--out", ref}).status, 0);
    shard_runs(src, out);
    ASSERT_EQ(outputs(out), outputs(ref));
    // S1/day1 becomes S3/day1; the moves cross from one shard into the other
    // for some recordings and stay in their shard for others.
    int crossing = 0;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "/day1/r" + std::to_string(i) + ".rvd";
        crossing += campaign::in_shard("S1" + name, 1, 2) != campaign::in_shard("S3" + name, 1, 2);
    }
    ASSERT_GT(crossing, 0);
    for (const std::string& s : {ref_src, src}) {
        fs::create_directories(s + "/S3");
        fs::rename(s + "/S1/day1", s + "/S3/day1");
    }
    e2e::RunResult r = run({"convert", ref_src, "--out", ref});
    ASSERT_EQ(r.status, 0) << r.out;
    shard_runs(src, out);
    EXPECT_EQ(e2e::wfdisc_lines(e2e::read_file(out + "/campaign.wfdisc")).size(), 27u);
    EXPECT_EQ(shared_files(out), "");
    // Shard runs leave the outputs of moved recordings where they were; the
    // next unsharded run moves them to their new folder.
    r = run({"convert", src, "--out", out});
    ASSERT_EQ(r.status, 0) << r.out;

    EXPECT_EQ(e2e::folder_changes(outputs(ref), outputs(out)), "");
    EXPECT_EQ(rows(out), rows(ref));
    r = run({"status", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("  missing  0\n"), std::string::npos) << r.out;
    r = run({"forget", out, src + "/S1/day1", "--outputs"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("No recording of the campaign is " + src + "/S1/day1"), std::string::npos) << r.err;
    EXPECT_EQ(e2e::folder_changes(outputs(ref), outputs(out)), "");
}

// A second row for each recording of S1/day1 (under S9/day1, a path that
// is not there) with the same outputs and lines: two rows naming the same
// files, as an earlier program's fold of shard databases could leave them.
void name_twice(const std::string& out) {
    const std::string db = out + "/keldro.sqlite";
    e2e::query(db,
               "INSERT INTO recordings(source, rel, outdir, stem, size, mtime_ns, xxh3, status, message, type,"
               " converted_at, seconds, formats, warnings) SELECT replace(source, '/S1/day1/', '/S9/day1/'),"
               " replace(rel, 'S1/day1/', 'S9/day1/'), outdir, stem, size, mtime_ns, xxh3, status, message, type,"
               " converted_at, seconds, formats, warnings FROM recordings WHERE rel LIKE 'S1/day1/%'");
    const std::string columns =
        "pos, sta, chan, time, chanid, jdate, endtime, nsamp, smprate, calib, calper, instype, segtype, datatype,"
        " clip, dir, dfile, foff, commid, lddate";
    e2e::query(db, "INSERT INTO wfdisc(recording, " + columns + ") SELECT n.id, " + columns +
                       " FROM wfdisc w JOIN recordings o ON o.id = w.recording JOIN recordings n"
                       " ON n.rel = replace(o.rel, 'S1/day1/', 'S9/day1/') WHERE o.rel LIKE 'S1/day1/%'");
    ASSERT_EQ(shared_files(out).empty(), false);
}

// forget --outputs of one of two rows naming the same files removes none of
// them, and says so.
TEST(Ownership, ForgetRemovesOnlyFilesNoOtherRowNames) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    write_campaign(src);
    ASSERT_EQ(run({"convert", src, "--out", out}).status, 0);
    name_twice(out);
    const Files before = outputs(out);
    e2e::RunResult r = run({"forget", out, src + "/S9/day1", "--outputs"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // 3 recordings of 3 lines: a wfdisc file and 3 sample files each.
    EXPECT_NE(r.out.find("Forgot 3 recordings (9 wfdisc lines); removed 0 files; kept 12 files that other"
                         " recordings name\n"),
              std::string::npos)
        << r.out;
    Files after = outputs(out);
    after.erase("campaign.wfdisc");
    Files want = before;
    want.erase("campaign.wfdisc");
    EXPECT_EQ(e2e::folder_changes(want, after), "");
    EXPECT_EQ(shared_files(out), "");
    // The rows that remain still find their files: a convert has nothing to do.
    r = run({"convert", src, "--out", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Summary: 0 converted, 9 skipped, 0 changed, 0 conflicts, 0 failed"), std::string::npos)
        << r.out;
}

// A recording converted again with fewer channels makes its earlier sample
// file of the channel it lost obsolete: one that another row names stays.
TEST(Ownership, AReplacementRemovesNoObsoleteFileAnotherRowNames) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src", out = tmp / "out";
    write_campaign(src);
    ASSERT_EQ(run({"convert", src, "--out", out}).status, 0);
    ASSERT_TRUE(e2e::exists(out + "/S1/day1/r1.E") && e2e::exists(out + "/S1/day2/r1.E"));
    name_twice(out);
    for (const char* rec : {"S1/day1/r1.rvd", "S1/day2/r1.rvd"}) {
        ruvagen::RecordingDesc d = e2e::three_channel_desc();
        d.groups = {{50, {0, 1}}};
        d.stream = {0, 1};
        d.hour = 20;
        d.station = "S1";
        d.minute = rec[6] == '1' ? 0 : 30;
        ASSERT_EQ(ruvagen::write_file(d, src + "/" + rec), 0);
    }
    e2e::RunResult r = run({"convert", src, "--out", out, "--replace"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Summary: 2 converted, 7 skipped"), std::string::npos) << r.out;
    // day1's r1.E is named by the row of S9/day1/r1.rvd, day2's by none.
    EXPECT_TRUE(e2e::exists(out + "/S1/day1/r1.E"));
    EXPECT_FALSE(e2e::exists(out + "/S1/day2/r1.E"));
    EXPECT_EQ(e2e::query(out + "/keldro.sqlite",
                         "SELECT count(*) FROM wfdisc w JOIN recordings r ON r.id = w.recording"
                         " WHERE r.rel = 'S9/day1/r1.rvd' AND w.dfile = 'r1.E'"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

// forget --outputs killed on its first removal, after its commit: the next
// writing run (each of convert, index and forget) removes the files, so
// that campaign.wfdisc no longer names them and a convert converts their
// recordings again without a conflict; until then reading commands warn
// and a dry run predicts that run.
TEST(Ownership, RemovalsOfAForgetKilledAfterItsCommitAreFinishedByTheNextRun) {
    e2e::TempDir tmp;
    const std::string src = tmp / "src";
    write_campaign(src);
    const std::string ref = tmp / "ref";
    ASSERT_EQ(run({"convert", src, "--out", ref}).status, 0);
    ASSERT_EQ(run({"forget", ref, src + "/S2/day1", "--outputs"}).status, 0);
    const Files forgotten = outputs(ref);
    ASSERT_EQ(forgotten.count("S2/day1/r1.wfdisk"), 0u);
    struct Case {
        const char* next;
        std::vector<std::string> args;  // after OUTROOT
    };
    const Case cases[] = {
        {"index", {}},
        {"forget", {src + "/S1/day2/r1.rvd"}},
        {"convert", {}},
    };
    for (const Case& c : cases) {
        const std::string out = tmp / (std::string("out-") + c.next);
        ASSERT_EQ(run({"convert", src, "--out", out}).status, 0);
        // Killed on its first removal of one of the folder's files (-P: only
        // the calls on those paths count).
        std::vector<std::string> argv = {STRACE_EXE, "-f", "-qq", "-o", "/dev/null"};
        for (const auto& e : fs::directory_iterator(out + "/S2/day1")) argv.insert(argv.end(), {"-P", e.path()});
        argv.insert(argv.end(), {"-e", "inject=unlink:signal=SIGKILL:when=1", batch(), "forget", out, src + "/S2/day1",
                                 "--outputs"});
        e2e::RunResult killed = e2e::run(argv);
        ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.out << killed.err;
        ASSERT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM recordings WHERE rel LIKE 'S2/%'"),
                  (std::vector<std::vector<std::string>>{{"0"}}))
            << "the kill came before the commit";
        // Before the next writing run: a reading command says what is left,
        // and a dry run predicts the removal, not conflicts.
        e2e::RunResult seen = run({"status", out});
        EXPECT_NE(seen.err.find("warning: a killed run left 12 files of forgotten recordings to remove;"
                                " keldro-batch index " + out + " removes them\n"),
                  std::string::npos)
            << seen.err;
        seen = run({"convert", src, "--out", out, "--dry-run"});
        EXPECT_EQ(seen.status, 0) << seen.out << seen.err;
        EXPECT_NE(seen.out.find("Would remove first the 12 files a killed run had forgotten\n"), std::string::npos)
            << seen.out;
        EXPECT_NE(seen.out.find("Dry run: 3 to convert, 6 skipped, 0 changed, 0 conflicts, 0 failed"),
                  std::string::npos)
            << seen.out;
        std::vector<std::string> args = {c.next};
        if (std::string(c.next) == "convert") args.insert(args.end(), {src, "--out"});
        args.push_back(out);
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << c.next << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Recovered: removed 12 files a killed run had forgotten\n")
            << c.next << "\n" << r.out;
        EXPECT_EQ(e2e::query(out + "/keldro.sqlite", "SELECT count(*) FROM removals"),
                  (std::vector<std::vector<std::string>>{{"0"}}))
            << c.next;
        const std::string index = e2e::read_file(out + "/campaign.wfdisc");
        if (std::string(c.next) == "index") {
            EXPECT_EQ(e2e::folder_changes(forgotten, outputs(out)), "");
        } else if (std::string(c.next) == "forget") {
            // Its own recording forgotten too, its files kept (no --outputs).
            Files want = forgotten;
            want.erase("campaign.wfdisc");
            Files got = outputs(out);
            got.erase("campaign.wfdisc");
            EXPECT_EQ(e2e::folder_changes(want, got), "");
            EXPECT_EQ(e2e::wfdisc_lines(index).size(), 15u);
            EXPECT_EQ(index.find("S2/day1"), std::string::npos);
        } else {
            // Converted again, each recording into its own outputs.
            EXPECT_NE(r.out.find("Summary: 3 converted, 6 skipped, 0 changed, 0 conflicts, 0 failed"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(e2e::wfdisc_lines(index).size(), 27u);
            EXPECT_EQ(shared_files(out), "");
        }
    }
}

}  // namespace
