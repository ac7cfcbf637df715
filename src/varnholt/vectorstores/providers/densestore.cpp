// varnholt.vectorstores.providers.densestore: an existing FAISS index, kept in
// a local folder, served as the system's vector store ("faiss").
//
// One process-wide provider. The first construction that succeeds loads the
// index; nothing here creates or saves one (callers write it back with the
// store's `save_local`). Writes, deletes and searches come from the base class
// through `get_store`, which every organisation shares.
//
// The folder's document map is read with pickle, which runs code: a folder, or
// one of the files that the load reads, owned by another user or writable by
// every user is refused before anything is read from it.
//
// Writers save the folder with the kit's `save_faiss_folder` (one atomic
// switch of both files); a pair of files that disagree is brought down at
// load to the records it can pair for certain (the kit's `load_faiss_folder`).
#include "vh/kit.hpp"

namespace {

constexpr const char* kNotFoundTail = "'. Initialize the index with real data before use.";

py::object logger() { return vh::Module::current().attr("logger"); }
py::object os_module() { return vh::Module::current().attr("os"); }

// The index folder: the one "FAISS.INDEX_PATH" names (the kit's reading,
// which every writer of the folder shares), else DATA_DIR/faiss_index, else
// "./faiss_index" when DATA_DIR cannot give one.
std::string index_path(py::handle cfg) {
    py::object named = vh::faiss_index_folder(cfg);
    if (!named.is_none()) return vh::to_string(named);
    try {
        py::object data_dir = cfg.attr("get")("DATA_DIR");
        py::object joined = os_module().attr("path").attr("join")(data_dir, "faiss_index");
        if (!PyUnicode_Check(joined.ptr())) vh::type_error("DATA_DIR does not name a folder");
        return vh::to_string(joined);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return "./faiss_index";
}

py::object provider_class() { return vh::Module::current().attr("FAISSVectorStoreProvider"); }

// The FAISS store keeps documents as Python objects and is saved with
// pickle, and any program may load it: a value that cannot be pickled would
// make every later save of the index fail, and one that refers by name to a
// class or function another program cannot import (the writing script's
// own) would make the whole folder unreadable there. Anything else is held
// as it is.
py::object check_document(vh::Args& a) {
    vh::MetaRules rules;
    rules.store = "FAISS";
    rules.pickled = true;
    vh::check_text(a[1], &rules);
    return vh::check_metadata(a[2], &rules);
}

}  // namespace

VH_MODULE(densestore, m) {
    m.set("os", py::module_::import("os"));
    m.set("logging", py::module_::import("logging"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    py::object base = vh::import_attr("varnholt.vectorstores.base", "VectorStore");
    m.set("VectorStore", base);
    py::object factory = vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory");
    m.set("VectorStoreFactory", factory);
    m.make_logger();

    py::object cls =
        vh::ClassBuilder(m, "FAISSVectorStoreProvider")
            .base(base)
            .doc("Local persistent FAISS index wrapped as a LangChain VectorStore.")
            .singleton()
            .method(
                "def __init__(self, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    py::object done = vh::getattr_or(self, "_initialized", py::bool_(false));
                    if (vh::truthy(done)) return py::none();

                    py::dict options = vh::copy_dict(a[1]);
                    vh::import_attr("builtins", "super")(provider_class(), self).attr("__init__")(**options);

                    py::object faiss = vh::import_attr("langchain_community.vectorstores", "FAISS");
                    py::object embeddings_cls = vh::import_attr("langchain_openai.embeddings", "OpenAIEmbeddings");

                    py::object cfg = vh::Module::current().attr("Config")();
                    std::string path = index_path(cfg);

                    // The embeddings count tokens with tiktoken, which must not
                    // need the network for its encoding file.
                    vh::seed_tiktoken_cache();
                    py::object embeddings = embeddings_cls();

                    // A save cut short between its two renames left the folder beside its place.
                    vh::recover_faiss_folder(py::str(path), logger());
                    if (!vh::truthy(os_module().attr("path").attr("exists")(path)))
                        vh::runtime_error("FAISS index not found at '" + path + kNotFoundTail);
                    vh::require_trusted_faiss_folder(path);
                    vh::log(logger(), vh::INFO, "Loading FAISS index from %s", py::str(path));
                    self.attr("_store") = vh::load_faiss_folder(faiss, py::str(path), embeddings, logger());
                    self.attr("_initialized") = true;
                    return py::none();
                },
                "Load the index folder on the first construction that succeeds (keyword\n"
                "arguments only; they reach the base class until then).")
            .method("def check_document(self, text, metadata: Optional[Mapping] = None) -> Optional[dict]",
                    check_document,
                    "Check that the FAISS store can hold a document of `text` with `metadata` before\n"
                    "anything is staged (see VectorStore.check_document): None, or a new dict with NumPy\n"
                    "scalars as Python values. The store holds any value that pickle can save (the\n"
                    "index is saved with it) and another program can load again: no class or function\n"
                    "of the program's main script (__main__) or of a module made at run time; anything\n"
                    "else: TypeError naming the key.")
            .method("def _destination(self, org_id=None) -> str",
                    [](vh::Args&) -> py::object { return py::str("faiss index"); },
                    "One index holds every organisation's documents: one destination for all\n"
                    "(see VectorStore._destination).")
            .method(
                "def get_store(self, *args, **kwargs)",
                [](vh::Args& a) -> py::object {
                    vh::log(logger(), vh::DEBUG, "FAISSVectorStoreProvider.get_store called");
                    return a[0].attr("_store");
                },
                "The loaded LangChain FAISS store, shared by every organisation; any\n"
                "arguments are ignored.")
            .build();

    py::object registered = factory.attr("register_provider")("faiss")(cls);
    m.set("FAISSVectorStoreProvider", registered);
}
