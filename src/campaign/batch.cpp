/*
 * Carries out a conversion campaign, from the sources given to a database, output files, an index
 * and an exit status. A run locks its database, recovers leftovers, scans, and then Run::plan()
 * decides for each recording whether it is converted, verified or settled at once. Worker threads
 * convert into staging folders, one placer thread commits the finished ones in groups and renames
 * them into place, and the calling thread prints progress. Two mutexes split the shared state: mu_
 * guards queues and counters, db_mu_ the database connection while the threads run. The database
 * commit comes before the renames, so that an interrupted placement can be completed by a later
 * run.
 */
#include "campaign/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "campaign/db.h"
#include "campaign/export.h"
#include "campaign/index.h"
#include "campaign/scan.h"
#include "campaign/stations.h"
#include "campaign/store.h"
#include "driver/conversion.h"

namespace campaign {

namespace {

// Longest output folder name accepted, in characters: decide() lets 64 pass and fails a recording
// with 65.
constexpr size_t kDirColumns = 64;
// The lock file lies inside the staging folder of its database, which is why recover() is given
// its name along with that folder.
constexpr const char* kLockName = "lock";

using Clock = std::chrono::steady_clock;

// Seconds since t0 on the steady clock, so that setting the system time during a run cannot make a
// duration negative.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What a recording is compared by without reading it. Both fields must equal the stored row for
// the recording to count as unchanged.
struct FileState {
    int64_t size = 0;
    int64_t mtime_ns = 0;
};

// Size and modification time of `path`; messages name it as `shown`.
bool file_state(const std::string& path, const std::string& shown, FileState& st, std::string& why) {
    struct stat s;
    // stat follows links, so a link to a regular file is accepted and described by its target.
    if (::stat(path.c_str(), &s) != 0) {
        why = "Cannot open " + shown + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(s.st_mode)) {
        why = "Cannot open " + shown + ": not a regular file";
        return false;
    }
    st.size = s.st_size;
    // The seconds are widened to 64 bits before they are multiplied; present times are near 1.7e18
    // nanoseconds, below the limit of about 9.2e18.
    st.mtime_ns = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
    return true;
}

// XXH3 of a recording computed along its conversion: it is given the
// stretches the conversion reads and reads the rest (the header, anything
// after the last block) itself, so that every byte is hashed once, in file
// order.
class StreamSum {
public:
    // Opens nothing yet: the file is opened by read_to() only when there are bytes the conversion
    // did not hand over. A null stop means that hashing cannot be interrupted.
    StreamSum(std::string path, const std::atomic<int>* stop)
        : path_(std::move(path)), stop_(stop), state_(XXH3_createState()) {
        XXH3_64bits_reset(state_);
    }
    ~StreamSum() {
        XXH3_freeState(state_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the hash state and the descriptor; a copy would free and close them twice.
    StreamSum(const StreamSum&) = delete;
    StreamSum& operator=(const StreamSum&) = delete;

    // First fills any gap before `off` from the file, then hashes only what lies beyond at_. With
    // at_ = 1000, a stretch of 500 bytes at 800 has 200 bytes already hashed, so 300 are added and
    // at_ becomes 1300. A stretch of 500 at 400 ends before at_ and is dropped. After a failed
    // read nothing more is taken, and finish() reports the reason.
    void take(int64_t off, const uint8_t* p, size_t n) {
        if (!read_to(off)) return;
        const int64_t skip = at_ - off;  // already hashed
        if (skip >= static_cast<int64_t>(n)) return;
        XXH3_64bits_update(state_, p + skip, n - static_cast<size_t>(skip));
        at_ = off + static_cast<int64_t>(n);
    }
    // Hashes the rest up to `end`; false with `why` when it cannot be read.
    bool finish(int64_t end, std::string& hex, std::string& why) {
        if (!read_to(end)) {
            why = why_;
            return false;
        }
        // Sixteen digits and the terminating zero. Leading zeros are kept, so that checksums can
        // be compared as text of equal length.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state_)));
        hex = text;
        return true;
    }

private:
    // Hashes the file from at_ up to `end`, or does nothing when at_ is already there. The first
    // failure stays in why_, and later calls return false at once, since a sum with a hole in it
    // would be worthless.
    bool read_to(int64_t end) {
        if (!why_.empty()) return false;
        if (at_ < end && fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            why_ = "Cannot open " + path_ + ": " + std::strerror(errno);
            return false;
        }
        while (at_ < end) {
            // Looked at before each piece of at most 1 MiB, so a stop does not have to wait for a
            // large file to be read through.
            if (stop_ && stop_->load() != 0) {
                why_ = "stopped";
                return false;
            }
            buf_.resize(static_cast<size_t>(std::min<int64_t>(end - at_, 1 << 20)));
            // pread takes its own offset, so a short read needs no special care: at_ advances by
            // what arrived and the loop asks for the rest.
            ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), at_);
            if (n < 0 && errno == EINTR) continue;
            // Zero bytes before `end` means that the file is shorter than expected. It has to be
            // an error here, as the loop would otherwise not end.
            if (n <= 0) {
                why_ = "Cannot read " + path_ + ": " + (n < 0 ? std::strerror(errno) : "it ends early");
                return false;
            }
            XXH3_64bits_update(state_, buf_.data(), static_cast<size_t>(n));
            at_ += n;
        }
        return true;
    }

    std::string path_;
    const std::atomic<int>* stop_;
    XXH3_state_t* state_;
    int fd_ = -1;
    int64_t at_ = 0;  // bytes hashed
    std::vector<uint8_t> buf_;
    std::string why_;
};

// XXH3 (64 bits) of a whole file, as 16 hex digits.
bool checksum(const std::string& path, const std::atomic<int>* stop, std::string& hex, std::string& why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        why = "Cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Without any take() calls at_ is still 0, so finish() reads the whole file itself.
    return StreamSum(path, stop).finish(st.st_size, hex, why);
}

// How a recording ended, as the summary and the report count it. `stopped` covers both jobs that
// were not started and jobs broken off by a stop.
enum class Kind { converted, skipped, changed, conflict, failed, stopped };

// tell() and finish() pad these words to 10 columns by computing 10 - size, so a word longer than
// 10 characters would make that unsigned subtraction wrap around. The longest now is "converted"
// with 9.
const char* kind_word(Kind k) {
    switch (k) {
    case Kind::converted: return "converted";
    case Kind::skipped: return "skipped";
    case Kind::changed: return "changed";
    case Kind::conflict: return "conflict";
    case Kind::failed: return "failed";
    case Kind::stopped: return "stopped";
    }
    return "?";
}

// `none` means that plan() settled the recording without a job. `verify` compares checksums first
// and goes on to a conversion when they differ and --replace is given.
enum class Action { none, convert, verify };

// One recording of this run, from planning to its outcome.
struct Item {
    Found f;
    // Taken by plan() and compared again after the conversion, to notice a file that was written
    // to meanwhile.
    FileState st;
    // False for a recording new to the database; store() and place() then fill in the row's
    // identity from `f`.
    bool has_row = false;
    RecRow row;  // as stored, or as it will be
    Action action = Action::none;
    Kind kind = Kind::skipped;
    std::string message;
    // Set only once the files are in place.
    int channels = 0;
    int64_t bytes = 0;
    std::string warning;  // told on standard error with its outcome
    double seconds = 0;
    std::vector<wfdisc> lines;  // converted, waiting to be placed
    size_t job = 0;             // its place among the jobs, which names its staging folder
};

// A file name cannot contain a zero byte, so different pairs cannot give the same key. Plain
// joining would make "ab" + "c" and "a" + "bc" equal.
std::string key_of(const std::string& outdir, const std::string& stem) { return outdir + '\0' + stem; }

// The folder "." is the output root and is left out: ("x/y", "r1") gives "x/y/r1.*", and (".",
// "r1") gives "r1.*".
std::string shown_names(const std::string& outdir, const std::string& stem) {
    return (outdir == "." ? "" : outdir + "/") + stem + ".*";
}

// sigabbrev_np gives "INT" for signal 2 and null for a number it does not know, which is then
// shown as "signal N".
std::string signal_name(int sig) {
    const char* abbrev = sigabbrev_np(sig);
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

// Binary units with one decimal: 1572864 bytes give "1.5 MiB".
std::string mib(int64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return buf;
}

// One campaign run of `convert`.
class Run {
public:
    // `opt`, `db` and the station table are kept by reference or pointer and must outlive the run.
    Run(const ConvertOptions& opt, Db& db, std::string root, std::string staging,
        const StationTable* stations = nullptr)
        : opt_(opt), db_(db), root_(std::move(root)), staging_(std::move(staging)), stations_(stations) {}

    // Items are gathered in a fixed order, failures of recovery and scan first, then the
    // recordings found. From plan() on, items_ no longer grows, which the indexes in jobs_ and the
    // pointers taken in place() rely on. Returns the exit status.
    int go(const Scan& scan, const Recovery& recovered) {
        t0_ = Clock::now();
        // A negative setting leaves the choice to whether standard output is a terminal; 1 forces
        // the bar on and 0 turns it off.
        bar_ = opt_.progress >= 0 ? opt_.progress == 1 : isatty(1) == 1;
        for (const std::string& r : recovered.told) say(r + "\n");
        auto failed_item = [this](const std::string& shown, const std::string& message) {
            Item it;
            it.f.shown = shown;
            it.kind = Kind::failed;
            it.message = message;
            items_.push_back(it);
        };
        for (const auto& [source, why] : recovered.failed) failed_item(source, why);
        for (const ScanError& e : scan.errors) failed_item(e.path, e.message);
        // The items so far have no file to plan for, so the later loops start at this index.
        errors_ = items_.size();
        for (const Item& it : items_) tell(it);
        for (const Found& f : scan.found) {
            std::string outdir, stem;
            output_names(f.rel, outdir, stem);
            // Sharding goes by output names rather than by source, so that recordings wanting the
            // same outputs meet in one shard and plan() can see the conflict.
            if (opt_.shard_n > 0 && shard_of(key_of(outdir, stem), opt_.shard_n) != opt_.shard_k) continue;
            Item it;
            it.f = f;
            items_.push_back(it);
        }
        plan();
        for (size_t i = errors_; i < items_.size(); ++i) {
            Item& it = items_[i];
            // Settled by plan(), so it counts as finished now. Skipped recordings get no line of
            // their own and appear only in the summary's count.
            if (it.action == Action::none) {
                ++finished_;
                if (it.kind != Kind::skipped) tell(it);
            } else {
                jobs_.push_back(i);
                pending_bytes_ += it.st.size;
            }
        }
        work();
        // Read once, so that the index steps and the exit status go by the same answer even if a
        // signal arrives after this point.
        int sig = opt_.stop ? opt_.stop->load() : 0;
        if (bar_) {
            draw_bar();
            say("\n");
        }
        std::string index_error;
        // Calibration comes before the index and an error in it keeps the index from being
        // written. After a stop both are left to a later run.
        if (sig == 0 && stations_) {
            try {
                Calibrated c = calibrate_campaign(db_, root_, *stations_);
                uncalibrated_ = c.uncalibrated;
                index_error = c.error;
            } catch (const DbError& e) {
                index_error = e.what();
            }
        }
        // A shard's database holds only its part of the campaign, so a shard run writes no index;
        // run_index() does that after merging the shards.
        if (sig == 0 && opt_.shard_n == 0 && index_error.empty()) {
            try {
                index_error = write_index(db_, root_);
                if (index_error.empty() && stations_) index_error = write_station_files(db_, root_, *stations_);
            } catch (const DbError& e) {
                index_error = e.what();
            }
        }
        return finish(sig, index_error);
    }

private:
    void say(const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // The one line of a finished recording, off a terminal.
    void tell(const Item& it) {
        // Warnings go to standard error even when the bar is shown, unlike the line below, which
        // the bar replaces.
        if (!it.warning.empty()) std::fprintf(stderr, "keldro-batch: warning: %s\n", it.warning.c_str());
        if (bar_ || it.kind == Kind::skipped || it.kind == Kind::stopped) return;
        std::string word = kind_word(it.kind);
        std::string line = word + std::string(10 - word.size(), ' ') + it.f.shown;
        if (it.kind == Kind::converted)
            line += ": " + std::to_string(it.channels) + " channels, " + std::to_string(it.bytes) + " bytes";
        else
            line += ": " + it.message;
        say(line + "\n");
    }

    // The time left is the job bytes still open divided by the rate of converted bytes so far.
    // With 600 MB planned, 200 MB done and 4 MB/s that is 100 s, shown as 1:40. Until a first
    // recording is converted the rate is zero and "--:--" stands in its place. While the threads
    // run, the caller holds mu_.
    void draw_bar() {
        double t = since(t0_);
        double rate = t > 0 ? static_cast<double>(bytes_) / t : 0;
        char buf[256];
        std::string left = "--:--";
        if (rate > 0) {
            int64_t s = static_cast<int64_t>(static_cast<double>(pending_bytes_ - done_job_bytes_) / rate);
            char l[32];
            std::snprintf(l, sizeof l, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
            left = l;
        }
        // The carriage return and the erase sequence redraw the same terminal line, so a shorter
        // text leaves no remains of a longer one.
        std::snprintf(buf, sizeof buf, "\r\x1b[K[%zu/%zu] %s, %.1f MB/s, %s left, %d failed", finished_,
                      items_.size(), mib(bytes_).c_str(), rate / 1e6, left.c_str(), failures_);
        say(buf);
    }

    // Writes the item's row with a new status. While the worker threads run, the caller must hold
    // db_mu_; plan() needs no lock because it runs before they start.
    void store(Item& it, RecStatus status) {
        it.row.status = status;
        it.row.message = it.message;
        // An existing row keeps its stored size and time. A row marked `changed` thus still
        // describes the version that was converted, and a later run compares against that one.
        if (!it.has_row) {
            it.row.source = it.f.source;
            it.row.rel = it.f.rel;
            it.row.size = it.st.size;
            it.row.mtime_ns = it.st.mtime_ns;
            it.row.type = opt_.type;
        }
        db_.put(it.row);
        it.has_row = true;
    }

    // Works in two passes, because whether a recording may have its output names depends on all
    // the others: the first collects who holds and who wants which names, the second decides. The
    // decisions are stored in one transaction.
    void plan() {
        std::map<std::string, RecRow> rows;
        std::map<std::string, std::string> owner;  // output names -> source of the recording holding them
        for (RecRow& r : db_.recordings()) {
            // Only these two states have outputs in place. Failed and conflicting recordings hold
            // no names and do not block others.
            if (r.status == RecStatus::done || r.status == RecStatus::changed)
                owner[key_of(r.outdir, r.stem)] = r.source;
            rows[r.source] = r;
        }
        std::map<std::string, std::vector<size_t>> wanted;  // output names -> new recordings wanting them
        for (size_t i = errors_; i < items_.size(); ++i) {
            Item& it = items_[i];
            auto row = rows.find(it.f.source);
            if (row != rows.end()) {
                it.has_row = true;
                it.row = row->second;
            }
            std::string why;
            // Leaves before `wanted` is filled, so a file that cannot be read does not put another
            // recording in conflict.
            if (!file_state(it.f.source, it.f.shown, it.st, why)) {
                it.kind = Kind::failed;
                it.message = why;
                continue;
            }
            // A recording converted before keeps the output names of its row and is not a rival
            // for them; the others get theirs from their present relative path.
            if (it.has_row && (it.row.status == RecStatus::done || it.row.status == RecStatus::changed)) continue;
            output_names(it.f.rel, it.row.outdir, it.row.stem);
            wanted[key_of(it.row.outdir, it.row.stem)].push_back(i);
        }
        db_.begin();
        try {
            for (size_t i = errors_; i < items_.size(); ++i) decide(items_[i], owner, wanted);
            db_.commit();
        } catch (...) {
            // Undoes the statuses stored so far, so that an error leaves no half-stored plan
            // behind, and passes the error on.
            db_.rollback();
            throw;
        }
    }

    // Leaves the item either with an action, which makes it a job, or with its final kind and
    // message. Recordings converted before are handled first; the rest have to win their output
    // names before they may be converted.
    void decide(Item& it, const std::map<std::string, std::string>& owner,
                const std::map<std::string, std::vector<size_t>>& wanted) {
        // A converted recording whose source cannot be read now keeps its row, as its outputs are
        // still there; only other known rows are marked failed.
        if (it.kind == Kind::failed) {
            if (it.has_row && it.row.status != RecStatus::done && it.row.status != RecStatus::changed)
                store(it, RecStatus::failed);
            return;
        }
        // A match is taken as unchanged without reading the file, unless --verify asks for the
        // checksum.
        const bool same = it.has_row && it.st.size == it.row.size && it.st.mtime_ns == it.row.mtime_ns;
        if (it.has_row && (it.row.status == RecStatus::done || it.row.status == RecStatus::changed)) {
            if (same && opt_.verify) {
                it.action = Action::verify;
            } else if (same && opt_.format != "css" && !has_mseed(it.row)) {
                it.action = Action::convert;  // converted before without its miniSEED file
            } else if (same) {
                it.kind = Kind::skipped;
                // An earlier run saw a difference, but size and time agree with the stored ones
                // again, so the mark is taken back.
                if (it.row.status == RecStatus::changed) {
                    it.message.clear();
                    store(it, RecStatus::done);
                }
            } else if (opt_.replace) {
                it.action = Action::convert;
            } else {
                it.kind = Kind::changed;
                it.message = "changed since it was converted (size " + std::to_string(it.row.size) + " -> " +
                             std::to_string(it.st.size) +
                             (it.st.mtime_ns != it.row.mtime_ns ? ", modification time differs" : "") +
                             "); --replace converts it again";
                // The row stays an owner of its output names, so no other recording can take them
                // over in the meantime.
                store(it, RecStatus::changed);
            }
            return;
        }
        const std::string key = key_of(it.row.outdir, it.row.stem);
        // An unchanged file is expected to fail the same way again, so the stored message is
        // repeated instead of a new attempt. A changed size or time, or --retry-failed, lets it
        // through to the tests below. Rows in conflict are tested anew in each run, since the
        // other side may be gone.
        if (it.has_row && it.row.status == RecStatus::failed && same && !opt_.retry_failed) {
            it.kind = Kind::failed;
            it.message = it.row.message;
            return;
        }
        // Assumed until a test says otherwise. If two new recordings both map to x/r1, each finds
        // two rivals, each names the other, and neither is converted, so the result does not
        // depend on which comes first.
        it.kind = Kind::conflict;
        auto own = owner.find(key);
        // at() finds the key: plan() entered each item that gets this far.
        const std::vector<size_t>& rivals = wanted.at(key);
        // Tested with lstat, so even a dangling link counts as existing. One name is enough at
        // this point; place() tests each output file before anything is moved.
        std::string target = root_ + "/" + (it.row.outdir == "." ? "" : it.row.outdir + "/") + it.row.stem + ".wfdisk";
        struct stat st;
        if (own != owner.end()) {
            it.message = "its outputs " + shown_names(it.row.outdir, it.row.stem) + " are those of " + own->second;
        } else if (rivals.size() > 1) {
            std::string others;
            for (size_t j : rivals)
                if (items_[j].f.source != it.f.source) others += (others.empty() ? "" : ", ") + items_[j].f.shown;
            it.message = "it would write the same outputs " + shown_names(it.row.outdir, it.row.stem) + " as " + others;
        } else if (::lstat(target.c_str(), &st) == 0) {
            it.message = "output " + target + " exists and is not in the campaign database";
        } else if (it.row.outdir.size() > kDirColumns) {
            it.kind = Kind::failed;
            it.message = "its folder " + it.row.outdir + " is " + std::to_string(it.row.outdir.size()) +
                         " characters, more than the " + std::to_string(kDirColumns) + " of dir";
        } else {
            it.action = Action::convert;
            return;
        }
        // Reached by refused recordings only; the one that may be converted has returned above
        // without a change to its row.
        store(it, it.kind == Kind::failed ? RecStatus::failed : RecStatus::conflict);
    }

    // Looks at the disk rather than the database, so a miniSEED file that was deleted by hand is
    // also made again.
    bool has_mseed(const RecRow& row) const {
        struct stat st;
        const std::string path =
            root_ + "/" + (row.outdir == "." ? "" : row.outdir + "/") + row.stem + kMseedSuffix;
        return ::stat(path.c_str(), &st) == 0;
    }

    // Starts the workers and the placer, then prints from this thread alone until all jobs are
    // accounted for, so that progress lines do not mix.
    void work() {
        // hardware_concurrency may return 0 when the number is unknown.
        unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        unsigned n = opt_.jobs > 0 ? opt_.jobs : cpus;
        // No more workers than jobs, but at least one: with no jobs it leaves at once and thereby
        // lets the placer end too.
        n = std::max(1u, std::min<unsigned>(n, static_cast<unsigned>(std::max<size_t>(1, jobs_.size()))));
        // Processors not needed for separate recordings are shared out within each: 16 processors
        // and 5 workers give 3 lanes each.
        lanes_ = std::max(1u, cpus / n);
        // Has to be set before the threads start, because the placer ends when it sees zero here
        // and an empty queue.
        workers_left_ = n;
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < n; ++w) threads.emplace_back([this] { worker(); });
        threads.emplace_back([this] { placer(); });
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            while (!done_.empty()) {
                size_t i = done_.front();
                done_.pop_front();
                tell(items_[i]);
            }
            // Tested after done_ is emptied and under the same lock. finish_job() changes both
            // together, so no finished item is left untold.
            if (finished_jobs_ == jobs_.size()) break;
            if (bar_) draw_bar();
            // Gives up mu_ while waiting. The time limit keeps the bar's clock moving while no job
            // finishes.
            cv_.wait_for(lock, std::chrono::milliseconds(200));
        }
        lock.unlock();
        for (std::thread& t : threads) t.join();
        // After the joins nobody else touches placed_ or the database. Until this succeeds the
        // placements stay stored, so a kill before it only leaves them for recovery to look at.
        forget_placements(db_, placed_);
    }

    // Takes job numbers under mu_ and works on them unlocked. A staged recording is handed to the
    // placer, which then finishes it; anything else is finished here.
    void worker() {
        while (true) {
            size_t j;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (next_ >= jobs_.size() || (opt_.stop && opt_.stop->load() != 0)) {
                    // Jobs never started count as finished for the loop above.
                    for (size_t k = next_; k < jobs_.size(); ++k) items_[jobs_[k]].kind = Kind::stopped;
                    // With 10 jobs and next_ at 4, the first worker to see the stop adds 6. Those
                    // after it find next_ at the end and add nothing.
                    finished_jobs_ += jobs_.size() - next_;
                    next_ = jobs_.size();
                    // The placer waits for this to reach zero, so it goes down only after the
                    // worker has handed over its last recording.
                    --workers_left_;
                    cv_.notify_all();
                    place_cv_.notify_all();
                    return;
                }
                j = next_++;
            }
            Item& it = items_[jobs_[j]];
            // The result if one() returns false without setting a kind, which it does when a stop
            // interrupted it.
            it.kind = Kind::stopped;
            bool staged = false;
            try {
                // The job number names the staging folder, so two workers cannot share one.
                it.job = j;
                staged = one(it);
            } catch (const DbError& e) {
                // Only this item fails; the worker goes on with the next job.
                it.kind = Kind::failed;
                it.message = e.what();
            }
            std::lock_guard<std::mutex> lock(mu_);
            if (staged) {
                placing_.push_back(jobs_[j]);
                place_cv_.notify_all();
            } else {
                finish_job(jobs_[j]);
            }
        }
    }

    // Counts a job as finished (mu_ held).
    void finish_job(size_t i) {
        Item& it = items_[i];
        // bytes_ counts converted input only and drives the rate, while done_job_bytes_ takes each
        // job's planned size whatever its outcome, so that the remainder falls to zero when the
        // jobs are done.
        if (it.kind == Kind::converted) bytes_ += it.bytes;
        if (it.kind == Kind::failed) ++failures_;
        done_job_bytes_ += it.st.size;
        ++finished_;
        ++finished_jobs_;
        done_.push_back(i);
        cv_.notify_all();
    }

    // Puts the staged recordings in place, as many at a time as are waiting:
    // one database commit for all of them, then their renames and one sync
    // per folder. The workers meanwhile go on converting. Recordings staged
    // before a stop are still put in place.
    void placer() {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            place_cv_.wait(lock, [this] { return !placing_.empty() || workers_left_ == 0; });
            // Reached with an empty queue only when all workers have left, and they queue their
            // recordings before leaving, so none is left behind.
            if (placing_.empty()) return;
            std::vector<size_t> group(placing_.begin(), placing_.end());
            placing_.clear();
            // Unlocked during the slow part; what is staged meanwhile gathers into the next group,
            // so groups grow when the disk is slow.
            lock.unlock();
            place(group);
            lock.lock();
            for (size_t i : group) finish_job(i);
        }
    }

    // Checks each recording and prepares its row, commits the whole group at once, then moves the
    // files. A recording that fails its checks drops out alone, while a failed commit fails the
    // rest of the group.
    void place(const std::vector<size_t>& group) {
        std::vector<Placement> ready;
        std::vector<size_t> ready_items;
        std::unique_lock<std::mutex> lock(db_mu_);
        for (size_t i : group) {
            Item& it = items_[i];
            const std::string staging = staging_of(it);
            const std::string staged = root_ + "/" + staging;
            const std::string dest = root_ + (it.row.outdir == "." ? "" : "/" + it.row.outdir);
            const std::string mseed_name = it.row.stem + kMseedSuffix;
            try {
                // The files this recording's earlier conversion left; only these may be
                // overwritten.
                std::vector<std::string> old;
                if (it.has_row && (it.row.status == RecStatus::done || it.row.status == RecStatus::changed))
                    old = output_files(it.row.stem, db_.lines_of(it.row.id));
                std::vector<std::string> fresh = output_files(it.row.stem, it.lines);
                // The list of names includes the miniSEED file, which a css run does not write.
                // Without it in `fresh`, the name of an earlier one falls among the obsolete
                // files.
                if (opt_.format == "css") fresh.erase(std::find(fresh.begin(), fresh.end(), mseed_name));
                std::string clash;
                // Repeats the test of plan() for each file and just before the commit, since
                // something may have appeared there while the conversion ran.
                for (const std::string& f : fresh) {
                    struct stat st;
                    if (::lstat((dest + "/" + f).c_str(), &st) == 0 && std::find(old.begin(), old.end(), f) == old.end()) {
                        clash = dest + "/" + f;
                        break;
                    }
                }
                // A clash is found before any folder is made, so a refused recording leaves no new
                // folder behind.
                std::string why = clash.empty() ? make_folders(dest) : "";
                // The renames into the folder must not fail after the commit.
                if (clash.empty() && why.empty() && ::access(dest.c_str(), W_OK | X_OK) != 0)
                    why = "Cannot write into folder " + dest + ": " + std::strerror(errno);
                if (!clash.empty() || !why.empty()) {
                    remove_tree(staged);
                    it.kind = clash.empty() ? Kind::failed : Kind::conflict;
                    it.message = clash.empty() ? why : "output " + clash + " exists and is not in the campaign database";
                    // With earlier outputs the row is left alone: they are still in place and
                    // still described by it.
                    if (old.empty()) store(it, clash.empty() ? RecStatus::failed : RecStatus::conflict);
                    continue;
                }
                // Files of the earlier conversion that the new one lacks. If it had channel files
                // a, b and c and now gives only a and b, then c is listed and goes along with the
                // move.
                std::vector<std::string> obsolete;
                for (const std::string& f : old)
                    if (std::find(fresh.begin(), fresh.end(), f) == fresh.end()) obsolete.push_back(f);
                if (!it.has_row) {
                    it.row.source = it.f.source;
                    it.row.rel = it.f.rel;
                }
                // The values from plan(); one() has checked that they still held after the
                // conversion.
                it.row.size = it.st.size;
                it.row.mtime_ns = it.st.mtime_ns;
                it.row.status = RecStatus::done;
                it.row.message.clear();
                it.row.type = opt_.type;
                it.row.converted_at = utc_now();
                // Points into items_, which does not change its size while the threads run.
                ready.push_back({&it.row, &it.lines, {it.row.outdir, staging, fresh, obsolete}});
                ready_items.push_back(i);
            } catch (const DbError& e) {
                remove_tree(staged);
                it.kind = Kind::failed;
                it.message = e.what();
            }
        }
        if (ready.empty()) return;
        try {
            // Has to succeed before the first rename. A kill in between leaves the staged files
            // together with their stored placement; in the opposite order files could stand in the
            // folder that the database knows nothing of.
            commit_placements(db_, ready, placed_);
        } catch (const DbError& e) {
            for (size_t i : ready_items) {
                Item& it = items_[i];
                remove_tree(root_ + "/" + staging_of(it));
                it.kind = Kind::failed;
                it.message = e.what();
                // The row was not stored, so it must not carry an id.
                if (!it.has_row) it.row.id = 0;
            }
            return;
        }
        // The renames need no database, so the workers may store their results meanwhile.
        lock.unlock();
        std::vector<Move> moves;
        for (const Placement& p : ready) moves.push_back(p.move);
        // One answer per move, in the order of ready_items; an empty text means that the files are
        // in place.
        std::vector<std::string> why = move_into_place(root_, moves);
        for (size_t k = 0; k < ready_items.size(); ++k) {
            Item& it = items_[ready_items[k]];
            // True even if the move failed, as the commit has already stored the row.
            it.has_row = true;
            if (!why[k].empty()) {
                // Its placement stays in the database: the next run makes the move.
                it.kind = Kind::failed;
                it.message = why[k] + "; its converted files are kept in " + root_ + "/" + moves[k].staging +
                             " and the next run moves them";
                it.lines = {};
                continue;
            }
            placed_.push_back(it.row.id);
            it.kind = Kind::converted;
            it.channels = static_cast<int>(it.lines.size());
            it.lines = {};
        }
    }

    // Records a failure found by a worker.
    void failed(Item& it, const std::string& why) {
        it.kind = Kind::failed;
        it.message = why;
        // Takes db_mu_ itself, so it must not be called with that lock held: the mutex is not
        // recursive.
        std::lock_guard<std::mutex> lock(db_mu_);
        // A row with earlier outputs keeps its status, because those files are untouched by the
        // failed attempt.
        if (!it.has_row || (it.row.status != RecStatus::done && it.row.status != RecStatus::changed))
            store(it, RecStatus::failed);
    }

    // The staging folder of an item, relative to the root.
    std::string staging_of(const Item& it) const {
        // Job numbers are shown from 1, so job 0 uses the folder job-1.
        return std::string(kStagingFolder) + "/" + staging_ + "/job-" + std::to_string(it.job + 1);
    }

    // Converts or verifies one recording. True when it is staged and waits
    // to be put in place; false when it is finished.
    bool one(Item& it) {
        std::string hex, why;
        // Started before verification, so the time stored for a recording includes its checksum
        // pass.
        const auto t0 = Clock::now();
        // Verifying needs the checksum before deciding; a conversion computes
        // it from the bytes it reads.
        if (it.action == Action::verify) {
            if (!checksum(it.f.source, opt_.stop, hex, why)) {
                // Leaves the kind at `stopped`, as worker() set it: an interrupted checksum says
                // nothing about the file.
                if (opt_.stop && opt_.stop->load() != 0) return false;
                failed(it, why);
                return false;
            }
            if (hex == it.row.xxh3) {
                it.kind = Kind::skipped;
                // The content is the converted one after all, so a mark from an earlier run is
                // taken back.
                if (it.row.status == RecStatus::changed) {
                    std::lock_guard<std::mutex> lock(db_mu_);
                    store(it, RecStatus::done);
                }
                return false;
            }
            if (!opt_.replace) {
                it.kind = Kind::changed;
                it.message = "changed since it was converted (checksum " + it.row.xxh3 + " -> " + hex +
                             "); --replace converts it again";
                std::lock_guard<std::mutex> lock(db_mu_);
                store(it, RecStatus::changed);
                return false;
            }
        }
        // Used by the callback below through a reference, so it has to live until
        // convert_recording() has returned.
        StreamSum sum(it.f.source, opt_.stop);
        const std::string staged = root_ + "/" + staging_of(it);
        why = make_folders(staged);
        if (!why.empty()) {
            failed(it, why);
            return false;
        }
        ConvertRequest req;
        req.input = it.f.source;
        req.outdir = staged;
        req.newtype = opt_.type;
        req.lanes = lanes_;
        req.stop = opt_.stop;
        req.private_folder = true;  // the staging folder, removed by recovery
        req.input_read = [&sum](int64_t off, const uint8_t* p, size_t n) { sum.take(off, p, n); };
        ConvertResult res = convert_recording(req);
        // A stop is not recorded as a failure, so the next run tries the recording again without
        // --retry-failed.
        if (!res.outcome.good()) {
            remove_tree(staged);
            if (res.outcome.status != Status::stopped) failed(it, res.outcome.message);
            return false;
        }
        std::string sum_why;
        // Covers whatever the conversion did not hand over, up to the size it reports.
        if (!sum.finish(res.input_bytes, hex, sum_why)) {
            remove_tree(staged);
            if (!opt_.stop || opt_.stop->load() == 0) failed(it, sum_why);
            return false;
        }
        FileState after;
        // Compared with the state from plan(). A file that grew or was rewritten during the
        // conversion could give outputs and a checksum of two different versions, so the result is
        // thrown away.
        if (!file_state(it.f.source, it.f.shown, after, why) || after.size != it.st.size || after.mtime_ns != it.st.mtime_ns) {
            remove_tree(staged);
            failed(it, "Cannot convert " + it.f.shown + ": it changed while it was converted");
            return false;
        }
        std::vector<wfdisc> lines;
        for (const ChannelOutput& c : res.channels) lines.push_back(c.line);
        if (stations_) {
            it.warning = station_cut_warning(res.station, it.f.shown);
            // The staged wfdisc file gets the calibrated lines before its
            // placement is committed, so that no uncalibrated file is ever
            // put in place.
            calibrate(*stations_, lines);
            why = write_atomically(res.wfdisc_path, recording_wfdisc_text(lines));
            if (!why.empty()) {
                remove_tree(staged);
                failed(it, why);
                return false;
            }
        }
        const std::string mseed_name = it.row.stem + kMseedSuffix;
        if (opt_.format != "css") {
            const std::string shown =
                (it.row.outdir == "." ? "" : it.row.outdir + "/") + it.row.stem + ".wfdisk";
            // Made from the staged .wfdisk file, and so only after the calibrated lines have been
            // written to it.
            why = write_recording_mseed(staged + "/" + it.row.stem + ".wfdisk", staged + "/" + mseed_name,
                                        shown, opt_.network, opt_.location, opt_.record_length, lanes_,
                                        stations_);
            if (!why.empty()) {
                remove_tree(staged);
                failed(it, "Cannot write " + mseed_name + ": " + why);
                return false;
            }
        }

        // Nothing is stored yet. The row takes the new checksum only after the last step that can
        // fail here, and place() writes it to the database.
        it.lines = std::move(lines);
        it.row.xxh3 = hex;
        it.row.seconds = since(t0);
        it.seconds = it.row.seconds;
        it.bytes = res.input_bytes;
        return true;
    }

    // Builds the summary, the JSON report and the exit status from the final kinds of all items.
    // It runs after the threads have ended and needs no lock.
    int finish(int sig, const std::string& index_error) {
        std::map<Kind, int> count;
        std::string problems;
        nlohmann::json report = {{"converted", nlohmann::json::array()}, {"changed", nlohmann::json::array()},
                                 {"conflicts", nlohmann::json::array()}, {"failed", nlohmann::json::array()}};
        for (const Item& it : items_) {
            ++count[it.kind];
            // Null for the kinds that are not listed one by one; skipped and stopped recordings
            // appear in the report only as numbers.
            const char* list = it.kind == Kind::changed    ? "changed"
                               : it.kind == Kind::conflict ? "conflicts"
                               : it.kind == Kind::failed   ? "failed"
                                                           : nullptr;
            if (it.kind == Kind::converted)
                report["converted"].push_back({{"path", it.f.shown}, {"channels", it.channels}, {"bytes", it.bytes},
                                               {"seconds", it.seconds}});
            if (!list) continue;
            report[list].push_back({{"path", it.f.shown}, {"message", it.message}});
            std::string word = kind_word(it.kind);
            problems += "  " + word + std::string(10 - word.size(), ' ') + it.f.shown + ": " + it.message + "\n";
        }
        if (!index_error.empty()) {
            // Counted with the failed recordings, so a run whose index could not be written does
            // not exit with 0.
            ++count[Kind::failed];
            problems += "  failed    " + root_ + "/campaign.wfdisc: " + index_error + "\n";
            report["failed"].push_back({{"path", root_ + "/campaign.wfdisc"}, {"message", index_error}});
        }
        const double t = since(t0_);
        char head[256];
        const std::string uncal = stations_ ? ", " + std::to_string(uncalibrated_) + " uncalibrated" : "";
        std::snprintf(head, sizeof head,
                      "Summary: %d converted, %d skipped, %d changed, %d conflicts, %d failed%s; %lld bytes in %.2f s\n",
                      count[Kind::converted], count[Kind::skipped], count[Kind::changed], count[Kind::conflict],
                      count[Kind::failed], uncal.c_str(), static_cast<long long>(bytes_), t);
        say(head + problems);
        // Skipped recordings are no problem: a run that finds nothing new to do exits with 0.
        int status = count[Kind::changed] + count[Kind::conflict] + count[Kind::failed] > 0 ? 1 : 0;
        if (sig != 0) {
            // The shell's convention, which takes precedence over the 1 above: SIGINT, signal 2,
            // gives 130.
            status = 128 + sig;
            say("Stopped by signal " + std::to_string(sig) + " (" + signal_name(sig) + "): " +
                std::to_string(count[Kind::converted]) +
                " recordings converted are kept; unfinished conversions were removed, the rest was not started\n");
        }
        report["skipped"] = count[Kind::skipped];
        report["not_started"] = count[Kind::stopped];
        report["bytes"] = bytes_;
        report["seconds"] = t;
        report["stopped_by_signal"] = sig;
        report["exit_status"] = status;
        if (stations_) report["uncalibrated"] = uncalibrated_;
        if (!opt_.report.empty()) {
            std::string why = write_atomically(opt_.report, report.dump(2) + "\n");
            if (!why.empty()) {
                std::fprintf(stderr, "keldro-batch: %s\n", why.c_str());
                // Only turns success into failure; a status of 1 or 128 + signal already says more
                // and is kept.
                if (status == 0) status = 1;
            }
        }
        return status;
    }

    const ConvertOptions& opt_;
    Db& db_;
    std::string root_;
    std::string staging_;  // this database's folder below the staging folder
    unsigned lanes_ = 1;
    bool bar_ = false;
    Clock::time_point t0_;
    // Not resized after go() has filled it. The mutex does not cover the items themselves: an item
    // belongs to one thread at a time and changes hands through the queues.
    std::vector<Item> items_;
    size_t errors_ = 0;          // items_[0, errors_) are scan errors
    std::vector<size_t> jobs_;   // items to convert or verify
    std::mutex mu_;              // guards what follows, and the progress counters
    std::condition_variable cv_;
    // next_ is a position in jobs_. finished_ counts the items settled by plan() as well,
    // finished_jobs_ only the jobs, and the latter ends the loop in work().
    size_t next_ = 0, finished_jobs_ = 0, finished_ = 0;
    std::deque<size_t> done_;
    std::deque<size_t> placing_;     // staged, waiting for the placer
    std::condition_variable place_cv_;
    unsigned workers_left_ = 0;
    int64_t bytes_ = 0, pending_bytes_ = 0, done_job_bytes_ = 0;
    int failures_ = 0;
    std::mutex db_mu_;           // one database connection, one writer at a time
    std::vector<int64_t> placed_;  // placements whose files are in place, to forget
    const StationTable* stations_;  // nullptr without --stations; read only
    int uncalibrated_ = 0;          // lines of the campaign no station row applies to
};

// Returns the status so that callers can end with it. Standard output is flushed first, to keep
// the message after what was printed before it.
int fail(const std::string& message, int status = 1) {
    std::fflush(stdout);
    std::fprintf(stderr, "keldro-batch: %s\n", message.c_str());
    return status;
}

// Without shards, n is 0 and the name is keldro.sqlite; shard 2 of 5 uses keldro-2-of-5.sqlite.
// run_index() also uses this to recognise shard databases.
std::string db_name(int k, int n) {
    return n > 0 ? "keldro-" + std::to_string(k) + "-of-" + std::to_string(n) + ".sqlite" : "keldro.sqlite";
}

// One staging folder, and with it one lock, per database, so that the shards of a campaign can run
// at the same time.
std::string staging_name(int k, int n) { return n > 0 ? std::to_string(k) + "-of-" + std::to_string(n) : "main"; }

// Holds the lock of one database's runs for as long as it lives.
struct RunLock {
    // Stays -1 until a lock is taken, and the destructor then has nothing to close.
    int fd = -1;
    ~RunLock() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder is made first because the lock file lies in it. On success the descriptor passes to
// `lock`, which closes it at the end of the caller's scope.
bool take_lock(const std::string& root, const std::string& staging, const std::atomic<int>* stop, RunLock& lock,
               std::string& why) {
    const std::string dir = root + "/" + kStagingFolder + "/" + staging;
    why = make_folders(dir);
    if (!why.empty()) return false;
    lock.fd = lock_runs(dir + "/" + kLockName, stop, why,
                        "Waiting for another keldro-batch run on " + root + " to end\n");
    return lock.fd >= 0;
}

}  // namespace

// Gives a shard from 1 to n, where n must be positive: a hash of 17 with n = 5 gives 17 % 5 + 1 =
// 3. It depends on nothing but the key, so separate runs agree on who takes what. ASCII capitals
// are folded, so names that differ only in case fall into the same shard.
int shard_of(const std::string& key, int n) {
    std::string low = key;
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return static_cast<int>(XXH3_64bits(low.data(), low.size()) % static_cast<uint64_t>(n)) + 1;
}

// Wrong arguments are found before anything is created and return 2; later failures return 1. The
// lock is taken before the database is opened, and recovery runs before the scan so that planning
// starts from settled placements.
int run_convert(const ConvertOptions& opt) {
    StationTable stations;
    if (!opt.stations.empty() && !load_stations(opt.stations, stations)) return 2;
    std::vector<std::string> listed;
    if (!opt.files_from.empty()) {
        std::string why;
        if (!read_list(opt.files_from, opt.nul, listed, why)) return fail(why, 2);
    }
    if (opt.sources.empty() && opt.files_from.empty()) return fail("no SOURCE and no --files-from", 2);
    // Where OUTROOT is or will be, its existing part with links resolved.
    std::filesystem::path want = absolute_path(opt.out), rest;
    // Climbs until an existing folder is found and collects the missing parts in `rest`. If /data
    // links to /disk1 and new/out is missing below it, /data/new/out becomes /disk1/new/out, which
    // can be compared with a resolved source.
    while (!want.empty() && want != want.root_path() && real_path(want.string()).empty()) {
        rest = want.filename() / rest;
        want = want.parent_path();
    }
    const std::string planned = (std::filesystem::path(real_path(want.string())) / rest).lexically_normal().string();
    for (const std::string& s : opt.sources) {
        struct stat st;
        if (::stat(s.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string src = real_path(s);
        // The slash on both sides keeps /data/input from counting as inside /data/in, while a
        // folder still counts as inside itself. The root already ends in one and gets no second.
        std::string inside = planned + "/";
        if (!src.empty() && inside.rfind(src == "/" ? src : src + "/", 0) == 0)
            return fail("OUTROOT " + opt.out + " lies inside SOURCE folder " + s +
                            ": its outputs would be taken for recordings; choose an OUTROOT outside it",
                        2);
    }
    std::string why = make_folders(opt.out);
    if (!why.empty()) return fail(why);
    const std::string root = real_path(opt.out);
    if (root.empty()) return fail("Cannot open " + opt.out + ": " + std::strerror(errno));
    const std::string staging = staging_name(opt.shard_k, opt.shard_n);
    RunLock lock;
    if (!take_lock(root, staging, opt.stop, lock, why)) {
        // A stop while waiting for another run is not an error of this one, so it exits the way a
        // stopped run does.
        if (opt.stop && opt.stop->load() != 0) return 128 + opt.stop->load();
        return fail(why);
    }
    try {
        Db db(root + "/" + db_name(opt.shard_k, opt.shard_n));
        Recovery recovered = recover(db, root, root + "/" + kStagingFolder + "/" + staging, kLockName);
        Scan scan = scan_sources(opt.sources, listed, opt.match);
        // A null table, not an empty one, is what tells the run to leave calibration out.
        return Run(opt, db, root, staging, opt.stations.empty() ? nullptr : &stations).go(scan, recovered);
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

namespace {

// Opens an existing campaign's database for the report commands.
bool open_existing(const std::string& root, std::string& db_path) {
    // Set even when the database is missing, so that the caller can name it in its message.
    db_path = root + "/keldro.sqlite";
    struct stat st;
    return ::stat(db_path.c_str(), &st) == 0;
}

}  // namespace

// Holds the lock of the main database throughout and that of each shard while it is merged.
// Calibration and the index follow only after all shards are in.
int run_index(const std::string& root_arg, const std::string& stations_file) {
    StationTable stations;
    if (!stations_file.empty() && !load_stations(stations_file, stations)) return 2;
    const std::string root = real_path(root_arg);
    if (root.empty()) return fail("Cannot open " + root_arg + ": " + std::strerror(errno));
    RunLock lock;
    std::string why;
    // No stop flag is passed, so nothing but the end of the other run or an error finishes this
    // wait.
    if (!take_lock(root, staging_name(0, 0), nullptr, lock, why)) return fail(why);
    try {
        Db db(root + "/keldro.sqlite");
        std::vector<std::string> shards;
        if (DIR* d = opendir(root.c_str())) {
            while (dirent* e = readdir(d)) {
                int k = 0, n = 0;
                char tail[8] = {};
                std::string name = e->d_name;
                // Building the name again from its numbers rejects what merely looks alike:
                // keldro-02-of-5.sqlite, or a side file such as keldro-2-of-5.sqlite-wal, whose
                // cut-off tail still matches the pattern. The width 7 leaves room for the
                // terminating zero in `tail`.
                if (std::sscanf(name.c_str(), "keldro-%d-of-%d.%7s", &k, &n, tail) == 3 &&
                    name == db_name(k, n) && k >= 1 && k <= n)
                    shards.push_back(name);
            }
            closedir(d);
        }
        // readdir has no fixed order. Sorting as text puts shard 10 before shard 2, which is
        // enough for runs to merge in the same order.
        std::sort(shards.begin(), shards.end());
        for (const std::string& name : shards) {
            int k = 0, n = 0;
            std::sscanf(name.c_str(), "keldro-%d-of-%d", &k, &n);
            // Declared before the database it protects, so the database is closed first and the
            // lock is given up last.
            RunLock shard_lock;
            if (!take_lock(root, staging_name(k, n), nullptr, shard_lock, why)) return fail(why);
            Db shard(root + "/" + name);
            // A shard run that was killed is completed first.
            Recovery done = recover(shard, root, root + "/" + kStagingFolder + "/" + staging_name(k, n), kLockName);
            for (const std::string& line : done.told) std::printf("%s\n", line.c_str());
            // A shard with unplaced files is not merged and ends the command. Shards merged before
            // it stay merged, as each has its own commit.
            if (!done.failed.empty()) {
                for (const auto& [source, failure] : done.failed) fail(source + ": " + failure);
                return fail("not merged: " + name + ": " + std::to_string(done.failed.size()) +
                            " recordings are not in place");
            }
            // One transaction per shard: it enters the main database whole or not at all.
            db.begin();
            try {
                merge_shard(db, shard);
                db.commit();
            } catch (...) {
                db.rollback();
                throw;
            }
            std::printf("Merged %s\n", name.c_str());
        }
        Calibrated cal;
        if (!stations_file.empty()) {
            // Before the index, as in Run::go(), and an error keeps the index from being written.
            cal = calibrate_campaign(db, root, stations);
            if (!cal.error.empty()) return fail(cal.error);
        }
        why = write_index(db, root);
        if (!why.empty()) return fail(why);
        Stmt s(db.handle(), "SELECT count(*) FROM wfdisc");
        s.step();
        std::printf("Wrote %s/campaign.wfdisc: %lld lines\n", root.c_str(), static_cast<long long>(s.i64(0)));
        if (!stations_file.empty()) {
            why = write_station_files(db, root, stations);
            if (!why.empty()) return fail(why);
            std::printf("Calibrated %d recordings anew, %d lines uncalibrated; wrote %s/campaign.site,"
                        " campaign.sitechan and campaign.xml\n",
                        cal.rewritten, cal.uncalibrated, root.c_str());
        }
        return 0;
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

// Takes no run lock, so it can be used while a conversion is working; it then shows what has been
// committed so far.
int run_status(const std::string& root) {
    std::string path;
    if (!open_existing(root, path)) return fail("No campaign database " + path);
    try {
        Db db(path);
        std::fputs(status_text(db, root).c_str(), stdout);
        return 0;
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

// Like run_status() it takes no run lock, and it looks only at keldro.sqlite, so shards count only
// once they are merged.
int run_gaps(const std::string& root) {
    std::string path;
    if (!open_existing(root, path)) return fail("No campaign database " + path);
    try {
        Db db(path);
        std::fputs(gaps_text(db).c_str(), stdout);
        return 0;
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
