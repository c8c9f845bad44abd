/*
 * Turns the wfdisc lines of a campaign into one row of figures per station, channel and UTC day,
 * and prints those rows as a table or CSV. daily_quality takes the lines channel by channel, adds
 * their stored figures and covered time into a map keyed by day, and turns the sums into means and
 * percentages only when a channel is complete. marks_of is the one place that decides what is out
 * of range. The work relies on quality_lines giving the lines of a channel next to each other and
 * in time order.
 */
#include "campaign/health/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "campaign/session/command.h"
#include "campaign/session/session.h"
#include "campaign/outputs/index.h"
#include "campaign/health/meter.h"
#include "timefmt/timefmt.h"

namespace campaign {

std::string day_text(int64_t day) { return iso_text(static_cast<double>(day) * kDay).substr(0, 10); }

DailyQuality daily_quality(Db& db, const std::vector<std::string>& stas) {
    DailyQuality out;
    const std::set<std::string> wanted(stas.begin(), stas.end());
    const std::vector<QualityLine> lines = quality_lines(db);
    // Lines a up to b belong to one channel; a channel whose lines were not adjacent would come
    // out as two sets of rows.
    for (size_t a = 0; a < lines.size();) {
        size_t b = a;
        while (b < lines.size() && lines[b].sta == lines[a].sta && lines[b].chan == lines[a].chan) ++b;
        if (!wanted.empty() && !wanted.count(lines[a].sta)) {
            a = b;
            continue;
        }
        // Every day from the channel's first sample to its last.
        std::map<int64_t, DayQuality> days;
        auto at = [&](int64_t day) -> DayQuality& {
            DayQuality& d = days[day];
            d.sta = lines[a].sta;
            d.chan = lines[a].chan;
            d.day = day;
            return d;
        };
        double reach = -INFINITY;  // the end of the data so far
        const QualityLine* prev = nullptr;
        for (size_t i = a; i < b; ++i) {
            const QualityLine& l = lines[i];
            // Written as a negation so that a NaN rate is skipped too; the division below needs a
            // rate above zero.
            if (!(l.smprate > 0) || l.nsamp <= 0) continue;
            if (l.days.empty()) ++out.unmeasured;
            const double dt = 1.0 / l.smprate, end = l.time + static_cast<double>(l.nsamp) * dt;
            // end - dt is the time of the last sample. A line at 100 Hz that ends at midnight has
            // its last sample 0.01 s earlier, so it opens no row for the next day.
            for (int64_t d = day_of(l.time); d <= day_of(end - dt); ++d) {
                DayQuality& q = at(d);
                if (q.smprate == 0) q.smprate = l.smprate;
            }
            for (const LineDay& m : l.days) {
                DayQuality& q = at(m.day);
                // With no samples yet, min and max hold their initial 0, which is no measured
                // value; samples must therefore be raised only after these two lines.
                q.min = q.samples > 0 ? std::min(q.min, m.min) : m.min;
                q.max = q.samples > 0 ? std::max(q.max, m.max) : m.max;
                q.samples += m.samples;
                q.mean += static_cast<double>(m.sum);  // sums until the end
                q.rms += static_cast<double>(m.sumsq);
                q.clipped += m.clipped;
                q.flat = std::max(q.flat, m.flat);
            }
            // The time it covers that no earlier line did, split at midnights.
            for (double from = std::max(l.time, reach); from < end;) {
                // Seconds already covered up to reach are not counted again. Data from 10 s before
                // midnight to 10 s after adds 10 s to each of the two days.
                const int64_t d = day_of(from);
                const double to = std::min(end, static_cast<double>(d + 1) * kDay);
                at(d).availability += to - from;
                from = to;
            }
            // A line can lie wholly inside an earlier one, so reach must not move back.
            reach = std::max(reach, end);
            if (prev) {
                const double pdt = 1.0 / prev->smprate, pend = prev->time + static_cast<double>(prev->nsamp) * pdt;
                // A positive seam is a gap, a negative one an overlap, and zero neither; it is
                // judged against the previous usable line, not against reach.
                const int s = seam_between(pend, l.time, pdt);
                if (s > 0) ++at(day_of(pend)).gaps;
                if (s < 0) ++at(day_of(l.time)).overlaps;
            }
            prev = &l;
        }
        if (!days.empty())
            for (int64_t d = days.begin()->first; d <= days.rbegin()->first; ++d) {
                // at also makes the rows of days without data. They lie between the first and last
                // key, so the loop's limits stay as they were.
                DayQuality q = at(d);
                q.availability = q.availability / kDay * 100;
                if (q.samples > 0) {
                    q.mean /= static_cast<double>(q.samples);
                    q.rms = std::sqrt(q.rms / static_cast<double>(q.samples));
                }
                out.days.push_back(q);
            }
        a = b;
    }
    return out;
}

QualityMarks marks_of(const DayQuality& d) {
    QualityMarks m;
    // The tolerance absorbs rounding in the summed seconds: 1e-6 percent of a day is about 0.9 ms.
    m.availability = d.availability < 100 - 1e-6;
    m.clipped = d.clipped > 0;
    // At 100 Hz a run of 100 equal samples is flat. The lower limit of 2 keeps a single sample at
    // 1 Hz or slower from counting as a run.
    m.flat = d.smprate > 0 && d.flat >= 2 && static_cast<double>(d.flat) >= d.smprate;
    m.gaps = d.gaps > 0;
    m.overlaps = d.overlaps > 0;
    return m;
}

int run_quality(const QualityOptions& opt) {
    int status = 0;
    const std::unique_ptr<Session> session = open_read_session(opt.root, status);
    if (!session) return status;
    try {
        Db& db = session->db();
        const DailyQuality q = daily_quality(db, opt.stas);
        std::set<std::string> seen;
        if (opt.csv)
            std::printf("sta,chan,day,samples,availability,min,max,mean,rms,clipped,flat,gaps,overlaps\n");
        else
            std::printf("%-6s %-8s %-10s %10s %7s %7s %7s %10s %10s %8s %8s %4s %8s  %s\n", "STA", "CHAN", "DAY",
                        "SAMPLES", "AVAIL%", "MIN", "MAX", "MEAN", "RMS", "CLIPPED", "FLAT", "GAPS", "OVERLAPS",
                        "OUT OF RANGE");
        for (const DayQuality& d : q.days) {
            seen.insert(d.sta);
            const bool some = d.samples > 0;
            const std::string lo = some ? std::to_string(d.min) : "", hi = some ? std::to_string(d.max) : "";
            // CSV is read by programs: more digits.
            char mean[32] = "", rms[32] = "";
            if (some) {
                std::snprintf(mean, sizeof mean, "%.*f", opt.csv ? 6 : 3, d.mean);
                std::snprintf(rms, sizeof rms, "%.*f", opt.csv ? 6 : 3, d.rms);
            }
            if (opt.csv) {
                std::printf("%s,%s,%s,%lld,%.6f,%s,%s,%s,%s,%lld,%lld,%d,%d\n", d.sta.c_str(), d.chan.c_str(),
                            day_text(d.day).c_str(), static_cast<long long>(d.samples), d.availability, lo.c_str(),
                            hi.c_str(), mean, rms, static_cast<long long>(d.clipped), static_cast<long long>(d.flat),
                            d.gaps, d.overlaps);
                continue;
            }
            const QualityMarks m = marks_of(d);
            std::string marked;
            for (const auto& [on, word] : {std::pair{m.availability, "availability"}, {m.clipped, "clipped"},
                                           {m.flat, "flat"}, {m.gaps, "gaps"}, {m.overlaps, "overlaps"}})
                if (on) marked += (marked.empty() ? "" : ",") + std::string(word);
            std::printf("%-6s %-8s %-10s %10lld %7.2f %7s %7s %10s %10s %8lld %8lld %4d %8d  %s\n", d.sta.c_str(),
                        d.chan.c_str(), day_text(d.day).c_str(), static_cast<long long>(d.samples), d.availability,
                        lo.c_str(), hi.c_str(), mean, rms, static_cast<long long>(d.clipped),
                        static_cast<long long>(d.flat), d.gaps, d.overlaps, marked.c_str());
        }
        int rc = 0;
        // The checks from here on only set the status: the rows are already printed, and more than
        // one message can be given.
        if (q.days.empty()) rc = fail(db.path() + ": no wfdisc lines with samples: no quality figures");
        for (const std::string& s : opt.stas)
            if (!seen.count(s)) rc = fail("no data of station " + s + " in the campaign");
        if (q.unmeasured > 0)
            rc = fail(std::to_string(q.unmeasured) +
                      " wfdisc lines have no quality figures (converted before quality figures were kept); "
                      "their days count only their time covered, gaps and overlaps");
        return rc;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace campaign
