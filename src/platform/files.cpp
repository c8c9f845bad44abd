#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <tuple>

namespace {

// 0 when `fd` is a regular file; -EISDIR for a folder, kNotRegular for
// anything else, or -errno.
int regular_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return -EISDIR;
    return S_ISREG(st.st_mode) ? 0 : kNotRegular;
}

}  // namespace

int in_open(const std::string& native, InFile& in) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer forever.
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -errno;
    int err = regular_file(fd);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    in.fd = fd;
    return 0;
}

void in_close(InFile& in) {
    if (in.fd >= 0) ::close(in.fd);
    in.fd = -1;
}

int64_t in_size(const InFile& in) {
    struct stat st;
    if (fstat(in.fd, &st) != 0) return -errno;
    return static_cast<int64_t>(st.st_size);
}

int64_t in_read_at(const InFile& in, int64_t off, uint8_t* buf, size_t n, int64_t limit) {
    size_t avail = 0;
    if (off < limit) avail = static_cast<uint64_t>(limit - off) < n ? static_cast<size_t>(limit - off) : n;
    size_t got = 0;
    while (got < avail) {
        ssize_t r = ::pread(in.fd, buf + got, avail - got, static_cast<off_t>(off) + static_cast<off_t>(got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) return -EIO;  // the file is now shorter than the run took it to be
        got += static_cast<size_t>(r);
    }
    if (avail < n) std::memset(buf + avail, 0, n - avail);
    return static_cast<int64_t>(n - avail);
}

bool same_file(int fd, const std::string& path) {
    struct stat a, b;
    if (fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_symlink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

int sync_path(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return -errno;
    int r = fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return r;
}

}  // namespace

int sync_dir(const std::string& folder) { return sync_path(folder, O_DIRECTORY); }

int sync_file(const std::string& path) { return sync_path(path, 0); }

int replace_file(const std::string& path, const std::function<int(int fd)>& body) {
    const std::string dir = folder_of(path);
    const size_t slash = path.rfind('/');
    std::string tmp = dir + "/.tmp." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return -errno;
    int r = 0;
    try {
        r = body(fd);
        if (r == 0 && fsync(fd) != 0) r = -errno;
        if (r == 0 && ::fchmod(fd, 0644) != 0) r = -errno;
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0 && r == 0) r = -errno;
    if (r == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) r = -errno;
    if (r != 0) {
        ::unlink(tmp.c_str());
        return r;
    }
    return sync_dir(dir);
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

std::string name_in_folder(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int sync_folder(const std::string& path) { return sync_dir(folder_of(path)); }

// Opens an existing or new output file for appending without following a
// link at its name. Sets `created` when this call made the file.
int open_output(const std::string& path, bool& created) {
    for (;;) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            created = true;
            return fd;
        }
        if (errno != EEXIST) return -errno;
        // O_NONBLOCK: a FIFO of that name would block the run until some
        // reader came; it is refused below anyway.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // removed meanwhile: create it
            return -errno;
        }
        int err = regular_file(fd);
        if (err == 0 && fcntl(fd, F_SETFL, O_APPEND) != 0) err = -errno;
        if (err != 0) {
            ::close(fd);
            return err;
        }
        created = false;
        return fd;
    }
}

// Cuts `fd` back to `size`, or removes `path` when the run created it.
void restore(const std::string& path, int fd, bool created, int64_t size) {
    if (created)
        ::unlink(path.c_str());
    else
        (void)::ftruncate(fd, static_cast<off_t>(size));
}

}  // namespace

int out_open(OutSet& set, const std::string& path) {
    OutFile f;
    f.path = path;
    f.fd = open_output(path, f.created);
    if (f.fd < 0) return f.fd;
    set.files.push_back(f);
    return static_cast<int>(set.files.size() - 1);
}

int out_lock(OutSet& set, int idx, const std::atomic<int>* stop) {
    OutFile& f = set.files[static_cast<size_t>(idx)];
    for (;;) {
        while (flock(f.fd, LOCK_EX) != 0) {
            if (errno != EINTR || (stop && stop->load() != 0)) {
                int err = errno == EINTR ? -EINTR : -errno;
                // Another run may have taken the lock between our creation
                // and our wait: remove the file only when nobody holds it and
                // nobody has written to it.
                struct stat now;
                if (f.created && flock(f.fd, LOCK_EX | LOCK_NB) == 0 && same_file(f.fd, f.path) &&
                    fstat(f.fd, &now) == 0 && now.st_size == 0)
                    ::unlink(f.path.c_str());
                f.created = false;
                return err;
            }
        }
        // A run that failed may have removed the file while we waited for
        // its lock; then we hold a lock on a file nobody else sees.
        if (same_file(f.fd, f.path)) break;
        ::close(f.fd);
        f.fd = open_output(f.path, f.created);
        if (f.fd < 0) return f.fd;
    }
    struct stat st;
    if (fstat(f.fd, &st) != 0) return -errno;
    // Another run took the lock between our creation and our lock and wrote
    // the file: it is no longer ours to remove on a rollback.
    if (f.created && st.st_size > 0) f.created = false;
    f.size_before = static_cast<int64_t>(st.st_size);
    f.locked = true;
    return 0;
}

int out_lock_rest(OutSet& set, size_t from, const std::atomic<int>* stop, int* bad) {
    std::vector<size_t> order(set.files.size() - from);
    std::iota(order.begin(), order.end(), from);
    std::vector<std::tuple<dev_t, ino_t>> id(set.files.size());
    for (size_t i : order) {
        struct stat st;
        if (fstat(set.files[i].fd, &st) != 0) {
            *bad = static_cast<int>(i);
            return -errno;
        }
        id[i] = {st.st_dev, st.st_ino};
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return id[a] < id[b]; });
    for (size_t i : order) {
        int r = out_lock(set, static_cast<int>(i), stop);
        if (r != 0) {
            *bad = static_cast<int>(i);
            return r;
        }
    }
    return 0;
}

int out_write(OutSet& set, int idx, const void* data, size_t n) {
    return write_fully(set.files[static_cast<size_t>(idx)].fd, data, n);
}

int write_fully(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r = ::write(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (r == 0) return -EIO;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

// The journal: a first line "keldro-journal 1", then one line per output
// file: "<created 0|1> <size before> <length of name> <name>", the name
// relative to the journal's folder (every output of a run lies there).
namespace {

constexpr char kJournalHead[] = "keldro-journal 1\n";

struct JournalEntry {
    bool created = false;
    int64_t size = 0;
    std::string name;
};

bool parse_journal(const std::string& text, std::vector<JournalEntry>& out) {
    if (text.compare(0, sizeof kJournalHead - 1, kJournalHead) != 0) return false;
    size_t at = sizeof kJournalHead - 1;
    while (at < text.size()) {
        JournalEntry e;
        int created = 0;
        long long size = 0;
        size_t len = 0;
        int used = 0;
        if (std::sscanf(text.c_str() + at, "%d %lld %zu %n", &created, &size, &len, &used) != 3 || used == 0)
            return false;
        at += static_cast<size_t>(used);
        if (at + len + 1 > text.size() || text[at + len] != '\n' || size < 0 || len == 0) return false;
        e.created = created != 0;
        e.size = size;
        e.name = text.substr(at, len);
        if (e.name.find('/') != std::string::npos || e.name == "." || e.name == "..") return false;
        at += len + 1;
        out.push_back(e);
    }
    return true;
}

}  // namespace

int out_journal(OutSet& set, const std::string& path) {
    std::string text = kJournalHead;
    for (const OutFile& f : set.files) {
        if (folder_of(f.path) != folder_of(path)) return -EXDEV;
        std::string name = name_in_folder(f.path);
        text += std::to_string(f.created ? 1 : 0) + " " + std::to_string(f.size_before) + " " +
                std::to_string(name.size()) + " " + name + "\n";
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    set.journal = path;
    set.journal_fd = fd;
    if (int r = write_fully(fd, text.data(), text.size()); r != 0) return r;
    if (fsync(fd) != 0) return -errno;
    return sync_folder(path);
}

namespace {

void drop_journal(OutSet& set) {
    if (set.journal_fd >= 0) {
        ::unlink(set.journal.c_str());
        ::close(set.journal_fd);
    }
    set.journal_fd = -1;
    set.journal.clear();
}

}  // namespace

int out_commit(OutSet& set, int* bad) {
    for (size_t i = 0; i < set.files.size(); ++i) {
        if (fsync(set.files[i].fd) != 0) {
            *bad = static_cast<int>(i);
            return -errno;
        }
    }
    *bad = -1;
    if (!set.files.empty() && set.durable_names) {
        // New files are durable only once their folder entry is.
        int r = sync_folder(set.files[0].path);
        if (r != 0) return r;
    }
    if (set.journal_fd >= 0) {
        std::string path = set.journal;
        drop_journal(set);
        return sync_folder(path);
    }
    return 0;
}

void out_rollback(OutSet& set) {
    // Undo in reverse order so that the lock on the first file (the wfdisc
    // file) is released last.
    for (size_t i = set.files.size(); i-- > 0;) {
        OutFile& f = set.files[i];
        if (f.locked) {
            restore(f.path, f.fd, f.created, f.size_before);
        } else if (f.created) {
            // Created but never locked: remove it only while nobody else
            // holds it and nobody has written to it.
            struct stat now;
            if (flock(f.fd, LOCK_EX | LOCK_NB) == 0 && same_file(f.fd, f.path) && fstat(f.fd, &now) == 0 &&
                now.st_size == 0)
                ::unlink(f.path.c_str());
        }
    }
    if (!set.files.empty() && set.durable_names) (void)sync_folder(set.files[0].path);
    std::string journal = set.journal;
    drop_journal(set);
    if (!journal.empty()) (void)sync_folder(journal);
    for (size_t i = set.files.size(); i-- > 0;) ::close(set.files[i].fd);
    set.files.clear();
}

void out_close(OutSet& set) {
    if (set.journal_fd >= 0) ::close(set.journal_fd);
    set.journal_fd = -1;
    for (size_t i = set.files.size(); i-- > 0;) ::close(set.files[i].fd);
    set.files.clear();
}

int out_recover(const std::string& path, OutSet& set, int held, const std::atomic<int>* stop) {
    int jfd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (jfd < 0) return errno == ENOENT ? 0 : -errno;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(jfd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = -errno;
            ::close(jfd);
            return err;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(jfd);
    std::vector<JournalEntry> entries;
    // A journal cut short was never completed: its run wrote nothing yet.
    if (!parse_journal(text, entries)) entries.clear();

    // Each named file is locked (in the common order) before it is touched:
    // a live run of another name may share it.
    std::string folder = folder_of(path);
    OutFile& mine = set.files[static_cast<size_t>(held)];
    OutSet named;
    std::vector<JournalEntry> open_entries;
    int restored = 0;
    for (const JournalEntry& e : entries) {
        OutFile f;
        f.path = folder == "." ? e.name : folder + "/" + e.name;
        if (same_file(mine.fd, f.path)) {
            // Locked already: a second lock on it would wait for ourselves.
            struct stat st;
            if (fstat(mine.fd, &st) == 0 && (e.created || st.st_size > e.size)) {
                // Made by that run: emptied and taken over as made by this one,
                // which removes it again if it fails.
                (void)::ftruncate(mine.fd, static_cast<off_t>(e.created ? 0 : e.size));
                mine.created = mine.created || e.created;
                mine.size_before = e.created ? 0 : e.size;
                ++restored;
            }
            continue;
        }
        f.fd = ::open(f.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (f.fd < 0) continue;  // gone already
        struct stat st;
        if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(f.fd);
            continue;
        }
        named.files.push_back(f);
        open_entries.push_back(e);
    }
    int bad = 0;
    int r = out_lock_rest(named, 0, stop, &bad);
    if (r == 0) {
        for (size_t i = 0; i < named.files.size(); ++i) {
            const OutFile& f = named.files[i];
            const JournalEntry& e = open_entries[i];
            if (!e.created && f.size_before <= e.size) continue;  // nothing was added
            restore(f.path, f.fd, e.created, e.size);
            ++restored;
        }
        r = sync_folder(path);
        if (r == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT) r = -errno;
        if (r == 0) r = sync_folder(path);
    }
    for (OutFile& f : named.files) ::close(f.fd);
    return r != 0 ? r : restored;
}
