// Raw C API helpers for hot loops over Python objects: interned attribute
// names, attribute reads without pybind11's string conversions, isinstance,
// and iteration with a fast path for exact lists and tuples.
//
// Each helper has the runtime's semantics (the same lookups, the same
// exceptions); only the overhead differs.
#pragma once

#include "vh/core.hpp"

#include <cstddef>

namespace vh {

// An interned attribute name made once per call site and kept for the life of
// the process (a raw reference on purpose: never released).
#define VH_NAME(text)                                                   \
    ([]() -> PyObject* {                                                \
        static PyObject* const interned = PyUnicode_InternFromString(text); \
        return interned;                                                \
    }())

// `getattr(obj, name)`.
inline py::object getattr(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) throw_python();
    return py::reinterpret_steal<py::object>(v);
}

// `getattr(obj, name)`, or a null object when that raises AttributeError.
inline py::object getattr_or_null(py::handle obj, PyObject* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(v);
}

// `isinstance(obj, cls)`.
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_python();
    return r != 0;
}

// `len(obj)`.
inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_python();
    return n;
}

// `for item in iterable: f(item)`. An exact list is read by index with its
// size checked at each step, as the list iterator does; an exact tuple by
// index; anything else through the iterator protocol.
template <class F>
void for_each(py::handle iterable, F&& f) {
    PyObject* seq = iterable.ptr();
    if (PyList_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i)
            f(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i)));
        return;
    }
    if (PyTuple_CheckExact(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i)
            f(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq, i)));
        return;
    }
    PyObject* it = PyObject_GetIter(seq);
    if (!it) throw_python();
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) f(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw_python();
}

// `text.startswith(affix)` (at_end false) or `text.endswith(affix)`; a value
// that is not exactly str answers through its own method.
inline bool str_affix(py::handle text, PyObject* affix, bool at_end) {
    if (PyUnicode_CheckExact(text.ptr())) {
        Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), affix, 0, PY_SSIZE_T_MAX, at_end ? 1 : -1);
        if (r < 0) throw_python();
        return r != 0;
    }
    PyObject* r = PyObject_CallMethodOneArg(text.ptr(), at_end ? VH_NAME("endswith") : VH_NAME("startswith"), affix);
    if (!r) throw_python();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw_python();
    return t != 0;
}

// `obj.name()`.
inline py::object call_method(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (!r) throw_python();
    return py::reinterpret_steal<py::object>(r);
}

// `mapping[key] = value` for a dict.
inline void set_item(py::handle dict, PyObject* key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw_python();
}

// An interned text as a new reference (for values, such as fixed messages).
inline py::object text(PyObject* interned) { return py::reinterpret_borrow<py::object>(interned); }

// `callable(arg)`.
inline py::object call1(py::handle callable, py::handle arg) {
    PyObject* r = PyObject_CallOneArg(callable.ptr(), arg.ptr());
    if (!r) throw_python();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace vh
