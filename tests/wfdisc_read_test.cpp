// Reading wfdisc files by columns and by blanks, and the samples of a line in
// every datatype, with missing and short sample files and unknown datatypes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "wfdisc/wfdisc.h"
#include "wfdisc_read/wfdisc_read.h"

namespace {

// Checks the path from wfdisc text to sample values: read_wfdisc turns a file into line records
// and messages, and a SampleReader made from one record delivers its samples. The lines come from
// make_line and wfdisc_line, so the reader is tested against the text that the project's own
// writer produces. put adds the sample bytes in either byte order. Each test writes both files to
// a temporary directory before it reads them.
wfdisc make_line(const std::string& chan, const std::string& type, int32_t nsamp, int64_t foff,
                 const std::string& dfile, const std::string& dir = ".") {
    wfdisc w = wfdisc_null;
    set_field(w.sta, "KTV");
    set_field(w.chan, chan);
    w.time = 1772366400.25;
    // The end time is that of the last sample, hence nsamp - 1 intervals: 6000 samples at 100 Hz
    // end 59.99 s after the first.
    w.endtime = w.time + (nsamp - 1) / 100.0;
    // Year and day of the year: day 60 of 2026 is 1 March, the date of the time above.
    w.jdate = 2026060;
    w.nsamp = nsamp;
    w.smprate = 100;
    w.calib = 0.5f;
    set_field(w.datatype, type);
    set_field(w.dir, dir);
    set_field(w.dfile, dfile);
    w.foff = foff;
    return w;
}

// The argument's type decides how many bytes are written, so callers cast to the sample type
// first. The bytes are copied in host order and reversed for big, which gives the intended order
// on a little-endian host.
template <typename T>
void put(std::string& out, T v, bool big) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big) {
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    }
    out.append(reinterpret_cast<const char*>(b), sizeof(T));
}

// Cutting at columns keeps blanks inside a field, and splitting at blanks copes with a field wider
// than its columns. Lines of both kinds stand in one file, so the choice has to be made line by
// line.
TEST(WfdiscRead, FieldsByColumnsAndByBlanksWithEitherLineEnd) {
    e2e::TempDir dir;
    const std::string fixed = wfdisc_line(make_line("SHZ", "i4", 6000, 24000, "rec.SHZ", "sub"));
    ASSERT_EQ(fixed.size(), kLineWidth);
    // A widened nsamp moves every later column: only splitting on blanks reads it.
    std::string widened = wfdisc_line(make_line("SHN", "s4", 6000, 8, "rec.SHN"));
    // Six characters become 13, which shifts the later columns by 7. The new count is also beyond
    // 32 bits.
    widened.replace(widened.find(" 6000 "), 6, " 12345678901 ");
    // The fixed columns hold a load date with a blank in it.
    wfdisc dated = make_line("SHE", "f8", 10, 0, "rec SHE");
    set_field(dated.lddate, "26/03/01 12:00:00");
    const std::string with_blank = wfdisc_line(dated);

    for (const std::string& end : {std::string("\r\n"), std::string("\n")}) {
        SCOPED_TRACE(end == "\n" ? "LF" : "CR LF");
        e2e::write_file(dir / "a.wfdisc", fixed + end + end + widened + end + with_blank + end);
        css::Wfdisc wf = css::read_wfdisc(dir / "a.wfdisc");
        // The streamed part is evaluated only when the expectation fails, that is when there is a
        // first message.
        EXPECT_TRUE(wf.messages.empty()) << wf.messages[0];
        ASSERT_EQ(wf.lines.size(), 3u);
        const css::WfdiscLine& a = wf.lines[0];
        EXPECT_EQ(a.number, 1);
        EXPECT_EQ(a.sta, "KTV");
        EXPECT_EQ(a.chan, "SHZ");
        EXPECT_DOUBLE_EQ(a.time, 1772366400.25);
        EXPECT_EQ(a.jdate, 2026060);
        EXPECT_EQ(a.nsamp, 6000);
        EXPECT_DOUBLE_EQ(a.smprate, 100);
        EXPECT_DOUBLE_EQ(a.calib, 0.5);
        EXPECT_EQ(a.foff, 24000);
        EXPECT_EQ(a.type, css::SampleType::i4);
        // The dir field is taken relative to the directory of the wfdisc file; "." adds nothing to
        // the path, as b.path shows.
        EXPECT_EQ(a.path, dir / "sub/rec.SHZ");
        const css::WfdiscLine& b = wf.lines[1];
        EXPECT_EQ(b.number, 3);
        EXPECT_EQ(b.chan, "SHN");
        EXPECT_EQ(b.nsamp, 12345678901);
        EXPECT_EQ(b.type, css::SampleType::s4);
        EXPECT_EQ(b.foff, 8);
        EXPECT_EQ(b.path, dir / "rec.SHN");
        const css::WfdiscLine& c = wf.lines[2];
        EXPECT_EQ(c.dfile, "rec SHE");
        EXPECT_EQ(c.lddate, "26/03/01 12:00:00");
    }
}

TEST(WfdiscRead, SamplesOfEveryDatatypeFromTheirOffset) {
    e2e::TempDir dir;
    // The limits of 16 and 32 bits show a wrong sign or width, and 12345 and -54321 a wrong byte
    // order.
    const std::vector<double> values = {0, 1, -1, 32767, -32768, 12345, -54321, 2147483647, -2147483648.0};
    for (const std::string t : {"i2", "s2", "i4", "s4", "f4", "t4", "f8", "t8"}) {
        SCOPED_TRACE(t);
        // The letters s and t mark the big-endian types, i and f the little-endian ones; the digit
        // is the number of bytes per sample.
        const bool big = t[0] == 's' || t[0] == 't';
        const int size = t[1] - '0';
        std::vector<double> want;
        std::string bytes = "skip";  // foff 4
        for (double v : values) {
            // Values a type cannot hold are left out of bytes and want alike, so nsamp, taken from
            // want, still matches: i2 keeps 6 of the 9 values, f4 keeps 7.
            if (size == 2 && (v > 32767 || v < -32768)) continue;
            if (t == "f4" || t == "t4") {
                if (std::fabs(v) > 16777216) continue;  // not exact in a float
                put(bytes, static_cast<float>(v), big);
            } else if (size == 8) {
                put(bytes, v, big);
            } else if (size == 2) {
                put(bytes, static_cast<int16_t>(v), big);
            } else {
                put(bytes, static_cast<int32_t>(v), big);
            }
            want.push_back(v);
        }
        e2e::write_file(dir / "s", bytes);
        e2e::write_file(dir / "w", wfdisc_line(make_line("SHZ", t, static_cast<int32_t>(want.size()), 4, "s")) + "\n");
        css::Wfdisc wf = css::read_wfdisc(dir / "w");
        ASSERT_EQ(wf.lines.size(), 1u);
        css::SampleReader doubles(wf.lines[0]);
        EXPECT_EQ(doubles.warning(), "");
        // Five more samples are requested than the line has; read must stop at nsamp and return
        // that count.
        std::vector<double> got(want.size() + 5);
        ASSERT_EQ(doubles.read(got.data(), got.size()), want.size());
        got.resize(want.size());
        EXPECT_EQ(got, want);
        css::SampleReader ints(wf.lines[0]);
        std::vector<int32_t> gi(want.size());
        ASSERT_EQ(ints.read_int(gi.data(), 3), 3u);  // in two pieces
        // The second call continues at sample 3 and ends with the line, however many are
        // requested: 6 samples of i2 come as 3 and 3.
        ASSERT_EQ(ints.read_int(gi.data() + 3, gi.size()), want.size() - 3);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(gi[i], static_cast<int32_t>(want[i])) << i;
        // seek counts samples from the start of the line and works after the end was reached;
        // sample 2 is -1 in each type.
        ASSERT_TRUE(ints.seek(2));
        int32_t one = 0;
        ASSERT_EQ(ints.read_int(&one, 1), 1u);
        EXPECT_EQ(one, static_cast<int32_t>(want[2]));
    }
}

// Whole numbers stored as f8 are read as integers in the test above, so it is the 2.5 that makes
// read_int throw instead of rounding.
TEST(WfdiscRead, FloatThatIsNoIntegerStopsIntegerReading) {
    e2e::TempDir dir;
    std::string bytes;
    put(bytes, 2.0, false);
    put(bytes, 2.5, false);
    e2e::write_file(dir / "s", bytes);
    e2e::write_file(dir / "w", wfdisc_line(make_line("SHZ", "f8", 2, 0, "s")) + "\n");
    css::Wfdisc wf = css::read_wfdisc(dir / "w");
    css::SampleReader r(wf.lines.at(0));
    int32_t v[2];
    EXPECT_THROW(r.read_int(v, 2), css::Error);
}

// A line that cannot be understood is dropped with a message and the others are kept. A missing or
// short sample file does not drop its line; that shows later, as a warning of the SampleReader.
TEST(WfdiscRead, MissingShortAndUnknownTypedLines) {
    e2e::TempDir dir;
    std::string ten;
    for (int i = 0; i < 10; ++i) put(ten, static_cast<int32_t>(100 + i), false);
    e2e::write_file(dir / "ten", ten);
    std::string text = wfdisc_line(make_line("SHZ", "i4", 10, 0, "ten")) + "\r\n" +
                       wfdisc_line(make_line("SHN", "i4", 10, 0, "gone")) + "\r\n" +
                       wfdisc_line(make_line("SHE", "i4", 10, 12, "ten")) + "\r\n" +
                       wfdisc_line(make_line("BHZ", "x9", 10, 0, "ten")) + "\r\n" +
                       "KTV BHN not a line\r\n";
    e2e::write_file(dir / "w", text);
    css::Wfdisc wf = css::read_wfdisc(dir / "w");
    ASSERT_EQ(wf.lines.size(), 3u);
    ASSERT_EQ(wf.messages.size(), 2u);
    EXPECT_EQ(wf.messages[0], dir / "w" + ": line 4 (KTV BHZ) skipped: unknown datatype 'x9'");
    EXPECT_EQ(wf.messages[1], dir / "w" + ": line 5 (KTV BHN) skipped: it has 5 fields, not 20");

    css::SampleReader whole(wf.lines[0]);
    EXPECT_EQ(whole.available(), 10);
    EXPECT_EQ(whole.warning(), "");

    css::SampleReader missing(wf.lines[1]);
    EXPECT_EQ(missing.available(), 0);
    EXPECT_EQ(missing.warning(), "line 2 (KTV SHN): sample file " + dir / "gone" +
                                     " cannot be opened (No such file or directory); no samples of it");

    // From byte 12 on the file holds 7 of the 10 samples.
    css::SampleReader shorter(wf.lines[2]);
    // (40 - 12) / 4 = 7 samples are there; the whole line would need 12 + 10 x 4 = 52 bytes.
    EXPECT_EQ(shorter.available(), 7);
    EXPECT_EQ(shorter.warning(), "line 3 (KTV SHE): sample file " + dir / "ten" +
                                     " holds 7 of its 10 samples (40 bytes, needs 52)");
    std::vector<int32_t> got(10);
    ASSERT_EQ(shorter.read_int(got.data(), 10), 7u);
    // Byte 12 is where the file's fourth value starts, 103.
    EXPECT_EQ(got[0], 103);
    EXPECT_EQ(got[6], 109);

    // The wfdisc file itself has to exist: here the reader throws instead of leaving a message.
    EXPECT_THROW(css::read_wfdisc(dir / "none"), css::Error);
}

}  // namespace
