// Tests of the synthetic recording writer: field offsets, filler, sizes,
// walk order and sample placement, and the command-line tool.
#include "ruvagen/ruvagen.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using ruvagen::RecordingDesc;
using ruvagen::GroupDesc;
using ruvagen::Wave;
using Bytes = std::vector<uint8_t>;

// File offset of the first block. Each block opens with a 256-byte header and its sample runs
// follow, so the first date field, 8 bytes into the header, lies at 4616 and the first sample at
// 4864.
constexpr int64_t kFirstBlock = 4608;

// at() checks the range, so an offset beyond a too-short recording throws and fails the test
// instead of reading stray memory. A negative offset turns into a huge size_t and throws too.
int u8(const Bytes& b, int64_t off) { return b.at(static_cast<size_t>(off)); }
// Sign-extends the byte: 0xFF reads as -1 and 200 would read as -56, so counts above 127 have to
// be checked with u8.
int s8(const Bytes& b, int64_t off) { return static_cast<int8_t>(b.at(static_cast<size_t>(off))); }
// Low byte first: 1500 is stored as DC 05 and comes back as 0xDC | 0x05 << 8.
int u16(const Bytes& b, int64_t off) { return u8(b, off) | (u8(b, off + 1) << 8); }
// Narrowing to 16 bits brings the sign back: FB FF is 65531 as u16 and -5 here.
int s16(const Bytes& b, int64_t off) { return static_cast<int16_t>(static_cast<uint16_t>(u16(b, off))); }

// A file that cannot be opened gives an empty vector, so comparing it with a built recording fails
// without a separate check.
Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The process id keeps test processes that run at the same time from overwriting each other's
// files. The caller removes the file.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "ruvagen_test_" + std::to_string(::getpid()) + "_" + name;
}

// Two groups at different rates, names of 2, 7 and 8 characters, a
// negative Tlim and a start with an ms field above 999.
RecordingDesc small_desc() {
    RecordingDesc s;
    s.station = "AB12";
    s.groups = {GroupDesc{100, {0, 1, 2}}, GroupDesc{250, {3, 7}}};
    // Group 1 (channels 3 and 7) has nothing in this stream, so the blocks carry group 0 alone:
    // 256 + 3 channels x 100 Hz x 3 s x 2 bytes = 2056 bytes each.
    s.stream = {0, 1, 2};
    s.rec_len = 3;
    s.file_size = 77;
    s.tlim = -5;
    s.names = {"Z1", "N123456", "ABCDEFGH"};
    s.year = 2024;
    s.month = 2;
    s.day = 29;
    s.hour = 23;
    s.minute = 59;
    s.second = 58;
    s.ms = 1500;
    s.blocks = 2;
    return s;
}

TEST(RuvagenLayout, FieldsAtTheirFileOffsets) {
    const Bytes b = ruvagen::build(small_desc());

    // Built from a character list because a plain string literal would end at the first NUL; the
    // padding up to 8 bytes is compared as well.
    const std::string station = {'A', 'B', '1', '2', 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(u8(b, 3142 + i), static_cast<uint8_t>(station[i])) << i;
    EXPECT_EQ(s8(b, 3163), 2);
    EXPECT_EQ(s16(b, 3174), -5);

    // A group entry holds its rate in two bytes, its channel count 3 bytes in and its channel list
    // from byte 4, one byte per channel. Entries are 60 bytes apart, so group 1 has its rate at
    // 3299.
    EXPECT_EQ(s16(b, 3239), 100);
    EXPECT_EQ(s8(b, 3242), 3);
    EXPECT_EQ(s8(b, 3243), 0);
    EXPECT_EQ(s8(b, 3244), 1);
    EXPECT_EQ(s8(b, 3245), 2);
    EXPECT_EQ(s16(b, 3239 + 60), 250);
    EXPECT_EQ(s8(b, 3242 + 60), 2);
    EXPECT_EQ(s8(b, 3243 + 60), 3);
    EXPECT_EQ(s8(b, 3244 + 60), 7);

    // The stream's entry: seconds per block, file_size in two bytes, the channel count, then one
    // byte per channel.
    EXPECT_EQ(s8(b, 3581), 3);
    EXPECT_EQ(s16(b, 3582), 77);
    EXPECT_EQ(s8(b, 3584), 3);
    EXPECT_EQ(s8(b, 3585), 0);
    EXPECT_EQ(s8(b, 3586), 1);
    EXPECT_EQ(s8(b, 3587), 2);

    // Names: text then NUL; an 8-character name fills the field without one;
    // channels without a name get C<c>.
    const std::vector<std::pair<int, std::string>> names = {
        {0, std::string("Z1\0", 3)},       {1, std::string("N123456\0", 8)},
        {2, "ABCDEFGH"},                   {3, std::string("C3\0", 3)},
        {15, std::string("C15\0", 4)},
    };
    // Name entries are 24 bytes apart, so C15 starts at 3714 + 360 = 4074. The lengths given above
    // count the NUL, so the terminator is compared too, except for ABCDEFGH, which has none.
    for (const auto& [c, text] : names)
        for (size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(u8(b, 3714 + 24 * c + static_cast<int64_t>(i)), static_cast<uint8_t>(text[i]))
                << "channel " << c << " byte " << i;

    // The header stores the date as seven 16-bit fields in the order day, month, year, hour,
    // minute, second, ms.
    EXPECT_EQ(s16(b, 4616), 29);
    EXPECT_EQ(s16(b, 4618), 2);
    EXPECT_EQ(s16(b, 4620), 2024);
    EXPECT_EQ(s16(b, 4622), 23);
    EXPECT_EQ(s16(b, 4624), 59);
    EXPECT_EQ(s16(b, 4626), 58);
    // The ms field is written as given; 1500 is not carried over into the seconds.
    EXPECT_EQ(s16(b, 4628), 1500);
}

TEST(RuvagenLayout, RawCountOverridesChangeOnlyTheirByte) {
    const RecordingDesc plain = small_desc();
    RecordingDesc hostile = plain;
    // 200 and 130 do not fit a signed byte and -1 is no possible count, so a reader that takes
    // these bytes as signed sees negative counts in all three places.
    hostile.n_grp_override = 200;
    hostile.groups[1].n_ch_override = -1;
    hostile.stream_n_ch_override = 130;

    const Bytes a = ruvagen::build(plain);
    const Bytes b = ruvagen::build(hostile);
    // The overrides must not change how many groups, channels or runs are really written. Equal
    // sizes also keep the loop below within both vectors.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(u8(b, 3163), 200);
    EXPECT_EQ(u8(b, 3242 + 60), 0xFF);
    EXPECT_EQ(u8(b, 3584), 130);
    for (size_t i = 0; i < a.size(); ++i)
        if (i != 3163 && i != 3242 + 60 && i != 3584) {
            ASSERT_EQ(a[i], b[i]) << "offset " << i;
        }
}

// Everything in front of the first block and in the block headers that the
// converter does not read holds non-zero filler, and later headers carry
// other dates than the first one when asked to.
TEST(RuvagenLayout, UnreadBytesAreNonZeroFiller) {
    RecordingDesc s = small_desc();
    s.blocks = 4;
    s.later = ruvagen::LaterDates::shifted;
    const Bytes b = ruvagen::build(s);

    // Offsets whose value the description decides. They may rightly be zero, so the filler check
    // leaves them out.
    std::set<int64_t> read;
    auto mark = [&read](int64_t off, int64_t n) {
        for (int64_t i = 0; i < n; ++i) read.insert(off + i);
    };
    mark(3142, 8);
    mark(3163, 1);
    mark(3174, 2);
    for (int g = 0; g < 2; ++g) {
        mark(3239 + 60 * g, 2);
        mark(3242 + 60 * g, 1);
        mark(3243 + 60 * g, static_cast<int64_t>(s.groups[static_cast<size_t>(g)].chans.size()));
    }
    mark(3581, 1);
    mark(3582, 2);
    mark(3584, 1);
    mark(3585, static_cast<int64_t>(s.stream.size()));
    for (int c = 0; c < 16; ++c) {
        const std::string name = ruvagen::channel_name(s, c);
        // A name counts with its NUL but never beyond the 8-byte field: Z1 marks 3 bytes, ABCDEFGH
        // marks 8. What follows a short name's NUL must be filler again.
        mark(3714 + 24 * c, std::min<int64_t>(8, static_cast<int64_t>(name.size()) + 1));
    }
    for (int64_t off = 0; off < kFirstBlock; ++off)
        if (!read.count(off)) {
            ASSERT_NE(u8(b, off), 0) << "offset " << off;
        }

    const int64_t bb = ruvagen::block_bytes(s);
    for (int64_t blk = 0; blk < s.blocks; ++blk) {
        const int64_t h = kFirstBlock + blk * bb;
        for (int64_t i = 0; i < 256; ++i)
            if (i < 8 || i >= 22) {
            ASSERT_NE(u8(b, h + i), 0) << "block " << blk << " header byte " << i;
        }
        // Block 0 is what the later headers are compared with. Each of their seven fields must
        // differ from it, so a reader that takes the date from the wrong block gets no field
        // right.
        if (blk == 0) continue;
        for (int64_t f = 8; f < 22; f += 2)
            EXPECT_NE(u16(b, h + f), u16(b, kFirstBlock + f)) << "block " << blk << " header field " << f;
    }
}

TEST(RuvagenLayout, FileSizeIsHeaderAreaPlusBlocksMinusCut) {
    struct Case {
        const char* what;
        std::vector<GroupDesc> groups;
        std::vector<int> stream;
        int rec_len;
        int64_t blocks, cut, block_bytes;
    };
    // A block is 256 bytes plus rate x rec_len x 2 for each channel of the selected groups.
    // Channel 9 is not in its stream, so its whole group adds nothing, channel 1 included. With no
    // blocks, block_bytes still gives the size one would have.
    const std::vector<Case> cases = {
        {"whole blocks", {{100, {0, 1}}}, {0, 1}, 2, 3, 0, 256 + 2 * 200 * 2},
        {"last block cut short", {{100, {0, 1}}}, {0, 1}, 2, 3, 100, 256 + 2 * 200 * 2},
        {"ends inside the first block", {{100, {0, 1}}}, {0, 1}, 2, 1, 1000, 256 + 2 * 200 * 2},
        {"mixed rates", {{100, {0}}, {50, {1}}}, {0, 1}, 2, 2, 0, 256 + 400 + 200},
        {"skipped group adds nothing", {{100, {0}}, {100, {1, 9}}}, {0, 1}, 1, 2, 0, 256 + 200},
        {"nothing selected", {{100, {4}}}, {0}, 2, 5, 0, 256},
        {"rec_len 0", {{100, {0}}}, {0}, 0, 5, 0, 256},
        {"no blocks", {{100, {0}}}, {0}, 2, 0, 0, 256 + 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDesc s;
        s.groups = c.groups;
        s.stream = c.stream;
        s.rec_len = c.rec_len;
        s.blocks = c.blocks;
        s.cut = c.cut;
        EXPECT_EQ(ruvagen::block_bytes(s), c.block_bytes);
        // For the block cut short this is 4608 + 3 x 1056 - 100 = 7676. The cut comes off the end
        // of the file, and a cut of 1000 leaves 56 bytes of a single block, less than its header.
        const int64_t expected = kFirstBlock + c.blocks * c.block_bytes - c.cut;
        EXPECT_EQ(ruvagen::file_bytes(s), expected);
        EXPECT_EQ(static_cast<int64_t>(ruvagen::build(s).size()), expected);
    }
}

TEST(RuvagenLayout, WriteFileGivesTheBytesOfBuild) {
    // The bench recording of 9 MiB spans several write buffers.
    RecordingDesc big = ruvagen::bench_preset(9 << 20);
    big.cut = 777;
    big.wave = Wave::ramp;
    RecordingDesc cut_in_header = small_desc();
    // Leaves 100 bytes of the last block, so the file ends within that block's 256-byte header and
    // before any of its samples.
    cut_in_header.cut = ruvagen::block_bytes(cut_in_header) - 100;
    const std::vector<std::pair<const char*, RecordingDesc>> descs = {
        {"sample", ruvagen::sample_preset()}, {"bench, ramp, cut", big}, {"cut inside a later header", cut_in_header}};
    for (const auto& [what, s] : descs) {
        SCOPED_TRACE(what);
        const std::string path = temp_path("same.ruv");
        ASSERT_EQ(ruvagen::write_file(s, path), 0);
        const Bytes from_file = read_all(path);
        const Bytes in_memory = ruvagen::build(s);
        EXPECT_EQ(static_cast<int64_t>(in_memory.size()), ruvagen::file_bytes(s));
        EXPECT_TRUE(from_file == in_memory);
        std::remove(path.c_str());
    }
}

TEST(RuvagenLayout, WriteFileReportsErrno) {
    // Cleared first so that an ENOENT left by an earlier call cannot make the check pass.
    errno = 0;
    EXPECT_EQ(ruvagen::write_file(small_desc(), temp_path("no/such/dir/x.ruv")), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(RuvagenWalk, SelectsGroupsWhoseChannelsAllOccurInTheStream) {
    struct Case {
        const char* what;
        std::vector<GroupDesc> groups;
        std::vector<int> stream;
        std::vector<std::pair<int, int>> walk;  // (group, channel)
    };
    // The repeated-entry case pins how selection counts: channel 0 meets both stream entries,
    // which makes two pairs for a group of two channels, so the group is walked although channel 1
    // is not in the stream. A strict test of each channel would drop it.
    const std::vector<Case> cases = {
        {"groups 0 and 2 of three",
         {{100, {0, 1, 2}}, {100, {3, 4}}, {100, {5}}},
         {0, 1, 2, 5},
         {{0, 0}, {0, 1}, {0, 2}, {2, 5}}},
        {"list order within a group, not channel order", {{100, {2, 0}}, {100, {1}}}, {0, 1, 2},
         {{0, 2}, {0, 0}, {1, 1}}},
        {"group without channels carries nothing", {{100, {}}, {100, {0}}}, {0}, {{1, 0}}},
        {"a repeated stream entry counts once per pair", {{100, {0, 1}}}, {0, 0}, {{0, 0}, {0, 1}}},
        {"stream order does not matter", {{100, {0, 1}}}, {1, 0}, {{0, 0}, {0, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDesc s;
        s.groups = c.groups;
        s.stream = c.stream;
        std::vector<std::pair<int, int>> got;
        for (const auto& w : ruvagen::walk_order(s)) got.emplace_back(w.group, w.chan);
        EXPECT_EQ(got, c.walk);
    }
}

// Every sample of every run lies where the walk order puts it, with the
// value of its channel's stream index.
TEST(RuvagenWalk, RunsFollowTheWalkOrderInEveryBlock) {
    for (const Wave wave : {Wave::ramp, Wave::sine}) {
        RecordingDesc s;
        s.groups = {{100, {0, 1, 2}}, {100, {3, 4}}, {100, {5}}};
        s.stream = {0, 1, 2, 5};
        s.rec_len = 1;
        s.blocks = 3;
        s.wave = wave;
        const Bytes b = ruvagen::build(s);
        // The expected walk, written out by hand: position k is the run's place in the block, the
        // value its channel number. The two part at the last run, where k is 3 and the channel is
        // 5.
        const std::vector<int> chans = {0, 1, 2, 5};
        const int64_t bb = 256 + 4 * 200;
        ASSERT_EQ(ruvagen::block_bytes(s), bb);
        for (int64_t blk = 0; blk < s.blocks; ++blk)
            for (size_t k = 0; k < chans.size(); ++k)
                for (int64_t i = 0; i < 100; ++i) {
                    // Block 1, run 3, sample 10 lies at 4608 + 1056 + 256 + 600 + 20 = 6540.
                    const int64_t off = kFirstBlock + blk * bb + 256 + static_cast<int64_t>(k) * 200 + 2 * i;
                    // The sample index runs on across blocks, so that sample is number 110 of
                    // channel 5; a wave that restarted in each block would fail here.
                    ASSERT_EQ(u16(b, off), ruvagen::sample_value(wave, chans[k], blk * 100 + i))
                        << "block " << blk << " run " << k << " sample " << i;
                }
    }
}

TEST(RuvagenSamples, RampTakesEveryValueOncePer65536Samples) {
    std::vector<int> seen(65536, 0);
    // The ramp steps by 7919, which is odd and so shares no factor with 65536: any 65536 samples
    // in a row meet each value once, wherever they start.
    for (int64_t i = 123456; i < 123456 + 65536; ++i) ++seen[ruvagen::sample_value(Wave::ramp, 3, i)];
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[65535], 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 65536);
    // 79190 + 8198 = 87388, which wraps to 21852.
    EXPECT_EQ(ruvagen::sample_value(Wave::ramp, 2, 10), (10 * 7919 + 2 * 4099) % 65536);
}

TEST(RuvagenSamples, SineDiffersBetweenChannels) {
    for (int c = 0; c < 16; ++c)
        for (int d = c + 1; d < 16; ++d) {
            bool differ = false;
            for (int64_t i = 0; i < 1000 && !differ; ++i)
                differ = ruvagen::sample_value(Wave::sine, c, i) != ruvagen::sample_value(Wave::sine, d, i);
            EXPECT_TRUE(differ) << c << " vs " << d;
        }
}

// A tone is the same sine on every channel, of its frequency at the
// channel's own rate: the peak of 5 Hz comes after 5 samples at 100 Hz and
// after 2.5 (so not on a sample) at 50 Hz.
TEST(RuvagenSamples, ToneIsASineOfItsFrequencyAndAmplitudeAtEachChannelsRate) {
    RecordingDesc s;
    s.groups = {{100, {0}}, {50, {1}}};
    s.stream = {0, 1};
    s.rec_len = 1;
    s.blocks = 2;
    s.wave = Wave::tone;
    s.tone = {5, 1000};
    const Bytes b = ruvagen::build(s);
    // One second gives channel 0 a run of 100 samples (200 bytes) and channel 1 a run of 50 (100
    // bytes).
    const int64_t bb = 256 + 200 + 100;
    ASSERT_EQ(ruvagen::block_bytes(s), bb);
    const double pi = 3.14159265358979323846;
    for (int64_t blk = 0; blk < 2; ++blk)
        for (int64_t i = 0; i < 100; ++i) {
            const int64_t n = blk * 100 + i;
            // The sine swings around 32767, the middle of the unsigned 16-bit range.
            EXPECT_EQ(u16(b, kFirstBlock + blk * bb + 256 + 2 * i), 32767 + std::lround(1000 * std::sin(2 * pi * 5 * n / 100.0)))
                << n;
            // Channel 1 has only 50 samples per block. Its run starts at 256 + 200 = 456, and its
            // index m counts at its own rate, so block 1 starts at m = 50 where channel 0 is at n
            // = 100.
            if (i < 50) {
                const int64_t m = blk * 50 + i;
                EXPECT_EQ(u16(b, kFirstBlock + blk * bb + 456 + 2 * i),
                          32767 + std::lround(1000 * std::sin(2 * pi * 5 * m / 50.0)))
                    << m;
            }
        }
    // Byte 10 of the run is sample 5, a quarter period of 5 Hz at 100 Hz, so the full amplitude is
    // added.
    EXPECT_EQ(u16(b, kFirstBlock + 256 + 10), 33767);  // the peak at 100 Hz
    // Sample 51 at 50 Hz is 5.1 periods in; whole periods drop out and leave 0.1, which gives
    // 33355.
    EXPECT_EQ(ruvagen::sample_value(s, 1, 51), 32767 + std::lround(1000 * std::sin(2 * pi * 0.1)));
}

#ifdef RUVAGEN_EXE
// Returns the tool's exit status, or -1 when it did not exit normally, so a crash cannot pass for
// the status 2 of bad arguments.
int run_tool(const std::string& args) {
    const std::string cmd = std::string(RUVAGEN_EXE) + " " + args + " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RuvagenTool, WritesWhatTheLibraryBuilds) {
    // What the long command line below has to produce, field by field.
    RecordingDesc custom;
    custom.station = "XY";
    // The second group has no channels, which the command line writes as 50: with nothing after
    // the colon.
    custom.groups = {{100, {0, 1}}, {50, {}}};
    custom.groups[0].n_ch_override = 9;
    custom.stream = {0, 1};
    custom.rec_len = 3;
    custom.file_size = 12;
    custom.tlim = -4;
    // The command line names channel 1 only. Channel 0 needs an entry to come before it, and C0 is
    // the name it would get anyway.
    custom.names = {"C0", "EE"};
    custom.year = 2025;
    custom.month = 12;
    custom.day = 31;
    custom.hour = 23;
    custom.minute = 59;
    custom.second = 59;
    custom.ms = 999;
    custom.blocks = 4;
    custom.cut = 10;
    custom.wave = Wave::ramp;
    custom.n_grp_override = 200;
    custom.stream_n_ch_override = -3;
    RecordingDesc tone = ruvagen::sample_preset();
    tone.wave = Wave::tone;
    tone.tone = {4.5, 1234.5};
    const std::vector<std::pair<std::string, RecordingDesc>> cases = {
        {"--preset sample", ruvagen::sample_preset()},
        {"--preset sample --wave sine:4.5:1234.5", tone},
        {"--station XY --group 100:0,1 --group 50: --stream 0,1 --rec-len 3 --file-size 12 --tlim -4"
         " --name 1=EE --start 2025-12-31T23:59:59+999 --blocks 4 --cut 10 --wave ramp"
         " --n-grp-raw 200 --group-nch-raw 0=9 --stream-nch-raw -3",
         custom},
    };
    for (const auto& [args, desc] : cases) {
        SCOPED_TRACE(args);
        const std::string path = temp_path("tool.ruv");
        ASSERT_EQ(run_tool(path + " " + args), 0);
        EXPECT_TRUE(read_all(path) == ruvagen::build(desc));
        std::remove(path.c_str());
    }
}

TEST(RuvagenTool, SizeMibPicksTheBlockCount) {
    const std::string path = temp_path("size.ruv");
    ASSERT_EQ(run_tool(path + " --preset bench --size-mib 3"), 0);
    const Bytes b = read_all(path);
    const RecordingDesc s = ruvagen::bench_preset(3 << 20);
    EXPECT_EQ(static_cast<int64_t>(b.size()), ruvagen::file_bytes(s));
    // The tool can only write whole blocks here, so the size may miss 3 MiB by up to one block
    // either way. The cast to a signed type comes before the subtraction because the difference
    // can be negative.
    EXPECT_LE(std::llabs(static_cast<long long>(b.size()) - (3 << 20)), ruvagen::block_bytes(s));
    std::remove(path.c_str());
}

TEST(RuvagenTool, BadArgumentsExitWithStatus2) {
    const std::string out = temp_path("bad.ruv");
    // Among these are a missing output path, malformed lists and dates, a channel beyond 15, an
    // amplitude too large for 16-bit samples, and --blocks together with --size-mib, which both
    // set the block count.
    const std::vector<std::string> bad = {
        "",
        out + " --wave square",
        out + " --wave sine:5",
        out + " --wave sine:0:100",
        out + " --wave sine:5:40000",
        out + " --wave ramp:5:10",
        out + " --group 100",
        out + " --group 100:1,x",
        out + " --stream 1,,2",
        out + " --start 2025-12-31T23:59",
        out + " --name 16=X",
        out + " --blocks 3 --size-mib 2",
        out + " --preset none",
        out + " --group-nch-raw 1=2",
        out + " --blocks",
        out + " --frobnicate 1",
        out + " " + out + "2",
    };
    for (const auto& args : bad) EXPECT_EQ(run_tool(args), 2) << args;
    // Arguments have to be checked before the output is opened: no refused run may leave a file
    // behind.
    EXPECT_EQ(::access(out.c_str(), F_OK), -1);
}
#endif

}  // namespace
