#include "storeops.hpp"

#include "vh/hotpath.hpp"

#include "vh/metafilter.hpp"

namespace vhvs {

py::object chroma_collection(py::handle store) {
    py::object coll = vh::getattr_or_null(store, VH_NAME("_collection"));
    if (!coll || coll.is_none()) return py::object();
    if (!py::hasattr(coll, "get") || !py::hasattr(coll, "upsert")) return py::object();
    return coll;
}

bool is_faiss(py::handle store) { return vh::is_faiss_store(store); }

long long chroma_bounded_k(py::handle coll, long long k) {
    if (k <= kChromaPlainK) return k;
    long long n = vh::whole_number_ll(coll.attr("count")(), "count");
    return std::max<long long>(0, std::min(k, n));
}

py::object checked_ids(py::handle ids, Py_ssize_t count, const char* name) {
    if (ids.is_none()) return py::none();
    if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr()))
        vh::type_error(std::string("Argument '") + name + "' has incorrect type (expected list, got " +
                       vh::type_name(ids) + ")");
    py::list out;
    py::set seen;
    py::list twice;
    vh::for_each(ids, [&](py::object id) {
        if (!PyUnicode_Check(id.ptr()))
            vh::type_error(std::string("Every item of '") + name + "' must be str, got " + vh::type_name(id));
        if (seen.contains(id)) {
            twice.append(id);
        } else {
            seen.add(id);
        }
        out.append(id);
    });
    if (py::len(out) != static_cast<size_t>(count))
        vh::value_error(std::string("Number of ids (") + std::to_string(py::len(out)) +
                        ") does not match the number of records (" + std::to_string(count) + ")");
    if (py::len(twice))
        vh::value_error("The same id is given twice in one write: " + vh::str_of(twice[py::int_(0)]));
    return std::move(out);
}

namespace {

// `provider.check_document(text, metadata)`: None, or the dict to store.
py::object checked_metadata(py::handle check, py::handle text, py::handle metadata) {
    py::object out = check(text, metadata);
    if (!out.is_none() && !PyDict_Check(out.ptr()))
        vh::type_error("check_document() must return a dict or None, got " + vh::type_name(out));
    return out;
}

}  // namespace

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
        py::object copy = vh::getattr_or(doc, "model_copy", py::none());
        if (!copy.is_none()) {
            out.append(copy(py::arg("update") = update));
        } else {
            py::object other = vh::import_attr("copy", "copy")(doc);
            other.attr("metadata") = fitted;
            out.append(other);
        }
    });
    return out;
}

py::object checked_metadatas(py::handle provider, py::handle texts, py::handle metadatas) {
    py::object given = py::reinterpret_borrow<py::object>(metadatas);
    py::object check = vh::getattr_or(provider, "check_document", py::none());
    if (given.is_none() || check.is_none()) return given;
    py::list metas = vh::copy_list(given);
    bool changed = false;
    size_t i = 0;
    vh::for_each(texts, [&](py::object text) {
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

py::object vectors_first(py::handle store, py::handle texts) {
    if (chroma_collection(store) || is_faiss(store)) return py::object();
    if (!py::hasattr(store, "add_embeddings") || !py::hasattr(store, "get_pks")) return py::object();
    py::object embed = vh::getattr_or(store, "embedding_func", py::none());
    if (embed.is_none() || PyList_Check(embed.ptr()) || !py::hasattr(embed, "embed_documents")) return py::object();
    py::object sparse = vh::getattr_or(store, "_is_sparse_embedding", py::none());
    if (!sparse.is_none() && vh::truthy(sparse(embed))) return py::object();
    py::list vectors = vh::copy_list(embed.attr("embed_documents")(texts));
    if (vectors.size() != py::len(texts))
        vh::runtime_error("the embedding gave " + std::to_string(vectors.size()) + " vectors for " +
                          std::to_string(py::len(texts)) + " texts");
    // Vectors of another dimension than the collection's would be refused by the
    // insert, after the old records went out.
    py::object field = vh::getattr_or(store, "_vector_field", py::none());
    py::object name = vh::getattr_or(store, "collection_name", py::none());
    py::object client = vh::getattr_or(store, "client", py::none());
    if (PyUnicode_Check(field.ptr()) && PyUnicode_Check(name.ptr()) && py::hasattr(client, "describe_collection") &&
        vh::truthy(client.attr("has_collection")(name))) {
        py::object fields = client.attr("describe_collection")(name).attr("get")("fields", py::list());
        vh::for_each(fields, [&](py::object f) {
            if (!PyDict_Check(f.ptr()) || !vh::compare(f.attr("get")("name"), Py_EQ, field)) return;
            py::object params = f.attr("get")("params");
            py::object dim = PyDict_Check(params.ptr()) ? py::object(params.attr("get")("dim")) : py::object(py::none());
            if (dim.is_none()) return;
            long long want = vh::whole_number_ll(dim, "dim");
            vh::for_each(vectors, [&](py::object v) {
                long long n = static_cast<long long>(py::len(v));
                if (n != want)
                    vh::value_error("the embedding gives vectors of dimension " + std::to_string(n) +
                                    ", the Milvus collection holds vectors of dimension " + std::to_string(want) +
                                    "; nothing was written");
            });
        });
    }
    return std::move(vectors);
}

py::list existing_ids(py::handle store, py::handle ids) {
    py::list found;
    if (py::len(ids) == 0) return found;
    if (py::object coll = chroma_collection(store)) {
        // Ask only for ids: no documents, metadatas or vectors travel.
        constexpr size_t page = 2000;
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
        py::object table = vh::getattr_or_null(docstore, VH_NAME("_dict"));
        if (table && PyDict_Check(table.ptr())) {
            vh::for_each(ids, [&](py::object id) {
                int has = PyDict_Contains(table.ptr(), id.ptr());
                if (has < 0) vh::throw_python();
                if (has) found.append(id);
            });
            return found;
        }
        py::object document = vh::import_attr("langchain_core.documents", "Document");
        vh::for_each(ids, [&](py::object id) {
            if (vh::isinstance(docstore.attr("search")(id), document)) found.append(id);
        });
        return found;
    }
    // A LangChain Milvus store: ask for the primary keys among the ids (the
    // ids written as JSON text literals).
    if (py::hasattr(store, "get_pks") && py::hasattr(store, "_primary_field")) {
        py::object field = store.attr("_primary_field");
        if (!PyUnicode_Check(field.ptr())) vh::type_error("_primary_field must be str, got " + vh::type_name(field));
        py::object expr = py::str(vh::to_string(field) + " in " + vh::to_string(vh::json_dumps(ids)));
        py::object pks = store.attr("get_pks")(expr);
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

void refuse_existing(py::handle existing) {
    py::list ids = py::reinterpret_borrow<py::list>(existing);
    std::string shown;
    size_t n = ids.size();
    for (size_t i = 0; i < n && i < 5; ++i) shown += (i ? ", " : "") + vh::repr_of(ids[i]);
    if (n > 5) shown += ", ... (" + std::to_string(n) + " in all)";
    vh::value_error("Ids already exist in the vector store: " + shown);
}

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
        if (vh::getattr_or(store, "col", py::none()).is_none()) return out;  // no collection yet: nothing stored
        py::object field = store.attr("_primary_field");
        py::object meta_field = vh::getattr_or(store, "_metadata_field", py::none());
        if (!PyUnicode_Check(field.ptr())) vh::type_error("_primary_field must be str, got " + vh::type_name(field));
        py::list fields;
        fields.append(field);
        if (PyUnicode_Check(meta_field.ptr())) fields.append(meta_field);
        py::object expr = py::str(vh::to_string(field) + " in " + vh::to_string(vh::json_dumps(ids)));
        py::object rows = store.attr("client").attr("query")(store.attr("collection_name"), py::arg("filter") = expr,
                                                             py::arg("output_fields") = fields);
        vh::for_each(rows, [&](py::object row) {
            py::object id = row[field];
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

py::str org_destination(py::handle org_id) {
    if (PyUnicode_Check(org_id.ptr()) && PyUnicode_GET_LENGTH(org_id.ptr()) > 0)
        return py::reinterpret_borrow<py::str>(org_id);
    return py::str("global");
}

namespace {

constexpr const char* kScopeKeys[][2] = {{"org_id", "org"}, {"user_id", "user"}, {"scope", "scope"}};

// The value `metadata` holds under `key`, None when it holds none (or is no mapping).
py::object scope_value(py::handle metadata, const char* key) {
    if (metadata.is_none()) return py::none();
    if (!PyDict_Check(metadata.ptr()) && !vh::isinstance(metadata, vh::import_attr("collections.abc", "Mapping")))
        return py::none();
    return metadata.attr("get")(key, py::none());
}

}  // namespace

bool same_scope(py::handle a, py::handle b) {
    for (auto& key : kScopeKeys) {
        py::object x = scope_value(a, key[0]), y = scope_value(b, key[0]);
        if (x.is_none() != y.is_none()) return false;
        if (!x.is_none() && !vh::compare(x, Py_EQ, y)) return false;
    }
    return true;
}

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
bool matches(py::handle metadata, py::handle filter, int depth) {
    if (filter.is_none() || !PyDict_Check(filter.ptr())) return true;
    if (depth > 100) vh::value_error("Metadata filter nested too deeply");
    py::dict f = py::reinterpret_borrow<py::dict>(filter);
    bool is_map = PyDict_Check(metadata.ptr());
    for (auto item : f) {
        std::string key = PyUnicode_Check(item.first.ptr()) ? vh::to_string(item.first) : std::string();
        if (key == "$and" && PyList_Check(item.second.ptr())) {
            bool all = true;
            vh::for_each(item.second, [&](py::object clause) {
                if (all && !matches(metadata, clause, depth + 1)) all = false;
            });
            if (!all) return false;
            continue;
        }
        if (!key.empty() && key[0] == '$') continue;
        if (PyDict_Check(item.second.ptr())) continue;  // an operator clause: left to the store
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
