#include "vh/storelock.hpp"

#include "vh/bounded.hpp"
#include "vh/checked.hpp"
#include "vh/hotpath.hpp"
#include "vh/numbers.hpp"
#include "vh/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace vh {

namespace {

// Keys of the interpreter's state dictionary (shared by every module).
constexpr const char* kTableKey = "varnholt.kit.store_locks.2";
constexpr const char* kForkKey = "varnholt.kit.store_locks.fork_hook";
constexpr const char* kCollectionKey = "varnholt.kit.collection_locks";
// The capsule of a store's lock; the number changes with the layout below
// (every module of one build shares it).
constexpr const char* kLockCapsule = "varnholt.kit.store_rwlock.1";

enum Mode : int { kWrite = 0, kRead = 1, kSave = 2 };

// A store's reader-writer lock (see storelock.hpp). Its mutex is held only
// for a few steps that never call Python nor wait for the GIL, so a thread
// may take it while it holds the GIL; every wait for the lock itself runs
// with the GIL released.
struct RwLock {
    std::mutex m;
    std::condition_variable cv;
    bool has_writer = false;
    unsigned long writer = 0;  // the thread that holds it alone, and how often
    long writer_depth = 0;
    std::vector<std::pair<unsigned long, long>> readers;  // thread: holds
    long save_holds = 0;        // holds taken by saves
    long writers_waiting = 0;
    bool has_upgrader = false;  // a reader waiting to write
    unsigned long upgrader = 0;
    unsigned long long version = 0;
    // Set in a forked child: threads of the parent may have left the mutex
    // or the waits in any state; nothing touches (or frees) it any more.
    std::atomic<bool> abandoned{false};

    long reads_of(unsigned long me) const {
        for (const auto& r : readers)
            if (r.first == me) return r.second;
        return 0;
    }
    bool others_read(unsigned long me) const {
        for (const auto& r : readers)
            if (r.first != me) return true;
        return false;
    }
    bool grantable(int mode, unsigned long me) const {
        if (has_writer) return writer == me;
        if (mode == kWrite) return !others_read(me);
        if (reads_of(me) > 0 || writers_waiting == 0) return true;
        // A write waits: a search still goes in beside a save under way.
        return mode == kRead && save_holds > 0;
    }
    void take(int mode, unsigned long me) {
        if (mode == kWrite) {
            if (has_writer) {
                ++writer_depth;
                return;
            }
            has_writer = true;
            writer = me;
            writer_depth = 1;
            ++version;
            return;
        }
        if (mode == kSave) ++save_holds;
        for (auto& r : readers)
            if (r.first == me) {
                ++r.second;
                return;
            }
        readers.emplace_back(me, 1);
    }
    // False when the thread held nothing of that form.
    bool give_back(int mode, unsigned long me) {
        if (mode == kWrite) {
            if (!has_writer || writer != me) return false;
            if (--writer_depth == 0) has_writer = false;
            return true;
        }
        for (auto it = readers.begin(); it != readers.end(); ++it) {
            if (it->first != me) continue;
            if (--it->second == 0) readers.erase(it);
            if (mode == kSave && save_holds > 0) --save_holds;
            return true;
        }
        return false;
    }
};

RwLock* rw_of(PyObject* capsule) {
    auto* lock = static_cast<RwLock*>(PyCapsule_GetPointer(capsule, kLockCapsule));
    if (!lock) throw_python();
    return lock;
}

void free_rw(PyObject* capsule) {
    auto* lock = static_cast<RwLock*>(PyCapsule_GetPointer(capsule, kLockCapsule));
    if (!lock) {
        PyErr_Clear();
        return;
    }
    // No hold and no waiter is left (each keeps the capsule alive), unless a
    // fork left the parent's threads' traces in it.
    if (!lock->abandoned.load()) delete lock;
}

// Take `lock` in `mode` for this thread; false when `timeout_s` (not
// negative) passed first. The caller holds the GIL.
bool rw_acquire(RwLock& lock, int mode, double timeout_s, unsigned long long* version) {
    if (lock.abandoned.load()) runtime_error("the store's lock belongs to the parent of this forked process");
    unsigned long me = PyThread_get_thread_ident();
    if (lock.m.try_lock()) {
        bool ok = lock.grantable(mode, me);
        if (ok) {
            lock.take(mode, me);
            if (version) *version = lock.version;
        }
        lock.m.unlock();
        if (ok) return true;
    }
    if (timeout_s == 0) return false;
    bool upgrade = false;
    {
        // With the GIL held: the mutex is only ever held for a few steps.
        std::lock_guard<std::mutex> held(lock.m);
        upgrade = mode == kWrite && !(lock.has_writer && lock.writer == me) && lock.reads_of(me) > 0;
        if (upgrade && lock.has_upgrader && lock.upgrader != me) {
            upgrade = false;
            mode = -1;  // refused
        } else {
            if (mode == kWrite) ++lock.writers_waiting;
            if (upgrade) {
                lock.has_upgrader = true;
                lock.upgrader = me;
            }
        }
    }
    if (mode < 0) runtime_error("another thread that reads this store waits to write it already: both would wait for good");
    // What this waiter registered, taken back: once it holds the lock, or
    // when it gives up (the timeout, or a signal's error on the main thread),
    // then as if it had never waited (readers a waiting write held back go in).
    auto unregister = [&lock, mode, upgrade] {
        if (mode == kWrite) --lock.writers_waiting;
        if (upgrade) lock.has_upgrader = false;
    };
    double end = timeout_s < 0 ? std::numeric_limits<double>::infinity() : steady_seconds() + timeout_s;
    return wait_until(
        lock.m, lock.cv, end, [&] { return lock.grantable(mode, me); },
        [&] {
            unregister();
            lock.take(mode, me);
            if (version) *version = lock.version;
        },
        [&] {
            unregister();
            if (mode == kWrite) lock.cv.notify_all();
        },
        [&] { lock.give_back(mode, me); });
}

void rw_release(RwLock& lock, int mode) {
    if (lock.abandoned.load()) return;
    unsigned long me = PyThread_get_thread_ident();
    bool had;
    {
        std::lock_guard<std::mutex> held(lock.m);
        had = lock.give_back(mode, me);
        if (had) lock.cv.notify_all();
    }
    if (!had) runtime_error("release of a store's lock that this thread does not hold");
}

// The interpreter's state dictionary (borrowed).
PyObject* interp_dict() {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!d) runtime_error("the interpreter keeps no state dictionary");
    return d;
}

// The table of this process in the interpreter's state dictionary, or null
// (borrowed; no error set).
PyObject* table_or_null() {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!d) return nullptr;
    PyObject* key = PyUnicode_FromString(kTableKey);
    if (!key) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* t = PyDict_GetItemWithError(d, key);
    Py_DECREF(key);
    if (!t || !PyDict_CheckExact(t)) {
        PyErr_Clear();
        return nullptr;
    }
    return t;
}

// Plain C callbacks (no binding layer): they may run while a store dies late
// in the interpreter's life, or in a child right after fork.

// os.register_at_fork(after_in_child=...): the child forgets the parent's
// locks (a thread of the parent may have held one at the fork, and no thread
// of the child would ever release it).
PyObject* forget_all(PyObject*, PyObject*) {
    PyObject* d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (d) {
        // The parent's store locks are left as they are, never used or freed.
        PyObject* table = PyDict_GetItemString(d, kTableKey);  // borrowed
        if (table && PyDict_CheckExact(table)) {
            Py_ssize_t pos = 0;
            PyObject *key, *entry;
            while (PyDict_Next(table, &pos, &key, &entry)) {
                if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) continue;
                auto* lock = static_cast<RwLock*>(PyCapsule_GetPointer(PyTuple_GET_ITEM(entry, 1), kLockCapsule));
                if (lock) lock->abandoned.store(true);
            }
        }
        PyErr_Clear();
        for (const char* name : {kTableKey, kCollectionKey}) {
            PyObject* key = PyUnicode_FromString(name);
            if (!key) continue;
            if (PyDict_DelItem(d, key) < 0) PyErr_Clear();
            Py_DECREF(key);
        }
    }
    PyErr_Clear();
    Py_RETURN_NONE;
}

// The weak reference's callback: the dead store's entry (`self` is its key)
// leaves the table, unless the table holds another entry under that key.
PyObject* forget_entry(PyObject* key, PyObject* ref) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (PyObject* table = table_or_null()) {
        PyObject* entry = PyDict_GetItemWithError(table, key);
        if (entry && PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 2 && PyTuple_GET_ITEM(entry, 0) == ref)
            PyDict_DelItem(table, key);
    }
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    Py_RETURN_NONE;
}

PyMethodDef kForgetAll = {"_vh_forget_store_locks", forget_all, METH_NOARGS, nullptr};
PyMethodDef kForgetEntry = {"_vh_forget_store_lock", forget_entry, METH_O, nullptr};

void arm_fork_hook(PyObject* interp) {
    py::str flag(kForkKey);
    py::list mine;
    PyObject* got = PyDict_SetDefault(interp, flag.ptr(), mine.ptr());
    if (!got) throw_python();
    if (got != mine.ptr()) return;  // armed already (also in a parent before a fork)
    py::object os = py::module_::import("os");
    py::object reg = getattr_or(os, "register_at_fork", py::none());
    if (reg.is_none()) return;  // no fork on this platform
    PyObject* fn = PyCFunction_New(&kForgetAll, nullptr);
    if (!fn) throw_python();
    reg(py::arg("after_in_child") = py::reinterpret_steal<py::object>(fn));
}

// A table of this process in the interpreter's state dictionary: under
// kTableKey {id(store): (weakref to store, capsule of its RwLock)}, under
// kCollectionKey {collection key: RLock}.
py::dict lock_table(const char* name = kTableKey) {
    PyObject* interp = interp_dict();
    py::str key(name);
    PyObject* t = PyDict_GetItemWithError(interp, key.ptr());
    if (!t) {
        if (PyErr_Occurred()) throw_python();
        py::dict fresh;
        t = PyDict_SetDefault(interp, key.ptr(), fresh.ptr());
        if (!t) throw_python();
        arm_fork_hook(interp);
    }
    if (!PyDict_CheckExact(t)) type_error("the store lock table is not a dict");
    return py::reinterpret_borrow<py::dict>(t);
}

// The lock of an entry whose weak reference still names `store`, or null.
py::object lock_of(PyObject* entry, py::handle store) {
    if (!entry || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return py::object();
    PyObject* referent = PyObject_CallNoArgs(PyTuple_GET_ITEM(entry, 0));
    if (!referent) throw_python();
    bool same = referent == store.ptr();
    Py_DECREF(referent);
    if (!same) return py::object();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
}

// The capsule of `store`'s lock, made on first use.
py::object rw_capsule(py::handle store) {
    py::dict table = lock_table();
    py::int_ key = py::reinterpret_steal<py::int_>(PyLong_FromVoidPtr(store.ptr()));
    PyObject* entry = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (!entry && PyErr_Occurred()) throw_python();
    if (py::object lock = lock_of(entry, store)) return lock;

    // Made outside the table (the weak reference may run Python code, and so
    // let another thread in); the table then keeps whichever entry came first.
    PyObject* made = PyCapsule_New(new RwLock(), kLockCapsule, free_rw);
    if (!made) throw_python();
    py::object lock = py::reinterpret_steal<py::object>(made);
    PyObject* forget = PyCFunction_New(&kForgetEntry, key.ptr());
    if (!forget) throw_python();
    PyObject* ref = PyWeakref_NewRef(store.ptr(), forget);
    Py_DECREF(forget);
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_python();
        PyErr_Clear();
        type_error("a store of type " + type_name(store) + " cannot be locked: it takes no weak references");
    }
    py::tuple fresh = py::make_tuple(py::reinterpret_steal<py::object>(ref), lock);
    if (!entry) {
        PyObject* kept = PyDict_SetDefault(table.ptr(), key.ptr(), fresh.ptr());
        if (!kept) throw_python();
        if (kept == fresh.ptr()) return lock;
        if (py::object first = lock_of(kept, store)) return first;
    }
    // An entry of a dead store under a reused identity: replaced.
    if (PyDict_SetItem(table.ptr(), key.ptr(), fresh.ptr()) < 0) throw_python();
    return lock;
}

}  // namespace

py::object store_lock(py::handle store) {
    py::object capsule = rw_capsule(store);
    RwLock* lock = rw_of(capsule.ptr());
    auto acquire = [capsule, lock](int mode) {
        return py::cpp_function(
            [capsule, lock, mode](bool blocking, double timeout) {
                double wait = !blocking ? 0.0 : timeout < 0 ? -1.0 : timeout;
                return rw_acquire(*lock, mode, wait, nullptr);
            },
            py::arg("blocking") = true, py::arg("timeout") = -1.0);
    };
    auto release = [capsule, lock](int mode) { return py::cpp_function([capsule, lock, mode]() { rw_release(*lock, mode); }); };
    return import_attr("types", "SimpleNamespace")(py::arg("acquire") = acquire(kWrite), py::arg("release") = release(kWrite),
                                                   py::arg("acquire_shared") = acquire(kRead),
                                                   py::arg("release_shared") = release(kRead));
}

py::object collection_key(py::handle store) {
    if (is_faiss_store(store)) return py::none();
    // A LangChain Chroma store: its collection's id (a UUID, unique to the
    // collection in its database).
    py::object coll;
    try {
        coll = getattr_or(store, "_collection", py::none());
    } catch (py::error_already_set& e) {
        // LangChain's property raises when the store has no collection.
        if (!e.matches(PyExc_Exception)) throw;
        coll = py::none();
    }
    if (!coll.is_none() && py::hasattr(coll, "upsert")) {
        py::object id = getattr_or(coll, "id", py::none());
        if (!id.is_none()) return py::make_tuple("chroma", py::str(id));
    }
    // A LangChain Milvus store: its connection and collection name.
    py::object name = getattr_or(store, "collection_name", py::none());
    if (PyUnicode_Check(name.ptr()) && py::hasattr(store, "get_pks")) {
        // The server or file and the database, as the connection names them (each
        // client has an alias of its own, so the alias only where nothing else says).
        py::object args = getattr_or(store, "_connection_args", py::none());
        if (PyDict_Check(args.ptr())) {
            py::dict conn = py::reinterpret_borrow<py::dict>(args);
            std::string where;
            if (conn.contains("uri")) where = str_of(conn["uri"]);
            else if (conn.contains("host")) where = str_of(conn["host"]) + ":" + str_of(conn.attr("get")("port", ""));
            std::string db = conn.contains("db_name") ? str_of(conn["db_name"]) : std::string();
            if (!where.empty()) return py::make_tuple("milvus", py::str(where), py::str(db), name);
        }
        py::object alias = getattr_or(store, "alias", py::none());
        if (!PyUnicode_Check(alias.ptr())) alias = py::str("");
        return py::make_tuple("milvus", alias, py::str(""), name);
    }
    return py::none();
}

py::object collection_lock(py::handle key) {
    py::dict table = lock_table(kCollectionKey);
    PyObject* found = PyDict_GetItemWithError(table.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw_python();
    // Made outside the table; the table keeps whichever lock came first.
    py::object lock = import_attr("threading", "RLock")();
    PyObject* kept = PyDict_SetDefault(table.ptr(), key.ptr(), lock.ptr());
    if (!kept) throw_python();
    return py::reinterpret_borrow<py::object>(kept);
}

bool is_faiss_store(py::handle store) {
    return py::hasattr(store, "index_to_docstore_id") && py::hasattr(store, "docstore") && py::hasattr(store, "index");
}

void StoreHold::take(py::handle store, int mode, double timeout_s) {
    py::object capsule = rw_capsule(store);
    RwLock* lock = rw_of(capsule.ptr());
    mode_ = mode;
    held_ = rw_acquire(*lock, mode, timeout_s, &version_);
    if (held_) lock_ = capsule.release().ptr();
}

StoreHold::StoreHold(py::handle store) {
    if (is_faiss_store(store)) take(store, kWrite, -1);
}

StoreHold::StoreHold(py::handle store, ForWrite) {
    if (is_faiss_store(store)) {
        take(store, kWrite, -1);
        return;
    }
    py::object key = collection_key(store);
    if (!key.is_none()) hold_.emplace(collection_lock(key));
}

StoreHold::StoreHold(py::handle store, double timeout_s) {
    if (is_faiss_store(store)) take(store, kWrite, timeout_s < 0 ? 0.0 : timeout_s);
}

StoreHold::StoreHold(py::handle store, ForRead) {
    if (is_faiss_store(store)) take(store, kRead, -1);
}

StoreHold::StoreHold(py::handle store, ForSave, double timeout_s) {
    if (is_faiss_store(store)) take(store, kSave, timeout_s);
}

StoreHold::~StoreHold() {
    if (!lock_) return;
    // Without the GIL this thread is being ended at exit: the lock is left
    // held, as the process is on its way out.
    if (!PyGILState_Check()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        rw_release(*rw_of(lock_), mode_);
    } catch (py::error_already_set&) {
    }
    PyErr_Clear();
    Py_DECREF(lock_);
    PyErr_Restore(t, v, tb);
}

namespace {

// The store's own embedding steps, or null objects where the store has none.
struct Embedders {
    py::object query, documents;
};

Embedders embedders_of(py::handle store) {
    return {getattr_or(store, "_embed_query", py::none()), getattr_or(store, "_embed_documents", py::none())};
}

// ValueError unless every vector of `vectors` has the dimension of the
// store's index: the index would refuse them only after `under_lock` ran (a
// replace's delete), with a bare AssertionError.
void check_dimensions(py::handle store, py::handle vectors) {
    long long dim = whole_number_ll(store.attr("index").attr("d"), "d");
    for_each(vectors, [&](py::object v) {
        long long n = static_cast<long long>(py::len(v));
        if (n != dim)
            value_error("the embedding gives vectors of dimension " + std::to_string(n) +
                        ", the FAISS index holds vectors of dimension " + std::to_string(dim) +
                        "; nothing was written");
    });
}

// The vectors an embedding gave for `items`: a new list of as many.
py::list checked_vectors(py::handle got, const py::list& items) {
    py::list vectors = copy_list(got);
    if (vectors.size() != items.size())
        runtime_error("the embedding gave " + std::to_string(vectors.size()) + " vectors for " +
                      std::to_string(items.size()) + " texts");
    return vectors;
}

// An embeddings client of LangChain's OpenAI family: a `request_timeout`
// setting, and an `embed_documents` whose further keywords go into each
// request (where `timeout` bounds it).
bool takes_request_timeout(py::handle client) {
    if (client.is_none() || !py::hasattr(client, "request_timeout")) return false;
    py::object method = getattr_or(client, "embed_documents", py::none());
    if (method.is_none()) return false;
    try {
        py::object params = import_attr("inspect", "signature")(method).attr("parameters");
        py::object var_kw = import_attr("inspect", "Parameter").attr("VAR_KEYWORD");
        for (py::handle p : params.attr("values")())
            if (py::object(p.attr("kind")).equal(var_kw)) return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return false;
}

}  // namespace

py::object faiss_search(py::handle store, py::handle query, py::dict kw, bool with_scores,
                        const std::function<bool(py::dict&)>& prepare) {
    py::object embed = embedders_of(store).query;
    if (embed.is_none() || !py::hasattr(store, "similarity_search_with_score_by_vector")) {
        StoreHold hold(store, ForRead{});
        if (prepare && !prepare(kw)) return py::list();
        return store.attr(with_scores ? "similarity_search_with_score" : "similarity_search")(query, **kw);
    }
    py::object vector = embed(query);  // no lock held
    py::object pairs;
    {
        StoreHold hold(store, ForRead{});
        if (prepare && !prepare(kw)) return py::list();
        pairs = store.attr("similarity_search_with_score_by_vector")(vector, **kw);
    }
    if (with_scores) return pairs;
    py::list docs;
    for_each(pairs, [&](py::object pair) { docs.append(unpack2(pair)[0]); });
    return std::move(docs);
}

py::object faiss_add_texts(py::handle store, py::handle texts, py::handle metadatas, py::handle ids,
                           const std::function<void()>& under_lock) {
    py::list items = copy_list(texts);
    py::object embed = embedders_of(store).documents;
    if (embed.is_none() || !py::hasattr(store, "add_embeddings")) {
        StoreHold hold(store);
        if (under_lock) under_lock();
        return store.attr("add_texts")(items, py::arg("metadatas") = metadatas, py::arg("ids") = ids);
    }
    if (items.size() == 0) {
        StoreHold hold(store);
        if (under_lock) under_lock();
        return py::list();
    }
    py::list vectors = checked_vectors(embed(items), items);  // no lock held
    return faiss_add_embedded(store, items, vectors, metadatas, ids, under_lock);
}

py::list faiss_embed_texts(py::handle store, py::handle texts, double timeout_s, py::handle lane) {
    return faiss_embed_texts(store, texts, Deadline::after(timeout_s), lane);
}

py::list faiss_embed_texts(py::handle store, py::handle texts, const Deadline& by, py::handle lane) {
    double timeout_s = by.bound_s;
    py::list items = copy_list(texts);
    if (items.size() == 0) return py::list();
    py::object client = getattr_or(store, "embedding_function", py::none());
    py::object embed = embedders_of(store).documents;
    py::dict kw;
    if (by.bounds() && takes_request_timeout(client)) {
        // Each try of the client's also gets an equal share of the bound, so
        // that a call given up on ends soon after (the same share for every
        // caller with that bound, so that the same texts are the same call).
        double tries = 1;
        py::object retries = getattr_or(client, "max_retries", py::none());
        if (PyLong_Check(retries.ptr())) tries += std::max(0LL, std::min(as_long(retries), 100LL));
        embed = client.attr("embed_documents");
        if (timeout_s / tries < 1e9) kw["timeout"] = py::float_(timeout_s / tries);  // beyond: none a socket takes
    } else if (embed.is_none()) {
        if (client.is_none()) type_error("a store of type " + type_name(store) + " has no document embedding");
        embed = client.attr("embed_documents");
    }
    py::object own = (lane && !lane.is_none()) ? py::reinterpret_borrow<py::object>(lane) : call_lane("VHEmbed");
    return checked_vectors(call_within(own, embed, py::make_tuple(items), kw, by), items);
}

py::object faiss_add_embedded(py::handle store, py::handle texts, py::handle vectors, py::handle metadatas,
                              py::handle ids, const std::function<void()>& under_lock) {
    py::list items = copy_list(texts);
    py::list vecs = checked_vectors(vectors, items);
    py::list pairs;
    for (size_t i = 0; i < items.size(); ++i) pairs.append(py::make_tuple(items[i], vecs[i]));
    StoreHold hold(store);
    check_dimensions(store, vecs);
    if (under_lock) under_lock();
    return store.attr("add_embeddings")(pairs, py::arg("metadatas") = metadatas, py::arg("ids") = ids);
}

py::object faiss_add_documents(py::handle store, py::handle documents, py::handle ids,
                               const std::function<void()>& under_lock) {
    py::list texts, metadatas, own;
    bool any_id = false;
    for_each(documents, [&](py::object doc) {
        texts.append(doc.attr("page_content"));
        metadatas.append(doc.attr("metadata"));
        py::object id = getattr_or(doc, "id", py::none());
        any_id = any_id || truthy(id);
        own.append(id);
    });
    py::object chosen = py::reinterpret_borrow<py::object>(ids);
    if (chosen.is_none() && any_id) {
        // As LangChain's stores do for a record without an id: a fresh one.
        py::object fresh = import_attr("uuid", "uuid4");
        py::list filled;
        for_each(own, [&](py::object id) { filled.append(truthy(id) ? id : py::object(py::str(fresh()))); });
        chosen = filled;
    }
    return faiss_add_texts(store, texts, metadatas, chosen, under_lock);
}

py::object faiss_delete(py::handle store, py::handle ids) {
    if (ids.is_none()) value_error("No ids provided to delete.");
    StoreHold hold(store);
    py::list wanted;  // each id once, in order
    py::set named;
    for_each(ids, [&](py::object id) {
        if (named.contains(id)) return;
        named.add(id);
        wanted.append(id);
    });
    if (wanted.size() == 0) return py::bool_(true);
    py::object map = store.attr("index_to_docstore_id");
    if (!PyDict_Check(map.ptr())) type_error("index_to_docstore_id must be a dict, got " + type_name(map));
    // The rows to remove and the ids of the rows that stay, in row order.
    py::list rows, staying;
    py::set found;
    for (auto pair : import_attr("builtins", "sorted")(map.attr("items")())) {
        py::tuple row = py::reinterpret_borrow<py::tuple>(pair);
        if (named.contains(row[1])) {
            rows.append(row[0]);
            found.add(row[1]);
        } else {
            staying.append(row[1]);
        }
    }
    py::set missing;
    for (auto id : wanted)
        if (!found.contains(id)) missing.add(id);
    if (missing.size())
        value_error("Some specified ids do not exist in the current store. Ids not found: " + repr_of(missing));
    py::object docstore = store.attr("docstore");
    py::object table = getattr_or_null(docstore, VH_NAME("_dict"));
    bool plain = table && PyDict_Check(table.ptr());
    py::object document = import_attr("langchain_core.documents", "Document");
    for (auto id : wanted) {
        int has = plain ? PyDict_Contains(table.ptr(), id.ptr()) : vh::isinstance(docstore.attr("search")(id), document);
        if (has < 0) throw_python();
        if (!has)
            value_error("The FAISS index holds a row for id " + repr_of(id) +
                        " but its docstore has no document of that id; nothing was deleted");
    }
    py::dict renumbered;
    for (size_t i = 0; i < staying.size(); ++i) renumbered[py::int_(i)] = staying[i];
    py::object positions = import_attr("numpy", "array")(rows, py::arg("dtype") = "int64");
    // Everything that can fail was checked: the index first (a refusal there
    // changes nothing), then the docstore and the map.
    store.attr("index").attr("remove_ids")(positions);
    if (plain) {
        for (auto id : wanted)
            if (PyDict_DelItem(table.ptr(), id.ptr()) < 0) throw_python();
    } else {
        docstore.attr("delete")(wanted);
    }
    store.attr("index_to_docstore_id") = renumbered;
    return py::bool_(true);
}

}  // namespace vh
