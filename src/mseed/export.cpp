#include "mseed/export.h"

#include "mseed/stored.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace mseed {

std::string seed_channel(const std::string& chan) {
    if (chan.empty() || chan.size() > 3) return "";
    for (char c : chan) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "";
    }
    return chan;
}

namespace {

// A line and the reader of its sample file, shared by the copies of its
// trace source. The reader is opened by the first read and closed by
// release(), so that a caller holding many traces keeps only those open
// whose samples it is packing.
struct LineSamples {
    explicit LineSamples(const css::WfdiscLine& l) : line(l) {}
    css::WfdiscLine line;
    std::unique_ptr<LineCounts> reader;
    int64_t next = 0;
};

}  // namespace

std::vector<TraceSource> wfdisc_traces(const css::Wfdisc& wf, const ExportOptions& opt,
                                       std::vector<std::string>& warnings) {
    std::vector<TraceSource> traces;
    for (const css::WfdiscLine& line : wf.lines) {
        TraceSource t;
        t.codes.network = opt.network;
        t.codes.station = line.sta;
        t.codes.location = opt.location;
        t.codes.channel = seed_channel(line.chan);
        if (opt.codes) {
            std::string why = opt.codes(line, t.codes);
            if (!why.empty()) throw Error(wf.path + ": " + line.label() + ": " + why);
        } else if (t.codes.channel.empty()) {
            throw Error(wf.path + ": " + line.label() + ": channel '" + line.chan +
                        "' is not a SEED channel code (1-3 upper-case letters or digits)");
        }
        std::string bad = check_codes(t.codes);
        if (!bad.empty()) throw Error(wf.path + ": " + line.label() + ": " + bad);
        auto samples = std::make_shared<LineSamples>(line);
        {
            const LineCounts probe(samples->line);
            if (!probe.warning().empty()) warnings.push_back(wf.path + ": " + probe.warning());
            t.nsamp = probe.available();
        }
        t.start_us = to_us(line.time);
        t.rate = line.smprate;
        t.read = [samples](int64_t first, size_t count, int32_t* out) {
            if (!samples->reader) {
                samples->reader = std::make_unique<LineCounts>(samples->line);
                samples->next = 0;
            }
            if (first != samples->next && !samples->reader->seek(first)) {
                throw Error(samples->line.label() + ": cannot read its sample file " + samples->line.path);
            }
            size_t got = 0;
            while (got < count) {
                size_t n = samples->reader->read(out + got, count - got);
                if (n == 0) throw Error(samples->line.label() + ": its sample file " + samples->line.path + " ended early");
                got += n;
            }
            samples->next = first + static_cast<int64_t>(count);
        };
        t.release = [samples] { samples->reader.reset(); };
        traces.push_back(std::move(t));
    }
    return traces;
}

namespace {

// The records of several traces packed at once into one file, each trace's
// records after the whole of the one before, whatever the timing of the
// threads. The first unfinished trace appends to the file directly; a later
// one gathers its records in an unlinked temporary file next to it, copied
// into the file when that trace's turn comes. So the bytes are those of
// packing the traces one after another, and memory stays a few buffers.
class OrderedFile {
public:
    OrderedFile(int fd, std::string path, std::string dir, size_t traces)
        : fd_(fd), path_(std::move(path)), dir_(std::move(dir)), lanes_(traces) {
        if (!lanes_.empty()) lanes_[0].direct = true;
    }
    ~OrderedFile() {
        for (Lane& l : lanes_) {
            if (l.tmp >= 0) ::close(l.tmp);
        }
    }
    OrderedFile(const OrderedFile&) = delete;
    OrderedFile& operator=(const OrderedFile&) = delete;

    void add(size_t trace, const char* rec, int len) {
        Lane& l = lanes_[trace];
        std::lock_guard<std::mutex> lock(l.m);
        if (l.buf.capacity() == 0) l.buf.reserve(kWriteBytes);
        l.buf.insert(l.buf.end(), rec, rec + len);
        if (l.buf.size() >= kWriteBytes) flush(l);
    }

    // Trace `trace` has all its records.
    void finish(size_t trace) {
        Lane& l = lanes_[trace];
        {
            std::lock_guard<std::mutex> lock(l.m);
            l.done = true;
            flush(l);
            std::vector<char>().swap(l.buf);
            if (!l.direct) return;
        }
        // This was the first unfinished trace: the next ones follow it.
        for (size_t k = trace + 1; k < lanes_.size(); ++k) {
            Lane& n = lanes_[k];
            std::lock_guard<std::mutex> lock(n.m);
            if (n.tmp >= 0) {
                copy_in(n.tmp, n.tmp_bytes);
                ::close(n.tmp);
                n.tmp = -1;
            }
            write_all(fd_, n.buf.data(), n.buf.size(), path_);
            n.buf.clear();
            n.direct = true;
            if (!n.done) return;
        }
    }

private:
    struct Lane {
        std::mutex m;
        bool direct = false;  // appends to the file itself
        bool done = false;
        int tmp = -1;
        int64_t tmp_bytes = 0;
        std::vector<char> buf;
    };

    void flush(Lane& l) {
        if (l.buf.empty()) return;
        if (l.direct) {
            write_all(fd_, l.buf.data(), l.buf.size(), path_);
        } else {
            if (l.tmp < 0) l.tmp = open_unlinked(dir_);
            write_all(l.tmp, l.buf.data(), l.buf.size(), path_);
            l.tmp_bytes += static_cast<int64_t>(l.buf.size());
        }
        l.buf.clear();
    }

    // Appends the first `bytes` of `tmp` to the file, in the kernel where it can.
    void copy_in(int tmp, int64_t bytes) {
        loff_t at = 0;
        while (at < bytes) {
            const ssize_t n = ::copy_file_range(tmp, &at, fd_, nullptr, static_cast<size_t>(bytes - at), 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                throw Error("cannot write " + path_ + ": " + std::strerror(errno));
            }
            break;
        }
        std::vector<char> buf;
        while (at < bytes) {
            buf.resize(std::min<size_t>(kWriteBytes, static_cast<size_t>(bytes - at)));
            const ssize_t n = ::pread(tmp, buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw Error("cannot read back a temporary file of " + path_);
            write_all(fd_, buf.data(), static_cast<size_t>(n), path_);
            at += n;
        }
    }

    int fd_;
    std::string path_, dir_;
    std::vector<Lane> lanes_;
};

unsigned thread_count(unsigned asked, size_t traces) {
    unsigned n = asked;
    if (n == 0) n = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(n, traces)));
}

// Thrown in a thread that stops because another one failed.
struct Stopped {};

}  // namespace

ExportResult write_wfdisc_mseed(const css::Wfdisc& wf, const ExportOptions& opt, const std::string& out_path) {
    if (!valid_record_length(opt.record_length)) {
        throw Error("record length " + std::to_string(opt.record_length) +
                    " is not a power of two from 512 to 8192");
    }
    ExportResult result;
    std::vector<TraceSource> traces = wfdisc_traces(wf, opt, result.warnings);
    write_file_atomically(out_path, [&](int fd, const std::string& dir) {
        OrderedFile file(fd, out_path, dir, traces.size());
        std::vector<int64_t> records(traces.size(), 0);
        std::vector<std::exception_ptr> errors(traces.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        // Each thread takes the next trace not yet taken, in order, so the
        // first unfinished one is always being packed.
        auto work = [&] {
            for (size_t t; (t = next.fetch_add(1)) < traces.size();) {
                try {
                    if (failed.load()) throw Stopped{};
                    if (traces[t].nsamp > 0) {
                        pack_range(traces[t], 0, traces[t].nsamp, opt.record_length,
                                   [&, t](const char* rec, int len) {
                                       if (failed.load(std::memory_order_relaxed)) throw Stopped{};
                                       file.add(t, rec, len);
                                       ++records[t];
                                   });
                    }
                    if (traces[t].release) traces[t].release();
                    file.finish(t);
                } catch (const Stopped&) {
                    return;
                } catch (...) {
                    errors[t] = std::current_exception();
                    failed.store(true);
                    return;
                }
            }
        };
        const unsigned n = thread_count(opt.threads, traces.size());
        std::vector<std::thread> threads;
        for (unsigned i = 1; i < n; ++i) threads.emplace_back(work);
        work();
        for (std::thread& th : threads) th.join();
        // The first trace's error, as packing them in order would give.
        for (const std::exception_ptr& e : errors) {
            if (e) std::rethrow_exception(e);
        }
        for (size_t t = 0; t < traces.size(); ++t) {
            result.records += records[t];
            result.samples += traces[t].nsamp;
        }
    });
    return result;
}

}  // namespace mseed
