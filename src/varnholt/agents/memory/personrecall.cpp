// varnholt.agents.memory.personrecall: the long-term memory of one user in
// one organisation: role-tagged semantic items, facts, and a profile of
// key/value records in the user's own DuckDB file.
//
// Items are written straight through to the provider, then registered with the
// caching wrapper as local-only entries. A write-through that fails is logged
// as a warning and remembered on the tier (`unsynced_ids`, `last_write_error`):
// such an item lives only in the wrapper's shadow index, never in the store.
// The same item again (same user and text: same id; the same role level) is
// stored already and kept as it is, with a debug line only.
// Ids leave the organisation out (stored ids rely on that recipe), so where
// every organisation shares one store (FAISS) the same user and text of a
// second organisation is refused as a duplicate of the first's record; and an
// organisation whose id equals this user's id stores its items under the same
// ids in a store this user shares. A duplicate whose stored record is another
// scope's is reported the same way, with a warning that says so. A FAISS folder save
// that fails after the write is reported the same way too, at error level: the
// item is then in the index in memory only.
//
// Searches return only this user's items in this organisation at or below the
// caller's role level: every hit is checked again, whatever the provider makes
// of the filter (the Chroma provider matches words, Milvus ignores `$lte`, one
// FAISS index serves every organisation). Logs carry ids, keys and lengths,
// never item texts, queries or profile values.
#include "recallops.hpp"

#include "vh/hotpath.hpp"

#include "../../vectorstores/storeops.hpp"

namespace {

py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }
py::object logger() { return mod_attr("logger"); }
py::object base_cls() { return mod_attr("Recallbase"); }

constexpr const char* kProfileSchema =
    "\n"
    "            CREATE TABLE IF NOT EXISTS profile (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                value TEXT\n"
    "            )\n"
    "            ";

py::list params(std::initializer_list<py::handle> items) {
    py::list l;
    for (auto h : items) l.append(h);
    return l;
}

py::object run_sql(py::handle self, const char* sql, py::list p) { return self.attr("_conn").attr("execute")(sql, p); }

// This user's items in this organisation at or below `level`.
py::list own_items(py::handle self, py::handle docs, long long level) {
    py::object user = self.attr("user_id"), org = self.attr("org_id");
    return recallops::keep_if(docs, [&](py::handle meta) {
        long long role = 0;
        return recallops::meta_equals(meta, "user_id", user) && recallops::meta_equals(meta, "org_id", org) &&
               recallops::role_level_of(meta, role) && role <= level;
    });
}

py::list scoped_search(py::handle self, py::handle query, long long level, py::handle k) {
    py::object user = self.attr("user_id"), org = self.attr("org_id");
    py::object vs = self.attr("vs_provider");
    py::dict by_user, by_role, lte;
    by_user["user_id"] = user;
    lte["$lte"] = py::int_(level);
    by_role["role_level"] = lte;
    py::list both;
    both.append(by_user);
    both.append(by_role);
    py::dict primary;
    primary["$and"] = both;
    auto call = [&](py::handle filter) {
        return vs.attr("similarity_search")(query, py::arg("k") = k, py::arg("filter") = filter,
                                            py::arg("org_id") = org, py::arg("user_id") = user,
                                            py::arg("caller_role_level") = py::int_(level));
    };
    py::list docs = own_items(self, call(primary), level);
    if (docs.size() == 0) {
        py::dict relaxed;
        relaxed["user_id"] = user;
        try {
            docs = own_items(self, call(relaxed), level);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            docs = py::list();
        }
    }
    return docs;
}

py::object json_mod() { return mod_attr("json"); }

// A FAISS index saved into FAISS.INDEX_PATH has one writing process: this
// process claims the folder before it writes an item through (and so before
// it acknowledges one); another process writing it makes the add raise.
void claim_faiss(py::handle remote) {
    py::object path = vh::faiss_index_folder(vh::import_attr("varnholt.utils.config", "Config")());
    if (path.is_none()) return;
    py::object store;
    try {
        store = remote.attr("get_store")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;  // no store to save: nothing is written to the folder
    }
    if (py::hasattr(store, "save_local")) vh::claim_faiss_writer(path);
}

// After a successful write-through: save the FAISS index when the provider's
// store can and a folder is configured (the kit's save holds the store's lock
// for its snapshot only: searches of other threads do not wait for the
// files). Returns the error of a save that failed, logged at error level (the
// item is then in the store in memory only), or a null object.
py::object persist_faiss(py::handle remote, py::handle doc_id) {
    py::object store, path;
    try {
        store = remote.attr("get_store")();
        path = vh::faiss_index_folder(vh::import_attr("varnholt.utils.config", "Config")());
        if (!py::hasattr(store, "save_local") || path.is_none()) return py::object();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::DEBUG, "personrecall: FAISS persist skipped (not available)");
        return py::object();
    }
    try {
        vh::save_faiss_folder(store, path);
        vh::log(logger(), vh::DEBUG, "personrecall: persisted FAISS index to %s", path);
        return py::object();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = vh::exception_of(e);
        vh::log_exc(logger(), vh::ERROR, err,
                    "personrecall: saving the FAISS index to %s failed after writing id=%s: %s; the item is in the "
                    "index in memory only",
                    path, doc_id, err);
        return err;
    }
}

// The set attribute `name` of the tier (a new one when a subclass never set it).
py::object tier_set(py::handle self, const char* name) {
    py::object s = vh::getattr_or(self, name, py::none());
    if (!PySet_Check(s.ptr())) {
        s = py::set();
        self.attr(name) = s;
    }
    return s;
}

// The metadata of the record the store of `org` holds under `doc_id` (None
// for a record without any), or a null object when the store cannot tell.
py::object stored_record(py::handle remote, py::handle org, py::handle doc_id) {
    try {
        py::object store = remote.attr("get_store")(py::arg("org_id") = org);
        py::list ids;
        ids.append(doc_id);
        py::dict found = vhvs::stored_metadata(store, ids);
        if (found.contains(doc_id)) return found[doc_id];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::object();
}

// Does the stored record `held` have the role level of `meta`?
bool same_level(py::handle held, py::dict meta) {
    try {
        return vh::compare(held.attr("get")("role_level"), Py_EQ, meta["role_level"]);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object add_item(py::handle self, py::handle text, long long role_level, py::handle metadata) {
    py::object lg = logger();
    py::object user = self.attr("user_id"), org = self.attr("org_id");
    vh::log(lg, vh::INFO, "%s",
            py::str("Adding semantic item for user " + vh::str_of(user) + " with role_level " +
                    std::to_string(role_level)));
    py::object doc_id = self.attr("_det_id")(text);
    py::dict meta;
    try {
        if (!metadata.is_none()) meta = vh::copy_dict(metadata);
        meta["user_id"] = user;
        meta["org_id"] = org;
        meta["role_level"] = py::int_(role_level);
        meta["created_at"] = recallops::utc_now_iso();
        // A value the store cannot hold is refused now, before the write-through
        // and the caching layer's local entry.
        meta = recallops::metadata_for_store(vh::getattr_or(self.attr("vs_provider"), "remote", py::none()), text, meta);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_Exception))
            vh::log(lg, vh::ERROR, "%s", py::str("Error preparing metadata for semantic item: " + vh::str_of(e.value())));
        throw;
    }
    try {
        py::object doc = mod_attr("Document")(py::arg("page_content") = text, py::arg("metadata") = meta,
                                             py::arg("id") = doc_id);
        py::object vs = self.attr("vs_provider");
        py::object remote = vs.attr("remote");
        try {
            py::object store = remote.attr("get_store")(py::arg("org_id") = org);
            py::object coll = vh::getattr_or(store, "_collection", py::none());
            py::object name = coll.is_none() ? py::object(py::none()) : vh::getattr_or(coll, "name", py::none());
            py::object shown = (name.is_none() || !vh::truthy(name)) ? py::object(py::str("<unknown>")) : name;
            vh::log(lg, vh::INFO, "personrecall: writing doc id=%s user_id=%s org_id=%s collection=%s", doc_id, user,
                    org, shown);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log(lg, vh::DEBUG, "personrecall: unable to introspect Chroma collection for logging");
        }
        py::list docs, ids;
        docs.append(doc);
        ids.append(doc_id);
        claim_faiss(remote);
        bool stored = false;
        try {
            py::object result = remote.attr("add_documents")(docs, py::arg("ids") = ids, py::arg("allow_update") = false,
                                                             py::arg("org_id") = org);
            stored = true;
            self.attr("last_write_error") = py::none();
            self.attr("unsynced_ids").attr("discard")(doc_id);
            try {
                vh::log(lg, vh::INFO, "personrecall: remote add ok ids=%s org=%s", result, org);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object err = vh::exception_of(e);
            // A duplicate is stored already; anything else never reached the store.
            bool duplicate = e.matches(PyExc_ValueError) && vh::str_of(err).find("already exist") != std::string::npos;
            // The id leaves the organisation out: in a store shared by every
            // organisation (FAISS) the record may be another organisation's,
            // and an organisation whose id is this user's id writes its items
            // under the same ids: the record may be another scope's.
            py::object held = duplicate ? stored_record(remote, org, doc_id) : py::object();
            bool foreign = held && !vhvs::same_scope(held, meta);
            // The same item again: its id hashes the user and the text, and the
            // stored record has its scope and its role level. Another level is
            // not taken (the record is kept as it is): that is said, as before.
            bool same_item = duplicate && held && !foreign && same_level(held, meta);
            if (same_item) {
                vh::log(lg, vh::DEBUG, "personrecall: id=%s is already stored for org=%s", doc_id, org);
            } else {
                try {
                    vh::log_exc(lg, vh::WARNING, err, "personrecall: remote add failed for org=%s id=%s: %s", org,
                                doc_id, err);
                } catch (py::error_already_set& le) {
                    if (!le.matches(PyExc_Exception)) throw;
                }
            }
            if (foreign) {
                duplicate = false;
                vh::log(lg, vh::WARNING,
                        "personrecall: id=%s is already stored for %s, not for %s, in a store both share (ids hash "
                        "only the user id and the text); the item stays in the local cache only",
                        doc_id, py::str(vhvs::scope_text(held)), py::str(vhvs::scope_text(meta)));
            }
            stored = duplicate;
            if (!duplicate) {
                self.attr("last_write_error") = err;
                self.attr("unsynced_ids").attr("add")(doc_id);
            }
        }
        bool saved = true;
        if (stored) {
            // A save that fails is not a delivery: recorded as a refused write is.
            py::object unsaved = tier_set(self, "_unsaved_ids");
            if (py::object failed = persist_faiss(remote, doc_id)) {
                saved = false;
                self.attr("last_write_error") = failed;
                self.attr("unsynced_ids").attr("add")(doc_id);
                unsaved.attr("add")(doc_id);
            } else {
                // The whole index is on disk now, earlier items whose save failed too.
                py::object synced = self.attr("unsynced_ids");
                for (auto id : vh::copy_list(unsaved)) synced.attr("discard")(id);
                unsaved.attr("clear")();
            }
        }
        py::list ids2;
        ids2.append(doc_id);
        vs.attr("add_documents")(docs, py::arg("ids") = ids2, py::arg("allow_update") = true, py::arg("org_id") = org,
                                 py::arg("local_only") = true);
        if (stored && saved)
            vh::log(lg, vh::INFO, "%s", py::str("Semantic item added id=" + vh::str_of(doc_id)));
        else if (!stored)
            vh::log(lg, vh::WARNING, "%s",
                    py::str("Semantic item NOT stored (kept in the local cache only) id=" + vh::str_of(doc_id)));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError)) {
            vh::log(lg, vh::DEBUG, "%s", py::str("Semantic item already existed id=" + vh::str_of(doc_id)));
        } else {
            if (e.matches(PyExc_Exception))
                vh::log(lg, vh::ERROR, "%s", py::str("Error adding semantic item: " + vh::str_of(e.value())));
            throw;
        }
    }
    return doc_id;
}

}  // namespace

VH_MODULE(personrecall, m) {
    m.set("json", py::module_::import("json"));
    py::object base = recallops::bind_tier_names(m);
    m.set("DuckLinkyardFactory", vh::import_attr("varnholt.utils.linkyard", "DuckLinkyardFactory"));
    m.set("Document", vh::import_attr("langchain_core.documents", "Document"));
    m.make_logger();

    vh::ClassBuilder(m, "Personrecall")
        .base(base)
        .doc("Long-term memory of one user in one organisation: semantic items tagged with a role\n"
             "level, facts, and a profile of key/value records.")
        .method(
            "def __init__(self, user_id: str, org_id: Optional[str] = None, *, data_dir: Optional[str] = None)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0], user = a[1];
                // Identity values name folders and collections: checked before anything is made.
                vh::require_folder_name(user, "user_id");
                vh::refuse_system_user(user);
                py::object org = py::reinterpret_borrow<py::object>(a[2]);
                if (org.is_none()) {
                    org = mod_attr("Config")().attr("get")("ORG_ID");
                    vh::require_str(org, "ORG_ID", true);
                }
                if (org.is_none() || py::len(org) == 0)
                    vh::value_error("Personrecall initialization requires org_id (either parameter or config ORG_ID)");
                vh::require_folder_name(org, "org_id");
                recallops::check_org_for_store(org);
                self.attr("user_id") = user;
                self.attr("org_id") = org;
                self.attr("unsynced_ids") = py::set();
                self.attr("_unsaved_ids") = py::set();
                self.attr("last_write_error") = py::none();
                py::object folder = recallops::data_root(a[3]) / py::str("personrecall") / user;
                base_cls().attr("__init__")(self, py::arg("root_path") = folder, py::arg("hash_prefix") = user);
                py::object lg = logger();
                vh::log(lg, vh::INFO, "%s", py::str("Initializing Personrecall with data root: " + vh::str_of(folder)));
                self.attr("_db_path") = folder / py::str("profile.duckdb");
                self.attr("_conn") =
                    mod_attr("DuckLinkyardFactory").attr("get_connection")(py::str(self.attr("_db_path")));
                self.attr("_ensure_profile_schema")();
                vh::log(lg, vh::INFO, "%s",
                        py::str("Personrecall initialized for " + vh::str_of(user) + " (at " + vh::str_of(folder) + ")"));
                return py::none();
            },
            "The user's memory in DATA_DIR/personrecall/<user_id>; the organisation from the\n"
            "argument or the configuration key ORG_ID.")
        .method(
            "def add_semantic_item(self, text: str, *, role_level=0, metadata: Optional[dict] = None) -> str",
            [](vh::Args& a) -> py::object {
                long long level = vh::whole_number_ll(a[2], "role_level");
                return add_item(a[0], a[1], level, a[3]);
            },
            "Store one text for the user, visible to callers of `role_level` or above; returns its\n"
            "id. When the store refuses the write (other than as a duplicate) the id is still\n"
            "returned, the item stays in the local cache only, and the tier records it in\n"
            "`unsynced_ids` and `last_write_error`; so does a write refused because a store shared\n"
            "by every organisation holds the same id for another organisation, and a FAISS folder\n"
            "save that fails after the write (its id leaves `unsynced_ids` at the tier's next\n"
            "successful save).")
        .method(
            "def semantic_search(self, query: str, *, caller_role_level=0, k=5) -> list",
            [](vh::Args& a) -> py::object {
                long long level = vh::whole_number_ll(a[2], "caller_role_level");
                py::int_ k = vh::whole_number(a[3], "k");
                py::list docs = scoped_search(a[0], a[1], level, k);
                vh::log(logger(), vh::INFO, "%s",
                        py::str("Semantic search (query of " + std::to_string(py::len(a[1])) + " characters) returned " +
                                std::to_string(docs.size()) + " hits"));
                return recallops::texts_of(docs);
            },
            "Texts of the user's items for the query, at or below the caller's role level.")
        .method(
            "def search(self, query: str, k=5, *, with_scores=False, caller_role_level=0) -> list",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                long long level = vh::whole_number_ll(a[4], "caller_role_level");
                return recallops::search_result(scoped_search(a[0], a[1], level, k), vh::truthy(a[3]));
            },
            "Scored search: (Document, similarity) pairs, best first, when `with_scores`, else\n"
            "texts; the same items as `semantic_search`. Similarity is 1 / (1 + rank); each\n"
            "Document's metadata holds 'created_at'.")
        .method(
            "def upsert_fact(self, subject: str, predicate: str, obj: str) -> str",
            [](vh::Args& a) -> py::object {
                py::dict meta;
                meta["user_id"] = a[0].attr("user_id");
                meta["org_id"] = a[0].attr("org_id");
                py::object fid = a[0].attr("_kg").attr("upsert_fact")(a[1], a[2], a[3], meta);
                vh::log(logger(), vh::DEBUG, "%s", py::str("Fact upserted id=" + vh::str_of(fid)));
                if (!fid.is_none()) vh::require_result(fid, &PyUnicode_Type);
                return fid;
            },
            "Queue a fact of the user; returns its id.")
        .method(
            "def fact_search(self, query: str, k=5)",
            [](vh::Args& a) -> py::object {
                py::int_ k = vh::whole_number(a[2], "k");
                return base_cls().attr("fact_search")(a[0], a[1], py::arg("k") = k,
                                                      py::arg("user_id") = a[0].attr("user_id"),
                                                      py::arg("org_id") = a[0].attr("org_id"));
            },
            "The user's facts for the query.")
        .method(
            "def summary(self) -> dict",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                vh::log(logger(), vh::INFO, "%s",
                        py::str("Summary " + vh::str_of(vh::import_attr("builtins", "object").attr("__repr__")(self))));
                py::dict out;
                out["profile"] = self.attr("profile_dict")();
                out["facts"] = self.attr("fact_search")("*", py::arg("k") = 10);
                return std::move(out);
            },
            "{'profile': profile_dict(), 'facts': fact_search('*', k=10)}.")
        .method("def _ensure_profile_schema(self) -> None",
                [](vh::Args& a) -> py::object {
                    run_sql(a[0], kProfileSchema, py::list());
                    return py::none();
                })
        .method(
            "def set_profile_field(self, key: str, value) -> None",
            [](vh::Args& a) -> py::object {
                py::object text = json_mod().attr("dumps")(a[2]);
                run_sql(a[0], "INSERT OR REPLACE INTO profile VALUES (?, ?)", params({a[1], text}));
                vh::log(logger(), vh::INFO, "%s",
                        py::str("Profile field set " + vh::str_of(a[1]) + " (" + std::to_string(py::len(text)) +
                                " characters of JSON)"));
                return py::none();
            },
            "Store one profile field (JSON-encoded), replacing an earlier value.")
        .method(
            "def get_profile_field(self, key: str, default=None)",
            [](vh::Args& a) -> py::object {
                py::object row = run_sql(a[0], "SELECT value FROM profile WHERE key = ?", params({a[1]})).attr("fetchone")();
                vh::log(logger(), vh::INFO, "%s",
                        py::str("Profile field get " + vh::str_of(a[1]) + (row.is_none() ? " missing" : " found")));
                if (row.is_none()) return py::reinterpret_borrow<py::object>(a[2]);
                return json_mod().attr("loads")(py::reinterpret_borrow<py::tuple>(row)[0]);
            },
            "The stored value of a profile field, or `default`.")
        .method(
            "def profile_dict(self) -> dict",
            [](vh::Args& a) -> py::object {
                py::list rows = run_sql(a[0], "SELECT key, value FROM profile", py::list()).attr("fetchall")();
                vh::log(logger(), vh::INFO, "%s",
                        py::str("Profile dict retrieved with " + std::to_string(rows.size()) + " fields"));
                py::dict out;
                for (auto r : rows) {
                    py::tuple t = py::reinterpret_borrow<py::tuple>(r);
                    out[t[0]] = json_mod().attr("loads")(t[1]);
                }
                return std::move(out);
            },
            "Every profile field with its value.")
        .build();
}
