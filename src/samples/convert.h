// Conversion of recorded samples (unsigned 16-bit little-endian words) to the
// output types.
#pragma once

#include <cstdint>
#include <string>

// Bytes per output sample of a type name: "i2" 2, "i4" 4, "f4" 4, "f8" 8;
// 0 for any other name.
int sample_width(const std::string& newtype);

// Converts `numsamp` words from `buf` (2 bytes each, little-endian) into
// `newbuf`, little-endian, packed:
//   "i2": u - 32767 as a signed 16-bit value (65535 wraps to -32768)
//   "i4": u as a signed 32-bit value
//   "f4": u as a single-precision float
//   anything else (and "f8"): u as a double, 8 bytes per sample.
// A count of 0 or less writes nothing.
void convert(const uint8_t* buf, uint8_t* newbuf, const char* newtype, int64_t numsamp);
