// `_LRU`: the query cache (bounded, least recently used, with a lifetime),
// its native state, and the calls the vector wrapper makes on it directly.
#include "querycache.hpp"

#include "common.hpp"

namespace stashfront {

namespace {

// Entries taken out of the cache, released once the lock is gone.
struct Released {
    // Each entry here carries the reference to its key and the reference to its value that the
    // cache held; the destructor drops both. Every caller declares it before its locked block, so
    // the drops happen after the lock is released, where a deallocation that runs Python code
    // cannot run while the lock is held.
    std::vector<Cache::Entry> items;
    ~Released() {
        for (auto& e : items) {
            Py_XDECREF(e.key.o);
            Py_XDECREF(e.value);
        }
    }
};

// The capsule destructor cannot raise, so a failed lookup of the state under the "vh.LRU" name
// clears the error and frees nothing. Otherwise an always-true predicate moves every entry into
// `r`, whose inner scope drops their references before the state itself is deleted.
void lru_free(PyObject* cap) {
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

// The hash is computed once, outside any lock, and stored with the borrowed pointer. A result of
// -1 with an error set means the key is unhashable, and that error is raised in Python. The
// reference to the key is taken only when `lru_set` stores it.
PyKey make_key(py::handle k) {
    Py_hash_t h = PyObject_Hash(k.ptr());
    if (h == -1 && PyErr_Occurred()) vh::throw_python();
    return PyKey{k.ptr(), h};
}

}  // namespace

// `get`; the value (a new reference) or a null object on a miss.
py::object lru_get(LruState* st, py::handle k) {
    // The time is read before the lock and passed in, and the cache decides hit, miss or expired
    // against it; entries the lookup removes come back through `r.items`.
    double now = wall_now();
    PyKey key = make_key(k);
    Released r;
    PyObject* out = nullptr;
    Cache::Found f;
    {
        vh::GilLock lock(st->mu);
        f = st->cache.get(key, now, out, r.items);
        // The value gains its reference while the lock is held, so another thread's eviction
        // cannot free it before it is returned; `reinterpret_steal` below takes over that
        // reference.
        if (f == Cache::Found::Hit) Py_INCREF(out);
    }
    py::object lg = logger();
    if (f == Cache::Found::Miss) {
        vh::log(lg, vh::DEBUG, "_LRU.get: miss (key not present)");
        // This is a null object, unlike a stored None; the `get` binding turns it into None for
        // Python callers.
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
bool lru_set(LruState* st, py::handle k, py::handle v, const uint64_t* gen) {
    PyKey key = make_key(k);
    Released r;
    size_t size;
    size_t before = 0;
    {
        vh::GilLock lock(st->mu);
        // When an invalidation has raised `gen` since the caller read it, the value may be stale,
        // so nothing is stored or referenced and the result is false.
        if (gen && *gen != st->gen) return false;
        // The size is taken under the lock so the eviction test below compares two sizes from the
        // same call.
        before = st->cache.size();
        double now = wall_now();
        // The cache's own references are taken here and come back through `r.items` when the entry
        // is replaced or evicted.
        Py_INCREF(k.ptr());
        Py_INCREF(v.ptr());
        try {
            st->cache.set(key, v.ptr(), now, r.items);
        } catch (...) {
            throw;
        }
        size = st->cache.size();
    }
    py::object lg = logger();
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

// Only tuples of five or more items are checked, with org, user and role at indices 0 to 2. A
// falsy role counts as 0, and any other role's text is parsed in base 10, raising if it is not a
// number. For example, with `doc_role` 2, the rule removes role "2" or "3" and keeps "1" or "".
bool scope_rule_removes(const ScopeRule& rule, PyObject* key) {
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 5) return false;
    py::str korg = str_obj(PyTuple_GET_ITEM(key, 0));
    py::str kuser = str_obj(PyTuple_GET_ITEM(key, 1));
    py::handle r = PyTuple_GET_ITEM(key, 2);
    long long krole = 0;
    if (vh::truthy(r)) {
        PyObject* n = PyLong_FromUnicodeObject(str_obj(r).ptr(), 10);
        if (!n) vh::throw_python();
        krole = as_ll(py::reinterpret_steal<py::object>(n));
    }
    if (!korg.equal(rule.org) || !kuser.equal(rule.user)) return false;
    return krole >= rule.doc_role;
}

// `invalidate_if` with either a Python predicate or the native scope rule.
long long lru_invalidate(LruState* st, py::handle predicate, const ScopeRule* rule) {
    Released r;
    std::vector<std::pair<py::object, py::object>> errors;  // (error, key)
    long long removed = 0;
    {
        vh::GilLock lock(st->mu);
        // The counter rises even when nothing is removed, so every `_set_if_current` with an
        // earlier generation is refused.
        ++st->gen;
        // The keys are copied with their own references because the predicate runs Python code and
        // removals change the cache while it is scanned; each key stays alive after the cache
        // drops it.
        std::vector<PyObject*> snapshot;
        for (auto& e : st->cache.entries()) {
            Py_INCREF(e.key.o);
            snapshot.push_back(e.key.o);
        }
        for (PyObject* k : snapshot) {
            try {
                bool drop = rule ? scope_rule_removes(*rule, k) : vh::truthy(vh::call1(predicate, k));
                if (drop && st->cache.remove(PyKey{k, PyObject_Hash(k)}, r.items)) ++removed;
            } catch (py::error_already_set& e) {
                // Errors that are not an `Exception` release the snapshot and propagate, while the
                // others are kept and logged after the lock. A key whose predicate raised stays in
                // the cache.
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

LruState* lru_state(py::handle lru) { return native<LruState>(lru, "vh.LRU"); }
namespace {

// `_LRU.__init__`: the capacity and lifetime, and the native cache.
py::object lru_init(vh::Args& a) {
    // Both values must be whole numbers, `cap` being at least 1; `ttl_s` is passed in seconds.
    py::int_ cap = whole_arg(a[1], "cap");
    py::int_ ttl = whole_arg(a[2], "ttl_s");
    long long c = as_ll(cap);
    if (c < 1) vh::value_error("cap must be at least 1, got " + vh::str_of(cap));
    a[0].attr("cap") = cap;
    a[0].attr("ttl") = ttl;
    auto* st = new LruState(c, double(as_ll(ttl)));
    a[0].attr("_vh_native") = py::capsule(st, "vh.LRU", &lru_free);
    vh::log(logger(), vh::DEBUG, "_LRU initialized with cap=%s, ttl_s=%s", cap, ttl);
    return py::none();
}

// `_LRU.invalidate_prefix`: drops the keys (tuples) that start with `prefix`.
py::object lru_invalidate_prefix(vh::Args& a) {
    LruState* st = lru_state(a[0]);
    py::tuple prefix = py::reinterpret_borrow<py::tuple>(a[1]);
    // A key matches when it is a tuple at least as long as the prefix and equal item by item. For
    // example, ("o","u") removes ("o","u",3) but not ("o",). An empty prefix matches every tuple
    // key.
    Py_ssize_t n = PyTuple_GET_SIZE(prefix.ptr());
    auto matches = [&](const PyKey& k) {
        if (!PyTuple_Check(k.o) || PyTuple_GET_SIZE(k.o) < n) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            int r = PyObject_RichCompareBool(PyTuple_GET_ITEM(k.o, i), PyTuple_GET_ITEM(prefix.ptr(), i), Py_EQ);
            // A comparison error leaves `remove_if` as a Python exception.
            if (r < 0) throw py::error_already_set();
            if (!r) return false;
        }
        return true;
    };
    Released r;
    size_t removed;
    {
        vh::GilLock lock(st->mu);
        // The counter rises here as it does in `lru_invalidate`.
        ++st->gen;
        removed = st->cache.remove_if(matches, r.items);
    }
    vh::log(logger(), vh::DEBUG, "_LRU.invalidate_prefix: removed=%d for prefix=%r", py::int_(removed), prefix);
    return py::none();
}

}  // namespace

void register_querycache(vh::Module& m) {
    vh::ClassBuilder(m, "_LRU")
        .doc("Small thread-safe LRU cache with a time to live per entry.")
        .method("def __init__(self, cap=256, ttl_s=30)", lru_init)
        .method("def get(self, k)",
                [](vh::Args& a) -> py::object {
                    // Python callers see a miss and a stored None alike.
                    py::object v = lru_get(lru_state(a[0]), a[1]);
                    return v ? v : py::none();
                },
                "The stored value, or None on a miss or an expired entry.")
        .method("def set(self, k, v)",
                [](vh::Args& a) -> py::object {
                    lru_set(lru_state(a[0]), a[1], a[2]);
                    return py::none();
                })
        .method("def invalidate_prefix(self, prefix: tuple)", lru_invalidate_prefix)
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
                    st->cache.remove(make_key(a[1]), r.items);
                    return py::none();
                })
        .method("def _generation(self)",
                [](vh::Args& a) -> py::object {
                    // The counter is read under the lock; callers later pass it to
                    // `_set_if_current`.
                    LruState* st = lru_state(a[0]);
                    vh::GilLock lock(st->mu);
                    return py::int_(st->gen);
                },
                "Counter of invalidations, for stores that must not follow one.")
        .method("def _set_if_current(self, k, v, generation)",
                [](vh::Args& a) -> py::object {
                    // The generation goes through a signed 64-bit value into `gen`'s unsigned
                    // type.
                    uint64_t g = uint64_t(as_ll(whole_arg(a[3], "generation")));
                    return py::bool_(lru_set(lru_state(a[0]), a[1], a[2], &g));
                },
                "Store unless an invalidation ran since `generation` was read.")
        .property("def _d(self)",
                  [](vh::Args& a) -> py::object {
                      // The snapshot maps each key to (timestamp, value) and is built under the
                      // lock.
                      LruState* st = lru_state(a[0]);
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
                      // The keys are listed in the cache's own entry order.
                      for (auto& e : st->cache.entries()) out.append(py::handle(e.key.o));
                      return out;
                  })
        .build();
}

}  // namespace stashfront
