// varnholt.chroma.huecensus: list the collections of the Chroma store that the
// shared client opens, with item counts and descriptive metadata, to the log
// and to standard output.
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"

namespace {

py::object logger() { return vh::Module::current().attr("logger"); }

// metadata.get(key, default), text form.
std::string meta_text(py::handle metadata, const char* key, const char* fallback) {
    // Looks `key` up with the mapping's own get, so a key that is absent gives `fallback`, while a
    // key present with value None gives the text of None.
    return vh::str_of(py::reinterpret_borrow<py::object>(metadata).attr("get")(key, py::str(fallback)));
}

// The arguments, `persist_directory` among them, are never read; the store is always the one the
// shared client opens.
py::object describe(vh::Args&) {
    py::object shared = vh::Module::current().attr("ChromaDBClient")();
    py::object listing = shared.attr("client").attr("list_collections")();
    vh::log(logger(), vh::INFO, "%s", py::str("Found " + std::to_string(vh::length(listing)) + " collections"));
    py::object print = vh::import_attr("builtins", "print");
    vh::for_each(listing, [&](py::object item) {
        // A listing may yield objects with a `name` attribute or bare names; for a bare name, its
        // text serves both as the label and as the key for get_collection.
        py::object n = vh::getattr_or(item, "name", py::none());
        std::string name = n.is_none() ? vh::str_of(item) : vh::str_of(n);
        py::object coll = shared.attr("client").attr("get_collection")(py::str(n.is_none() ? py::str(item) : n));
        std::string count = vh::str_of(coll.attr("count")());
        py::object metadata = coll.attr("metadata");
        // None or empty metadata becomes an empty dict, so every field takes its fallback and Full
        // Metadata shows {}.
        if (metadata.is_none() || !vh::truthy(metadata)) metadata = py::dict();
        std::string description = meta_text(metadata, "description", "No description provided");
        std::string source = meta_text(metadata, "source", "Unknown source");
        std::string creator = meta_text(metadata, "created_by", "Unknown creator");
        std::string full = vh::str_of(metadata);
        const std::string lines[] = {
            "Collection: " + name,          "  Item Count: " + count, "  Description: " + description,
            "  Source: " + source,          "  Created By: " + creator, "  Full Metadata: " + full,
        };
        // Each of the six lines is logged as its own record, then printed, with the first line
        // preceded by a blank line to separate collections.
        for (const std::string& line : lines) vh::log(logger(), vh::INFO, "%s", py::str(line));
        print("\n" + lines[0]);
        for (size_t i = 1; i < 6; ++i) print(lines[i]);
    });
    return py::none();
}

}  // namespace

VH_MODULE(huecensus, m) {
    m.set("ChromaDBClient", vh::import_attr("varnholt.vectorstores.providers.huelink", "ChromaDBClient"));
    // The root logger is configured at INFO before make_logger, so the Found and per-collection
    // records appear once the module loads.
    vh::import_attr("logging", "basicConfig")(py::arg("level") = vh::import_attr("logging", "INFO"));
    m.make_logger();

    m.def("def describe_collections(persist_directory: str)", describe,
          "Log and print every collection of the shared client's store: name, item count,\n"
          "description, source, creator and the whole metadata. The store is the one the\n"
          "configuration names; `persist_directory` does not choose it.");

    m.main(vh::CommandLine("List the collections of the configured Chroma store (CHROMA.URL, else the\n"
                           "folder CHROMADB_PERSIST_DIR) with their item counts and metadata."),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        // A fixed path is stored on the module and passed along, but describe_collections ignores
        // it.
        mod.set("persist_dir", py::str("./brightcask/chromadb"));
        mod.attr("describe_collections")(mod.attr("persist_dir"));
        return py::int_(0);
    });
}
