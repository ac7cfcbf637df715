// Helpers shared by the files of varnholt.cache.stashfront: the logger, the
// clocks, argument and environment readers, the scope test, document ids, and
// what both wrappers do when they are made (one instance per provider,
// initialised once, under the cache folder).
#include "common.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <functional>

namespace stashfront {

py::object logger() { return vh::Module::current().attr("logger"); }

// Wall-clock seconds through the module's `time` (tests may substitute the
// clock there); the system clock when that fails.
double wall_now() {
    PyObject* mod = vh::Module::current().handle().ptr();
    PyObject* tm = PyObject_GetAttrString(mod, "time");
    if (tm) {
        PyObject* r = PyObject_CallMethod(tm, "time", nullptr);
        Py_DECREF(tm);
        if (r) {
            double d = PyFloat_AsDouble(r);
            Py_DECREF(r);
            if (!(d == -1.0 && PyErr_Occurred())) return d;
        }
    }
    PyErr_Clear();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds on a clock that never goes back (due times of retries).
double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void arg_type_error(py::handle v, const char* name, const char* expected) {
    vh::type_error(std::string("Argument '") + name + "' has incorrect type (expected " + expected + ", got " +
                   vh::type_name(v) + ")");
}

// An integer argument: integers as they are, other real numbers truncated
// toward zero, anything else refused.
py::int_ whole_arg(py::handle v, const char* name) {
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    if (PyFloat_Check(v.ptr()) || vh::isinstance(v, vh::import_attr("numbers", "Real"))) {
        PyObject* r = PyNumber_Long(v.ptr());
        if (!r) vh::throw_python();
        return py::reinterpret_steal<py::int_>(r);
    }
    arg_type_error(v, name, "int");
}

long long as_ll(py::handle v) {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) vh::throw_python();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

// A number of seconds: a real number (not a flag) that is finite and positive.
double seconds_arg(py::handle v, const char* name, bool allow_zero) {
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
                                   vh::isinstance(v, vh::import_attr("numbers", "Real"))))
        arg_type_error(v, name, "float");
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) vh::throw_python();
    if (!std::isfinite(d) || d < 0 || (d == 0 && !allow_zero))
        vh::value_error(std::string(name) + " must be a finite number of seconds " +
                        (allow_zero ? "of 0 or more" : "above 0") + ", got " + vh::repr_of(v));
    return d;
}

// Bytes that tell texts apart exactly (lone surrogates included).
std::string text_bytes(py::handle s) {
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) vh::throw_python();
    std::string out(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// `str(v)` as a Python text.
py::str str_obj(py::handle v) {
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    PyObject* r = PyObject_Str(v.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::str>(r);
}

// `mapping.get(key, default)`.
py::object map_get(py::handle mapping, const char* key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);  // borrowed
        return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

// Text form of `mapping[key]`, the empty text when absent.
py::str scope_part(py::handle mapping, const char* key) {
    static PyObject* const sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object v = map_get(mapping, key, sentinel);
    if (v.ptr() == sentinel) return py::str("");
    return str_obj(v);
}

py::tuple scope_triple(py::handle mapping, const char* role_key) {
    return py::make_tuple(scope_part(mapping, "org_id"), scope_part(mapping, "user_id"), scope_part(mapping, role_key));
}

// Whole-number conversion of a role level: integers stay, floats are
// truncated, texts are read in base 10; anything else fails.
bool role_number(py::handle v, int64_t& out) {
    PyObject* o = v.ptr();
    PyObject* n = nullptr;
    if (PyLong_Check(o)) {
        n = o;
        Py_INCREF(n);
    } else if (PyFloat_Check(o)) {
        n = PyNumber_Long(o);
    } else if (PyUnicode_Check(o)) {
        n = PyLong_FromUnicodeObject(o, 10);
    } else {
        return false;
    }
    if (!n) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(n, &overflow);
    Py_DECREF(n);
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    out = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : r;
    return true;
}

// The caller's scope from a scope triple of texts.
vhk::CallerScope caller_scope(py::handle scope) {
    vhk::CallerScope c;
    py::object org = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 0));
    py::object user = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 1));
    py::object role = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 2));
    c.org = text_bytes(str_obj(org));
    c.user = text_bytes(str_obj(user));
    py::str rt = str_obj(role);
    c.role_given = PyUnicode_GET_LENGTH(rt.ptr()) > 0;
    if (c.role_given) c.role_ok = role_number(rt, c.role);
    return c;
}

// A document's scope from its metadata mapping.
vhk::DocScope doc_scope(py::handle meta) {
    vhk::DocScope d;
    d.org = text_bytes(scope_part(meta, "org_id"));
    d.user = text_bytes(scope_part(meta, "user_id"));
    py::object role = map_get(meta, "role_level", py::int_(0));
    d.role_ok = role_number(role, d.role);
    return d;
}

// The scope test on a metadata mapping (see `_in_scope`).
bool in_scope(py::handle meta, py::handle scope) {
    if (!PyTuple_CheckExact(scope.ptr())) arg_type_error(scope, "scope", "tuple");
    Py_ssize_t n = PyTuple_GET_SIZE(scope.ptr());
    if (n != 3) {
        if (n > 3) vh::value_error("too many values to unpack (expected 3)");
        vh::value_error("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
    }
    vhk::CallerScope c;
    py::object org = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 0));
    py::object user = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 1));
    py::object role = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 2));
    // Organisation and user compare as texts, exactly as the runtime would.
    if (!py::str(scope_part(meta, "org_id")).equal(org)) return false;
    if (!py::str(scope_part(meta, "user_id")).equal(user)) return false;
    if (!vh::truthy(role)) return true;
    int64_t mine = 0, theirs = 0;
    try {
        if (!role_number(map_get(meta, "role_level", py::int_(0)), mine)) return false;
        if (!role_number(role, theirs)) return false;
    } catch (py::error_already_set&) {
        return false;
    }
    return mine <= theirs;
}

// Lower-case SHA-256 hex of `text` followed by the sorted-key JSON of `meta`
// (its `str` form when JSON cannot hold it) when `meta` is truthy.
std::string det_id(py::handle text, py::handle meta) {
    std::string data = text_bytes(text);
    if (!meta.is_none() && vh::truthy(meta)) {
        py::object part;
        try {
            py::dict kw;
            kw["sort_keys"] = true;
            part = vh::json_dumps(meta, kw);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            part = str_obj(meta);
        }
        data += text_bytes(part);
    }
    return vh::sha256_hex(data);
}

// Short hash of the query for log lines.
std::string query_hash8(py::handle q) { return vh::sha256_hex(text_bytes(q)).substr(0, 8); }

// A vector of floats from what an embeddings client returns.
std::vector<float> to_floats(py::handle v) {
    std::vector<float> out;
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        out.resize(size_t(n));
        PyObject** items = PySequence_Fast_ITEMS(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            double d = PyFloat_AsDouble(items[i]);
            if (d == -1.0 && PyErr_Occurred()) vh::throw_python();
            out[size_t(i)] = float(d);
        }
        return out;
    }
    py::object arr = vh::Module::current().attr("_np").attr("asarray")(v, py::arg("dtype") = "float32");
    arr = arr.attr("ravel")();
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(arr).request();
    const float* p = static_cast<const float*>(info.ptr);
    out.assign(p, p + info.size);
    return out;
}

// Parse environment settings the way the runtime's int() and float() do.
py::object env_text(const char* name, const char* fallback) {
    py::object v = vh::import_attr("os", "environ").attr("get")(name);
    if (v.is_none()) return py::str(fallback);
    return v;
}
py::int_ env_int(const char* name, const char* fallback) {
    py::object t = env_text(name, fallback);
    PyObject* r = PyLong_FromUnicodeObject(t.ptr(), 10);
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::int_>(r);
}
py::float_ env_float(const char* name, const char* fallback) {
    py::object t = env_text(name, fallback);
    PyObject* r = PyFloat_FromString(t.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::float_>(r);
}
long long env_positive(const char* name, const char* fallback) {
    long long n = as_ll(env_int(name, fallback));
    if (n < 1) vh::value_error(std::string(name) + " must be at least 1, got " + std::to_string(n));
    return n;
}
double env_seconds(const char* name, const char* fallback, bool allow_zero) {
    return seconds_arg(env_float(name, fallback), name, allow_zero);
}

std::string float_text(double d) {
    py::object r = py::repr(py::float_(d));
    return vh::to_string(r);
}

// Pause before the next try of a refused write: doubling from `base`, at most `cap`.
double retry_delay(double base, long long tries, double cap) {
    double d = base * std::pow(2.0, double(std::min<long long>(62, std::max<long long>(0, tries - 1))));
    return std::min(d, cap);
}

// One wrapper per provider object: the same provider always gets the same
// wrapper (made on first use, registered in the class's `_INSTANCES`).
py::object register_instance(py::handle cls, py::handle remote) {
    py::object lock = cls.attr("_LOCK");
    py::dict table = cls.attr("_INSTANCES");
    py::int_ key = py::reinterpret_steal<py::int_>(PyLong_FromVoidPtr(remote.ptr()));
    lock.attr("acquire")();
    py::object inst;
    try {
        if (table.contains(key)) {
            inst = table[key];
        } else {
            inst = vh::import_attr("builtins", "object").attr("__new__")(cls);
            // Keeps the provider alive, so its identity stays its own.
            inst.attr("remote") = remote;
            inst.attr("_initialized") = false;
            table[key] = inst;
        }
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
    return inst;
}

py::list wrappers_in_child(py::handle cls) {
    py::object threading = vh::Module::current().attr("threading");
    cls.attr("_LOCK") = threading.attr("Lock")();
    cls.attr("_INIT_LOCK") = threading.attr("RLock")();
    py::list out;
    for (auto w : vh::import_attr("builtins", "list")(cls.attr("_INSTANCES").attr("values")()))
        if (vh::truthy(vh::getattr_or(w, "_initialized", py::bool_(false)))) out.append(w);
    return out;
}

// Runs `body` once per instance, under the class's initialisation lock.
void once(py::handle self, const std::function<void()>& body) {
    py::object lock = py::type::handle_of(self).attr("_INIT_LOCK");
    lock.attr("acquire")();
    try {
        py::object done = vh::getattr_or(self, "_initialized", py::bool_(false));
        if (!vh::truthy(done)) body();
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        lock.attr("release")();
        throw;
    }
    lock.attr("release")();
}

// The cache folder: `cache_dir` when given and not empty, else the
// configuration's CACHE_DIR ("./data/cache" by default).
py::object base_folder(py::handle cache_dir) {
    if (!cache_dir.is_none() && vh::truthy(cache_dir)) return py::reinterpret_borrow<py::object>(cache_dir);
    return vh::Module::current().attr("Config")().attr("get")("CACHE_DIR", "./data/cache");
}

}  // namespace stashfront
