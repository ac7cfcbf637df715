// varnholt.code_gen.sourcesift: describe Python source text (module metadata,
// imports, top-level functions, classes and their methods) from the
// runtime's own syntax tree.
//
// Parsing, literal evaluation and docstring extraction are the runtime's
// (`ast.parse`, `ast.literal_eval`, `ast.get_docstring`, called through the
// module attribute `ast`); the tree walk behind `get_imports` is ours and
// visits exactly the nodes `ast.walk` yields, in the same order.
#include "source_rules.hpp"

#include <deque>

namespace {

// The node kinds and helpers of the `ast` module the instance reads now.
struct Ast {
    py::object mod = vh::code_gen::ast_module();
    py::object operator[](PyObject* name) const { return vh::getattr(mod, name); }
};

// Reads `self.tree` fresh on every call; `__init__` sets it only after `ast.parse` succeeds, so
// every built instance has it unless it is later deleted or replaced.
py::object self_tree(py::handle self) { return vh::getattr(self, VH_NAME("tree")); }
using vh::code_gen::self_logger;

// Log an operation's info line and hand back the module body it walks.
py::object top_level(py::handle self, const char* info) {
    // The info line is logged before the body is read, so it appears even when the tree has no
    // `body`.
    vh::log(self_logger(self), vh::INFO, info);
    return vh::getattr(self_tree(self), VH_NAME("body"));
}

// Visit every node that `ast.walk(root)` yields, in the same order: breadth
// first, a node's children taken from its `_fields` (a field that is missing
// is skipped; a node, or the nodes inside a list, are children).
template <class Visit>
void walk(py::handle root, py::handle ast_base, Visit&& visit) {
    // A FIFO queue gives the breadth-first order: a node's children join the back, and the node is
    // visited only after they are queued, as `ast.walk` does.
    std::deque<py::object> todo;
    todo.push_back(py::reinterpret_borrow<py::object>(root));
    // Only list items that are AST instances are queued; other items, such as the plain name
    // strings in a `global` statement, are skipped.
    auto push_nodes_of = [&](py::handle list) {
        vh::for_each(list, [&](py::object item) {
            if (vh::isinstance(item, ast_base)) todo.push_back(std::move(item));
        });
    };
    while (!todo.empty()) {
        py::object node = std::move(todo.front());
        todo.pop_front();
        // Fields come from each node's own `_fields`, so node kinds of any grammar version are
        // walked the same way.
        vh::for_each(vh::getattr(node, VH_NAME("_fields")), [&](py::object field) {
            py::object value = vh::getattr_or_null(node, field.ptr());
            // A null value means the field is absent on this node; a present `None` falls through
            // the three tests below and is ignored.
            if (!value) return;
            // Exact lists are tested first as the common case; a list subclass counts as a list
            // only when it is not also an AST instance.
            if (PyList_CheckExact(value.ptr()))
                push_nodes_of(value);
            else if (vh::isinstance(value, ast_base))
                todo.push_back(std::move(value));
            else if (PyList_Check(value.ptr()))
                push_nodes_of(value);
        });
        visit(node);
    }
}

// {"name": ..., "docstring": ...} for a function, method or class node.
py::dict entry(py::handle node, py::handle get_docstring) {
    // Keys are inserted as name, then docstring; `get_classes` adds "methods" after them.
    py::dict e;
    vh::set_item(e, VH_NAME("name"), vh::getattr(node, VH_NAME("name")));
    // `get_docstring` yields None when the body does not start with a string literal.
    vh::set_item(e, VH_NAME("docstring"), vh::call1(get_docstring, node));
    return e;
}

py::object get_metadata(py::handle self) {
    py::object body = top_level(self, "Extracting metadata from code");
    Ast ast;
    py::object assign = ast[VH_NAME("Assign")], name_kind = ast[VH_NAME("Name")];
    py::object literal_eval = ast[VH_NAME("literal_eval")];
    py::dict metadata;
    vh::for_each(body, [&](py::object stmt) {
        // Yields the target's name, or null for a statement that does not qualify;
        // `metadata_target` decides which statements qualify.
        py::object id = vh::code_gen::metadata_target(stmt, assign, name_kind);
        if (!id) return;
        py::object value = vh::getattr(stmt, VH_NAME("value"));
        // Returns a new reference, or null with an exception set.
        PyObject* v = PyObject_CallOneArg(literal_eval.ptr(), value.ptr());
        if (!v) {
            // A value that is not a literal is recorded as None.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) vh::throw_python();
            PyErr_Clear();
            v = Py_NewRef(Py_None);
        }
        // `PyDict_SetItem` does not take ownership of `v`, so both paths drop it. A repeated name
        // keeps its first slot but gets the new value: `__version__ = "1"` then `__version__ =
        // "2"` gives one key holding "2".
        if (PyDict_SetItem(metadata.ptr(), id.ptr(), v) < 0) {
            Py_DECREF(v);
            vh::throw_python();
        }
        Py_DECREF(v);
    });
    // Moving hands the dict's reference to the result without another incref.
    return std::move(metadata);
}

py::object get_imports(py::handle self) {
    // Logged here, not through `top_level`, because the walk starts at the whole tree, not its
    // body.
    vh::log(self_logger(self), vh::INFO, "Extracting imports from code");
    py::object tree = self_tree(self);
    Ast ast;
    py::object ast_base = ast[VH_NAME("AST")];
    py::object import_kind = ast[VH_NAME("Import")], import_from = ast[VH_NAME("ImportFrom")];
    // The set removes duplicates, so the final list follows set iteration order, not source order.
    py::set names;
    walk(tree, ast_base, [&](py::handle node) {
        if (vh::isinstance(node, import_kind)) {
            vh::for_each(vh::getattr(node, VH_NAME("names")), [&](py::object alias) {
                // `alias.name` is the full dotted name. For example, `import os.path as p` adds
                // "os.path" and ignores the alias.
                if (PySet_Add(names.ptr(), vh::getattr(alias, VH_NAME("name")).ptr()) < 0) vh::throw_python();
            });
        } else if (vh::isinstance(node, import_from)) {
            py::object module = vh::getattr(node, VH_NAME("module"));
            // `module` is None for `from . import x`, and the truthiness test skips it. For `from
            // ..pkg import y`, `module` is "pkg"; the dots are held in `level`, which is not read.
            if (vh::truthy(module) && PySet_Add(names.ptr(), module.ptr()) < 0) vh::throw_python();
        }
    });
    // Returns a new list, whose reference the object below takes.
    PyObject* list = PySequence_List(names.ptr());
    if (!list) vh::throw_python();
    return py::reinterpret_steal<py::object>(list);
}

py::object get_functions(py::handle self) {
    py::object body = top_level(self, "Extracting functions from code");
    Ast ast;
    py::object function_def = ast[VH_NAME("FunctionDef")], get_docstring = ast[VH_NAME("get_docstring")];
    py::list functions;
    vh::for_each(body, [&](py::object stmt) {
        // Only direct body statements are tested, so a `def` inside an `if` or `try` at top level
        // is not listed. `AsyncFunctionDef` is a separate node kind and never matches.
        if (vh::isinstance(stmt, function_def)) functions.append(entry(stmt, get_docstring));
    });
    return std::move(functions);
}

py::object get_classes(py::handle self) {
    py::object body = top_level(self, "Extracting classes from code");
    Ast ast;
    py::object class_def = ast[VH_NAME("ClassDef")], function_def = ast[VH_NAME("FunctionDef")];
    py::object get_docstring = ast[VH_NAME("get_docstring")];
    py::list classes;
    vh::for_each(body, [&](py::object stmt) {
        if (!vh::isinstance(stmt, class_def)) return;
        py::dict cls = entry(stmt, get_docstring);
        py::list methods;
        // Only the class's direct body is scanned; nested classes and functions defined inside
        // methods are not reported.
        vh::for_each(vh::getattr(stmt, VH_NAME("body")), [&](py::object member) {
            if (vh::isinstance(member, function_def)) methods.append(entry(member, get_docstring));
        });
        vh::set_item(cls, VH_NAME("methods"), methods);
        classes.append(cls);
    });
    return std::move(classes);
}

}  // namespace

VH_MODULE(sourcesift, m) {
    m.set("__doc__", py::str("A module for parsing Python source code with the abstract syntax tree to extract "
                             "metadata, imports, functions and classes.\n\n"
                             "`Sourcesift` describes a source text held in memory; `parse_file` describes a\n"
                             "source file; `python -m varnholt sourcesift <file_path>` prints a file's\n"
                             "description as JSON."));
    vh::code_gen::import_runtime_modules(m, {"List", "Dict", "Any"});

    vh::ClassBuilder(m, "Sourcesift")
        .doc("Describes one Python source text: its metadata assignments, imports,\n"
             "top-level functions and classes with their docstrings.\n\n"
             "The text is parsed once, when the instance is made; every operation walks\n"
             "the stored tree again and returns new containers.")
        .method("def __init__(self, code: str) -> None",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    py::object logger = vh::code_gen::instance_logger();
                    // The logger and code are stored before parsing, so a failed parse is still
                    // logged through the instance's logger.
                    self.attr("logger") = logger;
                    self.attr("code") = a[1];
                    vh::log(logger, vh::INFO, "Initializing Sourcesift");
                    try {
                        // `parse` is looked up on the current `ast` module at each construction.
                        // `tree` is assigned only when parsing succeeds.
                        self.attr("tree") = vh::call1(vh::getattr(vh::code_gen::ast_module(), VH_NAME("parse")), a[1]);
                    } catch (py::error_already_set& e) {
                        // Only `Exception` subclasses are logged; `throw;` re-raises every caught
                        // error as it came.
                        if (e.matches(PyExc_Exception))
                            vh::log_exc(logger, vh::ERROR, e,
                                        "Failed to parse code: %s", py::str(e.value()));
                        throw;
                    }
                    vh::log(logger, vh::DEBUG, "Parsed AST tree successfully");
                    return py::none();
                },
                "Initialize the Sourcesift with the source code as a string.\n\n"
                "The text is parsed at once; text that does not parse raises the runtime's\n"
                "SyntaxError (after an error line in the log) and no instance results.")
        .method("def get_metadata(self) -> Dict[str, Any]",
                [](vh::Args& a) -> py::object { return get_metadata(a[0]); },
                "Extract top-level metadata variables (e.g. __author__, __version__) from the code.\n\n"
                "Only single-target assignments of a plain dunder name directly in the module\n"
                "body count. Values are literal-evaluated; a value that is not a literal gives\n"
                "None. A name assigned again keeps its first position and takes the later value.")
        .method("def get_imports(self) -> List[str]",
                [](vh::Args& a) -> py::object { return get_imports(a[0]); },
                "Retrieve all imported module names in the code.\n\n"
                "Every import anywhere in the tree counts; each module name appears once, in no\n"
                "particular order. Aliases and imported member names are not listed, and a\n"
                "relative import adds its module name without the dots (nothing when it names\n"
                "no module).")
        .method("def get_functions(self) -> List[Dict[str, Any]]",
                [](vh::Args& a) -> py::object { return get_functions(a[0]); },
                "Extract all top-level function definitions along with their docstrings.\n\n"
                "Returns one {\"name\", \"docstring\"} entry per plain `def` directly in the\n"
                "module body, in source order; async functions are not listed.")
        .method("def get_classes(self) -> List[Dict[str, Any]]",
                [](vh::Args& a) -> py::object { return get_classes(a[0]); },
                "Extract all top-level class definitions, including their docstrings and methods.\n\n"
                "Returns one {\"name\", \"docstring\", \"methods\"} entry per class directly in the\n"
                "module body, in source order; methods are the plain `def`s directly in the\n"
                "class body, special methods included.")
        .method("def parse(self) -> Dict[str, Any]",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    vh::log(self_logger(self), vh::INFO, "Running full code parse");
                    py::dict result;
                    // Each part goes through a method lookup on `self`, so a subclass or instance
                    // that replaces a get operation supplies its own result. The call order fixes
                    // both the log order and the key order.
                    vh::set_item(result, VH_NAME("metadata"), vh::call_method(self, VH_NAME("get_metadata")));
                    vh::set_item(result, VH_NAME("imports"), vh::call_method(self, VH_NAME("get_imports")));
                    vh::set_item(result, VH_NAME("functions"), vh::call_method(self, VH_NAME("get_functions")));
                    vh::set_item(result, VH_NAME("classes"), vh::call_method(self, VH_NAME("get_classes")));
                    // Logs the whole aggregated result at debug level, after all four parts are
                    // built.
                    vh::log(self_logger(self), vh::DEBUG, "Parse result: %s", result);
                    return std::move(result);
                },
                "Parse the source code and aggregate all extracted information.\n\n"
                "Returns {\"metadata\", \"imports\", \"functions\", \"classes\"}, each built by the\n"
                "instance's own get operation.")
        .build();

    m.def("def parse_file(file_path: str) -> Dict[str, Any]",
          [](vh::Args& a) -> py::object {
              return vh::code_gen::run_on_file(a[0], "Sourcesift", VH_NAME("parse"));
          },
          "Read a Python source file, parse its content, and return the structured information.\n\n"
          "The file is read as UTF-8 text; errors in opening, decoding or parsing it reach\n"
          "the caller unchanged.");

    m.main(vh::code_gen::file_command_line(
               "Describe a Python source file as JSON: its metadata assignments, imports, and\n"
               "top-level functions and classes with their docstrings."),
           [](py::object args) -> py::object {
        py::object path = args.attr("file_path");
        // When `usage_shown` reports true, the command returns without parsing anything.
        if (vh::code_gen::usage_shown(path, "Usage: python sourcesift <file_path>")) return py::none();
        try {
            // `parse_file` is read from the module at run time, so a replaced module attribute is
            // the one called.
            vh::code_gen::print_json(vh::call1(vh::Module::current().attr("parse_file"), path));
        } catch (py::error_already_set& e) {
            // Non-`Exception` errors such as `KeyboardInterrupt` propagate out of the command.
            if (!e.matches(PyExc_Exception)) throw;
            // `%S` takes `str()` of each object. A missing file gives a line like "Error parsing
            // file 'x.py': " followed by the error text, printed with `print` rather than logged.
            PyObject* line = PyUnicode_FromFormat("Error parsing file '%S': %S", path.ptr(), e.value().ptr());
            if (!line) vh::throw_python();
            vh::import_attr("builtins", "print")(py::reinterpret_steal<py::object>(line));
        }
        return py::none();
    });
}
