// Group selection, walk order, block walk and start time, on configuration
// blocks decoded from synthetic recordings.
#include "recording/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "recording/layout.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"
#include "wfdisc/header_pass.h"

namespace {

using ruvagen::RecordingDesc;
using ruvagen::GroupDesc;

// Checks how a walk plan is made from a recording's configuration and how blocks and start times
// follow from it. Most tests describe a recording with ruvagen, build its bytes and pass them
// through decode, so the functions under test work on decoded records instead of hand-filled ones.
// BlocksCounted instead writes the bytes to a file and lets make_recording_plan read them. The
// expectations sit in tables, and the text or numbers of a row are printed when it fails.
struct Decoded {
    CmnPrm ds;
    Head_rec hd;
};

// The records as the converter decodes them from the recording's bytes.
Decoded decode(const RecordingDesc& desc) {
    const std::vector<uint8_t> bytes = ruvagen::build(desc);
    Decoded d;
    // The configuration lies at byte 3072 and the head of the first block at 4608, the offset from
    // which WalkPos also starts in BlocksWalkedForAFileLength.
    decode_cmnprm(bytes.data() + 3072, d.ds);
    decode_head_rec(bytes.data() + 4608, d.hd);
    return d;
}

// A group is written as rate and channel list, so {50, {0, 1}} holds channels 0 and 1 at 50 Hz.
// Fields not set here keep their defaults, which the block tests rely on for their 2 s per block.
RecordingDesc with_groups(std::vector<GroupDesc> groups, std::vector<int> stream) {
    RecordingDesc s;
    s.groups = std::move(groups);
    s.stream = std::move(stream);
    return s;
}

// The walk goes through the selected groups in order and through each group's own channel list. In
// the first case channels 3 and 4 are not in the stream, so group 1 drops out; group 2 keeps its
// number, and its channel 5 takes walk position 3.
TEST(SelectGroups, SelectionAndWalkOrder) {
    struct Case {
        const char* what;
        RecordingDesc desc;
        std::vector<int> grps;
        std::vector<std::pair<int, int>> walk;  // (group, channel) in walk order
    };
    RecordingDesc negative = with_groups({{100, {0}}, {100, {0}}}, {0});
    // The list still names channel 0, which the stream has, so nothing but the overridden count
    // can keep group 0 out.
    negative.groups[0].n_ch_override = -1;
    RecordingDesc limited = with_groups({{100, {0}}, {100, {1}}}, {0, 1});
    // Both groups lie wholly in the stream; group 1 would be selected if it were examined.
    limited.n_grp_override = 1;
    const Case cases[] = {
        {"only whole groups of the stream",
         with_groups({{100, {0, 1, 2}}, {100, {3, 4}}, {100, {5}}}, {0, 1, 2, 5}),
         {0, 2},
         {{0, 0}, {0, 1}, {0, 2}, {2, 5}}},
        {"repeated stream entries count once per pair",
         with_groups({{100, {0, 1}}}, {0, 0}),
         {0},
         {{0, 0}, {0, 1}}},
        {"a group without channels is selected and adds none",
         with_groups({{100, {}}, {100, {0}}}, {0}),
         {0, 1},
         {{1, 0}}},
        {"a negative N_ch is never selected", negative, {1}, {{1, 0}}},
        {"a group partly in the stream is skipped whole",
         with_groups({{100, {0, 9}}, {100, {1}}}, {0, 1}),
         {1},
         {{1, 1}}},
        {"channels follow the group's list, not the stream's",
         with_groups({{100, {2, 0}}, {100, {1}}}, {1, 0, 2}),
         {0, 1},
         {{0, 2}, {0, 0}, {1, 1}}},
        {"only N_grp groups are examined", limited, {0}, {{0, 0}}},
    };
    for (const Case& c : cases) {
        const Decoded d = decode(c.desc);
        WalkPlan plan;
        make_plan(d.ds, plan);
        EXPECT_EQ(std::vector<int>(plan.sel.grps, plan.sel.grps + plan.sel.ngrp), c.grps) << c.what;
        std::vector<std::pair<int, int>> walk;
        for (size_t i = 0; i < plan.ch.size(); ++i) {
            walk.emplace_back(plan.ch[i].group, plan.ch[i].chan);
            // Positions run on across groups and do not restart at the first channel of a group.
            EXPECT_EQ(plan.ch[i].pos, static_cast<int>(i)) << c.what;
        }
        EXPECT_EQ(walk, c.walk) << c.what;
    }
}

// A run takes rate x rec_len x 2 bytes and starts where the one before it ends. With two rates
// that is 100 x 3 x 2 = 600 and twice 50 x 3 x 2 = 300, at offsets 0, 600 and 900, 1200 bytes in
// total. The step is not 256 + data_len: here it is 1156, not 1456.
TEST(MakePlan, RunLengthsOffsetsAndBlockStep) {
    struct Case {
        const char* what;
        RecordingDesc desc;
        std::vector<int64_t> run_len, run_off;
        int64_t data_len, step;
    };
    RecordingDesc rates = with_groups({{100, {0}}, {50, {1, 2}}}, {0, 1, 2});
    rates.rec_len = 3;
    // Group 1 is selected although it is empty. If its 50 Hz counted, the step would be 256 + 300
    // instead of 256 + 600.
    RecordingDesc empty_last = with_groups({{100, {0}}, {50, {}}}, {0});
    empty_last.rec_len = 3;
    RecordingDesc outside = with_groups({{100, {0}}}, {0, 7});
    outside.rec_len = 3;
    // A run longer than 32767 bytes does not wrap: 127 s x 250 Hz x 2.
    RecordingDesc long_run = with_groups({{250, {0}}}, {0});
    long_run.rec_len = 127;
    const Case cases[] = {
        // Step: 256 + the last run (300) x the stream's 3 channels.
        {"two rates", rates, {600, 300, 300}, {0, 600, 900}, 1200, 256 + 300 * 3},
        // The last run is that of the last selected group that has channels.
        {"empty last group", empty_last, {600}, {0}, 600, 256 + 600},
        // A stream channel outside the groups still counts in the step.
        {"stream channel outside", outside, {600}, {0}, 600, 256 + 600 * 2},
        {"long run", long_run, {63500}, {0}, 63500, 256 + 63500},
    };
    for (const Case& c : cases) {
        WalkPlan plan;
        make_plan(decode(c.desc).ds, plan);
        std::vector<int64_t> len, off;
        for (const WalkChannel& w : plan.ch) {
            len.push_back(w.run_len);
            off.push_back(w.run_off);
        }
        EXPECT_EQ(len, c.run_len) << c.what;
        EXPECT_EQ(off, c.run_off) << c.what;
        EXPECT_EQ(plan.data_len, c.data_len) << c.what;
        EXPECT_EQ(plan.step, c.step) << c.what;
    }
}

TEST(WalkNext, BlocksWalkedForAFileLength) {
    // Two channels at 50 Hz, 2 s per block: 256 + 2 x 200 = 656 bytes a block.
    RecordingDesc desc = with_groups({{50, {0, 1}}}, {0, 1});
    WalkPlan plan;
    make_plan(decode(desc).ds, plan);
    // The expected sizes and positions below are written with the literal 656, so they mean
    // nothing if the step differs.
    ASSERT_EQ(plan.step, 656);

    // The walk goes on while the next block's start lies before the end of the file. At 4608 + 656
    // bytes the next start equals the size and 1 block is walked; one byte more gives 2.
    const std::pair<int64_t, int64_t> cases[] = {
        {4608 + 656, 1},
        {4608 + 2 * 656, 2},
        {4608 + 5 * 656, 5},
        {4608 + 5 * 656 + 1, 6},
        {4608 + 5 * 656 - 1, 5},
        {4608 + 656 + 1, 2},
        {4608 + 100, 1},
        {4864, 1},
        {0, 1},
    };
    for (const auto& [fsize, blocks] : cases) {
        WalkPos pos;
        // The first block is counted before walk_next is asked, so even a file of 0 bytes gives 1.
        int64_t walked = 1;
        for (;;) {
            // The positions at the start of every block.
            EXPECT_EQ(pos.block, walked - 1);
            EXPECT_EQ(pos.cursize, 4608 + pos.block * 656);
            EXPECT_EQ(pos.ofsdat, 4864 + pos.block * 656);
            if (!walk_next(plan, pos, fsize)) break;
            ++walked;
        }
        EXPECT_EQ(walked, blocks) << "file of " << fsize << " bytes";
    }
}

// The plan counts blocks on real files: the header pass's up to the end of
// the recording or its time limit, whichever comes first; the data pass's up
// to the end of the recording. A block the file lacks bytes of is named.
TEST(RecordingPlan, BlocksCounted) {
    struct Case {
        const char* what;
        int64_t blocks, cut;
        int file_size, tlim;
        int64_t expected, data_blocks, short_block, short_bytes;
    };
    // A block holds 2 x 200 = 400 data bytes, and short_bytes counts missing data without the 256
    // bytes of head: a cut of 655 gives 400. Limits of 0 do not end the pass. At 2 s per block, -4
    // stops the header pass after 2 blocks and -6 after 3, while data_blocks stays 5.
    const Case cases[] = {
        {"whole blocks", 3, 0, 0, 0, 3, 3, -1, 0},
        {"last block one byte short", 3, 1, 0, 0, 3, 3, 2, 1},
        {"one byte into the last block", 3, 655, 0, 0, 3, 3, 2, 400},
        {"last block missing", 3, 656, 0, 0, 2, 2, -1, 0},
        {"file ends inside the first block", 1, 300, 0, 0, 1, 1, 0, 300},
        {"negative Tlim reached after 2 blocks", 5, 0, 0, -4, 2, 5, -1, 0},
        {"iFile_size wins over Tlim", 5, 0, -6, -4, 3, 5, -1, 0},
        {"a limit that is never reached", 5, 0, 0, 4, 5, 5, -1, 0},
    };
    e2e::TempDir tmp;
    for (const Case& c : cases) {
        RecordingDesc desc = with_groups({{50, {0, 1}}}, {0, 1});
        desc.blocks = c.blocks;
        desc.cut = c.cut;
        desc.file_size = c.file_size;
        desc.tlim = c.tlim;
        const std::string path = tmp / "rec.rvd";
        e2e::write_file(path, ruvagen::build(desc));
        InFile in;
        ASSERT_EQ(in_open(path, in), 0);
        RecordingPlan plan;
        std::string why;
        EXPECT_EQ(make_recording_plan(in, plan, why), 0) << c.what << ": " << why;
        EXPECT_EQ(plan.blocks, c.expected) << c.what;
        EXPECT_EQ(plan.data_blocks, c.data_blocks) << c.what;
        EXPECT_EQ(plan.short_block, c.short_block) << c.what;
        EXPECT_EQ(plan.short_bytes, c.short_bytes) << c.what;
        // The next case writes rec.rvd anew, so this handle must be closed first.
        in_close(in);
    }
}

// The ms field is added as whole seconds: 10 and 500 give 510, not 10.5, and a negative value is
// subtracted, 10 and -5 giving 5. The epoch time moves by the same amount.
TEST(StartTime, MillisecondFieldEntersUnscaled) {
    struct Case {
        int second, ms;
        float seconds;
        double epoch;  // 2000-03-01 00:00:00 is 951868800
    };
    const Case cases[] = {
        {10, 500, 510.0f, 951868800.0 + 510},
        {10, 0, 10.0f, 951868800.0 + 10},
        {0, 1500, 1500.0f, 951868800.0 + 1500},
        {10, -5, 5.0f, 951868800.0 + 5},
    };
    for (const Case& c : cases) {
        RecordingDesc desc = with_groups({{50, {0}}}, {0});
        desc.second = c.second;
        desc.ms = c.ms;
        const Decoded d = decode(desc);
        EXPECT_EQ(start_seconds(d.hd), c.seconds) << c.second << " + " << c.ms;
        EXPECT_EQ(start_time(d.hd), c.epoch) << c.second << " + " << c.ms;
    }
}

}  // namespace
