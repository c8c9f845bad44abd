// Epoch seconds as the station tables write them.
#pragma once

#include <cstdint>
#include <string>

// "YYYY-MM-DDThh:mm:ss", with ".ffffff" when the time has a fraction of a
// second.
std::string iso_text(double t);

// The day number YYYYDDD of the day `t` falls on.
int32_t jdate_of(double t);
