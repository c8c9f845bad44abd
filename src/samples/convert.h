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

// Converts `numsamp` words from `buf` into signed counts c = u - 32767 as
// the host holds 32-bit integers (for memory, not for files).
void convert_counts(const uint8_t* buf, int32_t* out, int64_t numsamp);

// The signed count c = u - 32767 of a sample that convert() stored as
// `stored` in a type of `width` bytes. The 2-byte type holds c already but
// for its 16-bit wrap, undone here: -32768 is u = 65535, so c = 32768. The
// wider types hold u. c runs from -32767 to 32768.
template <typename T>
constexpr T signed_count(T stored, int width) {
    if (width == 2) return stored == T(-32768) ? T(32768) : stored;
    return stored - T(32767);
}
