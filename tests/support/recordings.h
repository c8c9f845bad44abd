// Recordings that tests build: for the miniSEED and SDS outputs, and
// recordings written into folders made for them.
#pragma once

#include <cstdint>
#include <string>

#include "ruvagen/ruvagen.h"

namespace e2e {

// A recording of the sample preset (SHZ SHN SHE BHZ at 100 Hz) of station
// `sta`, `blocks` blocks of 2 s from March `day` 2026 at the given UTC time.
ruvagen::RecordingDesc sds_recording(const std::string& sta, int day, int hour, int minute, int second,
                                     int64_t blocks);

// Writes the recording `desc` at `path`, making its folders; a failure is a
// test failure.
void write_recording(const std::string& path, const ruvagen::RecordingDesc& desc);

}  // namespace e2e
