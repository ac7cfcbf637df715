// The query cache's native state (`_LRU`), for the files that use the cache
// without going through its Python methods.
#pragma once

#include "vh/kit.hpp"
#include "vhk/lru.hpp"

#include <cstdint>

namespace stashfront {

// A key of the cache: the Python object and its hash.

struct PyKey {
    PyObject* o;
    Py_hash_t h;
};
struct PyKeyHash {
    size_t operator()(const PyKey& k) const { return size_t(k.h); }
};
struct PyKeyEq {
    bool operator()(const PyKey& a, const PyKey& b) const {
        if (a.o == b.o) return true;
        int r = PyObject_RichCompareBool(a.o, b.o, Py_EQ);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
};
using Cache = vhk::LruTtl<PyKey, PyObject*, PyKeyHash, PyKeyEq>;

struct LruState {
    vh::GilMutex mu;
    Cache cache;
    uint64_t gen = 0;  // bumped by every invalidation, under `mu`
    LruState(long long cap, double ttl) : cache(cap, ttl) {}
};

LruState* lru_state(py::handle lru);

// `get`; the value (a new reference) or a null object on a miss.
py::object lru_get(LruState* st, py::handle k);

// `set`; with `gen` given, only while no invalidation ran since it was read.
bool lru_set(LruState* st, py::handle k, py::handle v, const uint64_t* gen = nullptr);

// The wrapper's invalidation rule: cached answers of the same organisation
// and user whose caller role is at least the document's.
struct ScopeRule {
    py::str org, user;
    long long doc_role;
};

// `invalidate_if` with either a Python predicate or the native scope rule.
long long lru_invalidate(LruState* st, py::handle predicate, const ScopeRule* rule);

}  // namespace stashfront
