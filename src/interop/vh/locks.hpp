// A native mutex that is safe to take while holding the GIL.
//
// Code under the lock may call into Python, and Python may hand the GIL to
// another thread at any moment; that thread must not then block on the mutex
// while holding the GIL. So `lock` first tries without waiting and otherwise
// releases the GIL while it blocks, as the runtime's own `threading.Lock`
// does, and, like it, lets a signal through on the main thread: a Ctrl-C
// raises KeyboardInterrupt from `lock` (the mutex not taken). Not reentrant.
// The caller of `lock` and `try_lock` holds the GIL; `unlock` needs none.
#pragma once

#include "vh/core.hpp"

#include <condition_variable>
#include <mutex>

namespace vh {

class GilMutex {
public:
    void lock();
    void unlock();
    bool try_lock();

private:
    // `m_` guards `held_` only, for a few steps: never while waiting for the
    // GIL, so a thread stopped at exit never leaves it held.
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

// Holds a GilMutex for a scope.
class GilLock {
public:
    explicit GilLock(GilMutex& m) : m_(m) { m_.lock(); }
    ~GilLock() { m_.unlock(); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    GilMutex& m_;
};

// Holds a Python lock (`threading.Lock`, `RLock`) for a scope: acquired by
// its own `acquire`, released on every path, a pending error kept as it was.
// A thread ended at interpreter exit inside the scope (a forced unwind,
// without the GIL) leaves the lock as it is: the process is on its way out.
class LockHold {
public:
    explicit LockHold(py::object lock);
    // Waits at most `timeout_s` seconds (`acquire(timeout=...)`); `held()`
    // says whether the lock was taken (nothing is released otherwise).
    LockHold(py::object lock, double timeout_s);
    ~LockHold();
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    bool held() const { return lock_ != nullptr; }

private:
    PyObject* lock_;  // owned; raw, so that no unwind releases it without the GIL
};

}  // namespace vh
