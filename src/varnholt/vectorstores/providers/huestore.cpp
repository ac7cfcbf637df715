// varnholt.vectorstores.providers.huestore: the Chroma vector-store provider.
//
// One process-wide provider over the shared Chroma client: one LangChain
// Chroma store per organisation, record ids, purge of old records, and a
// text-only search that asks the organisation's collection once per search
// term (no embedding of the query). Registered with the factory as "chroma".
#include "../storeops.hpp"
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

py::object logger() { return vh::Module::current().attr("logger"); }
py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }


// ---------------------------------------------------------------------------
// Provider
// ---------------------------------------------------------------------------

py::object provider_init(vh::Args& a) {
    py::handle self = a[0];
    py::object flag = vh::getattr_or(self, "_initialized", py::none());
    if (!flag.is_none() && vh::truthy(flag)) {
        vh::log(logger(), vh::INFO, "ChromaVectorStoreProvider already initialized.");
        return py::none();
    }
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[1]);
    PyObject* copy = PyDict_Copy(kwargs.ptr());
    if (!copy) vh::throw_python();
    py::object base_init = mod_attr("VectorStore").attr("__init__");
    base_init(self, **py::reinterpret_steal<py::dict>(copy));
    self.attr("client") = mod_attr("ChromaDBClient")();
    self.attr("_stores") = py::dict();
    // Callers' threads and the caching layer's flush thread share the map:
    // one store per organisation, made under this lock.
    self.attr("_stores_lock") = vh::import_attr("threading", "RLock")();
    self.attr("_initialized") = true;
    vh::log(logger(), vh::INFO, "ChromaVectorStoreProvider initialized.");
    return py::none();
}

// The shared client's own check (a client without one is taken as usable).
void check_client(py::handle self) {
    py::object check = vh::getattr_or(self.attr("client"), "check_usable", py::none());
    if (!check.is_none()) check();
}

py::object get_store(vh::Args& a) {
    py::handle self = a[0], org_id = a[1];
    // Kept stores too: the client behind them may not serve this process.
    check_client(self);
    vh::log(logger(), vh::DEBUG, "%s", py::str("ChromaVectorStoreProvider.get_store called org_id: " + vh::str_of(org_id)));
    py::object org = (!org_id.is_none() && vh::truthy(org_id)) ? py::reinterpret_borrow<py::object>(org_id)
                                                               : py::object(py::str("global"));
    py::object stores = self.attr("_stores");
    if (!PyDict_Check(stores.ptr())) vh::type_error("_stores must be a dict, got " + vh::type_name(stores));
    if (PyObject* found = PyDict_GetItemWithError(stores.ptr(), org.ptr())) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) vh::throw_python();

    vh::LockHold hold(self.attr("_stores_lock"));
    if (PyObject* found = PyDict_GetItemWithError(stores.ptr(), org.ptr())) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) vh::throw_python();
    py::object store = self.attr("client").attr("as_vectorstore")(py::arg("org_id") = org);
    try {
        py::object coll = vh::getattr_or(store, "_collection", py::none());
        py::object name = coll.is_none() ? py::none() : vh::getattr_or(coll, "name", py::none());
        py::object shown = (name.is_none() || !vh::truthy(name)) ? py::object(py::str("<unknown>")) : name;
        vh::log(logger(), vh::INFO, "ChromaVectorStoreProvider: created store for org=%s collection=%s", org, shown);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::WARNING, "%s", py::str("Failed to get ChromaDB collection name: " + vh::str_of(e.value())));
    }
    if (PyDict_SetItem(stores.ptr(), org.ptr(), store.ptr()) < 0) vh::throw_python();
    return store;
}

// ---------------------------------------------------------------------------
// What Chroma holds
// ---------------------------------------------------------------------------

// Chroma refuses an empty key and keys starting with "#" or "$", and drops
// keys starting with "chroma:" (its own).
const char* chroma_key_problem(py::handle key) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
    if (n == 0) return "an empty key is refused";
    Py_UCS4 first = PyUnicode_READ_CHAR(key.ptr(), 0);
    if (first == '#' || first == '$') return "keys starting with '#' or '$' are reserved";
    Py_ssize_t own = PyUnicode_Tailmatch(key.ptr(), VH_NAME("chroma:"), 0, PY_SSIZE_T_MAX, -1);
    if (own < 0) vh::throw_python();
    if (own) return "keys starting with 'chroma:' are Chroma's own";
    return nullptr;
}

// Chroma keeps a document's metadata entries one row each and writes a
// record's rows with one SQLite statement for its text and scalar values and
// one for all its list items: past 5,461 rows either statement fails, and so
// does every later write or read of the collection. NaN or an infinity inside
// a list breaks it the same way; at the top level they are dropped, and ints
// beyond 64 bits become floats.
constexpr Py_ssize_t kChromaMaxScalars = 5460;  // beside the text
constexpr Py_ssize_t kChromaMaxListItems = 5461;

py::object check_document(vh::Args& a) {
    vh::MetaRules rules;
    rules.store = "Chroma";
    rules.holds = "Chroma holds str, int, float, bool and None, and non-empty lists of one of str, int, float or bool";
    rules.str_keys = true;
    rules.utf8 = true;
    rules.finite = true;
    rules.ints = vh::MetaRules::Ints::Signed64;
    rules.flat = true;
    rules.max_entries = kChromaMaxScalars;
    rules.max_list_items = kChromaMaxListItems;
    py::object sparse = vh::getattr_or(mod_attr("chroma_types"), "SparseVector", py::none());
    if (PyType_Check(sparse.ptr())) rules.opaque = sparse;
    rules.key_problem = chroma_key_problem;
    vh::check_text(a[1], &rules);
    return vh::check_metadata(a[2], &rules);
}

// ---------------------------------------------------------------------------
// Keyword search
// ---------------------------------------------------------------------------

// Search terms: runs of 3 or more ASCII letters or digits of the lower-cased
// query, widened through the alias table, each once, in order.
std::vector<std::string> search_terms(const std::string& lowered) {
    struct Alias {
        const char* term;
        std::array<const char*, 2> as;
    };
    static constexpr Alias aliases[] = {
        {"eye", {"eye", "eyes"}},     {"color", {"color", "colour"}}, {"green", {"green", nullptr}},
        {"blue", {"blue", nullptr}},  {"brown", {"brown", nullptr}},  {"hazel", {"hazel", nullptr}},
        {"gray", {"gray", "grey"}},   {"grey", {"grey", "gray"}},
    };
    std::vector<std::string> out;
    auto add = [&out](const std::string& t) {
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    };
    auto is_run = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    size_t i = 0;
    while (i < lowered.size()) {
        if (!is_run(lowered[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < lowered.size() && is_run(lowered[j])) ++j;
        if (j - i > 2) {
            std::string token = lowered.substr(i, j - i);
            bool aliased = false;
            for (const Alias& al : aliases) {
                if (token != al.term) continue;
                aliased = true;
                for (const char* t : al.as)
                    if (t) add(t);
            }
            if (!aliased) add(token);
        }
        i = j;
    }
    return out;
}

// The underlying collection of a LangChain Chroma store, or None.
py::object underlying_collection(py::handle store) {
    py::object coll;
    try {
        coll = vh::getattr_or(store, "_collection", py::none());
    } catch (py::error_already_set& e) {
        // LangChain's property raises when the store has no collection.
        if (!e.matches(PyExc_Exception)) throw;
        coll = py::none();
    }
    if (!coll.is_none() && vh::truthy(coll)) return coll;
    return vh::getattr_or(store, "_chroma_collection", py::none());
}

// An entry of a `get` result, or an empty list when it is missing or empty.
py::object entry(py::handle result, const char* key) {
    py::object v = result.attr("get")(key);
    if (v.is_none() || !vh::truthy(v)) return py::list();
    return v;
}

// The record row of an entry: the entry itself when it is flat (one item per
// record), its first item when it is nested. Whether the result is flat is
// read from the ids, which Chroma always gives as texts: a record stored
// without text or metadata has None there, which says nothing about nesting.
py::object row_of(py::handle batches, bool flat) {
    if (flat) return py::reinterpret_borrow<py::object>(batches);
    if (vh::length(batches) == 0) return py::list();
    py::object first = batches[py::int_(0)];
    return first.is_none() ? py::object(py::list()) : first;
}

py::object similarity_search(vh::Args& a) {
    py::handle self = a[0], query = a[1];
    long long k = vh::whole_number_ll(a[2], "k");
    PyObject* copy = PyDict_Copy(a[3].ptr());
    if (!copy) vh::throw_python();
    py::dict kwargs = py::reinterpret_steal<py::dict>(copy);

    py::object org_id = kwargs.contains("org_id") ? py::object(kwargs.attr("pop")("org_id")) : py::object(py::none());
    py::object store = org_id.is_none() ? self.attr("get_store")() : self.attr("get_store")(py::arg("org_id") = org_id);
    py::object coll = underlying_collection(store);
    if (coll.is_none()) {
        vh::log(logger(), vh::WARNING, "similarity_search (text-only): no underlying collection; returning empty result");
        return py::list();
    }
    py::object meta_where = py::none();
    for (const char* key : {"filter", "where"}) {
        py::object v = kwargs.attr("get")(key);
        if (!v.is_none() && vh::truthy(v)) {
            meta_where = v;
            break;
        }
    }

    std::string q = vh::to_string(py::reinterpret_borrow<py::object>(query).attr("strip")());
    std::vector<std::string> terms;
    if (q != "*") terms = search_terms(vh::to_string(py::str(q).attr("lower")()));

    py::object document = mod_attr("Document");
    py::list include;
    include.append("documents");
    include.append("metadatas");
    // No more records asked for than the collection holds: Chroma refuses a
    // count beyond what its client takes (2**32 and up).
    long long limit = std::max<long long>(1, k);
    if (k > 0) {
        try {
            limit = vhvs::chroma_bounded_k(coll, k);
        } catch (py::error_already_set& e) {
            // As a failing fetch: nothing found.
            if (!e.matches(PyExc_Exception)) throw;
            vh::log_exc(logger(), vh::DEBUG, e, "similarity_search (text-only): collection.count failed");
            return py::list();
        }
        if (limit <= 0) return py::list();
    }
    py::set seen;
    py::list out;
    auto enough = [&]() { return static_cast<long long>(out.size()) >= k; };

    // One pass; false when it found no record at all (the next pass then runs
    // whatever `k` is).
    auto pass = [&](py::object where_doc) -> bool {
        py::object result;
        try {
            result = coll.attr("get")(py::arg("where") = meta_where, py::arg("where_document") = where_doc,
                                      py::arg("limit") = limit, py::arg("include") = include);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log_exc(logger(), vh::DEBUG, e, "similarity_search (text-only): collection.get failed");
            return false;
        }
        py::object ids_batches = entry(result, "ids");
        if (vh::length(ids_batches) == 0) return false;
        py::object first_id = ids_batches[py::int_(0)];
        bool flat = PyUnicode_Check(first_id.ptr());
        py::object ids_row = flat ? ids_batches : first_id;
        py::object docs_row = row_of(entry(result, "documents"), flat);
        py::object meta_row = row_of(entry(result, "metadatas"), flat);
        Py_ssize_t n_ids = vh::length(ids_row), n_meta = vh::length(meta_row);
        Py_ssize_t i = 0;
        vh::for_each(docs_row, [&](py::object pc) {
            Py_ssize_t at = i++;
            if (enough()) return;
            py::object did = at < n_ids ? py::object(ids_row[py::int_(at)]) : py::object(py::none());
            if (did.is_none() || !vh::truthy(did) || seen.contains(did)) return;
            py::object md = at < n_meta ? py::object(meta_row[py::int_(at)]) : py::object(py::none());
            PyObject* meta_copy = PyDict_Check(md.ptr()) ? PyDict_Copy(md.ptr()) : PyDict_New();
            if (!meta_copy) vh::throw_python();
            py::dict metadata = py::reinterpret_steal<py::dict>(meta_copy);
            metadata["__doc_id__"] = did;
            py::object text = (pc.is_none() || !vh::truthy(pc)) ? py::object(py::str("")) : py::object(py::str(pc));
            out.append(document(py::arg("page_content") = text, py::arg("metadata") = metadata));
            seen.add(did);
        });
        return true;
    };

    if (terms.empty()) {
        pass(py::none());
    } else {
        for (const std::string& term : terms) {
            py::dict where_doc;
            where_doc["$contains"] = py::str(term);
            if (pass(where_doc) && enough()) break;
        }
    }
    return std::move(out);
}

}  // namespace

VH_MODULE(huestore, m) {
    py::object vector_store = vh::import_attr("varnholt.vectorstores.base", "VectorStore");
    py::object factory = vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory");
    m.set("VectorStore", vector_store);
    m.set("VectorStoreFactory", factory);
    m.set("ChromaDBClient", vh::import_attr("varnholt.vectorstores.providers.huelink", "ChromaDBClient"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    m.set("chroma_types", py::module_::import("chromadb.api.types"));
    m.make_logger();

    py::object register_chroma = factory.attr("register_provider")("chroma");
    vh::ClassBuilder b(m, "ChromaVectorStoreProvider");
    b.base(vector_store)
        .doc("Wrap `ChromaDBClient` to fit the VectorStore provider interface.")
        .singleton()
        .method("def __init__(self, **kwargs)", provider_init,
                "Build the provider once per process (keyword arguments only).")
        .method("def check_usable(self) -> None",
                [](vh::Args& a) -> py::object {
                    check_client(a[0]);
                    return py::none();
                },
                "RuntimeError in a child forked after the Chroma client was made (it does not\n"
                "survive a fork); nothing is sent to Chroma.")
        .method("def check_org_id(self, org_id: Optional[str] = None) -> None",
                [](vh::Args& a) -> py::object {
                    if (!a.is_none(1) && vh::truthy(a[1])) a[0].attr("client").attr("check_org_id")(a[1]);
                    return py::none();
                },
                "ValueError, as `get_store` raises it, when `org_id` cannot name a Chroma\n"
                "collection; nothing is created.")
        .method("def check_document(self, text, metadata: Optional[Mapping] = None) -> Optional[dict]",
                check_document,
                "Check that Chroma can hold a document of `text` with `metadata` before anything is\n"
                "staged (see VectorStore.check_document): None, or a new dict with NumPy scalars as\n"
                "Python values. Chroma holds str keys (not empty, not starting with '#', '$' or\n"
                "'chroma:') with str, int (64-bit), finite float, bool and None values, and non-empty\n"
                "lists of one of str, int, float or bool; at most 5460 scalar values and 5461 list\n"
                "items in all; texts with a UTF-8 form. Anything else: TypeError or ValueError\n"
                "naming the key.")
        .method("def get_store(self, org_id: Optional[str] = None, **kwargs)", get_store,
                "The LangChain Chroma store of `org_id` (\"global\" when empty), made once.")
        .staticmethod("def deterministic_id(text: str, user_id: Optional[str], org_id: Optional[str])",
                      [](vh::Args& a) -> py::object {
                          py::object did = mod_attr("ChromaDBClient").attr("get_deterministic_id")(a[0], a[1], a[2]);
                          if (!did.is_none() && !PyUnicode_Check(did.ptr()))
                              vh::type_error("deterministic id must be str or None, got " + vh::type_name(did));
                          vh::log(logger(), vh::DEBUG, "%s",
                                  py::str("ChromaVectorStoreProvider.deterministic_id: " + vh::str_of(did)));
                          return did;
                      },
                      "The record id of a text for a user and an organisation.")
        .method("def purge_expired(self, retention_days=90)",
                [](vh::Args& a) -> py::object {
                    py::int_ days = vh::whole_number(a[1], "retention_days");
                    vh::log(logger(), vh::DEBUG, "%s",
                            py::str("ChromaVectorStoreProvider.purge_expired days=" + vh::str_of(days)));
                    a[0].attr("client").attr("purge_expired")(py::arg("retention_days") = days);
                    vh::log(logger(), vh::INFO, "ChromaVectorStoreProvider purged expired entries.");
                    return py::none();
                },
                "Remove the records older than `retention_days` days.")
        .method("def similarity_search(self, query: str, k=4, **kwargs)", similarity_search,
                "Text-only search: records whose text holds a term of `query` (\"*\": any record),\n"
                "restricted by the metadata filter `filter` (or `where`); at most `k` documents,\n"
                "each with its record id under \"__doc_id__\".");
    py::object cls = b.build();
    m.set("ChromaVectorStoreProvider", register_chroma(cls));
}
