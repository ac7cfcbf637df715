// varnholt.code_gen.sourcejudge: check Python source text for valid syntax,
// required module metadata and docstrings on top-level definitions.
//
// The text is parsed by the runtime's own `ast.parse` and docstrings follow
// the runtime's `ast.get_docstring` (both reached through the module
// attribute `ast`), so syntax-error texts and docstring rules are those of
// the interpreter the module runs in.
#include "source_rules.hpp"

namespace {

// Looks up `ast` on the module at each call, so a test that replaces it there takes effect.
py::object ast_attr(PyObject* name) { return vh::getattr(vh::code_gen::ast_module(), name); }
using vh::code_gen::self_logger;

// True when the definition has a docstring that is not empty after the
// runtime's clean-up (so white space alone counts as missing).
bool has_docstring(py::handle node, py::handle get_docstring) {
    // get_docstring returns None when there is none and "" when it is blank after clean-up, and
    // both are false.
    return vh::truthy(vh::call1(get_docstring, node));
}

py::object missing(const char* kind, py::handle name) {
    // %S formats the name with str(): kind "Class" and name Foo give "Class 'Foo' is missing a
    // docstring."
    PyObject* s = PyUnicode_FromFormat("%s '%S' is missing a docstring.", kind, name.ptr());
    if (!s) vh::throw_python();
    return py::reinterpret_steal<py::object>(s);
}

py::object validate_metadata(py::handle self, py::handle required_keys) {
    vh::log(self_logger(self), vh::INFO, "Validating metadata fields in code");
    py::list required;
    // None stands for the default pair; any other value is iterated as given.
    if (required_keys.is_none()) {
        required.append(VH_NAME("__author__"));
        required.append(VH_NAME("__version__"));
    } else {
        required = py::reinterpret_borrow<py::list>(required_keys);
    }
    py::list present;
    py::object tree = vh::getattr(self, VH_NAME("tree"));
    // Without a tree, for example after a syntax error, nothing counts as present, so a direct
    // call reports every required name as absent.
    if (!tree.is_none()) {
        py::object assign = ast_attr(VH_NAME("Assign")), name_kind = ast_attr(VH_NAME("Name"));
        vh::for_each(vh::getattr(tree, VH_NAME("body")), [&](py::object stmt) {
            // Only one-target dunder assignments count: `__author__ = "x"` does, while
            // `__version__: str = "1"` (an annotated assignment) and `__a__ = __b__ = 1` (two
            // targets) do not.
            if (py::object name = vh::code_gen::metadata_target(stmt, assign, name_kind)) present.append(name);
        });
    }
    py::list absent;
    vh::for_each(required, [&](py::object key) {
        // Membership uses ==, and the result follows the order of `required`, so a missing name
        // listed twice is reported twice.
        int found = PySequence_Contains(present.ptr(), key.ptr());
        if (found < 0) vh::throw_python();
        if (!found) absent.append(key);
    });
    return std::move(absent);
}

py::object validate_docstrings(py::handle self) {
    py::object logger = self_logger(self);
    vh::log(logger, vh::INFO, "Validating docstrings in functions and classes");
    py::list warnings;
    py::object tree = vh::getattr(self, VH_NAME("tree"));
    // Without a tree, the check logs and returns an empty list rather than raising.
    if (tree.is_none()) {
        vh::log(logger, vh::WARNING, "Skipping docstring validation due to parse errors");
        return std::move(warnings);
    }
    // Only FunctionDef and ClassDef are matched, so async definitions, and definitions nested
    // inside functions, are never checked.
    py::object function_def = ast_attr(VH_NAME("FunctionDef")), class_def = ast_attr(VH_NAME("ClassDef"));
    py::object get_docstring = ast_attr(VH_NAME("get_docstring"));
    vh::for_each(vh::getattr(tree, VH_NAME("body")), [&](py::object stmt) {
        if (vh::isinstance(stmt, function_def)) {
            if (!has_docstring(stmt, get_docstring))
                warnings.append(missing("Function", vh::getattr(stmt, VH_NAME("name"))));
        } else if (vh::isinstance(stmt, class_def)) {
            py::object class_name = vh::getattr(stmt, VH_NAME("name"));
            if (!has_docstring(stmt, get_docstring)) warnings.append(missing("Class", class_name));
            // Only methods written directly in a top-level class body are checked; nested classes
            // are not visited.
            vh::for_each(vh::getattr(stmt, VH_NAME("body")), [&](py::object member) {
                if (!vh::isinstance(member, function_def)) return;
                py::object name = vh::getattr(member, VH_NAME("name"));
                // `__init__` is exempt even when it has no docstring.
                int is_init = PyObject_RichCompareBool(name.ptr(), VH_NAME("__init__"), Py_EQ);
                if (is_init < 0) vh::throw_python();
                if (is_init || has_docstring(member, get_docstring)) return;
                // For class Parser and method run this gives "Method 'Parser.run' is missing a
                // docstring."
                PyObject* s = PyUnicode_FromFormat("Method '%S.%S' is missing a docstring.", class_name.ptr(),
                                                   name.ptr());
                if (!s) vh::throw_python();
                warnings.append(py::reinterpret_steal<py::object>(s));
            });
        }
    });
    return std::move(warnings);
}

}  // namespace

VH_MODULE(sourcejudge, m) {
    m.set("__doc__", py::str("A module for validating Python source code: its syntax, its required module "
                             "metadata and the docstrings of its top-level definitions.\n\n"
                             "`Sourcejudge` checks a source text held in memory; `validate_file` checks a\n"
                             "source file; `python -m varnholt sourcejudge <file_path>` prints a file's\n"
                             "validation report as JSON."));
    // Sets `ast`, `logging` and the typing names as module attributes, which ast_module and
    // instance_logger later read back from the module.
    vh::code_gen::import_runtime_modules(m, {"List", "Dict", "Any", "Optional", "Tuple"});

    vh::ClassBuilder(m, "Sourcejudge")
        .doc("Validates one Python source text: syntax, required metadata names and\n"
             "docstrings of top-level functions, classes and methods.\n\n"
             "The text is parsed once, when the instance is made; a syntax error is kept\n"
             "in `syntax_error` (with `tree` None) and reported by the checks, never raised.")
        .method("def __init__(self, code: str) -> None",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    py::object logger = vh::code_gen::instance_logger();
                    // All four attributes are set before _parse_code runs, since it reads `code`
                    // and writes `tree` and `syntax_error`.
                    self.attr("logger") = logger;
                    self.attr("code") = a[1];
                    self.attr("tree") = py::none();
                    self.attr("syntax_error") = py::none();
                    vh::log(logger, vh::INFO, "Initializing Sourcejudge");
                    // _parse_code is looked up on the instance, so a subclass can replace the
                    // parsing step.
                    vh::call_method(self, VH_NAME("_parse_code"));
                    return py::none();
                },
                "Initialize the Sourcejudge with the source code as a string and parse it.\n\n"
                "A syntax error in the text does not fail construction: it is stored in\n"
                "`syntax_error` and reported by the checks.")
        .method("def _parse_code(self) -> None",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    py::object logger = self_logger(self);
                    vh::log(logger, vh::INFO, "Parsing code to AST for syntax validation");
                    try {
                        self.attr("tree") = vh::call1(ast_attr(VH_NAME("parse")), vh::getattr(self, VH_NAME("code")));
                    } catch (py::error_already_set& e) {
                        // Only SyntaxError and its subclasses, such as IndentationError, are
                        // stored; any other error propagates out of construction.
                        if (!e.matches(PyExc_SyntaxError)) throw;
                        py::str text(e.value());
                        self.attr("syntax_error") = text;
                        self.attr("tree") = py::none();
                        vh::log(logger, vh::WARNING, "Syntax error during parsing: %s", text);
                        return py::none();
                    }
                    vh::log(logger, vh::DEBUG, "AST parsing successful");
                    return py::none();
                },
                "Parse `code` into `tree`; on a syntax error store its text in `syntax_error`\n"
                "and set `tree` to None.")
        .method("def validate_syntax(self) -> Tuple[bool, str]",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    py::object logger = self_logger(self);
                    vh::log(logger, vh::INFO, "Validating syntax");
                    // A tree that is not None means the parse succeeded, so the message is empty.
                    if (!vh::getattr(self, VH_NAME("tree")).is_none()) {
                        vh::log(logger, vh::DEBUG, "Syntax is valid");
                        return py::make_tuple(true, vh::text(VH_NAME("")));
                    }
                    py::object message = vh::getattr(self, VH_NAME("syntax_error"));
                    // A syntax_error that is not a str, or is empty, is replaced by a generic
                    // message so that a failed result always carries some text.
                    if (!PyUnicode_Check(message.ptr()) || PyUnicode_GET_LENGTH(message.ptr()) == 0)
                        message = vh::text(VH_NAME("Unknown syntax error."));
                    vh::log(logger, vh::ERROR, "Syntax validation failed: %s", message);
                    return py::make_tuple(false, message);
                },
                "Check that the code parsed.\n\n"
                "Returns (True, \"\") when it did, else (False, the syntax error's text).")
        .method("def validate_metadata(self, required_keys: Optional[list] = None) -> List[str]",
                [](vh::Args& a) -> py::object { return validate_metadata(a[0], a[1]); },
                "Check that the code assigns the required metadata names at top level.\n\n"
                "`required_keys` defaults to [\"__author__\", \"__version__\"]. Returns the\n"
                "required names the code lacks, in their order; only single-target\n"
                "assignments of a plain dunder name directly in the module body count.")
        .method("def validate_docstrings(self) -> List[str]",
                [](vh::Args& a) -> py::object { return validate_docstrings(a[0]); },
                "Check that top-level functions, classes and their methods have docstrings.\n\n"
                "Returns one warning per definition whose docstring is missing or blank, in\n"
                "source order; `__init__` and async definitions are not checked.")
        .method("def validate(self) -> Dict[str, Any]",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    vh::log(self_logger(self), vh::INFO, "Starting full code validation");
                    py::object syntax = vh::call_method(self, VH_NAME("validate_syntax"));
                    // validate_syntax is called through the instance, so an override's tuple
                    // decides the rest of the report.
                    py::object valid = syntax[py::int_(0)];
                    py::object metadata = py::list(), docstrings = py::list();
                    // When the syntax is invalid, both lists stay empty instead of reporting every
                    // name as missing.
                    if (vh::truthy(valid)) {
                        metadata = vh::call_method(self, VH_NAME("validate_metadata"));
                        docstrings = vh::call_method(self, VH_NAME("validate_docstrings"));
                    }
                    py::dict report;
                    // The report keeps the syntax tuple's two items under their own keys, in the
                    // order the docstring lists them.
                    vh::set_item(report, VH_NAME("syntax_valid"), valid);
                    vh::set_item(report, VH_NAME("syntax_error"), syntax[py::int_(1)]);
                    vh::set_item(report, VH_NAME("missing_metadata"), metadata);
                    vh::set_item(report, VH_NAME("docstring_warnings"), docstrings);
                    vh::log(self_logger(self), vh::DEBUG, "Validation result: %s", report);
                    return std::move(report);
                },
                "Run every check and return the report {\"syntax_valid\", \"syntax_error\",\n"
                "\"missing_metadata\", \"docstring_warnings\"}; the metadata and docstring checks\n"
                "run only when the syntax is valid.")
        .build();

    m.def("def validate_file(file_path: str) -> Dict[str, Any]",
          [](vh::Args& a) -> py::object {
              // Uses the class the module holds at call time; the report must be a dict or None,
              // or a TypeError is raised.
              return vh::code_gen::run_on_file(a[0], "Sourcejudge", VH_NAME("validate"));
          },
          "Read a Python source file as UTF-8 text and return its validation report.\n\n"
          "Errors in opening or decoding the file reach the caller unchanged.");

    m.main(vh::code_gen::file_command_line(
               "Check a Python source file (syntax, __author__ and __version__, docstrings) and\n"
               "print the validation report as JSON."),
           [](py::object args) -> py::object {
        // The path is None when no file was given, and usage_shown then prints the usage line and
        // ends the run.
        py::object path = args.attr("file_path");
        if (vh::code_gen::usage_shown(path, "Usage: python sourcejudge <file_path>")) return py::none();
        // validate_file is looked up on the module at run time, so a replacement applies; the
        // report is printed as JSON indented by 4.
        vh::code_gen::print_json(vh::call1(vh::Module::current().attr("validate_file"), path));
        return py::none();
    });
}
