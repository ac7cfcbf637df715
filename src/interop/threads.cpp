#include "vh/threads.hpp"

#include <chrono>
#include <thread>

namespace vh {

GilRelease release_gil() {
    bool finalizing = runtime_finalizing();  // with the GIL held: only the finalising thread sees it set
    return {PyEval_SaveThread(), finalizing};
}

void retake_gil(const GilRelease& released) {
    if (!released.during_finalization && runtime_finalizing()) {
        // The process is on its way out: stay off the interpreter, hold
        // nothing, and let the exit end this thread.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    PyEval_RestoreThread(released.state);  // the runtime's own rule if finalisation begins just now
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

bool Signal::is_set() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
}

}  // namespace vh
