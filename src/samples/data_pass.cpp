#include "samples/data_pass.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "samples/convert.h"

// The pass is a pipeline over windows of the input. In every step each lane
// (thread) converts its own share of the channels from the window read in
// the step before and writes them out, and reads its slice of the next
// window, while the main thread finds the runs that lie in that next window.
// Reading, converting and writing are thus spread over every lane.
//
// The output bytes and messages do not depend on how the lanes are timed:
// each channel's samples are converted and written in walk order by one
// lane, and of the failures found, the one an in-order pass would have met
// first is reported.

namespace {

constexpr int64_t kWindowBytes = 2 << 20;  // input read per step
constexpr size_t kOutBytes = 256 << 10;    // output gathered per channel before a write
constexpr unsigned kMaxLanes = 8;

// A piece of a run that lies inside a window: converted in one step.
struct Piece {
    int64_t seq;  // place in walk order
    size_t chan;  // the channel's place in the walk plan
    size_t src;   // offset in the window
    int64_t len;  // bytes
};

// One window of the input and, per lane, the pieces it holds. Buffers are
// sized to the recording (a short one needs far less than a window) and
// left uninitialised: every byte used is read or converted first.
struct Batch {
    std::unique_ptr<uint8_t[]> data;
    int64_t start = 0;
    int64_t len = 0;       // bytes of the window that are read (the rest is past the data)
    int64_t first_seq = 0;  // seq of its first piece
    std::vector<std::vector<Piece>> lanes;
};

// Converted samples of one channel waiting to be written, or, in memory,
// the channel's whole output.
struct Pending {
    int file = -1;  // index in the output set
    std::unique_ptr<uint8_t[]> buf;
    uint8_t* into = nullptr;  // the caller's memory in place of buf and the file
    size_t size = 0;  // of buf: at most kOutBytes, at most the channel's whole output
    size_t used = 0;
    uint8_t* data() { return into ? into : buf.get(); }
};

// The first failure a lane met.
struct LaneError {
    int64_t seq = std::numeric_limits<int64_t>::max();  // at this piece
    bool write = false;
    size_t chan = 0;
    int err = 0;
};

// Writes the buffered samples, then starts sending them to the disk: the
// disk works while the walk goes on, and the sync at the end of the run finds
// little left to do.
int flush(OutSet& out, Pending& p) {
    int r = p.used ? out_write(out, p.file, p.buf.get(), p.used) : 0;
    if (r == 0 && p.used)
        (void)::sync_file_range(out.files[static_cast<size_t>(p.file)].fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    p.used = 0;
    return r;
}

// The lane threads and the hand-over of steps to them.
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

    // Starts every lane on the current step (returns at once), or does it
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
    // Waits until every lane has finished the step last started.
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
    int64_t block = 0;
    size_t ci = 0;
    int64_t taken = 0;
    int64_t seq = 0;
};

struct Pass {
    const InFile& rfile;
    const RecordingPlan& plan;
    const char* newtype;  // nullptr: signed counts into memory
    size_t width;
    int64_t piece_max;
    int64_t data_end;  // end of the last run walked
    OutSet* out;       // nullptr in memory
    std::vector<Pending> pending;
    std::vector<LaneError> fail;  // per lane
    size_t nlanes = 1;
    Batch batches[2];
    const Batch* convert_from = nullptr;  // window converted in this step
    Batch* read_into = nullptr;           // window read in this step
    Cursor cur;
};

// One lane's step: its pieces of the window read before, then its slice of
// the next window. After its first failure a lane does nothing more.
void lane_work(void* ctx, size_t lane) {
    Pass& ps = *static_cast<Pass*>(ctx);
    LaneError& fail = ps.fail[lane];
    if (fail.err) return;
    if (const Batch* b = ps.convert_from) {
        for (const Piece& pc : b->lanes[lane]) {
            Pending& p = ps.pending[pc.chan];
            size_t bytes = static_cast<size_t>(pc.len / 2) * ps.width;
            if (!p.into && p.used + bytes > p.size) {
                int r = flush(*ps.out, p);
                if (r != 0) {
                    fail = {pc.seq, true, pc.chan, -r};
                    return;
                }
            }
            if (ps.newtype)
                convert(b->data.get() + pc.src, p.data() + p.used, ps.newtype, pc.len / 2);
            else
                convert_counts(b->data.get() + pc.src, reinterpret_cast<int32_t*>(p.data() + p.used), pc.len / 2);
            p.used += bytes;
        }
    }
    if (Batch* b = ps.read_into) {
        int64_t share = (b->len + static_cast<int64_t>(ps.nlanes) - 1) / static_cast<int64_t>(ps.nlanes);
        int64_t from = std::min(b->len, share * static_cast<int64_t>(lane));
        int64_t to = std::min(b->len, from + share);
        if (to > from) {
            int64_t r = in_read_at(ps.rfile, b->start + from, b->data.get() + from, static_cast<size_t>(to - from),
                                   ps.plan.fsize);
            // Ordered before every piece of this window, after those before it.
            if (r < 0) fail = {b->first_seq, false, 0, static_cast<int>(-r)};
        }
    }
}

// Takes the pieces that lie in window `b` (already placed and sized).
void fill(Pass& ps, Batch& b) {
    for (std::vector<Piece>& v : b.lanes) v.clear();
    Cursor& cur = ps.cur;
    const int64_t wend = b.start + b.len;
    const std::vector<WalkChannel>& ch = ps.plan.walk.ch;
    while (cur.block < ps.plan.data_blocks) {
        const WalkChannel& c = ch[cur.ci];
        int64_t off = block_data_offset(ps.plan, cur.block) + c.run_off + cur.taken;
        if (c.run_len > cur.taken) {
            if (off >= wend) return;  // the rest goes to the next window
            int64_t n = std::min({c.run_len - cur.taken, ps.piece_max, wend - off});
            size_t chan = static_cast<size_t>(c.pos);
            if (ps.pending[chan].data())
                b.lanes[chan % ps.nlanes].push_back({cur.seq++, chan, static_cast<size_t>(off - b.start), n});
            cur.taken += n;
            if (cur.taken < c.run_len) continue;
        }
        cur.taken = 0;
        if (++cur.ci == ch.size()) {
            cur.ci = 0;
            ++cur.block;
        }
    }
}

// Places window `k` (0-based) of the data; false when the data ends before it.
bool place(Pass& ps, Batch& b, int64_t k) {
    b.start = kMinFileSize + k * kWindowBytes;
    b.len = std::min(kWindowBytes, ps.data_end - b.start);
    if (b.len <= 0) return false;
    // The first window is the longest.
    if (!b.data) b.data.reset(new uint8_t[static_cast<size_t>(std::min(kWindowBytes, ps.data_end - kMinFileSize))]);
    return true;
}

}  // namespace

namespace {

// The pass over `ps`, whose pending buffers are set up; `sample_idx` names
// the output files for the messages (none in memory).
Outcome run_pass(Pass& ps, const std::vector<int>& sample_idx, unsigned lanes, const std::atomic<int>* stop,
                 const InputSeen& seen) {
    const RecordingPlan& plan = ps.plan;
    const std::vector<WalkChannel>& ch = plan.walk.ch;
    unsigned want = lanes;
    if (want == 0) {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        want = std::min({kMaxLanes, hw, static_cast<unsigned>(ch.size())});
    }
    int stopped = 0;
    {
        Crew crew(want, lane_work, &ps);
        ps.nlanes = crew.lanes();
        ps.fail.resize(ps.nlanes);
        for (Batch& b : ps.batches) b.lanes.resize(ps.nlanes);

        // Step k reads window k and converts window k - 1.
        for (int64_t k = 0;; ++k) {
            Batch& next = ps.batches[k % 2];
            bool more = place(ps, next, k);
            ps.read_into = more ? &next : nullptr;
            ps.convert_from = k > 0 ? &ps.batches[(k - 1) % 2] : nullptr;
            if (!ps.read_into && !ps.convert_from) break;
            next.first_seq = ps.cur.seq;  // the lanes may read it while fill runs
            crew.start();
            if (more) fill(ps, next);
            // The window converted in this step is only read by the lanes.
            if (seen && ps.convert_from) {
                const Batch& b = *ps.convert_from;
                const int64_t n = std::min(b.len, plan.fsize - b.start);
                if (n > 0) seen(b.start, b.data.get(), static_cast<size_t>(n));
            }
            crew.wait();
            if (std::any_of(ps.fail.begin(), ps.fail.end(), [](const LaneError& e) { return e.err != 0; })) break;
            if (!more) break;
            if (stop && (stopped = stop->load()) != 0) break;
        }
    }

    // Of the failures, the one an in-order pass meets first.
    const LaneError* first = nullptr;
    for (const LaneError& e : ps.fail)
        if (e.err && (!first || e.seq < first->seq)) first = &e;
    if (first) {
        if (first->write)
            return sys_failure(Status::io_error, "write",
                               ps.out->files[static_cast<size_t>(sample_idx[first->chan])].path, first->err);
        return sys_failure(Status::io_error, "read", ps.rfile.name, first->err);
    }
    if (stopped) {
        Outcome o;
        o.status = Status::stopped;
        o.signal = stopped;
        return o;
    }
    return {};
}

int64_t data_end_of(const RecordingPlan& plan) {
    return block_data_offset(plan, plan.data_blocks - 1) + plan.walk.data_len;
}

}  // namespace

Outcome work_dat(const InFile& rfile, const RecordingPlan& plan, const std::string& newtype, OutSet& out,
                 const std::vector<int>& sample_idx, unsigned lanes, const std::atomic<int>* stop,
                 const InputSeen& seen) {
    const std::vector<WalkChannel>& ch = plan.walk.ch;
    if (ch.empty() || plan.data_blocks == 0) return {};
    const size_t width = static_cast<size_t>(sample_width(newtype));

    std::vector<Pending> pending(ch.size());
    for (const WalkChannel& c : ch) {
        Pending& p = pending[static_cast<size_t>(c.pos)];
        p.file = sample_idx[static_cast<size_t>(c.pos)];
        p.size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kOutBytes),
                                                       plan.data_blocks * (c.run_len / 2) * static_cast<int64_t>(width)));
        p.buf.reset(new uint8_t[p.size]);
    }

    // Pieces of a run converted at a time: they fit a channel's output
    // buffer and hold whole words.
    const int64_t piece_max = static_cast<int64_t>(kOutBytes * 2 / width) / 2 * 2;
    Pass ps{rfile, plan, newtype.c_str(), width, piece_max, data_end_of(plan), &out, std::move(pending), {}, 1, {},
            nullptr, nullptr, {}};
    Outcome o = run_pass(ps, sample_idx, lanes, stop, seen);
    if (!o.good()) return o;
    for (const WalkChannel& c : ch) {
        int r = flush(out, ps.pending[static_cast<size_t>(c.pos)]);
        if (r != 0)
            return sys_failure(Status::io_error, "write",
                               out.files[static_cast<size_t>(sample_idx[static_cast<size_t>(c.pos)])].path, -r);
    }
    return {};
}

Outcome work_dat_counts(const InFile& rfile, const RecordingPlan& plan, const std::vector<int32_t*>& into,
                        unsigned lanes, const std::atomic<int>* stop, const InputSeen& seen) {
    const std::vector<WalkChannel>& ch = plan.walk.ch;
    if (ch.empty() || plan.data_blocks == 0) return {};
    std::vector<Pending> pending(ch.size());
    for (const WalkChannel& c : ch) pending[static_cast<size_t>(c.pos)].into =
        reinterpret_cast<uint8_t*>(into[static_cast<size_t>(c.pos)]);
    const int64_t piece_max = static_cast<int64_t>(kOutBytes * 2 / sizeof(int32_t)) / 2 * 2;
    Pass ps{rfile, plan, nullptr, sizeof(int32_t), piece_max, data_end_of(plan), nullptr, std::move(pending), {}, 1,
            {}, nullptr, nullptr, {}};
    return run_pass(ps, {}, lanes, stop, seen);
}
