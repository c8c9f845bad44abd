// ISO date-time text of epoch seconds, read and written, and their day
// numbers: shared by the station tables and the pictures.
#pragma once

#include <cstdint>
#include <string>

// "YYYY-MM-DDThh:mm:ss", with ".ffffff" when the time has a fraction of a
// second.
std::string iso_text(double t);

// Epoch seconds of an ISO date or date-time ("YYYY-MM-DD", then "T" or a
// blank and "hh:mm", ":ss", ".fff...", "Z" optional), checked against the
// calendar; false for anything else.
bool parse_iso_time(const std::string& text, double& t);

// The day number YYYYDDD of the day `t` falls on.
int32_t jdate_of(double t);
