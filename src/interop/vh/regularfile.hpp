// Files at places the program does not control (a folder an earlier version
// or another program filled): what sits at a path is looked at before it is
// opened, and it is opened so that nothing waits on it.
#pragma once

#include "vh/core.hpp"

namespace vh {

// What a stat `st_mode` names when it is not a regular file ("a FIFO", "a
// character device", "a block device", "a directory", "a socket", "not a
// file"); nullptr for a regular file.
const char* irregular_kind(py::handle st_mode);

// A regular file held open read-only, its bytes read through that one
// descriptor as often as needed. What sits at the path is looked at
// (`os.stat`, symbolic links followed) before it is opened, opened without
// waiting (O_NONBLOCK: a FIFO put there meanwhile would wait for a writer) and
// looked at again on the descriptor; `kind` is set (and nothing held) when it
// is not a regular file; OSError when it cannot be opened (missing, no
// permission).
//
// POSIX record locks (`fcntl` F_SETLK, DuckDB's lock on a database file it
// opened) belong to the process and the file, not to a descriptor: closing ANY
// descriptor of the file drops every such lock the process holds on it. A
// file to be read while another part of the process holds such a lock on it
// is therefore opened before the lock is taken and closed only after it is
// let go; reading it through a descriptor opened meanwhile and closed would
// free the file for other processes.
class HeldFile {
public:
    HeldFile(py::handle path, const char** kind);
    ~HeldFile() { close(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    bool held() const { return fd_ >= 0; }
    // The SHA-256 (64 lower-case hex digits, as `str`) of the file's bytes from
    // its start, read through the descriptor in blocks of 1 MiB with the
    // interpreter given up; signals are delivered between blocks (Ctrl-C
    // raises KeyboardInterrupt).
    py::object sha256();
    // Whether `path` names this very file now (same device and inode; False
    // when nothing is there).
    bool named_by(py::handle path);
    void close() noexcept;

private:
    py::object os_;
    int fd_ = -1;
    py::object dev_, ino_;
};

// The SHA-256 of the bytes of the regular file at `path`, read through a
// `HeldFile` closed at once. None, with the kind in `*kind`, when it is not a
// regular file. Not for a file this process holds a record lock on (see
// `HeldFile`).
py::object regular_file_sha256(py::handle path, const char** kind);

}  // namespace vh
