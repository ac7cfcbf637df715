#include "vh/locks.hpp"

namespace vh {

void GilMutex::lock() {
    if (m_.try_lock()) return;
    PyThreadState* ts = PyEval_SaveThread();
    m_.lock();
    PyEval_RestoreThread(ts);
}

LockHold::~LockHold() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

}  // namespace vh
