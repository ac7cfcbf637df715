// varnholt.agents.memory.convorecall: the short-term memory of one
// conversation thread, kept in the thread's own folder.
//
// Each thread folder holds "context.duckdb" (table `turns`, one row per stored
// message) and "faiss.idx" (LangChain's FAISS folder). The table is the
// record: a message is stored when its row is committed, and the index in
// memory always mirrors the table (an add either writes the row and the index
// entry or neither). Saving the whole index after every add would make the
// cost of an add grow with the thread, so the folder is saved whenever the
// unsaved messages reach the number already saved (sizes 1, 2, 4, 8, ...):
// constant cost per add on average. A load brings the folder back in line with
// the table, so nothing committed is lost from search, whichever object or
// process saved last, and saves it whole when that changed it: the next
// object then embeds nothing again. Every save switches both files of the
// folder in one step (the kit's `save_faiss_folder`). Any process may save a
// thread folder (the table is the record, and a load re-indexes what a save
// of another process left out), so no writer lock is claimed for it.
//
// `_SimpleEmbeddings` is the offline embedder: the hash-embeddings kernel
// behind LangChain's `Embeddings` interface.
#include "recallops.hpp"
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"
#include "vhk/hashembed.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace {

py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }

double as_double(py::handle v, const char* name) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        vh::type_error(std::string(name) + " must be a number, got " + vh::type_name(v));
    }
    return d;
}
py::object logger() { return mod_attr("logger"); }

// ---------------------------------------------------------------------------
// Hash embeddings
// ---------------------------------------------------------------------------

// The 256 values a vector can hold (b / 255.0 - 0.5), made once and shared by
// every vector: a list of 128 values is then 128 reference-count increments.
// Leaked on purpose (floats are immutable; nothing may outlive the runtime).
PyObject** byte_values() {
    static PyObject** table = [] {
        auto** t = new PyObject*[256];
        for (int b = 0; b < 256; ++b) t[b] = PyFloat_FromDouble(static_cast<double>(b) / 255.0 - 0.5);
        return t;
    }();
    return table;
}

long long embed_dim(py::handle self) {
    py::object dim = self.attr("dim");
    long long d = vh::whole_number_ll(dim, "dim");
    if (d < 0) vh::value_error("dim must not be negative, got " + std::to_string(d));
    return d;
}

// One vector for `text` (exactly str, checked by the caller).
PyObject* hash_vector_raw(PyObject* text, long long dim) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    if (!utf8) return nullptr;
    // Value i comes from byte i mod 32: the first 32 bytes say everything.
    uint8_t bytes[32];
    vhk::hash_embed_bytes(std::string_view(utf8, static_cast<size_t>(n)), 32, bytes);
    PyObject* list = PyList_New(dim);
    if (!list) return nullptr;
    // A vector holds floats only and so can take part in no reference cycle:
    // the cycle collector need not track it (as the runtime does for dicts of
    // atomic values). This halves the cost of embedding many texts.
    PyObject_GC_UnTrack(list);
    PyObject** values = byte_values();
    for (long long i = 0; i < dim; ++i) {
        PyObject* v = values[bytes[i & 31]];
        Py_INCREF(v);
        PyList_SET_ITEM(list, i, v);
    }
    return list;
}

py::object hash_vector(PyObject* text, long long dim) {
    PyObject* v = hash_vector_raw(text, dim);
    if (!v) vh::throw_python();
    return py::reinterpret_steal<py::object>(v);
}

py::object embed_list(py::handle self, py::handle documents) {
    long long dim = embed_dim(self);
    PyObject* seq = documents.ptr();
    Py_ssize_t n = PyList_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(seq, i);
        if (!PyUnicode_Check(item))
            vh::type_error("embed_documents() expects a list of str, got an item of type " +
                           vh::type_name(item));
    }
    py::object out = py::reinterpret_steal<py::object>(PyList_New(n));
    if (!out) vh::throw_python();
    // Items are texts (checked above; the list cannot change meanwhile: no
    // Python code runs in this loop).
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* v = hash_vector_raw(PyList_GET_ITEM(seq, i), dim);
        if (!v) vh::throw_python();
        PyList_SET_ITEM(out.ptr(), i, v);
    }
    return out;
}

void build_simple_embeddings(vh::Module& m) {
    vh::ClassBuilder(m, "_SimpleEmbeddings")
        .base(vh::import_attr("langchain_core.embeddings", "Embeddings"))
        .doc("Deterministic offline embeddings from a text's SHA-256 digest (identity, not meaning).")
        .method("def __init__(self, dim=128)",
                [](vh::Args& a) -> py::object {
                    a[0].attr("dim") = vh::whole_number(a[1], "dim");
                    return py::none();
                })
        .method("def _vec(self, s: str) -> list",
                [](vh::Args& a) -> py::object { return hash_vector(a[1].ptr(), embed_dim(a[0])); },
                "The vector of one text: byte i mod 32 of its SHA-256 digest, as b / 255.0 - 0.5.")
        .method("def embed_query(self, query: str) -> list",
                [](vh::Args& a) -> py::object { return hash_vector(a[1].ptr(), embed_dim(a[0])); },
                "The vector of the query.")
        .method("def embed_documents(self, documents: list) -> list",
                [](vh::Args& a) -> py::object { return embed_list(a[0], a[1]); },
                "The vectors of the texts, in order.")
        .method("def __call__(self, input)",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0], input = a[1];
                    if (PyUnicode_Check(input.ptr())) return hash_vector(input.ptr(), embed_dim(self));
                    try {
                        py::list items = py::list(py::reinterpret_borrow<py::object>(input));
                        return embed_list(self, items);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    } catch (py::builtin_exception&) {
                    }
                    py::list one;
                    one.append(py::str(input));
                    return embed_list(self, one);
                },
                "One vector for a text; a list of vectors for anything else (its items, or\n"
                "its text form when they are not all texts).")
        .build();
}

// ---------------------------------------------------------------------------
// Thread tier
// ---------------------------------------------------------------------------

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS turns (\n"
    "                   id TEXT PRIMARY KEY,\n"
    "                   text TEXT,\n"
    "                   meta TEXT\n"
    "               )";

py::object conn_of(py::handle self) { return self.attr("_conn"); }

py::object run_sql(py::handle self, const char* sql, py::list params) {
    return conn_of(self).attr("execute")(sql, params);
}

py::list params(std::initializer_list<py::handle> items) {
    py::list l;
    for (auto h : items) l.append(h);
    return l;
}

std::string det_id(py::handle self, py::handle text) {
    return vh::sha256_hex(vh::to_string(self.attr("user_id")) + "|" + vh::to_string(self.attr("thread_id")) + "|" +
                          vh::to_string(text));
}

bool doc_exists(py::handle self, py::handle id) {
    return !run_sql(self, "SELECT 1 FROM turns WHERE id=?", params({id})).attr("fetchone")().is_none();
}

py::object embeddings_of(py::handle self) {
    return py::type::handle_of(self).attr("_EMBEDDINGS");
}

std::string ident(py::handle self) {
    return vh::str_of(self.attr("user_id")) + "/" + vh::str_of(self.attr("thread_id"));
}

long long ntotal(py::handle index) { return vh::whole_number_ll(index.attr("index").attr("ntotal"), "ntotal"); }

// Save the index (or remove the saved folder when there is none). Counted as
// saved only once the save has succeeded.
void persist(py::handle self) {
    py::object index = self.attr("index");
    py::object path = py::str(self.attr("_index_path"));
    if (!index.is_none()) {
        // What the save holds at least (it snapshots the index itself, under its lock).
        long long held = ntotal(index);
        vh::save_faiss_folder(index, path, vh::FaissWriters::several);
        self.attr("_saved_count") = py::int_(held);
        self.attr("_unsaved") = py::int_(0);
        self.attr("_save_failed") = py::bool_(false);
        return;
    }
    self.attr("_saved_count") = py::int_(0);
    self.attr("_unsaved") = py::int_(0);
    self.attr("_save_failed") = py::bool_(false);
    try {
        py::object os = mod_attr("os");
        if (vh::truthy(os.attr("path").attr("lexists")(path)))
            mod_attr("shutil").attr("rmtree")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::WARNING, "Failed to remove FAISS index file at %s", path);
    }
}

// Save the index. A failed save is an error, never counted as saved: the
// unsaved messages stay counted and the next add saves again. The messages
// themselves are committed in `turns` (the record), and a load re-indexes them.
void save_or_report(py::handle self) {
    try {
        persist(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("_save_failed") = py::bool_(true);
        vh::log_exc(logger(), vh::ERROR, e,
                    "Failed to save FAISS index for %s: %s; %d messages are not in the saved folder (they stay in "
                    "turns); the next add saves again",
                    py::str(ident(self)), e.value(), self.attr("_unsaved"));
    }
}

// After an add: save when the unsaved messages reach the saved ones, or when
// the last save failed.
void checkpoint(py::handle self) {
    long long unsaved = vh::whole_number_ll(self.attr("_unsaved"), "_unsaved") + 1;
    long long saved = vh::whole_number_ll(self.attr("_saved_count"), "_saved_count");
    self.attr("_unsaved") = py::int_(unsaved);
    bool retry = vh::truthy(vh::getattr_or(self, "_save_failed", py::bool_(false)));
    if (unsaved < std::max<long long>(1, saved) && !retry) return;
    save_or_report(self);
}

// The saved index, or None (nothing saved, untrusted, or unreadable).
py::object load_index(py::handle self) {
    py::object path = py::str(self.attr("_index_path"));
    try {
        vh::recover_faiss_folder(path, logger());
        if (!vh::truthy(mod_attr("os").attr("path").attr("exists")(path))) return py::none();
        return vh::load_faiss_folder(mod_attr("FAISS"), path, embeddings_of(self), logger(), vh::FaissWriters::several);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::WARNING, "Failed to load FAISS index for %s: %s; recreating", py::str(ident(self)),
                e.value());
    } catch (py::builtin_exception& e) {
        vh::log(logger(), vh::WARNING, "Failed to load FAISS index for %s: %s; recreating", py::str(ident(self)),
                py::str(e.what()));
    }
    return py::none();
}

// Make the index hold exactly the messages of `turns`: messages stored by
// another object or process since the last save are embedded and added,
// entries whose rows are gone are dropped.
void sync_index(py::handle self) {
    py::object index = self.attr("index");
    std::optional<vh::StoreHold> hold;
    if (!index.is_none()) hold.emplace(index);
    py::list rows = run_sql(self, "SELECT id FROM turns", py::list()).attr("fetchall")();
    py::set wanted;
    for (auto r : rows) wanted.add(py::reinterpret_borrow<py::tuple>(r)[py::int_(0)]);
    py::list extra;
    py::set held;
    if (!index.is_none()) {
        py::dict map = index.attr("index_to_docstore_id");
        for (auto item : map) {
            held.add(item.second);
            if (!wanted.contains(item.second)) extra.append(item.second);
        }
    }
    py::list missing;
    for (auto id : wanted)
        if (!held.contains(id)) missing.append(id);
    if (extra.size()) index.attr("delete")(extra);
    if (missing.size()) {
        py::object json = mod_attr("json");
        py::list texts, metas, ids;
        for (auto id : missing) {
            py::object row = run_sql(self, "SELECT text, meta FROM turns WHERE id=?", params({id})).attr("fetchone")();
            if (row.is_none()) continue;
            py::tuple t = py::reinterpret_borrow<py::tuple>(row);
            texts.append(t[0].is_none() ? py::str("") : py::str(t[0]));
            py::object meta = py::dict();
            if (!t[1].is_none()) {
                try {
                    meta = json.attr("loads")(t[1]);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
                if (!PyDict_Check(meta.ptr())) meta = py::dict();
            }
            metas.append(meta);
            ids.append(id);
        }
        if (texts.size()) {
            py::object vectors = embeddings_of(self).attr("embed_documents")(texts);
            py::object pairs = vh::import_attr("builtins", "zip")(texts, vectors);
            if (index.is_none()) {
                index = mod_attr("FAISS").attr("from_embeddings")(py::list(pairs), embeddings_of(self),
                                                                   py::arg("metadatas") = metas, py::arg("ids") = ids);
                self.attr("index") = index;
            } else {
                index.attr("add_embeddings")(py::list(pairs), py::arg("metadatas") = metas, py::arg("ids") = ids);
            }
        }
    }
    if (extra.size() || missing.size()) {
        vh::log(logger(), vh::INFO, "Convorecall re-indexed %s: added=%d dropped=%d", py::str(ident(self)),
                static_cast<int>(missing.size()), static_cast<int>(extra.size()));
        self.attr("_unsaved") = py::int_(vh::whole_number_ll(self.attr("_unsaved"), "_unsaved") +
                                         static_cast<long long>(missing.size() + extra.size()));
    }
}

// At construction: bring the loaded index in line with the table and, when
// that changed it, save it whole, so that the next object finds it complete
// instead of embedding the same messages again. Reading must not depend on
// the embedding service: when it fails here the tier comes up searching what
// its index holds (the messages stay in `turns` for the next object).
void open_sync(py::handle self) {
    try {
        sync_index(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object index = self.attr("index");
        vh::log(logger(), vh::WARNING,
                "Convorecall could not re-index %s from turns: %s; searching the %d messages its index holds",
                py::str(ident(self)), e.value(), py::int_(index.is_none() ? 0 : ntotal(index)));
        return;
    }
    if (vh::whole_number_ll(self.attr("_unsaved"), "_unsaved") == 0) return;
    save_or_report(self);
}

// An index saved under other embeddings (nothing in the folder says which
// made it) cannot answer vectors of another length: re-index from the table.
void match_dim(py::handle self, long long dim) {
    py::object index = self.attr("index");
    if (index.is_none()) return;
    long long have = vh::whole_number_ll(index.attr("index").attr("d"), "d");
    if (have == dim) return;
    vh::log(logger(), vh::WARNING,
            "FAISS index for %s holds vectors of length %d, the embeddings give %d; re-indexing from turns",
            py::str(ident(self)), static_cast<int>(have), static_cast<int>(dim));
    self.attr("index") = py::none();
    self.attr("_saved_count") = py::int_(0);
    sync_index(self);
}

py::object now_naive_iso() {
    py::object dt = mod_attr("datetime");
    py::object now = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
    return now.attr("replace")(py::arg("tzinfo") = py::none()).attr("isoformat")();
}

// Hits of the thread's index as (Document, distance) pairs, nearest first.
py::list scored_hits(py::handle self, py::handle query, long long k) {
    py::object index = self.attr("index");
    if (index.is_none() || k <= 0 || ntotal(index) <= 0) return py::list();
    py::dict filter;
    filter["user_id"] = self.attr("user_id");
    filter["thread_id"] = self.attr("thread_id");
    py::list vector = py::list(embeddings_of(self).attr("embed_query")(query));
    match_dim(self, static_cast<long long>(vector.size()));
    index = self.attr("index");
    if (index.is_none()) return py::list();
    vh::StoreHold hold(index, vh::ForRead{});
    // No more hits than the index holds: a huge k costs no more than all of them.
    k = std::min(k, ntotal(index));
    if (k <= 0) return py::list();
    // Every entry of a thread's index passes the filter: fetch at least `k`.
    long long fetch = std::min(std::max<long long>(k, 20), ntotal(index));
    return index.attr("similarity_search_with_score_by_vector")(vector, py::arg("k") = std::min(k, fetch),
                                                                py::arg("filter") = filter, py::arg("fetch_k") = fetch);
}

void build_convorecall(vh::Module& m) {
    vh::ClassBuilder(m, "Convorecall")
        .doc("Short-term memory of one conversation thread: a FAISS index and a DuckDB table of\n"
             "its messages, both in the thread's own folder.")
        .method(
            "def __init__(self, *, user_id: str, thread_id: str, org_id: Optional[str] = None, "
            "data_dir: Optional[str] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object org = py::reinterpret_borrow<py::object>(a[3]);
                if (org.is_none()) {
                    org = mod_attr("Config")().attr("get")("ORG_ID");
                    vh::require_str(org, "ORG_ID", true);
                }
                if (org.is_none() || py::len(org) == 0)
                    vh::value_error("Convorecall requires org_id (param or config ORG_ID)");
                // Every identity value names one folder; checked before anything is made.
                vh::require_folder_name(a[1], "user_id");
                vh::refuse_system_user(a[1]);
                vh::require_folder_name(a[2], "thread_id");
                vh::require_folder_name(org, "org_id", "org_");
                self.attr("user_id") = a[1];
                self.attr("thread_id") = a[2];
                self.attr("org_id") = org;
                py::object root = py::reinterpret_borrow<py::object>(a[4]);
                if (root.is_none() || py::len(root) == 0)
                    root = mod_attr("Config")().attr("get")("DATA_DIR", "./data");
                py::object folder = mod_attr("Path")(root) / py::str("memory_cache") / py::str("threads") /
                                    py::str("org_" + vh::to_string(org)) / a[1] / a[2];
                folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                self.attr("_db_path") = folder / py::str("context.duckdb");
                self.attr("_index_path") = folder / py::str("faiss.idx");
                self.attr("_conn") = mod_attr("DuckLinkyardFactory").attr("get_connection")(py::str(self.attr("_db_path")));
                self.attr("_saved_count") = py::int_(0);
                self.attr("_unsaved") = py::int_(0);
                self.attr("_save_failed") = py::bool_(false);
                self.attr("_ensure_schema")();
                self.attr("index") = self.attr("_load_index")();
                if (!self.attr("index").is_none()) self.attr("_saved_count") = py::int_(ntotal(self.attr("index")));
                open_sync(self);
                vh::log(logger(), vh::INFO, "Convorecall initialised user=%s thread=%s", a[1], a[2]);
                return py::none();
            },
            "Open (or make) the thread's folder under DATA_DIR/memory_cache/threads.")
        .method("def _ensure_schema(self) -> None",
                [](vh::Args& a) -> py::object {
                    run_sql(a[0], kSchema, py::list());
                    return py::none();
                })
        .method("def _det_id(self, text: str) -> str",
                [](vh::Args& a) -> py::object { return py::str(det_id(a[0], a[1])); },
                "SHA-256 of user id, thread id and text, joined with '|'.")
        .method("def _doc_exists(self, doc_id: str) -> bool",
                [](vh::Args& a) -> py::object { return py::bool_(doc_exists(a[0], a[1])); })
        .method("def _load_index(self)", [](vh::Args& a) -> py::object { return load_index(a[0]); },
                "The saved FAISS store, or None.")
        .method(
            "def add(self, text: str, metadata: Optional[dict] = None) -> str",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object text = py::reinterpret_borrow<py::object>(a[1]);
                py::dict meta;
                if (!a.is_none(2)) meta = vh::copy_dict(a[2]);
                meta["user_id"] = self.attr("user_id");
                meta["thread_id"] = self.attr("thread_id");
                meta["org_id"] = self.attr("org_id");
                meta["created_at"] = now_naive_iso();
                meta["role_level"] = py::int_(0);
                py::str id(det_id(self, text));
                if (doc_exists(self, id)) {
                    vh::log(logger(), vh::DEBUG, "skip duplicate message id=%s", id);
                    return std::move(id);
                }
                // Everything that can fail on the caller's values fails before any change.
                py::object meta_json = mod_attr("json").attr("dumps")(meta);
                py::list one_text;
                one_text.append(text);
                py::object vectors = embeddings_of(self).attr("embed_documents")(one_text);
                py::list pairs;
                pairs.append(py::make_tuple(text, py::reinterpret_borrow<py::list>(vectors)[py::int_(0)]));
                py::list metas, ids;
                // The index holds the metadata as the table does (its JSON form):
                // a value of the caller's own class (an enum of the program's main
                // script, which JSON writes as its value) would be pickled into
                // the folder by name, and another program could not load it.
                metas.append(mod_attr("json").attr("loads")(meta_json));
                ids.append(id);
                match_dim(self, static_cast<long long>(py::len(pairs[py::int_(0)].attr("__getitem__")(1))));
                // The row first: once it is committed the message is stored.
                run_sql(self, "INSERT INTO turns VALUES (?, ?, ?)", params({id, text, meta_json}));
                py::object index = self.attr("index");
                try {
                    if (index.is_none()) {
                        self.attr("index") = mod_attr("FAISS").attr("from_embeddings")(
                            pairs, embeddings_of(self), py::arg("metadatas") = metas, py::arg("ids") = ids);
                        vh::log(logger(), vh::INFO, "added message of %d characters to a new index id=%s",
                                static_cast<int>(py::len(text)), id);
                    } else {
                        vh::StoreHold hold(index);
                        index.attr("add_embeddings")(pairs, py::arg("metadatas") = metas, py::arg("ids") = ids);
                    }
                }
                VH_PASS_FORCED_UNWIND
                catch (...) {
                    // Neither the row nor the entry: take the row back.
                    PyObject *t, *v, *tb;
                    PyErr_Fetch(&t, &v, &tb);
                    try {
                        run_sql(self, "DELETE FROM turns WHERE id=?", params({id}));
                    } catch (py::error_already_set&) {
                    }
                    PyErr_Restore(t, v, tb);
                    throw;
                }
                checkpoint(self);
                vh::log(logger(), vh::INFO, "added message id=%s", id);
                return std::move(id);
            },
            "Store one message (a repeated text is skipped); returns its id.")
        .method(
            "def similarity_search(self, query: str, k=5) -> list",
            [](vh::Args& a) -> py::object {
                long long k = vh::whole_number_ll(a[2], "k");
                py::handle self = a[0];
                if (self.attr("index").is_none()) return py::list();
                py::list hits = scored_hits(self, a[1], k);
                vh::log(logger(), vh::INFO, "found %d similar messages", static_cast<int>(hits.size()));
                py::list out;
                for (auto h : hits) out.append(py::reinterpret_borrow<py::tuple>(h)[py::int_(0)].attr("page_content"));
                return std::move(out);
            },
            "Texts of the k messages nearest to the query.")
        .method(
            "def search(self, query: str, k=5, *, with_scores=False, caller_role_level=0) -> list",
            [](vh::Args& a) -> py::object {
                long long k = vh::whole_number_ll(a[2], "k");
                bool scores = vh::truthy(a[3]);
                long long level = vh::whole_number_ll(a[4], "caller_role_level");
                py::list out;
                for (auto h : scored_hits(a[0], a[1], k)) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(h);
                    py::object doc = pair[0];
                    py::object role = vh::getattr_or(doc.attr("metadata"), "get", py::none())("role_level", 0);
                    if (!PyLong_Check(role.ptr()) || vh::whole_number_ll(role, "role_level") > level) continue;
                    double distance = as_double(pair[1], "score");
                    if (scores)
                        out.append(py::make_tuple(doc, py::float_(1.0 / (1.0 + std::max(0.0, distance)))));
                    else
                        out.append(doc.attr("page_content"));
                }
                return std::move(out);
            },
            "Scored search: up to k (Document, similarity) pairs, best first, when `with_scores`\n"
            "(similarity 1 / (1 + distance): 1.0 for the query's own text), else their texts.\n"
            "Only messages at or below `caller_role_level` are returned.")
        .method(
            "def clear(self) -> None",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                run_sql(self, "DELETE FROM turns", py::list());
                self.attr("index") = py::none();
                persist(self);
                vh::log(logger(), vh::INFO, "Convorecall cleared for %s", py::str(ident(self)));
                return py::none();
            },
            "Forget every message of the thread: the table's rows and the saved index.")
        .method("def persist_index(self) -> None",
                [](vh::Args& a) -> py::object {
                    persist(a[0]);
                    return py::none();
                },
                "Save the whole index now (or remove the saved folder when there is none).")
        .build();
}

}  // namespace

VH_MODULE(convorecall, m) {
    m.set("os", py::module_::import("os"));
    m.set("json", py::module_::import("json"));
    m.set("shutil", py::module_::import("shutil"));
    m.set("datetime", py::module_::import("datetime"));
    m.set("Path", vh::import_attr("pathlib", "Path"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    m.set("FAISS", vh::import_attr("langchain_community.vectorstores", "FAISS"));
    m.set("OpenAIEmbeddings", vh::import_attr("langchain_openai", "OpenAIEmbeddings"));
    m.set("DuckLinkyardFactory", vh::import_attr("varnholt.utils.linkyard", "DuckLinkyardFactory"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    py::object lg = m.make_logger();
    build_simple_embeddings(m);
    build_convorecall(m);

    py::object embeddings;
    try {
        vh::seed_tiktoken_cache();
        embeddings = m.attr("OpenAIEmbeddings")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(lg, vh::WARNING, e,
                    "OpenAI embeddings unavailable; falling back to simple hash embeddings for Convorecall");
        embeddings = m.attr("_SimpleEmbeddings")(128);
    }
    m.attr("Convorecall").attr("_EMBEDDINGS") = embeddings;
}
