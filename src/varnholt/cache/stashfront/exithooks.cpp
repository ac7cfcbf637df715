// Exit and fork of the flush threads: `_exit_flush`, `_exit_drain_all`,
// `_exit_flush_all`, the register `_EXIT_FLUSHERS`, `start_flusher`, which
// starts a wrapper's thread and hooks the exit steps in on first use, and the
// fork hook, which gives a forked child's wrappers state and threads of their
// own.
#include "flushthread.hpp"

#include "common.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <tuple>
#include <vector>

namespace stashfront {

namespace {

// Wait up to `left` seconds for a stopped flush thread to end, then report
// the number of items it could not deliver: a line that also says the final
// flush was given up when the thread is still running.
void exit_join_and_report(py::handle t, double wait_s, double left, py::handle note) {
    FlushState* st = flush_state(t);
    if (vh::truthy(t.attr("is_alive")())) t.attr("join")(py::float_(left));
    if (vh::truthy(t.attr("is_alive")())) {
        // Give up the rest of the final flush and let the call in progress end.
        st->abandon = true;
        t.attr("join")(py::float_(std::max(wait_s, 1.0)));
    }
    py::object lg = logger();
    std::string name = vh::str_of(t.attr("name"));
    if (vh::truthy(t.attr("is_alive")())) {
        // What the thread has not delivered now: what it gave up, what is
        // queued, and what of its batch no store call has taken (none will:
        // the flush is given up) for certain; the store call still running
        // may yet deliver the rest of its batch, or not.
        long long sure = 0, maybe = 0;
        bool ended;
        {
            std::lock_guard<std::mutex> g(st->m);
            // Later writes are not queued behind it, unseen: their callers
            // deliver them or refuse them (`flush_offer`).
            st->closed = true;
            ended = st->ended.load();
            sure = st->undelivered.load() + static_cast<long long>(st->q.size() + st->later.size());
            if (!ended) {
                sure += st->unsent;
                maybe = st->held - st->unsent;
            }
        }
        std::string count;
        if (ended || maybe <= 0)
            count = std::to_string(sure) + " items could not be delivered";
        else if (sure == 0)
            count = "up to " + std::to_string(maybe) + " items could not be delivered (those of the store call "
                    "still running)";
        else
            count = "at least " + std::to_string(sure) + " and up to " + std::to_string(sure + maybe) +
                    " items could not be delivered (" + std::to_string(maybe) + " of them in the store call still "
                    "running)";
        vh::log(lg, vh::ERROR, "%s",
                py::str(name + ": exit: final flush still running after " + float_text(wait_s) +
                        "s; not waiting longer; " + count + vh::str_of(note)));
        return;
    }
    long long n = st->undelivered.load();
    {
        std::lock_guard<std::mutex> g(st->m);
        if (st->ended) n += static_cast<long long>(st->q.size() + st->later.size());
    }
    if (n > 0)
        vh::log(lg, vh::ERROR, "%s",
                py::str(name + ": exit: " + std::to_string(n) + " items could not be delivered" + vh::str_of(note)));
}

// The final flush has begun (`_exit_flush_all`): a flush thread made from now
// on is never started, and its wrapper's writes are delivered by their callers.
std::atomic<bool> g_final_flush_begun{false};

// Hands `flusher` (the wrapper's new thread) its exit settings, starts it and
// registers it for exit; leaves it closed instead, never started, when it is
// not to `run` or once the final flush has begun.
void launch(py::handle self, py::object flusher, double exit_wait, const std::string& leftover, bool run = true) {
    FlushState* st = flush_state(flusher);
    st->exit_wait = exit_wait;
    st->leftover = leftover;
    self.attr("_flusher") = flusher;
    if (!run || g_final_flush_begun.load()) {
        {
            std::lock_guard<std::mutex> g(st->m);
            st->closed = true;
        }
        st->ended = true;
        return;
    }
    flusher.attr("start")();
    vh::Module::current().attr("_EXIT_FLUSHERS").attr("append")(
        py::make_tuple(flusher, py::float_(exit_wait), py::str(leftover)));
}

// The program's own threads that the interpreter would join at exit: alive,
// not daemon, neither the calling nor the main thread, and not a worker of a
// `concurrent.futures` pool (those end when the pools shut down, right after
// this step).
py::list program_threads() {
    py::object threading = py::module_::import("threading");
    py::object current = threading.attr("current_thread")();
    py::object main = threading.attr("main_thread")();
    py::set pool_workers;
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    for (const char* mod_name : {"concurrent.futures.thread", "concurrent.futures.process"}) {
        PyObject* mod = (modules && PyDict_Check(modules)) ? PyDict_GetItemString(modules, mod_name) : nullptr;
        if (!mod) continue;
        for (const char* reg : {"_threads_queues", "_threads_wakeups"}) {
            py::object table = vh::getattr_or(mod, reg, py::none());
            if (table.is_none()) continue;
            for (auto t : vh::import_attr("builtins", "list")(table)) pool_workers.add(t);
        }
    }
    py::list out;
    for (auto t : threading.attr("enumerate")()) {
        if (t.is(current) || t.is(main) || pool_workers.contains(t)) continue;
        if (vh::truthy(t.attr("daemon")) || !vh::truthy(t.attr("is_alive")())) continue;
        out.append(t);
    }
    return out;
}

// Ask every registered, running flush thread to hand over all it holds now;
// (thread state, request) pairs to wait for.
std::vector<std::tuple<FlushState*, long long, double>> request_drains() {
    py::list entries = vh::import_attr("builtins", "list")(vh::Module::current().attr("_EXIT_FLUSHERS"));
    std::vector<std::tuple<FlushState*, long long, double>> asked;
    for (auto e : entries) {
        py::object t = e[py::int_(0)];
        FlushState* st = flush_state(t);
        double wait_s = seconds_arg(e[py::int_(1)], "wait_s", true);
        if (!vh::truthy(t.attr("is_alive")())) continue;
        long long req;
        {
            std::lock_guard<std::mutex> g(st->m);
            req = ++st->drain_req;
        }
        st->wake->set();
        asked.emplace_back(st, req, wait_s);
    }
    return asked;
}

}  // namespace

void start_flusher(py::handle self, const char* name, const char* fn_name, const char* batch_default,
                   const char* leftover) {
    double interval = vh::read_number_setting({"VH_CACHE_FLUSH_S", "0.75", 0, true, false, "seconds"});
    py::int_ batch = env_int("VH_CACHE_BATCH", batch_default);
    double exit_wait = env_seconds("VH_CACHE_EXIT_WAIT_S", "5", true);
    py::object flusher = vh::Module::current().attr("_FlushThread")(
        py::arg("name") = name, py::arg("fn_flush_batch") = py::getattr(self, fn_name),
        py::arg("interval_s") = interval, py::arg("batch_size") = batch);
    launch(self, flusher, exit_wait, leftover);
    vh::Module& mod = vh::Module::current();
    if (!vh::truthy(vh::getattr_or(mod.handle(), "_EXIT_HOOKED", py::bool_(false)))) {
        // Before the stores shut down, whatever order they were opened in.
        vh::at_exit_start(mod.attr("_exit_drain_all"));
        vh::at_exit_first(mod.attr("_exit_flush_all"));
        mod.set("_EXIT_HOOKED", py::bool_(true));
    }
}

void restart_flusher_in_child(py::handle self, bool run) {
    py::object old = self.attr("_flusher");
    // Only fields written when the old thread was made are read: its lock may
    // have been held by a thread of the parent at the fork.
    FlushState* was = flush_state(old);
    py::object flusher = vh::Module::current().attr("_FlushThread")(
        py::arg("name") = py::str(was->name), py::arg("fn_flush_batch") = old.attr("fn"),
        py::arg("interval_s") = py::float_(was->interval), py::arg("batch_size") = py::int_(was->batch));
    launch(self, flusher, was->exit_wait, was->leftover, run);
}

namespace {

// The process whose wrappers the module's state serves; a fork hook that
// finds another one renews that state.
long long g_process = 0;

// After os.fork(), in the child: the parent's flush threads do not run here
// and any lock of the wrappers may have been held by one of the parent's
// threads. Each wrapper gets fresh state and its own flush thread, with an
// empty queue (what the parent queued is the parent's to deliver, never
// twice). The thread starts here, at once: the child's wrappers are then just
// like wrappers made in it, the write path needs no check, and no first write
// can race the exit steps to start one. A child that never writes pays one
// idle thread per wrapper; one whose provider refuses this process gets none.
void renew_in_child() {
    long long here = vh::process_id();
    if (here == g_process) return;
    g_process = here;
    vh::Module& mod = vh::Module::current();
    mod.set("_EXIT_FLUSHERS", py::list());
    renew_vectorwraps_in_child();
    renew_graphwraps_in_child();
}

}  // namespace

void register_exithooks(vh::Module& m) {
    g_process = vh::process_id();
    vh::at_fork_in_child(py::cpp_function([]() {
        try {
            renew_in_child();
        } catch (py::error_already_set& e) {  // nothing may leave a fork hook
            vh::log(logger(), vh::ERROR, "fork: the caching layer could not renew its state in the child: %s",
                    e.value());
        } catch (std::exception& e) {
            vh::log(logger(), vh::ERROR, "fork: the caching layer could not renew its state in the child: %s",
                    py::str(e.what()));
        }
    }));

    // Exit of a flush thread, in two steps (see `_exit_drain_all` and
    // `_exit_flush_all`): stop it and wait, bounded, for its final flush; then
    // say what could not be delivered.
    m.def("def _exit_flush(flusher, wait_s, leftover_note)",
          [](vh::Args& a) -> py::object {
              py::object t = py::reinterpret_borrow<py::object>(a[0]);
              double wait_s = seconds_arg(a[1], "wait_s", true);
              flush_state(t);
              t.attr("stop")();
              exit_join_and_report(t, wait_s, wait_s, a[2]);
              return py::none();
          });

    // Registered flush threads: (flusher, wait_s, leftover_note), in start order.
    m.set("_EXIT_FLUSHERS", py::list());

    m.def("def _exit_drain_all()",
          [](vh::Args&) -> py::object {
              // Exit begins, before the thread pools shut down (milvus-lite serves from one)
              // and while every store is open: every flush thread hands over all it holds;
              // then the program's own threads are given the time to end, and what they
              // wrote meanwhile is handed over too. Bounded, all of it, by the longest
              // VH_CACHE_EXIT_WAIT_S.
              double start = steady_now();
              auto first = request_drains();
              double longest = 0;
              for (auto& [st, req, wait_s] : first) longest = std::max(longest, wait_s);
              if (first.empty()) return py::none();
              double deadline = start + longest;
              for (;;) {
                  py::list running = program_threads();
                  double left = deadline - steady_now();
                  if (py::len(running) == 0) break;
                  if (left <= 0) {
                      std::string names;
                      for (auto t : running) names += (names.empty() ? "" : ", ") + vh::str_of(t.attr("name"));
                      vh::log(logger(), vh::INFO, "%s",
                              py::str("exit: " + std::to_string(py::len(running)) +
                                      " threads of the program still running after " + float_text(longest) +
                                      "s (" + names + "); their later writes wait for the final flush"));
                      break;
                  }
                  running[py::int_(0)].attr("join")(py::float_(left));
              }
              for (auto& [st, req, wait_s] : request_drains()) {
                  double until = start + wait_s;
                  while (st->drain_done.load() < req && !st->ended.load()) {
                      double left = until - steady_now();
                      if (left <= 0) break;
                      st->drained->wait(left);
                      st->drained->clear();
                  }
              }
              return py::none();
          });

    m.def("def _exit_flush_all()",
          [](vh::Args&) -> py::object {
              // After the program's own threads have ended: stop every flush thread
              // (their final flushes run side by side), wait, bounded, and report.
              g_final_flush_begun = true;
              py::list entries = vh::import_attr("builtins", "list")(vh::Module::current().attr("_EXIT_FLUSHERS"));
              double start = steady_now();
              for (auto e : entries) e[py::int_(0)].attr("stop")();
              for (auto e : entries) {
                  double wait_s = seconds_arg(e[py::int_(1)], "wait_s", true);
                  exit_join_and_report(e[py::int_(0)], wait_s, std::max(0.0, start + wait_s - steady_now()), e[py::int_(2)]);
              }
              return py::none();
          });
}

}  // namespace stashfront
