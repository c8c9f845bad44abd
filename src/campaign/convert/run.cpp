#include "campaign/convert/run.h"
#include "campaign/session/command.h"
#include "campaign/convert/checks.h"
#include "campaign/session/report_path.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "campaign/session/db.h"
#include "campaign/convert/copies.h"
#include "campaign/convert/decide.h"
#include "campaign/convert/options.h"
#include "campaign/outputs/index.h"
#include "campaign/session/ownership.h"
#include "campaign/session/placement.h"
#include "campaign/convert/summary.h"
#include "campaign/convert/scan.h"
#include "campaign/convert/space.h"
#include "campaign/session/session.h"
#include "campaign/session/shards.h"
#include "campaign/convert/staging.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/tree.h"

namespace campaign {

namespace {

constexpr size_t kDirColumns = 64;

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string key_of(const std::string& outdir, const std::string& stem) { return outdir + '\0' + stem; }

std::string shown_names(const std::string& outdir, const std::string& stem) {
    return mirrored("", outdir, stem + ".*");
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool present(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

enum class Job { none, convert, add_formats };

// One recording of this run, from planning to its outcome.
struct Item {
    Found f;
    bool readable = false;
    std::string why;            // why it cannot be read
    FileState st;
    bool has_row = false;
    RecRow row;                 // as stored, or as it will be
    std::string xxh3;           // read for the decision, "" when not
    std::string missing;        // an output its row names that is not in the tree, when looked for
    const DupRow* dup = nullptr;  // its entry among the duplicates, if any
    Verdict verdict = Verdict::skip;
    size_t twin_item = SIZE_MAX;  // the earlier recording of this run it is a copy of
    int64_t copy_of = 0;        // the converted row it is a copy of, once known
    bool gave_row = false;      // a copy whose converted row its original takes over
    Job job = Job::none;
    bool may_be_copy = false;   // a new recording to convert, whose content its conversion reads
    size_t slot = 0;            // its place among the jobs, which names its staging folder
    std::unique_ptr<ToPlace> place;  // staged, waiting to be placed; only while it is a job
    int64_t id = 0;             // its row's id, once it is placed
    Outcome out;
};

// Runs `fn(i)` for i in [0, n) on up to `threads` threads.
template <typename F>
void parallel(size_t n, unsigned threads, F fn) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(n))); ++t)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < n;) fn(i);
        });
    for (std::thread& t : pool) t.join();
}

// One campaign run of `convert`.
class Run {
public:
    Run(const ConvertOptions& opt, Db& db, std::string root, std::string staging, std::string type,
        const StationTable* stations)
        : opt_(opt),
          db_(db),
          root_(std::move(root)),
          staging_(std::move(staging)),
          type_(std::move(type)),
          stations_(stations),
          report_(!opt.dry_run && (opt.progress >= 0 ? opt.progress == 1 : isatty(1) == 1), opt.verbosity),
          write_(!opt.dry_run) {
        rules_.replace = opt.replace;
        rules_.retry_failed = opt.retry_failed;
        rules_.verify = opt.verify;
        format_given_ = !opt.format.empty();
        options_.format = format_given_ ? opt.format : "css";
        options_.split_at_time_jumps = opt.split_at_time_jumps;
        options_.record_length = opt.record_length;
        options_.network = opt.network;
        options_.location = opt.location;
        mseed_ = options_.format != "css";
        css_ = options_.format != "mseed";
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        threads_ = opt.jobs > 0 ? opt.jobs : cpus;
        lanes_ = std::max(1u, cpus / threads_);
    }

    int go(Scan scan, const Recovery& recovered) {
        for (const std::string& r : recovered.told) report_.say(r + "\n");
        for (const auto& [source, why] : recovered.failed) failed_outcome(source, why);
        for (const ScanError& e : scan.errors) failed_outcome(e.path, e.message);
        for (const Outcome& o : early_) report_.tell(o);
        items_.reserve(scan.found.size());
        for (Found& f : scan.found) {
            if (!in_shard(f.rel, opt_.shard_k, opt_.shard_n)) continue;
            Item it;
            it.out.shown = f.shown;
            it.f = std::move(f);
            items_.push_back(std::move(it));
        }
        scan.found = {};
        plan();
        // The space the run will take, told by a dry run that would write
        // anything, and a run that would fill its file system not started.
        std::string space_told, no_space;
        if (!write_ || !opt_.force) {
            const FreeSpace free = free_space(root_);
            const SpaceNeed need = space_needed(free.block);
            if (need.total() > 0) space_told = space_line(need, type_, free) + "\n";
            if (!opt_.force) no_space = space_refusal(need, free);
        }
        if (write_ && !no_space.empty()) {
            refused_ = no_space;
            return 1;
        }
        relocate(relocate_);
        // What only the planning needed, dropped so that a run's memory is
        // that of the recordings it converts, not of the whole campaign.
        owner_ = {};
        wanted_ = {};
        look_alike_ = {};
        for (Item& it : items_) {
            it.dup = nullptr;
            // Rows that contents point to stay (copies found later are
            // checked against them).
            if (it.job == Job::none && it.twin_item == SIZE_MAX && !(it.has_row && it.row.status == RecStatus::done))
                slim(it);
        }
        dups_ = {};
        if (!write_) {
            std::vector<const Outcome*> all;
            for (const Outcome& o : early_) all.push_back(&o);
            for (const Item& it : items_) {
                report_.tell(it.out);
                all.push_back(&it.out);
            }
            report_.say(space_told);
            const int status = report_.finish_dry(all);
            return no_space.empty() ? status : fail(no_space, 1);
        }
        for (size_t i = 0; i < items_.size(); ++i) {
            Item& it = items_[i];
            if (it.job == Job::none) {
                ++finished_;
                report_.tell(it.out);
            } else {
                it.slot = jobs_.size();
                jobs_.push_back(i);
                pending_bytes_ += it.st.size;
                if (it.job == Job::convert && !(it.has_row && holds(it.row))) {
                    it.may_be_copy = true;
                    unread_[it.st.size].insert(i);
                }
            }
        }
        work();
        relocate(late_moves_);
        const int sig = opt_.stop ? opt_.stop->load() : 0;
        if (report_.bar()) {
            draw_bar();
            report_.say("\n");
        }
        Totals totals;
        totals.signal = sig;
        totals.bytes = bytes_;
        totals.index_path = root_ + "/campaign.wfdisc";
        totals.halted = halted_why_;
        try {
            if (!halted_) record_late_duplicates();
            const StampCounts sc = stamp_counts(db_);
            totals.time_differences = sc.differences;
            totals.time_difference_recordings = sc.recordings;
            totals.no_time_stamps = sc.no_stamps;
            totals.implausible_stamps = sc.implausible;
            if (sig == 0 && !halted_ && stations_) {
                Calibrated c = calibrate_campaign(db_, root_, *stations_);
                totals.uncalibrated = c.uncalibrated;
                totals.uncalibrated_channels = c.uncalibrated_channels;
                totals.index_error = c.error;
            }
            if (sig == 0 && !halted_ && opt_.shard_n == 0 && totals.index_error.empty()) {
                totals.index_error = write_index(db_, root_);
                if (totals.index_error.empty() && stations_)
                    totals.index_error = write_station_files(db_, root_, *stations_);
            }
        } catch (const DbError& e) {
            totals.index_error = e.what();
        }
        std::vector<const Outcome*> all;
        for (const Outcome& o : early_) all.push_back(&o);
        for (const Item& it : items_) all.push_back(&it.out);
        return report_.finish(all, totals, opt_.report);
    }

    // Why the run did not start, or "".
    const std::string& refused() const { return refused_; }

private:
    // Whether the planning made the item a conversion, or a miniSEED file
    // written from its CSS files (a dry run's items are never jobs).
    bool converts(const Item& it) const {
        return write_ ? it.job == Job::convert : it.out.kind == Kind::to_convert && it.verdict == Verdict::convert;
    }
    bool adds_formats(const Item& it) const {
        return write_ ? it.job == Job::add_formats
                      : it.out.kind == Kind::to_convert && it.verdict == Verdict::add_formats;
    }

    // Whether a conversion of `it` writes the CSS sample files and REC.mseed:
    // as this run's --format says, or without it as its row held them, so
    // that --replace alone never drops an output or brings one back.
    std::pair<bool, bool> formats_of(const Item& it) const {
        if (format_given_ || !it.has_row || !holds(it.row) || it.row.formats.empty()) return {css_, mseed_};
        return {holds_css(it.row.formats), holds_mseed(it.row.formats)};
    }

    // The space the planned jobs' outputs will take, in blocks of `block` bytes.
    SpaceNeed space_needed(int64_t block) {
        std::vector<size_t> conv;
        SpaceNeed need;
        for (size_t i = 0; i < items_.size(); ++i) {
            const Item& it = items_[i];
            if (converts(it)) conv.push_back(i);
            if (!adds_formats(it)) continue;
            std::vector<int64_t> nsamp;
            for (const WfRow& l : db_.lines_of(it.row.id)) nsamp.push_back(l.w.nsamp);
            add_mseed_need(nsamp, opt_.record_length, block, need);
        }
        std::vector<SpaceNeed> each(conv.size());
        parallel(conv.size(), threads_, [&](size_t k) {
            const auto [css, mseed] = formats_of(items_[conv[k]]);
            add_conversion_need(items_[conv[k]].f.source, type_, css, mseed, opt_.record_length, block, each[k]);
        });
        for (const SpaceNeed& n : each) {
            need.css += n.css;
            need.mseed += n.mseed;
            need.text += n.text;
        }
        return need;
    }

    void failed_outcome(const std::string& shown, const std::string& message) {
        Outcome o;
        o.shown = shown;
        o.kind = Kind::failed;
        o.message = message;
        early_.push_back(o);
    }

    void draw_bar() {
        report_.draw(finished_ + early_.size(), items_.size() + early_.size(), bytes_,
                     pending_bytes_ - done_job_bytes_, failures_);
    }

    // Stores the item's row with `status` (a new row takes the item's path).
    void store(Item& it, RecStatus status, const std::string& message) {
        if (!it.has_row) {
            it.row.source = it.f.source;
            it.row.rel = it.f.rel;
            it.row.size = it.st.size;
            it.row.mtime_ns = it.st.mtime_ns;
            it.row.type = type_;
            it.row.formats = "";
            output_names(it.f.rel, it.row.outdir, it.row.stem);
        }
        it.row.status = status;
        it.row.message = message;
        if (write_) db_.put(it.row);
        it.has_row = it.has_row || write_;
    }

    void finish_item(Item& it, Kind kind, const std::string& message = "") {
        it.out.kind = kind;
        it.out.message = message;
    }

    // The facts the decision of one recording rests on.
    Facts facts(const Item& it) const {
        Facts f;
        f.row = it.has_row ? &it.row : nullptr;
        f.readable = it.readable;
        f.why = it.why;
        f.st = it.st;
        f.xxh3 = it.xxh3;
        f.missing_output = it.missing;
        if (it.has_row) {
            f.formats_held = !mseed_ || holds_mseed(it.row.formats);
            f.type_held = it.row.type == type_;
            if (holds(it.row))
                f.other_options =
                    options_difference(it.row.options, options_, format_given_, with_jumps_.count(it.row.id) > 0);
        }
        if (!it.has_row || !holds(it.row)) {
            // Copies a file manager named after their original are read too.
            auto alike = look_alike_.find({it.st.size, unmarked_file_name(base_name(it.f.source))});
            f.may_have_twin = alike != look_alike_.end() && alike->second > 1;
            if (!it.xxh3.empty()) {
                auto t = content_.find({it.st.size, it.xxh3});
                if (t != content_.end() && t->second->source != it.f.source) {
                    f.twin = t->second;
                    f.twin_present = present(t->second->source);
                }
            }
        }
        return f;
    }

    // Whether `a` is preferred to `b` as the one of copies that is kept: a
    // path without a copy mark, else the older file, else the first path.
    static bool preferred(const Item& a, const Item& b) {
        const bool ma = copy_marked(a.f.source), mb = copy_marked(b.f.source);
        if (ma != mb) return !ma;
        if (a.st.mtime_ns != b.st.mtime_ns) return a.st.mtime_ns < b.st.mtime_ns;
        return a.f.source < b.f.source;
    }

    // The item of the recording at `source`, or SIZE_MAX when it is not of
    // this run (items are in path order; valid while planning).
    size_t item_of(const std::string& source) const {
        auto at = std::lower_bound(items_.begin(), items_.end(), source,
                                   [](const Item& it, const std::string& s) { return it.f.source < s; });
        return at != items_.end() && at->f.source == source ? static_cast<size_t>(at - items_.begin()) : SIZE_MAX;
    }

    // The first output file the row names that is not in the tree, or "".
    std::string missing_output(const RecRow& r) {
        for (const std::string& f : owned_files(r.stem, r.formats, db_.lines_of(r.id))) {
            const std::string path = mirrored(root_, r.outdir, f);
            if (!present(path)) return path;
        }
        return "";
    }

    void plan() {
        db_.each_recording([this](const RecRow& r) { rows_.emplace(r.source, r); });
        with_jumps_ = recordings_with_stamp_runs(db_);
        for (DupRow& d : db_.duplicates()) dups_[d.source] = d;
        // Files a killed forget left to remove: a real run removes them
        // first (recover()), which a dry run predicts.
        for (std::string& path : db_.removals()) removing_.insert(std::move(path));
        // A recording of this run takes its row out of rows_: one copy of
        // each row, in its item or in rows_.
        for (Item& it : items_) {
            auto row = rows_.find(it.f.source);
            if (row != rows_.end()) {
                it.has_row = true;
                it.row = std::move(row->second);
                rows_.erase(row);
            }
        }
        // Contents, file names and output names of every row.
        auto index_row = [this](const std::string& source, RecRow& r) {
            if (r.status == RecStatus::done) {
                content_[{r.size, r.xxh3}] = &r;
                look_alike_[{r.size, unmarked_file_name(base_name(source))}]++;
            }
            if (holds(r)) owner_[key_of(r.outdir, r.stem)] = source;
        };
        for (auto& [source, r] : rows_) index_row(source, r);
        for (Item& it : items_)
            if (it.has_row) index_row(it.f.source, it.row);
        for (Item& it : items_) {
            it.readable = file_state(it.f.source, it.f.shown, it.st, it.why);
            auto dup = dups_.find(it.f.source);
            if (dup != dups_.end()) {
                it.dup = &dup->second;
                // A copy already read keeps its checksum while it is unchanged.
                if (it.readable && dup->second.size == it.st.size && dup->second.mtime_ns == it.st.mtime_ns)
                    it.xxh3 = dup->second.xxh3;
            }
            if (it.readable && (!it.has_row || !holds(it.row)))
                look_alike_[{it.st.size, unmarked_file_name(base_name(it.f.source))}]++;
            // --verify looks for every output of a converted recording; an
            // output found missing is looked for until it is converted again.
            if (it.has_row && holds(it.row) && (rules_.verify || it.row.status == RecStatus::changed))
                it.missing = missing_output(it.row);
        }
        std::vector<size_t> to_read;
        for (size_t i = 0; i < items_.size(); ++i) {
            items_[i].verdict = decide(facts(items_[i]), rules_).verdict;
            if (items_[i].verdict == Verdict::identify) to_read.push_back(i);
        }
        // The checksums the decisions need, read on the run's threads.
        parallel(to_read.size(), threads_, [&](size_t k) {
            Item& it = items_[to_read[k]];
            std::string why;
            bool ok = false;
            try {
                ok = checksum(it.f.source, opt_.stop, it.xxh3, why);
            } catch (const std::exception& e) {
                why = "Cannot read " + it.f.shown + ": " + e.what();
            }
            if (!ok) {
                it.readable = false;
                it.why = why;
                it.xxh3.clear();
            }
        });
        if (write_) db_.begin();
        try {
            // Of the recordings of one content without a row holding it,
            // the preferred one is converted, or takes over the converted
            // row whose path is gone or is a copy's; the others are copies.
            std::map<std::pair<int64_t, std::string>, size_t> best;  // content -> the preferred new recording
            std::map<const RecRow*, size_t> taker;  // converted row -> the recording taking it over
            std::vector<Facts> facts_of(items_.size());
            for (size_t i = 0; i < items_.size(); ++i) {
                Item& it = items_[i];
                const Facts& f = facts_of[i] = facts(it);
                if (it.xxh3.empty() || (it.has_row && holds(it.row))) continue;
                if (!f.twin) {
                    auto [at, fresh] = best.emplace(std::make_pair(it.st.size, it.xxh3), i);
                    if (!fresh && preferred(it, items_[at->second])) at->second = i;
                } else if (!f.twin_present || (copy_marked(f.twin->source) && !copy_marked(it.f.source))) {
                    auto [at, fresh] = taker.emplace(f.twin, i);
                    if (!fresh && preferred(it, items_[at->second])) at->second = i;
                }
            }
            std::vector<Decision> decisions;
            for (size_t i = 0; i < items_.size(); ++i) {
                Item& it = items_[i];
                Facts& f = facts_of[i];
                if (!f.twin && !it.xxh3.empty() && (!it.has_row || !holds(it.row))) {
                    const size_t b = best.at({it.st.size, it.xxh3});
                    if (b != i) {
                        f.earlier_twin = true;
                        it.twin_item = b;
                    }
                }
                if (f.twin) {
                    auto t = taker.find(f.twin);
                    f.takes_over = t != taker.end() && t->second == i;
                }
                decisions.push_back(decide(f, rules_));
            }
            // The copy whose row its original takes over, when it is of this
            // run, becomes its duplicate; one that is to be converted again
            // or is changed keeps its row.
            for (auto& [row, i] : taker) {
                const size_t c = item_of(row->source);
                if (!facts_of[i].twin_present || c == SIZE_MAX) continue;
                if (decisions[c].verdict == Verdict::skip || decisions[c].verdict == Verdict::refresh) {
                    decisions[c] = {Verdict::duplicate, "a copy of " + items_[i].f.shown};
                    items_[c].gave_row = true;
                } else {
                    facts_of[i].takes_over = false;
                    decisions[i] = decide(facts_of[i], rules_);
                }
            }
            for (size_t i = 0; i < items_.size(); ++i) {
                Item& it = items_[i];
                const Facts& f = facts_of[i];
                // A copy of a converted recording whose path is gone is one of the path taking its row.
                auto t = f.twin ? taker.find(f.twin) : taker.end();
                if (decisions[i].verdict == Verdict::duplicate && t != taker.end() && !f.twin_present && !it.gave_row)
                    decisions[i].message = "a copy of " + items_[t->second].f.shown;
                std::string outdir, stem;
                if (decisions[i].verdict == Verdict::convert && (!it.has_row || !holds(it.row))) {
                    output_names(it.f.rel, outdir, stem);
                    wanted_[key_of(outdir, stem)].push_back(i);
                }
                // The outputs of a recording whose path changed move to its new
                // names, which no other recording of this run takes.
                const RecRow* moving = decisions[i].verdict == Verdict::moved ? f.twin
                                       : (decisions[i].verdict == Verdict::skip || decisions[i].verdict == Verdict::refresh) &&
                                                 it.has_row && it.row.status == RecStatus::done
                                           ? &it.row
                                           : nullptr;
                if (moving) {
                    output_names(decisions[i].verdict == Verdict::moved ? it.f.rel : moving->rel, outdir, stem);
                    if (outdir != moving->outdir || stem != moving->stem) {
                        owner_.emplace(key_of(outdir, stem), it.f.source);
                        relocate_.push_back({i, write_ ? it.f.source : shown_names(outdir, stem)});
                    }
                }
            }
            for (size_t i = 0; i < items_.size(); ++i) {
                Item& it = items_[i];
                if (opt_.stop && opt_.stop->load() != 0 && it.verdict == Verdict::identify) {
                    it.out.kind = Kind::stopped;
                    continue;
                }
                it.verdict = decisions[i].verdict;
                apply(it, decisions[i], facts_of[i]);
            }
            if (write_) db_.commit();
        } catch (...) {
            if (write_) db_.rollback();
            throw;
        }
    }

    // Carries out the decision on one recording that needs no conversion,
    // or makes it a job.
    void apply(Item& it, const Decision& d, const Facts& f) {
        switch (d.verdict) {
        case Verdict::identify:  // not reached: its checksum was read, or it failed
        case Verdict::failed:
            if (it.has_row && !holds(it.row) && (it.row.status != RecStatus::failed || it.row.message != d.message))
                store(it, RecStatus::failed, d.message);
            finish_item(it, Kind::failed, d.message);
            return;
        case Verdict::skip:
            finish_item(it, Kind::skipped);
            return;
        case Verdict::refresh:
            it.row.mtime_ns = it.st.mtime_ns;
            store(it, RecStatus::done, "");
            finish_item(it, Kind::skipped);
            return;
        case Verdict::changed:
            store(it, RecStatus::changed, d.message);
            finish_item(it, Kind::changed, d.message);
            return;
        case Verdict::other_options:
            // Its outputs are those of the options it was converted with:
            // its row stays as it is.
            finish_item(it, Kind::other_options, d.message);
            return;
        case Verdict::moved: {
            // The row, in rows_ or in the item of its path (gone, or a
            // copy's), takes this path.
            RecRow& twin = *const_cast<RecRow*>(f.twin);
            const std::string from = twin.source;
            if (write_ && it.has_row) db_.remove_recording(it.row.id);
            if (write_ && it.dup) db_.remove_duplicate(it.f.source);
            // The copy, when it is not of this run, is listed as this one's.
            if (write_ && f.twin_present && item_of(from) == SIZE_MAX)
                db_.put_duplicate({from, twin.rel, twin.size, twin.mtime_ns, twin.xxh3, twin.id});
            twin.source = it.f.source;
            twin.rel = it.f.rel;
            twin.mtime_ns = it.st.mtime_ns;
            if (write_) db_.put(twin);
            if (write_ && opt_.shard_n > 0) db_.put_move(twin.source, from);
            owner_[key_of(twin.outdir, twin.stem)] = twin.source;
            finish_item(it, Kind::moved, d.message);
            return;
        }
        case Verdict::duplicate: {
            if (it.gave_row) {
                // Its row, now its original's, stays: this path is listed as a copy.
                it.copy_of = it.row.id;
                if (write_)
                    db_.put_duplicate({it.f.source, it.f.rel, it.st.size, it.st.mtime_ns, it.row.xxh3, it.row.id});
                finish_item(it, Kind::duplicate, d.message);
                return;
            }
            if (write_ && it.has_row) db_.remove_recording(it.row.id);
            std::string message = d.message;
            if (f.twin) {
                it.copy_of = f.twin->id;
                if (write_)
                    db_.put_duplicate({it.f.source, it.f.rel, it.st.size, it.st.mtime_ns, it.xxh3, f.twin->id});
            } else {
                message = "a copy of " + items_[it.twin_item].f.shown;
                late_dups_.push_back(&it);
            }
            finish_item(it, Kind::duplicate, message);
            return;
        }
        case Verdict::add_formats:
            if (!write_) return finish_item(it, Kind::to_convert, "its miniSEED file from the campaign's CSS files");
            it.job = Job::add_formats;
            return;
        case Verdict::convert:
            check_names(it, f.other_options);
            return;
        }
    }

    // A recording to convert whose outputs no other recording holds or
    // wants becomes a job; else a conflict.
    void check_names(Item& it, const std::string& other_options) {
        if (!it.has_row || !holds(it.row)) output_names(it.f.rel, it.row.outdir, it.row.stem);
        const std::string key = key_of(it.row.outdir, it.row.stem);
        auto own = owner_.find(key);
        auto rivals = wanted_.find(key);
        std::string message;
        if (own != owner_.end() && own->second != it.f.source) {
            message = "its outputs " + shown_names(it.row.outdir, it.row.stem) + " are those of " + own->second;
        } else if (rivals != wanted_.end() && rivals->second.size() > 1) {
            std::string others;
            for (size_t j : rivals->second)
                if (items_[j].f.source != it.f.source) others += (others.empty() ? "" : ", ") + items_[j].f.shown;
            message = "it would write the same outputs " + shown_names(it.row.outdir, it.row.stem) + " as " + others;
        } else if (own == owner_.end() && present(mirrored(root_, it.row.outdir, it.row.stem + ".wfdisk")) &&
                   !removing_.count(output_path(it.row.outdir, it.row.stem + ".wfdisk"))) {
            message = "output " + mirrored(root_, it.row.outdir, it.row.stem + ".wfdisk") +
                      " exists and is not in the campaign database";
        } else if (it.row.outdir.size() > kDirColumns) {
            message = "its folder " + it.row.outdir + " is " + std::to_string(it.row.outdir.size()) +
                      " characters, more than the " + std::to_string(kDirColumns) + " of dir";
            store(it, RecStatus::failed, message);
            finish_item(it, Kind::failed, message);
            return;
        } else if (!write_) {
            finish_item(it, Kind::to_convert,
                        !it.has_row                       ? "new"
                        : holds(it.row) && it.row.type != type_ ? "again, as " + type_
                        : holds(it.row) && !other_options.empty() ? "again, with other options: " + other_options
                        : holds(it.row)                   ? "again (--replace)"
                                                          : "again (it was " + std::string(status_name(it.row.status)) + ")");
            return;
        } else {
            it.job = Job::convert;
            return;
        }
        if (!it.has_row || !holds(it.row)) store(it, RecStatus::conflict, message);
        finish_item(it, Kind::conflict, message);
    }

    // Copies of recordings new in this run get their entries once the
    // original has its row.
    void record_late_duplicates() {
        if (late_dups_.empty() || !write_) return;
        db_.begin();
        try {
            for (Item* it : late_dups_) {
                // The copy of a copy is one of the recording the first is a copy of.
                const Item* o = &items_[it->twin_item];
                while (o->out.kind == Kind::duplicate && o->copy_of == 0 && o->twin_item != SIZE_MAX)
                    o = &items_[o->twin_item];
                const Item& original = *o;
                const int64_t row = original.out.kind == Kind::converted || original.out.kind == Kind::moved ? original.id
                                    : original.out.kind == Kind::duplicate ? original.copy_of
                                                                           : 0;
                if (row != 0) {
                    db_.put_duplicate({it->f.source, it->f.rel, it->st.size, it->st.mtime_ns, it->xxh3, row});
                } else if (original.out.kind == Kind::failed) {
                    // Its content failed: so does it, as a run of its own
                    // would have found.
                    it->has_row = false;
                    it->row = RecRow{};
                    const std::string why = original.out.message + " (as " + original.out.shown + ", of the same content)";
                    store(*it, RecStatus::failed, why);
                    finish_item(*it, Kind::failed, why);
                }
            }
            db_.commit();
        } catch (...) {
            db_.rollback();
            throw;
        }
    }

    void work() {
        if (jobs_.empty()) return;
        const unsigned n = std::max(1u, std::min<unsigned>(threads_, static_cast<unsigned>(jobs_.size())));
        lanes_ = std::max(1u, std::max(1u, std::thread::hardware_concurrency()) / n);
        workers_left_ = n;
        std::vector<std::thread> threads;
        for (unsigned w = 0; w < n; ++w) threads.emplace_back([this] { worker(); });
        threads.emplace_back([this] { placer(); });
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            while (!done_.empty()) {
                size_t i = done_.front();
                done_.pop_front();
                report_.tell(items_[i].out);
            }
            if (finished_jobs_ == jobs_.size()) break;
            if (report_.bar()) draw_bar();
            cv_.wait_for(lock, std::chrono::milliseconds(200));
        }
        lock.unlock();
        for (std::thread& t : threads) t.join();
        try {
            forget_placements(db_, placed_);
        } catch (const DbError& e) {
            halt(e.what());
        }
    }

    // The database cannot be written: no further job starts, and the run
    // ends with the reason once the jobs under way are finished.
    void halt(const std::string& why) {
        std::lock_guard<std::mutex> lock(halt_mu_);
        if (!halted_.exchange(true)) halted_why_ = why;
    }

    bool stopping() const { return halted_.load() || (opt_.stop && opt_.stop->load() != 0); }

    void worker() {
        while (true) {
            size_t j;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (next_ >= jobs_.size() || stopping()) {
                    // Jobs never started count as finished for the loop above.
                    for (size_t k = next_; k < jobs_.size(); ++k) items_[jobs_[k]].out.kind = Kind::stopped;
                    finished_jobs_ += jobs_.size() - next_;
                    next_ = jobs_.size();
                    --workers_left_;
                    cv_.notify_all();
                    place_cv_.notify_all();
                    return;
                }
                j = next_++;
            }
            Item& it = items_[jobs_[j]];
            it.out.kind = Kind::stopped;
            bool staged = false;
            // Nothing a job throws leaves its thread: the recording fails
            // with the reason, and a database that cannot be used ends the run.
            try {
                staged = stage(it);
            } catch (const DbError& e) {
                halt(e.what());
                failed(it, e.what());
            } catch (const std::exception& e) {
                failed(it, std::string("Cannot convert ") + it.out.shown + ": " + e.what());
            } catch (...) {
                failed(it, "Cannot convert " + it.out.shown + ": an unknown error");
            }
            if (!staged) it.place.reset();
            std::unique_lock<std::mutex> lock(mu_);
            if (it.may_be_copy) {
                // Its content is known (or it has none): later recordings of
                // its size may now be told apart from it.
                unread_[it.st.size].erase(jobs_[j]);
                if (staged) {
                    auto [at, fresh] = first_staged_.emplace(std::make_pair(it.st.size, it.place->row.xxh3), jobs_[j]);
                    if (!fresh) at->second = std::min(at->second, jobs_[j]);
                }
                place_cv_.notify_all();
            }
            if (staged) {
                // The conversions wait while the placer is far behind, so
                // that the staged recordings held in memory stay few.
                room_cv_.wait(lock, [this] { return placing_.size() + held_.size() < kMaxStaged; });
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
        if (it.out.kind == Kind::converted) bytes_ += it.out.bytes;
        if (it.out.kind == Kind::failed) ++failures_;
        done_job_bytes_ += it.st.size;
        if (it.out.kind != Kind::stopped) ++finished_;
        ++finished_jobs_;
        done_.push_back(i);
        cv_.notify_all();
    }

    // Puts the staged recordings in place, as many at a time as are waiting,
    // while the workers go on converting. Recordings staged before a stop
    // are still put in place.
    void placer() {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            place_cv_.wait(lock, [this] {
                return !placing_.empty() || workers_left_ == 0 ||
                       std::any_of(held_.begin(), held_.end(), [this](size_t i) { return decidable(i); });
            });
            held_.insert(held_.end(), placing_.begin(), placing_.end());
            placing_.clear();
            std::vector<size_t> group;
            std::erase_if(held_, [&](size_t i) {
                if (!decidable(i)) return false;
                Item& it = items_[i];
                if (it.may_be_copy) {
                    const size_t first = first_staged_.at({it.st.size, it.place->row.xxh3});
                    if (first != i) it.twin_item = first;
                }
                group.push_back(i);
                return true;
            });
            if (group.empty()) {
                if (held_.empty() && workers_left_ == 0) return;
                continue;
            }
            room_cv_.notify_all();
            lock.unlock();
            std::vector<ToPlace*> places;
            std::vector<size_t> placing;
            for (size_t i : group) {
                Item& it = items_[i];
                try {
                    if (copy_found_late(it)) continue;
                } catch (const std::exception& e) {
                    // Its staged files, if still there, are removed by the next run.
                    if (dynamic_cast<const DbError*>(&e)) halt(e.what());
                    finish_item(it, Kind::failed, e.what());
                    it.place.reset();
                    slim(it);
                    continue;
                }
                places.push_back(it.place.get());
                placing.push_back(i);
            }
            try {
                const std::string db_error = place_group(db_, db_mu_, root_, places, placed_);
                if (!db_error.empty()) halt(db_error);
            } catch (const std::exception& e) {
                // Thrown before the group's commit: the tree and the
                // database hold what they held, the staged files are removed
                // by the next run.
                if (dynamic_cast<const DbError*>(&e)) halt(e.what());
                for (ToPlace* p : places)
                    if (!p->placed && p->why.empty()) p->why = e.what();
            }
            for (size_t i : placing) {
                Item& it = items_[i];
                it.has_row = true;
                it.row = it.place->row;
                if (it.place->placed) {
                    it.out.kind = it.job == Job::add_formats ? Kind::added : Kind::converted;
                    if (it.job == Job::add_formats) it.out.message = "its miniSEED file, written from its CSS files";
                    // A channel split at time jumps has several lines, one sample file.
                    std::set<std::string> files;
                    for (const wfdisc& w : it.place->lines) files.insert(w.dfile);
                    it.out.channels = static_cast<int>(files.size());
                } else {
                    it.out.kind = it.place->conflict ? Kind::conflict : Kind::failed;
                    it.out.message = it.place->why;
                    if (it.place->row.id == 0) it.has_row = false;
                }
                it.place.reset();
                it.id = it.row.id;
                slim(it);
            }
            // The conversions' buffers, freed, are given back now and then:
            // with many threads, freed memory stays in their arenas.
            if ((placed_groups_++ & 63) == 0) ::malloc_trim(0);
            lock.lock();
            for (size_t i : group) finish_job(i);
        }
    }

    // Whether a staged recording can be put in place: a new one only once
    // every new recording before it of its size has been read, so that of
    // copies of one another the first is converted, whatever the order their
    // conversions end in. mu_ held.
    bool decidable(size_t i) const {
        const Item& it = items_[i];
        if (!it.may_be_copy || workers_left_ == 0) return true;
        auto unread = unread_.find(it.st.size);
        return unread == unread_.end() || unread->second.empty() || *unread->second.begin() > i;
    }

    // A new recording whose content its conversion shows to be that of a
    // converted one (under another name, so not read before) or of one before
    // it in this run: its staged files go, and it is a duplicate or, when the
    // converted one's path is gone, that recording moved. Placer thread only.
    bool copy_found_late(Item& it) {
        if (!it.may_be_copy) return false;
        const std::pair<int64_t, std::string> key{it.st.size, it.place->row.xxh3};
        auto t = content_.find(key);
        // A row converted again in this run no longer holds the content it
        // was found by.
        const RecRow* twin = t != content_.end() && !t->second->source.empty() && t->second->source != it.f.source &&
                                     t->second->size == key.first && t->second->xxh3 == key.second
                                 ? t->second
                                 : nullptr;
        if (!twin && it.twin_item == SIZE_MAX) return false;
        remove_tree(root_ + "/" + it.place->staging);
        it.xxh3 = it.place->row.xxh3;
        it.place.reset();
        std::lock_guard<std::mutex> lock(db_mu_);
        if (it.has_row) db_.remove_recording(it.row.id);
        it.has_row = false;
        if (twin && present(twin->source)) {
            it.copy_of = twin->id;
            db_.put_duplicate({it.f.source, it.f.rel, it.st.size, it.st.mtime_ns, it.xxh3, twin->id});
            finish_item(it, Kind::duplicate, "a copy of " + twin->source);
            return true;
        }
        if (it.twin_item != SIZE_MAX) {
            // The earlier one takes the converted row, or is converted: this
            // copy gets its entry at the end of the run.
            finish_item(it, Kind::duplicate, "a copy of " + items_[it.twin_item].out.shown);
            late_dups_.push_back(&it);
            return true;
        }
        RecRow moved = *twin;
        const std::string from = moved.source;
        moved.source = it.f.source;
        moved.rel = it.f.rel;
        moved.mtime_ns = it.st.mtime_ns;
        db_.put(moved);
        if (opt_.shard_n > 0) db_.put_move(moved.source, from);
        content_.erase(key);
        it.id = moved.id;
        finish_item(it, Kind::moved, "moved from " + from);
        late_moves_.push_back({static_cast<size_t>(&it - items_.data()), it.f.source});
        return true;
    }

    // The recordings `which` (item, path) whose path changed take their
    // outputs to the folder and names their new path mirrors to: prepared,
    // committed together, then renamed. One whose outputs cannot move keeps
    // them, as a conflict that each run tells until they can. Shard runs
    // leave this to the next unsharded run: their databases fold the moves.
    void relocate(std::vector<std::pair<size_t, std::string>>& which) {
        auto tell = [this](size_t i, Kind kind, const std::string& what) {
            Outcome& o = items_[i].out;
            if (kind != Kind::moved || o.kind == Kind::skipped) o.kind = kind;
            o.message += (o.message.empty() ? "" : "; ") + what;
        };
        // A dry run names the outputs' new names (planning gave them).
        if (!write_ && opt_.shard_n == 0)
            for (const auto& [i, names] : which) tell(i, Kind::moved, "its outputs would move to " + names);
        if (!write_ || opt_.shard_n > 0 || stopping() || which.empty()) return;
        std::vector<Relocation> ready;
        std::vector<size_t> of;
        for (const auto& [i, source] : which) {
            RecRow row;
            if (!db_.find(source, row) || row.status != RecStatus::done) continue;
            std::string outdir, stem;
            output_names(row.rel, outdir, stem);
            if (outdir == row.outdir && stem == row.stem) continue;
            const std::string staging =
                std::string(kStagingFolder) + "/" + staging_ + "/move-" + std::to_string(row.id);
            Relocation r;
            const std::string why =
                outdir.size() > kDirColumns
                    ? "its folder " + outdir + " is " + std::to_string(outdir.size()) + " characters, more than the " +
                          std::to_string(kDirColumns) + " of dir"
                    : prepare_relocation(db_, root_, row, outdir, stem, staging, r);
            if (!why.empty()) {
                tell(i, Kind::conflict, "its outputs stay as " + shown_names(row.outdir, row.stem) + ": " + why);
                continue;
            }
            ready.push_back(std::move(r));
            of.push_back(i);
        }
        which.clear();
        if (ready.empty()) return;
        try {
            commit_relocations(db_, ready);
        } catch (const DbError& e) {
            for (size_t k = 0; k < ready.size(); ++k) {
                remove_tree(root_ + "/" + ready[k].staging);
                tell(of[k], Kind::failed, std::string("its outputs were not moved: ") + e.what());
            }
            halt(e.what());
            return;
        }
        std::vector<int64_t> moved;
        for (size_t k = 0; k < ready.size(); ++k) {
            const Relocation& r = ready[k];
            const Moved m = relocate_files(root_, r.from_outdir, r.row.outdir, r.staging, r.files);
            if (m.why.empty()) {
                moved.push_back(r.row.id);
                tell(of[k], Kind::moved, "its outputs moved to " + shown_names(r.row.outdir, r.row.stem));
            } else {
                tell(of[k], Kind::failed, m.why + "; the next run finishes moving its outputs");
            }
        }
        try {
            forget_placements(db_, moved);
        } catch (const DbError& e) {
            halt(e.what());
        }
    }

    // Drops what a finished recording no longer needs: its outcome stays, for
    // the report, and its row's id.
    static void slim(Item& it) {
        it.row = RecRow{};
        it.f = Found{};
        it.why = {};
    }

    // Records a failure found by a worker. A database that cannot store it
    // ends the run.
    void failed(Item& it, const std::string& why) {
        it.out.kind = Kind::failed;
        it.out.message = why;
        std::lock_guard<std::mutex> lock(db_mu_);
        try {
            // A converted recording keeps its outputs and status; its row
            // keeps what could not be done (an output asked for later).
            if (!it.has_row || !holds(it.row))
                store(it, RecStatus::failed, why);
            else if (it.row.status == RecStatus::done)
                store(it, RecStatus::done, why);
        } catch (const std::exception& e) {
            halt(e.what());
        }
    }

    // The staging folder of a job, relative to the root.
    std::string staging_of(const Item& it) const {
        return std::string(kStagingFolder) + "/" + staging_ + "/job-" + std::to_string(it.slot + 1);
    }

    // Converts a recording (or writes the outputs it lacks) into its staging
    // folder. True when it waits to be put in place.
    bool stage(Item& it) {
        const auto t0 = Clock::now();
        it.place = std::make_unique<ToPlace>();
        ToPlace& p = *it.place;
        p.staging = staging_of(it);
        const std::string folder = root_ + "/" + p.staging;
        MseedCodes codes{opt_.network, opt_.location, opt_.record_length};
        p.had_row = it.has_row && holds(it.row);
        if (p.had_row) {
            std::lock_guard<std::mutex> lock(db_mu_);
            p.old_row = it.row;
            p.old_lines = db_.lines_of(it.row.id);
            p.old_quality = quality_of(db_, it.row.id);
            p.quality = p.old_quality;  // kept when its lines stay
        }
        p.row = it.row;
        if (it.job == Job::add_formats) {
            const std::string wf = it.row.stem + ".wfdisk";
            std::string why = stage_mseed(mirrored(root_, it.row.outdir, wf), mirrored("", it.row.outdir, wf), folder,
                                          it.row.stem, codes, lanes_, stations_);
            if (!why.empty()) {
                failed(it, why);
                return false;
            }
            for (const WfRow& l : p.old_lines) p.lines.push_back(l.w);
            p.files = {it.row.stem + kMseedSuffix};
            p.row.formats = formats_text(true, true);
            p.outputs = owned_files(it.row.stem, p.row.formats, p.lines);
            // Converted as before, with the miniSEED file of this run.
            OutputOptions o;
            if (!parse_options(it.row.options, o)) o = options_;
            o.format = options_.format;
            o.codes_known = true;
            o.record_length = options_.record_length;
            o.network = options_.network;
            o.location = options_.location;
            p.row.options = options_text(o);
            p.row.message.clear();
            return true;
        }
        const auto [css, mseed] = formats_of(it);
        OutputOptions options = options_;
        options.format = format_name(css, mseed);
        StageRequest req;
        req.source = it.f.source;
        req.shown = it.f.shown;
        req.state = it.st;
        req.folder = folder;
        req.outdir = it.row.outdir;
        req.stem = it.row.stem;
        req.type = type_;
        req.mseed = mseed;
        req.css = css;
        req.codes = codes;
        req.lanes = lanes_;
        req.stop = opt_.stop;
        req.stations = stations_;
        req.split_at_time_jumps = opt_.split_at_time_jumps;
        Staged s = stage_recording(req);
        if (!s.ok) {
            if (!s.stopped) failed(it, s.why);
            return false;
        }
        p.lines = std::move(s.lines);
        p.quality = std::move(s.quality);
        p.row.formats = formats_text(css, mseed);
        p.outputs = owned_files(it.row.stem, p.row.formats, p.lines);
        p.files = p.outputs;
        p.has_health = true;
        p.health = std::move(s.health);
        if (!p.had_row) {
            p.row.source = it.f.source;
            p.row.rel = it.f.rel;
        }
        p.row.size = it.st.size;
        p.row.mtime_ns = it.st.mtime_ns;
        p.row.xxh3 = s.xxh3;
        p.row.status = RecStatus::done;
        p.row.message.clear();
        p.row.type = type_;
        p.row.options = options_text(options);
        p.row.warnings = s.warnings;
        p.row.missing_samples = s.missing_samples;
        p.row.missing_seconds = s.missing_seconds;
        p.row.converted_at = utc_now();
        p.row.seconds = since(t0);
        it.out.warnings = s.warnings;
        it.out.seconds = p.row.seconds;
        it.out.bytes = s.bytes;
        return true;
    }

    const ConvertOptions& opt_;
    Db& db_;
    std::string root_;
    std::string staging_;  // this database's folder below the staging folder
    std::string type_;     // the campaign's sample type
    const StationTable* stations_;  // nullptr without --stations; read only
    Report report_;
    std::string refused_;
    bool write_;  // false for a dry run: nothing is written, the database neither
    Rules rules_;
    OutputOptions options_;      // what this run's outputs are made with
    bool format_given_ = false;  // --format was given: recordings holding other formats differ
    std::set<int64_t> with_jumps_;  // rows whose blocks' stamps differ: splitting changes their lines
    bool mseed_ = false;
    bool css_ = true;  // the CSS sample files are kept (not with --format mseed)
    unsigned threads_ = 1, lanes_ = 1;
    std::vector<Outcome> early_;  // recovery and scan failures
    std::vector<Item> items_;
    std::map<std::string, RecRow> rows_;   // the database's rows by source
    std::map<std::string, DupRow> dups_;   // its duplicates by source
    std::set<std::string> removing_;       // output files whose removal is recorded (relative to OUTROOT)
    std::map<std::pair<int64_t, std::string>, const RecRow*> content_;  // size and checksum -> converted row
    std::map<std::pair<int64_t, std::string>, int> look_alike_;         // size and file name -> recordings
    std::map<std::string, std::string> owner_;  // output names -> source of the recording holding them
    std::map<std::string, std::vector<size_t>> wanted_;  // output names -> new recordings to convert into them
    std::vector<Item*> late_dups_;
    std::vector<std::pair<size_t, std::string>> relocate_;    // recordings whose outputs move (item, path;
                                                              // in a dry run, their new names)
    std::vector<std::pair<size_t, std::string>> late_moves_;  // the same, found while placing (placer thread)
    std::map<int64_t, std::set<size_t>> unread_;  // size -> new recordings to convert not yet read (mu_)
    std::map<std::pair<int64_t, std::string>, size_t> first_staged_;  // content -> the first of them read with it (mu_)
    std::vector<size_t> held_;  // staged, waiting for earlier recordings to be read (mu_)
    std::vector<size_t> jobs_;   // items to convert
    std::mutex mu_;              // guards what follows, and the progress counters
    std::condition_variable cv_;
    size_t next_ = 0, finished_jobs_ = 0, finished_ = 0;
    std::deque<size_t> done_;
    std::deque<size_t> placing_;     // staged, waiting for the placer
    std::condition_variable place_cv_;
    std::condition_variable room_cv_;  // the placer took a group: there is room to stage again
    static constexpr size_t kMaxStaged = 512;
    unsigned workers_left_ = 0;
    int64_t bytes_ = 0, pending_bytes_ = 0, done_job_bytes_ = 0;
    int failures_ = 0;
    std::mutex db_mu_;             // one database connection, one writer at a time
    std::vector<int64_t> placed_;  // placements whose files are in place, to forget
    std::atomic<bool> halted_{false};  // the database failed: no job starts any more
    std::mutex halt_mu_;
    std::string halted_why_;           // its error
    unsigned placed_groups_ = 0;   // placer thread only
};

}  // namespace

int run_convert(const ConvertOptions& opt) {
    // Few malloc arenas: a run's memory is its recordings' and a few
    // conversions' buffers, not an arena per thread that ever ran.
    ::mallopt(M_ARENA_MAX, 4);
    Patterns patterns{opt.match, opt.exclude};
    // Where OUTROOT is or will be, its existing part with links resolved.
    std::filesystem::path want = absolute_path(opt.out), rest;
    while (!want.empty() && want != want.root_path() && real_path(want.string()).empty()) {
        rest = want.filename() / rest;
        want = want.parent_path();
    }
    const std::string planned = (std::filesystem::path(real_path(want.string())) / rest).lexically_normal().string();
    // Every path is checked before anything is converted or created.
    if (!opt.report.empty()) {
        // The campaign's database, where it can be read, names its
        // recordings and their outputs; what else it holds is for the run's
        // own session to tell.
        std::unique_ptr<Session> known;
        try {
            SessionOptions so;
            so.root = planned;
            so.metadata_only = true;
            known = std::make_unique<Session>(so);
        } catch (const std::exception&) {
        }
        const std::string why = report_refused("--report", opt.report, ReportKind::json, planned, patterns,
                                               known ? &known->db() : nullptr);
        if (!why.empty()) return fail(why, 2);
    }
    // A usage error still leaves its report, so that a script reading it
    // does not take an older one for this run's.
    auto refuse = [&](const std::string& why, int status = 2) {
        if (!opt.report.empty())
            write_atomically(opt.report,
                             nlohmann::json({{"exit_status", status}, {"error", why}, {"written_by", kReportWriter}})
                                     .dump(2) +
                                 "\n");
        return why.empty() ? status : fail(why, status);
    };
    StationTable stations;
    if (!opt.stations.empty() && !load_stations(opt.stations, stations)) return refuse("");
    // miniSEED needs a SEED station code of at most 5 characters for every
    // station of the table.
    if (!opt.stations.empty() && !opt.format.empty() && opt.format != "css") {
        const std::vector<std::string> faults = seed_station_faults(stations);
        for (const std::string& f : faults) std::fprintf(stderr, "keldro-batch: %s\n", f.c_str());
        if (!faults.empty()) return refuse("");
    }
    std::vector<std::string> listed;
    if (!opt.files_from.empty()) {
        std::string why;
        if (!read_list(opt.files_from, opt.nul, listed, why)) return refuse(why);
    }
    if (opt.sources.empty() && opt.files_from.empty()) return refuse("no SOURCE and no --files-from");
    for (const std::string& s : opt.sources) {
        struct stat st;
        if (::stat(s.c_str(), &st) != 0) return refuse("Cannot open SOURCE " + s + ": " + std::strerror(errno));
        if (!S_ISDIR(st.st_mode)) continue;
        std::string src = real_path(s);
        std::string inside = planned + "/";
        if (!src.empty() && inside.rfind(src == "/" ? src : src + "/", 0) == 0)
            return refuse("OUTROOT " + opt.out + " lies inside SOURCE folder " + s +
                          ": its outputs would be taken for recordings; choose an OUTROOT outside it");
    }
    const std::string staging = staging_name(opt.shard_k, opt.shard_n);
    const StationTable* table = opt.stations.empty() ? nullptr : &stations;
    auto scan_all = [&] {
        Scan scan = scan_sources(opt.sources, listed, patterns, opt.list_root);
        // A root found from the list is told, so that later runs can name it.
        if (opt.list_root.empty() && !listed.empty() && scan.list_root != absolute_path("."))
            std::printf("Listed recordings are mirrored below %s (--root names it)\n", scan.list_root.c_str());
        for (const std::string& s : scan.empty) {
            std::fflush(stdout);
            std::fprintf(stderr, "keldro-batch: no recordings found under %s\n", s.c_str());
            scan.errors.push_back({s, "no recordings found under " + s});
        }
        return scan;
    };
    // The session tells a lost database (outputs no database of the campaign
    // knows are never taken for conflicts), takes the lock, finishes what a
    // killed run left and folds or reads the shard databases; a dry run does
    // all that on a copy in memory.
    SessionOptions so;
    so.root = opt.out;
    so.use = opt.dry_run ? Use::dry_run : opt.shard_n > 0 ? Use::shard : Use::write;
    so.shard_k = opt.shard_k;
    so.shard_n = opt.shard_n;
    so.create = true;
    so.stop = opt.stop;
    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(so);
    } catch (const SessionRefused& e) {
        return e.status > 128 ? e.status : refuse(e.what(), e.status);
    } catch (const DbError& e) {
        return fail(e.what(), opt.stop && opt.stop->load() ? 128 + opt.stop->load() : 1);
    }
    try {
        std::string why;
        const std::string type = run_type(session->held_types(), opt.type, opt.replace, why);
        if (type.empty()) return opt.dry_run ? fail(why, 2) : refuse(why);
        Recovery recovered;
        recovered.told = session->told();
        recovered.failed = session->not_recovered();
        const std::string root = session->root().empty() ? planned : session->root();
        if (table) keep_chanids(session->db(), stations, true);
        Run run(opt, session->db(), root, staging, type, table);
        const int status = run.go(scan_all(), recovered);
        return run.refused().empty() ? status : refuse(run.refused(), status);
    } catch (const DbError& e) {
        return fail(e.what(), opt.stop && opt.stop->load() ? 128 + opt.stop->load() : 1);
    }
}

}  // namespace campaign
