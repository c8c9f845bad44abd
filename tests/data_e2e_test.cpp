// End-to-end runs of keldro that write sample files: every sample byte checked
// against the generator's known samples, appending, short recordings and
// sample files that cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using ruvagen::RecordingDesc;
using ruvagen::GroupDesc;
using ruvagen::Wave;

constexpr int64_t kHeader = 256;

// Three groups of one rate, one of them skipped (channel 5 is not in the
// stream); the ramp covers the whole word range, both halves of it.
RecordingDesc one_rate_desc() {
    RecordingDesc s;
    s.station = "KTV";
    s.groups = {GroupDesc{100, {0, 1, 2}}, GroupDesc{100, {3}}, GroupDesc{50, {4, 5}}};
    s.stream = {0, 1, 2, 3};
    s.names = {"SHZ", "SHN", "SHE", "BHZ", "LHZ", "LHN"};
    s.rec_len = 2;
    s.blocks = 7;
    s.wave = Wave::ramp;
    return s;
}

// Selected groups of different rates (runs of 100, 100, 400 and 200 bytes)
// around a skipped group. The last run times the stream's channel count is
// the block's run bytes, so the end test meets the blocks as they lie.
RecordingDesc mixed_rate_desc() {
    RecordingDesc s;
    s.station = "MIX9";
    s.groups = {GroupDesc{50, {1, 0}}, GroupDesc{75, {2, 6}}, GroupDesc{200, {2}},
                GroupDesc{100, {3}}};
    s.stream = {3, 2, 1, 0};
    s.names = {"A0", "B1", "C2", "D3"};
    s.rec_len = 1;
    s.blocks = 5;
    s.wave = Wave::sine;
    return s;
}

int width_of(const std::string& type) {
    return type == "i2" ? 2 : type == "f8" ? 8 : 4;
}

// One output sample of a recorded word, little-endian.
void append_encoded(std::string& out, uint16_t u, const std::string& type) {
    uint64_t bits = 0;
    if (type == "i2")
        bits = static_cast<uint16_t>(u - 32767u);
    else if (type == "i4")
        bits = u;
    else if (type == "f4")
        bits = std::bit_cast<uint32_t>(static_cast<float>(u));
    else
        bits = std::bit_cast<uint64_t>(static_cast<double>(u));
    char bytes[8];
    const int width = width_of(type);
    for (int k = 0; k < width; ++k) bytes[k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
    out.append(bytes, static_cast<size_t>(width));
}

// What a run writes into the sample file of every walked channel: `blocks`
// runs per channel, each word taken from the generator's sample values, with
// the bytes the file lacks (at or beyond its size) read as zero.
std::vector<std::string> expected_samples(const RecordingDesc& desc, int64_t blocks,
                                          const std::string& type) {
    const std::vector<ruvagen::WalkEntry> walk = ruvagen::walk_order(desc);
    const int64_t fsize = ruvagen::file_bytes(desc);
    const int64_t bb = ruvagen::block_bytes(desc);
    std::vector<std::string> files(walk.size());
    for (int64_t b = 0; b < blocks; ++b) {
        int64_t off = ruvagen::first_block_offset + b * bb + kHeader;
        for (size_t k = 0; k < walk.size(); ++k) {
            const int64_t n = static_cast<int64_t>(desc.rec_len) * walk[k].freq;
            for (int64_t i = 0; i < n; ++i, off += 2) {
                uint16_t u = ruvagen::sample_value(desc.wave, walk[k].chan, b * n + i);
                if (off >= fsize)
                    u = 0;
                else if (off + 1 >= fsize)
                    u &= 0x00FF;
                append_encoded(files[k], u, type);
            }
        }
    }
    return files;
}

std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (size_t at; (at = text.find(sep, pos)) != std::string::npos; pos = at + sep.size())
        parts.push_back(text.substr(pos, at - pos));
    if (pos < text.size()) parts.push_back(text.substr(pos));
    return parts;
}

// The fields of a wfdisc line that locate and describe its samples.
struct Line {
    std::string chan, datatype, dfile;
    long long nsamp = -2, foff = -2;
};

std::vector<Line> wfdisc_lines(const std::string& path) {
    std::vector<Line> lines;
    for (const std::string& text : split(e2e::read_file(path), "\r\n")) {
        std::istringstream in(text);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        EXPECT_EQ(f.size(), 20u) << text;
        if (f.size() != 20) continue;
        lines.push_back(Line{f[1], f[13], f[16], std::stoll(f[7]), std::stoll(f[17])});
    }
    return lines;
}

// A conversion job: a recording written into a fresh folder, the paths of
// its outputs, and the run of keldro on it.
struct Job {
    e2e::TempDir dir;
    RecordingDesc desc;
    std::vector<ruvagen::WalkEntry> walk;

    explicit Job(const RecordingDesc& s, bool make_out = true) : desc(s), walk(ruvagen::walk_order(s)) {
        EXPECT_EQ(ruvagen::write_file(desc, dir / "rec.rvd"), 0);
        if (make_out) {
            EXPECT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
        }
    }
    std::string sample(size_t k) const {
        return dir / ("out/rec." + ruvagen::channel_name(desc, walk[k].chan));
    }
    std::string wfdisk() const { return dir / "out/rec.wfdisk"; }

    e2e::RunResult run(const std::string& type, e2e::RunOptions opt = {}) const {
        std::vector<std::string> argv = {e2e::keldro_exe(), "rec.rvd", "out"};
        if (!type.empty()) argv.push_back("/t:" + type);
        opt.cwd = dir.path();
        opt.timeout_seconds = 30;
        return e2e::run(argv, opt);
    }

    // Standard output up to the end of the header pass.
    std::string head_text() const {
        return "\nProgram for convert seismic data file\nOpen inputfile rec.rvd... Ok\nOpen "
               "wfd-file: " +
               wfdisk() + " ... Ok\nCreate WFDisc file.\n";
    }
    // The data pass's lines of one channel that opened.
    static std::string opened_text() {
        return "Open data-file: rec.rvd ... Ok\nCreate data-file: rec.rvd.\n";
    }

    std::string success_text(const std::string& warning = "") const {
        std::string t = head_text();
        for (size_t k = 0; k < walk.size(); ++k) t += opened_text();
        return t + warning + "\nProgram completed sucsessful";
    }

    // Every sample file and the wfdisc lines after a successful run that
    // walked `blocks` blocks: each file holds what it held before the run
    // (`old`, in walk order) followed by the expected samples, and the last
    // lines of the wfdisc file describe the new samples.
    void check_outputs(const std::string& type, int64_t blocks,
                       const std::vector<std::string>& old = {}) const {
        const std::string t = type.empty() ? "i4" : type;
        const std::vector<std::string> want = expected_samples(desc, blocks, t);
        const std::vector<Line> lines = wfdisc_lines(wfdisk());
        ASSERT_GE(lines.size(), walk.size());
        for (size_t k = 0; k < walk.size(); ++k) {
            const std::string name = ruvagen::channel_name(desc, walk[k].chan);
            const std::string before = old.empty() ? "" : old[k];
            const std::string got = e2e::read_file(sample(k));
            EXPECT_EQ(got.size(), before.size() + want[k].size()) << name;
            EXPECT_TRUE(got.compare(0, before.size(), before) == 0)
                << name << ": earlier contents changed";
            EXPECT_TRUE(got.compare(before.size(), std::string::npos, want[k]) == 0)
                << name << ": samples differ from the recorded values";

            const Line& l = lines[lines.size() - walk.size() + k];
            EXPECT_EQ(l.chan, name);
            EXPECT_EQ(l.dfile, "rec." + name);
            EXPECT_EQ(l.datatype, t);
            EXPECT_EQ(l.nsamp, blocks * desc.rec_len * walk[k].freq) << name;
            EXPECT_EQ(l.nsamp * width_of(t), static_cast<long long>(want[k].size())) << name;
            EXPECT_EQ(l.foff, static_cast<long long>(before.size())) << name;
        }
    }
};

struct TypeCase {
    const char* name;
    RecordingDesc (*desc)();
    std::string type;  // "" = no type switch
};

TEST(DataPass, EverySampleOfEveryChannelInEachType) {
    const TypeCase cases[] = {
        {"one rate, i2", one_rate_desc, "i2"},      {"one rate, i4", one_rate_desc, "i4"},
        {"one rate, f4", one_rate_desc, "f4"},      {"one rate, f8", one_rate_desc, "f8"},
        {"one rate, default", one_rate_desc, ""},   {"mixed rates, i2", mixed_rate_desc, "i2"},
        {"mixed rates, i4", mixed_rate_desc, "i4"}, {"mixed rates, f4", mixed_rate_desc, "f4"},
        {"mixed rates, f8", mixed_rate_desc, "f8"},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Job s(c.desc());
        ASSERT_EQ(s.walk.size(), 4u);
        e2e::RunResult r = s.run(c.type);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, s.success_text());
        s.check_outputs(c.type, s.desc.blocks);
        EXPECT_EQ(wfdisc_lines(s.wfdisk()).size(), 4u);
        // The skipped group's channels get no file.
        EXPECT_EQ(e2e::snapshot(s.dir / "out").size(), 5u);
    }
}

TEST(DataPass, SecondRunAppendsAfterWhatTheFilesHold) {
    Job s(one_rate_desc());
    // A sample file that exists before the first run keeps its contents.
    const std::string stale = "xyz";
    e2e::write_file(s.sample(1), stale);

    e2e::RunResult first = s.run("i2");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, s.success_text());
    std::vector<std::string> held(s.walk.size());
    held[1] = stale;
    s.check_outputs("i2", s.desc.blocks, held);

    std::vector<std::string> after_first;
    for (size_t k = 0; k < s.walk.size(); ++k) after_first.push_back(e2e::read_file(s.sample(k)));
    const std::string wfd_first = e2e::read_file(s.wfdisk());

    e2e::RunResult second = s.run("i2");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, s.success_text());
    s.check_outputs("i2", s.desc.blocks, after_first);
    for (size_t k = 0; k < s.walk.size(); ++k) {
        const std::string got = e2e::read_file(s.sample(k));
        const std::string& was = after_first[k];
        EXPECT_EQ(got.substr(was.size()), was.substr(k == 1 ? stale.size() : 0)) << "second half";
    }
    const std::string wfd = e2e::read_file(s.wfdisk());
    EXPECT_EQ(wfd.substr(0, wfd_first.size()), wfd_first);
    EXPECT_EQ(wfdisc_lines(s.wfdisk()).size(), 2 * s.walk.size());
}

struct ShortCase {
    const char* name;
    int64_t blocks;
    int64_t cut;  // bytes missing at the end; < one block
};

TEST(DataPass, FileCutShortInItsLastBlockGivesWholeRunsOfZeroWords) {
    RecordingDesc base = one_rate_desc();
    const int64_t bb = ruvagen::block_bytes(base);  // 256 + 4 runs of 400 bytes
    const int64_t runs = bb - kHeader;
    const ShortCase cases[] = {
        {"half of the last word", 3, 1},
        {"the last word", 3, 2},
        {"the last three runs and a byte of the first", 3, runs / 2 + 401},
        {"all runs and all but one header byte", 3, bb - 1},
        {"inside the second run of the first block", 1, runs / 2 + 3},
        {"right after the first header", 1, runs},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDesc desc = base;
        desc.blocks = c.blocks;
        desc.cut = c.cut;
        Job s(desc);
        e2e::RunResult r = s.run("i2");
        EXPECT_EQ(r.status, 0);
        const int64_t lacking = std::min(c.cut, runs);
        const std::string warning = "Warning: block " + std::to_string(c.blocks) + " of " +
                                    std::to_string(c.blocks) + " is short by " +
                                    std::to_string(lacking) +
                                    " bytes: they are converted as zero words\n";
        EXPECT_EQ(r.out, s.success_text(warning));
        s.check_outputs("i2", c.blocks);
        if (c.cut >= 2) {
            // A missing word becomes -32767.
            const std::string last = e2e::read_file(s.sample(3));
            ASSERT_GE(last.size(), 2u);
            EXPECT_EQ(last.substr(last.size() - 2), std::string("\x01\x80", 2));
        }
    }
}

// A recording of about 9 MB: it is read in many pieces, its runs (80000
// bytes) are longer than the converter takes at once for f8 and straddle the
// pieces, every sample file outgrows the output buffer, there are more
// channels than the converter uses threads, and the last block is cut short.
// Each channel's samples must still arrive complete and in order, also when
// no thread can be started and the converter works alone.
struct LongCase {
    std::string type;
    bool no_threads;
};

TEST(DataPass, LongRecordingArrivesInOrderInEveryFile) {
    RecordingDesc desc;
    desc.station = "LONG";
    desc.groups = {GroupDesc{20000, {0, 1, 2, 3, 4}}, GroupDesc{20000, {5, 6, 7, 8, 9}}};
    desc.stream = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    desc.rec_len = 2;
    desc.blocks = 12;
    desc.cut = 300001;  // inside the fourth run of the last block
    desc.wave = Wave::ramp;
    std::vector<LongCase> cases = {{"i2", false}, {"f8", false}};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    cases.push_back({"i4", true});
#endif
    for (const LongCase& c : cases) {
        SCOPED_TRACE(c.type + (c.no_threads ? ", no threads" : ""));
        Job s(desc);
        ASSERT_EQ(s.walk.size(), 10u);
        e2e::RunOptions opt;
        opt.no_threads = c.no_threads;
        e2e::RunResult r = s.run(c.type, opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, s.success_text("Warning: block 12 of 12 is short by 300001 bytes: they are "
                                        "converted as zero words\n"));
        s.check_outputs(c.type, desc.blocks);
    }
}

struct OpenCase {
    const char* name;
    // Puts something in the way of the sample file of channel 1; returns the
    // expected reason.
    std::string (*block)(const std::string& sample_path);
};

TEST(DataPass, SampleFileThatCannotBeOpenedFailsTheRun) {
    const OpenCase cases[] = {
        {"a folder of that name",
         [](const std::string& p) {
             EXPECT_EQ(::mkdir(p.c_str(), 0755), 0);
             return std::string("Is a directory");
         }},
        {"a FIFO of that name",
         [](const std::string& p) {
             EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
             return std::string("No such device or address");
         }},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Job s(one_rate_desc());
        const std::string reason = c.block(s.sample(1));
        e2e::RunResult r = s.run("i4");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, s.head_text() + Job::opened_text() +
                             "Open data-file: rec.rvd ... ERROR\nCannot open " + s.sample(1) +
                             ": " + reason + "\n");
        EXPECT_FALSE(e2e::exists(s.sample(2)));
    }
}

TEST(DataPass, MissingOutputFolderFailsBeforeAnySampleFile) {
    Job s(one_rate_desc(), false);
    e2e::RunResult r = s.run("i4");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out,
        "\nProgram for convert seismic data file\nOpen inputfile rec.rvd... Ok\nOpen wfd-file: " +
            s.wfdisk() + " ...  ERROR\nCannot open " + s.wfdisk() +
            ": No such file or directory\n");
    EXPECT_FALSE(e2e::exists(s.dir / "out"));
}

}  // namespace
