/*
 * Applies a station table to a campaign: gives each row a lasting chanid, cuts and calibrates the
 * recorded lines by the rows, and keeps the site, sitechan and StationXML files in step with the
 * database. The chanids must be settled by keep_chanids before the rest runs, because calibration,
 * the sampling rates and the stored tables are tied together by them. Database changes are
 * committed first and files written afterwards, each compared with the text it should hold, so a
 * run stopped in between is made good by the next. The kept_ functions go the other way and
 * rebuild a table from what the database holds.
 */
#include "campaign/outputs/stations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "campaign/health/meter.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"
#include "mseed/mseed.h"
#include "samples/convert.h"
#include "stations/css_tables.h"
#include "timefmt/timefmt.h"
#include "stations/stationxml.h"

namespace campaign {

// Warnings are printed but do not stop the load; on a failed load the caller's table is left as it
// was.
bool load_stations(const std::string& path, StationTable& table) {
    StationLoad load = load_station_table(path);
    for (const std::string& w : load.warnings) std::fprintf(stderr, "keldro-batch: warning: %s\n", w.c_str());
    for (const std::string& e : load.errors) std::fprintf(stderr, "keldro-batch: %s\n", e.c_str());
    if (!load.ok()) return false;
    table = std::move(load.table);
    // Channel names are compared with those of wfdisc lines, which hold no more than the column's
    // width; an uncut longer name would never match.
    for (StationRow& r : table.rows)
        if (r.chan.size() > sizeof(wfdisc::chan) - 1) r.chan.resize(sizeof(wfdisc::chan) - 1);
    return true;
}

// Ids are settled in three steps: an epoch already in chanids keeps its id, one that is not takes
// the id its lines mostly carry, and the rest get new numbers above every id seen. With `store`
// false the rows still get their ids but the database is not changed.
void keep_chanids(Db& db, StationTable& table, bool store) {
    struct Kept {
        int64_t id = 0;
        std::string sta, chan, recsta;
        bool recsta_known = false;
        double ondate = 0;
        // Set once a row has taken the id, so two rows alike in every compared field cannot share
        // it.
        bool claimed = false;
    };
    std::vector<Kept> kept;
    std::set<int64_t> reserved;  // every id an epoch holds
    {
        Stmt s(db.handle(), "SELECT chanid, sta, chan, recsta, ondate FROM chanids ORDER BY chanid");
        while (s.step()) {
            kept.push_back(Kept{s.i64(0), s.text(1), s.text(2), s.is_null(3) ? "" : s.text(3), !s.is_null(3),
                                s.real(4)});
            reserved.insert(s.i64(0));
        }
    }
    std::vector<StationRow*> left;
    for (StationRow& r : table.rows) {
        r.chanid = -1;
        left.push_back(&r);
    }
    std::vector<std::pair<int64_t, std::string>> completed;  // ids whose recsta is now known
    // The epochs known with their recsta first, then those of before.
    for (const bool known : {true, false}) {
        std::vector<StationRow*> still;
        for (StationRow* r : left) {
            // ondate is compared exactly, so a row whose start was moved counts as a new epoch. In
            // the second pass recsta is not compared, as these entries have none stored; the match
            // supplies it through `completed`.
            auto k = std::find_if(kept.begin(), kept.end(), [&](const Kept& e) {
                return !e.claimed && e.recsta_known == known && (!known || e.recsta == r->recsta) &&
                       e.sta == r->sta && e.chan == r->chan && e.ondate == r->ondate;
            });
            if (k == kept.end()) {
                still.push_back(r);
                continue;
            }
            k->claimed = true;
            r->chanid = static_cast<int32_t>(k->id);
            if (!known) completed.emplace_back(k->id, r->recsta);
        }
        left = std::move(still);
    }
    std::set<int64_t> given;  // ids given to new epochs
    // reserved also holds the ids of epochs the table no longer lists, so a new epoch does not
    // take over the number of an old one.
    int64_t top = reserved.empty() ? 0 : *reserved.rbegin();
    if (!left.empty()) {
        // The lines' ids no epoch holds, by channel.
        std::map<std::pair<std::string, std::string>, std::vector<std::pair<double, int64_t>>> carried;
        Stmt s(db.handle(), "SELECT sta, chan, time, chanid FROM wfdisc WHERE chanid >= 1");
        while (s.step()) {
            // The highest id counts even when an epoch holds it; only ids that no epoch holds can
            // be voted for below.
            top = std::max(top, s.i64(3));
            if (!reserved.count(s.i64(3))) carried[{s.text(0), s.text(1)}].emplace_back(s.real(2), s.i64(3));
        }
        Stmt sc(db.handle(), "SELECT max(chanid) FROM sitechan");
        // max() over an empty table still returns one row, holding null, hence the second test.
        if (sc.step() && !sc.is_null(0)) top = std::max(top, sc.i64(0));
        for (StationRow* r : left) {
            // The id most of the row's lines carry.
            std::map<int64_t, int> votes;
            // Only lines starting within the row's epoch vote, and an id already given to an
            // earlier row is out, so two epochs of one channel cannot end up with the same id.
            for (const auto& [time, id] : carried[{r->sta, r->chan}])
                if (r->covers(time) && !given.count(id)) ++votes[id];
            int64_t best = 0;
            int most = 0;
            // The map runs in ascending order and only a larger count replaces the best, so a tie
            // goes to the lowest id: two votes each for 4 and 7 give 4.
            for (const auto& [id, n] : votes)
                if (n > most) {
                    best = id;
                    most = n;
                }
            if (best > 0) {
                r->chanid = static_cast<int32_t>(best);
                given.insert(best);
            }
        }
        // Numbered only after all rows have voted, starting from the highest id seen: with top 12,
        // two rows still at -1 get 13 and 14.
        for (StationRow* r : left)
            if (r->chanid < 0) {
                while (given.count(top + 1)) ++top;
                r->chanid = static_cast<int32_t>(++top);
                given.insert(top);
            }
    }
    // Nothing is written when every row was matched to an entry with its recsta already stored.
    if (!store || (left.empty() && completed.empty())) return;
    db.begin();
    try {
        Stmt add(db.handle(), "INSERT INTO chanids(chanid, sta, chan, recsta, ondate) VALUES(?1,?2,?3,?4,?5)");
        for (const StationRow* r : left) {
            add.bind(1, static_cast<int64_t>(r->chanid)).bind(2, r->sta).bind(3, r->chan).bind(4, r->recsta);
            add.bind(5, r->ondate).run();
            add.reset();
        }
        Stmt known(db.handle(), "UPDATE chanids SET recsta=?2 WHERE chanid=?1");
        for (const auto& [id, recsta] : completed) {
            known.bind(1, id).bind(2, recsta).run();
            known.reset();
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

// Each line is looked up by its own start time, so the lines of one recording can get different
// names. The result tells that a row applied to at least one line, even if it gave the name the
// line already had.
bool rename_stations(const StationTable& table, const std::string& recorded, std::vector<wfdisc>& lines) {
    bool renamed = false;
    for (wfdisc& w : lines)
        if (const StationRow* r = renaming_row(table, recorded, w.time)) {
            set_field(w.sta, r->sta);
            renamed = true;
        }
    return renamed;
}

std::string station_cut_warning(const std::string& station) {
    // The last byte of the field is the terminator, which leaves one column less than its size.
    const size_t columns = sizeof(wfdisc::sta) - 1;
    if (station.size() <= columns) return "";
    return "station \"" + station + "\" is longer than the " + std::to_string(columns) +
           " columns of sta; cut to \"" + station.substr(0, columns) + "\"";
}

namespace {

// A part of a line and the row that applies to it (nullptr for none).
struct EpochPart {
    wfdisc w;
    const StationRow* row = nullptr;
};

// The samples [first, first + count) of `line` as a line of their own, in
// the same sample file.
wfdisc line_part(const wfdisc& line, int64_t first, int64_t count) {
    // At 100 samples per second, first 250 and count 750 with 4-byte samples give a start 2.5 s
    // later, foff 1000 bytes further on and an endtime 7.49 s after the new start, the time of the
    // last sample and not of the one after it.
    wfdisc w = line;
    const double rate = static_cast<double>(line.smprate);
    w.time = line.time + static_cast<double>(first) / rate;
    w.nsamp = static_cast<int32_t>(count);
    w.foff = line.foff + first * sample_width(line.datatype);
    w.endtime = w.time + static_cast<double>(count - 1) / rate;
    w.jdate = jdate_of(w.time);
    return w;
}

// The line cut where the row that applies to it (`row_at` of a time)
// changes: at each start or end of a row of its station and channel within
// the line, the part after it begins with the first sample at or after that
// time. One part, the line itself, when one row applies throughout.
template <class RowAt>
std::vector<EpochPart> epoch_parts(const StationTable& table, const wfdisc& line, RowAt row_at) {
    std::vector<EpochPart> parts{{line, row_at(line.time)}};
    const double rate = static_cast<double>(line.smprate);
    // Without a positive rate, a second sample or a known sample width no cut can be placed, so
    // the line stays whole under the row at its start.
    if (!(rate > 0) || line.nsamp < 2 || sample_width(line.datatype) == 0) return parts;
    std::vector<double> edges;
    for (const StationRow& r : table.rows) {
        if (r.sta != line.sta || r.chan != line.chan) continue;
        // An edge at the line's very start needs no cut, as the first part already has the row of
        // that time.
        if (r.ondate > line.time && r.ondate <= line.endtime) edges.push_back(r.ondate);
        if (!r.open && r.offdate > line.time && r.offdate <= line.endtime) edges.push_back(r.offdate);
    }
    std::sort(edges.begin(), edges.end());
    const int64_t start_us = mseed::to_us(line.time);
    std::vector<int64_t> firsts{0};  // of the parts
    for (double t : edges) {
        const int64_t i = mseed::first_sample_at(start_us, rate, mseed::to_us(t));
        // An edge that falls on the first sample of the current part, or past the last sample, is
        // dropped, so every part keeps at least one sample.
        if (i <= firsts.back() || i >= line.nsamp) continue;
        const StationRow* row = row_at(t);
        // Rows are compared by address. An edge that leaves the same row in force makes no cut,
        // for example when the end of one row and the start of the next are the same time and the
        // edge comes twice.
        if (row == parts.back().row) continue;
        firsts.push_back(i);
        parts.push_back({line, row});
    }
    if (parts.size() == 1) return parts;
    // Done last because a part ends where the next begins: 1000 samples cut at 400 give samples 0
    // to 399 and 400 to 999.
    for (size_t k = 0; k < parts.size(); ++k) {
        const int64_t end = k + 1 < firsts.size() ? firsts[k + 1] : line.nsamp;
        parts[k].w = line_part(line, firsts[k], end - firsts[k]);
    }
    return parts;
}

}  // namespace

// Replaces `lines` by their parts, possibly more than came in, and fills `calibs` with one value
// for each at the same index. With `recorded` the rows are matched by name and recorder's name;
// without it the line's chanid takes part in the choice. Returns how many parts no row applies to.
int calibrate(const StationTable& table, std::vector<wfdisc>& lines, std::vector<double>& calibs,
              const std::string* recorded) {
    int unmatched = 0;
    calibs.clear();
    std::vector<wfdisc> out;
    for (const wfdisc& line : lines) {
        // A line renamed from the recorder's name takes the rows of that
        // recsta, one not renamed the rows without.
        bool renamed = false;
        if (recorded) {
            const StationRow* renaming = renaming_row(table, *recorded, line.time);
            renamed = renaming && renaming->sta == line.sta;
        }
        const auto row_at = [&](double t) {
            return recorded ? match_row(table, line.sta, line.chan, t,
                                        renamed ? std::string_view(*recorded) : std::string_view())
                            : line_row(table, line.sta, line.chan, t, line.chanid);
        };
        for (EpochPart& part : epoch_parts(table, line, row_at)) {
            wfdisc& w = part.w;
            // Cleared first, so a part without a row does not keep the calibration of an earlier
            // table.
            w.calib = wfdisc_null.calib;
            w.calper = wfdisc_null.calper;
            std::memcpy(w.instype, wfdisc_null.instype, sizeof w.instype);
            w.chanid = wfdisc_null.chanid;
            const StationRow* r = apply_station_row(part.row, w);
            if (!r) ++unmatched;
            calibs.push_back(r ? r->calib : static_cast<double>(wfdisc_null.calib));
            out.push_back(w);
        }
    }
    lines = std::move(out);
    return unmatched;
}

// Undoes the cuts of epoch_parts: neighbouring lines become one when they differ in chanid but
// agree in names, sample file, type and rate, and the second begins where the first ends, both in
// bytes and in time. A first part of 400 4-byte samples at 100 per second and foff 0 needs a
// second at foff 1600, 4 s later.
std::vector<wfdisc> join_epoch_parts(const std::vector<wfdisc>& lines) {
    // A part's time follows from the line's to well within this (also as the
    // 5 decimals of a wfdisc file give it); a time jump a line was cut at is
    // wider (more than half the shortest sample interval).
    constexpr double kJoinedWithin = 1e-4;
    std::vector<wfdisc> out;
    for (const wfdisc& w : lines) {
        if (!out.empty()) {
            wfdisc& p = out.back();
            const double rate = static_cast<double>(w.smprate);
            const int width = sample_width(w.datatype);
            if (rate > 0 && width > 0 && p.smprate == w.smprate && p.chanid != w.chanid &&
                std::strcmp(p.sta, w.sta) == 0 && std::strcmp(p.chan, w.chan) == 0 &&
                std::strcmp(p.dir, w.dir) == 0 && std::strcmp(p.dfile, w.dfile) == 0 &&
                std::strcmp(p.datatype, w.datatype) == 0 &&
                w.foff == p.foff + static_cast<int64_t>(p.nsamp) * width &&
                std::fabs(w.time - (p.time + static_cast<double>(p.nsamp) / rate)) < kJoinedWithin) {
                // The joined line keeps the chanid and calibration of its first part, so it has to
                // be calibrated again before it is stored.
                p.nsamp += w.nsamp;
                p.endtime = p.time + static_cast<double>(p.nsamp - 1) / rate;
                continue;
            }
        }
        out.push_back(w);
    }
    return out;
}

// wfid and dir are replaced by fixed values, so the text depends neither on the numbering in the
// database nor on where the campaign lies. A line without an entry in `calibs` is written with its
// own calib.
std::string recording_wfdisc_text(const std::vector<wfdisc>& lines, const std::vector<double>& calibs) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        wfdisc w = lines[i];
        w.wfid = -1;
        set_field(w.dir, ".");
        text += (i < calibs.size() ? wfdisc_line(w, calibs[i]) : wfdisc_line(w)) + "\r\n";
    }
    return text;
}

// A file that cannot be opened reads as "", so a missing one differs from any text that is not
// empty. Binary mode keeps the line ends as they are for exact comparison.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// All recordings are calibrated in a single transaction, so a failure leaves the database with its
// former lines throughout. Only after the commit are rows without a recording listed and the
// wfdisc files brought up to date. A failed file write is returned in `error`, a database failure
// is thrown.
Calibrated calibrate_campaign(Db& db, const std::string& root, const StationTable& table) {
    Calibrated out;
    struct Recording {
        std::string file;
        std::vector<wfdisc> lines;
        std::vector<double> calibs;
    };
    std::vector<Recording> recs;
    std::set<int32_t> taken;  // chanids the lines take
    std::set<std::string> uncalibrated;
    db.begin();
    try {
        for (const RecRow& r : db.recordings()) {
            if (r.status != RecStatus::done && r.status != RecStatus::changed) continue;
            Recording rec;
            // An outdir of "." stands for the root itself and adds no folder to the path.
            rec.file = root + (r.outdir == "." ? "" : "/" + r.outdir) + "/" + r.stem + ".wfdisk";
            std::vector<WfRow> rows = db.lines_of(r.id);
            for (const WfRow& l : rows) rec.lines.push_back(l.w);
            // Lines cut at a change of row under an earlier table are cut
            // anew under this one.
            rec.lines = join_epoch_parts(rec.lines);
            out.uncalibrated += calibrate(table, rec.lines, rec.calibs);
            for (const wfdisc& now : rec.lines) {
                if (now.chanid >= 1) taken.insert(now.chanid);
                if (now.chanid == wfdisc_null.chanid) uncalibrated.insert(std::string(now.sta) + " " + now.chan);
            }
            // Compared after joining and cutting anew, so a line cut at the same samples as before
            // counts as unchanged. The loop runs only when the counts agree, which keeps its index
            // valid in both lists.
            bool recut = rows.size() != rec.lines.size();
            for (size_t i = 0; !recut && i < rows.size(); ++i)
                recut = rows[i].w.time != rec.lines[i].time || rows[i].w.nsamp != rec.lines[i].nsamp ||
                        rows[i].w.foff != rec.lines[i].foff;
            bool changed = recut;
            if (recut) {
                // Other lines: stored anew, with the figures of their samples.
                db.put_lines(r.id, rec.lines, rec.calibs);
                std::vector<LineDay> days;
                const std::string why = measure_quality(rec.lines, root, days);
                // Throwing takes back the new lines as well, so they are not kept without the
                // figures that belong to them.
                if (!why.empty()) throw DbError("Cannot measure " + r.source + ": " + why);
                put_quality(db, r.id, days);
            }
            // With the cuts unchanged, entry i is the same stretch of samples in both lists, and
            // only lines whose calibration differs are updated in place.
            for (size_t i = 0; !recut && i < rows.size(); ++i) {
                const wfdisc& was = rows[i].w;
                const wfdisc& now = rec.lines[i];
                if (was.chanid == now.chanid && rows[i].calib == rec.calibs[i] && was.calper == now.calper &&
                    std::strcmp(was.instype, now.instype) == 0)
                    continue;
                changed = true;
                db.set_calibration(r.id, rows[i].pos, now, rec.calibs[i]);
            }
            if (changed) ++out.rewritten;
            recs.push_back(std::move(rec));
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
    out.uncalibrated_channels.assign(uncalibrated.begin(), uncalibrated.end());
    // Listed in the order of the file's lines.
    std::vector<const StationRow*> unused;
    for (size_t i = 0; i < table.rows.size(); ++i)
        if (!taken.count(table.rows[i].chanid)) unused.push_back(&table.rows[i]);
    std::sort(unused.begin(), unused.end(), [](const StationRow* a, const StationRow* b) { return a->line < b->line; });
    for (const StationRow* row : unused)
        out.unmatched.push_back(table.file + ":" + std::to_string(row->line) + ": the row of " + row->sta + " " +
                                row->chan + " from " + iso_text(row->ondate) + " matches no recording");
    // Only the database with this file name prints the warnings; for others the list is still
    // returned in `unmatched`.
    if (db.path().ends_with("/" + db_name(0, 0)))
        for (const std::string& u : out.unmatched) std::fprintf(stderr, "keldro-batch: warning: %s\n", u.c_str());
    // Every file that differs from its lines is rewritten, also one that a
    // run stopped after the commit above left as it was.
    for (const Recording& rec : recs) {
        const std::string text = recording_wfdisc_text(rec.lines, rec.calibs);
        if (file_text(rec.file) == text) continue;
        std::string why = write_atomically(rec.file, text);
        // The first failure is the one reported; the remaining files are still tried.
        if (!why.empty() && out.error.empty()) out.error = why;
    }
    return out;
}

namespace {

struct StationFiles {
    std::string site, sitechan, xml;
};

// "YY-MM-DD hh:mm:ss", the 17 columns of lddate.
std::string load_date(int64_t t) {
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The load time goes into lddate and the creation time alike and is the only clock value used.
// With the same table, rates and `t` the texts can therefore be built again and compared with the
// files, which write_station_files and adopt_station_files rely on.
StationFiles station_files(const StationTable& table, const std::map<int32_t, double>& rates, int64_t t) {
    StationXmlInfo info;
    info.source = "keldro-batch";
    info.created = static_cast<double>(t);
    info.rates = rates;
    const std::string lddate = load_date(t);
    return {site_text(table, lddate), sitechan_text(table, lddate), stationxml_text(table, info)};
}

// Must run inside a transaction, as store_tables does it: the old rows are deleted first, and a
// failure halfway would otherwise leave the tables partly filled.
void fill_tables(Db& db, const StationTable& table, const std::string& lddate, int64_t t) {
    db.exec("DELETE FROM site; DELETE FROM sitechan");
    Stmt site(db.handle(),
              "INSERT INTO site(sta, ondate, offdate, lat, lon, elev, staname, statype, refsta, dnorth, deast,"
              " lddate) VALUES(?1,?2,?3,?4,?5,?6,?7,'ss','-',0,0,?8)");
    for (const StationEpoch& e : station_epochs(table)) {
        site.bind(1, e.sta).bind(2, static_cast<int64_t>(jdate_of(e.ondate)));
        site.bind(3, static_cast<int64_t>(e.open ? -1 : jdate_of(e.offdate)));
        // The table has metres, the database kilometres: an elevation of 1234 is stored as 1.234.
        // kept_station_rows turns this back, as it does the "-" written for an empty name.
        site.bind(4, e.lat).bind(5, e.lon).bind(6, e.elev / 1000.0);
        site.bind(7, e.staname.empty() ? std::string("-") : e.staname).bind(8, lddate);
        site.run();
        site.reset();
    }
    Stmt chan(db.handle(),
              "INSERT INTO sitechan(sta, chan, ondate, chanid, offdate, ctype, edepth, hang, vang, descrip,"
              " lddate) VALUES(?1,?2,?3,?4,?5,'n',?6,?7,?8,?9,?10)");
    for (const StationRow& r : table.rows) {
        chan.bind(1, r.sta).bind(2, r.chan).bind(3, static_cast<int64_t>(jdate_of(r.ondate)));
        chan.bind(4, static_cast<int64_t>(r.chanid)).bind(5, static_cast<int64_t>(r.open ? -1 : jdate_of(r.offdate)));
        chan.bind(6, r.edepth / 1000.0).bind(7, r.hang).bind(8, r.vang);
        chan.bind(9, r.descrip.empty() ? std::string("-") : r.descrip).bind(10, lddate);
        chan.run();
        chan.reset();
    }
    put_seed_codes(db, seed_codes_of(table));
    Stmt(db.handle(), "INSERT OR REPLACE INTO meta(key, value) VALUES('stations_time', ?1)").bind(1, t).run();
}

// Replaces the site and sitechan tables and the load time, in one commit.
void store_tables(Db& db, const StationTable& table, const std::string& lddate, int64_t t) {
    db.begin();
    try {
        fill_tables(db, table, lddate, t);
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}


// The sampling rate of each calibrated channel, by chanid, for the StationXML document.
std::map<int32_t, double> channel_rates(Db& db) {
    std::map<int32_t, double> rates;
    db.each_line_in_order([&](const WfRow& r) {
        // emplace keeps the first rate met for a chanid, so a later line with another rate does
        // not change it. Lines without a chanid are left out.
        if (r.w.chanid >= 0) rates.emplace(r.w.chanid, static_cast<double>(r.w.smprate));
    });
    return rates;
}

}  // namespace

// Returns "" or why a file could not be written. The tables are committed before the files, so
// after a failed write the next call finds files that differ and writes them all again.
std::string write_station_files(Db& db, const std::string& root, const StationTable& table) {
    const std::map<int32_t, double> rates = channel_rates(db);
    const std::string site = root + "/campaign.site", sitechan = root + "/campaign.sitechan",
                      xml = root + "/campaign.xml";
    // Nothing is written when the files are those of the stored load time
    // and the tables hold their rows (they are empty in a migrated file).
    Stmt old(db.handle(),
             "SELECT value, (SELECT count(*) FROM site), (SELECT count(*) FROM sitechan) FROM meta"
             " WHERE key='stations_time'");
    if (old.step() && old.i64(1) == static_cast<int64_t>(station_epochs(table).size()) &&
        old.i64(2) == static_cast<int64_t>(table.rows.size())) {
        // Built with the stored load time, not the present one; otherwise the dates alone would
        // make every comparison fail and each run would rewrite the files.
        StationFiles same = station_files(table, rates, old.i64(0));
        if (seed_codes(db) == seed_codes_of(table) && file_text(site) == same.site && file_text(sitechan) == same.sitechan && file_text(xml) == same.xml)
            return "";
    }
    // Ends the read of meta before store_tables replaces the same entry.
    old.reset();
    const int64_t t = static_cast<int64_t>(std::time(nullptr));
    store_tables(db, table, load_date(t), t);
    StationFiles now = station_files(table, rates, t);
    for (const auto& [path, text] : {std::pair{site, now.site}, {sitechan, now.sitechan}, {xml, now.xml}}) {
        std::string why = write_atomically(path, text);
        // Stops at the first failure, leaving the later files as they were.
        if (!why.empty()) return why;
    }
    return "";
}

// An open epoch is stored with offdate 0 and its open flag set, so the flag has to be read before
// the date.
std::vector<SeedCodesRow> seed_codes_of(const StationTable& table) {
    std::vector<SeedCodesRow> out;
    for (const StationRow& r : table.rows) {
        // The SEED station code is seedsta, else the station name.
        out.push_back(SeedCodesRow{r.chanid, r.sta, r.chan, r.ondate, r.open ? 0 : r.offdate, r.open, r.net,
                                   r.seedsta.empty() ? r.sta : r.seedsta, r.loc, r.seedchan});
    }
    return out;
}

StationTable kept_seed_codes(Db& db) {
    StationTable table;
    table.file = db.path() + " (seed_codes)";
    for (const SeedCodesRow& c : seed_codes(db)) {
        StationRow r;
        r.chanid = static_cast<int32_t>(c.chanid);
        r.sta = c.sta;
        r.chan = c.chan;
        r.ondate = c.ondate;
        r.offdate = c.offdate;
        r.open = c.open;
        r.net = c.net;
        r.loc = c.loc;
        r.seedchan = c.seedchan;
        // Reverses the fallback of seed_codes_of: a code equal to the station name comes back as
        // empty, and passing the rows through seed_codes_of again gives the same codes.
        if (c.seedsta != c.sta) r.seedsta = c.seedsta;
        table.rows.push_back(std::move(r));
    }
    return table;
}

// Starts from the seed codes and adds position, orientation and calibration where the other tables
// have them. A row without a sitechan or site entry keeps the defaults of StationRow for those
// fields.
StationTable kept_station_rows(Db& db) {
    StationTable table = kept_seed_codes(db);
    table.file = db.path() + " (site, sitechan, seed_codes)";
    // Rounded to a millionth of a metre to drop the noise of the division by 1000: 1.2345 km gives
    // 1234500000, then 1234.5 m.
    auto metres = [](double km) { return std::round(km * 1e9) / 1e6; };
    auto given = [](const std::string& s) { return s == "-" ? std::string() : s; };
    struct Chan {
        double edepth, hang, vang, calib, calper;
        std::string descrip, instype;
    };
    std::map<int64_t, Chan> chans;
    // One wfdisc line stands for each chanid. The left join keeps channels without any line, whose
    // calib and calper then become 0 and instype "".
    Stmt c(db.handle(),
           "SELECT h.chanid, h.edepth, h.hang, h.vang, h.descrip, w.calib, w.calper, w.instype FROM sitechan h"
           " LEFT JOIN (SELECT chanid, calib, calper, instype FROM wfdisc WHERE chanid >= 0 GROUP BY chanid) w"
           " ON w.chanid = h.chanid");
    while (c.step())
        chans[c.i64(0)] = Chan{metres(c.real(1)), c.real(2), c.real(3), c.is_null(5) ? 0 : c.real(5),
                               c.is_null(6) ? 0 : c.real(6), given(c.text(4)), c.is_null(7) ? "" : given(c.text(7))};
    struct Site {
        std::string sta, staname;
        int64_t ondate, offdate;
        double lat, lon, elev;
    };
    std::vector<Site> sites;
    Stmt s(db.handle(), "SELECT sta, ondate, offdate, lat, lon, elev, staname FROM site ORDER BY sta, ondate");
    while (s.step())
        sites.push_back(Site{s.text(0), given(s.text(6)), s.i64(1), s.i64(2), s.real(3), s.real(4), metres(s.real(5))});
    for (StationRow& r : table.rows) {
        if (const auto it = chans.find(r.chanid); it != chans.end()) {
            const Chan& h = it->second;
            r.edepth = h.edepth;
            r.hang = h.hang;
            r.vang = h.vang;
            r.descrip = h.descrip;
            r.calib = h.calib;
            // calper passes through the wfdisc's float column.
            r.calper = decimal_calib(static_cast<float>(h.calper));
            r.instype = h.instype;
        }
        // The site table holds dates as year and day of year, so the row's start is brought to the
        // same form. Both ends count: a site from 2020100 to 2021050 still applies on 2021050. The
        // loop does not stop at a match, so when one epoch ends and the next starts on the same
        // day, the later one wins.
        const int64_t jd = jdate_of(r.ondate);
        for (const Site& e : sites)
            if (e.sta == r.sta && jd >= e.ondate && (e.offdate < 0 || jd <= e.offdate)) {
                r.lat = e.lat;
                r.lon = e.lon;
                r.elev = e.elev;
                r.staname = e.staname;
            }
    }
    return table;
}

// Takes over existing files when the database lacks their load time: the time is read from the
// XML, all three texts are built again with it, and only if each equals its file are the tables
// stored. On false the database is unchanged.
bool adopt_station_files(Db& db, const std::string& root, const StationTable& table) {
    const std::string xml = file_text(root + "/campaign.xml");
    const size_t from = xml.find("<Created>"), to = xml.find("Z</Created>");
    double created = 0;
    // The 9 skipped characters are the opening tag; the Z is left out of the text to parse.
    if (from == std::string::npos || to == std::string::npos || to < from ||
        !parse_iso_time(xml.substr(from + 9, to - from - 9), created))
        return false;
    const int64_t t = static_cast<int64_t>(created);
    const StationFiles files = station_files(table, channel_rates(db), t);
    if (file_text(root + "/campaign.site") != files.site || file_text(root + "/campaign.sitechan") != files.sitechan ||
        xml != files.xml)
        return false;
    store_tables(db, table, load_date(t), t);
    return true;
}

// Stamped with the present time and only returned: neither campaign.xml nor the stored load time
// changes.
std::string stationxml_with_comments(Db& db, const StationTable& table,
                                    const std::map<int32_t, std::vector<StationXmlInfo::Comment>>& comments) {
    StationXmlInfo info;
    info.source = "keldro-batch";
    info.created = static_cast<double>(std::time(nullptr));
    info.rates = channel_rates(db);
    info.comments = comments;
    return stationxml_text(table, info);
}

}  // namespace campaign
