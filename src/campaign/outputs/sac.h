// SAC files as the format defines them: little-endian, the header of 70
// floats, 40 integers and 24 eight-character strings (158 words), then the
// samples as 32-bit floats. Evenly sampled time series only.
#pragma once

#include <cstdint>
#include <string>

namespace sac {

constexpr float kUndefFloat = -12345.0f;
constexpr int32_t kUndefInt = -12345;
constexpr size_t kHeaderBytes = 632;

// Word numbers of the header fields written (floats 0-69, integers 70-109,
// strings from 110, two words each but kevnm's four).
enum Word : int {
    delta = 0, depmin = 1, depmax = 2, scale = 3, b = 5, e = 6, o = 7, stla = 31, stlo = 32, stel = 33,
    stdp = 34, evla = 35, evlo = 36, evdp = 38, mag = 39, dist = 50, az = 51, baz = 52, gcarc = 53,
    depmen = 56, cmpaz = 57, cmpinc = 58,
    nzyear = 70, nzjday = 71, nzhour = 72, nzmin = 73, nzsec = 74, nzmsec = 75, nvhdr = 76, npts = 79,
    iftype = 85, idep = 86, iztype = 87, leven = 105, lpspol = 106, lovrok = 107, lcalda = 108,
    kstnm = 110, kevnm = 112, khole = 116, kcmpnm = 150, knetwk = 152,
};

// Values of the enumerated fields.
constexpr int32_t kItime = 1, kIunkn = 5, kIb = 9, kIo = 11;

// Where an event lies from a station, as SAC computes it when it fills the
// header from the coordinates (lcalda): the distance in km on its reference
// spheroid of 1968 (equatorial radius 6378.160 km, flattening 0.00335293);
// the azimuth at the event, the back azimuth at the station and the arc
// between them, in degrees, on the sphere through the geocentric latitudes
// of that spheroid. A file SAC fills again so keeps its header.
struct Distances {
    double dist = 0, az = 0, baz = 0, gcarc = 0;
};
Distances distances(double evla, double evlo, double stla, double stlo);

// A header with every field undefined but nvhdr 6, iftype ITIME, idep
// IUNKN and leven true.
class Header {
public:
    Header();
    void set(Word w, float v);
    void set(Word w, int32_t v);
    // Strings longer than their field (8 characters, kevnm 16) are cut; ""
    // leaves the field undefined.
    void set(Word w, const std::string& v);
    // nzyear .. nzmsec of epoch seconds `t`, rounded to the millisecond;
    // returns the reference time so set (epoch seconds).
    double set_reference(double t);
    const unsigned char* bytes() const { return bytes_; }

private:
    unsigned char bytes_[kHeaderBytes];
};

}  // namespace sac
