/*
 * Makes the outputs of a recording in a staging folder and hands them back as a Staged for the
 * caller to place. In stage_recording the converter passes each stretch it reads to a StreamSum
 * and a ReadAlong, so the checksum and the block health come from the same bytes as the samples.
 * The later steps depend on their order: lines are shortened, split, then renamed and calibrated,
 * and quality figures and miniSEED are made before any sample file may go. A step that fails
 * removes the folder and returns its reason. stage_mseed does the miniSEED step alone, from a
 * wfdisc file already placed.
 */
#include "campaign/convert/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "campaign/outputs/export.h"
#include "campaign/convert/read_along.h"
#include "campaign/convert/scan.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/tree.h"
#include "driver/conversion.h"
#include "samples/convert.h"
#include "wfdisc/header_pass.h"

namespace campaign {

namespace {

// XXH3 of a recording computed along its conversion: it is given the
// stretches the conversion reads and reads the rest (the header, anything
// after the last block) itself, so that every byte is hashed once, in file
// order.
class StreamSum {
public:
    StreamSum(std::string path, const std::atomic<int>* stop, ReadHook read = nullptr)
        : path_(std::move(path)), stop_(stop), read_(std::move(read)), state_(XXH3_createState()) {
        XXH3_64bits_reset(state_);
    }
    ~StreamSum() {
        XXH3_freeState(state_);
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the hash state and the descriptor, so a copy would free and close them a
    // second time.
    StreamSum(const StreamSum&) = delete;
    StreamSum& operator=(const StreamSum&) = delete;

    // Brings the hash up to `off` from the file, then adds the part of the stretch not yet hashed.
    // With at_ = 1000, a stretch of 300 bytes at 900 skips 100, hashes 200 and leaves at_ at 1200;
    // one that ends at or before at_ adds nothing. Bytes hashed twice or out of order would give
    // another sum than checksum() gives for the file.
    void take(int64_t off, const uint8_t* p, size_t n) {
        if (!read_to(off)) return;
        const int64_t skip = at_ - off;  // already hashed
        if (skip >= static_cast<int64_t>(n)) return;
        XXH3_64bits_update(state_, p + skip, n - static_cast<size_t>(skip));
        at_ = off + static_cast<int64_t>(n);
    }
    // Hashes the rest up to `end`; false with `why` when it cannot be read.
    bool finish(int64_t end, std::string& hex, std::string& why) {
        // take() returns nothing, so a gap it could not read is reported here, through the reason
        // kept in why_.
        if (!read_to(end)) {
            why = why_;
            return false;
        }
        char text[17];
        // Padded with zeros to 16 digits, so a hash of 0x1f still gives a text of full length; the
        // 17th byte of the buffer ends the string.
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH3_64bits_digest(state_)));
        hex = text;
        return true;
    }

private:
    bool read_to(int64_t end) {
        // The first failure is final: after a gap, later bytes would make a sum that belongs to no
        // file.
        if (!why_.empty()) return false;
        // The file is opened at the first gap only; when the conversion hands in every byte, or
        // the range is empty, no descriptor is needed.
        if (at_ < end && fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
            why_ = "Cannot open " + path_ + ": " + std::strerror(errno);
            return false;
        }
        while (at_ < end) {
            // Tested before each read of at most 1 MiB, so a stop takes effect within one read
            // even in a large file.
            if (stop_ && stop_->load() != 0) {
                why_ = "stopped";
                return false;
            }
            buf_.resize(static_cast<size_t>(std::min<int64_t>(end - at_, 1 << 20)));
            ssize_t n = ::pread(fd_, buf_.data(), buf_.size(), at_);
            // An interrupted read goes back through the stop test, since the signal that broke it
            // may be the one that asks to stop.
            if (n < 0 && errno == EINTR) continue;
            // A count of 0 before `end` means the file is shorter than expected. A short but
            // positive count is no error: at_ moves by what came and the loop reads on.
            if (n <= 0) {
                why_ = "Cannot read " + path_ + ": " + (n < 0 ? std::strerror(errno) : "it ends early");
                return false;
            }
            XXH3_64bits_update(state_, buf_.data(), static_cast<size_t>(n));
            if (read_) read_(at_, buf_.data(), static_cast<size_t>(n));
            at_ += n;
        }
        return true;
    }

    std::string path_;
    const std::atomic<int>* stop_;
    ReadHook read_;  // sees the bytes read here (not those handed in)
    XXH3_state_t* state_;
    int fd_ = -1;
    int64_t at_ = 0;  // bytes hashed
    std::vector<uint8_t> buf_;
    std::string why_;
};

bool stopped(const std::atomic<int>* stop) { return stop && stop->load() != 0; }

}  // namespace

// stat follows symbolic links, so a link to a regular file is accepted and described by its
// target. `st` is left as it was on failure.
bool file_state(const std::string& path, const std::string& shown, FileState& st, std::string& why) {
    struct stat s;
    if (::stat(path.c_str(), &s) != 0) {
        why = "Cannot open " + shown + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(s.st_mode)) {
        why = "Cannot open " + shown + ": not a regular file";
        return false;
    }
    st.size = s.st_size;
    // Whole nanoseconds in one integer, so that two states compare exactly with !=.
    st.mtime_ns = static_cast<int64_t>(s.st_mtim.tv_sec) * 1000000000 + s.st_mtim.tv_nsec;
    return true;
}

// The size is taken once, before reading: bytes appended later are not hashed, and a file that
// shrinks meanwhile fails as ending early. No stretch is handed in here, so `read` sees the whole
// file.
bool checksum(const std::string& path, const std::atomic<int>* stop, std::string& hex, std::string& why,
              const ReadHook& read) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        why = "Cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    return StreamSum(path, stop, read).finish(st.st_size, hex, why);
}

// Missing samples add up over the lines, while missing seconds are those of the line that lacks
// most, as channels run side by side. Two lines of 1000 samples at 100 per second, with 900 and
// 800 held, give 300 samples and 2.0 seconds.
std::vector<wfdisc> held_lines(std::vector<wfdisc> lines, const std::vector<int64_t>& held, RecRow& row) {
    row.missing_samples = 0;
    row.missing_seconds = 0;
    for (size_t i = 0; i < lines.size() && i < held.size(); ++i) {
        wfdisc& w = lines[i];
        const int64_t lacking = w.nsamp - held[i];
        if (lacking <= 0) continue;
        row.missing_samples += lacking;
        // A rate of zero would divide by zero; such a line still counts in the missing samples.
        if (w.smprate > 0)
            row.missing_seconds =
                std::max(row.missing_seconds, static_cast<double>(lacking) / static_cast<double>(w.smprate));
        end_record_at(w, held[i]);
    }
    return lines;
}

Staged stage_recording(const StageRequest& req) {
    Staged out;
    // Every failure after this point returns through here, so no half-made folder is left for
    // placement. A stop seen at that moment marks the result as stopped, whatever the reason text
    // says.
    auto fail = [&](const std::string& why) {
        remove_tree(req.folder);
        out.stopped = stopped(req.stop);
        out.why = why;
        return out;
    };
    std::string why = make_folders(req.folder);
    if (!why.empty()) return fail(why);
    StreamSum sum(req.source, req.stop);
    ConvertRequest conv;
    conv.input = req.source;
    conv.outdir = req.folder;
    conv.newtype = req.type;
    conv.lanes = req.lanes;
    conv.stop = req.stop;
    conv.private_folder = true;  // the staging folder, removed by recovery
    ReadAlong along(req.source, req.type);
    // Both take the bytes by reference, so `sum` and `along` have to outlive the conversion; they
    // are used again after it.
    conv.input_read = [&sum, &along](int64_t off, const uint8_t* p, size_t n) {
        sum.take(off, p, n);
        along.take(off, p, n);
    };
    conv.progress = [&out](const Event& e) {
        if (e.kind == EventKind::warning) out.warnings.push_back(e.text);
    };
    ConvertResult res = convert_recording(conv);
    if (!res.outcome.good()) {
        Staged failed = fail(res.outcome.message);
        // The converter may report a stop of its own, which counts as well as the flag read in
        // fail().
        failed.stopped = res.outcome.status == Status::stopped || failed.stopped;
        return failed;
    }
    // Hashes what the conversion did not read, up to the size it saw. This comes before the state
    // check below, so a change during this last read is noticed too.
    if (!sum.finish(res.input_bytes, out.xxh3, why)) return fail(why);
    FileState after;
    if (!file_state(req.source, req.shown, after, why))
        return fail("Cannot convert " + req.shown + ": it was removed or replaced while it was converted (" + why + ")");
    // Compared with the state from planning, not from the start of the conversion, so a change
    // between the two also fails.
    if (after.size != req.state.size || after.mtime_ns != req.state.mtime_ns)
        return fail("Cannot convert " + req.shown + ": it changed while it was converted");
    std::vector<int64_t> held;
    for (const ChannelOutput& c : res.channels) {
        out.lines.push_back(c.line);
        held.push_back(c.held);
    }
    RecRow lacking;
    // Done before the split and the calibration, so that both work on lines that end where the
    // held samples end.
    out.lines = held_lines(std::move(out.lines), held, lacking);
    out.missing_samples = lacking.missing_samples;
    out.missing_seconds = lacking.missing_seconds;
    const bool ended_early = lacking.missing_samples > 0;
    why = along.health(out.health);
    if (!why.empty()) return fail(why);
    const bool split = req.split_at_time_jumps && !out.health.runs.empty();
    // Splitting needs runs from the block headers; without them the lines stay as converted, even
    // when a split was asked for.
    if (split) out.lines = split_lines(out.lines, out.health, sample_width(req.type));
    if (req.stations) {
        // A recorder's name that a row renames is not cut: it is replaced.
        if (!rename_stations(*req.stations, res.station, out.lines)) {
            const std::string cut = station_cut_warning(res.station);
            if (!cut.empty()) out.warnings.push_back(cut);
        }
        // The staged wfdisc file gets the renamed, calibrated lines before
        // its placement is committed, so that no uncalibrated file is ever
        // put in place.
        std::vector<double> calibs;
        // Runs after the renaming, so the lines it is given already carry their new station names.
        calibrate(*req.stations, out.lines, calibs, &res.station);
        // With a station table the file is written anew in any case. Without one it is rewritten
        // only when a split or an early end changed the lines; otherwise the converter's own file
        // stands.
        why = write_atomically(res.wfdisc_path, recording_wfdisc_text(out.lines, calibs));
        if (!why.empty()) return fail(why);
    } else if ((split || ended_early) &&
               !(why = write_atomically(res.wfdisc_path, recording_wfdisc_text(out.lines))).empty()) {
        return fail(why);
    }
    // Given the final lines and the wfdisc file just settled, and run while the sample files still
    // exist.
    why = along.quality(out.lines, res.wfdisc_path, out.quality);
    if (!why.empty()) return fail("Cannot measure " + req.shown + ": " + why);
    if (req.mseed) {
        const std::string mseed_name = req.stem + kMseedSuffix;
        why = write_recording_mseed(req.folder + "/" + req.stem + ".wfdisk", req.folder + "/" + mseed_name,
                                    mirrored("", req.outdir, req.stem + ".wfdisk"), req.codes.network,
                                    req.codes.location, req.codes.record_length, req.lanes, req.stations);
        if (!why.empty()) return fail("Cannot write " + mseed_name + ": " + why);
    }
    // A sample file that is already gone is accepted, so several lines may name the same file
    // without the second removal failing.
    if (!req.css) {
        // REC.mseed and the quality figures are made from the sample files;
        // the recording keeps REC.mseed alone, its lines naming sample files
        // that are not there.
        for (const wfdisc& w : out.lines)
            if (::unlink((req.folder + "/" + w.dfile).c_str()) != 0 && errno != ENOENT)
                return fail(std::string("Cannot remove ") + req.folder + "/" + w.dfile + ": " + std::strerror(errno));
    }
    out.bytes = res.input_bytes;
    // Set last: a result that left by any earlier return keeps the default false.
    out.ok = true;
    return out;
}

std::string stage_mseed(const std::string& placed_wfdisc, const std::string& shown, const std::string& folder,
                        const std::string& stem, const MseedCodes& codes, unsigned lanes,
                        const StationTable* stations) {
    std::string why = make_folders(folder);
    if (why.empty())
        why = write_recording_mseed(placed_wfdisc, folder + "/" + stem + kMseedSuffix, shown, codes.network,
                                    codes.location, codes.record_length, lanes, stations);
    // The folder goes whichever of the two steps failed, so a later attempt starts from nothing.
    if (!why.empty()) {
        remove_tree(folder);
        return "Cannot write " + stem + kMseedSuffix + ": " + why;
    }
    return "";
}

}  // namespace campaign
