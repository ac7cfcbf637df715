// `CachingVectorProvider`: read-through, write-behind wrapper of a vector
// store provider, with a shadow index of recent writes (read-your-writes);
// `_LocalDoc`, one entry of that index; the FAISS save after a write.
#include "common.hpp"
#include "flushthread.hpp"
#include "querycache.hpp"
#include "vhk/shadow.hpp"

#include "../../vectorstores/storeops.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace stashfront {

namespace {

// ---------------------------------------------------------------------------
// CachingVectorProvider: native state (lives as long as the wrapper, which is
// the whole process)
// ---------------------------------------------------------------------------

// The writes of one id to one destination queued by `add_documents` and not
// yet done with (delivered, superseded or withdrawn).
struct Versions {
    std::vector<PyObject*> items;  // owned, oldest first
    PyObject* newest = nullptr;    // the one to deliver (one of `items`); null once it is delivered or the id deleted
};

struct VsState {
    vh::GilMutex mu;  // guards `shadow`
    vhk::ShadowIndex shadow;
    long long local_cap = 1000;
    // Held around each remote add together with its check that the documents
    // are still the newest writes of their keys, and by `delete` and the
    // synchronous write: nothing older reaches the provider after them.
    vh::GilMutex send_mu;
    // Guards `versions`, `keys` and `unsaved`; nothing calls into Python while it is held.
    vh::GilMutex ver_mu;
    std::unordered_map<std::string, Versions> versions;  // by write key
    std::unordered_map<PyObject*, std::string> keys;     // the write key of each item in `versions`
    std::unordered_set<PyObject*> unsaved;  // owned: in the provider's FAISS store, not saved yet
    // The items of `unsaved` that stand for a delete (`save_after_delete`),
    // each with its place in the order the deletes were made.
    std::unordered_map<PyObject*, unsigned long long> delete_saves;
    unsigned long long deletes_made = 0;
    std::atomic<long long> failed_saves{0};  // in a row
    // Used on the flush thread only, by write key:
    std::unordered_map<std::string, long long> tries;    // refusals of a doc singled out as the cause
    std::unordered_map<std::string, long long> suspect;  // flushes in a row whose head this doc failed alone
    double retry_s = 5.0;
    double retry_cap_s = 300.0;
    long long max_tries = 8;
};

// Flushes in a row whose head document must fail on its own before the others
// are sent around it, while the provider takes nothing else: an outage shorter
// than this keeps the delivery order.
constexpr long long kIsolateAfter = 3;

VsState* vs_state(py::handle self) { return native<VsState>(self, "vh.VsState"); }

void release_tags(const std::vector<uint64_t>& tags) {
    for (uint64_t t : tags) Py_DECREF(reinterpret_cast<PyObject*>(t));
}

// ---------------------------------------------------------------------------
// Versions: per destination and id, the last acknowledged write is what the
// provider ends with
// ---------------------------------------------------------------------------

// Where the wrapped provider puts a write or delete whose keywords name the
// organisation `org` (None when they name none): its answer to
// `_destination`, the store and collection it chooses for that organisation.
// An object without that answer is taken to keep each organisation apart, as
// the vector-store base does.
py::str destination(py::handle self, py::handle org) {
    py::object ask = vh::getattr_or(self.attr("remote"), "_destination", py::none());
    if (ask.is_none()) return vhvs::org_destination(org);
    return str_obj(ask(org));
}

// The destination of a call with the keywords `kw` (a mapping, or None).
py::str destination_of(py::handle self, py::handle kw) {
    return destination(self, kw.is_none() ? py::object(py::none()) : map_get(kw, "org_id", py::none()));
}

// A write's key: its destination and its id. Writes and deletes meet only
// those of their own key (ids repeat across organisations, whose stores are
// apart on most providers). The shadow index keeps its rows under it too.
std::string write_key(py::handle dest, py::handle id) {
    std::string d = text_bytes(dest);
    return std::to_string(d.size()) + ":" + d + text_bytes(str_obj(id));
}

// The id part of a write key.
std::string key_id(const std::string& key) {
    size_t colon = key.find(':');
    return key.substr(colon + 1 + std::stoull(key.substr(0, colon)));
}

// The key of a queued item: the one it was claimed under, or (an item made
// elsewhere) its destination and id.
std::string item_key(py::handle self, VsState* st, py::handle item) {
    {
        vh::GilLock lock(st->ver_mu);
        auto it = st->keys.find(item.ptr());
        if (it != st->keys.end()) return it->second;
    }
    return write_key(destination_of(self, item[py::int_(4)]), item[py::int_(2)]);
}

// The check of writes on their way and the registration of a new one, in one
// step. With `allow_update` false and a write of `key` on its way (queued,
// held, set aside or waiting for a save), nothing changes and that write is
// returned. Otherwise `item` becomes the newest write of `key` and `older`
// receives the earlier writes of it still on their way, which it supersedes.
py::object claim_write(VsState* st, const std::string& key, py::handle item, bool allow_update,
                       std::vector<py::object>& older) {
    vh::GilLock lock(st->ver_mu);
    auto found = st->versions.find(key);
    if (!allow_update && found != st->versions.end() && found->second.newest)
        return py::reinterpret_borrow<py::object>(found->second.newest);
    Versions& v = found != st->versions.end() ? found->second : st->versions[key];
    for (PyObject* o : v.items) older.push_back(py::reinterpret_borrow<py::object>(o));
    Py_INCREF(item.ptr());
    v.items.push_back(item.ptr());
    v.newest = item.ptr();
    st->keys[item.ptr()] = key;
    return py::object();
}

// A newer write of the item's key, or a delete of it, came after it.
bool superseded(VsState* st, py::handle item) {
    vh::GilLock lock(st->ver_mu);
    auto k = st->keys.find(item.ptr());
    if (k == st->keys.end()) return false;
    auto it = st->versions.find(k->second);
    return it != st->versions.end() && it->second.newest != item.ptr();
}

// No write of the item's key is to be delivered any more: a delete of it came
// after the item (or the newer write that superseded the item is delivered).
bool deleted_since(VsState* st, py::handle item) {
    vh::GilLock lock(st->ver_mu);
    auto k = st->keys.find(item.ptr());
    if (k == st->keys.end()) return false;
    auto it = st->versions.find(k->second);
    return it != st->versions.end() && !it->second.newest;
}

// The item is done with: delivered (and saved), superseded or withdrawn. Its
// references move to `gone`, released by the caller.
void finish(VsState* st, py::handle item, std::vector<py::object>& gone) {
    vh::GilLock lock(st->ver_mu);
    auto k = st->keys.find(item.ptr());
    auto it = k == st->keys.end() ? st->versions.end() : st->versions.find(k->second);
    if (it != st->versions.end()) {
        auto& items = it->second.items;
        auto pos = std::find(items.begin(), items.end(), item.ptr());
        if (pos != items.end()) {
            gone.push_back(py::reinterpret_steal<py::object>(*pos));
            items.erase(pos);
            st->keys.erase(k);
            if (it->second.newest == item.ptr()) it->second.newest = nullptr;
            if (items.empty()) st->versions.erase(it);
        }
    }
    auto u = st->unsaved.find(item.ptr());
    if (u != st->unsaved.end()) {
        gone.push_back(py::reinterpret_steal<py::object>(*u));
        st->unsaved.erase(u);
        st->delete_saves.erase(item.ptr());
    }
}

// A delete of `key`: every write of it still on its way is superseded; they
// go to `older`.
void supersede_all(VsState* st, const std::string& key, std::vector<py::object>& older) {
    vh::GilLock lock(st->ver_mu);
    auto it = st->versions.find(key);
    if (it == st->versions.end()) return;
    it->second.newest = nullptr;
    for (PyObject* o : it->second.items) older.push_back(py::reinterpret_borrow<py::object>(o));
}

// Superseded writes still in the flush thread's queue or retry lane leave it
// (one it holds already is dropped when it comes back).
void withdraw(VsState* st, py::handle flusher, const std::vector<py::object>& older) {
    std::vector<py::object> gone;
    for (auto& o : older)
        if (vh::truthy(flusher.attr("_withdraw")(o))) finish(st, o, gone);
}

bool is_unsaved(VsState* st, py::handle item) {
    vh::GilLock lock(st->ver_mu);
    return st->unsaved.count(item.ptr()) > 0;
}

// The item stands for a delete whose save is due (`save_after_delete`).
bool is_delete_save(VsState* st, py::handle item) {
    vh::GilLock lock(st->ver_mu);
    return st->delete_saves.count(item.ptr()) > 0;
}

py::list local_docs(py::handle self) {

    VsState* st = vs_state(self);
    py::object local_doc = vh::Module::current().attr("_LocalDoc");
    py::object np = vh::Module::current().attr("_np");
    std::vector<std::tuple<std::string, std::vector<float>, py::object>> rows;
    {
        vh::GilLock lock(st->mu);
        for (size_t i = 0; i < st->shadow.size(); ++i) {
            const auto& r = st->shadow.at(i);
            rows.emplace_back(key_id(r.id), r.v, py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(r.tag)));
        }
    }
    py::list out;
    for (auto& [id, v, doc] : rows) {
        py::list values;
        for (float f : v) values.append(py::float_(f));
        py::object arr = np.attr("array")(values, py::arg("dtype") = "float32");
        out.append(local_doc(py::arg("id") = py::str(id), py::arg("emb") = arr, py::arg("doc") = doc));
    }
    return out;
}

// The FAISS save step after a write: the provider's store is saved into
// FAISS.INDEX_PATH when the store can save and the path is set, both files
// switched in one step (a reader or a crash never meets one old and one new).
void save_whole_files(py::handle store, py::handle path) { vh::save_faiss_folder(store, path); }

enum class Saved { nothing, saved, failed };

// `failed`: the save itself failed (its error in `error`, the folder in
// `where`). A provider or setting that cannot be read skips the step, like a
// store that cannot save.
Saved persist_faiss(py::handle self, const std::string& ok_msg, const std::string& skip_msg, py::object& error,
                    py::object& where) {
    py::object lg = logger();
    py::object store, path;
    try {
        store = py::getattr(self, "remote").attr("get_store")();
        path = vh::faiss_index_folder(vh::Module::current().attr("Config")());
        if (!py::hasattr(store, "save_local") || path.is_none()) return Saved::nothing;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(lg, vh::DEBUG, skip_msg.c_str());
        return Saved::nothing;
    }
    try {
        save_whole_files(store, path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = vh::exception_of(e);
        where = path;
        return Saved::failed;
    }
    vh::log(lg, vh::DEBUG, ok_msg.c_str(), path);
    return Saved::saved;
}

// The save step for `written`, items whose documents the provider holds now.
// Saved, or nothing to save: they are done with, and a save also writes what
// earlier failed saves left waiting. A failed save is an error: they stay on
// their way in the retry lane (the next save that succeeds, or the exit,
// writes them; they are not sent again) and count at exit until saved.
void save_step(py::handle self, VsState* st, const std::vector<py::object>& written, const char* who) {
    std::vector<py::object> gone;
    py::object error, where;
    // The deletes made so far are in the store the save reads.
    unsigned long long covered;
    {
        vh::GilLock lock(st->ver_mu);
        covered = st->deletes_made;
    }
    Saved r = persist_faiss(self, std::string(who) + ": persisted FAISS index to %s",
                            std::string(who) + ": FAISS persist skipped (not available)", error, where);
    py::object flusher = self.attr("_flusher");
    if (r != Saved::failed) {
        for (auto& w : written) finish(st, w, gone);
        if (r == Saved::saved) {
            st->failed_saves = 0;
            std::vector<py::object> waiting;
            {
                vh::GilLock lock(st->ver_mu);
                for (PyObject* p : st->unsaved) {
                    // A delete made after the save began may have missed it: its own save stays due.
                    auto d = st->delete_saves.find(p);
                    if (d == st->delete_saves.end() || d->second <= covered)
                        waiting.push_back(py::reinterpret_borrow<py::object>(p));
                }
            }
            for (auto& w : waiting)
                if (vh::truthy(flusher.attr("_withdraw")(w))) finish(st, w, gone);
        }
        return;
    }
    long long failures = ++st->failed_saves;
    double delay = retry_delay(st->retry_s, failures, st->retry_cap_s);
    long long kept = 0, deletes = 0;
    for (auto& w : written) {
        if (superseded(st, w)) {
            finish(st, w, gone);
            continue;
        }
        bool a_delete = is_delete_save(st, w);
        {
            vh::GilLock lock(st->ver_mu);
            if (st->unsaved.insert(w.ptr()).second) Py_INCREF(w.ptr());
        }
        flusher.attr("_enqueue_later")(w, py::float_(delay));
        ++(a_delete ? deletes : kept);
        // A newer write or a delete that came meanwhile found nothing to withdraw.
        if (superseded(st, w) && vh::truthy(flusher.attr("_withdraw")(w))) finish(st, w, gone);
    }
    std::string what = std::to_string(kept) + " docs";
    if (deletes)
        what = (kept ? what + " and " : std::string()) + std::to_string(deletes) + (deletes == 1 ? " delete" : " deletes");
    vh::log_exc(logger(), vh::ERROR, error, "%s",
                py::str(std::string(who) + ": saving the FAISS index to " + vh::str_of(where) + " failed (" +
                        vh::str_of(error) + "); " + what + " kept queued until a save succeeds, next try in " +
                        float_text(delay) + "s"));
}

// The folder the save step writes for this wrapper: the one FAISS.INDEX_PATH
// names when the provider's store can save and the path is set; else None.
py::object faiss_writer_target(py::handle self) {
    try {
        py::object store = py::getattr(self, "remote").attr("get_store")();
        if (!py::hasattr(store, "save_local")) return py::none();
        return vh::faiss_index_folder(vh::Module::current().attr("Config")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// One process writes a FAISS folder: a write that the save step will carry
// into `path` is acknowledged only once this process holds the folder, and is
// refused (RuntimeError) while another process writes it.
void claim_faiss_folder(py::handle path) { vh::claim_faiss_writer(path); }

bool is_already_exist(py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) return false;
    std::string m = vh::str_of(e.value());
    return m.find("already exist") != std::string::npos;
}

// A write of `item` whose id is taken by a record of another scope (`held`:
// that record's metadata) is not stored: a warning names the id and both
// scopes, and the exit report counts it among what could not be delivered.
// It is not sent again: the store refuses it for as long as that record is
// there.
void not_stored_for_scope(py::handle self, py::handle item, py::handle held, const char* who, const char* where) {
    py::object meta = vh::getattr_or(item[py::int_(1)], "metadata", py::none());
    vh::log(logger(), vh::WARNING,
            "%s: doc_id=%r is %s for %s, not for %s (ids hash a scope id and the text, and both scopes share this "
            "store); the document is not stored",
            who, item[py::int_(2)], where, py::str(vhvs::scope_text(held)), py::str(vhvs::scope_text(meta)));
    ++flush_state(self.attr("_flusher"))->undelivered;
}

// The store the provider writes a call with the keywords `kw` (a mapping, or
// None) to: that of its `org_id`, or the one it hands out without one.
py::object store_of(py::handle self, py::handle kw) {
    py::object org = kw.is_none() ? py::object(py::none()) : map_get(kw, "org_id", py::none());
    py::object remote = self.attr("remote");
    return org.is_none() ? remote.attr("get_store")() : remote.attr("get_store")(py::arg("org_id") = org);
}

// A write of `item` (sent with the keywords `kw`) refused as "already
// exist": the record the store holds under its id is this document's
// duplicate when it names the document's scope (organisation, user, tier),
// and the write counts as stored (true). Another scope's record (an
// organisation whose id equals a user's, two organisations in FAISS's one
// index, ...) leaves this document not stored (false; see
// `not_stored_for_scope`). A record that cannot be read is taken for the
// duplicate the store says it is.
bool stored_as_duplicate(py::handle self, py::handle item, py::handle kw, const char* who) {
    py::object id = item[py::int_(2)];
    py::object held;
    try {
        py::object store = store_of(self, kw);
        py::list ids;
        ids.append(id);
        py::dict found = vhvs::stored_metadata(store, ids);
        if (!found.contains(id)) return true;
        held = found[id];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::DEBUG, "%s: the stored record of doc_id=%r cannot be read (%s); taken as already stored",
                who, id, e.value());
        return true;
    }
    if (vhvs::same_scope(held, vh::getattr_or(item[py::int_(1)], "metadata", py::none()))) return true;
    not_stored_for_scope(self, item, held, who, "already stored");
    return false;
}

// Drops the documents of the write keys `gone` from the shadow index; a
// search running now does not cache what it found before.
void drop_from_shadow(py::handle self, const std::function<bool(const std::string&)>& gone) {
    VsState* st = vs_state(self);
    std::vector<uint64_t> dropped;
    {
        vh::GilLock lock(st->mu);
        st->shadow.remove_if(gone, dropped);
    }
    release_tags(dropped);
    LruState* ls = lru_state(self.attr("_qcache"));
    vh::GilLock lock(ls->mu);
    ++ls->gen;
}

void drop_from_shadow(py::handle self, const std::unordered_set<std::string>& gone) {
    drop_from_shadow(self, [&](const std::string& key) { return gone.count(key) > 0; });
}

// Drops documents from the shadow index again (a write refused at the call);
// cached answers computed meanwhile are not kept.
void unstage(py::handle self, const std::vector<py::object>& items) {
    std::unordered_set<std::string> gone;
    VsState* st = vs_state(self);
    for (auto& it : items)
        if (PyUnicode_Check(py::object(it[py::int_(2)]).ptr())) gone.insert(item_key(self, st, it));
    drop_from_shadow(self, gone);
}

// One call of the provider's `add_documents` with the documents and ids of
// the queued writes `items`, the keywords `kw` (a mapping) and
// `allow_update` true when any of them allows it.
void add_items(py::handle remote, const std::vector<py::object>& items, py::handle kw) {
    py::list docs, ids;
    bool allow = false;
    for (auto& it : items) {
        docs.append(it[py::int_(1)]);
        ids.append(it[py::int_(2)]);
        allow = allow || vh::truthy(it[py::int_(3)]);
    }
    py::dict call_kw = vh::import_attr("builtins", "dict")(kw);
    call_kw["ids"] = ids;
    call_kw["allow_update"] = py::bool_(allow);
    remote.attr("add_documents")(docs, **call_kw);
}

// Sends the queued writes `items` to the provider now, on the caller's
// thread, which holds the send lock: as the flush sends them, one call per
// keyword set, a write superseded meanwhile left out. Ids already stored
// count as delivered (unless another scope's record holds the id, see
// `stored_as_duplicate`); the rest of their call then goes one by one. Any
// other failure raises; `sent` holds the writes the provider took (or held
// already) before it.
void send_now(py::handle self, const std::vector<py::object>& items, const char* who, std::vector<py::object>& sent) {
    VsState* st = vs_state(self);
    py::object remote = self.attr("remote");
    std::vector<std::pair<py::object, std::vector<py::object>>> groups;
    for (auto& it : items) {
        if (superseded(st, it)) continue;
        py::object kw = it[py::int_(4)];
        if (kw.is_none()) kw = py::dict();
        auto g = std::find_if(groups.begin(), groups.end(), [&](auto& one) { return one.first.equal(kw); });
        if (g == groups.end()) groups.push_back({kw, {it}});
        else g->second.push_back(it);
    }
    for (auto& [kw0, some] : groups) {
        py::dict kw = vh::import_attr("builtins", "dict")(kw0);
        auto send = [&](const std::vector<py::object>& part) {
            add_items(remote, part, kw);
            sent.insert(sent.end(), part.begin(), part.end());
        };
        try {
            send(some);
        } catch (py::error_already_set& e) {
            if (!is_already_exist(e)) throw;
            if (some.size() == 1) {
                stored_as_duplicate(self, some.front(), kw, who);
                sent.push_back(some.front());
                continue;
            }
            for (auto& it : some) {
                try {
                    send({it});
                } catch (py::error_already_set& one) {
                    if (!is_already_exist(one)) throw;
                    stored_as_duplicate(self, it, kw, who);
                    sent.push_back(it);
                }
            }
        }
    }
}

// Writes that arrive after the flush thread took its final batch (an exit
// handler of the program writes once the final flush has run): nothing will
// take them from a queue any more, so they are delivered now, on the
// caller's thread, once that flush has ended (newest version last), with the
// FAISS save the flush makes; or the call raises and they are unstaged.
void write_through(py::handle self, const std::vector<py::object>& items) {
    py::object lg = logger();
    VsState* st = vs_state(self);
    std::vector<py::object> gone;
    auto done_with = [&] {
        for (auto& it : items) finish(st, it, gone);
    };
    try {
        if (!flush_wait_ended(self.attr("_flusher")))
            vh::runtime_error("CachingVectorProvider: the final flush is still running at exit; a write made after "
                              "it cannot be delivered in order and is refused");
        {
            // As the flush sends: under the send lock, so that a delete meets
            // nothing of these ids still in flight.
            vh::GilLock hold(st->send_mu);
            std::vector<py::object> sent;
            send_now(self, items, "add_documents", sent);
        }
        py::object error, where;
        Saved r = persist_faiss(self, "add_documents: persisted FAISS index to %s",
                                "add_documents: FAISS persist skipped (not available)", error, where);
        if (r == Saved::failed)
            vh::raise_from(PyExc_RuntimeError,
                           "CachingVectorProvider: saving the FAISS index to " + vh::str_of(where) +
                               " failed after the final flush; the write is refused",
                           error);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(lg, vh::ERROR, e, "add_documents: %s docs arriving after the final flush were refused: %s",
                    py::int_(items.size()), e.value());
        done_with();
        unstage(self, items);
        throw;
    }
    done_with();
    vh::log(lg, vh::INFO, "add_documents: wrote %s docs arriving after the final flush through to the remote provider",
            py::int_(items.size()));
}

// `CachingVectorProvider.__init__` (once per instance): cache folder, embeddings for the
// shadow index, settings, query cache and flush thread.
py::object vs_init(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    once(self, [&] {
        py::object oe = vh::import_attr("langchain_openai", "OpenAIEmbeddings");
        self.attr("remote") = a[1];
        py::object os = vh::Module::current().attr("os");
        py::object folder = os.attr("path").attr("join")(base_folder(a[2]), "vs");
        self.attr("cache_dir") = folder;
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
        py::object lg = logger();
        vh::log(lg, vh::INFO, "CachingVectorProvider init: cache_dir=%s, remote_provider=%s", folder,
                py::str(Py_TYPE(a[1].ptr())->tp_name));
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
        if (cls.attr("_emb").is_none()) {
            try {
                vh::seed_tiktoken_cache();
                cls.attr("_emb") = oe();
                vh::log(lg, vh::DEBUG, "CachingVectorProvider: OpenAIEmbeddings loaded for local shadow index");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                cls.attr("_emb") = py::none();
                vh::log(lg, vh::WARNING, "CachingVectorProvider: local embeddings unavailable: %s", e.value());
            }
        }
        self.attr("emb") = cls.attr("_emb");
        long long local_cap = env_positive("VH_CACHE_VS_LOCAL_CAP", "1000");
        self.attr("_local_cap") = py::int_(local_cap);
        auto* st = new VsState();  // lives as long as the wrapper: the whole process
        st->local_cap = local_cap;
        self.attr("_vh_native") = py::capsule(st, "vh.VsState");
        self.attr("_doc_index") = py::dict();
        py::object qcap_t = env_text("VH_CACHE_Q_CAP", "256");
        py::object qttl_t = env_text("VH_CACHE_Q_TTL", "30");
        vh::log(lg, vh::DEBUG, "CachingVectorProvider config: local_cap=%s, qcache_cap=%s, qcache_ttl=%s",
                py::int_(local_cap), qcap_t, qttl_t);
        py::int_ qcap = py::reinterpret_steal<py::int_>(PyLong_FromDouble(vh::read_number_setting(
            {"VH_CACHE_Q_CAP", "256", 1, false, false, "searches kept", true})));
        if (!qcap) vh::throw_python();
        py::int_ qttl = env_int("VH_CACHE_Q_TTL", "30");
        st->retry_s = env_seconds("VH_CACHE_RETRY_S", "5");
        st->retry_cap_s = std::max(st->retry_s, env_seconds("VH_CACHE_RETRY_MAX_S", "300"));
        st->max_tries = env_positive("VH_CACHE_MAX_TRIES", "8");
        self.attr("_qcache") =
            vh::Module::current().attr("_LRU")(py::arg("cap") = qcap, py::arg("ttl_s") = qttl);
        start_flusher(self, "VSFlush", "_flush_docs", "64", "");
        vh::log(lg, vh::INFO, "CachingVectorProvider: background flusher started for vector store");
        self.attr("_initialized") = true;
    });
    return py::none();
}

void stage_local(py::handle self, const std::string& key, py::handle doc_id, py::handle doc);

// `CachingVectorProvider.add_documents`: stages each document in the shadow index,
// invalidates the cached answers it changes, and queues it for the provider (or
// writes it at once when there are no embeddings).
py::object vs_add_documents(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::list documents = py::reinterpret_borrow<py::list>(a[1]);
    py::object ids = py::reinterpret_borrow<py::object>(a[2]);
    bool allow_update = vh::truthy(a[3]);
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[4]);
    py::object lg = logger();
    bool ids_given = !ids.is_none() && py::len(ids) > 0;
    if (vh::log_enabled(lg, vh::INFO))
        vh::log(lg, vh::INFO, "%s",
                py::str("add_documents: count=" + std::to_string(py::len(documents)) + ", ids_provided=" +
                        (ids_given ? "True" : "False") + ", allow_update=" + (allow_update ? "True" : "False") +
                        ", extra_keys=" + vh::str_of(py::list(kwargs))));
    // Ids no store can take are refused before anything is staged: one id text
    // per document (None or an empty text: an id is made for it). An empty
    // list gives no ids.
    py::object given_ids = py::none();
    if (ids_given) {
        vh::IdRules rules;
        rules.holes = true;
        rules.max_bytes = vh::kPortableIdBytes;
        given_ids = vh::write_ids(ids, static_cast<Py_ssize_t>(py::len(documents)), "documents", rules);
    }
    // An organisation the provider cannot store under is refused before anything is staged.
    if (kwargs.contains("org_id")) {
        py::object check = vh::getattr_or(self.attr("remote"), "check_org_id", py::none());
        if (!check.is_none()) check(kwargs["org_id"]);
    }
    py::list result;
    py::dict extra = kwargs.attr("copy")();
    bool local_only = vh::truthy(extra.attr("pop")("local_only", false));
    // Where the provider puts these documents: writes of the same id meet only there.
    py::str dest = destination_of(self, extra);
    // A write the provider's client cannot serve in this process or at this
    // moment (made before a fork; milvus-lite once exit has begun) is refused
    // before anything is staged, too.
    if (!local_only) {
        py::object usable = vh::getattr_or(self.attr("remote"), "check_usable", py::none());
        if (!usable.is_none()) usable();
    }
    py::object emb = self.attr("emb");
    py::object doc_index = self.attr("_doc_index");
    py::object flusher = self.attr("_flusher");
    VsState* st = vs_state(self);
    // Every document is read and checked before anything is staged: a refused
    // one leaves the whole call without effect.
    struct Prepared {
        py::object doc, doc_id;
        py::dict meta;
        py::object role;
    };
    std::vector<Prepared> prepared;
    std::unordered_map<PyObject*, size_t> seen;  // a document given twice: the second sees what the first made
    std::vector<py::object> late;  // arrived after the flush thread's final batch
    for (size_t i = 0; i < py::len(documents); ++i) {
        py::object doc = documents[py::int_(i)];
        py::object cand = ids_given ? py::object(given_ids[py::int_(i)]) : vh::getattr_or(doc, "id", py::none());
        auto again = seen.find(doc.ptr());
        py::object old_meta = again != seen.end() ? py::object(prepared[again->second].meta)
                                                  : vh::getattr_or(doc, "metadata", py::none());
        py::object doc_id;
        if (!cand.is_none() && vh::truthy(cand)) {
            if (ids_given) {
                doc_id = cand;
            } else {
                std::string where = "The id of item " + std::to_string(i) + " of 'documents'";
                doc_id = vh::id_text(cand, where);
                vh::id_within(doc_id, vh::kPortableIdBytes, where);
            }
        } else {
            py::object content = doc.attr("page_content");
            vh::require_str(content, "text");
            doc_id = py::str(det_id(content, old_meta));
        }
        // A new mapping: the caller's own is never written to.
        py::dict meta = (old_meta.is_none() || !vh::truthy(old_meta)) ? py::dict() : vh::copy_dict(old_meta);
        if (!meta.contains("__doc_id__")) meta["__doc_id__"] = doc_id;
        // What the provider's store can never hold is refused here, before
        // anything is staged; values it holds in another form (NumPy scalars)
        // come back converted, in a new mapping that is staged instead.
        py::object check = vh::getattr_or(self.attr("remote"), "check_document", py::none());
        if (!check.is_none()) {
            py::object fitted = check(doc.attr("page_content"), meta);
            if (!fitted.is_none()) meta = vh::expect_dict(fitted, "check_document()");
        }
        py::object role_v = map_get(meta, "role_level", py::int_(0));
        PyObject* rn = PyNumber_Long(role_v.ptr());
        if (!rn) vh::throw_python();
        seen[doc.ptr()] = prepared.size();
        prepared.push_back({doc, doc_id, meta, py::reinterpret_steal<py::object>(rn)});
    }
    // A FAISS folder has one writer: claimed before a write bound for it is acknowledged.
    if (!local_only) {
        py::object folder = faiss_writer_target(self);
        if (!folder.is_none()) claim_faiss_folder(folder);
    }
    py::object shallow_copy = vh::import_attr("copy", "copy");
    for (auto& p : prepared) {
        py::object doc_id = p.doc_id;
        py::dict meta = p.meta;
        // What is staged, queued and stored is a copy carrying the new mapping:
        // the caller's document (a search hit may be the store's own object)
        // never changes.
        py::object doc = shallow_copy(p.doc);
        doc.attr("metadata") = meta;
        result.append(doc_id);
        std::string key = write_key(dest, doc_id);
        py::object item;  // the queued write (none for a local-only one)
        if (!local_only) item = py::make_tuple("add", doc, doc_id, py::bool_(allow_update), extra.attr("copy")());
        // The check of writes on their way and this write's registration are one
        // step, taken before the document is embedded: two writes of one key at
        // once never both pass the check.
        std::vector<py::object> older;
        if (!local_only) {
            if (py::object earlier = claim_write(st, key, item, allow_update, older)) {
                // The earlier write is what the provider will hold: one that may not
                // replace a stored record leaves it as it is. That write is another
                // scope's when it names another organisation, user or tier: this
                // document is then not stored, and is reported.
                py::object held = vh::getattr_or(earlier[py::int_(1)], "metadata", py::none());
                if (vhvs::same_scope(held, meta))
                    vh::log(lg, vh::DEBUG,
                            "add_documents: doc_id=%r is already on its way; kept as it is (allow_update=False)", doc_id);
                else
                    not_stored_for_scope(self, item, held, "add_documents", "already on its way");
                continue;
            }
            withdraw(st, flusher, older);
        }
        py::object inval;
        py::tuple scope;
        try {
            stage_local(self, key, doc_id, doc);
            // A delete of this key while the document was embedded: its row goes
            // again, as the write itself never reaches the provider.
            if (!local_only && deleted_since(st, item)) drop_from_shadow(self, {key});
            scope = scope_triple(meta, "role_level");
            inval = self.attr("_invalidate_for_new_doc")(scope, p.role);
            try {
                py::object r2 = scope[py::int_(2)];
                py::object rv = vh::truthy(r2)
                                    ? py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(r2.ptr(), 10))
                                    : py::object(py::int_(0));
                if (!rv) vh::throw_python();
                doc_index[py::make_tuple(dest, doc_id)] = py::make_tuple(scope[py::int_(0)], scope[py::int_(1)], rv);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                vh::log_exc(lg, vh::DEBUG, e, "add_documents: failed to index doc scope for delete invalidation");
            }
        }
        VH_PASS_FORCED_UNWIND
        catch (...) {
            // Interrupted (nothing else leaves these steps): the write registered
            // above goes on, so that the writes it superseded are not lost with it.
            if (!local_only && (emb.is_none() || !flush_offer(flusher, item))) {
                std::vector<py::object> gone;
                finish(st, item, gone);
            }
            throw;
        }
        if (local_only) continue;
        if (emb.is_none()) {
            std::vector<py::object> gone;
            try {
                py::list one;
                one.append(doc);
                py::list one_id;
                one_id.append(doc_id);
                py::dict kw = extra.attr("copy")();
                kw["ids"] = one_id;
                kw["allow_update"] = py::bool_(allow_update);
                {
                    // Sent under the send lock, so that no older write of its key is
                    // still in flight behind it; not sent once a newer write or a
                    // delete of its key came after it.
                    vh::GilLock hold(st->send_mu);
                    if (superseded(st, item)) {
                        finish(st, item, gone);
                        vh::log(lg, vh::DEBUG, "add_documents: doc_id=%r superseded before it was sent", doc_id);
                        continue;
                    }
                    self.attr("remote").attr("add_documents")(one, **kw);
                }
                save_step(self, st, {item}, "add_documents");
                vh::log(lg, vh::DEBUG, "add_documents: synchronously flushed doc_id=%r to remote", doc_id);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                if (is_already_exist(e)) {
                    // Stored already, as this document's duplicate or as another
                    // scope's record: either way, nothing to send again.
                    if (stored_as_duplicate(self, item, extra, "add_documents"))
                        vh::log(lg, vh::DEBUG, "add_documents: doc_id=%r is already stored", doc_id);
                    finish(st, item, gone);
                    continue;
                }
                vh::log_exc(lg, vh::ERROR, e, "add_documents: synchronous remote add failed");
                // Acknowledged all the same: the flush thread retries it like any
                // refused write. Once that thread has taken its final batch, the
                // call fails instead.
                if (superseded(st, item)) {
                    finish(st, item, gone);  // a newer write of its key came meanwhile
                } else if (!flush_offer(flusher, item)) {
                    unstage(self, {item});
                    finish(st, item, gone);
                    throw;
                }
            }
        } else {
            if (!flush_offer(flusher, item)) late.push_back(item);
            vh::log(lg, vh::DEBUG, "add_documents: staged doc_id=%r, scope=%s, cache_invalidated=%s", doc_id,
                    py::str(scope), inval);
        }
    }
    if (!late.empty()) write_through(self, late);
    vh::log(lg, vh::INFO, "%s", py::str("add_documents: staged=" + std::to_string(py::len(result)) + " docs; returning ids"));
    return result;
}

// `CachingVectorProvider.similarity_search`: the query cache, then the shadow index,
// then the provider, merged and scope-checked.
py::object vs_similarity_search(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object query = py::reinterpret_borrow<py::object>(a[1]);
    py::int_ k = whole_arg(a[2], "k");
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::object lg = logger();
    if (vh::log_enabled(lg, vh::DEBUG))
        vh::log(lg, vh::DEBUG, "%s",
                py::str("similarity_search: query_len=" + std::to_string(PyUnicode_GET_LENGTH(query.ptr())) +
                        ", k=" + vh::str_of(k) + ", kwargs_keys=" + vh::str_of(py::list(kwargs))));
    py::object filt = map_get(kwargs, "filter", py::none());
    py::object cond = (!filt.is_none() && vh::truthy(filt)) ? filt : map_get(kwargs, "where", py::none());
    try {
        if (vh::log_enabled(lg, vh::INFO))
            vh::log(lg, vh::INFO, "similarity_search: scope org=%s user=%s role=%s provider=%s where=%s",
                    map_get(kwargs, "org_id", py::none()), map_get(kwargs, "user_id", py::none()),
                    map_get(kwargs, "caller_role_level", py::none()),
                    py::str(Py_TYPE(self.attr("remote").ptr())->tp_name), cond);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::tuple scope = py::make_tuple(scope_part(kwargs, "org_id"), scope_part(kwargs, "user_id"),
                                     scope_part(kwargs, "caller_role_level"));
    // The metadata condition is part of the key: a filtered search must never be
    // answered with the result of another filter, or of none.
    py::tuple ck;
    if (!cond.is_none() && vh::truthy(cond)) {
        py::object cond_key;
        try {
            py::dict kw;
            kw["sort_keys"] = true;
            cond_key = vh::json_dumps(cond, kw);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            cond_key = py::repr(cond);
        }
        ck = py::make_tuple(scope[py::int_(0)], scope[py::int_(1)], scope[py::int_(2)], query, k, cond_key);
    } else {
        ck = py::make_tuple(scope[py::int_(0)], scope[py::int_(1)], scope[py::int_(2)], query, k);
    }
    py::object qc = self.attr("_qcache");
    LruState* st = lru_state(qc);
    py::object cached = lru_get(st, ck);
    if (cached) {
        if (vh::log_enabled(lg, vh::DEBUG))
            vh::log(lg, vh::DEBUG, "%s",
                    py::str("similarity_search: cache HIT for scope=" + vh::str_of(scope) +
                            " query_hash=" + query_hash8(query) + " k=" + vh::str_of(k) + "; returning " +
                            std::to_string(py::len(cached)) + " docs"));
        return cached;
    }
    uint64_t gen;
    {
        vh::GilLock lock(st->mu);
        gen = st->gen;
    }
    py::list merged;
    py::set seen;
    auto identity = [](py::handle doc) -> py::object {
        py::object id = vh::getattr_or(doc, "id", py::none());
        if (!id.is_none() && vh::truthy(id)) return id;
        py::object meta = doc.attr("metadata");
        py::object did = meta.attr("get")("__doc_id__");
        if (!did.is_none() && vh::truthy(did)) return did;
        py::object content = doc.attr("page_content");
        vh::require_str(content, "text");
        return py::str(det_id(content, meta));
    };
    py::object local_hits = self.attr("_local_search")(query, k, scope);
    vh::log(lg, vh::DEBUG, "%s", py::str("similarity_search: local_hits=" + std::to_string(py::len(local_hits))));
    for (auto d : local_hits) {
        py::object did = identity(d);
        if (!seen.contains(did)) {
            seen.add(did);
            merged.append(d);
        }
    }
    py::object remote_docs;
    try {
        py::dict kw = kwargs.attr("copy")();
        kw["k"] = k;
        remote_docs = self.attr("remote").attr("similarity_search")(query, **kw);
        try {
            vh::log(lg, vh::INFO, "similarity_search: remote provider returned %d docs", py::int_(py::len(remote_docs)));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(lg, vh::WARNING, e, "similarity_search: remote provider failed; continuing with local hits");
        remote_docs = py::list();
    }
    long long dropped = 0;
    for (auto d : remote_docs) {
        // Provider hits pass the same scope test as local ones: a provider that
        // ignores a scope keyword must not leak another tenant's documents.
        py::object meta = vh::getattr_or(d, "metadata", py::none());
        if (meta.is_none() || !vh::truthy(meta)) meta = py::dict();
        if (!in_scope(meta, scope)) {
            ++dropped;
            continue;
        }
        py::object did = identity(d);
        if (!seen.contains(did)) {
            seen.add(did);
            merged.append(d);
        }
    }
    if (dropped)
        vh::log(lg, vh::DEBUG, "%s",
                py::str("similarity_search: dropped " + std::to_string(dropped) +
                        " provider hits outside scope=" + vh::str_of(scope)));
    long long kk = std::max(0LL, as_ll(k));
    if (static_cast<long long>(py::len(merged)) > kk) {
        if (PyList_SetSlice(merged.ptr(), Py_ssize_t(kk), PY_SSIZE_T_MAX, nullptr) < 0) vh::throw_python();
    }
    // Not stored when a write or delete invalidated the cache meanwhile: this
    // result may predate it.
    bool stored = lru_set(st, ck, merged, &gen);
    if (vh::log_enabled(lg, vh::DEBUG))
        vh::log(lg, vh::DEBUG, "%s",
                py::str("similarity_search: merged_results=" + std::to_string(py::len(merged)) +
                        (stored ? "; cache SET for scope=" : "; cache skipped (invalidated meanwhile) for scope=") +
                        vh::str_of(scope) + " query_hash=" + query_hash8(query)));
    return merged;
}

// The ids of `ids` (a list of texts) that `store` holds, for the stores whose
// records can be looked up by id (Chroma, FAISS, Milvus); a null object for
// any other store, whose own delete then decides about ids it lacks.
py::object held_ids(py::handle store, py::handle ids) {
    bool known = vhvs::chroma_collection(store) || vhvs::is_faiss(store) ||
                 (py::hasattr(store, "get_pks") && py::hasattr(store, "_primary_field"));
    if (!known) return py::object();
    vh::StoreHold hold(store, vh::ForRead{});
    return vhvs::existing_ids(store, ids);
}

// The writes of the destination `dest` on their way to the provider (the
// newest version of each id, not in the store yet).
std::vector<py::object> writes_on_way(VsState* st, py::handle dest) {
    std::string d = text_bytes(dest);
    std::string prefix = std::to_string(d.size()) + ":" + d;  // as `write_key` begins
    std::vector<py::object> out;
    vh::GilLock lock(st->ver_mu);
    for (auto& [key, v] : st->versions)
        if (v.newest && key.compare(0, prefix.size(), prefix) == 0 && !st->unsaved.count(v.newest))
            out.push_back(py::reinterpret_borrow<py::object>(v.newest));
    return out;
}

// The provider holds these writes now: the flush thread only saves them (a
// FAISS index) and is done with them, never sends them again.
void mark_in_store(VsState* st, const std::vector<py::object>& items) {
    vh::GilLock lock(st->ver_mu);
    for (auto& it : items)
        if (st->keys.count(it.ptr()) && st->unsaved.insert(it.ptr()).second) Py_INCREF(it.ptr());
}

// A store's delete that failed without raising: LangChain's Milvus store
// catches its client's error and answers False. Nothing changes here then.
bool said_not_deleted(py::handle result) {
    if (result.ptr() != Py_False) return false;
    vh::log(logger(), vh::WARNING, "delete: the store did not delete; the queued writes stay as they were");
    return true;
}

// The folder the save step writes (see `faiss_writer_target`), claimed
// before a delete changes the store, as before a write is acknowledged; None
// when no save writes this wrapper's store.
py::object claim_for_delete(py::handle self) {
    py::object folder = faiss_writer_target(self);
    if (!folder.is_none()) claim_faiss_folder(folder);
    return folder;
}

// A delete that removed records from the store the save step writes is
// saved like a write: an item standing for it goes the way of a write whose
// document the store holds already (only its save is due): through the flush
// thread at its pace, into the retry lane while saves fail (counted at exit
// until saved), at the exit's flush at the latest; any save that reads the
// store after the delete also writes it. Without a shadow index, writes are
// saved on the caller's thread, and so is this. Once the flush thread has
// taken its final batch, it is saved here, after that flush, or the call
// raises (the records stay deleted in memory).
void save_after_delete(py::handle self, VsState* st) {
    py::object marker = py::make_tuple(py::str("delete"), py::none(), py::none(), py::bool_(false), py::none());
    {
        vh::GilLock lock(st->ver_mu);
        Py_INCREF(marker.ptr());
        st->unsaved.insert(marker.ptr());
        st->delete_saves[marker.ptr()] = ++st->deletes_made;
    }
    py::object flusher = self.attr("_flusher");
    if (self.attr("emb").is_none()) {
        FlushState* fs = flush_state(flusher);
        bool closed;
        {
            std::lock_guard<std::mutex> g(fs->m);
            closed = fs->closed;
        }
        if (!closed) {
            save_step(self, st, {marker}, "delete");
            return;
        }
    } else if (flush_offer(flusher, marker)) {
        return;
    }
    std::vector<py::object> gone;
    try {
        if (!flush_wait_ended(flusher))
            vh::runtime_error("CachingVectorProvider: the final flush is still running at exit; the records are "
                              "deleted in memory, and the FAISS index is not saved after the delete");
        py::object error, where;
        Saved r = persist_faiss(self, "delete: persisted FAISS index to %s",
                                "delete: FAISS persist skipped (not available)", error, where);
        if (r == Saved::failed)
            vh::raise_from(PyExc_RuntimeError,
                           "CachingVectorProvider: saving the FAISS index to " + vh::str_of(where) +
                               " failed after the final flush; the records are deleted in memory, not in the folder",
                           error);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(logger(), vh::ERROR, e, "delete: %s", e.value());
        finish(st, marker, gone);
        throw;
    }
    finish(st, marker, gone);
}

// A delete of the ids `ids` (and nothing else) at destination `dest`, the
// caller holding the send lock. The store is handed only the ids it holds,
// so the call means the same on every store (LangChain's FAISS refuses a
// whole call naming an id it lacks; Chroma and Milvus pass over it). Only
// once the store's delete has succeeded do the queued writes of the ids go,
// with their rows of the shadow index and the cached answers they touch: a
// delete that fails changes nothing here.
py::object delete_by_ids(py::handle self, py::tuple args, py::dict kwargs, py::list ids, py::handle dest) {
    py::object lg = logger();
    VsState* st = vs_state(self);
    py::object send = ids;
    try {
        py::object held = held_ids(store_of(self, kwargs), ids);
        if (held) send = held;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The store cannot be asked: its own delete has the last word.
        vh::log(lg, vh::DEBUG, "delete: the store cannot say which ids it holds (%s)", e.value());
    }
    py::object result = py::none();
    bool save_due = false;  // records left the store the save step writes
    if (py::len(send) > 0) {
        bool saved = !claim_for_delete(self).is_none();
        py::list call_args = vh::copy_list(args);
        py::dict kw = kwargs.attr("copy")();
        if (call_args.size() > 0)
            call_args[0] = send;
        else
            kw["ids"] = send;
        result = self.attr("remote").attr("delete")(*py::tuple(call_args), **kw);
        if (said_not_deleted(result)) return result;
        save_due = saved;
    } else {
        vh::log(lg, vh::DEBUG, "%s",
                py::str("delete: the store holds none of the " + std::to_string(py::len(ids)) +
                        " ids; nothing to delete there"));
    }
    std::vector<py::object> older;
    std::unordered_set<std::string> gone;
    for (auto id : ids) {
        std::string key = write_key(dest, id);
        supersede_all(st, key, older);
        gone.insert(key);
    }
    withdraw(st, self.attr("_flusher"), older);
    drop_from_shadow(self, gone);
    vh::log(lg, vh::DEBUG, "%s", py::str("delete: removed " + std::to_string(py::len(ids)) + " docs from local shadow index"));
    py::object index = self.attr("_doc_index");
    for (auto id : ids) {
        py::object entry = index.attr("pop")(py::make_tuple(dest, id), py::none());
        if (entry.is_none()) continue;
        py::tuple e = entry;
        py::object removed = self.attr("_invalidate_for_new_doc")(
            py::make_tuple(e[py::int_(0)], e[py::int_(1)], str_obj(e[py::int_(2)])), e[py::int_(2)]);
        vh::log(lg, vh::DEBUG, "delete: invalidated %s cache entries for doc_id=%r scope=%s", removed, id, py::str(entry));
    }
    if (save_due) save_after_delete(self, st);
    return result;
}

// A delete by condition (a metadata filter, an expression: anything but ids
// alone) at destination `dest`, the caller holding the send lock. Which
// queued writes it covers only the store can tell, by its own rules: every
// write of the destination on its way is delivered first, then the store
// deletes. A write the store does not take fails the delete, before anything
// is deleted (what was delivered stays delivered, and nothing is sent twice).
// Once the store has deleted, the shadow index keeps only the rows of writes
// still on their way (those that came meanwhile), and no cached answer stays.
py::object delete_by_condition(py::handle self, py::tuple args, py::dict kwargs, py::handle dest) {
    py::object lg = logger();
    VsState* st = vs_state(self);
    bool saved = !claim_for_delete(self).is_none();
    std::vector<py::object> items = writes_on_way(st, dest);
    if (!items.empty()) {
        std::vector<py::object> sent;
        try {
            send_now(self, items, "delete", sent);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            mark_in_store(st, sent);
            py::object error = vh::exception_of(e);
            vh::raise_from(PyExc_RuntimeError,
                           "CachingVectorProvider.delete: the writes queued for this store must reach it before a "
                           "delete by condition, and the store did not take them (" + vh::str_of(error) +
                               "); nothing was deleted, and the writes stay queued",
                           error);
        }
        mark_in_store(st, sent);
        vh::log(lg, vh::DEBUG, "%s",
                py::str("delete: delivered " + std::to_string(sent.size()) +
                        " queued writes before a delete by condition"));
    }
    py::dict kw = kwargs.attr("copy")();
    py::object result = self.attr("remote").attr("delete")(*args, **kw);
    if (said_not_deleted(result)) return result;
    std::string d = text_bytes(dest);
    std::string prefix = std::to_string(d.size()) + ":" + d;
    std::unordered_set<std::string> on_way;
    for (auto& it : writes_on_way(st, dest)) on_way.insert(item_key(self, st, it));
    drop_from_shadow(self, [&](const std::string& key) {
        return key.compare(0, prefix.size(), prefix) == 0 && !on_way.count(key);
    });
    self.attr("_qcache").attr("invalidate_prefix")(py::tuple());
    if (saved) save_after_delete(self, st);
    return result;
}

// `CachingVectorProvider.delete`: a delete of ids, or by a condition, at the
// provider; the shadow index, the cached answers and the queued writes follow
// only once the provider's delete succeeded.
py::object vs_delete(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[1]);
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[2]);
    py::object lg = logger();
    vh::log(lg, vh::INFO, "delete: invoked; attempting local invalidation then delegating to remote");
    // The ids, by position or keyword, read as the provider's delete reads them:
    // any sequence of id texts, or one text as one id, each id once; refused
    // before anything changes when they are anything else.
    py::object given = py::len(args) > 0 ? py::object(args[py::int_(0)]) : py::object(py::none());
    if (given.is_none()) given = map_get(kwargs, "ids", py::none());
    py::object read = vh::delete_ids(given);
    py::list ids = read.is_none() ? py::list() : py::reinterpret_borrow<py::list>(read);
    // A delete meets only the writes of its own destination: another
    // organisation's document of the same id is not touched.
    py::str dest = destination_of(self, kwargs);
    bool ids_alone = py::len(args) <= 1;
    for (auto item : kwargs) {
        std::string name = vh::str_of(item.first);
        if (name != "ids" && name != "org_id") ids_alone = false;
    }
    if (ids_alone && !read.is_none() && py::len(ids) == 0) {
        vh::log(lg, vh::DEBUG, "delete: no ids provided for local invalidation");
        return py::none();  // no id named: nothing to delete, on any store
    }
    // The flush thread's send in flight (if any) lands before the delete does,
    // and none starts until it is done: an older write never undoes it.
    VsState* st = vs_state(self);
    vh::GilLock hold(st->send_mu);
    if (ids_alone && py::len(ids) > 0) return delete_by_ids(self, args, kwargs, ids, dest);
    vh::log(lg, vh::DEBUG, py::len(ids) ? "delete: ids with a condition; queued writes are delivered first"
                                        : "delete: no ids provided for local invalidation");
    return delete_by_condition(self, args, kwargs, dest);
}

// One document into the shadow index, under its write key.
void stage_local(py::handle self, const std::string& key, py::handle doc_id, py::handle doc) {
    py::object lg = logger();
    py::object emb = self.attr("emb");
    if (emb.is_none()) {
        vh::log(lg, vh::DEBUG, "_stage_local: embeddings unavailable; skipping local shadow index");
        return;
    }
    std::vector<float> v;
    vhk::DocScope scope;
    try {
        v = to_floats(emb.attr("embed_query")(doc.attr("page_content")));
        py::object meta = doc.attr("metadata");
        if (meta.is_none() || !vh::truthy(meta)) meta = py::dict();
        scope = doc_scope(meta);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(lg, vh::WARNING, e, "_stage_local: embedding failed; doc not staged locally");
        return;
    }
    VsState* st = vs_state(self);
    std::vector<uint64_t> dropped;
    bool ok;
    size_t size;
    {
        vh::GilLock lock(st->mu);
        Py_INCREF(doc.ptr());
        ok = st->shadow.add(key, std::move(scope), reinterpret_cast<uint64_t>(doc.ptr()), v.data(), v.size());
        if (!ok)
            dropped.push_back(reinterpret_cast<uint64_t>(doc.ptr()));
        else
            st->shadow.trim(size_t(st->local_cap), dropped);
        size = st->shadow.size();
    }
    release_tags(dropped);
    if (!ok) {
        vh::log(lg, vh::WARNING, "%s",
                py::str("_stage_local: embedding failed; doc not staged locally (length " +
                        std::to_string(v.size()) + " differs from the index's)"));
        return;
    }
    vh::log(lg, vh::DEBUG, "_stage_local: staged doc_id=%r; local_size=%s/%s", doc_id, py::int_(size),
            py::int_(st->local_cap));
}

// `CachingVectorProvider._stage_local`: one document into the shadow index,
// as a write of the organisation its metadata names.
py::object vs_stage_local(vh::Args& a) {
    py::object meta = a[2].attr("metadata");
    py::object org = (meta.is_none() || !vh::truthy(meta)) ? py::object(py::none()) : map_get(meta, "org_id", py::none());
    stage_local(a[0], write_key(destination(a[0], org), a[1]), a[1], a[2]);
    return py::none();
}

// `CachingVectorProvider._local_search`: the shadow index's hits within the scope.
py::object vs_local_search(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    long long k = as_ll(whole_arg(a[2], "k"));
    py::object scope = py::reinterpret_borrow<py::object>(a[3]);
    py::object lg = logger();
    py::object emb = self.attr("emb");
    if (emb.is_none()) {
        vh::log(lg, vh::DEBUG, "_local_search: embeddings unavailable; returning empty");
        return py::list();
    }
    std::vector<float> q;
    try {
        q = to_floats(emb.attr("embed_query")(a[1]));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(lg, vh::WARNING, e, "_local_search: query embedding failed: %s", e.value());
        return py::list();
    }
    if (PyTuple_GET_SIZE(scope.ptr()) != 3) in_scope(py::dict(), scope);  // the unpacking error
    vhk::CallerScope cs = caller_scope(scope);
    VsState* st = vs_state(self);
    size_t want = size_t(std::max(std::min(k, 10LL), 1LL));
    std::vector<PyObject*> docs;
    size_t evaluated;
    size_t candidates;
    {
        vh::GilLock lock(st->mu);
        evaluated = st->shadow.size();
        candidates = 0;
        if (evaluated) {
            // Large scans run with the GIL released; the lock keeps the rows.
            std::vector<vhk::ShadowIndex::Hit> hits;
            if (evaluated * q.size() > 200000) {
                PyThreadState* ts = PyEval_SaveThread();
                hits = st->shadow.top_k(q.data(), q.size(), want, cs);
                PyEval_RestoreThread(ts);
            } else {
                hits = st->shadow.top_k(q.data(), q.size(), want, cs);
            }
            candidates = hits.size();
            for (auto& h : hits) {
                PyObject* d = reinterpret_cast<PyObject*>(st->shadow.at(h.pos).tag);
                Py_INCREF(d);
                docs.push_back(d);
            }
        }
    }
    if (evaluated == 0) {
        vh::log(lg, vh::DEBUG, "_local_search: no local docs available");
        return py::list();
    }
    py::list hits;
    for (PyObject* d : docs) {
        py::object doc = py::reinterpret_steal<py::object>(d);
        // The document's metadata as it is now decides.
        py::object meta = vh::getattr_or(doc, "metadata", py::none());
        if (meta.is_none() || !vh::truthy(meta)) meta = py::dict();
        if (in_scope(meta, scope)) hits.append(doc);
    }
    vh::log(lg, vh::DEBUG, "%s",
            py::str("_local_search: evaluated=" + std::to_string(evaluated) + ", candidate_idxs=" +
                    std::to_string(candidates) + ", hits=" + std::to_string(py::len(hits)) +
                    " for scope=" + vh::str_of(scope)));
    return hits;
}

// `CachingVectorProvider._flush_docs`: the flush thread's callback; delivers a batch
// to the provider, keeps what it refuses, and names the items to keep.
py::object vs_flush_docs(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::list batch = py::reinterpret_borrow<py::list>(a[1]);
    py::object lg = logger();
    VsState* st = vs_state(self);
    std::vector<py::object> adds;  // and the items standing for a delete's save
    for (auto item : batch) {
        if (!vh::truthy(item)) continue;
        py::object kind = item[py::int_(0)];
        if ((!PyUnicode_Check(kind.ptr()) || !kind.equal(py::str("add"))) && !is_delete_save(st, item)) continue;
        adds.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (adds.empty()) {
        vh::log(lg, vh::DEBUG, "_flush_docs: nothing to flush");
        return py::none();
    }
    py::object flusher = self.attr("_flusher");
    FlushState* fs = flush_state(flusher);
    // At exit there is no next cycle: every document the provider takes is delivered.
    bool at_exit = exit_flush_running(fs);
    std::vector<py::object> gone;  // references released on return
    long long dropped = 0;         // superseded by a newer write of their id or a delete
    // Writes superseded meanwhile are never sent; documents the provider holds
    // already, waiting for a save, are not sent again.
    std::vector<py::object> save_due;
    {
        std::vector<py::object> live;
        for (auto& it : adds) {
            if (superseded(st, it)) {
                ++dropped;
                finish(st, it, gone);
            } else if (is_unsaved(st, it)) {
                save_due.push_back(it);
            } else {
                live.push_back(it);
            }
        }
        adds.swap(live);
    }
    {
        std::vector<std::string> keys;
        std::unordered_map<std::string, size_t> last;  // write key -> position of its newest item
        for (size_t i = 0; i < adds.size(); ++i) {
            keys.push_back(item_key(self, st, adds[i]));
            last[keys.back()] = i;
        }
        if (last.size() != adds.size()) {
            std::vector<py::object> kept;
            for (size_t i = 0; i < adds.size(); ++i)
                if (last[keys[i]] == i) kept.push_back(adds[i]);
            vh::log(lg, vh::DEBUG, "%s",
                    py::str("_flush_docs: dropped " + std::to_string(adds.size() - kept.size()) +
                            " older writes of ids written again in the same batch"));
            adds.swap(kept);
        }
    }
    // One remote call per distinct keyword set (documents of two organisations
    // must not lose their routing by being merged into one call).
    std::vector<std::pair<py::object, std::vector<py::object>>> groups;
    for (auto& it : adds) {
        py::object kw = it[py::int_(4)];
        if (kw.is_none()) kw = py::dict();
        bool placed = false;
        for (auto& g : groups)
            if (g.first.equal(kw)) {
                g.second.push_back(it);
                placed = true;
                break;
            }
        if (!placed) groups.push_back({kw, {it}});
    }
    py::object remote = self.attr("remote");
    // Sends what of `items` is still the newest write of its id (the rest is
    // dropped from `items`); false when nothing was left to send.
    auto send = [&](std::vector<py::object>& items, py::handle kw) -> bool {
        vh::GilLock hold(st->send_mu);
        std::vector<py::object> live;
        for (auto& it : items) {
            if (superseded(st, it)) {
                ++dropped;
                finish(st, it, gone);
            } else if (is_unsaved(st, it)) {
                save_due.push_back(it);  // delivered meanwhile (by a delete by condition): only its save is due
            } else {
                live.push_back(it);
            }
        }
        items.swap(live);
        if (items.empty()) return false;
        if (py::len(kw)) vh::log(lg, vh::DEBUG, "_flush_docs: forwarding kwargs to remote: %s",
                               py::reinterpret_borrow<py::object>(kw));
        add_items(remote, items, kw);
        return true;
    };
    std::vector<py::object> delivered;
    bool taken = false;  // the provider took a write in this flush: it is not down for everyone
    long long duplicates = 0;
    auto deliver = [&](const std::vector<py::object>& items) {
        delivered.insert(delivered.end(), items.begin(), items.end());
        taken = taken || !items.empty();
    };
    auto park = [&](py::object item, py::handle err) {
        std::string id = item_key(self, st, item);
        if (superseded(st, item)) {
            ++dropped;
            finish(st, item, gone);
            return;
        }
        st->suspect.erase(id);
        long long tries = ++st->tries[id];
        // Never dropped: past the number of tries it stays queued at the
        // slowest pace, and the exit report counts it while it waits.
        double delay = tries >= st->max_tries ? st->retry_cap_s : retry_delay(st->retry_s, tries, st->retry_cap_s);
        if (tries >= st->max_tries)
            vh::log_exc(lg, vh::ERROR, err,
                        "_flush_docs: doc_id=%r still refused after %s tries (%s); kept queued, retrying every %ss",
                        item[py::int_(2)], py::int_(tries), err, py::float_(delay));
        else
            vh::log_exc(lg, vh::ERROR, err, "_flush_docs: doc_id=%r refused (%s); retrying in %ss, try %s of %s",
                        item[py::int_(2)], err, py::float_(delay), py::int_(tries), py::int_(st->max_tries));
        flusher.attr("_enqueue_later")(item, delay);
        // A newer write or a delete that came meanwhile found nothing to withdraw.
        if (superseded(st, item) && vh::truthy(flusher.attr("_withdraw")(item))) finish(st, item, gone);
    };
    // Before each store call the exit report is told what goes into it and what
    // no call has taken yet (the rest of the group, and the groups not begun).
    long long later_groups = 0;
    auto one_by_one = [&](const std::vector<py::object>& items, py::handle kw) {
        long long after = static_cast<long long>(items.size());
        for (auto& it : items) {
            std::vector<py::object> one{it};
            set_store_call(fs, 1, later_groups + --after);
            try {
                if (send(one, kw)) deliver(one);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                if (is_already_exist(e)) {
                    if (stored_as_duplicate(self, it, kw, "_flush_docs")) ++duplicates;
                    finish(st, it, gone);
                } else {
                    park(it, vh::exception_of(e));
                }
            }
        }
    };
    // A group the provider refuses as a whole: its head is tried alone. A head
    // that fails alone is refused (it goes to the retry lane and the rest of
    // its group is tried without it, in the same flush) once the provider is
    // seen taking other writes, when it was refused before, at exit, or after
    // failing alone in a few flushes in a row. Until then the provider may be
    // down for everyone: the group is held for the next cycle, in order, at a
    // cost of two calls.
    struct Held {
        py::object kw;
        std::vector<py::object> items;  // the head first, which failed alone
        py::object error;               // the head's
    };
    std::vector<Held> held_groups;
    std::vector<std::pair<py::object, py::object>> alone;  // at exit: failed alone, (item, error)
    py::object first_error;
    auto walk = [&](py::handle kw, std::vector<py::object> rest) {
        while (!rest.empty()) {
            if (fs->abandon.load()) {
                for (auto& it : rest)
                    if (!superseded(st, it)) ++fs->undelivered;
                return;
            }
            set_store_call(fs, static_cast<long long>(rest.size()), later_groups);
            try {
                if (send(rest, kw)) deliver(rest);
                return;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                if (is_already_exist(e)) {
                    // Only the ids already stored are dropped; the rest go one by one.
                    if (rest.size() == 1) {
                        if (stored_as_duplicate(self, rest.front(), kw, "_flush_docs")) ++duplicates;
                        finish(st, rest.front(), gone);
                    } else {
                        one_by_one(rest, kw);
                    }
                    return;
                }
                if (!first_error) first_error = vh::exception_of(e);
                py::object keys = vh::import_attr("builtins", "list")(kw);
                vh::log_exc(lg, vh::ERROR, e, "%s",
                            py::str("_flush_docs: remote add_documents failed for " +
                                    std::to_string(rest.size()) + " docs (allow_update=" +
                                    (std::any_of(rest.begin(), rest.end(), [](const py::object& it) {
                                         return vh::truthy(it[py::int_(3)]);
                                     }) ? "True" : "False") +
                                    ", kwargs_keys=" + vh::str_of(keys) + ")"));
                py::object head = rest.front();
                std::vector<py::object> tail(rest.begin() + 1, rest.end());
                py::object head_error = vh::exception_of(e);
                if (rest.size() > 1) {
                    std::vector<py::object> one{head};
                    set_store_call(fs, 1, later_groups + static_cast<long long>(tail.size()));
                    try {
                        if (send(one, kw)) deliver(one);
                        rest.swap(tail);
                        continue;
                    } catch (py::error_already_set& he) {
                        if (!he.matches(PyExc_Exception)) throw;
                        if (is_already_exist(he)) {
                            if (stored_as_duplicate(self, head, kw, "_flush_docs")) ++duplicates;
                            finish(st, head, gone);
                            rest.swap(tail);
                            continue;
                        }
                        head_error = vh::exception_of(he);
                    }
                }
                std::string hid = item_key(self, st, head);
                if (st->tries.count(hid) || taken || (rest.size() > 1 && ++st->suspect[hid] >= kIsolateAfter)) {
                    park(head, head_error);
                } else if (at_exit) {
                    alone.emplace_back(head, head_error);
                } else {
                    held_groups.push_back({py::reinterpret_borrow<py::object>(kw), rest, head_error});
                    return;
                }
                rest.swap(tail);
            }
        }
    };
    for (auto& g : groups) later_groups += static_cast<long long>(g.second.size());
    for (auto& [kw, items] : groups) {
        later_groups -= static_cast<long long>(items.size());
        walk(kw, items);
    }
    // The provider took writes in this flush after all: the heads held for an
    // outage failed on their own, and the rest of their groups go on.
    if (taken && !held_groups.empty()) {
        std::vector<Held> again;
        again.swap(held_groups);
        later_groups = 0;
        for (auto& h : again) later_groups += static_cast<long long>(h.items.size()) - 1;
        for (auto& h : again) {
            later_groups -= static_cast<long long>(h.items.size()) - 1;
            park(h.items.front(), h.error);
            walk(h.kw, std::vector<py::object>(h.items.begin() + 1, h.items.end()));
        }
    }
    std::vector<py::object> held;
    for (auto& h : held_groups) held.insert(held.end(), h.items.begin(), h.items.end());
    for (auto& [item, err] : alone) {
        if (taken)
            park(item, err);
        else
            held.push_back(item);
    }
    for (auto& d : delivered) {
        std::string id = item_key(self, st, d);
        st->tries.erase(id);
        st->suspect.erase(id);
    }
    if (dropped)
        vh::log(lg, vh::DEBUG, "%s",
                py::str("_flush_docs: dropped " + std::to_string(dropped) +
                        " writes superseded by a newer write or a delete"));
    if (duplicates)
        vh::log(lg, vh::INFO, "%s",
                py::str("_flush_docs: skipped " + std::to_string(duplicates) +
                        " duplicate ids during remote add (existing ids)"));
    if (!delivered.empty())
        vh::log(lg, vh::INFO, "%s",
                py::str("_flush_docs: flushed " + std::to_string(delivered.size()) + " docs to remote provider"));
    if (!delivered.empty() || !save_due.empty()) {
        std::vector<py::object> written = delivered;
        written.insert(written.end(), save_due.begin(), save_due.end());
        set_store_call(fs, static_cast<long long>(written.size()), 0);
        save_step(self, st, written, "_flush_docs");
    }
    {
        std::vector<py::object> live;
        for (auto& it : held) {
            if (superseded(st, it))
                finish(st, it, gone);
            else
                live.push_back(it);
        }
        held.swap(live);
    }
    if (!held.empty()) {
        // The flush thread keeps exactly the held items for its next cycle.
        py::list keep;
        for (auto& it : held) keep.append(it);
        if (PyObject_SetAttrString(first_error.ptr(), "_flush_keep", keep.ptr()) < 0) {
            PyErr_Clear();
            py::object wrapped = vh::import_attr("builtins", "RuntimeError")(py::str(first_error));
            wrapped.attr("__cause__") = first_error;
            wrapped.attr("_flush_keep") = keep;
            first_error = wrapped;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(first_error.ptr())), first_error.ptr());
        throw py::error_already_set();
    }
    return py::none();
}

}  // namespace

void renew_vectorwraps_in_child() {
    py::object cls = vh::Module::current().attr("CachingVectorProvider");
    py::list wrappers = wrappers_in_child(cls);
    // A wrapper whose provider cannot serve this process refuses every write
    // (`check_usable`): its thread is never started.
    std::vector<bool> runs;
    for (auto self : wrappers) {
        bool usable = true;
        try {
            py::object check = vh::getattr_or(self.attr("remote"), "check_usable", py::none());
            if (!check.is_none()) check();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            usable = false;
        }
        runs.push_back(usable);
    }
    // The shared embeddings client keeps the parent's open connections, which
    // the parent and every other child would write to at once: a new one.
    py::object shared = cls.attr("_emb");
    py::object fresh = shared;
    if (!shared.is_none() && std::find(runs.begin(), runs.end(), true) != runs.end()) {
        try {
            vh::seed_tiktoken_cache();
            fresh = vh::import_attr("langchain_openai", "OpenAIEmbeddings")();
            cls.attr("_emb") = fresh;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log(logger(), vh::WARNING, "CachingVectorProvider: a forked child keeps the parent's embeddings client: %s",
                    e.value());
        }
    }
    size_t n = 0;
    for (auto self : wrappers) {
        bool run = runs[n++];
        if (py::object(self.attr("emb")).is(shared)) self.attr("emb") = fresh;
        VsState* was = vs_state(self);
        auto* st = new VsState();  // the parent's stays as it is: its lock may be held for good here
        st->local_cap = was->local_cap;
        st->retry_s = was->retry_s;
        st->retry_cap_s = was->retry_cap_s;
        st->max_tries = was->max_tries;
        // What was staged before the fork stays readable (the index only ever
        // changes with the GIL held, so the copy is whole); the refusal counts
        // belong to the parent's queue.
        st->shadow = was->shadow;
        for (size_t i = 0; i < st->shadow.size(); ++i) Py_INCREF(reinterpret_cast<PyObject*>(st->shadow.at(i).tag));
        self.attr("_vh_native") = py::capsule(st, "vh.VsState");
        py::object cache = self.attr("_qcache");
        self.attr("_qcache") = vh::Module::current().attr("_LRU")(py::arg("cap") = cache.attr("cap"),
                                                                  py::arg("ttl_s") = cache.attr("ttl"));
        cache.release();  // kept, never freed: freeing it would destroy its lock
        restart_flusher_in_child(self, run);
    }
}

void register_vectorwrap(vh::Module& m) {
    // -- _LocalDoc -----------------------------------------------------------
    {
        py::object dc = py::module_::import("dataclasses");
        py::list fields;
        fields.append(py::make_tuple("id", vh::import_attr("builtins", "str")));
        fields.append(py::make_tuple("emb", m.attr("_np").attr("ndarray")));
        fields.append(py::make_tuple("doc", m.attr("Document")));
        py::object cls = dc.attr("make_dataclass")("_LocalDoc", fields);
        cls.attr("__module__") = m.name();
        cls.attr("__doc__") = "One entry of the shadow index: document id, its embedding and the document.";
        m.set("_LocalDoc", cls);
    }

    // -- CachingVectorProvider -------------------------------------------------
    py::object threading = py::module_::import("threading");
    vh::ClassBuilder(m, "CachingVectorProvider")
        .doc("Write-behind wrapper around a VectorStore provider.\n\n"
             "- add_documents: stages documents into a small local in-memory index (read-your-writes),\n"
             "  enqueues a background flush to the remote provider and returns at once.\n"
             "- similarity_search: tries the query cache, then the local index, then the remote provider,\n"
             "  merging unique results.")
        .attr("_INSTANCES", py::dict())
        .attr("_LOCK", threading.attr("Lock")())
        .attr("_INIT_LOCK", threading.attr("RLock")())
        .attr("_emb", py::none())
        .method("def __new__(cls, remote_provider, *, cache_dir: Optional[str] = None)",
                [](vh::Args& a) -> py::object { return register_instance(a[0], a[1]); })
        .method("def __init__(self, remote_provider, *, cache_dir: Optional[str] = None) -> None", vs_init)
        .property("def _local(self)", [](vh::Args& a) -> py::object { return local_docs(a[0]); },
                  "The shadow index, oldest first (a snapshot list of _LocalDoc).")
        .method("def add_documents(self, documents: list, ids: Optional[list] = None, allow_update=True, **kwargs)",
                vs_add_documents,
                "Stage `documents` and queue them for the provider; returns their ids at once.\n\n"
                "`ids` holds one id text per document (None or an empty text: an id is made from the\n"
                "text and metadata); ids of another type, or more or fewer ids than documents, are\n"
                "refused (TypeError, ValueError) before anything is staged.")
        .method("def similarity_search(self, query: str, k=5, **kwargs)", vs_similarity_search)
        .method("def delete(self, *args, **kwargs)", vs_delete,
                "Delete the ids (the first argument, or `ids`) for `org_id`: from the shadow index and the\n"
                "cached answers, with their writes still queued, then at the provider. The ids are a list,\n"
                "tuple or other sequence of id texts, or one id text; anything else is refused with\n"
                "TypeError before anything changes.")
        .staticmethod("def _det_id(text: str, meta)",
                      [](vh::Args& a) -> py::object { return py::str(det_id(a[0], a[1])); },
                      "Deterministic document id: SHA-256 of the text and the sorted-key JSON of the metadata.")
        .staticmethod("def _scope_key(meta)",
                      [](vh::Args& a) -> py::object { return scope_triple(a[0], "role_level"); })
        .staticmethod("def _scope_from_kwargs(kwargs)",
                      [](vh::Args& a) -> py::object { return scope_triple(a[0], "caller_role_level"); })
        .staticmethod("def _in_scope(meta, scope)",
                      [](vh::Args& a) -> py::object { return py::bool_(in_scope(a[0], a[1])); })
        .method("def _stage_local(self, doc_id: str, doc) -> None", vs_stage_local)
        .method("def _local_search(self, query: str, k, scope: tuple) -> list", vs_local_search)
        .method("def _invalidate_for_new_doc(self, scope: tuple, doc_role) -> int",
                [](vh::Args& a) -> py::object {
                    py::tuple scope = py::reinterpret_borrow<py::tuple>(a[1]);
                    Py_ssize_t n = PyTuple_GET_SIZE(scope.ptr());
                    if (n > 3) vh::value_error("too many values to unpack (expected 3)");
                    if (n < 3) vh::value_error("not enough values to unpack (expected 3, got " + std::to_string(n) + ")");
                    py::int_ role = whole_arg(a[2], "doc_role");
                    ScopeRule rule{str_obj(scope[py::int_(0)]), str_obj(scope[py::int_(1)]), as_ll(role)};
                    long long removed = lru_invalidate(lru_state(a[0].attr("_qcache")), py::none(), &rule);
                    vh::log(logger(), vh::DEBUG, "cache invalidation: scope=%s, doc_role=%s, removed=%s", py::str(scope), role,
                            py::int_(removed));
                    return py::int_(removed);
                })
        .method("def _flush_docs(self, batch: list) -> None", vs_flush_docs)
        .build();
}

}  // namespace stashfront
