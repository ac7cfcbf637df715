// varnholt.agents.memory.worldrecall: the memory shared by everyone, one
// object per process.
//
// Everything written here carries `scope` = SCOPE_GLOBAL and no user or
// organisation. Searches ask the store for global items only and check every
// hit again: a provider whose one index serves every organisation (FAISS) or
// whose global store also holds the knowledge graph's mirrored facts never
// hands a user's or an organisation's item to the global tier.
#include "recallops.hpp"

namespace {

// Module names are read at call time, so a test's replacement of Recallbase or constants takes
// effect.
py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }
py::object logger() { return mod_attr("logger"); }
py::object base_cls() { return mod_attr("Recallbase"); }
py::object scope_global() { return mod_attr("constants").attr("SCOPE_GLOBAL"); }

// The store is asked for global items only, then keep_if checks each hit's scope again and drops
// repeated texts. Example: with caller_role_level 2, items with role_level 0, 2 or none are kept,
// while 3 and an unconvertible "x" are dropped.
py::list global_docs(py::handle self, py::handle query, py::handle k, py::handle level) {
    py::dict filter;
    filter["scope"] = scope_global();
    py::object docs = self.attr("_semantic_docs")(query, py::arg("k") = k, py::arg("filter") = filter);
    py::object scope = scope_global();
    bool any_level = level.is_none();
    // The caller's level is validated once, before filtering; None means items of every level are
    // kept.
    long long max_level = any_level ? 0 : vh::whole_number_ll(level, "caller_role_level");
    return recallops::keep_if(docs, [&](py::handle meta) {
        long long role = 0;
        return recallops::meta_equals(meta, "scope", scope) &&
               (any_level || (recallops::role_level_of(meta, role) && role <= max_level));
    });
}

}  // namespace

VH_MODULE(worldrecall, m) {
    py::object base = recallops::bind_tier_names(m);
    m.set("constants", py::module_::import("varnholt.agents.memory.constants"));
    m.make_logger();

    vh::ClassBuilder(m, "Worldrecall")
        .base(base)
        .doc("Single-instance global memory combining the vector store and the knowledge graph.")
        .singleton()
        .method(
            "def __init__(self, *, data_dir: Optional[str] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                // Construction runs __init__ again on the one instance; the flag makes later calls
                // return at once, so a different data_dir is ignored.
                if (vh::truthy(vh::getattr_or(self, "_initialized", py::bool_(false)))) return py::none();
                py::object folder = recallops::data_root(a[1]) / py::str("worldrecall");
                // With no prefix, ids are the digest of the text alone.
                base_cls().attr("__init__")(self, py::arg("root_path") = folder, py::arg("hash_prefix") = py::none());
                self.attr("_initialized") = true;
                vh::log(logger(), vh::INFO, "%s", py::str("Worldrecall initialised at " + vh::str_of(folder)));
                return py::none();
            },
            "The process's one global tier in DATA_DIR/worldrecall (later arguments are ignored).")
        .method("def _get_base_metadata(self) -> dict",
                [](vh::Args& a) -> py::object {
                    // The base implementation is called explicitly, so created_at is kept and
                    // scope is added on top.
                    py::object meta = base_cls().attr("_get_base_metadata")(a[0]);
                    meta["scope"] = scope_global();
                    return meta;
                },
                "created_at and scope = SCOPE_GLOBAL.")
        .method("def add_document(self, text: str, metadata: Optional[dict] = None) -> str",
                [](vh::Args& a) -> py::object {
                    // Called on the base class explicitly, so a duplicate's ValueError is
                    // swallowed there and its id still returned.
                    py::object id = base_cls().attr("add_semantic_item")(a[0], a[1], py::arg("metadata") = a[2]);
                    if (!id.is_none()) vh::require_result(id, &PyUnicode_Type);
                    return id;
                },
                "Store one text for everyone; returns its id (the digest of the text).")
        .method(
            "def search(self, query: str, k=10, *, with_scores=False, caller_role_level=None) -> list",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                // A truthy with_scores returns (Document, similarity) pairs; otherwise texts.
                return recallops::search_result(global_docs(a[0], a[1], k, a[4]), vh::truthy(a[3]));
            },
            "Texts of the global items for the query; with `with_scores`, (Document, similarity)\n"
            "pairs, best first (similarity 1 / (1 + rank)); `caller_role_level` limits the items by\n"
            "their role level when given.")
        .method(
            "def fact_search(self, query: str, k=10)",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                // Empty user_id and org_id are handed to the knowledge graph's search through the
                // base, which passes them on unchanged.
                return base_cls().attr("fact_search")(a[0], a[1], py::arg("k") = k, py::arg("user_id") = "",
                                                      py::arg("org_id") = "");
            },
            "Facts of no user and no organisation for the query.")
        .build();
}
