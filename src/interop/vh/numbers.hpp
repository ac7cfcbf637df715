// Integer arguments that accept any number, converted as int() would.
#pragma once

#include "vh/core.hpp"

namespace vh {

// An exact int unchanged; any other number (bool, float, Decimal, a NumPy
// integer, anything with __index__ or __int__) converted by int(), so a
// fraction is cut toward zero; anything else is refused with
// "Argument '<name>' has incorrect type (expected int, got <type>)".
py::int_ int_arg(py::handle value, const char* name);

// The same, as a C++ integer (values beyond the range saturate).
long long int_arg_ll(py::handle value, const char* name);

}  // namespace vh
