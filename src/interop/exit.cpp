#include "vh/exit.hpp"

#include "vh/platform.hpp"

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

}  // namespace

void at_exit_start(py::handle fn) {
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
    // Only a pool module already imported can have shut anything down.
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (!modules || !PyDict_Check(modules)) return false;
    PyObject* pools = PyDict_GetItemString(modules, "concurrent.futures.thread");  // borrowed
    if (!pools) return false;
    return truthy(getattr_or(pools, "_shutdown", py::bool_(false)));
}

}  // namespace vh
