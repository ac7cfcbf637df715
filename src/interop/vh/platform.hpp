// The one place for platform and runtime differences in the kit.
#pragma once

#include <Python.h>

#include <cerrno>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#endif
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#if defined(__linux__) && defined(__GLIBCXX__)
#include <unwind.h>

#include <cstddef>
#include <utility>
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#define VH_POSIX_FILES 1
#else
#define VH_POSIX_FILES 0
#endif

// On glibc, a thread ended while the interpreter finalises (a daemon thread
// taking the GIL back) is unwound with abi::__forced_unwind; that unwind must
// pass through every catch. Elsewhere the runtime ends such a thread without
// unwinding, and there is nothing to let through.
#if defined(__GLIBC__) || defined(__GLIBCXX__)
#include <cxxabi.h>
#define VH_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#define VH_HAS_FORCED_UNWIND 1
#else
#define VH_PASS_FORCED_UNWIND
#define VH_HAS_FORCED_UNWIND 0
#endif

namespace vh {

// Run `body`. Should the runtime end this thread inside it with a forced
// unwind, `instead` runs in its place and must never return: the unwind then
// stops there, having passed only the frames inside `body`.
template <class Body, class Instead>
void run_or_instead_of_thread_end(Body&& body, Instead&& instead) {
#if VH_HAS_FORCED_UNWIND
    try {
        body();
    } catch (abi::__forced_unwind&) {
        instead();
    }
#else
    (void)instead;
    body();
#endif
}

// ---------------------------------------------------------------------------
// Whether a `std::terminate` comes from the C library's ending of the calling
// thread: glibc's `pthread_exit` (and cancellation) unwinds the thread with a
// forced exception of its own, and a frame that cannot be left by it (a
// noexcept destructor of another library that takes the GIL back) makes the
// C++ runtime call `std::terminate`. Two ways, both on the public Itanium C++
// ABI and the unwinder's interface (no private layout of either runtime):
// - the unwinder's forced unwind loop is on the stack, whatever the thread
//   handles (it may stand in a `catch` block of its own): the personality
//   routine, asked about a noexcept frame without a landing pad of its own
//   (as GCC 12 makes them), calls `std::terminate` from inside that loop. The
//   loop serves a forced unwind only: `_Unwind_ForcedUnwind`, and
//   `_Unwind_Resume` once a cleanup of a frame on the way has run; an
//   ordinary exception goes through another (and a terminate called by any
//   other code, a landing pad's included, cannot have the loop below it).
//   Which function it is, is learnt once (`learn_thread_end`) with a forced
//   unwind of our own that its stop function ends before any frame is left.
// - the terminate comes while a foreign exception is being handled (a
//   noexcept frame's own landing pad, as clang and newer GCC make them, calls
//   `__cxa_begin_catch` on it first) whose exception class is 0, which glibc
//   gives its forced unwind and no language runtime gives its exceptions.
//   Where the C++ runtime records a foreign exception it handles, relative to
//   the exception itself, is learnt once too, by handing it one of our own.
// Anything else (a plain `std::terminate()`, an uncaught C++ exception, a
// foreign exception of another language) is not the thread's end.
#if defined(__linux__) && defined(__GLIBCXX__)

namespace detail {

// The thread's exception state, as the Itanium C++ ABI lays it out (the only
// part used here: the exception being handled, its first member).
struct EhGlobals {
    void* caught_exceptions;
    unsigned int uncaught_exceptions;
};

inline EhGlobals* eh_globals() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

// What `learn_thread_end` learns: bytes from the runtime's record of a
// foreign exception being handled to the exception itself (`known` once
// learnt), and the unwinder's forced unwind loop (null: not known).
struct ThreadEndMarks {
    std::ptrdiff_t offset = 0;
    bool known = false;
    void* forced_loop = nullptr;
};
inline ThreadEndMarks& thread_end_marks() {
    static ThreadEndMarks marks;
    return marks;
}

// The stop function of the learning unwind: it is called by the forced
// unwind loop itself, before the first frame is left, and ends the unwind
// there (any answer but _URC_NO_REASON does: `_Unwind_ForcedUnwind` returns).
inline _Unwind_Reason_Code note_forced_loop(int, _Unwind_Action, _Unwind_Exception_Class, _Unwind_Exception*,
                                            _Unwind_Context*, void* marks) {
    auto* caller = static_cast<char*>(__builtin_return_address(0)) - 1;
    static_cast<ThreadEndMarks*>(marks)->forced_loop = _Unwind_FindEnclosingFunction(caller);
    return _URC_END_OF_STACK;
}

inline _Unwind_Reason_Code find_forced_loop(_Unwind_Context* context, void* state) {
    auto* s = static_cast<std::pair<int, bool>*>(state);
    int before_call = 0;
    auto ip = _Unwind_GetIPInfo(context, &before_call);
    if (ip && _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(ip - (before_call ? 0 : 1))) ==
                  thread_end_marks().forced_loop) {
        s->second = true;
        return _URC_END_OF_STACK;
    }
    return ++s->first < 48 ? _URC_NO_REASON : _URC_END_OF_STACK;  // it sits a few frames down
}

}  // namespace detail

// Call once as a module loads (the thread may be handling an exception: a
// module imported inside a `catch` block).
inline void learn_thread_end() {
    detail::EhGlobals* g = detail::eh_globals();
    detail::ThreadEndMarks& m = detail::thread_end_marks();
    if (!g) return;
    if (!m.forced_loop) {
        _Unwind_Exception own{};
        own.exception_class = 0x76684B6974000000ULL;  // "vhKit\0\0\0": no language's
        own.exception_cleanup = nullptr;
        _Unwind_ForcedUnwind(&own, detail::note_forced_loop, &m);
    }
    if (m.known) return;
    // The runtime takes a foreign exception only while it handles nothing
    // else: what the thread handles is set aside for the moment and put back.
    void* handled = g->caught_exceptions;
    g->caught_exceptions = nullptr;
    _Unwind_Exception own{};
    own.exception_class = 0x76684B6974000000ULL;
    own.exception_cleanup = nullptr;
    abi::__cxa_begin_catch(&own);
    void* recorded = g->caught_exceptions;
    abi::__cxa_end_catch();
    const bool clean = recorded && !g->caught_exceptions;
    g->caught_exceptions = handled;
    if (!clean) return;
    m.offset = reinterpret_cast<char*>(&own) - static_cast<char*>(recorded);
    m.known = true;
}

// Call only from a terminate handler.
inline bool terminate_from_thread_end() {
    const detail::ThreadEndMarks& m = detail::thread_end_marks();
    if (m.forced_loop) {
        std::pair<int, bool> state{0, false};
        _Unwind_Backtrace(detail::find_forced_loop, &state);
        if (state.second) return true;
    }
    detail::EhGlobals* g = detail::eh_globals();
    void* caught = g ? g->caught_exceptions : nullptr;
    if (!caught || !m.known) return false;
    auto* e = reinterpret_cast<const _Unwind_Exception*>(static_cast<const char*>(caught) + m.offset);
    return e->exception_class == 0;
}
#else
inline void learn_thread_end() {}
inline bool terminate_from_thread_end() { return false; }
#endif

// Whether the runtime has begun finalising; safe to ask without the GIL.
// CPython 3.13 made the check public; 3.11 and 3.12 have it under its older
// name (the one their documentation points to for this very purpose).
inline bool runtime_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The calling process's id (a child made by fork() has its own).
inline long long process_id() {
#if defined(_WIN32)
    return static_cast<long long>(_getpid());
#else
    return static_cast<long long>(getpid());
#endif
}

// Swap two paths of one file system in one atomic step (both must exist):
// 0 when done, else an errno value. Only Linux offers it (renameat2 with
// RENAME_EXCHANGE, also where the C library does not declare it); elsewhere,
// and on file systems that refuse it, the caller falls back to two renames.
inline int exchange_paths(const char* a, const char* b) {
#if defined(__linux__) && defined(SYS_renameat2)
    constexpr unsigned kRenameExchange = 1u << 1;
    if (syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, kRenameExchange) == 0) return 0;
    return errno ? errno : EINVAL;
#else
    (void)a;
    (void)b;
    return ENOSYS;
#endif
}

// ---------------------------------------------------------------------------
// Files: what identifies one file, and whole-file advisory locks. POSIX
// systems have both; elsewhere a stamp is never known and no lock is taken.

// One file's identity and last change of content: two stamps are equal only
// while the same file, unwritten, sits at the path (`same_file`: the same
// file, whatever happened to it).
struct FileStamp {
    unsigned long long dev = 0, ino = 0;
    long long size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
    bool same_file(const FileStamp& o) const { return dev == o.dev && ino == o.ino; }
};

#if VH_POSIX_FILES
namespace detail {
inline FileStamp stamp_from(const struct stat& st) {
    FileStamp s;
    s.dev = static_cast<unsigned long long>(st.st_dev);
    s.ino = static_cast<unsigned long long>(st.st_ino);
    s.size = static_cast<long long>(st.st_size);
#if defined(__APPLE__)
    s.mtime_ns = static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    return s;
}
}  // namespace detail
#endif

// The stamp of the file at `path` (symbolic links followed), or of the open
// handle `fd`: false when there is none, or the platform cannot tell.
inline bool stamp_of_path(const char* path, FileStamp& out) {
#if VH_POSIX_FILES
    struct stat st;
    if (stat(path, &st) != 0) return false;
    out = detail::stamp_from(st);
    return true;
#else
    (void)path;
    (void)out;
    return false;
#endif
}

inline bool stamp_of_fd(int fd, FileStamp& out) {
#if VH_POSIX_FILES
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    out = detail::stamp_from(st);
    return true;
#else
    (void)fd;
    (void)out;
    return false;
#endif
}

// Lock `path` exclusively, without waiting, with a BSD `flock` lock: the lock
// belongs to the open file, so a forked child shares it through the handle it
// inherits, and closing some other handle of the same file does not drop it
// (POSIX record locks would be dropped by any close in the process). The
// kernel drops it when the last handle closes, a killed process included.
// `folder`: `path` is a folder, opened read-only; otherwise a file, made
// (mode 0666 less the umask; a symbolic link is never followed) when missing
// and the folder lets us, else opened read-only. The handle is closed on exec.
// Returns the handle that holds the lock (>= 0), or minus an errno value:
// -EWOULDBLOCK when another open file holds the lock, -ENOSYS where the
// platform has no such locks, another when the file cannot be opened or
// locked (a file system without locks).
inline int hold_file_lock(const char* path, bool folder) {
#if VH_POSIX_FILES
    int fd;
    do {
        if (folder) {
            fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
        } else {
            fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
            if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
                fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        }
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno ? -errno : -EIO;
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        close(fd);
        return (e == EWOULDBLOCK || e == EAGAIN) ? -EWOULDBLOCK : -(e ? e : EIO);
    }
    return fd;
#else
    (void)path;
    (void)folder;
    return -ENOSYS;
#endif
}

// Let go of a lock `hold_file_lock` gave (closes its handle; -1 is nothing).
inline void drop_file_lock(int fd) {
#if VH_POSIX_FILES
    if (fd >= 0) close(fd);
#else
    (void)fd;
#endif
}

// The last `n` bytes of the open file `fd` into `out` (its position is left
// as it is): false when the file is shorter, cannot be read, or the platform
// gives no positioned reads. `size` gets the file's size.
inline bool read_file_tail(int fd, char* out, size_t n, long long& size) {
#if VH_POSIX_FILES
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<long long>(st.st_size);
    if (size < static_cast<long long>(n)) return false;
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, out + got, n - got, static_cast<off_t>(size - static_cast<long long>(n) + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
#else
    (void)fd;
    (void)out;
    (void)n;
    (void)size;
    return false;
#endif
}

// The same, of the file at `path` (opened and closed here; symbolic links
// followed).
inline bool read_path_tail(const char* path, char* out, size_t n, long long& size) {
#if VH_POSIX_FILES
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool ok = read_file_tail(fd, out, n, size);
    close(fd);
    return ok;
#else
    (void)path;
    (void)out;
    (void)n;
    (void)size;
    return false;
#endif
}

// ---------------------------------------------------------------------------
// Child processes: worker interpreters started by exec (posix_spawn), never
// by a plain fork of this process, which may have threads. The calls are
// implemented in workers/platform_process.cpp, the one file that holds the
// operating system's process calls; where a platform lacks them, each
// reports ENOSYS (or does nothing).

struct ChildHandles {
    long long pid = -1;
    int channel = -1;  // our end of a socket pair whose other end is the child's fd 0
    int output = -1;   // read end of the pipe that is the child's fds 1 and 2
    int process = -1;  // a handle on the process itself (Linux: a pidfd), or -1
};

// Start the program at the path `argv[0]` with `argv` and the environment
// `env` (NAME=value entries), in this process's folder: its fd 0 a socket
// paired with `out.channel`, its fds 1 and 2 one pipe read through
// `out.output`, every other handle of this process closed, its signal mask
// empty and every signal at its default action. Our ends (and `out.process`,
// where the system has process handles) are closed on exec, the two
// channels non-blocking. 0, or an errno value (nothing is left open or
// running then).
int spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildHandles& out);

// End the child at once (SIGKILL), through its process handle where it has
// one (never another process that took its pid once something else reaped
// it); nothing for a pid of 0 or less.
void kill_child(const ChildHandles& child);

// How the child ended, once it has ("exited with status 1", "was killed by
// signal 9 (SIGKILL)"), waiting for it when `block`; an empty text while it
// runs (only without `block`). Also when other code of this process reaped
// it (SIGCHLD ignored, an application's handler that reaps every child): the
// system keeps its end for the process handle (Linux 6.15 on); where that
// is not known either it reads "ended in a way that could not be known
// (other code of this process reaped it)", never a cause it did not have.
// The process handle is closed once the end is known.
std::string reap_child(ChildHandles& child, bool block);

// Wait at most `timeout_ms` (-1: no limit) until one of `fds` can be read
// without blocking (or was closed at the other end); `ready[i]` tells which.
// 0, or an errno value (EINTR: a signal came first).
int wait_readable(const std::vector<int>& fds, int timeout_ms, std::vector<char>& ready);

// Read what is there: a count above 0, 0 at the end, or minus an errno
// value (-EAGAIN: nothing yet).
long long read_some(int fd, char* buf, size_t n);
// Write to a socket without SIGPIPE: the count written or minus an errno
// value (-EAGAIN: its buffer is full, -EPIPE: the other end closed).
long long send_some(int fd, const char* buf, size_t n);
// Block until `fd` can be read or written (`for_write`); 0 or an errno value.
int wait_handle(int fd, bool for_write);
void close_handle(int fd);

// Whether `fd` is an open socket.
bool is_socket(int fd);

// In a child: end this process (SIGKILL) when the thread that started it
// ends (Linux; elsewhere nothing is armed); false when its parent is not
// `parent_pid` any more (it ended before the call).
bool end_with_parent(long long parent_pid);
// Hold this process's address space to `bytes` (the soft limit; the hard one
// stays, and is the most it can be): 0 or an errno value.
// `uncap_address_space` lifts it to the hard one.
int cap_address_space(unsigned long long bytes);
// The address space a child of this process has (its limits are inherited)
// once it holds itself to `bytes` by `cap_address_space` (0: it does not):
// `bytes`, or this process's hard limit where that is lower; this process's
// soft limit for a child that does not. 0: no limit.
unsigned long long child_address_space(unsigned long long bytes);
void uncap_address_space();
// Interrupts from the terminal (SIGINT) are left to the parent.
void ignore_interrupts();
// Move fd 0 to a fresh handle (closed on exec, non-blocking) and put the
// null device at fd 0: the new handle, or minus an errno value.
int take_stdin_handle();

// How many processors this process may run on (at least 1).
int usable_cores();

// A pool's own service thread and its wake-up handle (workers/platform_process.cpp).
// Run `fn(arg)` on a new detached native thread that gets no signal (every
// signal blocked on it, so the process's signals go to its other threads):
// 0 or an errno value.
int start_quiet_thread(void (*fn)(void*), void* arg);
// A wake-up handle: `fds[0]` polled and drained (`read_some`), `fds[1]`
// written by `wake_up` (Linux: one eventfd, both the same handle; else a
// pipe), non-blocking, closed on exec, at 3 or above: 0 or an errno value.
int make_wake_handles(int fds[2]);
void wake_up(int write_fd);
// Closes both (once where they are the same).
void close_wake_handles(int fds[2]);

}  // namespace vh
