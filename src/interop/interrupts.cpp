#include "vh/interrupts.hpp"

namespace vh {

namespace {

bool is_query_interrupted(py::error_already_set& e) {
    if (!e.value() || Py_TYPE(e.value().ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) return false;
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {
        PyErr_Clear();
        return false;
    }
    int same = PyUnicode_CompareWithASCIIString(text, "Query interrupted");
    Py_DECREF(text);
    return same == 0;
}

}  // namespace

bool is_interrupt(py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || is_query_interrupted(e);
}

void reraise_interrupt(py::error_already_set& e) {
    if (!is_query_interrupted(e)) return;
    py::object cause = exception_of(e);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(PyExc_KeyboardInterrupt, exc.ptr());
    throw py::error_already_set();
}

void repost_interrupt(py::error_already_set& e) noexcept {
    if (is_interrupt(e)) PyErr_SetInterrupt();
}

}  // namespace vh
