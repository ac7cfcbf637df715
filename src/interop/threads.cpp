#include "vh/threads.hpp"

#include <chrono>

namespace vh {

bool Signal::wait(double seconds) {
    bool result;
    PyThreadState* ts = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
        result = set_;
    }
    PyEval_RestoreThread(ts);  // may end this thread at interpreter exit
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
