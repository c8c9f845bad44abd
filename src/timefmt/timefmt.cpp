/*
 * Turns epoch seconds into ISO text or a day number, and ISO text back into epoch seconds. The
 * epoch functions do the day and second arithmetic both ways, while the fraction of a second
 * travels beside them in a double. split serves the two outward conversions; parse_iso_time reads
 * fixed positions through digits and sets its result only once the whole text has passed.
 */
#include "timefmt/timefmt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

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
    // floor, not truncation, keeps frac at 0 or more for times before 1970 too: -0.25 gives whole
    // -1 and frac 0.75.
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

namespace {

// Digits text[at, at + n) as a number, or -1.
int digits(const std::string& text, size_t at, size_t n) {
    if (at + n > text.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

bool parse_iso_time(const std::string& text, double& t) {
    int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    // A day that could be read proves that the text has 10 characters, so text[4] and text[7]
    // exist when they are looked at.
    if (y < 0 || mo < 0 || d < 0 || text[4] != '-' || text[7] != '-') return false;
    int hh = 0, mi = 0, ss = 0;
    double frac = 0;
    size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        hh = digits(text, at + 1, 2);
        mi = digits(text, at + 4, 2);
        if (hh < 0 || mi < 0 || text[at + 3] != ':') return false;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            ss = digits(text, at + 1, 2);
            if (ss < 0) return false;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                size_t from = at;
                for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {}
                if (at == from + 1) return false;
                frac = std::strtod(("0" + text.substr(from, at - from)).c_str(), nullptr);
            }
        }
    }
    if (at < text.size() && text[at] == 'Z') ++at;
    // Text left over, such as an offset like +02:00, is refused.
    if (at != text.size()) return false;
    int16_t year = static_cast<int16_t>(y);
    // digits gives nothing below 0 here, so hours, minutes and seconds need only upper bounds.
    // Second 60 is refused.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || hh > 23 || mi > 59 || ss > 59) return false;
    // The sum needs isleap to give exactly 1 or 0.
    int mlen = mo == 2 ? 28 + isleap(year) : (mo == 4 || mo == 6 || mo == 9 || mo == 11 ? 30 : 31);
    if (d > mlen) return false;
    t = etoh(year, static_cast<int16_t>(mo), static_cast<int16_t>(d), static_cast<int16_t>(hh),
             static_cast<int16_t>(mi), static_cast<float>(ss)) + frac;
    return true;
}
