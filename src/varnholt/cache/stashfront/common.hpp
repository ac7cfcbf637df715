// What the files of varnholt.cache.stashfront share (defined in common.cpp
// unless said otherwise): the module's logger, the clocks, argument and
// environment readers, the scope test, document ids, the native state behind
// an instance, and what both wrappers do when they are made. Private to this
// module: modules never link against one another.
#pragma once

#include "vh/kit.hpp"
#include "vh/hotpath.hpp"
#include "vhk/scope.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace stashfront {

// The module's `logger`, read at call time.
py::object logger();

// Wall-clock seconds through the module's `time` (tests may substitute it);
// seconds on a clock that never goes back.
double wall_now();
double steady_now();

// Arguments: TypeError "Argument 'name' has incorrect type (expected ..., got
// ...)"; integers (reals truncated toward zero); a whole number clamped to
// the range of long long; a finite, positive (or, allowed, zero) number of
// seconds.
[[noreturn]] void arg_type_error(py::handle v, const char* name, const char* expected);
py::int_ whole_arg(py::handle v, const char* name);
long long as_ll(py::handle v);
double seconds_arg(py::handle v, const char* name, bool allow_zero = false);

// Texts: exact bytes (lone surrogates included), `str(v)`,
// `mapping.get(key, default)`.
std::string text_bytes(py::handle s);
py::str str_obj(py::handle v);
py::object map_get(py::handle mapping, const char* key, py::handle fallback);

// Scopes: the text form of `mapping[key]` ("" when absent), the triple
// (org_id, user_id, role) of a mapping, a role level as a whole number, the
// caller's and a document's scope for the shadow index, and the scope test
// on a metadata mapping (`_in_scope`).
py::str scope_part(py::handle mapping, const char* key);
py::tuple scope_triple(py::handle mapping, const char* role_key);
bool role_number(py::handle v, int64_t& out);
vhk::CallerScope caller_scope(py::handle scope);
vhk::DocScope doc_scope(py::handle meta);
bool in_scope(py::handle meta, py::handle scope);

// Deterministic document id (`_det_id`); the short hash of a query for log
// lines; an embedding as floats.
std::string det_id(py::handle text, py::handle meta);
std::string query_hash8(py::handle q);
std::vector<float> to_floats(py::handle v);

// Environment settings, read the way the runtime's int() and float() do.
py::object env_text(const char* name, const char* fallback);
py::int_ env_int(const char* name, const char* fallback);
py::float_ env_float(const char* name, const char* fallback);
long long env_positive(const char* name, const char* fallback);
double env_seconds(const char* name, const char* fallback, bool allow_zero = false);

// `repr` of a float, as log lines show it.
std::string float_text(double d);

// Pause before the next try of a refused write: doubling from `base`, at most `cap`.
double retry_delay(double base, long long tries, double cap);

// The native state kept in `self._vh_native` (a capsule named `what`);
// RuntimeError "<what> is not initialized" when there is none.
template <class T>
T* native(py::handle self, const char* what) {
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

// The wrappers' construction: one instance per provider object (`__new__`),
// initialised once (`__init__`), under the cache folder.
py::object register_instance(py::handle cls, py::handle remote);
void once(py::handle self, const std::function<void()>& body);
py::object base_folder(py::handle cache_dir);

// In a child made by fork(), for the wrappers made before the fork: fresh
// native state (locks, the query cache), instance-table locks and flush
// threads in place of the parent's, whose locks a thread of the parent may
// have held at the fork (the old state is left as it is, never freed or
// unlocked), and whose threads do not run here. In vectorwrap.cpp and
// graphwrap.cpp; run by the fork hook of exithooks.cpp.
void renew_vectorwraps_in_child();
void renew_graphwraps_in_child();

// The wrappers of `cls` whose initialisation has completed, after giving the
// class fresh instance-table locks (in a child made by fork()).
py::list wrappers_in_child(py::handle cls);

// One per file: binds that file's names on the module. module.cpp calls them
// in this order (the order in which the module lists its names).
void register_querycache(vh::Module& m);   // querycache.cpp: `_LRU`
void register_flushthread(vh::Module& m);  // flushthread.cpp: `_FlushThread`
void register_exithooks(vh::Module& m);    // exithooks.cpp: `_exit_flush`, `_EXIT_FLUSHERS`, ..., the fork hook
void register_vectorwrap(vh::Module& m);   // vectorwrap.cpp: `_LocalDoc`, `CachingVectorProvider`
void register_graphwrap(vh::Module& m);    // graphwrap.cpp: `_REPLAYED`, `CachingKGraph`

}  // namespace stashfront
