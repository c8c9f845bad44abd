/*
 * Converts one recording into lines and samples appended to output files, or into arrays in
 * memory, and hands back the outcome as a value. Both entry points go through open_input and
 * plan_input, so a recording is refused on the same grounds either way. On the writing path a Run
 * object holds the input, the plan and the output set: it checks the names, locks the wfdisc file,
 * restores a leftover journal, opens and locks the sample files, journals, writes and commits. A
 * failure or a stop along that path ends in a rollback in go().
 */
#include "driver/conversion.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "driver/names.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "recording/plan.h"
#include "samples/convert.h"
#include "samples/data_pass.h"
#include "wfdisc/header_pass.h"

namespace {

// The files a run writes, Linux paths.
struct RunNames {
    std::string wfdisc;
    std::string journal;               // next to the wfdisc file, a name no sample file can take
    // Filled in the order of plan_.walk.ch but read back by a channel's pos, so the two numberings
    // must agree.
    std::vector<std::string> samples;  // by channel position
};

// Folds ASCII letters only, whatever the locale; bytes of other characters pass through unchanged.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares device and inode instead of text, so two spellings of one folder match, also through a
// symbolic link. A folder that stat cannot reach gives false.
bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(folder_of(a).c_str(), &sa) == 0 && ::stat(folder_of(b).c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Refuses outputs that are the recording (under any name, or under a name
// that differs in case only, which is the same file where case is not told
// apart) and outputs whose name is a symbolic link: writing through it would
// append to whatever it points at.
Outcome check_output_names(const InFile& rfile, const std::string& input, const RunNames& n) {
    std::vector<const std::string*> all = {&n.wfdisc};
    for (const std::string& s : n.samples) all.push_back(&s);
    all.push_back(&n.journal);
    for (const std::string* path : all) {
        // The name test works for an output that does not exist yet: with the input /d/Rec.Z, the
        // output /d/rec.z is caught although no such file is there. The folders are looked up only
        // once the names match.
        bool alias = lower(name_of(*path)) == lower(name_of(input)) && same_folder(*path, input);
        if (same_file(rfile.fd, *path) || alias) return failure(Status::refused, "write", *path, "it is the input file");
    }
    // A pass of its own, so that an output which is the input is reported ahead of a symbolic
    // link, whichever comes first in the list.
    for (const std::string* path : all)
        if (is_symlink(*path)) return failure(Status::refused, "write", *path, "it is a symbolic link");
    return {};
}

// Two outputs of the run that are one file (hard links), or an output that is
// the recording, found once every output is open.
Outcome check_distinct(const InFile& rfile, const OutSet& out) {
    // Works on the open descriptors, not the paths, so the answer holds for the very files the run
    // will write, even if a name is changed meanwhile.
    struct stat in;
    if (fstat(rfile.fd, &in) != 0) return sys_failure(Status::io_error, "read", rfile.name, errno);
    std::vector<struct stat> st(out.files.size());
    for (size_t i = 0; i < out.files.size(); ++i) {
        const OutFile& f = out.files[i];
        if (fstat(f.fd, &st[i]) != 0) return sys_failure(Status::io_error, "write", f.path, errno);
        if (st[i].st_dev == in.st_dev && st[i].st_ino == in.st_ino)
            return failure(Status::refused, "write", f.path, "it is the input file");
        // Looking back at earlier files only tests each pair once, and st[j] is already filled.
        for (size_t j = 0; j < i; ++j)
            if (st[i].st_dev == st[j].st_dev && st[i].st_ino == st[j].st_ino)
                return failure(Status::refused, "write", f.path, "it is the same file as " + out.files[j].path);
    }
    return {};
}

// Start fields outside their calendar ranges count as they stand, which
// moves the start silently (an i_ms of 500 adds 500 seconds).
std::vector<std::string> start_notices(const RecordingPlan& p) {
    struct Field {
        const char* name;
        int value, lo, hi;
    };
    // Both bounds are accepted values. The day is held against 31 in every month, so 31 April
    // raises no note.
    const Field fields[] = {{"i_mo", p.hd.i_mo, 1, 12}, {"i_d", p.hd.i_d, 1, 31},  {"i_h", p.hd.i_h, 0, 23},
                            {"i_mi", p.hd.i_mi, 0, 59}, {"i_s", p.hd.i_s, 0, 59}, {"i_ms", p.hd.i_ms, 0, 99}};
    // An i_s of 75, for example, gives "start field i_s = 75 is outside 0 to 59: it counts as it
    // stands and moves the start time".
    std::vector<std::string> notes;
    for (const Field& f : fields)
        if (f.value < f.lo || f.value > f.hi)
            notes.push_back(std::string("start field ") + f.name + " = " + std::to_string(f.value) + " is outside " +
                            std::to_string(f.lo) + " to " + std::to_string(f.hi) +
                            (std::string(f.name) == "i_ms" ? ": it is added to the seconds as whole seconds"
                                                           : ": it counts as it stands") +
                            " and moves the start time");
    // Not a calendar matter, but reported the same way: STATION1 has 8 characters, and the note
    // shows STATIO as what is kept.
    std::string sta = field_text(p.ds.SysName, sizeof p.ds.SysName);
    if (sta.size() > 6)
        notes.push_back("station \"" + con_visible(sta) + "\" has " + std::to_string(sta.size()) +
                        " characters: sta keeps the first 6, \"" + con_visible(sta.substr(0, 6)) + "\"");
    return notes;
}

// The wfdisc file already describes this recording (a line of its station,
// start time and sample file name): the run will add a second copy.
bool describes_already(const std::string& wfdisc_path, const wfdisc& ours) {
    // A file that cannot be opened yields no rows, and the answer is then false.
    std::ifstream in(wfdisc_path, std::ios::binary);
    std::string sta = std::string(ours.sta), dfile = std::string(ours.dfile);
    std::string line = wfdisc_line(ours);
    std::istringstream mine(line);
    std::string my_sta, my_chan, my_time;
    // Our own record is formatted and split again, so station and time are compared as text in the
    // file's own form and no rounding of the time can come between them.
    mine >> my_sta >> my_chan >> my_time;
    for (std::string row; std::getline(in, row);) {
        std::istringstream f(row);
        std::string t_sta, t_chan, t_time;
        // The channel is read only to get past it, and a row with fewer than three fields is
        // skipped. The spaces around dfile keep rec.z from matching inside xrec.z.
        if (f >> t_sta >> t_chan >> t_time && t_sta == my_sta && t_time == my_time &&
            row.find(" " + dfile + " ") != std::string::npos)
            return true;
    }
    return false;
}

// Opens the recording as a conversion reads it.
Outcome open_input(const std::string& input, InFile& rfile) {
    rfile.name = input;
    int r = in_open(input, rfile);
    if (r == 0) return {};
    return r == kNotRegular ? failure(Status::cannot_open_input, "open", input, "not a regular file")
                            : sys_failure(Status::cannot_open_input, "open", input, -r);
}

// The plan of the open recording, refused as a conversion into the names of
// `fname` refuses it.
Outcome plan_input(const InFile& rfile, const std::string& fname, RecordingPlan& plan) {
    std::string why;
    // check_header needs a finished plan, so it runs only after success. Either step can answer
    // kRefused, with the reason in why; other nonzero results are negated errno values.
    int r = make_recording_plan(rfile, plan, why);
    if (r == 0) r = check_header(plan, fname, why);
    if (r == kRefused) return refusal("Bad recording: " + why, rfile.name, "bad recording: " + why);
    if (r != 0) return sys_failure(Status::io_error, "read", rfile.name, -r);
    return {};
}

// The warning of a recording's last block cut short, or "".
std::string short_block_warning(const RecordingPlan& plan) {
    // short_block counts from 0 and is negative when no block is short. With short_block 4,
    // data_blocks 5 and short_bytes 12 the text begins "block 5 of 5 is short by 12 bytes".
    if (plan.short_block < 0) return "";
    return "block " + std::to_string(plan.short_block + 1) + " of " + std::to_string(plan.data_blocks) +
           " is short by " + std::to_string(plan.short_bytes) + " bytes: they are converted as zero words";
}

Outcome stopped(int sig) {
    Outcome o;
    o.status = Status::stopped;
    o.signal = sig;
    return o;
}

// One conversion, good for a single go(), which closes the files and does not reset the members.
// It keeps a reference to the request, which must therefore outlive it.
class Run {
public:
    explicit Run(const ConvertRequest& req)
        : req_(req), fname_(req.base.empty() ? output_file_part(req.input) : req.base) {}

    ConvertResult go() {
        ConvertResult res;
        res.outcome = convert(res);
        // A stop counts as not good and is undone like an error. Failures before the first output
        // is opened come through here too, with out_ still empty.
        if (!res.outcome.good()) {
            out_rollback(out_);
            res.channels.clear();
        } else {
            out_close(out_);
        }
        in_close(rfile_);
        return res;
    }

private:
    // The callback runs on the calling thread, and the conversion waits for it. Without a callback
    // the event is dropped.
    void emit(EventKind kind, const std::string& text = "", int count = 0) {
        if (req_.progress) req_.progress(Event{kind, text, count});
    }
    int stop_signal() const { return req_.stop ? req_.stop->load() : 0; }

    // Linux path of the output with extension `ext`; false for a base name
    // on a drive other than C:.
    bool output_name(const std::string& ext, std::string& path) const {
        if (!req_.base.empty()) return to_native(with_extension(req_.base, ext), path);
        path = output_path(req_.input, req_.outdir, ext);
        return true;
    }

    Outcome convert(ConvertResult& res) {
        // A width of 0 marks an unknown type. Testing it first means a mistyped name is refused
        // before a file is opened.
        if (sample_width(req_.newtype) == 0)
            return refusal("Unknown data type \"" + req_.newtype + "\": use i2, i4, f4 or f8", "",
                           "unknown data type \"" + req_.newtype + "\"");
        Outcome o = open_input(req_.input, rfile_);
        if (!o.good()) return o;
        emit(EventKind::input_opened);
        o = plan_input(rfile_, fname_, plan_);
        if (!o.good()) return o;
        res.input_bytes = plan_.fsize;
        res.station = field_text(plan_.ds.SysName, sizeof plan_.ds.SysName);
        for (const std::string& note : start_notices(plan_)) emit(EventKind::notice, note);

        RunNames names;
        // output_name can fail only when a base was given, so the messages can be built from
        // req_.base.
        if (!output_name("wfdisk", names.wfdisc)) {
            emit(EventKind::wfdisc_opening, with_extension(req_.base, "wfdisk"));
            emit(EventKind::wfdisc_failed);
            return sys_failure(Status::cannot_open_output, "open", with_extension(req_.base, "wfdisk"), ENOENT);
        }
        names.journal = names.wfdisc + "-journal";
        for (const WalkChannel& c : plan_.walk.ch) {
            std::string path;
            // The result needs no test: the same base has just passed for the wfdisc name, and the
            // extension does not change its drive.
            output_name(channel_name(plan_.ds, c.chan), path);
            names.samples.push_back(path);
        }
        res.wfdisc_path = names.wfdisc;
        // Has to come before the first out_open, so that a clash of names is refused with no
        // output touched.
        o = check_output_names(rfile_, req_.input, names);
        if (!o.good()) return o;

        // The wfdisc file's lock is taken first and alone; it stands for the
        // whole run's names and for the journal next to it.
        emit(EventKind::wfdisc_opening, names.wfdisc);
        int wfd_idx = out_open(out_, names.wfdisc);
        int r;
        // A failed open and a failed lock both end up in r and are reported together below.
        if (wfd_idx >= 0) {
            r = out_lock(out_, wfd_idx, req_.stop);
        } else {
            r = wfd_idx;
        }
        if (r != 0) {
            emit(EventKind::wfdisc_failed);
            // A signal can end the wait for the lock with a nonzero r, so it is looked for first;
            // otherwise a stop would be reported as a file that cannot be opened.
            if (int sig = stop_signal()) return stopped(sig);
            return open_failure(names.wfdisc, r);
        }
        // Must run under the lock, since the journal is shared by runs into the same names, and
        // before this run writes its own journal. A positive result counts the restored files, a
        // negative one is a negated errno.
        int restored = out_recover(names.journal, out_, wfd_idx, req_.stop);
        if (restored < 0) {
            if (int sig = stop_signal()) return stopped(sig);
            return sys_failure(Status::io_error, "restore", names.journal, -restored);
        }
        emit(EventKind::wfdisc_opened);
        if (restored > 0) emit(EventKind::journal_restored, names.journal, restored);
        std::string warning = unconverted_warning(plan_);
        if (!warning.empty()) emit(EventKind::warning, warning);
        // A wfdisc file that was empty needs no search. The first channel's record stands for the
        // whole recording.
        if (!plan_.walk.ch.empty() && out_.files[static_cast<size_t>(wfd_idx)].size_before > 0) {
            wfdisc first;
            fill_record(plan_, plan_.walk.ch[0], fname_, req_.newtype, first);
            if (describes_already(names.wfdisc, first))
                emit(EventKind::notice, names.wfdisc + " already describes this recording (station " +
                                            con_visible(first.sta) +
                                            ", same start and sample files): this run appends a second "
                                            "copy; keldro-batch converts re-runnably");
        }

        // Every sample file is opened, then locked in the common order,
        // before anything is written.
        const std::string infile = native_file_name(file_part(fname_));
        std::vector<int> sample_idx;
        for (size_t i = 0; i < names.samples.size(); ++i) {
            int idx = out_open(out_, names.samples[i]);
            if (idx < 0) {
                // The opened events are held back until the outcome is known. If the third sample
                // file fails, two opened events are sent and then the failed one.
                for (size_t j = 0; j < i; ++j) emit(EventKind::data_file_opened, infile);
                emit(EventKind::data_file_failed, infile);
                return open_failure(names.samples[i], idx);
            }
            sample_idx.push_back(idx);
        }
        // Before the locks: a second lock on one file would wait for ourselves.
        o = check_distinct(rfile_, out_);
        if (!o.good()) return o;
        int bad = 0;
        // Starts at 1 because the wfdisc file, opened first, is already locked. On failure bad is
        // the index of the file concerned.
        r = out_lock_rest(out_, 1, req_.stop, &bad);
        if (r != 0) {
            if (int sig = stop_signal()) return stopped(sig);
            return open_failure(out_.files[static_cast<size_t>(bad)].path, r);
        }
        if (int sig = stop_signal()) return stopped(sig);

        if (req_.private_folder) {
            out_.durable_names = false;
        } else {
            // The journal has to be in place before work_zagl and work_dat change the outputs: it
            // is what out_recover in a later run needs to undo this one if it is killed.
            r = out_journal(out_, names.journal);
            if (r != 0) return sys_failure(Status::io_error, "write", names.journal, -r);
        }
        o = work_zagl(plan_, fname_, req_.newtype, out_, wfd_idx, sample_idx);
        if (!o.good()) return o;
        for (size_t i = 0; i < names.samples.size(); ++i) emit(EventKind::data_file_opened, infile);
        if (int sig = stop_signal()) return stopped(sig);

        o = work_dat(rfile_, plan_, req_.newtype, out_, sample_idx, req_.lanes, req_.stop, req_.input_read);
        if (!o.good()) return o;
        if (plan_.short_block >= 0) emit(EventKind::warning, short_block_warning(plan_));
        // The last look at the signal. One that arrives after this point no longer undoes the run.
        if (int sig = stop_signal()) return stopped(sig);
        // On failure a negative bad means that no single file is to blame, and the error then
        // names the folder.
        r = out_commit(out_, &bad);
        if (r != 0)
            return sys_failure(Status::io_error, "write", bad >= 0 ? out_.files[static_cast<size_t>(bad)].path
                                                                   : folder_of(names.wfdisc), -r);

        const int64_t width = sample_width(req_.newtype);
        for (const WalkChannel& c : plan_.walk.ch) {
            ChannelOutput co;
            co.name = channel_name(plan_.ds, c.chan);
            co.path = names.samples[static_cast<size_t>(c.pos)];
            co.line = wfd[c.pos];
            // Each block gives run_len / 2 samples, as the stored words take two bytes. With 10
            // blocks, a run_len of 400 and a width of 4 that is 10 * 200 * 4 = 8000 bytes.
            co.bytes = plan_.data_blocks * (c.run_len / 2) * width;
            // Capped at what the line describes: with nsamp 1000, a count of 1200 gives 1000 and a
            // count of 900 stays 900.
            co.held = std::min<int64_t>(co.line.nsamp, held_samples(plan_, c));
            res.channels.push_back(co);
        }
        return {};
    }

    Outcome open_failure(const std::string& path, int r) {
        // The open itself can still meet a link after check_output_names has passed the name; it
        // is refused with the same words.
        if (r == -ELOOP) return failure(Status::refused, "write", path, "it is a symbolic link");
        if (r == kNotRegular) return failure(Status::cannot_open_output, "open", path, "not a regular file");
        return sys_failure(Status::cannot_open_output, "open", path, -r);
    }

    const ConvertRequest& req_;
    const std::string fname_;  // backslash form; its file part names the outputs
    InFile rfile_;
    RecordingPlan plan_;
    OutSet out_;
};

}  // namespace

ConvertResult convert_recording(const ConvertRequest& req) { return Run(req).go(); }

MemoryResult read_recording(const MemoryRequest& req) {
    MemoryResult res;
    InFile rfile;
    // Refused, and its records named, as a conversion next to it.
    const std::string fname = output_file_part(req.input);
    res.outcome = open_input(req.input, rfile);
    // The plan is built straight into the result, so the references taken below stay valid until
    // the return.
    if (res.outcome.good()) res.outcome = plan_input(rfile, fname, res.plan);
    if (!res.outcome.good()) {
        in_close(rfile);
        return res;
    }
    const RecordingPlan& plan = res.plan;
    if (req.planned) req.planned(plan);
    res.station = field_text(plan.ds.SysName, sizeof plan.ds.SysName);
    for (const std::string& w : {unconverted_warning(plan), short_block_warning(plan)})
        if (!w.empty()) res.warnings.push_back(w);

    // One slot per channel, indexed by pos. A slot left null marks a channel that was not asked
    // for.
    std::vector<int32_t*> into(plan.walk.ch.size(), nullptr);
    for (const WalkChannel& c : plan.walk.ch) {
        MemoryChannel mc;
        mc.name = channel_name(plan.ds, c.chan);
        fill_record(plan, c, fname, "i4", mc.line);
        // An empty list asks for every channel. A requested name that the recording lacks matches
        // nothing and raises no error.
        bool wanted = req.channels.empty();
        for (const std::string& n : req.channels) wanted = wanted || n == mc.name;
        if (wanted && !req.headonly) {
            mc.converted = plan.data_blocks * (c.run_len / 2);
            // At least one element is allocated, so the pointer is not null even when converted is
            // 0. The array starts uninitialised and relies on the data pass to fill it.
            mc.samples.reset(new int32_t[static_cast<size_t>(std::max<int64_t>(mc.converted, 1))]);
            // Stays valid after the move below: moving the unique_ptr passes on ownership but
            // leaves the array where it is.
            into[static_cast<size_t>(c.pos)] = mc.samples.get();
        }
        if (wanted) res.channels.push_back(std::move(mc));
    }
    if (req.headonly) {
        // The headers of the blocks after the first, as the data pass would
        // hand them on.
        std::vector<uint8_t> head(static_cast<size_t>(kHeadSize));
        // Starts at 1 because the first block's header is not passed on. Without a callback there
        // is no reader for the headers, and nothing is read.
        for (int64_t b = 1; b < plan.data_blocks && req.input_read; ++b) {
            const int64_t off = block_data_offset(plan, b) - kHeadSize;
            // A header cut by the end of the file is passed on with the bytes that exist; one that
            // lies wholly past the end finishes the loop.
            const int64_t n = std::min<int64_t>(kHeadSize, plan.fsize - off);
            if (n <= 0) break;
            int64_t r = in_read_at(rfile, off, head.data(), static_cast<size_t>(n), plan.fsize);
            if (r < 0) {
                res.outcome = sys_failure(Status::io_error, "read", rfile.name, static_cast<int>(-r));
                break;
            }
            req.input_read(off, head.data(), static_cast<size_t>(n));
            // Looked at after each header, so a stop takes effect once the callback has had the
            // current one.
            if (int sig = req.stop ? req.stop->load() : 0) {
                res.outcome = stopped(sig);
                break;
            }
        }
    } else {
        res.outcome = work_dat_counts(rfile, plan, into, req.lanes, req.stop, req.input_read);
    }
    in_close(rfile);
    // Half-filled arrays are not handed out. The plan, station and warnings stay in the result
    // even after a failure.
    if (!res.outcome.good()) res.channels.clear();
    return res;
}
