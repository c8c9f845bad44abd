// Quality figures per channel and UTC day: the campaign's daily figures made
// from what each recording's samples hold (measured once when it is
// converted, meter.h, and kept in the database) with the availability, gaps
// and overlaps of its wfdisc lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "campaign/session/db.h"

namespace campaign {

// The figures of one station, channel and day of the campaign: its lines'
// figures taken together, the share of the day they cover, and the gaps
// (counted on the day they start) and overlaps (on the day the later line
// starts) between them. A day between a channel's first and last that holds
// no data has a row with no samples.
struct DayQuality {
    std::string sta, chan;
    int64_t day = 0;
    int64_t samples = 0;
    double availability = 0;  // percent of the day covered
    int64_t min = 0, max = 0;
    double mean = 0, rms = 0;
    int64_t clipped = 0, flat = 0;
    double smprate = 0;       // of the day's first line
    int gaps = 0, overlaps = 0;
};

struct DailyQuality {
    std::vector<DayQuality> days;  // by station, channel and day
    int64_t unmeasured = 0;        // lines with samples and no figures
};

// The daily figures of the stations `stas` (all when empty).
DailyQuality daily_quality(Db& db, const std::vector<std::string>& stas);

// What the report page and the quality command mark as out of range: a
// day not covered whole, clipped samples, a value repeated for a second or
// more, gaps and overlaps.
struct QualityMarks {
    bool availability = false, clipped = false, flat = false, gaps = false, overlaps = false;
    bool any() const { return availability || clipped || flat || gaps || overlaps; }
};
QualityMarks marks_of(const DayQuality& d);

// "YYYY-MM-DD" of a day number.
std::string day_text(int64_t day);

struct QualityOptions {
    std::string root;
    std::vector<std::string> stas;
    bool csv = false;
};

// keldro-batch quality: the daily figures as a table or CSV. Status 0; 1
// when there is no database, no figures, a station asked for has none, or
// some lines have no figures (told on standard error).
int run_quality(const QualityOptions& opt);

}  // namespace campaign
