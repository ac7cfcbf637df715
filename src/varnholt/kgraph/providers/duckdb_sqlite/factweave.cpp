// varnholt.kgraph.providers.duckdb_sqlite.factweave: the knowledge graph on
// DuckDB, each fact mirrored into a vector store for similarity search.
//
// The one DuckDB connection is shared by callers' threads and the caching
// layer's flush thread. A DuckDB connection refuses a second call while one
// runs, so every statement runs on a cursor of its own (kept in a small pool,
// each set to UTC), and writes go through one writer at a time so that two
// upserts of one fact never conflict.
//
// A fact's mirror in an in-process FAISS store is saved, as every other write
// to that index is, into FAISS.INDEX_PATH (the kit's one-step folder save)
// right after the mirror write, under the store's lock. A fact whose mirror
// could not be saved is not reported as mirrored: `upsert_fact` raises (the
// row stays written; the caching layer's outbox retries the fact), the index
// stays marked unsaved, and the next fact, or the exit, saves it again.
#include "vh/kit.hpp"

#include <cstdlib>
#include <optional>

namespace {

const char* const TABLE_SQL =
    "CREATE TABLE IF NOT EXISTS facts ("
    "id TEXT PRIMARY KEY, "
    "subject TEXT, "
    "predicate TEXT, "
    "obj TEXT, "
    "user_id TEXT, "
    "org_id TEXT, "
    "created_at TIMESTAMP DEFAULT current_timestamp, "
    "metadata JSON)";
const char* const INDEX_USER_SQL = "CREATE INDEX IF NOT EXISTS idx_user ON facts(user_id, org_id)";
const char* const INDEX_ORG_SQL = "CREATE INDEX IF NOT EXISTS idx_org_created ON facts(org_id, created_at)";
const char* const UPSERT_SQL = "INSERT OR REPLACE INTO facts VALUES (?, ?, ?, ?, ?, ?, current_timestamp, ?)";
const char* const PURGE_SQL = "DELETE FROM facts WHERE created_at < ?";
// JSON values are compared as text on both sides: a string member gives its
// text without quotes, a number or truth value its JSON spelling.
const char* const DELETE_SLICE_SQL =
    "DELETE FROM facts\n"
    "WHERE org_id = ?\n"
    "AND json_extract_string(metadata, '$.graph_slice_id') = CAST(? AS VARCHAR)";

py::object logger() { return vh::Module::current().attr("logger"); }

// Where the graph's mirror is saved: the store behind the graph's vector
// store (the factory's document store wraps it as `store`) and the folder
// FAISS.INDEX_PATH, when that store can save itself and the folder is set;
// null objects otherwise.
struct MirrorFolder {
    py::object store;
    py::object path;
    explicit operator bool() const { return static_cast<bool>(store); }
};

MirrorFolder mirror_folder(py::handle self) {
    py::object vs = self.attr("vector_store");
    py::object inner = vh::getattr_or(vs, "store", py::none());
    py::object store = inner.is_none() ? vs : inner;
    if (!py::hasattr(store, "save_local")) return {};
    py::object path = vh::Module::current().attr("Config")().attr("get")("FAISS.INDEX_PATH", py::none());
    if (path.is_none() || !vh::truthy(path)) return {};
    return {store, path};
}

// Save the mirror's folder when facts written to it are not saved yet. The
// caller holds the store's lock. A failure is logged at error level and
// raised (RuntimeError naming the fact when there is one); the mirror stays
// marked unsaved.
void save_mirror(py::handle self, const MirrorFolder& where, py::handle fact_id) {
    if (!vh::truthy(vh::getattr_or(self, "_mirror_unsaved", py::bool_(false)))) return;
    try {
        vh::save_faiss_folder(where.store, where.path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = vh::exception_of(e);
        if (fact_id.is_none()) {
            vh::log_exc(logger(), vh::ERROR, err, "DuckSqliteGraph: saving the FAISS index to %s failed: %s", where.path,
                        err);
            throw;
        }
        vh::log_exc(logger(), vh::ERROR, err,
                    "DuckSqliteGraph: saving the FAISS index to %s failed after fact id=%s: %s; the fact is in the "
                    "facts table, its mirror in the index in memory only",
                    where.path, fact_id, err);
        vh::raise_from(PyExc_RuntimeError,
                       "Fact " + vh::str_of(fact_id) + " is in the facts table, but the FAISS index holding its mirror "
                       "could not be saved to '" + vh::str_of(where.path) + "': " + vh::str_of(err),
                       err);
    }
    self.attr("_mirror_unsaved") = py::bool_(false);
    vh::log(logger(), vh::DEBUG, "DuckSqliteGraph: saved the FAISS index to %s", where.path);
}

// Seconds an exit step waits (VH_CACHE_EXIT_WAIT_S, default 5).
double exit_wait_s() {
    const char* raw = std::getenv("VH_CACHE_EXIT_WAIT_S");
    if (!raw || !*raw) return 5.0;
    char* end = nullptr;
    double v = std::strtod(raw, &end);
    return (end && *end == '\0' && v >= 0 && v < 1e9) ? v : 5.0;
}


// The graph's pool of cursors on its connection.
py::list cursor_pool(py::handle self) {
    py::object pool = vh::getattr_or(self, "_cursors", py::none());
    if (!PyList_CheckExact(pool.ptr())) {
        pool = py::list();
        self.attr("_cursors") = pool;
    }
    return py::reinterpret_borrow<py::list>(pool);
}

// The graph's DuckDB connection (and the file lock that goes with it) belongs
// to the process that opened it: a child forked from it is refused.
void check_process(py::handle self) { vh::require_bound_process(self, "The knowledge graph's DuckDB connection"); }

// The pool, for a statement this process may run.
py::list checked_pool(py::handle self) {
    check_process(self);
    return cursor_pool(self);
}

// A cursor of the graph's connection for one use; back to the pool after.
class Cursor {
public:
    explicit Cursor(py::handle self) : pool_(checked_pool(self)) {
        Py_ssize_t n = PyList_GET_SIZE(pool_.ptr());
        if (n > 0) {
            cur_ = pool_[py::int_(n - 1)];
            if (PyList_SetSlice(pool_.ptr(), n - 1, n, nullptr) < 0) vh::throw_python();
        } else {
            cur_ = self.attr("conn").attr("cursor")();
            cur_.attr("execute")("SET TimeZone = 'UTC'");
        }
    }
    ~Cursor() {
        if (!cur_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyList_Append(pool_.ptr(), cur_.ptr()) < 0) PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    py::object execute(const char* sql, py::list params) { return cur_.attr("execute")(sql, params); }
    py::object execute(const std::string& sql, py::list params) { return cur_.attr("execute")(sql, params); }

private:
    py::list pool_;
    py::object cur_;
};

py::object write_lock(py::handle self) {
    py::object lock = vh::getattr_or(self, "_write_lock", py::none());
    if (lock.is_none()) {
        lock = vh::import_attr("threading", "Lock")();
        self.attr("_write_lock") = lock;
    }
    return lock;
}

py::str join_triple(py::handle subject, py::handle predicate, py::handle obj) {
    py::list parts;
    parts.append(subject);
    parts.append(predicate);
    parts.append(obj);
    PyObject* r = PyUnicode_Join(py::str("|").ptr(), parts.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::str>(r);
}

// metadata.get(key, "")
py::object entry_or_empty(py::handle metadata, const char* key) {
    PyObject* v = PyDict_GetItemWithError(metadata.ptr(), py::str(key).ptr());
    if (!v) {
        if (PyErr_Occurred()) vh::throw_python();
        return py::str("");
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::list rows_of(py::object result) {
    py::object rows = result.attr("fetchall")();
    if (!PyList_CheckExact(rows.ptr())) rows = py::list(rows);
    return py::reinterpret_borrow<py::list>(rows);
}

// One row as a mapping of the given keys (the row's columns in order).
py::dict row_mapping(py::handle row, std::initializer_list<const char*> keys) {
    PyObject* seq = PySequence_Tuple(row.ptr());
    if (!seq) vh::throw_python();
    py::tuple cols = py::reinterpret_steal<py::tuple>(seq);
    py::dict out;
    Py_ssize_t i = 0;
    for (const char* k : keys) {
        if (i >= PyTuple_GET_SIZE(cols.ptr())) vh::runtime_error("facts query gave a row with too few columns");
        out[k] = cols[py::int_(i++)];
    }
    return out;
}

// The (document, score) of one search hit as a fact mapping, or None when the
// hit is not a pair whose text is a fact triple.
py::object hit_mapping(py::handle hit) {
    PyObject* it = PyObject_GetIter(hit.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) vh::throw_python();
        PyErr_Clear();
        return py::none();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    int n = 0;
    while (n < 3) {
        PyObject* item = PyIter_Next(it);
        if (!item) break;
        items[n++] = py::reinterpret_steal<py::object>(item);
    }
    if (PyErr_Occurred()) vh::throw_python();
    if (n != 2) return py::none();
    py::object text = vh::getattr_or(items[0], "page_content", py::none());
    if (!PyUnicode_Check(text.ptr())) return py::none();
    Py_ssize_t len = PyUnicode_GetLength(text.ptr());
    Py_ssize_t first = PyUnicode_FindChar(text.ptr(), '|', 0, len, 1);
    if (first < 0) return first == -2 ? (vh::throw_python(), py::none()) : py::none();
    Py_ssize_t second = PyUnicode_FindChar(text.ptr(), '|', first + 1, len, 1);
    if (second < 0) return second == -2 ? (vh::throw_python(), py::none()) : py::none();
    auto part = [&](Py_ssize_t a, Py_ssize_t b) {
        PyObject* s = PyUnicode_Substring(text.ptr(), a, b);
        if (!s) vh::throw_python();
        return py::reinterpret_steal<py::object>(s);
    };
    py::dict out;
    out["subject"] = part(0, first);
    out["predicate"] = part(first + 1, second);
    out["object"] = part(second + 1, len);
    out["score"] = items[1];
    return out;
}

std::string neighbours_sql(bool by_org, bool by_user) {
    std::string first_scope, next_scope;
    if (by_org) {
        first_scope += " AND org_id = ?";
        next_scope += " AND f.org_id = ?";
    }
    if (by_user) {
        first_scope += " AND user_id = ?";
        next_scope += " AND f.user_id = ?";
    }
    std::string first_where = (by_org || by_user) ? "WHERE (subject = ? OR obj = ?)" + first_scope : "WHERE subject = ? OR obj = ?";
    return "WITH RECURSIVE hop(n, s, p, o) AS (\n"
           "    SELECT 1, subject, predicate, obj FROM facts\n"
           "    " + first_where + "\n"
           "    UNION ALL\n"
           "    SELECT n + 1, f.subject, f.predicate, f.obj\n"
           "    FROM facts f\n"
           "    JOIN hop h ON f.subject = h.o\n"
           "    WHERE n < ?" + next_scope + "\n"
           ")\n"
           "SELECT s, p, o FROM hop;";
}

}  // namespace

VH_MODULE(factweave, m) {
    py::object duckdb = py::module_::import("duckdb");
    m.set("duckdb", duckdb);
    py::object base = vh::import_attr("varnholt.kgraph.base", "KGraphBase");
    m.set("KGraphBase", base);
    m.set("VectorStoreFactory", vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();

    m.def("def _save_mirror_at_exit() -> None",
          [](vh::Args&) -> py::object {
              // Facts whose mirror save failed: one more save while the process ends.
              py::object self = vh::Module::current().attr("DuckSqliteGraph").attr("_instance");
              if (self.is_none() || !vh::truthy(vh::getattr_or(self, "_mirror_unsaved", py::bool_(false))))
                  return py::none();
              try {
                  MirrorFolder where = mirror_folder(self);
                  if (!where) return py::none();
                  vh::StoreHold hold(where.store, exit_wait_s());
                  if (!hold.held()) {
                      vh::log(logger(), vh::ERROR,
                              "DuckSqliteGraph: exit: the FAISS index is still in use; facts written since its last "
                              "save are not saved to %s",
                              where.path);
                      return py::none();
                  }
                  save_mirror(self, where, py::none());
              } catch (py::error_already_set& e) {
                  if (!e.matches(PyExc_Exception)) throw;  // logged by save_mirror
              }
              return py::none();
          },
          "At exit: save the FAISS index holding the facts' mirror when a save failed since.");

    vh::ClassBuilder(m, "DuckSqliteGraph")
        .base(base)
        .doc("Knowledge\u2011graph implementation backed by DuckDB.\n\n"
             "Facts are stored relationally, while the accompanying text triple is sent to\n"
             "the configured `vector_store` for similarity search. A light JSON column keeps\n"
             "arbitrary metadata keyed by the caller (for example `user_id` and `org_id`).")
        .singleton()
        .method(
            "def __init__(self, persist_path: str)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object done = vh::getattr_or(self, "_initialized", py::bool_(false));
                if (vh::truthy(done)) return py::none();
                py::object folder = vh::import_attr("pathlib", "Path")(a[1]);
                folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                py::object db_path = py::str(folder.attr("__truediv__")("kgraph.duckdb"));
                self.attr("db_path") = db_path;
                self.attr("_cursors") = py::list();
                self.attr("_write_lock") = vh::import_attr("threading", "Lock")();
                vh::Module& mod = vh::Module::current();
                self.attr("conn") = mod.attr("duckdb").attr("connect")(db_path);
                vh::bind_to_process(self);
                self.attr("_ensure_schema")();
                self.attr("vector_store") = mod.attr("VectorStoreFactory").attr("get_store")();
                self.attr("_mirror_unsaved") = py::bool_(false);
                if (!vh::truthy(vh::getattr_or(mod.handle(), "_EXIT_HOOKED", py::bool_(false)))) {
                    // After the caching layer's final flush (its hook runs first).
                    py::module_::import("atexit").attr("register")(mod.attr("_save_mirror_at_exit"));
                    mod.set("_EXIT_HOOKED", py::bool_(true));
                }
                vh::log(logger(), vh::INFO, "DuckSqliteGraph initialized at %s", db_path);
                self.attr("_initialized") = true;
                return py::none();
            },
            "Open (creating when needed) `kgraph.duckdb` in the folder `persist_path`.")
        .method(
            "def check_usable(self) -> None",
            [](vh::Args& a) -> py::object {
                check_process(a[0]);
                return py::none();
            },
            "RuntimeError in a child forked from the process that opened the graph: its DuckDB\n"
            "connection and file lock stay that process's. Nothing is read or written.")
        .method(
            "def _ensure_schema(self)",
            [](vh::Args& a) -> py::object {
                check_process(a[0]);
                py::object conn = a[0].attr("conn");
                conn.attr("execute")(TABLE_SQL);
                conn.attr("execute")(INDEX_USER_SQL);
                conn.attr("execute")(INDEX_ORG_SQL);
                return py::none();
            },
            "Create the facts table and its indexes when missing.")
        .staticmethod(
            "def _det_id(triple: str, user_id: str, org_id: str) -> str",
            [](vh::Args& a) -> py::object {
                return py::str(vh::sha256_hex(vh::to_string(a[0]) + vh::to_string(a[1]) + vh::to_string(a[2])));
            },
            "SHA-256 hex of the triple text followed by the user and organisation ids.")
        .method(
            "def upsert_fact(self, subject: str, predicate: str, obj: str, metadata: dict) -> str",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object user_id = entry_or_empty(a[4], "user_id");
                py::object org_id = entry_or_empty(a[4], "org_id");
                py::str triple = join_triple(a[1], a[2], a[3]);
                py::object fact_id = self.attr("_det_id")(triple, user_id, org_id);
                vh::require_result(fact_id, &PyUnicode_Type);
                vh::log(logger(), vh::DEBUG, "Upserting fact id=%s triple=%s", fact_id, triple);
                py::dict opts;
                opts["separators"] = py::make_tuple(",", ":");
                py::object metadata_json = vh::json_dumps(a[4], opts);
                {
                    vh::LockHold one_writer(write_lock(self));
                    Cursor cur(self);
                    py::list params;
                    for (py::handle v : {py::handle(fact_id), a[1], a[2], a[3], py::handle(user_id), py::handle(org_id),
                                         py::handle(metadata_json)})
                        params.append(v);
                    cur.execute(UPSERT_SQL, params);
                }
                py::list texts, metadatas, ids;
                texts.append(triple);
                metadatas.append(a[4]);
                ids.append(fact_id);
                MirrorFolder where = mirror_folder(self);
                // The mirror write and its save are one step for the store's other users.
                std::optional<vh::StoreHold> hold;
                if (where) hold.emplace(where.store);
                try {
                    self.attr("vector_store").attr("add_texts")(texts, py::arg("metadatas") = metadatas,
                                                                py::arg("ids") = ids);
                    if (where) self.attr("_mirror_unsaved") = py::bool_(true);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                }
                if (where) save_mirror(self, where, fact_id);
                return fact_id;
            },
            "Insert or replace one fact and mirror its triple text into the vector store.\n"
            "Returns the fact id.")
        .method(
            "def search(self, query: str, *, user_id: str, org_id: str, k=5) -> list",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::int_ k = vh::whole_number(a[4], "k");
                py::object log = logger();
                vh::log(log, vh::DEBUG, "KG search query='%s' user=%s org=%s k=%s", a[1], a[2], a[3], k);
                py::dict filter;
                filter["user_id"] = a[2];
                filter["org_id"] = a[3];
                py::object docs = self.attr("vector_store")
                                      .attr("similarity_search_with_score")(a[1], py::arg("k") = k,
                                                                            py::arg("filter") = filter);
                py::list results;
                for (py::handle hit : docs) {
                    py::object fact = hit_mapping(hit);
                    if (fact.is_none()) {
                        vh::log(log, vh::DEBUG, "KG search skipped a hit that is not a fact triple: %r", hit);
                        continue;
                    }
                    results.append(fact);
                }
                vh::log(log, vh::INFO, "KG search returned %s results", py::int_(py::len(results)));
                return std::move(results);
            },
            "Facts of the user and organisation most similar to `query`, best first:\n"
            "mappings of subject, predicate, object and score.")
        .method(
            "def get_neighbours(self, entity: str, depth=2, *, org_id: Optional[str] = None, "
            "user_id: Optional[str] = None) -> list",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::int_ depth = vh::whole_number(a[2], "depth");
                vh::log(logger(), vh::DEBUG, "Fetching neighbours for %s depth=%s", a[1], depth);
                bool by_org = !a.is_none(3), by_user = !a.is_none(4);
                py::list params;
                params.append(a[1]);
                params.append(a[1]);
                if (by_org) params.append(a[3]);
                if (by_user) params.append(a[4]);
                params.append(depth);
                if (by_org) params.append(a[3]);
                if (by_user) params.append(a[4]);
                py::list rows;
                {
                    Cursor cur(self);
                    rows = rows_of(cur.execute(neighbours_sql(by_org, by_user), params));
                }
                py::list out;
                for (py::handle row : rows) out.append(row_mapping(row, {"subject", "predicate", "object"}));
                return std::move(out);
            },
            "Facts whose subject or object is `entity`, then, hop by hop up to `depth`\n"
            "hops, the facts whose subject is an object already reached (duplicates kept).\n"
            "`org_id` and `user_id` restrict every hop to that organisation and user.")
        .method(
            "def purge_expired(self, days=90)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::int_ days = vh::whole_number(a[1], "days");
                vh::log(logger(), vh::INFO, "Purging facts older than %d days", days);
                py::object dt = py::module_::import("datetime");
                py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
                py::object cutoff = now.attr("__sub__")(dt.attr("timedelta")(py::arg("days") = days));
                vh::LockHold one_writer(write_lock(self));
                Cursor cur(self);
                py::list params;
                params.append(cutoff);
                cur.execute(PURGE_SQL, params);
                return py::none();
            },
            "Delete the facts whose latest write is more than `days` days old.")
        .method(
            "def delete_context(self, *, org_id: str, graph_slice_id: str) -> int",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                vh::log(logger(), vh::INFO, "Deleting graph slice %s for org %s", a[2], a[1]);
                vh::LockHold one_writer(write_lock(self));
                Cursor cur(self);
                py::list params;
                params.append(a[1]);
                params.append(a[2]);
                py::object result = cur.execute(DELETE_SLICE_SQL, params);
                PyObject* raw = PyObject_GetAttrString(result.ptr(), "rowcount");
                if (!raw) {
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vh::throw_python();
                    PyErr_Clear();
                    return py::int_(0);
                }
                py::object count = py::reinterpret_steal<py::object>(raw);
                if (count.is_none()) return count;
                return vh::whole_number(count, "rowcount");
            },
            "Delete the organisation's facts whose metadata \"graph_slice_id\" is\n"
            "`graph_slice_id`; returns the number deleted.")
        .method(
            "def fetch_by_metadata(self, *, org_id: str, filters: dict) -> list",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::list params;
                params.append(a[1]);
                std::string where = "org_id = ?";
                for (auto item : py::reinterpret_borrow<py::dict>(a[2])) {
                    where += " AND json_extract_string(metadata, ?) = CAST(? AS VARCHAR)";
                    params.append(py::str("$.") + py::str(item.first));
                    // DuckDB converts a parameter by recursing once per level.
                    vh::require_shallow(item.second);
                    params.append(item.second);
                }
                std::string sql = "SELECT subject, predicate, obj, metadata FROM facts WHERE " + where;
                py::list rows;
                {
                    Cursor cur(self);
                    rows = rows_of(cur.execute(sql, params));
                }
                py::object loads = vh::import_attr("json", "loads");
                py::list results;
                for (py::handle row : rows) {
                    py::dict fact = row_mapping(row, {"subject", "predicate", "object", "metadata"});
                    py::object meta = fact["metadata"];
                    if (PyUnicode_Check(meta.ptr())) {
                        try {
                            fact["metadata"] = loads(meta);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            fact["metadata"] = py::dict();
                        }
                    }
                    results.append(fact);
                }
                return std::move(results);
            },
            "The organisation's facts whose metadata entries equal every entry of\n"
            "`filters` (compared as text), each with its metadata decoded.")
        .build();
}
