// Native waiting for background threads whose `run` is C++.
//
// Once the interpreter finalises, a thread other than the finalising one
// that takes the GIL back is ended (CPython 3.11 to 3.13: a forced unwind
// through its C++ frames) or blocked until the process exits (3.14). The
// kit's own retakes (`Signal::wait`, `retake_gil`, `without_gil`) do not
// leave that to the runtime: such a thread parks for good without touching
// Python, as 3.14 does, on every runtime, and none of its frames is unwound.
// A thread that is running Python at that moment (a callback of a kit call,
// a pause in a search's `filter`) is ended by the runtime inside its own
// frames; the unwind parks it at the first frame of a module it reaches
// (threadend.cpp), so no cleanup of ours runs without the GIL and whatever
// the frames below hold stays held. Hence: the native state lives on the
// heap and is never freed, and no native lock is held when the GIL is taken
// back (or, for a lock taken while the GIL was given up, it is given back
// when the thread parks).
#pragma once

#include "vh/core.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace vh {

// The process is on its way out: stay off the interpreter, hold nothing
// more, and let the exit end this thread (never returns). Where the runtime
// ends a thread at exit by unwinding it (glibc), the unwind parks here as
// soon as it reaches a frame of a module (threadend.cpp), so that no cleanup
// of ours runs without the GIL.
[[noreturn]] void park_thread();

// The GIL given up by `release_gil` (call it with the GIL held).
struct GilRelease {
    PyThreadState* state;
    bool during_finalization;  // given up by the finalising thread itself
};
GilRelease release_gil();
// Take it back; parks this thread for good instead when finalisation began
// while it was given up or begins while it waits (the call never returns then).
void retake_gil(const GilRelease& released);
// The same; should the thread be parked, `on_park(arg)` runs first (native
// work only, no Python, no exception): it gives back what the thread took
// while the GIL was given up.
void retake_gil(const GilRelease& released, void (*on_park)(void*), void* arg);

// Run native `work` (no Python inside) with the GIL released and take it
// back as `retake_gil` does, never from a destructor: a thread ended at exit
// cannot be unwound out of a noexcept frame. Use it in place of pybind11's
// gil_scoped_release in code that a background thread may run.
template <class F>
decltype(auto) without_gil(F&& work) {
    GilRelease released = release_gil();
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            retake_gil(released);
        } else {
            decltype(auto) result = work();
            retake_gil(released);
            return result;
        }
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        retake_gil(released);
        throw;
    }
}

// Seconds on the steady clock: the time line of `wait_until`'s deadlines.
double steady_seconds();

// Whether this thread runs the process's signal handlers (Python's main
// thread): the only thread a Ctrl-C can reach. Call it with the GIL held.
bool runs_signal_handlers();

// How long a wait of the main thread goes without letting a signal through.
inline constexpr double kSignalSliceSeconds = 0.05;

namespace detail {

// One wait of `wait_until` under `hold`, the GIL released: until `ready()`,
// the deadline `end_s`, or (`slices`: the main thread) the next moment to
// run the signal handlers, whichever comes first.
template <class Ready>
void wait_step(std::unique_lock<std::mutex>& hold, std::condition_variable& cv, double end_s, bool slices,
               Ready& ready) {
    if (ready()) return;
    double left = end_s - steady_seconds();
    if (left <= 0) return;
    if (slices || std::isfinite(end_s))
        cv.wait_for(hold, std::chrono::duration<double>(slices ? std::min(left, kSignalSliceSeconds) : left), ready);
    else
        cv.wait(hold, ready);
}

// After a wait of `wait_until` that ended neither ready nor past its
// deadline, with the GIL back: the signal handlers run, and when one raises,
// `leave()` runs under `m` and its error is raised.
template <class Leave>
void check_signals_or_leave(std::mutex& m, Leave& leave) {
    if (PyErr_CheckSignals() >= 0) return;
    {
        std::lock_guard<std::mutex> hold(m);
        leave();
    }
    throw_python();
}

}  // namespace detail

// The one native wait of the kit, for a thread that holds the GIL: waits
// until `ready()` holds (then runs `done()`) or the steady clock passes
// `end_s` (then runs `leave()`), each of the three under `m`, which `cv` is
// notified under whenever the state behind `ready()` changes. True when
// ready. The GIL is released while waiting; `m` is never held while the GIL
// is taken back, and `done()` runs only once the GIL is back (`ready()`
// checked again then), so a thread parked at exit on its way back takes
// nothing. On the main thread the wait wakes every kSignalSliceSeconds to
// run the signal handlers (`PyErr_CheckSignals`); when one raises
// (KeyboardInterrupt for Ctrl-C), `leave()` runs under `m` and the handler's
// error is raised here, so the waiter leaves the state behind `m` exactly as
// it found it (take back whatever it registered before waiting in `leave`).
// Other threads never see a signal and simply wait. `end_s` infinite: no
// deadline. `done` and `leave` must not throw.
template <class Ready, class Done, class Leave>
bool wait_until(std::mutex& m, std::condition_variable& cv, double end_s, Ready ready, Done done, Leave leave) {
    const bool slices = runs_signal_handlers();
    for (;;) {
        bool seen = false, over = false;
        GilRelease released = release_gil();
        {
            std::unique_lock<std::mutex> hold(m);
            detail::wait_step(hold, cv, end_s, slices, ready);
            if (ready()) {
                seen = true;
            } else if (steady_seconds() >= end_s) {
                leave();
                over = true;
            }
        }
        retake_gil(released);
        if (seen) {
            std::lock_guard<std::mutex> hold(m);
            if (ready()) {
                done();
                return true;
            }
            continue;  // taken meanwhile by another thread: wait again
        }
        if (over) return false;
        detail::check_signals_or_leave(m, leave);
    }
}

// `wait_until` for a lock: `done()` (taking it) runs under `m` as soon as
// `ready()` holds, before the GIL is back, as the runtime's own locks are
// taken, so that no thread that holds the GIL meanwhile takes it first (a
// waiter would otherwise be overtaken for as long as others keep the lock
// busy). Should the thread be parked at exit on its way back to the GIL,
// `undo()` runs under `m` (then `cv` is notified): the lock is given back,
// and a thread ended at exit never keeps what it took. `undo` must not throw
// nor touch Python.
template <class Ready, class Done, class Leave, class Undo>
bool wait_until(std::mutex& m, std::condition_variable& cv, double end_s, Ready ready, Done done, Leave leave,
                Undo undo) {
    const bool slices = runs_signal_handlers();
    for (;;) {
        bool taken = false, over = false;
        GilRelease released = release_gil();
        {
            std::unique_lock<std::mutex> hold(m);
            detail::wait_step(hold, cv, end_s, slices, ready);
            if (ready()) {
                done();
                taken = true;
            } else if (steady_seconds() >= end_s) {
                leave();
                over = true;
            }
        }
        if (taken) {
            auto give_back = [&m, &cv, &undo] {
                {
                    std::lock_guard<std::mutex> hold(m);
                    undo();
                }
                cv.notify_all();
            };
            using GiveBack = decltype(give_back);
            retake_gil(released, [](void* p) { (*static_cast<GiveBack*>(p))(); }, &give_back);
            return true;
        }
        retake_gil(released);
        if (over) return false;
        detail::check_signals_or_leave(m, leave);
    }
}

class Signal {
public:
    // Never freed: a thread being unwound at exit may still touch it.
    static Signal* create() { return new Signal(); }

    // Wait up to `seconds` (GIL released) or until `set`; true when set. On
    // the main thread a signal handler's error (Ctrl-C) is raised here.
    bool wait(double seconds);
    void set();
    bool is_set();
    // Back to unset (a wake-up signal reused once per cycle).
    void clear();

private:
    Signal() = default;
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace vh
