/*
 * Fills in descriptions of sample-preset recordings at chosen times in March 2026, and writes
 * descriptions to disk through ruvagen.
 */
#include "support/recordings.h"

#include <gtest/gtest.h>

#include <filesystem>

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

void write_recording(const std::string& path, const ruvagen::RecordingDesc& desc) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(ruvagen::write_file(desc, path), 0) << path;
}

}  // namespace e2e
