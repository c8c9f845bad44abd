#include "platform/console.h"

#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
int g_last_printed = '\n';  // the last character printed, for con_end_line
}

void con_print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        std::fwrite(small, 1, static_cast<size_t>(n), stdout);
        g_last_printed = static_cast<unsigned char>(small[n - 1]);
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), fmt, again);
        std::fwrite(big.data(), 1, static_cast<size_t>(n), stdout);
        g_last_printed = static_cast<unsigned char>(big[static_cast<size_t>(n) - 1]);
    }
    va_end(again);
}

void con_end_line() {
    con_flush();
    // The messages themselves end as they must; the line end that brings the
    // shell's prompt to a line of its own goes to standard error.
    if (g_last_printed != '\n' && isatty(1) && isatty(2)) (void)!::write(2, "\n", 1);
}

void con_flush() { std::fflush(stdout); }

namespace {

// The signals that end a wait on a terminal, and the one that did.
constexpr int kWaitSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kWaitSignalCount = sizeof kWaitSignals / sizeof kWaitSignals[0];
volatile sig_atomic_t g_wait_signal = 0;

void on_wait_signal(int sig) { g_wait_signal = sig; }

// One byte from standard input through read(2), so that an interrupted read
// is seen: the byte, -1 at end of input or on an error, -2 on EINTR.
int read_byte() {
    unsigned char c = 0;
    ssize_t n = read(0, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) return -2;
    return -1;
}

// The wait on a terminal: one key, no echo, no line editing; signals stay
// on, so that Ctrl-C still stops it. `saved` holds the terminal's settings,
// which are put back on every way out.
int terminal_getch(const termios& saved) {
    // The watched signals are blocked except inside pselect(), so that one
    // arriving just before the wait begins still ends it.
    sigset_t watched, old_mask;
    sigemptyset(&watched);
    for (int sig : kWaitSignals) sigaddset(&watched, sig);
    pthread_sigmask(SIG_BLOCK, &watched, &old_mask);

    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_wait_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the signal ends the wait
    struct sigaction old_actions[kWaitSignalCount];
    bool installed[kWaitSignalCount] = {};
    for (int i = 0; i < kWaitSignalCount; ++i) {
        if (sigaction(kWaitSignals[i], nullptr, &old_actions[i]) != 0) continue;
        // A signal the process ignores (nohup) stays ignored.
        if (!(old_actions[i].sa_flags & SA_SIGINFO) && old_actions[i].sa_handler == SIG_IGN) continue;
        installed[i] = sigaction(kWaitSignals[i], &sa, nullptr) == 0;
    }

    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    bool changed = tcsetattr(0, TCSANOW, &raw) == 0;

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(0, &readable);
    int r = pselect(1, &readable, nullptr, nullptr, nullptr, &old_mask);
    // Any handled signal ends the wait, as off a terminal. The handler may
    // run only after pselect() has returned (under the thread sanitizer), so
    // EINTR alone decides.
    int result = -1;
    if (g_wait_signal != 0 || (r < 0 && errno == EINTR))
        result = -2;
    else if (r > 0)
        result = read_byte();

    if (changed) tcsetattr(0, TCSANOW, &saved);
    // A watched signal that came after pselect() returned is taken by the
    // handler here, while it is still installed, and ends the wait too: none
    // is lost between the wait and the caller's handlers. (The thread
    // sanitizer delivers a signal that came during pselect() only here.)
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    if (g_wait_signal != 0) result = -2;
    for (int i = 0; i < kWaitSignalCount; ++i)
        if (installed[i]) sigaction(kWaitSignals[i], &old_actions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
}

}  // namespace

int con_getch() {
    con_flush();
    g_wait_signal = 0;
    termios saved;
    if (isatty(0) && tcgetattr(0, &saved) == 0) return terminal_getch(saved);
    return read_byte();
}

int con_wait_signal() { return g_wait_signal; }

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
