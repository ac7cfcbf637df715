#include "vh/metarules.hpp"

#include "vh/checked.hpp"
#include "vh/hotpath.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace vh {

namespace {

py::object steal(PyObject* p) {
    if (!p) throw_python();
    return py::reinterpret_steal<py::object>(p);
}

// A repr for messages, at most `limit` characters; a str (a subclass too) is
// shown by str's own repr, not one a subclass supplies.
std::string short_repr(py::handle v, size_t limit = 80) {
    PyObject* r = PyUnicode_Check(v.ptr()) ? PyUnicode_Type.tp_repr(v.ptr()) : PyObject_Repr(v.ptr());
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
        PyErr_Clear();
        return "<" + type_name(v) + " object>";
    }
    std::string s = str_of(py::reinterpret_steal<py::object>(r));
    if (s.size() > limit) s = s.substr(0, limit - 3) + "...";
    return s;
}

// NumPy's scalar types, when NumPy is loaded (otherwise no value can be one).
struct NumpyTypes {
    py::object generic, boolean, integer, floating, text;
};

NumpyTypes numpy_types() {
    NumpyTypes t;
    PyObject* np = PyImport_GetModule(VH_NAME("numpy"));
    if (!np) {
        if (PyErr_Occurred()) throw_python();
        return t;
    }
    py::object mod = py::reinterpret_steal<py::object>(np);
    auto type_attr = [&](const char* name) -> py::object {
        py::object v = getattr_or(mod, name, py::none());
        return PyType_Check(v.ptr()) ? v : py::object();
    };
    t.generic = type_attr("generic");
    t.boolean = type_attr("bool_");
    t.integer = type_attr("integer");
    t.floating = type_attr("floating");
    t.text = type_attr("str_");
    if (!t.generic || !t.boolean || !t.integer || !t.floating || !t.text) t.generic = py::object();
    return t;
}

// The Python number (or text) a NumPy scalar equals, or a null object for any
// other value. Only exact conversions: a float wider than 64 bits stays as it is.
py::object numpy_number(py::handle v, const NumpyTypes& np) {
    if (!np.generic || !vh::isinstance(v, np.generic)) return py::object();
    if (vh::isinstance(v, np.boolean)) return py::bool_(truthy(v));
    if (vh::isinstance(v, np.text)) return steal(PyUnicode_FromObject(v.ptr()));
    if (vh::isinstance(v, np.integer)) return steal(PyNumber_Index(v.ptr()));
    if (vh::isinstance(v, np.floating)) {
        long long size = as_long(v.attr("itemsize"));
        if (size <= 8) return steal(PyNumber_Float(v.ptr()));
    }
    return py::object();
}

class Walker {
public:
    Walker(const MetaRules* rules, const NumpyTypes& np, py::handle key)
        : rules_(rules), np_(np), key_(metadata_key_text(key)) {}

    // `v` as the store is to hold it: the same object when nothing changes.
    py::object value(py::handle v, bool top) {
        if (py::object n = numpy_number(v, np_)) {
            // Messages name the type the caller gave.
            shown_ = v;
            checked_leaf(n);
            shown_ = py::handle();
            return n;
        }
        PyObject* p = v.ptr();
        if (rules_) {
            if (rules_->opaque && vh::isinstance(v, rules_->opaque)) return py::reinterpret_borrow<py::object>(v);
            if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p)) {
                checked_leaf(v);
                return py::reinterpret_borrow<py::object>(v);
            }
            if (rules_->flat) {
                if (top && PyList_Check(p)) return flat_list(v);
                refuse_type(v);
            }
        }
        if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p)) return container(v);
        return py::reinterpret_borrow<py::object>(v);
    }

    [[noreturn]] void refuse(PyObject* kind, py::handle v, const std::string& what) {
        raise(kind, holds(v) + what + ", which " + store() + " cannot store");
    }

private:
    std::string store() const { return rules_ ? rules_->store : "the store"; }

    std::string holds(py::handle v) const {
        return key_ + " holds" + (path_.empty() ? std::string() : ", at " + path_ + ",") + " a value of type " +
               type_name(shown_ ? shown_ : v);
    }

    [[noreturn]] void refuse_type(py::handle v) {
        std::string tail = rules_ && rules_->holds ? std::string(" (") + rules_->holds + ")" : std::string();
        raise(PyExc_TypeError, holds(v) + ", which " + store() + " cannot store" + tail);
    }

    // A scalar against the store's rules (None, bool, int, float, str).
    void checked_leaf(py::handle v) {
        if (!rules_) return;
        PyObject* p = v.ptr();
        if (PyBool_Check(p) || p == Py_None) return;
        if (PyLong_Check(p)) {
            if (rules_->ints == MetaRules::Ints::Any) return;
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(p, &overflow);
            if (PyErr_Occurred()) throw_python();
            if (overflow == 0) return;
            if (rules_->ints == MetaRules::Ints::Json64 && overflow > 0) {
                PyLong_AsUnsignedLongLong(p);
                if (!PyErr_Occurred()) return;
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python();
                PyErr_Clear();
            }
            refuse(PyExc_ValueError, v,
                   rules_->ints == MetaRules::Ints::Signed64 ? " outside the signed 64-bit range"
                                                             : " outside -2**63 .. 2**64-1");
        }
        if (PyFloat_Check(p)) {
            if (rules_->finite && !std::isfinite(PyFloat_AS_DOUBLE(p))) refuse(PyExc_ValueError, v, " that is NaN or infinite");
            return;
        }
        if (PyUnicode_Check(p) && rules_->utf8 && has_lone_surrogate(v))
            refuse(PyExc_ValueError, v, " with a lone surrogate (no UTF-8 form)");
    }

    // Chroma's lists: non-empty, items all of one exact type among str, int,
    // float and bool, at most `max_entries` of them.
    py::object flat_list(py::handle v) {
        py::list items = copy_list(v);
        Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
        if (n == 0) refuse(PyExc_ValueError, v, " that is empty");
        if (rules_->max_list_items > 0 && n > rules_->max_list_items)
            refuse(PyExc_ValueError, v,
                   " of " + std::to_string(n) + " items (at most " + std::to_string(rules_->max_list_items) + ")");
        bool changed = false;
        PyTypeObject* first = nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = items[static_cast<size_t>(i)];
            py::object given = item;
            if (py::object num = numpy_number(item, np_)) {
                items[static_cast<size_t>(i)] = num;
                item = num;
                changed = true;
            }
            PyTypeObject* t = Py_TYPE(item.ptr());
            bool scalar = t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type;
            if (!first) first = t;
            if (!scalar || t != first)
                refuse(PyExc_TypeError, v,
                       " whose items are not all of one type among str, int, float and bool (item " + std::to_string(i) +
                           " is of type " + type_name(item) + ")");
            std::string saved = path_;
            path_ += "[" + std::to_string(i) + "]";
            if (given.ptr() != item.ptr()) shown_ = given;
            checked_leaf(item);
            shown_ = py::handle();
            path_ = saved;
        }
        if (!changed && PyList_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
        return std::move(items);
    }

    // A dict, list or tuple: its items checked and converted. A container
    // already being walked (one that holds itself) is left as it is.
    py::object container(py::handle v) {
        PyObject* p = v.ptr();
        if (std::find(open_.begin(), open_.end(), p) != open_.end()) return py::reinterpret_borrow<py::object>(v);
        RecursionGuard guard(" while checking metadata");
        open_.push_back(p);
        struct Pop {
            std::vector<PyObject*>& open;
            ~Pop() { open.pop_back(); }
        } pop{open_};
        std::string saved = path_;
        bool changed = false;
        if (PyDict_Check(p)) {
            py::list pairs = steal(PyDict_Items(p));
            py::dict out;
            for (auto pair : pairs) {
                py::object k = pair[py::int_(0)], item = pair[py::int_(1)];
                path_ = saved;
                if (rules_ && rules_->str_keys && !PyUnicode_Check(k.ptr()))
                    raise(PyExc_TypeError, key_ + " holds" + (path_.empty() ? std::string() : ", at " + path_ + ",") +
                                               " a mapping with a key of type " + type_name(k) + "; " + store() +
                                               " holds only str keys");
                if (rules_ && rules_->utf8 && PyUnicode_Check(k.ptr()) && has_lone_surrogate(k))
                    raise(PyExc_ValueError, key_ + " holds" + (path_.empty() ? std::string() : ", at " + path_ + ",") +
                                                " a mapping with a key holding a lone surrogate (no UTF-8 form), which " +
                                                store() + " cannot store");
                path_ = saved + "[" + short_repr(k, 40) + "]";
                py::object got = value(item, false);
                if (got.ptr() != item.ptr()) changed = true;
                out[k] = got;
            }
            path_ = saved;
            if (changed) return std::move(out);
            return py::reinterpret_borrow<py::object>(v);
        }
        bool tuple = PyTuple_Check(p);
        py::list items = copy_list(v);
        for (size_t i = 0; i < items.size(); ++i) {
            path_ = saved + "[" + std::to_string(i) + "]";
            py::object item = items[i];
            py::object got = value(item, false);
            if (got.ptr() != item.ptr()) {
                items[i] = got;
                changed = true;
            }
        }
        path_ = saved;
        if (!changed) return py::reinterpret_borrow<py::object>(v);
        if (tuple) return steal(PyList_AsTuple(items.ptr()));
        return std::move(items);
    }

    const MetaRules* rules_;
    const NumpyTypes& np_;
    std::string key_;
    std::string path_;
    std::vector<PyObject*> open_;
    py::handle shown_;
};

bool is_role_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    int eq = PyObject_RichCompareBool(key.ptr(), VH_NAME("role_level"), Py_EQ);
    if (eq < 0) throw_python();
    return eq == 1;
}

// A role level as the caching layer's scope test and the tiers read it
// (`given`: the value as the caller gave it, before a conversion).
void check_role_level(py::handle v, py::handle given, py::handle key) {
    PyObject* p = v.ptr();
    std::string head = metadata_key_text(key) + " holds a value of type " + type_name(given);
    const char* tail = ", which is not a role level (an int, a finite float or the text of a whole number)";
    if (PyLong_Check(p)) return;
    if (PyFloat_Check(p)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(p))) raise(PyExc_ValueError, head + " that is NaN or infinite" + tail);
        return;
    }
    if (PyUnicode_Check(p)) {
        PyObject* n = PyLong_FromUnicodeObject(p, 10);
        if (n) {
            Py_DECREF(n);
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_python();
        PyErr_Clear();
        raise(PyExc_ValueError, head + " that does not read as a whole number" + tail);
    }
    raise(PyExc_TypeError, head + tail);
}

// ---------------------------------------------------------------------------
// Stores saved with pickle: what another program can load again
// ---------------------------------------------------------------------------

// Modules this process has found importable by name: name -> the module
// object that was checked (positive answers only; a module replaced in
// sys.modules is checked again). One leaked dict per copy of the kit.
PyObject* g_importable = nullptr;

// The main script's module, under either name it runs as.
bool is_main_name(const std::string& module) { return module == "__main__" || module == "__mp_main__"; }

// The file a module spec names, or None (a built-in, frozen or namespace
// module).
py::object spec_origin(py::handle spec) {
    if (spec.is_none() || !truthy(getattr_or(spec, "has_location", py::bool_(false)))) return py::none();
    py::object origin = getattr_or(spec, "origin", py::none());
    return PyUnicode_Check(origin.ptr()) ? origin : py::object(py::none());
}

// Where `found` (the ModuleSpec the import system finds under the module's name)
// and the loaded module `held` part: "found at A, loaded from B", or an empty
// text when the import would give the same file (or neither names one).
std::string other_origin(py::handle held, py::handle found) {
    py::object want = spec_origin(found);
    py::object spec = getattr_or(held, "__spec__", py::none());
    py::object have = spec_origin(spec);
    if (spec.is_none()) {
        py::object file = getattr_or(held, "__file__", py::none());
        if (PyUnicode_Check(file.ptr())) have = file;
    }
    if (want.is_none() && have.is_none()) return {};
    if (want.is_none() || have.is_none())
        return "found " + (want.is_none() ? std::string("without a file") : "at '" + to_string(want) + "'") +
               ", loaded " + (have.is_none() ? std::string("without one") : "from '" + to_string(have) + "'");
    py::object real = import_attr("os.path", "realpath");
    if (compare(real(want), Py_EQ, real(have))) return {};
    return "found at '" + to_string(want) + "', loaded from '" + to_string(have) + "'";
}

// Why a program that loads a pickle naming module `name` could not import
// it, or an empty text. A module not loaded here is imported by name by
// pickle itself as it writes, which proves it can be.
std::string module_problem(py::handle name) {
    std::string text = to_string(name);
    if (is_main_name(text))
        return "module '" + text + "' is the program's main script, which another program cannot import";
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return {};
    PyObject* mod = PyDict_GetItemWithError(modules, name.ptr());  // borrowed
    if (!mod) {
        if (PyErr_Occurred()) throw_python();
        return {};
    }
    if (!g_importable && !(g_importable = PyDict_New())) throw_python();
    PyObject* known = PyDict_GetItemWithError(g_importable, name.ptr());
    if (known == mod) return {};
    if (!known && PyErr_Occurred()) throw_python();
    py::object held = py::reinterpret_borrow<py::object>(mod);
    // Found again under its name by the finders an import asks (a top-level
    // module on the import path, a submodule in its package's folders), the
    // way another program's import would find it.
    py::object path = py::none();
    size_t dot = text.rfind('.');
    if (dot != std::string::npos) {
        py::str parent(text.substr(0, dot));
        std::string problem = module_problem(parent);
        if (!problem.empty()) return problem;
        PyObject* pm = PyDict_GetItemWithError(modules, parent.ptr());  // borrowed
        if (!pm && PyErr_Occurred()) throw_python();
        path = pm ? getattr_or(pm, "__path__", py::none()) : py::object(py::none());
        if (path.is_none())
            return "module '" + text + "' lies in '" + to_string(parent) +
                   "', which is not a loaded package, so another program cannot import it";
    }
    py::object found = py::none();
    py::list finders = copy_list(import_attr("sys", "meta_path"));
    for (auto finder : finders) {
        py::object find = getattr_or(finder, "find_spec", py::none());
        if (find.is_none()) continue;
        try {
            found = find(name, path);
            if (!found.is_none()) break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    if (found.is_none()) {
        bool spec = !getattr_or(held, "__spec__", py::none()).is_none();
        return "module '" + text + "' " +
               (spec ? std::string("is not found by the import system under that name")
                     : std::string("has no import spec (it was made at run time)")) +
               ", so another program cannot import it";
    }
    // The module found must be this one: a file loaded from elsewhere under the
    // name of another module (a plugin loader's doing) is not what another
    // program's import of that name gives.
    std::string other = other_origin(held, found);
    if (!other.empty())
        return "module '" + text + "' was not loaded from where the import system finds that name (" + other +
               "), so another program would import another module";
    if (PyDict_SetItem(g_importable, name.ptr(), held.ptr()) < 0) throw_python();
    return {};
}

// `reducer_override` of the checking pickler: every value pickle does not
// save by itself passes here, among them every class and function it writes
// by reference (an instance is saved through its class, which then passes
// here too). One another program could not import is refused (the reason is
// kept on the pickler as `_vh_refused`); so is any value whose class the
// main script defines, however it is saved. NotImplemented lets pickle go on
// as usual.
void check_by_reference(py::handle pickler, py::handle obj) {
    PyObject* o = obj.ptr();
    py::handle target = obj;
    const char* kind = "class";
    if (PyType_Check(o)) {
    } else if (PyFunction_Check(o)) {
        kind = "function";
    } else if (PyCFunction_Check(o)) {
        // A built-in method of an object is saved through that object.
        PyObject* owner = PyCFunction_GET_SELF(o);
        if (owner && !PyModule_Check(owner)) return;
        kind = "function";
    } else {
        // Any other value is saved by its own reduction: the objects that
        // names (its class, as a rule) pass here in turn. Its class is looked
        // at here only for the main script's: a value that names a global of
        // the main script instead of its class is refused too.
        py::object module = getattr_or(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__", py::none());
        if (!PyUnicode_Check(module.ptr()) || !is_main_name(to_string(module))) return;
        target = reinterpret_cast<PyObject*>(Py_TYPE(o));
    }
    py::object seen = getattr_or(pickler, "_vh_seen", py::none());
    if (PySet_Check(seen.ptr())) {
        int has = PySet_Contains(seen.ptr(), target.ptr());
        if (has < 0) throw_python();
        if (has) return;
    }
    py::object name = getattr_or(target, "__qualname__", py::none());
    if (!PyUnicode_Check(name.ptr())) name = getattr_or(target, "__name__", py::none());
    py::object module = getattr_or(target, "__module__", py::none());
    if (!PyUnicode_Check(module.ptr())) {
        // As pickle finds it: the module that holds the name.
        if (!PyUnicode_Check(name.ptr())) return;
        module = import_attr("pickle", "whichmodule")(target, name);
        if (!PyUnicode_Check(module.ptr())) return;
    }
    std::string problem = module_problem(module);
    if (!problem.empty()) {
        std::string shown = to_string(module) + "." + (PyUnicode_Check(name.ptr()) ? to_string(name) : "?");
        std::string why = std::string("pickle refers to the ") + kind + " " + shown + " by name, and " + problem;
        pickler.attr("_vh_refused") = py::str(why);
        raise(import_attr("pickle", "PicklingError").ptr(), why);
    }
    if (PySet_Check(seen.ptr()) && PySet_Add(seen.ptr(), target.ptr()) < 0) throw_python();
}

PyObject* portable_reduce(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&]() -> PyObject* {
        if (nargs != 2) type_error("reducer_override() takes exactly one argument");
        check_by_reference(args[0], args[1]);
        Py_INCREF(Py_NotImplemented);
        return Py_NotImplemented;
    });
}

PyMethodDef kPortableReduce = {"reducer_override", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(portable_reduce)),
                               METH_FASTCALL, nullptr};

// The pickler class that checks as it writes (made once per copy of the kit,
// leaked on purpose).
PyObject* g_pickler_class = nullptr;

py::object checking_pickler() {
    if (!g_pickler_class) {
        py::object fn = steal(PyCFunction_New(&kPortableReduce, nullptr));
        py::object method = steal(PyInstanceMethod_New(fn.ptr()));
        py::dict ns;
        ns["reducer_override"] = method;
        ns["__module__"] = py::str("varnholt.kit");
        py::object cls = import_attr("builtins", "type")("_PortabilityPickler",
                                                         py::make_tuple(import_attr("pickle", "Pickler")), ns);
        if (!g_pickler_class) g_pickler_class = cls.release().ptr();
    }
    // Nothing is kept of what it writes: the sink's `write` is `len`.
    py::object sink = import_attr("types", "SimpleNamespace")(py::arg("write") = import_attr("builtins", "len"));
    py::object pickler = py::reinterpret_borrow<py::object>(g_pickler_class)(sink);
    pickler.attr("_vh_seen") = py::set();
    return pickler;
}

// A value pickle saves without asking anything of it.
bool plain_scalar(py::handle v) {
    PyObject* p = v.ptr();
    return p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p);
}

// `key` and `value` (as the store is to hold it; `given`: as the caller gave
// it, for the message) against a store saved with pickle, on `pickler`
// (made on first use).
void check_pickled(py::object& pickler, py::handle key, py::handle value, py::handle given, const MetaRules& rules) {
    if (plain_scalar(key) && plain_scalar(value)) return;
    if (!pickler) pickler = checking_pickler();
    try {
        pickler.attr("dump")(py::make_tuple(key, value));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string head = metadata_key_text(key) + " holds a value of type " + type_name(given) + ", which " +
                           rules.store + " cannot save";
        py::object why = getattr_or(pickler, "_vh_refused", py::none());
        if (PyUnicode_Check(why.ptr()))
            raise_from(PyExc_TypeError,
                       head + " for another program to load: " + to_string(why) + " (" + rules.store +
                           " is saved with pickle, and one such value makes the whole index unreadable there)",
                       exception_of(e));
        raise_from(PyExc_TypeError, head + ": its index is saved with pickle, and this value cannot be pickled",
                   exception_of(e));
    }
}

}  // namespace

std::string metadata_key_text(py::handle key) { return "metadata key " + short_repr(key); }

bool has_lone_surrogate(py::handle s) {
    PyObject* p = s.ptr();
    if (!PyUnicode_Check(p)) return false;
    int kind = PyUnicode_KIND(p);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(p);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

Py_ssize_t utf8_length(py::handle s) {
    PyObject* p = s.ptr();
    if (!PyUnicode_Check(p)) type_error("utf8_length expects a str, got " + type_name(s));
    int kind = PyUnicode_KIND(p);
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    if (PyUnicode_IS_ASCII(p)) return n;
    const void* data = PyUnicode_DATA(p);
    Py_ssize_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return bytes;
}

void check_text(py::handle text, const MetaRules* rules) {
    if (!PyUnicode_Check(text.ptr())) type_error("text must be str, got " + type_name(text));
    if (rules && rules->utf8 && has_lone_surrogate(text))
        value_error(std::string("text holds a lone surrogate (no UTF-8 form), which ") + rules->store + " cannot store");
}

py::object check_metadata(py::handle metadata, const MetaRules* rules) {
    if (metadata.is_none()) return py::none();
    if (!PyDict_Check(metadata.ptr()) && !vh::isinstance(metadata, import_attr("collections.abc", "Mapping")))
        type_error("metadata must be a mapping or None, got " + type_name(metadata));
    py::list pairs = steal(PyDict_Check(metadata.ptr()) ? PyDict_Items(metadata.ptr()) : PyMapping_Items(metadata.ptr()));
    NumpyTypes np = numpy_types();
    py::dict out;
    bool changed = false;
    Py_ssize_t entries = 0, list_items = 0, longest = -1;
    py::object longest_key;
    py::object pickler;  // with `rules->pickled`, made for the first value that needs it
    for (auto pair : pairs) {
        py::object key, item;
        {
            std::array<py::object, 2> kv = unpack2(pair);
            key = kv[0];
            item = kv[1];
        }
        if (rules && rules->str_keys && !PyUnicode_Check(key.ptr()))
            type_error(metadata_key_text(key) + " is of type " + type_name(key) + "; " + rules->store +
                       " holds only str keys");
        if (rules && rules->utf8 && PyUnicode_Check(key.ptr()) && has_lone_surrogate(key))
            value_error(metadata_key_text(key) + " holds a lone surrogate (no UTF-8 form), which " + rules->store +
                        " cannot store");
        if (rules && rules->key_problem && PyUnicode_Check(key.ptr()))
            if (const char* why = rules->key_problem(key))
                value_error(metadata_key_text(key) + " cannot be stored in " + rules->store + ": " + why);
        Walker walk(rules, np, key);
        py::object got = walk.value(item, true);
        if (is_role_key(key)) check_role_level(got, item, key);
        if (rules && rules->pickled) check_pickled(pickler, key, got, item, *rules);
        if (PyList_Check(got.ptr())) {
            Py_ssize_t n = PyList_GET_SIZE(got.ptr());
            list_items += n;
            if (n > longest) {
                longest = n;
                longest_key = key;
            }
        } else if (!got.is_none()) {
            ++entries;
        }
        if (got.ptr() != item.ptr()) changed = true;
        out[key] = got;
    }
    if (rules && rules->flat && rules->max_entries > 0 && entries > rules->max_entries)
        value_error("metadata holds " + std::to_string(entries) + " keys with a value other than None or a list; " +
                    rules->store + " holds at most " + std::to_string(rules->max_entries));
    if (rules && rules->flat && rules->max_list_items > 0 && list_items > rules->max_list_items)
        value_error("metadata holds " + std::to_string(list_items) + " list items in all (the longest list, " +
                    std::to_string(longest) + " items of type list, is at " + metadata_key_text(longest_key) + "); " +
                    rules->store + " holds at most " + std::to_string(rules->max_list_items) + " in all");
    if (!changed) return py::none();
    return std::move(out);
}

}  // namespace vh
