/*
 * Works out where a recording's outputs go and what they are called, and does the file-system work
 * around them: creating and clearing folders, atomic writes, link checks and the run lock. A
 * recording's path is split by output_names into folder and stem, the stem and the wfdisc lines
 * give the file names, and mirrored joins folder and name below a root. The WfRow overloads only
 * unwrap their rows and call the wfdisc ones. Nothing is kept between calls, though lock_runs
 * borrows the process's SIGALRM handler and real-time timer while it waits.
 */
#include "campaign/session/tree.h"
#include "platform/files.h"

#include <dirent.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

namespace campaign {

std::string make_folders(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return "Cannot create folder " + path + ": " + ec.message();
    return "";
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}


namespace {

// The shortest name that passes has 12 characters: 5 for ".tmp.", a dot and 6 letters or digits.
// In ".tmp.rec.mseed.a1B2c3" (21 characters) the dot is looked for at index 14 and the suffix runs
// from 15 to 20.
bool temporary_name(const std::string& n) {
    if (n.size() < 12 || n.compare(0, 5, ".tmp.") != 0 || n[n.size() - 7] != '.') return false;
    for (size_t i = n.size() - 6; i < n.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(n[i]))) return false;
    return true;
}

// Walks depth first; `rel` is `dir` as seen from the starting folder, the form `keep` is asked
// about. `skip` is compared as text, so it must be spelled as the starting folder, "/" and the
// names below it. A folder that cannot be opened counts as 0.
int remove_below(const std::string& dir, const std::string& rel, const std::string& skip,
                 const std::function<bool(const std::string&)>& keep) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    std::vector<std::pair<std::string, bool>> names;  // name, is a folder
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        // Some file systems leave d_type unknown; lstat then settles it without following links,
        // so that a link to a folder is not walked out of the tree.
        unsigned char type = e->d_type;
        struct stat st;
        if (type == DT_UNKNOWN && ::lstat((dir + "/" + n).c_str(), &st) == 0)
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        const bool folder = type == DT_DIR;
        if (folder || (type != DT_LNK && temporary_name(n))) names.push_back({n, folder});
    }
    // With the names gathered first, no entry is removed while its folder is being read, and the
    // recursion does not pile up open folders.
    closedir(d);
    int removed = 0;
    for (const auto& [n, folder] : names) {
        const std::string path = dir + "/" + n, sub = rel.empty() ? n : rel + "/" + n;
        if (folder) {
            if (path != skip) removed += remove_below(path, sub, skip, keep);
        } else if ((!keep || !keep(sub)) && ::unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace

int remove_temporaries(const std::string& folder, const std::string& skip,
                       const std::function<bool(const std::string&)>& keep) {
    return remove_below(folder, "", skip, keep);
}

std::string write_atomically(const std::string& path, const std::string& text) {
    int r = replace_file(path, [&](int fd) { return write_fully(fd, text.data(), text.size()); });
    return r == 0 ? "" : "Cannot write " + path + ": " + std::strerror(-r);
}

// The lock belongs to the open file, so the caller keeps the returned descriptor open for as long
// as it needs the lock. `*waited` is only ever set to true here; the caller initialises it.
int lock_runs(const std::string& lock_path, const std::atomic<int>* stop, std::string& why,
              const std::string& notice, bool shared, bool* waited) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "Cannot open " + lock_path + ": " + std::strerror(errno);
        return -1;
    }
    const int how = shared ? LOCK_SH : LOCK_EX;
    if (flock(fd, how | LOCK_NB) == 0) return fd;
    if (waited) *waited = true;
    if (!notice.empty()) {
        std::fputs(notice.c_str(), stdout);
        std::fflush(stdout);
    }
    // A blocking wait, woken every 50 ms by a timer so that a stop signal
    // that came just before it (and so did not interrupt it) still ends it.
    struct sigaction wake {}, was {};
    // The handler does nothing but must exist: by default SIGALRM ends the process, and an ignored
    // signal would not interrupt flock. Without SA_RESTART in the flags, a tick makes flock return
    // EINTR. The handler is installed before the timer starts and put back after the timer's
    // former setting.
    wake.sa_handler = [](int) {};
    sigemptyset(&wake.sa_mask);
    ::sigaction(SIGALRM, &wake, &was);
    itimerval every{{0, 50000}, {0, 50000}}, before{};
    ::setitimer(ITIMER_REAL, &every, &before);
    int err = 0;
    while (flock(fd, how) != 0) {
        // A tick with no stop set goes round again. The error is saved in `err` because the
        // restoring calls below may change errno.
        if (errno != EINTR || (stop && stop->load() != 0)) {
            err = errno;
            break;
        }
    }
    ::setitimer(ITIMER_REAL, &before, nullptr);
    ::sigaction(SIGALRM, &was, nullptr);
    if (err != 0) {
        why = err == EINTR ? "stopped while waiting for " + lock_path
                           : "Cannot lock " + lock_path + ": " + std::strerror(err);
        ::close(fd);
        return -1;
    }
    return fd;
}

// Names are not made unique here: a dfile shared by three lines is listed three times, unlike in
// owned_files.
std::vector<std::string> output_files(const std::string& stem, const std::vector<wfdisc>& lines) {
    std::vector<std::string> out = {stem + ".wfdisk"};
    for (const wfdisc& w : lines) out.emplace_back(w.dfile);
    out.push_back(stem + kMseedSuffix);
    return out;
}

std::vector<std::string> output_files(const std::string& stem, const std::vector<WfRow>& lines) {
    std::vector<wfdisc> w;
    for (const WfRow& r : lines) w.push_back(r.w);
    return output_files(stem, w);
}

bool holds_css(const std::string& formats) { return formats.find("css") != std::string::npos; }
bool holds_mseed(const std::string& formats) { return formats.find("mseed") != std::string::npos; }
// Without css the text is "mseed" whatever `mseed` says, so it is never empty.
std::string formats_text(bool css, bool mseed) { return css ? (mseed ? "css,mseed" : "css") : "mseed"; }

std::vector<std::string> owned_files(const std::string& stem, const std::string& formats,
                                     const std::vector<wfdisc>& lines) {
    std::vector<std::string> out = {stem + kWfdiscSuffix};
    if (holds_css(formats))
        for (const wfdisc& w : lines)
            if (std::find(out.begin(), out.end(), w.dfile) == out.end()) out.emplace_back(w.dfile);
    if (holds_mseed(formats)) out.push_back(stem + kMseedSuffix);
    return out;
}

std::vector<std::string> owned_files(const std::string& stem, const std::string& formats,
                                     const std::vector<WfRow>& lines) {
    std::vector<wfdisc> w;
    for (const WfRow& r : lines) w.push_back(r.w);
    return owned_files(stem, formats, w);
}

// Checks each prefix in turn: for "a/b", first root/a, then root/a/b. `root` itself is not
// checked, and the walk ends at the first folder that lstat cannot find, since nothing can lie
// below it.
std::string linked_folder(const std::string& root, const std::string& rel) {
    std::string path = root;
    for (const auto& part : std::filesystem::path(rel)) {
        if (part == "." || part.empty()) continue;
        path += "/" + part.string();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return "";
        if (S_ISLNK(st.st_mode))
            return "output folder " + path + " is a link: outputs are never written through a link";
    }
    return "";
}

std::string real_path(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string s = r;
    std::free(r);
    return s;
}

bool matches_any(const std::vector<std::string>& globs, const std::string& name) {
    for (const std::string& g : globs)
        if (fnmatch(g.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
}

bool recording_name(const Patterns& p, const std::string& name) {
    static const std::vector<std::string> kDefault = {"*.rvd"};
    return matches_any(p.match.empty() ? kDefault : p.match, name) && !matches_any(p.exclude, name);
}

// Works on the text alone, so ".." drops the name before it even where that name is a link.
// Normalising can leave a slash at the end ("/x/y/." gives "/x/y/"), which is cut off, except from
// "/" itself.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Only the last dot of the file name counts: "a.b/rec.1.rvd" gives "a.b" and "rec.1", and a name
// without a dot is its own stem.
void output_names(const std::string& rel, std::string& outdir, std::string& stem) {
    size_t slash = rel.rfind('/');
    outdir = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    size_t dot = name.rfind('.');
    stem = dot == std::string::npos ? name : name.substr(0, dot);
}

std::string mirrored(const std::string& root, const std::string& outdir, const std::string& name) {
    std::string path = root;
    if (outdir != ".") path += (path.empty() ? "" : "/") + outdir;
    if (!name.empty()) path += (path.empty() ? "" : "/") + name;
    return path;
}

}  // namespace campaign
