#include "samples/data_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/console.h"
#include "platform/paths.h"
#include "recording/results.h"
#include "recording/walk.h"
#include "samples/convert.h"
#include "wfdisc/header_pass.h"

namespace {

constexpr size_t kWindowBytes = 1 << 20;  // input read at a time
constexpr size_t kOutBytes = 256 << 10;   // output gathered per channel before a write

// A window of the input: runs are read from it, and it is refilled from the
// requested offset when a run lies outside.
struct Window {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kWindowBytes);
    int64_t start = 0;
    int64_t len = 0;

    // Pointer to `n` bytes at `off` (n <= kWindowBytes), or nullptr with *err set.
    const uint8_t* get(const InFile& in, int64_t off, size_t n, int64_t fsize, int* err) {
        if (off < start || off + static_cast<int64_t>(n) > start + len) {
            int64_t r = in_read_at(in, off, buf.data(), buf.size(), fsize);
            if (r < 0) {
                *err = static_cast<int>(-r);
                return nullptr;
            }
            start = off;
            len = static_cast<int64_t>(buf.size());
        }
        return buf.data() + (off - start);
    }
};

// Converted samples of one channel waiting to be written.
struct Pending {
    int file = -1;  // index in the output set
    std::vector<uint8_t> buf = std::vector<uint8_t>(kOutBytes);
    size_t used = 0;
};

// Writes the buffered samples, then starts sending them to the disk: the
// disk works while the walk goes on, and the sync at the end of the run finds
// little left to do.
int flush(OutSet& out, Pending& p) {
    int r = p.used ? out_write(out, p.file, p.buf.data(), p.used) : 0;
    if (r == 0 && p.used)
        (void)::sync_file_range(out.files[static_cast<size_t>(p.file)].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    p.used = 0;
    return r;
}

}  // namespace

int work_dat(const InFile& rfile, const CmnPrm* ds, const std::string& fname, const std::string& newtype,
             OutSet& out) {
    int64_t fsize = in_size(rfile);
    if (fsize < 0) {
        con_sys_error("read", rfile.name, static_cast<int>(-fsize));
        return kIoError;
    }
    std::string infile = file_part(fname);
    WalkPlan plan;
    make_plan(*ds, plan);
    // Names other than the four types convert as 8-byte doubles.
    int width = sample_width(newtype) ? sample_width(newtype) : 8;

    std::vector<Pending> pending(plan.ch.size());
    std::vector<std::string> paths(plan.ch.size());
    for (const WalkChannel& c : plan.ch) {
        std::string name = sample_file_name(fname, channel_name(*ds, c.chan));
        con_print("Open data-file: %s ... ", infile.c_str());
        std::string& path = paths[static_cast<size_t>(c.pos)];
        int idx = to_native(name, path) ? out_open(out, path, false) : -ENOENT;
        if (idx < 0) {
            con_print("ERROR\n");
            con_sys_error("open", path.empty() ? name : path, -idx);
            return kDataOpenError;
        }
        pending[static_cast<size_t>(c.pos)].file = idx;
        con_print("Ok\n");
        con_print("Create data-file: %s.\n", infile.c_str());
    }

    // Pieces of a run converted at a time: they fit the window and a channel's
    // output buffer, and hold whole words.
    const int64_t piece_max = static_cast<int64_t>(std::min(kWindowBytes, kOutBytes * 2 / static_cast<size_t>(width)));
    Window window;
    int64_t short_block = -1, short_bytes = 0;
    WalkPos pos;
    do {
        if (stop_requested()) return kStopped;
        for (const WalkChannel& c : plan.ch) {
            Pending& p = pending[static_cast<size_t>(c.pos)];
            int64_t off = pos.ofsdat + c.run_off;
            for (int64_t left = c.run_len; left > 0;) {
                int64_t n = std::min(left, piece_max);
                int err = 0;
                const uint8_t* src = window.get(rfile, off, static_cast<size_t>(n), fsize, &err);
                if (!src) {
                    con_sys_error("read", rfile.name, err);
                    return kIoError;
                }
                int64_t lacking = off + n - std::max(off, fsize);
                if (lacking > 0) {
                    if (short_block < 0) short_block = pos.block;
                    short_bytes += lacking;
                }
                size_t bytes = static_cast<size_t>(n / 2) * static_cast<size_t>(width);
                if (p.used + bytes > p.buf.size()) {
                    int r = flush(out, p);
                    if (r != 0) {
                        con_sys_error("write", paths[static_cast<size_t>(c.pos)], -r);
                        return kIoError;
                    }
                }
                convert(src, p.buf.data() + p.used, newtype.c_str(), n / 2);
                p.used += bytes;
                off += n;
                left -= n;
            }
        }
    } while (walk_next(plan, pos, fsize));

    for (const WalkChannel& c : plan.ch) {
        int r = flush(out, pending[static_cast<size_t>(c.pos)]);
        if (r != 0) {
            con_sys_error("write", paths[static_cast<size_t>(c.pos)], -r);
            return kIoError;
        }
    }
    if (short_block >= 0)
        con_print("Warning: block %lld of %lld is short by %lld bytes: they are converted as zero words\n",
                  static_cast<long long>(short_block + 1), static_cast<long long>(pos.block),
                  static_cast<long long>(short_bytes));
    return stop_requested() ? kStopped : 0;
}
