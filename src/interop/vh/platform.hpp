// The one place for platform and runtime differences in the kit.
#pragma once

#include <Python.h>

#include <cerrno>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/syscall.h>
#endif
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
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

}  // namespace vh
