// The interop kit: the small set of tools every varnholt module uses to be a
// well-behaved Python citizen. Everything here is header-declared and built
// once into the static library `vh_interop`.
#pragma once

#include <pybind11/pybind11.h>

#include "vh/platform.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace py = pybind11;

namespace vh {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Raise a Python exception of `type` with `message` as a C++ exception that
// every kit entry point turns back into the Python error.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void type_error(const std::string& m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void runtime_error(const std::string& m) { raise(PyExc_RuntimeError, m); }

// Raise `type(message)` while `handling` is being handled: the new error's
// `__context__` is the handled one, as for a `raise` inside `except`.
[[noreturn]] void raise_while_handling(PyObject* type, const std::string& message, py::error_already_set& handling);
// The same with the message as Python text (kept as it is, whatever
// characters it holds).
[[noreturn]] void raise_while_handling(PyObject* type, py::handle message, py::error_already_set& handling);

// `raise type(message) from cause` (a Python-text message keeps text that
// has no UTF-8 form, such as a lone surrogate from a service's error).
[[noreturn]] void raise_from(PyObject* type, const std::string& message, py::handle cause);
[[noreturn]] void raise_from(PyObject* type, py::handle message, py::handle cause);

// The caught error as an exception object that carries its traceback (a 3.11
// error fetched from C keeps the traceback apart from the exception).
py::object exception_of(py::error_already_set& e);

// Throw the pending Python error (after a failed C API call).
[[noreturn]] inline void throw_python() { throw py::error_already_set(); }

// Set the Python error for a C++ exception that must not leave a kit entry
// point. Nothing of the binding or of C++ reaches the caller: a pybind11
// cast failure becomes the TypeError (or OverflowError) Python gives for that
// value, a SystemError from a runtime call handed a value of the wrong type
// becomes a TypeError, standard library errors become the matching Python
// error with a plain message.
void set_python_error(std::exception_ptr e) noexcept;

// Replace a pending SystemError (the runtime's "bad argument to internal
// function" and the like) with a TypeError; any other pending error stays.
void scrub_pending_error() noexcept;

// Run `body`, turning every C++ exception into the matching Python error
// (see set_python_error). Returns nullptr after setting the error, so it can
// back a C API slot. A forced unwind (thread cancellation at interpreter
// exit) passes through.
template <class F>
PyObject* guarded(F&& body) noexcept(false) {
    try {
        PyObject* r = body();
        if (!r && PyErr_Occurred()) scrub_pending_error();
        return r;
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        set_python_error(std::current_exception());
    }
    return nullptr;
}

// "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)": the
// argument must be exactly of `expected` (a subclass is refused, with a note
// saying so). None passes only with `allow_none`.
void require_exact(py::handle value, PyTypeObject* expected, const char* name, bool allow_none = false);
inline void require_str(py::handle v, const char* name, bool allow_none = false) {
    require_exact(v, &PyUnicode_Type, name, allow_none);
}

// "Expected %s, got %.200s": a result that must be exactly of `expected`.
void require_result(py::handle value, PyTypeObject* expected);

// Name of an object's type as the runtime prints it in messages.
std::string type_name(py::handle value);

// ---------------------------------------------------------------------------
// Small conversions
// ---------------------------------------------------------------------------

// A str as UTF-8 (text with no UTF-8 form raises the runtime's own
// UnicodeEncodeError); anything else is a TypeError.
std::string to_string(py::handle s);
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw_python();
    return r != 0;
}
// `str(v)` as UTF-8 for messages: text with no UTF-8 form (a lone surrogate)
// is written with backslash escapes instead of failing.
std::string str_of(py::handle v);
inline std::string repr_of(py::handle v) { return to_string(py::repr(v)); }

// `getattr(obj, name, fallback)`: only AttributeError gives the fallback.
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);

// Import `module` and fetch `attr` (both looked up now, not cached).
py::object import_attr(const char* module, const char* attr);

// `json.dumps(value, **kwargs)` through the runtime, so bytes match Python's.
py::object json_dumps(py::handle value, py::dict kwargs = py::dict());

// Lower-case SHA-256 hex digest of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace vh
