// Modules, classes on Python bases, logging, and command-line blocks.
#pragma once

#include "vh/async.hpp"
#include "vh/callable.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vh {

// What a module's command line takes, and what `-h`/`--help` says of it.
// `Module::main` reads the arguments with the runtime's `argparse` before the
// command runs: `-h`/`--help` prints the usage and these texts (status 0); an
// option or argument the command does not take, or a value it refuses, gets
// one line on standard error, "<prog>: error: <what> (--help shows the
// usage)", and status 2; the command itself does not run. An option is read
// only as written (no prefix of it stands for it). Options and positional
// arguments may come in any order; "--" ends the options, wherever it stands.
// A text that holds bytes that are not UTF-8 (Python's surrogate escapes of
// them) is refused, except in a file name.
class CommandLine {
public:
    // `description` follows the usage line of the help; `epilog` ends it (the
    // settings the command reads, its exit statuses), both kept as written.
    explicit CommandLine(std::string description, std::string epilog = "");

    enum class Count { one, optional, any };
    // A check of a value as given: a ValueError it raises refuses the value
    // with the usage error "argument <name>: <the error's message>".
    using Check = std::function<void(py::handle value)>;
    // `--name VALUE`; absent, `fallback` (None without one), which is checked
    // as a given value would be.
    CommandLine& option(std::string flag, std::string metavar, std::string help,
                        std::optional<std::string> fallback = std::nullopt, Check check = {});
    // `--name`: True when given, else False.
    CommandLine& flag(std::string flag, std::string help);
    // A positional argument: exactly one, at most one (None when absent), or
    // any number (a list).
    CommandLine& positional(std::string name, std::string help, Count count = Count::one);
    // A positional file name, taken as the system gave it (a name whose bytes
    // are not UTF-8 included).
    CommandLine& file(std::string name, std::string help, Count count = Count::one);
    // Positional arguments past the declared ones are taken and left unused
    // (and not shown in the help).
    CommandLine& ignore_rest();
    // Work that comes before the arguments are read, for a command that must
    // fail first of all without it (an import).
    CommandLine& first(std::function<void()> fn);

private:
    friend class Module;
    struct Arg {
        std::string name, metavar, help;
        enum Kind { option, flag, positional, rest } kind;
        Count count = Count::one;
        std::optional<std::string> fallback;
        Check check;
        bool file_name = false;
    };
    std::string description_, epilog_;
    std::vector<Arg> args_;
    std::function<void()> first_;
};

// Thrown by a command's body to refuse its arguments as the reader refuses
// what the command does not take: "<prog>: error: <message> (--help shows the
// usage)" on standard error, after argparse's usage line when `show_usage`,
// and status 2.
struct UsageError {
    std::string message;
    bool show_usage = false;
};

// The module being defined. Each extension module holds exactly one; it lives
// until the process ends (its reference is kept on purpose: no static
// py::object may outlive the interpreter).
class Module {
public:
    explicit Module(py::module_ m);

    static Module& current();
    const std::string& name() const { return name_; }
    py::module_ handle() const { return py::reinterpret_borrow<py::module_>(mod_); }

    // A module attribute read now, at call time (tests substitute fakes there).
    py::object attr(const char* name) const;
    bool has_attr(const char* name) const;
    void set(const char* name, py::handle value) const;

    // A module attribute `name` that is imported (`attr` of `module`) when it
    // is first read, through `attr` or from Python (the module's
    // `__getattr__`), not when the module loads: for what only a request
    // needs, so that a command line is read (and `--help` answered) before
    // it is imported. A failing import fails that read, and the next read
    // tries again. `guard`, when given, runs before each try and may refuse
    // it by raising (a setting the import would fail on, said in the
    // module's own words).
    void import_later(const char* name, const char* module, const char* attr,
                      std::function<void()> guard = {});
    // Every `import_later` name not read yet, imported now (where the module's
    // work begins: an object that will need them is made).
    void import_later_now() const;

    // Module-level function from a `def` line.
    py::object def(const std::string& def_line, Body body, const std::string& doc = "", py::dict globals = {});

    // `_main(argv=None)`: the command-line block. `argv` is the argument list
    // after the program name (sys.argv[1:] when None), read as `line` says;
    // `body` gets the parsed arguments (an argparse Namespace) and may refuse
    // them by throwing `UsageError`. Returns the
    // exit status (None means 0), exactly what a console script hands to
    // sys.exit: 0 after `--help`, 2 for arguments the command does not take.
    // The program is named as it was started: `varnholt-<leaf>` (the console
    // script), else `python -m varnholt <leaf>`.
    void main(CommandLine line, std::function<py::object(py::object args)> body);

    // Logger named after the module ("varnholt.utils.linkyard"), kept as the
    // module attribute `logger`.
    py::object make_logger();

private:
    struct Later {
        std::string name, module, attr;
        std::function<void()> guard;
    };
    py::object import_now(const Later& later) const;
    const Later* later(const char* name) const;

    PyObject* mod_;
    std::string name_;
    std::vector<Later> later_;
};

// The definition of this extension's one module (multi-phase: `exec` runs
// the body once the import has made the module object), declared as not
// supporting sub-interpreters. Nothing here takes the GIL or touches
// pybind11's state, so that an import in a sub-interpreter gets to `exec`,
// which refuses it.
PyObject* module_definition(const char* leaf, int (*exec)(PyObject*));

// Run a module body at import (the module's exec slot); 0, or -1 with the
// body's own exception set. In a sub-interpreter the body does not run: -1
// with ImportError "<name> needs the main interpreter and cannot be imported
// in a sub-interpreter". The kit's state (the module's holder, interned names,
// the tables of locks and clients) belongs to the process, and pybind11's
// set-up, asked for the GIL through the main interpreter's thread state, would
// wait for good for the GIL its own thread holds.
int run_module_body(PyObject* module, void (*body)(Module&));

// A class built by calling its base's metaclass, as a `class` statement would.
class ClassBuilder {
public:
    ClassBuilder(Module& m, std::string name);

    ClassBuilder& base(py::handle b);
    ClassBuilder& doc(const std::string& d);
    // Extra names for annotation and default expressions.
    ClassBuilder& globals(const char* name, py::handle value);
    // An annotated attribute; `annotation` is a Python expression.
    ClassBuilder& annotate(const std::string& name, const std::string& annotation);
    ClassBuilder& field(const std::string& name, const std::string& annotation, py::handle default_value);
    // A raw namespace entry (a constant, a classmethod object, ...).
    ClassBuilder& attr(const std::string& name, py::handle value);

    ClassBuilder& method(const std::string& def_line, Body body, const std::string& doc = "");
    ClassBuilder& classmethod(const std::string& def_line, Body body, const std::string& doc = "");
    ClassBuilder& staticmethod(const std::string& def_line, Body body, const std::string& doc = "");
    ClassBuilder& property(const std::string& def_line, Body getter, const std::string& doc = "");
    // A method whose call returns a C++ coroutine's Python face (counts as an
    // `async def` for inspect and asyncio), or a C++ generator's.
    ClassBuilder& coroutine(const std::string& def_line, AsyncBody body, const std::string& doc = "");
    ClassBuilder& generator(const std::string& def_line, GenBody body, const std::string& doc = "");
    // One instance per process: `_instance` and a `__new__` that makes the
    // instance once, through the next base's `__new__`, and returns that
    // same object on every later construction (arguments are ignored here;
    // `__init__` decides what a repeated construction does).
    ClassBuilder& singleton();
    // Evaluate a Python expression (with the builder's globals) for a value.
    py::object eval(const std::string& expr) const;

    // Create the class, attach methods, refresh abstract methods, and bind it
    // as a module attribute.
    py::object build();

private:
    struct Member {
        std::string name;
        py::object value;
    };
    CallableSpec spec_for(const std::string& def_line, Body body, const std::string& doc, Binding b) const;
    static std::string def_name(const std::string& def_line);

    Module& mod_;
    std::string name_;
    std::string doc_;
    std::vector<py::object> bases_;
    py::dict globals_;
    py::dict annotations_;
    std::vector<Member> ns_;       // placed in the class namespace
    std::vector<Member> later_;    // attached after the class exists
    std::shared_ptr<PyObject*> built_;  // the class, for a singleton's __new__
};

// ---------------------------------------------------------------------------
// Logging through the runtime's `logging`, arguments handed over lazily.
// ---------------------------------------------------------------------------
enum Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

bool log_enabled(py::handle logger, int level);

template <class... A>
void log(py::handle logger, int level, const char* fmt, A&&... args) {
    if (!log_enabled(logger, level)) return;
    logger.attr("log")(level, fmt, std::forward<A>(args)...);
}

// The same, with a traceback attached (`exc_info`: an exception instance).
template <class... A>
void log_exc(py::handle logger, int level, py::handle exc, const char* fmt, A&&... args) {
    if (!log_enabled(logger, level)) return;
    logger.attr("log")(level, fmt, std::forward<A>(args)..., py::arg("exc_info") = exc);
}

// The same for a caught error, with its traceback.
template <class... A>
void log_exc(py::handle logger, int level, py::error_already_set& e, const char* fmt, A&&... args) {
    if (!log_enabled(logger, level)) return;
    logger.attr("log")(level, fmt, std::forward<A>(args)..., py::arg("exc_info") = exception_of(e));
}

}  // namespace vh
