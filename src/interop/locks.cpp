#include "vh/locks.hpp"

#include "vh/threads.hpp"

#include <limits>

namespace vh {

void GilMutex::lock() {
    if (try_lock()) return;
    // Wait for the holder without the GIL. `wait_until` takes the mutex only
    // once the GIL is back: a thread stopped on its way back at interpreter
    // exit would keep it, and the finalising thread could then block on it.
    auto nothing = [] {};
    wait_until(m_, cv_, std::numeric_limits<double>::infinity(), [this] { return !held_; }, [this] { held_ = true; },
               nothing);
}

bool GilMutex::try_lock() {
    std::lock_guard<std::mutex> hold(m_);
    if (held_) return false;
    held_ = true;
    return true;
}

void GilMutex::unlock() {
    {
        std::lock_guard<std::mutex> hold(m_);
        held_ = false;
    }
    cv_.notify_one();
}

LockHold::LockHold(py::object lock) : lock_(lock.release().ptr()) {
    PyObject* r = PyObject_CallMethod(lock_, "acquire", nullptr);
    if (!r) {
        Py_DECREF(lock_);
        throw_python();
    }
    Py_DECREF(r);
}

LockHold::LockHold(py::object lock, double timeout_s) : lock_(lock.release().ptr()) {
    PyObject* r = PyObject_CallMethod(lock_, "acquire", "Od", Py_True, timeout_s < 0 ? 0.0 : timeout_s);
    if (!r) {
        Py_DECREF(lock_);
        throw_python();
    }
    int got = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (got != 1) {
        Py_DECREF(lock_);
        lock_ = nullptr;
        if (got < 0) throw_python();
    }
}

LockHold::~LockHold() {
    if (!lock_) return;
    // Not holding the GIL here means this thread is being unwound at exit.
    if (!PyGILState_Check()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(lock_, "release", nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(t, v, tb);
    Py_DECREF(lock_);
}

}  // namespace vh
