/*
 * Picks the block headers out of the bytes of a conversion and turns them into a health record of
 * the recording's time stamps and position. The plan fixes where the headers lie and what time
 * each block should carry. Bytes must arrive in file order and all of them before the closing
 * step, which judges the stamps together, since whether one counts depends on how the rest behave.
 * The runs it finds then tell where waveform lines are cut, so that each piece starts at the time
 * its own header gives.
 */
#include "campaign/health/stamps.h"

#include <algorithm>
#include <cmath>

#include "epoch/epoch.h"

namespace campaign {

namespace {

constexpr double kDay = 86400;
// Spread (median absolute deviation, degrees) above which the positions of
// the headers are taken for filler rather than a recorder's fix.
constexpr double kMaxSpread = 0.01;

template <typename T>
double median(std::vector<T> v) {
    // Needs a non-empty vector: with n = 0 the index n / 2 - 1 would wrap around. Sorting the
    // by-value copy leaves the caller's order alone.
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + v[n / 2]) / 2;
}

double spread(const std::vector<double>& v, double mid) {
    std::vector<double> d;
    for (double x : v) d.push_back(std::fabs(x - mid));
    return median(d);
}

}  // namespace

BlockHeaders::BlockHeaders(const RecordingPlan& plan) {
    const Stream& st = rec_stream(plan.ds);
    stride_ = plan.walk.data_len + kHeadSize;
    // Block 0's header comes from the plan, so the scan starts one stride later. stamps_[i]
    // therefore belongs to block i + 1, while the position lists begin with block 0.
    next_ = kFirstBlock + stride_;
    start_ = plan.startime;
    rec_len_ = st.iRec_len;
    int freq = 0;
    for (const WalkChannel& c : plan.walk.ch) freq = std::max<int>(freq, plan.ds.grp[c.group].Freq);
    // Half a sample of the fastest channel, 0.005 s at 100 Hz.
    tolerance_ = freq > 0 ? 0.5 / freq : 0;
    block_ = 1;
    lat_.push_back(plan.hd.lat);
    lon_.push_back(plan.hd.lon);
    alt_.push_back(plan.hd.alt);
}

void BlockHeaders::take(int64_t off, const uint8_t* p, size_t n) {
    started_ = true;
    const int64_t end = off + static_cast<int64_t>(n);
    // A header begun in an earlier call is completed first.
    while (next_ < end) {
        const int64_t have = static_cast<int64_t>(part_.size());
        const int64_t from = next_ + have;
        if (from < off) {  // bytes were skipped: the header cannot be read
            part_.clear();
            next_ += stride_;
            ++block_;
            // NaN keeps stamps_ in step with the block numbers; finish counts it as implausible.
            stamps_.push_back(NAN);
            continue;
        }
        const int64_t take = std::min(kHeadSize - have, end - from);
        part_.insert(part_.end(), p + (from - off), p + (from - off) + take);
        // The bytes ended inside the header: next_ stays put, so the next call resumes at next_
        // plus the size of part_.
        if (static_cast<int64_t>(part_.size()) < kHeadSize) return;
        header(part_.data());
        part_.clear();
        next_ += stride_;
        ++block_;
    }
}

void BlockHeaders::header(const uint8_t* bytes) {
    Head_rec hd{};
    decode_head_rec(bytes, hd);
    stamps_.push_back(start_time(hd));
    lat_.push_back(hd.lat);
    lon_.push_back(hd.lon);
    alt_.push_back(hd.alt);
}

void BlockHeaders::finish(BlockHealth& out) {
    out = BlockHealth{};
    if (!started_) return;
    out.read = true;
    out.blocks = 1 + static_cast<int64_t>(stamps_.size());
    out.tolerance = tolerance_;
    out.rec_len = rec_len_;
    out.start = start_;

    // A stamp is plausible within a day of its implied time. Headers carry
    // stamps unless most of them are implausible or not later than the one
    // before (a clock set back once only breaks the order at one block).
    const size_t n = stamps_.size();
    std::vector<bool> ok(n);
    int64_t backwards = 0;
    double last = start_;
    for (size_t i = 0; i < n; ++i) {
        ok[i] = std::isfinite(stamps_[i]) && std::fabs(stamps_[i] - implied(i + 1)) <= kDay;
        if (!ok[i]) ++out.implausible;
        // Written as a negation so that NaN counts: an unread header is not later than its
        // predecessor, nor is the block after it later than NaN.
        if (!(stamps_[i] > last)) ++backwards;
        last = stamps_[i];
    }
    // It takes strictly more than half: of 4 later headers, 2 bad ones keep the stamps and 3
    // discard them. The position does not depend on the clock, so it is still worked out.
    if (n > 0 && (out.implausible * 2 > static_cast<int64_t>(n) || backwards * 2 > static_cast<int64_t>(n))) {
        out.no_stamps = true;
        out.implausible = 0;
        position(out);
        return;
    }
    double diff = 0;  // of the current run; block 0 starts a run at 0
    for (size_t i = 0; i < n; ++i) {
        if (!ok[i]) {
            if (out.first_implausible < 0) out.first_implausible = static_cast<int64_t>(i) + 1;
            continue;
        }
        const double at = implied(i + 1);
        // diff stays at the run's first value, so slow drift adds up until it passes the
        // tolerance: at 0.005 s, differences of 0, 0.003, 0.006 and 0.009 open one run, at 0.006.
        if (std::fabs(stamps_[i] - at - diff) <= tolerance_) continue;
        diff = stamps_[i] - at;
        out.runs.push_back({static_cast<int64_t>(i) + 1, 0, stamps_[i], at});
    }
    // A run lasts until the next one begins, or to the last block: runs at 3 and 7 of 10 blocks
    // get 4 and 3.
    for (size_t r = 0; r < out.runs.size(); ++r)
        out.runs[r].blocks = (r + 1 < out.runs.size() ? out.runs[r + 1].block : out.blocks) - out.runs[r].block;
    position(out);
}

double BlockHeaders::implied(size_t block) const {
    return start_ + static_cast<double>(rec_len_) * static_cast<double>(block);
}

void BlockHeaders::position(BlockHealth& out) const {
    std::vector<double> lat, lon, alt;
    for (size_t i = 0; i < lat_.size(); ++i)
        if (std::isfinite(lat_[i]) && std::isfinite(lon_[i]) && std::fabs(lat_[i]) <= 90 &&
            std::fabs(lon_[i]) <= 180 && !(lat_[i] == 0 && lon_[i] == 0)) {
            lat.push_back(lat_[i]);
            lon.push_back(lon_[i]);
            alt.push_back(alt_[i]);
        }
    // Usable positions must be a majority of the headers and agree closely; otherwise has_position
    // stays false.
    if (!lat.empty() && lat.size() * 2 > lat_.size()) {
        const double mlat = median(lat), mlon = median(lon);
        if (spread(lat, mlat) <= kMaxSpread && spread(lon, mlon) <= kMaxSpread) {
            out.has_position = true;
            out.lat = mlat;
            out.lon = mlon;
            out.alt = median(alt);
            out.position_blocks = static_cast<int64_t>(lat.size());
        }
    }
}

std::vector<wfdisc> split_lines(const std::vector<wfdisc>& lines, const BlockHealth& health, int width) {
    if (health.runs.empty()) return lines;
    std::vector<wfdisc> out;
    for (const wfdisc& w : lines) {
        const double per_block = static_cast<double>(w.smprate) * health.rec_len;
        const int64_t spb = static_cast<int64_t>(std::llround(per_block));
        // Runs as (first block, its stamp), the first one at block 0.
        std::vector<std::pair<int64_t, double>> starts = {{0, w.time}};
        for (const StampRun& r : health.runs) starts.push_back({r.block, r.stamp});
        for (size_t k = 0; k < starts.size(); ++k) {
            // At 100 samples/s and 60 s per block, spb is 6000. A run at block 3 of a 30000-sample
            // line cuts it at sample 18000, and with a width of 4 the second piece's foff grows by
            // 72000.
            const int64_t first = starts[k].first * spb;
            const int64_t end =
                std::min<int64_t>(w.nsamp, k + 1 < starts.size() ? starts[k + 1].first * spb : w.nsamp);
            // A run that begins past the line's last sample gives no piece.
            if (end <= first) continue;
            wfdisc piece = w;
            piece.time = starts[k].second;
            piece.nsamp = static_cast<int32_t>(end - first);
            piece.foff = w.foff + first * width;
            piece.endtime = piece.time + static_cast<double>(piece.nsamp - 1) / static_cast<double>(w.smprate);
            int16_t y, mo, d, hh, mi;
            float ss;
            if (htoe(piece.time, &y, &mo, &d, &hh, &mi, &ss)) piece.jdate = jdate(y, mo, d);
            out.push_back(piece);
        }
    }
    return out;
}

}  // namespace campaign
