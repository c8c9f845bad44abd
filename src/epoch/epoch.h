// Date module: calendar date and time <-> epoch seconds.
//
// Epoch seconds are a double counting seconds since 1970-01-01 00:00:00 in the
// Gregorian calendar (extended back before 1582), with no time zone. The day
// number is year * 1000 + day of year (1 January is day 1).
//
// None of the functions validate their arguments or report errors: days, hours,
// minutes and seconds outside their calendar ranges count linearly (day 0 is
// the last day of the month before, hour 24 is midnight of the next day).
#pragma once

#include <cstdint>

// Month lengths indexed by month number (entry 0 unused). dom() rewrites entry
// 2 with February's length of the year it was last given (28 initially). Each
// thread has a table of its own, so that conversions on different threads
// never see each other's February.
extern thread_local int16_t mdays[13];

// Epoch seconds of the given date and time. Exact for every year of the
// 16-bit range; the result is the exact sum rounded once to a double, with
// `ss` entering at the exact value of the float.
double etoh(int16_t year, int16_t mnth, int16_t day, int16_t hh, int16_t mm, float ss);

// 1 for a Gregorian leap year, 0 otherwise.
int16_t isleap(int16_t year);

// Day number year * 1000 + day of year.
int32_t jdate(int16_t year, int16_t month, int16_t day);

// Splits epoch seconds into date and time. Returns 1 when the date was placed.
// Returns 0 when the day of the year cannot be placed in its year or the year
// does not fit 16 bits; the hour, minute and seconds outputs are then already
// written and the date outputs are untouched. A non-finite `ttt`, or one of
// magnitude 2^53 or more, returns 0 and writes nothing.
int16_t htoe(double ttt, int16_t* yr, int16_t* mnth, int16_t* day, int16_t* hh, int16_t* mm,
             float* ss);

// Month and day of month of day-of-year `dofy` (from 1) in `year`. Returns 1
// with both set, or 0 with both set to 0 when `dofy` is outside the year.
// Writes February's length for `year` into mdays[2] whenever dofy >= 1.
int16_t dom(int16_t dofy, int16_t* mon, int16_t* day, int16_t year);
