/*
 * Answers a window of one trace from a packed miniSEED file, copying whole stored records and
 * packing only the samples at the window's edges. prepare_stored opens the file, gets its record
 * index from the shared cache and splits the window into a packed head, a run of record numbers
 * and a packed tail; send_stored reads the run and hands all three on in that order. write_stored
 * does both at once, and decodes the samples instead when the stored records have another length.
 * Sequence numbers run through head, run and tail, so the head must be packed and the run counted
 * before the tail.
 */
#include "campaign/serve/stored.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace campaign::serve {

namespace {

// Bytes read from a REC.mseed at once.
constexpr size_t kReadBytes = 1u << 18;

size_t bytes_of(const RecordIndex& index) {
    size_t b = sizeof index;
    for (const RecordIndex::Trace& t : index.traces) b += sizeof t + t.starts.capacity() * sizeof(int64_t);
    return b;
}

}  // namespace

// mutex_ is held only to find the slot, and the entry's own mutex while its index is built. Two
// threads asking for the same key thus build it once, and one asking for another key need not wait
// for that build. mutex_ is taken again under e->m; the opposite nesting would risk a deadlock.
std::shared_ptr<const RecordIndex> RecordIndexes::get(int fd, const std::string& path,
                                                      const std::vector<LineShape>& lines) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return nullptr;
    // The file's identity and the lines it is matched against.
    std::string key = path + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                      std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                      std::to_string(st.st_mtim.tv_nsec);
    for (const LineShape& l : lines)
        key += ';' + std::to_string(l.start_us) + ',' + std::to_string(l.rate) + ',' + std::to_string(l.nsamp);
    std::shared_ptr<Entry> e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<Entry>& slot = entries_[key];
        if (!slot) slot = std::make_shared<Entry>();
        e = slot;
        e->used = ++clock_;
    }
    std::lock_guard<std::mutex> built(e->m);
    // A failed build also sets `built` and leaves the index null, so later calls get nullptr
    // without reading the file or warning again.
    if (e->built) return e->index;
    auto index = std::make_shared<RecordIndex>();
    const std::string why = mseed::index_records(fd, st.st_size, lines, *index);
    e->built = true;
    if (!why.empty()) {
        std::fprintf(stderr, "keldro-batch: warning: %s: %s; its records are not sent as stored, its lines' samples are read and "
                     "packed again\n",
                     path.c_str(), why.c_str());
        return nullptr;
    }
    e->index = index;
    // Kept within the bound: the least recently used indexes are dropped
    // (answers using them keep theirs).
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_, since the loop below reads the sizes of other entries. An entry still at 0
    // bytes is being built or failed, and is passed over: dropping it would free nothing that is
    // counted.
    e->bytes = bytes_of(*index);
    bytes_ += e->bytes;
    while (bytes_ > max_bytes_) {
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second != e && it->second->bytes > 0 && (oldest == entries_.end() || it->second->used < oldest->second->used))
                oldest = it;
        // With no other entry left to drop, the new index stays even when it alone exceeds the
        // bound.
        if (oldest == entries_.end()) break;
        bytes_ -= oldest->second->bytes;
        entries_.erase(oldest);
    }
    return index;
}

namespace {

// The open file and index of a REC.mseed for an answer, or false; `open`
// holds the files the answer opened so far.
bool open_stored(const StoredFile& file, std::map<std::string, std::shared_ptr<const OpenFile>>& open,
                 std::shared_ptr<const OpenFile>& fd, std::shared_ptr<const RecordIndex>& index) {
    // A failed open stays in the map with fd -1, so one answer does not try the same path twice.
    std::shared_ptr<const OpenFile>& slot = open[file.path];
    if (!slot) {
        auto f = std::make_shared<OpenFile>();
        f->fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        slot = f;
    }
    if (slot->fd < 0) return false;
    fd = slot;
    index = file.indexes->get(slot->fd, file.path, file.lines);
    return index != nullptr;
}

mseed::TraceSource decoded(int fd, const RecordIndex& index, const RecordIndex::Trace& trace, const LineShape& shape,
                           const mseed::Codes& codes) {
    // The decoder is shared because the read function may be copied. It gets only the descriptor
    // number, so the caller's OpenFile must outlive the source.
    auto decoder = std::make_shared<mseed::TraceDecoder>(fd, index.record_length, trace);
    mseed::TraceSource src;
    src.codes = codes;
    src.start_us = shape.start_us;
    src.rate = shape.rate;
    src.nsamp = trace.starts.back();
    src.read = [decoder](int64_t at, size_t n, int32_t* out) { decoder->read(at, n, out); };
    return src;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd >= 0) ::close(fd);
}

bool prepare_stored(const StoredFile& file, size_t ordinal, const mseed::Codes& codes, int64_t first, int64_t count,
                    int record_length, std::map<std::string, std::shared_ptr<const OpenFile>>& open,
                    StoredPiece& out) {
    std::shared_ptr<const OpenFile> fd;
    std::shared_ptr<const RecordIndex> index;
    if (!open_stored(file, open, fd, index) || ordinal >= index->traces.size() ||
        index->record_length != record_length)
        return false;
    // `out` is cleared only after the checks: false leaves it untouched, while a window holding no
    // samples gives true and an empty piece.
    out = StoredPiece{};
    out.file = fd;
    out.path = file.path;
    out.codes = codes;
    out.record_length = record_length;
    const RecordIndex::Trace& trace = index->traces[ordinal];
    const std::vector<int64_t>& b = trace.starts;  // record boundaries
    const int64_t last = std::min(first + count, b.back());
    if (last <= first) return true;
    const mseed::TraceSource src = decoded(fd->fd, *index, trace, file.lines[ordinal], codes);
    // The records wholly inside the window are sent as stored; the samples
    // before the first and after the last of them are packed.
    const auto k0 = static_cast<int64_t>(std::lower_bound(b.begin(), b.end(), first) - b.begin());
    // With boundaries 0, 100, 200, 300 and samples 50 up to 250, k0 is 1 and k1 is 2: 50 to 99
    // become the head, record 1 is sent as stored, and 200 to 249 become the tail.
    const auto k1 = static_cast<int64_t>(std::upper_bound(b.begin(), b.end(), last) - b.begin()) - 1;
    int64_t sequence = 0;
    auto numbered = [&](std::string& into) {
        return [&](const char* r, int len) {
            // An offset and not a pointer, as the append may move the string's memory.
            const size_t at = into.size();
            into.append(r, static_cast<size_t>(len));
            mseed::set_record_header(into.data() + at, mseed::record_sequence(++sequence), codes);
        };
    };
    // No whole record fits: samples 50 up to 150 give k0 = k1 = 1, and are packed in one go across
    // the boundary.
    if (k0 >= k1) {
        mseed::pack_range(src, first, last - first, record_length, numbered(out.head));
        return true;
    }
    if (first < b[k0]) mseed::pack_range(src, first, b[k0] - first, record_length, numbered(out.head));
    out.run_first = trace.first_record + k0;
    out.run_count = k1 - k0;
    // After a head of two records, a run of five starts at 3 and the tail at 8.
    out.run_sequence = sequence + 1;
    sequence += out.run_count;
    // The records after the last one sent go on from it.
    if (b[k1] < last) mseed::pack_range(src, b[k1], last - b[k1], record_length, numbered(out.tail), true);
    return true;
}

void send_stored(const StoredPiece& p, const mseed::RecordSink& sink) {
    if (!p.head.empty()) sink(p.head.data(), static_cast<int>(p.head.size()));
    const auto length = static_cast<size_t>(p.record_length);
    // Records of 4096 bytes are read 64 at a time; one longer than kReadBytes is still read whole,
    // and an empty run needs no buffer.
    const size_t per_read =
        std::min(std::max<size_t>(1, kReadBytes / length), static_cast<size_t>(std::max<int64_t>(p.run_count, 0)));
    std::vector<char> buf(per_read * length);
    int64_t sequence = p.run_sequence;
    for (int64_t k = 0; k < p.run_count;) {
        const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(per_read), p.run_count - k));
        if (!mseed::read_at(p.file->fd, buf.data(), n * length, (p.run_first + k) * p.record_length))
            throw mseed::Error(p.path + ": cannot be read");
        for (size_t i = 0; i < n; ++i)
            mseed::set_record_header(buf.data() + i * length, mseed::record_sequence(sequence++), p.codes);
        sink(buf.data(), static_cast<int>(n * length));
        k += static_cast<int64_t>(n);
    }
    if (!p.tail.empty()) sink(p.tail.data(), static_cast<int>(p.tail.size()));
}

bool write_stored(const StoredFile& file, size_t ordinal, const mseed::Codes& codes, int64_t first, int64_t count,
                  int record_length, const mseed::RecordSink& sink) {
    std::map<std::string, std::shared_ptr<const OpenFile>> open;
    StoredPiece piece;
    if (prepare_stored(file, ordinal, codes, first, count, record_length, open, piece)) {
        send_stored(piece, sink);
        return true;
    }
    // Records of another length: the samples decoded and packed again.
    std::shared_ptr<const OpenFile> fd;
    std::shared_ptr<const RecordIndex> index;
    // The file comes from `open` and its index from the cache, so this second attempt opens
    // nothing again.
    if (!open_stored(file, open, fd, index) || ordinal >= index->traces.size()) return false;
    const RecordIndex::Trace& trace = index->traces[ordinal];
    const int64_t last = std::min(first + count, trace.starts.back());
    if (last > first)
        mseed::pack_range(decoded(fd->fd, *index, trace, file.lines[ordinal], codes), first, last - first,
                          record_length, sink);
    return true;
}

}  // namespace campaign::serve
