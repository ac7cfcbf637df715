/*
 * Turns a Python argument into a whole number: an int (bool and int subclasses included) becomes a
 * plain int, a float or other numbers.Real is converted as int() converts it (3.7 gives 3), and
 * anything else raises TypeError naming the argument.
 */
#include "vh/numbers.hpp"

namespace vh {

py::int_ whole_number(py::handle value, const char* name) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v)) {
        PyObject* r = PyNumber_Long(v);  // bool and int subclasses become plain int
        if (!r) throw_python();
        return py::reinterpret_steal<py::int_>(r);
    }
    bool real = PyFloat_Check(v);
    if (!real) {
        int r = PyObject_IsInstance(v, import_attr("numbers", "Real").ptr());
        if (r < 0) throw_python();
        real = r != 0;
    }
    if (!real) {
        std::string n(name);
        if (n.size() > 200) n.resize(200);
        type_error("Argument '" + n + "' has incorrect type (expected int, got " + type_name(value) + ")");
    }
    PyObject* r = PyNumber_Long(v);  // NaN and infinity raise the runtime's own errors
    if (!r) throw_python();
    return py::reinterpret_steal<py::int_>(r);
}

long long whole_number_ll(py::handle value, const char* name) {
    py::int_ n = whole_number(value, name);
    int overflow = 0;
    long long out = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    // A value beyond long long, such as 2**63, sets overflow and is reported as out of range.
    if (overflow) value_error(std::string("Argument '") + name + "' is out of range");
    if (out == -1 && PyErr_Occurred()) throw_python();
    return out;
}

}  // namespace vh
