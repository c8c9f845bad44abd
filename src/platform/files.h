// Files: the input recording and the set of output files of one run.
//
// Every output file a run touches is registered in an OutSet together with its
// size before the run, so that a failed run can put each one back as it was:
// files it created are removed and the others are cut back to their old size.
// Before the first byte is written, a journal next to the outputs records the
// same facts on the disk, so that a run killed outright (or a power cut) is
// undone by the next run into the same names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct InFile {
    int fd = -1;
    std::string name;  // as the messages show it
};

// Opens a regular file read-only, without waiting on a FIFO or a device.
// Returns 0, -errno, or kNotRegular for anything that is not a regular file
// (-EISDIR for a folder).
constexpr int kNotRegular = -100000;
int in_open(const std::string& native, InFile& in);
void in_close(InFile& in);

// Current length of the input in bytes, or -errno.
int64_t in_size(const InFile& in);

// Reads `n` bytes at `off`. Bytes at or beyond `limit` (the file length the
// caller works with) are not read but set to zero. Returns the number of
// bytes that lay beyond `limit`, or -errno when the file could not be read
// (-EIO for a file that now ends before `limit`).
int64_t in_read_at(const InFile& in, int64_t off, uint8_t* buf, size_t n, int64_t limit);

struct OutFile {
    std::string path;         // Linux path
    int fd = -1;
    int64_t size_before = 0;  // length when the run locked it
    bool created = false;     // the run created it
    bool locked = false;
};

struct OutSet {
    std::vector<OutFile> files;
    std::string journal;      // path of the journal, once written
    int journal_fd = -1;
    // False when the files are new in a folder that their owner removes
    // after a crash: their folder entries need not be made durable.
    bool durable_names = true;
};

// Opens `path` for appending, creating it when missing, and registers it
// (not yet locked). A symbolic link at `path` is not followed (-ELOOP), and
// anything but a regular file is refused (-EISDIR, kNotRegular). Returns the
// file's index in the set, or a negative error.
int out_open(OutSet& set, const std::string& path);

// Takes an exclusive lock on file `idx`, waiting for any other run that holds
// one; the size before is taken under the lock. A wait interrupted by a
// signal ends with -EINTR once `stop` is set. A file that another run removed
// while we waited is opened again. Returns 0 or a negative error.
int out_lock(OutSet& set, int idx, const std::atomic<int>* stop);

// Locks files `from` .. end of the set in the order of their device and inode
// numbers, the one order every run uses, so that runs sharing files cannot
// deadlock. Returns 0, or a negative error with the failing index in *bad.
int out_lock_rest(OutSet& set, size_t from, const std::atomic<int>* stop, int* bad);

// Writes all `n` bytes at the end of file `idx`. Returns 0, or -errno.
int out_write(OutSet& set, int idx, const void* data, size_t n);

// Writes all `n` bytes to `fd`, going on after a short write or EINTR.
// Returns 0, or -errno (-EIO when the file takes no byte).
int write_fully(int fd, const void* data, size_t n);

// Writes the journal `path` (in the outputs' folder) naming every file of the
// set with its size before the run and whether it existed, and syncs it and
// the folder. Returns 0 or -errno.
int out_journal(OutSet& set, const std::string& path);

// Makes the run's output durable: syncs every file and the folder (unless
// the set says not to), then removes the journal. On failure returns -errno and the index of the failing
// file in *bad (-1 for the folder or the journal).
int out_commit(OutSet& set, int* bad);

// Puts every file of the set back as it was before the run, removes the
// journal, then closes them.
void out_rollback(OutSet& set);

// Closes every file of the set (their contents stay).
void out_close(OutSet& set);

// Undoes the run recorded by the journal at `path`, whose run is no longer
// alive: the caller holds the lock every such run holds first, on file
// `held` of `set`. Every file the journal names is cut back to its size
// before that run, or removed if that run created it, and the journal goes.
// Returns the number of files restored (0 when there is no journal), or
// -errno.
int out_recover(const std::string& path, OutSet& set, int held, const std::atomic<int>* stop);

// `path` names the file open as `fd` (same device and inode).
bool same_file(int fd, const std::string& path);

// `path` is a symbolic link.
bool is_symlink(const std::string& path);

// The folder that holds `path`, or "." when it names no folder.
std::string folder_of(const std::string& path);

// Syncs the folder `folder` (its entries: files created, renamed or removed
// in it). Returns 0 or -errno.
int sync_dir(const std::string& folder);

// Syncs the contents of the file `path`. Returns 0 or -errno.
int sync_file(const std::string& path);

// Replaces `path` with what `body` writes into a new hidden temporary file
// beside it: the file is synced, renamed into place and its folder synced,
// so that readers see the old file or the whole new one. When `body` returns
// non-zero (a -errno) or throws, the temporary file is removed and the old
// file stays. Returns 0 or -errno.
int replace_file(const std::string& path, const std::function<int(int fd)>& body);
