// keldro-batch stopped and killed: a run killed at any moment and run again
// ends with the tree an uninterrupted run gives; SIGTERM removes its
// unfinished work; shards and the progress display.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"

namespace {

using Files = std::map<std::string, std::string>;
namespace fs = std::filesystem;

std::string batch() { return KELDRO_BATCH_EXE; }

// Recordings `from` to `to` - 1 (12 by default) of about `bytes` (1 MiB),
// 16 channels each, three stations, three recordings a day.
void write_campaign(const std::string& root, int from = 0, int to = 12, int64_t bytes = 1 << 20) {
    for (int i = from; i < to; ++i) {
        ruvagen::RecordingDesc s = ruvagen::bench_preset(bytes);
        // Recording 7, for example, gets station S1 and day 3 and is written to S1/d2/r7.rvd: the
        // folder number counts days from 0, the day in the recording from 1.
        s.station = "S" + std::to_string(i % 3);
        s.day = 1 + i / 3;
        std::string path = root + "/S" + std::to_string(i % 3) + "/d" + std::to_string(i / 3) + "/r" +
                           std::to_string(i) + ".rvd";
        fs::create_directories(fs::path(path).parent_path());
        // ASSERT_EQ needs a function returning void, and a failure ends this helper but not the
        // test that called it.
        ASSERT_EQ(ruvagen::write_file(s, path), 0);
    }
}

// Everything a run leaves in OUTROOT but the database files, with the
// staging folder's contents named so that leftovers show.
Files outputs(const std::string& outroot) {
    Files f;
    // The prefix drops keldro.sqlite as well as shard databases such as keldro-1-of-3.sqlite.
    // Names under .keldro-staging begin with a dot, so they stay and are compared.
    for (const auto& [name, bytes] : e2e::snapshot(outroot))
        if (name.rfind("keldro", 0) != 0) f[name] = bytes;
    return f;
}

std::string rows(const std::string& db) {
    sqlite3* h = nullptr;
    std::string out;
    // An unopenable database gives a text no list of rows can equal, since each row ends with a
    // newline.
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open";
    sqlite3_stmt* st = nullptr;
    // Sorting by rel hides the order in which the workers finished, and the row ids are left out,
    // so two runs compare equal when they recorded the same contents.
    sqlite3_prepare_v2(h, "SELECT rel, status, xxh3, size FROM recordings ORDER BY rel", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < 4; ++i) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + (i == 3 ? "\n" : " ");
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Each line of the database with its recording and wfid, and the calibration
// and length it holds.
std::string db_lines(const std::string& db) {
    std::string out;
    // The inner join means a recording without wfdisc lines adds nothing here; rows() is what
    // shows that such a recording exists.
    for (const auto& r : e2e::query(db, "SELECT r.rel, w.dfile, w.wfid, w.nsamp, w.calib FROM wfdisc w"
                                        " JOIN recordings r ON r.id = w.recording ORDER BY r.rel, w.pos"))
        out += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4] + "\n";
    return out;
}

// The recordings' own outputs: the files of a run without the index and the
// staging folder.
Files recording_files(const Files& all) {
    // Expects a map from outputs(), from which the databases are already gone. It serves
    // comparisons made while the index is out of date or while staging folders may rightly differ.
    Files f;
    for (const auto& [name, bytes] : all)
        if (name != "campaign.wfdisc" && name.rfind(".keldro-staging/", 0) != 0) f[name] = bytes;
    return f;
}

// The number of recordings a convert run's summary says it converted.
int converted(const std::string& out) {
    // Stays -1 when the summary is absent or does not parse, so a run that printed none is not
    // taken for one that converted 0.
    int n = -1;
    const size_t at = out.find("Summary: ");
    if (at != std::string::npos) std::sscanf(out.c_str() + at, "Summary: %d converted", &n);
    return n;
}

// Reads the child's output until `lines` lines holding `word` have come
// (or it ends); returns what was read.
std::string read_until(int fd, const std::string& word, int lines) {
    std::string got;
    // The whole text is searched again after each read, so a word split between two reads is still
    // counted. Occurrences are counted, not lines.
    auto count = [&] {
        int n = 0;
        for (size_t at = got.find(word); at != std::string::npos; at = got.find(word, at + 1)) ++n;
        return n;
    };
    // With `lines` 0 this returns at once without reading. One read may bring more lines than
    // asked for, so callers that check the full output join the returned text with what finish()
    // gives.
    while (count() < lines) {
        pollfd p{fd, POLLIN, 0};
        // The 30 seconds limit a single silence, not the whole wait: each read starts them afresh.
        // A timeout returns what has come so far, and the caller's checks then fail on it.
        if (poll(&p, 1, 30000) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The uninterrupted run the others are measured against. `files` and `db_rows` are taken in memory
// at construction, so a test may alter tmp / "out" afterwards and still compare with the original
// result.
struct Reference {
    e2e::TempDir tmp;
    Files files;
    std::string db_rows;
    Reference() {
        write_campaign(tmp / "src");
        e2e::RunResult r = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "out", "-j", "3"});
        // EXPECT, as the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(r.status, 0) << r.out;
        files = outputs(tmp / "out");
        db_rows = rows(tmp / "out/keldro.sqlite");
    }
};

TEST(BatchInterrupt, KilledAtAnyPointThenRunAgainEqualsAnUninterruptedRun) {
    Reference ref;
    // The lock file outlives a finished run and is part of the reference, so in later comparisons
    // it must be there, and anything else left in staging shows as a difference.
    ASSERT_EQ(ref.files.count(".keldro-staging/main/lock"), 1u);
    std::random_device rd;
    // Printed with each failure, so that the random kill point can be set up again.
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    // Kills after a number of finished recordings (one random), and after a
    // delay, which lands within a recording.
    struct Point {
        int after_lines;
        int delay_ms;
    };
    // {0, 0} kills right after the start and {5, 3} 3 ms after the fifth finished recording. The
    // random point lies between 1 and 11, so it never waits for the last of the 12.
    std::vector<Point> points = {{0, 0}, {0, 15}, {1, 0}, {static_cast<int>(rng() % 11) + 1, 0}, {5, 3}};
    for (const Point& p : points) {
        const std::string out = ref.tmp / ("killed" + std::to_string(p.after_lines) + "-" + std::to_string(p.delay_ms));
        e2e::Child c = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "3"});
        // A lower bound: with three workers, more recordings may be finished or under way by the
        // time the signal is sent.
        std::string seen = read_until(c.out_fd, "converted ", p.after_lines);
        if (p.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
        // SIGKILL cannot be caught, so the run gets no chance to tidy up; staging and database
        // stay as they were at that moment for the next run to deal with.
        kill(c.pid, SIGKILL);
        e2e::finish(c);
        // A different worker count from the first run's, as the result must not depend on it.
        e2e::RunResult r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "2"});
        EXPECT_EQ(r.status, 0) << "seed " << seed << ", after " << p.after_lines << "\n" << seen << "\n" << r.out;
        EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "") << "seed " << seed << ", after " << p.after_lines;
        EXPECT_EQ(rows(out + "/keldro.sqlite"), ref.db_rows);
    }
}

TEST(BatchInterrupt, APlacementCutShortIsFinishedByTheNextRun) {
    Reference ref;
    // The state a kill leaves between the commit of a recording's row and
    // the renames of its files: the files still in staging, the placement
    // recorded.
    const std::string out = ref.tmp / "out";
    const std::string staged = out + "/.keldro-staging/main/job-7";
    fs::create_directories(staged);
    // Recording 4 belongs to S1/d1 (4 % 3 = 1, 4 / 3 = 1). Only three of its files go back to
    // staging and the rest stay in place, as when the renames were under way.
    for (const char* f : {"r4.wfdisk", "r4.CH00", "r4.CH15"}) fs::rename(out + "/S1/d1/" + f, staged + "/" + f);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((out + "/keldro.sqlite").c_str(), &h), SQLITE_OK);
    // The row names the staging folder relative to OUTROOT. The recording's own row is left alone,
    // so the recording still counts as converted and only its files are out of place.
    ASSERT_EQ(sqlite3_exec(h,
                           "INSERT INTO placements SELECT id, '.keldro-staging/main/job-7', '[]' FROM recordings"
                           " WHERE rel = 'S1/d1/r4.rvd'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    e2e::RunResult r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out});
    EXPECT_EQ(r.status, 0) << r.out;
    // The first line of output, so the recovery has to come before the run's other work.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Recovered: finished moving the outputs of " + ref.tmp / "src/S1/d1/r4.rvd" + " into place");
    // Finishing the placement is not a conversion: recording 4 is among the 12 skipped.
    EXPECT_NE(r.out.find("Summary: 0 converted, 12 skipped,"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, SigtermStopsTheWorkersAndRemovesTheirWork) {
    Reference ref;
    const std::string out = ref.tmp / "stopped";
    e2e::Child c = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "2"});
    // One finished recording shows that the workers are running, with up to 11 recordings still to
    // do when the signal comes.
    std::string seen = read_until(c.out_fd, "converted ", 1);
    kill(c.pid, SIGTERM);
    e2e::RunResult r = e2e::finish(c);
    seen += r.out;
    // 128 + 15, the shell's convention for a process ended by SIGTERM.
    EXPECT_EQ(r.status, 143) << seen;
    EXPECT_NE(seen.find("Stopped by signal 15 (SIGTERM): "), std::string::npos) << seen;
    // Finished recordings may be here in any number; in staging only the lock file may remain, so
    // a job folder left by a worker fails the test.
    Files left = outputs(out);
    for (const auto& [name, bytes] : left)
        if (name.rfind(".keldro-staging/", 0) == 0) {
            EXPECT_EQ(name, ".keldro-staging/main/lock");
        }
    // What was converted is complete, and the run goes on from there.
    r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out});
    EXPECT_EQ(r.status, 0) << r.out;
    // Unlike after SIGKILL, the stopped run must leave no half-done placement for its successor.
    EXPECT_EQ(r.out.find("Recovered"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, ASecondRunOnOneCampaignWaitsForTheFirst) {
    Reference ref;
    const std::string out = ref.tmp / "shared";
    // One worker keeps the first run busy long enough for the second to meet its lock, and the
    // line awaited below shows that it has started converting.
    e2e::Child first = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "1"});
    std::string seen = read_until(first.out_fd, "converted ", 1);
    e2e::RunResult second = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out});
    e2e::RunResult r = e2e::finish(first);
    EXPECT_EQ(r.status, 0) << seen << r.out;
    // The summary may have been read by read_until() or by finish(), so both parts are searched.
    EXPECT_NE((seen + r.out).find("Summary: 12 converted, 0 skipped"), std::string::npos) << seen << r.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.substr(0, second.out.find('\n') + 1),
              "Waiting for another keldro-batch run on " + out + " to end\n");
    // The second run looks at the campaign only after its wait, and so finds all 12 recordings
    // done.
    EXPECT_NE(second.out.find("Summary: 0 converted, 12 skipped"), std::string::npos) << second.out;
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, ThreeShardsAndIndexGiveTheIndexOfOneRun) {
    Reference ref;
    const std::string out = ref.tmp / "sharded";
    // Out of order on purpose: no shard may depend on another having run before it. None of them
    // writes the index either; that is left to the index command.
    for (const char* shard : {"2/3", "3/3", "1/3"}) {
        e2e::RunResult r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out, "--shard", shard, "-j", "2"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(e2e::exists(out + "/campaign.wfdisc"));
    }
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(e2e::exists(out + "/keldro-" + std::to_string(k) + "-of-3.sqlite"));
    e2e::RunResult r = e2e::run({batch(), "index", out});
    EXPECT_EQ(r.status, 0) << r.out;
    Files got = outputs(out);
    // The reference has no shard locks. erase() does nothing for a missing name, so this holds
    // whether or not index removed them; main/lock is still compared.
    for (int k = 1; k <= 3; ++k) got.erase(".keldro-staging/" + std::to_string(k) + "-of-3/lock");
    EXPECT_EQ(e2e::folder_changes(ref.files, got), "");
    EXPECT_EQ(rows(out + "/keldro.sqlite"), ref.db_rows);
}

// The sequence of a campaign converted by job arrays: 4 shards, index, the
// shard databases removed, recordings added, 3 shards, index. After each
// step the tree, the index (with its wfids) and the database equal those of
// one clean unsharded run of the same sources.
TEST(BatchShards, FourShardsThenMoreRecordingsInThreeShardsEqualUnshardedRuns) {
    e2e::TempDir tmp;
    const std::string ref = tmp / "ref";
    Files want[2];
    std::string want_rows[2], want_lines[2];
    write_campaign(tmp / "src");
    for (int step = 0; step < 2; ++step) {
        // Adds recordings 12 to 15. The second reference is thus a run that continues in the tree
        // of the first step, as the sharded runs below do.
        if (step == 1) write_campaign(tmp / "src", 12, 16);
        e2e::RunResult r = e2e::run({batch(), "convert", tmp / "src", "--out", ref, "-j", "3"});
        ASSERT_EQ(r.status, 0) << r.out;
        want[step] = outputs(ref);
        want_rows[step] = rows(ref + "/keldro.sqlite");
        want_lines[step] = db_lines(ref + "/keldro.sqlite");
    }
    // A second source folder with the same contents. The rows compare equal because rel does not
    // hold the root's path.
    const std::string src = tmp / "src2", out = tmp / "out";
    write_campaign(src);
    const int shards[2] = {4, 3};
    for (int step = 0; step < 2; ++step) {
        const int n = shards[step];
        if (step == 1) write_campaign(src, 12, 16);
        // Summed over the shards, since each recording must be converted by exactly one of them:
        // 12 in the first step, then only the 4 new ones although the shards see 16.
        int total = 0;
        for (int k = 1; k <= n; ++k) {
            const std::string shard = std::to_string(k) + "/" + std::to_string(n);
            e2e::RunResult r = e2e::run({batch(), "convert", src, "--out", out, "--shard", shard, "-j", "2"});
            EXPECT_EQ(r.status, 0) << shard << "\n" << r.out;
            // By the second step the earlier shard databases are gone, so the new shards must
            // recognise the 12 existing outputs in another way than from them, or they would
            // report conflicts.
            EXPECT_EQ(r.out.find("conflict "), std::string::npos) << shard << "\n" << r.out;
            total += converted(r.out);
        }
        EXPECT_EQ(total, step == 0 ? 12 : 4);
        // One task run again, and another shard count, convert nothing.
        for (const std::string& shard : {"1/" + std::to_string(n), std::string("2/5")}) {
            e2e::RunResult r = e2e::run({batch(), "convert", src, "--out", out, "--shard", shard});
            EXPECT_EQ(r.status, 0) << shard << "\n" << r.out;
            EXPECT_EQ(converted(r.out), 0) << shard << "\n" << r.out;
        }
        // Before index runs, campaign.wfdisc is missing or still that of the previous step, so
        // only the recordings' own files are compared.
        EXPECT_EQ(e2e::folder_changes(recording_files(want[step]), recording_files(outputs(out))), "") << step;
        e2e::RunResult r = e2e::run({batch(), "index", out});
        EXPECT_EQ(r.status, 0) << r.out;
        // Nothing is taken out of the tree first: a shard's staging folder that index left behind
        // would show here.
        EXPECT_EQ(e2e::folder_changes(want[step], outputs(out)), "") << step;
        EXPECT_EQ(rows(out + "/keldro.sqlite"), want_rows[step]) << step;
        EXPECT_EQ(db_lines(out + "/keldro.sqlite"), want_lines[step]) << step;
        // Nothing says to keep the shard databases.
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().find("-of-") != std::string::npos) fs::remove(e.path());
    }
}

// States newer than a shard database's that `index` keeps: run after each
// case's steps it changes no byte of the recordings' files, the index or
// the database.
TEST(BatchShards, IndexNeverFoldsAShardOverNewerState) {
    auto ok = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {batch()};
        argv.insert(argv.end(), args.begin(), args.end());
        e2e::RunResult r = e2e::run(argv);
        EXPECT_EQ(r.status, 0) << r.out;
    };
    // `steps` must leave both an index and keldro.sqlite in `out`, since the loop below reads them
    // before its own index run.
    struct Case {
        const char* name;
        std::function<void(const std::string& tmp, const std::string& src, const std::string& out)> steps;
    };
    const Case cases[] = {
        {"index --stations calibrates what a shard converted",
         [&](const std::string& tmp, const std::string& src, const std::string& out) {
             ok({"convert", src, "--out", out, "--shard", "1/1"});
             ok({"index", out});
             // Sets a calibration of 0.5 for channel CH00 of S0. db_lines() includes calib, so an
             // index that went back to the shard's value would be noticed.
             e2e::write_file(tmp + "/st.csv",
                             "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,descrip\n"
                             "XX,S0,00,CH00,1970-01-01,,45.5,7.25,1200,2,0,0,0.5,1,L4C,first\n");
             ok({"index", out, "--stations", tmp + "/st.csv"});
         }},
        {"an unsharded --replace converts a changed recording again",
         [&](const std::string&, const std::string& src, const std::string& out) {
             ok({"convert", src, "--out", out, "--shard", "1/1"});
             ok({"index", out});
             // Rewrites recording 0 at about half its size (512 KiB instead of 1 MiB), so its size
             // and contents no longer match what the shard recorded.
             write_campaign(src, 0, 1, 1 << 19);
             ok({"convert", src, "--out", out, "--replace"});
         }},
        {"conflict rows of a shard run over a copy of the tree",
         [&](const std::string& tmp, const std::string& src, const std::string& out) {
             ok({"convert", src, "--out", out});
             const std::string copy = tmp + "/copy";
             fs::copy(out, copy, fs::copy_options::recursive);
             // The copy's database forgets its recordings: their outputs are
             // then the copy's conflicts.
             ok({"forget", copy, src});
             // Run without ok(), as its output is needed to make sure that the conflicts this case
             // is about really arose.
             e2e::RunResult r = e2e::run({batch(), "convert", src, "--out", copy, "--shard", "1/1"});
             EXPECT_NE(r.out.find("conflict"), std::string::npos) << r.out;
             fs::copy_file(copy + "/keldro-1-of-1.sqlite", out + "/keldro-1-of-1.sqlite");
         }},
        {"a folded shard database a crash left behind",
         [&](const std::string& tmp, const std::string& src, const std::string& out) {
             ok({"convert", src, "--out", out, "--shard", "1/1"});
             fs::copy_file(out + "/keldro-1-of-1.sqlite", tmp + "/kept.sqlite");
             ok({"index", out});
             // copy_file() throws when the target exists, so this also relies on index having
             // removed the shard database it folded.
             fs::copy_file(tmp + "/kept.sqlite", out + "/keldro-1-of-1.sqlite");
         }},
        {"a task run again after index",
         [&](const std::string&, const std::string& src, const std::string& out) {
             ok({"convert", src, "--out", out, "--shard", "1/2"});
             ok({"convert", src, "--out", out, "--shard", "2/2"});
             ok({"index", out});
             // Both halves are already in the index; this run leaves a shard state made after it,
             // which the next index must not let change anything.
             ok({"convert", src, "--out", out, "--shard", "2/2"});
         }},
    };
    for (const Case& c : cases) {
        e2e::TempDir tmp;
        const std::string src = tmp / "src", out = tmp / "out";
        write_campaign(src, 0, 3);
        c.steps(tmp.path(), src, out);
        // Taken after the steps and before the index run under test, which has to leave all of it
        // as it is.
        const Files before = outputs(out);
        const std::string lines = db_lines(out + "/keldro.sqlite"), db_rows = rows(out + "/keldro.sqlite");
        e2e::RunResult r = e2e::run({batch(), "index", out});
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
        // The folded shard's staging folder goes, nothing else.
        EXPECT_EQ(e2e::folder_changes(recording_files(before), recording_files(outputs(out))), "") << c.name;
        EXPECT_EQ(e2e::read_file(out + "/campaign.wfdisc"), before.at("campaign.wfdisc")) << c.name;
        EXPECT_EQ(db_lines(out + "/keldro.sqlite"), lines) << c.name;
        EXPECT_EQ(rows(out + "/keldro.sqlite"), db_rows) << c.name;
    }
}

// Every run takes the campaign's lock: shard runs share it with each other
// and wait for any other run, which waits for them.
TEST(BatchShards, RunsOnOneCampaignWaitUnlessBothAreShards) {
    Reference ref;
    // Each run is a command followed by its options; the paths are put in by argv() below.
    struct Case {
        std::vector<std::string> first, second;
        bool waits;
    };
    const Case cases[] = {
        {{"convert"}, {"convert", "--shard", "1/1"}, true},
        {{"convert", "--shard", "1/1"}, {"convert"}, true},
        {{"convert", "--shard", "1/1"}, {"index"}, true},
        {{"convert", "--shard", "1/2"}, {"convert", "--shard", "2/2"}, false},
    };
    int at = 0;
    for (const Case& c : cases) {
        const std::string out = ref.tmp / ("at-once" + std::to_string(at++));
        auto argv = [&](const std::vector<std::string>& run) {
            std::vector<std::string> a = {batch(), run[0]};
            // {"convert", "--shard", "1/2"} becomes convert SRC --out OUT -j 1 --shard 1/2, while
            // {"index"} becomes index OUT.
            if (run[0] == "convert") a.insert(a.end(), {ref.tmp / "src", "--out", out, "-j", "1"});
            else a.push_back(out);
            a.insert(a.end(), run.begin() + 1, run.end());
            return a;
        };
        e2e::Child first = e2e::start(argv(c.first));
        // A finished recording shows that the first run is past its own locking, so the second
        // cannot get ahead of it.
        std::string seen = read_until(first.out_fd, "converted ", 1);
        e2e::RunResult second = e2e::run(argv(c.second));
        e2e::RunResult r = e2e::finish(first);
        const std::string what = c.first.back() + " then " + c.second.back() + "\n";
        EXPECT_EQ(r.status, 0) << what << seen << r.out;
        EXPECT_EQ(second.status, 0) << what << second.out;
        const std::string wait = "Waiting for another keldro-batch run on " + out + " to end\n";
        if (c.waits) {
            EXPECT_EQ(second.out.substr(0, second.out.find('\n') + 1), wait) << what << second.out;
            // Searching from position 1 passes over the message at the very start, so this finds
            // only a repetition.
            EXPECT_EQ(second.out.find(wait, 1), std::string::npos) << what << second.out;
        } else {
            EXPECT_EQ(second.out.find(wait), std::string::npos) << what << second.out;
        }
        // Shard runs write no index, so this brings every case to the same final tree; after an
        // unsharded run it must change nothing.
        e2e::RunResult index = e2e::run({batch(), "index", out});
        EXPECT_EQ(index.status, 0) << what << index.out;
        EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "") << what;
        EXPECT_EQ(rows(out + "/keldro.sqlite"), ref.db_rows) << what;
    }
}

// Every wait says once what it waits for and ends with a stop signal, with
// the status a stopped convert gives: for the campaign's lock (index,
// export-sds) and for another process's write lock on the database.
TEST(BatchInterrupt, EveryWaitIsToldOnceAndEndsWithASignal) {
    Reference ref;
    const std::string out = ref.tmp / "out";
    {
        // The test plays the other run. The lock file is already there from the reference run, and
        // flock() locks belong to the open file, so the child's own open of it is kept out.
        const int lock = open((out + "/.keldro-staging/main/lock").c_str(), O_RDWR);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        const std::vector<std::vector<std::string>> commands = {
            {batch(), "index", out}, {batch(), "export-sds", out, ref.tmp / "sds", "--network", "XX"}};
        for (const auto& argv : commands) {
            e2e::Child c = e2e::start(argv);
            const std::string waiting = "Waiting for another keldro-batch run on " + out + " to end\n";
            std::string seen = read_until(c.out_fd, waiting, 1);
            ASSERT_NE(seen.find(waiting), std::string::npos) << argv[1] << ": " << seen;
            kill(c.pid, SIGINT);
            e2e::RunResult r = e2e::finish(c);
            // 128 + 2, for SIGINT.
            EXPECT_EQ(r.status, 130) << argv[1] << ": " << seen << r.out << r.err;
            const std::string all = seen + r.out;
            // Equal first and last positions mean a single occurrence; that there is one was
            // asserted above.
            EXPECT_EQ(all.find(waiting), all.rfind(waiting)) << argv[1] << ": told more than once: " << all;
        }
        // Releases the lock. Otherwise the convert below would wait for the campaign and never
        // come to wait for the database.
        close(lock);
    }
    // Another process holds the write lock of the database.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((out + "/keldro.sqlite").c_str(), &h), SQLITE_OK);
    // Takes SQLite's write lock at once, without changing anything, and holds it until the
    // ROLLBACK.
    ASSERT_EQ(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    e2e::Child c = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out});
    const std::string waiting = "Waiting for another process that is writing " + out + "/keldro.sqlite\n";
    std::string seen = read_until(c.out_fd, waiting, 1);
    EXPECT_NE(seen.find(waiting), std::string::npos) << seen;
    kill(c.pid, SIGTERM);
    e2e::RunResult r = e2e::finish(c);
    EXPECT_EQ(r.status, 143) << seen << r.out << r.err;
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    // The run stopped while waiting must have left the finished tree untouched.
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, ProgressBarOnATerminalOneLineEachInAPipe) {
    e2e::TempDir tmp;
    write_campaign(tmp / "src");
    e2e::RunResult piped = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "piped", "-j", "2"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
    int lines = 0;
    for (size_t at = piped.out.find("\nconverted "); at != std::string::npos; at = piped.out.find("\nconverted ", at + 1))
        ++lines;
    // The search above needs a newline before the word, so a "converted" line at the very start of
    // the output is added here: 11 + 1 or 12 + 0.
    EXPECT_EQ(lines + (piped.out.rfind("converted ", 0) == 0 ? 1 : 0), 12) << piped.out;

    int master = -1;
    // Gives the child a terminal as its standard output, which is what makes it draw the bar.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string out = tmp / "tty";
        std::string src = tmp / "src";
        execl(batch().c_str(), "keldro-batch", "convert", src.c_str(), "--out", out.c_str(), "-j", "2", nullptr);
        // Reached only if execl() fails. _exit() ends the child without running the destructors or
        // the remaining tests, which belong to the parent.
        _exit(127);
    }
    std::string got;
    char buf[4096];
    // On Linux, reading the master side fails with EIO once the child has closed the terminal, so
    // a negative result ends the loop just as 0 does.
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    // Only after the output is read to its end: a child blocked on a full terminal buffer would
    // never exit.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Carriage return and "erase to end of line": the bar is redrawn in place, and its last state
    // counts all 12.
    EXPECT_NE(got.find("\r\x1b[K[12/12] "), std::string::npos) << got;
    EXPECT_NE(got.find(" MiB/s, "), std::string::npos);
    // The space matters: the summary has a comma after "converted", so only the lines for single
    // recordings would match.
    EXPECT_EQ(got.find("converted "), std::string::npos) << got;
    EXPECT_NE(got.find("Summary: 12 converted"), std::string::npos);
}

}  // namespace
