// Clients that do not survive a fork.
//
// A child made by fork() gets a copy of its parent's memory but none of its
// other threads: an embedded database's workers, a gRPC channel's poller, an
// in-process server's pool, and every lock one of them held at that moment,
// stay behind; a file lock stays the parent's. A client made before the fork
// then hangs or corrupts in the child. An object that makes such a client
// binds itself to its process (`bind_to_process`) and checks before every use
// (`require_bound_process`): from another process it refuses with a
// RuntimeError that says to make it after the fork. State of our own that a
// child must renew (native locks another thread held at the fork, threads
// that do not exist there) is renewed by a hook `at_fork_in_child` registers.
#pragma once

#include "vh/core.hpp"

#include <string>

namespace vh {

// Bind `owner` (its attribute `_vh_pid`) to this process, unless it is bound
// already.
void bind_to_process(py::handle owner);

// RuntimeError when `owner` is bound to another process (this one is a child
// forked from it); `what` names the client in the message, e.g. "The Chroma
// client". An unbound owner passes.
void require_bound_process(py::handle owner, const std::string& what);

// `fn()` runs in every child made by os.fork() (multiprocessing's fork start
// method and pre-forking servers included), after the runtime's own renewal
// (threading, logging); nothing where the platform has no fork. An error of
// `fn` is printed by the runtime and otherwise ignored: catch what you can.
void at_fork_in_child(py::handle fn);

}  // namespace vh
