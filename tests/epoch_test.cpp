/*
 * Checks the conversions between calendar fields and epoch seconds in both directions, together
 * with the leap-year, day-of-year and month-and-day helpers. Fixed tables cover chosen instants
 * and edge cases, while sweeps compare against std::chrono through the ref_ functions, so the
 * tested code is not its own yardstick. Both dom and htoe leave February's length behind in the
 * shared table mdays; tests that call them use a fixture that puts it back. Results are compared
 * for exact equality, without a tolerance.
 */
#include "epoch/epoch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

namespace chr = std::chrono;

// Reference: epoch seconds of a valid calendar date and time from the
// standard library's proleptic Gregorian calendar.
int64_t ref_epoch(int y, int m, int d, int hh, int mi, int s) {
    // The casts are there because chrono's month and day are built from unsigned values.
    const chr::sys_days sd{chr::year{y} / chr::month(static_cast<unsigned>(m)) /
                           chr::day(static_cast<unsigned>(d))};
    // The day count is widened before the multiplication, since 86400 times more than 24855 days
    // no longer fits 32 bits, which happens in 2038.
    return int64_t{sd.time_since_epoch().count()} * 86400 + hh * 3600 + mi * 60 + s;
}

// Distance from 1 January plus one, so 1 January is day 1. For 1 March 2000 the distance is 31 +
// 29 = 60, giving day 61.
int ref_day_of_year(int y, int m, int d) {
    const chr::sys_days sd{chr::year{y} / chr::month(static_cast<unsigned>(m)) /
                           chr::day(static_cast<unsigned>(d))};
    const chr::sys_days jan1{chr::year{y} / chr::January / 1};
    return static_cast<int>((sd - jan1).count()) + 1;
}

// The last day's number is the month's length, 29 for February 2000. Random days are drawn up to
// it, which keeps them valid for the reference functions.
int ref_month_length(int y, int m) {
    const chr::year_month_day_last last{chr::year{y} / chr::month(static_cast<unsigned>(m)) /
                                        chr::last};
    return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Deterministic 64-bit linear congruential generator for the sampled sweeps.
struct Lcg {
    uint64_t state;
    uint64_t next() {
        // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus. The shift drops
        // the low 16 bits because with a power-of-two modulus they repeat after short periods.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 16;
    }
    int range(int lo, int hi) {  // inclusive
        // Needs hi >= lo, or the divisor can become zero. For 1 to 12 the remainder is 0 to 11, so
        // both ends can occur. The slight bias of the remainder does not matter for sampling.
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
};

constexpr int64_t kYear1 = -62135596800;        // 0001-01-01 00:00:00
constexpr int64_t kYear9999End = 253402300799;  // 9999-12-31 23:59:59

// Fields follow the argument order of etoh. Because ss is a float, a table value such as 30.1f is
// already rounded when it reaches the function.
struct Calendar {
    int16_t y, m, d, hh, mm;
    float ss;
};

// ---------------------------------------------------------------- etoh

struct EtohCase {
    Calendar c;
    double expected;
};

// One entry by hand: 1972-02-29 12:00 lies 730 days for 1970 and 1971 plus 31 + 28 days after the
// epoch, so 789 * 86400 + 43200 = 68212800.
TEST(Etoh, KnownInstants) {
    const EtohCase cases[] = {
        {{1970, 1, 1, 0, 0, 0.0f}, 0.0},
        {{1969, 12, 31, 23, 59, 59.0f}, -1.0},
        {{1969, 1, 1, 0, 0, 0.0f}, -31536000.0},
        {{1972, 2, 29, 12, 0, 0.0f}, 68212800.0},
        {{1972, 3, 1, 0, 0, 0.0f}, 68256000.0},
        {{1999, 12, 31, 23, 59, 59.0f}, 946684799.0},
        {{2000, 2, 29, 23, 59, 59.5f}, 951868799.5},
        {{2000, 3, 1, 0, 0, 0.0f}, 951868800.0},
        {{2000, 12, 31, 0, 0, 0.0f}, 978220800.0},
        {{2100, 3, 1, 0, 0, 0.0f}, 4107542400.0},
        {{2038, 1, 19, 3, 14, 8.0f}, 2147483648.0},
        // The float 30.1 enters exactly, not as the double nearest 30.1.
        {{1995, 6, 1, 10, 20, 30.1f}, 802002030.1000003814697265625},
        // A small fraction on a large instant: the exact sum rounded once.
        {{1995, 6, 1, 10, 20, 0.1f}, 802002000.10000002384185791015625},
        {{1970, 1, 1, 0, 0, -0.5f}, -0.5},
        // Before 1969 the leap-day count must still follow the calendar.
        {{1968, 1, 1, 0, 0, 0.0f}, -63158400.0},
        {{1965, 1, 1, 0, 0, 0.0f}, -157766400.0},
        {{1900, 1, 1, 0, 0, 0.0f}, -2208988800.0},
        {{1900, 3, 1, 0, 0, 0.0f}, -2203891200.0},
        {{1601, 1, 1, 0, 0, 0.0f}, -11644473600.0},
        {{1, 1, 1, 0, 0, 0.0f}, -62135596800.0},
    };
    for (const auto& tc : cases) {
        const Calendar& c = tc.c;
        SCOPED_TRACE(testing::Message() << c.y << "-" << c.m << "-" << c.d << " " << c.hh << ":"
                                        << c.mm << ":" << c.ss);
        // Doubles near 8e8 are 2^-23 apart, about 1.2e-7. Exact comparison therefore catches a sum
        // that was rounded more than once and landed on a neighbouring value.
        EXPECT_EQ(etoh(c.y, c.m, c.d, c.hh, c.mm, c.ss), tc.expected);
    }
}

TEST(Etoh, OutOfRangeFieldsCountLinearly) {
    struct Pair {
        // `a` has a field outside its usual range and `b` is the ordinary date it must equal.
        // Comparing two calls avoids writing the epoch value out by hand.
        Calendar a, b;
    };
    const Pair pairs[] = {
        {{2000, 0, 1, 0, 0, 0.0f}, {2000, 1, 1, 0, 0, 0.0f}},  // month 0 is January
        {{1970, 0, 15, 6, 0, 0.0f}, {1970, 1, 15, 6, 0, 0.0f}},
        {{2000, 3, 0, 0, 0, 0.0f}, {2000, 2, 29, 0, 0, 0.0f}},  // day 0 after a leap February
        {{1999, 3, 0, 0, 0, 0.0f}, {1999, 2, 28, 0, 0, 0.0f}},
        {{2000, 1, 0, 0, 0, 0.0f}, {1999, 12, 31, 0, 0, 0.0f}},  // day 0 of January
        {{1999, 1, 32, 0, 0, 0.0f}, {1999, 2, 1, 0, 0, 0.0f}},
        {{1999, 12, 31, 24, 0, 0.0f}, {2000, 1, 1, 0, 0, 0.0f}},  // hour 24
        {{2000, 1, 1, 0, 60, 0.0f}, {2000, 1, 1, 1, 0, 0.0f}},
        {{2000, 1, 1, 0, 0, -1.0f}, {1999, 12, 31, 23, 59, 59.0f}},
        {{2000, 3, 1, -1, 0, 0.0f}, {2000, 2, 29, 23, 0, 0.0f}},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(testing::Message() << p.a.y << "-" << p.a.m << "-" << p.a.d << " " << p.a.hh
                                        << ":" << p.a.mm << ":" << p.a.ss);
        EXPECT_EQ(etoh(p.a.y, p.a.m, p.a.d, p.a.hh, p.a.mm, p.a.ss),
                  etoh(p.b.y, p.b.m, p.b.d, p.b.hh, p.b.mm, p.b.ss));
    }
}

// Months without a table entry are taken as month 0 (run under the sanitizers
// this also shows any read outside the table).
TEST(Etoh, MonthOutsideTableCountsAsMonthZero) {
    // The nearest values on either side of months 0 to 12, plus both ends of the type.
    const int16_t bad_months[] = {std::numeric_limits<int16_t>::min(), -1, 13, 14,
                                  std::numeric_limits<int16_t>::max()};
    for (int16_t year : {int16_t{1999}, int16_t{2000}}) {
        for (int16_t m : bad_months) {
            SCOPED_TRACE(testing::Message() << "year " << year << " month " << m);
            EXPECT_EQ(etoh(year, m, 5, 1, 2, 3.0f), etoh(year, 0, 5, 1, 2, 3.0f));
            // Month zero adds no days of earlier months, so day 5 stays day 5 of the year: 1999005
            // and 2000005.
            EXPECT_EQ(jdate(year, m, 5), int32_t{year} * 1000 + 5);
        }
    }
}

// The extremes of every 16-bit argument still add up exactly.
TEST(Etoh, ExtremeArgumentsStayLinear) {
    constexpr int16_t lo = std::numeric_limits<int16_t>::min();
    constexpr int16_t hi = std::numeric_limits<int16_t>::max();
    for (int16_t year : {lo, int16_t{-1}, int16_t{1970}, hi}) {
        SCOPED_TRACE(testing::Message() << "year " << year);
        // Day, hour and minute are zero here, so each extreme argument below adds exactly its own
        // multiple. With 32767 for all three the offset is 32767 * 90060 = 2950996020 seconds,
        // more than a signed 32-bit sum can hold.
        const double base = etoh(year, 12, 0, 0, 0, 0.0f);
        EXPECT_EQ(etoh(year, 12, hi, hi, hi, 0.0f), base + 32767.0 * (86400.0 + 3600.0 + 60.0));
        EXPECT_EQ(etoh(year, 12, lo, lo, lo, 0.0f), base - 32768.0 * (86400.0 + 3600.0 + 60.0));
    }
}

// Every year of the 16-bit range, including those before 1969, against the
// reference calendar: 1 January and 1 March (after any leap day).
TEST(Etoh, YearStartsAreCalendarExactForEveryYear) {
    // The counter is an int because an int16_t could not pass 32767 to end the loop. It starts at
    // -32767, the smallest year std::chrono::year can represent. ASSERT stops at the first bad
    // year instead of reporting thousands.
    for (int y = -32767; y <= 32767; ++y) {
        const auto year = static_cast<int16_t>(y);
        ASSERT_EQ(etoh(year, 1, 1, 0, 0, 0.0f), static_cast<double>(ref_epoch(y, 1, 1, 0, 0, 0)))
            << "year " << y;
        ASSERT_EQ(etoh(year, 3, 1, 0, 0, 0.0f), static_cast<double>(ref_epoch(y, 3, 1, 0, 0, 0)))
            << "year " << y;
    }
}

// ---------------------------------------------------------------- isleap

TEST(Isleap, GregorianRule) {
    struct Case {
        int16_t year;
        // Compared as a number, so a leap year must give exactly 1, not just something nonzero.
        int16_t leap;
    };
    // Century years need a multiple of 400, so 1900 and 2100 fail while 2000 and 2400 pass. The
    // rule goes on unchanged through year 0 and below: -400 is leap, -100 is not.
    const Case cases[] = {
        {1900, 0}, {1996, 1}, {1997, 0},  {2000, 1},  {2100, 0},   {2400, 1},
        {1968, 1}, {1, 0},    {4, 1},     {0, 1},     {-1, 0},     {-4, 1},
        {-100, 0}, {-400, 1}, {32764, 1}, {32767, 0}, {-32768, 1}, {-32700, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isleap(c.year), c.leap) << "year " << c.year;
    }
}

// ---------------------------------------------------------------- jdate

TEST(Jdate, KnownDays) {
    struct Case {
        int16_t y, m, d;
        int32_t expected;
    };
    // Expected values are year * 1000 plus the day of the year, added even for negative years:
    // -32768000 + 1 = -32767999. Out-of-range days carry on counting, so 1999-01-32 is day 32 and
    // 2000-03-00 is day 31 + 29 = 60.
    const Case cases[] = {
        {1970, 1, 1, 1970001},  {1999, 12, 31, 1999365},   {1999, 3, 1, 1999060},
        {2000, 2, 29, 2000060}, {2000, 3, 1, 2000061},     {2000, 12, 31, 2000366},
        {2100, 3, 1, 2100060},  {2100, 12, 31, 2100365},   {1900, 12, 31, 1900365},
        {2000, 0, 1, 2000001},  {1999, 0, 1, 1999001},     {1999, 1, 32, 1999032},
        {2000, 3, 0, 2000060},  {32767, 12, 31, 32767365}, {-32768, 1, 1, -32767999},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jdate(c.y, c.m, c.d), c.expected) << c.y << "-" << c.m << "-" << c.d;
    }
}

// ---------------------------------------------------------------- dom

class DateModule : public testing::Test {
  protected:
    // mdays is shared by the whole process. Without this reset, a test that ended on a leap year
    // would hand a 29-day February to the next one.
    void TearDown() override { mdays[2] = 28; }
};

TEST_F(DateModule, DomDayOfYearToMonthAndDay) {
    struct Case {
        int16_t dofy, year;
        int16_t result, mon, day;
        int16_t feb_after;  // mdays[2] after the call
    };
    // Day 60 shows the leap rule: 31 + 29 makes it 29 February in 2000, but 1 March in 1999. A day
    // past the year's end returns 0 and zeroes both outputs, yet February is still set for the
    // given year, as day 367 of 2000 shows with 29.
    const Case cases[] = {
        {60, 2000, 1, 2, 29, 29},   {60, 1999, 1, 3, 1, 28},   {366, 2000, 1, 12, 31, 29},
        {366, 1999, 0, 0, 0, 28},   {1, 1999, 1, 1, 1, 28},    {31, 2000, 1, 1, 31, 29},
        {32, 2000, 1, 2, 1, 29},    {59, 1999, 1, 2, 28, 28},  {365, 1999, 1, 12, 31, 28},
        {336, 2000, 1, 12, 1, 29},  {335, 1999, 1, 12, 1, 28}, {367, 2000, 0, 0, 0, 29},
        {32767, 2000, 0, 0, 0, 29}, {61, 1900, 1, 3, 2, 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "day " << c.dofy << " of " << c.year);
        // No valid result is -7, so the zeros expected on failure must have been written by dom.
        int16_t mon = -7;
        int16_t day = -7;
        EXPECT_EQ(dom(c.dofy, &mon, &day, c.year), c.result);
        EXPECT_EQ(mon, c.mon);
        EXPECT_EQ(day, c.day);
        EXPECT_EQ(mdays[2], c.feb_after);
    }
}

TEST_F(DateModule, DomDayBelowOneFailsAndLeavesFebruary) {
    for (int16_t before_year : {int16_t{2000}, int16_t{1999}}) {
        int16_t mon = 0;
        int16_t day = 0;
        // A successful call first stores February's length for before_year. The failing calls
        // below pass a year of the other kind, so any update of the table would show as 28 turning
        // into 29 or the reverse. This differs from a day that is too large, where February is
        // updated.
        ASSERT_EQ(dom(1, &mon, &day, before_year), 1);
        const int16_t feb = mdays[2];
        for (int16_t dofy : {int16_t{0}, int16_t{-1}, std::numeric_limits<int16_t>::min()}) {
            mon = -7;
            day = -7;
            // Called for a year whose February differs from the stored one.
            EXPECT_EQ(dom(dofy, &mon, &day, before_year == 2000 ? 1999 : 2000), 0);
            EXPECT_EQ(mon, 0);
            EXPECT_EQ(day, 0);
            EXPECT_EQ(mdays[2], feb) << "day " << dofy;
        }
    }
}

// ---------------------------------------------------------------- htoe

TEST_F(DateModule, HtoeKnownInstants) {
    struct Case {
        double ttt;
        int16_t y, m, d, hh, mm;
        float ss;
    };
    // Negative instants round down to the earlier day: -0.5 is day -1 plus 86399.5 seconds, hence
    // 23:59:59.5 on 31 December 1969. In the last entry the seconds come back one float step
    // (2^-19) below 30.1f, so fractional seconds need not survive a round trip bit for bit.
    const Case cases[] = {
        {0.0, 1970, 1, 1, 0, 0, 0.0f},
        {-1.0, 1969, 12, 31, 23, 59, 59.0f},
        {-0.5, 1969, 12, 31, 23, 59, 59.5f},
        {68212800.0, 1972, 2, 29, 12, 0, 0.0f},
        {851990400.0, 1996, 12, 31, 0, 0, 0.0f},
        {852076799.0, 1996, 12, 31, 23, 59, 59.0f},
        {951868799.5, 2000, 2, 29, 23, 59, 59.5f},
        {951868800.0, 2000, 3, 1, 0, 0, 0.0f},
        {978220800.0, 2000, 12, 31, 0, 0, 0.0f},
        {978307199.0, 2000, 12, 31, 23, 59, 59.0f},
        {1000000000.0, 2001, 9, 9, 1, 46, 40.0f},
        {4107542400.0, 2100, 3, 1, 0, 0, 0.0f},
        {-62135596800.0, 1, 1, 1, 0, 0, 0.0f},
        {253402300799.0, 9999, 12, 31, 23, 59, 59.0f},
        {802002030.1000003814697265625, 1995, 6, 1, 10, 20, 30.09999847412109375f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ttt " << c.ttt);
        int16_t y = 0, m = 0, d = 0, hh = 0, mm = 0;
        float ss = -1.0f;
        ASSERT_EQ(htoe(c.ttt, &y, &m, &d, &hh, &mm, &ss), 1);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
        EXPECT_EQ(hh, c.hh);
        EXPECT_EQ(mm, c.mm);
        EXPECT_EQ(ss, c.ss);
        // February's length stays set for the year htoe found, which callers of mdays will see
        // afterwards.
        EXPECT_EQ(mdays[2], isleap(c.y) ? 29 : 28);
    }
}

// When the date cannot be placed the time of day is already written and the
// date outputs keep their old values.
TEST_F(DateModule, HtoeFailureLeavesDateUntouched) {
    struct Case {
        double ttt;
        int16_t hh, mm;
        float ss;
    };
    // Taken from etoh, so the upper limit depends on that function being right for year 32767.
    // Adding 3662 seconds gives one second to reach midnight and 3661 more, which is 01:01:01 in
    // year 32768.
    const double last_16bit_second = etoh(32767, 12, 31, 23, 59, 59.0f);
    const Case cases[] = {
        {-62135596800.0 - 86400.0, 0, 0, 0.0f},    // the day before 0001-01-01
        {last_16bit_second + 3662.0, 1, 1, 1.0f},  // year 32768
        {1.0e13, 17, 46, 40.0f},                   // far beyond the 16-bit years
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "ttt " << c.ttt);
        // The start values tell the two groups apart: 11, 12 and 13 must survive the failed call,
        // while each -5 must be replaced by the time of day.
        int16_t y = 11, m = 12, d = 13, hh = -5, mm = -5;
        float ss = -5.0f;
        EXPECT_EQ(htoe(c.ttt, &y, &m, &d, &hh, &mm, &ss), 0);
        EXPECT_EQ(y, 11);
        EXPECT_EQ(m, 12);
        EXPECT_EQ(d, 13);
        EXPECT_EQ(hh, c.hh);
        EXPECT_EQ(mm, c.mm);
        EXPECT_EQ(ss, c.ss);
    }

    int16_t y = 0, m = 0, d = 0, hh = 0, mm = 0;
    float ss = 0.0f;
    // The last second of year 32767 must still convert, which places the limit right behind it.
    ASSERT_EQ(htoe(last_16bit_second, &y, &m, &d, &hh, &mm, &ss), 1);
    EXPECT_EQ(y, 32767);
    EXPECT_EQ(m, 12);
    EXPECT_EQ(d, 31);
}

TEST_F(DateModule, HtoeRejectsNonFiniteAndHugeWithoutWriting) {
    // The bound itself is rejected: from 2^53 on, doubles can no longer represent every whole
    // second. NaN is listed separately because it compares false with any bound. Unlike 1.0e13 in
    // the previous test, these inputs must not even produce a time of day.
    const double inputs[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1.0e300,
                             -1.0e300,
                             0x1p53,
                             -0x1p53};
    for (double ttt : inputs) {
        int16_t y = 11, m = 12, d = 13, hh = 14, mm = 15;
        float ss = 16.0f;
        EXPECT_EQ(htoe(ttt, &y, &m, &d, &hh, &mm, &ss), 0) << ttt;
        EXPECT_EQ(y, 11);
        EXPECT_EQ(m, 12);
        EXPECT_EQ(d, 13);
        EXPECT_EQ(hh, 14);
        EXPECT_EQ(mm, 15);
        EXPECT_EQ(ss, 16.0f);
    }
}

// ---------------------------------------------------------------- round trips

// Sampled calendar instants of the years 1 to 9999: etoh and jdate against
// the reference calendar, then htoe must give the fields back.
TEST_F(DateModule, CalendarToEpochAndBack) {
    // The fixed seed draws the same instants in every run, so a failure can be repeated.
    Lcg rng{20240611};
    for (int i = 0; i < 5000; ++i) {
        const int y = rng.range(1, 9999);
        const int m = rng.range(1, 12);
        // Year and month have to be drawn first, because they determine how many days there are to
        // choose from.
        const int d = rng.range(1, ref_month_length(y, m));
        const int hh = rng.range(0, 23);
        const int mi = rng.range(0, 59);
        const int s = rng.range(0, 59);
        SCOPED_TRACE(testing::Message()
                     << y << "-" << m << "-" << d << " " << hh << ":" << mi << ":" << s);
        const auto y16 = static_cast<int16_t>(y);
        const auto m16 = static_cast<int16_t>(m);
        const auto d16 = static_cast<int16_t>(d);

        const double t = etoh(y16, m16, d16, static_cast<int16_t>(hh), static_cast<int16_t>(mi),
                              static_cast<float>(s));
        // etoh is held against the reference before its result goes into htoe; otherwise opposite
        // errors in the two functions could cancel out in the round trip.
        ASSERT_EQ(t, static_cast<double>(ref_epoch(y, m, d, hh, mi, s)));
        ASSERT_EQ(jdate(y16, m16, d16), y * 1000 + ref_day_of_year(y, m, d));

        int16_t oy = 0, om = 0, od = 0, ohh = 0, omm = 0;
        float oss = -1.0f;
        ASSERT_EQ(htoe(t, &oy, &om, &od, &ohh, &omm, &oss), 1);
        ASSERT_EQ(oy, y);
        ASSERT_EQ(om, m);
        ASSERT_EQ(od, d);
        ASSERT_EQ(ohh, hh);
        ASSERT_EQ(omm, mi);
        ASSERT_EQ(oss, static_cast<float>(s));
    }
}

// Sampled whole seconds from 0001-01-01 to 9999-12-31 (plus both ends):
// htoe against the reference calendar, then etoh must give the instant back.
TEST_F(DateModule, EpochToCalendarAndBack) {
    // Both ends and their inner neighbours are listed because random draws would hardly hit them.
    std::vector<int64_t> instants = {kYear1, kYear1 + 1, kYear9999End - 1, kYear9999End};
    Lcg rng{977};
    // The + 1 makes the last second reachable. The span of 315537897600 seconds is far below 2^48,
    // the range of next(), so draws can fall anywhere in it.
    const auto span = static_cast<uint64_t>(kYear9999End - kYear1 + 1);
    for (int i = 0; i < 5000; ++i) {
        instants.push_back(kYear1 + static_cast<int64_t>(rng.next() % span));
    }
    for (int64_t t : instants) {
        SCOPED_TRACE(testing::Message() << "t " << t);
        const chr::sys_seconds tp{chr::seconds{t}};
        // Must be floor, not a truncating cast, for instants before 1970. With t = -1 it gives 31
        // December 1969 and leaves 86399 seconds, or 23:59:59; truncation would give 1 January
        // 1970 and a negative remainder.
        const chr::sys_days dp = chr::floor<chr::days>(tp);
        const chr::year_month_day ymd{dp};
        const chr::hh_mm_ss<chr::seconds> hms{tp - dp};

        int16_t y = 0, m = 0, d = 0, hh = 0, mm = 0;
        float ss = -1.0f;
        // The conversion to double is exact, as all instants are far below 2^53 in size.
        ASSERT_EQ(htoe(static_cast<double>(t), &y, &m, &d, &hh, &mm, &ss), 1);
        ASSERT_EQ(y, static_cast<int>(ymd.year()));
        ASSERT_EQ(m, static_cast<int>(static_cast<unsigned>(ymd.month())));
        ASSERT_EQ(d, static_cast<int>(static_cast<unsigned>(ymd.day())));
        ASSERT_EQ(hh, hms.hours().count());
        ASSERT_EQ(mm, hms.minutes().count());
        ASSERT_EQ(ss, static_cast<float>(hms.seconds().count()));
        // Feeds back the fields htoe produced, already matched to the reference above, so a
        // mismatch here points at etoh.
        ASSERT_EQ(etoh(y, m, d, hh, mm, ss), static_cast<double>(t));
    }
}

}  // namespace
