// `CachingKGraph`: wrapper of a knowledge graph whose fact writes go through
// a durable DuckDB outbox (one file per cache folder), replayed at the first
// start of each process.
#include "common.hpp"
#include "flushthread.hpp"

#include <algorithm>
#include <atomic>

namespace stashfront {

namespace {

// ---------------------------------------------------------------------------
// CachingKGraph: native state
// ---------------------------------------------------------------------------

struct KgState {
    vh::GilMutex db;  // one statement at a time on the outbox connection
    double retry_s = 5.0;
    double retry_cap_s = 300.0;
    long long max_tries = 5;
};

KgState* kg_state(py::handle self) { return native<KgState>(self, "vh.KgState"); }

// Row ids: microseconds of the wall clock, kept strictly increasing across
// the process so two facts in one microsecond never collide.
std::atomic<long long> g_last_rid{0};

long long next_rid() {
    long long now = static_cast<long long>(wall_now() * 1e6);
    long long prev = g_last_rid.load();
    for (;;) {
        long long rid = std::max(now, prev + 1);
        if (g_last_rid.compare_exchange_weak(prev, rid)) return rid;
    }
}

void seed_rid(long long at_least) {
    long long prev = g_last_rid.load();
    while (prev < at_least && !g_last_rid.compare_exchange_weak(prev, at_least)) {
    }
}

// A statement on the outbox under the wrapper's lock.
py::object db_exec(py::handle self, KgState* st, const char* sql, py::list params, bool fetch) {
    vh::GilLock lock(st->db);
    py::object cur = py::getattr(self, "_db").attr("execute")(sql, params);
    if (fetch) return cur.attr("fetchall")();
    return py::none();
}

// `CachingKGraph.__init__` (once per instance): cache folder, outbox, settings, flush
// thread, and the replay of rows left in the outbox.
py::object kg_init(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    once(self, [&] {
        self.attr("remote") = a[1];
        py::object os = vh::Module::current().attr("os");
        py::object folder = os.attr("path").attr("join")(base_folder(a[2]), "kg");
        self.attr("cache_dir") = folder;
        os.attr("makedirs")(folder, py::arg("exist_ok") = true);
        py::object lg = logger();
        vh::log(lg, vh::INFO, "CachingKGraph init: cache_dir=%s, remote_provider=%s", folder,
                py::str(Py_TYPE(a[1].ptr())->tp_name));
        auto* st = new KgState();  // lives as long as the wrapper: the whole process
        st->retry_s = env_seconds("VH_CACHE_RETRY_S", "5");
        st->retry_cap_s = std::max(st->retry_s, env_seconds("VH_CACHE_RETRY_MAX_S", "300"));
        st->max_tries = env_positive("VH_CACHE_MAX_TRIES", "5");
        py::object path = os.attr("path").attr("join")(folder, "outbox.duckdb");
        py::object db = vh::Module::current().attr("duckdb").attr("connect")(path);
        self.attr("_db") = db;
        // The outbox connection and its file lock stay with this process.
        vh::bind_to_process(self);
        self.attr("_vh_native") = py::capsule(st, "vh.KgState");
        db_exec(self, st,
                "CREATE TABLE IF NOT EXISTS outbox (id BIGINT PRIMARY KEY, subject TEXT, predicate TEXT, "
                "object TEXT, meta TEXT, tries INT DEFAULT 0, created_at TIMESTAMP DEFAULT now())",
                py::list(), false);
        // Row ids stay above every id already in the file (a clock set back
        // must not collide with a row still waiting).
        py::list mx = db_exec(self, st, "SELECT max(id) FROM outbox", py::list(), true);
        py::object top = mx[py::int_(0)][py::int_(0)];
        if (!top.is_none()) seed_rid(as_ll(top));
        start_flusher(self, "KGFlush", "_flush_ids", "128", " (their rows stay in the outbox for the next start)");
        // Rows left by a crash or an earlier exit are delivered now, once per file
        // and process.
        py::set replayed = vh::Module::current().attr("_REPLAYED");
        py::object real = os.attr("path").attr("realpath")(path);
        if (!replayed.contains(real)) {
            replayed.add(real);
            py::list p;
            p.append(py::int_(st->max_tries));
            py::list rows = db_exec(self, st, "SELECT id FROM outbox ORDER BY id", py::list(), true);
            py::list stuck = db_exec(self, st, "SELECT count(*) FROM outbox WHERE tries >= ?", p, true);
            if (py::len(rows))
                vh::log(lg, vh::INFO, "CachingKGraph: replaying %s rows left in the outbox", py::int_(py::len(rows)));
            long long ns = as_ll(stuck[py::int_(0)][py::int_(0)]);
            if (ns)
                vh::log(lg, vh::ERROR, "CachingKGraph: %s of them were refused %s times or more before",
                        py::int_(ns), py::int_(st->max_tries));
            py::object fl = self.attr("_flusher");
            for (auto r : rows) fl.attr("enqueue")(r[py::int_(0)]);
        }
        vh::log(lg, vh::INFO, "CachingKGraph: background flusher started for KG outbox");
        self.attr("_initialized") = true;
    });
    return py::none();
}

// A fact that arrives after the flush thread took its final batch (an exit
// handler of the program writes once the final flush has run): handed to the
// graph now, on the caller's thread, once that flush has ended. Its row stays
// in the outbox, for the next start, when the graph does not take it.
void deliver_late(py::handle self, long long rid) {
    py::object lg = logger();
    if (!flush_wait_ended(self.attr("_flusher"))) {
        vh::log(lg, vh::WARNING, "upsert_fact: rid=%s arrived while the final flush was still running; left in the "
                "outbox for the next start", py::int_(rid));
        return;
    }
    py::list ids;
    ids.append(py::int_(rid));
    self.attr("_flush_ids")(ids);
}

// `CachingKGraph.upsert_fact`: the fact into the outbox and onto the flush queue.
py::object kg_upsert_fact(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    vh::require_bound_process(self, "CachingKGraph's fact outbox");
    py::object remote = self.attr("remote");
    py::object usable = vh::getattr_or(remote, "check_usable", py::none());
    if (!usable.is_none()) usable();
    // What the graph would refuse is refused here, before the fact is
    // acknowledged (else it would be refused in the background forever).
    py::object check = vh::getattr_or(remote, "check_fact", py::none());
    if (!check.is_none()) check(a[1], a[2], a[3], a[4]);
    KgState* st = kg_state(self);
    py::object meta_json = vh::json_dumps(a[4]);
    long long rid = next_rid();
    py::list p;
    p.append(py::int_(rid));
    p.append(a[1]);
    p.append(a[2]);
    p.append(a[3]);
    p.append(meta_json);
    db_exec(self, st, "INSERT INTO outbox (id, subject, predicate, object, meta) VALUES (?,?,?,?,?)", p, false);
    if (!flush_offer(self.attr("_flusher"), py::int_(rid))) deliver_late(self, rid);
    py::dict kw;
    kw["sort_keys"] = true;
    py::object sorted_json = vh::json_dumps(a[4], kw);
    std::string fid = vh::sha256_hex(text_bytes(a[1]) + "|" + text_bytes(a[2]) + "|" + text_bytes(a[3]) + "|" +
                                     text_bytes(sorted_json));
    py::object lg = logger();
    if (vh::log_enabled(lg, vh::DEBUG)) {
        py::object keys = a[4].is_none() ? py::list() : vh::import_attr("builtins", "list")(a[4]);
        vh::log(lg, vh::DEBUG, "upsert_fact: rid=%s, subject=%r, predicate=%r, object_len=%s, meta_keys=%s, fact_id=%s",
                py::int_(rid), a[1], a[2], py::int_(PyUnicode_GET_LENGTH(a[3].ptr())), py::repr(keys),
                py::str(fid.substr(0, 10)));
    }
    return py::str(fid);
}

// After a batch has reached the graph: what the graph holds in memory only
// (the FAISS index mirroring its facts) is saved once for the batch, not once
// per fact. The facts are delivered all the same (the graph's table holds
// them): a failed save is the graph's to report and to retry.
void save_after_batch(py::handle remote, py::handle lg) {
    py::object save = vh::getattr_or(remote, "_save_mirror", py::none());
    if (save.is_none()) return;
    try {
        save();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(lg, vh::ERROR, e, "_flush_ids: the graph's save after the batch failed: %s", e.value());
    }
}

// `CachingKGraph._flush_ids`: the flush thread's callback; delivers outbox rows to
// the graph, deleting each once accepted, then has the graph save once.
py::object kg_flush_ids(vh::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::list ids = py::reinterpret_borrow<py::list>(a[1]);
    py::object lg = logger();
    if (py::len(ids) == 0) {
        vh::log(lg, vh::DEBUG, "_flush_ids: nothing to flush");
        return py::none();
    }
    KgState* st = kg_state(self);
    py::list uniq = vh::import_attr("builtins", "sorted")(py::set(ids));
    std::string marks;
    for (size_t i = 0; i < py::len(uniq); ++i) marks += i ? ",?" : "?";
    std::string sql = "SELECT id, subject, predicate, object, meta, tries FROM outbox WHERE id IN (" + marks + ")";
    py::list rows = db_exec(self, st, sql.c_str(), uniq, true);
    vh::log(lg, vh::DEBUG, "%s", py::str("_flush_ids: attempting to flush " + std::to_string(py::len(rows)) + " rows from outbox"));
    py::object json_loads = vh::Module::current().attr("json").attr("loads");
    py::object remote = self.attr("remote");
    FlushState* fs = flush_state(self.attr("_flusher"));
    long long left = static_cast<long long>(py::len(rows));
    long long accepted = 0;
    for (auto row : rows) {
        if (fs->abandon.load()) {
            give_up_unsent(fs, left);  // their rows stay in the outbox
            break;
        }
        --left;
        set_store_call(fs, 1, left);  // this row in the call, the rows after it in none yet
        py::object rid = row[py::int_(0)];
        try {
            remote.attr("upsert_fact")(row[py::int_(1)], row[py::int_(2)], row[py::int_(3)],
                                       json_loads(row[py::int_(4)]));
            py::list p;
            p.append(rid);
            // Deleted only once the graph has accepted the fact.
            db_exec(self, st, "DELETE FROM outbox WHERE id=?", p, false);
            ++accepted;
            vh::log(lg, vh::INFO, "_flush_ids: flushed rid=%s", rid);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log_exc(lg, vh::WARNING, e, "_flush_ids: failure for rid=%s: %s", rid, e.value());
            long long tries = as_ll(row[py::int_(5)].is_none() ? py::int_(0) : py::int_(row[py::int_(5)])) + 1;
            py::list p;
            p.append(py::int_(tries));
            p.append(rid);
            db_exec(self, st, "UPDATE outbox SET tries=? WHERE id=?", p, false);
            // Retried later on a slow schedule, without holding up newer rows; never
            // given up on (past the number of tries, at the slowest pace).
            double delay = tries >= st->max_tries ? st->retry_cap_s : retry_delay(st->retry_s, tries, st->retry_cap_s);
            if (tries >= st->max_tries)
                vh::log(lg, vh::ERROR,
                        "_flush_ids: rid=%s still refused after %s tries (%s); kept in the outbox, retrying every %ss",
                        rid, py::int_(tries), e.value(), py::float_(delay));
            self.attr("_flusher").attr("_enqueue_later")(rid, delay);
        }
    }
    // A final flush given up at exit makes no further call: the graph's own exit
    // hook saves.
    if (accepted > 0 && !fs->abandon.load()) save_after_batch(remote, lg);
    return py::none();
}

}  // namespace

void renew_graphwraps_in_child() {
    for (auto self : wrappers_in_child(vh::Module::current().attr("CachingKGraph"))) {
        KgState* was = kg_state(self);
        auto* st = new KgState();  // the parent's stays as it is: its lock may be held for good here
        st->retry_s = was->retry_s;
        st->retry_cap_s = was->retry_cap_s;
        st->max_tries = was->max_tries;
        self.attr("_vh_native") = py::capsule(st, "vh.KgState");
        // Its outbox belongs to the parent, so it takes no facts here
        // (`upsert_fact` refuses): its thread is never started.
        restart_flusher_in_child(self, false);
    }
}

void register_graphwrap(vh::Module& m) {
    // -- CachingKGraph ---------------------------------------------------------
    py::object threading = py::module_::import("threading");
    m.set("_REPLAYED", py::set());  // outbox files already replayed by this process
    vh::ClassBuilder(m, "CachingKGraph")
        .doc("Write-behind wrapper around a knowledge graph: facts go through a durable DuckDB\n"
             "outbox and reach the graph on a background thread; searches go to the graph.")
        .attr("_INSTANCES", py::dict())
        .attr("_LOCK", threading.attr("Lock")())
        .attr("_INIT_LOCK", threading.attr("RLock")())
        .method("def __new__(cls, remote, *, cache_dir: Optional[str] = None)",
                [](vh::Args& a) -> py::object { return register_instance(a[0], a[1]); })
        .method("def __init__(self, remote, *, cache_dir: Optional[str] = None) -> None", kg_init)
        .method("def upsert_fact(self, subject: str, predicate: str, obj: str, meta) -> str", kg_upsert_fact)
        .method("def search(self, q: str, *, user_id: str, org_id: str, k=5)",
                [](vh::Args& a) -> py::object {
                    py::int_ k = whole_arg(a[4], "k");
                    return a[0].attr("remote").attr("search")(a[1], py::arg("user_id") = a[2], py::arg("org_id") = a[3],
                                                              py::arg("k") = k);
                })
        .method("def get_neighbours(self, *args, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::dict kw = py::reinterpret_borrow<py::dict>(a[2]).attr("copy")();
                    return a[0].attr("remote").attr("get_neighbours")(*py::reinterpret_borrow<py::tuple>(a[1]), **kw);
                })
        .method("def purge_expired(self, *args, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::dict kw = py::reinterpret_borrow<py::dict>(a[2]).attr("copy")();
                    return a[0].attr("remote").attr("purge_expired")(*py::reinterpret_borrow<py::tuple>(a[1]), **kw);
                })
        .method("def _flush_ids(self, ids: list) -> None", kg_flush_ids)
        .build();
}

}  // namespace stashfront
