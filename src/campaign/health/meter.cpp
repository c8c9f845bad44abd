#include "campaign/health/meter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "wfdisc/header_pass.h"
#include "mseed/stored.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

namespace {

constexpr int64_t kZero = 32767;  // the recorded word of count 0

inline uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The longest stretch of set bits.
inline int longest_ones(uint64_t m) {
    int n = 0;
    for (; m; ++n) m &= m << 1;
    return n;
}

const uint8_t kZeros[2048] = {};

}  // namespace

DayMeter::DayMeter(int pos, double time, double rate, int64_t limit, std::vector<LineDay>& out)
    : pos_(pos), time_(time), rate_(rate), limit_(limit), out_(out) {
    start(day_of(time));
}

// Words are measured in chunks of 64: a chunk that the bytes given hold
// whole is measured where it lies, the words of one that they split wait in
// `held_` for the rest. A day's last words that make no whole chunk are
// measured one by one.
void DayMeter::take(const uint8_t* words, size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - index_));
    while (n > 0) {
        if (index_ >= next_day_at_) {
            end_day();
            start(day_ + 1);
        }
        const size_t m = static_cast<size_t>(
            std::min<int64_t>({static_cast<int64_t>(n), next_day_at_ - index_, static_cast<int64_t>(kChunk - nheld_)}));
        if (nheld_ == 0 && m == kChunk) {
            uint16_t w[kChunk];
            load(words, w, kChunk);
            chunk(w);
        } else {
            load(words, held_ + nheld_, m);
            nheld_ += m;
            if (nheld_ == kChunk) {
                chunk(held_);
                nheld_ = 0;
            }
        }
        words += 2 * m;
        n -= m;
        index_ += static_cast<int64_t>(m);
    }
}

void DayMeter::take_zeros(size_t n) {
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_ - index_));
    while (n > 0) {
        const size_t m = std::min(n, sizeof kZeros / 2);
        take(kZeros, m);
        n -= m;
    }
}

void DayMeter::flush() {
    end_day();
    limit_ = index_;  // nothing more
}

void DayMeter::end_day() {
    tail(held_, nheld_);
    nheld_ = 0;
    if (samples_ > 0) {
        LineDay d;
        d.pos = pos_;
        d.day = day_;
        d.samples = samples_;
        d.min = lo_ - kZero;
        d.max = hi_ - kZero;
        // The sums of c = u - 32767 from those of u.
        const int64_t su = static_cast<int64_t>(sum_), n = samples_;
        d.sum = su - n * kZero;
        d.sumsq = static_cast<int64_t>(sumsq_) - 2 * kZero * su + n * kZero * kZero;
        d.clipped = clipped_;
        d.flat = flat_;
        out_.push_back(d);
    }
    samples_ = 0;
}

void DayMeter::start(int64_t day) {
    day_ = day;
    samples_ = clipped_ = flat_ = run_ = 0;
    sum_ = sumsq_ = 0;
    // The first sample at or after the next midnight (a sample at midnight
    // belongs to the new day, whatever the rounding of time).
    next_day_at_ = static_cast<int64_t>(std::ceil((static_cast<double>(day + 1) * kDay - time_) * rate_ - 1e-6));
}

void DayMeter::load(const uint8_t* words, uint16_t* w, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(w, words, 2 * n);
    } else {
        for (size_t k = 0; k < n; ++k) w[k] = word_at(words + 2 * k);
    }
}

void DayMeter::tail(const uint16_t* w, size_t n) {
    if (n > 0 && samples_ == 0) lo_ = hi_ = w[0];
    for (size_t k = 0; k < n; ++k) {
        const uint16_t v = w[k];
        lo_ = std::min(lo_, v);
        hi_ = std::max(hi_, v);
        sum_ += v;
        sumsq_ += static_cast<uint64_t>(static_cast<uint32_t>(v) * v);
        clipped_ += (v == 0) | (v == 0xffff);
        run_ = run_ > 0 && v == last_ ? run_ + 1 : 1;
        flat_ = std::max(flat_, run_);
        last_ = v;
        ++samples_;
    }
}

// Fixed-length loops the compiler turns into vector instructions.
void DayMeter::chunk(const uint16_t* w) {
    if (samples_ == 0) lo_ = hi_ = w[0];
    uint16_t lo = lo_, hi = hi_;
    uint32_t sum = 0, clipped = 0;
    uint64_t sumsq = 0;
    for (size_t k = 0; k < kChunk; ++k) {
        const uint16_t v = w[k];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
        sumsq += static_cast<uint32_t>(v) * v;
        clipped += (v == 0) | (v == 0xffff);
    }
    lo_ = lo;
    hi_ = hi;
    sum_ += sum;
    sumsq_ += sumsq;
    clipped_ += clipped;

    // Bit k of `eq`: word k equals the word before it (the day's first word
    // has none). Four words at a time, each compared with the word before
    // it by shifting the four in, the lanes that are equal gathered by one
    // product whose partial products never meet.
    constexpr uint64_t low = 0x7fff7fff7fff7fffull, high = 0x8000800080008000ull;
    constexpr uint64_t gather = (1ull << 60) | (1ull << 45) | (1ull << 30) | (1ull << 15);
    uint64_t before = static_cast<uint64_t>(run_ > 0 ? last_ : static_cast<uint16_t>(w[0] ^ 1)) << 48;
    uint64_t eq = 0;
    for (size_t k = 0; k < kChunk; k += 4) {
        uint64_t x;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&x, w + k, 8);
        } else {
            x = w[k] | static_cast<uint64_t>(w[k + 1]) << 16 | static_cast<uint64_t>(w[k + 2]) << 32 |
                static_cast<uint64_t>(w[k + 3]) << 48;
        }
        const uint64_t d = x ^ ((x << 16) | (before >> 48));  // lane zero where equal
        const uint64_t zero = (~(((d & low) + low) | d) & high) >> 15;  // bits 0, 16, 32, 48
        eq |= ((zero * gather) >> 60) << k;
        before = x;
    }
    if (eq == ~0ull) {
        run_ += kChunk;
    } else {
        // The run going on from before, the runs inside, the run left open.
        run_ += std::countr_one(eq);
        flat_ = std::max<int64_t>(flat_, run_);
        if (eq) flat_ = std::max<int64_t>(flat_, longest_ones(eq) + 1);
        run_ = std::countl_one(eq) + 1;
    }
    flat_ = std::max(flat_, run_);
    last_ = w[kChunk - 1];
    samples_ += kChunk;
}

ChannelMeters::ChannelMeters(const RecordingPlan& plan, const std::string& type) : plan_(plan) {
    const std::vector<WalkChannel>& ch = plan.walk.ch;
    lines_.resize(ch.size());
    for (const WalkChannel& c : ch) {
        wfdisc w;
        fill_held_record(plan, c, "", type, w);
        lines_[static_cast<size_t>(c.pos)] = expected(w);
    }
    meters_.reserve(ch.size());
    for (size_t pos = 0; pos < ch.size(); ++pos)
        meters_.emplace_back(static_cast<int>(pos), lines_[pos].time, lines_[pos].rate,
                             lines_[pos].rate > 0 ? lines_[pos].nsamp : 0, days_);
    fed_.assign(ch.size(), 0);
}

ChannelMeters::Expected ChannelMeters::expected(const wfdisc& w) {
    css::WfdiscLine line;
    Expected e;
    if (css::parse_line(wfdisc_line(w), "", line).empty()) e = {true, line.time, line.smprate, line.nsamp};
    return e;
}

void ChannelMeters::take(int64_t off, const uint8_t* p, size_t n) {
    const std::vector<WalkChannel>& ch = plan_.walk.ch;
    if (ch.empty()) return;
    const int64_t end = off + static_cast<int64_t>(n);
    while (block_ < plan_.data_blocks) {
        const WalkChannel& c = ch[ci_];
        if (c.run_len > taken_) {
            const int64_t at = block_data_offset(plan_, block_) + c.run_off + taken_;
            if (at >= end) return;  // the rest comes with the next bytes
            if (at < off) {         // bytes skipped: the figures cannot be taken from them
                broken_ = true;
                return;
            }
            // Whole words; only the recording's last byte can be half of one.
            const int64_t len = std::min(c.run_len - taken_, end - at) / 2 * 2;
            if (len == 0) {
                odd_ = p[at - off];
                odd_at_ = at;
                return;
            }
            const size_t pos = static_cast<size_t>(c.pos);
            meters_[pos].take(p + (at - off), static_cast<size_t>(len / 2));
            fed_[pos] += len / 2;
            taken_ += len;
            if (taken_ < c.run_len) continue;
        }
        taken_ = 0;
        if (++ci_ == ch.size()) {
            ci_ = 0;
            ++block_;
        }
    }
}

bool ChannelMeters::finish(const std::vector<wfdisc>& lines, std::vector<LineDay>& out) {
    if (broken_ || lines.size() != lines_.size()) return false;
    for (size_t pos = 0; pos < lines.size(); ++pos) {
        const Expected e = expected(lines[pos]);
        if (!e.ok || !lines_[pos].ok || e.time != lines_[pos].time || e.rate != lines_[pos].rate ||
            e.nsamp != lines_[pos].nsamp || lines[pos].foff != 0)
            return false;
    }
    // A recording that ends inside a word: the conversion reads the missing
    // byte as zero. Runs past the end are zero words in the sample files.
    if (odd_at_ >= 0 && block_ < plan_.data_blocks &&
        odd_at_ == block_data_offset(plan_, block_) + plan_.walk.ch[ci_].run_off + taken_) {
        const size_t pos = static_cast<size_t>(plan_.walk.ch[ci_].pos);
        const uint8_t word[2] = {odd_, 0};
        meters_[pos].take(word, 1);
        ++fed_[pos];
    }
    for (const WalkChannel& c : plan_.walk.ch) {
        const size_t pos = static_cast<size_t>(c.pos);
        const int64_t words = plan_.data_blocks * (c.run_len / 2);
        if (fed_[pos] < words) meters_[pos].take_zeros(static_cast<size_t>(words - fed_[pos]));
        fed_[pos] = words;
    }
    for (DayMeter& m : meters_) m.flush();
    out = days_;
    std::stable_sort(out.begin(), out.end(),
                     [](const LineDay& a, const LineDay& b) { return a.pos < b.pos; });
    return true;
}

namespace {

std::string measure_lines(const std::vector<css::WfdiscLine>& lines, std::vector<LineDay>& out) {
    std::vector<int32_t> counts(1 << 14);
    std::vector<uint8_t> words(2 * counts.size());
    for (size_t pos = 0; pos < lines.size(); ++pos) {
        const css::WfdiscLine& line = lines[pos];
        if (!(line.smprate > 0)) continue;
        mseed::LineCounts reader(line);
        if (!reader.warning().empty()) return reader.warning();
        DayMeter meter(static_cast<int>(pos), line.time, line.smprate, line.nsamp, out);
        while (size_t n = reader.read(counts.data(), counts.size())) {
            // Back to the recorded words: the counts are -32767 to 32768.
            for (size_t k = 0; k < n; ++k) {
                const uint32_t u = static_cast<uint32_t>(counts[k] + kZero);
                words[2 * k] = static_cast<uint8_t>(u);
                words[2 * k + 1] = static_cast<uint8_t>(u >> 8);
            }
            meter.take(words.data(), n);
        }
        meter.flush();
    }
    return "";
}

}  // namespace

std::string measure_quality(const std::string& wfdisc_path, std::vector<LineDay>& out) {
    try {
        const css::Wfdisc wf = css::read_wfdisc(wfdisc_path);
        if (!wf.messages.empty()) return wfdisc_path + ": " + wf.messages.front();
        return measure_lines(wf.lines, out);
    } catch (const css::Error& e) {
        return e.what();
    }
}

std::string measure_quality(const std::vector<wfdisc>& lines, const std::string& root, std::vector<LineDay>& out) {
    try {
        std::vector<css::WfdiscLine> parsed(lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            const std::string why = css::parse_line(wfdisc_line(lines[i]), root + "/", parsed[i]);
            if (!why.empty()) return std::string(lines[i].sta) + " " + lines[i].chan + ": " + why;
        }
        return measure_lines(parsed, out);
    } catch (const css::Error& e) {
        return e.what();
    }
}

}  // namespace campaign
