/*
 * Bridges Python vector stores (a Chroma collection, FAISS, a LangChain Milvus store, or any other
 * LangChain store) for adding, looking up, deleting and filtering records. Most store-facing
 * operations test the store in the same order: Chroma collection first, then FAISS, then a Milvus
 * store recognised by its `get_pks` and `_primary_field`, then the generic LangChain calls. Writes
 * compute vectors before taking the store's write hold, then run the caller's `under_lock`
 * callback, then write, so embedding never runs inside the hold. Metadata passes through
 * `provider.check_document`, which may replace it, and the scope and filter helpers compare org,
 * user and scope keys or turn plain equality dicts into Chroma `$and` form, a Python callable for
 * FAISS, or a local check.
 */
#include "storeops.hpp"

#include "vh/hotpath.hpp"

#include "vh/metafilter.hpp"
#include "vh/metarules.hpp"

#include <vector>

namespace vhvs {

// Returns a null (falsy) object unless the store carries a non-None `_collection` with both `get`
// and `upsert`; callers test its truthiness to choose the Chroma path, so a collection missing
// either method sends the store down the other branches.
py::object chroma_collection(py::handle store) {
    py::object coll = vh::getattr_or_null(store, VH_NAME("_collection"));
    if (!coll || coll.is_none()) return py::object();
    if (!py::hasattr(coll, "get") || !py::hasattr(coll, "upsert")) return py::object();
    return coll;
}

bool is_faiss(py::handle store) { return vh::is_faiss_store(store); }

// A k up to kChromaPlainK passes through without asking the collection for its count; above it k
// is clamped into [0, count]. Example: k above the threshold with a count of 12 gives 12, and a
// negative count gives 0.
long long chroma_bounded_k(py::handle coll, long long k) {
    if (k <= kChromaPlainK) return k;
    long long n = vh::whole_number_ll(coll.attr("count")(), "count");
    return std::max<long long>(0, std::min(k, n));
}

// Every id must be unique, so a repeated id is refused rather than silently merged.
py::object checked_ids(py::handle ids, Py_ssize_t count, const char* what) {
    vh::IdRules rules;
    rules.unique = true;
    return vh::write_ids(ids, count, what, rules);
}

namespace {

// `provider.check_document(text, metadata)`: None, or the dict to store.
py::object checked_metadata(py::handle check, py::handle text, py::handle metadata) {
    // Anything other than None or a dict is reported as a type error, so callers only ever see
    // None (keep the metadata) or a dict (store this instead).
    py::object out = check(text, metadata);
    if (!out.is_none() && !PyDict_Check(out.ptr()))
        vh::type_error("check_document() must return a dict or None, got " + vh::type_name(out));
    return out;
}

}  // namespace

// Builds a new list in input order: a document whose check returns None is appended unchanged, and
// any other gets a copy carrying the new metadata, so the caller's documents are never modified.
py::list checked_documents(py::handle provider, py::handle documents) {
    py::object check = provider.attr("check_document");
    py::list out;
    vh::for_each(documents, [&](py::object doc) {
        py::object fitted = checked_metadata(check, doc.attr("page_content"), vh::getattr_or(doc, "metadata", py::none()));
        if (fitted.is_none()) {
            out.append(doc);
            return;
        }
        py::dict update;
        update["metadata"] = fitted;
        // A pydantic-style `model_copy(update=...)` is preferred when the document offers one,
        // since it rebuilds the model with the new metadata.
        py::object copy = vh::getattr_or(doc, "model_copy", py::none());
        if (!copy.is_none()) {
            out.append(copy(py::arg("update") = update));
        } else {
            // Otherwise a shallow `copy.copy`; the metadata is set on the copy only, leaving the
            // original document's attribute untouched.
            py::object other = vh::import_attr("copy", "copy")(doc);
            other.attr("metadata") = fitted;
            out.append(other);
        }
    });
    return out;
}

// Returns the very object passed in when there are no metadatas, no `check_document`, or no check
// changed anything; only when something changed is a new list returned, so callers can detect
// no-op checks by identity.
py::object checked_metadatas(py::handle provider, py::handle texts, py::handle metadatas) {
    py::object given = py::reinterpret_borrow<py::object>(metadatas);
    py::object check = vh::getattr_or(provider, "check_document", py::none());
    if (given.is_none() || check.is_none()) return given;
    py::list metas = vh::copy_list(given);
    bool changed = false;
    size_t i = 0;
    vh::for_each(texts, [&](py::object text) {
        // With more texts than metadatas the extra texts go unchecked, and with fewer, the
        // trailing metadatas stay as given; example: 3 texts and 2 metadatas check only the first
        // two pairs.
        if (i >= metas.size()) return;  // a count that does not match is the store's to refuse
        py::object fitted = checked_metadata(check, text, metas[i]);
        if (!fitted.is_none()) {
            metas[i] = fitted;
            changed = true;
        }
        ++i;
    });
    return changed ? py::object(metas) : given;
}

// When no document has a truthy id, returns None so the store picks its own; otherwise every
// document gets one, a fresh uuid4 string where it has none. Example: ids "a", None and "" give
// "a" and two new uuid strings, then the list is checked for uniqueness.
py::object own_ids(py::handle documents) {
    py::list own;
    bool any = false;
    py::object fresh = vh::import_attr("uuid", "uuid4");
    vh::for_each(documents, [&](py::object doc) {
        py::object id = vh::getattr_or(doc, "id", py::none());
        if (vh::truthy(id)) {
            any = true;
            own.append(id);
        } else {
            own.append(py::str(fresh()));
        }
    });
    if (!any) return py::none();
    return checked_ids(own, static_cast<Py_ssize_t>(own.size()));
}

// True only for a Milvus-like store (has `get_pks` and `_primary_field`) that is neither Chroma
// nor FAISS and whose `auto_id` is absent or falsy, i.e. one that expects the caller to supply
// primary keys.
bool needs_ids(py::handle store) {
    if (chroma_collection(store) || is_faiss(store)) return false;
    if (!py::hasattr(store, "get_pks") || !py::hasattr(store, "_primary_field")) return false;
    return !vh::truthy(vh::getattr_or(store, "auto_id", py::bool_(false)));
}

// Each id is the string form of a new uuid4, so the list holds `count` distinct texts; zero gives
// an empty list.
py::list fresh_ids(size_t count) {
    py::object fresh = vh::import_attr("uuid", "uuid4");
    py::list out;
    for (size_t i = 0; i < count; ++i) out.append(py::str(fresh()));
    return out;
}

namespace {

// Records a Milvus upsert or insert carries at a time, as LangChain's
// `add_embeddings` does.
constexpr size_t kMilvusBatch = 1000;
// The id field LangChain makes holds 65,535 bytes of UTF-8 (its `add_texts`
// refuses longer ids), where the collection's description does not say.
constexpr long long kMilvusIdBytes = 65535;

// The fields of the Milvus collection behind a LangChain Milvus store, as its
// client describes them; an empty list when it has no collection yet.
py::list milvus_fields(py::handle store) {
    // A non-str collection name or a client without `describe_collection` yields no fields, and
    // `has_collection` is asked first so a missing collection is not described.
    py::object name = vh::getattr_or(store, "collection_name", py::none());
    py::object client = vh::getattr_or(store, "client", py::none());
    if (!PyUnicode_Check(name.ptr()) || !py::hasattr(client, "describe_collection")) return py::list();
    if (!vh::truthy(client.attr("has_collection")(name))) return py::list();
    py::object fields = client.attr("describe_collection")(name).attr("get")("fields", py::list());
    return vh::copy_list(fields);
}

// The parameter `key` of the field named `name` (a text) among `fields`, or None.
py::object field_param(const py::list& fields, py::handle name, const char* key) {
    // The first dict field whose "name" compares equal wins; later fields with the same name are
    // ignored, and a field whose "params" is not a dict gives None.
    if (!PyUnicode_Check(name.ptr())) return py::none();
    for (auto f : fields) {
        if (!PyDict_Check(f.ptr()) || !vh::compare(f.attr("get")("name"), Py_EQ, name)) continue;
        py::object params = f.attr("get")("params");
        return PyDict_Check(params.ptr()) ? py::object(params.attr("get")(key)) : py::object(py::none());
    }
    return py::none();
}

// The vectors of `texts` made by a LangChain Milvus store's one embedding
// (`embedding_func`), as its `add_texts` makes them before it calls
// `add_embeddings`, checked with `ids` against the collection's fields: each
// vector of the vector field's dimension, each id within the id field's
// length. A null object for a Milvus store with several embeddings or a
// sparse one (its `add_texts` is then called as it is).
py::object milvus_vectors(py::handle store, const py::list& texts, py::handle ids) {
    // Only a store with `add_embeddings` and `get_pks` is handled; a null result tells
    // `add_embedded` to leave the write to the store's own path.
    if (!py::hasattr(store, "add_embeddings") || !py::hasattr(store, "get_pks")) return py::object();
    py::object embed = vh::getattr_or(store, "embedding_func", py::none());
    // A list here means several embeddings, which this path does not build rows for.
    if (embed.is_none() || PyList_Check(embed.ptr()) || !py::hasattr(embed, "embed_documents")) return py::object();
    py::object sparse = vh::getattr_or(store, "_is_sparse_embedding", py::none());
    // A sparse embedding is left to the store as well, as decided by the store's own
    // `_is_sparse_embedding`.
    if (!sparse.is_none() && vh::truthy(sparse(embed))) return py::object();
    py::list vectors = vh::copy_list(embed.attr("embed_documents")(texts));
    // One vector per text is required, since rows are later matched to texts by position.
    if (vectors.size() != texts.size())
        vh::runtime_error("the embedding gave " + std::to_string(vectors.size()) + " vectors for " +
                          std::to_string(texts.size()) + " texts");
    // What the insert would refuse only after a replace's old records went out.
    py::list fields = milvus_fields(store);
    py::object dim = field_param(fields, vh::getattr_or(store, "_vector_field", py::none()), "dim");
    // With no dimension known from the collection the vector lengths are not checked; otherwise a
    // single wrong length stops the whole batch before anything is written.
    if (!dim.is_none()) {
        long long want = vh::whole_number_ll(dim, "dim");
        vh::for_each(vectors, [&](py::object v) {
            long long n = static_cast<long long>(py::len(v));
            if (n != want)
                vh::value_error("the embedding gives vectors of dimension " + std::to_string(n) +
                                ", the Milvus collection holds vectors of dimension " + std::to_string(want) +
                                "; nothing was written");
        });
    }
    py::object limit = field_param(fields, vh::getattr_or(store, "_primary_field", py::none()), "max_length");
    // Without a declared `max_length` the default 65,535-byte bound applies. Example: an id of
    // 70,000 UTF-8 bytes is refused, while one of exactly 65,535 passes.
    long long most = limit.is_none() ? kMilvusIdBytes : vh::whole_number_ll(limit, "max_length");
    vh::for_each(ids, [&](py::object id) {
        long long n = static_cast<long long>(vh::utf8_length(id));
        if (n <= most) return;
        // Only the first 20 characters of the long id appear in the message.
        std::string shown = vh::repr_of(id.attr("__getitem__")(py::slice(0, 20, 1)));
        vh::value_error("the id " + shown + "... is " + std::to_string(n) +
                        " bytes long (UTF-8); the Milvus collection's id field holds at most " +
                        std::to_string(most) + "; nothing was written");
    });
    return std::move(vectors);
}

// Can `store` write by Milvus's own upsert, in the rows LangChain makes for
// its collection? (A collection that does not exist yet holds nothing to
// replace: the store's add makes it.)
bool milvus_upserts(py::handle store) {
    // Needs the store's row builder, a client with `upsert`, a str collection name and an existing
    // collection; otherwise the caller falls back to take-out-then-add.
    py::object client = vh::getattr_or(store, "client", py::none());
    py::object name = vh::getattr_or(store, "collection_name", py::none());
    if (!py::hasattr(store, "_prepare_insert_list") || !py::hasattr(client, "upsert") || !PyUnicode_Check(name.ptr()))
        return false;
    return vh::truthy(client.attr("has_collection")(name));
}

// Milvus's upsert of the records, in the rows LangChain's add would insert.
py::object milvus_upsert(py::handle store, const py::list& texts, const py::list& vectors, const py::list& metadatas,
                         py::handle ids) {
    // `_prepare_insert_list` takes embeddings grouped per vector field, so the single field's
    // vectors are wrapped in a one-item list.
    py::list by_field;  // one list of vectors per vector field, as LangChain keeps them
    by_field.append(vectors);
    // `force_ids` makes the rows carry the given ids, which the upsert needs to replace the right
    // records.
    py::list rows = vh::copy_list(store.attr("_prepare_insert_list")(
        py::arg("texts") = texts, py::arg("embeddings") = by_field, py::arg("metadatas") = metadatas,
        py::arg("ids") = ids, py::arg("force_ids") = true));
    py::object timeout = vh::getattr_or(store, "timeout", py::none());
    // A falsy timeout such as 0 is sent as None.
    if (!vh::truthy(timeout)) timeout = py::none();
    py::object client = store.attr("client");
    py::object name = store.attr("collection_name");
    // Upserts go out in slices of kMilvusBatch; example: 2,500 rows go as 0–1000, 1000–2000 and
    // 2000–2500. Batches already sent stay written if a later one fails.
    for (size_t at = 0; at < rows.size(); at += kMilvusBatch) {
        py::object part = rows[py::slice(static_cast<Py_ssize_t>(at), static_cast<Py_ssize_t>(at + kMilvusBatch), 1)];
        client.attr("upsert")(name, part, py::arg("timeout") = timeout);
    }
    // Returns a fresh list of the ids, the same shape `add_embeddings` returns.
    return vh::copy_list(ids);
}

// The vectors of `texts` as a LangChain Chroma store's add makes them: by the
// store's LangChain embedding when it has one, else by the collection's own
// (what Chroma's upsert calls when it is given no vectors). A null object
// when neither can be called apart.
py::object chroma_vectors(py::handle store, py::handle coll, const py::list& texts) {
    // The store's LangChain embedding is tried first; only without it is the collection's own
    // `_embed` called with `input=`, and a null result means neither exists.
    py::object ef = vh::getattr_or(store, "_embedding_function", py::none());
    py::object got;
    if (!ef.is_none()) {
        got = ef.attr("embed_documents")(texts);
    } else {
        py::object embed = vh::getattr_or(coll, "_embed", py::none());
        if (embed.is_none()) return py::object();
        got = embed(py::arg("input") = texts);
    }
    py::list vectors = vh::copy_list(got);
    // Same one-vector-per-text rule as the Milvus path, since `chroma_upsert` indexes vectors by
    // text position.
    if (vectors.size() != texts.size())
        vh::runtime_error("the embedding gave " + std::to_string(vectors.size()) + " vectors for " +
                          std::to_string(texts.size()) + " texts");
    return std::move(vectors);
}

// Chroma's upsert of the records with their vectors, as LangChain's
// `add_texts` writes them: those with metadata, then those without (Chroma
// refuses an empty metadata mapping).
void chroma_upsert(py::handle coll, const py::list& texts, const py::list& vectors, const py::list& metadatas,
                   const py::list& ids) {
    // Indices are split by truthy metadata, so both None and an empty dict go to `without`.
    // Example: metadatas {"a": 1}, {} and None give with = [0] and without = [1, 2], written by
    // two separate upserts.
    std::vector<size_t> with, without;
    for (size_t i = 0; i < texts.size(); ++i) (vh::truthy(metadatas[i]) ? with : without).push_back(i);
    auto pick = [](const py::list& from, const std::vector<size_t>& at) {
        py::list out;
        for (size_t i : at) out.append(from[i]);
        return out;
    };
    if (!with.empty())
        coll.attr("upsert")(py::arg("metadatas") = pick(metadatas, with), py::arg("embeddings") = pick(vectors, with),
                            py::arg("documents") = pick(texts, with), py::arg("ids") = pick(ids, with));
    if (!without.empty())
        coll.attr("upsert")(py::arg("embeddings") = pick(vectors, without), py::arg("documents") = pick(texts, without),
                            py::arg("ids") = pick(ids, without));
}

}  // namespace

// Every list must have one entry per text or a value error is raised before any work. A null
// result asks the caller to use the store's own add (FAISS, or vectors that cannot be made apart);
// otherwise the written ids come back.
py::object add_embedded(py::handle store, const py::list& texts, const py::list& metadatas, py::handle ids,
                        bool replace, const std::function<void(bool take_out)>& under_lock) {
    if (metadatas.size() != texts.size() || py::len(ids) != texts.size())
        vh::value_error("add_embedded: " + std::to_string(texts.size()) + " texts, " +
                        std::to_string(metadatas.size()) + " metadatas and " + std::to_string(py::len(ids)) + " ids");
    // A list copy of the ids, so Chroma's picking by index and the Milvus checks see a list
    // whatever sequence was passed.
    py::list id_list = vh::copy_list(ids);
    if (py::object coll = chroma_collection(store)) {
        // Vectors are made before the hold so slow embedding does not block other users of the
        // store; a null result returns before any hold or callback.
        py::object vectors = chroma_vectors(store, coll, texts);  // no lock held
        if (!vectors) return py::object();
        // The hold lives until the function returns, so the callback and the write happen under it
        // together.
        vh::StoreHold hold(store, vh::ForWrite{});
        // Chroma's upsert replaces records itself, so the callback is never asked to take old ones
        // out.
        under_lock(false);
        chroma_upsert(coll, texts, vectors, metadatas, id_list);
        return std::move(id_list);
    }
    if (is_faiss(store)) return py::object();
    py::object vectors = milvus_vectors(store, texts, id_list);  // no lock held
    if (!vectors) return py::object();
    vh::StoreHold hold(store, vh::ForWrite{});
    // Milvus replaces natively only when a replace is asked for and the collection exists;
    // otherwise `under_lock(true)` lets the callback take old records out before the plain add.
    bool upsert = replace && milvus_upserts(store);
    under_lock(replace && !upsert);
    if (upsert) return milvus_upsert(store, texts, vectors, metadatas, id_list);
    return store.attr("add_embeddings")(py::arg("texts") = texts, py::arg("embeddings") = vectors,
                                        py::arg("metadatas") = metadatas, py::arg("ids") = id_list);
}

// Returns the ids the store already holds, in the order the store reports them; an empty id list
// returns at once without touching the store.
py::list existing_ids(py::handle store, py::handle ids) {
    py::list found;
    if (py::len(ids) == 0) return found;
    if (py::object coll = chroma_collection(store)) {
        // Ask only for ids: no documents, metadatas or vectors travel.
        constexpr size_t page = 2000;
        // `ids` is treated as a list here; Chroma is asked in pages of 2,000 with an empty
        // `include`, so only ids come back.
        py::list all = py::reinterpret_borrow<py::list>(ids);
        for (size_t at = 0; at < all.size(); at += page) {
            py::object chunk = all[py::slice(static_cast<Py_ssize_t>(at), static_cast<Py_ssize_t>(at + page), 1)];
            py::object res = coll.attr("get")(py::arg("ids") = chunk, py::arg("include") = py::list());
            py::object got = res[py::str("ids")];
            vh::for_each(got, [&](py::object id) { found.append(id); });
        }
        return found;
    }
    if (is_faiss(store)) {
        py::object docstore = store.attr("docstore");
        // When FAISS's docstore keeps a plain dict, membership is read straight from it; a hashing
        // error in PyDict_Contains is raised as a Python exception.
        py::object table = vh::getattr_or_null(docstore, VH_NAME("_dict"));
        if (table && PyDict_Check(table.ptr())) {
            vh::for_each(ids, [&](py::object id) {
                int has = PyDict_Contains(table.ptr(), id.ptr());
                if (has < 0) vh::throw_python();
                if (has) found.append(id);
            });
            return found;
        }
        // Otherwise each id is searched and counts as present only when the result is a Document.
        py::object document = vh::import_attr("langchain_core.documents", "Document");
        vh::for_each(ids, [&](py::object id) {
            if (vh::isinstance(docstore.attr("search")(id), document)) found.append(id);
        });
        return found;
    }
    // A LangChain Milvus store: ask for the primary keys among the ids.
    if (py::hasattr(store, "get_pks") && py::hasattr(store, "_primary_field")) {
        // `get_pks` may return keys beyond those asked for, so only keys in the asked set are
        // kept; None means nothing matched.
        py::object pks = store.attr("get_pks")(milvus_ids_expr(store.attr("_primary_field"), ids));
        if (pks.is_none()) return found;
        py::set wanted(py::reinterpret_borrow<py::object>(ids));
        vh::for_each(pks, [&](py::object id) {
            if (wanted.contains(id)) found.append(id);
        });
        return found;
    }
    // Any other LangChain store: its own lookup by id.
    py::object docs;
    try {
        docs = store.attr("get_by_ids")(ids);
    } catch (py::error_already_set& e) {
        // A store without lookup by id raises NotImplementedError, which is read as "none exist";
        // any other error propagates.
        if (e.matches(PyExc_NotImplementedError)) return found;
        throw;
    }
    py::set wanted(py::reinterpret_borrow<py::object>(ids));
    vh::for_each(docs, [&](py::object doc) {
        py::object id = vh::getattr_or(doc, "id", py::none());
        if (!id.is_none() && wanted.contains(id)) found.append(id);
    });
    return found;
}

// Builds `<field> in [...]` with each id once. Example: field "pk" and ids 3, 'a"b', 3 give `pk in
// [3,"a\"b"]`; no ids give `pk in []`.
py::str milvus_ids_expr(py::handle field, py::handle ids) {
    if (!PyUnicode_Check(field.ptr())) vh::type_error("_primary_field must be str, got " + vh::type_name(field));
    std::string expr = vh::to_string(field) + " in [";
    py::set written;
    vh::for_each(ids, [&](py::object id) {
        if (written.contains(id)) return;
        // Only exact ints are written bare, so a bool is neither int nor str here and is refused
        // with a type error.
        if (PyLong_CheckExact(id.ptr())) {
            expr += (written.size() ? "," : "") + vh::str_of(id);
        } else if (PyUnicode_Check(id.ptr())) {
            // The comma goes before every value after the first written one, whether int or str.
            expr += written.size() ? ",\"" : "\"";
            for (char c : vh::to_string(id)) {
                switch (c) {
                    case '"': expr += "\\\""; break;
                    case '\\': expr += "\\\\"; break;
                    case '\n': expr += "\\n"; break;
                    case '\r': expr += "\\r"; break;
                    default: expr += c;
                }
            }
            expr += '"';
        } else {
            vh::type_error("A Milvus id is a str or an int, got " + vh::type_name(id));
        }
        written.add(id);
    });
    return py::str(expr + "]");
}

// The first positional argument takes precedence over an `ids` keyword; with neither, both are
// left as they are.
void read_delete_ids(py::list& args, py::dict& kwargs) {
    if (args.size() > 0)
        args[0] = vh::delete_ids(args[0]);
    else if (kwargs.contains("ids"))
        kwargs["ids"] = vh::delete_ids(kwargs["ids"]);
}

py::object delete_stored(py::handle store, py::handle ids) {
    // FAISS deletes go through `vh::faiss_delete`; every other store gets its own
    // `delete(ids=...)`.
    if (is_faiss(store)) return vh::faiss_delete(store, ids);
    return store.attr("delete")(py::arg("ids") = ids);
}

py::object delete_from(py::handle store, const py::list& args, const py::dict& kwargs) {
    // The write hold covers the whole delete, shortcut or not.
    vh::StoreHold hold(store, vh::ForWrite{});
    // LangChain's FAISS `delete(ids=None, **kwargs)` reads nothing but the ids.
    if (is_faiss(store) && args.size() + kwargs.contains("ids") == 1) {
        py::object ids = args.size() ? py::object(args[0]) : py::object(kwargs["ids"]);
        if (!ids.is_none()) return delete_stored(store, ids);
    }
    return store.attr("delete")(*args, **kwargs);
}

// `existing` is treated as a list. At most five ids are shown, then the total; example: 7 ids show
// the first five and ", ... (7 in all)". The function always ends by raising a value error.
void refuse_existing(py::handle existing) {
    py::list ids = py::reinterpret_borrow<py::list>(existing);
    std::string shown;
    size_t n = ids.size();
    for (size_t i = 0; i < n && i < 5; ++i) shown += (i ? ", " : "") + vh::repr_of(ids[i]);
    if (n > 5) shown += ", ... (" + std::to_string(n) + " in all)";
    vh::value_error("Ids already exist in the vector store: " + shown);
}

// Maps each stored id to its metadata under a read hold; ids the store lacks are simply absent
// from the result, and an empty id list returns at once.
py::dict stored_metadata(py::handle store, py::handle ids) {
    py::dict out;
    if (py::len(ids) == 0) return out;
    vh::StoreHold hold(store, vh::ForRead{});
    if (py::object coll = chroma_collection(store)) {
        py::list include;
        include.append("metadatas");
        py::object res = coll.attr("get")(py::arg("ids") = ids, py::arg("include") = include);
        py::list got = vh::copy_list(res[py::str("ids")]);
        py::object metas = res[py::str("metadatas")];
        for (size_t i = 0; i < got.size(); ++i)
            out[got[i]] = metas.is_none() ? py::object(py::none()) : py::object(metas[py::int_(i)]);
        return out;
    }
    if (is_faiss(store)) {
        py::object docstore = store.attr("docstore");
        py::object document = vh::import_attr("langchain_core.documents", "Document");
        vh::for_each(ids, [&](py::object id) {
            py::object doc = docstore.attr("search")(id);
            if (vh::isinstance(doc, document)) out[id] = vh::getattr_or(doc, "metadata", py::none());
        });
        return out;
    }
    // A LangChain Milvus store: the records' primary keys and metadata field.
    if (py::hasattr(store, "get_pks") && py::hasattr(store, "_primary_field") && py::hasattr(store, "client")) {
        // A store whose `col` is None has no collection yet, so nothing can be stored.
        if (vh::getattr_or(store, "col", py::none()).is_none()) return out;  // no collection yet: nothing stored
        py::object field = store.attr("_primary_field");
        py::object meta_field = vh::getattr_or(store, "_metadata_field", py::none());
        py::object expr = milvus_ids_expr(field, ids);
        py::list fields;
        fields.append(field);
        if (PyUnicode_Check(meta_field.ptr())) fields.append(meta_field);
        py::object rows = store.attr("client").attr("query")(store.attr("collection_name"), py::arg("filter") = expr,
                                                             py::arg("output_fields") = fields);
        vh::for_each(rows, [&](py::object row) {
            py::object id = row[field];
            // With a named metadata field the row's value (or None) is the metadata; without one
            // the whole row minus its primary key stands for it.
            if (PyUnicode_Check(meta_field.ptr())) {
                out[id] = row.attr("get")(meta_field);
            } else {
                py::dict meta = vh::copy_dict(row);
                meta.attr("pop")(field, py::none());
                out[id] = meta;
            }
        });
        return out;
    }
    // Any other LangChain store: its own lookup by id.
    py::object docs;
    try {
        docs = store.attr("get_by_ids")(ids);
    } catch (py::error_already_set& e) {
        // As in `existing_ids`, NotImplementedError means no lookup by id and yields an empty
        // mapping.
        if (e.matches(PyExc_NotImplementedError)) return out;
        throw;
    }
    py::set wanted(py::reinterpret_borrow<py::object>(ids));
    vh::for_each(docs, [&](py::object doc) {
        py::object id = vh::getattr_or(doc, "id", py::none());
        if (!id.is_none() && wanted.contains(id)) out[id] = vh::getattr_or(doc, "metadata", py::none());
    });
    return out;
}

// A non-empty str is returned as is; anything else, the empty string included, goes to "global".
py::str org_destination(py::handle org_id) {
    if (PyUnicode_Check(org_id.ptr()) && PyUnicode_GET_LENGTH(org_id.ptr()) > 0)
        return py::reinterpret_borrow<py::str>(org_id);
    return py::str("global");
}

namespace {

// Each pair is the metadata key and the short label `scope_text` prints for it.
constexpr const char* kScopeKeys[][2] = {{"org_id", "org"}, {"user_id", "user"}, {"scope", "scope"}};

// The value `metadata` holds under `key`, None when it holds none (or is no mapping).
py::object scope_value(py::handle metadata, const char* key) {
    // Accepts a dict or any Mapping; any other metadata counts as holding no scope.
    if (metadata.is_none()) return py::none();
    if (!PyDict_Check(metadata.ptr()) && !vh::isinstance(metadata, vh::import_attr("collections.abc", "Mapping")))
        return py::none();
    return metadata.attr("get")(key, py::none());
}

}  // namespace

// A missing key and a None value count alike. Example: {"org_id": "o1"} and {"org_id": "o1",
// "scope": None} are the same scope, while {"org_id": "o1"} and {} are not.
bool same_scope(py::handle a, py::handle b) {
    for (auto& key : kScopeKeys) {
        py::object x = scope_value(a, key[0]), y = scope_value(b, key[0]);
        if (x.is_none() != y.is_none()) return false;
        if (!x.is_none() && !vh::compare(x, Py_EQ, y)) return false;
    }
    return true;
}

// Keys without a value are skipped; example: {"org_id": "o1", "user_id": 7} gives "org=o1 user=7",
// and metadata with none of the keys gives "no scope".
std::string scope_text(py::handle metadata) {
    std::string out;
    for (auto& key : kScopeKeys) {
        py::object v = scope_value(metadata, key[0]);
        if (v.is_none()) continue;
        if (!out.empty()) out += " ";
        out += std::string(key[1]) + "=" + vh::str_of(v);
    }
    return out.empty() ? "no scope" : out;
}

// A dict of two or more plain keys becomes {"$and": [{k1: v1}, {k2: v2}, ...]}; a single key, a
// non-dict, or any str key starting with "$" returns the filter unchanged.
py::object chroma_where(py::handle filter) {
    if (!PyDict_Check(filter.ptr()) || PyDict_Size(filter.ptr()) < 2)
        return py::reinterpret_borrow<py::object>(filter);
    py::dict d = py::reinterpret_borrow<py::dict>(filter);
    for (auto item : d) {
        if (PyUnicode_Check(item.first.ptr()) && vh::to_string(item.first).rfind('$', 0) == 0)
            return py::reinterpret_borrow<py::object>(filter);
    }
    py::list clauses;
    for (auto item : d) {
        py::dict one;
        one[item.first] = item.second;
        clauses.append(one);
    }
    py::dict out;
    out["$and"] = clauses;
    return std::move(out);
}

namespace {
// Checks only plain equality keys and `$and` lists; other "$" keys and dict-valued clauses are
// skipped, so a true result can be looser than the store's own filter. Example: filter {"a": 1,
// "b": {"$gt": 2}} matches metadata {"a": 1}.
bool matches(py::handle metadata, py::handle filter, int depth) {
    if (filter.is_none() || !PyDict_Check(filter.ptr())) return true;
    // Depth grows with each nested `$and`, so nesting beyond 100 levels is refused rather than
    // recursing further.
    if (depth > 100) vh::value_error("Metadata filter nested too deeply");
    py::dict f = py::reinterpret_borrow<py::dict>(filter);
    bool is_map = PyDict_Check(metadata.ptr());
    for (auto item : f) {
        std::string key = PyUnicode_Check(item.first.ptr()) ? vh::to_string(item.first) : std::string();
        if (key == "$and" && PyList_Check(item.second.ptr())) {
            bool all = true;
            vh::for_each(item.second, [&](py::object clause) {
                // Once a clause fails, the remaining clauses are not evaluated.
                if (all && !matches(metadata, clause, depth + 1)) all = false;
            });
            if (!all) return false;
            continue;
        }
        if (!key.empty() && key[0] == '$') continue;
        if (PyDict_Check(item.second.ptr())) continue;  // an operator clause: left to the store
        // A non-dict metadata fails as soon as a plain equality key must be read.
        if (!is_map) return false;
        PyObject* have = PyDict_GetItemWithError(metadata.ptr(), item.first.ptr());
        if (!have) {
            if (PyErr_Occurred()) vh::throw_python();
            return false;
        }
        int eq = PyObject_RichCompareBool(have, item.second.ptr(), Py_EQ);
        if (eq < 0) vh::throw_python();
        if (!eq) return false;
    }
    return true;
}

}  // namespace

bool metadata_matches(py::handle metadata, py::handle filter) { return matches(metadata, filter, 0); }

// None or an existing callable passes through; any other filter is compiled once into a MetaFilter
// and wrapped as a Python `metadata_filter(metadata)` returning a bool.
py::object faiss_filter(py::handle filter) {
    if (filter.is_none() || PyCallable_Check(filter.ptr())) return py::reinterpret_borrow<py::object>(filter);
    vh::MetaFilter match(filter, vh::FilterRules{});
    vh::CallableSpec spec;
    spec.def = "def metadata_filter(metadata)";
    spec.module = "varnholt.vectorstores";
    spec.check_types = false;
    spec.body = [match](vh::Args& a) -> py::object { return py::bool_(match(a[0])); };
    return vh::make_callable(std::move(spec));
}

// Caps k at the index's record count, since asking FAISS for more than it holds is pointless.
// Example: k = 10 with 4 records sends k = 4; with a filter, `fetch_k` becomes 4, or 1 when the
// index is empty.
long long faiss_search_kwargs(py::handle store, long long k, py::handle filter, py::dict& kw) {
    long long total = vh::whole_number_ll(store.attr("index").attr("ntotal"), "ntotal");
    // A k below 1 reaches the store as given.
    long long n = k < 1 ? k : std::min(k, total);
    kw["k"] = n;
    if (!filter.is_none()) {
        kw["filter"] = faiss_filter(filter);
        // Filter over every record, not only the nearest few.
        kw["fetch_k"] = std::max<long long>(total, 1);
    }
    return n;
}

}  // namespace vhvs
