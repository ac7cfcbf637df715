// varnholt.agents.memory.digestkit: one short text from what the configured
// vector store holds for an organisation.
//
// Documents come straight from the provider (organisation scope, then global
// scope); the chat model condenses them in one call when they are short, else
// one call per document and then group by group. Results are kept in a
// process-wide cache, bounded in entries and in age.
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"

#include <string>

namespace {

constexpr long long kSingleCallTokens = 4000;
constexpr long long kMaxReducePasses = 10;
constexpr const char* kMapPrompt = "Summarize the following document concisely:\n\n{documents}";
constexpr const char* kReducePrompt = "Combine these summaries into a single, concise summary:\n\n{documents}";
constexpr const char* kEmbeddingText = "Embedding function is missing required methods";

py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }
py::object logger() { return mod_attr("logger"); }

double as_double(py::handle v, const char* name) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        vh::type_error(std::string(name) + " must be a number, got " + vh::type_name(v));
    }
    return d;
}

double monotonic() { return as_double(mod_attr("time").attr("monotonic")(), "monotonic()"); }

// An environment setting as a decimal integer (Python's int(): blanks and a
// sign allowed); ValueError when it does not parse.
py::object env_int(const char* name, const char* fallback) {
    py::object raw = vh::import_attr("os", "environ").attr("get")(name, fallback);
    return vh::import_attr("builtins", "int")(raw);
}

long long env_ll(const char* name, const char* fallback) { return vh::whole_number_ll(env_int(name, fallback), name); }

std::string cache_key(py::handle filter, py::handle org) {
    std::string key = "org=" + (org.is_none() ? std::string() : vh::to_string(org)) + "|flt=";
    if (filter.is_none() || !vh::truthy(filter)) return key + "{}";
    try {
        py::dict kw;
        kw["sort_keys"] = true;
        kw["separators"] = py::make_tuple(",", ":");
        return key + vh::to_string(vh::json_dumps(filter, kw));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return key + vh::str_of(filter);
}

long long estimate_tokens(long long chars) { return chars / 4 + 1; }

std::string message_of(py::error_already_set& e) { return vh::str_of(e.value()); }

// ---------------------------------------------------------------------------
// What a summary may hold
//
// Providers differ in what they make of a filter (Milvus ignores `$lte`, one
// FAISS index serves every organisation, Chroma and Milvus never match an
// item that lacks a compared key), so every document is checked here again,
// with the memory tiers' rule that an item without `role_level` is of level 0
// (numeric texts count as their number), and with `$exists` (true: the item
// has the key; false: it has not), which no provider filter offers (the
// kit's MetaFilter evaluates it). The
// provider is therefore given the filter without its `role_level` and
// `$exists` conditions (those are decided here), and a document that names an
// organisation other than the call's is never kept.
// ---------------------------------------------------------------------------

// A new list (PySequence_List, PyDict_Items) taken over, or the error raised.
py::list new_list(PyObject* made) {
    if (!made) vh::throw_python();
    return py::reinterpret_steal<py::list>(made);
}

bool is_key(py::handle key, const char* name) {
    return PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0;
}

py::dict single(py::handle key, py::handle value) {
    py::dict d;
    d[key] = value;
    return d;
}

// A condition that only this module decides: on `role_level`, or `$exists`.
bool decided_here(py::handle key, py::handle cond) {
    if (is_key(key, "role_level")) return true;
    if (!PyDict_Check(cond.ptr())) return false;
    PyObject *op, *want;
    Py_ssize_t at = 0;
    while (PyDict_Next(cond.ptr(), &at, &op, &want))
        if (is_key(op, "$exists")) return true;
    return false;
}

// The filter with the conditions it decides here taken out; a null object when
// nothing is left (no condition). `changed` tells whether anything was.
py::object without_roles(py::handle filter, bool& changed) {
    if (!PyDict_Check(filter.ptr())) return py::reinterpret_borrow<py::object>(filter);
    vh::RecursionGuard depth(" while reading a memory filter");
    py::list kept;  // conditions that all must hold
    bool anything = false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(filter.ptr(), &pos, &key, &value)) {
        // Own references: a compared value's __eq__ may change the caller's filter meanwhile.
        py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
        if ((is_key(k, "$and") || is_key(k, "$or")) && PyList_Check(v.ptr())) {
            bool any_of = is_key(k, "$or");
            py::list parts;
            bool open = false;  // an `$or` branch without condition
            py::list items = new_list(PySequence_List(v.ptr()));
            for (py::handle c : items) {
                py::object part = without_roles(c, changed);
                if (!part)
                    open = true;
                else
                    parts.append(part);
            }
            if (any_of && open) continue;
            if (parts.size() == 0) continue;
            if (parts.size() == 1) {
                kept.append(parts[py::int_(0)]);
            } else {
                kept.append(single(k, parts));
            }
            anything = true;
            continue;
        }
        if (decided_here(k, v)) {
            changed = true;
            continue;
        }
        kept.append(single(k, v));
        anything = true;
    }
    if (!anything) return py::object();
    if (kept.size() == 1) return kept[py::int_(0)];
    py::dict all;
    all["$and"] = kept;
    return std::move(all);
}

// The filter as the provider gets it: unchanged when it has no condition
// decided here; none when nothing but such conditions was in it.
py::object store_filter_of(py::handle filter) {
    bool changed = false;
    py::object rewritten = without_roles(filter, changed);
    if (!changed) return py::reinterpret_borrow<py::object>(filter);
    return rewritten ? rewritten : py::object(py::none());
}

bool equal(py::handle have, py::handle want) {
    int eq = PyObject_RichCompareBool(have.ptr(), want.ptr(), Py_EQ);
    if (eq < 0) vh::throw_python();
    return eq == 1;
}

// A document names another organisation when its `org_id` is a non-empty
// value other than the call's (every organisation is another one for a call
// without organisation).
bool other_org(py::handle meta, py::handle org) {
    if (!PyDict_Check(meta.ptr())) return false;
    PyObject* v = PyDict_GetItemString(meta.ptr(), "org_id");
    if (!v || v == Py_None) return false;
    int t = PyObject_IsTrue(v);
    if (t < 0) vh::throw_python();
    if (!t) return false;
    if (org.is_none()) return true;
    return !equal(v, org);
}

// Append the provider's results as Documents (other items by their text
// form), keeping those the call may summarise.
void append_docs(py::list& docs, py::handle result, const vh::MetaFilter& readable, py::handle org) {
    py::object document = mod_attr("Document");
    py::object no_meta = py::dict();
    vh::for_each(result, [&](py::object item) {
        bool is_doc = vh::isinstance(item, document);
        py::object meta = is_doc ? vh::getattr_or(item, "metadata", py::none()) : no_meta;
        if (other_org(meta, org) || !readable(meta)) return;
        if (is_doc)
            docs.append(item);
        else
            docs.append(document(py::arg("page_content") = py::str(item)));
    });
}

py::object join_texts(const py::list& docs, const char* sep) {
    py::list texts;
    for (auto d : docs) texts.append(d.attr("page_content"));
    return py::str(sep).attr("join")(texts);
}

py::object or_op(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Or(a.ptr(), b.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::object>(r);
}

py::object make_chain(py::handle llm, py::handle parser, const char* text) {
    py::list messages;
    messages.append(py::make_tuple("system", text));
    py::object prompt = mod_attr("ChatPromptTemplate").attr("from_messages")(messages);
    return or_op(or_op(prompt, llm), parser);
}

py::object invoke(py::handle chain, py::handle text) {
    py::dict vars;
    vars["documents"] = text;
    return chain.attr("invoke")(vars);
}

// Keep the cache bounded: entries older than `max_age` seconds go, then the
// oldest stored entries beyond `cap`.
void store(py::handle key, double when, py::handle summary, double max_age) {
    py::dict cache = mod_attr("_SUMMARY_CACHE");
    long long cap = 256;
    try {
        cap = env_ll("VH_SUMMARY_CACHE_MAX", "256");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (cap < 1) cap = 1;
    double now = monotonic();
    py::list stale;
    for (auto item : cache) {
        py::object entry = py::reinterpret_borrow<py::object>(item.second);
        if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2 ||
            now - as_double(py::reinterpret_borrow<py::tuple>(entry)[0], "timestamp") >= max_age)
            stale.append(item.first);
    }
    for (auto k : stale) PyDict_DelItem(cache.ptr(), k.ptr());
    if (cache.contains(key)) PyDict_DelItem(cache.ptr(), key.ptr());  // re-inserted last: newest
    while (static_cast<long long>(py::len(cache)) >= cap) {
        py::object oldest = py::iter(cache).attr("__next__")();
        PyDict_DelItem(cache.ptr(), oldest.ptr());
    }
    cache[key] = py::make_tuple(py::float_(when), summary);
}

py::object summarize(py::handle filter, py::handle org, long long max_tokens) {
    py::object lg = logger();
    py::str key(cache_key(filter, org));
    double now = monotonic();
    long long ttl = env_ll("VH_SUMMARY_TTL_SECONDS", "90");
    bool has_filter = !filter.is_none() && vh::truthy(filter);
    py::object org_shown = (org.is_none()) ? py::object(py::str("None")) : py::reinterpret_borrow<py::object>(org);

    if (ttl > 0) {
        py::dict cache = mod_attr("_SUMMARY_CACHE");
        if (cache.contains(key)) {
            py::object entry = cache[key];
            if (PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
                if (now - as_double(pair[0], "timestamp") < static_cast<double>(ttl)) {
                    vh::log(lg, vh::INFO, "summary_cache: hit for org_id=%s filter=%s", org_shown,
                            py::bool_(has_filter));
                    return pair[1];
                }
            }
        }
    }

    py::object llm;
    try {
        llm = mod_attr("Modelmint").attr("get_llm_model")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(lg, vh::WARNING, "%s", py::str("Summarization chain unavailable: " + message_of(e)));
        throw;
    }

    py::list docs;
    long long max_docs = 200;
    try {
        max_docs = env_ll("VH_SUMMARY_MAX_DOCS", "200");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        max_docs = 200;
    }

    // A retrieval that failed (in part) gives this call what was found, but
    // is not kept: the next call reads the store again.
    bool retrieval_failed = false;
    double retr_start = monotonic();
    // An organisation id of "" is none: the call has no organisation.
    py::object own_org = (org.is_none() || py::len(org) == 0) ? py::object(py::none()) : py::reinterpret_borrow<py::object>(org);
    py::object sent = has_filter ? store_filter_of(filter) : py::object(py::none());
    bool sent_filter = !sent.is_none() && vh::truthy(sent);
    // What a document must meet to be summarised, whatever the store made of
    // the filter: operators unknown here are left to the store, a negation
    // holds for an item without the key, and a missing `role_level` is 0.
    vh::FilterRules rules;
    rules.strict = false;
    rules.absent_meets_negation = true;
    rules.level_key = "role_level";
    vh::MetaFilter readable(has_filter ? filter : py::handle(Py_None), rules);
    try {
        py::object provider = mod_attr("VectorStoreFactory").attr("get_provider")();
        try {
            vh::log(lg, vh::INFO, "%s", py::str("Store filter: " + vh::str_of(filter)));
            py::object f = sent_filter ? sent : py::object(py::none());
            append_docs(docs,
                        provider.attr("similarity_search")("*", py::arg("k") = max_docs, py::arg("filter") = f,
                                                           py::arg("org_id") = org),
                        readable, own_org);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            retrieval_failed = true;
            vh::log_exc(lg, vh::WARNING, e, "%s",
                        py::str("Provider similarity_search failed on org scope: " + message_of(e)));
        }
        if (!org.is_none() && py::len(org) > 0) {
            try {
                py::object f = sent_filter ? sent : py::object(py::dict());
                append_docs(docs,
                            provider.attr("similarity_search")("*", py::arg("k") = max_docs, py::arg("filter") = f,
                                                               py::arg("org_id") = py::none()),
                            readable, own_org);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                vh::log(lg, vh::WARNING, "%s",
                        py::str("Provider similarity_search failed on global scope: " + message_of(e)));
                throw;
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = message_of(e);
        if (msg.find(kEmbeddingText) != std::string::npos) {
            vh::log(lg, vh::ERROR, "%s",
                    py::str("Skipping summarization due to incompatible embedding backend: " + msg));
            throw;
        }
        retrieval_failed = true;
        vh::log_exc(lg, vh::WARNING, e, "%s", py::str("Vector-store retrieval failed: " + msg));
    }
    bool keep = ttl > 0 && !retrieval_failed;
    long long retr_ms = static_cast<long long>((monotonic() - retr_start) * 1000.0);

    if (docs.size() == 0) {
        vh::log(lg, vh::INFO, "%s",
                py::str("summary: docs=0 org_id=" + vh::str_of(org_shown) + " filter=" +
                        (has_filter ? "True" : "False") + " took_ms=" + std::to_string(retr_ms)));
        py::str empty("");
        if (keep) store(key, now, empty, static_cast<double>(ttl));
        return std::move(empty);
    }

    long long chars = 0;
    for (auto d : docs) chars += static_cast<long long>(py::len(d.attr("page_content")));
    long long est = estimate_tokens(chars);
    vh::log(lg, vh::INFO, "%s",
            py::str("summary: docs=" + std::to_string(docs.size()) + " est_tokens=" + std::to_string(est) +
                    " retr_ms=" + std::to_string(retr_ms) + " max_docs=" + std::to_string(max_docs)));

    py::object parser = mod_attr("StrOutputParser")();
    py::object map_chain = make_chain(llm, parser, kMapPrompt);
    py::object reduce_chain = make_chain(llm, parser, kReducePrompt);

    py::object summary;
    try {
        double chain_start = monotonic();
        const char* chain_type = "stuff";
        if (est < kSingleCallTokens) {
            summary = invoke(map_chain, join_texts(docs, "\n\n"));
        } else {
            chain_type = "map_reduce";
            py::list partial;
            for (auto d : docs) {
                try {
                    partial.append(invoke(map_chain, d.attr("page_content")));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    vh::log(lg, vh::WARNING, "summary_map: skipping doc due to error: %s", py::str(message_of(e)));
                }
            }
            if (partial.size() == 0) {
                summary = py::str("");
            } else {
                py::object raw = vh::import_attr("os", "environ").attr("get")("VH_SUMMARY_REDUCE_CHUNK", "5");
                if (py::len(raw) == 0) raw = py::str("5");
                long long group = vh::whole_number_ll(vh::import_attr("builtins", "int")(raw), "VH_SUMMARY_REDUCE_CHUNK");
                if (group < 2) group = 2;
                for (long long pass = 0; partial.size() > 1 && pass < kMaxReducePasses; ++pass) {
                    py::list next;
                    size_t n = partial.size();
                    for (size_t at = 0; at < n; at += static_cast<size_t>(group)) {
                        py::list chunk;
                        for (size_t i = at; i < n && i < at + static_cast<size_t>(group); ++i) chunk.append(partial[i]);
                        try {
                            next.append(invoke(reduce_chain, py::str("\n\n").attr("join")(chunk)));
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            vh::log(lg, vh::WARNING, "summary_reduce: reduce chunk failed: %s",
                                    py::str(message_of(e)));
                        }
                    }
                    if (next.size()) partial = next;
                    group = std::max<long long>(2, group - 1);
                }
                summary = partial[py::int_(0)];
            }
        }
        long long chain_ms = static_cast<long long>((monotonic() - chain_start) * 1000.0);
        vh::log(lg, vh::INFO, "%s",
                py::str(std::string("summary_chain: type=") + chain_type + " took_ms=" + std::to_string(chain_ms)));
        vh::log(lg, vh::DEBUG, "summary_chain: %s", summary);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(lg, vh::WARNING, "%s", py::str("Summarization chain failed: " + message_of(e)));
        summary = join_texts(docs, "\n");
    }
    // The parser's text may be a str subclass: hand back plain text.
    if (!PyUnicode_Check(summary.ptr())) vh::require_result(summary, &PyUnicode_Type);
    summary = py::str(summary);

    if (estimate_tokens(static_cast<long long>(py::len(summary))) > max_tokens) {
        long long cut = std::max<long long>(0, max_tokens) * 4;
        summary = summary[py::slice(0, static_cast<Py_ssize_t>(cut), 1)];
    }
    if (keep) store(key, now, summary, static_cast<double>(ttl));
    return summary;
}

}  // namespace

VH_MODULE(digestkit, m) {
    m.set("__doc__", py::str("Utility for summarising long-term memories using LangChain summarisation chains."));
    m.set("time", py::module_::import("time"));
    m.set("Modelmint", vh::import_attr("varnholt.llm.modelmint", "Modelmint"));
    m.set("VectorStoreFactory", vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    m.set("ChatPromptTemplate", vh::import_attr("langchain_core.prompts", "ChatPromptTemplate"));
    m.set("StrOutputParser", vh::import_attr("langchain_core.output_parsers", "StrOutputParser"));
    m.make_logger();
    m.set("_SUMMARY_CACHE", py::dict());

    m.def("def _cache_key(store_filter: Optional[dict], org_id: Optional[str]) -> str",
          [](vh::Args& a) -> py::object { return py::str(cache_key(a[0], a[1])); },
          "The summary cache's key: organisation and the filter as sorted compact JSON.");
    m.def("def _estimate_tokens(text: str) -> int",
          [](vh::Args& a) -> py::object { return py::int_(estimate_tokens(static_cast<long long>(py::len(a[0])))); },
          "Characters / 4 + 1.");
    m.def("def summarize_memory(store_filter: Optional[dict] = None, *, org_id: Optional[str] = None, "
          "max_tokens=32000) -> str",
          [](vh::Args& a) -> py::object {
              long long max_tokens = vh::whole_number_ll(a[2], "max_tokens");
              return summarize(a[0], a[1], max_tokens);
          },
          "Summarize the vector-store documents that match *store_filter*.\n\n"
          "Args:\n"
          "    store_filter: Metadata filter passed to `similarity_search`. Use `{}` to fetch all.\n"
          "    org_id: Organization ID for scoped vector store retrieval.\n"
          "    max_tokens: Hard cap on the returned summary size in estimated tokens.\n\n"
          "Every document is checked against *store_filter* here too, whatever the provider\n"
          "made of it: an item without `role_level` is of level 0, `{\"$exists\": false}` matches\n"
          "an item without the key. A document whose `org_id` names another organisation than\n"
          "*org_id* (any organisation, when *org_id* is empty) is never summarised.\n\n"
          "Settings (environment, read at every call): VH_SUMMARY_TTL_SECONDS (cache lifetime,\n"
          "default 90; 0 or less turns the cache off), VH_SUMMARY_MAX_DOCS (documents per scope,\n"
          "default 200), VH_SUMMARY_REDUCE_CHUNK (summaries per reduce call, default 5),\n"
          "VH_SUMMARY_CACHE_MAX (cached summaries kept, default 256).");
}
