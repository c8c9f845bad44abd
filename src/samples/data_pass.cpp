#include "samples/data_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/paths.h"
#include "recording/results.h"
#include "recording/walk.h"
#include "samples/convert.h"
#include "wfdisc/header_pass.h"

// The pass is a pipeline: the main thread walks the recording and maps it a
// window at a time, while a few lanes (threads) convert the runs of the
// window mapped before and write them out, each lane serving its own share
// of the channels. Two windows take turns, so mapping, converting and writing
// overlap, the samples are read straight from the page cache, and the
// copies into the sample files' pages run on different cores.
//
// The output bytes and messages do not depend on how the lanes are timed:
// each channel's samples are converted and written in walk order by one
// lane, and of the failures found, the one an in-order pass would have met
// first is reported.

namespace {

constexpr size_t kWindowBytes = 2 << 20;  // input mapped at a time
constexpr size_t kOutBytes = 256 << 10;   // output gathered per channel before a write
constexpr unsigned kMaxLanes = 8;

// A piece of a run that lies inside a window: converted in one step.
struct Piece {
    int64_t seq;  // place in walk order
    size_t chan;  // the channel's place in the walk plan
    size_t src;   // offset in the window
    int64_t len;  // bytes
};

// One window of the input and, per lane, the pieces it holds. A window
// inside the file is a mapping; the window at its end is read into a buffer,
// so that the bytes the file lacks are zeros, and so is any window of a file
// that cannot be mapped.
struct Batch {
    const uint8_t* map = nullptr;
    std::vector<uint8_t> tail;
    const uint8_t* data = nullptr;
    int64_t start = 0;  // the window holds kWindowBytes from here
    std::vector<std::vector<Piece>> lanes;

    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { release(); }

    bool holds(int64_t off, int64_t n) const {
        return data && off >= start && off + n <= start + static_cast<int64_t>(kWindowBytes);
    }
    void release() {
        if (map) in_unmap(map, kWindowBytes);
        map = data = nullptr;
    }
    // Makes the window start at `at`. Returns 0 or an errno.
    int load(const InFile& in, int64_t at, int64_t fsize) {
        release();
        start = at;
        int map_err = 0;  // a window that cannot be mapped is read instead
        if (at + static_cast<int64_t>(kWindowBytes) <= fsize) map = in_map(in, at, kWindowBytes, &map_err);
        if (map) {
            data = map;
            return 0;
        }
        tail.resize(kWindowBytes);
        int64_t r = in_read_at(in, at, tail.data(), tail.size(), fsize);
        if (r < 0) return static_cast<int>(-r);
        data = tail.data();
        return 0;
    }
};

// Converted samples of one channel waiting to be written.
struct Pending {
    int file = -1;  // index in the output set
    std::vector<uint8_t> buf = std::vector<uint8_t>(kOutBytes);
    size_t used = 0;
};

// The first failure a lane met: a write of a sample file, or a read of the
// input's mapping.
struct LaneError {
    int64_t seq = std::numeric_limits<int64_t>::max();  // at this piece
    bool write = false;
    size_t chan = 0;
    int err = 0;
};

// A lane's share of the work and where it stands.
struct Lane {
    LaneError fail;
    const Piece* at = nullptr;  // the piece being converted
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

// The lane threads and the hand-over of windows to them.
class Crew {
public:
    using Work = void (*)(void* ctx, size_t lane);

    Crew(unsigned want, Work work, void* ctx) : work_(work), ctx_(ctx) {
        for (unsigned i = 0; i < want; ++i) {
            try {
                threads_.emplace_back([this, i] { loop(i); });
            } catch (const std::system_error&) {
                break;  // fewer lanes; with none the main thread does the work
            }
        }
    }
    ~Crew() {
        {
            std::lock_guard<std::mutex> lk(m_);
            quit_ = true;
        }
        go_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    size_t lanes() const { return threads_.empty() ? 1 : threads_.size(); }

    // Starts every lane on the current work (returns at once), or does it
    // all here when there are no threads.
    void start() {
        if (threads_.empty()) {
            work_(ctx_, 0);
            return;
        }
        std::lock_guard<std::mutex> lk(m_);
        busy_ = threads_.size();
        ++step_;
        go_.notify_all();
    }
    // Waits until every lane has finished the work last started.
    void wait() {
        std::unique_lock<std::mutex> lk(m_);
        done_.wait(lk, [this] { return busy_ == 0; });
    }

private:
    void loop(size_t lane) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(m_);
                go_.wait(lk, [&] { return quit_ || step_ != seen; });
                if (quit_) return;
                seen = step_;
            }
            work_(ctx_, lane);
            std::lock_guard<std::mutex> lk(m_);
            if (--busy_ == 0) done_.notify_one();
        }
    }

    Work work_;
    void* ctx_;
    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable go_, done_;
    uint64_t step_ = 0;
    size_t busy_ = 0;
    bool quit_ = false;
};

// Where the walk stands: the block, the channel of the plan, and how much of
// its run has been taken.
struct Cursor {
    WalkPos pos;
    size_t ci = 0;
    int64_t taken = 0;
    int64_t seq = 0;
    bool end = false;
};

struct Pass {
    const InFile& rfile;
    const WalkPlan& plan;
    const std::string& newtype;
    size_t width;
    int64_t fsize;
    int64_t piece_max;
    OutSet& out;
    std::vector<Pending> pending;
    std::vector<Lane> lanes;
    Batch batches[2];
    const Batch* current = nullptr;
    Cursor cur;
    int64_t short_block = -1, short_bytes = 0;
};

// Converts and buffers one lane's pieces of the current window. After its
// first failure a lane does nothing more. (It may be left at any point by a
// failed read of the mapping: it holds nothing that needs cleaning up.)
void run_lane(Pass& ps, size_t lane) {
    Lane& ln = ps.lanes[lane];
    const Batch& b = *ps.current;
    for (const Piece& pc : b.lanes[lane]) {
        if (ln.fail.err) return;
        Pending& p = ps.pending[pc.chan];
        size_t bytes = static_cast<size_t>(pc.len / 2) * ps.width;
        if (p.used + bytes > p.buf.size()) {
            int r = flush(ps.out, p);
            if (r != 0) {
                ln.fail = {pc.seq, true, pc.chan, -r};
                return;
            }
        }
        ln.at = &pc;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        convert(b.data + pc.src, p.buf.data() + p.used, ps.newtype.c_str(), pc.len / 2);
        p.used += bytes;
    }
}

struct LaneCall {
    Pass* ps;
    size_t lane;
};

void run_lane_call(void* c) {
    LaneCall* call = static_cast<LaneCall*>(c);
    run_lane(*call->ps, call->lane);
}

// A lane's turn on a window, guarded against an input cut shorter meanwhile.
void lane_work(void* ctx, size_t lane) {
    Pass& ps = *static_cast<Pass*>(ctx);
    Lane& ln = ps.lanes[lane];
    LaneCall call{&ps, lane};
    ln.at = nullptr;
    int err = in_guarded(run_lane_call, &call);
    if (err && ln.at && !ln.fail.err) ln.fail = {ln.at->seq, false, ln.at->chan, err};
}

// Reads the next window into `b` and takes the pieces that lie in it.
// Returns 0, or the errno of a failed read.
int fill(Pass& ps, Batch& b, size_t nlanes) {
    for (std::vector<Piece>& v : b.lanes) v.clear();
    bool read = false;
    Cursor& cur = ps.cur;
    while (!cur.end) {
        const WalkChannel& c = ps.plan.ch[cur.ci];
        int64_t n = std::min(c.run_len - cur.taken, ps.piece_max);
        if (n > 0) {
            int64_t off = cur.pos.ofsdat + c.run_off + cur.taken;
            if (!read || !b.holds(off, n)) {
                if (read) break;  // the rest goes to the next window
                int64_t align = static_cast<int64_t>(in_map_align());
                if (int err = b.load(ps.rfile, off / align * align, ps.fsize)) return err;
                read = true;
            }
            int64_t lacking = off + n - std::max(off, ps.fsize);
            if (lacking > 0) {
                if (ps.short_block < 0) ps.short_block = cur.pos.block;
                ps.short_bytes += lacking;
            }
            size_t chan = static_cast<size_t>(c.pos);
            b.lanes[chan % nlanes].push_back({cur.seq++, chan, static_cast<size_t>(off - b.start), n});
            cur.taken += n;
            if (cur.taken < c.run_len) continue;
        }
        cur.taken = 0;
        if (++cur.ci == ps.plan.ch.size()) {
            cur.ci = 0;
            if (!walk_next(ps.plan, cur.pos, ps.fsize)) cur.end = true;
        }
    }
    return 0;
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
    size_t width = static_cast<size_t>(sample_width(newtype) ? sample_width(newtype) : 8);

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
    if (plan.ch.empty()) return stop_requested() ? kStopped : 0;

    // Pieces of a run converted at a time: they fit the window and a channel's
    // output buffer, and hold whole words.
    // (A window starts up to one page before its first piece.)
    const int64_t piece_max =
        static_cast<int64_t>(std::min(kWindowBytes - in_map_align(), kOutBytes * 2 / width)) / 2 * 2;
    Pass ps{rfile, plan, newtype, width, fsize, piece_max, out, std::move(pending), {}, {}, nullptr, {}, -1, 0};
    in_guard_install();

    int read_err = 0, stop = 0;
    {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        unsigned want = std::min({kMaxLanes, hw, static_cast<unsigned>(plan.ch.size())});
        Crew crew(want, lane_work, &ps);
        size_t nlanes = crew.lanes();
        ps.lanes.resize(nlanes);
        for (Batch& b : ps.batches) b.lanes.resize(nlanes);

        // Window s is converted while window s + 1 is read.
        int turn = 0;
        read_err = fill(ps, ps.batches[turn], nlanes);
        bool more = read_err == 0;
        while (more) {
            ps.current = &ps.batches[turn];
            crew.start();
            turn ^= 1;
            bool last = ps.cur.end;
            if (!last) {
                stop = stop_requested();
                if (!stop) read_err = fill(ps, ps.batches[turn], nlanes);
            }
            crew.wait();
            bool failed = std::any_of(ps.lanes.begin(), ps.lanes.end(), [](const Lane& l) { return l.fail.err; });
            more = !last && !stop && !read_err && !failed;
        }
    }

    in_guard_restore();
    for (Batch& b : ps.batches) b.release();

    // A lane's failure comes before anything the main thread read later.
    const LaneError* first = nullptr;
    for (const Lane& l : ps.lanes)
        if (l.fail.err && (!first || l.fail.seq < first->seq)) first = &l.fail;
    if (first) {
        if (first->write)
            con_sys_error("write", paths[first->chan], first->err);
        else
            con_sys_error("read", rfile.name, first->err);
        return kIoError;
    }
    if (read_err) {
        con_sys_error("read", rfile.name, read_err);
        return kIoError;
    }
    if (stop) return kStopped;

    for (const WalkChannel& c : plan.ch) {
        int r = flush(out, ps.pending[static_cast<size_t>(c.pos)]);
        if (r != 0) {
            con_sys_error("write", paths[static_cast<size_t>(c.pos)], -r);
            return kIoError;
        }
    }
    if (ps.short_block >= 0)
        con_print("Warning: block %lld of %lld is short by %lld bytes: they are converted as zero words\n",
                  static_cast<long long>(ps.short_block + 1), static_cast<long long>(ps.cur.pos.block),
                  static_cast<long long>(ps.short_bytes));
    return stop_requested() ? kStopped : 0;
}
