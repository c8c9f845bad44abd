/*
 * Describes a recording as keldro would convert it when given no other argument.
 * read_recording_info opens the input, makes and checks the plan, closes the file, and then fills
 * RecordingInfo from the plan: groups, channels, output names, times and block counts. Warnings
 * come last because they are worked out from those fields. A refusal is explained in why, a failed
 * open or read in ioerr.
 */
#include "info/recording_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "driver/names.h"
#include "epoch/epoch.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "recording/results.h"
#include "recording/walk.h"
#include "wfdisc/header_pass.h"

namespace {

ChannelRef channel_ref(const CmnPrm& ds, int chan) {
    return {chan, channel_name(ds, chan)};
}

// Groups 0 .. N_grp-1 as the selection examines them.
void describe_groups(const CmnPrm& ds, const Selection& sel, RecordingInfo& info) {
    const Stream& st = rec_stream(ds);
    // At most six groups are examined however large N_grp is, and a zero or negative count gives
    // none.
    for (int g = 0; g < ds.N_grp && g < 6; ++g) {
        const Group& gr = ds.grp[g];
        GroupInfo gi;
        gi.index = g;
        gi.freq = gr.Freq;
        gi.n_ch = gr.N_ch;
        gi.selected = std::find(sel.grps, sel.grps + sel.ngrp, g) != sel.grps + sel.ngrp;
        for (int k = 0; k < list_count(gr.N_ch); ++k) {
            gi.chans.push_back(channel_ref(ds, gr.chan[k]));
            // Channels the group lists but the stream does not are noted by number. The loops and
            // this end pointer go through list_count, while gi.n_ch keeps the count as stored.
            const int8_t* end = st.chan + list_count(st.N_ch);
            if (std::find(st.chan, end, gr.chan[k]) == end) gi.not_in_stream.push_back(gr.chan[k]);
        }
        info.groups.push_back(gi);
    }
}

// The unsettled cases: layouts the walk was not made for, and files that do
// not end on a block boundary.
void add_warnings(const CmnPrm& ds, RecordingInfo& info) {
    const WalkPlan& plan = info.plan.walk;

    // The header pass's own warning, in its words.
    std::string unconverted = unconverted_warning(info.plan);
    if (!unconverted.empty()) info.warnings.push_back(unconverted);

    std::string rates;
    int first_rate = 0;
    bool differ = false;
    for (int i = 0; i < plan.sel.ngrp; ++i) {
        const Group& gr = ds.grp[plan.sel.grps[i]];
        if (list_count(gr.N_ch) == 0) continue;
        // An empty rates string also means that no group has been counted yet, so the first group
        // with channels sets the rate the others are compared with. Groups without channels were
        // skipped above and cannot cause the warning. Rates of 100 and 50 in groups 0 and 2 are
        // listed as "grp[0] 100 Hz, grp[2] 50 Hz".
        if (rates.empty()) first_rate = gr.Freq;
        differ = differ || gr.Freq != first_rate;
        rates += (rates.empty() ? "" : ", ") + std::string("grp[") +
                 std::to_string(plan.sel.grps[i]) + "] " + std::to_string(gr.Freq) + " Hz";
    }
    if (differ) info.warnings.push_back("selected groups have different rates (" + rates + ")");

    if (plan.step != kHeadSize + plan.data_len)
        info.warnings.push_back(
            "the block end advances by " + std::to_string(plan.step) +
            " bytes, but a block's header and runs take " +
            std::to_string(kHeadSize + plan.data_len) +
            ": the blocks' layout is not settled, and the sample files may not hold "
            "the samples the wfdisc lines describe");

    if (info.extra_bytes != 0)
        info.warnings.push_back("file size " + std::to_string(info.plan.fsize) + " bytes is not " +
                                std::to_string(kFirstBlock) + " + a whole number of " +
                                std::to_string(plan.step) + "-byte blocks (" +
                                std::to_string(info.whole_blocks) + " blocks and " +
                                std::to_string(info.extra_bytes) + " bytes)");

    // short_block counts from 0 and is negative when no block is short; the message counts from 1,
    // so index 9 of 10 blocks reads "block 10 of 10".
    if (info.short_block >= 0)
        info.warnings.push_back("block " + std::to_string(info.short_block + 1) + " of " +
                                std::to_string(info.data_blocks) + " is short by " +
                                std::to_string(info.short_bytes) +
                                " bytes: they are converted as zero words");

    if (info.tlim_ends_walk)
        info.warnings.push_back(
            "the time limit ends the wfdisc lines after " + std::to_string(info.plan.blocks) +
            " blocks, but the sample files get all " + std::to_string(info.data_blocks) +
            ": they hold more samples than nsamp");
}

}  // namespace

Calendar calendar_of(double epoch) {
    Calendar c;
    // The date fields are set only when ok is true. For a year outside 16 bits htoe has already
    // written the time of day before it fails, so callers must test ok before using any field.
    c.ok = htoe(epoch, &c.year, &c.month, &c.day, &c.hour, &c.minute, &c.second) == 1;
    return c;
}

int read_recording_info(const std::string& typed, RecordingInfo& info, std::string& why,
                      InfoError& ioerr) {
    // Clears whatever an earlier call left, since the lists below are only appended to.
    info = RecordingInfo{};
    info.input = typed;
    // keldro with the recording as its only argument: the output base name
    // is the input path, and the input is opened through the same mapping.
    const std::string base = argument_form(typed);
    std::string native;
    InFile rfile;
    rfile.name = typed;
    // From here r is 0, a negative errno value or a special code. An unmappable path counts as a
    // missing file, and kNotRegular becomes EINVAL, so ioerr carries a positive errno value.
    int r = to_native(base, native) ? in_open(native, rfile) : -ENOENT;
    if (r != 0) {
        ioerr = {"open", r == kNotRegular ? EINVAL : -r};
        return kCannotRead;
    }

    RecordingPlan& f = info.plan;
    r = make_recording_plan(rfile, f, why);
    if (r == 0) r = check_header(f, base, why);
    struct stat input;
    // The file's identity is taken while the descriptor is still open, for the comparison with the
    // output files at the end. Closing before r is examined means that the refused and failed
    // returns leave nothing open.
    bool have_input = fstat(rfile.fd, &input) == 0;
    in_close(rfile);
    if (r == kRefused) return kRefused;
    if (r != 0) {
        ioerr = {"read", -r};
        return kCannotRead;
    }

    info.ds = f.ds;
    const CmnPrm& ds = info.ds;
    const Stream& st = rec_stream(ds);
    info.station = field_text(ds.SysName, sizeof ds.SysName);
    info.start = calendar_of(f.startime);
    // The day number comes straight from the header's date fields, not from startime: 1 March 2024
    // gives 2024061, as 59 days precede March and the leap day adds one.
    info.jdate = jdate(f.hd.i_y, f.hd.i_mo, f.hd.i_d);
    info.rec_len = st.iRec_len;
    describe_groups(ds, f.walk.sel, info);
    for (int j = 0; j < list_count(st.N_ch); ++j)
        info.stream.push_back(channel_ref(ds, st.chan[j]));

    for (const WalkChannel& c : f.walk.ch) {
        wfdisc w;
        // The record is filled as for i4, the default type of a ConvertRequest; just the rate,
        // sample count, end time and file name are taken from it.
        fill_record(f, c, base, "i4", w);
        ConvertedChannel cc;
        cc.pos = c.pos;
        cc.group = c.group;
        cc.chan = channel_ref(ds, c.chan);
        cc.smprate = w.smprate;
        cc.nsamp = w.nsamp;
        cc.endtime = w.endtime;
        cc.dfile = w.dfile;
        cc.sample_file = native_or_self(with_extension(base, cc.chan.name));
        info.channels.push_back(cc);
    }
    info.wfdisc_file = native_or_self(with_extension(base, "wfdisk"));

    info.data_blocks = f.data_blocks;
    info.short_block = f.short_block;
    info.short_bytes = f.short_bytes;
    // f.blocks counts the blocks the wfdisc lines cover and data_blocks those that go into the
    // sample files, so a smaller f.blocks means the time limit cut the lines short.
    info.tlim_ends_walk = f.blocks < info.data_blocks;

    // The product is formed in 64 bits so that a long recording cannot overflow it. It uses
    // f.blocks, so the end time agrees with the wfdisc lines: 1440 blocks of 60 seconds give
    // 86400.
    info.duration = static_cast<double>(static_cast<int64_t>(st.iRec_len) * f.blocks);
    info.end = f.startime + info.duration;
    info.end_cal = calendar_of(info.end);
    // Only the bytes after kFirstBlock are divided into blocks: with a step of 1000, 3500 such
    // bytes give 3 whole blocks and 500 extra bytes.
    info.whole_blocks = (f.fsize - kFirstBlock) / f.walk.step;
    info.extra_bytes = (f.fsize - kFirstBlock) % f.walk.step;
    add_warnings(ds, info);

    // keldro refuses to write an output file that is the recording itself.
    std::vector<std::string> outputs = {info.wfdisc_file};
    for (const ConvertedChannel& c : info.channels) outputs.push_back(c.sample_file);
    for (const std::string& out : outputs) {
        struct stat other;
        // Equal device and inode numbers mean the same file, even when it is reached through a
        // link or a different spelling. An output that does not exist yet fails stat and cannot
        // match.
        if (have_input && ::stat(out.c_str(), &other) == 0 && other.st_dev == input.st_dev &&
            other.st_ino == input.st_ino)
            info.warnings.push_back(
                "without an output directory keldro would write " + out +
                ", which is the recording itself, and refuses: give an output directory");
    }
    return 0;
}
