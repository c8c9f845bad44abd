// Console: formatted output to standard output and the one-character wait.
#pragma once

#include <string>

// printf-style output to standard output.
void con_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Shows everything printed so far.
void con_flush();

// At the end of a program: shows everything printed and, when standard output
// and standard error are both a terminal and the output did not end with a
// line end, writes one to standard error.
void con_end_line();

// Waits for one key on standard input, with all pending output shown first.
// On a terminal the key is read without echo and without waiting for Enter;
// the terminal's settings are put back before it returns. While it waits on
// a terminal, SIGINT, SIGTERM, SIGHUP and SIGQUIT end the wait (a signal the
// process ignores stays ignored); their previous handlers are put back
// before it returns. Off a terminal one byte is read.
// Returns the byte read (0..255), -1 at end of input or on a read error, or
// -2 when a signal ended the wait: one of those four on a terminal, or any
// signal whose handler (installed without SA_RESTART) interrupts the wait.
int con_getch();

// The signal that ended the last con_getch() wait with -2, or 0 when it was
// not one of the signals con_getch() watches (or the wait was not ended by
// a signal).
int con_wait_signal();

// Text made safe for a one-line message: control characters and bytes of
// 0x7f and above are shown as \xNN.
std::string con_visible(const std::string& text);

// "Cannot <verb> <path>: <system's reason>" on a line of its own.
void con_sys_error(const char* verb, const std::string& path, int err);
