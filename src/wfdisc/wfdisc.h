// The CSS 3.0 wfdisc record and its text line.
#pragma once

#include <cstdint>
#include <string>

struct wfdisc {
    char sta[7];
    char chan[9];
    double time;
    int32_t wfid;
    int32_t chanid;
    int32_t jdate;
    double endtime;
    int32_t nsamp;
    float smprate;
    float calib;
    float calper;
    char instype[7];
    char segtype;
    char datatype[3];
    char clip;
    char dir[65];
    char dfile[33];
    int64_t foff;
    int32_t commid;
    char lddate[18];
};

// The record of null values every record starts from.
extern const wfdisc wfdisc_null;

// One record per converted channel, indexed by channel position (one table
// per thread, so that conversions on different threads keep their own).
extern thread_local wfdisc wfd[16];

// Characters of a line when every value fits its columns.
constexpr size_t kLineWidth = 283;

// Stores `text` into a string field of capacity N (cut to N - 1 characters).
template <size_t N>
void set_field(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    for (size_t i = 0; i < N; ++i) field[i] = i < n ? text[i] : '\0';
}

// The record as one wfdisc line, without its line end. A sampling rate of
// 1000 or more is printed with as many decimals as fit its 11 columns.
std::string wfdisc_line(const wfdisc& w);
// The same line with `calib` in place of the record's (a float): the value
// as a decimal number was given.
std::string wfdisc_line(const wfdisc& w, double calib);

// `value` as "%17.5f" prints it; the time fields fit their columns when this
// is at most 17 characters long.
std::string time_text(double value);
