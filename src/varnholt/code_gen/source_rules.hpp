// Rules shared by the source parser and the source validator. Each module
// compiles its own copy: the two extension modules share nothing at run time.
#pragma once

#include "vh/hotpath.hpp"
#include "vh/kit.hpp"

#include <initializer_list>

namespace vh::code_gen {

// The module attribute `ast` (the runtime's module unless a test put a fake
// there), read now.
inline py::object ast_module() {
    PyObject* globals = PyModule_GetDict(Module::current().handle().ptr());
    if (PyObject* v = PyDict_GetItemWithError(globals, VH_NAME("ast"))) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) vh::throw_python();
    return Module::current().attr("ast");  // raises the usual AttributeError
}

// The module attributes a Python module of this kind would import: `ast`,
// `logging` and the `typing` names its annotations use.
inline void import_runtime_modules(Module& m, std::initializer_list<const char*> typing_names) {
    m.set("ast", py::module_::import("ast"));
    m.set("logging", py::module_::import("logging"));
    py::module_ typing = py::module_::import("typing");
    for (const char* name : typing_names) m.set(name, typing.attr(name));
}

// `logging.getLogger(__name__)`, both read from the module now.
inline py::object instance_logger() {
    Module& mod = Module::current();
    return vh::call1(vh::getattr(mod.attr("logging"), VH_NAME("getLogger")), mod.attr("__name__"));
}

// The instance's own `logger` attribute (set by the constructor).
inline py::object self_logger(py::handle self) { return vh::getattr(self, VH_NAME("logger")); }

// The metadata name a top-level statement binds, or a null object: only an
// `Assign` with exactly one target that is a plain `Name` whose id starts with
// "__" and ends with "__" binds one.
inline py::object metadata_target(py::handle stmt, py::handle assign_kind, py::handle name_kind) {
    if (!vh::isinstance(stmt, assign_kind)) return {};
    py::object targets = vh::getattr(stmt, VH_NAME("targets"));
    if (vh::length(targets) != 1) return {};
    py::object target = targets[py::int_(0)];
    if (!vh::isinstance(target, name_kind)) return {};
    py::object id = vh::getattr(target, VH_NAME("id"));
    if (!vh::str_affix(id, VH_NAME("__"), false) || !vh::str_affix(id, VH_NAME("__"), true)) return {};
    return id;
}

// The whole text of a file read as UTF-8 in the runtime's text mode (line
// endings become "\n"; a byte-order mark stays). Errors are the runtime's.
inline py::object read_source(py::handle path) {
    py::object fh = vh::import_attr("builtins", "open")(path, "r", py::arg("encoding") = "utf-8");
    py::object text;
    try {
        text = fh.attr("read")();
    } catch (py::error_already_set&) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    return text;
}

// `<class_name>(<text of the file>).<method>()`, with the class the module
// holds now. The result is a dict or None: a replaced class whose method
// answers anything else gets a TypeError rather than passing it on.
inline py::object run_on_file(py::handle path, const char* class_name, PyObject* method) {
    py::object code = read_source(path);
    py::object result = vh::call_method(Module::current().attr(class_name)(code), method);
    if (!result.is_none()) vh::require_result(result, &PyDict_Type);
    return result;
}

// The command line of both tools: one file (the first argument; any further
// ones are not read). Without one, the tool prints its usage line.
inline vh::CommandLine file_command_line(const char* description) {
    return vh::CommandLine(std::string(description) + "\nWithout a file, print the usage line.")
        .file("file_path", "the Python source file (read as UTF-8)", vh::CommandLine::Count::optional)
        .ignore_rest();
}

// Without a file the tool prints `usage` and is done (true).
inline bool usage_shown(py::handle path, const char* usage) {
    if (!path.is_none()) return false;
    vh::import_attr("builtins", "print")(usage);
    return true;
}

// print(json.dumps(value, indent=4))
inline void print_json(py::handle value) {
    py::dict options;
    options["indent"] = 4;
    vh::import_attr("builtins", "print")(vh::json_dumps(value, options));
}

}  // namespace vh::code_gen
