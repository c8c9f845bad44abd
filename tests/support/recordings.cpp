/*
 * Starts from the sample preset and overrides only station, start time and block count; year and
 * month are fixed at March 2026.
 */
#include "support/recordings.h"

namespace e2e {

ruvagen::RecordingDesc sds_recording(const std::string& sta, int day, int hour, int minute, int second,
                                     int64_t blocks) {
    ruvagen::RecordingDesc d = ruvagen::sample_preset();
    d.station = sta;
    d.year = 2026;
    d.month = 3;
    d.day = day;
    d.hour = hour;
    d.minute = minute;
    d.second = second;
    d.blocks = blocks;
    return d;
}

}  // namespace e2e
