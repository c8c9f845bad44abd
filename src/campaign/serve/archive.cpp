/*
 * Builds the state that requests are answered from and swaps it for a new one when the files under
 * it change. A read opens a session, takes the restricted epochs from campaign.xml and the kept
 * SEED codes from the database, then turns the wfdisc lines of placed recordings into ServedLines,
 * sorted by codes and start. A stamp of the files decides whether the held state still stands.
 * Callers get a shared pointer to a const Archive, so a swap neither alters nor frees a state
 * still in use.
 */
#include "campaign/serve/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <pugixml.hpp>
#include <tuple>

#include "campaign/outputs/export.h"
#include "campaign/outputs/stations.h"
#include "campaign/session/session.h"
#include "campaign/session/shards.h"
#include "campaign/session/tree.h"
#include "mseed/export.h"
#include "timefmt/timefmt.h"

namespace campaign::serve {

namespace {

// Microseconds since 1970, rounded to the nearest: 2.7 becomes 3.2 and is cut to 3, -2.7 becomes
// -3.2 and is cut to -3. An absent, empty or unreadable time gives `otherwise`.
int64_t xml_time(const char* text, int64_t otherwise) {
    std::string s = text ? text : "";
    if (s.empty()) return otherwise;
    double t = 0;
    return parse_iso_time(s, t) ? static_cast<int64_t>(t * 1e6 + (t >= 0 ? 0.5 : -0.5)) : otherwise;
}

// The channel epochs that campaign.xml marks restrictedStatus="closed".
std::vector<RestrictedEpoch> restricted_epochs(const std::string& xml) {
    std::vector<RestrictedEpoch> out;
    pugi::xml_document doc;
    if (xml.empty() || !doc.load_string(xml.c_str())) return out;
    for (pugi::xml_node n : doc.child("FDSNStationXML").children("Network"))
        for (pugi::xml_node s : n.children("Station"))
            for (pugi::xml_node c : s.children("Channel")) {
                if (std::string(c.attribute("restrictedStatus").value()) != "closed") continue;
                RestrictedEpoch e;
                e.codes = {n.attribute("code").value(), s.attribute("code").value(),
                           c.attribute("locationCode").value(), c.attribute("code").value()};
                // A missing date leaves the epoch open on that side, so the overlap test in read()
                // needs no special case.
                e.start_us = xml_time(c.attribute("startDate").value(), INT64_MIN);
                e.end_us = xml_time(c.attribute("endDate").value(), INT64_MAX);
                out.push_back(std::move(e));
            }
    return out;
}


}  // namespace

ArchiveSource::ArchiveSource(const ArchiveOptions& opt) : opt_(opt) {
    // The stamp is taken before the read: a commit that lands in between leaves the older stamp
    // here, and the next current() reads again.
    stamp_ = stamp();
    archive_ = read();
}

std::string ArchiveSource::stamp() const {
    std::string s;
    // The -wal file counts too, since SQLite in WAL mode puts commits there before the main file
    // changes. A missing file gives "-;", so its coming or going also changes the stamp.
    for (const std::string& name : {db_name(0, 0), db_name(0, 0) + "-wal", std::string("campaign.xml")}) {
        struct stat st{};
        if (::stat((opt_.root + "/" + name).c_str(), &st) != 0) {
            s += "-;";
            continue;
        }
        s += std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
             "." + std::to_string(st.st_mtim.tv_nsec) + ";";
    }
    return s;
}

std::shared_ptr<const Archive> ArchiveSource::read() const {
    SessionOptions so;
    so.root = opt_.root;
    so.use = Use::read;
    Session session(so);
    Db& db = session.db();
    auto a = std::make_shared<Archive>();
    a->stationxml = file_text(session.root() + "/campaign.xml");
    a->restricted = restricted_epochs(a->stationxml);
    const StationTable kept = kept_seed_codes(db);
    mseed::ExportOptions mopt;
    mopt.network = opt_.network;
    mopt.location = opt_.location;
    mopt.codes = codes_from(kept.rows.empty() ? nullptr : &kept, opt_.network, opt_.location);
    for (const RecRow& r : db.recordings()) {
        if (r.status != RecStatus::done || session.unplaced().count(r.id)) continue;
        try {
            const css::Wfdisc wf = recording_index(session.root(), r);
            for (const std::string& m : wf.messages) std::fprintf(stderr, "keldro-batch: warning: %s\n", m.c_str());
            std::shared_ptr<StoredFile> stored;
            if (holds_mseed(r.formats)) {
                stored = std::make_shared<StoredFile>();
                stored->path = mirrored(session.root(), r.outdir, r.stem + kMseedSuffix);
                // Each line gets its shape here, also those skipped below, so that `ordinal` means
                // the same line in both lists.
                for (const css::WfdiscLine& line : wf.lines)
                    stored->lines.push_back(LineShape{mseed::to_us(line.time), line.smprate, line.nsamp});
                stored->indexes = indexes_;
            }
            for (size_t ordinal = 0; ordinal < wf.lines.size(); ++ordinal) {
                const css::WfdiscLine& line = wf.lines[ordinal];
                ServedLine s;
                s.line = line;
                s.stored = stored;
                s.ordinal = ordinal;
                s.converted_at = r.converted_at;
                s.codes.network = opt_.network;
                s.codes.station = line.sta;
                s.codes.location = opt_.location;
                s.codes.channel = mseed::seed_channel(line.chan);
                const std::string why = mopt.codes(line, s.codes);
                if (!why.empty() || !mseed::check_codes(s.codes).empty()) {
                    std::fprintf(stderr, "keldro-batch: warning: %s: %s: not served: %s\n", wf.path.c_str(),
                                 line.label().c_str(), why.empty() ? mseed::check_codes(s.codes).c_str() : why.c_str());
                    continue;
                }
                if (line.smprate <= 0 || line.nsamp <= 0) continue;
                s.start_us = mseed::to_us(line.time);
                s.end_us = mseed::sample_time_us(s.start_us, line.smprate, line.nsamp);
                // Both spans exclude their end, so a line that ends at 10 s is outside an epoch
                // that begins at 10 s. Any real overlap restricts the whole line.
                for (const RestrictedEpoch& e : a->restricted)
                    if (e.codes == s.codes && s.start_us < e.end_us && e.start_us < s.end_us) s.restricted = true;
                a->lines.push_back(std::move(s));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "keldro-batch: warning: %s: not served: %s\n", r.source.c_str(), e.what());
        }
    }
    auto key = [](const ServedLine& l) {
        return std::tie(l.codes.network, l.codes.station, l.codes.location, l.codes.channel, l.start_us);
    };
    // answer_availability joins a line only to the span just before it, so a channel's lines must
    // stand together and in time order.
    std::stable_sort(a->lines.begin(), a->lines.end(),
                     [&](const ServedLine& x, const ServedLine& y) { return key(x) < key(y); });
    return a;
}

std::shared_ptr<const Archive> ArchiveSource::current() {
    // Held over the read as well: requests that come meanwhile wait for the one new state instead
    // of each reading it.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string now = stamp();
    if (now == stamp_) return archive_;
    try {
        archive_ = read();
        // Set only after a read that worked, so a failed one is tried again at the next call.
        stamp_ = now;
        last_failure_.clear();
    } catch (const std::exception& e) {
        // Told once per failure, not once per request.
        if (last_failure_ != e.what())
            std::fprintf(stderr, "keldro-batch: warning: %s; answers keep the campaign as it was\n", e.what());
        last_failure_ = e.what();
    }
    return archive_;
}

}  // namespace campaign::serve
