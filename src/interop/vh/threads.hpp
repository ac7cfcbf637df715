// Native waiting for background threads whose `run` is C++.
//
// A daemon thread may be ended with a forced unwind while the interpreter
// finalises, at the moment it takes the GIL back. So: the native state lives
// on the heap and is never freed, no owning Python reference is held across
// the wait, the GIL is released and re-taken with the plain C API, and no
// native lock is held when the GIL is re-taken.
#pragma once

#include "vh/core.hpp"

#include <condition_variable>
#include <mutex>

namespace vh {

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
