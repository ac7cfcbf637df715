// Checked access to values read at call time.
//
// A module attribute, a class attribute, instance state, the result of a
// method a subclass may override, a callback's answer, an item of a container
// the caller handed in: any of them may be of any type. These helpers use
// such values exactly as the same code written in Python would (through the
// object protocols, so overridden methods are honoured) and raise the error
// Python itself raises when a value cannot serve. Never give such a value to
// an unchecked `PyDict_*`, `PyUnicode_*`, `PyTuple_*` or `PyList_*` call, to
// `py::reinterpret_borrow<py::dict>` and friends, or to `py::cast<T>`.
#pragma once

#include "vh/core.hpp"

#include <array>
#include <cstddef>

namespace vh {

// ---------------------------------------------------------------------------
// Type expectations: "<what> must be <kind>, not <type>" (TypeError).
// ---------------------------------------------------------------------------

// The value itself when it is a dict (a subclass too), else TypeError.
py::dict expect_dict(py::handle value, const char* what);
// ... a list (a subclass too).
py::list expect_list(py::handle value, const char* what);
// ... a tuple (a subclass too).
py::tuple expect_tuple(py::handle value, const char* what);
// ... a str (a subclass too).
py::str expect_str(py::handle value, const char* what);

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

// `operator.index(value)` as a C integer: TypeError for a value that is not
// an integer ("'float' object cannot be interpreted as an integer"),
// OverflowError beyond the machine range.
long long as_long(py::handle value);
// The same, saturated to [PY_SSIZE_T_MIN, PY_SSIZE_T_MAX] instead of
// overflowing (the rule slice bounds follow).
Py_ssize_t as_clamped_index(py::handle value);
// `float(value)` for a real number ("must be real number, not str").
double as_double(py::handle value);

// `a <op> b` (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) and its truth.
bool compare(py::handle a, int op, py::handle b);

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// `len(text)` of a str (a subclass too: its own `__len__` is not trusted,
// the stored length is used). TypeError for anything else.
Py_ssize_t text_length(py::handle text);

// ---------------------------------------------------------------------------
// Containers, through the protocols (any mapping or sequence)
// ---------------------------------------------------------------------------

// A new dict holding the items of `value` (any mapping, or pairs), as
// `dict(value)` does: always a new object. pybind11's `py::dict(value)` and
// `py::dict d = value` hand back `value` itself when it already is a dict, so
// writing into the result would change the caller's mapping.
py::dict copy_dict(py::handle value);
// A new list of the items of `value` (any iterable), as `list(value)` does:
// always a new object, never `value` itself.
py::list copy_list(py::handle value);

// `key in container`.
bool contains(py::handle container, py::handle key);
// `container[key]`.
py::object get_item(py::handle container, py::handle key);
// `container[key] = value`.
void set_item(py::handle container, py::handle key, py::handle value);

// `a, b, ... = item` for exactly N values, with Python's errors ("cannot
// unpack non-iterable int object", "not enough values to unpack (expected 2,
// got 1)", "too many values to unpack (expected 2)").
std::array<py::object, 2> unpack2(py::handle item);
void unpack_into(py::handle item, py::object* out, size_t n);

// ---------------------------------------------------------------------------
// Recursion
// ---------------------------------------------------------------------------

// RecursionError when `value` nests containers (dict, list, tuple, set,
// frozenset, subclasses too) deeper than the recursion limit, or holds
// itself. Call it before handing a caller's value to a native library that
// converts it by recursing on the C stack (DuckDB's parameters, for one):
// such a library would otherwise overflow the stack. No Python code runs.
void require_shallow(py::handle value);

// Counts one level of the runtime's recursion limit for the life of a scope,
// as a Python call does: past the limit, RecursionError("maximum recursion
// depth exceeded<where>") instead of a stack overflow. Use it wherever C++
// recurses on data a caller controls, and around calls that re-enter Python.
//
// Each level counts twice: against the runtime's own counter
// (Py_EnterRecursiveCall, which on 3.12 and later counts C levels against a
// much larger limit) and against a count of the kit's own levels held to the
// recursion limit (sys.getrecursionlimit()), so that the native stack stays
// bounded on every runtime.
bool enter_recursion(const char* where) noexcept;  // false with RecursionError set
void leave_recursion() noexcept;

class RecursionGuard {
public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vh
