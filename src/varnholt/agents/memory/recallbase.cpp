// varnholt.agents.memory.recallbase: the common base of the user,
// organisation and global memory tiers.
//
// A tier owns a data folder, the caching wrapper over the configured
// vector-store provider and the caching wrapper over the knowledge graph, and
// derives deterministic document ids (SHA-256 of prefix "|" text). The tiers
// override `_get_base_metadata`, `_add_to_vectorstore`, `semantic_search` and
// `fact_search`; the other operations call them through the object.
#include "recallops.hpp"

namespace {

// Names are looked up on the module at each call, so the methods see whatever the module binding
// holds at that moment, including a replacement.
py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }
py::object logger() { return mod_attr("logger"); }
// This is the runtime type's name, so log lines name the tier subclass rather than Recallbase.
std::string class_name(py::handle self) { return vh::str_of(py::type::handle_of(self).attr("__name__")); }

// Called through the object so a tier's override applies. Anything but a dict is refused here with
// a TypeError naming the method, before it can reach `update` or the store.
py::object base_metadata(py::handle self) {
    py::object meta = self.attr("_get_base_metadata")();
    if (!PyDict_Check(meta.ptr())) vh::type_error("_get_base_metadata() must return a dict, got " + vh::type_name(meta));
    return meta;
}

// The wrapper's documents for a search; the base's debug line.
py::object search_docs(py::handle self, py::handle query, py::handle k, py::handle filter, py::dict kwargs) {
    // The search always goes through the caching wrapper in `vs_provider`, never the raw provider.
    py::dict kw;
    kw["k"] = k;
    kw["filter"] = filter;
    for (auto item : kwargs) kw[item.first] = item.second;
    py::object docs = self.attr("vs_provider").attr("similarity_search")(query, **kw);
    // Any other iterable is made into a list so its length can be logged and callers can iterate
    // it again.
    if (!PyList_Check(docs.ptr())) docs = py::list(docs);
    vh::log(logger(), vh::DEBUG, "%s",
            py::str(class_name(self) + " search '" + vh::str_of(query) + "' hits=" + std::to_string(py::len(docs))));
    return docs;
}

}  // namespace

// These are module attributes, not C++ state, so the methods read them through mod_attr at call
// time.
VH_MODULE(recallbase, m) {
    m.set("abc", py::module_::import("abc"));
    m.set("CachingVectorProvider", vh::import_attr("varnholt.cache.stashfront", "CachingVectorProvider"));
    m.set("CachingKGraph", vh::import_attr("varnholt.cache.stashfront", "CachingKGraph"));
    m.set("VectorStoreFactory", vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory"));
    m.set("KGraphFactory", vh::import_attr("varnholt.kgraph.factory", "KGraphFactory"));
    m.set("constants", py::module_::import("varnholt.agents.memory.constants"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    // This creates the module's `logger`, which logger() reads.
    m.make_logger();

    vh::ClassBuilder(m, "Recallbase")
        .base(vh::import_attr("abc", "ABC"))
        .doc("Base class for memory layers providing common storage and hashing logic.")
        .method(
            "def __init__(self, root_path, hash_prefix: Optional[str] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0], root = a[1];
                self.attr("_root") = root;
                // The folder is created, with parents and without error if it already exists,
                // before the graph factory is given its path as DATA_DIR.
                root.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
                // Stored as given; _det_id treats None and any falsy prefix such as "" the same
                // way.
                self.attr("hash_prefix") = a[2];
                // The provider comes from the factory's global configuration, not from root. Each
                // object gets its own new CachingVectorProvider around it.
                py::object provider = mod_attr("VectorStoreFactory").attr("get_provider")();
                self.attr("vs_provider") = mod_attr("CachingVectorProvider")(provider);
                py::dict cfg;
                cfg["DATA_DIR"] = py::str(root);
                // The graph's config carries only DATA_DIR, set to the tier's folder as a string.
                py::object graph = mod_attr("KGraphFactory").attr("get_instance")().attr("get_kgraph")(cfg);
                self.attr("_kg") = mod_attr("CachingKGraph")(graph);
                vh::log(logger(), vh::DEBUG, "%s",
                        py::str("Recallbase initialized at " + vh::str_of(root) + " with prefix " +
                                (a.is_none(2) ? std::string("None") : vh::str_of(a[2]))));
                return py::none();
            },
            "Make the tier's folder and take the shared caching wrappers.")
        .method("def _det_id(self, text: str) -> str",
                [](vh::Args& a) -> py::object {
                    py::object prefix = a[0].attr("hash_prefix");
                    std::string data = vh::to_string(a[1]);
                    // Example: prefix "u1" and text "hi" hash "u1|hi"; with no prefix or "" the
                    // text "hi" is hashed alone, so the same text gets the same id.
                    if (!prefix.is_none() && vh::truthy(prefix)) data = vh::to_string(py::str(prefix)) + "|" + data;
                    return py::str(vh::sha256_hex(data));
                },
                "SHA-256 (hex) of prefix + '|' + text, or of the text alone without a prefix.")
        .method("def _get_base_metadata(self) -> dict",
                [](vh::Args&) -> py::object {
                    py::dict meta;
                    // The stamp is taken at each call, so an item's id is deterministic but its
                    // created_at is not.
                    meta["created_at"] = recallops::utc_now_iso();
                    return std::move(meta);
                },
                "{'created_at': the current UTC time, ISO-8601 with +00:00}.")
        .method(
            "def add_semantic_item(self, text: str, metadata: Optional[dict] = None, **kwargs) -> str",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0], text = a[1];
                // The id is derived through the object, and require_result insists on a str,
                // before any metadata is built.
                py::object doc_id = self.attr("_det_id")(text);
                vh::require_result(doc_id, &PyUnicode_Type);
                py::object base = base_metadata(self);
                py::dict full;
                // The caller's dict is copied, never mutated. The base metadata is applied after
                // it, so tier keys win: a caller's {"scope": "x"} in Worldrecall ends with
                // SCOPE_GLOBAL.
                if (!a.is_none(2)) full = vh::copy_dict(a[2]);
                full.attr("update")(base);
                // Refused here, not taken for a duplicate below: a value the store cannot hold.
                py::object remote = vh::getattr_or(self.attr("vs_provider"), "remote", py::none());
                full = recallops::metadata_for_store(remote, text, full);
                py::dict kwargs = vh::copy_dict(a[3]);
                std::string cls = class_name(self);
                try {
                    py::object doc = mod_attr("Document")(py::arg("page_content") = text, py::arg("metadata") = full,
                                                         py::arg("id") = doc_id);
                    py::list docs, ids;
                    docs.append(doc);
                    ids.append(doc_id);
                    // Called through the object so a tier's override decides how the single
                    // document and its id are stored.
                    self.attr("_add_to_vectorstore")(docs, ids, **kwargs);
                    vh::log(logger(), vh::DEBUG, "%s", py::str(cls + " semantic item added id=" + vh::str_of(doc_id)));
                } catch (py::error_already_set& e) {
                    // Any ValueError raised while building or adding the document is logged as a
                    // duplicate and swallowed, and the id is still returned. That is why metadata
                    // the store cannot hold has to be refused before the try.
                    if (e.matches(PyExc_ValueError)) {
                        vh::log(logger(), vh::DEBUG, "%s",
                                py::str(cls + " semantic item duplicate ignored id=" + vh::str_of(doc_id)));
                    } else {
                        // Only Exception subclasses are logged with their traceback; anything
                        // else, such as KeyboardInterrupt, is re-raised without a log line.
                        if (e.matches(PyExc_Exception))
                            vh::log_exc(logger(), vh::ERROR, e, "%s",
                                        py::str("Error adding semantic item in " + cls + ": " + vh::str_of(e.value())));
                        throw;
                    }
                }
                return doc_id;
            },
            "Store one text with the tier's metadata; returns its deterministic id (a duplicate\n"
            "is ignored and its id returned).")
        .method(
            "def _add_to_vectorstore(self, docs: list, ids: list, **kwargs) -> None",
            [](vh::Args& a) -> py::object {
                // The caller's kwargs are borrowed, not copied. `ids` and `allow_update` are set
                // by this method, so passing either raises the same TypeError Python gives for a
                // repeated keyword instead of silently overriding it.
                py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
                for (const char* fixed : {"ids", "allow_update"})
                    if (kwargs.contains(fixed))
                        vh::type_error(std::string("_add_to_vectorstore() got multiple values for keyword argument '") +
                                       fixed + "'");
                py::dict kw;
                kw["ids"] = a[2];
                // With allow_update false, a stored id is not overwritten; add_semantic_item
                // treats the resulting ValueError, if any, as a duplicate.
                kw["allow_update"] = false;
                for (auto item : kwargs) kw[item.first] = item.second;
                a[0].attr("vs_provider").attr("add_documents")(a[1], **kw);
                return py::none();
            },
            "Hand the documents to the caching wrapper (no updates of stored ids).")
        .method(
            "def semantic_search(self, query: str, k=10, filter: Optional[dict] = None, **kwargs) -> list",
            [](vh::Args& a) -> py::object {
                // k must be a whole number; the name "k" appears in any error.
                py::int_ k = vh::whole_number(a[2], "k");
                py::object docs = search_docs(a[0], a[1], k, a[3], vh::copy_dict(a[4]));
                return recallops::texts_of(docs);
            },
            "Texts of the wrapper's documents for the query, in its order.")
        .method(
            "def _semantic_docs(self, query: str, k=10, filter: Optional[dict] = None, **kwargs) -> list",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                // Same search as semantic_search but returns the Document objects, so tiers can
                // filter on their metadata.
                return search_docs(a[0], a[1], k, a[3], vh::copy_dict(a[4]));
            },
            "The documents behind `semantic_search` (for the tiers' own checks and scores).")
        .method(
            "def upsert_fact(self, subject: str, predicate: str, obj: str) -> str",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                // The tier's metadata, such as Worldrecall's scope, travels with the fact.
                py::object meta = base_metadata(self);
                py::object fid = self.attr("_kg").attr("upsert_fact")(a[1], a[2], a[3], meta);
                vh::log(logger(), vh::DEBUG, "%s", py::str(class_name(self) + " fact upsert id=" + vh::str_of(fid)));
                // A None id is passed through; any other id must be a str.
                if (!fid.is_none()) vh::require_result(fid, &PyUnicode_Type);
                return fid;
            },
            "Queue a fact (subject, predicate, object) with the tier's metadata; returns its id.")
        .method(
            "def fact_search(self, query: str, k=10, **kwargs)",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                py::dict kw;
                kw["k"] = k;
                // Extra keywords such as user_id and org_id go to the graph's search unchanged;
                // the base adds none of its own.
                for (auto item : py::reinterpret_borrow<py::dict>(a[3])) kw[item.first] = item.second;
                return a[0].attr("_kg").attr("search")(a[1], **kw);
            },
            "The knowledge graph's facts for the query (the caller gives user_id and org_id).")
        .method(
            "def summary(self, k=5) -> dict",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[1], "k");
                py::dict out;
                // Both searches use "*" as the query and go through the object, so a tier's
                // overrides and filters apply; k is validated once here.
                out["docs"] = a[0].attr("semantic_search")("*", py::arg("k") = k);
                out["facts"] = a[0].attr("fact_search")("*", py::arg("k") = k);
                return std::move(out);
            },
            "{'docs': semantic_search('*', k), 'facts': fact_search('*', k)}.")
        .build();
}
