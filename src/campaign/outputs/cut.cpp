/*
 * Writes windows of a campaign's waveforms as folders of CSS, miniSEED or SAC files, one for a
 * start and end or one per event of a catalogue. cut() copies what it needs out of the database,
 * checks the options against it and lets threads take windows from a shared counter. Job::write
 * plans a window's segments with plan_window, records their metadata and has a writer fill a
 * temporary folder, which is renamed into place. The writers read samples through each_chunk,
 * which also watches for the stop signal. A folder already there is kept unless its recorded
 * metadata differ.
 */
#include "campaign/outputs/correct.h"
#include "campaign/outputs/cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <xxhash.h>

#include "campaign/session/command.h"
#include "campaign/session/session.h"
#include "campaign/outputs/events.h"
#include "campaign/outputs/export.h"
#include "campaign/session/command.h"
#include "campaign/outputs/sac.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"
#include "campaign/session/report_path.h"
#include "campaign/outputs/responses.h"
#include "mseed/mseed.h"
#include "mseed/stored.h"
#include "timefmt/timefmt.h"
#include "wfdisc/wfdisc.h"
#include "wfdisc_read/wfdisc_read.h"

namespace campaign {

namespace {

// An empty list stands for no restriction.
bool wanted(const std::vector<std::string>& names, const std::string& name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// Index of the first sample of a line (first at `time`, `rate` Hz) at or
// after `t`, within a millionth of a sample.
int64_t sample_at(double time, double rate, double t) {
    // The small allowance keeps rounding from skipping a sample: 100.0000002 gives 100, not 101,
    // while 100.5 gives 101. The result is negative for a time before the line and may pass its
    // end, so plan_window clamps it to the line's samples.
    return static_cast<int64_t>(std::ceil((t - time) * rate - 1e-6));
}

// Thrown by each_chunk to leave a writer midway. It is not a std::exception, so a stop cannot be
// mistaken for a failure by the handlers of those.
struct Stopped {};

// One window to write.
struct Window {
    std::string name;  // as told: the event folder or the --out folder
    std::string dest;  // the folder written
    double t0 = 0, t1 = 0;
    // Points into the event list that cut() holds, which must not change while windows exist. Null
    // for a window given by start and end.
    const Event* event = nullptr;
};

enum class Done { written, rewritten, existing, empty, failed, stopped };

// These words serve both the terminal lines and the report, where they are also the keys of the
// summary.
const char* done_word(Done d) {
    switch (d) {
    case Done::written: return "written";
    case Done::rewritten: return "rewritten";
    case Done::existing: return "exists";
    case Done::empty: return "no data";
    case Done::failed: return "failed";
    case Done::stopped: return "stopped";
    }
    return "";
}

struct Result {
    // A window that no thread got to before a stop keeps this value and is counted as not written.
    Done done = Done::stopped;
    int segments = 0, files = 0;
    int64_t samples = 0;
    std::string message;
    std::string why;  // what changed, for a window rewritten
};

// What every window reads from: the campaign's lines, its station metadata
// and SEED codes.
struct Campaign {
    std::string root;
    // Grouped by station and channel and by time within them, as plan_window needs. CutPiece::line
    // is an index into this vector, so its order must stay fixed once windows are planned.
    std::vector<CutLine> lines;
    std::map<int64_t, CutSite> sites;  // by chanid
    // Returns an empty string when the codes were found, else the reason they were not.
    std::function<std::string(const css::WfdiscLine&, mseed::Codes&)> codes;
    // Filled for SAC output alone; the other formats leave it empty.
    std::vector<response::Channel> responses;  // of campaign.xml, when the campaign has one
    std::unique_ptr<ClockCorrector> corrector;  // with --correct-time
};

// A line of station `sta`, channel `chan` at `time`, as the SEED codes are
// looked up for.
css::WfdiscLine line_at(const std::string& sta, const std::string& chan, double time) {
    css::WfdiscLine w;
    w.sta = sta;
    w.chan = chan;
    w.time = time;
    return w;
}

// The line as its samples are read.
css::WfdiscLine read_line(const Campaign& c, const CutLine& l) {
    css::WfdiscLine w = line_at(l.sta, l.chan, l.time);
    w.nsamp = l.nsamp;
    w.foff = l.foff;
    // Stored paths are relative to the campaign's folder.
    w.path = c.root + "/" + l.path;
    if (!css::parse_sample_type(l.datatype, w.type)) throw css::Error(w.path + ": datatype '" + l.datatype + "' is unknown");
    return w;
}

mseed::Codes codes_of(const Campaign& c, const CutSegment& s) {
    mseed::Codes codes;
    // The codes are asked for at the segment's own start, which can lie well after the start of
    // the line it is cut from.
    const std::string why = c.codes(line_at(s.sta, s.chan, s.start), codes);
    if (!why.empty()) throw mseed::Error(s.sta + " " + s.chan + ": " + why);
    return codes;
}

// Hands the signed counts of a segment to `f` in pieces, reading only the
// bytes of its samples.
void each_chunk(const Campaign& c, const CutSegment& s, const std::atomic<int>* stop,
                const std::function<void(const int32_t*, size_t)>& f) {
    // 65536 counts at a time, so memory stays the same however long the window is.
    std::vector<int32_t> buf(1u << 16);
    for (const CutPiece& p : s.pieces) {
        const css::WfdiscLine w = read_line(c, c.lines[p.line]);
        mseed::LineCounts r(w);
        // A data file shorter than its line says is told before any sample of this piece is handed
        // on, with both numbers in the message.
        if (r.available() < p.first + p.count)
            throw css::Error(w.path + " holds " + std::to_string(r.available()) + " samples of " + w.sta + " " +
                             w.chan + ", the window needs " + std::to_string(p.first + p.count));
        if (!r.seek(p.first)) throw css::Error("Cannot go to sample " + std::to_string(p.first) + " of " + w.path);
        for (int64_t left = p.count; left > 0;) {
            // Looked at before each read, so after a signal at most the chunk already read is
            // still written.
            if (stop && stop->load() != 0) throw Stopped{};
            const size_t n = r.read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())));
            // Without this a file that ends early would keep the loop running for ever, as left
            // would no longer fall.
            if (n == 0) throw css::Error(w.path + " ends before sample " + std::to_string(p.first + p.count));
            f(buf.data(), n);
            left -= static_cast<int64_t>(n);
        }
    }
}

// An output file that closes itself when an exception passes. Writers call close() themselves on
// success, because the destructor cannot report an error that shows only on closing.
class File {
public:
    explicit File(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw mseed::Error("Cannot create " + path + ": " + std::strerror(errno));
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    void write(const void* data, size_t n) { mseed::write_all(fd_, static_cast<const char*>(data), n, path_); }
    void write_at(const void* data, size_t n, off_t at) {
        // pwrite leaves the file's own position alone, so a later write() still appends. A short
        // write counts as an error here.
        if (::pwrite(fd_, data, n, at) != static_cast<ssize_t>(n))
            throw mseed::Error("Cannot write " + path_ + ": " + std::strerror(errno));
    }
    void close() {
        const int fd = fd_;
        // Cleared before closing, so that the destructor does not close the same descriptor again
        // when the throw below unwinds.
        fd_ = -1;
        if (::close(fd) != 0) throw mseed::Error("Cannot write " + path_ + ": " + std::strerror(errno));
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Names of a window's files: `stem`, then `stem`.2, .3 ... for the further
// segments of one channel.
class Names {
public:
    std::string next(const std::string& stem, const std::string& ext) {
        // Counting goes by stem alone: the first "STA.CHAN" gets no number, the second ".2". One
        // object serves one window, so numbers begin again in the next folder.
        const int n = ++seen_[stem];
        return stem + (n > 1 ? "." + std::to_string(n) : "") + ext;
    }

private:
    std::map<std::string, int> seen_;
};

void put_le32(unsigned char* at, uint32_t v) {
    // Shifting gives the same bytes on any machine: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The window as CSS 3.0: window.wfdisc and a sample file of i4 signed counts
// per segment.
int write_css(const Campaign& c, const std::vector<CutSegment>& segs, const std::string& dir,
              const std::atomic<int>* stop) {
    std::string text;
    Names names;
    int wfid = 0;
    for (const CutSegment& s : segs) {
        // The first line can speak for the whole segment in chanid, calib and calper, since
        // plan_window begins a new segment where the chanid changes.
        const CutLine& first = c.lines[s.pieces.front().line];
        const std::string dfile = names.next(s.sta + "." + s.chan, ".w");
        File f(dir + "/" + dfile);
        std::vector<unsigned char> bytes;
        each_chunk(c, s, stop, [&](const int32_t* v, size_t n) {
            bytes.resize(4 * n);
            // The cast keeps the bits of a negative count, as the i4 datatype expects: -1 becomes
            // four bytes of FF.
            for (size_t i = 0; i < n; ++i) put_le32(&bytes[4 * i], static_cast<uint32_t>(v[i]));
            f.write(bytes.data(), bytes.size());
        });
        f.close();
        wfdisc w = wfdisc_null;
        set_field(w.sta, s.sta);
        set_field(w.chan, s.chan);
        w.time = s.start;
        // Numbered from 1 within the window, apart from the campaign's own wfids.
        w.wfid = ++wfid;
        w.chanid = static_cast<int32_t>(first.chanid);
        w.jdate = jdate_of(s.start);
        // The time of the last sample, not the end of its interval: 100 samples at 100 Hz end 0.99
        // s after the start.
        w.endtime = s.start + static_cast<double>(s.nsamp - 1) / s.rate;
        w.nsamp = static_cast<int32_t>(s.nsamp);
        w.smprate = static_cast<float>(s.rate);
        w.calper = static_cast<float>(first.calper);
        set_field(w.datatype, "i4");
        // The sample files lie beside window.wfdisc, so the folder can be moved or renamed, as
        // Job::write does, without touching the lines.
        set_field(w.dir, ".");
        set_field(w.dfile, dfile);
        w.foff = 0;
        text += wfdisc_line(w, first.calib) + "\r\n";
    }
    File wf(dir + "/window.wfdisc");
    wf.write(text.data(), text.size());
    wf.close();
    // One sample file per segment and the wfdisc.
    return static_cast<int>(segs.size()) + 1;
}

// The window as miniSEED: window.mseed with each segment a trace.
int write_mseed(const Campaign& c, const std::vector<CutSegment>& segs, const std::string& dir, int record_length,
                const std::atomic<int>* stop) {
    File f(dir + "/window.mseed");
    nlohmann::json applied = nlohmann::json::array();
    for (const CutSegment& s : segs) {
        mseed::TraceSource t;
        t.start_us = mseed::to_us(s.start);
        t.rate = s.rate;
        t.nsamp = s.nsamp;
        // This must come before the TraceWriter is made: correct() moves t.start_us, and the
        // writer packs its records from that start. A station without a model gives null and goes
        // out on its sample clock's times.
        if (c.corrector)
            if (nlohmann::json a = c.corrector->correct(s.sta, s.chan, t); !a.is_null()) applied.push_back(std::move(a));
        std::vector<char> copy;
        mseed::TraceWriter tw(codes_of(c, s), t.start_us, s.rate, record_length, [&](const char* rec, int len) {
            // Timing is set only for a corrected trace; other records go out as they were packed.
            if (!t.timing) return f.write(rec, static_cast<size_t>(len));
            // The writer hands its record out as const, so the new times are put into a copy. The
            // buffer is kept between records to save allocations.
            copy.assign(rec, rec + len);
            mseed::retime_record(copy.data(), len, t.timing);
            f.write(copy.data(), copy.size());
        });
        each_chunk(c, s, stop, [&](const int32_t* v, size_t n) { tw.add(v, n); });
        tw.finish();
    }
    f.close();
    if (!c.corrector) return 1;
    // What was applied to each segment.
    const std::string text = applied.dump(2) + "\n";
    File p(dir + "/window.clock.json");
    p.write(text.data(), text.size());
    p.close();
    return 2;
}

// The window as SAC: a file per segment, NET.STA.LOC.CHAN.sac, and beside
// it NET.STA.LOC.CHAN.sacpz, its channel's pole-zero file, where the
// campaign's StationXML gives the channel a response.
int write_sac(const Campaign& c, const std::vector<CutSegment>& segs, const std::string& dir, const Event* ev,
              const std::atomic<int>* stop) {
    Names names;
    int files = 0;
    for (const CutSegment& s : segs) {
        const mseed::Codes codes = codes_of(c, s);
        const CutLine& first = c.lines[s.pieces.front().line];
        sac::Header h;
        // Begin, end and origin below are counted from the time that set_reference returns, not
        // from the one it was given. With an event the reference is its origin, so a window that
        // starts 60 s before it has b near -60.
        const double ref = h.set_reference(ev ? ev->time : s.start);
        h.set(sac::iztype, ev ? sac::kIo : sac::kIb);
        h.set(sac::delta, static_cast<float>(1.0 / s.rate));
        h.set(sac::b, static_cast<float>(s.start - ref));
        h.set(sac::e, static_cast<float>(s.start - ref + static_cast<double>(s.nsamp - 1) / s.rate));
        h.set(sac::npts, static_cast<int32_t>(s.nsamp));
        // Without a positive calib the field keeps what a new header holds.
        if (first.calib > 0) h.set(sac::scale, static_cast<float>(first.calib));
        h.set(sac::kstnm, codes.station);
        h.set(sac::knetwk, codes.network);
        h.set(sac::khole, codes.location);
        h.set(sac::kcmpnm, codes.channel);
        h.set(sac::lovrok, int32_t{1});
        auto site = c.sites.find(first.chanid);
        // Orientation and burial depth are known for a channel even when its station has no
        // position, so the two are tested apart.
        const bool has_site = site != c.sites.end() && site->second.has_site;
        if (site != c.sites.end()) {
            h.set(sac::cmpaz, static_cast<float>(site->second.hang));
            h.set(sac::cmpinc, static_cast<float>(site->second.vang));
            h.set(sac::stdp, static_cast<float>(site->second.edepth));
        }
        if (has_site) {
            h.set(sac::stla, static_cast<float>(site->second.lat));
            h.set(sac::stlo, static_cast<float>(site->second.lon));
            h.set(sac::stel, static_cast<float>(site->second.elev));
        }
        if (ev) {
            h.set(sac::o, static_cast<float>(ev->time - ref));
            h.set(sac::kevnm, ev->name);
            if (ev->has_position) {
                h.set(sac::evla, static_cast<float>(ev->lat));
                h.set(sac::evlo, static_cast<float>(ev->lon));
            }
            if (ev->has_depth) h.set(sac::evdp, static_cast<float>(ev->depth));
            if (ev->has_mag) h.set(sac::mag, static_cast<float>(ev->mag));
            // Distance and azimuths need both ends; without the event's or the station's position
            // these fields are not set.
            if (ev->has_position && has_site) {
                const sac::Distances d = sac::distances(ev->lat, ev->lon, site->second.lat, site->second.lon);
                h.set(sac::dist, static_cast<float>(d.dist));
                h.set(sac::az, static_cast<float>(d.az));
                h.set(sac::baz, static_cast<float>(d.baz));
                h.set(sac::gcarc, static_cast<float>(d.gcarc));
            }
        }
        // Taken without an extension because the .sac and the .sacpz of one segment share the stem
        // and its number.
        const std::string stem =
            names.next(codes.network + "." + codes.station + "." + codes.location + "." + codes.channel, "");
        File f(dir + "/" + stem + ".sac");
        // This first header holds the place, so that the samples can follow it as they are read.
        // It lacks the minimum, maximum and mean, which are known only after the last sample.
        f.write(h.bytes(), sac::kHeaderBytes);
        double lo = 0, hi = 0, sum = 0;
        // Tells the first sample apart, so the starting zeros do not enter the range: counts from
        // 5 to 9 give a minimum of 5, not 0.
        bool any = false;
        std::vector<unsigned char> bytes;
        each_chunk(c, s, stop, [&](const int32_t* v, size_t n) {
            bytes.resize(4 * n);
            for (size_t i = 0; i < n; ++i) {
                // SAC samples are 32-bit floats, exact for counts up to 16777216; 16777217 is
                // stored as 16777216. The range and mean are taken from the values as stored.
                const float x = static_cast<float>(v[i]);
                uint32_t bits;
                std::memcpy(&bits, &x, 4);
                put_le32(&bytes[4 * i], bits);
                lo = any ? std::min(lo, static_cast<double>(x)) : x;
                hi = any ? std::max(hi, static_cast<double>(x)) : x;
                any = true;
                sum += x;
            }
            f.write(bytes.data(), bytes.size());
        });
        h.set(sac::depmin, static_cast<float>(lo));
        h.set(sac::depmax, static_cast<float>(hi));
        // Dividing by nsamp is right because each_chunk either delivers the planned samples in
        // full or throws.
        h.set(sac::depmen, static_cast<float>(sum / static_cast<double>(s.nsamp)));
        // The finished header goes over the first one at offset 0, before the file is closed.
        f.write_at(h.bytes(), sac::kHeaderBytes, 0);
        f.close();
        ++files;
        const response::Channel* ch =
            response::find_channel(c.responses, codes.network, codes.station, codes.location, codes.channel, s.start);
        // A channel without a response gets its .sac alone, which is no error.
        if (!ch || ch->response.stages.empty()) continue;
        std::string why;
        const std::string pz = response::sacpz_text(*ch, why);
        // A response that cannot be told as poles and zeros fails the whole window, so a .sac is
        // not left without the file that belongs to it.
        if (pz.empty()) throw mseed::Error(stem + ".sacpz: " + why);
        File p(dir + "/" + stem + ".sacpz");
        p.write(pz.data(), pz.size());
        p.close();
        ++files;
    }
    return files;
}

// The file in a window's folder that records the metadata it was written
// with.
constexpr const char* kRecordName = "window.meta.json";

// The metadata a window's files take from the campaign and the catalogue:
// per segment, its line's chanid and calibration, and by format the SEED
// codes, the station's site and orientation and the pole-zero file's hash;
// the event's origin (which places the window) and what the SAC header
// takes of it.
nlohmann::json window_record(const Campaign& c, const std::vector<CutSegment>& segs, const std::string& format,
                             const Event* ev) {
    nlohmann::json j;
    j["format"] = format;
    nlohmann::json& out = j["segments"];
    // An empty object rather than null, the form in which record_change looks for it later.
    out = nlohmann::json::object();
    for (const CutSegment& s : segs) {
        const CutLine& first = c.lines[s.pieces.front().line];
        nlohmann::json e;
        e["chanid"] = first.chanid;
        e["calib"] = first.calib;
        e["calper"] = first.calper;
        // CSS files carry no SEED codes, so a change of codes must not make a CSS window look out
        // of date.
        if (format != "css") {
            const mseed::Codes codes = codes_of(c, s);
            e["codes"] = {codes.network, codes.station, codes.location, codes.channel};
            if (format == "sac") {
                if (auto site = c.sites.find(first.chanid); site != c.sites.end()) {
                    const CutSite& t = site->second;
                    e["site"] = {t.has_site, t.lat, t.lon, t.elev, t.edepth, t.hang, t.vang};
                }
                const response::Channel* ch = response::find_channel(c.responses, codes.network, codes.station,
                                                                     codes.location, codes.channel, s.start);
                std::string why;
                const std::string pz = ch && !ch->response.stages.empty() ? response::sacpz_text(*ch, why) : "";
                char hex[17];
                std::snprintf(hex, sizeof hex, "%016llx",
                              static_cast<unsigned long long>(XXH3_64bits(pz.data(), pz.size())));
                // An empty string stands for no pole-zero file, so a response that is added or
                // dropped later shows as a change just as an altered one does.
                e["sacpz"] = pz.empty() ? "" : hex;
            }
        }
        char key[64];
        // Gives keys such as "ABC BHZ 1000.500000". record_change cuts them at the last space to
        // get back the station and channel, so the start must stay last and hold no space of its
        // own.
        std::snprintf(key, sizeof key, " %.6f", s.start);
        out[s.sta + " " + s.chan + key] = std::move(e);
    }
    if (ev) {
        nlohmann::json& e = j["event"];
        // Kept for each format because the origin places the window; what follows goes into SAC
        // headers alone.
        e["time"] = ev->time;
        if (format == "sac") {
            e["name"] = ev->name;
            // null marks an unknown value, so it stays apart from a true 0 in position, depth or
            // magnitude.
            e["position"] = ev->has_position ? nlohmann::json{ev->lat, ev->lon} : nlohmann::json();
            e["depth"] = ev->has_depth ? nlohmann::json(ev->depth) : nlohmann::json();
            e["mag"] = ev->has_mag ? nlohmann::json(ev->mag) : nlohmann::json();
        }
    }
    return j;
}

// What differs between the record a window was written with and the one it
// would be written with now: "" when nothing does, or when the folder was
// written in another format or before folders kept their record (it is left
// as it is). The metadata of segments in both is compared, and a segment
// of a channel the window held under another channel epoch (a row that
// starts inside the window cuts the channel's segment there) is station
// metadata too; other segments that came or went are data, not metadata.
std::string record_change(const nlohmann::json& was, const nlohmann::json& now) {
    // An empty answer makes Job::write keep the folder, so a window written in another format is
    // not replaced.
    if (!was.is_object() || was.value("format", "") != now["format"]) return "";
    bool station = false;
    if (const auto old = was.find("segments"); old != was.end() && old->is_object()) {
        std::map<std::string, std::set<int64_t>> epochs;  // "STA CHAN" -> the chanids it was written with
        for (const auto& [key, value] : old->items())
            epochs[key.substr(0, key.rfind(' '))].insert(value.value("chanid", int64_t{-1}));
        // Goes over the new segments only, so one that has vanished does not count. Say the folder
        // held "ABC BHZ" with chanid 7: a new start with chanid 8 is a metadata change, a new
        // start with chanid 7 is just more data, and so is a channel the folder never had.
        for (const auto& [key, value] : now["segments"].items()) {
            if (const auto o = old->find(key); o != old->end()) {
                if (*o != value) station = true;
            } else if (const auto e = epochs.find(key.substr(0, key.rfind(' ')));
                       e != epochs.end() && !e->second.count(value.value("chanid", int64_t{-1}))) {
                station = true;
            }
        }
    }
    // A missing event reads as null on both sides, so two windows without one are equal, while an
    // event on one side only is a change.
    const bool event = was.value("event", nlohmann::json()) != now.value("event", nlohmann::json());
    return station && event ? "station metadata and event changed"
           : station        ? "station metadata changed"
           : event          ? "event changed"
                            : "";
}

bool is_folder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool empty_folder(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    // A folder that cannot be opened counts as not empty, so Job::write takes it for a window
    // already there and does not replace it.
    if (!d) return false;
    bool empty = true;
    while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a/b" gives "a", "b" gives "." and "/b" gives "/".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the temporary folders ".tmp.NAME.XXXXXX" that a stopped run left in
// `folder`, of `name` only when given. Returns how many.
int remove_temporary_folders(const std::string& folder, const std::string& name) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    // The names are gathered first and removed after the folder is closed, so the listing is not
    // changed while it is being read.
    std::vector<std::string> found;
    const std::string prefix = ".tmp." + name;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.rfind(prefix, 0) == 0 && n.size() > prefix.size() + 7 && n[n.size() - 7] == '.' &&
            (name.empty() || n.size() == prefix.size() + 7) && is_folder(folder + "/" + n))
            found.push_back(n);
    }
    ::closedir(d);
    for (const std::string& n : found) remove_tree(folder + "/" + n);
    return static_cast<int>(found.size());
}

// What the threads share while they write windows. write() is const and works on its own Result
// and its own temporary folder, so several threads may call it at once for different windows.
struct Job {
    const CutOptions& opt;
    const Campaign& c;
    int record_length;
    mode_t folder_mode;  // as a folder made with the run's umask

    Result write(const Window& w) const {
        Result r;
        if (opt.stop && opt.stop->load() != 0) return r;
        // A folder there is written again when the metadata its files took
        // changed since.
        const bool there = is_folder(w.dest) && !empty_folder(w.dest);
        nlohmann::json was;
        if (there) {
            // Parsing is told not to throw. Text that is not a JSON object, such as an empty or
            // damaged record, gives nothing to compare with, and the folder is left as it is.
            was = nlohmann::json::parse(file_text(w.dest + "/" + kRecordName), nullptr, false);
            if (!was.is_object()) {
                r.done = Done::existing;
                return r;
            }
        }
        const std::vector<CutSegment> segs = plan_window(c.lines, w.t0, w.t1, opt.sta, opt.chan);
        if (segs.empty()) {
            // With no data to write, a folder that is there already is kept rather than emptied.
            r.done = there ? Done::existing : Done::empty;
            return r;
        }
        nlohmann::json record;
        try {
            // Done before a temporary folder exists, so a channel whose codes cannot be found
            // fails without leaving anything on disk.
            record = window_record(c, segs, opt.format, w.event);
        } catch (const std::exception& e) {
            r.done = Done::failed;
            r.message = e.what();
            return r;
        }
        if (there) {
            r.why = record_change(was, record);
            if (r.why.empty()) {
                r.done = Done::existing;
                return r;
            }
        }
        // Made beside the destination, so both are normally on one file system and rename can put
        // the finished window in place in one step. mkdtemp replaces the X's in this string, which
        // then holds the real path.
        std::string tmpl = parent_of(w.dest) + "/.tmp." + base_of(w.dest) + ".XXXXXX";
        if (!::mkdtemp(tmpl.data())) {
            r.done = Done::failed;
            r.message = "Cannot create a folder in " + parent_of(w.dest) + ": " + std::strerror(errno);
            return r;
        }
        try {
            // mkdtemp makes folders that only the owner can enter; this gives the mode an ordinary
            // mkdir would have given.
            if (::chmod(tmpl.c_str(), folder_mode) != 0)
                throw mseed::Error("Cannot set the mode of " + tmpl + ": " + std::strerror(errno));
            r.files = opt.format == "css"     ? write_css(c, segs, tmpl, opt.stop)
                      : opt.format == "mseed" ? write_mseed(c, segs, tmpl, record_length, opt.stop)
                                              : write_sac(c, segs, tmpl, w.event, opt.stop);
            // Written into the temporary folder before the rename, so a window in place has the
            // record of the metadata it was made from.
            const std::string text = record.dump(1) + "\n";
            File rec(tmpl + "/" + kRecordName);
            rec.write(text.data(), text.size());
            rec.close();
            if (there) {
                // The folder written before goes aside under a temporary
                // name (a killed run's next run removes it) and the new one
                // takes its place.
                std::string old = parent_of(w.dest) + "/.tmp." + base_of(w.dest) + ".XXXXXX";
                // rename may put a folder over another one only if that is empty, which the one
                // just made is. The old window thus leaves its place in a single step.
                if (!::mkdtemp(old.data()) || ::rename(w.dest.c_str(), old.c_str()) != 0)
                    throw mseed::Error("Cannot move " + w.dest + " aside: " + std::strerror(errno));
                // If the new folder cannot take the place, the old one is moved back. errno is
                // saved first, because that second rename may change it.
                if (::rename(tmpl.c_str(), w.dest.c_str()) != 0) {
                    const std::string error = std::strerror(errno);
                    ::rename(old.c_str(), w.dest.c_str());
                    throw mseed::Error("Cannot rename " + tmpl + " to " + w.dest + ": " + error);
                }
                // The old window is removed only now that the new one stands in its place.
                remove_tree(old);
            } else {
                // An empty folder left by the user (or --out made
                // beforehand) gives way to the window.
                if (is_folder(w.dest)) ::rmdir(w.dest.c_str());
                if (::rename(tmpl.c_str(), w.dest.c_str()) != 0)
                    throw mseed::Error("Cannot rename " + tmpl + " to " + w.dest + ": " + std::strerror(errno));
            }
            r.done = there ? Done::rewritten : Done::written;
            r.segments = static_cast<int>(segs.size());
            for (const CutSegment& s : segs) r.samples += s.nsamp;
        } catch (const Stopped&) {
            // The unfinished window leaves no folder behind, and it counts the same as one that
            // was never begun.
            remove_tree(tmpl);
            r.done = Done::stopped;
        } catch (const std::exception& e) {
            remove_tree(tmpl);
            r.done = Done::failed;
            r.message = e.what();
        }
        return r;
    }
};

// windows and results go by the same index. Segments, files and samples are given just for windows
// this run wrote, since the others have none to tell.
nlohmann::json report_of(const CutOptions& opt, const std::vector<Window>& windows, const std::vector<Result>& results) {
    nlohmann::json j;
    j["command"] = "cut";
    j["written_by"] = kReportWriter;
    put_text(j, "outroot", opt.root);
    put_text(j, "out", opt.out);
    j["format"] = opt.format;
    if (!opt.events.empty()) put_text(j, "events", opt.events);
    j["windows"] = nlohmann::json::array();
    std::map<std::string, int> counts;
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        const Result& r = results[i];
        nlohmann::json e;
        put_text(e, "name", w.name);
        put_text(e, "folder", w.dest);
        e["start"] = iso_text(w.t0);
        e["end"] = iso_text(w.t1);
        if (w.event) {
            put_text(e, "event", w.event->id);
            e["origin"] = iso_text(w.event->time);
        }
        e["status"] = done_word(r.done);
        if (!r.why.empty()) e["changed"] = r.why;
        if (r.done == Done::written || r.done == Done::rewritten) {
            e["segments"] = r.segments;
            e["files"] = r.files;
            e["samples"] = r.samples;
        }
        if (!r.message.empty()) put_text(e, "message", r.message);
        ++counts[done_word(r.done)];
        j["windows"].push_back(e);
    }
    // Going through the six outcomes, not the counts gathered, gives the summary its 0 for those
    // that did not occur.
    for (Done d : {Done::written, Done::rewritten, Done::existing, Done::empty, Done::failed, Done::stopped})
        j["summary"][done_word(d)] = counts[done_word(d)];
    return j;
}

// run_cut after the options' own checks; `windows` filled from them.
int cut(const CutOptions& opt) {
    const std::string root = real_path(opt.root);
    if (root.empty()) return fail("Cannot open " + opt.root + ": " + std::strerror(errno), 2);
    if (opt.format != "css" && opt.format != "mseed" && opt.format != "sac")
        return fail("--format takes css, mseed or sac, not '" + opt.format + "'", 2);
    if (opt.correct_time && opt.format != "mseed")
        return fail("--correct-time writes miniSEED: --format mseed", 2);

    Campaign c;
    c.root = root;
    // Declared out here because codes_from is given its address below, and the function it returns
    // is used until the last window is written.
    StationTable kept;
    std::vector<Event> events;
    {
        // The committed state: lines of recordings a running conversion has
        // not yet moved into place are left out.
        int status = 0;
        // The session lives only in this block. What the windows need is copied out of it, so the
        // database is not held open during the writing, which can take long.
        const std::unique_ptr<Session> session = open_read_session(root, status);
        if (!session) return status;
        try {
            if (!opt.report.empty()) {
                const std::string why =
                    report_refused("--report", opt.report, ReportKind::json, root, {}, &session->db());
                if (!why.empty()) return fail(why, 2);
            }
            for (CutLine& l : cut_lines(session->db()))
                if (!session->unplaced().count(l.recording)) c.lines.push_back(std::move(l));
            for (const CutSite& s : cut_sites(session->db())) c.sites[s.chanid] = s;
            kept = kept_seed_codes(session->db());
            if (opt.correct_time) c.corrector = std::make_unique<ClockCorrector>(session->db());
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    // The pole-zero files beside SAC files come from the campaign's StationXML.
    if (opt.format == "sac" && ::access((root + "/campaign.xml").c_str(), F_OK) == 0)
        if (const std::string why = campaign_responses(root, c.responses); !why.empty()) return fail(why);
    c.codes = codes_from(kept.rows.empty() ? nullptr : &kept, opt.network, opt.location);
    // This must precede the call of front() below, which needs at least one line.
    if (c.lines.empty()) return fail("The campaign " + root + " holds no converted data", 2);

    // The stations and channels asked for are the campaign's.
    std::set<std::string> stas, chans;
    double first = c.lines.front().time, last = first;
    for (const CutLine& l : c.lines) {
        stas.insert(l.sta);
        chans.insert(l.chan);
    }
    // A mistyped name is refused with status 2, where it would otherwise look like a window
    // without data.
    for (const std::string& s : opt.sta)
        if (!stas.count(s)) return fail("--sta: the campaign holds no station '" + s + "'", 2);
    for (const std::string& ch : opt.chan)
        if (!chans.count(ch)) return fail("--chan: the campaign holds no channel '" + ch + "'", 2);
    for (const CutLine& l : c.lines) {
        if (!wanted(opt.sta, l.sta) || !wanted(opt.chan, l.chan)) continue;
        first = std::min(first, l.time);
        last = std::max(last, l.time + static_cast<double>(l.nsamp) / l.smprate);
        if (opt.format == "css") continue;
        // Every channel of the window gets its SEED codes.
        mseed::Codes codes;
        std::string fault = c.codes(line_at(l.sta, l.chan, l.time), codes);
        if (fault.empty()) fault = mseed::check_codes(codes);
        // Refused here for the lines of the channels asked for, before any folder is made, rather
        // than window by window later on.
        if (!fault.empty()) return fail(l.sta + " " + l.chan + " at " + iso_text(l.time) + ": " + fault, 2);
    }

    std::vector<Window> windows;
    std::string parent;
    if (opt.events.empty()) {
        // Written as a negation so that a time that is not a number is refused as well.
        if (!(opt.start < opt.end))
            return fail("--end " + iso_text(opt.end) + " is not after --start " + iso_text(opt.start), 2);
        if (!(opt.start < last && opt.end > first))
            return fail("The window " + iso_text(opt.start) + " to " + iso_text(opt.end) +
                            " is outside the campaign, whose data run from " + iso_text(first) + " to " +
                            iso_text(last),
                        2);
        windows.push_back(Window{opt.out, opt.out, opt.start, opt.end, nullptr});
        parent = parent_of(opt.out);
    } else {
        // Only the sum must be positive, so one of them may be negative: before = -10 with after =
        // 60 cuts from 10 s to 60 s after the origin.
        if (!(opt.before + opt.after > 0)) return fail("--before and --after give an empty window", 2);
        Catalogue cat = read_events(opt.events);
        if (!cat.error.empty()) return fail(cat.error, 2);
        events = std::move(cat.events);
        std::map<std::string, const Event*> named;
        for (const Event& e : events) {
            const std::string name = event_folder(e);
            auto [it, fresh] = named.emplace(name, &e);
            // Two events with one folder name would have two windows written to the same place, so
            // the catalogue is refused with both places named.
            if (!fresh) return fail(e.where + ": its folder " + name + " is that of " + it->second->where, 2);
            // The pointer goes into events, which was filled before this loop and is not changed
            // after it.
            windows.push_back(Window{name, opt.out + "/" + name, e.time - opt.before, e.time + opt.after, &e});
        }
        parent = opt.out;
    }
    // The refusals above come first, so a command refused for its options or names makes no
    // folder.
    const std::string why = make_folders(parent);
    if (!why.empty()) return fail(why);
    if (const int n = remove_temporary_folders(parent, opt.events.empty() ? base_of(opt.out) : ""); n > 0)
        std::printf("Recovered: removed %d unfinished window %s a stopped run left in %s\n", n,
                    n == 1 ? "folder" : "folders", parent.c_str());

    // The umask can be read only by setting it, and it belongs to the whole process, so this is
    // done before the threads start. A umask of 022 gives folders the mode 0755.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const Job job{opt, c, opt.record_length, static_cast<mode_t>(0777 & ~mask)};
    // Sized once and never grown, so threads can fill different elements without a lock.
    std::vector<Result> results(windows.size());
    std::atomic<size_t> next{0};
    std::mutex out_mutex;
    std::vector<char> finished(windows.size(), 0);
    size_t told = 0;  // windows told so far: they are told in their order, as they finish
    auto tell = [&](size_t i) {
        const Result& r = results[i];
        // Nothing is printed for these; the summary counts them.
        if (r.done == Done::stopped) return;
        if (r.done == Done::failed) {
            fail(windows[i].name + ": " + r.message);
        } else if (r.done == Done::written) {
            std::printf("written  %s (%d segments, %d files)\n", windows[i].name.c_str(), r.segments, r.files);
        } else if (r.done == Done::rewritten) {
            std::printf("rewritten %s (%d segments, %d files): %s\n", windows[i].name.c_str(), r.segments, r.files,
                        r.why.c_str());
        } else {
            std::printf("%-8s %s\n", done_word(r.done), windows[i].name.c_str());
        }
    };
    auto work = [&] {
        // The counter gives an index to one thread only. After a stop the remaining windows are
        // still taken, but write() returns at once for them.
        for (size_t i; (i = next.fetch_add(1)) < windows.size();) {
            results[i] = job.write(windows[i]);
            // Guards finished, told and the printing. If window 2 is done before window 1 it is
            // only marked, and the thread that finishes window 1 then tells both.
            std::lock_guard<std::mutex> lock(out_mutex);
            finished[i] = 1;
            while (told < windows.size() && finished[told]) tell(told++);
        }
    };
    // hardware_concurrency may answer 0, and a catalogue may hold no event; at least one thread is
    // used in either case, and never more than there are windows.
    const unsigned jobs = std::max(1u, std::min<unsigned>(opt.jobs ? opt.jobs : std::thread::hardware_concurrency(),
                                                          static_cast<unsigned>(windows.size())));
    std::vector<std::thread> threads;
    // Starts at 1 because this thread works too: four jobs make three new threads.
    for (unsigned k = 1; k < jobs; ++k) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();

    // Asked for after the threads have joined, so the warnings of the last windows are among them.
    if (c.corrector)
        for (const std::string& w : c.corrector->take_warnings()) fail("warning: " + w);
    std::map<Done, int> count;
    std::map<std::string, int> rewritten;  // by what changed
    for (const Result& r : results) {
        ++count[r.done];
        // The reasons are the texts of record_change, so the summary has one number for each kind
        // of change.
        if (r.done == Done::rewritten) ++rewritten[r.why];
    }
    std::printf("Summary: %d windows written, ", count[Done::written]);
    for (const auto& [what, n] : rewritten) std::printf("%d rewritten: %s, ", n, what.c_str());
    std::printf("%d already there, %d without data, %d failed", count[Done::existing], count[Done::empty],
                count[Done::failed]);
    if (count[Done::stopped]) std::printf(", %d not written (stopped)", count[Done::stopped]);
    std::printf("\n");
    if (!opt.events.empty() && count[Done::empty]) {
        std::printf("Events no station covers:\n");
        for (size_t i = 0; i < windows.size(); ++i)
            if (results[i].done == Done::empty)
                std::printf("  %s (%s)\n", windows[i].name.c_str(), iso_text(windows[i].event->time).c_str());
    }
    for (size_t i = 0; i < windows.size(); ++i)
        if (results[i].done == Done::failed) std::printf("Failed: %s: %s\n", windows[i].name.c_str(), results[i].message.c_str());
    int status = count[Done::failed] ? 1 : 0;
    // A single window without data makes the run fail with status 1. For a catalogue it is a
    // normal outcome, and the events are just listed above.
    if (opt.events.empty() && count[Done::empty]) {
        fail("No data of the stations and channels asked for between " + iso_text(opt.start) + " and " +
             iso_text(opt.end));
        status = 1;
    }
    // The report is written after a stop too, with the windows not reached marked as stopped.
    if (!opt.report.empty()) {
        // Paths that are not UTF-8 get U+FFFD for their stray bytes.
        const std::string text =
            report_of(opt, windows, results).dump(2) + "\n";
        if (const std::string w = write_atomically(opt.report, text); !w.empty()) status = fail(w);
    }
    if (opt.stop && opt.stop->load() != 0) {
        const int sig = opt.stop->load();
        std::printf("Stopped by %s: re-run to write the windows not written\n", signal_name(sig).c_str());
        // The usual shell form for an end by signal, put before any other status: SIGINT, number
        // 2, gives 130.
        return 128 + sig;
    }
    return status;
}

}  // namespace

std::vector<CutSegment> plan_window(const std::vector<CutLine>& lines, double t0, double t1,
                                    const std::vector<std::string>& sta, const std::vector<std::string>& chan) {
    std::vector<CutSegment> out;
    // Works through one channel at a time and joins lines that follow each other into segments. A
    // channel's lines must lie together and in order of time, for the search below halves that
    // range.
    for (size_t at = 0; at < lines.size();) {
        // One channel's lines, by time.
        size_t end = at;
        while (end < lines.size() && lines[end].sta == lines[at].sta && lines[end].chan == lines[at].chan) ++end;
        if (!wanted(sta, lines[at].sta) || !wanted(chan, lines[at].chan)) {
            at = end;
            continue;
        }
        // Lines start before t1; the longest tells how far back one can reach t0.
        double longest = 0;
        for (size_t i = at; i < end; ++i)
            longest = std::max(longest, static_cast<double>(lines[i].nsamp) / lines[i].smprate);
        // Skips lines too early to reach the window. With t0 = 10000 and a longest line of 3600 s,
        // the search begins at the first line that starts at 6399 or later; the extra second is a
        // margin.
        auto lo = std::lower_bound(lines.begin() + static_cast<ptrdiff_t>(at), lines.begin() + static_cast<ptrdiff_t>(end),
                                   t0 - longest - 1, [](const CutLine& l, double t) { return l.time < t; });
        CutSegment* seg = nullptr;
        for (size_t i = static_cast<size_t>(lo - lines.begin()); i < end && lines[i].time < t1; ++i) {
            const CutLine& l = lines[i];
            int64_t a = std::max<int64_t>(0, sample_at(l.time, l.smprate, t0));
            // The window takes samples from t0 up to but not including t1. A line from 100 at 10
            // Hz, cut from 150 to 160, gives a = 500 and b = 600, so windows that meet share no
            // sample.
            const int64_t b = std::min<int64_t>(l.nsamp, sample_at(l.time, l.smprate, t1));
            if (a >= b) continue;
            // A segment is of one channel epoch: another (another calib,
            // place or orientation) begins a new one.
            if (seg && std::fabs(seg->rate - l.smprate) <= 1e-9 * l.smprate &&
                lines[seg->pieces.back().line].chanid == l.chanid) {
                // Where the segment's next sample is due, counted from its start, its samples and
                // its rate.
                const double next = seg->start + static_cast<double>(seg->nsamp) / seg->rate;
                // Samples the segment holds already are left out.
                const double t = l.time + static_cast<double>(a) / l.smprate;
                // With next = 200 and a line from 199 at 10 Hz, the first sample kept is the one
                // at or after 199.95, which is index 10 at 200.0, so the line carries on without a
                // repeat.
                if (t < next - 0.5 / l.smprate) a = std::max(a, sample_at(l.time, l.smprate, next - 0.5 / l.smprate));
                if (a >= b) continue;
                const double ta = l.time + static_cast<double>(a) / l.smprate;
                // Within half a sample the line continues the segment on the segment's own time
                // grid. A larger step, such as a start at 200.3 at 10 Hz, falls through and begins
                // a new segment.
                if (std::fabs(ta - next) <= 0.5 / l.smprate) {
                    seg->pieces.push_back(CutPiece{i, a, b - a});
                    seg->nsamp += b - a;
                    continue;
                }
            }
            out.push_back(CutSegment{l.sta, l.chan, l.smprate, l.time + static_cast<double>(a) / l.smprate, b - a,
                                     {CutPiece{i, a, b - a}}});
            // Set again after each push_back, which may move the vector's elements and leave the
            // former pointer dangling.
            seg = &out.back();
        }
        at = end;
    }
    return out;
}

int run_cut(const CutOptions& opt) {
    try {
        // Errors thrown outside a window's own handling, for instance while the lines are checked,
        // end here as a message and a status instead of ending the program.
        return cut(opt);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
