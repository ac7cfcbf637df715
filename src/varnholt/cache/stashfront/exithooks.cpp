// Exit of the flush threads: `_exit_flush`, `_exit_drain_all`,
// `_exit_flush_all`, the register `_EXIT_FLUSHERS`, and `start_flusher`, which
// starts a wrapper's thread and hooks the exit steps in on first use.
#include "flushthread.hpp"

#include "common.hpp"

#include <algorithm>
#include <tuple>

namespace stashfront {

namespace {

// Wait up to `left` seconds for a stopped flush thread to end, then report:
// an error line when it is still running, or the number of items it could
// not deliver.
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
        vh::log(lg, vh::ERROR, "%s",
                py::str(name + ": exit: final flush still running after " + float_text(wait_s) + "s; not waiting longer" +
                        vh::str_of(note)));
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

}  // namespace

void start_flusher(py::handle self, const char* name, const char* fn_name, const char* batch_default,
                   const char* leftover) {
    double interval = PyFloat_AsDouble(env_float("VH_CACHE_FLUSH_S", "0.75").ptr());
    py::int_ batch = env_int("VH_CACHE_BATCH", batch_default);
    double exit_wait = env_seconds("VH_CACHE_EXIT_WAIT_S", "5", true);
    py::object flusher = vh::Module::current().attr("_FlushThread")(
        py::arg("name") = name, py::arg("fn_flush_batch") = py::getattr(self, fn_name),
        py::arg("interval_s") = interval, py::arg("batch_size") = batch);
    self.attr("_flusher") = flusher;
    flusher.attr("start")();
    vh::Module& mod = vh::Module::current();
    mod.attr("_EXIT_FLUSHERS").attr("append")(py::make_tuple(flusher, py::float_(exit_wait), py::str(leftover)));
    if (!vh::truthy(vh::getattr_or(mod.handle(), "_EXIT_HOOKED", py::bool_(false)))) {
        // Before the stores shut down, whatever order they were opened in.
        vh::at_exit_start(mod.attr("_exit_drain_all"));
        vh::at_exit_first(mod.attr("_exit_flush_all"));
        mod.set("_EXIT_HOOKED", py::bool_(true));
    }
}

void register_exithooks(vh::Module& m) {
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
              // Exit begins: every flush thread hands over all it holds now, while the
              // stores and their client libraries are all still open. Bounded wait.
              py::list entries = vh::import_attr("builtins", "list")(vh::Module::current().attr("_EXIT_FLUSHERS"));
              double start = steady_now();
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
                  asked.emplace_back(st, req, start + wait_s);
              }
              for (auto& [st, req, deadline] : asked) {
                  while (st->drain_done.load() < req && !st->ended.load()) {
                      double left = deadline - steady_now();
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
