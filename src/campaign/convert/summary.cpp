/*
 * Turns the outcomes of a run into terminal text, an exit status and a JSON report. While the run
 * goes on, tell() writes lines or draw() repaints a bar, both timed or filtered by what the
 * constructor was given. At the end either finish() or finish_dry() counts the outcomes by Kind
 * and derives the status from those counts. finish() also groups warnings by text, and builds the
 * summary and the JSON from the same pass over the outcomes, so that the two agree. Text for
 * standard output goes through put(), which flushes it at once.
 */
#include "campaign/convert/summary.h"
#include "campaign/session/report_path.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "campaign/session/tree.h"

namespace campaign {

namespace {

constexpr size_t kNamesShown = 3;  // recordings named with a warning many share

// The steady clock does not follow changes of the system time, so rates and durations cannot jump
// or turn negative.
double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string mib(int64_t bytes) {
    char buf[32];
    // Divides by 1048576, so 1572864 bytes show as "1.5 MiB".
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return buf;
}

// The recordings converted with other options than the run's, a line per
// difference: "  N converted with other options: D; --replace converts them
// again". Their outcomes' messages are "converted with other options: D".
std::string other_options_lines(const std::vector<const Outcome*>& all) {
    // The map sorts its keys, so a separate list keeps the messages in the order they first
    // appeared.
    std::vector<std::string> order;
    std::map<std::string, int> count;
    for (const Outcome* o : all) {
        if (o->kind != Kind::other_options) continue;
        // The count before the increment is 0 only for the first recording with this message,
        // which is when it joins the order.
        if (count[o->message]++ == 0) order.push_back(o->message);
    }
    std::string out;
    for (const std::string& m : order)
        out += "  " + std::to_string(count[m]) + " " + m + "; --replace converts " + (count[m] == 1 ? "it" : "them") +
               " again\n";
    return out;
}

std::string padded(Kind k) {
    std::string word = kind_word(k);
    // Fills the word to a column of 10, so "failed" gets four spaces and "converted" one. A word
    // of 10 letters or more still gets one space, which keeps it apart from the name after it.
    return word + std::string(word.size() < 10 ? 10 - word.size() : 1, ' ');
}


}  // namespace


// These words are for the terminal and differ from the JSON keys: other_options gives "options"
// here. The longest have nine letters, which fits the column padded() makes.
const char* kind_word(Kind k) {
    switch (k) {
    case Kind::converted: return "converted";
    case Kind::skipped: return "skipped";
    case Kind::changed: return "changed";
    case Kind::conflict: return "conflict";
    case Kind::failed: return "failed";
    case Kind::stopped: return "stopped";
    case Kind::moved: return "moved";
    case Kind::duplicate: return "duplicate";
    case Kind::to_convert: return "convert";
    case Kind::added: return "added";
    case Kind::other_options: return "options";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}


// The clock starts here, so the rate, the time left and the final duration all count from the
// construction of the report.
Report::Report(bool bar, int verbosity)
    : bar_(bar), verbosity_(verbosity), t0_(std::chrono::steady_clock::now()) {}

void Report::put(const std::string& text) {
    // Written by length rather than as a format, so a percent sign in a path or message is plain
    // text.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void Report::say(const std::string& text) {
    // With no bar on the screen the text goes out unchanged. finish() empties drawn_ first, so its
    // summary takes this way.
    if (drawn_.empty()) return put(text);
    put("\r\x1b[K" + text + drawn_.substr(drawn_.find('[')));
}

void Report::tell(const Outcome& o) {
    // With a bar, single recordings are not listed. Stopped ones are silent at every verbosity,
    // and finish() gives their number in the JSON as not_started.
    if (bar_ || verbosity_ < 0 || o.kind == Kind::stopped) return;
    // At verbosity 0 a rerun over a finished campaign would otherwise print a line for every
    // recording it leaves alone.
    if ((o.kind == Kind::skipped || o.kind == Kind::other_options) && verbosity_ < 1) return;
    std::string line = padded(o.kind) + o.shown;
    if (o.kind == Kind::converted) {
        line += ": " + std::to_string(o.channels) + " channels, " + std::to_string(o.bytes) + " bytes";
        // Only the number of warnings is given here; finish() prints their texts, grouped.
        if (!o.warnings.empty())
            line += " (" + std::to_string(o.warnings.size()) + (o.warnings.size() == 1 ? " warning)" : " warnings)");
    } else if (!o.message.empty()) {
        line += ": " + o.message;
    }
    say(line + "\n");
}

void Report::draw(size_t finished, size_t total, int64_t bytes, int64_t left, int failures) {
    double t = since(t0_);
    // The average since the start, not the current speed, so a slow beginning weighs on the
    // estimate for a while. It stays 0 until some bytes are converted, and the time left then
    // shows as "--:--" instead of dividing by zero.
    double rate = t > 0 ? static_cast<double>(bytes) / t : 0;
    std::string eta = "--:--";
    if (rate > 0) {
        // Minutes are not carried into hours: 300 MiB left at 2 MiB/s is 150 s, shown as "2:30",
        // and 3661 s shows as "61:01".
        int64_t s = static_cast<int64_t>(static_cast<double>(left) / rate);
        char l[32];
        std::snprintf(l, sizeof l, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
        eta = l;
    }
    char buf[256];
    // The carriage return and the erase sequence clear the line before the new text, so a shorter
    // bar leaves no rest of a longer one.
    std::snprintf(buf, sizeof buf, "\r\x1b[K[%zu/%zu] %s, %.1f MiB/s, %s left, %d failed", finished, total,
                  mib(bytes).c_str(), rate / (1 << 20), eta.c_str(), failures);
    drawn_ = buf;
    put(buf);
}

int Report::finish_dry(const std::vector<const Outcome*>& all) {
    // Reading a kind that never occurred inserts it with 0, so the counts below need no test for
    // presence.
    std::map<Kind, int> count;
    for (const Outcome* o : all) ++count[o->kind];
    std::string head = "Dry run: " + std::to_string(count[Kind::to_convert]) + " to convert, " +
                       std::to_string(count[Kind::skipped]) + " skipped, " + std::to_string(count[Kind::changed]) +
                       " changed, " + std::to_string(count[Kind::conflict]) + " conflicts, " +
                       std::to_string(count[Kind::failed]) + " failed";
    // These kinds are named only when they occur, while the ones above are listed even at 0.
    if (count[Kind::moved] > 0) head += ", " + std::to_string(count[Kind::moved]) + " moved";
    if (count[Kind::duplicate] > 0) head += ", " + std::to_string(count[Kind::duplicate]) + " duplicates";
    if (count[Kind::other_options] > 0)
        head += ", " + std::to_string(count[Kind::other_options]) + " with other options";
    put(head + "; nothing was written\n" + other_options_lines(all));
    // Recordings still to convert, moved or duplicate do not raise the status; it is 1 when at
    // least one is changed, in conflict, failed or converted with other options.
    return count[Kind::changed] + count[Kind::conflict] + count[Kind::failed] + count[Kind::other_options] > 0 ? 1 : 0;
}

int Report::finish(const std::vector<const Outcome*>& all, const Totals& totals, const std::string& json_path) {
    // No bar is drawn again after this, so the text that say() gets below is written as it is.
    drawn_.clear();
    // Warnings, each text once with the recordings that raised it.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> raised;
    int with_warnings = 0;
    for (const Outcome* o : all) {
        // Counts recordings, not warnings: one with three warnings adds 1.
        if (!o->warnings.empty()) ++with_warnings;
        for (const std::string& w : o->warnings) {
            auto& names = raised[w];
            // An empty list means the text is new, so `order` holds each text once, in the order
            // of first appearance.
            if (names.empty()) order.push_back(w);
            names.push_back(o->shown);
        }
    }
    // Standard output is flushed before writing to standard error, so the lines keep their order
    // when both go to the same place.
    std::fflush(stdout);
    for (const std::string& w : order) {
        const std::vector<std::string>& names = raised[w];
        if (names.size() == 1) {
            std::fprintf(stderr, "keldro-batch: warning: %s: %s\n", names[0].c_str(), w.c_str());
            continue;
        }
        std::string some;
        // Names up to kNamesShown and then counts the rest: five recordings give "a, b, c and 2
        // more".
        for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) some += (i ? ", " : "") + names[i];
        if (names.size() > kNamesShown) some += " and " + std::to_string(names.size() - kNamesShown) + " more";
        std::fprintf(stderr, "keldro-batch: warning: %s: %zu recordings: %s\n", w.c_str(), names.size(), some.c_str());
    }

    std::map<Kind, int> count;
    std::string problems;
    using nlohmann::json;
    // These lists are in the report even when empty. other_options is not among them: its list is
    // created when the first such recording is pushed.
    json report = {{"converted", json::array()}, {"changed", json::array()},   {"conflicts", json::array()},
                   {"failed", json::array()},    {"moved", json::array()},     {"duplicates", json::array()}};
    for (const Outcome* o : all) {
        ++count[o->kind];
        // Null for kinds without a list of problems; converted recordings are entered separately
        // below, with their figures, and skipped, added and stopped ones appear as counts only.
        const char* list = o->kind == Kind::changed     ? "changed"
                           : o->kind == Kind::conflict  ? "conflicts"
                           : o->kind == Kind::failed    ? "failed"
                           : o->kind == Kind::moved     ? "moved"
                           : o->kind == Kind::duplicate ? "duplicates"
                           : o->kind == Kind::other_options ? "other_options"
                                                        : nullptr;
        if (o->kind == Kind::converted) {
            nlohmann::json entry = {{"channels", o->channels}, {"bytes", o->bytes}, {"seconds", o->seconds}};
            put_text(entry, "path", o->shown);
            entry["warnings"] = nlohmann::json::array();
            for (const std::string& w : o->warnings) {
                // put_text stores under a key, so the warning goes through a scratch object and
                // only its value is appended to the array.
                nlohmann::json one;
                put_text(one, "w", w);
                entry["warnings"].push_back(one["w"]);
            }
            report["converted"].push_back(entry);
        }
        if (!list) continue;
        nlohmann::json entry;
        put_text(entry, "path", o->shown);
        put_text(entry, "message", o->message);
        report[list].push_back(entry);
        // Recordings with other options are left out here because other_options_lines() adds them
        // below, grouped by message.
        if (o->kind != Kind::other_options) problems += "  " + padded(o->kind) + o->shown + ": " + o->message + "\n";
    }
    // A campaign index that could not be written counts as one more failure, so it shows in the
    // summary, the JSON list and the exit status without a recording of its own. The spaces match
    // what padded() gives for "failed".
    if (!totals.index_error.empty()) {
        ++count[Kind::failed];
        problems += "  failed    " + totals.index_path + ": " + totals.index_error + "\n";
        nlohmann::json entry;
        put_text(entry, "path", totals.index_path);
        put_text(entry, "message", totals.index_error);
        report["failed"].push_back(entry);
    }
    const double t = since(t0_);
    std::string head = "Summary: " + std::to_string(count[Kind::converted]) + " converted";
    if (with_warnings > 0) head += " (" + std::to_string(with_warnings) + " with warnings)";
    head += ", " + std::to_string(count[Kind::skipped]) + " skipped, " + std::to_string(count[Kind::changed]) +
            " changed, " + std::to_string(count[Kind::conflict]) + " conflicts, " +
            std::to_string(count[Kind::failed]) + " failed";
    if (count[Kind::moved] > 0) head += ", " + std::to_string(count[Kind::moved]) + " moved";
    if (count[Kind::duplicate] > 0) head += ", " + std::to_string(count[Kind::duplicate]) + " duplicates";
    if (count[Kind::added] > 0) head += ", " + std::to_string(count[Kind::added]) + " miniSEED added";
    if (count[Kind::other_options] > 0)
        head += ", " + std::to_string(count[Kind::other_options]) + " with other options";
    // -1 means that there was no station table and hides the figure here and in the JSON; 0 is
    // shown, as it says that every line found a row.
    if (totals.uncalibrated >= 0) head += ", " + std::to_string(totals.uncalibrated) + " uncalibrated";
    if (totals.time_differences > 0)
        head += ", " + std::to_string(totals.time_differences) + " time differences in " +
                std::to_string(totals.time_difference_recordings) + " recordings";
    if (totals.no_time_stamps > 0) head += ", " + std::to_string(totals.no_time_stamps) + " without time stamps";
    if (totals.implausible_stamps > 0)
        head += ", " + std::to_string(totals.implausible_stamps) + " with implausible time stamps";
    std::string uncal;
    // The separator is left out while the text is empty, so the list starts without a comma.
    for (const std::string& c : totals.uncalibrated_channels) uncal += (uncal.empty() ? "" : ", ") + c;
    if (!uncal.empty()) problems += "  uncalibrated (no station table row): " + uncal + "\n";
    problems += other_options_lines(all);
    char tail[96];
    std::snprintf(tail, sizeof tail, "; %lld bytes in %.2f s\n", static_cast<long long>(totals.bytes), t);
    say(head + tail + problems);
    // The same rule as for a dry run, but taken after the index failure was counted.
    int status = count[Kind::changed] + count[Kind::conflict] + count[Kind::failed] + count[Kind::other_options] > 0 ? 1 : 0;
    if (totals.signal != 0) {
        // The shell convention for a process ended by a signal: 2 gives 130 and 15 gives 143. It
        // replaces the status from the counts.
        status = 128 + totals.signal;
        say("Stopped by signal " + std::to_string(totals.signal) + " (" + signal_name(totals.signal) +
            "): " + std::to_string(count[Kind::converted]) +
            " recordings converted are kept; unfinished conversions were removed, the rest was not started\n");
    } else if (!totals.halted.empty()) {
        // A database error makes the status at least 1, even when no recording failed. A signal
        // takes precedence over it for the notice and the status, but the error still goes into
        // the JSON below.
        status = std::max(status, 1);
        say("Stopped: the campaign database cannot be written (" + totals.halted + "): " +
            std::to_string(count[Kind::converted]) +
            " recordings converted are kept; the rest was not started and the campaign index was not written\n");
    }
    report["written_by"] = kReportWriter;
    report["skipped"] = count[Kind::skipped];
    report["miniseed_added"] = count[Kind::added];
    report["not_started"] = count[Kind::stopped];
    report["with_warnings"] = with_warnings;
    report["bytes"] = totals.bytes;
    report["seconds"] = t;
    report["stopped_by_signal"] = totals.signal;
    // Has to follow the signal and database cases above, so that the report carries the final
    // status.
    report["exit_status"] = status;
    if (!totals.halted.empty()) put_text(report, "error", totals.halted);
    report["time_differences"] = totals.time_differences;
    report["recordings_with_time_differences"] = totals.time_difference_recordings;
    report["recordings_without_time_stamps"] = totals.no_time_stamps;
    report["recordings_with_implausible_time_stamps"] = totals.implausible_stamps;
    if (totals.uncalibrated >= 0) {
        report["uncalibrated"] = totals.uncalibrated;
        report["uncalibrated_channels"] = totals.uncalibrated_channels;
    }
    if (!json_path.empty()) {
        std::string why = write_atomically(json_path, report.dump(2) + "\n");
        if (!why.empty()) {
            std::fprintf(stderr, "keldro-batch: %s\n", why.c_str());
            // A report that cannot be written turns success into 1 but does not hide a status
            // already set, such as 130 after a signal.
            if (status == 0) status = 1;
        }
    }
    return status;
}

}  // namespace campaign
