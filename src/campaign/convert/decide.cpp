/*
 * Sorts one recording into a verdict by a chain of tests in which the first match wins, so their
 * order is part of the rules. It touches neither files nor database: the caller gathers the Facts
 * and acts on the Decision. On identify the caller reads the checksum into xxh3 and calls again;
 * with xxh3 filled, neither identify test can match a second time. Rows that are done or changed
 * are compared with the file, while the rest go on to the search for a twin.
 */
#include "campaign/convert/decide.h"

namespace campaign {

const char* verdict_name(Verdict v) {
    switch (v) {
    case Verdict::skip: return "skip";
    case Verdict::refresh: return "refresh";
    case Verdict::identify: return "identify";
    case Verdict::convert: return "convert";
    case Verdict::add_formats: return "add_formats";
    case Verdict::changed: return "changed";
    case Verdict::other_options: return "other_options";
    case Verdict::failed: return "failed";
    case Verdict::moved: return "moved";
    case Verdict::duplicate: return "duplicate";
    }
    return "?";
}

Decision decide(const Facts& f, const Rules& o) {
    if (!f.readable) return {Verdict::failed, f.why};
    const RecRow* r = f.row;
    if (r && (r->status == RecStatus::done || r->status == RecStatus::changed)) {
        const auto changed = [&](const std::string& what) -> Decision {
            if (o.replace) return {Verdict::convert, ""};
            return {Verdict::changed, "changed since it was converted (" + what + "); --replace converts it again"};
        };
        // The size comes first because a different one proves a change without reading the
        // content.
        if (f.st.size != r->size)
            return changed("size " + std::to_string(r->size) + " -> " + std::to_string(f.st.size));
        if (!f.missing_output.empty()) {
            if (o.replace) return {Verdict::convert, ""};
            return {Verdict::changed, "its output " + f.missing_output + " is missing; --replace converts it again"};
        }
        const bool same = f.st.mtime_ns == r->mtime_ns;
        // A new time stamp alone is not a change of content, and a change
        // that a checksum found stays until it is converted: both are read.
        if (f.xxh3.empty() && (!same || o.verify || r->status == RecStatus::changed))
            return {Verdict::identify, ""};
        // An empty checksum here means that size and time match, the row is done and no verify was
        // asked, so the content counts as unchanged.
        if (!f.xxh3.empty() && f.xxh3 != r->xxh3) return changed("checksum " + r->xxh3 + " -> " + f.xxh3);
        if (!f.other_options.empty())
            return {o.replace ? Verdict::convert : Verdict::other_options, "converted with other options: " + f.other_options};
        // Tested before the formats: without replace, a recording of another sample type is
        // skipped even when it also lacks a format.
        if (!f.type_held) return {o.replace ? Verdict::convert : Verdict::skip, ""};
        if (!f.formats_held) return {Verdict::add_formats, ""};
        // A done row with a message lacks an output an earlier run asked
        // for; this run asks for none it lacks.
        if (!same || r->status == RecStatus::changed || !r->message.empty()) return {Verdict::refresh, ""};
        return {Verdict::skip, ""};
    }
    // A failure is remembered only for the same size and time; a file altered since then is tried
    // again.
    const bool same = r && f.st.size == r->size && f.st.mtime_ns == r->mtime_ns;
    if (r && r->status == RecStatus::failed && same && !o.retry_failed) return {Verdict::failed, r->message};
    if (f.xxh3.empty() && f.may_have_twin) return {Verdict::identify, ""};
    // The twin's row is handed over only with takes_over; otherwise the twin keeps it and this
    // path is a duplicate.
    if (f.twin && f.takes_over)
        return {Verdict::moved, f.twin_present ? "the original of " + f.twin->source + ", which is now its copy"
                                               : "moved from " + f.twin->source};
    if (f.twin) return {Verdict::duplicate, "a copy of " + f.twin->source};
    if (f.earlier_twin) return {Verdict::duplicate, ""};  // the caller names the earlier one
    return {Verdict::convert, ""};
}

}  // namespace campaign
