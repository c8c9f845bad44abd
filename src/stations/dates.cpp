#include "stations/dates.h"

#include <cmath>
#include <cstdio>

#include "epoch/epoch.h"

namespace {

struct Split {
    int16_t yr = 0, mo = 0, dy = 0, hh = 0, mi = 0;
    int ss = 0;
    double frac = 0;
};

// Whole seconds go through htoe (exact in its float seconds); the fraction
// is kept apart so that it keeps a double's precision.
Split split(double t) {
    Split s;
    const double whole = std::floor(t);
    float ss = 0;
    htoe(whole, &s.yr, &s.mo, &s.dy, &s.hh, &s.mi, &ss);
    s.ss = static_cast<int>(ss);
    s.frac = t - whole;
    return s;
}

}  // namespace

std::string iso_text(double t) {
    const Split s = split(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", s.yr, s.mo, s.dy, s.hh,
                          s.mi, s.ss);
    const long micro = std::lround(s.frac * 1e6);
    if (micro > 0 && micro < 1000000)
        std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%06ld", micro);
    return buf;
}

int32_t jdate_of(double t) {
    const Split s = split(t);
    return jdate(s.yr, s.mo, s.dy);
}
