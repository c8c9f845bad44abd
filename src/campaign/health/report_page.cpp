/*
 * Writes the campaign's report as one HTML page that needs no other file: the style and the
 * coverage picture are inside it, and its links point only to ids on the same page. run_page opens
 * a read session, gathers the figures, clocks, sites and recordings, and joins the strings that
 * the section functions return. look_lists picks out what is marked and attention_section links it
 * to the tables further down, so both sides must build their ids in the same way, through anchor
 * or the same literal. Text from the database goes through html_text, in the tables by way of
 * cell.
 */
#include "campaign/health/report_page.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "campaign/health/clock.h"
#include "campaign/health/positions.h"
#include "campaign/outputs/stations.h"
#include "campaign/health/validate.h"
#include "campaign/health/timing.h"
#include "campaign/session/command.h"
#include "campaign/session/session.h"
#include "campaign/health/coverage.h"
#include "campaign/session/db.h"
#include "campaign/outputs/index.h"
#include "campaign/health/quality.h"
#include "campaign/session/tree.h"
#include "campaign/session/report_path.h"
#include "timefmt/timefmt.h"

namespace campaign {

namespace {

// Tables of the time-stamp and position checks, and the heading each gets.
const std::pair<const char*, const char*> kCheckTables[] = {
    {"block_stamps", "Time-stamp differences (runs of blocks whose stamps differ from their implied times)"},
};
// Their columns of epoch seconds, shown as UTC times.
const std::set<std::string> kTimeColumns = {"stamp", "implied"};
// Rows of such a table shown at most.
constexpr int64_t kCheckRows = 2000;

// The class names here are tied to the markup of the functions below. On a screen up to 40em wide,
// a stack table loses its heading row and each cell shows its data-label instead, so a stack cell
// without a label would appear unnamed. In print, folded details are laid open, and marked cells
// get an outline because browsers commonly leave backgrounds out.
const char kStyle[] = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:0 1em 2em;max-width:75em;color:#111;line-height:1.4}
h1{font-size:1.5em;margin-bottom:0}h2{border-bottom:1px solid #bbb;margin-top:1.6em}
.root{font-family:monospace;word-break:break-all;margin-top:.2em}
.scroll{overflow-x:auto}
table{border-collapse:collapse;margin:.5em 0;font-size:.9em}
th,td{border:1px solid #ccc;padding:.2em .5em;text-align:right;white-space:nowrap}
th{background:#eee}td.text,th.text{text-align:left}
td.path{text-align:left;white-space:normal;word-break:break-all;font-family:monospace}
td.bad{background:#fcd5d5;color:#900;font-weight:bold}
img{max-width:100%;height:auto;border:1px solid #ddd;box-sizing:border-box}
.absent{font-style:italic;color:#555}
.warning{color:#900}
.summary th,.summary td{white-space:normal}
#attention li{margin:.15em 0;overflow-wrap:anywhere}#attention h3{margin-bottom:.2em}
summary{cursor:pointer}summary h3{display:inline}
@media (max-width:40em){body{padding:0 .4em}table{font-size:.8em}th,td{padding:.15em .3em}
.stack,.stack tbody,.stack tr,.stack td{display:block;width:auto}.stack thead{display:none}
.stack tr{border:1px solid #bbb;margin:.3em 0}.stack td{border:0;border-bottom:1px solid #eee;text-align:right;
white-space:normal;overflow-wrap:anywhere}.stack td::before{content:attr(data-label);float:left;font-weight:bold;
margin-right:1em}.stack td.path{font-family:inherit}}
@media print{body{max-width:none}.scroll{overflow:visible}h2,h3{break-after:avoid}
tr,img{break-inside:avoid}td.bad{outline:2px solid #000}details::details-content{content-visibility:visible;display:block}}
)";

// Encodes bytes for a data URL, three at a time into four digits of six bits each. The reserve is
// exact: the output has four characters for each group of three, with the last group rounded up.
std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes fill n + 1 digits and the rest are '='. The single byte 'A' (0x41) gives v =
        // 0x410000, whose top two groups of six bits are both 16, hence "QQ==".
        for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// A table cell; `label` names its column where narrow screens show a row as
// a list of labelled values.
std::string cell(const std::string& text, const char* cls = nullptr, const std::string& label = "") {
    // The text and the label are escaped here, so callers pass them raw; cls goes in as it is and
    // has to be a literal of ours. An empty label leaves data-label out, as in the summary table.
    return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") +
           (label.empty() ? "" : " data-label=\"" + html_text(label) + "\"") + ">" + html_text(text) + "</td>";
}

// A fragment identifier made of `parts` joined by '.': letters, digits and
// '-' kept, every other byte as _XX, so that any station or channel name
// gives a valid id.
std::string anchor(const std::vector<std::string>& parts) {
    static const char hex[] = "0123456789ABCDEF";
    std::string id;
    // '_' and '.' inside a part are escaped as well, which keeps the joining '.' and the _XX codes
    // unambiguous: {"A_1", "HH.Z"} gives "A_5F1.HH_2EZ". Two different lists of non-empty parts
    // therefore cannot get the same id.
    for (const std::string& part : parts) {
        if (!id.empty()) id += '.';
        for (unsigned char c : part) {
            if (std::isalnum(c) || c == '-') id += static_cast<char>(c);
            else id += std::string("_") + hex[c >> 4] + hex[c & 15];
        }
    }
    return id;
}

// A table of `heads` and `rows`, each cell labelled with its column; the
// first `text_columns` columns are names, the rest paths or other text.
std::string labelled_table(const std::string& attrs, const std::vector<std::string>& heads,
                           const std::vector<std::vector<std::string>>& rows, size_t text_columns) {
    // attrs is put in unescaped and starts with its own space. heads[i] labels cell i, so no row
    // may have more cells than there are heads.
    std::string out = "<div class=\"scroll\"><table class=\"stack\"" + attrs + ">\n<thead><tr>";
    for (const std::string& h : heads) out += "<th class=\"text\">" + html_text(h) + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    for (const auto& r : rows) {
        out += "<tr>";
        for (size_t i = 0; i < r.size(); ++i) out += cell(r[i], i < text_columns ? "text" : "path", heads[i]);
        out += "</tr>\n";
    }
    return out + "</tbody></table></div>\n";
}

// Tables of more rows than this start folded on the page.
constexpr size_t kOpenRows = 50;

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// The coverage picture as an <img> with PNG data, drawn into a temporary
// folder; "" with `why` when it cannot be drawn.
std::string coverage_image(Db& db, std::string& why) {
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X in place, so the path must be a
    // string of our own that it can write to, and from then on dir is the folder's real name.
    std::string dir = std::string(std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                      "/keldro-report.XXXXXX";
    if (!::mkdtemp(dir.data())) {
        why = "Cannot make a temporary folder in " + dir.substr(0, dir.rfind('/'));
        return "";
    }
    const std::string png = dir + "/coverage.png";
    std::string img;
    try {
        CoverageOptions opt;
        const CoverageDrawn d = draw_coverage(db, opt, png);
        if (!d.none.empty()) {
            why = d.none;
        } else {
            FILE* f = std::fopen(png.c_str(), "rb");
            std::string bytes;
            if (f) {
                char buf[1 << 16];
                while (size_t n = std::fread(buf, 1, sizeof buf, f)) bytes.append(buf, n);
                std::fclose(f);
            }
            if (bytes.empty())
                why = "Cannot read the picture " + png;
            else
                img = "<img id=\"coverage-picture\" alt=\"Coverage of " + std::to_string(d.stations) + " stations, " +
                      std::to_string(d.channels) + " channels from " + iso_text(d.t0) + " to " + iso_text(d.t1) +
                      "\" width=\"" + std::to_string(opt.width) + "\" src=\"data:image/png;base64," + base64(bytes) +
                      "\">\n";
        }
    } catch (const std::exception& e) {
        // The exception stops here, so that the page can still be written without its picture.
        why = e.what();
    }
    // Reached with or without a picture and after an exception, so nothing above may return once
    // the folder exists.
    remove_tree(dir);
    return img;
}

// The id of a channel-day's row in the quality tables.
std::string day_anchor(const DayQuality& d) { return "q." + anchor({d.sta, d.chan, day_text(d.day)}); }

// What is marked on a channel-day, in words.
std::string marks_text(const DayQuality& d) {
    // Uses the same marks as the tables, so a day listed for attention has at least one phrase
    // here. A day covered to 97.5 percent with two gaps gives "97.50 % covered, 2 gaps".
    const QualityMarks m = marks_of(d);
    std::vector<std::string> what;
    if (m.availability) what.push_back(fixed(d.availability, 2) + " % covered");
    if (m.clipped) what.push_back(std::to_string(d.clipped) + " clipped");
    if (m.flat) what.push_back("flat for " + std::to_string(d.flat) + " samples");
    if (m.gaps) what.push_back(std::to_string(d.gaps) + (d.gaps == 1 ? " gap" : " gaps"));
    if (m.overlaps) what.push_back(std::to_string(d.overlaps) + (d.overlaps == 1 ? " overlap" : " overlaps"));
    std::string out;
    for (const std::string& w : what) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// Each station's daily figures, folded unless a day of it is marked.
std::string quality_section(const DailyQuality& q) {
    // Relies on q.days being sorted by station: each run of rows of one station becomes one
    // details block, and a station whose rows were split would get two blocks with the same id.
    std::string out = "<section id=\"quality\">\n<h2>Quality per station, channel and UTC day</h2>\n";
    if (q.days.empty()) return out + "<p class=\"absent\">No wfdisc lines with samples.</p>\n</section>\n";
    out += "<p>Signed counts. Marked: a day not covered whole, clipped samples (recorded at 0 or 65535), one value "
           "repeated for a second or more (flat, the longest run in samples), gaps and overlaps.</p>\n";
    // The cells below refer to these by index, so a new column means changing both in step.
    static const char* const heads[] = {"Channel", "Day",     "Samples", "Availability %", "Min",  "Max",
                                        "Mean",    "RMS",     "Clipped", "Flat",           "Gaps", "Overlaps"};
    for (size_t a = 0; a < q.days.size();) {
        // Refers to the element, not the index, so it stays on this station's first row while a
        // moves on below.
        const std::string& sta = q.days[a].sta;
        size_t b = a, marked = 0;
        for (; b < q.days.size() && q.days[b].sta == sta; ++b) marked += marks_of(q.days[b]).any();
        out += "<details class=\"station\" id=\"quality." + anchor({sta}) + "\"" + (marked ? " open" : "") +
               "><summary><h3>" + html_text(sta) + "</h3> " + std::to_string(b - a) + " channel-days, " +
               std::to_string(marked) + " marked</summary>\n<div class=\"scroll\"><table class=\"quality stack\" "
               "data-sta=\"" + html_text(sta) + "\">\n<thead><tr>";
        for (size_t i = 0; i < std::size(heads); ++i)
            out += std::string("<th") + (i < 2 ? " class=\"text\"" : "") + ">" + heads[i] + "</th>";
        out += "</tr></thead>\n<tbody>\n";
        for (; a < b; ++a) {
            const DayQuality& d = q.days[a];
            const QualityMarks m = marks_of(d);
            // Without samples the zeros in min, max, mean and rms are only initial values, so the
            // cells are left blank instead of showing them.
            const bool some = d.samples > 0;
            out += "<tr id=\"" + day_anchor(d) + "\"" + (m.any() ? " class=\"marked\"" : "") + ">" +
                   cell(d.chan, "text", heads[0]) + cell(day_text(d.day), "text", heads[1]) +
                   cell(std::to_string(d.samples), nullptr, heads[2]) +
                   cell(fixed(d.availability, 2), m.availability ? "bad" : nullptr, heads[3]) +
                   cell(some ? std::to_string(d.min) : "", nullptr, heads[4]) +
                   cell(some ? std::to_string(d.max) : "", nullptr, heads[5]) +
                   cell(some ? fixed(d.mean, 3) : "", nullptr, heads[6]) +
                   cell(some ? fixed(d.rms, 3) : "", nullptr, heads[7]) +
                   cell(std::to_string(d.clipped), m.clipped ? "bad" : nullptr, heads[8]) +
                   cell(std::to_string(d.flat), m.flat ? "bad" : nullptr, heads[9]) +
                   cell(std::to_string(d.gaps), m.gaps ? "bad" : nullptr, heads[10]) +
                   cell(std::to_string(d.overlaps), m.overlaps ? "bad" : nullptr, heads[11]) + "</tr>\n";
        }
        out += "</tbody></table></div>\n</details>\n";
    }
    return out + "</section>\n";
}

// Each station's clock model, and the SDS trees whose times were corrected
// by it with the largest correction applied per station.
std::string clock_section(const std::vector<StationClock>& clocks, Db& db) {
    std::string out = "<section id=\"clock\">\n<h2>Clocks</h2>\n";
    if (clocks.empty()) return out + "<p class=\"absent\">No recordings with block headers.</p>\n</section>\n";
    static const char* const heads[] = {"Station",          "Recordings", "Pieces", "Drift ppm", "Spread ppm",
                                        "Largest offset s", "Residual s", "Jumps",  "Note"};
    out += "<div class=\"scroll\"><table class=\"clock stack\">\n<thead><tr>";
    for (size_t i = 0; i < std::size(heads); ++i)
        out += std::string("<th") + (i == 0 || i == 8 ? " class=\"text\"" : "") + ">" + heads[i] + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    for (const StationClock& c : clocks) {
        const StationDrift d = station_drift(c);
        // Without pieces there is no model, so the figures stay blank and the note, marked as bad,
        // says why. The jumps are shown in either case.
        const bool model = !c.pieces.empty();
        out += "<tr id=\"clock." + anchor({c.sta}) + "\">" + cell(c.sta, "text", heads[0]) +
               cell(std::to_string(c.recordings), nullptr, heads[1]) +
               cell(std::to_string(c.pieces.size()), nullptr, heads[2]) +
               cell(model ? fixed(d.ppm, 3) : "", nullptr, heads[3]) +
               cell(model ? fixed(d.spread, 3) : "", nullptr, heads[4]) +
               cell(model ? fixed(d.largest_offset, 3) : "", nullptr, heads[5]) +
               cell(model ? fixed(d.rms, 3) : "", nullptr, heads[6]) +
               cell(std::to_string(d.jumps), d.jumps ? "bad" : nullptr, heads[7]) +
               cell(model ? std::string() : "no clock model: " + c.note, model ? "text" : "text bad", heads[8]) +
               "</tr>\n";
    }
    out += "</tbody>\n</table></div>\n";
    std::map<std::string, std::map<std::string, double>> corrected;  // tree -> station -> largest correction
    // Only exports with corrected set to 1 count. The correction column holds a JSON array of
    // objects with sta and largest; text that does not parse throws and ends the report in
    // run_page's catch.
    Stmt s(db.handle(), "SELECT sdsroot, correction FROM sds_exports WHERE corrected = 1 ORDER BY sdsroot");
    while (s.step()) {
        auto& tree = corrected[s.text(0)];
        for (const auto& a : nlohmann::json::parse(s.text(1))) {
            // A new station starts at 0, and several exports into the same tree are merged:
            // corrections of 0.2 and 0.5 s leave 0.5.
            double& m = tree[a["sta"].get<std::string>()];
            m = std::max(m, a["largest"].get<double>());
        }
    }
    for (const auto& [tree, stations] : corrected) {
        out += "<p>Times corrected in " + html_text(tree) + ":";
        for (const auto& [sta, largest] : stations)
            out += " " + html_text(sta) + " (largest correction " + fixed(largest, 3) + " s)";
        out += "</p>\n";
    }
    return out + "</section>\n";
}

// Each station's sites: runs of recordings within the default distance of
// validate of each other, with their median position (degrees to 5
// decimals, about a metre; elevation to 1 m, beyond the float32 noise of
// the headers) and its distance from the station table's.
std::string positions_table(const std::vector<StationSites>& stations) {
    size_t sites = 0, moved = 0;
    for (const StationSites& st : stations) {
        sites += st.sites.size();
        moved += !st.far.empty();
    }
    std::string out = "<h3>Recorded positions per station and site (" + std::to_string(stations.size()) +
                      " stations, " + std::to_string(sites) + " sites)</h3>\n";
    if (stations.empty()) return out + "<p>None.</p>\n";
    out += "<p>The median of the block headers of each recording; a site is a run of recordings in time within " +
           fixed(kDefaultMaxDistance, 0) + " m of its first. Marked: farther than that from the station table's "
           "position (" + std::to_string(moved) + " stations; keldro-batch validate lists the recordings and the "
           "rows that would describe them).</p>\n";
    static const char* const heads[] = {"Station", "First recording", "Last recording", "Recordings",
                                        "Lat",     "Lon",             "Elev m",         "From the table m"};
    out += "<div class=\"scroll\"><table class=\"check stack\" id=\"positions\">\n<thead><tr>";
    for (size_t i = 0; i < std::size(heads); ++i)
        out += std::string("<th") + (i < 3 ? " class=\"text\"" : "") + ">" + heads[i] + "</th>";
    out += "</tr></thead>\n<tbody>\n";
    for (const StationSites& st : stations)
        for (size_t i = 0; i < st.sites.size(); ++i) {
            const PositionRun& r = st.sites[i];
            // The distance is used only if the station table has a position for the run; without
            // one the cell is blank and the row is not marked.
            const bool far = r.tabled && r.distance > kDefaultMaxDistance;
            // An id may occur only once on a page, so just the station's first site gets it. The
            // attention list's links for a far site land there, and the reader goes down to the
            // marked row.
            out += std::string("<tr") + (i == 0 ? " id=\"pos." + anchor({st.sta}) + "\"" : "") +
                   (far ? " class=\"marked\"" : "") + ">" + cell(st.sta, "text", heads[0]) +
                   cell(iso_text(r.first_time), "text", heads[1]) + cell(iso_text(r.last_time), "text", heads[2]) +
                   cell(std::to_string(r.recordings), nullptr, heads[3]) + cell(fixed(r.lat, 5), nullptr, heads[4]) +
                   cell(fixed(r.lon, 5), nullptr, heads[5]) + cell(fixed(r.alt, 0), nullptr, heads[6]) +
                   cell(r.tabled ? fixed(r.distance, 0) : "", far ? "bad" : nullptr, heads[7]) + "</tr>\n";
        }
    return out + "</tbody></table></div>\n";
}

std::string checks_section(Db& db, const std::vector<StationSites>& sites) {
    std::string out = "<section id=\"checks\">\n<h2>Time stamps and positions</h2>\n";
    for (const auto& [name, heading] : kCheckTables) {
        // At most kCheckRows rows come back while total counts the whole table: with 2500 rows
        // stored, the heading says 2500 and a line below it says that the first 2000 are shown.
        const TableText t = table_text(db, name, kCheckRows);
        out += std::string("<h3>") + heading + " (" + std::to_string(t.total) + ")</h3>\n";
        if (t.total == 0) {
            out += "<p>None.</p>\n";
            continue;
        }
        if (t.total > static_cast<int64_t>(t.rows.size()))
            out += "<p>The first " + std::to_string(t.rows.size()) + " of " + std::to_string(t.total) + ".</p>\n";
        std::vector<std::vector<std::string>> rows;
        for (const auto& row : t.rows) {
            rows.emplace_back();
            for (size_t c = 0; c < row.size(); ++c) {
                char* end = nullptr;
                const double v = std::strtod(row[c].c_str(), &end);
                // Only a cell that strtod reads to its last character is turned into a time, so a
                // text like "12x" stays as it is. The empty cell is tested for separately, because
                // there strtod also stops at the final zero byte.
                const bool time = kTimeColumns.count(t.columns[c]) && !row[c].empty() && end && *end == '\0';
                rows.back().push_back(time ? iso_text(v) : row[c]);
            }
        }
        const bool open = rows.size() <= kOpenRows;
        // The table's id is "check-" and its name; look_lists links to check-block_stamps as a
        // literal, so renaming the table means changing both.
        out += std::string("<details") + (open ? " open" : "") + "><summary>" + std::to_string(rows.size()) +
               " rows</summary>\n" + labelled_table(std::string(" id=\"check-") + name + "\"", t.columns, rows, 0) +
               "</details>\n";
    }
    return out + positions_table(sites) + "</section>\n";
}

std::string recordings_section(const CampaignState& st, const std::string& root) {
    std::string out = "<section id=\"recordings\">\n<h2>Recordings that need attention</h2>\n";
    // The heading goes in unescaped, so it has to be a literal. An empty table leaves only "None."
    // and no id; the links to not-done, missing and ended-early are made from the same lists in
    // st, so they exist only when there are rows to point at.
    auto table = [&](const std::string& id, const std::string& heading, const std::vector<std::string>& heads,
                     const std::vector<std::vector<std::string>>& rows) {
        out += "<h3>" + heading + " (" + std::to_string(rows.size()) + ")</h3>\n";
        if (rows.empty()) {
            out += "<p>None.</p>\n";
            return;
        }
        out += labelled_table(" id=\"" + id + "\"", heads, rows, heads[0] == "Status" ? 1 : 0);
    };
    // One vector is filled and emptied for each table in turn, so every clear() below is needed to
    // keep the previous table's rows out of the next.
    std::vector<std::vector<std::string>> rows;
    for (const auto& e : st.not_done) rows.push_back({e.status, e.source, e.message});
    table("not-done", "Failed, changed or in conflict", {"Status", "Recording", "Why"}, rows);
    rows.clear();
    for (const auto& e : st.missing) rows.push_back({e.status, e.source});
    table("missing", "Missing from their SOURCE", {"Status", "Recording"}, rows);
    rows.clear();
    for (const auto& [copy, original] : st.duplicates) rows.push_back({copy, original});
    table("duplicates", "Duplicates (copies of converted recordings, not converted)", {"Recording", "A copy of"},
          rows);
    rows.clear();
    for (const CampaignState::Ended& e : st.ended_early) rows.push_back({e.source, ended_early_text(e)});
    table("ended-early", "Ended early (cut short; their lines end at the last recorded sample)",
          {"Recording", "Missing"}, rows);
    rows.clear();
    // names must hold at least one recording, since its first is read in both cases. Three
    // recordings a, b and c give "3 recordings, a first".
    for (const auto& [w, names] : st.warnings)
        rows.push_back({w, names.size() == 1 ? names[0]
                                             : std::to_string(names.size()) + " recordings, " + names[0] + " first"});
    table("warnings", "Warnings of the conversions", {"Warning", "Recordings"}, rows);
    rows.clear();
    for (const auto& [source, staging] : st.waiting) rows.push_back({source, root + "/" + staging});
    table("waiting", "Not yet moved into place (the next convert run moves them)", {"Recording", "Its files wait in"},
          rows);
    return out + "</section>\n";
}

// One short list of what needs a look, each entry linking to its row in the
// full tables below.
struct LookList {
    // The lists are made by aggregate initialisation in look_lists, so the order of these fields
    // matters there: id, heading, no entries, then more.
    std::string id, heading;
    std::vector<std::pair<std::string, std::string>> entries;  // text, fragment
    std::string more;                                           // fragment of the full table
    size_t count = 0;  // what the entries stand for, when not one each
};

// Entries shown of each list; the rest are a link to the full table.
constexpr size_t kLookEntries = 12;

// Turns the lists into links. Entry texts and headings are escaped, while ids and fragments go in
// raw, which works because they come from anchor, day_anchor or literals.
std::string attention_section(const std::vector<LookList>& lists) {
    std::string out = "<section id=\"attention\">\n<h2>Needs a look</h2>\n";
    bool any = false;
    for (const LookList& l : lists) {
        if (l.entries.empty()) continue;
        any = true;
        // A count of 0 stands for one thing per entry. With 30 marked days folded into two station
        // entries, the heading says 30 and not 2.
        out += "<h3>" + html_text(l.heading) + " (" + std::to_string(l.count ? l.count : l.entries.size()) +
               ")</h3>\n<ul id=\"" + l.id + "\">\n";
        for (size_t i = 0; i < l.entries.size() && i < kLookEntries; ++i)
            out += "<li><a href=\"#" + l.entries[i].second + "\">" + html_text(l.entries[i].first) + "</a></li>\n";
        if (l.entries.size() > kLookEntries)
            out += "<li><a href=\"#" + l.more + "\">" + std::to_string(l.entries.size() - kLookEntries) +
                   " more in the full table</a></li>\n";
        out += "</ul>\n";
    }
    if (!any)
        out += "<p>Nothing: no channel-day is marked, no time stamp differs, every position agrees with the station table, "
               "every recording is converted.</p>\n";
    return out + "</section>\n";
}

// The lists of what needs a look, in the order a reader should take them.
std::vector<LookList> look_lists(const DailyQuality& q, const std::vector<StampRow>& stamps,
                                 const std::vector<StationSites>& sites, const std::vector<StationClock>& clocks,
                                 double max_drift, const CampaignState& st) {
    // Each reference from emplace_back is filled before the next list is added, because a growing
    // vector may move its elements and leave earlier references dangling. Keep that order when
    // adding a list.
    std::vector<LookList> lists;
    LookList& marked = lists.emplace_back(LookList{"look-days", "Marked channel-days", {}, "quality"});
    std::vector<const DayQuality*> days;
    for (const DayQuality& d : q.days)
        if (marks_of(d).any()) days.push_back(&d);
    if (days.size() <= kLookEntries) {
        for (const DayQuality* d : days)
            marked.entries.emplace_back(d->sta + " " + d->chan + " " + day_text(d->day) + ": " + marks_text(*d),
                                        day_anchor(*d));
    } else {
        // Too many to list one by one: one entry per station.
        marked.count = days.size();
        for (size_t a = 0; a < days.size();) {
            size_t b = a;
            int64_t first = days[a]->day, last = first;
            // The days of a station run channel by channel, so they can step back where the
            // channel changes, and first and last need min and max: one channel on days 5 to 7 and
            // the next on 3 to 4 gives 3 to 7.
            for (; b < days.size() && days[b]->sta == days[a]->sta; ++b) {
                first = std::min(first, days[b]->day);
                last = std::max(last, days[b]->day);
            }
            marked.entries.emplace_back(days[a]->sta + ": " + std::to_string(b - a) +
                                            (b - a == 1 ? " marked channel-day, " : " marked channel-days, ") +
                                            day_text(first) + (first == last ? "" : " to " + day_text(last)),
                                        "quality." + anchor({days[a]->sta}));
            a = b;
        }
    }

    LookList& stamped =
        lists.emplace_back(LookList{"look-stamps", "Stations whose time stamps differ", {}, "check-block_stamps"});
    std::map<std::string, std::pair<int64_t, double>> differing;  // runs, largest difference
    std::map<std::string, std::map<std::string, std::set<std::string>>> notes;  // station, note, recordings
    for (const StampRow& r : stamps) {
        // A row with a note is treated as a remark on its recording, not as a run of differing
        // blocks, so it stays out of the run count. The set counts a recording once however many
        // rows repeat the note.
        if (!r.note.empty()) {
            notes[r.sta][r.note].insert(r.source);
            continue;
        }
        auto& [runs, largest] = differing[r.sta];
        ++runs;
        largest = std::max(largest, std::fabs(r.diff));
    }
    for (const auto& [sta, d] : differing)
        stamped.entries.emplace_back(sta + ": " + std::to_string(d.first) + (d.first == 1 ? " run" : " runs") +
                                         " of blocks, up to " + fixed(d.second, 3) + " s",
                                     "check-block_stamps");
    for (const auto& [sta, by_note] : notes)
        for (const auto& [note, recs] : by_note)
            stamped.entries.emplace_back(sta + ": " + note + " (" + std::to_string(recs.size()) +
                                             (recs.size() == 1 ? " recording)" : " recordings)"),
                                         "check-block_stamps");

    LookList& moved =
        lists.emplace_back(LookList{"look-positions", "Positions far from the station table", {}, "positions"});
    for (const StationSites& ss : sites)
        for (const PositionRun& r : ss.far)
            moved.entries.emplace_back(ss.sta + ": " + std::to_string(r.recordings) +
                                           (r.recordings == 1 ? " recording " : " recordings ") +
                                           fixed(r.distance, 0) + " m away, " + iso_text(r.first_time) +
                                           (r.recordings == 1 ? "" : " to " + iso_text(r.last_time)),
                                       "pos." + anchor({ss.sta}));

    LookList& clock = lists.emplace_back(LookList{"look-clocks", "Clocks", {}, "clock"});
    for (const StationClock& c : clocks) {
        const StationDrift d = station_drift(c);
        std::string what;
        // A missing model comes first, since a drift means nothing without pieces, and a drift
        // equal to the limit is still allowed. Jumps are added to either, as in "drifts 12.000
        // ppm, 2 jumps"; a station with nothing to say gets no entry.
        if (c.pieces.empty()) what = "no clock model";
        else if (std::fabs(d.ppm) > max_drift) what = "drifts " + fixed(d.ppm, 3) + " ppm";
        if (d.jumps > 0) what += (what.empty() ? "" : ", ") + std::to_string(d.jumps) + " jumps";
        if (!what.empty()) clock.entries.emplace_back(c.sta + ": " + what, "clock." + anchor({c.sta}));
    }

    LookList& ended = lists.emplace_back(LookList{"look-ended", "Recordings ended early", {}, "ended-early"});
    for (const CampaignState::Ended& e : st.ended_early)
        ended.entries.emplace_back(e.source + ": " + ended_early_text(e), "ended-early");

    // Joins two tables in one list, so the link for the rest goes to the section around them,
    // while each entry goes to its own table.
    LookList& recs = lists.emplace_back(LookList{"look-recordings", "Recordings not converted", {}, "recordings"});
    for (const auto& e : st.not_done) recs.entries.emplace_back(e.status + ": " + e.source, "not-done");
    for (const auto& e : st.missing) recs.entries.emplace_back(e.status + ": " + e.source, "missing");
    return lists;
}

}  // namespace

// Makes text fit for element content and for attributes in double quotes. The single quote is left
// alone, so the result must not go into an attribute in single quotes. Writing the string as JSON
// and parsing it back is what replaces the invalid bytes, as the replace handler acts when
// dumping.
std::string html_text(const std::string& text) {
    // Bytes that are not UTF-8 become U+FFFD, as the JSON report writes them.
    const std::string valid =
        nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            .get<std::string>();
    std::string out;
    out.reserve(valid.size());
    // Working byte by byte is enough: in valid UTF-8 the bytes of longer characters are all 0x80
    // or above and cannot equal one of the four.
    for (char c : valid) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Gathers everything before writing anything, so a refused path or an exception while gathering
// leaves an earlier report as it was. A page with parts missing is still written, but the status
// tells of it.
int run_page(const PageOptions& opt) {
    const std::string out = opt.out.empty() ? opt.root + "/report.html" : opt.out;
    int status = 0;
    const std::unique_ptr<Session> session = open_read_session(opt.root, status);
    if (!session) return status;
    const std::string path = session->db().path();
    try {
        Db& db = session->db();
        // Asked before the figures are read, so that a refused path ends the run early. The
        // option's name is passed only if the option was given, and a refusal ends with status 2.
        const std::string refused =
            report_refused(opt.out.empty() ? "" : "--out", out, ReportKind::page, session->root(), {}, &db);
        if (!refused.empty()) return fail(refused, 2);
        const CampaignState st = campaign_state(db);
        const DailyQuality q = daily_quality(db, {});
        std::vector<std::string> missing_parts;
        std::string why;
        const std::string img = coverage_image(db, why);
        // A picture that could not be drawn does not stop the report: the reason appears as a
        // warning at the top of the page, in the coverage section and in the messages at the end.
        if (img.empty()) missing_parts.push_back("the coverage picture: " + why);
        if (q.unmeasured > 0)
            missing_parts.push_back(std::to_string(q.unmeasured) +
                                    " wfdisc lines have no quality figures (converted before quality figures were "
                                    "kept); their days count only their time covered, gaps and overlaps");

        std::set<std::string> stations, channels;
        int64_t marked = 0;
        double t0 = 0, t1 = 0;
        for (const DayQuality& d : q.days) {
            stations.insert(d.sta);
            // The station is put before the channel name, because a channel name shared by several
            // stations would otherwise be counted once.
            channels.insert(d.sta + " " + d.chan);
            if (marks_of(d).any()) ++marked;
        }
        for (const QualityLine& l : quality_lines(db)) {
            // The same test as in daily_quality, so the first sample and the data end are taken
            // from the lines that gave the rows.
            if (!(l.smprate > 0) || l.nsamp <= 0) continue;
            const double end = l.time + static_cast<double>(l.nsamp) / l.smprate;
            // Equal limits mean that no line has been taken yet. For a first line from 1000 to
            // 1600, t0 becomes 1000 and t1 then 1600, being above its initial 0; later lines can
            // only widen the range.
            if (t0 == t1 || l.time < t0) t0 = l.time;
            if (t0 == t1 || end > t1) t1 = end;
        }
        std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n" +
                           std::string(kPageMark) + "\n<title>Campaign report: " +
                           html_text(opt.root) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
        html += "<header>\n<h1>Campaign report</h1>\n<p class=\"root\">" + html_text(opt.root) +
                "</p>\n<p>Written " + utc_now() + " from " + html_text(path) + ".</p>\n</header>\n";
        for (const std::string& m : missing_parts) html += "<p class=\"warning\">Warning: " + html_text(m) + "</p>\n";

        // Clocks and sites are read once and handed both to the attention list and to the full
        // tables, so that an entry and the row it links to come from the same data.
        const std::vector<StationClock> clocks = stored_clocks(db);
        const std::vector<StationSites> sites = moved_sites(db, kept_station_rows(db), kDefaultMaxDistance);
        html += attention_section(look_lists(q, stamp_rows(db), sites, clocks, opt.max_drift, st));
        html += "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"summary\">\n";
        // The key goes in unescaped and must be text of ours, while cell escapes the value.
        auto row = [&](const std::string& k, const std::string& v, bool bad = false) {
            html += "<tr><th class=\"text\">" + k + "</th>" + cell(v, bad ? "bad" : nullptr) + "</tr>\n";
        };
        row("Recordings", std::to_string(st.recordings));
        // The names are both the keys of st.count and, with the first letter raised, the row
        // titles: "done" shows as "Done". at() throws on a key that is not there, which would end
        // the report. The counts other than done are marked when above 0.
        for (const char* k : {"done", "failed", "changed", "conflict", "missing"})
            row(std::string(1, static_cast<char>(k[0] - 'a' + 'A')) + (k + 1), std::to_string(st.count.at(k)),
                std::string(k) != "done" && st.count.at(k) > 0);
        row("Done with warnings", std::to_string(st.with_warnings), st.with_warnings > 0);
        row("Duplicates", std::to_string(st.duplicates.size()), !st.duplicates.empty());
        row("Ended early", std::to_string(st.ended_early.size()), !st.ended_early.empty());
        row("Wfdisc lines", std::to_string(st.lines));
        row("Stations", std::to_string(stations.size()));
        row("Channels", std::to_string(channels.size()));
        if (t1 > t0) {
            row("First sample", iso_text(t0));
            row("Data end", iso_text(t1));
        }
        row("Channel days", std::to_string(q.days.size()));
        row("Channel days marked", std::to_string(marked), marked > 0);
        if (!st.uncalibrated.empty()) {
            std::string u;
            for (const std::string& c : st.uncalibrated) u += (u.empty() ? "" : ", ") + c;
            row("Uncalibrated (no station table row)", u, true);
        }
        const StampCounts stamps = stamp_counts(db);
        row("Time-stamp differences (runs of blocks)",
            std::to_string(stamps.differences) + " in " + std::to_string(stamps.recordings) +
                (stamps.recordings == 1 ? " recording" : " recordings"),
            stamps.differences > 0);
        int64_t drifting = 0, jumps = 0, without = 0;
        for (const StationClock& c : clocks) {
            // The same tests as in look_lists, so the counts agree with the entries there. A
            // station without pieces counts as without a model and not as drifting, whatever its
            // ppm, but its jumps are added.
            const StationDrift d = station_drift(c);
            if (c.pieces.empty()) ++without;
            else if (std::fabs(d.ppm) > opt.max_drift) ++drifting;
            jumps += d.jumps;
        }
        row("Stations with clocks drifting above " + fixed(opt.max_drift, 3) + " ppm", std::to_string(drifting),
            drifting > 0);
        row("Clock jumps", std::to_string(jumps), jumps > 0);
        row("Stations without a clock model", std::to_string(without), without > 0);
        html += "</table>\n</section>\n";

        // The picture is scaled to the page's width at any size.
        html += "<section id=\"coverage\">\n<h2>Coverage</h2>\n" +
                (img.empty() ? "<p class=\"absent\">No picture: " + html_text(why) + "</p>\n" : img) +
                "</section>\n";
        html += quality_section(q);
        html += clock_section(clocks, db);
        html += checks_section(db, sites);
        html += recordings_section(st, opt.root);
        html += "</body>\n</html>\n";

        // Nothing is written before the whole page is in memory, so an exception above cannot
        // leave half a page. An empty text means that the write succeeded.
        const std::string werr = write_atomically(out, html);
        if (!werr.empty()) return fail(werr);
        std::printf("%s\n", out.c_str());
        int rc = 0;
        // The page exists by now and its path is printed; each missing part is still reported and
        // makes the status that of fail, so a script can tell a full report from an incomplete
        // one.
        for (const std::string& m : missing_parts) rc = fail("warning: " + m);
        return rc;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
