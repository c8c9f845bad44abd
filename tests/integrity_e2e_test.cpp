// End-to-end runs of keldro against the ways a run can lose the agreement
// between the index and the sample files: a recording that changes while the
// run waits, two runs or two channels that meet in one sample file, links,
// signals of every kind, a run killed outright, and inputs that are not what
// they seem. Each run either converts exactly what its index describes or
// leaves the output folder as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using e2e::keldro;

using ruvagen::RecordingDesc;
using ruvagen::Wave;
using Snapshot = std::map<std::string, std::string>;

// One group at 250 Hz of channels 0, 1, ... named `names`, 2-second blocks:
// 500 samples per channel and block, 1000 bytes per channel in a block.
RecordingDesc desc_of(const std::vector<std::string>& names, int64_t blocks, Wave wave = Wave::sine,
                      const std::string& station = "KTV") {
    return e2e::named_channels_desc(names, blocks, wave, station);
}

const std::vector<std::string> kZNEW = {"Z", "N", "E", "W"};


e2e::Child start_keldro(const std::vector<std::string>& args, const e2e::RunOptions& opt = {}) {
    std::vector<std::string> argv = {e2e::keldro_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::start(argv, opt);
}

int64_t file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Waits until `path` is longer than `size` bytes.
bool grows_beyond(const std::string& path, int64_t size) {
    for (int i = 0; i < 300000; ++i) {
        if (file_size(path) > size) return true;
        ::usleep(200);
    }
    return false;
}

// Waits until process `pid` sleeps (state S in /proc/<pid>/stat).
bool sleeps(pid_t pid) {
    for (int i = 0; i < 300000; ++i) {
        std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
        size_t paren = stat.rfind(')');
        if (paren != std::string::npos && stat.compare(paren, 3, ") S") == 0) return true;
        ::usleep(100);
    }
    return false;
}

// Makes out/ and in2/ in `dir`, writes `desc` as in2/rec.rvd and, with
// `earlier`, fills out/ with an earlier run of in1/rec.rvd (channels Z and
// N): having the same file name, in2/rec.rvd then appends to rec.wfdisk,
// rec.Z and rec.N and creates rec.E and rec.W.
void prepare(const e2e::TempDir& dir, bool earlier, const RecordingDesc& desc) {
    for (const std::string& d : {dir / "out", dir / "in1", dir / "in2"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    if (earlier) {
        ASSERT_EQ(ruvagen::write_file(desc_of({"Z", "N"}, 3), dir / "in1/rec.rvd"), 0);
        e2e::RunResult r = keldro({dir / "in1/rec.rvd", dir / "out"});
        ASSERT_EQ(r.status, 0) << r.out;
    }
    ASSERT_EQ(ruvagen::write_file(desc, dir / "in2/rec.rvd"), 0);
}

// The output folder after one uninterrupted run of `desc` over the same
// earlier content, built in a folder of its own.
Snapshot uninterrupted(bool earlier, const RecordingDesc& desc, const std::vector<std::string>& extra = {}) {
    e2e::TempDir ref;
    prepare(ref, earlier, desc);
    std::vector<std::string> args = {ref / "in2/rec.rvd", ref / "out"};
    args.insert(args.end(), extra.begin(), extra.end());
    e2e::RunResult r = keldro(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return e2e::snapshot(ref / "out");
}

class Integrity : public testing::Test {
  protected:
    e2e::TempDir tmp;
    std::string out = tmp / "out";
    std::string second = tmp / "in2/rec.rvd";

    // The earlier content and `desc` as in2/rec.rvd.
    void prepare_with(const RecordingDesc& desc) { ASSERT_NO_FATAL_FAILURE(prepare(tmp, true, desc)); }

    // A failed run: its status, its reason on a line of its own, no success
    // message, and the output folder exactly as it was.
    void expect_unchanged(const e2e::RunResult& r, int status, const std::string& line, const Snapshot& before) {
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Program completed"), std::string::npos) << r.out;
        Snapshot now = e2e::snapshot(out);
        EXPECT_TRUE(now == before) << "the output folder changed:" << e2e::folder_changes(before, now);
    }
};

// The recording grows or shrinks while the run waits for the wfdisc lock,
// after the run has read its header: the run converts what it planned.
TEST_F(Integrity, RecordingThatGrowsWhileTheRunWaitsIsConvertedAsPlanned) {
    const RecordingDesc desc = desc_of(kZNEW, 3);
    prepare_with(desc);
    Snapshot before = e2e::snapshot(out);
    e2e::Child child;
    {
        e2e::HeldLock held(out + "/rec.wfdisk");
        child = start_keldro({second, out});
        ASSERT_TRUE(e2e::waits_for_lock(child.pid));
        // Whole blocks appended: the tail of the same recording made longer.
        RecordingDesc longer = desc;
        longer.blocks = 7;
        const std::vector<uint8_t> all = ruvagen::build(longer);
        std::ofstream(second, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(all.data()) + ruvagen::file_bytes(desc),
                   static_cast<std::streamsize>(all.size()) - ruvagen::file_bytes(desc));
        ASSERT_EQ(file_size(second), ruvagen::file_bytes(longer));
    }
    e2e::RunResult r = e2e::finish(child);
    ASSERT_EQ(r.status, 0) << r.out;

    const std::string& old_index = before.at("rec.wfdisk");
    std::string index = e2e::read_file(out + "/rec.wfdisk");
    ASSERT_EQ(index.compare(0, old_index.size(), old_index), 0);
    std::vector<e2e::WfdiscLine> lines = e2e::wfdisc_lines(index.substr(old_index.size()));
    ASSERT_EQ(lines.size(), 4u);
    for (const e2e::WfdiscLine& l : lines) {
        SCOPED_TRACE(l.dfile);
        const int64_t had = before.count(l.dfile) ? static_cast<int64_t>(before.at(l.dfile).size()) : 0;
        EXPECT_EQ(l.foff, had);
        EXPECT_EQ(l.nsamp * 4, file_size(out + "/" + l.dfile) - had);
        EXPECT_EQ(l.nsamp, 3 * 500);  // the appended blocks are not converted
    }
}

TEST_F(Integrity, RecordingThatShrinksWhileTheRunWaitsRestoresEveryOutputFile) {
    const RecordingDesc desc = desc_of(kZNEW, 10);
    prepare_with(desc);
    Snapshot before = e2e::snapshot(out);
    e2e::Child child;
    {
        e2e::HeldLock held(out + "/rec.wfdisk");
        child = start_keldro({second, out});
        ASSERT_TRUE(e2e::waits_for_lock(child.pid));
        ASSERT_EQ(::truncate(second.c_str(), ruvagen::file_bytes(desc) / 2), 0);
    }
    e2e::RunResult r = e2e::finish(child);
    expect_unchanged(r, 1, "Cannot read " + second + ": Input/output error", before);
}

// rec.rvd with channel A.B and rec.A.rvd with channel B both write rec.A.B,
// each under a wfdisc file of its own. Run at once, each run's index lines
// must describe its own samples, contiguous and whole.
TEST(TwoRecordings, OneSampleFileHoldsEachRunsSamplesWhereItsIndexSaysSo) {
    e2e::TempDir tmp;
    for (const std::string& d : {tmp / "a", tmp / "b"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    const int64_t blocks = 8000;  // about 8 MiB each
    const std::map<std::string, RecordingDesc> descs = {{"AAA", desc_of({"A.B"}, blocks, Wave::sine, "AAA")},
                                                  {"BBB", desc_of({"B"}, blocks, Wave::ramp, "BBB")}};
    const std::string rec_a = tmp / "a/rec.rvd", rec_b = tmp / "b/rec.A.rvd";
    ASSERT_EQ(ruvagen::write_file(descs.at("AAA"), rec_a), 0);
    ASSERT_EQ(ruvagen::write_file(descs.at("BBB"), rec_b), 0);
    const int64_t nsamp = blocks * 500;
    // What each recording's channel converts to: i4 stores each word as a
    // 32-bit little-endian value.
    std::map<std::string, std::string> samples;
    for (const auto& [sta, desc] : descs) {
        std::string& b = samples[sta];
        for (int64_t i = 0; i < nsamp; ++i) {
            uint32_t v = ruvagen::sample_value(desc.wave, 0, i);
            for (int k = 0; k < 4; ++k) b += static_cast<char>((v >> (8 * k)) & 0xff);
        }
    }

    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string out = tmp / ("out" + std::to_string(round));
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        e2e::Child a = start_keldro({rec_a, out});
        e2e::Child b = start_keldro({rec_b, out});
        e2e::RunResult ra = e2e::finish(a), rb = e2e::finish(b);
        ASSERT_EQ(ra.status, 0) << ra.out;
        ASSERT_EQ(rb.status, 0) << rb.out;

        const std::string bytes = e2e::read_file(out + "/rec.A.B");
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), 2 * 4 * nsamp);
        std::vector<int64_t> foffs;
        for (const char* index : {"rec.wfdisk", "rec.A.wfdisk"}) {
            std::vector<e2e::WfdiscLine> lines = e2e::wfdisc_lines(e2e::read_file(out + "/" + index));
            ASSERT_EQ(lines.size(), 1u) << index;
            const e2e::WfdiscLine& l = lines[0];
            SCOPED_TRACE(l.sta);
            ASSERT_EQ(samples.count(l.sta), 1u);
            EXPECT_EQ(l.dfile, "rec.A.B");
            ASSERT_EQ(l.nsamp, nsamp);
            ASSERT_GE(static_cast<int64_t>(bytes.size()), l.foff + 4 * nsamp);
            const std::string& want = samples.at(l.sta);
            if (bytes.compare(static_cast<size_t>(l.foff), want.size(), want) != 0) {
                size_t i = 0;
                while (bytes[static_cast<size_t>(l.foff) + i] == want[i]) ++i;
                ADD_FAILURE() << "sample " << i / 4 << " after foff " << l.foff << " differs";
            }
            foffs.push_back(l.foff);
        }
        std::sort(foffs.begin(), foffs.end());
        EXPECT_EQ(foffs, (std::vector<int64_t>{0, 4 * nsamp}));
    }
}

// Channels whose sample files would be one file (the same name, or names
// that differ in case, one file where case is not told apart) are refused
// before anything is written.
TEST(TwoRecordings, ChannelsThatShareASampleFileAreRefused) {
    const struct {
        std::vector<std::string> names;
        const char* line;
    } cases[] = {
        {{"Z", "z"}, "Bad recording: prm[1].name = \"z\" (names of converted channels must differ)\n"},
        {{"N", "A.b", "a.B"}, "Bad recording: prm[2].name = \"a.B\" (names of converted channels must differ)\n"},
        {{"Z", "Z"}, "Bad recording: prm[1].name = \"Z\" (names of converted channels must differ)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.back());
        e2e::TempDir tmp;
        ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
        ASSERT_EQ(ruvagen::write_file(desc_of(c.names, 2), tmp / "rec.rvd"), 0);
        e2e::RunResult r = keldro({tmp / "rec.rvd", tmp / "out"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(ends_with(r.out, c.line)) << r.out;
        EXPECT_TRUE(e2e::snapshot(tmp / "out").empty());
    }
}

TEST(TwoRecordings, SampleFileThatIsTheRecordingIsRefused) {
    // Converted next to itself, channel RVD of rec.rvd would go to rec.RVD:
    // the recording itself where case is not told apart.
    e2e::TempDir tmp;
    const std::vector<uint8_t> rec = ruvagen::build(desc_of({"Z", "RVD"}, 2));
    e2e::write_file(tmp / "rec.rvd", rec);
    e2e::RunResult r = keldro({tmp / "rec.rvd"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nCannot write " + tmp.path() + "/rec.RVD: it is the input file\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(e2e::snapshot(tmp.path()) == (Snapshot{{"rec.rvd", std::string(rec.begin(), rec.end())}}));
}

// Outputs that are one file under two names (hard links) are refused, with
// the folder left as it was.
TEST_F(Integrity, OutputsThatAreOneFileAreRefused) {
    prepare_with(desc_of(kZNEW, 3));
    const struct {
        const char* name;
        std::string target;  // made a hard link of it
        const char* why;
    } cases[] = {
        {"rec.N", out + "/rec.Z", "it is the same file as "},
        {"rec.Z", out + "/rec.wfdisk", "it is the same file as "},
        {"rec.E", second, "it is the input file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = out + "/" + c.name;
        const std::string kept = name + ".kept";
        const bool existed = e2e::exists(name);
        if (existed) {
            ASSERT_EQ(::rename(name.c_str(), kept.c_str()), 0);
        }
        ASSERT_EQ(::link(c.target.c_str(), name.c_str()), 0);
        Snapshot before = e2e::snapshot(out);
        e2e::RunResult r = keldro({second, out});
        const std::string why = c.why + (ends_with(c.why, "as ") ? c.target : "");
        expect_unchanged(r, 1, "Cannot write " + name + ": " + why, before);
        ASSERT_EQ(::unlink(name.c_str()), 0);
        if (existed) {
            ASSERT_EQ(::rename(kept.c_str(), name.c_str()), 0);
        }
    }
}

// A closed standard output makes every message fail; the run still converts
// everything (the folder as after a normal run) and is not killed.
TEST_F(Integrity, ClosedStandardOutputStillFinishesTheConversion) {
    const RecordingDesc desc = desc_of(kZNEW, 200);
    prepare_with(desc);
    e2e::RunOptions opt;
    opt.close_stdout = true;
    e2e::RunResult r = keldro({second, out}, opt);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    Snapshot want = uninterrupted(true, desc), got = e2e::snapshot(out);
    EXPECT_TRUE(got == want) << e2e::folder_changes(want, got);
}

// Every catchable signal that would end the process rolls the run back, as
// SIGTERM does, and ends with 128 + its number.
TEST_F(Integrity, EveryTerminatingSignalMidConversionRestoresEveryOutputFile) {
    prepare_with(desc_of(kZNEW, 10000));  // about 40 MiB in, 160 MiB of f8 out
    Snapshot before = e2e::snapshot(out);
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
                    static_cast<int>(SIGRTMIN)}) {
        SCOPED_TRACE(sig);
        e2e::Child child = start_keldro({second, out, "/t:f8"});
        // rec.E receives samples once the data pass is under way.
        EXPECT_TRUE(e2e::receives_bytes(out + "/rec.E"));
        ASSERT_EQ(::kill(child.pid, sig), 0);
        e2e::RunResult r = e2e::finish(child);
        expect_unchanged(r, 128 + sig,
                         "Stopped by signal " + std::to_string(sig) + " (" + strsignal(sig) +
                             "): the output files are as they were before the run",
                         before);
    }
}

// In the final wait everything is committed: SIGTERM ends the wait, not the
// conversion.
TEST_F(Integrity, SigtermDuringTheFinalWaitKeepsTheConversion) {
    const RecordingDesc desc = desc_of(kZNEW, 50);
    prepare_with(desc);
    e2e::RunOptions opt;
    opt.keep_stdin_open = true;
    e2e::Child child = start_keldro({second, out}, opt);
    ASSERT_TRUE(e2e::read_until(child, "\nProgram completed sucsessful"));
    // Its message is out; once it sleeps, it sleeps in the read of standard input.
    ASSERT_TRUE(sleeps(child.pid));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_TRUE(e2e::ends_within(child, 20)) << "the signal did not end the wait";
    e2e::RunResult r = e2e::finish(child);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ends_with(r.out, "\nProgram completed sucsessful")) << r.out;
    Snapshot want = uninterrupted(true, desc), got = e2e::snapshot(out);
    EXPECT_TRUE(got == want) << e2e::folder_changes(want, got);
}

// A run killed outright leaves its journal; the next run into the same names
// puts back every file the killed run touched, says so, and then converts as
// if the killed run had never been.
TEST(KilledRun, NextRunRestoresTheOutputsFromTheJournal) {
    const RecordingDesc desc = desc_of(kZNEW, 3000);  // about 12 MiB in, 48 MiB of f8 out
    for (bool appending : {false, true}) {
        SCOPED_TRACE(appending ? "appending to earlier outputs" : "into an empty folder");
        e2e::TempDir tmp;
        const std::string out = tmp / "out", rec = tmp / "in2/rec.rvd";
        ASSERT_NO_FATAL_FAILURE(prepare(tmp, appending, desc));
        const Snapshot want = uninterrupted(appending, desc, {"/t:f8"});
        const Snapshot before = e2e::snapshot(out);

        e2e::Child child = start_keldro({rec, out, "/t:f8"});
        // Killed once new and earlier sample files have received samples.
        EXPECT_TRUE(e2e::receives_bytes(out + "/rec.E"));
        EXPECT_TRUE(grows_beyond(out + "/rec.Z", appending ? static_cast<int64_t>(before.at("rec.Z").size()) : 0));
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        e2e::RunResult killed = e2e::finish(child);
        ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before it was killed: " << killed.out;
        const std::string journal = out + "/rec.wfdisk-journal";
        ASSERT_TRUE(e2e::exists(journal));
        Snapshot left = e2e::snapshot(out);
        left.erase("rec.wfdisk-journal");
        int touched = 0;
        for (const auto& [name, bytes] : left) touched += !before.count(name) || before.at(name) != bytes;

        e2e::RunResult r = keldro({rec, out, "/t:f8"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Ok\nCreate WFDisc file.\nRestored " + std::to_string(touched) +
                             " output files of an interrupted run from " + journal + "\n"),
                  std::string::npos)
            << r.out;
        EXPECT_FALSE(e2e::exists(journal));
        Snapshot got = e2e::snapshot(out);
        EXPECT_TRUE(got == want) << e2e::folder_changes(want, got);
    }
}

// Inputs that are not what they seem are refused at once, and nothing is
// written.
TEST(OddInputs, FifoAsTheRecordingIsRefusedWithoutWaiting) {
    e2e::TempDir tmp;
    const std::string fifo = tmp / "rec.rvd";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    e2e::RunOptions opt;
    opt.timeout_seconds = 10;
    e2e::RunResult r = keldro({fifo, tmp / "out"}, opt);
    EXPECT_FALSE(r.timed_out) << "the run waits on the FIFO";
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("Open inputfile " + fifo + "... FILE " + fifo + " OPEN ERROR !"), std::string::npos)
        << r.out;
    EXPECT_FALSE(e2e::exists(tmp / "out"));
}

TEST(OddInputs, RemovedCurrentFolderIsRefused) {
    e2e::TempDir tmp;
    const std::string gone = tmp / "gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    // Where relative names might land once the current folder is gone.
    const std::vector<std::string> elsewhere = {"/out/rec.wfdisk", "/tmp/out/rec.wfdisk", tmp / "out/rec.wfdisk"};
    std::vector<bool> existed;
    for (const std::string& p : elsewhere) existed.push_back(e2e::exists(p));
    e2e::RunOptions opt;
    opt.cwd = gone;
    opt.remove_cwd = true;
    e2e::RunResult r = keldro({"rec.rvd", "out"}, opt);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out,
              "\nProgram for convert seismic data file\nCannot use the current folder: it has been removed\n");
    for (size_t i = 0; i < elsewhere.size(); ++i) EXPECT_EQ(e2e::exists(elsewhere[i]), existed[i]) << elsewhere[i];
    EXPECT_TRUE(e2e::snapshot(tmp.path()).empty());
}

TEST(OddInputs, RecordingNameWithANewlineIsRefused) {
    e2e::TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "out").c_str(), 0755), 0);
    ASSERT_EQ(ruvagen::write_file(desc_of({"Z"}, 2), tmp / "a\nb.rvd"), 0);
    e2e::RunResult r = keldro({tmp / "a\nb.rvd", tmp / "out"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("\nBad recording: dfile = \"a\\x0Ab.Z\" (no control character)\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(e2e::snapshot(tmp / "out").empty());
}

}  // namespace
