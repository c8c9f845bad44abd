// The wait for a key. On a terminal one key, without Enter and without echo,
// ends it; SIGINT, SIGTERM, SIGHUP and SIGQUIT (also Ctrl-C typed) end it
// with -2; the terminal's settings and the signal handlers are as before
// afterwards. Off a terminal it reads one byte, as a pipe or file feeds it.
// The terminal cases run in a child process on a new pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/console.h"
#include "ruvagen/ruvagen.h"
#include "support/e2e.h"

namespace {

using namespace std::chrono_literals;

const int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A child process whose standard input, output and controlling terminal is a
// new pseudo-terminal. The test keeps the terminal's slave side open, to read
// its settings while the child waits and after it has ended.
class PtyChild {
public:
    // Runs body(report_fd) in the child, then ends it with status 0.
    explicit PtyChild(const std::function<void(int)>& body) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
        tcgetattr(slave_, &initial_);
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            close(fds[0]);
            if (login_tty(slave_) != 0) _exit(126);
            body(fds[1]);
            _exit(0);
        }
        close(fds[1]);
        report_ = fds[0];
    }
    ~PtyChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {master_, slave_, report_})
            if (fd >= 0) close(fd);
    }
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const termios& initial() const { return initial_; }
    const std::string& output() const { return output_; }

    termios settings() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

    void type(const std::string& keys) const {
        ssize_t n = write(master_, keys.data(), keys.size());
        (void)n;
    }

    // Reads the terminal's output until it contains `text`.
    bool wait_output(const std::string& text, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            drain(20);
        }
        return true;
    }

    // Waits until the terminal reads keys one by one without echo.
    bool wait_key_mode(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (settings().c_lflag & (ICANON | ECHO)) {
            if (std::chrono::steady_clock::now() > end) return false;
            drain(5);
        }
        return true;
    }

    // What the child wrote to its report pipe, `size` bytes, or false.
    bool report(void* buf, size_t size, int timeout_ms) {
        auto* p = static_cast<char*>(buf);
        size_t got = 0;
        while (got < size) {
            pollfd pfd{report_, POLLIN, 0};
            if (poll(&pfd, 1, timeout_ms) <= 0) return false;
            ssize_t n = read(report_, p + got, size - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    // The child's exit status, or -1 when it ended by a signal or did not end
    // in time (it is killed then).
    int finish(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        for (;;) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > end) return -1;
            drain(10);
        }
        pid_ = -1;
        drain(50);  // what the child wrote last
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void drain(int timeout_ms) {
        pollfd pfd{master_, POLLIN, 0};
        while (poll(&pfd, 1, timeout_ms) > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<size_t>(n));
            timeout_ms = 0;
        }
    }

    int master_ = -1, slave_ = -1, report_ = -1;
    pid_t pid_ = -1;
    termios initial_{};
    std::string output_;
};

// What a child saw of its own wait.
struct WaitReport {
    int ret = -99;
    int sig = -99;
    bool settings_back = false;  // tcgetattr after the wait equals before
    bool handlers_back = false;  // the handlers of before are in place again
};

void previous_handler(int) {}

// In the child: the caller's own handlers for the watched signals (SIGHUP
// ignored when `ignore_hup`), a prompt, the wait, and the report.
void wait_and_report(int report_fd, bool ignore_hup) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = previous_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kWatched) sigaction(sig, &sa, nullptr);
    if (ignore_hup) signal(SIGHUP, SIG_IGN);

    WaitReport rep;
    termios before{}, after{};
    tcgetattr(0, &before);
    con_print("waiting>");
    rep.ret = con_getch();
    rep.sig = con_wait_signal();
    rep.settings_back = tcgetattr(0, &after) == 0 && same_settings(before, after);
    rep.handlers_back = true;
    for (int sig : kWatched) {
        struct sigaction now;
        sigaction(sig, nullptr, &now);
        bool ignored = ignore_hup && sig == SIGHUP;
        if (ignored ? now.sa_handler != SIG_IGN
                    : now.sa_handler != previous_handler || !(now.sa_flags & SA_RESTART))
            rep.handlers_back = false;
    }
    ssize_t n = write(report_fd, &rep, sizeof rep);
    (void)n;
}

TEST(ConsoleWait, OnATerminalOneKeyOrAStopSignalEndsTheWait) {
    struct Case {
        const char* what;
        std::string typed;  // keys typed during the wait
        int sent;           // or a signal sent to the child
        int want_ret;
        int want_sig;
    };
    const Case cases[] = {
        {"a key without Enter", "#", 0, '#', 0},
        {"Ctrl-C typed", "\x03", 0, -2, SIGINT},
        {"SIGINT", "", SIGINT, -2, SIGINT},
        {"SIGTERM", "", SIGTERM, -2, SIGTERM},
        {"SIGHUP", "", SIGHUP, -2, SIGHUP},
        {"SIGQUIT", "", SIGQUIT, -2, SIGQUIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PtyChild child([](int fd) { wait_and_report(fd, false); });
        ASSERT_TRUE(child.started());
        // The prompt is shown before the wait begins.
        ASSERT_TRUE(child.wait_output("waiting>", 10s)) << child.output();
        ASSERT_TRUE(child.wait_key_mode(10s)) << "the terminal still waits for a line, or echoes";
        if (!c.typed.empty()) child.type(c.typed);
        if (c.sent) kill(child.pid(), c.sent);

        WaitReport rep;
        ASSERT_TRUE(child.report(&rep, sizeof rep, 10000)) << "the wait did not end";
        EXPECT_EQ(rep.ret, c.want_ret);
        EXPECT_EQ(rep.sig, c.want_sig);
        EXPECT_TRUE(rep.settings_back) << "the terminal's settings changed";
        EXPECT_TRUE(rep.handlers_back) << "the signal handlers of before are not back";
        EXPECT_EQ(child.finish(10s), 0);
        EXPECT_TRUE(same_settings(child.settings(), child.initial()));
        // Nothing was echoed after the prompt.
        EXPECT_EQ(child.output().substr(child.output().find("waiting>")), "waiting>");
    }
}

TEST(ConsoleWait, OnATerminalAnIgnoredSignalStaysIgnored) {
    PtyChild child([](int fd) { wait_and_report(fd, true); });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_key_mode(10s));
    kill(child.pid(), SIGHUP);
    WaitReport rep;
    EXPECT_FALSE(child.report(&rep, sizeof rep, 300)) << "an ignored SIGHUP ended the wait";
    child.type("k");
    ASSERT_TRUE(child.report(&rep, sizeof rep, 10000));
    EXPECT_EQ(rep.ret, 'k');
    EXPECT_EQ(rep.sig, 0);
    EXPECT_TRUE(rep.settings_back);
    EXPECT_TRUE(rep.handlers_back);
    EXPECT_EQ(child.finish(10s), 0);
}

// keldro's final wait on a terminal: one key ends the run with status 0 and
// leaves the terminal as it found it.
TEST(ConsoleWait, KeldroOnATerminalEndsOnOneKey) {
    e2e::TempDir dir;
    ASSERT_EQ(ruvagen::write_file(e2e::three_channel_desc(), dir / "rec.rvd"), 0);
    std::string rec = dir / "rec.rvd";
    std::string exe = e2e::keldro_exe();
    PtyChild child([&](int) {
        execl(exe.c_str(), exe.c_str(), rec.c_str(), dir.path().c_str(), static_cast<char*>(nullptr));
        _exit(127);
    });
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_output("Program completed sucsessful", 60s)) << child.output();
    ASSERT_TRUE(child.wait_key_mode(10s)) << "the final wait reads lines, or echoes";
    child.type("q");
    EXPECT_EQ(child.finish(10s), 0) << child.output();
    EXPECT_TRUE(same_settings(child.settings(), child.initial()));
    EXPECT_EQ(child.output().find('q', child.output().find("sucsessful")), std::string::npos) << "the key was echoed";
    // The completion message ends without a line end; the one the shell's
    // prompt needs comes (on standard error) after the wait.
    const std::string out = child.output();
    EXPECT_EQ(out.substr(out.find("sucsessful") + 10), "\r\n") << out;
}

// Standard input replaced by the read end of a pipe for one test.
class StdinFromPipe {
public:
    StdinFromPipe() {
        saved_ = dup(0);
        int fds[2];
        if (pipe(fds) == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            writer_ = fds[1];
        }
    }
    ~StdinFromPipe() {
        close_writer();
        dup2(saved_, 0);
        close(saved_);
    }
    void feed(const std::string& bytes) {
        ssize_t n = write(writer_, bytes.data(), bytes.size());
        (void)n;
    }
    void close_writer() {
        if (writer_ >= 0) close(writer_);
        writer_ = -1;
    }

private:
    int saved_ = -1, writer_ = -1;
};

TEST(ConsoleWait, OffATerminalItReadsOneByteAtATime) {
    StdinFromPipe in;
    in.feed(std::string("a\xff", 2));
    in.close_writer();
    EXPECT_EQ(con_getch(), 'a');
    EXPECT_EQ(con_getch(), 0xff);  // a byte, not the end of input
    EXPECT_EQ(con_getch(), -1);
    EXPECT_EQ(con_getch(), -1);
}

void on_alarm(int) {}

// A caller's handler without SA_RESTART interrupts the wait off a terminal.
TEST(ConsoleWait, OffATerminalAnInterruptedReadEndsTheWait) {
    StdinFromPipe in;  // open, and nothing comes
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old);
    // Repeated, so that a signal that comes before the read starts is not the only one.
    itimerval every{{0, 20000}, {0, 20000}}, off{};
    setitimer(ITIMER_REAL, &every, nullptr);
    int ret = con_getch();
    int sig = con_wait_signal();
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(ret, -2);
    EXPECT_EQ(sig, 0);
    in.feed("z");
    EXPECT_EQ(con_getch(), 'z');
}

}  // namespace
