// Measuring the samples of a recording's lines a UTC day at a time: the
// count, range, sums, clipped samples and the longest run of one value that
// the quality figures are made of.
//
// The figures are taken from the recorded words the conversion reads (its
// windows of the input, handed on in file order), so that no sample file is
// read again. Lines that the campaign layer cuts after the conversion (at
// clock jumps) are measured from their sample files instead, with the same
// meter.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "campaign/session/db.h"
#include "recording/plan.h"
#include "wfdisc/wfdisc.h"

namespace campaign {

constexpr double kDay = 86400;

// The UTC day (days since 1970-01-01) of the epoch time `t`: the one rule
// for the day of a sample and of a line's time covered.
inline int64_t day_of(double t) { return static_cast<int64_t>(std::floor(t / kDay)); }

// The figures of one line's samples, a day at a time: it is given the
// line's recorded words u (little-endian, 2 bytes each) in order, and takes
// the first `limit` of them. The figures are of the signed counts u - 32767.
class DayMeter {
public:
    DayMeter(int pos, double time, double rate, int64_t limit, std::vector<LineDay>& out);
    void take(const uint8_t* words, size_t n);
    void take_zeros(size_t n);  // n words of value 0
    int64_t taken() const { return index_; }
    // Ends the day being measured; the meter takes nothing after.
    void flush();

private:
    static constexpr size_t kChunk = 64;  // words measured together, a bit each in a mask
    void end_day();  // measures the held words and keeps the day's figures
    static void load(const uint8_t* words, uint16_t* w, size_t n);
    void chunk(const uint16_t* w);  // kChunk words
    void tail(const uint16_t* w, size_t n);
    void start(int64_t day);

    int pos_;
    double time_, rate_;
    int64_t limit_;
    std::vector<LineDay>& out_;
    int64_t day_ = 0, index_ = 0, next_day_at_ = 0;
    // The day so far, in recorded words.
    int64_t samples_ = 0, clipped_ = 0, flat_ = 0, run_ = 0;
    uint64_t sum_ = 0, sumsq_ = 0;
    uint16_t lo_ = 0, hi_ = 0, last_ = 0;
    uint16_t held_[kChunk];
    size_t nheld_ = 0;
};

// The figures of every channel of one conversion, from the input bytes it
// reads. `plan` is the recording's (as the conversion makes it) and `type`
// the sample type it converts to.
class ChannelMeters {
public:
    ChannelMeters(const RecordingPlan& plan, const std::string& type);
    ChannelMeters(const ChannelMeters&) = delete;
    ChannelMeters& operator=(const ChannelMeters&) = delete;
    void take(int64_t off, const uint8_t* p, size_t n);
    // The figures, for lines in walk order with the times, rates and counts
    // the conversion writes, ended at the last sample the recording holds
    // (fill_held_record); false when `lines` are other lines (cut after
    // the conversion), which must then be measured from their files.
    bool finish(const std::vector<wfdisc>& lines, std::vector<LineDay>& out);

private:
    // A line as its wfdisc text gives it: the days are split where a reader
    // of the file splits them.
    struct Expected {
        bool ok = false;  // the text parsed
        double time = 0, rate = 0;
        int64_t nsamp = 0;
    };
    static Expected expected(const wfdisc& w);

    const RecordingPlan& plan_;
    std::vector<Expected> lines_;  // by walk position
    std::vector<LineDay> days_;    // of every channel
    std::vector<DayMeter> meters_;
    std::vector<int64_t> fed_;     // words handed to each meter
    // Where the walk stands: block, channel of the walk, bytes of its run taken.
    int64_t block_ = 0;
    size_t ci_ = 0;
    int64_t taken_ = 0;
    bool broken_ = false;   // bytes were not handed on in order
    int64_t odd_at_ = -1;   // a last byte that is half a word, and where
    uint8_t odd_ = 0;
};

// Measures the samples of every line of the wfdisc file `wfdisc_path` (a
// recording's, as converted). "" or why not.
std::string measure_quality(const std::string& wfdisc_path, std::vector<LineDay>& out);

// Measures the samples of `lines` (a recording's, as the database holds
// them: their dir relative to the campaign folder `root`). "" or why not.
std::string measure_quality(const std::vector<wfdisc>& lines, const std::string& root, std::vector<LineDay>& out);

}  // namespace campaign
