// varnholt.kgraph.providers.duckdb_sqlite.factweave: the knowledge graph on
// DuckDB, each fact mirrored into a vector store for similarity search.
//
// The one DuckDB connection is shared by callers' threads and the caching
// layer's flush thread. A DuckDB connection refuses a second call while one
// runs, so every statement runs on a cursor of its own (kept in a small pool,
// each set to UTC), and writes go through one writer at a time so that two
// upserts of one fact never conflict.
//
// A fact's row in `facts` is the record; its text in the vector store is
// derived from it. When that store is an in-process FAISS store saved into
// FAISS.INDEX_PATH, a save writes the whole index, so saving after every fact
// would make a fact cost more the larger the index grows. A mirror write only
// marks the index unsaved; it is saved (the kit's one-step folder save) once
// per batch that the caching layer delivers (its flush calls `_save_mirror`),
// and at exit (an atexit hook, which runs after the caching layer's final
// flush). Nothing is lost when the process is killed in between: before the
// first search (never at open, which waits on no service), the facts whose
// id the index lacks are embedded again from `facts` and added, the wait for
// each embedding call bounded whatever the client (the call runs on a thread
// of its own, one at a time); a process that writes the folder saves them in
// steps, one that does not keeps them in memory for its own searches and
// claims nothing. A failed save is an error line and leaves the index marked
// unsaved (saved again with the next batch or at exit); the fact itself is
// not failed, its row being the record.
//
// One process writes a FAISS folder: a fact bound for one is refused at the
// call (`check_usable`, `upsert_fact` before its row is written) while another
// process writes it, as a document write is.
#include "vh/kit.hpp"
#include "vh/regularfile.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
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

// Merging another graph's file: attached read-only, as a DuckDB file only
// (never another database's file that DuckDB would need an extension for),
// under a fixed name (merges run one at a time, under the write lock); a fact
// both hold keeps its later write, so merging a file twice changes nothing
// the second time.
const char* const ATTACH_MERGED_SQL = "ATTACH ? AS vh_merged_graph (TYPE duckdb, READ_ONLY)";
// A detach or attach that Ctrl-C ended may have been done: the detach is
// asked only of a file still attached.
const char* const DETACH_MERGED_SQL = "DETACH DATABASE IF EXISTS vh_merged_graph";
const char* const MERGED_COLUMNS_SQL =
    "SELECT count(DISTINCT lower(column_name)) FROM duckdb_columns() "
    "WHERE database_name = 'vh_merged_graph' AND schema_name = 'main' AND table_name = 'facts' "
    "AND lower(column_name) IN ('id', 'subject', 'predicate', 'obj', 'user_id', 'org_id', 'created_at', 'metadata')";
const char* const MERGE_SQL =
    "INSERT INTO facts (id, subject, predicate, obj, user_id, org_id, created_at, metadata) "
    "SELECT id, subject, predicate, obj, user_id, org_id, created_at, metadata FROM vh_merged_graph.facts "
    "ON CONFLICT (id) DO UPDATE SET subject = excluded.subject, predicate = excluded.predicate, "
    "obj = excluded.obj, user_id = excluded.user_id, org_id = excluded.org_id, "
    "created_at = excluded.created_at, metadata = excluded.metadata "
    "WHERE excluded.created_at > facts.created_at";
// What the graph knows of the files offered to it, by their content: the
// SHA-256 of the file's bytes and of its write-ahead log's ('' without one).
// A file merged is recorded in the transaction that merges its facts; one
// left alone (not a graph file, damaged) is recorded too. Made with the first
// file offered.
const char* const KNOWN_FILES_SQL =
    "CREATE TABLE IF NOT EXISTS merged_graph_files ("
    "file_sha256 TEXT, wal_sha256 TEXT, path TEXT, kept_as TEXT, outcome TEXT, reason TEXT, facts BIGINT, "
    "recorded_at TIMESTAMP DEFAULT current_timestamp, PRIMARY KEY (file_sha256, wal_sha256))";
// The record of this content; a file without its log whose bytes are those
// of a file merged with one is that file's state before its log (left so by
// a process stopped between the two renames), merged already.
const char* const FIND_KNOWN_SQL =
    "SELECT outcome, reason, kept_as FROM merged_graph_files "
    "WHERE file_sha256 = $1 AND (wal_sha256 = $2 OR ($2 = '' AND outcome = 'merged')) "
    "ORDER BY wal_sha256 = $2 DESC LIMIT 1";
const char* const RECORD_KNOWN_SQL =
    "INSERT OR REPLACE INTO merged_graph_files (file_sha256, wal_sha256, path, kept_as, outcome, reason, facts) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

py::object logger() { return vh::Module::current().attr("logger"); }

// Where the graph's mirror is saved: the store behind the graph's vector
// store (the factory's document store wraps it as `store`) and the folder
// FAISS.INDEX_PATH, when that store is a LangChain FAISS store and the folder
// is set; null objects otherwise.
struct MirrorFolder {
    py::object store;
    py::object path;
    explicit operator bool() const { return static_cast<bool>(store); }
};

MirrorFolder mirror_folder(py::handle self) {
    py::object vs = self.attr("vector_store");
    py::object inner = vh::getattr_or(vs, "store", py::none());
    py::object store = inner.is_none() ? vs : inner;
    if (!vh::is_faiss_store(store)) return {};
    py::object path = vh::faiss_index_folder(vh::Module::current().attr("Config")());
    if (path.is_none()) return {};
    return {store, path};
}

bool mirror_unsaved(py::handle self) {
    return vh::truthy(vh::getattr_or(self, "_mirror_unsaved", py::bool_(false)));
}

// A `threading.Lock` kept on the graph as attribute `name` (made when missing).
py::object graph_lock(py::handle self, const char* name) {
    py::object lock = vh::getattr_or(self, name, py::none());
    if (lock.is_none()) {
        lock = vh::import_attr("threading", "Lock")();
        self.attr(name) = lock;
    }
    return lock;
}

// The lock that keeps the graph's saves of its mirror one at a time (a save
// that started later must not be overtaken by an older one).
py::object save_lock(py::handle self) { return graph_lock(self, "_mirror_save_lock"); }

enum class MirrorSave { nothing, saved, failed, busy };

// Save the mirror's folder when facts were mirrored since its last save.
// `wait_s` bounds the wait for a save of another thread (below 0: no bound;
// `busy` when it did not end in time). The mark is cleared before the save
// starts, so a fact mirrored while it runs marks the index again. A failed
// save is an error line and marks the index again. The store's lock is not
// held here: the save takes it itself, and only for as long as it must.
MirrorSave save_mirror_now(py::handle self, double wait_s) {
    if (!mirror_unsaved(self)) return MirrorSave::nothing;
    MirrorFolder where = mirror_folder(self);
    if (!where) return MirrorSave::nothing;
    std::optional<vh::LockHold> one;
    if (wait_s < 0)
        one.emplace(save_lock(self));
    else
        one.emplace(save_lock(self), wait_s);
    if (!one->held()) return MirrorSave::busy;
    if (!mirror_unsaved(self)) return MirrorSave::nothing;  // saved meanwhile
    self.attr("_mirror_unsaved") = py::bool_(false);
    try {
        vh::save_faiss_folder(where.store, where.path, vh::FaissWriters::one);
    } catch (py::error_already_set& e) {
        self.attr("_mirror_unsaved") = py::bool_(true);
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = vh::exception_of(e);
        vh::log_exc(logger(), vh::ERROR, err,
                    "DuckSqliteGraph: saving the FAISS index to %s failed: %s; the facts mirrored since its last save "
                    "are in the facts table and in the index in memory: saved again with the next batch or at exit, "
                    "else restored from the facts table at the next start",
                    where.path, err);
        return MirrorSave::failed;
    }
    vh::log(logger(), vh::DEBUG, "DuckSqliteGraph: saved the FAISS index to %s", where.path);
    return MirrorSave::saved;
}

// One process writes a FAISS folder: a fact whose mirror will be saved into
// one is refused (RuntimeError) while another process writes it, before
// anything is written. True when the graph's mirror is saved into a folder.
bool claim_mirror_folder(py::handle self) {
    MirrorFolder where = mirror_folder(self);
    if (where) vh::claim_faiss_writer(where.path);
    return static_cast<bool>(where);
}

// Seconds an exit step waits (VH_CACHE_EXIT_WAIT_S, default 5, as the
// caching layer reads it). Read at exit, where a refusal would cost the save:
// a value not taken is an error line, and the default applies.
double exit_wait_s() {
    static constexpr vh::NumberSetting kExitWait{"VH_CACHE_EXIT_WAIT_S", "5", 0, false, false, "seconds"};
    try {
        return vh::read_number_setting(kExitWait);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        vh::log(logger(), vh::ERROR, "DuckSqliteGraph: exit: %s; waiting the default 5 s", e.value());
        return 5.0;
    }
}

// The bound on each embedding call that makes the mirror whole
// (VH_KG_EMBED_TIMEOUT_S, default 60 seconds; 0 or inf: no bound, returned
// as infinity). ValueError naming it when it is not a number of 0 or more.
double embed_timeout_s() {
    static constexpr vh::NumberSetting kEmbedTimeout{"VH_KG_EMBED_TIMEOUT_S", "60", 0, false, true,
                                                     "seconds; 0 or inf: no bound"};
    double v = vh::read_number_setting(kEmbedTimeout);
    return v == 0 ? std::numeric_limits<double>::infinity() : v;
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

bool in_own_process(py::handle self) {
    try {
        check_process(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return false;
    }
    return true;
}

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
    // Back to the pool; closed instead (which ends any transaction it holds)
    // when what an interrupted statement left could not be rolled back.
    ~Cursor() {
        if (!cur_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (unsure_) {
            PyObject* r = PyObject_CallMethod(cur_.ptr(), "close", nullptr);
            if (r)
                Py_DECREF(r);
            else
                PyErr_WriteUnraisable(cur_.ptr());
        } else if (PyList_Append(pool_.ptr(), cur_.ptr()) < 0) {
            PyErr_Clear();
        }
        PyErr_Restore(t, v, tb);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // A statement Ctrl-C ends raises KeyboardInterrupt (not DuckDB's RuntimeError),
    // once what it may have opened is rolled back.
    py::object execute(const char* sql, py::list params) {
        try {
            return cur_.attr("execute")(sql, params);
        } catch (py::error_already_set& e) {
            if (vh::is_interrupt(e)) roll_back_interrupted();
            vh::reraise_interrupt(e);
            throw;
        }
    }
    py::object execute(const std::string& sql, py::list params) { return execute(sql.c_str(), params); }

private:
    // Ctrl-C can end a statement after it took effect (DuckDB reports a BEGIN
    // that did open the cursor's transaction as interrupted), and a statement
    // it ends inside a transaction leaves that transaction aborted (every later
    // statement refused until a rollback). Rolled back at once, whatever the
    // statement, so that nothing later on this cursor (the merge's detach, the
    // next caller's write) runs in such a transaction: DuckDB's
    // TransactionException says there was none. Ctrl-C met meanwhile is the
    // one on its way already. A cursor left unsure is not pooled again.
    void roll_back_interrupted() {
        try {
            py::object none_open = vh::Module::current().attr("duckdb").attr("TransactionException");
            vh::run_through_interrupts([&] {
                try {
                    cur_.attr("execute")("ROLLBACK");
                } catch (py::error_already_set& e) {
                    if (!e.matches(none_open)) throw;
                }
            });
        } catch (py::error_already_set& e) {
            unsure_ = true;
            if (!e.matches(PyExc_Exception) && !vh::is_interrupt(e)) throw;
        }
    }

    py::list pool_;
    py::object cur_;
    bool unsure_ = false;
};

py::object write_lock(py::handle self) { return graph_lock(self, "_write_lock"); }

// ---- Merging graph files of an earlier layout ----

// `err` (a DuckDB error met while reading another graph's file) says what
// that file holds: not a DuckDB database, a damaged one, another schema or
// values the table cannot take. Such a file is left alone for good (until its
// content changes). Not so: another process's lock on it, a lack of memory or
// disk, an interruption, which the next start may not meet.
bool about_the_file(py::error_already_set& e) {
    py::object duckdb = vh::Module::current().attr("duckdb");
    if (!e.matches(duckdb.attr("Error"))) return false;
    for (const char* passing : {"OutOfMemoryException", "InterruptException", "TransactionException"}) {
        py::object kind = vh::getattr_or(duckdb, passing, py::none());
        if (!kind.is_none() && e.matches(kind)) return false;
    }
    if (!e.matches(duckdb.attr("IOException"))) return true;
    std::string text = vh::str_of(e.value());
    for (const char* about : {"not a valid DuckDB database", "Could not read enough bytes", "Corrupt", "version number"})
        if (text.find(about) != std::string::npos) return true;
    return false;
}

// The first line of an error's text, for a log line.
py::str first_line(py::handle err) {
    std::string text = vh::str_of(err);
    size_t end = text.find('\n');
    return py::str(end == std::string::npos ? text : text.substr(0, end));
}

struct FileDigests {
    py::object file, wal;  // hex texts; `wal` '' when there is no log
};

// The graph file DuckDB reads at a name offered (symbolic links resolved: the
// file it leads to) and the write-ahead log beside that file, each held open
// (see `vh::HeldFile`) from before DuckDB attaches the file until after it is
// detached: DuckDB's lock on it is a POSIX record lock, which a close of any
// descriptor of the file by this process would drop.
struct GraphFiles {
    py::str file, wal;  // resolved paths
    std::optional<vh::HeldFile> file_held, wal_held;
    std::string irregular;  // what sits there instead of a regular file

    explicit GraphFiles(py::handle offered) {
        file = py::str(vh::import_attr("os.path", "realpath")(offered));
        wal = file + py::str(".wal");
        const char* kind = nullptr;
        file_held.emplace(file, &kind);
        if (kind) {
            irregular = std::string("it is not a regular file (") + kind + ")";
            return;
        }
        if (vh::truthy(vh::import_attr("os.path", "lexists")(wal))) {
            wal_held.emplace(wal, &kind);
            if (kind) irregular = std::string("its write-ahead log is not a regular file (") + kind + ")";
        }
    }

    // The digests of the file's bytes and of its log's, read through the
    // descriptors held.
    FileDigests digests() {
        FileDigests d;
        d.file = file_held->sha256();
        d.wal = wal_held ? wal_held->sha256() : py::str("");
        return d;
    }

    // Whether the names still lead to the files held (and no log has come).
    bool unmoved() {
        if (!file_held->named_by(file)) return false;
        if (wal_held) return wal_held->named_by(wal);
        return !vh::truthy(vh::import_attr("os.path", "lexists")(wal));
    }
};

// What the graph's record says of these digests: outcome, reason, kept_as;
// None when it has no record of them.
py::object known_file(Cursor& cur, const FileDigests& d) {
    py::list params;
    params.append(d.file);
    params.append(d.wal);
    return cur.execute(FIND_KNOWN_SQL, params).attr("fetchone")();
}

py::list record_params(const FileDigests& d, py::handle path, py::handle kept_as, const char* outcome,
                       py::handle reason, py::handle facts) {
    py::list params;
    params.append(d.file);
    params.append(d.wal);
    params.append(path);
    params.append(kept_as);
    params.append(py::str(outcome));
    params.append(reason);
    params.append(facts);
    return params;
}

// Where a merged file is kept: "kgraph.duckdb.merged" beside it, or with a
// number added when that name (or its log's) is taken.
py::str kept_name(py::handle file) {
    py::object lexists = vh::import_attr("os.path", "lexists");
    std::string base = vh::to_string(py::str(file)) + ".merged";
    for (int n = 1;; ++n) {
        py::str name(n == 1 ? base : base + "." + std::to_string(n));
        if (!vh::truthy(lexists(name)) && !vh::truthy(lexists(name + py::str(".wal")))) return name;
    }
}

// Rename a merged file (and its write-ahead log, first) to `kept_as`; the text
// of the error when it cannot be done (a folder this process may not write, a
// read-only mount), None when done. Only a tidy-up: the graph's record keeps
// the file from being merged again wherever it stays. Not done when `file`
// no longer leads to the file read (`held`: a link pointed elsewhere, another
// file put in its place since), whose content is then merged at the next start.
py::object keep_aside(vh::HeldFile& held, py::handle file, py::handle wal, py::handle kept_as) {
    if (!held.named_by(file)) return py::str("its name leads to another file now");
    py::object os = py::module_::import("os");
    try {
        if (vh::truthy(os.attr("path").attr("lexists")(wal))) os.attr("rename")(wal, py::str(kept_as) + py::str(".wal"));
        os.attr("rename")(file, kept_as);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return first_line(e.value());
    }
    return py::none();
}

// DuckDB's automatic install and load of extensions off while another file is
// attached (settings of the whole database: the graph itself needs none of
// them), as they were after: `restore()` on the way out (an interruption
// there comes through), else the destructor (Ctrl-C met there is posted
// again).
class ExtensionsOff {
public:
    explicit ExtensionsOff(Cursor& cur) : cur_(cur) {
        py::object row = cur_.execute("SELECT current_setting('autoinstall_known_extensions'), "
                                      "current_setting('autoload_known_extensions')",
                                      py::list())
                             .attr("fetchone")();
        install_ = vh::truthy(row[py::int_(0)]);
        load_ = vh::truthy(row[py::int_(1)]);
        pending_ = true;
        try {
            cur_.execute("SET autoinstall_known_extensions = false", py::list());
            cur_.execute("SET autoload_known_extensions = false", py::list());
        } catch (py::error_already_set& e) {
            quietly_restore(!vh::is_interrupt(e));
            throw;
        }
    }
    void restore() {
        if (!pending_) return;
        cur_.execute(std::string("SET autoinstall_known_extensions = ") + (install_ ? "true" : "false"), py::list());
        cur_.execute(std::string("SET autoload_known_extensions = ") + (load_ ? "true" : "false"), py::list());
        pending_ = false;
    }
    // On the way out by Ctrl-C: restored, Ctrl-C met meanwhile being that one.
    void restore_interrupted() noexcept { quietly_restore(false); }
    ~ExtensionsOff() { quietly_restore(true); }
    ExtensionsOff(const ExtensionsOff&) = delete;
    ExtensionsOff& operator=(const ExtensionsOff&) = delete;

private:
    void quietly_restore(bool repost) noexcept {
        if (!pending_) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        bool ctrl_c = false;
        try {
            ctrl_c = vh::run_through_interrupts([&] { restore(); });
        } catch (py::error_already_set& e) {
            ctrl_c = vh::is_interrupt(e);
            e.discard_as_unraisable("restoring DuckDB's extension settings");
        }
        if (ctrl_c && repost) PyErr_SetInterrupt();
        PyErr_Restore(t, v, tb);
    }
    Cursor& cur_;
    bool install_ = true, load_ = true, pending_ = false;
};

// The other graph's file attached to the graph's database for a scope:
// `detach()` on the way out (an interruption there comes through), else the
// destructor (Ctrl-C met there is posted again).
class Attached {
public:
    Attached(Cursor& cur, py::handle file) : cur_(cur) {
        py::list params;
        params.append(file);
        try {
            cur_.execute(ATTACH_MERGED_SQL, params);
        } catch (py::error_already_set& e) {
            // Ctrl-C may have ended it once the file was attached.
            if (vh::is_interrupt(e)) detach_quietly(false);
            throw;
        }
        attached_ = true;
    }
    void detach() {
        if (!attached_) return;
        cur_.execute(DETACH_MERGED_SQL, py::list());
        attached_ = false;
    }
    // On the way out by Ctrl-C: detached, Ctrl-C met meanwhile being that one.
    void detach_interrupted() noexcept {
        if (attached_) detach_quietly(false);
    }
    ~Attached() {
        if (attached_) detach_quietly(true);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    void detach_quietly(bool repost) noexcept {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        bool ctrl_c = false;
        try {
            ctrl_c = vh::run_through_interrupts([&] {
                cur_.execute(DETACH_MERGED_SQL, py::list());
                attached_ = false;
            });
        } catch (py::error_already_set& e) {
            ctrl_c = vh::is_interrupt(e);
            e.discard_as_unraisable("detaching a merged graph file");
        }
        if (ctrl_c && repost) PyErr_SetInterrupt();
        PyErr_Restore(t, v, tb);
    }

    Cursor& cur_;
    bool attached_ = false;
};

// Whether the file at `file` is a graph file DuckDB can read without any
// extension, asked of a database of its own (in memory, extensions neither
// installed nor loaded): so that whatever a damaged file does to DuckDB, the
// graph's own database is not touched. The reason it is not, else None.
// Raises what is not about the file (another process's lock on it).
py::object unfit_graph_file(py::handle file) {
    py::dict config;
    config["autoinstall_known_extensions"] = false;
    config["autoload_known_extensions"] = false;
    py::object probe = vh::Module::current().attr("duckdb").attr("connect")(":memory:", py::arg("config") = config);
    struct Closer {
        py::object conn;
        ~Closer() {
            try {
                conn.attr("close")();
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(__func__);
            }
        }
    } closer{probe};
    try {
        py::list params;
        params.append(file);
        probe.attr("execute")(ATTACH_MERGED_SQL, params);
        py::object n = probe.attr("execute")(MERGED_COLUMNS_SQL).attr("fetchone")()[py::int_(0)];
        if (n.cast<long long>() != 8)
            return py::str("it holds no table facts with the graph's columns (id, subject, predicate, obj, user_id, "
                           "org_id, created_at, metadata)");
    } catch (py::error_already_set& e) {
        vh::reraise_interrupt(e);
        if (!about_the_file(e)) throw;
        return py::str("DuckDB cannot read it as a graph file: ") + first_line(e.value());
    }
    return py::none();
}

py::dict merge_outcome(const char* outcome, py::handle facts, py::handle reason, py::handle kept_as,
                       py::handle not_renamed) {
    py::dict out;
    out["outcome"] = py::str(outcome);
    out["facts"] = facts;
    out["reason"] = reason;
    out["kept_as"] = kept_as;
    out["not_renamed"] = not_renamed;
    return out;
}

// Raise the KeyboardInterrupt of `e` (Ctrl-C during a merge) with what the
// merge had committed as its attribute `merge_outcome` (the first one set
// stays): `done`, the outcome "merged" (facts and record committed, the
// file's rename aside perhaps not done: `not_renamed`), "not merged" (nothing
// committed) or "unknown" (interrupted while committing, and what the commit
// did could not be asked).
[[noreturn]] void raise_interrupted(py::dict done) {
    try {
        throw;
    } catch (py::error_already_set& e) {
        try {
            vh::reraise_interrupt(e);
            throw;
        } catch (py::error_already_set& k) {
            if (!py::hasattr(k.value(), "merge_outcome")) k.value().attr("merge_outcome") = done;
            throw;
        }
    }
}

// Merge the graph file `file` into the graph once: see `_merge_graph_file`.
py::dict merge_graph_file(py::handle self, py::handle path, bool keep) {
    py::str file(path);  // the name offered: recorded, and renamed aside with its log
    py::str wal = file + py::str(".wal");
    py::object none = py::none();
    // What DuckDB reads there, held open until after it is detached.
    GraphFiles held(file);
    if (!held.irregular.empty()) return merge_outcome("not a file", py::int_(0), py::str(held.irregular), none, none);
    FileDigests d = held.digests();

    vh::LockHold one_writer(write_lock(self));
    Cursor cur(self);
    cur.execute(KNOWN_FILES_SQL, py::list());
    py::object known = known_file(cur, d);
    if (!known.is_none()) {
        py::object outcome = known[py::int_(0)];
        if (vh::to_string(outcome) != "merged")
            return merge_outcome("left alone before", py::int_(0), known[py::int_(1)], none, none);
        py::object kept_as = none, not_renamed = none;
        if (keep) {
            // A file stopped between its two renames goes where its log went.
            py::object recorded = known[py::int_(2)];
            py::object lexists = vh::import_attr("os.path", "lexists");
            bool rejoin = PyUnicode_Check(recorded.ptr()) && !vh::truthy(lexists(wal)) &&
                          !vh::truthy(lexists(recorded)) && vh::truthy(lexists(recorded + py::str(".wal")));
            kept_as = rejoin ? py::str(recorded) : kept_name(file);
            not_renamed = keep_aside(*held.file_held, file, wal, kept_as);
            if (!not_renamed.is_none()) kept_as = none;
        }
        return merge_outcome("merged before", py::int_(0), none, kept_as, not_renamed);
    }

    auto leave_alone = [&](py::handle reason) {
        cur.execute(RECORD_KNOWN_SQL, record_params(d, file, none, "left alone", reason, py::int_(0)));
        return merge_outcome("left alone", py::int_(0), reason, none, none);
    };
    py::dict done = merge_outcome("not merged", py::int_(0), none, none, none);
    std::optional<ExtensionsOff> no_extensions;
    std::optional<Attached> attached;
    try {
        py::object unfit = unfit_graph_file(held.file);
        if (!unfit.is_none()) return leave_alone(unfit);

        no_extensions.emplace(cur);
        attached.emplace(cur, held.file);
        // DuckDB's lock keeps writers out from here until the detach (no
        // descriptor of the file is closed meanwhile): what is merged is what
        // these digests name, read again now.
        if (!held.unmoved()) vh::runtime_error("the file changed while it was read");
        FileDigests now = held.digests();
        if (!now.file.equal(d.file) || !now.wal.equal(d.wal))
            vh::runtime_error("the file changed while it was read");

        py::object kept_as = keep ? py::object(kept_name(file)) : none;
        py::object merged;
        bool committing = false;
        cur.execute("BEGIN TRANSACTION", py::list());
        try {
            merged = cur.execute(MERGE_SQL, py::list()).attr("fetchone")()[py::int_(0)];
            cur.execute(RECORD_KNOWN_SQL, record_params(d, file, kept_as, "merged", none, merged));
            committing = true;
            cur.execute("COMMIT", py::list());
        } catch (py::error_already_set& e) {
            bool ctrl_c = vh::is_interrupt(e);
            // Undone to its end although Ctrl-C comes again: a cursor left in
            // the transaction would hold every later write of the graph
            // uncommitted. Ctrl-C met there is posted again unless one is on
            // its way already.
            bool again_ctrl_c = false;
            try {
                // fails harmlessly where the commit was done
                again_ctrl_c = vh::run_through_interrupts([&] { cur.execute("ROLLBACK", py::list()); });
            } catch (py::error_already_set& again) {
                if (!again.matches(PyExc_Exception) && !(ctrl_c && vh::is_interrupt(again))) throw;
            }
            if (again_ctrl_c && !ctrl_c) PyErr_SetInterrupt();
            if (ctrl_c) {
                if (committing) {
                    // Interrupted while it committed: the record says whether it did,
                    // asked with Ctrl-C held off (a storm would otherwise end every
                    // try) and to its end although Ctrl-C still comes (where it cannot
                    // be held); what comes meanwhile is part of the interruption on its
                    // way. "unknown" only where it cannot be asked.
                    const char* state = "unknown";
                    try {
                        vh::hold_interrupts(
                            [&] {
                                vh::run_through_interrupts([&] {
                                    py::object rec = known_file(cur, d);
                                    state = !rec.is_none() && vh::to_string(rec[py::int_(0)]) == "merged"
                                                ? "merged"
                                                : "not merged";
                                });
                            },
                            vh::HeldInterrupt::fold);
                    } catch (py::error_already_set& again) {
                        if (!again.matches(PyExc_Exception) && !vh::is_interrupt(again)) throw;
                    }
                    done = merge_outcome(state, std::string(state) == "merged" ? merged : py::int_(0), none, none,
                                         py::str("interrupted"));
                }
                raise_interrupted(done);
            }
            if (!about_the_file(e)) throw;
            return leave_alone(py::str("DuckDB cannot merge its facts: ") + first_line(e.value()));
        }
        done = merge_outcome("merged", merged, none, none, keep ? py::object(py::str("interrupted")) : none);
        if (vh::truthy(merged)) {
            // The FAISS mirror compares its ids with the table again before the
            // next search.
            vh::LockHold one(graph_lock(self, "_mirror_rebuild_lock"));
            self.attr("_mirror_lacking") = py::none();
        }
        py::object not_renamed = none;
        if (keep) {
            // Renamed while this process still holds the file (DuckDB's lock moves
            // with it): a process that opens the old name from here on makes a new
            // file there and writes nothing into the one kept.
            not_renamed = keep_aside(*held.file_held, file, wal, kept_as);
            if (!not_renamed.is_none()) kept_as = none;
        }
        done = merge_outcome("merged", merged, none, kept_as, not_renamed);
        attached->detach();
        no_extensions->restore();
        return merge_outcome("merged", vh::whole_number(merged, "count"), none, kept_as, not_renamed);
    } catch (py::error_already_set& e) {
        if (vh::is_interrupt(e)) {
            // The file let go and the settings put back before Ctrl-C goes on. A
            // Ctrl-C met there is not posted again: this one is on its way, and one
            // posted would end the caller's warning of what was merged.
            if (attached) attached->detach_interrupted();
            if (no_extensions) no_extensions->restore_interrupted();
            raise_interrupted(done);
        }
        throw;
    }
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

// A fact as `upsert_fact` writes it, every refusal made before anything is
// written: the user and organisation entries must be texts (the id takes
// them), the metadata must have a JSON form, and every text a UTF-8 form
// (DuckDB stores UTF-8: a lone surrogate would fail the insert).
struct CheckedFact {
    py::object user_id, org_id, fact_id, metadata_json;
    py::str triple;
};

void refuse_lone_surrogate(py::handle text, const char* what) {
    if (vh::has_lone_surrogate(text))
        vh::value_error(std::string(what) + " holds a lone surrogate (no UTF-8 form), which the knowledge graph cannot "
                        "store");
}

CheckedFact checked_fact(py::handle self, py::handle subject, py::handle predicate, py::handle obj,
                         py::handle metadata) {
    CheckedFact f;
    f.user_id = entry_or_empty(metadata, "user_id");
    f.org_id = entry_or_empty(metadata, "org_id");
    f.triple = join_triple(subject, predicate, obj);
    f.fact_id = self.attr("_det_id")(f.triple, f.user_id, f.org_id);
    vh::require_result(f.fact_id, &PyUnicode_Type);
    py::dict opts;
    opts["separators"] = py::make_tuple(",", ":");
    try {
        f.metadata_json = vh::json_dumps(metadata, opts);
    } catch (py::error_already_set& e) {
        // Metadata with no JSON form is one refusal (TypeError), whatever keeps
        // it from JSON: a value of a type JSON has not (json's own TypeError), a
        // structure that holds itself (its ValueError), nesting deeper than the
        // recursion limit (its RecursionError).
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
        py::object cause = vh::exception_of(e);
        vh::raise_from(PyExc_TypeError, "'metadata' has no JSON form: " + vh::str_of(cause), cause);
    }
    refuse_lone_surrogate(subject, "'subject'");
    refuse_lone_surrogate(predicate, "'predicate'");
    refuse_lone_surrogate(obj, "'obj'");
    // The JSON text escapes every non-ASCII character; its unescaped form
    // shows a lone surrogate in any key or value.
    py::dict raw;
    raw["ensure_ascii"] = false;
    refuse_lone_surrogate(vh::json_dumps(metadata, raw), "'metadata'");
    return f;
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

// Facts embedded per request when the mirror is made whole.
constexpr Py_ssize_t kRestoreBatch = 256;
// A rebuild says how far it is, and (where this process writes the folder)
// saves what it embedded, once this many seconds have passed since its last
// step or this many facts were embedded since, and never sooner than four
// times the last save took (so saves cost at most a fifth of the rebuild).
constexpr double kStepSeconds = 5.0;
constexpr long long kStepFacts = 2048;
// Refused facts named in the warning, at most.
constexpr Py_ssize_t kNamedRefusals = 20;

// The ids a LangChain FAISS store holds (in its id map and, where it has one,
// its docstore's table), read under the store's lock.
py::set held_ids(py::handle store) {
    vh::StoreHold hold(store);
    py::object map = store.attr("index_to_docstore_id");
    py::object docs = vh::getattr_or(store.attr("docstore"), "_dict", py::none());
    PyObject* all = PySet_New(map.attr("values")().ptr());
    if (!all) vh::throw_python();
    py::set out = py::reinterpret_steal<py::set>(all);
    if (!PyDict_Check(docs.ptr())) return out;
    // The ids of the map the docstore lacks (none, in a store both agree on).
    py::list gone;
    for (py::handle id : out) {
        int has = PyDict_Contains(docs.ptr(), id.ptr());
        if (has < 0) vh::throw_python();
        if (!has) gone.append(id);
    }
    for (py::handle id : gone)
        if (PySet_Discard(out.ptr(), id.ptr()) < 0) vh::throw_python();
    return out;
}

// The facts of `ids` as texts, metadata (their stored JSON decoded) and ids
// for the store; rows whose parts are not texts are counted in `skipped`.
void restore_batch(py::handle self, py::list ids, py::list& texts, py::list& metas, py::list& out_ids,
                   long long& skipped) {
    std::string marks;
    for (size_t i = 0; i < ids.size(); ++i) marks += i ? ",?" : "?";
    py::list rows;
    {
        Cursor cur(self);
        rows = rows_of(cur.execute("SELECT id, subject, predicate, obj, metadata FROM facts WHERE id IN (" + marks + ")",
                                   ids));
    }
    py::object loads = vh::import_attr("json", "loads");
    for (py::handle row : rows) {
        py::dict f = row_mapping(row, {"id", "subject", "predicate", "obj", "metadata"});
        py::object s = f["subject"], p = f["predicate"], o = f["obj"], meta_text = f["metadata"];
        if (!PyUnicode_Check(s.ptr()) || !PyUnicode_Check(p.ptr()) || !PyUnicode_Check(o.ptr())) {
            ++skipped;
            continue;
        }
        py::object meta = py::dict();
        if (PyUnicode_Check(meta_text.ptr())) {
            try {
                meta = loads(meta_text);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (!PyDict_Check(meta.ptr())) meta = py::dict();
        }
        texts.append(join_triple(s, p, o));
        metas.append(meta);
        out_ids.append(f["id"]);
    }
}

// Whether an embedding error is the service refusing what it was given (a
// text it will not take: HTTP 400, 413 or 422, or an error of a local
// embedding), as opposed to a service that cannot serve now (a timeout, a
// connection that failed, any other status): only the former is worth
// asking again in smaller parts.
bool refused_input(py::handle err) {
    py::object status = vh::getattr_or(err, "status_code", py::none());
    if (PyLong_Check(status.ptr())) {
        long long code = vh::as_long(status);
        return code == 400 || code == 413 || code == 422;
    }
    if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_OSError)) return false;  // timeouts, connections
    for (py::handle cls : py::reinterpret_borrow<py::tuple>(Py_TYPE(err.ptr())->tp_mro)) {
        std::string name = vh::to_string(cls.attr("__name__"));
        if (name.find("Timeout") != std::string::npos || name.find("Connection") != std::string::npos) return false;
    }
    return true;
}

// How a vector an embedding gave misses the index's `dim` values, or empty
// text when it fits.
std::string misfit(py::handle vector, long long dim) {
    Py_ssize_t n = PyObject_Length(vector.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) vh::throw_python();
        PyErr_Clear();
        return "a " + vh::type_name(vector) + " in place of a vector";
    }
    if (n == dim) return std::string();
    return std::to_string(n) + " values";
}

// The lane the rebuild's embedding calls run on (one at a time: a call given
// up on at the bound keeps it until it returns).
py::object embed_lane(py::handle self) {
    py::object lane = vh::getattr_or(self, "_embed_lane", py::none());
    if (lane.is_none()) {
        lane = vh::call_lane("KGEmbed");
        self.attr("_embed_lane") = lane;
    }
    return lane;
}

// One rebuild of the mirror: embeds the facts the index lacks, a batch per
// request, and adds them to the store.
struct Rebuild {
    py::handle self;
    MirrorFolder where;
    py::object lane;
    double bound_s = std::numeric_limits<double>::infinity();
    // The search's own bound, counted from its start: its wait for the
    // rebuild and the first embedding call; each later call has a bound of
    // its own.
    vh::Deadline first = vh::Deadline::after(0);
    bool first_made = false;
    long long dim = 0;  // the index's dimension
    long long added = 0;
    py::list refused;  // "id (triple): why" of each fact left out
    Py_ssize_t refused_count = 0;

    // Embed and add `texts`. A request the service refuses, or whose answer
    // holds a vector the index cannot take (another count of values than the
    // index's dimension), is asked again in halves, down to the single fact,
    // which is then left out and named. A request of several facts whose
    // every vector misses (an embedding model other than the index's) stops
    // the rebuild, as any other failure does (raised).
    void embed_and_add(py::list texts, py::list metas, py::list ids, bool whole_request = true) {
        Py_ssize_t n = static_cast<Py_ssize_t>(texts.size());
        std::string why;  // why the answer cannot be used; empty when it can
        py::list vectors;
        try {
            vh::Deadline by = std::exchange(first_made, true) ? vh::Deadline::after(bound_s) : first;
            vectors = vh::faiss_embed_texts(where.store, texts, by, lane);
            // Searches waiting for this rebuild see it go on.
            self.attr("_mirror_answered_at") = py::float_(vh::steady_seconds());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = vh::exception_of(e);
            if (!refused_input(err)) throw;
            why = vh::to_string(py::str(err));
        }
        if (why.empty()) {
            Py_ssize_t missed = 0;
            std::string first;
            for (py::handle v : vectors) {
                std::string miss = misfit(v, dim);
                if (miss.empty()) continue;
                if (!missed++) first = miss;
            }
            if (missed && missed == n && n > 1 && whole_request)
                vh::value_error("the embedding gives " + first + " for each of " + std::to_string(n) +
                                " facts, the FAISS index holds vectors of " + std::to_string(dim) + " values");
            if (missed)
                why = n == 1 ? "the embedding gave " + first + ", the FAISS index holds vectors of " +
                                   std::to_string(dim) + " values"
                             : "a vector that misses the index";
        }
        if (!why.empty()) {
            if (n <= 1) {
                if (n == 1 && refused_count++ < kNamedRefusals) {
                    if (why.size() > 200) why = why.substr(0, 200) + "...";
                    refused.append(py::str(ids[py::int_(0)]) + py::str(" (") + py::str(texts[py::int_(0)]) +
                                   py::str("): " + why));
                }
                return;
            }
            Py_ssize_t half = n / 2;
            auto part = [&](py::list l, Py_ssize_t a, Py_ssize_t b) -> py::list { return l[py::slice(a, b, 1)]; };
            embed_and_add(part(texts, 0, half), part(metas, 0, half), part(ids, 0, half), false);
            embed_and_add(part(texts, half, n), part(metas, half, n), part(ids, half, n), false);
            return;
        }
        // Facts mirrored meanwhile (a fact written again) are left as they are.
        vh::StoreHold hold(where.store);
        py::object docs = vh::getattr_or(where.store.attr("docstore"), "_dict", py::none());
        py::set held;
        if (!PyDict_Check(docs.ptr())) held = held_ids(where.store);
        py::list t2, v2, m2, i2;
        for (size_t i = 0; i < ids.size(); ++i) {
            py::object id = ids[py::int_(i)];
            int has = PyDict_Check(docs.ptr()) ? PyDict_Contains(docs.ptr(), id.ptr()) : held.contains(id);
            if (has < 0) vh::throw_python();
            if (has) continue;
            t2.append(texts[py::int_(i)]);
            v2.append(vectors[py::int_(i)]);
            m2.append(metas[py::int_(i)]);
            i2.append(id);
        }
        if (i2.size()) vh::faiss_add_embedded(where.store, t2, v2, m2, i2);
        added += static_cast<long long>(i2.size());
    }
};

// Make the FAISS mirror whole from `facts` (under the graph's rebuild lock):
// the facts whose id the index lacks (mirrored by a process that ended
// before its next save, or whose mirror write failed) are embedded and added
// with their stored metadata. Runs where the embedding service is needed
// anyway (before a search, which embeds its query), never at open; each
// embedding call is bounded (VH_KG_EMBED_TIMEOUT_S). Where this process
// writes the folder already (it holds the claim), what is embedded is saved
// in steps and at the end, so a kill keeps what was embedded; elsewhere the
// entries serve this process's searches from memory and nothing is claimed
// or saved. A fact the service refuses, or answers with a vector the index
// cannot hold, is left out and named in one warning; a service that fails or
// does not answer within the bound ends this rebuild with a warning, and the
// next search takes up the facts still lacking. `by`: the search's own
// deadline (VH_KG_EMBED_TIMEOUT_S from its start), for the first call.
void restore_mirror(py::handle self, const vh::Deadline& by) {
    Rebuild run;
    run.self = self;
    run.bound_s = by.bounds() ? by.bound_s : std::numeric_limits<double>::infinity();
    run.first = by;
    long long lacking = 0, skipped = 0;
    Py_ssize_t total = 0;
    bool saves = false;
    try {
        run.where = mirror_folder(self);
        if (!run.where) {
            self.attr("_mirror_lacking") = py::list();
            return;
        }
        run.lane = embed_lane(self);
        run.dim = vh::whole_number_ll(run.where.store.attr("index").attr("d"), "d");
        auto started = std::chrono::steady_clock::now();
        py::object pending = vh::getattr_or(self, "_mirror_lacking", py::none());
        py::list missing;
        if (PyList_CheckExact(pending.ptr())) {
            missing = py::list(pending);
            total = -1;  // a rebuild taken up again
        } else {
            py::set held = held_ids(run.where.store);
            py::list all;
            {
                Cursor cur(self);
                all = rows_of(cur.execute("SELECT id FROM facts", py::list()));
            }
            total = static_cast<Py_ssize_t>(all.size());
            for (py::handle row : all) {
                PyObject* first = PySequence_GetItem(row.ptr(), 0);
                if (!first) vh::throw_python();
                py::object id = py::reinterpret_steal<py::object>(first);
                if (PyUnicode_Check(id.ptr()) && !held.contains(id)) missing.append(id);
            }
            self.attr("_mirror_lacking") = missing;
        }
        lacking = static_cast<long long>(missing.size());
        if (lacking == 0) {
            if (total >= 0)
                vh::log(logger(), vh::DEBUG, "DuckSqliteGraph: the FAISS index holds all %d facts", py::int_(total));
            return;
        }
        if (lacking > kStepFacts)
            vh::log(logger(), vh::INFO,
                    "DuckSqliteGraph: the FAISS index lacks %d facts; embedding them from the facts table (%d per "
                    "request) before this search",
                    py::int_(lacking), py::int_(kRestoreBatch));
        auto last_step = started;
        double last_save_s = 0;
        long long at_last_step = 0;
        for (Py_ssize_t at = 0; at < static_cast<Py_ssize_t>(lacking); at += kRestoreBatch) {
            py::list part = missing[py::slice(at, at + kRestoreBatch, 1)];
            py::list texts, metas, ids;
            restore_batch(self, part, texts, metas, ids, skipped);
            if (ids.size()) run.embed_and_add(texts, metas, ids);
            self.attr("_mirror_lacking") = missing[py::slice(at + kRestoreBatch, static_cast<Py_ssize_t>(lacking), 1)];
            // Only a process that writes the folder already saves it.
            saves = vh::holds_faiss_writer(run.where.path);
            if (saves && run.added) self.attr("_mirror_unsaved") = py::bool_(true);
            auto now = std::chrono::steady_clock::now();
            double since = std::chrono::duration<double>(now - last_step).count();
            long long done = std::min<long long>(at + kRestoreBatch, lacking);
            if (done < lacking && (since >= kStepSeconds || done - at_last_step >= kStepFacts) &&
                since >= 4 * last_save_s) {
                vh::log(logger(), vh::INFO, "DuckSqliteGraph: making the FAISS index whole: %d of %d facts done",
                        py::int_(done), py::int_(lacking));
                if (saves) {
                    auto t = std::chrono::steady_clock::now();
                    save_mirror_now(self, -1);
                    last_save_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
                }
                last_step = std::chrono::steady_clock::now();
                at_last_step = done;
            }
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (total >= 0)
            vh::log(logger(), vh::INFO,
                    "DuckSqliteGraph: the FAISS index lacked %d of %d facts; embedded %d from the facts table into it "
                    "in %.0f ms%s",
                    py::int_(lacking), py::int_(total), py::int_(run.added), py::float_(ms),
                    py::str(saves ? "" : " (kept in memory for this process's searches: it does not write the folder)"));
        else
            vh::log(logger(), vh::INFO,
                    "DuckSqliteGraph: embedded the %d facts the FAISS index still lacked (%d added) in %.0f ms",
                    py::int_(lacking), py::int_(run.added), py::float_(ms));
        if (skipped)
            vh::log(logger(), vh::WARNING,
                    "DuckSqliteGraph: %d rows of the facts table are not text triples; left out of the FAISS index",
                    py::int_(skipped));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::str bound = vh::is_bound(run.bound_s)
                            ? py::str("each embedding call bounded to {} s, VH_KG_EMBED_TIMEOUT_S").format(run.bound_s)
                            : py::str("embedding calls not bounded: VH_KG_EMBED_TIMEOUT_S is 0 or inf");
        vh::log_exc(logger(), vh::WARNING, e,
                    "DuckSqliteGraph: making the FAISS index whole from the facts table stopped after %d of %d facts "
                    "(%s): %s; search misses the others until a later search takes them up",
                    py::int_(run.added), py::int_(lacking), bound, e.value());
    }
    if (run.refused_count) {
        py::str names = py::str("; ").attr("join")(run.refused);
        vh::log(logger(), vh::WARNING,
                "DuckSqliteGraph: the embedding service refused %d facts, or answered them with a vector the FAISS "
                "index cannot hold; left out of the FAISS index (search does not find them; the next start asks "
                "again): %s%s",
                py::int_(run.refused_count), names,
                py::str(run.refused_count > kNamedRefusals
                            ? "; and " + std::to_string(run.refused_count - kNamedRefusals) + " more"
                            : std::string()));
    }
    if (run.where && vh::holds_faiss_writer(run.where.path) && mirror_unsaved(self)) save_mirror_now(self, -1);
}

// Before a search: the mirror made whole once per process (and taken up
// again after a rebuild that stopped). Searches of other threads wait for a
// rebuild that runs, so that none misses a fact the table holds, for as long
// as its embedding calls answer: each waits at most VH_KG_EMBED_TIMEOUT_S
// from its own start, or from the rebuild's last answer when that is later,
// and then goes on without the facts still lacking (as a search does after a
// rebuild that gave up). Raises only a ValueError for VH_KG_EMBED_TIMEOUT_S
// when it is not a number of 0 or more, before any wait.
void complete_mirror(py::handle self) {
    py::object lacking = vh::getattr_or(self, "_mirror_lacking", py::none());
    if (PyList_CheckExact(lacking.ptr()) && PyList_GET_SIZE(lacking.ptr()) == 0) return;
    if (!in_own_process(self)) return;  // the facts table is the parent's
    // A setting not taken is the caller's error, raised before anything waits
    // (where there is a FAISS mirror to make whole: no other store reads it).
    bool mirrored = true;
    try {
        mirrored = static_cast<bool>(mirror_folder(self));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the rebuild reports it
    }
    vh::Deadline by = vh::Deadline::after(mirrored ? embed_timeout_s() : 0);
    py::object lock = graph_lock(self, "_mirror_rebuild_lock");
    std::optional<vh::LockHold> one;
    if (!by.bounds()) one.emplace(lock);
    while (!one || !one->held()) {
        one.emplace(lock, std::clamp(by.left(), 0.0, 1e9));  // within what a lock's timeout takes
        if (one->held()) break;
        py::object answered = vh::getattr_or(self, "_mirror_answered_at", py::none());
        if (PyFloat_CheckExact(answered.ptr())) by.extend_to(PyFloat_AS_DOUBLE(answered.ptr()) + by.bound_s);
        if (by.left() > 0) continue;  // the rebuild goes on: its next call has a bound of its own
        vh::log(logger(), vh::INFO,
                "DuckSqliteGraph: another search's rebuild of the FAISS index has had no answer from the embedding "
                "service within %s s; this search goes on without the facts the index still lacks",
                py::float_(by.bound_s));
        return;
    }
    lacking = vh::getattr_or(self, "_mirror_lacking", py::none());
    if (PyList_CheckExact(lacking.ptr()) && PyList_GET_SIZE(lacking.ptr()) == 0) return;
    if (by.left() <= 0) return;  // the bound passed while the rebuild before this one gave up
    restore_mirror(self, by);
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
              // Facts mirrored since the last save: saved while the process ends.
              py::object self = vh::Module::current().attr("DuckSqliteGraph").attr("_instance");
              if (self.is_none() || !mirror_unsaved(self) || !in_own_process(self)) return py::none();
              py::object path = py::none();
              try {
                  MirrorFolder where = mirror_folder(self);
                  if (!where) return py::none();
                  path = where.path;
                  double wait_s = exit_wait_s();
                  bool free;
                  {
                      // A thread ended at exit while it held the store's lock never lets it go.
                      vh::StoreHold hold(where.store, wait_s);
                      free = hold.held();
                  }
                  if (!free || save_mirror_now(self, wait_s) == MirrorSave::busy)
                      vh::log(logger(), vh::ERROR,
                              "DuckSqliteGraph: exit: the FAISS index is still in use; facts mirrored since its last "
                              "save are not saved to %s (the next start restores them from the facts table)",
                              path);
              } catch (py::error_already_set& e) {
                  if (!e.matches(PyExc_Exception)) throw;
                  vh::log_exc(logger(), vh::ERROR, e, "DuckSqliteGraph: exit: saving the FAISS index to %s failed: %s",
                              path, e.value());
              }
              return py::none();
          },
          "At exit: save the FAISS index holding the facts' mirror when facts were mirrored since its last save.");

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
                // Where it lives, whatever the working folder becomes.
                self.attr("_home") = vh::import_attr("os.path", "abspath")(folder);
                self.attr("_cursors") = py::list();
                self.attr("_write_lock") = vh::import_attr("threading", "Lock")();
                vh::Module& mod = vh::Module::current();
                self.attr("conn") = mod.attr("duckdb").attr("connect")(db_path);
                vh::bind_to_process(self);
                self.attr("_ensure_schema")();
                self.attr("vector_store") = mod.attr("VectorStoreFactory").attr("get_store")();
                self.attr("_mirror_unsaved") = py::bool_(false);
                self.attr("_mirror_save_lock") = vh::import_attr("threading", "Lock")();
                if (!vh::truthy(vh::getattr_or(mod.handle(), "_EXIT_HOOKED", py::bool_(false)))) {
                    // After the caching layer's final flush (its hook runs first).
                    py::module_::import("atexit").attr("register")(mod.attr("_save_mirror_at_exit"));
                    mod.set("_EXIT_HOOKED", py::bool_(true));
                }
                // Made whole before the first search (which needs the embedding
                // service anyway), never here: opening waits on no service.
                self.attr("_mirror_lacking") = py::none();
                self.attr("_mirror_rebuild_lock") = vh::import_attr("threading", "Lock")();
                self.attr("_embed_lane") = vh::call_lane("KGEmbed");
                vh::log(logger(), vh::INFO, "DuckSqliteGraph initialized at %s", db_path);
                self.attr("_initialized") = true;
                return py::none();
            },
            "Open (creating when needed) `kgraph.duckdb` in the folder `persist_path`.")
        .method(
            "def check_usable(self) -> None",
            [](vh::Args& a) -> py::object {
                check_process(a[0]);
                claim_mirror_folder(a[0]);
                return py::none();
            },
            "RuntimeError where a fact cannot be written: in a child forked from the process that\n"
            "opened the graph (its DuckDB connection and file lock stay that process's), or when\n"
            "the facts' FAISS index folder (FAISS.INDEX_PATH) is written by another process. The\n"
            "first call claims that folder for this process. Nothing is read or written.")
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
            "def check_fact(self, subject: str, predicate: str, obj: str, metadata: dict) -> None",
            [](vh::Args& a) -> py::object {
                checked_fact(a[0], a[1], a[2], a[3], a[4]);
                return py::none();
            },
            "Raise what `upsert_fact` would raise for this fact before writing anything\n"
            "(TypeError for a refused argument or metadata without a JSON form: a value\n"
            "JSON cannot hold, a structure that holds itself, nesting past the recursion\n"
            "limit; ValueError for a text with no UTF-8 form); nothing is written. The\n"
            "caching layer asks it before it stages a fact.")
        .method(
            "def upsert_fact(self, subject: str, predicate: str, obj: str, metadata: dict) -> str",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                CheckedFact f = checked_fact(self, a[1], a[2], a[3], a[4]);
                py::object user_id = f.user_id, org_id = f.org_id, fact_id = f.fact_id, metadata_json = f.metadata_json;
                py::str triple = f.triple;
                vh::log(logger(), vh::DEBUG, "Upserting fact id=%s triple=%s", fact_id, triple);
                // Refused before the row is written when its mirror could not be saved.
                check_process(self);
                bool mirrored = claim_mirror_folder(self);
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
                // A FAISS mirror is pickled into its folder: it holds the metadata in its JSON
                // form, as the table does (and as a restore from the table gives it), so that
                // no value of the writing program's own classes ever lands in that pickle.
                py::object mirror_meta = py::reinterpret_borrow<py::object>(a[4]);
                if (mirrored) mirror_meta = vh::import_attr("json", "loads")(metadata_json);
                metadatas.append(mirror_meta);
                ids.append(fact_id);
                // Metadata the store's own check finds it cannot hold (a nested mapping
                // on Chroma) is refused as the store itself would refuse it: the row
                // stays the record, and the mirror goes without the fact.
                py::object provider = vh::getattr_or(self.attr("vector_store"), "provider", py::none());
                py::object check = vh::getattr_or(provider, "check_document", py::none());
                if (!check.is_none()) {
                    try {
                        check(triple, mirror_meta);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
                        vh::log(logger(), vh::DEBUG, "Fact id=%s kept out of the vector store: %s", fact_id, e.value());
                        return fact_id;
                    }
                }
                // The store's add_texts takes the store's lock itself (holding it here
                // too would keep the embedding under it). The index is saved later:
                // once per batch the caching layer delivers, or at exit.
                try {
                    self.attr("vector_store").attr("add_texts")(texts, py::arg("metadatas") = metadatas,
                                                                py::arg("ids") = ids);
                } catch (py::error_already_set& e) {
                    if (e.matches(PyExc_ValueError)) return fact_id;  // already held: nothing changed
                    if (mirrored) self.attr("_mirror_unsaved") = py::bool_(true);
                    throw;
                }
                if (mirrored) self.attr("_mirror_unsaved") = py::bool_(true);
                return fact_id;
            },
            "Insert or replace one fact and mirror its triple text into the vector store.\n"
            "Returns the fact id.")
        .method(
            "def _save_mirror(self) -> bool",
            [](vh::Args& a) -> py::object {
                check_process(a[0]);
                return py::bool_(save_mirror_now(a[0], -1) == MirrorSave::saved);
            },
            "Save the FAISS index holding the facts' mirror into FAISS.INDEX_PATH when facts\n"
            "were mirrored since its last save (the caching layer calls it once per batch it\n"
            "delivers; the exit saves what is left). A failed save is logged at error level and\n"
            "the index stays marked unsaved. True when it saved.")
        .method(
            "def search(self, query: str, *, user_id: str, org_id: str, k=5) -> list",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::int_ k = vh::whole_number(a[4], "k");
                py::object log = logger();
                vh::log(log, vh::DEBUG, "KG search query='%s' user=%s org=%s k=%s", a[1], a[2], a[3], k);
                complete_mirror(self);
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
            "def _merge_graph_file(self, path: str, *, keep: bool = False) -> dict",
            [](vh::Args& a) -> py::object { return merge_graph_file(a[0], a[1], vh::truthy(a[2])); },
            "Merge the facts of another graph's file (a `kgraph.duckdb`) into this graph, once:\n"
            "the graph records the file by its content (the SHA-256 of its bytes and of its\n"
            "write-ahead log's) in the transaction that merges its facts, and a file it has\n"
            "recorded is not read again, wherever it lies. A fact both hold keeps its later\n"
            "write. The file is read, never written: attached read-only as a DuckDB file, with\n"
            "DuckDB's automatic install and load of extensions off; what is not a regular file\n"
            "is not opened, and a file DuckDB cannot read as a graph file (not a DuckDB\n"
            "database, damaged, another schema) is left alone and recorded so. Where another\n"
            "process has it open (DuckDB's lock) the merge raises and changes nothing. With\n"
            "`keep`, the file (its write-ahead log first) is renamed beside its place to\n"
            "`kgraph.duckdb.merged` (or `.merged.2` and on); a file that cannot be renamed\n"
            "stays, merged. Returns {'outcome': 'merged' | 'merged before' | 'left alone' |\n"
            "'left alone before' | 'not a file' (not a regular file; not recorded), 'facts':\n"
            "facts added or replaced, 'reason': why it is left alone, 'kept_as': its new name,\n"
            "'not_renamed': why it could not be renamed}.")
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
