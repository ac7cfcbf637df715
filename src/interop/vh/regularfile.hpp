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

// The SHA-256 (64 lower-case hex digits, as `str`) of the bytes of the
// regular file at `path` (symbolic links followed). What sits there is looked
// at (`os.stat`) before it is opened, opened read-only without waiting
// (O_NONBLOCK: a FIFO put there meanwhile would wait for a writer) and looked
// at again on the open handle. Read in blocks of 1 MiB with the interpreter
// given up; signals are delivered between blocks (Ctrl-C raises
// KeyboardInterrupt). None, with the kind in `*kind`, when it is not a regular
// file; OSError when it cannot be read (missing, no permission).
py::object regular_file_sha256(py::handle path, const char** kind);

}  // namespace vh
