// Conversion of recorded words to the output types: the values and bytes of
// each encoding, the fallback for other names, and the sample widths.
#include "samples/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian words, placed one byte past an aligned start so that a
// conversion that reads or writes through wider types on aligned addresses
// only would show.
struct Words {
    Bytes storage;
    explicit Words(const std::vector<uint16_t>& words) : storage(1 + 2 * words.size()) {
        for (size_t i = 0; i < words.size(); ++i) {
            storage[1 + 2 * i] = static_cast<uint8_t>(words[i] & 0xFF);
            storage[2 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
        }
    }
    const uint8_t* data() const { return storage.data() + 1; }
};

// Converts `words` and returns exactly the output bytes, checking that
// nothing beyond `width` bytes per sample was written (the area after them
// is pre-filled with a marker and the output starts at an odd address).
Bytes run_convert(const std::vector<uint16_t>& words, const char* type, size_t width) {
    Words in(words);
    const size_t n = words.size() * width;
    Bytes out(1 + n + 16, 0xA5);
    convert(in.data(), out.data() + 1, type, static_cast<int64_t>(words.size()));
    EXPECT_EQ(out[0], 0xA5) << type << ": wrote before the output";
    for (size_t i = 1 + n; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << type << ": wrote past byte " << n;
    return Bytes(out.begin() + 1, out.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}

int16_t s16_at(const Bytes& b, size_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
}

int32_t s32_at(const Bytes& b, size_t i) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | b[4 * i + static_cast<size_t>(k)];
    return static_cast<int32_t>(v);
}

TEST(Convert, I2Subtracts32767AndWraps) {
    const std::vector<uint16_t> words = {0, 32767, 32768, 65534, 65535};
    Bytes out = run_convert(words, "i2", 2);
    const int16_t want[] = {-32767, 0, 1, 32767, -32768};
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(s16_at(out, i), want[i]) << "word " << words[i];
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), (Bytes{0x01, 0x80}));
    EXPECT_EQ(Bytes(out.end() - 2, out.end()), (Bytes{0x00, 0x80}));
}

TEST(Convert, I4KeepsTheUnsignedValue) {
    const std::vector<uint16_t> words = {0, 1, 32767, 32768, 65535};
    Bytes out = run_convert(words, "i4", 4);
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(s32_at(out, i), static_cast<int32_t>(words[i]));
    EXPECT_EQ(Bytes(out.end() - 4, out.end()), (Bytes{0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), (Bytes{0x00, 0x80, 0x00, 0x00}));
}

TEST(Convert, FloatTypesKeepTheUnsignedValue) {
    EXPECT_EQ(run_convert({65535}, "f4", 4), (Bytes{0x00, 0xFF, 0x7F, 0x47}));
    EXPECT_EQ(run_convert({65535}, "f8", 8),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0xE0, 0xFF, 0xEF, 0x40}));
    // 32768 read as a signed word would be -32768.0 (sign bit set).
    EXPECT_EQ(run_convert({32768}, "f4", 4), (Bytes{0x00, 0x00, 0x00, 0x47}));
    EXPECT_EQ(run_convert({32768}, "f8", 8),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x40}));
    EXPECT_EQ(run_convert({0, 1}, "f4", 4), (Bytes{0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}));
}

TEST(Convert, EveryOtherNameWritesDoublesLikeF8) {
    // Enough words for a loop that works in wide steps to have a tail.
    std::vector<uint16_t> words;
    for (uint32_t i = 0; i < 37; ++i) words.push_back(static_cast<uint16_t>(i * 7919u + 3u));
    words.push_back(65535);
    const Bytes f8 = run_convert(words, "f8", 8);
    for (const char* name : {"I2", "F4", "", "I4", "f8 ", "i2x", "double"})
        EXPECT_EQ(run_convert(words, name, 8), f8) << '"' << name << '"';
}

TEST(Convert, ManyWordsMatchTheEncodingOfEachWord) {
    // Every word value once, in a scrambled order, through every type.
    std::vector<uint16_t> words(65536);
    for (uint32_t i = 0; i < 65536; ++i) words[i] = static_cast<uint16_t>(i * 40503u + 12345u);
    const Bytes i2 = run_convert(words, "i2", 2);
    const Bytes i4 = run_convert(words, "i4", 4);
    const Bytes f4 = run_convert(words, "f4", 4);
    const Bytes f8 = run_convert(words, "f8", 8);
    for (size_t i = 0; i < words.size(); ++i) {
        const uint16_t u = words[i];
        ASSERT_EQ(s16_at(i2, i),
                  static_cast<int16_t>(static_cast<int32_t>(u) - 32767 - (u == 65535 ? 65536 : 0)))
            << u;
        ASSERT_EQ(s32_at(i4, i), static_cast<int32_t>(u)) << u;
        // A float or double holding u exactly: sign 0, and the value's bits.
        uint32_t fbits = 0;
        for (int k = 3; k >= 0; --k) fbits = (fbits << 8) | f4[4 * i + static_cast<size_t>(k)];
        uint64_t dbits = 0;
        for (int k = 7; k >= 0; --k) dbits = (dbits << 8) | f8[8 * i + static_cast<size_t>(k)];
        uint32_t want_f = 0;
        uint64_t want_d = 0;
        if (u != 0) {
            int e = 15;
            while (!(u & (1u << e))) --e;
            const uint32_t frac = static_cast<uint32_t>(u) & ((1u << e) - 1);
            want_f = (static_cast<uint32_t>(127 + e) << 23) | (frac << (23 - e));
            want_d =
                (static_cast<uint64_t>(1023 + e) << 52) | (static_cast<uint64_t>(frac) << (52 - e));
        }
        ASSERT_EQ(fbits, want_f) << u;
        ASSERT_EQ(dbits, want_d) << u;
    }
}

TEST(Convert, CountOfZeroOrLessLeavesTheOutputUntouched) {
    Words in({1, 2, 3});
    for (const char* type : {"i2", "i4", "f4", "f8", "X"}) {
        for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{-32768}}) {
            Bytes out(32, 0x5A);
            convert(in.data(), out.data(), type, n);
            EXPECT_EQ(out, Bytes(32, 0x5A)) << type << " n=" << n;
        }
    }
}

TEST(SampleWidth, FourTypesAndNothingElse) {
    EXPECT_EQ(sample_width("i2"), 2);
    EXPECT_EQ(sample_width("i4"), 4);
    EXPECT_EQ(sample_width("f4"), 4);
    EXPECT_EQ(sample_width("f8"), 8);
    for (const char* name : {"", "I2", "F8", "i8", "f2", "i", "i4 ", " i4", "f88"})
        EXPECT_EQ(sample_width(name), 0) << '"' << name << '"';
}

}  // namespace
