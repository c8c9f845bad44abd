// Recordings that tests of the miniSEED and SDS outputs build.
#pragma once

#include <cstdint>
#include <string>

#include "ruvagen/ruvagen.h"

namespace e2e {

// A recording of the sample preset (SHZ SHN SHE BHZ at 100 Hz) of station
// `sta`, `blocks` blocks of 2 s from March `day` 2026 at the given UTC time.
ruvagen::RecordingDesc sds_recording(const std::string& sta, int day, int hour, int minute, int second,
                                     int64_t blocks);

}  // namespace e2e
