/*
 * Reads a numeric setting from the environment, or from its fallback text when the variable is
 * unset, and parses it with Python's float parser. The number must fit the setting's bounds, or
 * `refuse` raises a ValueError naming the setting, the accepted range and the text given.
 */
#include "vh/settings.hpp"

#include <cmath>
#include <cstdio>

namespace vh {

namespace {

std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

[[noreturn]] void refuse(const NumberSetting& s, py::handle text) {
    // For example, a non-whole setting without infinity reads "finite number ".
    std::string kind = s.whole ? "whole number " : std::string(s.infinity ? "" : "finite ") + "number ";
    // With least 0: "above 0" when above_least is set, otherwise "of 0 or more".
    std::string range = kind +
                        (s.above_least ? "above " : "of ") + number_text(s.least) + (s.above_least ? "" : " or more");
    std::string meaning = s.meaning ? std::string(" (") + s.meaning + ")" : std::string();
    value_error(std::string(s.name) + " must be a " + range + meaning + ", got " + repr_of(text));
}

}  // namespace

double read_number_setting(const NumberSetting& s, std::string* given) {
    py::object raw = import_attr("os", "environ").attr("get")(s.name);
    py::object text = raw.is_none() ? py::object(py::str(s.fallback)) : raw;
    if (given) *given = to_string(text);
    PyObject* number = PyUnicode_Check(text.ptr()) ? PyFloat_FromString(text.ptr()) : nullptr;
    if (!number) {
        // Only a parse failure gets the setting's own message; any other Python error propagates.
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_ValueError)) throw_python();
        PyErr_Clear();
        refuse(s, text);
    }
    double v = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    // NaN is never accepted; infinity is accepted only for a non-whole setting that allows it.
    // With least 0 and above_least, "0" is refused. A whole setting refuses "2.5".
    if (std::isnan(v) || (std::isinf(v) && !(s.infinity && !s.whole)) || v < s.least ||
        (s.above_least && v == s.least) || (s.whole && v != std::floor(v)))
        refuse(s, text);
    return v;
}

}  // namespace vh
