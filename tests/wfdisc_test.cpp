// The wfdisc record and its 283-column text line.
#include "wfdisc/wfdisc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording/layout.h"
#include "recording/results.h"
#include "recording/walk.h"
#include "ruvagen/ruvagen.h"
#include "wfdisc/header_pass.h"

namespace {

// Text of columns first..last (1-based, inclusive) of a line.
std::string cols(const std::string& line, size_t first, size_t last) {
    // substr throws if it starts beyond the end and shortens a range that runs over it. With this
    // test a line that is too short gives a failed comparison, not an exception.
    return first <= line.size() ? line.substr(first - 1, last - first + 1) : "";
}

// Columns that hold the blank between two fields.
const size_t kSeparators[] = {7,   16,  34,  43,  52,  61,  79,  88,  100, 117,
                              134, 141, 143, 146, 148, 213, 246, 257, 266};

TEST(WfdiscLine, NullRecord) {
    const std::string expected =
        "-      -        -9999999999.99900       -1       -1       -1 -9999999999.99900       -1  "
        "-1.0000000         0.000000        -1.000000 -      - -  - -                            "
        "                                    -                                        -1       -1 "
        "-                ";
    // Checks the literal itself first, so that a miscounted blank in it is not taken for an error
    // of wfdisc_line.
    ASSERT_EQ(expected.size(), 283u);
    EXPECT_EQ(wfdisc_line(wfdisc_null), expected);
}

// The table of fields and kSeparators together cover columns 1 to 283 without a gap. Fields that
// are not set here must still print their null values, such as the -1 in columns 35 to 42.
TEST(WfdiscLine, FilledRecordColumnByColumn) {
    wfdisc w = wfdisc_null;
    set_field(w.sta, "KTV");
    set_field(w.chan, "ABCDEFGH");  // 8 characters: fills its columns
    w.time = 951868800.0;           // 2000-03-01 00:00:00
    w.jdate = 2000061;
    w.endtime = 951868809.99;
    w.nsamp = 99999999;  // the widest count that fits
    w.smprate = 100.0f;
    set_field(w.datatype, "i4");
    set_field(w.dir, ".");
    set_field(w.dfile, "rec.ABCDEFGH");
    w.foff = 9999999999;  // beyond 32 bits, still 10 columns

    const std::string line = wfdisc_line(w);
    ASSERT_EQ(line.size(), 283u) << line;
    struct Field {
        size_t first, last;
        std::string text;
    };
    // Text is aligned left and numbers right: "KTV   " but " 2000061".
    const Field fields[] = {
        {1, 6, "KTV   "},
        {8, 15, "ABCDEFGH"},
        {17, 33, "  951868800.00000"},
        {35, 42, "      -1"},
        {44, 51, "      -1"},
        {53, 60, " 2000061"},
        {62, 78, "  951868809.99000"},
        {80, 87, "99999999"},
        {89, 99, "100.0000000"},
        {101, 116, "        0.000000"},
        {118, 133, "       -1.000000"},
        {135, 140, "-     "},
        {142, 142, "-"},
        {144, 145, "i4"},
        {147, 147, "-"},
        {149, 212, "." + std::string(63, ' ')},
        {214, 245, "rec.ABCDEFGH" + std::string(20, ' ')},
        {247, 256, "9999999999"},
        {258, 265, "      -1"},
        {267, 283, "-" + std::string(16, ' ')},
    };
    for (const Field& f : fields)
        EXPECT_EQ(cols(line, f.first, f.last), f.text) << "columns " << f.first;
    // Several fields fill their columns completely, so a value one character too wide would show
    // up here. The column numbers are 1-based, hence c - 1.
    for (size_t c : kSeparators) EXPECT_EQ(line[c - 1], ' ') << "column " << c;
}

// Seven decimals fit up to 999.0000000. 1000.0000000 would take 12 characters, so decimals are
// given up as the whole part grows: 6 for 1000, 5 for 32767.
TEST(WfdiscLine, SamplingRateKeepsItsElevenColumns) {
    const std::pair<float, std::string> cases[] = {
        {0.25f, "  0.2500000"},   {40.0f, " 40.0000000"},   {999.0f, "999.0000000"},
        {1000.0f, "1000.000000"}, {4096.0f, "4096.000000"}, {32767.0f, "32767.00000"},
    };
    for (const auto& [rate, text] : cases) {
        wfdisc w = wfdisc_null;
        w.smprate = rate;
        const std::string line = wfdisc_line(w);
        EXPECT_EQ(line.size(), 283u) << rate;
        EXPECT_EQ(cols(line, 89, 99), text) << rate;
        // The separator and the field after the rate must stay in place; a rate one character too
        // long would push them to the right.
        EXPECT_EQ(cols(line, 100, 116), "         0.000000") << rate;
    }
}

TEST(SetField, CutsToCapacityAndClearsTheRest) {
    wfdisc w = wfdisc_null;
    set_field(w.dfile, std::string(40, 'x'));
    // The shorter value must leave nothing of the 32 x's before it, which is why the bytes up to
    // the end of the array are checked for zero.
    set_field(w.dfile, "ab");
    EXPECT_EQ(std::string(w.dfile, 2), "ab");
    for (size_t i = 2; i < sizeof w.dfile; ++i) EXPECT_EQ(w.dfile[i], '\0') << i;

    set_field(w.sta, "ABCDEFGH");
    // Seven bytes are compared, so the zero after the six characters is checked too. The
    // conversions to std::string further down depend on that zero.
    EXPECT_EQ(std::memcmp(w.sta, "ABCDEF\0", 7), 0);
    set_field(w.chan, "123456789");
    EXPECT_EQ(std::memcmp(w.chan, "12345678\0", 9), 0);
    set_field(w.datatype, "f44");
    EXPECT_EQ(std::memcmp(w.datatype, "f4\0", 3), 0);
    set_field(w.dfile, std::string(33, 'y'));
    EXPECT_EQ(std::string(w.dfile), std::string(32, 'y'));
    set_field(w.dir, std::string(70, 'd'));
    EXPECT_EQ(std::string(w.dir), std::string(64, 'd'));
    set_field(w.lddate, std::string(20, 'L'));
    EXPECT_EQ(std::string(w.lddate), std::string(17, 'L'));

    // Values cut to their capacity fill their columns exactly, and the line keeps its width.
    const std::string line = wfdisc_line(w);
    ASSERT_EQ(line.size(), 283u);
    EXPECT_EQ(cols(line, 1, 6), "ABCDEF");
    EXPECT_EQ(cols(line, 8, 15), "12345678");
    EXPECT_EQ(cols(line, 144, 145), "f4");
    EXPECT_EQ(cols(line, 214, 245), std::string(32, 'y'));
}

// The sample file's name without its directory must fit the 32 columns of
// dfile: a 7-character channel name leaves 24 characters before the '.'.
TEST(CheckDfile, FileNameFitsItsColumns) {
    ruvagen::RecordingDesc desc;
    desc.groups = {ruvagen::GroupDesc{50, {0, 1}}};
    desc.stream = {0, 1};
    desc.names = {"Z", "ABCDEFG"};
    const std::vector<uint8_t> bytes = ruvagen::build(desc);
    RecordingPlan plan;
    // The plan is put together by hand, without a file: make_plan fills the walk part, and the
    // block count outside it has to be set separately.
    decode_cmnprm(bytes.data() + 3072, plan.ds);
    make_plan(plan.ds, plan.walk);
    plan.blocks = 1;

    // With the '.' and "ABCDEFG", 24 characters make 24 + 1 + 7 = 32 and 25 make 33.
    const std::string fits(24, 'a'), too_long(25, 'a');
    std::string why;
    EXPECT_EQ(check_header(plan, "C:\\OUT\\" + fits + ".rvd", why), 0) << why;
    // Channel "Z" alone would pass with 25 + 1 + 1 = 27 characters, so the check has to go on to
    // the second channel to refuse this name.
    EXPECT_EQ(check_header(plan, "C:\\OUT\\" + too_long + ".rvd", why), kRefused);
    EXPECT_EQ(why, "dfile = \"" + too_long + ".ABCDEFG\" is 33 characters (at most 32)");
    // The directory part does not count.
    EXPECT_EQ(check_header(plan, "C:\\" + std::string(80, 'd') + "\\" + fits + ".rvd", why), 0)
        << why;
    // A line end in the file name would split the index line.
    EXPECT_EQ(check_header(plan, "C:\\OUT\\a\nb.rvd", why), kRefused);
    // The message names the first channel's file and shows the line end as \x0A, so the message
    // itself stays on one line.
    EXPECT_EQ(why, "dfile = \"a\\x0Ab.Z\" (no control character)");
}

}  // namespace
