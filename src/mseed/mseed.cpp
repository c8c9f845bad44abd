/*
 * Packs integer samples into Steim-2 miniSEED records through libmseed, splits traces into one
 * file per channel and UTC day, and reads, decodes or relabels finished records. Samples go from a
 * trace source straight into the buffer of a TraceWriter; libmseed packs that buffer and hands its
 * records, through a callback, to a sink that writes them out. The day writer sends lone pieces
 * directly to the file and sorts the records of overlapping pieces by time through a temporary
 * file. Errors surface as exceptions, with libmseed's own text kept per thread until the failing
 * call is reported. A writer needs each reserve() followed by its commit(), and finish() at the
 * end.
 */
#include "mseed/mseed.h"
#include "platform/files.h"

#include <fcntl.h>
#include <libmseed.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace mseed {

namespace {

// libmseed tells its errors through a log function; the last one of this
// thread goes into the exception that follows.
thread_local std::string last_error;

// Called by libmseed: must not throw.
void keep_error(char* text) noexcept {
    // The assignment can allocate and so throw; losing the message is acceptable, letting an
    // exception run into libmseed's C code is not.
    try {
        last_error = text ? text : "";
        // The text is later joined into a one-line exception message, so the line end libmseed
        // adds has to go.
        while (!last_error.empty() && (last_error.back() == '\n' || last_error.back() == ' ')) {
            last_error.pop_back();
        }
    } catch (...) {
        last_error.clear();
    }
}
void drop_diagnostic(char*) {}

// Unpacks the record it is given: the first unpacking, like the first
// packing, reads settings into libmseed's globals.
void unpack_once(char* record, int length, void*) {
    MSRecord* msr = nullptr;
    msr_parse(record, length, &msr, length, 1, 0);
    msr_free(&msr);
}

// Sets libmseed's logging up, and packs and unpacks one sample once: the
// first packing and unpacking read settings into libmseed's globals, which
// must happen before threads pack at once.
void init_logging() {
    // Writers and record readers all call this first, from whatever thread they run in; call_once
    // makes the later callers wait until the first has finished the setup.
    static std::once_flag once;
    std::call_once(once, [] {
        ms_loginit(drop_diagnostic, nullptr, keep_error, nullptr);
        MSTrace* t = mst_init(nullptr);
        if (!t) return;
        int32_t one = 0;
        // The sample has to live in malloc memory because libmseed resizes and frees the trace's
        // buffer itself.
        t->datasamples = std::malloc(sizeof one);
        if (t->datasamples) {
            std::memcpy(t->datasamples, &one, sizeof one);
            t->numsamples = t->samplecnt = 1;
            t->samprate = 1;
            t->sampletype = 'i';
            std::memcpy(t->network, "XX", 3);
            std::memcpy(t->station, "X", 2);
            std::memcpy(t->channel, "X", 2);
            int64_t packed = 0;
            // The flush argument of 1 forces out a record for this single sample; without it
            // libmseed would wait for a full record and unpack_once would not run.
            mst_pack(t, unpack_once, nullptr, 512, DE_STEIM2, 1, &packed, 1, 0, nullptr);
        }
        mst_free(&t);
    });
}

// An empty string passes here; whether a code may be empty is decided by the minimum length in
// check_codes.
bool code_chars(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// At most 10 characters are copied, so the last of the 11 bytes stays zero and the field is always
// a terminated string.
void copy_code(char (&field)[11], const std::string& code) {
    std::memset(field, 0, sizeof field);
    std::memcpy(field, code.data(), std::min(code.size(), sizeof field - 1));
}

constexpr int64_t kDayUs = 86400LL * 1000000LL;

// Division rounding down, where C++ rounds toward zero. A time of -1 us gives 0 - 1 = -1, the day
// before 1970-01-01, instead of day 0; exact multiples need no correction.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads errno, so it must be called before anything else can change it after the failed call.
std::string sys_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Creates each parent in turn: "/a/b" gives "/a", then "/a/b". The search starts at index 1, which
// skips a leading slash. A folder that exists already, perhaps just made by another process, is no
// error.
void make_dirs(const std::string& dir) {
    std::string part;
    size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        part = dir.substr(0, at);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            throw Error(sys_error("cannot create folder", part));
        }
    }
}

}  // namespace

bool valid_record_length(int length) {
    // A power of two has a single bit set, so clearing its lowest bit leaves zero: 4096 & 4095 is
    // 0, while 3000 & 2999 is not.
    return length >= 512 && length <= 8192 && (length & (length - 1)) == 0;
}

// Upper bound that assumes the worst compression, one sample per 32-bit word. The first 64 bytes
// of a record go to headers; each 64-byte frame after them has 15 words for data, and the first
// gives up two to the integration constants. For 512 bytes that is 7 frames and 15 * 7 - 2 = 103
// samples, so 103 samples need 512 bytes and 104 need 1024.
int64_t steim2_max_bytes(int64_t samples, int record_length) {
    if (samples <= 0) return 0;
    const int64_t frames = record_length / 64 - 1;
    const int64_t per_record = 15 * frames - 2;
    return (samples + per_record - 1) / per_record * record_length;
}

// Reports the first code that breaks its rule, in the order of the table, and returns an empty
// string when all four pass.
std::string check_codes(const Codes& c) {
    struct Rule {
        const char* name;
        const std::string& code;
        size_t min, max;
    };
    const Rule rules[] = {{"network", c.network, 1, 2},
                          {"station", c.station, 1, 5},
                          {"location", c.location, 0, 2},
                          {"channel", c.channel, 1, 3}};
    for (const Rule& r : rules) {
        if (r.code.size() < r.min || r.code.size() > r.max || !code_chars(r.code)) {
            return std::string(r.name) + " code '" + r.code + "' is not " +
                   (r.min == 0 ? "0" : "1") + "-" + std::to_string(r.max) +
                   " upper-case letters or digits";
        }
    }
    return "";
}

// Rounds instead of cutting off, since a product just below a whole microsecond would otherwise
// come out one too small.
int64_t to_us(double t) {
    return static_cast<int64_t>(std::llround(t * 1e6));
}

// Each time is computed from the trace start, so rounding does not add up along the trace. At 3
// samples per second from 0, indexes 1, 2 and 3 fall at 333333, 666667 and 1000000 us.
int64_t sample_time_us(int64_t start_us, double rate, int64_t index) {
    return start_us + static_cast<int64_t>(std::llround(static_cast<double>(index) * 1e6 / rate));
}

// Index of the first sample whose rounded time is at or after t_us. It is not limited to the
// length of the trace, which this function does not know; the caller clips it.
int64_t first_sample_at(int64_t start_us, double rate, int64_t t_us) {
    if (t_us <= start_us) return 0;
    // This is a first estimate. At rate 3 from 0, t_us = 666667 gives 2.000001 and so 3, but
    // sample 2 already rounds to 666667, and the loop below steps back to 2.
    auto i = static_cast<int64_t>(std::ceil(static_cast<double>(t_us - start_us) * rate / 1e6));
    // The rounding of sample_time_us decides; step to the exact boundary.
    while (i > 0 && sample_time_us(start_us, rate, i - 1) >= t_us) --i;
    while (sample_time_us(start_us, rate, i) < t_us) ++i;
    return i;
}

TraceWriter::TraceWriter(const Codes& codes, int64_t start_us, double rate, int record_length,
                         RecordSink sink)
    : record_length_(record_length), sink_(std::move(sink)) {
    init_logging();
    if (!valid_record_length(record_length)) {
        throw Error("record length " + std::to_string(record_length) +
                    " is not a power of two from 512 to 8192");
    }
    std::string bad = check_codes(codes);
    if (!bad.empty()) throw Error(bad);
    // Written as a negated comparison so that NaN is refused too.
    if (!(rate > 0)) throw Error("sample rate " + std::to_string(rate) + " is not positive");
    trace_ = mst_init(nullptr);
    templ_ = msr_init(nullptr);
    if (!trace_ || !templ_) throw Error("out of memory");
    copy_code(trace_->network, codes.network);
    copy_code(trace_->station, codes.station);
    copy_code(trace_->location, codes.location);
    copy_code(trace_->channel, codes.channel);
    trace_->dataquality = 'D';
    trace_->starttime = start_us;  // hptime is microseconds
    trace_->samprate = rate;
    trace_->sampletype = 'i';
    // mst_pack takes the record header from the template.
    std::memcpy(templ_->network, trace_->network, sizeof templ_->network);
    std::memcpy(templ_->station, trace_->station, sizeof templ_->station);
    std::memcpy(templ_->location, trace_->location, sizeof templ_->location);
    std::memcpy(templ_->channel, trace_->channel, sizeof templ_->channel);
    templ_->dataquality = 'D';
    // Record headers hold times to 100 us; blockette 1001 carries the
    // microseconds beyond that.
    struct blkt_1001_s b1001;
    std::memset(&b1001, 0, sizeof b1001);
    if (!msr_addblockette(templ_, reinterpret_cast<char*>(&b1001), sizeof b1001, 1001, 0)) {
        throw Error("out of memory");
    }
}

TraceWriter::~TraceWriter() {
    mst_free(&trace_);
    if (templ_) {
        // Packing lends the trace's sample buffer to the template, and mst_free has just freed
        // that buffer; clearing the pointer keeps msr_free from freeing it again.
        templ_->datasamples = nullptr;
        msr_free(&templ_);
    }
}

// Called by libmseed for each packed record. An exception must not unwind
// through mst_pack (it would leave libmseed's buffers half freed), so the
// first one is kept and the records after it are dropped.
void TraceWriter::on_record(char* record, int length, void* self) {
    auto* w = static_cast<TraceWriter*>(self);
    if (w->sink_error_) return;
    try {
        w->sink_(record, length);
        // Counted after the sink returns, so a record whose sink threw is not included.
        ++w->records_;
    } catch (...) {
        w->sink_error_ = std::current_exception();
    }
}

// Returns room for `count` samples behind those already held. They do not belong to the trace
// until commit(), and the pointer must not be used after that, because packing may move or free
// the buffer.
int32_t* TraceWriter::reserve(size_t count) {
    if (finished_) throw Error("samples added after the trace was finished");
    const auto have = static_cast<size_t>(trace_->numsamples);
    if (have + count > capacity_) {
        size_t cap = std::max<size_t>(have + count, kPackAt + 1024);
        // It must be realloc, as libmseed frees and resizes the same block. If it fails, the old
        // block still belongs to the trace and the destructor frees it.
        void* p = std::realloc(trace_->datasamples, cap * sizeof(int32_t));
        if (!p) throw Error("out of memory");
        trace_->datasamples = p;
        capacity_ = cap;
    }
    return static_cast<int32_t*>(trace_->datasamples) + have;
}

// `count` must not exceed what the preceding reserve() asked for. May pack, and so may throw the
// sink's exception.
void TraceWriter::commit(size_t count) {
    trace_->numsamples += static_cast<int64_t>(count);
    trace_->samplecnt += static_cast<int64_t>(count);
    trace_->endtime = sample_time_us(trace_->starttime, trace_->samprate, trace_->numsamples - 1);
    // Pack once enough is held for many records.
    if (trace_->numsamples >= static_cast<int64_t>(kPackAt)) pack(false);
}

void TraceWriter::add(const int32_t* samples, size_t count) {
    std::memcpy(reserve(count), samples, count * sizeof(int32_t));
    commit(count);
}

// With `flush` false, samples that do not fill a record stay in the buffer for the next call; with
// true they go out in a last, possibly part-filled record.
void TraceWriter::pack(bool flush) {
    // After a failed sink the trace's records are incomplete: nothing more.
    if (sink_error_) std::rethrow_exception(sink_error_);
    if (trace_->numsamples == 0) return;
    int64_t packed = 0;
    // Cleared so that a failure below is not explained with a message left by an earlier call.
    last_error.clear();
    // libmseed packs the full records, then moves the rest of the samples to
    // the front of the buffer and the trace's start time on.
    int n = mst_pack(trace_, on_record, this, record_length_, DE_STEIM2, 1, &packed, flush ? 1 : 0, 0,
                     templ_);
    templ_->datasamples = nullptr;
    // libmseed resizes (or frees) the sample buffer to what it left in it.
    capacity_ = trace_->datasamples ? static_cast<size_t>(trace_->numsamples) : 0;
    // The sink's own exception comes before libmseed's result, since it tells the actual cause.
    if (sink_error_) std::rethrow_exception(sink_error_);
    if (n < 0) throw Error("miniSEED packing failed" + (last_error.empty() ? "" : ": " + last_error));
    packed_ += packed;
}

// Gives the encoder the sample before the first one, so that the first stored difference is real:
// with 100 before and 103 first it is 3. Must be called before the first pack. The state is calloc
// memory because mst_free releases it with the trace.
void TraceWriter::continue_from(int32_t previous) {
    if (!trace_->ststate) {
        trace_->ststate = static_cast<StreamState*>(std::calloc(1, sizeof(StreamState)));
        if (!trace_->ststate) throw Error("out of memory");
    }
    trace_->ststate->lastintsample = previous;
    trace_->ststate->comphistory = 1;
}

// Calling it again does nothing. The destructor does not pack, so samples still held when a writer
// is dropped without finish() are lost.
void TraceWriter::finish() {
    if (finished_) return;
    pack(true);
    finished_ = true;
}

// Rewrites the header in the caller's buffer and leaves the compressed samples alone, which is why
// the record is parsed without unpacking its data.
void retime_record(char* record, int length, const TimingOf& of) {
    MSRecord* msr = nullptr;
    if (msr_parse(record, length, &msr, length, 0, 0) != MS_NOERROR || !msr || !msr->fsdh)
        throw Error("cannot read back a packed record: " + last_error);
    // A guard instead of a call at the end, because `of` and the checks below can throw.
    struct Free {
        MSRecord*& m;
        ~Free() {
            m->record = nullptr;  // the caller's buffer
            msr_free(&m);
        }
    } free_it{msr};
    const int64_t start = msr->starttime;
    // Index samplecnt is one past the last sample, so `end` is where the next record would start.
    // Both times given to `of` are those before the shift.
    const int64_t end = sample_time_us(start, msr->samprate, msr->samplecnt);
    const RecordTiming t = of(start, end);
    msr->starttime = start + t.shift_us;
    msr->dataquality = t.quality;
    // The header field counts units of 100 us: a correction of 1234 us is stored as 12.
    msr->fsdh->time_correct = static_cast<int32_t>(std::llround(static_cast<double>(t.correction_us) / 100));
    // Bits of the SEED fixed header: time correction applied, clock locked and time tag
    // questionable. They are set here but not cleared, so a bit the record already carries stays.
    if (t.applied) msr->fsdh->act_flags |= 0x02;
    if (t.clock_locked) msr->fsdh->io_flags |= 0x20;
    if (t.questionable) msr->fsdh->dq_flags |= 0x80;
    // A negative quality means none is given and leaves blockette 1001 as it is.
    if (t.timing_quality >= 0 && msr->Blkt1001) msr->Blkt1001->timing_qual = static_cast<uint8_t>(t.timing_quality);
    if (msr_pack_header(msr, 1, 0) < 0) throw Error("cannot pack a record header: " + last_error);
}

namespace {

// An MSRecord parsed from a caller's buffer, freed without that buffer.
struct Parsed {
    MSRecord* msr = nullptr;
    ~Parsed() {
        if (!msr) return;
        msr->record = nullptr;
        msr_free(&msr);
    }
};

std::string trimmed(const char* field) {
    std::string s(field);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// `code` into the fixed header field of `size` bytes at `field`, padded with
// spaces.
void put_field(char* field, size_t size, const std::string& code) {
    // The fixed header has no terminating zeros: a short code is filled up with blanks and one
    // longer than the field is cut.
    std::memset(field, ' ', size);
    std::memcpy(field, code.data(), std::min(size, code.size()));
}

}  // namespace

bool read_record_header(char* record, int size, RecordHeader& out) {
    init_logging();
    Parsed p;
    // 48 bytes is the size of the fixed header, the least that can be parsed. The length of -1
    // lets libmseed find the record's length itself. On failure `out` is left untouched.
    if (size < 48 || msr_parse(record, size, &p.msr, -1, 0, 0) != MS_NOERROR || !p.msr) return false;
    out.codes = {trimmed(p.msr->network), trimmed(p.msr->station), trimmed(p.msr->location),
                 trimmed(p.msr->channel)};
    out.start_us = p.msr->starttime;  // with blockette 1001's microseconds
    out.samples = p.msr->samplecnt;
    out.rate = p.msr->samprate;
    out.length = p.msr->reclen;
    return true;
}

void decode_record(char* record, int length, std::vector<int32_t>& out) {
    init_logging();
    Parsed p;
    last_error.clear();
    // Besides a parse error, this refuses samples that are not integers and records that decode to
    // fewer or more samples than their header states.
    if (msr_parse(record, length, &p.msr, length, 1, 0) != MS_NOERROR || !p.msr || p.msr->sampletype != 'i' ||
        p.msr->numsamples != p.msr->samplecnt)
        throw Error("cannot decode a miniSEED record" + (last_error.empty() ? "" : ": " + last_error));
    const auto* samples = static_cast<const int32_t*>(p.msr->datasamples);
    out.assign(samples, samples + p.msr->numsamples);
}

void set_record_header(char* record, int64_t sequence, const Codes& codes) {
    char seq[8];
    // The modulo keeps the number to six digits, the width of the field; the terminating zero
    // stays in `seq` and is not copied.
    std::snprintf(seq, sizeof seq, "%06d", static_cast<int>(sequence % 1000000));
    std::memcpy(record, seq, 6);
    put_field(record + 8, 5, codes.station);
    put_field(record + 13, 2, codes.location);
    put_field(record + 15, 3, codes.channel);
    put_field(record + 18, 2, codes.network);
}

// Sequence number of the n-th record, counted from 1. It wraps from 999999 to 1, skipping 0: n =
// 1000000 gives 999999 % 999999 + 1 = 1.
int64_t record_sequence(int64_t n) { return (n - 1) % 999999 + 1; }

void pack_range(const TraceSource& src, int64_t first, int64_t count, int record_length,
                const RecordSink& plain, bool continued) {
    // The records arrive as const bytes and retiming writes into them, so a source with timing
    // works on a copy; without timing the caller's sink is used directly.
    const RecordSink sink = !src.timing ? plain : RecordSink([&](const char* rec, int len) {
        std::vector<char> copy(rec, rec + len);
        retime_record(copy.data(), len, src.timing);
        plain(copy.data(), len);
    });
    TraceWriter w(src.codes, sample_time_us(src.start_us, src.rate, first), src.rate, record_length, sink);
    // A range starting at sample 0 has nothing before it. Otherwise the one sample before the
    // range is read just ahead of it, so a sequential source is then already positioned at
    // `first`.
    if (continued && first > 0) {
        int32_t previous = 0;
        src.read(first - 1, 1, &previous);
        w.continue_from(previous);
    }
    // The source reads straight into the writer's sample buffer.
    for (int64_t at = first; at < first + count;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(first + count - at, TraceWriter::kPackAt));
        src.read(at, n, w.reserve(n));
        w.commit(n);
        at += static_cast<int64_t>(n);
    }
    w.finish();
}

std::vector<DayFile> plan_days(const std::vector<TraceSource>& traces) {
    using namespace std::chrono;
    // Keyed by path, so traces with the same codes share a day's file, and the result comes out in
    // path order.
    std::map<std::string, DayFile> files;
    for (size_t t = 0; t < traces.size(); ++t) {
        const TraceSource& s = traces[t];
        int64_t first = 0;
        while (first < s.nsamp) {
            const int64_t at = sample_time_us(s.start_us, s.rate, first);
            const int64_t day = floor_div(at, kDayUs);
            // The piece ends at the first sample of the next day or at the end of the trace. With
            // rate 1, five samples and a start 2 s before midnight, the pieces are samples 0-1 and
            // 2-4. Sample `first` lies before that midnight, so `next` is always larger and the
            // loop advances.
            const int64_t next = std::min(s.nsamp, first_sample_at(s.start_us, s.rate, (day + 1) * kDayUs));
            const year_month_day ymd{sys_days{days{day}}};
            const int year = static_cast<int>(ymd.year());
            // Days since 1 January plus one: 1 February gives 31 + 1 = 32.
            const int doy = static_cast<int>((sys_days{ymd} - sys_days{ymd.year() / January / 1}).count()) + 1;
            char tail[32];
            std::snprintf(tail, sizeof tail, ".D.%04d.%03d", year, doy);
            const Codes& c = s.codes;
            const std::string path = std::to_string(year) + "/" + c.network + "/" + c.station + "/" +
                                     c.channel + ".D/" + c.network + "." + c.station + "." + c.location +
                                     "." + c.channel + tail;
            DayFile& f = files[path];
            f.path = path;
            f.codes = c;
            f.year = year;
            f.doy = doy;
            f.pieces.push_back(DayPiece{t, first, next - first, at});
            first = next;
        }
    }
    std::vector<DayFile> out;
    for (auto& [path, f] : files) {
        // Pieces starting at the same time keep the order of their traces, so the output does not
        // vary between runs.
        std::stable_sort(f.pieces.begin(), f.pieces.end(),
                         [](const DayPiece& a, const DayPiece& b) { return a.start_us < b.start_us; });
        out.push_back(std::move(f));
    }
    return out;
}

void write_file_atomically(const std::string& path, const std::function<void(int fd, const std::string& dir)>& body) {
    const std::string dir = folder_of(path);
    int r = replace_file(path, [&](int fd) {
        body(fd, dir);
        return 0;
    });
    if (r != 0) {
        // replace_file reports a failure as a negative error number, while sys_error takes its
        // text from errno.
        errno = -r;
        throw Error(sys_error("cannot write", path));
    }
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too, since retrying it could loop forever.
        if (n <= 0) throw Error(sys_error("cannot write", path));
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void write_atomically(const std::string& path, const std::function<void(const RecordSink&)>& body) {
    write_file_atomically(path, [&](int fd, const std::string&) {
        // Records are gathered into large writes.
        std::vector<char> buf;
        buf.reserve(kWriteBytes);
        body([&](const char* rec, int len) {
            buf.insert(buf.end(), rec, rec + len);
            if (buf.size() >= kWriteBytes) {
                write_all(fd, buf.data(), buf.size(), path);
                buf.clear();
            }
        });
        // Writes what is left below the threshold; write_all does nothing for an empty buffer.
        write_all(fd, buf.data(), buf.size(), path);
    });
}

std::vector<std::string> write_days(const std::string& root, const std::vector<TraceSource>& traces,
                                    int record_length) {
    if (!valid_record_length(record_length)) {
        throw Error("record length " + std::to_string(record_length) +
                    " is not a power of two from 512 to 8192");
    }
    // All codes are checked before the first file is made, since they become parts of the paths
    // and a bad one in a later trace should not leave some days written.
    for (const TraceSource& t : traces) {
        std::string bad = check_codes(t.codes);
        if (!bad.empty()) throw Error(bad);
    }
    std::vector<std::string> written;
    for (const DayFile& day : plan_days(traces)) written.push_back(write_day(root, traces, day, record_length));
    return written;
}

int open_unlinked(const std::string& dir) {
    // O_TMPFILE makes a file without a name, but not every file system supports it. The fallback
    // makes a named one and unlinks it at once, so either way the space is freed when the caller
    // closes the descriptor.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = dir + "/.tmp.trace.XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) throw Error("cannot create a file in " + dir + ": " + std::strerror(errno));
    ::unlink(name.c_str());
    return fd;
}

namespace {

// Samples in a packed record: the big-endian count at byte 30 of its header.
int record_samples(const char* record) {
    // The unsigned casts keep bytes of 0x80 and above from turning negative: 0x01 0x9C is 256 +
    // 156 = 412.
    return (static_cast<unsigned char>(record[30]) << 8) | static_cast<unsigned char>(record[31]);
}

// Packs the pieces of a day that overlap in time into an unlinked temporary
// file, then hands their records to `sink` by start time. Only the index of
// the records (start, offset) is held in memory.
void pack_interleaved(const std::vector<TraceSource>& traces, const std::vector<const DayPiece*>& group,
                      const std::string& dir, const std::string& path,
                      const std::function<void(const DayPiece&, const RecordSink&)>& pack_one,
                      const RecordSink& sink) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } tmp{open_unlinked(dir)};
    struct Rec {
        int64_t start_us;
        int64_t offset;
        int length;
    };
    std::vector<Rec> recs;
    int64_t offset = 0;
    std::vector<char> buf;
    buf.reserve(kWriteBytes);
    auto flush = [&] {
        write_all(tmp.fd, buf.data(), buf.size(), path);
        buf.clear();
    };
    for (const DayPiece* p : group) {
        const TraceSource& src = traces[p->trace];
        int64_t done = p->first;
        RecordSink keep = [&](const char* rec, int len) {
            // `done` is the trace index of the record's first sample. The sort time comes from it
            // and not from the header, so a time shift applied to the header does not change the
            // order.
            recs.push_back(Rec{sample_time_us(src.start_us, src.rate, done), offset, len});
            done += record_samples(rec);
            buf.insert(buf.end(), rec, rec + len);
            offset += len;
            if (buf.size() >= kWriteBytes) flush();
        };
        pack_one(*p, keep);
    }
    // The last records must reach the temporary file before they are read back below.
    flush();
    // Stable: records of one piece keep their order, and of two records
    // starting at once the earlier piece's comes first.
    std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.start_us < b.start_us; });
    std::vector<char> rec;
    for (const Rec& r : recs) {
        rec.resize(static_cast<size_t>(r.length));
        size_t got = 0;
        while (got < rec.size()) {
            const ssize_t n = ::pread(tmp.fd, rec.data() + got, rec.size() - got, r.offset + static_cast<int64_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Error("cannot read back a temporary file of " + path);
            got += static_cast<size_t>(n);
        }
        sink(rec.data(), r.length);
    }
}

}  // namespace

std::string write_day(const std::string& root, const std::vector<TraceSource>& traces, const DayFile& day,
                      int record_length) {
    const std::string path = root + "/" + day.path;
    const std::string dir = path.substr(0, path.rfind('/'));
    make_dirs(dir);
    // One sample file open at a time, however many traces the day has.
    auto pack_one = [&](const DayPiece& p, const RecordSink& sink) {
        // Releases the source when packing throws as well.
        const struct Closed {
            const TraceSource& src;
            ~Closed() {
                if (src.release) src.release();
            }
        } closed{traces[p.trace]};
        pack_range(closed.src, p.first, p.count, record_length, sink);
    };
    write_atomically(path, [&](const RecordSink& sink) {
        // The pieces (in time order) in groups that overlap in time: a piece
        // alone is packed straight into the file, a group's records are
        // interleaved by time.
        for (size_t i = 0; i < day.pieces.size();) {
            std::vector<const DayPiece*> group{&day.pieces[i]};
            auto end_of = [&](const DayPiece& p) {
                const TraceSource& s = traces[p.trace];
                return sample_time_us(s.start_us, s.rate, p.first + p.count);
            };
            int64_t end = end_of(day.pieces[i]);
            // `end` is the furthest end so far, not that of the last piece: after [0,100) and
            // [10,20), a piece at 50 still overlaps the first. A piece starting exactly at `end`
            // opens a new group.
            for (++i; i < day.pieces.size() && day.pieces[i].start_us < end; ++i) {
                group.push_back(&day.pieces[i]);
                end = std::max(end, end_of(day.pieces[i]));
            }
            if (group.size() == 1)
                pack_one(*group[0], sink);
            else
                pack_interleaved(traces, group, dir, path, pack_one, sink);
        }
    });
    return path;
}

}  // namespace mseed
