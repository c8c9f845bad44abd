// Group selection, start time and the block walk that both passes share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "recording/layout.h"

// Number of list entries a stored count stands for: negative counts stand for
// none, and no count reaches past the 16 entries a list has (counts above 16
// are refused by check_recording before any output).
int list_count(int8_t n);

// Text of a char[n] field: up to its NUL, or all n bytes when it has none.
std::string field_text(const char* p, size_t n);

// The recording stream is always the second stream entry.
inline const Stream& rec_stream(const CmnPrm& ds) { return ds.str[1]; }

// Selected groups: ascending group indices of the groups whose channel-list
// entries, matched pair by pair against the stream's list, give as many
// matches as the group has channels.
struct Selection {
    int grps[8];
    int ngrp;
};
void select_groups(const CmnPrm& ds, Selection& sel);

// One channel of the walk.
struct WalkChannel {
    int group;        // index of its group
    int chan;         // channel number (entry of the group's list)
    int pos;          // channel position: running number in walk order
    int64_t run_len;  // bytes of its run in every block
    int64_t run_off;  // offset of its run from the block's first run
};

// The walk of one recording, fixed before the first block.
struct WalkPlan {
    Selection sel;
    std::vector<WalkChannel> ch;  // walk order
    int64_t data_len = 0;         // bytes of all runs of a block
    int64_t step = 0;             // block-end advance: 256 + last run length x stream N_ch
};
void make_plan(const CmnPrm& ds, WalkPlan& plan);

// Position of the walk at the start of a block.
struct WalkPos {
    int64_t block = 0;           // block counter
    int64_t ofsdat = kMinFileSize;  // reading position of the block's first run
    int64_t cursize = kFirstBlock;  // block-end position (the block's header)
};

// Moves past the block just walked. Returns false when the walk ends: the
// next header would begin at or beyond the end of the file.
bool walk_next(const WalkPlan& plan, WalkPos& pos, int64_t fsize);

// Seconds of the start time: i_s plus i_ms (unscaled), in single precision.
float start_seconds(const Head_rec& hd);

// Start of the recording in epoch seconds, from the first block header.
double start_time(const Head_rec& hd);

// Reads the configuration block and the first block header. Bytes the file
// lacks read as zero. Returns 0, or -errno.
int read_recording_head(const InFile& in, int64_t fsize, CmnPrm& ds, Head_rec& hd);
