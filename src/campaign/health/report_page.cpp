#include "campaign/health/report_page.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "campaign/health/clock.h"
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
    {"block_positions", "Recorded positions (median of the block headers; keldro-batch validate compares them "
                        "with the station table)"},
};
// Their columns of epoch seconds, shown as UTC times.
const std::set<std::string> kTimeColumns = {"stamp", "implied"};
// Rows of such a table shown at most.
constexpr int64_t kCheckRows = 2000;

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
img{max-width:100%;height:auto;border:1px solid #ddd}
.absent{font-style:italic;color:#555}
.warning{color:#900}
@media (max-width:40em){body{padding:0 .4em}table{font-size:.75em}th,td{padding:.15em .3em}#coverage img{max-width:none}}
@media print{body{max-width:none}.scroll{overflow:visible}h2,h3{break-after:avoid}
tr,img{break-inside:avoid}td.bad{outline:2px solid #000}}
)";

std::string base64(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k)
            v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string cell(const std::string& text, const char* cls = nullptr) {
    return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + html_text(text) +
           "</td>";
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// The coverage picture as an <img> with PNG data, drawn into a temporary
// folder; "" with `why` when it cannot be drawn.
std::string coverage_image(Db& db, std::string& why) {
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
        why = e.what();
    }
    remove_tree(dir);
    return img;
}

std::string quality_section(const DailyQuality& q) {
    std::string out = "<section id=\"quality\">\n<h2>Quality per station, channel and UTC day</h2>\n";
    if (q.days.empty()) return out + "<p class=\"absent\">No wfdisc lines with samples.</p>\n</section>\n";
    out += "<p>Signed counts. Marked: a day not covered whole, clipped samples (recorded at 0 or 65535), one value "
           "repeated for a second or more (flat, the longest run in samples), gaps and overlaps.</p>\n";
    for (size_t a = 0; a < q.days.size();) {
        const std::string& sta = q.days[a].sta;
        out += "<section class=\"station\" id=\"quality-" + html_text(sta) + "\">\n<h3>" + html_text(sta) +
               "</h3>\n<div class=\"scroll\"><table class=\"quality\" data-sta=\"" + html_text(sta) +
               "\">\n<thead><tr><th class=\"text\">Channel</th><th class=\"text\">Day</th><th>Samples</th>"
               "<th>Availability %</th><th>Min</th><th>Max</th><th>Mean</th><th>RMS</th><th>Clipped</th>"
               "<th>Flat</th><th>Gaps</th><th>Overlaps</th></tr></thead>\n<tbody>\n";
        for (; a < q.days.size() && q.days[a].sta == sta; ++a) {
            const DayQuality& d = q.days[a];
            const QualityMarks m = marks_of(d);
            const bool some = d.samples > 0;
            out += std::string("<tr") + (m.any() ? " class=\"marked\"" : "") + ">" + cell(d.chan, "text") +
                   cell(day_text(d.day), "text") + cell(std::to_string(d.samples)) +
                   cell(fixed(d.availability, 2), m.availability ? "bad" : nullptr) +
                   cell(some ? std::to_string(d.min) : "") + cell(some ? std::to_string(d.max) : "") +
                   cell(some ? fixed(d.mean, 3) : "") + cell(some ? fixed(d.rms, 3) : "") +
                   cell(std::to_string(d.clipped), m.clipped ? "bad" : nullptr) +
                   cell(std::to_string(d.flat), m.flat ? "bad" : nullptr) +
                   cell(std::to_string(d.gaps), m.gaps ? "bad" : nullptr) +
                   cell(std::to_string(d.overlaps), m.overlaps ? "bad" : nullptr) + "</tr>\n";
        }
        out += "</tbody></table></div>\n</section>\n";
    }
    return out + "</section>\n";
}

// Each station's clock model, and the SDS trees whose times were corrected
// by it with the largest correction applied per station.
std::string clock_section(const std::vector<StationClock>& clocks, Db& db) {
    std::string out = "<section id=\"clock\">\n<h2>Clocks</h2>\n";
    if (clocks.empty()) return out + "<p class=\"absent\">No recordings with block headers.</p>\n</section>\n";
    out += "<div class=\"scroll\"><table class=\"clock\">\n<thead><tr><th class=\"text\">Station</th>"
           "<th>Recordings</th><th>Pieces</th><th>Drift ppm</th><th>Spread ppm</th><th>Largest offset s</th>"
           "<th>Residual s</th><th>Jumps</th><th class=\"text\">Note</th></tr></thead>\n<tbody>\n";
    for (const StationClock& c : clocks) {
        const StationDrift d = station_drift(c);
        const bool model = !c.pieces.empty();
        out += "<tr>" + cell(c.sta, "text") + cell(std::to_string(c.recordings)) +
               cell(std::to_string(c.pieces.size())) + cell(model ? fixed(d.ppm, 3) : "") +
               cell(model ? fixed(d.spread, 3) : "") + cell(model ? fixed(d.largest_offset, 3) : "") +
               cell(model ? fixed(d.rms, 3) : "") + cell(std::to_string(d.jumps), d.jumps ? "bad" : nullptr) +
               cell(model ? std::string() : "no clock model: " + c.note, model ? "text" : "text bad") + "</tr>\n";
    }
    out += "</tbody>\n</table></div>\n";
    std::map<std::string, std::map<std::string, double>> corrected;  // tree -> station -> largest correction
    Stmt s(db.handle(), "SELECT sdsroot, correction FROM sds_exports WHERE corrected = 1 ORDER BY sdsroot");
    while (s.step()) {
        auto& tree = corrected[s.text(0)];
        for (const auto& a : nlohmann::json::parse(s.text(1))) {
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

std::string checks_section(Db& db) {
    std::string out = "<section id=\"checks\">\n<h2>Time stamps and positions</h2>\n";
    for (const auto& [name, heading] : kCheckTables) {
        const TableText t = table_text(db, name, kCheckRows);
        out += std::string("<h3>") + heading + " (" + std::to_string(t.total) + ")</h3>\n";
        if (t.total == 0) {
            out += "<p>None.</p>\n";
            continue;
        }
        if (t.total > static_cast<int64_t>(t.rows.size()))
            out += "<p>The first " + std::to_string(t.rows.size()) + " of " + std::to_string(t.total) + ".</p>\n";
        out += std::string("<div class=\"scroll\"><table class=\"check\" id=\"check-") + name + "\">\n<thead><tr>";
        for (const std::string& c : t.columns) out += "<th class=\"text\">" + html_text(c) + "</th>";
        out += "</tr></thead>\n<tbody>\n";
        for (const auto& row : t.rows) {
            out += "<tr>";
            for (size_t c = 0; c < row.size(); ++c) {
                char* end = nullptr;
                const double v = std::strtod(row[c].c_str(), &end);
                const bool time = kTimeColumns.count(t.columns[c]) && !row[c].empty() && end && *end == '\0';
                out += cell(time ? iso_text(v) : row[c], "path");
            }
            out += "</tr>\n";
        }
        out += "</tbody></table></div>\n";
    }
    return out + "</section>\n";
}

std::string recordings_section(const CampaignState& st, const std::string& root) {
    std::string out = "<section id=\"recordings\">\n<h2>Recordings that need attention</h2>\n";
    auto table = [&](const std::string& id, const std::string& heading, const std::vector<std::string>& heads,
                     const std::vector<std::vector<std::string>>& rows) {
        out += "<h3>" + heading + " (" + std::to_string(rows.size()) + ")</h3>\n";
        if (rows.empty()) {
            out += "<p>None.</p>\n";
            return;
        }
        out += "<div class=\"scroll\"><table id=\"" + id + "\">\n<thead><tr>";
        for (const std::string& h : heads) out += "<th class=\"text\">" + h + "</th>";
        out += "</tr></thead>\n<tbody>\n";
        for (const auto& r : rows) {
            out += "<tr>";
            for (size_t i = 0; i < r.size(); ++i) out += cell(r[i], i == 0 && heads[0] == "Status" ? "text" : "path");
            out += "</tr>\n";
        }
        out += "</tbody></table></div>\n";
    };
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

}  // namespace

std::string html_text(const std::string& text) {
    // Bytes that are not UTF-8 become U+FFFD, as the JSON report writes them.
    const std::string valid =
        nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
            .get<std::string>();
    std::string out;
    out.reserve(valid.size());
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

int run_page(const PageOptions& opt) {
    const std::string out = opt.out.empty() ? opt.root + "/report.html" : opt.out;
    int status = 0;
    const std::unique_ptr<Session> session = open_read_session(opt.root, status);
    if (!session) return status;
    const std::string path = session->db().path();
    try {
        Db& db = session->db();
        const std::string refused =
            report_refused(opt.out.empty() ? "" : "--out", out, ReportKind::page, session->root(), {}, &db);
        if (!refused.empty()) return fail(refused, 2);
        const CampaignState st = campaign_state(db);
        const DailyQuality q = daily_quality(db, {});
        std::vector<std::string> missing_parts;
        std::string why;
        const std::string img = coverage_image(db, why);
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
            channels.insert(d.sta + " " + d.chan);
            if (marks_of(d).any()) ++marked;
        }
        for (const QualityLine& l : quality_lines(db)) {
            if (!(l.smprate > 0) || l.nsamp <= 0) continue;
            const double end = l.time + static_cast<double>(l.nsamp) / l.smprate;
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

        html += "<section id=\"summary\">\n<h2>Summary</h2>\n<table class=\"summary\">\n";
        auto row = [&](const std::string& k, const std::string& v, bool bad = false) {
            html += "<tr><th class=\"text\">" + k + "</th>" + cell(v, bad ? "bad" : nullptr) + "</tr>\n";
        };
        row("Recordings", std::to_string(st.recordings));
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
        const std::vector<StationClock> clocks = stored_clocks(db);
        int64_t drifting = 0, jumps = 0, without = 0;
        for (const StationClock& c : clocks) {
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

        // On a phone the picture keeps its size in a box that scrolls.
        html += "<section id=\"coverage\">\n<h2>Coverage</h2>\n" +
                (img.empty() ? "<p class=\"absent\">No picture: " + html_text(why) + "</p>\n"
                             : "<div class=\"scroll\">" + img + "</div>\n") +
                "</section>\n";
        html += quality_section(q);
        html += clock_section(clocks, db);
        html += checks_section(db);
        html += recordings_section(st, opt.root);
        html += "</body>\n</html>\n";

        const std::string werr = write_atomically(out, html);
        if (!werr.empty()) return fail(werr);
        std::printf("%s\n", out.c_str());
        int rc = 0;
        for (const std::string& m : missing_parts) rc = fail("warning: " + m);
        return rc;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
