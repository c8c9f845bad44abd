/*
 * Turns channel and time selections into ranges of sample indices over the archive's lines, and
 * those ranges into miniSEED records for a sink. plan_dataselect comes first and settles which
 * samples are sent, or throws the status that answers instead. The plan then goes to
 * prepare_dataselect, whose result write_prepared sends; when that gives nullptr, write_dataselect
 * sends the same plan piece by piece. The pieces point into the archive's lines, so the archive
 * must outlive the plan and keep its lines in place.
 */
#include "campaign/serve/dataselect.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "mseed/export.h"

namespace campaign::serve {

// Built once at the first call and kept for the life of the program, so the reference stays good.
// plan_dataselect looks options up by the long names here; both places must spell them alike.
const ParamNames& dataselect_params() {
    static const ParamNames names{{"starttime", "start"}, {"endtime", "end"},  {"network", "net"},
                                  {"station", "sta"},     {"location", "loc"}, {"channel", "cha"},
                                  {"quality", ""},        {"minimumlength", ""}, {"longestonly", ""},
                                  {"nodata", ""},         {"format", ""}};
    return names;
}

// Pieces come out in the order of a.lines, so the plan's order by codes and time rests on the
// archive being ordered that way.
DataselectPlan plan_dataselect(const Archive& a, const std::vector<Selection>& selections,
                               const std::map<std::string, std::string>& p, bool authorized, int64_t max_samples) {
    const int nodata = nodata_status(p);
    // The archive holds quality D data; every quality code is answered with it.
    if (auto q = p.find("quality"); q != p.end()) choice_param("quality", q->second, {"d", "r", "q", "m", "b"});
    // Called only for its throw: the one format allowed changes nothing below.
    if (auto f = p.find("format"); f != p.end()) choice_param("format", f->second, {"miniseed"});
    double min_length = 0;
    if (auto m = p.find("minimumlength"); m != p.end()) min_length = number_param("minimumlength", m->second, 0, 1e12);
    bool longest = false;
    if (auto l = p.find("longestonly"); l != p.end()) longest = bool_param("longestonly", l->second);

    DataselectPlan plan;
    for (const ServedLine& l : a.lines) {
        if (l.restricted && !authorized) continue;
        const double rate = l.line.smprate;
        // The parts of the line the selections take, joined where they meet.
        std::vector<std::pair<int64_t, int64_t>> parts;
        for (const Selection& s : selections) {
            if (!matches(s, l.codes.network, l.codes.station, l.codes.location, l.codes.channel)) continue;
            if (s.end_us <= l.start_us || s.start_us >= l.end_us) continue;
            // Ranges are half-open sample indices. Both bounds come from the same function, so two
            // windows that meet at an instant get the same index there and neither repeat nor lose
            // a sample.
            const int64_t first = s.start_us <= l.start_us ? 0 : mseed::first_sample_at(l.start_us, rate, s.start_us);
            const int64_t last =
                s.end_us >= l.end_us ? l.line.nsamp : mseed::first_sample_at(l.start_us, rate, s.end_us);
            // A window that falls between two samples gives last == first and adds nothing.
            if (last > first) parts.emplace_back(first, std::min(last, l.line.nsamp));
        }
        // Sorted by first sample, one pass can merge them: [0,100) and [100,250) become [0,250),
        // while [300,400) stays apart. The max below matters when a part lies inside the one
        // before it: [0,500) then [100,200) must still end at 500. A sample picked by two
        // selections is thus sent once.
        std::sort(parts.begin(), parts.end());
        std::vector<std::pair<int64_t, int64_t>> joined;
        for (const auto& part : parts) {
            if (!joined.empty() && part.first <= joined.back().second)
                joined.back().second = std::max(joined.back().second, part.second);
            else
                joined.push_back(part);
        }
        for (const auto& [first, last] : joined) {
            // Measured after joining, in seconds: 500 samples at a rate of 100 last 5 s.
            if (static_cast<double>(last - first) / rate < min_length) continue;
            plan.pieces.push_back(Piece{&l, first, last - first});
        }
    }
    if (longest) {
        // The longest piece of each channel (the first of equals).
        std::vector<Piece> kept;
        for (const Piece& piece : plan.pieces) {
            const mseed::Codes& c = piece.line->codes;
            auto same = [&](const Piece& k) { return k.line->codes == c; };
            auto it = std::find_if(kept.begin(), kept.end(), same);
            // Compared in seconds because lines of one channel may differ in rate: 600 samples at
            // 40 (15 s) beat 1000 at 100 (10 s).
            const double secs = static_cast<double>(piece.count) / piece.line->line.smprate;
            if (it == kept.end())
                kept.push_back(piece);
            else if (secs > static_cast<double>(it->count) / it->line->line.smprate)
                *it = piece;
        }
        plan.pieces = std::move(kept);
    }
    for (const Piece& piece : plan.pieces) plan.samples += piece.count;
    // Checked after the length filters, so a minimumlength that drops every piece also ends here.
    if (plan.pieces.empty()) throw HttpError(nodata, "No data match the selection");
    if (plan.samples > max_samples)
        throw HttpError(413, "The request selects " + std::to_string(plan.samples) +
                                 " samples, more than this server's limit of " + std::to_string(max_samples) +
                                 " samples per request; ask for fewer channels or a shorter time");
    return plan;
}

void write_dataselect(const DataselectPlan& plan, int record_length,
                      const std::function<void(const char*, int)>& sink) {
    for (const Piece& piece : plan.pieces) {
        const ServedLine& l = *piece.line;
        // A false return sends the piece down the packing path below.
        if (l.stored && write_stored(*l.stored, l.ordinal, l.codes, piece.first, piece.count, record_length, sink))
            continue;
        css::Wfdisc wf;
        wf.path = piece.line->line.path;
        // The table holds this one line, so traces[0] below is its trace.
        wf.lines.push_back(piece.line->line);
        mseed::ExportOptions opt;
        opt.record_length = record_length;
        const mseed::Codes codes = piece.line->codes;
        opt.codes = [codes](const css::WfdiscLine&, mseed::Codes& c) {
            c = codes;
            return std::string();
        };
        std::vector<std::string> warnings;
        std::vector<mseed::TraceSource> traces = mseed::wfdisc_traces(wf, opt, warnings);
        for (const std::string& w : warnings) std::fprintf(stderr, "keldro-batch: warning: %s\n", w.c_str());
        // A sample file shorter than its line: the samples there are.
        const int64_t count = std::min(piece.count, traces[0].nsamp - piece.first);
        // With first 5000 and count 2000, a trace of 6000 samples sends 1000; one of 4000 gives
        // -1000 and sends nothing.
        if (count > 0) mseed::pack_range(traces[0], piece.first, count, record_length, sink);
        if (traces[0].release) traces[0].release();
    }
}

std::shared_ptr<const StoredAnswer> prepare_dataselect(const DataselectPlan& plan, int record_length) {
    // What an answer may hold while it is sent.
    constexpr size_t kMaxPackedBytes = 4u << 20;
    constexpr size_t kMaxFiles = 32;
    // Known before anything is decoded: every piece has stored records, in
    // few enough files.
    std::set<const StoredFile*> files;
    // The set counts distinct files, so many pieces from one file cost a single place in the
    // limit.
    for (const Piece& piece : plan.pieces) {
        if (!piece.line->stored) return nullptr;
        files.insert(piece.line->stored.get());
    }
    if (files.size() > kMaxFiles) return nullptr;
    auto answer = std::make_shared<StoredAnswer>();
    std::map<std::string, std::shared_ptr<const OpenFile>> open;
    size_t packed = 0;
    for (const Piece& piece : plan.pieces) {
        const ServedLine& l = *piece.line;
        StoredPiece p;
        if (!prepare_stored(*l.stored, l.ordinal, l.codes, piece.first, piece.count, record_length, open, p))
            return nullptr;
        // Only head and tail count towards the memory limit, while p.bytes() adds the whole piece
        // to the answer's length.
        packed += p.head.size() + p.tail.size();
        if (packed > kMaxPackedBytes) return nullptr;
        answer->bytes += p.bytes();
        answer->pieces.push_back(std::move(p));
    }
    return answer;
}

// Sends in the order of the plan the answer was prepared from.
void write_prepared(const StoredAnswer& answer, const std::function<void(const char*, int)>& sink) {
    for (const StoredPiece& p : answer.pieces) send_stored(p, sink);
}

}  // namespace campaign::serve
