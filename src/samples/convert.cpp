/*
 * Turns little-endian 16-bit words into packed output samples. convert picks the output type once
 * by name and hands convert_as one small function for it, so the loops hold no type test.
 * convert_counts is a separate plain loop for host integers. No state is kept between calls.
 */
#include "samples/convert.h"

#include <bit>
#include <cstring>

int sample_width(const std::string& newtype) {
    if (newtype == "i2") return 2;
    if (newtype == "i4" || newtype == "f4") return 4;
    if (newtype == "f8") return 8;
    return 0;
}

namespace {

// Built from single bytes, so neither alignment nor host byte order matters: FF 7F gives 32767.
inline uint16_t word_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

template <typename T>
inline void store_le(uint8_t* p, T value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &value, sizeof value);
    } else {
        using U = std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
        // Shifting needs an unsigned integer, so a float's bits are taken over unchanged.
        U bits = std::bit_cast<U>(value);
        for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
}

// Samples converted per step of the main loop: a fixed count that the
// compiler turns into vector instructions.
constexpr int64_t kLane = 16;

template <typename T, typename F>
void convert_as(const uint8_t* in, uint8_t* out, int64_t n, F f) {
    int64_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The output values are stored as the host holds them, which is
        // little-endian here.
        for (; i + kLane <= n; i += kLane) {
            T o[kLane];
            for (int64_t k = 0; k < kLane; ++k) o[k] = f(word_at(in + 2 * (i + k)));
            std::memcpy(out + i * static_cast<int64_t>(sizeof(T)), o, sizeof o);
        }
    }
    // For n = 37 the lanes above take 32 words and this loop 5; on a big-endian host it takes them
    // all.
    for (; i < n; ++i) store_le<T>(out + i * static_cast<int64_t>(sizeof(T)), f(word_at(in + 2 * i)));
}

}  // namespace

void convert(const uint8_t* buf, uint8_t* newbuf, const char* newtype, int64_t numsamp) {
    // Adding 32769 subtracts 32767 modulo 65536: 32767 becomes 65536, cut to 0.
    if (std::strcmp(newtype, "i2") == 0)
        convert_as<int16_t>(buf, newbuf, numsamp,
                            [](uint16_t u) { return static_cast<int16_t>(static_cast<uint16_t>(u + 32769u)); });
    else if (std::strcmp(newtype, "i4") == 0)
        convert_as<int32_t>(buf, newbuf, numsamp, [](uint16_t u) { return static_cast<int32_t>(u); });
    else if (std::strcmp(newtype, "f4") == 0)
        convert_as<float>(buf, newbuf, numsamp, [](uint16_t u) { return static_cast<float>(u); });
    else
        convert_as<double>(buf, newbuf, numsamp, [](uint16_t u) { return static_cast<double>(u); });
}

void convert_counts(const uint8_t* buf, int32_t* out, int64_t numsamp) {
    // Widened before subtracting, so 65535 gives 32768 without the 16-bit wrap.
    for (int64_t i = 0; i < numsamp; ++i) out[i] = static_cast<int32_t>(word_at(buf + 2 * i)) - 32767;
}
