// Synthetic recording writer: configuration block, block headers and channel
// runs written byte by byte at absolute file offsets.
#include "ruvagen/ruvagen.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

#include <fcntl.h>
#include <unistd.h>

namespace ruvagen {
namespace {

// Absolute file offsets of the fields the converter reads.
constexpr int64_t kConfigStart = 3072;
constexpr int64_t kConfigEnd = 4097;  // one past the configuration block
constexpr int64_t kSysName = 3142;
constexpr int64_t kNGrp = 3163;
constexpr int64_t kTlim = 3174;
// The freq field is two bytes wide and starts at an odd offset, so fields are placed byte by byte
// rather than through a struct. With six groups the last channel list ends at 3243 + 300 + 15 =
// 3558, in front of the stream fields at 3581.
constexpr int64_t kGroupFreq = 3239;  // + 60 * g, int16
constexpr int64_t kGroupNCh = 3242;   // + 60 * g, int8
constexpr int64_t kGroupChan = 3243;  // + 60 * g, 16 x int8
constexpr int64_t kGroupStride = 60;
constexpr int64_t kStrRecLen = 3581;
constexpr int64_t kStrFileSize = 3582;
constexpr int64_t kStrNCh = 3584;
constexpr int64_t kStrChan = 3585;
constexpr int64_t kPrmName = 3714;  // + 24 * c, char[8]
constexpr int64_t kPrmStride = 24;

// The same limits as the reader's select_groups and list_count: entries beyond 6 groups or 16
// channels are not written and take no part in the walk.
constexpr int kMaxGroups = 6;
constexpr int kMaxList = 16;
constexpr int kChannels = 16;
constexpr int kNameBytes = 8;
constexpr int kStationBytes = 8;

// Block header: size and offsets of the start fields within it.
constexpr int64_t kHeaderBytes = 256;
constexpr int kHdDay = 8, kHdMonth = 10, kHdYear = 12, kHdHour = 14, kHdMinute = 16,
              kHdSecond = 18, kHdMs = 20, kHdLat = 76, kHdLon = 80, kHdAlt = 84;

static_assert(first_block_offset == 4608);
static_assert(kConfigStart + 1025 == kConfigEnd);

// A non-zero byte that depends on the file offset only, so that the same
// byte comes out however the file is produced.
uint8_t filler(int64_t offset) {
    // The mixing steps spread neighbouring offsets over unrelated values. x % 255 lies in 0..254,
    // so adding 1 gives 1..255, and a zero byte in the output must come from a field that was
    // written on purpose.
    uint64_t x = static_cast<uint64_t>(offset) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<uint8_t>(x % 255 + 1);
}

// `offset` is the absolute file position of out[0], not a position in the buffer. Passing anything
// else would make the bytes depend on how the output is split into pieces.
void fill(uint8_t* out, int64_t offset, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = filler(offset + i);
}

// Keeps the low 8 bits only: -1 is stored as 0xFF, which a signed reader sees as -1 again, while
// 300 would come out as 44.
void put8(uint8_t* p, int v) { p[0] = static_cast<uint8_t>(v & 0xFF); }

// Low byte first, whatever the host's byte order. Negative values go out in two's complement, so
// -2 becomes FE FF.
void put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// The float's bits are copied into an integer and then shifted out low byte first, which avoids
// both aliasing trouble and a dependence on the host's byte order.
void put_f32(uint8_t* p, float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((u >> (8 * i)) & 0xFF);
}

// Wraps a month number into 1..12. The remainder of a negative number is negative in C++, hence
// the two cases: 13 gives 1, 0 gives 12 and -11 gives 1.
int64_t positive_month(int64_t m) { return (m - 1) % 12 < 0 ? (m - 1) % 12 + 13 : (m - 1) % 12 + 1; }

// Days since 1970-01-01 of a civil date; months outside 1..12 and days
// outside the month count on from the year and month.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // The year carry needs the month as given, so it has to come before the wrap in the next line.
    // Month 13 adds one year, month 0 takes one off, and month -12 takes off two.
    y += (m - 1 >= 0 ? (m - 1) / 12 : -((12 - m) / 12));
    m = positive_month(m);
    // Counting years from March puts the leap day at the end of the year, so the day-of-year
    // formula below needs no leap test.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 2026-03-01 the era is 5, doy 0 and doe 9496, which gives 730485 + 9496 -
    // 719468 = 20513.
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t y, m, d, hh, mm, ss;
};

Civil civil_from_seconds(int64_t t) {
    // Division rounded down, so that times before 1970 fall on the earlier day with a remainder in
    // 0..86399: t = -1 gives day -1 and rest 86399, that is 23:59:59.
    int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    int64_t rest = t - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March = 0 to February = 11. January and February therefore belong to
    // the following civil year, which the return line adds back.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d, rest / 3600, rest / 60 % 60, rest % 60};
}

// Sine tables, one per channel number modulo 16: period and amplitude grow
// apart between channels so that a swapped channel shows.
struct SineTables {
    std::array<std::vector<uint16_t>, kChannels> table;
    SineTables() {
        const double two_pi = 6.283185307179586476925;
        for (int c = 0; c < kChannels; ++c) {
            // Periods run from 40 to 385 samples and amplitudes from 30000 down to 7500. The
            // period is counted in samples, so the sampling rate has no influence on this wave.
            const int period = 40 + 23 * c;
            const double amplitude = 30000.0 - 1500.0 * c;
            auto& t = table[static_cast<size_t>(c)];
            t.resize(static_cast<size_t>(period));
            for (int i = 0; i < period; ++i) {
                const double v = 32768.0 + std::round(amplitude * std::sin(two_pi * i / period));
                t[static_cast<size_t>(i)] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
            }
        }
    }
};

const std::vector<uint16_t>& sine_table(int chan) {
    // Built once, on the first call. The mask maps any channel number into 0..15, so 16 shares the
    // table of 0 and -1 that of 15.
    static const SineTables tables;
    return tables.table[static_cast<size_t>(chan & (kChannels - 1))];
}

// Remainder in 0..m-1 for a positive `m`, also when `a` is negative, so that the result can index
// a table.
int64_t positive_mod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

uint16_t ramp_value(int chan, int64_t index) {
    // Unsigned arithmetic wraps, and only the low 16 bits are kept. As 7919 is odd, a channel runs
    // through all 65536 values before it repeats.
    const uint64_t v = static_cast<uint64_t>(index) * 7919u +
                       static_cast<uint64_t>(static_cast<int64_t>(chan)) * 4099u;
    return static_cast<uint16_t>(v & 0xFFFF);
}

// Writes `n` samples of channel `chan`, starting at stream index `index0`,
// as little-endian words.
uint16_t tone_value(const Tone& tone, int rate, int64_t index) {
    // Only the fraction of a cycle is passed to the sine, which keeps its argument small at large
    // indices. `rate` must not be zero.
    const double phase = std::fmod(tone.hz * static_cast<double>(index) / rate, 1.0);
    // The amplitude comes from the caller, so the clamp below cuts off peaks that do not fit 16
    // bits instead of letting them wrap.
    const double v = 32767.0 + std::round(tone.amplitude * std::sin(2 * std::numbers::pi * phase));
    return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
}

// `out` must have room for 2 * n bytes. Sample i must equal sample_value() at index0 + i, so a
// change to a wave has to be made for both. The tone ignores `chan`; the ramp and the sine ignore
// `rate`.
void write_run(uint8_t* out, Wave wave, int chan, int64_t index0, int64_t n, const Tone& tone, int rate) {
    if (wave == Wave::tone) {
        for (int64_t i = 0; i < n; ++i) {
            const uint16_t v = tone_value(tone, rate, index0 + i);
            out[2 * i] = static_cast<uint8_t>(v & 0xFF);
            out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return;
    }
    if (wave == Wave::ramp) {
        uint16_t v = ramp_value(chan, index0);
        for (int64_t i = 0; i < n; ++i) {
            out[2 * i] = static_cast<uint8_t>(v & 0xFF);
            out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
            // Adding 7919 modulo 65536 gives the same value as ramp_value() at the next index.
            v = static_cast<uint16_t>(v + 7919u);
        }
        return;
    }
    const auto& t = sine_table(chan);
    const int64_t period = static_cast<int64_t>(t.size());
    // The phase comes from the stream index, so a wave goes on unbroken across blocks: channel 0
    // has a period of 40, and a run starting at index 250 begins at phase 10.
    int64_t phase = positive_mod(index0, period);
    for (int64_t i = 0; i < n; ++i) {
        const uint16_t v = t[static_cast<size_t>(phase)];
        out[2 * i] = static_cast<uint8_t>(v & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        if (++phase == period) phase = 0;
    }
}

// Samples of one channel in one block: 2 seconds at 100 give 200. A zero or negative length or
// rate gives an empty run, so the block size cannot shrink below its header.
int64_t run_samples(const RecordingDesc& desc, int freq) {
    const int64_t n = static_cast<int64_t>(desc.rec_len) * freq;
    return n > 0 ? n : 0;
}

// Lays out one recording: the 4608 bytes in front of the first block and
// every block, each written into a caller's buffer.
class Layout {
public:
    // The run lengths and the block size are fixed here, once, from the walk order. Four runs of
    // 200 samples give 256 + 4 * 400 = 1856 bytes.
    explicit Layout(const RecordingDesc& desc) : desc_(desc), walk_(walk_order(desc)) {
        block_bytes_ = kHeaderBytes;
        for (const auto& w : walk_) {
            runs_.push_back(run_samples(desc_, w.freq));
            block_bytes_ += 2 * runs_.back();
        }
    }

    int64_t block_bytes() const { return block_bytes_; }

    // The first_block_offset bytes in front of the first block.
    void preamble(uint8_t* out) const {
        // The filler goes in first and the fields are written over it. `out` must hold
        // first_block_offset bytes even when the file is later cut shorter.
        fill(out, 0, first_block_offset);
        auto at = [out](int64_t offset) { return out + offset; };

        // Station: raw bytes, NUL-padded.
        for (int i = 0; i < kStationBytes; ++i) {
            const size_t k = static_cast<size_t>(i);
            put8(at(kSysName + i), k < desc_.station.size() ? static_cast<uint8_t>(desc_.station[k]) : 0);
        }

        const int ngroups = static_cast<int>(std::min<size_t>(desc_.groups.size(), kMaxGroups));
        // Overrides above -1000 are stored as they are, so that counts such as -1 can be produced.
        // Otherwise the count is the full list size, even when it exceeds the entries written
        // below. The overrides change only the stored counts: the walk goes by the lists
        // themselves.
        put8(at(kNGrp), desc_.n_grp_override > -1000 ? desc_.n_grp_override
                                                      : static_cast<int>(desc_.groups.size()));
        put16(at(kTlim), desc_.tlim);
        for (int g = 0; g < ngroups; ++g) {
            const GroupDesc& gd = desc_.groups[static_cast<size_t>(g)];
            put16(at(kGroupFreq + kGroupStride * g), gd.freq);
            put8(at(kGroupNCh + kGroupStride * g),
                 gd.n_ch_override > -1000 ? gd.n_ch_override : static_cast<int>(gd.chans.size()));
            const size_t n = std::min<size_t>(gd.chans.size(), kMaxList);
            for (size_t k = 0; k < n; ++k)
                put8(at(kGroupChan + kGroupStride * g + static_cast<int64_t>(k)), gd.chans[k]);
        }

        put8(at(kStrRecLen), desc_.rec_len);
        put16(at(kStrFileSize), desc_.file_size);
        put8(at(kStrNCh), desc_.stream_n_ch_override > -1000 ? desc_.stream_n_ch_override
                                                             : static_cast<int>(desc_.stream.size()));
        const size_t ns = std::min<size_t>(desc_.stream.size(), kMaxList);
        for (size_t k = 0; k < ns; ++k) put8(at(kStrChan + static_cast<int64_t>(k)), desc_.stream[k]);

        // Channel names: the text, its NUL when shorter than 8 bytes, filler after.
        for (int c = 0; c < kChannels; ++c) {
            const std::string name = channel_name(desc_, c);
            const size_t len = std::min<size_t>(name.size(), kNameBytes);
            uint8_t* p = at(kPrmName + kPrmStride * c);
            for (size_t k = 0; k < len; ++k) p[k] = static_cast<uint8_t>(name[k]);
            // A name of 8 bytes or more fills the field and leaves no room for a NUL; field_text
            // then takes all 8 bytes.
            if (len < kNameBytes) p[len] = 0;
        }
    }

    // Block b: header and runs, block_bytes() bytes.
    void block(int64_t b, uint8_t* out) const {
        write_header(out, b);
        uint8_t* p = out + kHeaderBytes;
        for (size_t k = 0; k < walk_.size(); ++k) {
            // b * runs_[k] is the channel's stream index at the start of this block, so samples
            // are numbered through the whole recording and not per block.
            write_run(p, desc_.wave, walk_[k].chan, b * runs_[k], runs_[k], desc_.tone, walk_[k].freq);
            for (const Held& h : desc_.held) {
                if (h.chan != walk_[k].chan) continue;
                // The part of the held range that lies in this block. With runs of 200 samples, a
                // range from 350 with count 100 covers 350..399 in block 1 and 400..449 in block
                // 2. Without overlap i0 >= i1 and nothing is written. This must follow write_run,
                // which would overwrite it, and where ranges overlap the later entry wins.
                const int64_t i0 = std::max(h.from, b * runs_[k]), i1 = std::min(h.from + h.count, (b + 1) * runs_[k]);
                for (int64_t i = i0; i < i1; ++i) {
                    p[2 * (i - b * runs_[k])] = static_cast<uint8_t>(h.value & 0xFF);
                    p[2 * (i - b * runs_[k]) + 1] = static_cast<uint8_t>(h.value >> 8);
                }
            }
            p += 2 * runs_[k];
        }
    }

private:
    // Header of block b: filler, the start fields and the position when
    // asked for. Later blocks carry their stamps, or other dates than the
    // first so that reading a later header shows.
    void write_header(uint8_t* out, int64_t b) const {
        const int64_t offset = first_block_offset + b * block_bytes_;
        // Fields not written below, such as the position when it is not asked for, keep these
        // filler bytes.
        fill(out, offset, kHeaderBytes);
        // The first block always takes the date fields exactly as described, without normalising
        // them, so an out-of-range month reaches the file unchanged.
        if (b == 0 || desc_.later == LaterDates::shifted) {
            // The shift for later blocks runs through 1..13 and is never 0: block 1 gets 2, block
            // 12 gets 13 and block 13 gets 1.
            const int shift = b == 0 ? 0 : 1 + static_cast<int>(b % 13);
            put16(out + kHdDay, desc_.day + shift);
            put16(out + kHdMonth, desc_.month + shift);
            put16(out + kHdYear, desc_.year + shift);
            put16(out + kHdHour, desc_.hour + shift);
            put16(out + kHdMinute, desc_.minute + shift);
            put16(out + kHdSecond, desc_.second + shift);
            put16(out + kHdMs, desc_.ms + shift);
        } else {
            // The ms field is kept as the first block's: stamps move in whole seconds.
            const int64_t start = start_second(desc_);
            // The nominal time of the block plus its stamp error, turned back into a valid date,
            // so carries over midnight or the end of a month come out right.
            const Civil c = civil_from_seconds(start + b * desc_.rec_len + stamp_offset(desc_, b));
            put16(out + kHdDay, static_cast<int>(c.d));
            put16(out + kHdMonth, static_cast<int>(c.m));
            put16(out + kHdYear, static_cast<int>(c.y));
            put16(out + kHdHour, static_cast<int>(c.hh));
            put16(out + kHdMinute, static_cast<int>(c.mm));
            put16(out + kHdSecond, static_cast<int>(c.ss));
            put16(out + kHdMs, desc_.ms);
        }
        if (desc_.position) {
            const auto [lat, lon] = block_position(desc_, b);
            put_f32(out + kHdLat, lat);
            put_f32(out + kHdLon, lon);
            put16(out + kHdAlt, desc_.pos.alt);
        }
    }

    // Held by reference: the description must outlive the layout and stay unchanged, because
    // walk_, runs_ and block_bytes_ are computed from it only once.
    const RecordingDesc& desc_;
    std::vector<WalkEntry> walk_;
    std::vector<int64_t> runs_;  // samples per run, in walk order
    int64_t block_bytes_ = kHeaderBytes;
};

using Sink = std::function<bool(const uint8_t*, size_t)>;

// Produces the file bytes in order and hands them to `sink` in pieces of a
// few MiB. Both build() and write_file() go through here.
bool generate(const RecordingDesc& desc, const Sink& sink) {
    // The preamble and the blocks are produced whole and only shortened when handed on, so
    // `remaining` alone decides where a cut file ends. A false return from the sink stops the work
    // at once and is passed to the caller.
    const Layout layout(desc);
    int64_t remaining = file_bytes(desc);
    const int64_t bb = layout.block_bytes();

    constexpr int64_t kChunk = 4 << 20;
    // Pieces consist of whole blocks. A block of 1856 bytes gives 2259 per piece; a block longer
    // than 4 MiB still gets a piece of its own. The header keeps `bb` at 256 or more, so the
    // division is defined.
    const int64_t per_chunk = std::max<int64_t>(1, kChunk / bb);
    // One buffer serves the preamble and the block pieces in turn, hence the larger of the two
    // sizes.
    std::vector<uint8_t> buf(static_cast<size_t>(std::max<int64_t>(first_block_offset, per_chunk * bb)));

    layout.preamble(buf.data());
    const int64_t head = std::min(remaining, first_block_offset);
    if (head > 0 && !sink(buf.data(), static_cast<size_t>(head))) return false;
    remaining -= head;

    const int64_t blocks = std::max<int64_t>(desc.blocks, 0);
    for (int64_t b = 0; b < blocks && remaining > 0; b += per_chunk) {
        const int64_t n = std::min(per_chunk, blocks - b);
        for (int64_t k = 0; k < n; ++k) layout.block(b + k, buf.data() + k * bb);
        // Shorter than the piece only where the cut falls inside it; `remaining` then reaches 0
        // and ends the loop.
        const int64_t len = std::min(remaining, n * bb);
        if (!sink(buf.data(), static_cast<size_t>(len))) return false;
        remaining -= len;
    }
    return true;
}

}  // namespace

// Whole seconds by which the stamp of block `b` departs from its nominal time. A jump counts from
// its block onwards, and several add up.
int64_t stamp_offset(const RecordingDesc& desc, int64_t b) {
    int64_t off = 0;
    for (const StampJump& j : desc.jumps)
        if (j.block <= b) off += j.seconds;
    const double at = static_cast<double>(start_second(desc) + b * desc.rec_len);
    // Drift, in seconds per block, and clock error are added before rounding, so their fractions
    // combine. Rounding is downwards: 1.5 gives 1, but -0.25 gives -1.
    return off + static_cast<int64_t>(std::floor(desc.drift * static_cast<double>(b) + clock_offset(desc.clock, at)));
}

// The constant offset plus a part growing with the distance from the clock's epoch: 50 ppm over
// 86400 seconds add 4.32 seconds. Before the epoch that part changes sign.
double clock_offset(const Clock& c, double t) { return c.offset + c.ppm * 1e-6 * (t - static_cast<double>(c.epoch)); }

// Seconds since 1970 with no time zone applied and without the ms field. Values out of range carry
// over: hour 25 becomes 01:00 on the next day.
int64_t start_second(const RecordingDesc& desc) {
    return days_from_civil(desc.year, desc.month, desc.day) * 86400 + int64_t{desc.hour} * 3600 +
           int64_t{desc.minute} * 60 + desc.second;
}

std::pair<float, float> block_position(const RecordingDesc& desc, int64_t b) {
    // Two values in -1..1 from the block number.
    auto unit = [b](uint64_t salt) {
        // The salt gives latitude and longitude separate values for the same block. x % 2001 lies
        // in 0..2000, so the result moves in steps of 0.001 and the position strays from the base
        // by at most the noise.
        uint64_t x = static_cast<uint64_t>(b) * 0x9E3779B97F4A7C15ULL + salt;
        x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 32;
        return static_cast<double>(x % 2001) / 1000.0 - 1.0;
    };
    return {static_cast<float>(desc.pos.lat + desc.pos.noise * unit(1)),
            static_cast<float>(desc.pos.lon + desc.pos.noise * unit(2))};
}

// Must select groups as select_groups does, or the runs written here would not be where the reader
// looks for them.
std::vector<WalkEntry> walk_order(const RecordingDesc& desc) {
    std::vector<WalkEntry> walk;
    const size_t ns = std::min<size_t>(desc.stream.size(), kMaxList);
    const size_t ngroups = std::min<size_t>(desc.groups.size(), kMaxGroups);
    for (size_t g = 0; g < ngroups; ++g) {
        const GroupDesc& gd = desc.groups[g];
        const size_t nc = std::min<size_t>(gd.chans.size(), kMaxList);
        size_t matches = 0;
        // Pairs are counted, not distinct channels: group {5} against stream {5, 5} has 2 matches
        // for 1 entry and is left out, while an empty group matches but adds no runs. Comparing as
        // int8_t uses the values as they are stored in the file.
        for (size_t j = 0; j < ns; ++j)
            for (size_t k = 0; k < nc; ++k)
                if (static_cast<int8_t>(desc.stream[j]) == static_cast<int8_t>(gd.chans[k])) ++matches;
        if (matches != nc) continue;
        for (size_t k = 0; k < nc; ++k) walk.push_back({static_cast<int>(g), gd.chans[k], gd.freq});
    }
    return walk;
}

int64_t block_bytes(const RecordingDesc& desc) { return Layout(desc).block_bytes(); }

// The cut is taken off the end and may reach into the preamble; one longer than the file leaves 0
// bytes. Negative block counts and cuts count as 0.
int64_t file_bytes(const RecordingDesc& desc) {
    const int64_t whole = first_block_offset + std::max<int64_t>(desc.blocks, 0) * block_bytes(desc);
    return std::max<int64_t>(0, whole - std::max<int64_t>(desc.cut, 0));
}

// Computes one sample directly from its index, without producing the samples before it; held
// values are not applied in this overload.
uint16_t sample_value(Wave wave, int chan, int64_t index, const Tone& tone, int rate) {
    if (wave == Wave::tone) return tone_value(tone, rate, index);
    if (wave == Wave::ramp) return ramp_value(chan, index);
    const auto& t = sine_table(chan);
    return t[static_cast<size_t>(positive_mod(index, static_cast<int64_t>(t.size())))];
}

uint16_t sample_value(const RecordingDesc& desc, int chan, int64_t index) {
    // Used for a channel that is not in the walk; for one in several selected groups the last
    // entry's rate stands. Only the tone depends on it.
    int rate = 100;
    for (const WalkEntry& w : walk_order(desc))
        if (w.chan == chan) rate = w.freq;
    uint16_t v = sample_value(desc.wave, chan, index, desc.tone, rate);
    // No early exit, so that the last matching range wins, as it does when the blocks are written.
    for (const Held& h : desc.held)
        if (h.chan == chan && index >= h.from && index < h.from + h.count) v = h.value;
    return v;
}

std::vector<uint8_t> build(const RecordingDesc& desc) {
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(file_bytes(desc)));
    generate(desc, [&bytes](const uint8_t* p, size_t n) {
        bytes.insert(bytes.end(), p, p + n);
        return true;
    });
    return bytes;
}

int write_file(const RecordingDesc& desc, const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const bool ok = generate(desc, [fd](const uint8_t* p, size_t n) {
        // write() may take fewer bytes than offered, so the loop goes on with the rest; a call
        // interrupted by a signal is repeated.
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    });
    // close() may change errno, so the cause of a failed write is kept first and restored below. A
    // failing close() after good writes is reported too, since some write errors only show there.
    // After a failure the partly written file stays in place.
    const int saved = errno;
    if (::close(fd) != 0 && ok) return -1;
    if (!ok) {
        errno = saved;
        return -1;
    }
    return 0;
}

std::string channel_name(const RecordingDesc& desc, int c) {
    if (c >= 0 && static_cast<size_t>(c) < desc.names.size()) return desc.names[static_cast<size_t>(c)];
    return "C" + std::to_string(c);
}

int64_t blocks_for_size(const RecordingDesc& desc, int64_t bytes) {
    const int64_t bb = block_bytes(desc);
    // Adding half a block rounds to the nearest count. For 10000 bytes and blocks of 1856, (5392 +
    // 928) / 1856 gives 3. The result is at least 1, and a cut is not considered.
    const int64_t n = (bytes - first_block_offset + bb / 2) / bb;
    return std::max<int64_t>(1, n);
}

RecordingDesc sample_preset() {
    RecordingDesc s;
    s.station = "KTV";
    // The channels of the third group are not in the stream list below, so that group is described
    // in the configuration but gets no runs.
    s.groups = {{100, {0, 1, 2}}, {100, {3}}, {50, {4, 5}}};
    s.stream = {0, 1, 2, 3};
    s.names = {"SHZ", "SHN", "SHE", "BHZ"};
    s.rec_len = 2;
    s.year = 2026;
    s.month = 3;
    s.day = 1;
    s.hour = 12;
    s.minute = 0;
    s.second = 0;
    s.ms = 0;
    s.blocks = 30;
    return s;
}

RecordingDesc bench_preset(int64_t bytes) {
    RecordingDesc s;
    s.station = "KTV";
    GroupDesc g;
    g.freq = 250;
    for (int c = 0; c < kChannels; ++c) {
        g.chans.push_back(c);
        s.stream.push_back(c);
        s.names.push_back((c < 10 ? "CH0" : "CH") + std::to_string(c));
    }
    s.groups = {g};
    s.rec_len = 2;
    // Has to come after the groups, the stream and the record length, which determine the block
    // size: 16 runs of 500 samples make 256 + 16000 = 16256 bytes.
    s.blocks = blocks_for_size(s, bytes);
    return s;
}

}  // namespace ruvagen
