// Checked access to values read at call time (see vh/checked.hpp).
#include "vh/checked.hpp"

namespace vh {
namespace {

// Sets a TypeError worded like Python's own argument checks, for example "limit must be a dict,
// not list", with the type name cut to 200 characters, then throws so the pending error reaches
// Python as it stands.
[[noreturn]] void must_be(py::handle value, const char* what, const char* kind) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %.200s", what, kind, Py_TYPE(value.ptr())->tp_name);
    throw_python();
}

}  // namespace

// The returned dict is the same object with a new reference, not a copy, so the caller sees later
// changes to it; copy_dict gives a snapshot instead.
py::dict expect_dict(py::handle value, const char* what) {
    if (!PyDict_Check(value.ptr())) must_be(value, what, "a dict");
    return py::reinterpret_borrow<py::dict>(value);
}

py::list expect_list(py::handle value, const char* what) {
    if (!PyList_Check(value.ptr())) must_be(value, what, "a list");
    return py::reinterpret_borrow<py::list>(value);
}

// Calls dict(value), so any mapping or iterable of pairs gives a fresh dict owned by the caller;
// whatever dict() raises is passed on.
py::dict copy_dict(py::handle value) {
    PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
    if (!d) throw_python();
    return py::reinterpret_steal<py::dict>(d);
}

// PySequence_List accepts any iterable and builds a new list, so later changes to the source do
// not reach the result.
py::list copy_list(py::handle value) {
    PyObject* l = PySequence_List(value.ptr());
    if (!l) throw_python();
    return py::reinterpret_steal<py::list>(l);
}

py::tuple expect_tuple(py::handle value, const char* what) {
    if (!PyTuple_Check(value.ptr())) must_be(value, what, "a tuple");
    return py::reinterpret_borrow<py::tuple>(value);
}

py::str expect_str(py::handle value, const char* what) {
    // The kind has no article here, so the message reads "name must be str, not int".
    if (!PyUnicode_Check(value.ptr())) must_be(value, what, "str");
    return py::reinterpret_borrow<py::str>(value);
}

// PyNumber_Index takes only values with __index__ (int, bool and the like) and raises TypeError
// for floats; an int outside long long raises OverflowError. Because -1 is also a valid result,
// PyErr_Occurred tells an error from a real -1.
long long as_long(py::handle value) {
    PyObject* i = PyNumber_Index(value.ptr());
    if (!i) throw_python();
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw_python();
    return v;
}

// With a null exception type PyNumber_AsSsize_t clamps instead of raising: 10**30 gives
// PY_SSIZE_T_MAX and -10**30 gives PY_SSIZE_T_MIN.
Py_ssize_t as_clamped_index(py::handle value) {
    PyObject* i = PyNumber_Index(value.ptr());
    if (!i) throw_python();
    Py_ssize_t v = PyNumber_AsSsize_t(i, nullptr);  // saturates, as slice bounds do
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw_python();
    return v;
}

// PyFloat_AsDouble also converts objects with __float__ or __index__; -1.0 is a valid value, so
// only a pending error means failure.
double as_double(py::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw_python();
    return v;
}

// op is one of Py_LT to Py_GE; the comparison may run Python __eq__ or __lt__ code, and -1 means
// that code raised.
bool compare(py::handle a, int op, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw_python();
    return r != 0;
}

// The length is in code points, not UTF-8 bytes: "é" gives 1.
Py_ssize_t text_length(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
        throw_python();
    }
    return PyUnicode_GetLength(text.ptr());
}

// Same meaning as Python's `in`, so it may call __contains__ or iterate the container.
bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw_python();
    return r != 0;
}

py::object get_item(py::handle container, py::handle key) {
    PyObject* v = PyObject_GetItem(container.ptr(), key.ptr());
    if (!v) throw_python();
    return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle container, py::handle key, py::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw_python();
}

// Works like `a, b = item`: out must have room for n objects, and slots already filled stay set
// when an error is thrown. Only a TypeError from iter() is reworded; errors raised inside __iter__
// pass unchanged.
void unpack_into(py::handle item, py::object* out, size_t n) {
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
        }
        throw_python();
    }
    // Owning the iterator here releases it on every throw below.
    py::object iter = py::reinterpret_steal<py::object>(it);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw_python();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw_python();
        }
        out[i] = py::reinterpret_steal<py::object>(v);
    }
    // One extra next() finds surplus values: n = 2 with (1, 2, 3) gives "too many values to unpack
    // (expected 2)".
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
        throw_python();
    }
    // The extra next() returned nothing, either at the end or because the iterator raised; a
    // raised error must still propagate.
    if (PyErr_Occurred()) throw_python();
}

std::array<py::object, 2> unpack2(py::handle item) {
    std::array<py::object, 2> out;
    unpack_into(item, out.data(), 2);
    return out;
}

namespace {
thread_local int t_depth = 0;  // kit levels active on this thread
}

// `where` is appended straight after "exceeded", so it should start with a space. The module's own
// count is checked against the interpreter's limit as well. On false an error is set and t_depth
// is unchanged, so leave_recursion must follow only a true result.
bool enter_recursion(const char* where) noexcept {
    if (t_depth >= Py_GetRecursionLimit()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        return false;
    }
    if (Py_EnterRecursiveCall(where)) return false;
    ++t_depth;
    return true;
}

// t_depth is decremented even without a thread state, so the count stays balanced.
void leave_recursion() noexcept {
    --t_depth;
    // A daemon thread unwound at interpreter exit no longer has its thread
    // state: nothing of the runtime may be touched then.
    if (PyGILState_Check()) Py_LeaveRecursiveCall();
}

namespace {
// Only dicts, lists, tuples and sets, subclasses included, count as levels; every other value ends
// the walk, so its contents are never inspected.
void walk(PyObject* v) {
    bool container = PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v);
    if (!container) return;
    // The guard comes after the leaf test, so scalars cost no depth, and its destructor releases
    // the level on every exit, throws included.
    RecursionGuard depth(" while checking the nesting of a value");
    if (PyDict_Check(v)) {
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(v, &pos, &key, &item)) {  // borrowed; no Python code runs here
            walk(key);
            walk(item);
        }
    } else if (PyList_Check(v)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) walk(PyList_GET_ITEM(v, i));
    } else if (PyTuple_Check(v)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v); ++i) walk(PyTuple_GET_ITEM(v, i));
    } else {
        // Set contents are copied into a tuple, and that tuple is walked as one more level, so
        // each set costs two guard levels.
        py::object snapshot = py::reinterpret_steal<py::object>(PySequence_Tuple(v));
        if (!snapshot) throw_python();
        walk(snapshot.ptr());
    }
}
}  // namespace

void require_shallow(py::handle value) { walk(value.ptr()); }

// A constructor that throws means the destructor never runs, so no level is released that was not
// entered.
RecursionGuard::RecursionGuard(const char* where) {
    if (!enter_recursion(where)) throw_python();
}

RecursionGuard::~RecursionGuard() { leave_recursion(); }

}  // namespace vh
