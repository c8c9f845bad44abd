/*
 * Finds a wfdisc line's samples among miniSEED records and hands them out as integer counts. One
 * path checks a file against known line shapes and builds an index of where each record's samples
 * begin. The other matches a single line to its records through the recording's own wfdisc file,
 * and is taken when the line's sample file is gone but the miniSEED file is there. Both read only
 * record headers to locate samples; data are decoded later, one record at a time, when a read
 * needs them. Positions go from the line to its trace by a fixed offset, then to a record by
 * binary search in the trace's running sample counts.
 */
#include "mseed/stored.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace mseed {

// Loops because pread may return fewer bytes than asked. A return of 0 is the end of the file and
// counts as failure, so a partly filled buffer is never reported as success. The descriptor's own
// file position is not used or moved.
bool read_at(int fd, char* buf, size_t size, int64_t offset) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buf + got, size - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Bytes of a record's header that are read to index it: the fixed header
// and the blockettes after it (the data are not read).
constexpr size_t kHeaderBytes = 128;

}  // namespace

// Walks the records once, with `line` and `n` saying which sample of which line the next record
// must start at. Any disagreement ends the walk with a message, leaving `index` partly filled, so
// it is of use only when "" is returned.
std::string index_records(int fd, int64_t size, const std::vector<LineShape>& lines,
                          RecordIndex& index) {
    // The first record whole, for its length; of each record after it only
    // its header, read into a buffer of a record's length.
    std::vector<char> rec(8192, 0);
    RecordHeader h;
    const auto head = static_cast<int>(std::min<int64_t>(size, 8192));
    if (size <= 0 || !read_at(fd, rec.data(), static_cast<size_t>(head), 0) ||
        !read_record_header(rec.data(), head, h))
        return "its first record cannot be read";
    const int length = h.length;
    if (size % length != 0) return "its size is not a whole number of records";
    rec.assign(static_cast<size_t>(length), 0);
    index.record_length = length;
    index.traces.assign(lines.size(), {});
    const int64_t records = size / length;
    size_t line = 0;
    int64_t n = 0;  // samples of the current line so far
    Codes codes;
    // Lines without samples have no records.
    auto skip_empty = [&] {
        while (line < lines.size() && lines[line].nsamp <= 0) index.traces[line++].starts = {0};
    };
    // Run before the first record and after each completed line, so that `line` is either a line
    // that still needs samples or past the end. The lone 0 in `starts` stands for a trace of no
    // samples.
    skip_empty();
    for (int64_t r = 0; r < records; ++r) {
        if (!read_at(fd, rec.data(), std::min(kHeaderBytes, rec.size()), r * length) ||
            !read_record_header(rec.data(), length, h) || h.length != length)
            return "record " + std::to_string(r + 1) + " cannot be read";
        if (line >= lines.size()) return "it holds more records than its lines have samples";
        const LineShape& s = lines[line];
        RecordIndex::Trace& t = index.traces[line];
        // Zero means that no record of this line has been taken yet: a record without samples is
        // refused below, so `n` grows with each one accepted.
        if (n == 0) {
            t.first_record = r;
            t.starts = {0};
            codes = h.codes;
        }
        // The rate may differ by one part in a million, but the start must agree to the
        // microsecond. At 100 Hz, after 400 samples, the next record must start exactly 4,000,000
        // us after the line does.
        if (h.samples <= 0 || h.codes != codes ||
            std::fabs(h.rate - s.rate) > 1e-6 * s.rate ||
            h.start_us != sample_time_us(s.start_us, s.rate, n))
            return "record " + std::to_string(r + 1) + " is not where line " +
                   std::to_string(line + 1) + "'s samples are";
        n += h.samples;
        // Records of 400, 400 and 200 samples give starts of 0, 400, 800, 1000; the last entry is
        // the running total.
        t.starts.push_back(n);
        if (n > s.nsamp)
            return "line " + std::to_string(line + 1) + " has fewer samples than its records";
        if (n == s.nsamp) {
            ++line;
            n = 0;
            skip_empty();
        }
    }
    // The file ended inside this line, or before its first record.
    if (line < lines.size())
        return "line " + std::to_string(line + 1) + " has more samples than its records";
    return "";
}

void TraceDecoder::read(int64_t first, size_t count, int32_t* out) {
    const std::vector<int64_t>& s = trace_.starts;
    // The last record starting at or before `first`. With starts 0, 400, 800, 1000, sample 400
    // gives k = 1. Sample 1000 gives k = 3, which has no end entry and is refused below, as is the
    // -1 of a negative `first`.
    auto k = static_cast<int64_t>(std::upper_bound(s.begin(), s.end(), first) - s.begin()) - 1;
    for (size_t done = 0; done < count; ++k) {
        if (k < 0 || k + 1 >= static_cast<int64_t>(s.size()))
            throw Error("a miniSEED trace ended early");
        // Reads smaller than a record come back to the same one many times; it is decoded again
        // only when another record was decoded in between.
        if (k != decoded_) {
            record_.resize(static_cast<size_t>(length_));
            // Without a list of record numbers the trace's records lie one after another from
            // `first_record`.
            const int64_t number = trace_.records.empty() ? trace_.first_record + k
                                                          : trace_.records[static_cast<size_t>(k)];
            if (!read_at(fd_, record_.data(), record_.size(), number * length_))
                throw Error("a miniSEED file ended early");
            decode_record(record_.data(), length_, samples_);
            if (static_cast<int64_t>(samples_.size()) != s[k + 1] - s[k])
                throw Error("a miniSEED record holds other samples than its header says");
            decoded_ = k;
        }
        // `from` is nonzero only in the first record touched. With starts 0, 400, 800, reading 30
        // samples from 390 copies 10 from the end of record 0, then 20 from the start of record 1.
        const int64_t from = first + static_cast<int64_t>(done) - s[k];
        const size_t n = std::min(count - done, static_cast<size_t>(s[k + 1] - s[k] - from));
        std::memcpy(out + done, samples_.data() + from, n * sizeof(int32_t));
        done += n;
    }
}

// The line's trace in the recording's miniSEED file.
struct LineCounts::Stored {
    int fd = -1;
    std::string path;
    RecordIndex index;
    // Holds a reference to the trace inside `index`, so `index.traces` must not change once this
    // is set.
    std::unique_ptr<TraceDecoder> decoder;
    int64_t offset = 0;  // of the line's first sample in its trace
    int64_t nsamp = 0;
    // The next sample to read, counted from the line's first; `offset` is added to reach the
    // trace.
    int64_t next = 0;
    ~Stored() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// Microseconds by which a line or record may start off the time its
// stretch's samples reach and still carry the stretch on: wfdisc times are
// written to 10 microseconds, and a recording's lines are split at time
// jumps of more than a tenth of a millisecond only.
constexpr int64_t kFollowUs = 50;

// Any failure of stat, not just a missing file, counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

LineCounts::LineCounts(const css::WfdiscLine& line) {
    // The recording's files share the stem of its sample files, STEM.CHAN.
    const size_t slash = line.path.rfind('/');
    const size_t dot = line.path.rfind('.');
    // A dot in a folder name does not count: in "rec.d/ABC" the last dot comes before the slash,
    // so there is no stem.
    const bool named = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = named ? line.path.substr(0, dot) : "";
    if (!named || exists(line.path) || !exists(stem + kRecordingSuffix)) {
        css_ = std::make_unique<css::SampleReader>(line);
        return;
    }
    auto s = std::make_unique<Stored>();
    s->path = stem + kRecordingSuffix;
    const std::string dfile = line.path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string label = line.sta.empty()  ? dfile
                              : line.number > 0 ? line.label()
                                                : line.sta + " " + line.chan;
    // Builds the exception for the caller to throw. It uses `s`, so it must not be called after
    // `s` is moved into `stored_`.
    auto fail = [&](const std::string& why) {
        return css::Error(s->path + ": " + why + "; the samples of " + label +
                          " cannot be read from it");
    };
    // The stretches of the recording's sample files that its lines cover
    // without a break in samples or time, in the order of their first
    // lines in its wfdisc file.
    struct Run {
        std::string dfile;
        int64_t first = 0, end = 0;  // sample numbers in the file
        int64_t start_us = 0;
        double rate = 0;
        size_t order = 0;  // of its first line
    };
    std::vector<Run> lines;
    const css::Wfdisc wf = css::read_wfdisc(stem + ".wfdisk");
    for (size_t i = 0; i < wf.lines.size(); ++i) {
        const css::WfdiscLine& l = wf.lines[i];
        const int size = css::sample_size(l.type);
        // Byte offsets become sample numbers here, so an offset inside a sample is left out. With
        // 4-byte samples, offset 4000 and 500 samples give the range 1000 to 1500, end excluded.
        if (l.nsamp > 0 && l.smprate > 0 && l.foff % size == 0)
            lines.push_back(
                Run{l.dfile, l.foff / size, l.foff / size + l.nsamp, to_us(l.time), l.smprate, i});
    }
    // Brings lines that continue one another in a file next to each other, so the joining below
    // need only look at the last stretch.
    std::stable_sort(lines.begin(), lines.end(), [](const Run& a, const Run& b) {
        return std::tie(a.dfile, a.first) < std::tie(b.dfile, b.first);
    });
    std::vector<Run> stretches;
    for (const Run& l : lines) {
        Run* last = stretches.empty() ? nullptr : &stretches.back();
        // The expected time is counted from the stretch's start, not from the previous line's, so
        // the rounding of line times does not add up. At 100 Hz, a line following 1000 samples
        // joins if it starts within 50 us of 10 s after the stretch's start.
        if (last && last->dfile == l.dfile && last->end == l.first && last->rate == l.rate &&
            std::llabs(sample_time_us(last->start_us, last->rate, last->end - last->first) -
                       l.start_us) <= kFollowUs) {
            last->end = l.end;
            last->order = std::min(last->order, l.order);
        } else {
            stretches.push_back(l);
        }
    }
    // Back to wfdisc order, which decides below which stretch takes its records first.
    std::stable_sort(stretches.begin(), stretches.end(),
                     [](const Run& a, const Run& b) { return a.order < b.order; });
    const int size = css::sample_size(line.type);
    // The line may be cut differently from the recording's lines, but must lie wholly inside one
    // stretch.
    const auto mine = std::find_if(stretches.begin(), stretches.end(), [&](const Run& r) {
        return r.dfile == dfile && line.foff % size == 0 && r.first <= line.foff / size &&
               line.foff / size + line.nsamp <= r.end;
    });
    if (mine == stretches.end())
        throw fail("the recording's wfdisc file has no line of these samples");
    s->offset = line.foff / size - mine->first;

    // Kept in `s` at once, so that its destructor closes the file when a later step throws.
    s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (s->fd < 0 || ::fstat(s->fd, &st) != 0)
        throw fail(std::string("cannot be read (") + std::strerror(errno) + ")");
    // The runs of records, in the order of their first records.
    struct Records {
        Codes codes;
        int64_t start_us = 0;
        double rate = 0;
        RecordIndex::Trace trace;
        bool taken = false;
    };
    std::vector<Records> runs;
    std::vector<char> rec(8192, 0);
    RecordHeader h;
    const auto head = static_cast<int>(std::min<int64_t>(st.st_size, 8192));
    if (st.st_size <= 0 || !read_at(s->fd, rec.data(), static_cast<size_t>(head), 0) ||
        !read_record_header(rec.data(), head, h) || st.st_size % h.length != 0)
        throw fail("its first record cannot be read");
    const int length = h.length;
    rec.resize(static_cast<size_t>(length));
    for (int64_t r = 0; r < st.st_size / length; ++r) {
        if (!read_at(s->fd, rec.data(), std::min(kHeaderBytes, rec.size()), r * length) ||
            !read_record_header(rec.data(), length, h) || h.length != length || h.samples <= 0)
            throw fail("record " + std::to_string(r + 1) + " cannot be read");
        // Records of several channels may be interleaved; each goes to the first run whose codes
        // and rate are equal and whose samples so far end where it starts.
        auto on = std::find_if(runs.begin(), runs.end(), [&](const Records& x) {
            return x.codes == h.codes && x.rate == h.rate &&
                   std::llabs(sample_time_us(x.start_us, x.rate, x.trace.starts.back()) -
                              h.start_us) <= kFollowUs;
        });
        // A new run starts with no samples and no records; the two lines below then add this
        // record just as they do for an existing run. insert() returns a valid iterator even when
        // the vector moves its elements.
        if (on == runs.end())
            on = runs.insert(runs.end(), Records{h.codes, h.start_us, h.rate, {r, {0}, {}}, false});
        on->trace.records.push_back(r);
        on->trace.starts.push_back(on->trace.starts.back() + h.samples);
    }
    // Each stretch takes the first run left of its time and samples.
    Records* found = nullptr;
    // Stretches other than the line's own take their runs too, because codes are not compared. If
    // three channels share start, rate and length, the third stretch gets the third run only
    // because the first two are already taken.
    for (const Run& f : stretches) {
        for (Records& x : runs) {
            if (x.taken || std::llabs(x.start_us - f.start_us) > kFollowUs ||
                std::fabs(x.rate - f.rate) > 1e-6 * f.rate ||
                x.trace.starts.back() != f.end - f.first)
                continue;
            x.taken = true;
            if (&f == &*mine) found = &x;
            break;
        }
    }
    if (!found) throw fail("it holds no run of records of these samples");
    s->index.record_length = length;
    s->index.traces.push_back(std::move(found->trace));
    // Made after the trace is in its final place, since the decoder keeps a reference to it.
    // Moving `s` afterwards moves only the pointer, not the object.
    s->decoder = std::make_unique<TraceDecoder>(s->fd, length, s->index.traces.front());
    s->nsamp = line.nsamp;
    stored_ = std::move(s);
}

LineCounts::~LineCounts() = default;

int64_t LineCounts::available() const {
    // The matched run has as many samples as the stretch around the line, so the whole line is
    // there.
    return css_ ? css_->available() : stored_->nsamp;
}

const std::string& LineCounts::warning() const {
    // Static, because a reference to it is returned.
    static const std::string none;
    return css_ ? css_->warning() : none;
}

bool LineCounts::seek(int64_t index) {
    if (css_) return css_->seek(index);
    // The index just past the last sample is allowed; a read from there returns 0.
    if (index < 0 || index > stored_->nsamp) return false;
    stored_->next = index;
    return true;
}

size_t LineCounts::read(int32_t* out, size_t max) {
    if (css_) return css_->read_counts(out, max);
    Stored& s = *stored_;
    const auto n =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), s.nsamp - s.next));
    if (n == 0) return 0;
    try {
        s.decoder->read(s.offset + s.next, n, out);
    } catch (const Error& e) {
        // Callers get css::Error for a failed decode, with the file's path added. The position has
        // not moved by then.
        throw css::Error(s.path + ": " + e.what());
    }
    s.next += static_cast<int64_t>(n);
    return n;
}

size_t LineCounts::read(double* out, size_t max) {
    if (css_) return css_->read_counts(out, max);
    // Goes through an integer buffer of at most 65,536 samples, so one call may return fewer than
    // `max` before the end; only 0 from a nonzero `max` means that the line is finished.
    buf_.resize(std::min<size_t>(max, 1u << 16));
    const size_t n = read(buf_.data(), buf_.size());
    for (size_t i = 0; i < n; ++i) out[i] = buf_[i];
    return n;
}

}  // namespace mseed
