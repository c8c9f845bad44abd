// keldro-batch under faults from outside: a database that cannot be written
// while the workers run, a staging folder removed under a run, outputs gone
// from the tree, paths longer than the system allows, a stop signal during
// the last writes of index. Each run ends with the reason and its status,
// never by a crash, and never calls done what the tree does not hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/db_query.h"
#include "support/e2e.h"
#include "support/recordings.h"

namespace {

namespace fs = std::filesystem;
using e2e::query;
using Rows = std::vector<std::vector<std::string>>;

// KELDRO_BATCH_TEST_EXE, when set, names another keldro-batch to run (an
// older build, to see a test fail before its fix).
std::string batch() {
    const char* other = std::getenv("KELDRO_BATCH_TEST_EXE");
    return other && *other ? other : KELDRO_BATCH_EXE;
}

ruvagen::RecordingDesc station_desc(const std::string& station, int64_t blocks = 30) {
    ruvagen::RecordingDesc s = ruvagen::sample_preset();
    s.station = station;
    s.blocks = blocks;
    return s;
}

e2e::RunResult batch_run(const std::vector<std::string>& args, const e2e::RunOptions& o = {}) {
    std::vector<std::string> argv = {batch()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::run(argv, o);
}

// The summary's first line without its time.
std::string summary(const std::string& out) {
    size_t at = out.find("Summary: ");
    if (at == std::string::npos) return "";
    std::string line = out.substr(at, out.find('\n', at) - at);
    return line.substr(0, line.rfind(" in "));
}

// Every output file a done row of the campaign names that is not in the
// tree, one a line.
std::string missing_outputs(const std::string& outroot) {
    std::string missing;
    for (const auto& r : query(
             outroot + "/keldro.sqlite",
             "SELECT r.outdir, r.stem || '.wfdisk' FROM recordings r WHERE r.status = 'done'"
             " UNION SELECT r.outdir, w.dfile FROM recordings r JOIN wfdisc w ON w.recording = r.id"
             " WHERE r.status = 'done'"
             " UNION SELECT r.outdir, r.stem || '.mseed' FROM recordings r"
             " WHERE r.status = 'done' AND r.formats LIKE '%mseed%'")) {
        const std::string path = outroot + "/" + (r[0] == "." ? "" : r[0] + "/") + r[1];
        if (!e2e::exists(path)) missing += path + "\n";
    }
    return missing;
}

// Recordings src/a.rvd and src/b.rvd of stations `a` and `b`, converted
// into out/ with `args`.
void two_converted(const e2e::TempDir& tmp, const std::string& a, const std::string& b,
                   const std::vector<std::string>& args = {}) {
    e2e::write_recording(tmp / "src/a.rvd", station_desc(a));
    e2e::write_recording(tmp / "src/b.rvd", station_desc(b));
    std::vector<std::string> convert = {"convert", tmp / "src", "--out", tmp / "out", "-q"};
    convert.insert(convert.end(), args.begin(), args.end());
    const e2e::RunResult r = batch_run(convert);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// A database error in a worker (the file-size limit reached by the
// database's log while recordings whose sample files pass it fail) ends the
// run with the reason and status 1; a run without the limit finishes the
// campaign.
TEST(ConvertFaults, ADatabaseThatCannotBeWrittenEndsTheRunWithItsReason) {
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        e2e::TempDir tmp;
        for (const char* s : {"A", "B", "C"})
            e2e::write_recording(tmp / ("src/" + std::string(s) + ".rvd"), station_desc(s));
        ASSERT_EQ(batch_run({"convert", tmp / "src", "--out", tmp / "out", "-q"}).status, 0);
        for (int i = 0; i < 12; ++i)
            e2e::write_recording(tmp / ("more/K" + std::to_string(i) + ".rvd"),
                                 station_desc("K" + std::to_string(i), 100));
        for (int i = 0; i < 4; ++i) {
            ruvagen::RecordingDesc big = ruvagen::bench_preset(2 << 20);
            big.station = "W" + std::to_string(i);
            e2e::write_recording(tmp / ("zbig/w" + std::to_string(i) + ".rvd"), big);
        }
        e2e::RunOptions limited;
        limited.fsize_limit = 100 << 10;
        e2e::RunResult r = batch_run(
            {"convert", tmp / "src", tmp / "more", tmp / "zbig", "--out", tmp / "out", "-j", jobs},
            limited);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\nStopped: the campaign database cannot be written (" +
                             tmp / "out/keldro.sqlite" + ": disk I/O error): "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(missing_outputs(tmp / "out"), "");

        r = batch_run({"convert", tmp / "src", tmp / "more", tmp / "zbig", "--out", tmp / "out",
                       "--retry-failed", "-q"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(query(tmp / "out/keldro.sqlite",
                        "SELECT status, count(*) FROM recordings GROUP BY status"),
                  (Rows{{"done", "19"}}));
        EXPECT_EQ(missing_outputs(tmp / "out"), "");
    }
}

// The staging folder's jobs removed again and again while a run converts:
// a recording whose staged files went fails (the message names the file),
// and every recording called converted is whole in the tree.
TEST(ConvertFaults, AStagingFolderRemovedUnderTheRunFailsItsRecordings) {
    e2e::TempDir tmp;
    for (int i = 0; i < 60; ++i)
        e2e::write_recording(tmp / ("src/r" + std::to_string(i) + ".rvd"),
                             station_desc("R" + std::to_string(i), 100));
    fs::create_directories(tmp / "out");
    e2e::Child child =
        e2e::start({batch(), "convert", tmp / "src", "--out", tmp / "out", "-j", "4"});
    std::atomic<bool> running{true};
    std::thread remover([&] {
        const fs::path jobs = tmp / "out/.keldro-staging/main";
        while (running) {
            std::error_code ec;
            for (fs::directory_iterator d(jobs, ec), end; !ec && d != end; d.increment(ec))
                if (d->path().filename().string().rfind("job-", 0) == 0)
                    fs::remove_all(d->path(), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    e2e::RunResult r = e2e::finish(child);
    running = false;
    remover.join();
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(missing_outputs(tmp / "out"), "");
    // Each converted recording has its row done.
    std::set<std::string> done;
    for (const auto& row :
         query(tmp / "out/keldro.sqlite", "SELECT rel FROM recordings WHERE status = 'done'"))
        done.insert(row[0]);
    for (size_t at = r.out.find("converted " + tmp / "src/"); at != std::string::npos;
         at = r.out.find("converted " + tmp / "src/", at + 1)) {
        const size_t from = at + std::string("converted " + tmp / "src/").size();
        EXPECT_EQ(done.count(r.out.substr(from, r.out.find(':', from) - from)), 1u)
            << r.out.substr(at, 80);
    }

    r = batch_run({"convert", tmp / "src", "--out", tmp / "out", "--retry-failed", "-q"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(
        query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM recordings WHERE status = 'done'"),
        (Rows{{"60"}}));
    EXPECT_EQ(missing_outputs(tmp / "out"), "");
}

// --verify looks for every output a done row names: one gone is told, kept
// by the runs after it, and --replace writes it again.
TEST(ConvertFaults, VerifyFindsOutputsGoneFromTheTree) {
    const struct {
        const char* gone;
        std::vector<std::string> format;
    } cases[] = {
        {"a.SHN", {}}, {"a.wfdisk", {}}, {"a.mseed", {"--format", "both", "--network", "XX"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gone);
        e2e::TempDir tmp;
        two_converted(tmp, "VA", "VB", c.format);
        auto convert = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"convert", tmp / "src", "--out", tmp / "out"});
            args.insert(args.end(), c.format.begin(), c.format.end());
            return batch_run(args);
        };
        const std::map<std::string, std::string> whole = e2e::snapshot(tmp / "out");
        const std::string gone = tmp / ("out/" + std::string(c.gone));
        ASSERT_TRUE(e2e::exists(gone));
        fs::remove(gone);
        const std::string told = "changed   " + tmp / "src/a.rvd" + ": its output " + gone +
                                 " is missing; --replace converts it again\n";

        e2e::RunResult r = convert({"--verify"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
        r = convert({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(summary(r.out),
                  "Summary: 0 converted, 1 skipped, 1 changed, 0 conflicts, 0 failed; 0 bytes");
        r = batch_run({"status", tmp / "out"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("  changed  " + tmp / "src/a.rvd: its output " + gone + " is missing"),
                  std::string::npos)
            << r.out;

        r = convert({"--replace"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(e2e::read_file(gone), whole.at(c.gone));
        r = convert({"--verify"});
        EXPECT_EQ(r.status, 0) << r.out;
    }
}

}  // namespace

namespace {

// gaps counts recordings: a recording split at its time jumps has a line
// per run of blocks, and is still one recording.
TEST(ConvertFaults, GapsCountsRecordingsNotTheirLines) {
    e2e::TempDir tmp;
    for (int hour : {0, 1}) {
        ruvagen::RecordingDesc s = station_desc("GJ");
        s.hour = hour;
        s.jumps = {{10, 2}};
        e2e::write_recording(tmp / ("src/h" + std::to_string(hour) + ".rvd"), s);
    }
    ASSERT_EQ(
        batch_run({"convert", tmp / "src", "--out", tmp / "out", "--split-at-time-jumps", "-q"})
            .status,
        0);
    ASSERT_EQ(query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM wfdisc"), (Rows{{"16"}}));
    e2e::RunResult r = batch_run({"gaps", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> heads;
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        if (line.rfind("GJ ", 0) == 0) heads.push_back(line.substr(line.find(", ") + 2, 13));
        at = end == std::string::npos ? r.out.size() : end + 1;
    }
    EXPECT_EQ(heads, std::vector<std::string>(4, "2 recordings,")) << r.out;
}

}  // namespace

namespace {

// A copy of a converted recording is listed as a duplicate; once its
// original is replaced by other content, the copy is converted, and is no
// longer listed as a copy.
TEST(ConvertFaults, ADuplicateConvertedLaterIsNoLongerListedAsACopy) {
    e2e::TempDir tmp;
    e2e::write_recording(tmp / "src/x/a.rvd", station_desc("DA"));
    fs::create_directories(tmp / "src/y");
    fs::copy_file(tmp / "src/x/a.rvd", tmp / "src/y/a.rvd");
    e2e::RunResult r = batch_run({"convert", tmp / "src", "--out", tmp / "out"});
    ASSERT_NE(r.out.find("duplicate " + tmp / "src/y/a.rvd: a copy of "), std::string::npos)
        << r.out;
    ruvagen::RecordingDesc other = station_desc("DA");
    other.wave = ruvagen::Wave::ramp;
    e2e::write_recording(tmp / "src/x/a.rvd", other);
    ASSERT_EQ(batch_run({"convert", tmp / "src", "--out", tmp / "out", "--replace"}).status, 0);
    r = batch_run({"convert", tmp / "src", "--out", tmp / "out"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("converted " + tmp / "src/y/a.rvd: 4 channels"), std::string::npos)
        << r.out;
    r = batch_run({"status", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Duplicates"), std::string::npos) << r.out;
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT count(*) FROM duplicates"), (Rows{{"0"}}));
}

}  // namespace

namespace {

// A folder below SOURCE whose path is longer than the system allows (made
// folder by folder, each relative to the last) is told and counted as
// failed, with -v and without it.
TEST(ConvertFaults, AFolderPathTooLongToOpenIsToldAndFails) {
    e2e::TempDir tmp;
    e2e::write_recording(tmp / "src/ok.rvd", station_desc("OK"));
    int fd = ::open((tmp / "src").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string deep = tmp / "src";
    for (int i = 0; i < 22 && fd >= 0; ++i) {
        const std::string name = "d" + std::to_string(i) + std::string(200, 'x');
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
        deep += "/" + name;
    }
    ASSERT_GE(fd, 0);
    ASSERT_GT(deep.size(), size_t(PATH_MAX));
    const std::vector<uint8_t> bytes = ruvagen::build(station_desc("DEEP"));
    const int rec = ::openat(fd, "deep.rvd", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(rec, 0);
    ASSERT_EQ(::write(rec, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(rec);
    ::close(fd);
    for (const char* verbose : {"-v", "-q"}) {
        SCOPED_TRACE(verbose);
        e2e::RunResult r = batch_run({"convert", tmp / "src", "--out", tmp / "out", verbose});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(summary(r.out).substr(0, 60),
                  verbose == std::string("-v")
                      ? "Summary: 1 converted, 0 skipped, 0 changed, 0 conflicts, 1 f"
                      : "Summary: 0 converted, 1 skipped, 0 changed, 0 conflicts, 1 f");
        const size_t at = r.out.find("  failed    " + tmp / "src/d0x");
        ASSERT_NE(at, std::string::npos) << r.out.substr(0, 400);
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(": Cannot read folder " + tmp / "src/d0x"), std::string::npos)
            << line.substr(0, 400);
        EXPECT_EQ(line.substr(line.size() - 20), ": File name too long");
    }
    // std::filesystem cannot remove a tree this deep; rm can.
    EXPECT_EQ(e2e::run({"/bin/rm", "-rf", tmp / "src"}).status, 0);
}

}  // namespace

namespace {

// A miniSEED file asked of converted recordings that cannot be written
// (no network code) leaves their CSS files, and status counts them failed
// until a run writes it or no longer asks for it.
TEST(ConvertFaults, AMiniSeedFileAskedForLaterThatCannotBeWrittenIsNotDone) {
    e2e::TempDir tmp;
    two_converted(tmp, "VA", "VB");
    const std::string why =
        "Cannot write a.mseed: a.wfdisk: line 1 (VA SHZ): no network code for channel 'SHZ'; "
        "--network gives one";
    const struct {
        std::vector<std::string> asked;
        int status;          // of the run and of status after it
        const char* counts;  // status's done and failed lines
    } runs[] = {
        {{"--format", "both"}, 1, "  done     0\n  failed   2\n"},
        {{}, 0, "  done     2\n  failed   0\n"},  // CSS alone asked: nothing lacks
        {{"--format", "both"}, 1, "  done     0\n  failed   2\n"},
        {{"--format", "both", "--network", "XX"}, 0, "  done     2\n  failed   0\n"},
    };
    int n = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE("run " + std::to_string(++n));
        std::vector<std::string> args = {"convert", tmp / "src", "--out", tmp / "out", "-q"};
        args.insert(args.end(), run.asked.begin(), run.asked.end());
        e2e::RunResult r = batch_run(args);
        EXPECT_EQ(r.status, run.status) << r.out;
        r = batch_run({"status", tmp / "out"});
        EXPECT_EQ(r.status, run.status) << r.out;
        EXPECT_NE(r.out.find(run.counts), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("  failed   " + tmp / "src/a.rvd: " + why + "\n") != std::string::npos,
                  run.status == 1)
            << r.out;
    }
    EXPECT_TRUE(e2e::exists(tmp / "out/a.mseed"));
}

}  // namespace

namespace {

std::string station_table(const std::string& calib) {
    std::string t =
        "net,sta,loc,chan,ondate,offdate,lat,lon,elev,edepth,hang,vang,calib,calper,instype,"
        "descrip\n";
    for (const char* chan : {"SHZ", "SHN", "SHE", "BHZ"})
        t += std::string("XX,KTV,00,") + chan + ",2026-01-01,,45.5,7.25,1200,0,0,0," + calib +
             ",1,L4C,-\n";
    return t;
}

// The calib column of every line of a wfdisc text, once each.
std::set<std::string> calibs(const std::string& wfdisc) {
    std::set<std::string> out;
    for (const std::string& line : e2e::crlf_lines(wfdisc)) {
        std::string c = line.substr(100, 16);
        out.insert(c.substr(c.find_first_not_of(' ')));
    }
    return out;
}

// SIGINT while index --stations writes the recordings' calibrated wfdisc
// files: it finishes the writes it began, so that every file agrees with the
// database, and ends with 128 + 2.
TEST(ConvertFaults, IndexStoppedDuringItsWritesEndsWithTheSignalAndWholeFiles) {
    e2e::TempDir tmp;
    std::vector<std::string> wfdisks;
    for (int i = 0; i < 200; ++i) {
        ruvagen::RecordingDesc s = station_desc("KTV", 2);
        s.day = 1 + i / 24;
        s.hour = i % 24;
        e2e::write_recording(tmp / ("src/r" + std::to_string(i) + ".rvd"), s);
        wfdisks.push_back(tmp / ("out/r" + std::to_string(i) + ".wfdisk"));
    }
    e2e::write_file(tmp / "one.csv", station_table("1"));
    e2e::write_file(tmp / "two.csv", station_table("2"));
    ASSERT_EQ(batch_run({"convert", tmp / "src", "--out", tmp / "out", "--stations",
                         tmp / "one.csv", "-q"})
                  .status,
              0);
    std::map<std::string, ino_t> inode;
    for (const std::string& f : wfdisks) {
        struct stat st;
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        inode[f] = st.st_ino;
    }
    e2e::Child child = e2e::start({batch(), "index", tmp / "out", "--stations", tmp / "two.csv"});
    // The first recording rewritten with the new calibration: the signal.
    bool rewritten = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !rewritten && std::chrono::steady_clock::now() < until;)
        for (const auto& [f, ino] : inode) {
            struct stat st;
            if (::stat(f.c_str(), &st) == 0 && st.st_ino != ino) {
                rewritten = true;
                break;
            }
        }
    ASSERT_TRUE(rewritten);
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    e2e::RunResult r = e2e::finish(child);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
    EXPECT_NE(
        r.out.find("Stopped by signal 2 (SIGINT) while writing: its files were finished first\n"),
        std::string::npos)
        << r.out;
    for (const std::string& f : wfdisks)
        EXPECT_EQ(calibs(e2e::read_file(f)), std::set<std::string>{"2.000000"}) << f;
    EXPECT_EQ(calibs(e2e::read_file(tmp / "out/campaign.wfdisc")),
              std::set<std::string>{"2.000000"});
    EXPECT_EQ(query(tmp / "out/keldro.sqlite", "SELECT DISTINCT calib FROM wfdisc"),
              (Rows{{"2.0"}}));
}

}  // namespace

namespace {

// A run killed between its commit and its moves, whose staging folder then
// lost a file (removed under it): the next run cannot finish the placement
// and says so, naming the file, instead of calling it finished; the
// recording is changed until --replace converts it again.
TEST(ConvertFaults, APlacementWhoseStagedFileIsGoneIsNotCalledFinished) {
    e2e::TempDir tmp;
    two_converted(tmp, "PA", "PB");
    const std::map<std::string, std::string> whole = e2e::snapshot(tmp / "out");
    const std::string staged = tmp / "out/.keldro-staging/main/job-7";
    fs::create_directories(staged);
    for (const char* f : {"a.wfdisk", "a.SHZ"})
        fs::rename(tmp / ("out/" + std::string(f)), staged + "/" + f);
    fs::remove(tmp / "out/a.SHN");
    query(tmp / "out/keldro.sqlite",
          "INSERT INTO placements SELECT id, '.keldro-staging/main/job-7', '[]' FROM recordings"
          " WHERE rel = 'a.rvd'");

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        e2e::RunResult r = batch_run({"convert", tmp / "src", "--out", tmp / "out"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("Recovered: finished moving"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Recovered: the outputs of " + tmp / "src/a.rvd" +
                             " cannot all be moved into place (Cannot move a.SHN to " +
                             tmp / "out/a.SHN" + ": it is gone from " + staged +
                             "): it is changed until --replace converts it again\n") == 0,
                  run == 0)
            << r.out;
        EXPECT_NE(r.out.find("\n  changed   " + tmp / "src/a.rvd: its output " +
                             tmp / "out/a.wfdisk" + " is missing; --replace converts it again\n"),
                  std::string::npos)
            << r.out;
    }

    e2e::RunResult r = batch_run({"convert", tmp / "src", "--out", tmp / "out", "--replace"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(missing_outputs(tmp / "out"), "");
    for (const char* f : {"a.wfdisk", "a.SHZ", "a.SHN"})
        EXPECT_EQ(e2e::read_file(tmp / ("out/" + std::string(f))), whole.at(f)) << f;
    r = batch_run({"convert", tmp / "src", "--out", tmp / "out"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(summary(r.out),
              "Summary: 0 converted, 2 skipped, 0 changed, 0 conflicts, 0 failed; 0 bytes");
}

}  // namespace
