#include "vh/locks.hpp"

namespace vh {

void GilMutex::lock() {
    if (m_.try_lock()) return;
    PyThreadState* ts = PyEval_SaveThread();
    m_.lock();
    PyEval_RestoreThread(ts);
}

}  // namespace vh
