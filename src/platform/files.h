// Files: the input recording and the set of output files of one run.
//
// Every output file a run touches is registered in an OutSet together with its
// size before the run, so that a failed run can put each one back as it was:
// files it created are removed and the others are cut back to their old size.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct InFile {
    int fd = -1;
    std::string name;  // as the messages show it
};

// Opens a regular file read-only. Returns 0, or -errno.
int in_open(const std::string& native, InFile& in);
void in_close(InFile& in);

// Current length of the input in bytes, or -errno.
int64_t in_size(const InFile& in);

// Reads `n` bytes at `off`. Bytes at or beyond `limit` (the file length the
// caller works with) are not read but set to zero. Returns the number of
// bytes that lay beyond `limit`, or -errno when the file could not be read
// (including a file that ends before `limit`).
int64_t in_read_at(const InFile& in, int64_t off, uint8_t* buf, size_t n, int64_t limit);

// Maps `n` bytes of the input at `off` read-only (`off` a multiple of
// in_map_align(), the bytes inside the file as in_size gave it). Returns the
// address, or nullptr with the errno in *err.
const uint8_t* in_map(const InFile& in, int64_t off, size_t n, int* err);
void in_unmap(const uint8_t* p, size_t n);
size_t in_map_align();

// Reading a mapping of a file that another process has cut shorter raises
// SIGBUS. Between in_guard_install and in_guard_restore, in_guarded runs
// fn(ctx) and returns 0, or EIO when fn read such a page: fn is then left
// where it stood, so it must hold nothing that needs cleaning up.
void in_guard_install();
void in_guard_restore();
int in_guarded(void (*fn)(void*), void* ctx);

struct OutFile {
    std::string path;         // Linux path
    int fd = -1;
    int64_t size_before = 0;  // length when the run first opened it
    bool created = false;     // the run created it
};

struct OutSet {
    std::vector<OutFile> files;
};

// Opens `path` for appending, creating it when missing, and registers it.
// With `lock`, takes an exclusive lock on it first, waiting for any other run
// that holds one (the size before is taken under the lock). Returns the
// file's index in the set, or -errno.
int out_open(OutSet& set, const std::string& path, bool lock);

// Writes all `n` bytes at the end of file `idx`. Returns 0, or -errno.
int out_write(OutSet& set, int idx, const void* data, size_t n);

// Flushes every file of the set to the disk. On failure returns -errno and
// the index of the failing file in *bad.
int out_sync(OutSet& set, int* bad);

// Puts every file of the set back as it was before the run, then closes them.
void out_rollback(OutSet& set);

// Closes every file of the set (their contents stay).
void out_close(OutSet& set);

// `path` names the file open as `fd` (same device and inode).
bool same_file(int fd, const std::string& path);

// Size of an existing file, 0 for a missing one, or -errno.
int64_t file_size_or_zero(const std::string& path);

// Stop requests: SIGINT, SIGTERM and SIGHUP set a flag that the passes poll,
// so that a run can undo its output before it ends.
void stop_signals_install();
void stop_signals_restore();
int stop_requested();  // the signal number, or 0
