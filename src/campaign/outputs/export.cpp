#include "campaign/outputs/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "campaign/session/command.h"
#include "campaign/session/db.h"
#include "campaign/outputs/correct.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/command.h"
#include "campaign/session/tree.h"
#include "campaign/session/session.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"
#include "mseed/export.h"
#include "mseed/mseed.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

namespace {

// Reads a recording's wfdisc file; its sample files are taken from the
// file's own folder, whatever its dir column says. Messages name it `shown`.
css::Wfdisc read_index(const std::string& path, const std::string& shown) {
    css::Wfdisc wf = css::read_wfdisc(path);
    const std::string folder = path.substr(0, path.rfind('/'));
    for (css::WfdiscLine& line : wf.lines) line.path = folder + "/" + line.dfile;
    wf.path = shown;
    return wf;
}

// The traces of a recording's lines; throws mseed::Error naming the line
// and channel when a channel gets no SEED codes.
std::vector<mseed::TraceSource> traces_of(const css::Wfdisc& wf, const mseed::ExportOptions& opt,
                                          std::vector<std::string>& warnings) {
    return mseed::wfdisc_traces(wf, opt, warnings);
}

// The codes a recording's traces were written with: its distinct network
// codes and its distinct location codes, each list joined by commas.
struct WrittenCodes {
    std::string network, location;
};

WrittenCodes written_codes(const std::vector<const mseed::TraceSource*>& traces) {
    std::set<std::string> nets, locs;
    for (const mseed::TraceSource* t : traces) {
        nets.insert(t->codes.network);
        locs.insert(t->codes.location);
    }
    auto join = [](const std::set<std::string>& v) {
        std::string out;
        for (auto it = v.begin(); it != v.end(); ++it) out += (it == v.begin() ? "" : ",") + *it;
        return out;
    };
    return {join(nets), join(locs)};
}

std::string export_key(const RecRow& r, const WrittenCodes& c, const SdsOptions& opt, const std::string& correction) {
    return nlohmann::json({r.xxh3, r.converted_at, c.network, c.location, opt.record_length, correction}).dump();
}

std::string export_key(const SdsExportRow& e) {
    return nlohmann::json({e.xxh3, e.converted_at, e.network, e.location, e.record_length, e.correction}).dump();
}

// The day files an export looks at: those of the stations asked for (all
// when none) on the UTC days that the window [start, end) touches.
class Part {
public:
    explicit Part(const SdsOptions& opt) : opt_(opt) {}

    bool whole() const { return opt_.sta.empty() && !opt_.has_start && !opt_.has_end; }

    // `path` is a day file YEAR/NET/STA/CHAN.D/NET.STA.LOC.CHAN.D.YEAR.DOY
    // of the part; a path of another form is not.
    bool has(const std::string& path) const {
        if (whole()) return true;
        std::vector<std::string> parts;
        for (size_t at = 0;;) {
            const size_t slash = path.find('/', at);
            parts.push_back(path.substr(at, slash == std::string::npos ? slash : slash - at));
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        if (parts.size() != 5) return false;
        if (!opt_.sta.empty() &&
            std::find(opt_.sta.begin(), opt_.sta.end(), parts[2]) == opt_.sta.end())
            return false;
        int year = 0, doy = 0;
        char tail = 0;
        const std::string& name = parts[4];
        if (name.size() < 8 ||
            std::sscanf(name.c_str() + name.size() - 8, "%4d.%3d%c", &year, &doy, &tail) != 2)
            return false;
        using namespace std::chrono;
        const auto first = sys_days{std::chrono::year{year} / January / 1} + days{doy - 1};
        const double day_start = static_cast<double>(first.time_since_epoch().count()) * 86400.0;
        if (opt_.has_end && !(day_start < opt_.end)) return false;
        if (opt_.has_start && !(day_start + 86400.0 > opt_.start)) return false;
        return true;
    }

private:
    const SdsOptions& opt_;
};

bool stopped(const SdsOptions& opt) { return opt.stop && opt.stop->load() != 0; }

// What an export did, for its summary line.
struct Tally {
    std::string sds;
    size_t recordings = 0;
    int written = 0, unchanged = 0, removed = 0, failed = 0;
};

void print_summary(const Tally& t) {
    const std::string failed = t.failed ? ", " + std::to_string(t.failed) + " failed" : "";
    std::printf(
        "Exported %zu recordings into %s: %d day files written, %d unchanged, %d removed%s\n",
        t.recordings, t.sds.c_str(), t.written, t.unchanged, t.removed, failed.c_str());
}

// run_export_sds after its usage checks: every failure is told on standard
// error and gives status 1; `t` holds what was done so far.
int export_sds(const SdsOptions& opt, const StationTable* table, Tally& t) {
    SessionOptions so;
    so.root = opt.root;
    so.use = Use::write;
    so.stop = opt.stop;
    int status = 0;
    const std::unique_ptr<Session> session = open_session(so, status);
    if (!session) return status;
    for (const auto& [source, failure] : session->not_recovered()) status = fail(source + ": " + failure);
    const std::string& root = session->root();
    std::string why = make_folders(opt.sds);
    if (!why.empty()) return fail(why);
    const std::string sds = real_path(opt.sds);
    t.sds = sds;
    if (const int n = remove_temporaries(sds, ""); n > 0)
        std::printf("Recovered: removed %d temporary %s a killed export left in %s\n", n, n == 1 ? "file" : "files",
                    sds.c_str());

    try {
        Db& db = session->db();
        std::map<int64_t, SdsExportRow> before;
        for (SdsExportRow& e : sds_exports(db, sds)) before[e.recording] = std::move(e);
        for (const auto& [id, e] : before)
            if (e.corrected != opt.correct_time)
                return fail(sds + " holds " + (e.corrected ? "corrected" : "raw") + " data: " +
                                (opt.correct_time ? "a corrected" : "a raw") + " export goes into another SDSROOT",
                            2);
        std::unique_ptr<ClockCorrector> corrector;
        if (opt.correct_time) corrector = std::make_unique<ClockCorrector>(db);
        std::map<int64_t, std::string> correction;  // per recording, what was applied
        // Without --stations, the codes that the last run with a station
        // table kept.
        StationTable kept;
        if (table) {
            // The table with the chanids the campaign keeps for its rows.
            kept = *table;
            keep_chanids(db, kept, false);
            table = &kept;
        } else {
            kept = kept_seed_codes(db);
            if (!kept.rows.empty()) table = &kept;
        }
        mseed::ExportOptions mopt;
        mopt.network = opt.network;
        mopt.location = opt.location;
        mopt.record_length = opt.record_length;
        mopt.codes = codes_from(table, opt.network, opt.location);
        // The traces of the whole campaign; their sample files are opened
        // only while a day file is packed from them.
        std::vector<mseed::TraceSource> traces;
        std::vector<int64_t> owner;  // recording of each trace
        std::map<int64_t, RecRow> exported;
        // Recordings whose placement could not be finished are not in place.
        std::set<std::string> unplaced;
        for (const auto& [source, failure] : session->not_recovered()) unplaced.insert(source);
        for (const RecRow& r : db.recordings()) {
            if (r.status != RecStatus::done || unplaced.count(r.source)) continue;
            try {
                const css::Wfdisc wf = recording_index(root, r);
                for (const std::string& m : wf.messages) fail("warning: " + m);
                std::vector<std::string> warnings;
                std::vector<mseed::TraceSource> got = traces_of(wf, mopt, warnings);
                for (const std::string& w : warnings) fail("warning: " + w);
                if (corrector) {
                    nlohmann::json applied = nlohmann::json::array();
                    for (size_t i = 0; i < got.size() && i < wf.lines.size(); ++i) {
                        nlohmann::json a = corrector->correct(wf.lines[i].sta, wf.lines[i].chan, got[i]);
                        if (!a.is_null()) applied.push_back(std::move(a));
                    }
                    for (const std::string& w : corrector->take_warnings()) fail("warning: " + w);
                    correction[r.id] = applied.dump();
                }
                for (mseed::TraceSource& tr : got) {
                    traces.push_back(std::move(tr));
                    owner.push_back(r.id);
                }
                exported[r.id] = r;
            } catch (const std::exception& e) {
                status = fail(e.what());
            }
        }
        std::map<int64_t, std::vector<const mseed::TraceSource*>> traces_of_rec;
        for (size_t i = 0; i < traces.size(); ++i) traces_of_rec[owner[i]].push_back(&traces[i]);
        std::map<int64_t, WrittenCodes> codes;
        for (const auto& [id, r] : exported) codes[id] = written_codes(traces_of_rec[id]);
        const std::vector<mseed::DayFile> plan = mseed::plan_days(traces);
        std::map<int64_t, std::set<std::string>> days_of;
        for (const mseed::DayFile& d : plan)
            for (const mseed::DayPiece& p : d.pieces) days_of[owner[p.trace]].insert(d.path);
        // Day files to rebuild: those of recordings new to this archive or
        // exported otherwise, those their earlier export touched, those of
        // recordings no longer exported, and any that went missing.
        std::set<std::string> affected;
        for (const auto& [id, r] : exported) {
            auto b = before.find(id);
            // The codes (and so the station table) name the day files.
            if (b != before.end() && export_key(b->second) == export_key(r, codes[id], opt, correction[id]) &&
                std::set<std::string>(b->second.days.begin(), b->second.days.end()) == days_of[id])
                continue;
            affected.insert(days_of[id].begin(), days_of[id].end());
            if (b != before.end()) affected.insert(b->second.days.begin(), b->second.days.end());
        }
        for (const auto& [id, e] : before)
            if (!exported.count(id)) affected.insert(e.days.begin(), e.days.end());
        for (const mseed::DayFile& d : plan)
            if (::access((sds + "/" + d.path).c_str(), F_OK) != 0) affected.insert(d.path);

        const Part part(opt);
        std::set<std::string> planned, failed;
        for (const mseed::DayFile& d : plan) {
            planned.insert(d.path);
            if (!part.has(d.path)) continue;
            // Stopped: the day files not written yet count as failed, so
            // that the next export takes their recordings up again.
            if (stopped(opt)) {
                failed.insert(d.path);
                continue;
            }
            if (!affected.count(d.path)) {
                ++t.unchanged;
                continue;
            }
            try {
                std::printf("%s\n", mseed::write_day(sds, traces, d, opt.record_length).c_str());
                ++t.written;
            } catch (const std::exception& e) {
                status = fail(e.what());
                failed.insert(d.path);
                ++t.failed;
            }
        }
        for (const std::string& d : affected) {
            if (planned.count(d) || !part.has(d)) continue;
            const std::string path = sds + "/" + d;
            if (::unlink(path.c_str()) == 0) {
                std::printf("removed %s\n", path.c_str());
                ++t.removed;
            } else if (errno != ENOENT) {
                status = fail("Cannot remove " + path + ": " + std::strerror(errno));
                failed.insert(d);
                ++t.failed;
            }
        }
        // A recording's row is brought up to date only when every day file
        // it had and has was looked at and none failed; else the next export
        // takes it up again.
        auto settled = [&](const auto& days) {
            return std::all_of(days.begin(), days.end(), [&](const std::string& d) {
                return part.has(d) && !failed.count(d);
            });
        };
        for (const auto& [id, r] : exported) {
            const std::set<std::string>& d = days_of[id];
            if (part.whole() ||
                std::any_of(d.begin(), d.end(), [&](const std::string& x) { return part.has(x); }))
                ++t.recordings;
        }
        db.begin();
        try {
            const std::string now = utc_now();
            for (const auto& [id, e] : before)
                if (!exported.count(id) && settled(e.days)) remove_sds_export(db, sds, id);
            for (const auto& [id, r] : exported) {
                const std::set<std::string>& d = days_of[id];
                auto b = before.find(id);
                if (!settled(d) || (b != before.end() && !settled(b->second.days))) continue;
                put_sds_export(db, SdsExportRow{sds, id, r.xxh3, r.converted_at, codes[id].network,
                                                codes[id].location, opt.record_length,
                                                std::vector<std::string>(d.begin(), d.end()), now, opt.correct_time,
                                                correction[id]});
            }
            db.commit();
        } catch (...) {
            db.rollback();
            throw;
        }
        // With the station table, the tree's StationXML: a Comment on each
        // channel epoch whose data were corrected, with their span and the
        // largest correction.
        if (opt.correct_time && !opt.stations.empty() && !stopped(opt)) {
            struct Span {
                double begin = 0, end = 0, largest = 0;
                bool any = false;
            };
            std::map<int32_t, Span> spans;
            for (const auto& [id, applied] : correction) {
                if (applied.empty()) continue;
                for (const auto& a : nlohmann::json::parse(applied)) {
                    const StationRow* row =
                        match_row(*table, a["sta"].get<std::string>(), a["chan"].get<std::string>(), a["start"].get<double>());
                    if (!row) continue;
                    Span& s = spans[row->chanid];
                    const double b = a["start"].get<double>(), e = a["end"].get<double>();
                    s.begin = s.any ? std::min(s.begin, b) : b;
                    s.end = s.any ? std::max(s.end, e) : e;
                    s.largest = std::max(s.largest, a["largest"].get<double>());
                    s.any = true;
                }
            }
            std::map<int32_t, std::vector<StationXmlInfo::Comment>> comments;
            for (const auto& [chanid, s] : spans) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "Times corrected by the clock model of the recorder's time stamps; largest correction "
                              "%.3f s",
                              s.largest);
                comments[chanid].push_back({text, s.begin, s.end});
            }
            const std::string xml = sds + "/stations.xml";
            if (const std::string w = write_atomically(xml, stationxml_with_comments(db, *table, comments)); !w.empty())
                status = fail(w);
            else
                std::printf("%s\n", xml.c_str());
        }
    } catch (const std::exception& e) {
        return fail(e.what(), stopped(opt) ? 128 + opt.stop->load() : 1);
    }
    return stopped(opt) ? 128 + opt.stop->load() : status;
}

}  // namespace

css::Wfdisc recording_index(const std::string& root, const RecRow& r) {
    const std::string rel = (r.outdir == "." ? "" : r.outdir + "/") + r.stem + ".wfdisk";
    return read_index(root + "/" + rel, rel);
}

std::function<std::string(const css::WfdiscLine&, mseed::Codes&)> codes_from(const StationTable* table,
                                                                             const std::string& network,
                                                                             const std::string& location) {
    return [table, network, location](const css::WfdiscLine& line, mseed::Codes& c) -> std::string {
        const StationRow* row = table ? line_row(*table, line.sta, line.chan, line.time, line.chanid) : nullptr;
        c.network = row && !row->net.empty() ? row->net : network;
        c.station = row && !row->seedsta.empty() ? row->seedsta : line.sta;
        c.location = row && !row->loc.empty() ? row->loc : location;
        c.channel = row && !row->seedchan.empty() ? row->seedchan : mseed::seed_channel(line.chan);
        const std::string in_table = table ? " in the station table" : "";
        if (c.network.empty()) return "no network code for channel '" + line.chan + "'" + in_table + "; --network gives one";
        if (c.channel.empty()) {
            return "channel '" + line.chan + "' is not a SEED channel code (1-3 upper-case letters or digits)" +
                   (table ? " and has no seedchan in the station table" : "");
        }
        return "";
    };
}

std::string write_recording_mseed(const std::string& wfdisc_path, const std::string& mseed_path,
                                  const std::string& shown, const std::string& network,
                                  const std::string& location, int record_length, unsigned threads,
                                  const StationTable* stations) {
    try {
        const css::Wfdisc wf = read_index(wfdisc_path, shown);
        mseed::ExportOptions opt;
        opt.network = network;
        opt.location = location;
        opt.record_length = record_length;
        opt.threads = threads;
        opt.codes = codes_from(stations, network, location);
        std::vector<std::string> warnings;
        traces_of(wf, opt, warnings);  // the codes, checked before anything is written
        mseed::write_wfdisc_mseed(wf, opt, mseed_path);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

int run_export_sds(const SdsOptions& opt) {
    if (!mseed::valid_record_length(opt.record_length))
        return fail("--record-length: " + std::to_string(opt.record_length) +
                        " is not a power of two from 512 to 8192",
                    2);
    StationTable table;
    if (!opt.stations.empty() && !load_stations(opt.stations, table)) return 2;
    Tally t;
    t.sds = opt.sds;
    const int status = export_sds(opt, opt.stations.empty() ? nullptr : &table, t);
    print_summary(t);
    if (status > 128)
        std::printf("Stopped by signal %d (%s): the day files written are kept; the rest were not written\n",
                    status - 128, signal_name(status - 128).c_str());
    return status;
}

int run_picture(const std::function<int()>& draw) {
    try {
        return draw();
    } catch (const plot::UsageError& e) {
        return fail(e.what(), 2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// The station table's order for the panels of a wfdisc file in a campaign's
// tree (campaign.wfdisc, or a recording's file below OUTROOT): the sitechan
// rows of the first keldro.sqlite in the file's folder or one above it. None
// outside a campaign or where no station table was applied.
std::vector<std::pair<std::string, std::string>> campaign_order(const std::string& wfdisc) {
    std::string folder = absolute_path(wfdisc);
    for (size_t slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
        folder.resize(slash);
        const std::string path = folder + "/" + db_name(0, 0);
        if (access(path.c_str(), F_OK) != 0) continue;
        try {
            SessionOptions so;
            so.root = folder;
            so.metadata_only = true;
            Session session(so);
            return station_table_order(session.db());
        } catch (const std::exception& e) {
            fail("warning: " + path + ": " + e.what() + "; the panels come in the recordings' order");
            return {};
        }
    }
    return {};
}

int run_plot(const plot::Request& request) {
    return run_picture([&] {
        plot::Request req = request;
        req.table_order = campaign_order(req.wfdisc);
        plot::Result r = plot::draw(req);
        for (const std::string& w : r.warnings) fail("warning: " + w);
        if (!r.no_data.empty()) return fail(r.no_data);
        if (req.out.empty()) std::printf("%s\n", r.out.c_str());
        return 0;
    });
}

}  // namespace campaign
