/*
 * Answers which time spans of data the archive holds, for single spans or, with `extent`, for each
 * channel as a whole. Parameters are checked first; then the archive's sorted lines are cut to the
 * selections and joined into spans, which an extent folds further into one row per channel and
 * rate. The rows are sorted, cut to the limit and written as JSON, request lines, GeoCSV or text.
 * Joining relies on the order ArchiveSource gives the lines, and the writers rely on at least one
 * row, since an empty result throws before them.
 */
#include "campaign/serve/availability.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <sstream>
#include <tuple>

#include "timefmt/timefmt.h"

namespace campaign::serve {

// The two sets differ only in mergegaps and show, which the extent query does not have. Both are
// built once and live as long as the program, so references to them stay valid.
const ParamNames& availability_params(bool extent) {
    static const ParamNames query{{"starttime", "start"}, {"endtime", "end"},   {"network", "net"},
                                  {"station", "sta"},     {"location", "loc"},  {"channel", "cha"},
                                  {"quality", ""},        {"merge", ""},        {"orderby", ""},
                                  {"limit", ""},          {"includerestricted", ""}, {"format", ""},
                                  {"nodata", ""},         {"mergegaps", ""},    {"show", ""}};
    static const ParamNames ext{{"starttime", "start"}, {"endtime", "end"},  {"network", "net"},
                                {"station", "sta"},     {"location", "loc"}, {"channel", "cha"},
                                {"quality", ""},        {"merge", ""},       {"orderby", ""},
                                {"limit", ""},          {"includerestricted", ""}, {"format", ""},
                                {"nodata", ""}};
    return extent ? ext : query;
}

namespace {

// One row of an answer: a channel (with its rate and quality unless merged)
// and either a span of continuous data or, for an extent, all its spans.
struct Row {
    mseed::Codes codes;
    double rate = 0;
    int64_t start = 0, end = 0;
    int64_t updated = 0;  // microseconds since 1970
    int64_t spans = 1;
};

// The closing "Z" is taken off before parsing. A time that cannot be read counts as 0, so it sorts
// as the oldest and loses against any later time when spans are joined.
int64_t updated_us(const ServedLine& l) {
    double t = 0;
    return parse_iso_time(l.converted_at.ends_with("Z") ? l.converted_at.substr(0, l.converted_at.size() - 1)
                                                        : l.converted_at,
                          t)
               ? static_cast<int64_t>(t * 1e6)
               : 0;
}

std::string loc_text(const std::string& loc) { return loc.empty() ? "--" : loc; }

// A stream writes a whole number without a point, so ".0" is added to keep the column a decimal:
// 100 becomes "100.0", 0.01 stays. An exponent form such as "1e+06" is left alone, as ".0" after
// it would spoil the number.
std::string rate_text(double r) {
    std::ostringstream s;
    s << r;
    std::string t = s.str();
    if (t.find('.') == std::string::npos && t.find('e') == std::string::npos) t += ".0";
    return t;
}

}  // namespace

Answer answer_availability(const Archive& a, const std::map<std::string, std::string>& p,
                           const std::vector<Selection>& posted, bool extent, bool authorized) {
    const int nodata = nodata_status(p);
    auto get = [&](const char* name) -> const std::string* {
        auto it = p.find(name);
        return it == p.end() ? nullptr : &it->second;
    };
    if (get("quality")) choice_param("quality", *get("quality"), {"d", "r", "q", "m", "b", "*"});
    if (get("includerestricted")) bool_param("includerestricted", *get("includerestricted"));
    bool merge_rate = false, merge_quality = false, merge_overlap = false;
    if (const std::string* m = get("merge")) {
        std::istringstream in(*m);
        for (std::string part; std::getline(in, part, ',');) {
            // Each name sets its own flag through the conditional below: "samplerate,overlap" sets
            // merge_rate and merge_overlap. For an extent "overlap" is not among the choices, as
            // its spans are folded together anyway.
            const std::string v = choice_param("merge", part, extent ? std::vector<std::string>{"samplerate", "quality"}
                                                                     : std::vector<std::string>{"samplerate", "quality",
                                                                                                "overlap"});
            (v == "samplerate" ? merge_rate : v == "quality" ? merge_quality : merge_overlap) = true;
        }
    }
    // The first entry is the default and also the order in which the JSON writer may group spans.
    // The timespancount orders are for extents alone, since the count stays 1 in rows of single
    // spans.
    const std::vector<std::string> orders =
        extent ? std::vector<std::string>{"nslc_time_quality_samplerate", "latestupdate", "latestupdate_desc",
                                          "timespancount", "timespancount_desc"}
               : std::vector<std::string>{"nslc_time_quality_samplerate", "latestupdate", "latestupdate_desc"};
    const std::string order = get("orderby") ? choice_param("orderby", *get("orderby"), orders) : orders[0];
    const int64_t limit = get("limit") ? integer_param("limit", *get("limit"), 1, INT64_MAX) : INT64_MAX;
    const std::string format =
        get("format") ? choice_param("format", *get("format"), {"text", "geocsv", "json", "request"}) : "text";
    const double mergegaps = get("mergegaps") ? number_param("mergegaps", *get("mergegaps"), 0, 1e12) : 0;
    const bool show_updated = get("show") && choice_param("show", *get("show"), {"latestupdate"}) == "latestupdate";

    // Selections posted in a request body take the place of those in the parameters; the two are
    // not combined.
    std::vector<Selection> selections = posted;
    if (selections.empty()) selections.push_back(selection_of(p));

    // The spans of each channel, from its lines (in time order) cut to the
    // selections, joined where one starts within half a sample (or
    // mergegaps) of where the one before ends.
    std::vector<Row> spans;
    for (const ServedLine& l : a.lines) {
        // Restricted lines are left out without a word, so a request that matches nothing else
        // ends as one without data.
        if (l.restricted && !authorized) continue;
        for (const Selection& s : selections) {
            if (!matches(s, l.codes.network, l.codes.station, l.codes.location, l.codes.channel)) continue;
            // Both ends are exclusive, so a line that merely touches the selection's edge gives
            // start == end and is dropped.
            const int64_t start = std::max(l.start_us, s.start_us), end = std::min(l.end_us, s.end_us);
            if (start >= end) continue;
            // With merged rates each row has rate 0, so the comparisons of rate here and in the
            // extent below hold for all lines of a channel.
            Row r{l.codes, merge_rate ? 0 : l.line.smprate, start, end, updated_us(l), 1};
            // Microseconds: at 100 samples a second half is 5000. After a span that ends at 10.000
            // s, a line that starts at 10.004 s joins and one at 10.006 s does not; with
            // mergegaps=1 the bound moves to 11.005 s.
            const double half = 0.5e6 / l.line.smprate;
            if (!spans.empty()) {
                Row& b = spans.back();
                const bool same = b.codes == r.codes && b.rate == r.rate;
                // The second condition concerns overlaps: unless they are merged, a line that
                // starts more than half a sample before the span's end opens a span of its own.
                const bool joins = r.start <= b.end + static_cast<int64_t>(half + mergegaps * 1e6) &&
                                   (merge_overlap || r.start >= b.end - static_cast<int64_t>(half));
                if (same && joins) {
                    // The maximum is needed because an overlapping line may end before the span it
                    // joins, which must not shrink.
                    b.end = std::max(b.end, r.end);
                    b.updated = std::max(b.updated, r.updated);
                    break;
                }
            }
            spans.push_back(r);
            break;
        }
    }
    std::vector<Row> rows;
    if (extent) {
        for (const Row& s : spans) {
            // Spans of one channel and rate fold into one row: 0 to 10 s and 20 to 30 s give 0 to
            // 30 s with a count of 2. The gap between them shows only in that count.
            auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
                return r.codes == s.codes && r.rate == s.rate;
            });
            if (it == rows.end()) {
                rows.push_back(s);
            } else {
                it->start = std::min(it->start, s.start);
                it->end = std::max(it->end, s.end);
                it->updated = std::max(it->updated, s.updated);
                ++it->spans;
            }
        }
    } else {
        rows = std::move(spans);
    }
    auto nslc = [](const Row& r) {
        return std::tie(r.codes.network, r.codes.station, r.codes.location, r.codes.channel, r.start, r.rate);
    };
    // The sort is stable, so rows with equal update times or counts keep the order they were
    // gathered in, by channel and then time.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
        if (order == "latestupdate") return x.updated < y.updated;
        if (order == "latestupdate_desc") return x.updated > y.updated;
        if (order == "timespancount") return x.spans < y.spans;
        if (order == "timespancount_desc") return x.spans > y.spans;
        return nslc(x) < nslc(y);
    });
    // Cut after sorting, so that the limit keeps the first rows of the order asked for:
    // latestupdate_desc with limit 1 gives the channel or span updated last. It counts rows, so in
    // JSON it bounds the spans, not the datasources.
    if (static_cast<int64_t>(rows.size()) > limit) rows.resize(static_cast<size_t>(limit));
    if (rows.empty()) throw HttpError(nodata, "No data match the selection");

    const std::string quality = merge_quality ? "" : "D";
    // Extents have the update time in every case, span answers only when show=latestupdate asks
    // for it.
    const bool updated_col = extent || show_updated;
    std::ostringstream out;
    if (format == "json") {
        nlohmann::json doc;
        const std::time_t now = std::time(nullptr);
        doc["created"] = iso_us(static_cast<int64_t>(now) * 1000000);
        doc["version"] = 1.0;
        doc["datasources"] = nlohmann::json::array();
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            nlohmann::json d{{"network", r.codes.network}, {"station", r.codes.station},
                             {"location", r.codes.location}, {"channel", r.codes.channel}};
            if (!merge_quality) d["quality"] = quality;
            if (!merge_rate) d["samplerate"] = r.rate;
            if (updated_col) d["updated"] = iso_us(r.updated);
            if (extent) {
                d["earliest"] = iso_us(r.start);
                d["latest"] = iso_us(r.end);
                d["timespanCount"] = r.spans;
                d["restriction"] = "OPEN";
                doc["datasources"].push_back(d);
                continue;
            }
            // A channel's spans in one datasource, when they come together.
            nlohmann::json& list = doc["datasources"];
            // Only the default order puts a channel's spans next to each other, so only then is
            // the last datasource tried. Rows sort by start before rate, so a channel whose rates
            // alternate in time gets a new datasource at each change.
            if (!list.empty() && order == orders[0]) {
                nlohmann::json& last = list.back();
                if (last["network"] == d["network"] && last["station"] == d["station"] &&
                    last["location"] == d["location"] && last["channel"] == d["channel"] &&
                    (merge_rate || last["samplerate"] == d["samplerate"])) {
                    last["timespans"].push_back({iso_us(r.start), iso_us(r.end)});
                    // Both are JSON strings and compare character by character, which is time
                    // order for ISO times of the same form.
                    if (updated_col && last["updated"] < d["updated"]) last["updated"] = d["updated"];
                    continue;
                }
            }
            // The arrays are spelled out because nlohmann::json would read a braced list holding
            // one pair of strings as an object with a key and a value.
            d["timespans"] = nlohmann::json::array({nlohmann::json::array({iso_us(r.start), iso_us(r.end)})});
            list.push_back(d);
        }
        return {"application/json", doc.dump(2) + "\n"};
    }
    // Lines of network, station, location, channel, start and end, the form a selection has in the
    // body of an FDSN POST request; rate, quality and update time have no place in it.
    if (format == "request") {
        for (const Row& r : rows)
            out << r.codes.network << " " << r.codes.station << " " << loc_text(r.codes.location) << " "
                << r.codes.channel << " " << iso_us(r.start) << " " << iso_us(r.end) << "\n";
        return {"text/plain", out.str()};
    }
    const bool csv = format == "geocsv";
    const char sep = csv ? '|' : ' ';
    // The names are gathered once for the header lines; the row loop at the end must write its
    // values under the same conditions and in the same order, or they slip into wrong columns.
    std::vector<std::string> cols{"Network", "Station", "Location", "Channel"};
    if (!merge_quality) cols.push_back("Quality");
    if (!merge_rate) cols.push_back("SampleRate");
    cols.push_back("Earliest");
    cols.push_back("Latest");
    if (updated_col) cols.push_back("Updated");
    if (extent) {
        cols.push_back("TimeSpans");
        cols.push_back("Restriction");
    }
    if (csv) {
        out << "#dataset: GeoCSV 2.0\n#delimiter: |\n#field_unit:";
        // Unit and type are looked up by column name, so these two lines have as many fields as
        // the header whichever columns are left out.
        for (size_t i = 0; i < cols.size(); ++i)
            out << (i ? "|" : " ")
                << (cols[i] == "SampleRate" ? "hertz"
                    : cols[i] == "Earliest" || cols[i] == "Latest" || cols[i] == "Updated" ? "ISO_8601"
                                                                                          : "unitless");
        out << "\n#field_type:";
        for (size_t i = 0; i < cols.size(); ++i)
            out << (i ? "|" : " ")
                << (cols[i] == "SampleRate" ? "float"
                    : cols[i] == "TimeSpans" ? "integer"
                    : cols[i] == "Earliest" || cols[i] == "Latest" || cols[i] == "Updated" ? "datetime"
                                                                                          : "string");
        out << "\n";
    } else {
        out << "#";
    }
    for (size_t i = 0; i < cols.size(); ++i) out << (i ? std::string(1, sep) : "") << cols[i];
    out << "\n";
    for (const Row& r : rows) {
        // An empty location can stay empty between '|' signs, but in blank-separated text it would
        // vanish and shift the columns after it, so it is written "--" there.
        out << r.codes.network << sep << r.codes.station << sep << (csv ? r.codes.location : loc_text(r.codes.location))
            << sep << r.codes.channel;
        if (!merge_quality) out << sep << quality;
        if (!merge_rate) out << sep << rate_text(r.rate);
        out << sep << iso_us(r.start) << sep << iso_us(r.end);
        if (updated_col) out << sep << iso_us(r.updated);
        if (extent) out << sep << r.spans << sep << "OPEN";
        out << "\n";
    }
    return {csv ? "text/csv" : "text/plain", out.str()};
}

}  // namespace campaign::serve
