/*
 * Turns the text of a station table in CSV into checked rows, sorted and numbered, and answers
 * which row applies to a channel at a time. Loading runs from the file's text through the CSV
 * reader to Reader, which takes the header first and then each data line; checks between rows
 * follow, once the rows are sorted. Problems are gathered as messages with file and line, so one
 * pass can report many, and a row with an error is left out. Lookups scan the sorted rows, and the
 * epochs they are grouped into point into the table, which must outlive them.
 */
#include "stations/station_table.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include "epoch/epoch.h"
#include "stations/csv_reader.h"
#include "timefmt/timefmt.h"

namespace {

// The values index kNames, Reader's positions and the arrays in response_of, so the order here
// must be that of kNames. station_table_text also relies on kNet to kDescrip being one unbroken
// run.
enum Col { kNet, kSta, kLoc, kChan, kOndate, kOffdate, kLat, kLon, kElev, kEdepth, kHang, kVang,
           kCalib, kCalper, kInstype, kDescrip, kSeedchan, kStaname, kRecsta, kSeedsta, kSensorFn,
           kSensorDamping, kSensorGain, kPreampGain, kDigitizerGain, kSensorResponse, kDigitizerResponse, kRestricted, kCols };
// Names are in lower case because header() lowers the file's names before comparing. A column
// added to Col needs its name at the same place here: an array given too few names still compiles,
// and leaves null pointers at its end.
constexpr std::array<const char*, kCols> kNames = {
    "net", "sta", "loc", "chan", "ondate", "offdate", "lat", "lon", "elev", "edepth", "hang",
    "vang", "calib", "calper", "instype", "descrip", "seedchan", "staname", "recsta", "seedsta",
    "sensor_fn", "sensor_damping", "sensor_gain", "preamp_gain", "digitizer_gain", "sensor_response",
    "digitizer_response", "restricted"};
constexpr int kRequired = kSeedchan;  // columns before this one must be there

// Columns of the CSS 3.0 field each text goes to; a longer text is cut.
struct Width {
    // Sizes are compared with std::string::size(), so a column is a byte: an accented letter in
    // UTF-8 takes two.
    Col col;
    size_t columns;
};
constexpr Width kWidths[] = {{kChan, 8}, {kInstype, 6}, {kStaname, 50}, {kDescrip, 50}};

// Station codes, which are never cut: a cut name could stand for another
// station. sta has the 6 columns of CSS 3.0, a SEED station code 5.
constexpr Width kCodes[] = {{kSta, 6}, {kSeedsta, 5}};

// The same limit as kCodes sets for seedsta, so the two must change together. A sta may have one
// character more than this, which is what seed_station_faults looks for.
constexpr size_t kSeedStation = 5;

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can have for bytes above 127.
std::string lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Takes the whole text or nothing: "12.5" passes, while "", "12.5 m" and "1e999" fail.
// std::from_chars refuses a leading plus sign, so that is skipped first, and it accepts "inf" and
// "nan", which isfinite turns away. On failure v may already have been overwritten ("12.5 m"
// leaves 12.5), so use it only after true.
bool number(const std::string& text, double& v) {
    const char* b = text.data();
    const char* e = b + text.size();
    if (b != e && *b == '+') ++b;
    auto [end, ec] = std::from_chars(b, e, v);
    return b != e && ec == std::errc() && end == e && std::isfinite(v);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Checks one table's records and adds what it finds to the StationLoad. header() must succeed
// before row() is called, since row() finds its fields through the positions and the width set
// there.
class Reader {
public:
    Reader(const std::string& file, StationLoad& out) : file_(file), out_(out) {}

    void error(size_t line, const std::string& what) { out_.errors.push_back(at(line) + what); }
    void warning(size_t line, const std::string& what) { out_.warnings.push_back(at(line) + what); }

    // Maps header names to field positions; false when a column is missing.
    bool header(const CsvRecord& rec) {
        // -1 marks a column the header does not have; an optional column may keep it.
        pos_.fill(-1);
        for (size_t i = 0; i < rec.fields.size(); ++i) {
            const std::string name = lower(rec.fields[i]);
            // A name that matches no column is passed over without a message, yet its field still
            // counts in width_, so the data lines must have it too.
            for (int c = 0; c < kCols; ++c) {
                if (name != kNames[c]) continue;
                if (pos_[c] >= 0) error(rec.line, "column " + quoted(name) + " appears twice");
                pos_[c] = static_cast<int>(i);
            }
        }
        width_ = rec.fields.size();
        // A column given twice has already been told as an error and fails the header here. This
        // counts on the error list being empty when header() is called, as it is in
        // parse_station_table.
        bool ok = out_.errors.empty();
        for (int c = 0; c < kRequired; ++c)
            if (pos_[c] < 0) {
                error(rec.line, std::string("missing column ") + quoted(kNames[c]));
                ok = false;
            }
        return ok;
    }

    // One data line; false when it has an error.
    bool row(const CsvRecord& rec, StationRow& r) {
        // Errors are counted from here so that row() can go on after the first one and report all
        // the faults of a line together. Only errors added since then make it return false;
        // warnings do not.
        const size_t errors = out_.errors.size();
        // Nothing else is read from a line of the wrong width: its values may be shifted into
        // other columns, and the positions from the header could lie past the end of a short
        // record.
        if (rec.fields.size() != width_) {
            error(rec.line, std::to_string(rec.fields.size()) + " fields, the header has " +
                                std::to_string(width_));
            return false;
        }
        // An optional column missing from the header reads just like an empty cell, so the code
        // below need not tell them apart.
        auto text = [&](Col c) -> std::string { return pos_[c] < 0 ? "" : rec.fields[pos_[c]]; };
        r.line = rec.line;
        r.net = text(kNet);
        r.sta = text(kSta);
        r.loc = text(kLoc);
        r.chan = text(kChan);
        r.seedchan = text(kSeedchan);
        r.staname = text(kStaname);
        r.recsta = text(kRecsta);
        r.seedsta = text(kSeedsta);
        r.instype = text(kInstype);
        r.descrip = text(kDescrip);
        const std::string restricted = lower(text(kRestricted));
        if (restricted == "yes")
            r.restricted = true;
        else if (!restricted.empty() && restricted != "no")
            error(rec.line, "restricted " + quoted(text(kRestricted)) + " is neither yes nor no");
        if (r.sta.empty()) error(rec.line, "sta is empty");
        if (r.chan.empty()) error(rec.line, "chan is empty");
        for (const Width& w : kCodes) {
            const std::string s = text(w.col);
            if (s.size() > w.columns)
                error(rec.line, std::string(kNames[w.col]) + " " + quoted(s) + " has " + std::to_string(s.size()) +
                                    " characters, more than the " + std::to_string(w.columns) + " a" +
                                    (w.col == kSta ? " CSS 3.0" : " SEED") + " station code has" +
                                    (w.col == kSta ? "; recsta takes the recorder's name" : ""));
        }
        // Only a warning, and the row keeps the full text: nothing is shortened at this point.
        for (const Width& w : kWidths) {
            const std::string s = text(w.col);
            if (s.size() > w.columns)
                warning(rec.line, std::string(kNames[w.col]) + " " + quoted(s) + " is longer than the " +
                                      std::to_string(w.columns) + " columns of " + kNames[w.col] +
                                      "; cut to " + quoted(s.substr(0, w.columns)));
        }

        // One entry per numeric column: where the value goes and its range. The flags turn a bound
        // into an excluded one, so hang takes 0 and 359.9 but not 360, and calib and calper must
        // be above 0.
        struct Num {
            Col col;
            double* v;
            double lo, hi;  // allowed range, inclusive unless noted
            bool above_lo, below_hi;
        };
        const double inf = HUGE_VAL;
        const Num nums[] = {
            {kLat, &r.lat, -90, 90, false, false},      {kLon, &r.lon, -180, 180, false, false},
            {kElev, &r.elev, -inf, inf, false, false},  {kEdepth, &r.edepth, -inf, inf, false, false},
            {kHang, &r.hang, 0, 360, false, true},      {kVang, &r.vang, 0, 180, false, false},
            {kCalib, &r.calib, 0, inf, true, false},    {kCalper, &r.calper, 0, inf, true, false},
        };
        // An empty calib is taken from the response the row describes.
        const bool calib_empty = text(kCalib).empty();
        for (const Num& n : nums) {
            const std::string s = text(n.col);
            // An empty calib is no error yet. response_of fills it in, or reports it when the row
            // describes no response.
            if (n.col == kCalib && calib_empty) continue;
            if (!number(s, *n.v)) {
                error(rec.line, std::string(kNames[n.col]) + " " + quoted(s) + " is not a number");
            } else if (*n.v < n.lo || *n.v > n.hi || (n.above_lo && *n.v == n.lo) ||
                       (n.below_hi && *n.v == n.hi)) {
                // An infinite upper bound is worded as "above 0", which fits calib and calper.
                // elev and edepth have one too but cannot get here: their lower bound is infinite
                // as well, and number() lets only finite values through.
                std::string range = n.hi == inf ? std::string("above 0")
                                                : "from " + num_text(n.lo) + " to " + num_text(n.hi) +
                                                      (n.below_hi ? ", not including it" : "");
                error(rec.line, std::string(kNames[n.col]) + " " + s + " is not " + range);
            }
        }

        const std::string on = text(kOndate), off = text(kOffdate);
        bool dates = true;
        if (!parse_iso_time(on, r.ondate)) {
            error(rec.line, "ondate " + quoted(on) + " is not an ISO date or date-time");
            dates = false;
        }
        // An empty offdate means the epoch has no end. Code that reads offdate has to look at open
        // first.
        r.open = off.empty();
        if (!r.open && !parse_iso_time(off, r.offdate)) {
            error(rec.line, "offdate " + quoted(off) + " is not an ISO date or date-time");
            dates = false;
        }
        // Compared only when both dates were parsed, so that one unreadable date does not bring a
        // second, misleading message. An epoch of zero length is refused too.
        if (dates && !r.open && r.offdate <= r.ondate)
            error(rec.line, "offdate " + off + " is not after ondate " + on);
        // Left until the row is otherwise good, because the calibration is worked out at r.calper
        // and compared with r.calib, which must have passed their range checks.
        if (out_.errors.size() == errors) response_of(rec.line, text, r, calib_empty);
        return out_.errors.size() == errors;
    }

private:
    // The stages of the response file `name` (the column `col` gives it),
    // checked to chain; false after telling why not.
    bool file_stages(size_t line, Col col, const std::string& name, std::vector<response::Stage>& out) {
        // A relative name is taken from the table's own directory, not the working directory:
        // "sensor.xml" in /data/net/stations.csv means /data/net/sensor.xml.
        const std::filesystem::path path = std::filesystem::path(name).is_absolute()
                                               ? std::filesystem::path(name)
                                               : std::filesystem::path(file_).parent_path() / name;
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        if (in) text << in.rdbuf();
        std::string why;
        // An empty why stands for success from here on. The units are checked only when the stages
        // could be read, so the message tells the first thing that went wrong.
        if (!in || in.bad()) why = std::string("cannot be read: ") + std::strerror(errno);
        else if (response::read_stages(text.str(), out, why)) why = response::units_fault(out);
        if (why.empty()) return true;
        error(line, std::string(kNames[col]) + " " + name + ": " + why);
        return false;
    }

    // The response the row describes, if any: its stages, and calib from
    // them at calper (or checked against the row's).
    template <class Text>
    void response_of(size_t line, const Text& text, StationRow& r, bool calib_empty) {
        // Works in two steps: first it checks that the cells describe one whole chain, with a
        // sensor and a digitizer each given in exactly one way, and then it builds the stages. The
        // first step reports all its faults at once; the second stops at its first.
        const size_t errors = out_.errors.size();
        double v[kCols] = {};
        bool given[kCols] = {};
        for (Col c : {kSensorFn, kSensorDamping, kSensorGain, kPreampGain, kDigitizerGain}) {
            const std::string s = text(c);
            if (s.empty()) continue;
            given[c] = true;
            // Written as !(v > 0) after number(), so that 0 and negative values are refused along
            // with text that is no number.
            if (!number(s, v[c]) || !(v[c] > 0)) error(line, std::string(kNames[c]) + " " + quoted(s) + " is not a number above 0");
        }
        const std::string sensor_file = text(kSensorResponse), digitizer_file = text(kDigitizerResponse);
        const bool params = given[kSensorFn] || given[kSensorDamping] || given[kSensorGain];
        // A row without any response cells is valid as long as it gives calib itself; its stages
        // are then left as they were.
        if (!params && !given[kPreampGain] && !given[kDigitizerGain] && sensor_file.empty() && digitizer_file.empty()) {
            if (calib_empty) error(line, "calib is empty and the row describes no response to take it from");
            return;
        }
        if (params)
            for (Col c : {kSensorFn, kSensorDamping, kSensorGain})
                if (!given[c])
                    error(line, std::string("sensor_fn, sensor_damping and sensor_gain describe the sensor together; ") +
                                    kNames[c] + " is empty");
        if (params && !sensor_file.empty())
            error(line, "the sensor is described twice, by sensor_response and by sensor_fn, sensor_damping and sensor_gain");
        if (given[kDigitizerGain] && !digitizer_file.empty())
            error(line, "the digitizer is described twice, by digitizer_response and by digitizer_gain");
        if (!params && sensor_file.empty())
            error(line, "the response has no sensor: give sensor_fn, sensor_damping and sensor_gain, or sensor_response");
        if (!given[kDigitizerGain] && digitizer_file.empty())
            error(line, "the response has no digitizer: give digitizer_gain or digitizer_response");
        // The code below uses v[] without looking at given[] for the sensor and digitizer values,
        // so it must not run when one of them is missing or wrong.
        if (out_.errors.size() != errors) return;

        std::vector<response::Stage> stages, part;
        if (!sensor_file.empty()) {
            if (!file_stages(line, kSensorResponse, sensor_file, part)) return;
            stages = part;
        } else {
            stages.push_back(response::velocity_transducer(v[kSensorFn], v[kSensorDamping], v[kSensorGain]));
        }
        // The order of the stages is the path of the signal: sensor, then the optional
        // preamplifier, then digitizer. The preamplifier takes and gives V, so it fits only behind
        // a sensor whose last stage gives V.
        if (given[kPreampGain]) stages.push_back(response::flat_stage(v[kPreampGain], "V", "V"));
        if (!digitizer_file.empty()) {
            if (!file_stages(line, kDigitizerResponse, digitizer_file, part)) return;
            stages.insert(stages.end(), part.begin(), part.end());
        } else {
            stages.push_back(response::digitizer_stage(v[kDigitizerGain]));
        }
        // Names the response files in the messages below, since a fault in the joined chain may
        // come from either of them. It is empty when the row gives only numbers.
        const std::string files = (sensor_file.empty() ? "" : " (sensor_response " + sensor_file + ")") +
                                  (digitizer_file.empty() ? "" : " (digitizer_response " + digitizer_file + ")");
        // file_stages has checked each file by itself; this finds the faults at the joints, such
        // as a sensor file ending in a unit the digitizer does not take.
        if (const std::string fault = response::units_fault(stages); !fault.empty()) {
            error(line, "the response's units do not chain: " + fault + files);
            return;
        }
        if (!response::same_units(stages.back().output_units, "COUNTS")) {
            error(line, "the response ends in " + stages.back().output_units + ", not COUNTS" + files);
            return;
        }
        std::string why;
        const double calib = response::calib_at(stages, r.calper, why);
        // calib_at gives 0 with a reason when the input is not ground motion. The negated test
        // would also stop a NaN, which a plain calib <= 0 would let through.
        if (!(calib > 0)) {
            error(line, why + files);
            return;
        }
        if (calib_empty) {
            r.calib = calib;
        } else if (std::abs(r.calib - calib) > 0.05 * calib) {
            char pct[32];
            std::snprintf(pct, sizeof pct, "%.1f", 100 * std::abs(r.calib - calib) / calib);
            error(line, "calib " + text(kCalib) + " and the response's " + num_text(calib) + " nm/count at calper " +
                            num_text(r.calper) + " s differ by " + pct + " %, more than 5 %");
            return;
        }
        r.stages = std::move(stages);
    }

    // For messages only: a stream's default of six significant digits turns 1234567 into
    // 1.23457e+06. Table output uses response::number_text, which reads back as the same value.
    static std::string num_text(double v) {
        std::ostringstream s;
        s << v;
        return s.str();
    }
    std::string at(size_t line) const { return file_ + ":" + std::to_string(line) + ": "; }

    // Both are references, so the file name and the StationLoad must outlive the Reader.
    const std::string& file_;
    StationLoad& out_;
    std::array<int, kCols> pos_{};
    size_t width_ = 0;
};

// Coordinates are compared exactly, so a station's rows must repeat the same values to share an
// epoch. sta is not compared here; epochs_of does that before calling.
bool same_site(const StationEpoch& e, const StationRow& r) {
    return e.net == r.net && e.seedsta == r.seedsta && e.staname == r.staname && e.lat == r.lat && e.lon == r.lon &&
           e.elev == r.elev;
}

// Station epochs of `rows` (sorted by sta, chan, ondate). Rows of a station
// that overlap in time but disagree on its network, position or name are
// reported through `conflict(later, earlier, time)`.
template <class Conflict>
std::vector<StationEpoch> epochs_of(const std::vector<StationRow>& rows, Conflict conflict) {
    // Sorts pointers rather than rows, and the epochs keep those pointers: they are valid only
    // while the vector passed in lives and is not resized or reordered.
    std::vector<const StationRow*> order;
    for (const StationRow& r : rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const StationRow* a, const StationRow* b) {
        return std::tie(a->sta, a->ondate) < std::tie(b->sta, b->ondate);
    });
    std::vector<StationEpoch> out;
    for (const StationRow* r : order) {
        StationEpoch* cur = out.empty() || out.back().sta != r->sta ? nullptr : &out.back();
        // Touching counts as reaching, so a row that starts exactly when the epoch ends extends it
        // if the site is the same.
        const bool reaches = cur && (cur->open || r->ondate <= cur->offdate);
        if (reaches && same_site(*cur, *r)) {
            // Once one row is open the epoch stays open. Otherwise the later end wins, so a short
            // row inside a longer one does not shorten the epoch.
            if (cur->open || r->open) cur->open = true;
            else cur->offdate = std::max(cur->offdate, r->offdate);
            cur->rows.push_back(r);
            continue;
        }
        // Strictly before the end, unlike the test above. If an epoch ends at time 100, a row with
        // new coordinates starting at 100 is an ordinary move and begins a new epoch in silence;
        // one starting at 99 is a conflict, and begins a new epoch as well.
        if (reaches && (cur->open || r->ondate < cur->offdate)) conflict(*r, *cur->rows.front(), r->ondate);
        StationEpoch e;
        e.net = r->net;
        e.sta = r->sta;
        e.seedsta = r->seedsta;
        e.staname = r->staname;
        e.lat = r->lat;
        e.lon = r->lon;
        e.elev = r->elev;
        e.ondate = r->ondate;
        e.offdate = r->offdate;
        e.open = r->open;
        e.rows.push_back(r);
        out.push_back(std::move(e));
    }
    // The rows were gathered by ondate across channels; within an epoch they are handed out by
    // channel, then time.
    for (StationEpoch& e : out)
        std::stable_sort(e.rows.begin(), e.rows.end(), [](const StationRow* a, const StationRow* b) {
            return std::tie(a->chan, a->ondate) < std::tie(b->chan, b->ondate);
        });
    return out;
}

}  // namespace

// Returns whatever could be read together with the errors, so a caller must look at errors before
// relying on the table. A CSV or header fault ends the work early with no rows; a bad data line
// costs only that row.
StationLoad parse_station_table(const std::string& file, const std::string& text) {
    StationLoad out;
    out.table.file = file;
    Reader reader(file, out);
    CsvResult csv = read_table_csv(text);
    if (csv.error_line != 0) {
        reader.error(csv.error_line, csv.error);
        return out;
    }
    if (csv.records.empty()) {
        out.errors.push_back(file + ": no header line");
        return out;
    }
    if (!reader.header(csv.records.front())) return out;

    std::vector<StationRow>& rows = out.table.rows;
    for (size_t i = 1; i < csv.records.size(); ++i) {
        StationRow r;
        if (reader.row(csv.records[i], r)) rows.push_back(std::move(r));
    }
    // This order decides the chanid given at the end and which row a lookup meets first. It must
    // be settled before the pointers to rows are taken below.
    std::stable_sort(rows.begin(), rows.end(), [](const StationRow& a, const StationRow& b) {
        return std::tie(a.sta, a.chan, a.ondate) < std::tie(b.sta, b.chan, b.ondate);
    });

    // Two rows of one channel apply to one recording at one time: each later
    // row against the earlier one that reaches furthest. Rows of different
    // recsta apply to recordings of different names, so they may overlap.
    std::vector<std::pair<size_t, std::string>> faults;  // by line, for a stable order
    std::vector<const StationRow*> order;
    for (const StationRow& r : rows) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(), [](const StationRow* a, const StationRow* b) {
        return std::tie(a->sta, a->chan, a->recsta, a->ondate) < std::tie(b->sta, b->chan, b->recsta, b->ondate);
    });
    // Comparing only neighbours would miss overlaps. With rows over 0-100, 10-20 and 50-60, the
    // third does not touch the second but lies within the first; reach stays on the first because
    // 20 is not beyond 100, so the third is checked against it.
    const StationRow* reach = nullptr;
    for (const StationRow* p : order) {
        const StationRow& r = *p;
        if (reach && (reach->sta != r.sta || reach->chan != r.chan || reach->recsta != r.recsta)) reach = nullptr;
        if (reach && reach->covers(r.ondate))
            faults.emplace_back(r.line, r.sta + " " + r.chan + " overlaps line " +
                                            std::to_string(reach->line) + ": both apply at " +
                                            iso_text(r.ondate));
        if (!reach || (!reach->open && (r.open || r.offdate > reach->offdate))) reach = &r;
    }
    // A recorder's name renamed to two stations at one time.
    for (const StationRow& a : rows)
        for (const StationRow& b : rows) {
            // Asking for a.line < b.line visits each pair once and puts the message on the line
            // further down the file.
            if (a.recsta.empty() || a.recsta != b.recsta || a.sta == b.sta || a.line >= b.line) continue;
            // If two epochs share any time, they share the moment the later one starts, so testing
            // that one time is enough.
            const double t = std::max(a.ondate, b.ondate);
            if (a.covers(t) && b.covers(t))
                faults.emplace_back(b.line, "recsta " + b.recsta + " names " + b.sta + " here and " + a.sta +
                                                " on line " + std::to_string(a.line) + "; both apply at " +
                                                iso_text(t));
        }
    // Run only for the conflicts it reports; the epochs themselves are dropped.
    epochs_of(rows, [&](const StationRow& a, const StationRow& b, double t) {
        // Told on the one further down the file.
        const StationRow& later = a.line > b.line ? a : b;
        const StationRow& earlier = a.line > b.line ? b : a;
        faults.emplace_back(later.line, "station " + later.sta + " differs from line " +
                                            std::to_string(earlier.line) +
                                            " in network, seedsta, position or name; both apply at " +
                                            iso_text(t));
    });
    // The three checks above each add faults in their own order. Sorting by line makes the
    // messages follow the file, and the stable sort keeps the order of the checks within one line.
    std::stable_sort(faults.begin(), faults.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [line, what] : faults) reader.error(line, what);

    // The chanid is the row's place in sorted order, counted from 1, so adding or removing a row
    // in the file can change the numbers of others.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].chanid = static_cast<int32_t>(i + 1);
    return out;
}

// Opened as binary so that the parser gets the bytes as they are. A file that cannot be read comes
// back as an ordinary StationLoad with one error, so callers have a single way to check for
// failure.
StationLoad load_station_table(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
        StationLoad out;
        out.table.file = path;
        out.errors.push_back(path + ": cannot be read: " + std::strerror(errno));
        return out;
    }
    return parse_station_table(path, text.str());
}

namespace {

// Of the rows of `sta`/`chan` that apply at `t`, the first that `best` takes,
// else the first without recsta, else the first.
template <class Best>
const StationRow* pick_row(const StationTable& table, std::string_view sta, std::string_view chan, double t,
                           Best best) {
    const StationRow *first = nullptr, *plain = nullptr;
    for (const StationRow& r : table.rows) {
        if (r.sta != sta || r.chan != chan || !r.covers(t)) continue;
        // Station, channel and time have to match before best is asked, so a preference can choose
        // among the rows that apply but never bring in one that does not.
        if (best(r)) return &r;
        if (!first) first = &r;
        if (!plain && r.recsta.empty()) plain = &r;
    }
    return plain ? plain : first;
}

}  // namespace

const StationRow* match_row(const StationTable& table, std::string_view sta, std::string_view chan,
                            double t, std::string_view recsta) {
    // A recorder name that no row lists falls back to the row without recsta. An empty recsta asks
    // for that row directly.
    return pick_row(table, sta, chan, t, [&](const StationRow& r) { return r.recsta == recsta; });
}

const StationRow* line_row(const StationTable& table, std::string_view sta, std::string_view chan, double t,
                           int64_t chanid) {
    // A negative chanid means none is known and matches no row. A number left over from another
    // state of the table is harmless when it belongs to a different channel, as only rows of this
    // station and channel are compared.
    return pick_row(table, sta, chan, t, [&](const StationRow& r) { return chanid >= 0 && r.chanid == chanid; });
}

// Without the test for an empty recsta, an empty recorded name would match every row that renames
// nothing. Several channels may carry the same recsta; a table loaded without errors gives them
// one station at any one time, so the first match is enough to learn it.
const StationRow* renaming_row(const StationTable& table, std::string_view recorded, double t) {
    for (const StationRow& r : table.rows)
        if (!r.recsta.empty() && r.recsta == recorded && r.covers(t)) return &r;
    return nullptr;
}

std::vector<std::string> seed_station_faults(const StationTable& table) {
    std::map<std::string, size_t> first;  // station -> its first such line
    for (const StationRow& r : table.rows)
        if (r.seed_station().size() > kSeedStation) {
            // try_emplace keeps an entry that is already there, and min then lowers it: rows are
            // sorted by channel and date, so the first one met need not be the highest in the
            // file.
            size_t& line = first.try_emplace(r.sta, r.line).first->second;
            line = std::min(line, r.line);
        }
    std::vector<std::pair<size_t, std::string>> faults;
    for (const auto& [sta, line] : first) faults.emplace_back(line, sta);
    // The map runs by station name; sorting pairs with the line first puts the messages in file
    // order.
    std::sort(faults.begin(), faults.end());
    std::vector<std::string> out;
    for (const auto& [line, sta] : faults)
        out.push_back(table.file + ":" + std::to_string(line) + ": sta \"" + sta + "\" has " +
                      std::to_string(sta.size()) + " characters, more than the " + std::to_string(kSeedStation) +
                      " of a SEED station code, and no seedsta");
    return out;
}

const StationRow* apply_station_row(const StationTable& table, std::string_view sta,
                                    std::string_view chan, wfdisc& w, std::string_view recsta) {
    // The row is chosen at w.time alone, so a segment that runs across a change of epoch takes the
    // values in force at its start.
    return apply_station_row(match_row(table, sta, chan, w.time, recsta), w);
}

// A null row leaves w untouched and is passed on, so the caller can tell from the result whether
// anything was applied. An empty instype is written as "-" rather than as blanks.
const StationRow* apply_station_row(const StationRow* r, wfdisc& w) {
    if (!r) return nullptr;
    w.calib = static_cast<float>(r->calib);
    w.calper = static_cast<float>(r->calper);
    set_field(w.instype, r->instype.empty() ? std::string("-") : r->instype);
    w.chanid = r->chanid;
    return r;
}

// Conflicts are ignored here, as parse_station_table has already reported them. The result points
// into table.rows, so it must not outlive the table.
std::vector<StationEpoch> station_epochs(const StationTable& table) {
    return epochs_of(table.rows, [](const StationRow&, const StationRow&, double) {});
}

namespace {

// Midnight is shortened to the date: 2020-01-01T00:00:00 becomes 2020-01-01, which the reader also
// takes. A text of any other length or time is returned whole.
std::string date_text(double t) {
    const std::string text = iso_text(t);
    return text.size() == 19 && text.compare(10, 9, "T00:00:00") == 0 ? text.substr(0, 10) : text;
}

}  // namespace

std::string station_table_text(const std::vector<StationRow>& rows) {
    // The columns up to kDescrip are written even when they are empty in all rows, because
    // header() refuses a table that lacks one of them.
    std::vector<Col> cols;
    for (int c = kNet; c <= kDescrip; ++c) cols.push_back(static_cast<Col>(c));
    // An optional column appears when at least one row has a value for it; the other rows then get
    // an empty cell, so each line has as many fields as the header.
    const std::pair<Col, std::string StationRow::*> optional[] = {
        {kSeedchan, &StationRow::seedchan}, {kStaname, &StationRow::staname}, {kRecsta, &StationRow::recsta},
        {kSeedsta, &StationRow::seedsta}};
    for (const auto& [col, field] : optional)
        if (std::any_of(rows.begin(), rows.end(), [&](const StationRow& r) { return !(r.*field).empty(); }))
            cols.push_back(col);
    std::vector<std::string> fields;
    for (Col c : cols) fields.push_back(kNames[c]);
    std::string out = csv_line(fields);
    for (const StationRow& r : rows) {
        fields.clear();
        for (Col c : cols) {
            switch (c) {
            case kNet: fields.push_back(r.net); break;
            case kSta: fields.push_back(r.sta); break;
            case kLoc: fields.push_back(r.loc); break;
            case kChan: fields.push_back(r.chan); break;
            case kOndate: fields.push_back(date_text(r.ondate)); break;
            // An open epoch is written as an empty offdate, which row() reads back as open.
            case kOffdate: fields.push_back(r.open ? "" : date_text(r.offdate)); break;
            case kLat: fields.push_back(response::number_text(r.lat)); break;
            case kLon: fields.push_back(response::number_text(r.lon)); break;
            case kElev: fields.push_back(response::number_text(r.elev)); break;
            case kEdepth: fields.push_back(response::number_text(r.edepth)); break;
            case kHang: fields.push_back(response::number_text(r.hang)); break;
            case kVang: fields.push_back(response::number_text(r.vang)); break;
            // calib is written as a number even for a row that took it from its response, so the
            // text holds it although the response columns are not written.
            case kCalib: fields.push_back(response::number_text(r.calib)); break;
            case kCalper: fields.push_back(response::number_text(r.calper)); break;
            case kInstype: fields.push_back(r.instype); break;
            case kDescrip: fields.push_back(r.descrip); break;
            case kSeedchan: fields.push_back(r.seedchan); break;
            case kStaname: fields.push_back(r.staname); break;
            case kRecsta: fields.push_back(r.recsta); break;
            case kSeedsta: fields.push_back(r.seedsta); break;
            default: break;
            }
        }
        out += csv_line(fields);
    }
    return out;
}
