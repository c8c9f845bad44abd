#include "recording/walk.h"

#include "epoch/epoch.h"

int list_count(int8_t n) { return n < 0 ? 0 : n > 16 ? 16 : n; }

std::string field_text(const char* p, size_t n) {
    size_t len = 0;
    while (len < n && p[len] != '\0') ++len;
    return std::string(p, len);
}

void select_groups(const CmnPrm& ds, Selection& sel) {
    const Stream& st = rec_stream(ds);
    int ngroups = ds.N_grp > 6 ? 6 : ds.N_grp;
    sel.ngrp = 0;
    for (int g = 0; g < ngroups; ++g) {
        const Group& gr = ds.grp[g];
        if (gr.N_ch < 0) continue;  // no entries: never matches
        int matches = 0;
        for (int j = 0; j < list_count(st.N_ch); ++j)
            for (int k = 0; k < list_count(gr.N_ch); ++k)
                if (st.chan[j] == gr.chan[k]) ++matches;
        if (matches == gr.N_ch) sel.grps[sel.ngrp++] = g;
    }
}

void make_plan(const CmnPrm& ds, WalkPlan& plan) {
    const Stream& st = rec_stream(ds);
    select_groups(ds, plan.sel);
    plan.ch.clear();
    plan.data_len = 0;
    int64_t last_run = 0;
    for (int i = 0; i < plan.sel.ngrp; ++i) {
        int g = plan.sel.grps[i];
        const Group& gr = ds.grp[g];
        int64_t run = static_cast<int64_t>(st.iRec_len) * gr.Freq * 2;
        for (int k = 0; k < list_count(gr.N_ch); ++k) {
            WalkChannel c;
            c.group = g;
            c.chan = gr.chan[k];
            c.pos = static_cast<int>(plan.ch.size());
            c.run_len = run;
            c.run_off = plan.data_len;
            plan.ch.push_back(c);
            plan.data_len += run;
            last_run = run;
        }
    }
    plan.step = kHeadSize + last_run * list_count(st.N_ch);
}

bool walk_next(const WalkPlan& plan, WalkPos& pos, int64_t fsize) {
    pos.cursize += plan.step;
    pos.ofsdat += plan.data_len + kHeadSize;
    ++pos.block;
    // A walk that would not advance ends after its block. So does a walk
    // whose reading position has left the file: where the blocks are as long
    // as the block-end position says, the reading position is the next
    // header's end and this is the same test; where the runs are longer, it
    // keeps a small file from standing for blocks that lie wholly past its end.
    return plan.step > 0 && pos.cursize < fsize && pos.ofsdat - kHeadSize < fsize;
}

float start_seconds(const Head_rec& hd) {
    float mlsec = static_cast<float>(hd.i_ms);
    return static_cast<float>(hd.i_s) + mlsec;
}

double start_time(const Head_rec& hd) {
    return etoh(hd.i_y, hd.i_mo, hd.i_d, hd.i_h, hd.i_mi, start_seconds(hd));
}

int read_recording_head(const InFile& in, int64_t fsize, CmnPrm& ds, Head_rec& hd) {
    uint8_t buf[kConfigSize];
    int64_t r = in_read_at(in, kConfigOffset, buf, sizeof buf, fsize);
    if (r < 0) return static_cast<int>(r);
    decode_cmnprm(buf, ds);
    r = in_read_at(in, kFirstBlock, buf, kHeadSize, fsize);
    if (r < 0) return static_cast<int>(r);
    decode_head_rec(buf, hd);
    return 0;
}
