#include "vh/locks.hpp"

#include "vh/threads.hpp"

namespace vh {

void GilMutex::lock() {
    if (m_.try_lock()) return;
    // Wait for the holder without the GIL, but never hold the mutex while
    // taking the GIL back: a thread stopped there at interpreter exit (ended
    // by 3.11 to 3.13, blocked by 3.14, parked by the kit) would keep it
    // held, and the finalising thread could then block on it for good.
    for (;;) {
        GilRelease released = release_gil();
        m_.lock();
        m_.unlock();
        retake_gil(released);
        if (m_.try_lock()) return;
    }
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
