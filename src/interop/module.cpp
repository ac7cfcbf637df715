#include "vh/module.hpp"

#include "vh/once.hpp"

namespace vh {
namespace {
Module* g_current = nullptr;  // one module per extension, alive for the process
}

Module::Module(py::module_ m) : mod_(m.inc_ref().ptr()), name_(py::cast<std::string>(m.attr("__name__"))) {
    g_current = this;
}

Module& Module::current() { return *g_current; }

py::object Module::attr(const char* name) const {
    PyObject* d = PyModule_GetDict(mod_);
    PyObject* v = PyDict_GetItemString(d, name);  // borrowed
    if (!v) {
        if (const Later* l = later(name)) return import_now(*l);
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", name_.c_str(), name);
        throw_python();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool Module::has_attr(const char* name) const {
    return PyDict_GetItemString(PyModule_GetDict(mod_), name) != nullptr || later(name);
}

const Module::Later* Module::later(const char* name) const {
    for (const auto& l : later_)
        if (l.name == name) return &l;
    return nullptr;
}

py::object Module::import_now(const Later& l) const {
    if (l.guard) l.guard();
    py::object value = import_attr(l.module.c_str(), l.attr.c_str());
    set(l.name.c_str(), value);  // read from the module's namespace from now on
    return value;
}

void Module::import_later_now() const {
    PyObject* d = PyModule_GetDict(mod_);
    for (const auto& l : later_)
        if (!PyDict_GetItemString(d, l.name.c_str())) import_now(l);
}

void Module::import_later(const char* name, const char* module, const char* attr, std::function<void()> guard) {
    if (later_.empty()) {
        const Module* self = this;  // lives for the process
        def("def __getattr__(name: str)",
            [self](Args& a) -> py::object {
                const char* n = PyUnicode_AsUTF8(a[0].ptr());
                if (!n) PyErr_Clear();
                if (const Later* l = n ? self->later(n) : nullptr) return self->import_now(*l);
                PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute %R", self->name_.c_str(), a[0].ptr());
                throw_python();
            },
            "A name this module imports when it is first read.");
    }
    later_.push_back({name, module, attr, std::move(guard)});
}

void Module::set(const char* name, py::handle value) const {
    if (PyObject_SetAttrString(mod_, name, value.ptr()) < 0) throw_python();
}

py::object Module::def(const std::string& def_line, Body body, const std::string& doc, py::dict globals) {
    CallableSpec s;
    s.def = def_line;
    s.body = std::move(body);
    s.binding = Binding::Function;
    s.module = name_;
    s.doc = doc;
    s.globals = globals;
    py::object f = make_callable(std::move(s));
    set(py::cast<std::string>(f.attr("__name__")).c_str(), f);
    return f;
}

CommandLine::CommandLine(std::string description, std::string epilog)
    : description_(std::move(description)), epilog_(std::move(epilog)) {}

CommandLine& CommandLine::option(std::string flag, std::string metavar, std::string help,
                                 std::optional<std::string> fallback, Check check) {
    args_.push_back({std::move(flag), std::move(metavar), std::move(help), Arg::option, Count::one, std::move(fallback),
                     std::move(check)});
    return *this;
}

CommandLine& CommandLine::flag(std::string flag, std::string help) {
    args_.push_back({std::move(flag), "", std::move(help), Arg::flag});
    return *this;
}

CommandLine& CommandLine::positional(std::string name, std::string help, Count count) {
    args_.push_back({std::move(name), "", std::move(help), Arg::positional, count});
    return *this;
}

CommandLine& CommandLine::file(std::string name, std::string help, Count count) {
    positional(std::move(name), std::move(help), count);
    args_.back().file_name = true;
    return *this;
}

CommandLine& CommandLine::ignore_rest() {
    args_.push_back({"_rest", "", "", Arg::rest, Count::any});
    return *this;
}

CommandLine& CommandLine::first(std::function<void()> fn) {
    first_ = std::move(fn);
    return *this;
}

namespace {

// The name the program was started under, as the usage shows it.
std::string program_name(const std::string& module) {
    std::string leaf = module.substr(module.rfind('.') + 1);
    py::object argv = import_attr("sys", "argv");
    if (PyList_Check(argv.ptr()) && PyList_GET_SIZE(argv.ptr()) > 0) {
        py::object first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(argv.ptr(), 0));
        if (PyUnicode_Check(first.ptr())) {
            py::object base = import_attr("os.path", "basename")(first);
            if (PyUnicode_Check(base.ptr()) && PyUnicode_CompareWithASCIIString(base.ptr(), ("varnholt-" + leaf).c_str()) == 0)
                return "varnholt-" + leaf;
        }
    }
    return "python -m varnholt " + leaf;
}

py::object make_parser(const std::string& module, const std::string& prog, const std::string& description,
                       const std::string& epilog) {
    py::object argparse = py::module_::import("argparse");
    // No prefix of an option stands for it: `--model` is not `--model-service`.
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("prog") = prog, py::arg("description") = description.empty() ? py::object(py::none()) : py::str(description),
        py::arg("epilog") = epilog.empty() ? py::object(py::none()) : py::str(epilog),
        py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"), py::arg("allow_abbrev") = false);
    // One line for arguments the command does not take, in place of
    // argparse's usage block.
    CallableSpec spec;
    spec.def = "def error(message)";
    spec.module = module;
    spec.body = [prog](Args& a) -> py::object {
        py::object sys = py::module_::import("sys");
        py::object text = py::str(prog + ": error: ") + py::str(a[0]) + py::str(" (--help shows the usage)");
        import_attr("builtins", "print")(text, py::arg("file") = sys.attr("stderr"));
        PyErr_SetObject(PyExc_SystemExit, py::int_(2).ptr());
        throw_python();
    };
    parser.attr("error") = make_callable(std::move(spec));
    return parser;
}

// What argparse calls on each value of an option or positional argument: a
// text with bytes that are not UTF-8 (the surrogate escapes Python reads
// them as) is refused unless it names a file, then the argument's own check
// runs; a refusal is argparse's "argument <name>: <message>".
py::object value_reader(const std::string& module, const CommandLine::Check& check, bool file_name) {
    CallableSpec spec;
    spec.def = "def value(text)";
    spec.module = module;
    spec.body = [check, file_name](Args& a) -> py::object {
        py::object text = py::reinterpret_borrow<py::object>(a[0]);
        auto refuse = [](const py::object& message) -> py::object {
            PyErr_SetObject(import_attr("argparse", "ArgumentTypeError").ptr(), message.ptr());
            throw_python();
        };
        if (!file_name && PyUnicode_Check(text.ptr())) {
            PyObject* utf8 = PyUnicode_AsUTF8String(text.ptr());
            if (!utf8) {
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_python();
                PyErr_Clear();
                return refuse(py::str(repr_of(text) + " holds bytes that are not UTF-8"));
            }
            Py_DECREF(utf8);
        }
        if (check) {
            try {
                check(text);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                return refuse(py::str(e.value()));
            }
        }
        return text;
    };
    return make_callable(std::move(spec));
}

bool is_text(py::handle s, const char* text) { return PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0; }

// Whether argparse reads `item` as an option (or an attempt at one), asked of
// the parser itself so that the answer is argparse's on every runtime: an item
// that starts with "-" is a word when it is "-" alone, a negative number (the
// parser has no option that looks like one) or holds a space, unless it names
// an option (`--name=value`, `-hvalue`).
bool reads_as_option(const py::object& parser, const py::object& item) {
    PyObject* method = PyObject_GetAttrString(parser.ptr(), "_parse_optional");
    if (!method) {
        // A runtime without it: its documented rule.
        PyErr_Clear();
        Py_ssize_t len = PyUnicode_GET_LENGTH(item.ptr());
        if (len < 2 || PyUnicode_READ_CHAR(item.ptr(), 0) != '-') return false;
        if (PyUnicode_FindChar(item.ptr(), ' ', 0, len, 1) >= 0) return false;
        py::object number = getattr_or(parser, "_negative_number_matcher", py::none());
        return number.is_none() || !truthy(number.attr("match")(item));
    }
    PyObject* r = PyObject_CallOneArg(method, item.ptr());
    Py_DECREF(method);
    if (!r) {
        // An ambiguous option: argparse refuses it when it reads the arguments.
        if (!PyErr_ExceptionMatches(import_attr("argparse", "ArgumentError").ptr())) throw_python();
        PyErr_Clear();
        return true;
    }
    bool option = r != Py_None;
    Py_DECREF(r);
    return option;
}

// The arguments as argparse reads them best: every option (with its value)
// first, then "--" and the words in the order typed, so that options may
// stand between words and "--" ends the options wherever it stands (argparse
// alone takes no words after an option once it has read some, and its
// intermixed reading takes options after "--"). A word is what argparse reads
// as one (see `reads_as_option`); only what the command declares is paired
// with a value; anything else read as an option is left to argparse to
// refuse. A command that takes no words reads the arguments as typed (there
// is nothing to move), so that what it refuses is shown as it was typed; a
// "--" that ends them ends the options before nothing, and is read as such.
py::list options_first(const py::list& argv, const py::object& parser, const py::set& takes_value, bool takes_words) {
    if (!takes_words) {
        size_t n = argv.size(), i = 0;
        while (i < n && !is_text(argv[i], "--")) ++i;
        if (i + 1 != n) return argv;
        py::list options;
        for (size_t j = 0; j < i; ++j) options.append(argv[j]);
        return options;
    }
    py::list options, words;
    size_t n = argv.size(), i = 0;
    for (; i < n; ++i) {
        py::object item = argv[i];
        if (is_text(item, "--")) break;
        if (!reads_as_option(parser, item)) {
            words.append(item);
            continue;
        }
        options.append(item);
        int has_value = PySet_Contains(takes_value.ptr(), item.ptr());  // `--name=value` carries its own
        if (has_value < 0) throw_python();
        if (has_value && i + 1 < n && !is_text(argv[i + 1], "--")) options.append(argv[++i]);
    }
    if (words.empty() && i + 1 >= n) return options;
    options.append(py::str("--"));
    for (py::handle w : words) options.append(w);
    for (++i; i < n; ++i) options.append(argv[i]);
    return options;
}

}  // namespace

void Module::main(CommandLine line, std::function<py::object(py::object args)> body) {
    std::string module = name_;
    def("def _main(argv=None)",
        [line = std::move(line), body = std::move(body), module](Args& a) -> py::object {
            py::list argv;
            if (a.is_none(0)) {
                py::list full = import_attr("sys", "argv");
                for (size_t i = 1; i < full.size(); ++i) argv.append(full[i]);
            } else {
                for (auto item : a[0]) argv.append(item);
            }
            for (auto item : argv)
                if (!PyUnicode_Check(item.ptr()))
                    type_error("_main() arguments must be str, not " + type_name(item));
            if (line.first_) line.first_();
            std::string prog = program_name(module);
            py::object parser = make_parser(module, prog, line.description_, line.epilog_);
            py::object suppress = import_attr("argparse", "SUPPRESS");
            py::set takes_value;  // the options read with the word after them
            py::list valued;      // their argparse actions
            bool takes_words = false;
            for (const auto& arg : line.args_) {
                if (arg.kind == CommandLine::Arg::option) takes_value.add(py::str(arg.name));
                if (arg.kind == CommandLine::Arg::positional || arg.kind == CommandLine::Arg::rest) takes_words = true;
                py::dict kw;
                switch (arg.kind) {
                    case CommandLine::Arg::option:
                        kw["metavar"] = arg.metavar;
                        kw["help"] = arg.help;
                        kw["default"] = arg.fallback ? py::object(py::str(*arg.fallback)) : py::object(py::none());
                        kw["type"] = value_reader(module, arg.check, false);
                        break;
                    case CommandLine::Arg::flag:
                        kw["action"] = "store_true";
                        kw["help"] = arg.help;
                        break;
                    case CommandLine::Arg::positional:
                        kw["help"] = arg.help;
                        if (arg.count == CommandLine::Count::optional) kw["nargs"] = "?";
                        if (arg.count == CommandLine::Count::any) kw["nargs"] = "*";
                        kw["type"] = value_reader(module, arg.check, arg.file_name);
                        break;
                    case CommandLine::Arg::rest:
                        kw["nargs"] = "*";
                        kw["help"] = suppress;
                        break;
                }
                py::object action = parser.attr("add_argument")(arg.name, **kw);
                if (arg.kind == CommandLine::Arg::option) valued.append(action);
            }
            py::object args;
            // `--help` (0) and arguments the command does not take or its body
            // refuses (2) end the command with their status, which _main returns.
            auto status_of = [](py::error_already_set& e) -> py::object {
                if (!e.matches(PyExc_SystemExit)) throw;
                return e.value().attr("code");
            };
            try {
                args = parser.attr("parse_args")(options_first(argv, parser, takes_value, takes_words));
                // `--name=--`: the argparse of some runtimes (3.11) drops the
                // value "--" and gives an empty list, never read by the
                // option's reader; it is the text "--", as others read it.
                for (py::handle action : valued) {
                    py::object dest = action.attr("dest");
                    if (!PyList_Check(py::getattr(args, dest).ptr())) continue;
                    try {
                        py::setattr(args, dest, action.attr("type")(py::str("--")));
                    } catch (py::error_already_set& e) {
                        if (!e.matches(import_attr("argparse", "ArgumentTypeError"))) throw;
                        py::object name = action.attr("option_strings")[py::int_(0)];
                        parser.attr("error")(py::str("argument ") + py::str(name) + py::str(": ") + py::str(e.value()));
                    }
                }
            } catch (py::error_already_set& e) {
                return status_of(e);
            }
            try {
                return body(args);
            } catch (const UsageError& refused) {
                try {
                    if (refused.show_usage) parser.attr("print_usage")(import_attr("sys", "stderr"));
                    parser.attr("error")(refused.message);
                } catch (py::error_already_set& e) {
                    return status_of(e);
                }
                return py::int_(2);
            }
        },
        "Run this module's command-line block with `argv` (default: sys.argv[1:]).\n"
        "Returns the exit status for sys.exit; `--help` shows what the command takes.");
}

py::object Module::make_logger() {
    py::object logger = import_attr("logging", "getLogger")(name_);
    set("logger", logger);
    return logger;
}

PyObject* module_definition(const char* leaf, int (*exec)(PyObject*)) {
    // The kit is linked into each extension, which holds one module: one
    // definition, alive for the process.
    static PyModuleDef_Slot slots[] = {
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
#ifdef Py_mod_multiple_interpreters
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
        {0, nullptr}};
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, leaf, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};
    return PyModuleDef_Init(&def);
}

namespace {
// True, with ImportError set, when `module` is being imported in an
// interpreter other than the main one.
bool refused_outside_main_interpreter(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return true;
    PyObject* message =
        PyUnicode_FromFormat("%U needs the main interpreter and cannot be imported in a sub-interpreter", name);
    if (message) {
        PyObject* file = PyModule_GetFilenameObject(module);
        if (!file) PyErr_Clear();
        PyErr_SetImportError(message, name, file);
        Py_XDECREF(file);
        Py_DECREF(message);
    }
    Py_DECREF(name);
    return true;
}
}  // namespace

int run_module_body(PyObject* module, void (*body)(Module&)) {
    if (refused_outside_main_interpreter(module)) return -1;
    PyObject* ok = guarded([&]() -> PyObject* {
        py::detail::ensure_internals();
        // Functions made by pybind11 itself (callbacks handed to Python)
        // translate C++ errors by the kit's rule too.
        py::register_local_exception_translator([](std::exception_ptr p) {
            if (p) set_python_error(p);
        });
        // The holder lives for the process: modules are never unloaded.
        auto* holder = new Module(py::reinterpret_borrow<py::module_>(module));
        body(*holder);
        return Py_None;  // borrowed: only tested for success
    });
    return ok ? 0 : -1;
}

bool log_enabled(py::handle logger, int level) {
    // On every log call, so straight through the C API: no name or number
    // conversions beyond the level itself.
    static PyObject* const method = PyUnicode_InternFromString("isEnabledFor");
    PyObject* lv = PyLong_FromLong(level);
    if (!lv) throw_python();
    PyObject* r = PyObject_CallMethodOneArg(logger.ptr(), method, lv);
    Py_DECREF(lv);
    if (!r) throw_python();
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) throw_python();
    return t != 0;
}

// ---------------------------------------------------------------------------

ClassBuilder::ClassBuilder(Module& m, std::string name) : mod_(m), name_(std::move(name)) {
    globals_ = annotation_namespace();
}

ClassBuilder& ClassBuilder::base(py::handle b) {
    bases_.push_back(py::reinterpret_borrow<py::object>(b));
    return *this;
}

ClassBuilder& ClassBuilder::doc(const std::string& d) {
    doc_ = d;
    return *this;
}

ClassBuilder& ClassBuilder::globals(const char* name, py::handle value) {
    globals_[name] = value;
    return *this;
}

py::object ClassBuilder::eval(const std::string& expr) const {
    py::object r = py::reinterpret_steal<py::object>(
        PyRun_String(expr.c_str(), Py_eval_input, globals_.ptr(), globals_.ptr()));
    if (!r) throw_python();
    return r;
}

ClassBuilder& ClassBuilder::annotate(const std::string& name, const std::string& annotation) {
    annotations_[py::str(name)] = eval(annotation);
    return *this;
}

ClassBuilder& ClassBuilder::field(const std::string& name, const std::string& annotation, py::handle default_value) {
    annotate(name, annotation);
    ns_.push_back({name, py::reinterpret_borrow<py::object>(default_value)});
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::handle value) {
    ns_.push_back({name, py::reinterpret_borrow<py::object>(value)});
    return *this;
}

std::string ClassBuilder::def_name(const std::string& def_line) {
    auto start = def_line.find("def ");
    if (start == std::string::npos) value_error("not a def line: " + def_line);
    start += 4;
    while (start < def_line.size() && def_line[start] == ' ') ++start;
    auto end = def_line.find('(', start);
    return def_line.substr(start, end - start);
}

CallableSpec ClassBuilder::spec_for(const std::string& def_line, Body body, const std::string& doc, Binding b) const {
    CallableSpec s;
    s.def = def_line;
    s.body = std::move(body);
    s.binding = b;
    s.module = mod_.name();
    s.qualname = name_ + "." + def_name(def_line);
    s.doc = doc;
    s.globals = globals_;
    return s;
}

namespace {
// Names the metaclass must see while it creates the class: dunders, and the
// hooks pydantic reads at class creation.
bool belongs_in_namespace(const std::string& n) {
    return (n.size() > 4 && n.rfind("__", 0) == 0 && n.compare(n.size() - 2, 2, "__") == 0) ||
           n == "model_post_init";
}
}  // namespace

ClassBuilder& ClassBuilder::method(const std::string& def_line, Body body, const std::string& doc) {
    std::string n = def_name(def_line);
    if (n == "__init__" && built_) {
        // A singleton's initialiser runs under the class's OnceHold, as its __new__ does.
        body = [once = mod_.name() + "." + name_, inner = std::move(body)](Args& a) -> py::object {
            OnceHold making(once);
            return inner(a);
        };
    }
    Binding b = n == "__new__" ? Binding::Function : Binding::Method;
    py::object f = make_callable(spec_for(def_line, std::move(body), doc, b));
    if (n == "__new__") f = py::reinterpret_steal<py::object>(PyStaticMethod_New(f.ptr()));
    (belongs_in_namespace(n) ? ns_ : later_).push_back({n, f});
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const std::string& def_line, Body body, const std::string& doc) {
    std::string n = def_name(def_line);
    py::object f = make_callable(spec_for(def_line, std::move(body), doc, Binding::ClassMethod));
    (belongs_in_namespace(n) ? ns_ : later_).push_back({n, f});
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const std::string& def_line, Body body, const std::string& doc) {
    std::string n = def_name(def_line);
    py::object f = make_callable(spec_for(def_line, std::move(body), doc, Binding::Function));
    (belongs_in_namespace(n) ? ns_ : later_).push_back({n, f});
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& def_line, Body getter, const std::string& doc) {
    std::string n = def_name(def_line);
    py::object f = make_callable(spec_for(def_line, std::move(getter), doc, Binding::Method));
    py::object p = import_attr("builtins", "property")(f);
    // property objects are accepted by pydantic in the namespace, and ABC
    // bases may declare abstract properties that must be overridden there.
    ns_.push_back({n, p});
    return *this;
}

ClassBuilder& ClassBuilder::singleton() {
    // The class's own __init__ is wrapped as it is added (see `method`).
    for (auto& m : ns_)
        if (m.name == "__init__") runtime_error("ClassBuilder(" + name_ + "): singleton() must come before __init__");
    built_ = std::make_shared<PyObject*>(nullptr);
    std::shared_ptr<PyObject*> built = built_;
    attr("_instance", py::none());
    std::string once = mod_.name() + "." + name_;
    return method("def __new__(cls, *args, **kwargs)", [built, once](Args& a) -> py::object {
        OnceHold making(once);
        py::handle cls = a[0];
        py::object held = cls.attr("_instance");
        if (!held.is_none()) return held;
        py::object made = import_attr("builtins", "super")(py::handle(*built), cls).attr("__new__")(cls);
        cls.attr("_instance") = made;
        return made;
    });
}

py::object ClassBuilder::build() {
    py::tuple bases(bases_.size());
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::object meta = bases_.empty() ? py::object(import_attr("builtins", "type"))
                                     : py::object(import_attr("builtins", "type")(bases_[0]));
    if (bases_.size() > 1) {
        // The most derived metaclass among the bases, as a class statement picks it.
        for (auto& b : bases_) {
            py::object m = import_attr("builtins", "type")(b);
            if (PyObject_IsSubclass(m.ptr(), meta.ptr()) == 1) meta = m;
        }
    }
    py::dict ns;
    if (py::hasattr(meta, "__prepare__")) ns = meta.attr("__prepare__")(name_, bases);
    ns["__module__"] = mod_.name();
    ns["__qualname__"] = name_;
    if (!doc_.empty()) ns["__doc__"] = doc_;
    if (annotations_.size()) ns["__annotations__"] = annotations_;
    for (auto& m : ns_) ns[py::str(m.name)] = m.value;
    py::object cls = meta(name_, bases, ns);
    // Classes live as long as the process; the singleton's __new__ keeps a
    // reference of its own.
    if (built_) *built_ = cls.inc_ref().ptr();
    for (auto& m : later_) {
        if (PyObject_SetAttrString(cls.ptr(), m.name.c_str(), m.value.ptr()) < 0) throw_python();
    }
    if (py::hasattr(cls, "__abstractmethods__")) import_attr("abc", "update_abstractmethods")(cls);
    mod_.set(name_.c_str(), cls);
    return cls;
}

}  // namespace vh
