#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cerrno>
#include <cstring>

int in_open(const std::string& native, InFile& in) {
    int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode))
        err = EISDIR;
    else if (!S_ISREG(st.st_mode))
        err = EINVAL;
    if (err != 0) {
        ::close(fd);
        return -err;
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
        if (r == 0) return -EIO;  // the file shrank under us
        got += static_cast<size_t>(r);
    }
    if (avail < n) std::memset(buf + avail, 0, n - avail);
    return static_cast<int64_t>(n - avail);
}

const uint8_t* in_map(const InFile& in, int64_t off, size_t n, int* err) {
    // Populated at once: the threads that read it then take no page faults.
    void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, in.fd, static_cast<off_t>(off));
    if (p == MAP_FAILED) {
        *err = errno;
        return nullptr;
    }
    return static_cast<const uint8_t*>(p);
}

void in_unmap(const uint8_t* p, size_t n) { ::munmap(const_cast<uint8_t*>(p), n); }

size_t in_map_align() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

namespace {

thread_local sigjmp_buf* t_guard = nullptr;
struct sigaction g_old_bus;

void on_bus(int, siginfo_t*, void*) {
    if (t_guard) siglongjmp(*t_guard, 1);
    // Not a guarded read: the previous handling takes the fault when the
    // instruction runs again.
    sigaction(SIGBUS, &g_old_bus, nullptr);
}

}  // namespace

void in_guard_install() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_bus;
    // Not blocked while handled: the jump out leaves the signal mask as it is.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &g_old_bus);
}

void in_guard_restore() { sigaction(SIGBUS, &g_old_bus, nullptr); }

int in_guarded(void (*fn)(void*), void* ctx) {
    sigjmp_buf jb;
    if (sigsetjmp(jb, 0) != 0) {
        t_guard = nullptr;
        return EIO;
    }
    t_guard = &jb;
    fn(ctx);
    t_guard = nullptr;
    return 0;
}

bool same_file(int fd, const std::string& path) {
    struct stat a, b;
    if (fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int out_open(OutSet& set, const std::string& path, bool lock) {
    for (;;) {
        OutFile f;
        f.path = path;
        f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f.fd >= 0) {
            f.created = true;
        } else if (errno == EEXIST) {
            // Without O_NONBLOCK a FIFO of that name would block the run
            // until some reader came.
            f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
            if (f.fd >= 0) (void)fcntl(f.fd, F_SETFL, O_APPEND);
            if (f.fd < 0) {
                // Removed meanwhile: try again. A name that is still there
                // is a link to a missing file, which no retry opens.
                int err = errno;
                struct stat ls;
                if (err == ENOENT && ::lstat(path.c_str(), &ls) != 0) continue;
                return -err;
            }
        } else {
            return -errno;
        }
        if (lock) {
            while (flock(f.fd, LOCK_EX) != 0) {
                if (errno != EINTR || stop_requested()) {
                    int err = errno == EINTR ? EINTR : errno;
                    // Another run may have taken the lock between our
                    // creation and our wait: remove the file only when
                    // nobody holds it and nobody has written to it.
                    struct stat now;
                    if (f.created && flock(f.fd, LOCK_EX | LOCK_NB) == 0 && same_file(f.fd, path) &&
                        fstat(f.fd, &now) == 0 && now.st_size == 0)
                        ::unlink(path.c_str());
                    ::close(f.fd);
                    return -err;
                }
            }
            // A run that failed may have removed the file while we waited for
            // its lock; then we hold a lock on a file nobody else sees.
            if (!same_file(f.fd, path)) {
                ::close(f.fd);
                continue;
            }
        }
        struct stat st;
        if (fstat(f.fd, &st) != 0) {
            int err = errno;
            if (f.created) ::unlink(path.c_str());
            ::close(f.fd);
            return -err;
        }
        // Another run took the lock between our creation and our lock and
        // wrote the file: it is no longer ours to remove on a rollback.
        if (f.created && st.st_size > 0) f.created = false;
        f.size_before = static_cast<int64_t>(st.st_size);
        set.files.push_back(f);
        return static_cast<int>(set.files.size() - 1);
    }
}

int out_write(OutSet& set, int idx, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    int fd = set.files[static_cast<size_t>(idx)].fd;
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

int out_sync(OutSet& set, int* bad) {
    for (size_t i = 0; i < set.files.size(); ++i) {
        if (fsync(set.files[i].fd) != 0) {
            *bad = static_cast<int>(i);
            return -errno;
        }
    }
    return 0;
}

void out_rollback(OutSet& set) {
    // Undo in reverse order so that the lock on the first file (the wfdisc
    // file) is released last.
    for (size_t i = set.files.size(); i-- > 0;) {
        OutFile& f = set.files[i];
        if (f.created)
            ::unlink(f.path.c_str());
        else
            (void)::ftruncate(f.fd, static_cast<off_t>(f.size_before));
        ::close(f.fd);
    }
    set.files.clear();
}

void out_close(OutSet& set) {
    for (size_t i = set.files.size(); i-- > 0;) ::close(set.files[i].fd);
    set.files.clear();
}

int64_t file_size_or_zero(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    return static_cast<int64_t>(st.st_size);
}

static volatile sig_atomic_t g_stop = 0;

static void on_stop(int sig) { g_stop = sig; }

void stop_signals_install() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait for a lock ends on a signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void stop_signals_restore() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

int stop_requested() { return g_stop; }
