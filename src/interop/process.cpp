/*
 * Ties an object to the process that made it by recording the process id as _vh_pid, so that using
 * it in a forked child raises a RuntimeError; it also registers child-side fork hooks where
 * os.register_at_fork exists.
 */
#include "vh/process.hpp"

#include "vh/checked.hpp"

namespace vh {

void bind_to_process(py::handle owner) {
    // The first binding wins: an object already bound keeps its process id.
    if (!getattr_or(owner, "_vh_pid", py::none()).is_none()) return;
    owner.attr("_vh_pid") = py::int_(process_id());
}

void require_bound_process(py::handle owner, const std::string& what) {
    py::object bound = getattr_or(owner, "_vh_pid", py::none());
    if (bound.is_none()) return;
    long long made_in = as_long(bound);
    long long here = process_id();
    if (made_in == here) return;
    runtime_error(what + " was made in process " + std::to_string(made_in) + " and cannot be used in process " +
                  std::to_string(here) + ", a child forked from it: its connection does not survive a fork. " +
                  "Make it after the fork (in each worker process), not before.");
}

void at_fork_in_child(py::handle fn) {
    py::object reg = getattr_or(py::module_::import("os"), "register_at_fork", py::none());
    if (reg.is_none()) return;
    reg(py::arg("after_in_child") = fn);
}

}  // namespace vh
