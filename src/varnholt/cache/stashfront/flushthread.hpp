// The write-behind thread's native state (`_FlushThread`), for the files that
// stop, drain or count it, and the start of a wrapper's flush thread.
#pragma once

#include "vh/kit.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace stashfront {

// ---------------------------------------------------------------------------
// _FlushThread: native state (never freed: the thread may be unwound at exit)
// ---------------------------------------------------------------------------

struct FlushState {
    std::mutex m;  // guards q, later, stop, closed; never held across a Python call
    std::vector<PyObject*> q;
    std::vector<std::pair<double, PyObject*>> later;  // retries not yet due
    bool stop = false;
    // The thread has taken its final batch (or was made once the final flush
    // had run, and never runs; or exit gave it up): the wrappers' writes are
    // no longer queued.
    bool closed = false;
    double exit_wait = 5.0;  // how long exit waits for this thread (VH_CACHE_EXIT_WAIT_S)
    std::string leftover;    // added to its exit report of what it could not deliver
    vh::Signal* wake = vh::Signal::create();
    std::string name;
    double interval = 0.75;
    long long batch = 64;
    std::atomic<long long> undelivered{0};  // dropped at the final cycle
    std::atomic<bool> ended{false};
    // Flush-now requests (exit begins): `drain_req` under `m`; the thread sets
    // `drain_done` to the request it served once that flush has returned.
    long long drain_req = 0;
    std::atomic<long long> drain_done{0};
    // Exit waited long enough: the callback stops before its next store call
    // (what it leaves is counted in `undelivered`), so that no call into a
    // client library is still running when the interpreter goes away.
    std::atomic<bool> abandon{false};
    vh::Signal* drained = vh::Signal::create();
    // The batch the thread holds (under `m`, for the exit report while its flush
    // still runs): `held` items in all, of which `unsent` no store call has
    // taken yet. The thread sets both when it takes a batch, and `unsent` to 0
    // as it hands the batch to its callback (all of it may be in a store call);
    // a callback that knows better lowers both before each store call
    // (`set_store_call`): what earlier calls delivered is held no more.
    long long held = 0;
    long long unsent = 0;
};

// The callback of the batch in progress, before a store call: `in_call` of its
// items go into that call, and `not_begun` more are in no store call yet (none
// will take them once the flush is given up, `abandon`); the rest of the batch
// is settled (delivered, or queued again and counted there).
void set_store_call(FlushState* st, long long in_call, long long not_begun);
// The callback gives up `n` items at exit that no store call took: counted
// as undelivered, and no longer as unsent.
void give_up_unsent(FlushState* st, long long n);

// The native state of a `_FlushThread`.
FlushState* flush_state(py::handle t);

// True while the thread runs an exit flush: the one asked for as exit begins,
// or the final one after a stop.
bool exit_flush_running(FlushState* st);
// A wrapper's write: queue `item` on the thread `t`. False, queuing nothing,
// once the thread has taken its final batch (or exit gave it up while a
// store call still ran); the caller then delivers the
// item itself, after `flush_wait_ended`, or refuses it. (`enqueue` itself
// keeps accepting items after the final batch, which are never delivered.)
bool flush_offer(py::handle t, py::handle item);

// Wait, at most the thread's exit wait, for a closed thread's final flush to
// end, so that a write delivered by its caller lands after it (newest version
// last); false when that flush is still running (at once when exit has
// given it up already).
bool flush_wait_ended(py::handle t);

// Starts the wrapper `self`'s flush thread (`self._flusher`, named `name`,
// calling `self.<fn_name>` with each batch; VH_CACHE_BATCH, else
// `batch_default`, items at most) and registers it for exit, with `leftover`
// added to the exit report of what it could not deliver. In exithooks.cpp.
void start_flusher(py::handle self, const char* name, const char* fn_name, const char* batch_default,
                   const char* leftover);

// In a child made by fork(): renew the wrapper `self`'s flush thread (the
// parent's does not run here): a new thread with the old one's settings,
// queue empty (what the parent queued is the parent's to deliver), started
// and registered for exit; or, when it is not to `run`, closed and never
// started. In exithooks.cpp.
void restart_flusher_in_child(py::handle self, bool run);

}  // namespace stashfront
