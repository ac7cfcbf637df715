// C++ callables that look and bind exactly like Python functions.
//
// A callable is declared with a Python `def` line, for example
//
//     "def get_connection(cls, db_path: str, read_only: bool = False)"
//     " -> duckdb.DuckDBPyConnection"
//
// The line is compiled once, at module load, into a body-less Python "twin".
// The twin supplies the real `inspect.Signature` (typing objects, defaults)
// and, when a call does not fit, raises the runtime's own TypeError for that
// call shape; the C++ side binds arguments itself on the fast path.
//
// Arguments annotated with an exact built-in type (str, list, dict, tuple,
// bytes, or Optional of one of them) are checked before the body runs:
// "Argument 'x' has incorrect type (expected str, got Foo)".
#pragma once

#include "vh/core.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace vh {

// Bound arguments, one slot per parameter of the `def` line in order.
// *args arrives as a tuple and **kwargs as a dict.
class Args {
public:
    Args(PyObject** slots, size_t n) : slots_(slots), n_(n) {}
    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return n_; }
    bool is_none(size_t i) const { return slots_[i] == Py_None; }

private:
    PyObject** slots_;
    size_t n_;
};

using Body = std::function<py::object(Args&)>;

enum class Binding {
    Function,     // plain function: no binding (module-level, or staticmethod)
    Method,       // instance method: binds to the instance
    ClassMethod,  // binds to the class
};

struct CallableSpec {
    std::string def;               // the `def` line (no body)
    Body body;
    Binding binding = Binding::Function;
    std::string module;            // __module__
    std::string qualname;          // defaults to the def's name
    std::string doc;               // __doc__ ("" = None)
    py::dict globals;              // extra names for annotations and defaults
    bool check_types = true;       // exact checks from built-in annotations
};

// Build the callable object.
py::object make_callable(CallableSpec spec);

// The names always available to a `def` line's annotations and defaults:
// typing (Any, Optional, Dict, List, Tuple, Union, Callable, Iterator,
// Sequence, Mapping, ...), pathlib.Path, and the builtins.
py::dict annotation_namespace();

}  // namespace vh
