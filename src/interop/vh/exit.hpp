// Work at a normal interpreter exit that must still reach stores and
// services opened through client libraries.
//
// `atexit` runs its handlers last-registered first, so a library that
// registers its own shutdown after ours (milvus-lite does when its first
// store opens) closes before our handler runs; and the thread pools of
// `concurrent.futures` (an in-process server's workers among them) are shut
// down before any `atexit` handler. Both hooks below run ahead of that,
// whatever order things were opened in. Each `fn` is called with no
// arguments; register a given `fn` once.
#pragma once

#include "vh/core.hpp"

namespace vh {

// `fn()` runs as soon as the interpreter begins a normal exit: before the
// non-daemon threads are joined, before thread pools shut down, before every
// `atexit` handler. Work queued by threads that are still running goes on
// after it (see `at_exit_first`).
void at_exit_start(py::handle fn);

// `fn()` runs once the non-daemon threads have ended, as the first `atexit`
// handler: ahead of every handler registered before or after this call.
// Among themselves, hooks registered here run last-registered first.
void at_exit_first(py::handle fn);

// Whether the runtime's thread pools (`concurrent.futures`) have shut down
// for exit: none takes new work any more, so a client served by one in this
// process (milvus-lite's in-process gRPC server) would wait for good. True
// from the start of exit on (right after the `at_exit_start` hooks).
//
// From the first call of `at_exit_start` or of this, in each interpreter, the
// exit also stops milvus-lite's in-process servers right before the pools
// shut down (after every `at_exit_start` hook), requests in flight given a
// short bound: a request reaching such a server once its pool has shut
// would end the server's polling thread, and the interpreter would then join
// a pool worker waiting for that thread for good. A forked child leaves the
// servers it inherited alone (the parent's: their copies are never stopped).
bool thread_pools_closed();

}  // namespace vh
