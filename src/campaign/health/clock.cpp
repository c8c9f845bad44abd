/*
 * Models how the block header stamps of each station drift against the sample clock. Stored runs
 * of equal difference become segments in time order; a builder adds them one by one to running
 * least-squares sums and cuts a new piece where the recorder restarted or the stamps jumped. The
 * fitted pieces replace those in the database, from where they can be read back and looked up by
 * time. The fit depends on the order of the segments, which the query sets, and on a last close
 * that stores the piece still open.
 */
#include "campaign/health/clock.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace campaign {

namespace {

// A step of the stamps further than this from the piece's line is not the
// drift's: the whole-second stamps of a clock on the line stay within half
// a second of it.
constexpr double kJumpResidual = 0.75 * kStampResolution;
// Lower than kJumpResidual on purpose: a stretch 0.6 s off the line doesn't start a new piece by
// itself, but joins one when a later stretch does.
constexpr double kOnLine = 0.5 * kStampResolution;
// Sample-clock seconds a recording may begin before the one before it ends
// without being taken for a restart of the recorder.
constexpr double kOverlap = 1.0;

// Least-squares sums over blocks, times taken from `ref`.
struct Sums {
    // Over blocks, with u the time from `ref` and y the difference: the count and the sums of u,
    // u*u, y, u*y and y*y.
    double n = 0, u = 0, uu = 0, y = 0, uy = 0, yy = 0;

    void add(const ClockSegment& s, double ref) {
        const double k = static_cast<double>(s.blocks);
        // The sums of j and of j*j for j from 0 to k-1, so a stretch costs the same whatever its
        // length. For k = 4 they are 6 and 14.
        const double s1 = k * (k - 1) / 2, s2 = (k - 1) * k * (2 * k - 1) / 6;
        const double u0 = s.time - ref;
        const double su = k * u0 + s.step * s1;
        n += k;
        u += su;
        // The sum of (u0 + step*j) squared, multiplied out. With u0 = 10, step 2 and 3 blocks the
        // times are 10, 12 and 14: su is 36 and this adds 300 + 120 + 20 = 440.
        uu += k * u0 * u0 + 2 * u0 * s.step * s1 + s.step * s.step * s2;
        y += k * s.diff;
        uy += s.diff * su;
        yy += k * s.diff * s.diff;
    }
};

struct Line {
    double a = 0, b = 0;  // offset at ref, seconds per second
    double at(double u) const { return a + b * u; }
};

// No blocks give the zero line. When the times hardly spread, as with a single block, the rate
// stays 0 and the offset is the mean difference. Differences 0 and 1 at times 0 and 100 give b =
// (2*100 - 100*1) / 10000 = 0.01 and a = 0.
Line fit(const Sums& s) {
    Line l;
    if (s.n <= 0) return l;
    const double den = s.n * s.uu - s.u * s.u;
    if (s.n >= 2 && den > 1e-9 * s.n * s.uu) l.b = (s.n * s.uy - s.u * s.y) / den;
    l.a = (s.y - l.b * s.u) / s.n;
    return l;
}

// Takes segments in time order through add and needs one close at the end, or the last piece is
// lost. `out` must outlive it.
class Builder {
public:
    explicit Builder(std::vector<ClockPiece>& out) : out_(out) {}

    void add(const ClockSegment& s) {
        if (segs_.empty()) return open(s, "first", 0);
        // A recording that begins well before the known end can't continue the same sample clock:
        // after an end at 5000, a start at 4000 is a restart and one at 4999.5 is not. A gap
        // forward doesn't cut the piece. The prediction is taken before open resets the sums and
        // the reference time.
        if (s.recording_start && s.time < end_ - kOverlap) {
            const double predicted = line().at(s.time - ref_);
            close();
            return open(s, "restart", s.diff - predicted);
        }
        const double e = s.diff - line().at(s.time - ref_);
        // Within a recording, a change of more than one stamp step is a jump without asking the
        // line: 0 to 2 is, 0 to 1 is not. Between recordings a drift may have added up over the
        // gap, so there only the line decides.
        const bool sure = std::fabs(s.diff - segs_.back().diff) > kStampResolution + 1e-6 && !s.recording_start;
        if (sure || (settled() && std::fabs(e) > kJumpResidual)) {
            // The jump began with the first of the stretches before that lie
            // off the line on the same side.
            size_t from = segs_.size();
            if (!sure) {
                const Line l = line();
                // Stops at 1 so that the old piece keeps at least its first segment. With
                // residuals 0.1, 0.6, 0.6 and then 0.9, both stretches at 0.6 move to the new
                // piece.
                while (from > 1) {
                    const double r = segs_[from - 1].diff - l.at(segs_[from - 1].time - ref_);
                    if (!(r * e > 0 && std::fabs(r) > kOnLine)) break;
                    --from;
                }
            }
            std::vector<ClockSegment> moved(segs_.begin() + static_cast<std::ptrdiff_t>(from), segs_.end());
            segs_.resize(from);
            // The moved stretches had pulled the old line towards themselves; it is fitted again
            // without them before it is stored and before it predicts the jump.
            recount();
            const double predicted = line().at((moved.empty() ? s.time : moved.front().time) - ref_);
            close();
            moved.push_back(s);
            open(moved.front(), "jump", moved.front().diff - predicted);
            // Pushed, not added: the moved stretches are not tested for jumps again.
            for (size_t i = 1; i < moved.size(); ++i) push(moved[i]);
            return;
        }
        push(s);
    }

    // Stores the open piece and empties segs_; with nothing open it does nothing.
    void close() {
        if (segs_.empty()) return;
        const Line l = line();
        const Sums& s = sums_;
        piece_.recordings = 0;
        piece_.blocks = static_cast<int64_t>(s.n);
        // The first segment counts even when it lies inside a recording, as after a jump. A
        // recording cut by a jump is thus counted in both pieces.
        for (const ClockSegment& g : segs_) piece_.recordings += g.recording_start || &g == &segs_.front();
        const ClockSegment& last = segs_.back();
        piece_.end = last.time + last.step * static_cast<double>(last.blocks - 1);
        // The line's times run from ref_, which open sets to the piece's start, so this is the
        // offset at `start` as ClockPiece::at expects.
        piece_.offset = l.a;
        piece_.ppm = l.b * 1e6;
        // For a least-squares line the squared residuals follow from the sums alone. Rounding can
        // bring a perfect fit slightly below zero, which the square root must not see.
        const double sse = std::max(0.0, s.yy - l.a * s.y - l.b * s.uy);
        piece_.rms = std::sqrt(sse / s.n);
        const double sxx = s.uu - s.u * s.u / s.n;
        // Two blocks fix a line exactly and leave no freedom to estimate an error, so up to two
        // blocks give 0.
        piece_.ppm_spread = s.n > 2 && sxx > 0 ? std::sqrt(sse / (s.n - 2) / sxx) * 1e6 : 0;
        piece_.max_residual = 0;
        for (const ClockSegment& g : segs_) {
            // The difference is constant over a stretch and the line is straight, so the residual
            // is largest at one of the two ends; the blocks between need no look.
            const double last_u = g.time - ref_ + g.step * static_cast<double>(g.blocks - 1);
            piece_.max_residual = std::max({piece_.max_residual, std::fabs(g.diff - l.at(g.time - ref_)),
                                            std::fabs(g.diff - l.at(last_u))});
        }
        out_.push_back(piece_);
        segs_.clear();
    }

private:
    // Resets everything but segs_, which close must have emptied before.
    void open(const ClockSegment& s, const char* begins, double step) {
        piece_ = ClockPiece{};
        piece_.begins = begins;
        piece_.source = s.source;
        piece_.block = s.block;
        piece_.start = s.time;
        piece_.step = step;
        ref_ = s.time;
        end_ = 0;
        sums_ = Sums{};
        values_ = 0;
        last_ = NAN;
        push(s);
    }

    void push(const ClockSegment& s) {
        segs_.push_back(s);
        sums_.add(s, ref_);
        // Counts changes, not different values: 0, 1, 0 counts as three. NAN equals nothing, so
        // the first segment counts as well.
        if (s.diff != last_) {
            ++values_;
            last_ = s.diff;
        }
        // The first stretch of a recording brings the end of the whole recording; a later one
        // reaches only to its own end.
        if (s.recording_start) end_ = std::max(end_, s.recording_end);
        else end_ = std::max(end_, s.time + s.step * static_cast<double>(s.blocks));
    }

    // The sums and values of the segments kept, counted again.
    void recount() {
        // Leaves end_ alone, since open sets it anew right after.
        sums_ = Sums{};
        values_ = 0;
        last_ = NAN;
        for (const ClockSegment& g : segs_) {
            sums_.add(g, ref_);
            if (g.diff != last_) {
                ++values_;
                last_ = g.diff;
            }
        }
    }

    Line line() const { return fit(sums_); }

    // The line's rate is pinned once the stamps took three values: before,
    // a step of one second is as well a drift as a jump.
    bool settled() const { return values_ >= 3; }

    std::vector<ClockPiece>& out_;
    std::vector<ClockSegment> segs_;
    ClockPiece piece_;
    double ref_ = 0, end_ = 0;
    Sums sums_;        // of segs_
    int values_ = 0;   // distinct differences in a row of segs_
    double last_ = NAN;
};

}  // namespace

StationClock fit_station(const std::string& sta, const std::vector<ClockSegment>& segments, int64_t recordings,
                         int64_t without_stamps) {
    StationClock c;
    c.sta = sta;
    c.recordings = recordings;
    c.without_stamps = without_stamps;
    Builder b(c.pieces);
    for (const ClockSegment& s : segments) b.add(s);
    // Stores the piece still open; with no segments there is none and the note below says why.
    b.close();
    // The builder doesn't know the station, so its name is filled in here.
    for (ClockPiece& p : c.pieces) p.sta = sta;
    if (c.pieces.empty())
        c.note = recordings == 0 ? "no recordings with block headers"
                                 : without_stamps == recordings ? "no recording whose block headers carry time stamps"
                                                                : "no blocks with time stamps after the first";
    return c;
}

std::map<std::string, StationInputs> clock_segments(Db& db) {
    struct Input {
        int64_t id;
        std::string sta, source;
        double start;
        int64_t rec_len, blocks;
        bool stamps;
    };
    std::vector<Input> inputs;
    {
        // The station is that of the recording's first line, or "" when it has none. Sorting by
        // station, then start, gives the time order the builder relies on.
        Stmt s(db.handle(),
               "SELECT c.recording,"
               " coalesce((SELECT sta FROM wfdisc w WHERE w.recording = c.recording ORDER BY pos LIMIT 1), ''),"
               " r.source, c.start, c.rec_len, c.blocks, c.stamps"
               " FROM clock_inputs c JOIN recordings r ON r.id = c.recording"
               " WHERE r.status = 'done' ORDER BY 2, c.start, r.source");
        while (s.step())
            inputs.push_back({s.i64(0), s.text(1), s.text(2), s.real(3), s.i64(4), s.i64(5), s.i64(6) != 0});
    }
    Stmt runs(db.handle(), "SELECT block, blocks, diff FROM block_stamps WHERE recording = ?1 AND note = ''"
                           " ORDER BY block");
    std::map<std::string, StationInputs> out;
    for (const Input& in : inputs) {
        StationInputs& st = out[in.sta];
        std::vector<ClockSegment>& segs = st.segments;
        // Counted before the check for stamps, so without_stamps is a part of it.
        ++st.recordings;
        if (!in.stamps) {
            ++st.without_stamps;
            continue;
        }
        const double step = static_cast<double>(in.rec_len);
        auto segment = [&](int64_t block, int64_t blocks, double diff) {
            // Drops empty stretches. With 100 blocks and a first run at block 40, blocks 1 to 39
            // form a stretch of difference 0; a run beginning at block 1, or a recording of one
            // block, leaves that stretch empty.
            if (blocks <= 0) return;
            ClockSegment g{in.source, block, blocks, in.start + step * static_cast<double>(block), step, diff, false, 0};
            // The first stretch kept for a recording carries its start, whichever block that
            // stretch begins at.
            if (segs.empty() || segs.back().source != in.source) {
                g.recording_start = true;
                g.recording_end = in.start + step * static_cast<double>(in.blocks);
            }
            segs.push_back(g);
        };
        std::vector<std::tuple<int64_t, int64_t, double>> rs;
        runs.bind(1, in.id);
        while (runs.step()) rs.emplace_back(runs.i64(0), runs.i64(1), runs.real(2));
        // SQLite refuses new bindings on a statement that was stepped and not reset.
        runs.reset();
        // Blocks 1 on agree with block 0 up to the first run.
        segment(1, (rs.empty() ? in.blocks : std::get<0>(rs.front())) - 1, 0);
        for (const auto& [block, blocks, diff] : rs) segment(block, blocks, diff);
    }
    return out;
}

// All fits are done before the first delete, so an error while reading or fitting leaves the
// stored models untouched.
void refit_clocks(Db& db) {
    std::vector<StationClock> clocks;
    for (const auto& [sta, in] : clock_segments(db))
        clocks.push_back(fit_station(sta, in.segments, in.recordings, in.without_stamps));

    Stmt(db.handle(), "DELETE FROM clock_pieces").run();
    Stmt(db.handle(), "DELETE FROM clock_stations").run();
    Stmt st(db.handle(), "INSERT INTO clock_stations(sta, recordings, without_stamps, note) VALUES(?1, ?2, ?3, ?4)");
    Stmt pc(db.handle(),
            "INSERT INTO clock_pieces(sta, piece, begins, source, block, start, end, recordings, blocks, offset, ppm,"
            " ppm_spread, rms, max_residual, step) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    for (const StationClock& c : clocks) {
        st.bind(1, c.sta).bind(2, c.recordings).bind(3, c.without_stamps).bind(4, c.note).run();
        st.reset();
        // Numbers the pieces from 0 within each station; stored_clocks sorts by it to get them
        // back in order.
        int64_t n = 0;
        for (const ClockPiece& p : c.pieces) {
            pc.bind(1, c.sta).bind(2, n++).bind(3, p.begins).bind(4, p.source).bind(5, p.block).bind(6, p.start);
            pc.bind(7, p.end).bind(8, p.recordings).bind(9, p.blocks).bind(10, p.offset).bind(11, p.ppm);
            pc.bind(12, p.ppm_spread).bind(13, p.rms).bind(14, p.max_residual).bind(15, p.step).run();
            pc.reset();
        }
    }
}

std::vector<StationClock> stored_clocks(Db& db) {
    std::vector<StationClock> out;
    // Positions, not pointers, since `out` moves its elements as it grows.
    std::map<std::string, size_t> at;
    Stmt s(db.handle(), "SELECT sta, recordings, without_stamps, note FROM clock_stations ORDER BY sta");
    while (s.step()) {
        at[s.text(0)] = out.size();
        out.push_back(StationClock{s.text(0), s.i64(1), s.i64(2), {}, s.text(3)});
    }
    Stmt p(db.handle(),
           "SELECT sta, begins, source, block, start, end, recordings, blocks, offset, ppm, ppm_spread, rms,"
           " max_residual, step FROM clock_pieces ORDER BY sta, piece");
    while (p.step()) {
        const auto it = at.find(p.text(0));
        // Pieces of a station without a row in clock_stations are skipped.
        if (it == at.end()) continue;
        // Filled by position: the columns of the query must follow the order of the fields of
        // ClockPiece.
        out[it->second].pieces.push_back(ClockPiece{p.text(0), p.text(1), p.text(2), p.i64(3), p.real(4), p.real(5),
                                                    p.i64(6), p.i64(7), p.real(8), p.real(9), p.real(10),
                                                    p.real(11), p.real(12), p.real(13)});
    }
    return out;
}

// Looks through all pieces, as a restart can begin earlier than the piece before it. With starts
// 0, 5000 and 4000, time 4500 gives the third piece, and so does 6000: the later piece wins. The
// pointer leads into `c` and holds only while its pieces stay unchanged.
const ClockPiece* piece_at(const StationClock& c, double t) {
    const ClockPiece* best = c.pieces.empty() ? nullptr : &c.pieces.front();
    for (const ClockPiece& p : c.pieces)
        if (p.start <= t) best = &p;
    return best;
}

}  // namespace campaign
