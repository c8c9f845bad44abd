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
// The snapshot of a campaign's OUTROOT without its databases and staging
// folder: the recordings' outputs and campaign.*.
std::map<std::string, std::string> campaign_outputs(const std::string& out);

// Names of the files that differ between two snapshots of a folder, with
// their sizes: a failure shows what changed without printing file contents.
std::string folder_changes(const std::map<std::string, std::string>& want,
                           const std::map<std::string, std::string>& got);

// The child starts with every signal at its default action and none blocked,
// whatever the test process does with them.
struct RunOptions {
    std::string cwd;             // working directory ("" = inherit)
    bool remove_cwd = false;     // the child removes `cwd` (empty) after entering it
    std::string stdin_text;      // fed to standard input, then closed
    bool keep_stdin_open = false;  // ... closed only by finish(): the final wait blocks
    bool close_stdout = false;   // standard output is a pipe nobody reads: writes fail (EPIPE)
    int64_t fsize_limit = -1;    // RLIMIT_FSIZE for the child
    int64_t nofile_limit = -1;   // RLIMIT_NOFILE for the child
    // Run as user and group nobody (65534) when the tests run as root, so
    // that file permissions apply to the child. The child runs a copy of
    // argv[0] in a folder every user can enter, so that it starts from any
    // checkout.
    bool unprivileged = false;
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

// Runs keldro with the arguments, in the options' folder or in `cwd`.
RunResult keldro(const std::vector<std::string>& args, const RunOptions& opt = {});
RunResult keldro(const std::vector<std::string>& args, const std::string& cwd);
// Runs keldro-batch with the arguments.
RunResult keldro_batch(const std::vector<std::string>& args, const RunOptions& opt = {});
// The output of convert -n without its line on the space the run needs, for
// tests of what it tells of the recordings.
std::string without_space_line(std::string out);

// A child started in the background, for tests that signal it while it runs.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;   // -1 with close_stdout
    int err_fd = -1;
    int in_fd = -1;    // write end of standard input, with keep_stdin_open
    std::string out;   // standard output read so far
    std::string err;   // standard error read so far
};
Child start(const std::vector<std::string>& argv, const RunOptions& opt = {});
// Closes the child's standard input, waits for it and collects the rest of
// its output.
RunResult finish(Child& child, int timeout_seconds = 60);
// Reads the child's output until it holds `text`; false on end or timeout.
bool read_until(Child& child, const std::string& text, int timeout_seconds = 60);
// Waits until the child has ended (it is reaped by finish()).
bool ends_within(const Child& child, int timeout_seconds);

// Waits until `path` exists and has received bytes (60 s at most).
bool receives_bytes(const std::string& path);
// Waits until process `pid` is blocked on a flock (a "->" entry of
// /proc/locks), 30 s at most.
bool waits_for_lock(pid_t pid);

// Holds the lock a run takes on an output file, as another run would (not
// inherited by a child, which would then wait for itself).
class HeldLock {
public:
    explicit HeldLock(const std::string& path);
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    void release();

private:
    int fd_ = -1;
};

// One wfdisc line split at its blanks (no field of keldro's lines holds one).
struct WfdiscLine {
    std::string sta, chan, dfile;
    int64_t nsamp = 0, foff = 0;
};
// Lines of a CR LF text, without their line ends; a line without one is a
// test failure.
std::vector<std::string> crlf_lines(const std::string& text);

// Every line of a wfdisc text; a line that does not split into its 20 fields
// is a test failure.
std::vector<WfdiscLine> wfdisc_lines(const std::string& text);

// Channels 0, 1, ... named `names`, at 250 Hz in one group, 2-second blocks:
// 500 samples per channel and block.
ruvagen::RecordingDesc named_channels_desc(const std::vector<std::string>& names, int64_t blocks,
                                           ruvagen::Wave wave = ruvagen::Wave::sine,
                                           const std::string& station = "KTV");

// A small good recording: channel numbers 0, 1 (group 0) and 2 (group 1),
// named Z, N and E, at 50 Hz, two blocks.
ruvagen::RecordingDesc three_channel_desc();

// Paths of the executables under test. KELDRO_TEST_EXE, when set, names
// another keldro to run the end-to-end tests against (an older build, to see
// a test fail before a fix).
std::string keldro_exe();
std::string ruvagen_exe();

}  // namespace e2e
