/*
 * Runs the programs under test as child processes and gives tests the files, locks and parsed text
 * they check them with. start() forks a child with pipes on its three standard streams;
 * read_until() and finish() gather its output into the Child through read_some(), and finish()
 * reaps it and turns its end into a RunResult. run(), keldro() and keldro_batch() are start()
 * followed by finish(). Each child from start() needs a finish(), which closes its descriptors and
 * reaps it. The waits poll against a steady-clock deadline, so a hung program makes a test fail
 * instead of blocking it.
 */
#include "support/e2e.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace e2e {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. The folder it
    // makes is open to its owner only, which reachable_copy() has to widen.
    char tmpl[] = "/tmp/keldro-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go into ec since a destructor must not throw. Each folder gets its owner bits before
    // the iterator moves on, which is when it would be entered.
    std::error_code ec;
    // Tests may leave read-only folders behind; open them up before removal.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // For a file that did not open, nothing is inserted and the result is "".
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return ::lstat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    // A missing `dir` sets ec and gives an empty map, not an exception. Folders have no entry of
    // their own, so an added empty folder does not show in a comparison.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec))
            files[fs::relative(it->path(), dir).string()] = read_file(it->path().string());
    }
    return files;
}

std::map<std::string, std::string> campaign_outputs(const std::string& out) {
    std::map<std::string, std::string> f;
    // rfind(prefix, 0) can match only at the start of the relative name: "keldro.sqlite" is left
    // out, "sub/keldro.txt" stays.
    for (auto& [name, bytes] : snapshot(out))
        if (name.rfind("keldro", 0) != 0 && name.rfind(".keldro-staging/", 0) != 0) f[name] = std::move(bytes);
    return f;
}

std::string folder_changes(const std::map<std::string, std::string>& want,
                           const std::map<std::string, std::string>& got) {
    // Equal snapshots give "". With want {a: "12"} and got {a: "123", b: ""} the text is " a
    // differs (2 bytes expected, 3 found); new b (0 bytes);".
    std::string s;
    for (const auto& [name, bytes] : want) {
        auto it = got.find(name);
        if (it == got.end())
            s += " missing " + name + ";";
        else if (it->second != bytes)
            s += " " + name + " differs (" + std::to_string(bytes.size()) + " bytes expected, " +
                 std::to_string(it->second.size()) + " found);";
    }
    for (const auto& [name, bytes] : got)
        if (!want.count(name))
            s += " new " + name + " (" + std::to_string(bytes.size()) + " bytes);";
    return s;
}

namespace {

// A copy of the executable `exe` in a folder every user can enter, made once
// per test process and removed at its end: a child that drops to user nobody
// cannot reach a build folder inside one only root may enter (a checkout in
// root's home folder).
std::string reachable_copy(const std::string& exe) {
    static TempDir dir;
    static std::map<std::string, std::string> copies;
    auto it = copies.find(exe);
    if (it != copies.end()) return it->second;
    // Each copy in a folder of its own, so that it keeps its name.
    const std::string folder = dir / std::to_string(copies.size());
    const std::string copy = folder + "/" + fs::path(exe).filename().string();
    std::error_code ec;
    // The temporary folder starts with mode 0700, which user nobody could not pass. The modes are
    // set explicitly because those given at creation are cut by the umask.
    fs::permissions(dir.path(), fs::perms(0755), ec);
    if (!ec) fs::create_directory(folder, ec);
    if (!ec) fs::permissions(folder, fs::perms(0755), ec);
    if (!ec) fs::copy_file(exe, copy, ec);
    if (!ec) fs::permissions(copy, fs::perms(0755), ec);
    if (ec) throw std::runtime_error("cannot copy " + exe + " into " + dir.path() + ": " + ec.message());
    // Recorded only once every step has worked, so a failed copy is never handed out later.
    return copies[exe] = copy;
}

}  // namespace

Child start(const std::vector<std::string>& argv_in, const RunOptions& opt) {
    std::vector<std::string> argv = argv_in;
    // Done in the parent, since copying allocates and needs the rights that the child gives up.
    // When the tests do not run as root, `unprivileged` changes nothing.
    if (opt.unprivileged && geteuid() == 0 && !argv.empty()) argv[0] = reachable_copy(argv[0]);
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    // The parent's ends are not inherited by children started later, which
    // would keep a pipe open for them.
    fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
    // Made before the fork: a child of a process with threads may not
    // allocate before exec, since another thread may have held the
    // allocator's lock at the fork (it then waits for it for ever).
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The duplicates on 0, 1 and 2 are what the program uses. A leftover write end would keep
        // a pipe from reaching its end after the program closes its own output.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // An ignored signal stays ignored across exec: give the program the
        // default actions, so that it has to survive them by itself.
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
        // The mask of blocked signals also survives exec, so it is emptied as well.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // A set-up step that fails ends the child with 126, a failed exec with 127; tests see
        // these as the exit status. _exit skips the static destructors copied from the test
        // process, one of which would remove the folder of reachable_copy().
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        // `cwd` is looked up again from inside the folder, so it has to be an absolute path.
        // Without a `cwd` the rmdir fails and the child ends with 126.
        if (opt.remove_cwd && rmdir(opt.cwd.c_str()) != 0) _exit(126);
        // The order matters: after setuid the process may no longer change its groups. Entering
        // and removing the folder come earlier, while the child still has root's rights.
        if (opt.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // 0 is a real limit; only a negative value means none. A write past the limit raises
        // SIGXFSZ, which ends a program that does not deal with it, as the default actions were
        // restored above.
        if (opt.fsize_limit >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(opt.fsize_limit), static_cast<rlim_t>(opt.fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (opt.nofile_limit >= 0) {
            struct rlimit rl = {static_cast<rlim_t>(opt.nofile_limit),
                                static_cast<rlim_t>(opt.nofile_limit)};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
        }
        if (opt.no_threads) {
            // The shift is done in rlim_t because 2 << 30 = 2147483648 does not fit a 32-bit int.
            struct rlimit stack = {rlim_t{2} << 30, rlim_t{2} << 30};
            struct rlimit as = {rlim_t{1} << 30, rlim_t{1} << 30};
            if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
        }
        // execv does not search PATH, and a relative argv[0] is looked up from the new working
        // directory.
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept the write ends, read() would never report
    // the end of the output and finish() would run to its deadline.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    Child child;
    child.pid = pid;
    child.out_fd = out_pipe[0];
    child.err_fd = err_pipe[0];
    if (opt.close_stdout) {
        close(out_pipe[0]);
        child.out_fd = -1;
    }
    // Standard input: the given text, then end of input.
    size_t off = 0;
    // A pipe may take only part of the text at once, so the rest is offered again from `off`.
    while (off < opt.stdin_text.size()) {
        ssize_t w = write(in_pipe[1], opt.stdin_text.data() + off, opt.stdin_text.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    if (opt.keep_stdin_open)
        child.in_fd = in_pipe[1];
    else
        close(in_pipe[1]);
    return child;
}

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as no limit. Parts of a millisecond
// are dropped: 0.9 ms left counts as 0, the deadline reached.
int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what the child has written to its standard output and error,
// waiting at most until `deadline`; a pipe is closed at its end. Returns
// false once both have ended, or at the deadline.
bool read_some(Child& child, Clock::time_point deadline) {
    // Index 0 is standard output and 1 standard error in all three arrays.
    int* fds[] = {&child.out_fd, &child.err_fd};
    std::string* text[] = {&child.out, &child.err};
    struct pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = {*fds[i], POLLIN, 0};  // a negative fd is not polled
    if (*fds[0] < 0 && *fds[1] < 0) return false;
    int left = ms_left(deadline);
    if (left == 0) return false;
    int pr = poll(p, 2, left);
    // A wait interrupted by a signal returns true so that the caller tries again; a timeout
    // returns false.
    if (pr <= 0) return pr < 0 && errno == EINTR;
    for (int i = 0; i < 2; ++i) {
        // A closed pipe shows up as POLLHUP even though only POLLIN was asked for, so any event
        // leads to a read, which then returns 0.
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
            text[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return true;
}

}  // namespace

RunResult finish(Child& child, int timeout_seconds) {
    RunResult res;
    // One deadline covers both reading the output and waiting for the exit.
    auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    // Closed before anything is read: a program that reads its input to the end could not finish
    // otherwise.
    if (child.in_fd >= 0) close(child.in_fd);
    child.in_fd = -1;
    // The pipes are emptied before the wait, since a child blocked on a full pipe would never
    // exit.
    while (read_some(child, deadline)) {
    }
    for (int* fd : {&child.out_fd, &child.err_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    res.out = child.out;
    res.err = child.err;
    int st = 0;
    // The wait does not block, so that the deadline can be checked every millisecond. At the
    // deadline the child is killed once, and the loop goes on until it is reaped; the result then
    // has timed_out set and normally signal SIGKILL with status -1.
    for (;;) {
        pid_t w = waitpid(child.pid, &st, WNOHANG);
        if (w == child.pid) break;
        if (w < 0 && errno != EINTR) break;
        if (ms_left(deadline) == 0 && !res.timed_out) {
            res.timed_out = true;
            kill(child.pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(st)) {
        res.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        res.signal = WTERMSIG(st);
    }
    return res;
}

bool read_until(Child& child, const std::string& text, int timeout_seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    // The search covers all output gathered so far, so text that came with an earlier call is
    // found without reading. What is read stays in child.out for finish().
    while (child.out.find(text) == std::string::npos)
        if (child.out_fd < 0 || !read_some(child, deadline)) return false;
    return true;
}

bool ends_within(const Child& child, int timeout_seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for the waitpid in finish(). With WNOHANG the call also
        // returns 0 while the child runs, and only si_pid, zeroed above, tells the two apart.
        if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == child.pid)
            return true;
        if (ms_left(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool receives_bytes(const std::string& path) {
    struct stat st;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    // Checked every 200 microseconds, so that a test can act while the file is still being
    // written.
    while (Clock::now() < deadline) {
        if (::stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

bool waits_for_lock(pid_t pid) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        std::istringstream locks(read_file("/proc/locks"));
        for (std::string row; std::getline(locks, row);) {
            std::istringstream f(row);
            std::string id, arrow, kind, mode, access;
            long who = 0;
            // A waiting row reads like "1: -> FLOCK ADVISORY WRITE 4711 ...", the last being the
            // process. The row of a held lock has no arrow, so its second word is the kind and it
            // does not match.
            if (f >> id >> arrow >> kind >> mode >> access >> who && arrow == "->" && kind == "FLOCK" &&
                who == pid)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// There is no O_CREAT, so the file has to exist already; its contents are left alone. The flock
// blocks until any other holder lets go.
HeldLock::HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << path;
}

void HeldLock::release() {
    // Closing the descriptor gives up the lock. The -1 makes a second call harmless, as when the
    // destructor follows an explicit release().
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        // "a\r\nb\r\n" gives "a" and "b": the search resumes at 3, past the first CR LF, and stops
        // at 6, the size. An empty line in between is kept as "".
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "line without CR LF: " << text.substr(pos);
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

std::vector<WfdiscLine> wfdisc_lines(const std::string& text) {
    std::vector<WfdiscLine> lines;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        std::istringstream f(row);
        std::vector<std::string> t;
        // The CR that getline leaves at the end of a row counts as white space here and does not
        // become part of the last field.
        for (std::string w; f >> w;) t.push_back(w);
        if (t.size() != 20) {
            ADD_FAILURE() << "not a wfdisc line: " << row;
            continue;
        }
        // Counted from 0, fields 7, 16 and 17 are nsamp, dfile and foff. stoll throws when a
        // number field does not start with a number.
        lines.push_back(WfdiscLine{t[0], t[1], t[16], std::stoll(t[7]), std::stoll(t[17])});
    }
    return lines;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    Child c = start(argv, opt);
    return finish(c, opt.timeout_seconds);
}

RunResult keldro(const std::vector<std::string>& args, const RunOptions& opt) {
    std::vector<std::string> argv = {keldro_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opt);
}

RunResult keldro(const std::vector<std::string>& args, const std::string& cwd) {
    RunOptions opt;
    opt.cwd = cwd;
    return keldro(args, opt);
}

RunResult keldro_batch(const std::vector<std::string>& args, const RunOptions& opt) {
    std::vector<std::string> argv = {KELDRO_BATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opt);
}

std::string without_space_line(std::string out) {
    // Matches only at the start of a line. In "A\nSpace: 5\nB\n" the match is at 1, the line
    // starts at 2 and ends at 10, and erasing 9 characters leaves "A\nB\n".
    size_t at = out.rfind("Space: ", 0) == 0 ? 0 : out.find("\nSpace: ");
    if (at == std::string::npos) return out;
    if (out[at] == '\n') ++at;
    const size_t end = out.find('\n', at);
    return out.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

ruvagen::RecordingDesc named_channels_desc(const std::vector<std::string>& names, int64_t blocks,
                                           ruvagen::Wave wave, const std::string& station) {
    ruvagen::RecordingDesc s;
    s.station = station;
    ruvagen::GroupDesc g;
    g.freq = 250;
    // Channel numbers are the positions in `names`, and the stream below takes them in the same
    // order.
    for (size_t c = 0; c < names.size(); ++c) g.chans.push_back(static_cast<int>(c));
    s.names = names;
    s.groups = {g};
    s.stream = g.chans;
    s.rec_len = 2;
    s.blocks = blocks;
    s.wave = wave;
    return s;
}

ruvagen::RecordingDesc three_channel_desc() {
    ruvagen::RecordingDesc s;
    s.groups = {{50, {0, 1}}, {50, {2}}};
    s.stream = {0, 1, 2};
    s.names = {"Z", "N", "E"};
    s.blocks = 2;
    return s;
}

std::string keldro_exe() {
    const char* other = std::getenv("KELDRO_TEST_EXE");
    // An empty KELDRO_TEST_EXE counts as unset.
    return other && *other ? other : KELDRO_EXE;
}
std::string ruvagen_exe() { return RUVAGEN_EXE; }

}  // namespace e2e
