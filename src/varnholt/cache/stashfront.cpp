// varnholt.cache.stashfront: the caching layer between the memory tiers and
// the stores.
//
// - `_LRU`: the query cache (bounded, least recently used, with a lifetime).
// - `_FlushThread`: a write-behind thread ("VSFlush", "KGFlush") whose loop
//   is C++; producers append under a short lock and return.
// - `CachingVectorProvider`: read-through, write-behind wrapper of a vector
//   store provider, with a shadow index of recent writes (read-your-writes).
// - `CachingKGraph`: wrapper of a knowledge graph whose fact writes go through
//   a durable DuckDB outbox.
//
// The shadow index, the cache bookkeeping and the scope test are native
// (src/kernels); this file binds them to the Python objects they serve.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"
#include "vhk/lru.hpp"
#include "vhk/scope.hpp"
#include "vhk/shadow.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace {

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

py::object logger() { return vh::Module::current().attr("logger"); }

// Wall-clock seconds through the module's `time` (tests may substitute the
// clock there); the system clock when that fails.
double wall_now() {
    // Caches reads and defers writes for a vector store provider and a knowledge graph. _LRU holds
    // query results under a capacity, a lifetime and a generation counter that every invalidation
    // bumps, so a search stores its result only if no invalidation ran while it worked.
    // CachingVectorProvider stages each added document in a native shadow index, drops the cached
    // answers the document could change, and queues it on a _FlushThread whose C++ loop hands
    // batches to _flush_docs. CachingKGraph writes each fact to a DuckDB outbox first and queues
    // only its row id for _flush_ids. Each wrapper exists once per provider object, and two exit
    // hooks drain and then stop their threads.
    PyObject* mod = vh::Module::current().handle().ptr();
    PyObject* tm = PyObject_GetAttrString(mod, "time");
    if (tm) {
        PyObject* r = PyObject_CallMethod(tm, "time", nullptr);
        Py_DECREF(tm);
        if (r) {
            double d = PyFloat_AsDouble(r);
            Py_DECREF(r);
            // PyFloat_AsDouble returns -1.0 with an error set when it fails. A genuine -1.0 from
            // the clock is kept, because then no error is pending.
            if (!(d == -1.0 && PyErr_Occurred())) return d;
        }
    }
    // Every failure above (no time attribute, a call that raises, a result that is not a number)
    // leaves an error pending. It is cleared so that the fallback does not return with an error
    // still set.
    PyErr_Clear();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds on a clock that never goes back (due times of retries).
double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void arg_type_error(py::handle v, const char* name, const char* expected) {
    // The message copies the wording of the runtime's own argument type errors. arg_type_error
    // never returns.
    vh::type_error(std::string("Argument '") + name + "' has incorrect type (expected " + expected + ", got " +
                   vh::type_name(v) + ")");
}

// An integer argument: integers as they are, other real numbers truncated
// toward zero, anything else refused.
py::int_ whole_arg(py::handle v, const char* name) {
    // bool is a subclass of int, so True and False pass here as 1 and 0.
    if (PyLong_Check(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    // numbers.Real also admits registered types such as Fraction. PyNumber_Long truncates toward
    // zero, so 2.9 becomes 2 and -2.9 becomes -2.
    if (PyFloat_Check(v.ptr()) || vh::isinstance(v, vh::import_attr("numbers", "Real"))) {
        PyObject* r = PyNumber_Long(v.ptr());
        if (!r) vh::throw_python();
        return py::reinterpret_steal<py::int_>(r);
    }
    // Everything else, texts included, raises TypeError. arg_type_error does not return, which is
    // why no value follows this line.
    arg_type_error(v, name, "int");
}

long long as_ll(py::handle v) {
    int overflow = 0;
    // Ints beyond the range of long long do not fail. They saturate at LLONG_MAX or LLONG_MIN, so
    // a huge cap or generation is clamped instead of being rejected.
    long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) vh::throw_python();
    if (overflow > 0) return LLONG_MAX;
    if (overflow < 0) return LLONG_MIN;
    return r;
}

// A number of seconds: a real number (not a flag) that is finite and positive.
double seconds_arg(py::handle v, const char* name, bool allow_zero = false) {
    // Flags are refused first because bool passes PyLong_Check, so interval_s=True raises
    // TypeError instead of meaning one second.
    if (PyBool_Check(v.ptr()) || !(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
                                   vh::isinstance(v, vh::import_attr("numbers", "Real"))))
        arg_type_error(v, name, "float");
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) vh::throw_python();
    // NaN and the infinities fail isfinite, and 0 also fails unless allow_zero is set. For
    // example, 0.75 passes, -1 raises ValueError, and 0 passes only for waits such as delay_s or
    // wait_s.
    if (!std::isfinite(d) || d < 0 || (d == 0 && !allow_zero))
        vh::value_error(std::string(name) + " must be a finite number of seconds " +
                        (allow_zero ? "of 0 or more" : "above 0") + ", got " + vh::repr_of(v));
    return d;
}

// Bytes that tell texts apart exactly (lone surrogates included).
std::string text_bytes(py::handle s) {
    // surrogatepass encodes lone surrogates instead of failing. Texts that differ only in such
    // code points therefore still give different bytes for hashing and comparison.
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) vh::throw_python();
    std::string out(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

// `str(v)` as a Python text.
py::str str_obj(py::handle v) {
    // An exact str is reused as it is. A str subclass goes through PyObject_Str and so through its
    // own __str__.
    if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    PyObject* r = PyObject_Str(v.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::str>(r);
}

// `mapping.get(key, default)`.
py::object map_get(py::handle mapping, const char* key, py::handle fallback) {
    // The fast path is used only for exact dicts. Subclasses and other mappings go through their
    // own get, so an overridden get is honoured.
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemString(mapping.ptr(), key);  // borrowed
        return py::reinterpret_borrow<py::object>(v ? v : fallback.ptr());
    }
    return mapping.attr("get")(key, fallback);
}

// Text form of `mapping[key]`, the empty text when absent.
py::str scope_part(py::handle mapping, const char* key) {
    // A private object, made once and never released, marks an absent key. A key stored with the
    // value None therefore still yields the text 'None', and only a missing key yields ''.
    static PyObject* const sentinel = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object v = map_get(mapping, key, sentinel);
    if (v.ptr() == sentinel) return py::str("");
    return str_obj(v);
}

py::tuple scope_triple(py::handle mapping, const char* role_key) {
    // The order is always (org, user, role). Callers choose the role key: role_level for document
    // metadata, caller_role_level for search keyword arguments.
    return py::make_tuple(scope_part(mapping, "org_id"), scope_part(mapping, "user_id"), scope_part(mapping, role_key));
}

// Whole-number conversion of a role level: integers stay, floats are
// truncated, texts are read in base 10; anything else fails.
bool role_number(py::handle v, int64_t& out) {
    // For example, 3 gives 3, True gives 1, 2.7 gives 2 and '4' gives 4, while '4.5', None or a
    // list give false.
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
    // Conversion errors are cleared and reported as false, never raised. Examples are a NaN float
    // (ValueError), an infinite float (OverflowError) and a non-decimal text.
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
    // Out-of-range values saturate, so a level such as 10**30 compares as the largest possible
    // level instead of failing.
    out = overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : r;
    return true;
}

// The caller's scope from a scope triple of texts.
vhk::CallerScope caller_scope(py::handle scope) {
    vhk::CallerScope c;
    py::object org = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 0));
    py::object user = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 1));
    py::object role = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(scope.ptr(), 2));
    // All three parts go through str first, so an int org id compares by its text form, as it does
    // in in_scope.
    c.org = text_bytes(str_obj(org));
    c.user = text_bytes(str_obj(user));
    py::str rt = str_obj(role);
    // An empty role text means the caller gave no role. role_ok is parsed only when a role was
    // given.
    c.role_given = PyUnicode_GET_LENGTH(rt.ptr()) > 0;
    if (c.role_given) c.role_ok = role_number(rt, c.role);
    return c;
}

// A document's scope from its metadata mapping.
vhk::DocScope doc_scope(py::handle meta) {
    vhk::DocScope d;
    d.org = text_bytes(scope_part(meta, "org_id"));
    d.user = text_bytes(scope_part(meta, "user_id"));
    // A document without role_level counts as level 0. An unreadable level leaves role_ok false.
    py::object role = map_get(meta, "role_level", py::int_(0));
    d.role_ok = role_number(role, d.role);
    return d;
}

// The scope test on a metadata mapping (see `_in_scope`).
bool in_scope(py::handle meta, py::handle scope) {
    // Only an exact tuple is accepted, so a list scope raises TypeError. The length errors repeat
    // the messages of Python's own unpacking.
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
    // A falsy caller role ('', 0 or None) skips the role test, so the document is in scope on org
    // and user alone.
    if (!vh::truthy(role)) return true;
    int64_t mine = 0, theirs = 0;
    try {
        // If either level is unreadable, the document is out of scope. For example, a document at
        // level 2 is in scope for caller role '3' (2 <= 3) and out of scope for caller role '1'.
        if (!role_number(map_get(meta, "role_level", py::int_(0)), mine)) return false;
        if (!role_number(role, theirs)) return false;
    } catch (py::error_already_set&) {
        return false;
    }
    // The comparison is signed, so a document level below a caller's level 0 (for example -1) is
    // still visible to that caller.
    return mine <= theirs;
}

// Lower-case SHA-256 hex of `text` followed by the sorted-key JSON of `meta`
// (its `str` form when JSON cannot hold it) when `meta` is truthy.
std::string det_id(py::handle text, py::handle meta) {
    std::string data = text_bytes(text);
    // Falsy metadata ({} or None) adds nothing, so a text with empty metadata gets the same id as
    // the text alone.
    if (!meta.is_none() && vh::truthy(meta)) {
        py::object part;
        try {
            py::dict kw;
            kw["sort_keys"] = true;
            // sort_keys makes the id independent of key order: {'a': 1, 'b': 2} and {'b': 2, 'a':
            // 1} give the same hash.
            part = vh::json_dumps(meta, kw);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Metadata that json cannot serialise, such as a set inside it, falls back to str. For
            // a dict, str follows insertion order, so the sorting no longer applies.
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
    // Exact lists and tuples are read item by item through float conversion, so int items work and
    // a text item raises TypeError.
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
    // Any other result, such as an array, goes through numpy as float32 and is flattened, so a 1×n
    // array gives n floats. The buffer is read as contiguous floats.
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
    // An unset variable falls back to the default text. A variable that is set but empty is kept
    // and fails to parse below.
    if (v.is_none()) return py::str(fallback);
    return v;
}
py::int_ env_int(const char* name, const char* fallback) {
    py::object t = env_text(name, fallback);
    // Parsed in base 10 like int(): '256' works, while '2.5' or '' raise ValueError naming nothing
    // but the text.
    PyObject* r = PyLong_FromUnicodeObject(t.ptr(), 10);
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::int_>(r);
}
py::float_ env_float(const char* name, const char* fallback) {
    py::object t = env_text(name, fallback);
    // Parsed like float(): '0.75', '1e3' and 'inf' are accepted here, and env_seconds refuses the
    // non-finite ones afterwards.
    PyObject* r = PyFloat_FromString(t.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::float_>(r);
}
long long env_positive(const char* name, const char* fallback) {
    // Values beyond long long saturate first. Zero and negative values raise ValueError with the
    // variable's name.
    long long n = as_ll(env_int(name, fallback));
    if (n < 1) vh::value_error(std::string(name) + " must be at least 1, got " + std::to_string(n));
    return n;
}
double env_seconds(const char* name, const char* fallback, bool allow_zero = false) {
    // The float goes through the seconds check, so a variable set to 'nan' or '-1' is refused with
    // its name in the message.
    return seconds_arg(env_float(name, fallback), name, allow_zero);
}

template <class T>
T* native(py::handle self, const char* what) {
    // Each native object keeps its state in the _vh_native capsule. The capsule name doubles as a
    // type check, so a flush thread passed where an LRU is expected fails as not initialized.
    PyObject* cap = PyObject_GetAttr(self.ptr(), VH_NAME("_vh_native"));
    if (!cap) {
        PyErr_Clear();
        vh::runtime_error(std::string(what) + " is not initialized");
    }
    void* p = PyCapsule_GetPointer(cap, what);
    Py_DECREF(cap);
    if (!p) {
        PyErr_Clear();
        vh::runtime_error(std::string(what) + " is not initialized");
    }
    return static_cast<T*>(p);
}

// ---------------------------------------------------------------------------
// _LRU: native state
// ---------------------------------------------------------------------------

struct PyKey {
    // The key is a raw object pointer paired with its hash, computed once. lru_set takes a
    // reference before inserting, and Released gives it back when the entry leaves.
    PyObject* o;
    Py_hash_t h;
};
struct PyKeyHash {
    // The Python hash is used as it is. Keys that are equal in Python, such as 1 and 1.0, land in
    // the same bucket and compare equal below.
    size_t operator()(const PyKey& k) const { return size_t(k.h); }
};
struct PyKeyEq {
    bool operator()(const PyKey& a, const PyKey& b) const {
        // Identity short-cuts the comparison. An __eq__ that raises is rethrown as a Python error
        // from inside the native lookup.
        if (a.o == b.o) return true;
        int r = PyObject_RichCompareBool(a.o, b.o, Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
};
using Cache = vhk::LruTtl<PyKey, PyObject*, PyKeyHash, PyKeyEq>;

struct LruState {
    // Both cache and gen are read and written only under this lock. It is a GilMutex, so waiting
    // for it does not deadlock with the GIL.
    vh::GilMutex mu;
    Cache cache;
    uint64_t gen = 0;  // bumped by every invalidation, under `mu`
    LruState(long long cap, double ttl) : cache(cap, ttl) {}
};

// Entries taken out of the cache, released once the lock is gone.
struct Released {
    // Entries that are evicted, expired or removed are collected here while the lock is held. They
    // are released only when this object is destroyed after the lock scope, so no key's or value's
    // __del__ runs under the lock.
    std::vector<Cache::Entry> items;
    ~Released() {
        for (auto& e : items) {
            Py_XDECREF(e.key.o);
            Py_XDECREF(e.value);
        }
    }
};

void lru_free(PyObject* cap) {
    // The capsule's destructor moves every entry out and releases it before deleting the state. A
    // capsule with the wrong name is ignored.
    auto* st = static_cast<LruState*>(PyCapsule_GetPointer(cap, "vh.LRU"));
    if (!st) {
        PyErr_Clear();
        return;
    }
    {
        Released r;
        st->cache.remove_if([](const PyKey&) { return true; }, r.items);
    }
    delete st;
}

PyKey make_key(py::handle k) {
    // Hashing happens before any lock is taken. An unhashable key, such as a list, raises
    // TypeError before the cache is touched.
    Py_hash_t h = PyObject_Hash(k.ptr());
    if (h == -1 && PyErr_Occurred()) vh::throw_python();
    return PyKey{k.ptr(), h};
}

// `get`; the value (a new reference) or a null object on a miss.
py::object lru_get(LruState* st, py::handle k) {
    // The clock is read before locking, so expiry is judged against the time the call began.
    double now = wall_now();
    PyKey key = make_key(k);
    Released r;
    PyObject* out = nullptr;
    Cache::Found f;
    {
        vh::GilLock lock(st->mu);
        f = st->cache.get(key, now, out, r.items);
        // The reference is taken while the lock still holds the entry, so a concurrent eviction
        // cannot free the value before it is returned.
        if (f == Cache::Found::Hit) Py_INCREF(out);
    }
    py::object lg = logger();
    if (f == Cache::Found::Miss) {
        vh::log(lg, vh::DEBUG, "_LRU.get: miss (key not present)");
        // A null object, not None, marks a miss. Callers can therefore tell a cached None from a
        // miss; the Python get method merges both into None.
        return py::object();
    }
    if (f == Cache::Found::Expired) {
        vh::log(lg, vh::DEBUG, "_LRU.get: expired entry; deleting and returning miss");
        return py::object();
    }
    py::object v = py::reinterpret_steal<py::object>(out);
    vh::log(lg, vh::DEBUG, "_LRU.get: hit (recency updated)");
    return v;
}

// `set`; with `gen` given, only while no invalidation ran since it was read.
bool lru_set(LruState* st, py::handle k, py::handle v, const uint64_t* gen = nullptr) {
    PyKey key = make_key(k);
    Released r;
    size_t size;
    size_t before = 0;
    {
        vh::GilLock lock(st->mu);
        // A stale generation skips the store and leaves the cache as it was. Because the check and
        // the write happen under one lock, no invalidation can run between them.
        if (gen && *gen != st->gen) return false;
        before = st->cache.size();
        double now = wall_now();
        // The cache now owns one reference each to the key and the value. A replaced or evicted
        // entry hands its references back through r.items.
        Py_INCREF(k.ptr());
        Py_INCREF(v.ptr());
        try {
            st->cache.set(key, v.ptr(), now, r.items);
        } catch (...) {
            throw;
        }
        // The size is read under the lock, so the log line reports the state right after this
        // write.
        size = st->cache.size();
    }
    py::object lg = logger();
    // A size that did not grow while entries came back means a new key pushed an old one out. For
    // example, with cap 2 holding a and b, setting c returns a in r.items and the size stays 2.
    if (size <= before && !r.items.empty() && vh::log_enabled(lg, vh::DEBUG)) {
        // A new key that evicted the oldest one (a replacement keeps the size
        // and hands back its own key object, which is not an eviction).
        for (auto& e : r.items)
            if (e.key.o != k.ptr())
                vh::log(lg, vh::DEBUG, "_LRU.set: capacity reached; evicted oldest key=%r",
                        py::reinterpret_borrow<py::object>(e.key.o));
    }
    if (vh::log_enabled(lg, vh::DEBUG))
        vh::log(lg, vh::DEBUG, "%s",
                py::str("_LRU.set: stored key; size=" + std::to_string(size) + "/" + std::to_string(st->cache.cap())));
    return true;
}

// The wrapper's invalidation rule: cached answers of the same organisation
// and user whose caller role is at least the document's.
struct ScopeRule {
    // Organisation and user are compared as texts. doc_role is the level of the document being
    // written or deleted.
    py::str org, user;
    long long doc_role;
};

bool scope_rule_removes(const ScopeRule& rule, PyObject* key) {
    // Keys that are not tuples of at least five parts are never removed by this rule. The query
    // cache's keys are (org, user, role, query, k), with an optional condition at the end.
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 5) return false;
    py::str korg = str_obj(PyTuple_GET_ITEM(key, 0));
    py::str kuser = str_obj(PyTuple_GET_ITEM(key, 1));
    py::handle r = PyTuple_GET_ITEM(key, 2);
    long long krole = 0;
    // An empty caller role counts as level 0. A non-numeric role text raises here, and the
    // invalidation loop catches, logs and skips that key.
    if (vh::truthy(r)) {
        PyObject* n = PyLong_FromUnicodeObject(str_obj(r).ptr(), 10);
        if (!n) vh::throw_python();
        krole = as_ll(py::reinterpret_steal<py::object>(n));
    }
    if (!korg.equal(rule.org) || !kuser.equal(rule.user)) return false;
    // A cached answer is dropped when its caller's level is at least the document's. For example,
    // with doc_role 2, keys with role '2' or '3' are dropped and keys with role '1' are kept.
    return krole >= rule.doc_role;
}

// `invalidate_if` with either a Python predicate or the native scope rule.
long long lru_invalidate(LruState* st, py::handle predicate, const ScopeRule* rule) {
    Released r;
    std::vector<std::pair<py::object, py::object>> errors;  // (error, key)
    long long removed = 0;
    {
        vh::GilLock lock(st->mu);
        // The generation is bumped before the scan, so a search that read the old value cannot
        // store its result afterwards, even if no key matches.
        ++st->gen;
        std::vector<PyObject*> snapshot;
        // The keys are copied and held first, because the predicate is Python code and the
        // removals change the entry list during the loop.
        for (auto& e : st->cache.entries()) {
            Py_INCREF(e.key.o);
            snapshot.push_back(e.key.o);
        }
        for (PyObject* k : snapshot) {
            try {
                bool drop = rule ? scope_rule_removes(*rule, k) : vh::truthy(vh::call1(predicate, k));
                // The hash is recomputed for each removal. remove reports false if the entry has
                // already gone, and such a key is not counted.
                if (drop && st->cache.remove(PyKey{k, PyObject_Hash(k)}, r.items)) ++removed;
            } catch (py::error_already_set& e) {
                // A non-ordinary error, such as KeyboardInterrupt, releases the snapshot and
                // propagates. Ordinary errors are collected and logged after the lock is released,
                // and their keys stay cached.
                if (!e.matches(PyExc_Exception)) {
                    for (PyObject* s : snapshot) Py_DECREF(s);
                    throw;
                }
                errors.emplace_back(vh::exception_of(e), py::reinterpret_borrow<py::object>(k));
            }
        }
        for (PyObject* s : snapshot) Py_DECREF(s);
    }
    py::object lg = logger();
    for (auto& [err, key] : errors)
        vh::log(lg, vh::DEBUG, "_LRU.invalidate_if: predicate raised %r for key=%r", err, key);
    if (removed) vh::log(lg, vh::DEBUG, "%s", py::str("_LRU.invalidate_if: removed=" + std::to_string(removed) + " entries"));
    return removed;
}

// The capsule name vh.LRU is checked, so any object other than an _LRU made here is refused.
LruState* lru_state(py::handle lru) { return native<LruState>(lru, "vh.LRU"); }

// ---------------------------------------------------------------------------
// _FlushThread: native state (never freed: the thread may be unwound at exit)
// ---------------------------------------------------------------------------

struct FlushState {
    std::mutex m;  // guards q, later, stop; never held across a Python call
    std::vector<PyObject*> q;
    std::vector<std::pair<double, PyObject*>> later;  // retries not yet due
    bool stop = false;
    // wake ends the thread's idle wait and is set by producers and by stop. drained tells exit
    // code that a drain request was served or that the thread ended.
    vh::Signal* wake = vh::Signal::create();
    std::string name;
    // These defaults are replaced by the constructor's interval_s and batch_size.
    double interval = 0.75;
    long long batch = 64;
    std::atomic<long long> undelivered{0};  // dropped at the final cycle
    std::atomic<bool> ended{false};
    // Flush-now requests (exit begins): `drain_req` under `m`; the thread sets
    // `drain_done` to the request it served once that flush has returned.
    long long drain_req = 0;
    std::atomic<long long> drain_done{0};
    // Exit waited long enough: the callback stops before its next store call
    // (what it leaves is counted in `undelivered`), so that no call into a
    // client library is still running when the interpreter goes away.
    std::atomic<bool> abandon{false};
    vh::Signal* drained = vh::Signal::create();
};

FlushState* flush_state(py::handle t) { return native<FlushState>(t, "vh.FlushThread"); }

// Logging from the flush thread: raw C API only, so that nothing owning is
// alive in this frame if the thread is unwound at interpreter exit.
bool raw_enabled(PyObject* lg, int level) {
    // Any failure here (no such method, a call that raises, a result with no truth value) reads as
    // disabled and leaves no error set.
    PyObject* r = PyObject_CallMethod(lg, "isEnabledFor", "i", level);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) PyErr_Clear();
    return t > 0;
}

void raw_log(int level, const std::string& msg, PyObject* exc = nullptr) {
    PyObject* mod = vh::Module::current().handle().ptr();
    // The logger is looked up on the module for each message. Nothing is cached across calls, so
    // nothing outlives the call.
    PyObject* lg = PyObject_GetAttrString(mod, "logger");
    if (!lg) {
        PyErr_Clear();
        return;
    }
    if (raw_enabled(lg, level)) {
        PyObject* text = PyUnicode_DecodeUTF8(msg.data(), Py_ssize_t(msg.size()), "replace");
        PyObject* meth = PyObject_GetAttrString(lg, "log");
        // The message goes in as the argument of a '%s' format, so percent signs inside it are not
        // read as format directives.
        PyObject* args = text ? Py_BuildValue("(isO)", level, "%s", text) : nullptr;
        // exc_info receives the exception instance itself; logging accepts an instance and prints
        // its traceback.
        PyObject* kw = exc ? Py_BuildValue("{sO}", "exc_info", exc) : nullptr;
        PyObject* r = (meth && args) ? PyObject_Call(meth, args, kw) : nullptr;
        Py_XDECREF(r);
        Py_XDECREF(kw);
        Py_XDECREF(args);
        Py_XDECREF(meth);
        Py_XDECREF(text);
        // Any failure while building or calling log is cleared, so logging never raises into the
        // flush loop.
        if (!r) PyErr_Clear();
    }
    Py_DECREF(lg);
}

std::string float_text(double d) {
    // The repr of a Python float keeps log lines identical to Python's own formatting, for example
    // 0.75 and 5.0.
    py::object r = py::repr(py::float_(d));
    return vh::to_string(r);
}

// The error being raised, as an exception object carrying its traceback (a
// new reference); the error indicator is cleared.
PyObject* fetch_exception() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    // Normalizing turns a lazily raised error into an instance. The traceback is attached to that
    // instance so that exc_info can still print it later.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    // The type and traceback references are dropped. The caller owns the returned instance, which
    // is null if no error was set.
    return v;
}

// The pause after a failed flush: `seconds`, or less when a stop is requested
// meanwhile (the final flush must not wait for it).
void pause_unless_stopped(FlushState* st, double seconds) {
    // The steady clock is used so that a change of the wall clock cannot stretch or cut the pause.
    double end = steady_now() + seconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(st->m);
            if (st->stop) return;
        }
        double left = end - steady_now();
        if (left <= 0) return;
        // Each wake-up, such as an enqueue, re-checks the stop flag and then waits again for
        // whatever is left of the pause.
        st->wake->wait(left);
        st->wake->clear();
    }
}

// The thread's body.
void flush_run(PyObject* self, FlushState* st) {
    // An owned reference. Every exit from the loop, normal or by a non-ordinary error, releases it
    // first.
    PyObject* fn = PyObject_GetAttrString(self, "fn");  // owned for the whole run
    if (!fn) vh::throw_python();
    std::vector<PyObject*> pending;
    // last is the wall time of the last successful flush. It starts at 0, so the first pending
    // items go on the first pass.
    double last = 0.0;
    for (;;) {
        bool idle;
        double wait_s = st->interval;
        {
            std::lock_guard<std::mutex> g(st->m);
            // The thread counts as idle only when nothing is queued, no stop was asked for and no
            // drain request is open. Only then does it wait.
            idle = st->q.empty() && !st->stop && st->drain_req == st->drain_done.load();
            if (idle && !st->later.empty()) {
                double now = steady_now();
                // The wait is cut to the nearest due retry. For example, interval 0.75 s with a
                // retry due in 0.2 s waits 0.2 s, and an overdue retry gives 0, so there is no
                // wait.
                for (auto& [due, item] : st->later) wait_s = std::min(wait_s, std::max(0.0, due - now));
            }
        }
        if (idle && wait_s > 0) st->wake->wait(wait_s);
        // The signal is cleared after every pass, so the next idle wait starts fresh.
        st->wake->clear();
        std::vector<PyObject*> taken, retries;
        bool stop;
        long long drain_req;
        {
            double now = steady_now();
            std::lock_guard<std::mutex> g(st->m);
            // The whole queue is taken in one swap, so producers only ever wait for this short
            // block.
            taken.swap(st->q);
            stop = st->stop;
            drain_req = st->drain_req;
            std::vector<std::pair<double, PyObject*>> keep;
            for (auto& d : st->later) {
                // During a stop or an open drain, every delayed retry is taken at once, due or
                // not, so the final or requested flush includes it. Otherwise only due retries are
                // taken.
                if (stop || drain_req != st->drain_done.load() || d.first <= now)
                    retries.push_back(d.second);
                else
                    keep.push_back(d);
            }
            st->later.swap(keep);
        }
        // Items left pending by a failed flush stay at the front, then come the retries, then the
        // new items, so older work is sent first.
        pending.insert(pending.end(), retries.begin(), retries.end());
        pending.insert(pending.end(), taken.begin(), taken.end());
        bool drain = drain_req != st->drain_done.load();
        double now = wall_now();
        // A flush happens when pending reaches the batch size, when the interval has passed since
        // the last success, when the wall clock went back (now < last), or on a stop or drain. For
        // example, with batch 64 and 10 items pending, the thread waits for the interval, while 64
        // pending items go at once.
        if (!pending.empty() && (static_cast<long long>(pending.size()) >= st->batch || now - last >= st->interval ||
                                 now < last || stop || drain)) {
            PyObject* batch = PyList_New(Py_ssize_t(pending.size()));
            if (!batch) vh::throw_python();
            for (size_t i = 0; i < pending.size(); ++i) {
                // PyList_SET_ITEM steals a reference, so each item is incremented first. pending
                // keeps its own references until the call succeeds.
                Py_INCREF(pending[i]);
                PyList_SET_ITEM(batch, Py_ssize_t(i), pending[i]);
            }
            raw_log(vh::DEBUG, st->name + ": flushing batch size=" + std::to_string(pending.size()) +
                                   " stop=" + (stop ? "True" : "False"));
            // The callback runs on this thread while holding the GIL. For the wrappers in this
            // module it is _flush_docs or _flush_ids.
            PyObject* r = PyObject_CallOneArg(fn, batch);
            Py_DECREF(batch);
            if (r) {
                Py_DECREF(r);
                // Success releases every pending item. last moves forward only on success.
                for (PyObject* p : pending) Py_DECREF(p);
                pending.clear();
                last = now;
            } else {
                // A non-ordinary error, such as SystemExit, ends the thread: fn is released and
                // the error leaves run.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    Py_DECREF(fn);
                    vh::throw_python();  // not an ordinary error: the thread ends with it
                }
                // Taking the exception clears the error indicator, so the calls that follow run
                // with no error pending.
                PyObject* exc = fetch_exception();
                // A callback that delivered part of the batch names the items it kept;
                // only those stay pending.
                PyObject* keep = exc ? PyObject_GetAttrString(exc, "_flush_keep") : nullptr;
                // Without a _flush_keep list, the whole batch stays pending and is sent again. For
                // example, if the callback keeps 2 items of a batch of 5, only those 2 stay; the
                // other 3 are released, having been delivered, parked or dropped by the callback.
                if (keep && PyList_CheckExact(keep)) {
                    std::vector<PyObject*> kept;
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keep); ++i) {
                        PyObject* it = PyList_GET_ITEM(keep, i);
                        Py_INCREF(it);
                        kept.push_back(it);
                    }
                    for (PyObject* p : pending) Py_DECREF(p);
                    pending.swap(kept);
                }
                Py_XDECREF(keep);
                PyErr_Clear();
                PyObject* text = exc ? PyObject_Str(exc) : nullptr;
                std::string msg = st->name + ": flush error: ";
                if (text) {
                    // backslashreplace still logs a message that holds lone surrogates, where
                    // strict encoding would lose it.
                    PyObject* b = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
                    if (b) {
                        msg.append(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
                        Py_DECREF(b);
                    }
                    Py_DECREF(text);
                }
                PyErr_Clear();
                raw_log(vh::ERROR, msg, exc);
                Py_XDECREF(exc);
                // The pause spaces out retries; after the final flush none follows.
                if (!stop && !drain) pause_unless_stopped(st, std::min(st->interval * 2.0, 30.0));
            }
        }
        if (drain) {
            // drain_done is set even when the flush failed. A drain request is answered by one
            // attempt, not by delivery.
            st->drain_done = drain_req;
            st->drained->set();
        }
        if (stop) {
            // Anything still pending at stop is counted as undelivered and released. There is no
            // retry after the final cycle.
            if (!pending.empty()) {
                raw_log(vh::DEBUG, st->name + ": stopping with " + std::to_string(pending.size()) +
                                       " pending items (dropping)");
                st->undelivered += static_cast<long long>(pending.size());
                for (PyObject* p : pending) Py_DECREF(p);
            }
            Py_DECREF(fn);
            // ended tells the exit report that items still in q or later will never be read, so it
            // counts them too.
            st->ended = true;
            st->drained->set();
            return;
        }
    }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// CachingVectorProvider: native state (lives as long as the wrapper, which is
// the whole process)
// ---------------------------------------------------------------------------

struct VsState {
    vh::GilMutex mu;  // guards `shadow`
    vhk::ShadowIndex shadow;
    // The shadow index is trimmed to this many documents after each add.
    long long local_cap = 1000;
    // Used on the flush thread only:
    std::unordered_map<std::string, long long> tries;    // refusals of a doc singled out as the cause
    std::unordered_map<std::string, long long> suspect;  // flushes in a row whose head this doc failed alone
    double retry_s = 5.0;
    double retry_cap_s = 300.0;
    // Settings for retrying refused documents: the base pause, its cap, and the try count from
    // which the cap is always used.
    long long max_tries = 8;
};

// Flushes in a row whose head document must fail on its own before the others
// are sent around it: an outage shorter than this keeps the delivery order.
constexpr long long kIsolateAfter = 3;

VsState* vs_state(py::handle self) { return native<VsState>(self, "vh.VsState"); }

void release_tags(const std::vector<uint64_t>& tags) {
    // The tags of the shadow index are owned document references. Each removed tag is released
    // here, outside the index lock.
    for (uint64_t t : tags) Py_DECREF(reinterpret_cast<PyObject*>(t));
}

py::list local_docs(py::handle self) {
    VsState* st = vs_state(self);
    py::object local_doc = vh::Module::current().attr("_LocalDoc");
    py::object np = vh::Module::current().attr("_np");
    std::vector<std::tuple<std::string, std::vector<float>, py::object>> rows;
    {
        // Rows are copied under the lock, with new references to their documents. The Python
        // objects are built only after the lock is released.
        vh::GilLock lock(st->mu);
        for (size_t i = 0; i < st->shadow.size(); ++i) {
            const auto& r = st->shadow.at(i);
            rows.emplace_back(r.id, r.v, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(r.tag)));
        }
    }
    py::list out;
    for (auto& [id, v, doc] : rows) {
        py::list values;
        // The stored floats are copied into a fresh float32 array, so callers cannot change the
        // index through the view.
        for (float f : v) values.append(py::float_(f));
        py::object arr = np.attr("array")(values, py::arg("dtype") = "float32");
        out.append(local_doc(py::arg("id") = py::str(id), py::arg("emb") = arr, py::arg("doc") = doc));
    }
    return out;
}

// The FAISS save step after a write: the provider's store is saved into
// FAISS.INDEX_PATH when the store can save and the path is set, both files
// switched in one step (a reader or a crash never meets one old and one new).
void save_whole_files(py::handle store, py::handle path) { vh::save_faiss_folder(store, path); }

void persist_faiss(py::handle self, const char* ok_msg, const char* skip_msg) {
    py::object lg = logger();
    try {
        // Any ordinary failure, including a provider without get_store or a failed save, only logs
        // the skip message.
        py::object store = py::getattr(self, "remote").attr("get_store")();
        py::object path = vh::Module::current().attr("Config")().attr("get")("FAISS.INDEX_PATH");
        // The index is saved only when the store has save_local and FAISS.INDEX_PATH holds a
        // non-empty value.
        if (py::hasattr(store, "save_local") && vh::truthy(path)) {
            save_whole_files(store, path);
            vh::log(lg, vh::DEBUG, ok_msg, path);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(lg, vh::DEBUG, skip_msg);
    }
}

bool is_already_exist(py::error_already_set& e) {
    // Only a ValueError whose text contains 'already exist' counts, which covers 'already exists'.
    // Any other refusal is treated as a real failure.
    if (!e.matches(PyExc_ValueError)) return false;
    std::string m = vh::str_of(e.value());
    return m.find("already exist") != std::string::npos;
}

// ---------------------------------------------------------------------------
// CachingKGraph: native state
// ---------------------------------------------------------------------------

struct KgState {
    vh::GilMutex db;  // one statement at a time on the outbox connection
    double retry_s = 5.0;
    double retry_cap_s = 300.0;
    // These are the same retry settings as the vector wrapper's, but here the default is 5 tries.
    long long max_tries = 5;
};

KgState* kg_state(py::handle self) { return native<KgState>(self, "vh.KgState"); }

// Row ids: microseconds of the wall clock, kept strictly increasing across
// the process so two facts in one microsecond never collide.
std::atomic<long long> g_last_rid{0};

long long next_rid() {
    // For example, two calls in the same microsecond t return t and t+1. A clock set back still
    // returns the last id plus 1.
    long long now = static_cast<long long>(wall_now() * 1e6);
    long long prev = g_last_rid.load();
    for (;;) {
        long long rid = std::max(now, prev + 1);
        // On failure compare_exchange_weak reloads prev, so a race with another thread recomputes
        // from the newer value.
        if (g_last_rid.compare_exchange_weak(prev, rid)) return rid;
    }
}

void seed_rid(long long at_least) {
    long long prev = g_last_rid.load();
    // The counter only ever moves up; a lower seed leaves it unchanged.
    while (prev < at_least && !g_last_rid.compare_exchange_weak(prev, at_least)) {
    }
}

// A statement on the outbox under the wrapper's lock.
py::object db_exec(py::handle self, KgState* st, const char* sql, py::list params, bool fetch) {
    // The lock serialises statements on the single DuckDB connection that callers and the flush
    // thread share.
    vh::GilLock lock(st->db);
    py::object cur = py::getattr(self, "_db").attr("execute")(sql, params);
    // fetchall is called while the lock is still held, so no other statement can run on the cursor
    // before its rows are read.
    if (fetch) return cur.attr("fetchall")();
    return py::none();
}

// Pause before the next try of a refused write: doubling from `base`, at most `cap`.
double retry_delay(double base, long long tries, double cap) {
    // With base 5 s and cap 300 s, tries 1 to 4 wait 5, 10, 20 and 40 s, and try 7 (320 s) is cut
    // to 300 s. Counts of 0 or below use the base, and the exponent stops at 62.
    double d = base * std::pow(2.0, double(std::min<long long>(62, std::max<long long>(0, tries - 1))));
    return std::min(d, cap);
}

// Wait up to `left` seconds for a stopped flush thread to end, then report:
// an error line when it is still running, or the number of items it could
// not deliver.
void exit_join_and_report(py::handle t, double wait_s, double left, py::handle note) {
    FlushState* st = flush_state(t);
    // left can be 0, which checks without waiting.
    if (vh::truthy(t.attr("is_alive")())) t.attr("join")(py::float_(left));
    if (vh::truthy(t.attr("is_alive")())) {
        // Give up the rest of the final flush and let the call in progress end.
        st->abandon = true;
        t.attr("join")(py::float_(std::max(wait_s, 1.0)));
    }
    py::object lg = logger();
    std::string name = vh::str_of(t.attr("name"));
    // A thread still alive after both joins is reported once and left running, since it is a
    // daemon.
    if (vh::truthy(t.attr("is_alive")())) {
        vh::log(lg, vh::ERROR, "%s",
                py::str(name + ": exit: final flush still running after " + float_text(wait_s) + "s; not waiting longer" +
                        vh::str_of(note)));
        return;
    }
    long long n = st->undelivered.load();
    {
        std::lock_guard<std::mutex> g(st->m);
        // Once the thread has ended, items in q or later will never be sent, so they are added to
        // the dropped count.
        if (st->ended) n += static_cast<long long>(st->q.size() + st->later.size());
    }
    if (n > 0)
        vh::log(lg, vh::ERROR, "%s",
                py::str(name + ": exit: " + std::to_string(n) + " items could not be delivered" + vh::str_of(note)));
}

}  // namespace

VH_MODULE(stashfront, m) {
    // These modules are bound as module attributes; wall_now, for example, reads the clock through
    // the time binding.
    for (const char* name : {"atexit", "hashlib", "json", "logging", "os", "threading", "time", "dataclasses", "typing"})
        m.set(name, py::module_::import(name));
    m.set("duckdb", py::module_::import("duckdb"));
    m.set("_np", py::module_::import("numpy"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.set("MemoryMetadata", vh::import_attr("varnholt.agents.memory.types", "MemoryMetadata"));
    m.set("SearchFilter", vh::import_attr("varnholt.agents.memory.types", "SearchFilter"));
    m.make_logger();

    // -- _LRU ---------------------------------------------------------------
    vh::ClassBuilder(m, "_LRU")
        .doc("Small thread-safe LRU cache with a time to live per entry.")
        .method("def __init__(self, cap=256, ttl_s=30)",
                [](vh::Args& a) -> py::object {
                    // cap and ttl_s accept floats and are truncated, so cap=2.9 keeps 2 entries
                    // and ttl_s=0.5 becomes 0.
                    py::int_ cap = whole_arg(a[1], "cap");
                    py::int_ ttl = whole_arg(a[2], "ttl_s");
                    long long c = as_ll(cap);
                    // Only the capacity is bounded from below. The lifetime is passed on as it is,
                    // saturating if it is huge.
                    if (c < 1) vh::value_error("cap must be at least 1, got " + vh::str_of(cap));
                    a[0].attr("cap") = cap;
                    a[0].attr("ttl") = ttl;
                    auto* st = new LruState(c, double(as_ll(ttl)));
                    // The capsule owns the state. When the _LRU object is collected, lru_free
                    // releases every entry.
                    a[0].attr("_vh_native") = py::capsule(st, "vh.LRU", &lru_free);
                    vh::log(logger(), vh::DEBUG, "_LRU initialized with cap=%s, ttl_s=%s", cap, ttl);
                    return py::none();
                })
        .method("def get(self, k)",
                [](vh::Args& a) -> py::object {
                    py::object v = lru_get(lru_state(a[0]), a[1]);
                    // A miss and a stored None both come back as None here. similarity_search
                    // calls lru_get directly so that it can tell them apart.
                    return v ? v : py::none();
                },
                "The stored value, or None on a miss or an expired entry.")
        .method("def set(self, k, v)",
                [](vh::Args& a) -> py::object {
                    // This store ignores the generation and always writes.
                    lru_set(lru_state(a[0]), a[1], a[2]);
                    return py::none();
                })
        .method("def invalidate_prefix(self, prefix: tuple)",
                [](vh::Args& a) -> py::object {
                    LruState* st = lru_state(a[0]);
                    py::tuple prefix = py::reinterpret_borrow<py::tuple>(a[1]);
                    Py_ssize_t n = PyTuple_GET_SIZE(prefix.ptr());
                    auto matches = [&](const PyKey& k) {
                        // Only tuple keys at least as long as the prefix match, compared item by
                        // item with ==. For example, the prefix ('o1', 'u1') removes ('o1', 'u1',
                        // '2', 'q', 5) but not ('o1', 'u2', '2', 'q', 5).
                        if (!PyTuple_Check(k.o) || PyTuple_GET_SIZE(k.o) < n) return false;
                        for (Py_ssize_t i = 0; i < n; ++i) {
                            int r = PyObject_RichCompareBool(PyTuple_GET_ITEM(k.o, i), PyTuple_GET_ITEM(prefix.ptr(), i), Py_EQ);
                            if (r < 0) throw py::error_already_set();
                            if (!r) return false;
                        }
                        return true;
                    };
                    Released r;
                    size_t removed;
                    {
                        vh::GilLock lock(st->mu);
                        // The generation bump blocks the stores of searches that began before this
                        // invalidation.
                        ++st->gen;
                        removed = st->cache.remove_if(matches, r.items);
                    }
                    vh::log(logger(), vh::DEBUG, "_LRU.invalidate_prefix: removed=%d for prefix=%r", py::int_(removed), prefix);
                    return py::none();
                })
        .method("def invalidate_if(self, predicate)",
                [](vh::Args& a) -> py::object {
                    return py::int_(lru_invalidate(lru_state(a[0]), a[1], nullptr));
                },
                "Remove every entry whose key `predicate` accepts; the number removed.")
        .method("def _delete(self, k)",
                [](vh::Args& a) -> py::object {
                    // Internal: the caller holds the cache's lock.
                    LruState* st = lru_state(a[0]);
                    Released r;
                    // This method takes no lock itself. The removed entry is released when r goes
                    // out of scope.
                    st->cache.remove(make_key(a[1]), r.items);
                    return py::none();
                })
        .method("def _generation(self)",
                [](vh::Args& a) -> py::object {
                    LruState* st = lru_state(a[0]);
                    vh::GilLock lock(st->mu);
                    // Read under the lock, so the value pairs correctly with a later
                    // _set_if_current.
                    return py::int_(st->gen);
                },
                "Counter of invalidations, for stores that must not follow one.")
        .method("def _set_if_current(self, k, v, generation)",
                [](vh::Args& a) -> py::object {
                    // The generation is read as a whole number. A larger int saturates before the
                    // conversion to unsigned.
                    uint64_t g = uint64_t(as_ll(whole_arg(a[3], "generation")));
                    return py::bool_(lru_set(lru_state(a[0]), a[1], a[2], &g));
                },
                "Store unless an invalidation ran since `generation` was read.")
        .property("def _d(self)",
                  [](vh::Args& a) -> py::object {
                      LruState* st = lru_state(a[0]);
                      // The debug view maps each key to (timestamp, value). It is built under the
                      // lock and holds new references, not the cache's own.
                      py::dict d;
                      vh::GilLock lock(st->mu);
                      for (auto& e : st->cache.entries())
                          d[py::handle(e.key.o)] = py::make_tuple(py::float_(e.ts), py::handle(e.value));
                      return d;
                  })
        .property("def _order(self)",
                  [](vh::Args& a) -> py::object {
                      LruState* st = lru_state(a[0]);
                      py::list out;
                      vh::GilLock lock(st->mu);
                      for (auto& e : st->cache.entries()) out.append(py::handle(e.key.o));
                      return out;
                  })
        .build();

    // -- _FlushThread --------------------------------------------------------
    vh::ClassBuilder(m, "_FlushThread")
        .base(vh::import_attr("threading", "Thread"))
        .doc("Background write-behind thread: gathers enqueued items and hands them, one list per\n"
             "flush, to its callback.")
        .method("def __init__(self, name: str, fn_flush_batch, interval_s, batch_size)",
                [](vh::Args& a) -> py::object {
                    py::int_ batch;
                    // batch_size is type-checked first, so a text gets the int TypeError. A float
                    // is truncated, and a flag passes as 1 or 0. A batch size of 0 or below makes
                    // every pass with pending items flush.
                    if (PyLong_Check(a[4].ptr()) || PyFloat_Check(a[4].ptr()) ||
                        vh::isinstance(a[4], vh::import_attr("numbers", "Real")))
                        batch = whole_arg(a[4], "batch_size");
                    else
                        arg_type_error(a[4], "batch_size", "int");
                    // interval_s is both the longest idle wait and the shortest spacing between
                    // timed flushes. It must be finite and above 0.
                    double interval = seconds_arg(a[3], "interval_s");
                    // The thread is a daemon, so it never keeps the interpreter alive. The exit
                    // hooks give it a bounded chance to flush.
                    vh::import_attr("threading", "Thread").attr("__init__")(a[0], py::arg("name") = a[1],
                                                                             py::arg("daemon") = true);
                    a[0].attr("fn") = a[2];
                    a[0].attr("interval_s") = py::float_(interval);
                    a[0].attr("batch_size") = batch;
                    auto* st = new FlushState();  // never freed (see FlushState)
                    st->name = vh::str_of(a[1]);
                    st->interval = interval;
                    st->batch = as_ll(batch);
                    // The capsule has no destructor, because the state must stay valid while the
                    // daemon thread may still run during interpreter exit.
                    a[0].attr("_vh_native") = py::capsule(st, "vh.FlushThread");
                    vh::log(logger(), vh::INFO, "%s",
                            py::str(st->name + ": initialized flusher with interval_s=" + float_text(interval) +
                                    ", batch_size=" + vh::str_of(batch)));
                    return py::none();
                })
        .method("def enqueue(self, item)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    size_t n;
                    // The queue owns a reference to the item until the flush thread releases it
                    // after delivery, or at stop.
                    Py_INCREF(a[1].ptr());
                    {
                        std::lock_guard<std::mutex> g(st->m);
                        st->q.push_back(a[1].ptr());
                        n = st->q.size();
                    }
                    // wake ends the idle wait, so the item is looked at on the next pass instead
                    // of after the full interval.
                    st->wake->set();
                    py::object lg = logger();
                    if (vh::log_enabled(lg, vh::DEBUG)) {
                        try {
                            // Only texts and ints are logged by value. Other items are logged by
                            // type name, so a tuple holding a whole document is not rendered.
                            py::object preview = (PyUnicode_Check(a[1].ptr()) || PyLong_Check(a[1].ptr()))
                                                     ? py::reinterpret_borrow<py::object>(a[1])
                                                     : py::object(py::str(Py_TYPE(a[1].ptr())->tp_name));
                            vh::log(lg, vh::DEBUG, "%s: enqueued item=%r; q_len=%d", py::str(st->name), preview, py::int_(n));
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            vh::log(lg, vh::DEBUG, "%s: enqueued item; q_len=%d", py::str(st->name), py::int_(n));
                        }
                    }
                    return py::none();
                })
        .method("def _enqueue_later(self, item, delay_s)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    double delay = seconds_arg(a[2], "delay_s", true);
                    // The due time uses the steady clock, like the loop's own comparisons. A delay
                    // of 0 makes the retry due at once.
                    double due = steady_now() + delay;
                    Py_INCREF(a[1].ptr());
                    {
                        std::lock_guard<std::mutex> g(st->m);
                        st->later.emplace_back(due, a[1].ptr());
                    }
                    st->wake->set();
                    return py::none();
                },
                "Queue `item` again once `delay_s` seconds have passed (a retry that must not hold up\n"
                "newer items).")
        .method("def run(self)",
                [](vh::Args& a) -> py::object {
                    // threading.Thread.start calls this on the new thread. An exception that
                    // escapes flush_run ends the thread.
                    flush_run(a[0].ptr(), flush_state(a[0]));
                    return py::none();
                })
        .method("def stop(self)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    {
                        std::lock_guard<std::mutex> g(st->m);
                        // stop only sets the flag and wakes the thread. The thread then runs one
                        // final flush, with no pause on failure, and drops whatever stays pending.
                        st->stop = true;
                    }
                    st->wake->set();
                    vh::log(logger(), vh::INFO, "%s", py::str(st->name + ": stop requested"));
                    return py::none();
                })
        .property("def _q(self)",
                  [](vh::Args& a) -> py::object {
                      FlushState* st = flush_state(a[0]);
                      std::vector<PyObject*> items;
                      {
                          std::lock_guard<std::mutex> g(st->m);
                          // A snapshot with new references. It holds only items the thread has not
                          // yet taken.
                          items = st->q;
                          for (PyObject* p : items) Py_INCREF(p);
                      }
                      py::list out;
                      for (PyObject* p : items) out.append(py::reinterpret_steal<py::object>(p));
                      return out;
                  })
        .method("def _undelivered(self)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    long long n = st->undelivered.load();
                    std::lock_guard<std::mutex> g(st->m);
                    // Read under the lock, so the queue sizes and ended agree with the thread's
                    // last step.
                    if (st->ended) n += static_cast<long long>(st->q.size() + st->later.size());
                    return py::int_(n);
                },
                "Items this thread will not deliver: dropped at its final cycle, or queued after it.")
        .build();

    // Exit of a flush thread, in two steps (see `_exit_drain_all` and
    // `_exit_flush_all`): stop it and wait, bounded, for its final flush; then
    // say what could not be delivered.
    m.def("def _exit_flush(flusher, wait_s, leftover_note)",
          [](vh::Args& a) -> py::object {
              py::object t = py::reinterpret_borrow<py::object>(a[0]);
              double wait_s = seconds_arg(a[1], "wait_s", true);
              // Called only to check that the argument is a flush thread before it is stopped.
              flush_state(t);
              t.attr("stop")();
              // The whole wait_s is the budget for the first join.
              exit_join_and_report(t, wait_s, wait_s, a[2]);
              return py::none();
          });

    // Registered flush threads: (flusher, wait_s, leftover_note), in start order.
    m.set("_EXIT_FLUSHERS", py::list());

    m.def("def _exit_drain_all()",
          [](vh::Args&) -> py::object {
              // Exit begins: every flush thread hands over all it holds now, while the
              // stores and their client libraries are all still open. Bounded wait.
              py::list entries = vh::import_attr("builtins", "list")(vh::Module::current().attr("_EXIT_FLUSHERS"));
              double start = steady_now();
              std::vector<std::tuple<FlushState*, long long, double>> asked;
              for (auto e : entries) {
                  py::object t = e[py::int_(0)];
                  FlushState* st = flush_state(t);
                  // wait_s is checked for every entry, alive or not. Threads that have already
                  // ended are skipped.
                  double wait_s = seconds_arg(e[py::int_(1)], "wait_s", true);
                  if (!vh::truthy(t.attr("is_alive")())) continue;
                  long long req;
                  {
                      std::lock_guard<std::mutex> g(st->m);
                      // Each request gets a higher number. The thread answers by setting
                      // drain_done to the number it served.
                      req = ++st->drain_req;
                  }
                  st->wake->set();
                  // Every thread is asked first and waited on afterwards, so the drains run side
                  // by side and each deadline counts from the same start.
                  asked.emplace_back(st, req, start + wait_s);
              }
              for (auto& [st, req, deadline] : asked) {
                  // The wait ends when the request was served, when the thread ended, or at the
                  // deadline. drained carries both kinds of news, so it is cleared and checked
                  // again.
                  while (st->drain_done.load() < req && !st->ended.load()) {
                      double left = deadline - steady_now();
                      if (left <= 0) break;
                      st->drained->wait(left);
                      st->drained->clear();
                  }
              }
              return py::none();
          });

    m.def("def _exit_flush_all()",
          [](vh::Args&) -> py::object {
              // After the program's own threads have ended: stop every flush thread
              // (their final flushes run side by side), wait, bounded, and report.
              py::list entries = vh::import_attr("builtins", "list")(vh::Module::current().attr("_EXIT_FLUSHERS"));
              double start = steady_now();
              // Every thread is stopped before any is waited on, so the final flushes overlap.
              for (auto e : entries) e[py::int_(0)].attr("stop")();
              for (auto e : entries) {
                  double wait_s = seconds_arg(e[py::int_(1)], "wait_s", true);
                  // Each remaining budget counts from the shared start. For example, if both
                  // threads have 5 s and the first join took 3 s, the second thread gets 2 s.
                  exit_join_and_report(e[py::int_(0)], wait_s, std::max(0.0, start + wait_s - steady_now()), e[py::int_(2)]);
              }
              return py::none();
          });

    // -- _LocalDoc -----------------------------------------------------------
    {
        py::object dc = py::module_::import("dataclasses");
        py::list fields;
        fields.append(py::make_tuple("id", vh::import_attr("builtins", "str")));
        fields.append(py::make_tuple("emb", m.attr("_np").attr("ndarray")));
        fields.append(py::make_tuple("doc", m.attr("Document")));
        // A dataclass with the fields id, emb and doc, used only by the _local view.
        py::object cls = dc.attr("make_dataclass")("_LocalDoc", fields);
        cls.attr("__module__") = m.name();
        cls.attr("__doc__") = "One entry of the shadow index: document id, its embedding and the document.";
        m.set("_LocalDoc", cls);
    }

    // -- CachingVectorProvider -------------------------------------------------
    auto register_instance = [](py::handle cls, py::handle remote) -> py::object {
        py::object lock = cls.attr("_LOCK");
        py::dict table = cls.attr("_INSTANCES");
        // Instances are keyed by the provider's address. The instance keeps the provider alive, so
        // that address cannot pass to another object while the entry exists.
        py::int_ key = py::reinterpret_steal<py::int_>(PyLong_FromVoidPtr(remote.ptr()));
        lock.attr("acquire")();
        py::object inst;
        try {
            if (table.contains(key)) {
                inst = table[key];
            } else {
                // object.__new__ makes the instance without calling __init__. Python then calls
                // __init__ on every construction, and the once guard turns the calls after the
                // first into no-ops.
                inst = vh::import_attr("builtins", "object").attr("__new__")(cls);
                // Keeps the provider alive, so its identity stays its own.
                inst.attr("remote") = remote;
                inst.attr("_initialized") = false;
                table[key] = inst;
            }
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
        return inst;
    };

    // Runs `body` once per instance, under the class's initialisation lock.
    auto once = [](py::handle self, const std::function<void()>& body) {
        py::object lock = py::type::handle_of(self).attr("_INIT_LOCK");
        lock.attr("acquire")();
        try {
            // _initialized becomes true only as the body's last step. A body that raised leaves it
            // false, so the next construction tries again.
            py::object done = vh::getattr_or(self, "_initialized", py::bool_(false));
            if (!vh::truthy(done)) body();
        } catch (...) {
            lock.attr("release")();
            throw;
        }
        lock.attr("release")();
    };

    auto base_folder = [](py::handle cache_dir) -> py::object {
        // An empty or None cache_dir falls back to CACHE_DIR from Config, with ./data/cache as its
        // default.
        if (!cache_dir.is_none() && vh::truthy(cache_dir)) return py::reinterpret_borrow<py::object>(cache_dir);
        return vh::Module::current().attr("Config")().attr("get")("CACHE_DIR", "./data/cache");
    };

    auto start_flusher = [](py::handle self, const char* name, const char* fn_name, const char* batch_default,
                            const char* leftover) {
        // The interval is read without the seconds check here. _FlushThread's own check then
        // refuses zero, negative and non-finite values.
        double interval = PyFloat_AsDouble(env_float("VH_CACHE_FLUSH_S", "0.75").ptr());
        py::int_ batch = env_int("VH_CACHE_BATCH", batch_default);
        double exit_wait = env_seconds("VH_CACHE_EXIT_WAIT_S", "5", true);
        py::object flusher = vh::Module::current().attr("_FlushThread")(
            py::arg("name") = name, py::arg("fn_flush_batch") = py::getattr(self, fn_name),
            py::arg("interval_s") = interval, py::arg("batch_size") = batch);
        // The flusher is stored before it starts, so its callback can reach self._flusher from the
        // first cycle.
        self.attr("_flusher") = flusher;
        flusher.attr("start")();
        vh::Module& mod = vh::Module::current();
        // The registry keeps start order, and the exit hooks report in that order.
        mod.attr("_EXIT_FLUSHERS").attr("append")(py::make_tuple(flusher, py::float_(exit_wait), py::str(leftover)));
        // The hooks are registered once per process, with the first flusher. Later flushers only
        // join the registry.
        if (!vh::truthy(vh::getattr_or(mod.handle(), "_EXIT_HOOKED", py::bool_(false)))) {
            // Before the stores shut down, whatever order they were opened in.
            vh::at_exit_start(mod.attr("_exit_drain_all"));
            vh::at_exit_first(mod.attr("_exit_flush_all"));
            mod.set("_EXIT_HOOKED", py::bool_(true));
        }
    };

    py::object threading = py::module_::import("threading");
    // Class attributes are shared by every instance: the instance table and its lock, a re-entrant
    // initialisation lock, and one embeddings client made at most once.
    vh::ClassBuilder(m, "CachingVectorProvider")
        .doc("Write-behind wrapper around a VectorStore provider.\n\n"
             "- add_documents: stages documents into a small local in-memory index (read-your-writes),\n"
             "  enqueues a background flush to the remote provider and returns at once.\n"
             "- similarity_search: tries the query cache, then the local index, then the remote provider,\n"
             "  merging unique results.")
        .attr("_INSTANCES", py::dict())
        .attr("_LOCK", threading.attr("Lock")())
        .attr("_INIT_LOCK", threading.attr("RLock")())
        .attr("_emb", py::none())
        .method("def __new__(cls, remote_provider, *, cache_dir: Optional[str] = None)",
                [register_instance](vh::Args& a) -> py::object { return register_instance(a[0], a[1]); })
        .method("def __init__(self, remote_provider, *, cache_dir: Optional[str] = None) -> None",
                [once, base_folder, start_flusher](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    once(self, [&] {
                        // The import is outside the try below, so a failure to import propagates
                        // instead of leaving embeddings off.
                        py::object oe = vh::import_attr("langchain_openai", "OpenAIEmbeddings");
                        self.attr("remote") = a[1];
                        py::object os = vh::Module::current().attr("os");
                        py::object folder = os.attr("path").attr("join")(base_folder(a[2]), "vs");
                        self.attr("cache_dir") = folder;
                        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
                        py::object lg = logger();
                        vh::log(lg, vh::INFO, "CachingVectorProvider init: cache_dir=%s, remote_provider=%s", folder,
                                py::str(Py_TYPE(a[1].ptr())->tp_name));
                        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
                        // The client is made once per class. If that fails, None is stored: the
                        // shadow index is then off, add_documents writes synchronously, and the
                        // next first initialisation tries again.
                        if (cls.attr("_emb").is_none()) {
                            try {
                                vh::seed_tiktoken_cache();
                                cls.attr("_emb") = oe();
                                vh::log(lg, vh::DEBUG, "CachingVectorProvider: OpenAIEmbeddings loaded for local shadow index");
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                cls.attr("_emb") = py::none();
                                vh::log(lg, vh::WARNING, "CachingVectorProvider: local embeddings unavailable: %s", e.value());
                            }
                        }
                        self.attr("emb") = cls.attr("_emb");
                        // The local cap, the query cache's cap and lifetime, and the retry
                        // settings all come from the environment. An unparsable value raises and
                        // leaves the instance uninitialised.
                        long long local_cap = env_positive("VH_CACHE_VS_LOCAL_CAP", "1000");
                        self.attr("_local_cap") = py::int_(local_cap);
                        auto* st = new VsState();  // lives as long as the wrapper: the whole process
                        st->local_cap = local_cap;
                        self.attr("_vh_native") = py::capsule(st, "vh.VsState");
                        self.attr("_doc_index") = py::dict();
                        // These texts are read only to log them as given; the same values are
                        // parsed as ints just below.
                        py::object qcap_t = env_text("VH_CACHE_Q_CAP", "256");
                        py::object qttl_t = env_text("VH_CACHE_Q_TTL", "30");
                        vh::log(lg, vh::DEBUG, "CachingVectorProvider config: local_cap=%s, qcache_cap=%s, qcache_ttl=%s",
                                py::int_(local_cap), qcap_t, qttl_t);
                        py::int_ qcap = env_int("VH_CACHE_Q_CAP", "256");
                        py::int_ qttl = env_int("VH_CACHE_Q_TTL", "30");
                        st->retry_s = env_seconds("VH_CACHE_RETRY_S", "5");
                        // The cap is never below the base pause.
                        st->retry_cap_s = std::max(st->retry_s, env_seconds("VH_CACHE_RETRY_MAX_S", "300"));
                        st->max_tries = env_positive("VH_CACHE_MAX_TRIES", "8");
                        self.attr("_qcache") =
                            vh::Module::current().attr("_LRU")(py::arg("cap") = qcap, py::arg("ttl_s") = qttl);
                        // The flusher starts last, once the state its callback uses is in place.
                        start_flusher(self, "VSFlush", "_flush_docs", "64", "");
                        vh::log(lg, vh::INFO, "CachingVectorProvider: background flusher started for vector store");
                        self.attr("_initialized") = true;
                    });
                    return py::none();
                })
        .property("def _local(self)", [](vh::Args& a) -> py::object { return local_docs(a[0]); },
                  "The shadow index, oldest first (a snapshot list of _LocalDoc).")
        .method("def add_documents(self, documents: list, ids: Optional[list] = None, allow_update=True, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    py::list documents = py::reinterpret_borrow<py::list>(a[1]);
                    py::object ids = py::reinterpret_borrow<py::object>(a[2]);
                    bool allow_update = vh::truthy(a[3]);
                    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[4]);
                    py::object lg = logger();
                    // An empty ids list counts as not given, so each id then comes from its
                    // document.
                    bool ids_given = !ids.is_none() && py::len(ids) > 0;
                    if (vh::log_enabled(lg, vh::INFO))
                        vh::log(lg, vh::INFO, "%s",
                                py::str("add_documents: count=" + std::to_string(py::len(documents)) + ", ids_provided=" +
                                        (ids_given ? "True" : "False") + ", allow_update=" + (allow_update ? "True" : "False") +
                                        ", extra_keys=" + vh::str_of(py::list(kwargs))));
                    // An organisation the provider cannot store under is refused before anything is staged.
                    if (kwargs.contains("org_id")) {
                        // check_org_id is called only if the provider has one. Its exception
                        // aborts the call before any document is staged.
                        py::object check = vh::getattr_or(self.attr("remote"), "check_org_id", py::none());
                        if (!check.is_none()) check(kwargs["org_id"]);
                    }
                    py::list result;
                    py::dict extra = kwargs.attr("copy")();
                    // local_only is taken out of the keywords, so it is never forwarded to the
                    // provider. With it set, documents are staged and indexed but never written
                    // remotely.
                    bool local_only = vh::truthy(extra.attr("pop")("local_only", false));
                    py::object emb = self.attr("emb");
                    py::object doc_index = self.attr("_doc_index");
                    py::object flusher = self.attr("_flusher");
                    for (size_t i = 0; i < py::len(documents); ++i) {
                        py::object doc = documents[py::int_(i)];
                        // Given ids are matched to documents by position. Otherwise the document's
                        // own id attribute is used.
                        py::object cand = ids_given ? py::object(ids[py::int_(i)]) : vh::getattr_or(doc, "id", py::none());
                        py::object old_meta = vh::getattr_or(doc, "metadata", py::none());
                        py::object doc_id;
                        if (!cand.is_none() && vh::truthy(cand)) {
                            doc_id = cand;
                        } else {
                            py::object content = doc.attr("page_content");
                            vh::require_str(content, "text");
                            // A document without a usable id gets one from its content and
                            // metadata, so the same text and metadata always map to the same id.
                            doc_id = py::str(det_id(content, old_meta));
                        }
                        // A new mapping: the caller's own is never written to.
                        py::dict meta = (old_meta.is_none() || !vh::truthy(old_meta)) ? py::dict() : vh::copy_dict(old_meta);
                        doc.attr("metadata") = meta;
                        if (!meta.contains("__doc_id__")) meta["__doc_id__"] = doc_id;
                        result.append(doc_id);
                        // Staging reads doc.metadata, so it must come after the replacement above.
                        self.attr("_stage_local")(doc_id, doc);
                        py::tuple scope = scope_triple(meta, "role_level");
                        py::object role_v = map_get(meta, "role_level", py::int_(0));
                        // The document's role goes through int(). A text '2' works and a missing
                        // role is 0, but a text like 'high' raises ValueError out of
                        // add_documents.
                        PyObject* rn = PyNumber_Long(role_v.ptr());
                        if (!rn) vh::throw_python();
                        py::object role = py::reinterpret_steal<py::object>(rn);
                        // Cached answers this document could change are dropped before the write
                        // is queued or sent.
                        py::object inval = self.attr("_invalidate_for_new_doc")(scope, role);
                        try {
                            py::object r2 = scope[py::int_(2)];
                            // The index entry keeps the role as an int for use by delete. A role
                            // that cannot be read is logged, and the entry is skipped.
                            py::object rv = vh::truthy(r2) ? py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(r2.ptr(), 10))
                                                           : py::object(py::int_(0));
                            if (!rv) vh::throw_python();
                            doc_index[doc_id] = py::make_tuple(scope[py::int_(0)], scope[py::int_(1)], rv);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            vh::log_exc(lg, vh::DEBUG, e, "add_documents: failed to index doc scope for delete invalidation");
                        }
                        // Without embeddings there is no shadow index, so the write is sent to the
                        // provider at once. A failure is only logged, and the id is still
                        // returned.
                        if (emb.is_none()) {
                            try {
                                if (!local_only) {
                                    py::list one;
                                    one.append(doc);
                                    py::list one_id;
                                    one_id.append(doc_id);
                                    py::dict kw = extra.attr("copy")();
                                    kw["ids"] = one_id;
                                    kw["allow_update"] = py::bool_(allow_update);
                                    self.attr("remote").attr("add_documents")(one, **kw);
                                    persist_faiss(self, "add_documents: persisted FAISS index to %s",
                                                  "add_documents: FAISS persist skipped (not available)");
                                    vh::log(lg, vh::DEBUG, "add_documents: synchronously flushed doc_id=%r to remote", doc_id);
                                }
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                vh::log_exc(lg, vh::ERROR, e, "add_documents: synchronous remote add failed");
                            }
                        } else if (!local_only) {
                            // The queued item is (kind, document, id, allow_update, keywords).
                            // _flush_docs reads it by these positions.
                            flusher.attr("enqueue")(py::make_tuple("add", doc, doc_id, py::bool_(allow_update), extra.attr("copy")()));
                            vh::log(lg, vh::DEBUG, "add_documents: staged doc_id=%r, scope=%s, cache_invalidated=%s", doc_id,
                                    py::str(scope), inval);
                        }
                    }
                    vh::log(lg, vh::INFO, "%s", py::str("add_documents: staged=" + std::to_string(py::len(result)) + " docs; returning ids"));
                    return result;
                })
        .method("def similarity_search(self, query: str, k=5, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    py::object query = py::reinterpret_borrow<py::object>(a[1]);
                    // k is truncated to a whole number and forms part of the cache key, so k=5 and
                    // k=5.0 share one entry.
                    py::int_ k = whole_arg(a[2], "k");
                    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
                    py::object lg = logger();
                    if (vh::log_enabled(lg, vh::DEBUG))
                        vh::log(lg, vh::DEBUG, "%s",
                                py::str("similarity_search: query_len=" + std::to_string(PyUnicode_GET_LENGTH(query.ptr())) +
                                        ", k=" + vh::str_of(k) + ", kwargs_keys=" + vh::str_of(py::list(kwargs))));
                    py::object filt = map_get(kwargs, "filter", py::none());
                    // filter takes precedence over where. A falsy filter lets where be used.
                    py::object cond = (!filt.is_none() && vh::truthy(filt)) ? filt : map_get(kwargs, "where", py::none());
                    try {
                        if (vh::log_enabled(lg, vh::INFO))
                            vh::log(lg, vh::INFO, "similarity_search: scope org=%s user=%s role=%s provider=%s where=%s",
                                    map_get(kwargs, "org_id", py::none()), map_get(kwargs, "user_id", py::none()),
                                    map_get(kwargs, "caller_role_level", py::none()),
                                    py::str(Py_TYPE(self.attr("remote").ptr())->tp_name), cond);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                    // The scope parts are texts: a missing keyword becomes '' and a None becomes
                    // 'None'.
                    py::tuple scope = py::make_tuple(scope_part(kwargs, "org_id"), scope_part(kwargs, "user_id"),
                                                     scope_part(kwargs, "caller_role_level"));
                    // The metadata condition is part of the key: a filtered search must never be
                    // answered with the result of another filter, or of none.
                    py::tuple ck;
                    if (!cond.is_none() && vh::truthy(cond)) {
                        py::object cond_key;
                        try {
                            py::dict kw;
                            kw["sort_keys"] = true;
                            cond_key = vh::json_dumps(cond, kw);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            // A condition json cannot serialise is keyed by its repr.
                            cond_key = py::repr(cond);
                        }
                        ck = py::make_tuple(scope[py::int_(0)], scope[py::int_(1)], scope[py::int_(2)], query, k, cond_key);
                    } else {
                        ck = py::make_tuple(scope[py::int_(0)], scope[py::int_(1)], scope[py::int_(2)], query, k);
                    }
                    py::object qc = self.attr("_qcache");
                    LruState* st = lru_state(qc);
                    py::object cached = lru_get(st, ck);
                    // An empty cached list is still a hit; only a null object is a miss.
                    if (cached) {
                        if (vh::log_enabled(lg, vh::DEBUG))
                            vh::log(lg, vh::DEBUG, "%s",
                                    py::str("similarity_search: cache HIT for scope=" + vh::str_of(scope) +
                                            " query_hash=" + query_hash8(query) + " k=" + vh::str_of(k) + "; returning " +
                                            std::to_string(py::len(cached)) + " docs"));
                        return cached;
                    }
                    uint64_t gen;
                    {
                        vh::GilLock lock(st->mu);
                        // The generation is read before searching. A write or delete during the
                        // search makes the final store fail.
                        gen = st->gen;
                    }
                    py::list merged;
                    py::set seen;
                    // The identity used for merging is the document id, else __doc_id__ in its
                    // metadata, else the same hash add_documents would compute.
                    auto identity = [](py::handle doc) -> py::object {
                        py::object id = vh::getattr_or(doc, "id", py::none());
                        if (!id.is_none() && vh::truthy(id)) return id;
                        py::object meta = doc.attr("metadata");
                        py::object did = meta.attr("get")("__doc_id__");
                        if (!did.is_none() && vh::truthy(did)) return did;
                        py::object content = doc.attr("page_content");
                        vh::require_str(content, "text");
                        return py::str(det_id(content, meta));
                    };
                    // Local hits come first, so they win over the provider's copies of the same
                    // documents.
                    py::object local_hits = self.attr("_local_search")(query, k, scope);
                    vh::log(lg, vh::DEBUG, "%s", py::str("similarity_search: local_hits=" + std::to_string(py::len(local_hits))));
                    for (auto d : local_hits) {
                        py::object did = identity(d);
                        if (!seen.contains(did)) {
                            seen.add(did);
                            merged.append(d);
                        }
                    }
                    py::object remote_docs;
                    try {
                        // Every keyword, the scope ones included, goes to the provider, with k set
                        // to the whole number.
                        py::dict kw = kwargs.attr("copy")();
                        kw["k"] = k;
                        remote_docs = self.attr("remote").attr("similarity_search")(query, **kw);
                        try {
                            vh::log(lg, vh::INFO, "similarity_search: remote provider returned %d docs", py::int_(py::len(remote_docs)));
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                        }
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log_exc(lg, vh::WARNING, e, "similarity_search: remote provider failed; continuing with local hits");
                        // When the provider fails, only local hits are returned, and that result
                        // is still cached.
                        remote_docs = py::list();
                    }
                    long long dropped = 0;
                    for (auto d : remote_docs) {
                        // Provider hits pass the same scope test as local ones: a provider that
                        // ignores a scope keyword must not leak another tenant's documents.
                        py::object meta = vh::getattr_or(d, "metadata", py::none());
                        if (meta.is_none() || !vh::truthy(meta)) meta = py::dict();
                        // Provider hits get the same scope test as local ones. A hit without
                        // metadata is judged as empty metadata, so it passes only for a caller
                        // whose org and user are both ''.
                        if (!in_scope(meta, scope)) {
                            ++dropped;
                            continue;
                        }
                        py::object did = identity(d);
                        if (!seen.contains(did)) {
                            seen.add(did);
                            merged.append(d);
                        }
                    }
                    if (dropped)
                        vh::log(lg, vh::DEBUG, "%s",
                                py::str("similarity_search: dropped " + std::to_string(dropped) +
                                        " provider hits outside scope=" + vh::str_of(scope)));
                    // A negative k gives no results. The merged list is cut to k in place.
                    long long kk = std::max(0LL, as_ll(k));
                    if (static_cast<long long>(py::len(merged)) > kk) {
                        if (PyList_SetSlice(merged.ptr(), Py_ssize_t(kk), PY_SSIZE_T_MAX, nullptr) < 0) vh::throw_python();
                    }
                    // Not stored when a write or delete invalidated the cache meanwhile: this
                    // result may predate it.
                    bool stored = lru_set(st, ck, merged, &gen);
                    if (vh::log_enabled(lg, vh::DEBUG))
                        vh::log(lg, vh::DEBUG, "%s",
                                py::str("similarity_search: merged_results=" + std::to_string(py::len(merged)) +
                                        (stored ? "; cache SET for scope=" : "; cache skipped (invalidated meanwhile) for scope=") +
                                        vh::str_of(scope) + " query_hash=" + query_hash8(query)));
                    return merged;
                })
        .method("def delete(self, *args, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    py::tuple args = py::reinterpret_borrow<py::tuple>(a[1]);
                    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[2]);
                    py::object lg = logger();
                    vh::log(lg, vh::INFO, "delete: invoked; attempting local invalidation then delegating to remote");
                    py::object ids = py::list();
                    // ids come from a first positional argument that is a list, else from the ids
                    // keyword. Nothing else counts.
                    if (py::len(args) > 0 && PyList_Check(args[py::int_(0)].ptr())) ids = args[py::int_(0)];
                    if (!vh::truthy(ids)) {
                        py::object kid = map_get(kwargs, "ids", py::none());
                        ids = (!kid.is_none() && vh::truthy(kid)) ? kid : py::object(py::list());
                    }
                    if (vh::truthy(ids)) {
                        VsState* st = vs_state(self);
                        std::unordered_set<std::string> gone;
                        py::list id_list;
                        vh::for_each(ids, [&](py::object id) {
                            id_list.append(id);
                            // Only text ids can match shadow entries. Other ids still reach the
                            // provider's delete.
                            if (PyUnicode_Check(id.ptr())) gone.insert(text_bytes(id));
                        });
                        std::vector<uint64_t> dropped;
                        {
                            vh::GilLock lock(st->mu);
                            st->shadow.remove_if([&](const std::string& id) { return gone.count(id) > 0; }, dropped);
                        }
                        release_tags(dropped);
                        {
                            // A search running now must not cache what it found before this delete.
                            LruState* ls = lru_state(self.attr("_qcache"));
                            vh::GilLock lock(ls->mu);
                            // The bump alone removes nothing; the scoped invalidation below
                            // removes the entries.
                            ++ls->gen;
                        }
                        vh::log(lg, vh::DEBUG, "%s",
                                py::str("delete: removed " + std::to_string(py::len(id_list)) + " docs from local shadow index"));
                        py::object index = self.attr("_doc_index");
                        for (auto id : id_list) {
                            // Only ids that add_documents recorded in this process have a scope to
                            // invalidate with.
                            py::object entry = index.attr("pop")(id, py::none());
                            if (entry.is_none()) continue;
                            py::tuple e = entry;
                            py::object removed = self.attr("_invalidate_for_new_doc")(
                                py::make_tuple(e[py::int_(0)], e[py::int_(1)], str_obj(e[py::int_(2)])), e[py::int_(2)]);
                            vh::log(lg, vh::DEBUG, "delete: invalidated %s cache entries for doc_id=%r scope=%s", removed, id,
                                    py::str(entry));
                        }
                    } else {
                        vh::log(lg, vh::DEBUG, "delete: no ids provided for local invalidation");
                    }
                    py::dict kw = kwargs.attr("copy")();
                    // The provider's delete gets the original arguments, and its result is
                    // returned.
                    return self.attr("remote").attr("delete")(*args, **kw);
                })
        .staticmethod("def _det_id(text: str, meta)",
                      [](vh::Args& a) -> py::object { return py::str(det_id(a[0], a[1])); },
                      "Deterministic document id: SHA-256 of the text and the sorted-key JSON of the metadata.")
        .staticmethod("def _scope_key(meta)",
                      [](vh::Args& a) -> py::object { return scope_triple(a[0], "role_level"); })
        .staticmethod("def _scope_from_kwargs(kwargs)",
                      [](vh::Args& a) -> py::object { return scope_triple(a[0], "caller_role_level"); })
        .staticmethod("def _in_scope(meta, scope)",
                      [](vh::Args& a) -> py::object { return py::bool_(in_scope(a[0], a[1])); })
        .method("def _stage_local(self, doc_id: str, doc) -> None",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    py::object lg = logger();
                    py::object emb = self.attr("emb");
                    if (emb.is_none()) {
                        vh::log(lg, vh::DEBUG, "_stage_local: embeddings unavailable; skipping local shadow index");
                        return py::none();
                    }
                    std::vector<float> v;
                    vhk::DocScope scope;
                    try {
                        // Embedding and reading the scope happen outside the lock, so the
                        // embedding call never blocks readers of the index.
                        v = to_floats(emb.attr("embed_query")(a[2].attr("page_content")));
                        py::object meta = a[2].attr("metadata");
                        if (meta.is_none() || !vh::truthy(meta)) meta = py::dict();
                        scope = doc_scope(meta);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log_exc(lg, vh::WARNING, e, "_stage_local: embedding failed; doc not staged locally");
                        return py::none();
                    }
                    VsState* st = vs_state(self);
                    std::vector<uint64_t> dropped;
                    bool ok;
                    size_t size;
                    {
                        vh::GilLock lock(st->mu);
                        // The index takes a reference to the document as its tag. If add refuses
                        // the row, that reference is released along with the dropped tags.
                        Py_INCREF(a[2].ptr());
                        ok = st->shadow.add(text_bytes(a[1]), std::move(scope), reinterpret_cast<uint64_t>(a[2].ptr()),
                                            v.data(), v.size());
                        if (!ok)
                            dropped.push_back(reinterpret_cast<uint64_t>(a[2].ptr()));
                        else
                            st->shadow.trim(size_t(st->local_cap), dropped);
                        size = st->shadow.size();
                    }
                    release_tags(dropped);
                    if (!ok) {
                        vh::log(lg, vh::WARNING, "%s",
                                py::str("_stage_local: embedding failed; doc not staged locally (length " +
                                        std::to_string(v.size()) + " differs from the index's)"));
                        return py::none();
                    }
                    vh::log(lg, vh::DEBUG, "_stage_local: staged doc_id=%r; local_size=%s/%s", a[1], py::int_(size),
                            py::int_(st->local_cap));
                    return py::none();
                })
        .method("def _local_search(self, query: str, k, scope: tuple) -> list",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    long long k = as_ll(whole_arg(a[2], "k"));
                    py::object scope = py::reinterpret_borrow<py::object>(a[3]);
                    py::object lg = logger();
                    py::object emb = self.attr("emb");
                    if (emb.is_none()) {
                        vh::log(lg, vh::DEBUG, "_local_search: embeddings unavailable; returning empty");
                        return py::list();
                    }
                    std::vector<float> q;
                    try {
                        q = to_floats(emb.attr("embed_query")(a[1]));
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        vh::log_exc(lg, vh::WARNING, e, "_local_search: query embedding failed: %s", e.value());
                        return py::list();
                    }
                    // A scope of the wrong length raises the same unpacking ValueError as
                    // in_scope, because caller_scope reads the three items directly.
                    if (PyTuple_GET_SIZE(scope.ptr()) != 3) in_scope(py::dict(), scope);  // the unpacking error
                    vhk::CallerScope cs = caller_scope(scope);
                    VsState* st = vs_state(self);
                    // The native search asks for between 1 and 10 candidates: k=50 asks for 10,
                    // and k=0 asks for 1.
                    size_t want = size_t(std::max(std::min(k, 10LL), 1LL));
                    std::vector<PyObject*> docs;
                    size_t evaluated;
                    size_t candidates;
                    {
                        vh::GilLock lock(st->mu);
                        evaluated = st->shadow.size();
                        candidates = 0;
                        if (evaluated) {
                            // Large scans run with the GIL released; the lock keeps the rows.
                            std::vector<vhk::ShadowIndex::Hit> hits;
                            // For example, 1000 documents of 1536 floats release the GIL, while
                            // 100 documents of 256 floats do not.
                            if (evaluated * q.size() > 200000) {
                                PyThreadState* ts = PyEval_SaveThread();
                                hits = st->shadow.top_k(q.data(), q.size(), want, cs);
                                PyEval_RestoreThread(ts);
                            } else {
                                hits = st->shadow.top_k(q.data(), q.size(), want, cs);
                            }
                            candidates = hits.size();
                            for (auto& h : hits) {
                                // Each candidate's document gets a new reference while the lock
                                // keeps the row, so a concurrent delete cannot free it.
                                PyObject* d = reinterpret_cast<PyObject*>(st->shadow.at(h.pos).tag);
                                Py_INCREF(d);
                                docs.push_back(d);
                            }
                        }
                    }
                    if (evaluated == 0) {
                        vh::log(lg, vh::DEBUG, "_local_search: no local docs available");
                        return py::list();
                    }
                    py::list hits;
                    for (PyObject* d : docs) {
                        py::object doc = py::reinterpret_steal<py::object>(d);
                        // The document's metadata as it is now decides.
                        py::object meta = vh::getattr_or(doc, "metadata", py::none());
                        if (meta.is_none() || !vh::truthy(meta)) meta = py::dict();
                        // Candidates are filtered again in Python, so the result can hold fewer
                        // documents than were found.
                        if (in_scope(meta, scope)) hits.append(doc);
                    }
                    vh::log(lg, vh::DEBUG, "%s",
                            py::str("_local_search: evaluated=" + std::to_string(evaluated) + ", candidate_idxs=" +
                                    std::to_string(candidates) + ", hits=" + std::to_string(py::len(hits)) +
                                    " for scope=" + vh::str_of(scope)));
                    return hits;
                })
        .method("def _invalidate_for_new_doc(self, scope: tuple, doc_role) -> int",
                [](vh::Args& a) -> py::object {
                    py::tuple scope = py::reinterpret_borrow<py::tuple>(a[1]);
                    Py_ssize_t n = PyTuple_GET_SIZE(scope.ptr());
                    if (n > 3) vh::value_error("too many values to unpack (expected 3)");
                    if (n < 3) vh::value_error("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
                    // doc_role accepts floats, which are truncated to whole numbers.
                    py::int_ role = whole_arg(a[2], "doc_role");
                    ScopeRule rule{str_obj(scope[py::int_(0)]), str_obj(scope[py::int_(1)]), as_ll(role)};
                    long long removed = lru_invalidate(lru_state(a[0].attr("_qcache")), py::none(), &rule);
                    vh::log(logger(), vh::DEBUG, "cache invalidation: scope=%s, doc_role=%s, removed=%s", py::str(scope), role,
                            py::int_(removed));
                    return py::int_(removed);
                })
        .method("def _flush_docs(self, batch: list) -> None",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    py::list batch = py::reinterpret_borrow<py::list>(a[1]);
                    py::object lg = logger();
                    VsState* st = vs_state(self);
                    // Add items, newest write of each id only.
                    std::vector<py::object> adds;
                    for (auto item : batch) {
                        // Falsy items are skipped, as are items whose kind is anything other than
                        // the text 'add'.
                        if (!vh::truthy(item)) continue;
                        py::object kind = item[py::int_(0)];
                        if (!PyUnicode_Check(kind.ptr()) || !kind.equal(py::str("add"))) continue;
                        adds.push_back(py::reinterpret_borrow<py::object>(item));
                    }
                    if (adds.empty()) {
                        vh::log(lg, vh::DEBUG, "_flush_docs: nothing to flush");
                        return py::none();
                    }
                    {
                        py::dict last;  // id -> position of its newest item
                        // For example, adds with the ids a, b, a keep b and the second a, in that
                        // order.
                        for (size_t i = 0; i < adds.size(); ++i) last[adds[i][py::int_(2)]] = py::int_(i);
                        if (py::len(last) != adds.size()) {
                            std::vector<py::object> kept;
                            for (size_t i = 0; i < adds.size(); ++i)
                                if (as_ll(last[adds[i][py::int_(2)]]) == static_cast<long long>(i)) kept.push_back(adds[i]);
                            vh::log(lg, vh::DEBUG, "%s",
                                    py::str("_flush_docs: dropped " + std::to_string(adds.size() - kept.size()) +
                                            " older writes of ids written again in the same batch"));
                            adds.swap(kept);
                        }
                    }
                    // One remote call per distinct keyword set (documents of two organisations
                    // must not lose their routing by being merged into one call).
                    std::vector<std::pair<py::object, std::vector<py::object>>> groups;
                    for (auto& it : adds) {
                        // Items are grouped by equal keyword dicts, in order of first appearance,
                        // with None counting as {}.
                        py::object kw = it[py::int_(4)];
                        if (kw.is_none()) kw = py::dict();
                        bool placed = false;
                        for (auto& g : groups)
                            if (g.first.equal(kw)) {
                                g.second.push_back(it);
                                placed = true;
                                break;
                            }
                        if (!placed) groups.push_back({kw, {it}});
                    }
                    py::object remote = self.attr("remote");
                    auto send = [&](const std::vector<py::object>& items, py::handle kw) {
                        py::list docs, ids;
                        bool allow = false;
                        for (auto& it : items) {
                            docs.append(it[py::int_(1)]);
                            ids.append(it[py::int_(2)]);
                            // The group is sent with allow_update true if any of its items asked
                            // for it.
                            allow = allow || vh::truthy(it[py::int_(3)]);
                        }
                        py::dict call_kw = vh::import_attr("builtins", "dict")(kw);
                        if (py::len(call_kw)) vh::log(lg, vh::DEBUG, "_flush_docs: forwarding kwargs to remote: %s", call_kw);
                        call_kw["ids"] = ids;
                        call_kw["allow_update"] = py::bool_(allow);
                        remote.attr("add_documents")(docs, **call_kw);
                    };
                    std::vector<py::object> delivered;
                    long long duplicates = 0;
                    auto park = [&](py::object item, py::handle err) {
                        std::string id = text_bytes(str_obj(item[py::int_(2)]));
                        // Parking clears the suspect count, because the document's failures are
                        // now counted in tries.
                        st->suspect.erase(id);
                        long long tries = ++st->tries[id];
                        // Never dropped: past the number of tries it stays queued at the
                        // slowest pace, and the exit report counts it while it waits.
                        double delay = tries >= st->max_tries ? st->retry_cap_s : retry_delay(st->retry_s, tries, st->retry_cap_s);
                        if (tries >= st->max_tries)
                            vh::log_exc(lg, vh::ERROR, err,
                                        "_flush_docs: doc_id=%r still refused after %s tries (%s); kept queued, retrying every %ss",
                                        item[py::int_(2)], py::int_(tries), err, py::float_(delay));
                        else
                            vh::log_exc(lg, vh::ERROR, err, "_flush_docs: doc_id=%r refused (%s); retrying in %ss, try %s of %s",
                                        item[py::int_(2)], err, py::float_(delay), py::int_(tries), py::int_(st->max_tries));
                        // The item moves to the flush thread's delayed lane and is no longer part
                        // of this batch.
                        self.attr("_flusher").attr("_enqueue_later")(item, delay);
                    };
                    auto one_by_one = [&](const std::vector<py::object>& items, py::handle kw) {
                        for (auto& it : items) {
                            try {
                                send({it}, kw);
                                delivered.push_back(it);
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                // A duplicate counts as already stored. Any other refusal parks
                                // the item.
                                if (is_already_exist(e))
                                    ++duplicates;
                                else
                                    park(it, vh::exception_of(e));
                            }
                        }
                    };
                    // A group the provider refuses as a whole is kept, in order, for the next
                    // cycle; the other groups go on. A document that keeps failing on its own
                    // moves to the retry lane, so it never holds the rest of its group back.
                    std::vector<py::object> held;
                    std::vector<std::pair<py::object, py::object>> lone;  // held groups of one: (item, error)
                    py::object first_error;
                    FlushState* fs = flush_state(self.attr("_flusher"));
                    for (auto& [kw, items] : groups) {
                        std::vector<py::object> rest = items;
                        while (!rest.empty()) {
                            // After abandon, the rest of the group is counted as undelivered and
                            // is not kept.
                            if (fs->abandon.load()) {
                                fs->undelivered += static_cast<long long>(rest.size());
                                rest.clear();
                                break;
                            }
                            try {
                                send(rest, kw);
                                delivered.insert(delivered.end(), rest.begin(), rest.end());
                                break;
                            } catch (py::error_already_set& e) {
                                if (!e.matches(PyExc_Exception)) throw;
                                // A duplicate error on a group means some of its ids already
                                // exist, so the group is split and the others can still go.
                                if (is_already_exist(e)) {
                                    // Only the ids already stored are dropped; the rest go one by one.
                                    if (rest.size() == 1)
                                        ++duplicates;
                                    else
                                        one_by_one(rest, kw);
                                    break;
                                }
                                py::object keys = vh::import_attr("builtins", "list")(kw);
                                vh::log_exc(lg, vh::ERROR, e, "%s",
                                            py::str("_flush_docs: remote add_documents failed for " +
                                                    std::to_string(rest.size()) + " docs (allow_update=" +
                                                    (std::any_of(rest.begin(), rest.end(), [](const py::object& it) {
                                                         return vh::truthy(it[py::int_(3)]);
                                                     }) ? "True" : "False") +
                                                    ", kwargs_keys=" + vh::str_of(keys) + ")"));
                                // Does the head fail on its own (a document the provider will not
                                // take), or does the provider refuse everything?
                                py::object head = rest.front();
                                std::vector<py::object> tail(rest.begin() + 1, rest.end());
                                py::object head_error = vh::exception_of(e);
                                // A refused group is probed with its head alone. If the head goes
                                // through, or is a duplicate, the tail is tried next.
                                if (rest.size() > 1) {
                                    try {
                                        send({head}, kw);
                                        delivered.push_back(head);
                                        rest.swap(tail);
                                        continue;
                                    } catch (py::error_already_set& he) {
                                        if (!he.matches(PyExc_Exception)) throw;
                                        if (is_already_exist(he)) {
                                            ++duplicates;
                                            rest.swap(tail);
                                            continue;
                                        }
                                        head_error = vh::exception_of(he);
                                    }
                                }
                                // A document refused before while others went through waits in
                                // the retry lane at once; otherwise only once it has failed alone
                                // in a few flushes in a row (an outage keeps the order).
                                std::string hid = text_bytes(str_obj(head[py::int_(2)]));
                                // The head is parked at once if it was parked before. Otherwise it
                                // is parked once it has failed alone in kIsolateAfter flushes in a
                                // row; with 3, the third such flush parks it and sends the tail
                                // on.
                                if (st->tries.count(hid) || (rest.size() > 1 && ++st->suspect[hid] >= kIsolateAfter)) {
                                    park(head, head_error);
                                    rest.swap(tail);
                                    continue;
                                }
                                if (!first_error) first_error = vh::exception_of(e);
                                // A group of one cannot tell a bad document from an outage, so it
                                // is marked for the check after delivery.
                                if (rest.size() == 1) lone.emplace_back(head, head_error);
                                // The rest of the group, head included, waits in order for the
                                // next cycle.
                                held.insert(held.end(), rest.begin(), rest.end());
                                break;
                            }
                        }
                    }
                    // Delivered ids start over, with their try and suspect counts cleared.
                    for (auto& d : delivered) {
                        std::string id = text_bytes(str_obj(d[py::int_(2)]));
                        st->tries.erase(id);
                        st->suspect.erase(id);
                    }
                    // A document alone in its group failed while the provider took other
                    // writes: after a few such flushes it moves to the retry lane.
                    if (!delivered.empty())
                        for (auto& [item, err] : lone)
                            if (++st->suspect[text_bytes(str_obj(item[py::int_(2)]))] >= kIsolateAfter) {
                                park(item, err);
                                held.erase(std::find_if(held.begin(), held.end(),
                                                        [&](const py::object& h) { return h.ptr() == item.ptr(); }));
                            }
                    if (duplicates)
                        vh::log(lg, vh::INFO, "%s",
                                py::str("_flush_docs: skipped " + std::to_string(duplicates) +
                                        " duplicate ids during remote add (existing ids)"));
                    if (!delivered.empty()) {
                        vh::log(lg, vh::INFO, "%s",
                                py::str("_flush_docs: flushed " + std::to_string(delivered.size()) + " docs to remote provider"));
                        // The FAISS save runs once per flush that delivered anything.
                        persist_faiss(self, "_flush_docs: persisted FAISS index to %s",
                                      "_flush_docs: FAISS persist skipped (not available)");
                    }
                    if (!held.empty()) {
                        // The flush thread keeps exactly the held items for its next cycle.
                        py::list keep;
                        for (auto& it : held) keep.append(it);
                        // The kept items are attached to the first error for flush_run. If that
                        // error takes no attributes, it is wrapped in a RuntimeError that carries
                        // them, with the original as its cause.
                        if (PyObject_SetAttrString(first_error.ptr(), "_flush_keep", keep.ptr()) < 0) {
                            PyErr_Clear();
                            py::object wrapped = vh::import_attr("builtins", "RuntimeError")(py::str(first_error));
                            wrapped.attr("__cause__") = first_error;
                            wrapped.attr("_flush_keep") = keep;
                            first_error = wrapped;
                        }
                        // Raising makes flush_run keep exactly the held items and pause before the
                        // next try.
                        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first_error.ptr())), first_error.ptr());
                        throw py::error_already_set();
                    }
                    // A normal return means the batch is done: each item was delivered, parked,
                    // skipped as a duplicate, or counted as undelivered.
                    return py::none();
                })
        .build();

    // -- CachingKGraph ---------------------------------------------------------
    m.set("_REPLAYED", py::set());  // outbox files already replayed by this process
    // One wrapper exists per graph object, made the same way as CachingVectorProvider, with a
    // DuckDB outbox file under cache_dir/kg.
    vh::ClassBuilder(m, "CachingKGraph")
        .doc("Write-behind wrapper around a knowledge graph: facts go through a durable DuckDB\n"
             "outbox and reach the graph on a background thread; searches go to the graph.")
        .attr("_INSTANCES", py::dict())
        .attr("_LOCK", threading.attr("Lock")())
        .attr("_INIT_LOCK", threading.attr("RLock")())
        .method("def __new__(cls, remote, *, cache_dir: Optional[str] = None)",
                [register_instance](vh::Args& a) -> py::object { return register_instance(a[0], a[1]); })
        .method("def __init__(self, remote, *, cache_dir: Optional[str] = None) -> None",
                [once, base_folder, start_flusher](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    once(self, [&] {
                        self.attr("remote") = a[1];
                        py::object os = vh::Module::current().attr("os");
                        py::object folder = os.attr("path").attr("join")(base_folder(a[2]), "kg");
                        self.attr("cache_dir") = folder;
                        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
                        py::object lg = logger();
                        vh::log(lg, vh::INFO, "CachingKGraph init: cache_dir=%s, remote_provider=%s", folder,
                                py::str(Py_TYPE(a[1].ptr())->tp_name));
                        auto* st = new KgState();  // lives as long as the wrapper: the whole process
                        st->retry_s = env_seconds("VH_CACHE_RETRY_S", "5");
                        st->retry_cap_s = std::max(st->retry_s, env_seconds("VH_CACHE_RETRY_MAX_S", "300"));
                        st->max_tries = env_positive("VH_CACHE_MAX_TRIES", "5");
                        py::object path = os.attr("path").attr("join")(folder, "outbox.duckdb");
                        // One file per cache folder. The table survives restarts, so rows not yet
                        // delivered remain for the next start.
                        py::object db = vh::Module::current().attr("duckdb").attr("connect")(path);
                        self.attr("_db") = db;
                        self.attr("_vh_native") = py::capsule(st, "vh.KgState");
                        db_exec(self, st,
                                "CREATE TABLE IF NOT EXISTS outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, "
                                "object TEXT, meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now())",
                                py::list(), false);
                        // Row ids stay above every id already in the file (a clock set back
                        // must not collide with a row still waiting).
                        py::list mx = db_exec(self, st, "SELECT max(id) FROM outbox", py::list(), true);
                        py::object top = mx[py::int_(0)][py::int_(0)];
                        // For example, if the file's highest id is 500, the next id is at least
                        // 501 even when the clock reads less.
                        if (!top.is_none()) seed_rid(as_ll(top));
                        // The flusher must exist before the replay below enqueues ids.
                        start_flusher(self, "KGFlush", "_flush_ids", "128", " (their rows stay in the outbox for the next start)");
                        // Rows left by a crash or an earlier exit are delivered now, once per file
                        // and process.
                        py::set replayed = vh::Module::current().attr("_REPLAYED");
                        py::object real = os.attr("path").attr("realpath")(path);
                        // The real path stops one file from being replayed twice under two
                        // spellings. A second wrapper on the same file in this process does not
                        // replay it again.
                        if (!replayed.contains(real)) {
                            replayed.add(real);
                            py::list p;
                            p.append(py::int_(st->max_tries));
                            py::list rows = db_exec(self, st, "SELECT id FROM outbox ORDER BY id", py::list(), true);
                            // Rows already at max_tries are only reported; they are replayed like
                            // the others.
                            py::list stuck = db_exec(self, st, "SELECT count(*) FROM outbox WHERE tries >= ?", p, true);
                            if (py::len(rows))
                                vh::log(lg, vh::INFO, "CachingKGraph: replaying %s rows left in the outbox", py::int_(py::len(rows)));
                            long long ns = as_ll(stuck[py::int_(0)][py::int_(0)]);
                            if (ns)
                                vh::log(lg, vh::ERROR, "CachingKGraph: %s of them were refused %s times or more before",
                                        py::int_(ns), py::int_(st->max_tries));
                            py::object fl = self.attr("_flusher");
                            // Ids are enqueued in id order, oldest first.
                            for (auto r : rows) fl.attr("enqueue")(r[py::int_(0)]);
                        }
                        vh::log(lg, vh::INFO, "CachingKGraph: background flusher started for KG outbox");
                        self.attr("_initialized") = true;
                    });
                    return py::none();
                })
        .method("def upsert_fact(self, subject: str, predicate: str, obj: str, meta) -> str",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    KgState* st = kg_state(self);
                    // The metadata must be JSON-serialisable; otherwise the call raises before any
                    // row is written.
                    py::object meta_json = vh::json_dumps(a[4]);
                    long long rid = next_rid();
                    py::list p;
                    p.append(py::int_(rid));
                    p.append(a[1]);
                    p.append(a[2]);
                    p.append(a[3]);
                    p.append(meta_json);
                    // The row is written before its id is queued, so a crash after this point
                    // keeps the fact for replay at the next start.
                    db_exec(self, st, "INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?,?,?,?,?)", p, false);
                    self.attr("_flusher").attr("enqueue")(py::int_(rid));
                    py::dict kw;
                    kw["sort_keys"] = true;
                    py::object sorted_json = vh::json_dumps(a[4], kw);
                    // The returned fact id hashes the three parts and the sorted-key metadata,
                    // joined with '|'. It does not depend on the row id or on key order.
                    std::string fid = vh::sha256_hex(text_bytes(a[1]) + "|" + text_bytes(a[2]) + "|" + text_bytes(a[3]) + "|" +
                                                     text_bytes(sorted_json));
                    py::object lg = logger();
                    if (vh::log_enabled(lg, vh::DEBUG)) {
                        py::object keys = a[4].is_none() ? py::list() : vh::import_attr("builtins", "list")(a[4]);
                        vh::log(lg, vh::DEBUG, "upsert_fact: rid=%s, subject=%r, predicate=%r, object_len=%s, meta_keys=%s, fact_id=%s",
                                py::int_(rid), a[1], a[2], py::int_(PyUnicode_GET_LENGTH(a[3].ptr())), py::repr(keys),
                                py::str(fid.substr(0, 10)));
                    }
                    return py::str(fid);
                })
        .method("def search(self, q: str, *, user_id: str, org_id: str, k=5)",
                [](vh::Args& a) -> py::object {
                    py::int_ k = whole_arg(a[4], "k");
                    // Searches go straight to the graph, so facts still waiting in the outbox are
                    // not visible to them.
                    return a[0].attr("remote").attr("search")(a[1], py::arg("user_id") = a[2], py::arg("org_id") = a[3],
                                                              py::arg("k") = k);
                })
        .method("def get_neighbours(self, *args, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::dict kw = py::reinterpret_borrow<py::dict>(a[2]).attr("copy")();
                    return a[0].attr("remote").attr("get_neighbours")(*py::reinterpret_borrow<py::tuple>(a[1]), **kw);
                })
        .method("def purge_expired(self, *args, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::dict kw = py::reinterpret_borrow<py::dict>(a[2]).attr("copy")();
                    return a[0].attr("remote").attr("purge_expired")(*py::reinterpret_borrow<py::tuple>(a[1]), **kw);
                })
        .method("def _flush_ids(self, ids: list) -> None",
                [](vh::Args& a) -> py::object {
                    py::object self = py::reinterpret_borrow<py::object>(a[0]);
                    py::list ids = py::reinterpret_borrow<py::list>(a[1]);
                    py::object lg = logger();
                    if (py::len(ids) == 0) {
                        vh::log(lg, vh::DEBUG, "_flush_ids: nothing to flush");
                        return py::none();
                    }
                    KgState* st = kg_state(self);
                    // Duplicate ids are merged. An id whose row was already deleted matches
                    // nothing and is skipped.
                    py::list uniq = vh::import_attr("builtins", "sorted")(py::set(ids));
                    std::string marks;
                    // One placeholder per id: three ids give '?,?,?'.
                    for (size_t i = 0; i < py::len(uniq); ++i) marks += i ? ",?" : "?";
                    std::string sql = "SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (" + marks + ")";
                    py::list rows = db_exec(self, st, sql.c_str(), uniq, true);
                    vh::log(lg, vh::DEBUG, "%s", py::str("_flush_ids: attempting to flush " + std::to_string(py::len(rows)) + " rows from outbox"));
                    py::object json_loads = vh::Module::current().attr("json").attr("loads");
                    py::object remote = self.attr("remote");
                    FlushState* fs = flush_state(self.attr("_flusher"));
                    long long left = static_cast<long long>(py::len(rows));
                    for (auto row : rows) {
                        // left counts the rows not yet tried, so abandon adds exactly those to the
                        // undelivered count.
                        if (fs->abandon.load()) {
                            fs->undelivered += left;  // their rows stay in the outbox
                            break;
                        }
                        --left;
                        py::object rid = row[py::int_(0)];
                        try {
                            remote.attr("upsert_fact")(row[py::int_(1)], row[py::int_(2)], row[py::int_(3)],
                                                       json_loads(row[py::int_(4)]));
                            py::list p;
                            p.append(rid);
                            // Deleted only once the graph has accepted the fact.
                            db_exec(self, st, "DELETE FROM outbox WHERE id=?", p, false);
                            vh::log(lg, vh::INFO, "_flush_ids: flushed rid=%s", rid);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            vh::log_exc(lg, vh::WARNING, e, "_flush_ids: failure for rid=%s: %s", rid, e.value());
                            // tries is the stored count plus one, with a NULL count read as 0.
                            long long tries = as_ll(row[py::int_(5)].is_none() ? py::int_(0) : py::int_(row[py::int_(5)])) + 1;
                            py::list p;
                            p.append(py::int_(tries));
                            p.append(rid);
                            db_exec(self, st, "UPDATE outbox SET tries=? WHERE id=?", p, false);
                            // Retried later on a slow schedule, without holding up newer rows; never
                            // given up on (past the number of tries, at the slowest pace).
                            double delay = tries >= st->max_tries ? st->retry_cap_s : retry_delay(st->retry_s, tries, st->retry_cap_s);
                            if (tries >= st->max_tries)
                                vh::log(lg, vh::ERROR,
                                        "_flush_ids: rid=%s still refused after %s tries (%s); kept in the outbox, retrying every %ss",
                                        rid, py::int_(tries), e.value(), py::float_(delay));
                            // A failed fact never fails the batch: each row is retried on its own
                            // through the delayed lane, while its row stays in the outbox.
                            self.attr("_flusher").attr("_enqueue_later")(rid, delay);
                        }
                    }
                    return py::none();
                })
        .build();
}
