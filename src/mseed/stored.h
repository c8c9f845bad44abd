// A recording's own miniSEED file (STEM.mseed beside its STEM.wfdisk and its
// sample files STEM.CHAN): where the records of each of its wfdisc lines
// are, the samples decoded from them, and one reader of a line's signed
// counts that takes them from its sample file when that is there and from
// the miniSEED file when it is not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mseed/mseed.h"
#include "wfdisc_read/wfdisc_read.h"

namespace mseed {

// The suffix of a recording's own miniSEED file.
constexpr const char* kRecordingSuffix = ".mseed";

// Reads `size` bytes at `offset`; false at the end of the file or on an error.
bool read_at(int fd, char* buf, size_t size, int64_t offset);

// Where the records of each trace of a recording's miniSEED file are.
struct RecordIndex {
    int record_length = 0;
    struct Trace {
        int64_t first_record = 0;     // its first record's number in the file
        std::vector<int64_t> starts;  // each record's first sample, then the trace's sample count
        // Each record's number in the file when they do not follow one
        // another from first_record.
        std::vector<int64_t> records;
    };
    std::vector<Trace> traces;  // one per wfdisc line, in the file's order
};

// A wfdisc line as its trace must be.
struct LineShape {
    int64_t start_us = 0;
    double rate = 0;
    int64_t nsamp = 0;
};

// The index of the open file `fd` of `size` bytes against `lines`, read
// from its records' headers alone; "" or why it does not hold exactly what
// packing the lines gives: one trace per line, in their order, each record
// starting at the time of its first sample as the line counts it.
std::string index_records(int fd, int64_t size, const std::vector<LineShape>& lines,
                          RecordIndex& index);

// The samples of one trace of an indexed file, decoded from its records as
// they are read; the last record decoded is kept.
class TraceDecoder {
  public:
    TraceDecoder(int fd, int record_length, const RecordIndex::Trace& trace)
        : fd_(fd), length_(record_length), trace_(trace) {}
    // Samples first .. first + count - 1 into `out`; throws Error when the
    // records cannot be read or hold other samples than their headers say.
    void read(int64_t first, size_t count, int32_t* out);

  private:
    int fd_;
    int length_;
    const RecordIndex::Trace& trace_;
    std::vector<char> record_;
    std::vector<int32_t> samples_;
    int64_t decoded_ = -1;  // record number in the trace
};

// The signed counts (css::SampleReader::read_counts) of one wfdisc line,
// read in pieces: from its sample file when that exists, else from the
// recording's miniSEED file beside it. A line whose sample file and
// miniSEED file are both missing reads as a missing sample file does.
//
// The miniSEED file is read by the sample files its traces were packed
// from, so that lines cut otherwise since (at another station table's
// epochs) still find their samples: the records that carry one another on
// (same codes, each starting where the one before ends) make one run, and
// the sample file whose lines of the recording's wfdisc file span the same
// time and samples takes the first such run not yet taken, in the orders of
// the two files. Throws css::Error naming the file when it holds no such
// run or its records cannot be read.
class LineCounts {
  public:
    explicit LineCounts(const css::WfdiscLine& line);
    ~LineCounts();
    LineCounts(const LineCounts&) = delete;
    LineCounts& operator=(const LineCounts&) = delete;

    // Samples that can be read (at most nsamp).
    int64_t available() const;
    // "" when all nsamp samples can be read.
    const std::string& warning() const;
    // Goes to sample `index` (0..available()); false when that cannot be done.
    bool seek(int64_t index);
    // Reads up to `max` next counts; returns how many (0 at the end).
    size_t read(int32_t* out, size_t max);
    size_t read(double* out, size_t max);

  private:
    struct Stored;
    std::unique_ptr<css::SampleReader> css_;
    std::unique_ptr<Stored> stored_;
    std::vector<int32_t> buf_;
};

}  // namespace mseed
