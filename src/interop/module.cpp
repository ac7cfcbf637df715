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
        PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%s'", name_.c_str(), name);
        throw_python();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool Module::has_attr(const char* name) const {
    return PyDict_GetItemString(PyModule_GetDict(mod_), name) != nullptr;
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
                                 std::optional<std::string> fallback) {
    args_.push_back({std::move(flag), std::move(metavar), std::move(help), Arg::option, Count::one, std::move(fallback)});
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
    py::object parser = argparse.attr("ArgumentParser")(
        py::arg("prog") = prog, py::arg("description") = description.empty() ? py::object(py::none()) : py::str(description),
        py::arg("epilog") = epilog.empty() ? py::object(py::none()) : py::str(epilog),
        py::arg("formatter_class") = argparse.attr("RawDescriptionHelpFormatter"));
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
            for (const auto& arg : line.args_) {
                py::dict kw;
                switch (arg.kind) {
                    case CommandLine::Arg::option:
                        kw["metavar"] = arg.metavar;
                        kw["help"] = arg.help;
                        kw["default"] = arg.fallback ? py::object(py::str(*arg.fallback)) : py::object(py::none());
                        break;
                    case CommandLine::Arg::flag:
                        kw["action"] = "store_true";
                        kw["help"] = arg.help;
                        break;
                    case CommandLine::Arg::positional:
                        kw["help"] = arg.help;
                        if (arg.count == CommandLine::Count::optional) kw["nargs"] = "?";
                        if (arg.count == CommandLine::Count::any) kw["nargs"] = "*";
                        break;
                    case CommandLine::Arg::rest:
                        kw["nargs"] = "*";
                        kw["help"] = suppress;
                        break;
                }
                parser.attr("add_argument")(arg.name, **kw);
            }
            // Options may stand between positional words (as the commands
            // always took them); argparse's intermixed reading refuses "--"
            // on 3.11, so an argument list holding one is read plainly.
            int ends_options = PySequence_Contains(argv.ptr(), py::str("--").ptr());
            if (ends_options < 0) throw_python();
            py::object args;
            try {
                args = parser.attr(ends_options ? "parse_args" : "parse_intermixed_args")(argv);
            } catch (py::error_already_set& e) {
                // `--help` (0) and arguments the command does not take (2)
                // end the command with their status, which _main returns.
                if (!e.matches(PyExc_SystemExit)) throw;
                return e.value().attr("code");
            }
            return body(args);
        },
        "Run this module's command-line block with `argv` (default: sys.argv[1:]).\n"
        "Returns the exit status for sys.exit; `--help` shows what the command takes.");
}

py::object Module::make_logger() {
    py::object logger = import_attr("logging", "getLogger")(name_);
    set("logger", logger);
    return logger;
}

int run_module_body(PyObject* module, void (*body)(Module&)) {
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
