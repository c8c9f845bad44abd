/*
 * Applies a station's clock model to a trace on its way into miniSEED. The constructor loads
 * models and stamp segments from the database; correct() then moves a trace's start and hangs a
 * timing function on it, which calls record_timing for each record's own time span. The models are
 * not changed after construction, so threads share them without a lock, and the mutex guards just
 * the warnings. The timing function refers to the corrector's data, so the corrector must outlive
 * the traces it has corrected.
 */
#include "campaign/outputs/correct.h"

#include <algorithm>
#include <cmath>

namespace campaign {

namespace {

// Stamps within this of the model agree with it as well as whole seconds can.
constexpr double kAgree = 0.5 * kStampResolution + 1e-3;

}  // namespace

mseed::RecordTiming record_timing(const StationClock& clock, const std::vector<ClockSegment>& segments,
                                  double start, double end) {
    mseed::RecordTiming t;
    const ClockPiece* p = piece_at(clock, start);
    if (!p) return t;
    t.correction_us = mseed::to_us(p->at(start));
    t.applied = true;
    t.quality = 'Q';
    // The stamps of the blocks under the record (or, for a record between
    // stamps, of the blocks next to it), against the model.
    double dev = -1;
    auto first = std::lower_bound(segments.begin(), segments.end(), start, [](const ClockSegment& g, double x) {
        return g.time + g.step * static_cast<double>(g.blocks) <= x;
    });
    if (first != segments.begin()) --first;
    for (auto g = first; g != segments.end() && g->time - g->step < end; ++g) {
        const double last = g->time + g->step * static_cast<double>(g->blocks - 1);
        if (last + g->step <= start) continue;
        // The segment has a single diff, so it is held against the model at both ends of its
        // overlap with the record. Clamping to the first and last stamp lets a record between
        // stamps use the nearest one.
        const double a = std::clamp(start, g->time, last), b = std::clamp(end, g->time, last);
        const ClockPiece* q = piece_at(clock, a);
        dev = std::max({dev, std::fabs(g->diff - q->at(a)), std::fabs(g->diff - q->at(b))});
    }
    if (dev < 0) return t;  // no stamp under the record
    t.clock_locked = true;
    // Quality is 100 up to kAgree and falls in a straight line to 0 at two stamp resolutions
    // beyond it. A deviation of kAgree plus one resolution gives 50.
    t.timing_quality = dev <= kAgree ? 100
                                     : static_cast<int>(std::lround(std::max(
                                           0.0, 100.0 * (1 - (dev - kAgree) / (2 * kStampResolution)))));
    t.questionable = dev > kStampResolution + 1e-3;
    return t;
}

ClockCorrector::ClockCorrector(Db& db) {
    for (StationClock& c : stored_clocks(db)) clocks_[c.sta] = std::move(c);
    for (auto& [sta, in] : clock_segments(db)) segments_[sta] = std::move(in.segments);
}

nlohmann::json ClockCorrector::correct(const std::string& sta, const std::string& chan, mseed::TraceSource& t) {
    const auto it = clocks_.find(sta);
    if (it == clocks_.end() || it->second.pieces.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (told_.insert(sta).second)
            warnings_.push_back("station " + sta + " has no clock model (" +
                                (it == clocks_.end() ? std::string("no recordings with block headers")
                                                     : it->second.note) +
                                "): its data are not corrected");
        // The trace is left as it was: its start is not moved and it gets no timing function.
        return nullptr;
    }
    const StationClock& clock = it->second;
    // Static because the timing function keeps a reference to it after this call has returned.
    static const std::vector<ClockSegment> none;
    const auto seg = segments_.find(sta);
    const std::vector<ClockSegment>& segments = seg == segments_.end() ? none : seg->second;
    const double t0 = static_cast<double>(t.start_us) / 1e6;
    const ClockPiece* p = piece_at(clock, t0);
    const int64_t c0 = mseed::to_us(p->at(t0));
    const double t1 = t0 + static_cast<double>(t.nsamp) / t.rate;
    t.start_us += c0;
    // Records come packed on the corrected start; their own times on the
    // sample clock are c0 earlier.
    t.timing = [&clock, &segments, c0](int64_t start_us, int64_t end_us) {
        mseed::RecordTiming r = record_timing(clock, segments, static_cast<double>(start_us - c0) / 1e6,
                                              static_cast<double>(end_us - c0) / 1e6);
        // The start already carries c0, so a record moves just by what its own correction adds.
        // With c0 = 250000 and 250400 microseconds at the record, the shift is 400.
        r.shift_us = r.correction_us - c0;
        return r;
    };
    const ClockPiece* q = piece_at(clock, t1);
    const double largest = std::max(std::fabs(p->at(t0)), std::fabs(q->at(t1)));
    return {{"sta", sta},
            {"chan", chan},
            {"piece", p - clock.pieces.data()},
            {"begins", p->begins},
            {"start", t0},
            {"end", t1},
            {"offset", p->at(t0)},
            {"ppm", p->ppm},
            {"largest", largest}};
}

std::vector<std::string> ClockCorrector::take_warnings() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // The swap empties the list, so a warning is handed out once; told_ stays filled and keeps the
    // station from being told again.
    out.swap(warnings_);
    return out;
}

}  // namespace campaign
