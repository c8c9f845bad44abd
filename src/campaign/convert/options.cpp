/*
 * Turns the options that shape a recording's outputs into JSON text, reads that text back, and
 * words how a new run's options differ from it. options_text and parse_options are a pair: the
 * miniSEED codes are written together or not at all, and their absence comes back as codes_known
 * false. options_shown builds the same struct from outputs already there, where the codes cannot
 * be known.
 */
#include "campaign/convert/options.h"

#include <nlohmann/json.hpp>
#include <set>

namespace campaign {

namespace {

bool writes_mseed(const std::string& format) { return format != "css"; }

// "--NAME VALUE (was OLD)" of a code, "none" standing for an empty one.
std::string code_change(const char* name, const std::string& now, const std::string& was) {
    // From "AB" to empty gives "without --network (was AB)"; from empty to "AB" gives "--network
    // AB (was none)".
    const std::string old = was.empty() ? "none" : was;
    if (now.empty()) return std::string("without ") + name + " (was " + old + ")";
    return std::string(name) + " " + now + " (was " + old + ")";
}

}  // namespace

std::string options_text(const OutputOptions& o) {
    nlohmann::json j = {{"format", o.format}, {"split_at_time_jumps", o.split_at_time_jumps}};
    if (writes_mseed(o.format) && o.codes_known) {
        j["record_length"] = o.record_length;
        j["network"] = o.network;
        j["location"] = o.location;
    }
    return j.dump();
}

// With neither output the answer is still "mseed", so a caller must know that at least one exists.
std::string format_name(bool css, bool mseed) { return !css ? "mseed" : mseed ? "both" : "css"; }

OutputOptions options_shown(bool css, bool mseed, const std::vector<WfRow>& lines) {
    OutputOptions o;
    o.format = format_name(css, mseed);
    o.codes_known = false;
    std::set<std::string> files;
    // insert reports false for a name already in the set: lines naming a, b, a set the flag at the
    // third.
    for (const WfRow& l : lines)
        if (!files.insert(l.w.dfile).second) o.split_at_time_jumps = true;
    return o;
}

bool parse_options(const std::string& text, OutputOptions& o) {
    // With exceptions turned off, malformed text parses to a discarded value, which is no object,
    // so the next test rejects it.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("format") || !j["format"].is_string()) return false;
    // Reset only once the text is accepted: a failed parse leaves `o` as it was, and a good one
    // keeps nothing of its old values.
    o = OutputOptions{};
    o.format = j["format"].get<std::string>();
    o.split_at_time_jumps = j.value("split_at_time_jumps", false);
    // The record length stands for all three codes, since options_text writes them together.
    o.codes_known = j.contains("record_length") && j["record_length"].is_number_integer();
    if (o.codes_known) {
        o.record_length = j["record_length"].get<int>();
        o.network = j.value("network", "");
        o.location = j.value("location", "");
    }
    return true;
}

std::string options_difference(const std::string& recorded, const OutputOptions& run, bool format_given,
                               bool has_jumps) {
    OutputOptions was;
    // A row without readable options has nothing to compare with, so it counts as no difference.
    if (!parse_options(recorded, was)) return "";
    std::string out;
    auto add = [&out](const std::string& d) { out += (out.empty() ? "" : ", ") + d; };
    if (has_jumps && was.split_at_time_jumps != run.split_at_time_jumps)
        add(run.split_at_time_jumps ? "--split-at-time-jumps (was off)" : "without --split-at-time-jumps (was on)");
    // From css to both adds nothing here, but from both to css gives "--format css (was both)".
    if (format_given && run.format != was.format && !(was.format == "css" && run.format == "both"))
        add("--format " + run.format + " (was " + was.format + ")");
    // The miniSEED file's codes, where both the recording's and this run's
    // outputs hold one.
    if (writes_mseed(run.format) && writes_mseed(was.format) && was.codes_known) {
        if (run.record_length != was.record_length)
            add("--record-length " + std::to_string(run.record_length) + " (was " +
                std::to_string(was.record_length) + ")");
        if (run.network != was.network) add(code_change("--network", run.network, was.network));
        if (run.location != was.location) add(code_change("--location", run.location, was.location));
    }
    return out;
}

}  // namespace campaign
