// Dataselect answers from a recording's own packed miniSEED (REC.mseed,
// written by convert beside or instead of its sample files): the records of
// the window are sent as they are stored, with the codes the server names
// and the sequence numbers of the answer set in their headers; only the
// records across the window's edges are decoded, cut and packed again. So a
// whole channel-day costs reading it, not packing it.
//
// A REC.mseed is used only where it gives exactly what packing the line's
// samples gives: one trace per wfdisc line in the recording's order, each
// record starting at the time of its first sample as the line counts it.
// Anything else is told once and its lines are packed from the CSS files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mseed/mseed.h"
#include "mseed/stored.h"

namespace campaign::serve {

using mseed::LineShape;
using mseed::RecordIndex;

// The record indexes of the REC.mseed files read so far, each built once
// from its file (by its identity: a file replaced by a new conversion gets a
// new index) and kept while the indexes held stay under `max_bytes`; the
// least recently used go first.
class RecordIndexes {
public:
    explicit RecordIndexes(size_t max_bytes = 16u << 20) : max_bytes_(max_bytes) {}

    // The index of the open file `fd` at `path` against `lines`, or nullptr
    // (told once on standard error) when the file does not hold them.
    std::shared_ptr<const RecordIndex> get(int fd, const std::string& path, const std::vector<LineShape>& lines);

private:
    struct Entry {
        std::mutex m;
        bool built = false;
        std::shared_ptr<const RecordIndex> index;
        uint64_t used = 0;
        size_t bytes = 0;
    };
    size_t max_bytes_;
    std::mutex mutex_;
    uint64_t clock_ = 0;
    size_t bytes_ = 0;
    std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// A recording's REC.mseed as the served lines of one state know it.
struct StoredFile {
    std::string path;
    std::vector<LineShape> lines;  // every line of its wfdisc file, in order
    std::shared_ptr<RecordIndexes> indexes;
};

// An open file, closed with the last answer holding it.
struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

// A part of an answer from stored records, ready to be sent: the records
// packed across the window's edges and the run of stored records between
// them, each numbered in the answer's order.
struct StoredPiece {
    std::shared_ptr<const OpenFile> file;
    std::string path;
    mseed::Codes codes;
    int record_length = 0;
    std::string head, tail;                // packed records
    int64_t run_first = 0, run_count = 0;  // record numbers in the file
    int64_t run_sequence = 1;              // of the run's first record
    int64_t bytes() const {
        return static_cast<int64_t>(head.size() + tail.size()) + run_count * record_length;
    }
};

// Prepares samples first .. first + count - 1 of trace `ordinal` of `file`
// with `codes`, in records of `record_length` bytes; `open` holds (and
// gets) the files the answer opened. False when the file is missing, does
// not hold the line or has records of another length.
bool prepare_stored(const StoredFile& file, size_t ordinal, const mseed::Codes& codes, int64_t first, int64_t count,
                    int record_length, std::map<std::string, std::shared_ptr<const OpenFile>>& open,
                    StoredPiece& out);

// Hands the piece's records to `sink`, a record or a run of whole records
// at a time.
void send_stored(const StoredPiece& piece, const mseed::RecordSink& sink);

// Writes samples first .. first + count - 1 of trace `ordinal` of `file`
// with `codes` into records of `record_length` bytes handed to `sink`, a
// record or a run of whole records at a time.
// False, with nothing written, when the file is missing or does not hold
// the line: the caller packs it from its sample files.
bool write_stored(const StoredFile& file, size_t ordinal, const mseed::Codes& codes, int64_t first, int64_t count,
                  int record_length, const mseed::RecordSink& sink);

}  // namespace campaign::serve
