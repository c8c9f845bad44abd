#include "campaign/outputs/sac.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace sac {

namespace {

void put32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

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
    for (size_t i = 0; i < width; ++i) at[i] = i < v.size() ? static_cast<unsigned char>(v[i]) : ' ';
}

double Header::set_reference(double t) {
    using namespace std::chrono;
    const int64_t ms = static_cast<int64_t>(std::llround(t * 1000.0));
    const int64_t day_ms = 86400000;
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
