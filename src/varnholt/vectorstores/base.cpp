// varnholt.vectorstores.base: the base class of the vector-store providers.
//
// A provider supplies `get_store(org_id=None, **kwargs)`, which answers the
// LangChain store of an organisation (Chroma, FAISS or Milvus). This class
// writes, deletes and searches through that store, so a provider needs no
// write path of its own. Ids already stored are refused before anything
// changes: LangChain's FAISS store adds the vectors first and refuses the ids
// afterwards, leaving an index whose next search fails.
//
// Each document passes the provider's `check_document` before anything
// changes, whichever way it comes (the caching layer, a tier, a direct call).
// On Chroma and Milvus the check of the ids already stored and the write run
// under the lock of the collection (the kit's `StoreHold` for a write), so
// the threads of this process that write one id store it once, and an add
// and a replace of one id end as one of them after the other. The texts are
// embedded before that lock is taken, so no writer waits for another's
// embedding. A replace on Milvus is Milvus's own upsert: the old record is
// never taken out by a write that is then refused.
//
// A FAISS store lives in this process and changes in steps (index, docstore,
// id map): every write, delete and search of one runs under the store's lock
// (the kit's `StoreHold`), which every other writer of the store takes too.
// Texts and queries are embedded before that lock is taken (the kit's
// `faiss_search` / `faiss_add_documents`): only the work on the index waits
// for another thread's.
#include "storeops.hpp"

#include "vh/hotpath.hpp"

namespace {

py::object logger() { return vh::Module::current().attr("logger"); }

// The provider's store for the organisation named by `org_id` in `kwargs`
// (taken out of them), or its default store.
py::object store_for(py::handle self, py::dict kwargs) {
    py::object org = py::none();
    if (kwargs.contains("org_id")) org = kwargs.attr("pop")("org_id");
    py::object get_store = self.attr("get_store");
    return org.is_none() ? get_store() : get_store(py::arg("org_id") = org);
}

// The metadata filter of a search: `filter` when given and non-empty, else
// `where`, else None.
py::object search_filter(py::dict kwargs) {
    for (const char* key : {"filter", "where"}) {
        if (!kwargs.contains(key)) continue;
        py::object f = kwargs[key];
        if (vh::truthy(f)) return f;
    }
    return py::none();
}

py::object make_document(py::handle content, py::handle metadata, py::handle id) {
    py::object document = vh::import_attr("langchain_core.documents", "Document");
    py::dict kw;
    kw["page_content"] = content.is_none() ? py::str("") : py::str(content);
    kw["metadata"] = PyDict_Check(metadata.ptr()) ? vh::copy_dict((metadata)) : py::dict();
    if (!id.is_none()) kw["id"] = id;
    return document(**kw);
}

// A store of no known kind: fetch more than asked and keep the records whose
// metadata meet `filter` here (its own filter keyword may differ or be absent).
py::list filtered_search(py::handle store, py::handle query, py::handle filter, long long k) {
    py::list out;
    py::object hits = store.attr("similarity_search")(query, py::arg("k") = filter.is_none() ? k : 4 * k);
    vh::for_each(hits, [&](py::object doc) {
        if (static_cast<long long>(out.size()) >= k) return;
        if (vhvs::metadata_matches(doc.attr("metadata"), filter)) out.append(doc);
    });
    return out;
}

// The first `k` records that meet `filter`, in the store's own order: the
// search for "*", which places no condition on the text.
py::list first_records(py::handle store, py::handle filter, long long k) {
    py::list out;
    if (py::object coll = vhvs::chroma_collection(store)) {
        long long limit = vhvs::chroma_bounded_k(coll, k);
        if (limit <= 0) return out;
        py::dict kw;
        kw["limit"] = limit;
        py::list include;
        include.append("documents");
        include.append("metadatas");
        kw["include"] = include;
        if (!filter.is_none()) kw["where"] = vhvs::chroma_where(filter);
        py::object res = coll.attr("get")(**kw);
        py::list ids = res[py::str("ids")];
        py::object docs = res[py::str("documents")];
        py::object metas = res[py::str("metadatas")];
        for (size_t i = 0; i < ids.size(); ++i) {
            py::object text = docs.is_none() ? py::none() : py::object(docs[py::int_(i)]);
            py::object meta = metas.is_none() ? py::none() : py::object(metas[py::int_(i)]);
            out.append(make_document(text, meta, ids[i]));
        }
        return out;
    }
    if (vhvs::is_faiss(store)) {
        py::object docstore = store.attr("docstore");
        py::object document = vh::import_attr("langchain_core.documents", "Document");
        py::object match = vhvs::faiss_filter(filter);
        py::object order = vh::import_attr("builtins", "sorted")(store.attr("index_to_docstore_id").attr("items")());
        for (auto pair : order) {
            if (static_cast<long long>(out.size()) >= k) break;
            py::object id = pair[py::int_(1)];
            py::object doc = docstore.attr("search")(id);
            if (!vh::isinstance(doc, document)) continue;
            py::object meta = doc.attr("metadata");
            if (!match.is_none() && !vh::truthy(match(meta))) continue;
            out.append(doc);
        }
        return out;
    }
    return filtered_search(store, py::str("*"), filter, k);
}

}  // namespace

VH_MODULE(base, m) {
    m.make_logger();

    vh::ClassBuilder(m, "VectorStore")
        .doc("Base of the vector-store providers.\n\n"
             "A provider answers `get_store(org_id=None, **kwargs)` with the LangChain store of an\n"
             "organisation; `add_documents`, `delete` and `similarity_search` here work through it.")
        .method("def __init__(self, **kwargs)",
                [](vh::Args& a) -> py::object {
                    a[0].attr("_options") = vh::copy_dict((a[1]));
                    return py::none();
                },
                "Keep the construction keywords (keyword arguments only).")
        .method("def get_store(self, org_id=None, **kwargs)",
                [](vh::Args& a) -> py::object {
                    vh::raise(PyExc_NotImplementedError,
                              vh::type_name(a[0]) + " does not provide get_store");
                },
                "The LangChain store of an organisation; every provider defines it.")
        .method("def check_org_id(self, org_id: Optional[str] = None) -> None",
                [](vh::Args&) -> py::object { return py::none(); },
                "Refuse (ValueError) an organisation id under which this provider can store\n"
                "nothing, without creating anything. Every id is accepted here; a provider whose\n"
                "stores are named after the organisation overrides it with its naming rule.")
        .method("def check_usable(self) -> None",
                [](vh::Args&) -> py::object { return py::none(); },
                "Refuse (RuntimeError), without calling the store, when this provider's client\n"
                "cannot serve the calling process: made before a fork, or shut down for exit.\n"
                "Nothing is refused here; a provider whose client cannot cross a fork overrides it.")
        .method("def check_document(self, text, metadata: Optional[Mapping] = None) -> Optional[dict]",
                [](vh::Args& a) -> py::object {
                    vh::check_text(a[1], nullptr);
                    return vh::check_metadata(a[2], nullptr);
                },
                "Check that this provider's store can hold a document of `text` with `metadata` (a\n"
                "mapping, or None) before anything is staged or written; nothing is created.\n\n"
                "Returns None when the store holds the metadata as given, else a new dict to store in\n"
                "its place (the given mapping is never changed): NumPy integer, 16/32/64-bit float,\n"
                "bool and str scalars become the Python int, float, bool and str they equal, also\n"
                "inside lists, tuples and dicts. Raises TypeError (a type the store cannot hold; a text that is not\n"
                "str; metadata that is not a mapping) or ValueError (a value of a held type that the\n"
                "store cannot hold as it is), naming the key and the value's type.\n\n"
                "Here only the system's own rule applies: a `role_level` must read as a role level\n"
                "(an int, a finite float or the text of a whole number). Each provider adds its\n"
                "store's rules.")
        .method("def _destination(self, org_id=None) -> str",
                [](vh::Args& a) -> py::object { return vhvs::org_destination(a[1]); },
                "Where a write or delete with the keyword `org_id` lands, as a text: the caching\n"
                "layer keys each queued write by it and the document id, and writes and deletes\n"
                "meet only those of their own destination. Here each organisation has a store of\n"
                "its own: `org_id` when it is a non-empty text, else \"global\". A provider whose\n"
                "organisations share one store answers one text for all of them.")
        .method(
            "def add_documents(self, documents, ids=None, allow_update=False, **kwargs)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                bool allow_update = vh::truthy(a[3]);
                py::dict kwargs = vh::copy_dict((a[4]));
                py::list given = py::list(py::reinterpret_borrow<py::object>(a[1]));
                py::object ids = vhvs::checked_ids(a[2], static_cast<Py_ssize_t>(given.size()));
                // What the store cannot hold is refused before anything changes; NumPy
                // scalars are stored as the Python values they equal.
                py::list docs = vhvs::checked_documents(self, given);
                // Records that carry their own ids are checked the same way; one without
                // gets a fresh id, as LangChain's stores give one.
                if (ids.is_none()) ids = vhvs::own_ids(docs);
                py::object store = store_for(self, kwargs);
                if (docs.size() == 0) return py::list();
                // A Milvus collection keyed by text ids holds no record without one: each gets
                // a fresh id there too. Fresh ids need no check against the stored ones.
                bool fresh = ids.is_none() && vhvs::needs_ids(store);
                if (fresh) ids = vhvs::fresh_ids(docs.size());
                // Ids already stored: refused, or (`take_out`) their records taken out before
                // the write; a write by upsert replaces them itself. Run right before the write,
                // under the lock of the store (FAISS) or of its collection, so that the check
                // still holds when the write lands.
                auto check_ids = [&](bool take_out) {
                    if (ids.is_none() || fresh || (allow_update && !take_out)) return;
                    py::list existing = vhvs::existing_ids(store, ids);
                    if (!existing.size()) return;
                    if (!allow_update) vhvs::refuse_existing(existing);
                    vhvs::delete_stored(store, existing);
                    vh::log(logger(), vh::DEBUG, "add_documents: replacing %d stored records",
                            static_cast<int>(existing.size()));
                };
                if (vhvs::is_faiss(store)) {
                    // A write that would be refused costs no embedding.
                    if (!allow_update) {
                        vh::StoreHold hold(store, vh::ForRead{});
                        check_ids(true);
                    }
                    return vh::faiss_add_documents(store, docs, ids, [&] { check_ids(true); });
                }
                if (ids.is_none()) return store.attr("add_documents")(docs);
                // Chroma and Milvus: the vectors are made before the collection's lock is taken,
                // so a writer (a replace too) waits only for another's check and write, never
                // for its embedding; the check and the write are one step under the lock. A
                // write that would be refused costs no embedding on Chroma either.
                if (!allow_update && vhvs::chroma_collection(store)) check_ids(true);
                py::list texts, metadatas;
                for (auto d : docs) {
                    texts.append(d.attr("page_content"));
                    metadatas.append(d.attr("metadata"));
                }
                py::object written = vhvs::add_embedded(store, texts, metadatas, ids, allow_update, check_ids);
                if (written) return written;
                // Any other store: its own add, the check and the write one step under the lock
                // of its collection where it has one. Chroma writes by upsert; other stores take
                // the old records out first.
                vh::StoreHold hold(store, vh::ForWrite{});
                check_ids(!vhvs::chroma_collection(store));
                return store.attr("add_documents")(docs, py::arg("ids") = ids);
            },
            "Store `documents` under `ids` in the store of `org_id` (when given).\n\n"
            "Ids already stored are refused with ValueError (\"already exist\") before anything\n"
            "changes, unless `allow_update` is true; the check and the write are one step for\n"
            "the other threads of this process that write to the same collection, and a\n"
            "replace on Milvus is its upsert (a refused write changes nothing). Each document\n"
            "passes `check_document` first (what the store cannot hold is refused, NumPy\n"
            "scalars are converted); a document without an id gets a fresh one where the store\n"
            "needs one (Milvus) or others carry one.")
        .method(
            "def delete(self, *args, **kwargs)",
            [](vh::Args& a) -> py::object {
                py::dict kwargs = vh::copy_dict((a[2]));
                // The ids (first by position, or by keyword) reach every store as a list:
                // one text is one id, never a list of its letters.
                py::list args = vh::copy_list(a[1]);
                vhvs::read_delete_ids(args, kwargs);
                py::object store = store_for(a[0], kwargs);
                return vhvs::delete_from(store, args, kwargs);
            },
            "Delete from the store of `org_id` (when given); the other arguments reach the store.\n\n"
            "`ids` (the first argument) is a list or other sequence of id texts, or one id text;\n"
            "anything else is refused with TypeError before anything is deleted. On FAISS a\n"
            "delete is whole or changes nothing: every id is checked first (ValueError \"Ids not\n"
            "found\"), and an id named twice is deleted once.")
        .method(
            "def similarity_search(self, query: str, k=4, **kwargs)",
            [](vh::Args& a) -> py::object {
                long long k = vh::whole_number_ll(a[2], "k");
                py::dict kwargs = vh::copy_dict((a[3]));
                py::object filter = search_filter(kwargs);
                py::object store = store_for(a[0], kwargs);
                if (k <= 0) return py::list();
                std::string q = vh::to_string(a[1]);
                size_t b = q.find_first_not_of(" \t\r\n\f\v"), e = q.find_last_not_of(" \t\r\n\f\v");
                if (b != std::string::npos && q.substr(b, e - b + 1) == "*") {
                    vh::StoreHold hold(store, vh::ForRead{});
                    return first_records(store, filter, k);
                }
                py::dict kw;
                kw["k"] = k;
                if (py::object coll = vhvs::chroma_collection(store)) {
                    long long n = vhvs::chroma_bounded_k(coll, k);
                    if (n <= 0) return py::list();
                    kw["k"] = n;
                    if (!filter.is_none()) kw["filter"] = vhvs::chroma_where(filter);
                } else if (vhvs::is_faiss(store)) {
                    // The query is embedded before the store's lock is taken; the bounds are
                    // read under it.
                    return vh::faiss_search(store, a[1], kw, false, [&](py::dict& w) {
                        return vhvs::faiss_search_kwargs(store, k, filter, w) != 0;
                    });
                } else {
                    return filtered_search(store, a[1], filter, k);
                }
                return store.attr("similarity_search")(a[1], **kw);
            },
            "At most `k` documents for `query` from the store of `org_id`, restricted by the\n"
            "metadata filter `filter` (or `where`); the query \"*\" places no condition on the text.")
        .build();
}
