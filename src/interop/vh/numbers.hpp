// Whole-number arguments: any real number is accepted and cut toward zero
// (7.9 gives 7, True gives 1), as the runtime's int() does; anything else is
// refused with the runtime's argument message naming the parameter.
#pragma once

#include "vh/core.hpp"

namespace vh {

// `int(value)` for a real number (bool, int, float, numbers.Real); otherwise
// "Argument '<name>' has incorrect type (expected int, got <type>)".
py::int_ whole_number(py::handle value, const char* name);

// The same as a C++ integer (ValueError when it does not fit in 64 bits).
long long whole_number_ll(py::handle value, const char* name);

}  // namespace vh
