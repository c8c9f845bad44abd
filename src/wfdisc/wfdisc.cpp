/*
 * Prints a wfdisc record as one fixed-width text line, and holds the null record and the
 * per-thread record table. Both forms of wfdisc_line share one format; the shorter one passes the
 * record's own calib.
 */
#include "wfdisc/wfdisc.h"

#include <cstdio>

const wfdisc wfdisc_null = {
    "-", "-", -9999999999.999, -1, -1, -1, -9999999999.999, -1, -1.0f, 0.0f, -1.0f,
    "-", '-', "-", '-', "-", "-", -1, -1, "-",
};

thread_local wfdisc wfd[16];

namespace {

// Fixed-point text of `v` in `width` columns, with `decimals` digits after the
// point or, when that is too wide, as many as fit.
std::string fixed_in(double v, int width, int decimals) {
    char buf[64];
    // In 11 columns with 7 decimals, 100 gives 100.0000000 and fits; 1000 needs 12 characters, so
    // it drops to 1000.000000. A number too wide even without decimals comes back wider than
    // asked.
    for (int p = decimals; p >= 0; --p) {
        int n = std::snprintf(buf, sizeof buf, "%*.*f", width, p, v);
        if (n <= width) return buf;
    }
    return buf;
}

}  // namespace

std::string time_text(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%17.5f", value);
    return buf;
}

std::string wfdisc_line(const wfdisc& w) { return wfdisc_line(w, static_cast<double>(w.calib)); }

std::string wfdisc_line(const wfdisc& w, double calib) {
    char buf[512];
    // The precision in formats like %-6.6s cuts long strings, but a number that is too wide pushes
    // the later columns along.
    std::snprintf(buf, sizeof buf,
                  "%-6.6s %-8.8s %17.5f %8ld %8ld %8ld %17.5f %8ld %s %16.6f %16.6f %-6.6s %c %-2.2s %c "
                  "%-64.64s %-32.32s %10lld %8ld %-17.17s",
                  w.sta, w.chan, w.time, static_cast<long>(w.wfid), static_cast<long>(w.chanid),
                  static_cast<long>(w.jdate), w.endtime, static_cast<long>(w.nsamp),
                  fixed_in(static_cast<double>(w.smprate), 11, 7).c_str(), calib,
                  static_cast<double>(w.calper), w.instype, w.segtype, w.datatype, w.clip, w.dir, w.dfile,
                  static_cast<long long>(w.foff), static_cast<long>(w.commid), w.lddate);
    return buf;
}
