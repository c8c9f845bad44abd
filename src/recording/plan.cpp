#include "recording/plan.h"

#include <algorithm>

#include "recording/check.h"
#include "recording/results.h"

int make_recording_plan(const InFile& rfile, RecordingPlan& p, std::string& why) {
    p = RecordingPlan{};
    p.fsize = in_size(rfile);
    if (p.fsize < 0) return static_cast<int>(p.fsize);
    if (p.fsize >= kMinFileSize) {
        int r = read_recording_head(rfile, p.fsize, p.ds, p.hd);
        if (r != 0) return r;
    }
    make_plan(p.ds, p.walk);
    if (check_recording(p.ds, p.hd, p.walk, p.fsize, why) != 0) return kRefused;

    const Stream& st = rec_stream(p.ds);
    p.tlim = st.iFile_size != 0 ? st.iFile_size : p.ds.sysprm.Tlim;
    p.tlim_from = st.iFile_size != 0 ? "str[1].iFile_size" : "sysprm.Tlim";
    p.startime = start_time(p.hd);

    // The one walk over the blocks. The header pass ends it at the end of the
    // recording, or on the time limit when the time minus the end of the
    // blocks walked equals it; the data pass only at the end of the recording.
    WalkPos pos;
    bool header_done = false;
    for (;;) {
        int64_t lacking = pos.ofsdat + p.walk.data_len - std::max(pos.ofsdat, p.fsize);
        if (lacking > 0) {
            if (p.short_block < 0) p.short_block = pos.block;
            p.short_bytes += lacking;
        }
        double end = p.startime + static_cast<double>(static_cast<int64_t>(st.iRec_len) * (pos.block + 1));
        if (!header_done) p.blocks = pos.block + 1;
        bool more = walk_next(p.walk, pos, p.fsize);
        if (!header_done && (!more || p.startime - end == static_cast<double>(p.tlim))) header_done = true;
        if (!more) break;
    }
    p.data_blocks = pos.block;
    return 0;
}

int64_t block_data_offset(const RecordingPlan& plan, int64_t b) {
    return kMinFileSize + b * (plan.walk.data_len + kHeadSize);
}

int64_t held_samples(const RecordingPlan& plan, const WalkChannel& c) {
    const int64_t per_block = c.run_len / 2;
    if (plan.short_block < 0 || plan.short_block >= plan.blocks) return plan.blocks * per_block;
    int64_t held = plan.short_block * per_block;
    for (int64_t b = plan.short_block; b < plan.blocks; ++b) {
        const int64_t words = (plan.fsize - (block_data_offset(plan, b) + c.run_off)) / 2;
        held += std::clamp<int64_t>(words, 0, per_block);
    }
    return held;
}
