// varnholt.agents.memory.guildrecall: the memory one organisation shares
// across its users, attributed to the system user.
//
// Searches ask the store only for the organisation's own items (system user,
// this organisation) and check every hit again, whatever the provider does
// with the condition: the organisation tier never hands out a user's items.
#include "recallops.hpp"

namespace {

// These helpers look up names on the current module each time they are called, so the constants
// and logger that VH_MODULE sets must already exist before any method runs.
py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }
py::object logger() { return mod_attr("logger"); }
py::object base_cls() { return mod_attr("Recallbase"); }
// The system user id comes from the constants module that VH_MODULE imports; this tier's items and
// facts are written and looked up under it instead of any real user.
py::object system_user() { return mod_attr("constants").attr("SYSTEM_USER_ID"); }

// This role level is sent to the provider on every fetch and is the ceiling semantic_search uses;
// search also defaults to it.
constexpr long long kTierLevel = 10;

// The organisation's items for the query, at most `k`, at or below `level`.
py::list org_docs(py::handle self, py::handle query, py::handle k, long long level) {
    py::object org = self.attr("org_id");
    py::object sys_user = system_user();
    // The provider filter joins two conditions with $and: the system user and this organisation.
    // keep_if below checks both again, so hits from a provider that ignores part of the filter are
    // dropped.
    py::dict by_user, by_org;
    by_user["user_id"] = sys_user;
    by_org["org_id"] = org;
    py::list both;
    both.append(by_user);
    both.append(by_org);
    py::dict filter;
    filter["$and"] = both;
    // The provider is always asked at kTierLevel, never at `level`. The narrower level is applied
    // only by the check below, so search with caller_role_level=3 still fetches at 10 and then
    // drops hits whose role_level is above 3.
    py::object docs = self.attr("_semantic_docs")(query, py::arg("k") = k, py::arg("filter") = filter,
                                                 py::arg("org_id") = org, py::arg("caller_role_level") = kTierLevel,
                                                 py::arg("user_id") = sys_user);
    // A hit whose level role_level_of cannot read is dropped. Filtering happens after at most k
    // hits are fetched, so fewer than k may come back.
    return recallops::keep_if(docs, [&](py::handle meta) {
        long long role = 0;
        return recallops::meta_equals(meta, "user_id", sys_user) && recallops::meta_equals(meta, "org_id", org) &&
               recallops::role_level_of(meta, role) && role <= level;
    });
}

}  // namespace

VH_MODULE(guildrecall, m) {
    py::object base = recallops::bind_tier_names(m);
    m.set("constants", py::module_::import("varnholt.agents.memory.constants"));
    m.make_logger();

    vh::ClassBuilder(m, "Guildrecall")
        .base(base)
        .doc("Persistent, shared memory for a whole organization/team.")
        .method(
            "def __init__(self, org_id: str, *, data_dir: Optional[str] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0], org = a[1];
                // org_id names a folder and is passed as the hash prefix, so it is checked before
                // anything is stored on self or passed to the base.
                vh::require_folder_name(org, "org_id");
                recallops::check_org_for_store(org);
                self.attr("org_id") = org;
                // Every organisation gets its own folder, <data root>/guildrecall/<org_id>.
                py::object folder = recallops::data_root(a[2]) / py::str("guildrecall") / org;
                // org_id is already set on self when the base initialiser runs.
                base_cls().attr("__init__")(self, py::arg("root_path") = folder, py::arg("hash_prefix") = org);
                vh::log(logger(), vh::INFO, "%s",
                        py::str("Guildrecall initialized for org=" + vh::str_of(org) + " (path=" + vh::str_of(folder) +
                                ")"));
                return py::none();
            },
            "The organisation's memory in DATA_DIR/guildrecall/<org_id>.")
        .method("def _get_base_metadata(self) -> dict",
                [](vh::Args& a) -> py::object {
                    // The base metadata is kept, but user_id and org_id are overwritten, so
                    // written items carry exactly the pair org_docs filters on.
                    py::object meta = base_cls().attr("_get_base_metadata")(a[0]);
                    meta["user_id"] = system_user();
                    meta["org_id"] = a[0].attr("org_id");
                    return meta;
                },
                "created_at, user_id = the system user, org_id.")
        .method("def _add_to_vectorstore(self, docs: list, ids: list, **kwargs) -> None",
                [](vh::Args& a) -> py::object {
                    // kwargs are copied, so setting org_id leaves the caller's dict unchanged; an
                    // org_id passed in by the caller is replaced.
                    py::dict kw = vh::copy_dict(a[3]);
                    kw["org_id"] = a[0].attr("org_id");
                    base_cls().attr("_add_to_vectorstore")(a[0], a[1], a[2], **kw);
                    return py::none();
                },
                "The base write, in the organisation's store.")
        .method(
            "def semantic_search(self, query: str, k=8) -> list",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                return recallops::texts_of(org_docs(a[0], a[1], k, kTierLevel));
            },
            "Texts of the organisation's items for the query.")
        .method(
            "def search(self, query: str, k=8, *, with_scores=False, caller_role_level=10) -> list",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                // The caller's level only narrows hits after the provider call.
                long long level = vh::whole_number_ll(a[4], "caller_role_level");
                return recallops::search_result(org_docs(a[0], a[1], k, level), vh::truthy(a[3]));
            },
            "Scored search: (Document, similarity) pairs, best first, when `with_scores`, else\n"
            "texts; only items at or below `caller_role_level`. Similarity is 1 / (1 + rank).")
        .method(
            "def fact_search(self, query: str, k=10)",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                // Facts are read under the same system user and organisation that this tier's
                // writes carry.
                return base_cls().attr("fact_search")(a[0], a[1], py::arg("k") = k, py::arg("user_id") = system_user(),
                                                      py::arg("org_id") = a[0].attr("org_id"));
            },
            "The organisation's facts (stored under the system user) for the query.")
        .build();
}
