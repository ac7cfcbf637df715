#include "vh/core.hpp"

#include "vhk/sha256.hpp"

namespace vh {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_while_handling(PyObject* type, const std::string& message, py::error_already_set& handling) {
    py::object exc = py::reinterpret_borrow<py::object>(type)(message);
    PyException_SetContext(exc.ptr(), handling.value().inc_ref().ptr());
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

py::object import_attr(const char* module, const char* attr) {
    return py::module_::import(module).attr(attr);
}

py::object json_dumps(py::handle value, py::dict kwargs) {
    py::object dumps = import_attr("json", "dumps");
    return dumps(value, **kwargs);
}

std::string sha256_hex(std::string_view data) { return vhk::sha256_hex(data); }

}  // namespace vh
