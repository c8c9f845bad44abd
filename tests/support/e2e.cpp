#include "support/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

namespace fs = std::filesystem;

namespace e2e {

TempDir::TempDir() {
    char tmpl[] = "/tmp/keldro-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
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
    return ::lstat(path.c_str(), &st) == 0;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec))
            files[fs::relative(it->path(), dir).string()] = read_file(it->path().string());
    }
    return files;
}

std::string folder_changes(const std::map<std::string, std::string>& want,
                           const std::map<std::string, std::string>& got) {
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

Child start(const std::vector<std::string>& argv, const RunOptions& opt) {
    int out_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        int devnull_err = open("/dev/null", O_WRONLY);
        (void)devnull_err;
        close(in_pipe[0]);
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        if (opt.fsize_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {static_cast<rlim_t>(opt.fsize_limit), static_cast<rlim_t>(opt.fsize_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        if (opt.no_threads) {
            struct rlimit stack = {rlim_t{2} << 30, rlim_t{2} << 30};
            struct rlimit as = {rlim_t{1} << 30, rlim_t{1} << 30};
            if (setrlimit(RLIMIT_STACK, &stack) != 0 || setrlimit(RLIMIT_AS, &as) != 0) _exit(126);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    // Standard input: the given text, then end of input.
    size_t off = 0;
    while (off < opt.stdin_text.size()) {
        ssize_t w = write(in_pipe[1], opt.stdin_text.data() + off, opt.stdin_text.size() - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
    }
    close(in_pipe[1]);
    return Child{pid, out_pipe[0]};
}

RunResult finish(Child& child, int timeout_seconds) {
    RunResult res;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    char buf[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            res.timed_out = true;
            kill(child.pid, SIGKILL);
            break;
        }
        struct pollfd p = {child.out_fd, POLLIN, 0};
        int pr = poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0) continue;
        if (pr == 0) continue;
        ssize_t n = read(child.out_fd, buf, sizeof buf);
        if (n <= 0) break;
        res.out.append(buf, static_cast<size_t>(n));
    }
    close(child.out_fd);
    int st = 0;
    waitpid(child.pid, &st, 0);
    if (WIFEXITED(st)) {
        res.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        res.signal = WTERMSIG(st);
    }
    return res;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
    Child c = start(argv, opt);
    return finish(c, opt.timeout_seconds);
}

ruvagen::GenSpec three_channel_desc() {
    ruvagen::GenSpec s;
    s.groups = {{50, {0, 1}}, {50, {2}}};
    s.stream = {0, 1, 2};
    s.names = {"Z", "N", "E"};
    s.blocks = 2;
    return s;
}

std::string keldro_exe() { return KELDRO_EXE; }
std::string ruvagen_exe() { return RUVAGEN_EXE; }

}  // namespace e2e
