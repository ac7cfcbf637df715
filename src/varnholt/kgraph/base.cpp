// varnholt.kgraph.base: the interface every knowledge graph of the package offers.
#include "vh/kit.hpp"

namespace {

// An abstract operation whose body raises NotImplementedError when a subclass
// calls it explicitly.
py::object abstract_op(vh::Module& m, const std::string& def_line, const std::string& name, const std::string& doc) {
    // The callable binds as a method and skips type checks, so whatever arguments a subclass
    // passes reach the body, which ignores them.
    py::object f = vh::make_callable({
        .def = def_line,
        .body = [name](vh::Args&) -> py::object {
            // The message names the operation, e.g. "KGraphBase.search is abstract" for the name
            // "search".
            vh::raise(PyExc_NotImplementedError, "KGraphBase." + name + " is abstract");
        },
        .binding = vh::Binding::Method,
        .module = m.name(),
        .qualname = "KGraphBase." + name,
        .doc = doc,
        .check_types = false,
    });
    // abc.abstractmethod marks the callable, so an instantiated subclass must override it; the
    // raising body runs only when an override calls it explicitly.
    return vh::import_attr("abc", "abstractmethod")(f);
}

}  // namespace

VH_MODULE(base, m) {
    // With abc.ABC as base and four abstract operations, KGraphBase itself cannot be instantiated,
    // and neither can a subclass that leaves any of upsert_fact, search, get_neighbours or
    // purge_expired unimplemented.
    vh::ClassBuilder(m, "KGraphBase")
        .base(vh::import_attr("abc", "ABC"))
        .doc("Abstract base class of knowledge graphs.\n\n"
             "A knowledge graph keeps facts (subject, predicate, object) with the metadata\n"
             "of the user and organisation they belong to, finds them by similarity, walks\n"
             "them from an entity and forgets them by age.")
        .attr("upsert_fact",
              abstract_op(m, "def upsert_fact(self, subject, predicate, obj, metadata)", "upsert_fact",
                          "Store one fact (insert or replace); returns its id."))
        .attr("search", abstract_op(m, "def search(self, query, *, user_id, org_id, k=5)", "search",
                                    "Facts of one user and organisation most similar to `query`."))
        .attr("get_neighbours", abstract_op(m, "def get_neighbours(self, entity, depth=2, **scope)", "get_neighbours",
                                            "Facts reachable from `entity` in at most `depth` hops."))
        .attr("purge_expired", abstract_op(m, "def purge_expired(self, days=90)", "purge_expired",
                                           "Delete facts whose latest write is older than `days` days."))
        .build();
}
