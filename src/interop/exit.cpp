#include "vh/exit.hpp"

#include "vh/platform.hpp"
#include "vh/process.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace vh {

namespace {

// The runtime's hook list run at the start of `threading._shutdown` (3.9 and
// later), or None where the runtime has none.
py::object shutdown_start_registry() {
    py::object threading = py::module_::import("threading");
    return getattr_or(threading, "_register_atexit", py::none());
}

// Register on the start-of-exit list; false when there is none or exit has
// already begun.
bool register_at_start(py::handle fn) {
    py::object reg = shutdown_start_registry();
    if (reg.is_none()) return false;
    // The thread pools register their own shutdown on the same list when
    // first imported; the list runs last-registered first, so importing them
    // now puts our hook ahead of theirs.
    py::module_::import("concurrent.futures.thread");
    try {
        reg(fn);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;  // "can't register atexit after shutdown"
        return false;
    }
    return true;
}

// How long exit waits for an in-process server's requests in flight to end
// before the thread pools shut down (milvus-lite's own shutdown waits as long).
constexpr double kServerGraceS = 2.0;

// Where a forked child keeps milvus-lite's servers it inherited (an attribute
// of its `threading` module): they are the parent's, and the child's exit
// must not stop its copies of them.
constexpr const char* kInheritedMark = "_varnholt_pools_guard_inherited";

// The milvus-lite server table of this process, or None.
py::object lite_servers() {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    PyObject* lite =
        (modules && PyDict_Check(modules)) ? PyDict_GetItemString(modules, "milvus_lite.server_manager") : nullptr;
    if (!lite) return py::none();
    py::object manager = getattr_or(lite, "server_manager_instance", py::none());
    py::object table = getattr_or(manager, "_servers", py::none());
    return PyDict_Check(table.ptr()) ? table : py::none();
}

// In a forked child: remember the servers present at the fork (all of them
// the parent's; a server the child starts later is its own).
void note_inherited_servers() {
    try {
        py::list inherited;
        py::object table = lite_servers();
        if (!table.is_none())
            for (auto e : py::module_::import("builtins").attr("list")(table.attr("values")()))
                inherited.append(e[py::int_(0)]);
        py::module_::import("threading").attr(kInheritedMark) = inherited;
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
}

// Before the thread pools shut down for exit: stop the gRPC servers that
// serve from them in this process (milvus-lite's), letting the requests in
// flight end within a bound. Once the pools are shut, the next request such a
// server takes ends its polling thread ("cannot schedule new futures after
// shutdown"), and a worker of the pool waiting for that thread would be
// joined by the interpreter for good: a server stopped first takes no
// request any more. The servers stay in milvus-lite's table, whose own exit
// handler closes their databases later. A forked child leaves alone the
// servers it inherited (the parent's). Nothing may leave an exit hook.
void stop_in_process_servers() {
    try {
        py::object table = lite_servers();
        if (table.is_none()) return;
        py::list entries = py::module_::import("builtins").attr("list")(table.attr("values")());
        py::object inherited = getattr_or(py::module_::import("threading"), kInheritedMark, py::list());
        std::vector<py::object> stopping;
        for (auto e : entries) {
            try {
                py::object server = e[py::int_(0)];
                bool parents = false;
                for (auto s : inherited) parents = parents || s.is(server);
                if (parents) continue;  // the parent's: its copy here is never stopped
                stopping.push_back(server.attr("stop")(py::float_(kServerGraceS)));
            } catch (py::error_already_set& err) {
                if (!err.matches(PyExc_Exception)) throw;
            }
        }
        for (auto& done : stopping) done.attr("wait")(py::float_(kServerGraceS + 1.0));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
    }
}

// Where the modules (each has its own copy of the kit) agree that the guard
// is registered: an attribute of the interpreter's `threading` module, which
// holds the start-of-exit list itself.
constexpr const char* kGuardMark = "_varnholt_pools_guard";

// Registered once per interpreter, ahead of every other start-of-exit hook
// of ours, so that it runs after them (the list runs last-registered first:
// the caching layer's delivery still reaches milvus-lite) and right before
// the pools shut down. From the first start-of-exit hook, or the first check
// of `thread_pools_closed` (a milvus-lite store in use).
void guard_pools_once() {
    // This module's copy remembers the interpreters it has seen guarded (a
    // check on every milvus-lite call need not look it up each time).
    static std::mutex m;
    static std::set<int64_t> known;
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    {
        std::lock_guard<std::mutex> g(m);
        if (known.count(id)) return;
    }
    py::object threading = py::module_::import("threading");
    if (!py::hasattr(threading, kGuardMark)) {
        py::cpp_function guard([]() { stop_in_process_servers(); });
        if (!register_at_start(guard)) return;  // exit has begun: too late to guard
        threading.attr(kGuardMark) = guard;
        // A child forked later inherits the guard and the parent's servers.
        at_fork_in_child(py::cpp_function([]() { note_inherited_servers(); }));
    }
    std::lock_guard<std::mutex> g(m);
    known.insert(id);
}

}  // namespace

void at_exit_start(py::handle fn) {
    guard_pools_once();
    if (!register_at_start(fn)) py::module_::import("atexit").attr("register")(fn);
}

void at_exit_first(py::handle fn) {
    py::object f = py::reinterpret_borrow<py::object>(fn);
    py::module_ atexit = py::module_::import("atexit");
    atexit.attr("unregister")(f);
    atexit.attr("register")(f);
    // When exit begins, move `fn` behind every atexit handler registered
    // since, so that it runs first.
    py::cpp_function promote([f]() {
        py::module_ ax = py::module_::import("atexit");
        ax.attr("unregister")(f);
        ax.attr("register")(f);
    });
    register_at_start(promote);
}

bool thread_pools_closed() {
    guard_pools_once();
    // Only a pool module already imported can have shut anything down.
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return false;
    PyObject* pools = PyDict_GetItemString(modules, "concurrent.futures.thread");  // borrowed
    if (!pools) return false;
    return truthy(getattr_or(pools, "_shutdown", py::bool_(false)));
}

}  // namespace vh
