// miniSEED 2 writing over libmseed: one trace per channel, 32-bit integer
// samples, Steim-2 compressed, data quality D, big-endian records.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

struct MSTrace_s;
struct MSRecord_s;

namespace mseed {

constexpr int kDefaultRecordLength = 4096;

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Codes {
    std::string network, station, location, channel;
    bool operator==(const Codes&) const = default;
};

// True for a power of two from 512 to 8192.
bool valid_record_length(int length);

// The most bytes the records of one trace of `samples` samples can take
// when no two neighbouring samples differ by 2^29 or more (16-bit counts
// never do): the 64-byte header, then 64-byte Steim-2 frames of 15 words
// (13 in the first, after its two integration constants), each word holding
// at least one difference.
int64_t steim2_max_bytes(int64_t samples, int record_length);

// "" when every code fits SEED (network 1-2, station 1-5, location 0-2,
// channel 1-3 upper-case letters or digits), else a message naming the code.
std::string check_codes(const Codes& codes);

// Receives each packed record.
using RecordSink = std::function<void(const char* record, int length)>;

// Packs one trace as its samples come: records are handed to the sink as
// soon as they are full, so only a record's worth of samples stays held.
class TraceWriter {
public:
    // `start_us`: time of the first sample, microseconds since 1970 (UTC).
    TraceWriter(const Codes& codes, int64_t start_us, double rate, int record_length, RecordSink sink);
    ~TraceWriter();
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;

    // Samples held before a pack: enough for many records of any length.
    static constexpr size_t kPackAt = 1u << 16;

    void add(const int32_t* samples, size_t count);
    // add() in two steps: reserve() gives room for `count` samples at the
    // end of the buffer, commit() takes the first `count` of them.
    int32_t* reserve(size_t count);
    void commit(size_t count);
    // Packs what is left into a last, partly filled record.
    void finish();
    // The trace goes on from a sample before its first, `previous`: the
    // first record's first difference is taken from it, as a record in the
    // middle of a trace has it. Before any sample is added.
    void continue_from(int32_t previous);

    int64_t records() const { return records_; }
    int64_t samples() const { return packed_; }

private:
    void pack(bool flush);
    static void on_record(char* record, int length, void* self);

    MSTrace_s* trace_ = nullptr;
    MSRecord_s* templ_ = nullptr;
    size_t capacity_ = 0;
    int record_length_;
    RecordSink sink_;
    int64_t records_ = 0;
    int64_t packed_ = 0;
    bool finished_ = false;
    // What the sink threw during a pack: nothing may unwind through
    // libmseed, so it is kept here and rethrown once mst_pack returns.
    std::exception_ptr sink_error_;
};

// Microseconds since 1970 of epoch seconds `t`, rounded to the nearest.
int64_t to_us(double t);
// Time of sample `index` of a trace that starts at `start_us` at `rate` Hz.
int64_t sample_time_us(int64_t start_us, double rate, int64_t index);
// Index of the first sample at or after `t_us`.
int64_t first_sample_at(int64_t start_us, double rate, int64_t t_us);

// What a record's header says of its time, set once it is packed: the
// record's start moved by `shift_us`, the time correction field
// (`correction_us`, in its units of 100 us) with the "time correction
// applied" activity flag, the quality code, the "clock locked" I/O flag, the
// "questionable time tag" data-quality flag and Blockette 1001's timing
// quality (0-100; the record keeps 0 when negative).
struct RecordTiming {
    int64_t shift_us = 0;
    int64_t correction_us = 0;
    bool applied = false;
    char quality = 'D';
    bool clock_locked = false;
    bool questionable = false;
    int timing_quality = -1;
};
// The timing of a record from its start and the time after its last
// sample, as packed.
using TimingOf = std::function<RecordTiming(int64_t start_us, int64_t end_us)>;

// Sets the timing `of` gives into the header of a packed record, through
// libmseed's parse and header pack.
void retime_record(char* record, int length, const TimingOf& of);

// What the header of a packed record says of it.
struct RecordHeader {
    Codes codes;
    int64_t start_us = 0;  // its first sample
    int64_t samples = 0;
    double rate = 0;
    int length = 0;  // bytes
};

// Reads the header of the record at `record`, a buffer of `size` bytes (at
// least the record's length; only its header and blockettes need be
// there); false when it holds none.
bool read_record_header(char* record, int size, RecordHeader& out);

// The samples of a packed record of integer samples, into `out`.
void decode_record(char* record, int length, std::vector<int32_t>& out);

// Sets the sequence number (1-999999) and the codes of a packed record's
// header in place; its data are left as they are.
void set_record_header(char* record, int64_t sequence, const Codes& codes);

// The sequence number libmseed gives the `n`th record of a trace (n from 1).
int64_t record_sequence(int64_t n);

// A trace as a source of samples: read(first, count, out) fills `out` with
// samples first .. first + count - 1. release(), when set, closes what
// read() opened; a later read() opens it again.
struct TraceSource {
    Codes codes;
    int64_t start_us = 0;
    double rate = 0;
    int64_t nsamp = 0;
    std::function<void(int64_t first, size_t count, int32_t* out)> read;
    std::function<void()> release;
    // When set, every record's header gets its timing from here.
    TimingOf timing;
};

// Writes `count` samples of `src` from `first` on, as one trace; when
// `continued`, as the rest of the trace that sample first - 1 is in
// (TraceWriter::continue_from).
void pack_range(const TraceSource& src, int64_t first, int64_t count, int record_length,
                const RecordSink& sink, bool continued = false);

// The samples of one trace that one day file gets.
struct DayPiece {
    size_t trace;       // index into the traces given
    int64_t first = 0;  // first sample
    int64_t count = 0;
    int64_t start_us = 0;
};

struct DayFile {
    std::string path;   // YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY, relative to the root
    Codes codes;
    int year = 0, doy = 0;
    std::vector<DayPiece> pieces;  // in time order
};

// The day files of an archive of one file per channel and UTC day that
// `traces` fall into, each trace split at midnight UTC. Ordered by path.
std::vector<DayFile> plan_days(const std::vector<TraceSource>& traces);

// Writes every day file of plan_days(traces) below `root`, each rebuilt whole
// from the pieces it gets: written to a temporary file in its folder, synced,
// and renamed over the old one. Its records are in time order, also where
// pieces overlap (the records of overlapping pieces interleave by start
// time; of two starting at once, the earlier piece's comes first). Returns
// the day files written (full paths).
std::vector<std::string> write_days(const std::string& root, const std::vector<TraceSource>& traces,
                                    int record_length = kDefaultRecordLength);

// Writes one day file of plan_days(traces) below `root` the same way;
// returns its full path.
std::string write_day(const std::string& root, const std::vector<TraceSource>& traces, const DayFile& day,
                      int record_length);

// Writes `path` atomically: `body` writes records into a temporary file next
// to it, which is synced and renamed into place; on an exception the
// temporary file is removed and the old file stays.
void write_atomically(const std::string& path, const std::function<void(const RecordSink&)>& body);

// The same with `body` writing the temporary file's descriptor itself; `dir`
// is the folder it is in.
void write_file_atomically(const std::string& path, const std::function<void(int fd, const std::string& dir)>& body);

// Writes all of `data` to `fd`; throws Error naming `path` when it cannot.
void write_all(int fd, const char* data, size_t size, const std::string& path);

// Opens a new unlinked temporary file in `dir` for reading and writing;
// throws Error when it cannot.
int open_unlinked(const std::string& dir);

// Bytes gathered into one write.
constexpr size_t kWriteBytes = 1u << 20;

}  // namespace mseed
