// Native waiting for background threads whose `run` is C++.
//
// Once the interpreter finalises, a thread other than the finalising one
// that takes the GIL back is ended (CPython 3.11 to 3.13: a forced unwind
// through its C++ frames) or blocked until the process exits (3.14). The
// kit's own retakes (`Signal::wait`, `retake_gil`, `without_gil`) do not
// leave that to the runtime: such a thread parks for good without touching
// Python, as 3.14 does, on every runtime, and none of its frames is unwound.
// The runtime's own rule still applies to a thread that is running Python at
// that moment, so: the native state lives on the heap and is never freed, no
// owning Python reference is held across a call into Python, and no native
// lock is held when the GIL is taken back.
#pragma once

#include "vh/core.hpp"

#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace vh {

// The GIL given up by `release_gil` (call it with the GIL held).
struct GilRelease {
    PyThreadState* state;
    bool during_finalization;  // given up by the finalising thread itself
};
GilRelease release_gil();
// Take it back; parks this thread for good instead when finalisation began
// while it was given up or begins while it waits (the call never returns then).
void retake_gil(const GilRelease& released);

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

class Signal {
public:
    // Never freed: a thread being unwound at exit may still touch it.
    static Signal* create() { return new Signal(); }

    // Wait up to `seconds` (GIL released) or until `set`; true when set.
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
