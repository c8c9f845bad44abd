/*
 * Formats station epochs and channel rows as fixed-column lines. site_text derives the epochs
 * through station_epochs and sitechan_text takes the table's rows as they stand; both append the
 * line end, which the line functions leave out.
 */
#include "stations/css_tables.h"

#include <cstdio>

#include "timefmt/timefmt.h"

namespace {

// `v` in `width` columns with `decimals` digits after the point, or with as
// many as fit.
std::string fixed(double v, int width, int decimals) {
    // With width 9 and 4 decimals, -12345.6789 needs 11 columns, then 10 with 3 decimals, and fits
    // as -12345.68. A value too wide even without decimals is returned whole and shifts the
    // columns after it.
    char buf[64];
    for (int p = decimals; p >= 0; --p) {
        int n = std::snprintf(buf, sizeof buf, "%*.*f", width, p, v);
        if (n <= width) break;
    }
    return buf;
}

const char* text_or_null(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

// The offdate of an open epoch is never converted, as it holds no meaningful time.
long off_jdate(bool open, double t) { return open ? -1L : static_cast<long>(jdate_of(t)); }

}  // namespace

std::string site_line(const StationEpoch& e, const std::string& lddate) {
    char buf[256];
    // The precision in %-50.50s cuts text that plain %-50s would let run over.
    std::snprintf(buf, sizeof buf, "%-6.6s %8ld %8ld %s %s %s %-50.50s %-4.4s %-6.6s %s %s %-17.17s",
                  e.sta.c_str(), static_cast<long>(jdate_of(e.ondate)), off_jdate(e.open, e.offdate),
                  fixed(e.lat, 9, 4).c_str(), fixed(e.lon, 9, 4).c_str(),
                  fixed(e.elev / 1000.0, 9, 4).c_str(), text_or_null(e.staname), "ss", "-",
                  fixed(0.0, 9, 4).c_str(), fixed(0.0, 9, 4).c_str(), text_or_null(lddate));
    return buf;
}

std::string sitechan_line(const StationRow& r, const std::string& lddate) {
    char buf[256];
    // chanid stands between the two dates here, so the argument order differs from site_line.
    std::snprintf(buf, sizeof buf, "%-6.6s %-8.8s %8ld %8ld %8ld %-4.4s %s %s %s %-50.50s %-17.17s",
                  r.sta.c_str(), r.chan.c_str(), static_cast<long>(jdate_of(r.ondate)),
                  static_cast<long>(r.chanid), off_jdate(r.open, r.offdate), "n",
                  fixed(r.edepth / 1000.0, 9, 4).c_str(), fixed(r.hang, 6, 1).c_str(),
                  fixed(r.vang, 6, 1).c_str(), text_or_null(r.descrip), text_or_null(lddate));
    return buf;
}

std::string site_text(const StationTable& table, const std::string& lddate) {
    std::string out;
    for (const StationEpoch& e : station_epochs(table)) out += site_line(e, lddate) + "\r\n";
    return out;
}

std::string sitechan_text(const StationTable& table, const std::string& lddate) {
    std::string out;
    for (const StationRow& r : table.rows) out += sitechan_line(r, lddate) + "\r\n";
    return out;
}
