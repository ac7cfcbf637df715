#include "vh/core.hpp"

#include "vhk/sha256.hpp"

namespace vh {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

py::object exception_of(py::error_already_set& e) {
    py::object value = e.value();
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

void raise_while_handling(PyObject* type, py::handle message, py::error_already_set& handling) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetContext(exc.ptr(), exception_of(handling).release().ptr());
    PyErr_SetObject(type, exc.ptr());
    throw py::error_already_set();
}

std::string type_name(py::handle value) {
    std::string n = Py_TYPE(value.ptr())->tp_name;
    if (n.size() > 200) n.resize(200);
    return n;
}

namespace {
std::string clip(std::string s) {
    if (s.size() > 200) s.resize(200);
    return s;
}
}  // namespace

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
    return dumps(value, **kwargs);
}

std::string sha256_hex(std::string_view data) { return vhk::sha256_hex(data); }

}  // namespace vh
