/*
 * Turns C++ exceptions that escape into Python errors whose type and wording resemble the
 * interpreter's own, and raises Python exceptions from C++ with their cause or context chained.
 * set_python_error sorts the caught exception by type. A pybind11 cast failure is rewritten from
 * the source and target types parsed out of its message. Text that reads as binding or library
 * internals is replaced with a generic message. A pending SystemError becomes a TypeError that
 * keeps the original as suppressed context. Each raise helper sets the error indicator and then
 * throws error_already_set, so the error travels through C++ as a pybind11 exception.
 */
#include "vh/core.hpp"

#include "vhk/sha256.hpp"

#include <new>
#include <stdexcept>

namespace vh {

// ---------------------------------------------------------------------------
// C++ exceptions to Python errors
// ---------------------------------------------------------------------------

namespace {

// Text that only a binding or C++ would write: never shown to a caller.
bool foreign_text(const std::string& s) {
    // Any substring match counts, so a caller's own message that merely contains "C++" or "std::"
    // is hidden too.
    for (const char* mark : {"pybind11", "std::", "Unable to cast", "Unable to convert", "C++", "basic_string",
                             "_M_", "__cxx", "vector::", "string::"})
        if (s.find(mark) != std::string::npos) return true;
    return false;
}

// The name Python's messages use for the type written as "<class 'a.b.C'>".
std::string short_type_name(const std::string& msg) {
    // For "...of type <class 'numpy.float64'>..." the text between the quotes is "numpy.float64",
    // and the part after the last dot, "float64", is returned; an empty result means no such
    // marker was found.
    auto at = msg.find("<class '");
    if (at == std::string::npos) return {};
    at += 8;
    auto end = msg.find("'>", at);
    if (end == std::string::npos) return {};
    std::string full = msg.substr(at, end - at);
    auto dot = full.rfind('.');
    return dot == std::string::npos ? full : full.substr(dot + 1);
}

// A pybind11 cast that failed: the error Python gives for that value where
// it needs the C++ type's counterpart.
void set_cast_error(const std::string& msg) {
    std::string got = short_type_name(msg);
    std::string target;
    auto at = msg.find("to C++ type '");
    // 13 is the length of "to C++ type '", so target starts at the type name and keeps its closing
    // quote and anything after it.
    if (at != std::string::npos) target = msg.substr(at + 13);
    if (got.empty()) {
        PyErr_SetString(PyExc_TypeError, "a value has a type that cannot be used here");
        return;
    }
    // Text is tested first because "char const*" also contains "char", which would otherwise count
    // as an integer. bool must be a prefix of the target. For example, target "unsigned long'"
    // with got "int" is an integer case and gives OverflowError.
    bool text = target.find("string") != std::string::npos || target.find("char const*") != std::string::npos ||
                target.find("const char") != std::string::npos;
    bool real = !text && (target.find("double") != std::string::npos || target.find("float") != std::string::npos);
    bool boolean = !text && target.rfind("bool", 0) == 0;
    bool integer = !text && !real && !boolean &&
                   (target.find("int") != std::string::npos || target.find("long") != std::string::npos ||
                    target.find("short") != std::string::npos || target.find("size_t") != std::string::npos ||
                    target.find("char") != std::string::npos);
    if (integer) {
        // bool is an int subclass, so for either type only the range can have failed.
        if (got == "int" || got == "bool")
            PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C integer");
        else
            PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", got.c_str());
    } else if (real) {
        PyErr_Format(PyExc_TypeError, "must be real number, not %.200s", got.c_str());
    } else if (text) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", got.c_str());
    } else if (boolean) {
        PyErr_Format(PyExc_TypeError, "Expected bool, got %.200s", got.c_str());
    } else {
        PyErr_Format(PyExc_TypeError, "a value of type '%.200s' cannot be used here", got.c_str());
    }
}

// The pending error's message, when it is a plain text argument.
void scrub_pending_message() noexcept {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // Normalizing makes v an exception instance, so str(v) yields its message.
    PyErr_NormalizeException(&t, &v, &tb);
    bool foreign = false;
    if (v) {
        PyObject* s = PyObject_Str(v);
        if (s) {
            const char* u = PyUnicode_AsUTF8(s);
            foreign = u && foreign_text(u);
            Py_DECREF(s);
        }
        // Any error from str() or UTF-8 conversion is dropped so that it does not replace the
        // original error.
        PyErr_Clear();
    }
    if (!foreign) {
        PyErr_Restore(t, v, tb);
        return;
    }
    Py_XDECREF(v);
    Py_XDECREF(tb);
    // PyErr_SetString takes its own reference to t, so the fetched one is released afterwards.
    PyErr_SetString(t, "internal error in a varnholt module");
    Py_XDECREF(t);
}

}  // namespace

void scrub_pending_error() noexcept {
    // Only a SystemError is replaced; any other pending error is left exactly as it is.
    if (!PyErr_ExceptionMatches(PyExc_SystemError)) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // The traceback is attached to the original before it becomes context, so it is still shown
    // when debugging.
    if (tb && v) PyException_SetTraceback(v, tb);
    PyErr_SetString(PyExc_TypeError, "bad argument type for a built-in operation");
    PyObject *t2, *v2, *tb2;
    // Fetched again to get a normalized instance on which the context can be set.
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    if (v2 && v) {
        // Kept for debugging, as `raise ... from None` keeps it.
        PyException_SetContext(v2, v);
        // PyException_SetContext steals v, so v is cleared to keep the final Py_XDECREF from
        // releasing it twice.
        v = nullptr;
        PyObject* yes = Py_True;
        // Setting __suppress_context__ hides the SystemError from the default traceback while
        // keeping it as __context__; PyErr_Clear drops a failed setattr.
        PyObject_SetAttrString(v2, "__suppress_context__", yes);
        PyErr_Clear();
    }
    PyErr_Restore(t2, v2, tb2);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
}

void set_python_error(std::exception_ptr e) noexcept {
    // The order of the catch clauses matters. Both pybind11 cast errors derive from
    // builtin_exception and so must come before it, and every standard type must come before
    // std::exception.
    try {
        std::rethrow_exception(e);
    } catch (py::error_already_set& err) {
        err.restore();
        scrub_pending_error();
    } catch (py::reference_cast_error&) {
        PyErr_SetString(PyExc_TypeError, "a value has a type that cannot be used here");
    } catch (py::cast_error& err) {
        set_cast_error(err.what());
    } catch (py::builtin_exception& err) {
        err.set_error();
        scrub_pending_message();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::length_error&) {
        PyErr_NoMemory();
    } catch (std::out_of_range&) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
    } catch (std::invalid_argument& err) {
        // Only invalid_argument and generic exceptions show their own text, and only when it does
        // not read as internal.
        PyErr_SetString(PyExc_ValueError, foreign_text(err.what()) ? "invalid value" : err.what());
    } catch (std::overflow_error&) {
        PyErr_SetString(PyExc_OverflowError, "value out of range");
    } catch (std::exception& err) {
        PyErr_SetString(PyExc_RuntimeError, foreign_text(err.what()) ? "internal error in a varnholt module" : err.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error in a varnholt module");
    }
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::object exception_of(py::error_already_set& e) {
    py::object value = e.value();
    // A traceback already on the instance is kept; the new reference is only a probe and is
    // dropped at once.
    PyObject* tb = PyException_GetTraceback(value.ptr());  // new reference, or null
    if (tb)
        Py_DECREF(tb);
    else if (e.trace() && !e.trace().is_none())
        PyException_SetTraceback(value.ptr(), e.trace().ptr());
    return value;
}

void raise_from(PyObject* type, const std::string& message, py::handle cause) {
    raise_from(type, py::str(message), cause);
}

// Matches `raise type(message) from cause`: both __cause__ and __context__ are set, and each
// setter steals a reference, hence one Py_NewRef per call.
void raise_from(PyObject* type, py::handle message, py::handle cause) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

void raise_while_handling(PyObject* type, const std::string& message, py::error_already_set& handling) {
    raise_while_handling(type, py::str(message), handling);
}

// Only __context__ is set, as for an exception raised inside an except block. The released
// reference is stolen by the setter, and the traceback of the error being handled goes with it.
void raise_while_handling(PyObject* type, py::handle message, py::error_already_set& handling) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetContext(exc.ptr(), exception_of(handling).release().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

std::string type_name(py::handle value) {
    std::string n = Py_TYPE(value.ptr())->tp_name;
    // The cut to 200 matches the %.200s width used in the other messages.
    if (n.size() > 200) n.resize(200);
    return n;
}

namespace {
std::string clip(std::string s) {
    if (s.size() > 200) s.resize(200);
    return s;
}
}  // namespace

// Subclasses are rejected: True passed where int is expected fails, and because bool is an int
// subtype the error gets a note asking for an exact int. add_note needs Python 3.11 or later.
void require_exact(py::handle value, PyTypeObject* expected, const char* name, bool allow_none) {
    PyTypeObject* got = Py_TYPE(value.ptr());
    if (got == expected || (allow_none && value.is_none())) return;
    std::string msg = "Argument '" + clip(name) + "' has incorrect type (expected " + clip(expected->tp_name) +
                      ", got " + type_name(value) + ")";
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_TypeError)(msg);
    if (PyType_IsSubtype(got, expected))
        exc.attr("add_note")(std::string("Subclasses of built-in types are rejected here: pass an exact ") +
                             expected->tp_name + ".");
    PyErr_SetObject(PyExc_TypeError, exc.ptr());
    throw py::error_already_set();
}

void require_result(py::handle value, PyTypeObject* expected) {
    if (Py_TYPE(value.ptr()) == expected) return;
    type_error(std::string("Expected ") + clip(expected->tp_name) + ", got " + type_name(value));
}

std::string to_string(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) type_error("Expected str, got " + type_name(s));
    Py_ssize_t n = 0;
    // The length comes back explicitly, so embedded NUL characters survive; a string with a lone
    // surrogate fails to encode and raises.
    const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!data) throw_python();
    return std::string(data, size_t(n));
}

std::string str_of(py::handle v) {
    py::str text(v);
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!bytes) throw_python();
    std::string out(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        // Only AttributeError falls back; an error raised by a property getter propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_steal<py::object>(v);
}

py::object import_attr(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

py::object json_dumps(py::handle value, py::dict kwargs) {
    py::object dumps = import_attr("json", "dumps");
    // kwargs are passed straight to json.dumps, for example sort_keys or indent.
    return dumps(value, **kwargs);
}

std::string sha256_hex(std::string_view data) { return vhk::sha256_hex(data); }

}  // namespace vh
