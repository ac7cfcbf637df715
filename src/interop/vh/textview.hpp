// A Python text as a view of its code units, for native kernels that compare
// or hash texts without converting them (and without failing on text that
// has no UTF-8 form, such as a lone surrogate).
#pragma once

#include "vh/core.hpp"

#include <string_view>

namespace vh {

struct TextView {
    std::string_view units;  // the code units' bytes
    unsigned width;          // bytes per code unit: 1, 2 or 4
};

// The runtime keeps every text in its narrowest form, so two texts are equal
// exactly when their views (units and width) are. `text` must be a str and
// must outlive the view.
inline TextView text_view(py::handle text) {
    PyObject* s = text.ptr();
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0) throw_python();
#endif
    unsigned width = static_cast<unsigned>(PyUnicode_KIND(s));
    auto n = static_cast<size_t>(PyUnicode_GET_LENGTH(s));
    return {std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), n * width), width};
}

}  // namespace vh
