// keldro-batch stopped and killed: a run killed at any moment and run again
// ends with the tree an uninterrupted run gives; SIGTERM removes its
// unfinished work; shards and the progress display.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using Files = std::map<std::string, std::string>;
namespace fs = std::filesystem;

std::string batch() { return KELDRO_BATCH_EXE; }

// 12 recordings of about 1 MiB, 16 channels each, three stations.
void write_campaign(const std::string& root) {
    for (int i = 0; i < 12; ++i) {
        ruvagen::RecordingDesc s = ruvagen::bench_preset(1 << 20);
        s.station = "S" + std::to_string(i % 3);
        s.day = 1 + i / 3;
        std::string path = root + "/S" + std::to_string(i % 3) + "/d" + std::to_string(i / 3) + "/r" +
                           std::to_string(i) + ".rvd";
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_EQ(ruvagen::write_file(s, path), 0);
    }
}

// Everything a run leaves in OUTROOT but the database files, with the
// staging folder's contents named so that leftovers show.
Files outputs(const std::string& outroot) {
    Files f;
    for (const auto& [name, bytes] : e2e::snapshot(outroot))
        if (name.rfind("keldro", 0) != 0) f[name] = bytes;
    return f;
}

std::string rows(const std::string& db) {
    sqlite3* h = nullptr;
    std::string out;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT rel, status, xxh3, size FROM recordings ORDER BY rel", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 0; i < 4; ++i) out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + (i == 3 ? "\n" : " ");
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

// Reads the child's output until `lines` lines holding `word` have come
// (or it ends); returns what was read.
std::string read_until(int fd, const std::string& word, int lines) {
    std::string got;
    auto count = [&] {
        int n = 0;
        for (size_t at = got.find(word); at != std::string::npos; at = got.find(word, at + 1)) ++n;
        return n;
    };
    while (count() < lines) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

struct Reference {
    e2e::TempDir tmp;
    Files files;
    std::string db_rows;
    Reference() {
        write_campaign(tmp / "src");
        e2e::RunResult r = e2e::run({batch(), "convert", tmp / "src", "--out", tmp / "out", "-j", "3"});
        EXPECT_EQ(r.status, 0) << r.out;
        files = outputs(tmp / "out");
        db_rows = rows(tmp / "out/keldro.sqlite");
    }
};

TEST(BatchInterrupt, KilledAtAnyPointThenRunAgainEqualsAnUninterruptedRun) {
    Reference ref;
    ASSERT_EQ(ref.files.count(".keldro-staging/main/lock"), 1u);
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    // Kills after a number of finished recordings (one random), and after a
    // delay, which lands within a recording.
    struct Point {
        int after_lines;
        int delay_ms;
    };
    std::vector<Point> points = {{0, 0}, {0, 15}, {1, 0}, {static_cast<int>(rng() % 11) + 1, 0}, {5, 3}};
    for (const Point& p : points) {
        const std::string out = ref.tmp / ("killed" + std::to_string(p.after_lines) + "-" + std::to_string(p.delay_ms));
        e2e::Child c = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "3"});
        std::string seen = read_until(c.out_fd, "converted ", p.after_lines);
        if (p.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(p.delay_ms));
        kill(c.pid, SIGKILL);
        e2e::finish(c);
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
    for (const char* f : {"r4.wfdisk", "r4.CH00", "r4.CH15"}) fs::rename(out + "/S1/d1/" + f, staged + "/" + f);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((out + "/keldro.sqlite").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "INSERT INTO placements SELECT id, '.keldro-staging/main/job-7', '[]' FROM recordings"
                           " WHERE rel = 'S1/d1/r4.rvd'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    e2e::RunResult r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "Recovered: finished moving the outputs of " + ref.tmp / "src/S1/d1/r4.rvd" + " into place");
    EXPECT_NE(r.out.find("Summary: 0 converted, 12 skipped,"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, SigtermStopsTheWorkersAndRemovesTheirWork) {
    Reference ref;
    const std::string out = ref.tmp / "stopped";
    e2e::Child c = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "2"});
    std::string seen = read_until(c.out_fd, "converted ", 1);
    kill(c.pid, SIGTERM);
    e2e::RunResult r = e2e::finish(c);
    seen += r.out;
    EXPECT_EQ(r.status, 143) << seen;
    EXPECT_NE(seen.find("Stopped by signal 15 (SIGTERM): "), std::string::npos) << seen;
    Files left = outputs(out);
    for (const auto& [name, bytes] : left)
        if (name.rfind(".keldro-staging/", 0) == 0) {
            EXPECT_EQ(name, ".keldro-staging/main/lock");
        }
    // What was converted is complete, and the run goes on from there.
    r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Recovered"), std::string::npos) << r.out;
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, ASecondRunOnOneCampaignWaitsForTheFirst) {
    Reference ref;
    const std::string out = ref.tmp / "shared";
    e2e::Child first = e2e::start({batch(), "convert", ref.tmp / "src", "--out", out, "-j", "1"});
    std::string seen = read_until(first.out_fd, "converted ", 1);
    e2e::RunResult second = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out});
    e2e::RunResult r = e2e::finish(first);
    EXPECT_EQ(r.status, 0) << seen << r.out;
    EXPECT_NE((seen + r.out).find("Summary: 12 converted, 0 skipped"), std::string::npos) << seen << r.out;
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.substr(0, second.out.find('\n') + 1),
              "Waiting for another keldro-batch run on " + out + " to end\n");
    EXPECT_NE(second.out.find("Summary: 0 converted, 12 skipped"), std::string::npos) << second.out;
    EXPECT_EQ(e2e::folder_changes(ref.files, outputs(out)), "");
}

TEST(BatchInterrupt, ThreeShardsAndIndexGiveTheIndexOfOneRun) {
    Reference ref;
    const std::string out = ref.tmp / "sharded";
    for (const char* shard : {"2/3", "3/3", "1/3"}) {
        e2e::RunResult r = e2e::run({batch(), "convert", ref.tmp / "src", "--out", out, "--shard", shard, "-j", "2"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(e2e::exists(out + "/campaign.wfdisc"));
    }
    for (int k = 1; k <= 3; ++k) EXPECT_TRUE(e2e::exists(out + "/keldro-" + std::to_string(k) + "-of-3.sqlite"));
    e2e::RunResult r = e2e::run({batch(), "index", out});
    EXPECT_EQ(r.status, 0) << r.out;
    Files got = outputs(out);
    for (int k = 1; k <= 3; ++k) got.erase(".keldro-staging/" + std::to_string(k) + "-of-3/lock");
    EXPECT_EQ(e2e::folder_changes(ref.files, got), "");
    EXPECT_EQ(rows(out + "/keldro.sqlite"), ref.db_rows);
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
    EXPECT_EQ(lines + (piped.out.rfind("converted ", 0) == 0 ? 1 : 0), 12) << piped.out;

    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string out = tmp / "tty";
        std::string src = tmp / "src";
        execl(batch().c_str(), "keldro-batch", "convert", src.c_str(), "--out", out.c_str(), "-j", "2", nullptr);
        _exit(127);
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(got.find("\r\x1b[K[12/12] "), std::string::npos) << got;
    EXPECT_NE(got.find(" MiB/s, "), std::string::npos);
    EXPECT_EQ(got.find("converted "), std::string::npos) << got;
    EXPECT_NE(got.find("Summary: 12 converted"), std::string::npos);
}

}  // namespace
