#include "vh/threads.hpp"

#include <chrono>
#include <thread>

namespace vh {

GilRelease release_gil() {
    bool finalizing = runtime_finalizing();  // with the GIL held: only the finalising thread sees it set
    return {PyEval_SaveThread(), finalizing};
}

namespace {

// The process is on its way out: stay off the interpreter, hold nothing, and
// let the exit end this thread.
[[noreturn]] void park() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void retake_gil(const GilRelease& released) {
    if (!released.during_finalization && runtime_finalizing()) park();
    // Finalisation may begin while this thread waits for the GIL; CPython
    // 3.11 to 3.13 then end the thread from inside the wait. Only the
    // runtime's own frames are unwound: the thread parks right here, and no
    // frame of ours is ever unwound without the GIL.
    run_or_instead_of_thread_end([&] { PyEval_RestoreThread(released.state); }, park);
}

bool Signal::wait(double seconds) {
    bool result;
    GilRelease released = release_gil();
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
        result = set_;
    }
    retake_gil(released);
    return result;
}

void Signal::set() {
    {
        std::lock_guard<std::mutex> lock(m_);
        set_ = true;
    }
    cv_.notify_all();
}

void Signal::clear() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
}

bool Signal::is_set() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
}

}  // namespace vh
