// The conversion as a library call: several conversions in one process at
// once, and any number of converting lanes, give exactly the bytes keldro
// writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "driver/conversion.h"
#include "driver/names.h"
#include "epoch/epoch.h"
#include "platform/paths.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using ruvagen::RecordingDesc;
using ruvagen::GroupDesc;
using Files = std::map<std::string, std::string>;

// `channels` channels at `rate` Hz in one group, 2-second blocks.
RecordingDesc recording(int channels, int rate, int64_t blocks, const std::string& station, int year) {
    RecordingDesc s;
    s.station = station;
    GroupDesc g;
    g.freq = rate;
    for (int c = 0; c < channels; ++c) {
        g.chans.push_back(c);
        s.names.push_back("C" + std::to_string(c));
    }
    s.groups = {g};
    s.stream = g.chans;
    s.blocks = blocks;
    // An odd cut ends the file inside a 2-byte sample: of the missing 333 bytes, 166 whole words
    // and one byte of another have to be made up.
    s.cut = 333;  // the last block is short: its missing bytes are zero words
    s.year = year;
    s.wave = ruvagen::Wave::ramp;
    return s;
}

// Converts through the library with the base name worked out beforehand by output_base, so the
// request carries `base` and leaves `outdir` alone. The check on the current folder is an EXPECT
// because ASSERT can only be used in functions that return void; a failed conversion is not judged
// here but handed to the caller in the result.
ConvertResult convert_into(const std::string& rec, const std::string& outdir, const std::string& type,
                           unsigned lanes) {
    std::string curdir;
    EXPECT_TRUE(current_directory(curdir));
    ConvertRequest req;
    req.input = rec;
    req.base = output_base(rec, outdir, curdir);
    req.newtype = type;
    req.lanes = lanes;
    return convert_recording(req);
}

// Builds the expected bytes by running the keldro program itself on `rec`. The folder `name` must
// not exist yet, since mkdir fails on an existing one, and a conversion into a folder that already
// holds files of the same names would append to them. The snapshot maps each file name to its
// content.
Files keldro_output(const e2e::TempDir& tmp, const std::string& rec, const std::string& type,
                    const std::string& name) {
    const std::string out = tmp / name;
    EXPECT_EQ(::mkdir(out.c_str(), 0755), 0);
    e2e::RunResult r = e2e::run({e2e::keldro_exe(), rec, out, "/t:" + type});
    EXPECT_EQ(r.status, 0) << r.out;
    return e2e::snapshot(out);
}

TEST(LibraryCall, TwoRecordingsAtOnceGiveWhatTwoKeldroRunsGive) {
    e2e::TempDir tmp;
    // A leap and a common year, different channel counts, rates and types;
    // about 3 and 5 MiB, so that both span many windows and overlap in time.
    const std::string a = tmp / "a.rvd", b = tmp / "b.rvd";
    ASSERT_EQ(ruvagen::write_file(recording(3, 250, 2000, "LEAP", 2000), a), 0);
    ASSERT_EQ(ruvagen::write_file(recording(12, 100, 1100, "COMMON", 2001), b), 0);
    // Both expectations are made one after the other, before any thread starts, so the reference
    // runs never overlap the conversions they are compared with.
    const Files want_a = keldro_output(tmp, a, "i2", "ka"), want_b = keldro_output(tmp, b, "f8", "kb");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round needs folders of its own: a second conversion into the same folder would
        // append to the first one's files and no longer match a single keldro run.
        const std::string oa = tmp / ("la" + std::to_string(round)), ob = tmp / ("lb" + std::to_string(round));
        ASSERT_EQ(::mkdir(oa.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(ob.c_str(), 0755), 0);
        // Each result is written by one thread and read only after both joins, so no lock is
        // needed. The joins also have to come before the first ASSERT: leaving the test with a
        // thread still joinable would end the whole process.
        ConvertResult ra, rb;
        std::thread ta([&] { ra = convert_into(a, oa, "i2", 0); });
        std::thread tb([&] { rb = convert_into(b, ob, "f8", 0); });
        ta.join();
        tb.join();
        ASSERT_TRUE(ra.outcome.good()) << ra.outcome.message;
        ASSERT_TRUE(rb.outcome.good()) << rb.outcome.message;
        // An empty string means no difference, and a failure prints what differs. The folders
        // compared have different names, so the bytes can match only if no output depends on the
        // name of its folder.
        EXPECT_EQ(e2e::folder_changes(want_a, e2e::snapshot(oa)), "");
        EXPECT_EQ(e2e::folder_changes(want_b, e2e::snapshot(ob)), "");
        // The result tells what was written.
        ASSERT_EQ(rb.channels.size(), 12u);
        for (const ChannelOutput& c : rb.channels) {
            // An f8 sample takes 8 bytes. With 1100 blocks of 200 samples each channel has 220000
            // samples, the zero-filled end included, which makes 1760000 bytes. The size on disk
            // equals this count only because the folder was empty before the run.
            EXPECT_EQ(c.bytes, int64_t{c.line.nsamp} * 8) << c.name;
            EXPECT_EQ(static_cast<int64_t>(e2e::read_file(c.path).size()), c.bytes) << c.name;
        }
        EXPECT_EQ(ra.wfdisc_path, oa + "/a.wfdisk");
    }
}

TEST(LibraryCall, LaneCountChangesNoByte) {
    e2e::TempDir tmp;
    const std::string rec = tmp / "rec.rvd";
    ASSERT_EQ(ruvagen::write_file(recording(10, 2000, 150, "LANES", 2024), rec), 0);
    const Files want = keldro_output(tmp, rec, "f4", "keldro");
    // One keldro run serves as the reference for every lane count, so the counts are also shown to
    // agree with each other.
    for (unsigned lanes : {1u, 2u, 8u}) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes");
        const std::string out = tmp / ("lanes" + std::to_string(lanes));
        ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
        ConvertResult r = convert_into(rec, out, "f4", lanes);
        ASSERT_TRUE(r.outcome.good()) << r.outcome.message;
        EXPECT_EQ(e2e::folder_changes(want, e2e::snapshot(out)), "");
    }
}

// Given an output folder instead of a base name, the call names every output
// as keldro's composition does: only what follows the file name's last '.'
// gives way, whatever dots the folders hold.
TEST(LibraryCall, OutputFolderNamesTheFilesAsTheBaseNameDoes) {
    struct Case {
        std::string folder, name;
        std::string outdir;  // below the case's root; "" for next to the recording
    };
    // The cases cover several dots in a name (a.b.c.rvd keeps a.b.c), no dot at all, a dot at the
    // end or the start, and dots in folders that must not be taken for the start of an extension.
    // Backslash and colon are ordinary characters in a POSIX file name, so they must not split a
    // path.
    const Case cases[] = {
        {"in", "rec.rvd", "out"},       {"in", "a.b.c.rvd", "out/"}, {"in", "noext", "out"},
        {"in.d", "noext", "out.x"},     {"in", "rec.rvd.", "out"},   {"in", ".rvd", "out"},
        {"in", "b\\s:c.rvd", "o\\u:t"}, {"in.d", "a.b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + "/" + c.name + " into \"" + c.outdir + "\"");
        e2e::TempDir tmp;
        const std::string base_root = tmp / "base", outdir_root = tmp / "outdir";
        // The recording and its output folder below `root`.
        auto place = [&](const std::string& root, std::string& rec, std::string& out) {
            rec = root + "/" + c.folder + "/" + c.name;
            out = c.outdir.empty() ? "" : root + "/" + c.outdir;
            std::filesystem::create_directories(root + "/" + c.folder);
            if (!out.empty()) std::filesystem::create_directories(out);
            ASSERT_EQ(ruvagen::write_file(recording(2, 50, 2, "KTV", 2000), rec), 0);
        };
        std::string rec, out;
        place(base_root, rec, out);
        const ConvertResult want = convert_into(rec, out, "i2", 1);
        ASSERT_TRUE(want.outcome.good()) << want.outcome.message;
        place(outdir_root, rec, out);
        // The same recording under the second root, now with `outdir` set and `base` left unset,
        // so the library has to compose the names itself.
        ConvertRequest req;
        req.input = rec;
        req.outdir = out;
        req.newtype = "i2";
        const ConvertResult got = convert_recording(req);
        ASSERT_TRUE(got.outcome.good()) << got.outcome.message;

        EXPECT_EQ(e2e::folder_changes(e2e::snapshot(base_root), e2e::snapshot(outdir_root)), "");
        // The result names the same paths, below the other root.
        auto moved = [&](std::string path) {
            // Swaps the leading root only: base/out/rec.C0 becomes outdir/out/rec.C0 below the
            // same temporary folder. The path is taken by value because replace changes it in
            // place.
            return path.replace(0, base_root.size(), outdir_root);
        };
        EXPECT_EQ(got.wfdisc_path, moved(want.wfdisc_path));
        ASSERT_EQ(got.channels.size(), want.channels.size());
        for (size_t i = 0; i < got.channels.size(); ++i)
            EXPECT_EQ(got.channels[i].path, moved(want.channels[i].path));
    }
}

TEST(LibraryCall, FailuresComeBackAsKinds) {
    e2e::TempDir tmp;
    const std::string rec = tmp / "rec.rvd";
    ASSERT_EQ(ruvagen::write_file(recording(2, 50, 2, "KTV", 2000), rec), 0);
    const std::string out = tmp / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    // 100 bytes is below the 4864 the refusal message names as the least size, so the file is
    // turned down for its length whatever it contains.
    e2e::write_file(tmp / "short.rvd", std::string(100, 'x'));

    ConvertResult missing = convert_into(tmp / "missing.rvd", out, "i4", 0);
    EXPECT_EQ(missing.outcome.status, Status::cannot_open_input);
    EXPECT_EQ(missing.outcome.err, ENOENT);
    ConvertResult refused = convert_into(tmp / "short.rvd", out, "i4", 0);
    EXPECT_EQ(refused.outcome.status, Status::refused);
    EXPECT_EQ(refused.outcome.message, "Bad recording: file size = 100 bytes (at least 4864)");
    // The output folder is not created on demand: a missing one is reported as an output that
    // cannot be opened, with the system's ENOENT.
    ConvertResult nodir = convert_into(rec, tmp / "nodir", "i4", 0);
    EXPECT_EQ(nodir.outcome.status, Status::cannot_open_output);
    EXPECT_EQ(nodir.outcome.err, ENOENT);
    // The stop value is set before the call, so the conversion meets it without any timing in the
    // test. The same number must come back as the signal in the outcome.
    std::atomic<int> stop{15};
    std::string curdir;
    ASSERT_TRUE(current_directory(curdir));
    ConvertRequest req;
    req.input = rec;
    req.base = output_base(rec, out, curdir);
    req.stop = &stop;
    ConvertResult stopped = convert_recording(req);
    EXPECT_EQ(stopped.outcome.status, Status::stopped);
    EXPECT_EQ(stopped.outcome.signal, 15);
    // The missing, refused and stopped calls were all given this folder, so one look at the end
    // shows that none of them left a file behind.
    EXPECT_TRUE(e2e::snapshot(out).empty());
}

// Each thread has its own month table: a leap and a common year scanned at
// once do not see each other's February.
// Read into memory: the signed counts of keldro's i4 sample files (u less
// 32767) and its wfdisc lines, with any number of lanes and on two threads
// at once; channels left out are not converted; headonly reads the block
// headers alone; refusals are those of a conversion.
TEST(LibraryCall, ReadIntoMemoryGivesWhatKeldroWrites) {
    e2e::TempDir tmp;
    const std::string rec = tmp / "mem.rvd";
    ASSERT_EQ(ruvagen::write_file(recording(5, 250, 1500, "MEM", 2004), rec), 0);
    const Files files = keldro_output(tmp, rec, "i4", "keldro");
    const std::string index = files.at("mem.wfdisk");
    auto of = [](const std::string& input) {
        MemoryRequest req;
        req.input = input;
        return req;
    };
    // Holds a result against the keldro files. The wfdisc line is searched with its CR LF, so a
    // line that merely begins the same way does not match. Mismatches are counted and checked once
    // per channel, since 750000 separate expectations would bury a failure in output.
    auto check = [&](const MemoryResult& r, size_t channels) {
        ASSERT_TRUE(r.outcome.good()) << r.outcome.message;
        ASSERT_EQ(r.channels.size(), channels);
        for (const MemoryChannel& c : r.channels) {
            SCOPED_TRACE(c.name);
            EXPECT_NE(index.find(wfdisc_line(c.line) + "\r\n"), std::string::npos) << wfdisc_line(c.line);
            const std::string& bytes = files.at("mem." + c.name);
            ASSERT_EQ(static_cast<int64_t>(bytes.size()), c.converted * 4);
            ASSERT_TRUE(c.samples);
            int64_t wrong = 0;
            for (int64_t i = 0; i < c.converted; ++i) {
                int32_t u;
                std::memcpy(&u, bytes.data() + 4 * i, 4);
                // The file holds the raw word u, the memory the signed count: a zero word gives
                // -32767, 32767 gives 0 and 65535 gives 32768, which is one more than 16 signed
                // bits can hold.
                wrong += c.samples[static_cast<size_t>(i)] != u - 32767;
            }
            EXPECT_EQ(wrong, 0);
        }
    };
    for (unsigned lanes : {0u, 1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(lanes) + " lanes");
        MemoryRequest req;
        req.input = rec;
        req.lanes = lanes;
        check(read_recording(req), 5);
    }
    MemoryResult a, b;
    std::thread ta([&] { a = read_recording(of(rec)); });
    std::thread tb([&] { b = read_recording(of(rec)); });
    ta.join();
    tb.join();
    check(a, 5);
    check(b, 5);

    MemoryRequest some;
    some.input = rec;
    // Asked for in reverse, to show that the request's order does not matter. The check runs
    // against the index of all five channels, so leaving channels out may not alter the line or
    // samples of those kept.
    some.channels = {"C3", "C1"};
    MemoryResult r = read_recording(some);
    check(r, 2);
    EXPECT_EQ(r.channels[0].name, "C1");  // walk order
    EXPECT_EQ(r.warnings, std::vector<std::string>{"block 1500 of 1500 is short by 333 bytes: they are converted "
                                                   "as zero words"});

    MemoryRequest head;
    head.input = rec;
    head.headonly = true;
    std::vector<int64_t> offsets;
    // Records where each read starts; every one must be exactly a 256-byte block header. `offsets`
    // is captured by reference and has to outlive the call.
    head.input_read = [&](int64_t off, const uint8_t*, size_t n) {
        EXPECT_EQ(n, 256u);
        offsets.push_back(off);
    };
    r = read_recording(head);
    ASSERT_TRUE(r.outcome.good());
    ASSERT_EQ(r.channels.size(), 5u);
    EXPECT_FALSE(r.channels[0].samples);
    EXPECT_NE(index.find(wfdisc_line(r.channels[4].line)), std::string::npos);
    // 1500 blocks give 1499 reads, because the header of block 0 is not among them. Blocks count
    // from 0 here, so the reads run from block 1 to block 1499, each starting 256 bytes before
    // that block's data.
    ASSERT_EQ(offsets.size(), 1499u);
    EXPECT_EQ(offsets[0], block_data_offset(r.plan, 1) - 256);
    EXPECT_EQ(offsets.back(), block_data_offset(r.plan, 1499) - 256);

    const std::string bad = tmp / "bad.rvd";
    // Cutting the recording to 3000 bytes leaves it under the 4864-byte minimum, while the other
    // input does not exist. Reading and converting must report both failures with the same status
    // and message.
    e2e::write_file(bad, e2e::read_file(rec).substr(0, 3000));
    const std::string none = tmp / "none.rvd";
    for (const std::string& input : {bad, none}) {
        ConvertRequest creq;
        creq.input = input;
        const ConvertResult cr = convert_recording(creq);
        const MemoryResult mr = read_recording(of(input));
        EXPECT_EQ(mr.outcome.status, cr.outcome.status) << input;
        EXPECT_EQ(mr.outcome.message, cr.outcome.message) << input;
        EXPECT_TRUE(mr.channels.empty());
    }
}

TEST(Epoch, DomOnTwoThreadsKeepsEachYearsFebruary) {
    // Day 60 tells the years apart: January and 29 days of February make 60, so it is 29 February
    // in 2000, while in 2001 the two months end at day 59 and it is 1 March. Month and day are
    // cleared on every pass so that an earlier answer cannot stand in for a missing one, and the
    // many passes make the two threads overlap.
    auto scan = [](int16_t year, int16_t want_mon, int16_t want_day) {
        for (int i = 0; i < 3000000; ++i) {
            int16_t mon = 0, day = 0;
            dom(60, &mon, &day, year);
            if (mon != want_mon || day != want_day) return false;
        }
        return true;
    };
    bool leap_ok = false, common_ok = false;
    std::thread leap([&] { leap_ok = scan(2000, 2, 29); });
    std::thread common([&] { common_ok = scan(2001, 3, 1); });
    leap.join();
    common.join();
    EXPECT_TRUE(leap_ok);
    EXPECT_TRUE(common_ok);
}

}  // namespace
