#include "platform/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void con_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void con_flush() { std::fflush(stdout); }

int con_getch() {
    con_flush();
    int c = std::getchar();
    return c == EOF ? -1 : c;
}

std::string con_visible(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void con_sys_error(const char* verb, const std::string& path, int err) {
    con_print("Cannot %s %s: %s\n", verb, path.c_str(), std::strerror(err));
}
