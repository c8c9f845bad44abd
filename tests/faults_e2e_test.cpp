// End-to-end runs of keldro that fail after they have touched the output
// folder (a full disk, a stop signal, a sample file that cannot be opened),
// two runs into the same names at once, and damaged recordings. A failed run
// must leave every output file as it was; no run may end by a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using e2e::keldro;

using e2e::HeldLock;
using e2e::receives_bytes;
using e2e::waits_for_lock;
using e2e::wfdisc_lines;
using Line = e2e::WfdiscLine;
using ruvagen::RecordingDesc;
using ruvagen::GroupDesc;
using ruvagen::Wave;
using Snapshot = std::map<std::string, std::string>;

// Channels 0..n-1 (n <= 4) named Z N E W: 500 samples per channel and block.
RecordingDesc desc_of(int channels, int64_t blocks, Wave wave = Wave::sine, const std::string& station = "KTV") {
    static const std::vector<std::string> names = {"Z", "N", "E", "W"};
    return e2e::named_channels_desc({names.begin(), names.begin() + channels}, blocks, wave, station);
}


// A folder whose out/ holds the result of an earlier successful run of a
// small recording in1/rec.rvd (channels Z and N). The recording in2/rec.rvd
// has the same name, so its run goes to the same wfdisc file, appends to
// rec.Z and rec.N and creates rec.E and rec.W.
const std::string kStoppedByTerm =
    "Stopped by signal 15 (Terminated): the output files are as they were before the run";

class Faults : public testing::Test {
  protected:
    e2e::TempDir tmp;
    std::string out = tmp / "out";
    std::string first = tmp / "in1/rec.rvd";
    std::string second = tmp / "in2/rec.rvd";

    void SetUp() override {
        for (const std::string& d : {out, tmp / "in1", tmp / "in2"})
            ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(ruvagen::write_file(desc_of(2, 3), first), 0);
        e2e::RunResult r = keldro({first, out});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(e2e::snapshot(out).size(), 3u);  // rec.wfdisk, rec.Z, rec.N
    }

    void write_second(const RecordingDesc& desc) { ASSERT_EQ(ruvagen::write_file(desc, second), 0); }

    // What every failed run must show: the status, the system's reason on a
    // line of its own, no success message, and the folder as it was before
    // (the files the run created, rec.E and rec.W, gone again).
    void expect_restored(const e2e::RunResult& r, int status, const std::string& line,
                         const Snapshot& before) {
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_NE(r.out.find("\n" + line + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Program completed"), std::string::npos) << r.out;
        EXPECT_TRUE(e2e::snapshot(out) == before) << "the output folder changed";
        EXPECT_FALSE(e2e::exists(out + "/rec.W"));
    }
};

TEST_F(Faults, DiskFullInALaterBlockRestoresEveryOutputFile) {
    // 2000 bytes per channel and block: the file-size limit is reached near
    // block 200 of 600, long after the header pass appended its lines.
    write_second(desc_of(4, 600));
    Snapshot before = e2e::snapshot(out);
    e2e::RunOptions opt;
    opt.fsize_limit = 400000;
    e2e::RunResult r = keldro({second, out}, opt);
    // rec.Z, first in walk order and longest, reaches the limit first.
    expect_restored(r, 1, "Cannot write " + out + "/rec.Z: File too large", before);
    EXPECT_FALSE(e2e::exists(out + "/rec.E"));
}

// A link at an output's name is not followed: through it the run would write
// into whatever it points at (the index, a device, another user's file).
TEST_F(Faults, LinkAtAnOutputNameIsRefusedBeforeAnythingIsWritten) {
    write_second(desc_of(4, 600));
    const struct {
        const char* name;
        const char* target;
    } cases[] = {{"rec.E", "/dev/full"}, {"rec.Z", "rec.wfdisk"}, {"rec.E", "no-such-folder/x"},
                 {"rec.wfdisk", "rec.N"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = out + "/" + c.name;
        const std::string moved = out + "/" + c.name + ".kept";
        if (e2e::exists(link)) {
            ASSERT_EQ(::rename(link.c_str(), moved.c_str()), 0);
        }
        ASSERT_EQ(::symlink(c.target, link.c_str()), 0);
        Snapshot before = e2e::snapshot(out);
        e2e::RunResult r = keldro({second, out});
        expect_restored(r, 1, "Cannot write " + link + ": it is a symbolic link", before);
        EXPECT_EQ(r.out.find("Open wfd-file"), std::string::npos) << r.out;
        ASSERT_EQ(::unlink(link.c_str()), 0);
        if (e2e::exists(moved)) {
            ASSERT_EQ(::rename(moved.c_str(), link.c_str()), 0);
        }
    }
}

TEST_F(Faults, SampleFileThatCannotBeOpenedRestoresEveryOutputFile) {
    write_second(desc_of(4, 3));
    ASSERT_EQ(::mkdir((out + "/rec.E").c_str(), 0755), 0);
    Snapshot before = e2e::snapshot(out);
    e2e::RunResult r = keldro({second, out});
    expect_restored(r, 1, "Cannot open " + out + "/rec.E: Is a directory", before);
    // rec.Z and rec.N, before it in walk order, were opened already.
    EXPECT_NE(r.out.find("Open data-file: rec.rvd ... ERROR\n"), std::string::npos) << r.out;
}


TEST_F(Faults, SigtermDuringALargeConversionRestoresEveryOutputFile) {
    // About 40 MiB of input, 160 MiB of f8 output.
    write_second(desc_of(4, 10000));
    Snapshot before = e2e::snapshot(out);
    e2e::Child child = e2e::start({e2e::keldro_exe(), second, out, "/t:f8"});
    // rec.E appears when the data pass opens its sample files; signal once it
    // has received samples, while the conversion is under way.
    EXPECT_TRUE(receives_bytes(out + "/rec.E"));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    e2e::RunResult r = e2e::finish(child);
    expect_restored(r, 128 + SIGTERM, kStoppedByTerm, before);
    EXPECT_FALSE(e2e::exists(out + "/rec.E"));
}

TEST_F(Faults, InputThatShrinksDuringTheDataPassRestoresEveryOutputFile) {
    // A block that cannot be read: the recording is cut to half its length
    // while the run is held early in the data pass.
    RecordingDesc desc = desc_of(4, 10000);
    write_second(desc);
    Snapshot before = e2e::snapshot(out);
    e2e::Child child = e2e::start({e2e::keldro_exe(), second, out, "/t:f8"});
    EXPECT_TRUE(receives_bytes(out + "/rec.E"));
    ASSERT_EQ(::kill(child.pid, SIGSTOP), 0);
    EXPECT_EQ(::truncate(second.c_str(), ruvagen::file_bytes(desc) / 2), 0);
    ASSERT_EQ(::kill(child.pid, SIGCONT), 0);
    e2e::RunResult r = e2e::finish(child);
    expect_restored(r, 1, "Cannot read " + second + ": Input/output error", before);
    EXPECT_FALSE(e2e::exists(out + "/rec.E"));
}

TEST_F(Faults, ARunTouchesNoOutputBeforeItHoldsTheWfdiscLock) {
    write_second(desc_of(4, 3));
    Snapshot before = e2e::snapshot(out);
    HeldLock held(out + "/rec.wfdisk");
    e2e::Child child = e2e::start({e2e::keldro_exe(), second, out});
    ASSERT_TRUE(waits_for_lock(child.pid));
    EXPECT_TRUE(e2e::snapshot(out) == before) << "output touched before the lock was taken";
    EXPECT_FALSE(e2e::exists(out + "/rec.E"));
    // The holder appends to a sample file, as a run in progress would; the
    // waiting run must place its samples after them.
    {
        std::string z = e2e::read_file(out + "/rec.Z");
        e2e::write_file(out + "/rec.Z", z + std::string(4000, 'x'));
    }
    held.release();
    e2e::RunResult r = e2e::finish(child);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string wfdisc = e2e::read_file(out + "/rec.wfdisk");
    ASSERT_EQ(wfdisc.compare(0, before.at("rec.wfdisk").size(), before.at("rec.wfdisk")), 0);
    std::map<std::string, int64_t> foff;
    for (const Line& l : wfdisc_lines(wfdisc.substr(before.at("rec.wfdisk").size())))
        foff[l.chan] = l.foff;
    EXPECT_EQ(foff, (std::map<std::string, int64_t>{
                        {"Z", 6000 + 4000}, {"N", 6000}, {"E", 0}, {"W", 0}}));
}

TEST_F(Faults, SigtermWhileWaitingForTheLockChangesNothing) {
    write_second(desc_of(4, 3));
    Snapshot before = e2e::snapshot(out);
    HeldLock held(out + "/rec.wfdisk");
    e2e::Child child = e2e::start({e2e::keldro_exe(), second, out});
    ASSERT_TRUE(waits_for_lock(child.pid));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    e2e::RunResult r = e2e::finish(child);
    expect_restored(r, 128 + SIGTERM, kStoppedByTerm, before);
    EXPECT_FALSE(e2e::exists(out + "/rec.E"));
}

TEST(ConcurrentRuns, AFailedRunLeavesTheOutputOfTheOtherRunAlone) {
    // Two runs into the same names from an empty folder: one succeeds, the
    // other fails on its third channel (a directory of that name). Whichever
    // creates the wfdisc file and whichever locks it first, the failed run's
    // rollback must not remove what the successful one wrote.
    e2e::TempDir tmp;
    for (const std::string& d : {tmp / "a", tmp / "b"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(ruvagen::write_file(desc_of(2, 2), tmp / "a/rec.rvd"), 0);
    RecordingDesc failing = desc_of(3, 2);
    failing.names[2] = "D";
    ASSERT_EQ(ruvagen::write_file(failing, tmp / "b/rec.rvd"), 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string out = tmp / ("out" + std::to_string(round));
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((out + "/rec.D").c_str(), 0755), 0);
        e2e::Child a = e2e::start({e2e::keldro_exe(), tmp / "a/rec.rvd", out});
        e2e::Child b = e2e::start({e2e::keldro_exe(), tmp / "b/rec.rvd", out});
        e2e::RunResult ra = e2e::finish(a), rb = e2e::finish(b);
        ASSERT_EQ(ra.status, 0) << ra.out;
        ASSERT_EQ(rb.status, 1) << rb.out;
        Snapshot after = e2e::snapshot(out);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_EQ(wfdisc_lines(after["rec.wfdisk"]).size(), 2u);
        EXPECT_EQ(after["rec.Z"].size(), 2u * 500 * 4);
        EXPECT_EQ(after["rec.N"].size(), 2u * 500 * 4);
    }
}

TEST(ConcurrentRuns, SameNamesSerializeAndEachLineDescribesItsOwnSamples) {
    e2e::TempDir tmp;
    std::string out = tmp / "out";
    for (const std::string& d : {out, tmp / "a", tmp / "b"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    // Two different recordings of the same file name, told apart by station
    // and wave; each about 8 MiB, so that the runs overlap.
    const std::map<std::string, RecordingDesc> descs = {{"AAA", desc_of(2, 4000, Wave::sine, "AAA")},
                                                  {"BBB", desc_of(2, 4000, Wave::ramp, "BBB")}};
    ASSERT_EQ(ruvagen::write_file(descs.at("AAA"), tmp / "a/rec.rvd"), 0);
    ASSERT_EQ(ruvagen::write_file(descs.at("BBB"), tmp / "b/rec.rvd"), 0);

    e2e::Child a = e2e::start({e2e::keldro_exe(), tmp / "a/rec.rvd", out});
    e2e::Child b = e2e::start({e2e::keldro_exe(), tmp / "b/rec.rvd", out});
    e2e::RunResult ra = e2e::finish(a), rb = e2e::finish(b);
    ASSERT_EQ(ra.status, 0) << ra.out;
    ASSERT_EQ(rb.status, 0) << rb.out;

    const int64_t nsamp = 4000 * 500;
    std::vector<Line> lines = wfdisc_lines(e2e::read_file(out + "/rec.wfdisk"));
    ASSERT_EQ(lines.size(), 4u);
    std::map<std::string, std::vector<int64_t>> foffs;  // per sample file
    for (const Line& l : lines) {
        SCOPED_TRACE(l.sta + " " + l.chan);
        ASSERT_EQ(descs.count(l.sta), 1u);
        const RecordingDesc& desc = descs.at(l.sta);
        int c = l.chan == "Z" ? 0 : l.chan == "N" ? 1 : -1;
        ASSERT_GE(c, 0);
        EXPECT_EQ(l.dfile, "rec." + l.chan);
        ASSERT_EQ(l.nsamp, nsamp);
        std::string bytes = e2e::read_file(out + "/" + l.dfile);
        ASSERT_GE(static_cast<int64_t>(bytes.size()), l.foff + 4 * nsamp);
        int64_t bad = 0;
        for (int64_t i = 0; i < nsamp; ++i) {
            const unsigned char* p =
                reinterpret_cast<const unsigned char*>(bytes.data() + l.foff + 4 * i);
            uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
            if (v != ruvagen::sample_value(desc.wave, c, i) && bad++ == 0)
                ADD_FAILURE() << "sample " << i << " at foff " << l.foff << " is " << v;
        }
        EXPECT_EQ(bad, 0);
        foffs[l.dfile].push_back(l.foff);
    }
    // The second run appended after the first, in each file.
    for (const auto& [file, offs] : foffs) {
        SCOPED_TRACE(file);
        ASSERT_EQ(offs.size(), 2u);
        EXPECT_EQ(offs[0], 0);
        EXPECT_EQ(offs[1], 4 * nsamp);
        EXPECT_EQ(static_cast<int64_t>(e2e::read_file(out + "/" + file).size()), 8 * nsamp);
    }
}

// Damaged recordings: each is refused with a message and status 1, never
// ends by a signal, and leaves the output folder as it was.
struct Damage {
    const char* what;
    std::vector<uint8_t> (*make)();
    const char* message;  // start of the refusal line
};

std::vector<uint8_t> good() {
    return ruvagen::build(desc_of(2, 3));
}

std::vector<uint8_t> cut_to(size_t n) {
    std::vector<uint8_t> b = good();
    b.resize(n);
    return b;
}

std::vector<uint8_t> patched(size_t off, uint8_t value) {
    std::vector<uint8_t> b = good();
    b.at(off) = value;
    return b;
}

// Deterministic junk of `n` bytes.
std::vector<uint8_t> junk(uint64_t seed, size_t n) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) {
        seed += 0x9E3779B97F4A7C15ULL;
        uint64_t z = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        x = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return b;
}

const Damage kDamaged[] = {
    {"cut inside the configuration block", [] { return cut_to(4000); },
     "Bad recording: file size = 4000 bytes"},
    {"cut inside the first block header", [] { return cut_to(4863); },
     "Bad recording: file size = 4863 bytes"},
    {"N_grp of 127", [] { return patched(3163, 127); }, "Bad recording: N_grp = 127 (at most 6)"},
    {"stream N_ch of 100", [] { return patched(3584, 100); },
     "Bad recording: str[1].N_ch = 100 (at most 16)"},
    {"group channel number -3", [] { return patched(3243, 0xFD); },
     "Bad recording: grp[0].chan[0] = -3"},
    {"iRec_len of -128", [] { return patched(3581, 0x80); },
     "Bad recording: str[1].iRec_len = -128"},
    {"junk 5 KiB", [] { return junk(1, 5120); }, "Bad recording: "},
    {"junk 20 KiB", [] { return junk(2, 20480); }, "Bad recording: "},
    {"junk 64 KiB", [] { return junk(3, 65536); }, "Bad recording: "},
};

TEST_F(Faults, DamagedRecordingsAreRefusedWithoutTouchingTheOutput) {
    Snapshot before = e2e::snapshot(out);
    for (const Damage& d : kDamaged) {
        SCOPED_TRACE(d.what);
        e2e::write_file(second, d.make());
        e2e::RunResult r = keldro({second, out});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Ok\n" + std::string(d.message)), std::string::npos) << r.out;
        EXPECT_TRUE(e2e::snapshot(out) == before) << "the output folder changed";
    }
}

}  // namespace
