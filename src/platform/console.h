// Console: formatted output to standard output and the one-character wait.
#pragma once

#include <string>

// printf-style output to standard output.
void con_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shows everything printed so far.
void con_flush();

// Blocking read of one character from standard input, with all pending output
// shown first. Returns the character, or -1 at end of input.
int con_getch();

// Text made safe for a one-line message: control characters and bytes of
// 0x7f and above are shown as \xNN.
std::string con_visible(const std::string& text);

// "Cannot <verb> <path>: <system's reason>" on a line of its own.
void con_sys_error(const char* verb, const std::string& path, int err);
