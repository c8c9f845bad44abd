// Helpers for end-to-end tests: temporary folders, file contents and running
// the real executables.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ruvagen/ruvagen.h"

namespace e2e {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);  // whole file; "" when missing
void write_file(const std::string& path, const std::string& bytes);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
bool exists(const std::string& path);

// Every regular file below `dir` (relative name -> contents), for checking
// that a run left a folder exactly as it was.
std::map<std::string, std::string> snapshot(const std::string& dir);

// Names of the files that differ between two snapshots of a folder, with
// their sizes: a failure shows what changed without printing file contents.
std::string folder_changes(const std::map<std::string, std::string>& want,
                           const std::map<std::string, std::string>& got);

struct RunOptions {
    std::string cwd;             // working directory ("" = inherit)
    std::string stdin_text;      // fed to standard input, then closed
    int64_t fsize_limit = -1;    // RLIMIT_FSIZE for the child, SIGXFSZ ignored
    // The child cannot start threads: their stacks (as big as its stack
    // limit, 2 GiB) do not fit its address space (1 GiB). Not usable under
    // the address or thread sanitizer, which need a far larger address space.
    bool no_threads = false;
    int timeout_seconds = 60;    // the child is killed after this
};

struct RunResult {
    int status = -1;        // exit status (0..255), or -1 when ended by a signal
    int signal = 0;         // the signal that ended it, if any
    std::string out;        // standard output
    std::string err;        // standard error
    bool timed_out = false;
};

// Runs argv[0] with the arguments, waits for it and collects its output.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// A child started in the background, for tests that signal it while it runs.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
};
Child start(const std::vector<std::string>& argv, const RunOptions& opt = {});
RunResult finish(Child& child, int timeout_seconds = 60);

// A small good recording: channel numbers 0, 1 (group 0) and 2 (group 1),
// named Z, N and E, at 50 Hz, two blocks.
ruvagen::GenSpec three_channel_desc();

// Paths of the executables under test.
std::string keldro_exe();
std::string ruvagen_exe();

}  // namespace e2e
