// The CSS 3.0 site and sitechan tables as fixed-column text: one line per
// station epoch (site, 155 columns) and per channel epoch (sitechan, 140
// columns), each line ending in CR LF as the wfdisc lines do. Dates are day
// numbers YYYYDDD, offdate -1 for an open epoch; elevation and depth in km.
// Text longer than its columns is cut (the table reader warns of it).
#pragma once

#include <string>

#include "stations/station_table.h"

// `lddate` is the load date every line carries (at most 17 characters).
std::string site_line(const StationEpoch& e, const std::string& lddate);
std::string sitechan_line(const StationRow& r, const std::string& lddate);

// Every line of the table, with its line end.
std::string site_text(const StationTable& table, const std::string& lddate);
std::string sitechan_text(const StationTable& table, const std::string& lddate);
