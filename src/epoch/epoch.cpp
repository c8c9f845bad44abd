#include "epoch/epoch.h"

#include <cmath>

thread_local int16_t mdays[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

// Days of a common year before the first day of each month (entry 0 unused).
constexpr int16_t ndays[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr double di400y = 146097.0;  // days of 400 years
constexpr double di100y = 36524.0;   // days of 100 years ending in a common year
constexpr double di4y = 1461.0;      // days of 4 years ending in a leap year

// A month without a table entry (below 0 or above 12) is taken as month 0,
// that is counted like January, so a bad month never reads outside ndays.
int month_index(int16_t month) {
    return (month >= 0 && month <= 12) ? month : 0;
}

// Integer division rounding toward minus infinity.
int32_t floor_div(int32_t num, int32_t den) {
    int32_t q = num / den;
    if (num % den != 0 && num < 0) --q;
    return q;
}

}  // namespace

double etoh(int16_t year, int16_t mnth, int16_t day, int16_t hh, int16_t mm, float ss) {
    const int m = month_index(mnth);
    int32_t doy = ndays[m] + int32_t{day};
    if (isleap(year) == 1 && m > 2) ++doy;

    // Leap days among 1970 .. year-1 (negative: among year .. 1969). Floor
    // division keeps the count exact before 1969 too; from 1969 on all three
    // numerators are non-negative and it equals truncating division.
    const int32_t dyears = int32_t{year} - 1970;
    const int32_t nlpyrs =
        floor_div(dyears + 1, 4) - floor_div(dyears + 69, 100) + floor_div(dyears + 369, 400);
    const double tdays = static_cast<double>(dyears * 365 + nlpyrs);

    // Every term before ss is an exact integer in a double, so the only
    // rounding is the final addition of ss.
    double dres = ((static_cast<double>(doy) + tdays) - 1.0) * 86400.0;
    dres += static_cast<double>(hh) * 3600.0;
    dres += static_cast<double>(mm) * 60.0;
    dres += static_cast<double>(ss);
    return dres;
}

int16_t isleap(int16_t year) {
    if (year % 400 == 0) return 1;
    if (year % 4 != 0) return 0;
    if (year % 100 == 0) return 0;
    return 1;
}

int32_t jdate(int16_t year, int16_t month, int16_t day) {
    const int m = month_index(month);
    // The day of the year is a 16-bit quantity; a day argument near the top
    // of the 16-bit range wraps (well defined, modular narrowing).
    int16_t doy = static_cast<int16_t>(ndays[m] + day);
    if (isleap(year) == 1 && m > 2) doy = static_cast<int16_t>(doy + 1);
    return int32_t{year} * 1000 + doy;
}

int16_t dom(int16_t dofy, int16_t* mon, int16_t* day, int16_t year) {
    if (dofy < 1) {
        *mon = 0;
        *day = 0;
        return 0;
    }
    mdays[2] = isleap(year) == 1 ? 29 : 28;
    int32_t rest = dofy;
    for (int16_t m = 1; m <= 12; ++m) {
        const int32_t dim = rest;
        rest -= mdays[m];
        if (rest <= 0) {
            *mon = m;
            *day = static_cast<int16_t>(dim);
            return 1;
        }
    }
    *mon = 0;
    *day = 0;
    return 0;
}

int16_t htoe(double ttt, int16_t* yr, int16_t* mnth, int16_t* day, int16_t* hh, int16_t* mm,
             float* ss) {
    // Beyond 2^53 whole seconds are no longer exact; refusing such values (and
    // NaN and infinities) up front keeps every conversion below defined.
    if (!(std::fabs(ttt) < 9007199254740992.0)) return 0;

    const double secs70 = 62135596800.0;  // 0001-01-01 to 1970-01-01
    ttt = ttt + secs70;

    double tot = 0.0;
    const double tfract = std::modf(ttt, &tot);

    double days = std::trunc(tot / 86400.0);
    double secs = tot - days * 86400.0;
    const double hours = std::trunc(secs / 3600.0);
    secs = secs - hours * 3600.0;
    const double mins = std::trunc(secs / 60.0);
    secs = secs - mins * 60.0;

    *ss = static_cast<float>(secs) + static_cast<float>(tfract);
    *mm = static_cast<int16_t>(mins);
    *hh = static_cast<int16_t>(hours);

    const double n400yp = std::trunc(days / di400y);
    days = days - di400y * n400yp;
    // The last day of a 400-year cycle (a leap year) would otherwise count as
    // the first day of a fifth century; likewise for the 1-year count below.
    const double n100yp = (days == 146096.0) ? 3.0 : std::trunc(days / di100y);
    days = days - di100y * n100yp;
    const double n4yp = std::trunc(days / di4y);
    days = days - di4y * n4yp;
    double n1yp = std::trunc(days / 365.0);
    if (n1yp == 4.0) n1yp = 3.0;
    days = days - 365.0 * n1yp;

    const double year = 400.0 * n400yp + 100.0 * n100yp + 4.0 * n4yp + n1yp + 1.0;
    days = days + 1.0;

    // A year outside 16 bits cannot be reported.
    if (year < -32768.0 || year > 32767.0 || days < -32768.0 || days > 32767.0) return 0;

    int16_t month = 0;
    int16_t dim = 0;
    if (dom(static_cast<int16_t>(days), &month, &dim, static_cast<int16_t>(year)) == 0) return 0;

    *yr = static_cast<int16_t>(year);
    *mnth = month;
    *day = dim;
    return 1;
}
