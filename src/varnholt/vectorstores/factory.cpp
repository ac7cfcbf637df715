// varnholt.vectorstores.factory: the registry of vector-store providers.
//
// Providers register themselves by name when their modules load. The
// configured provider ("VECTORSTORE.PROVIDER", default "chroma") is imported
// on first request, so users never import a provider module themselves.
#include "storeops.hpp"

#include "vh/hotpath.hpp"

namespace {

constexpr const char* kProviderKey = "VECTORSTORE.PROVIDER";
constexpr const char* kDefaultProvider = "chroma";

// The module that registers each built-in provider.
const char* provider_module(const std::string& name) {
    if (name == "chroma") return "varnholt.vectorstores.providers.huestore";
    if (name == "faiss") return "varnholt.vectorstores.providers.densestore";
    if (name == "milvus") return "varnholt.vectorstores.providers.vastkeep";
    return nullptr;
}

py::dict registry() {
    py::object r = vh::Module::current().attr("VectorStoreFactory").attr("_providers");
    if (!PyDict_Check(r.ptr())) vh::type_error("VectorStoreFactory._providers must be a dict, got " + vh::type_name(r));
    return py::reinterpret_borrow<py::dict>(r);
}

py::object logger() { return vh::Module::current().attr("logger"); }

// The configured provider's name, trimmed and in lower case.
std::string configured_name() {
    py::object cfg = vh::Module::current().attr("Config")();
    py::object value = cfg.attr("get")(kProviderKey, py::str(kDefaultProvider));
    if (value.is_none()) return kDefaultProvider;
    if (!PyUnicode_Check(value.ptr()))
        vh::value_error(std::string("Configuration key ") + kProviderKey + " must be a provider name, got " +
                        vh::type_name(value));
    std::string name = vh::to_string(value.attr("strip")().attr("lower")());
    return name.empty() ? kDefaultProvider : name;
}

py::object provider_class(const std::string& name) {
    py::dict reg = registry();
    py::str key(name);
    if (!reg.contains(key)) {
        if (const char* mod = provider_module(name)) py::module_::import(mod);
        reg = registry();
    }
    if (!reg.contains(key)) {
        py::list known = vh::import_attr("builtins", "sorted")(reg);
        std::string names;
        for (auto k : known) names += (names.empty() ? "" : ", ") + vh::str_of(k);
        vh::value_error("Unknown vector-store provider '" + name + "' (configuration key " + kProviderKey +
                        "; registered: " + (names.empty() ? std::string("none") : names) + ")");
    }
    return reg[key];
}

py::object provider() {
    std::string name = configured_name();
    py::object cls = provider_class(name);
    vh::log(logger(), vh::DEBUG, "VectorStoreFactory: provider %s", py::str(name));
    return cls();
}

py::dict kwargs_of(py::handle h) { return vh::copy_dict((h)); }

// The wrapped store of a ProviderDocumentStore, read from the instance itself.
py::object inner_store(py::handle self) {
    py::object d = vh::getattr_or(self, "__dict__", py::none());
    if (!d.is_none() && PyDict_Check(d.ptr())) {
        PyObject* s = PyDict_GetItemString(d.ptr(), "store");
        if (s) return py::reinterpret_borrow<py::object>(s);
    }
    vh::raise(PyExc_AttributeError, "ProviderDocumentStore has no store");
}

// The provider of a ProviderDocumentStore, read from the instance itself.
py::object provider_of(py::handle self) {
    py::object d = vh::getattr_or(self, "__dict__", py::none());
    if (!d.is_none() && PyDict_Check(d.ptr())) {
        if (PyObject* p = PyDict_GetItemString(d.ptr(), "provider")) return py::reinterpret_borrow<py::object>(p);
    }
    vh::raise(PyExc_AttributeError, "ProviderDocumentStore has no provider");
}

// The provider refuses (its `check_usable`) before its store is used from a
// process or at a moment where its client cannot serve: a child forked after
// the client was made, or milvus-lite once the interpreter is exiting.
void check_provider(py::handle self) {
    py::object d = vh::getattr_or(self, "__dict__", py::none());
    if (d.is_none() || !PyDict_Check(d.ptr())) return;
    PyObject* p = PyDict_GetItemString(d.ptr(), "provider");  // borrowed
    if (!p) return;
    py::object check = vh::getattr_or(p, "check_usable", py::none());
    if (!check.is_none()) check();
}

// The document store's `delete` on LangChain's executor, as LangChain's
// stores run a delete that has no async form of its own.
vh::Async delete_in_executor(py::object self, py::object args, py::dict kwargs) {
    py::object run = vh::import_attr("langchain_core.runnables.config", "run_in_executor");
    co_return co_await run(py::none(), self.attr("delete"), *args, **kwargs);
}

}  // namespace

VH_MODULE(factory, m) {
    m.make_logger();
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));

    vh::ClassBuilder(m, "ProviderDocumentStore")
        .doc("A provider's document store with the same calls on every provider.\n\n"
             "`add_texts` refuses ids already stored (ValueError, \"already exist\") before anything\n"
             "changes; `similarity_search_with_score` takes a filter of plain metadata equalities;\n"
             "`delete` and `adelete` read the ids as the providers' `delete` does. Any other\n"
             "attribute is the wrapped store's.")
        .method("def __init__(self, provider, store)",
                [](vh::Args& a) -> py::object {
                    a[0].attr("provider") = a[1];
                    a[0].attr("store") = a[2];
                    return py::none();
                })
        .method("def __getattr__(self, name: str)",
                [](vh::Args& a) -> py::object { return inner_store(a[0]).attr(a[1]); })
        .method("def __repr__(self)",
                [](vh::Args& a) -> py::object {
                    return py::str("ProviderDocumentStore(" + vh::type_name(inner_store(a[0])) + ")");
                })
        .method(
            "def add_texts(self, texts, metadatas=None, ids=None, **kwargs)",
            [](vh::Args& a) -> py::object {
                check_provider(a[0]);
                py::object store = inner_store(a[0]);
                py::list texts = py::list(py::reinterpret_borrow<py::object>(a[1]));
                py::object ids = vhvs::checked_ids(a[3], static_cast<Py_ssize_t>(texts.size()), "texts");
                // What the store cannot hold is refused before anything changes (the provider's
                // `check_document`); NumPy scalars are stored as the Python values they equal.
                py::object metadatas = vhvs::checked_metadatas(provider_of(a[0]), texts, a[2]);
                // The check for stored ids and the write are one step for a concurrent writer.
                auto check_ids = [&] {
                    if (ids.is_none()) return;
                    py::list existing = vhvs::existing_ids(store, ids);
                    if (existing.size()) vhvs::refuse_existing(existing);
                };
                if (vhvs::is_faiss(store)) {
                    // Embedded before the store's lock is taken; a refused write costs no embedding.
                    {
                        vh::StoreHold hold(store, vh::ForRead{});
                        check_ids();
                    }
                    return vh::faiss_add_texts(store, texts, metadatas, ids, check_ids);
                }
                // A Milvus collection keyed by text ids holds no record without one; on Chroma
                // a fresh id is what LangChain's add would give. Fresh ids need no check.
                bool fresh = ids.is_none() && (vhvs::needs_ids(store) || vhvs::chroma_collection(store));
                if (fresh) ids = vhvs::fresh_ids(texts.size());
                py::dict kw = kwargs_of(a[4]);
                // Chroma and Milvus: embedded before the collection's lock is taken, then the
                // check and the write under it (a refused write costs no embedding on Chroma).
                py::list metas;
                if (metadatas.is_none()) {
                    for (size_t i = 0; i < texts.size(); ++i) metas.append(py::dict());
                } else {
                    metas = vh::copy_list(metadatas);
                }
                if (!ids.is_none() && kw.size() == 0 && metas.size() == texts.size()) {
                    if (!fresh && vhvs::chroma_collection(store)) check_ids();
                    py::object written = vhvs::add_embedded(store, texts, metas, ids, false, [&](bool) {
                        if (!fresh) check_ids();
                    });
                    if (written) return written;
                }
                vh::StoreHold hold(store, vh::ForWrite{});
                check_ids();
                kw["metadatas"] = metadatas;
                kw["ids"] = ids;
                return store.attr("add_texts")(texts, **kw);
            },
            "Store `texts` (with `metadatas`) under `ids`; ids already stored raise ValueError.\n"
            "Each text and its metadata pass the provider's `check_document` first.")
        .method(
            "def delete(self, *args, **kwargs)",
            [](vh::Args& a) -> py::object {
                check_provider(a[0]);
                py::list args = vh::copy_list(a[1]);
                py::dict kwargs = kwargs_of(a[2]);
                vhvs::read_delete_ids(args, kwargs);
                return vhvs::delete_from(inner_store(a[0]), args, kwargs);
            },
            "The store's `delete`, with the ids read as the providers' `delete` reads them; on\n"
            "FAISS whole or not at all, an id named twice deleted once.")
        .coroutine("def adelete(self, *args, **kwargs)",
                   [](vh::Args& a) -> vh::Async {
                       return delete_in_executor(py::reinterpret_borrow<py::object>(a[0]),
                                                 py::reinterpret_borrow<py::object>(a[1]), kwargs_of(a[2]));
                   },
                   "`delete`, awaited (run on LangChain's executor).")
        .method(
            "def similarity_search_with_score(self, query: str, k=4, filter=None, **kwargs)",
            [](vh::Args& a) -> py::object {
                check_provider(a[0]);
                py::object store = inner_store(a[0]);
                long long k = vh::whole_number_ll(a[2], "k");
                py::handle filter = a[3];
                py::dict kw = kwargs_of(a[4]);
                bool has_filter = !filter.is_none() && vh::truthy(filter);
                if (py::object coll = vhvs::chroma_collection(store)) {
                    long long n = vhvs::chroma_bounded_k(coll, k);
                    if (k > 0 && n <= 0) return py::list();
                    kw["k"] = n;
                    if (has_filter) kw["filter"] = vhvs::chroma_where(filter);
                    return store.attr("similarity_search_with_score")(a[1], **kw);
                }
                if (vhvs::is_faiss(store)) {
                    // The query is embedded before the store's lock is taken.
                    return vh::faiss_search(store, a[1], kw, true, [&](py::dict& w) {
                        long long n = vhvs::faiss_search_kwargs(store, k, has_filter ? filter : py::handle(Py_None), w);
                        return !(k > 0 && n == 0);
                    });
                }
                // Other stores: fetch more than asked and keep the matches here.
                kw["k"] = has_filter ? std::max(4 * k, k) : k;
                py::object hits = store.attr("similarity_search_with_score")(a[1], **kw);
                if (!has_filter) return hits;
                py::list out;
                vh::for_each(hits, [&](py::object pair) {
                    if (static_cast<long long>(out.size()) >= k) return;
                    py::object doc = pair[py::int_(0)];
                    if (vhvs::metadata_matches(doc.attr("metadata"), filter)) out.append(pair);
                });
                return std::move(out);
            },
            "(document, score) pairs for `query`, best first, restricted to records whose\n"
            "metadata equal every item of `filter` (for example user_id and org_id).")
        .build();

    vh::ClassBuilder(m, "VectorStoreFactory")
        .doc("Registry of vector-store providers by name, and the configured provider.")
        .attr("_providers", py::dict())
        .staticmethod(
            "def register_provider(name: str)",
            [](vh::Args& a) -> py::object {
                py::object name = py::reinterpret_borrow<py::object>(a[0]);
                vh::CallableSpec spec;
                spec.def = "def register(cls)";
                spec.module = vh::Module::current().name();
                spec.qualname = "VectorStoreFactory.register_provider.<locals>.register";
                spec.body = [name](vh::Args& b) -> py::object {
                    registry()[name] = b[0];
                    vh::log(logger(), vh::DEBUG, "VectorStoreFactory: registered provider %s", name);
                    return py::reinterpret_borrow<py::object>(b[0]);
                };
                return vh::make_callable(std::move(spec));
            },
            "A decorator that registers a provider class under `name` and returns the class.")
        .staticmethod(
            "def get_provider_cls(name)",
            [](vh::Args& a) -> py::object {
                py::dict reg = registry();
                PyObject* found = PyDict_GetItemWithError(reg.ptr(), a[0].ptr());
                if (!found) {
                    if (PyErr_Occurred()) vh::throw_python();
                    return py::none();
                }
                return py::reinterpret_borrow<py::object>(found);
            },
            "The provider class registered under `name`, or None.")
        .staticmethod(
            "def get_provider()",
            [](vh::Args&) -> py::object { return provider(); },
            "The configured provider (\"VECTORSTORE.PROVIDER\", default \"chroma\"), imported on demand.")
        .staticmethod(
            "def get_store()",
            [](vh::Args&) -> py::object {
                py::object p = provider();
                py::object store = p.attr("get_store")();
                return vh::Module::current().attr("ProviderDocumentStore")(p, store);
            },
            "A document store of the configured provider: `add_texts` and\n"
            "`similarity_search_with_score(query, k=..., filter={...})` on every provider.")
        .build();
}
