#include "vh/numbers.hpp"

#include <climits>

namespace vh {

py::int_ int_arg(py::handle value, const char* name) {
    PyObject* v = value.ptr();
    if (PyLong_CheckExact(v)) return py::reinterpret_borrow<py::int_>(value);
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    if (!PyLong_Check(v) && (!nb || !(nb->nb_index || nb->nb_int || nb->nb_float)))
        require_exact(value, &PyLong_Type, name);
    PyObject* r = PyNumber_Long(v);
    if (!r) throw_python();
    return py::reinterpret_steal<py::int_>(r);
}

long long int_arg_ll(py::handle value, const char* name) {
    py::int_ i = int_arg(value, name);
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (r == -1 && PyErr_Occurred()) throw_python();
    return r;
}

}  // namespace vh
