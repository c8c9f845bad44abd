/*
 * Builds SAC headers byte by byte and works out where a station lies from an event. A Header
 * starts with its words at their undefined values, and the set overloads then write floats,
 * integers or strings at four times the word number, so a field left alone still reads as
 * undefined. The distance comes from the ellipsoid, while the arc and both azimuths come from unit
 * vectors on a sphere, so distances() computes them separately.
 */
#include "campaign/outputs/sac.h"

#include <GeographicLib/Geodesic.hpp>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>

namespace sac {

namespace {

void put32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr double kRadius = 6378160.0, kFlattening = 0.00335293;  // metres

// The point at geographic latitude `lat`, longitude `lon` (degrees) as a
// unit vector through its geocentric latitude.
std::array<double, 3> geocentric(double lat, double lon) {
    const double e2 = kFlattening * (2 - kFlattening);
    const double psi = std::atan((1 - e2) * std::tan(lat * M_PI / 180));
    const double lam = lon * M_PI / 180;
    return {std::cos(psi) * std::cos(lam), std::cos(psi) * std::sin(lam), std::sin(psi)};
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

std::array<double, 3> cross(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The azimuth at `from` towards `to` (unit vectors), from 0 up to 360
// degrees, in the plane of the horizon at `from`; 0 at a pole.
double azimuth(const std::array<double, 3>& from, const std::array<double, 3>& to) {
    // east and north are perpendicular to `from` and have the same length, so the atan2 below
    // needs neither of them normalised.
    const std::array<double, 3> east = cross({0, 0, 1}, from), north = cross(from, east);
    // The path leaves `from` towards `to` less its part along `from`.
    const double along = dot(from, to);
    const std::array<double, 3> dir{to[0] - along * from[0], to[1] - along * from[1], to[2] - along * from[2]};
    if (dot(dir, dir) == 0 || dot(east, east) == 0) return 0;
    // Clockwise from north: a dir straight along east gives 90, one straight along west gives -90,
    // which becomes 270.
    double deg = std::atan2(dot(dir, east), dot(dir, north)) * 180 / M_PI;
    if (deg < 0) deg += 360;
    // Due north, whichever side of it rounding left it.
    return deg > 360 - 1e-9 ? 0 : deg;
}

}  // namespace

Distances distances(double evla, double evlo, double stla, double stlo) {
    Distances d;
    double s12 = 0;
    GeographicLib::Geodesic(kRadius, kFlattening).Inverse(evla, evlo, stla, stlo, s12);
    d.dist = s12 / 1000;
    const std::array<double, 3> ev = geocentric(evla, evlo), st = geocentric(stla, stlo);
    const std::array<double, 3> n = cross(ev, st);
    // atan2 of the sine and cosine keeps its precision for very short arcs, where acos of the dot
    // product would lose digits.
    d.gcarc = std::atan2(std::sqrt(dot(n, n)), dot(ev, st)) * 180 / M_PI;
    d.az = azimuth(ev, st);
    d.baz = azimuth(st, ev);
    return d;
}

Header::Header() {
    for (int w = 0; w < 70; ++w) set(static_cast<Word>(w), kUndefFloat);
    for (int w = 70; w < 110; ++w) set(static_cast<Word>(w), kUndefInt);
    for (int w = 110; w < 158; w += 2) std::memcpy(bytes_ + 4 * w, "-12345  ", 8);
    // The logical fields are false unless set.
    for (int w = leven; w <= lcalda; ++w) set(static_cast<Word>(w), int32_t{0});
    set(nvhdr, int32_t{6});
    set(iftype, kItime);
    set(idep, kIunkn);
    set(leven, int32_t{1});
}

void Header::set(Word w, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(bytes_ + 4 * w, bits);
}

void Header::set(Word w, int32_t v) { put32(bytes_ + 4 * w, static_cast<uint32_t>(v)); }

void Header::set(Word w, const std::string& v) {
    const size_t width = w == kevnm ? 16 : 8;
    unsigned char* at = bytes_ + 4 * w;
    if (v.empty()) {
        std::memcpy(at, w == kevnm ? "-12345          " : "-12345  ", width);
        return;
    }
    // No terminator is written; a short name is padded with blanks to the width of its field.
    for (size_t i = 0; i < width; ++i) at[i] = i < v.size() ? static_cast<unsigned char>(v[i]) : ' ';
}

double Header::set_reference(double t) {
    using namespace std::chrono;
    // Rounded before it is split, so a carry reaches every field: 59.9996 s becomes 60000 ms,
    // which is minute 1 and second 0.
    const int64_t ms = static_cast<int64_t>(std::llround(t * 1000.0));
    const int64_t day_ms = 86400000;
    // Division rounding down, also before 1970: ms = -1 gives day -1 and in_day 86399999, the last
    // millisecond of 31 December 1969.
    const int64_t days_since = (ms >= 0 ? ms : ms - day_ms + 1) / day_ms;
    const int64_t in_day = ms - days_since * day_ms;
    const sys_days day{days{days_since}};
    const year_month_day ymd{day};
    const sys_days jan1{ymd.year() / January / 1};
    set(nzyear, static_cast<int32_t>(static_cast<int>(ymd.year())));
    set(nzjday, static_cast<int32_t>((day - jan1).count() + 1));
    set(nzhour, static_cast<int32_t>(in_day / 3600000));
    set(nzmin, static_cast<int32_t>(in_day / 60000 % 60));
    set(nzsec, static_cast<int32_t>(in_day / 1000 % 60));
    set(nzmsec, static_cast<int32_t>(in_day % 1000));
    return static_cast<double>(ms) / 1000.0;
}

}  // namespace sac
