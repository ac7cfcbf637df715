// A Python call waited for at most a bound, whatever the callee.
//
// A client's own timeout bounds only the clients that take one (a request
// timeout of an HTTP client), and not its pauses between tries. Here the
// call runs on a daemon thread of its own while the caller waits at most the
// bound (the GIL released, signals still delivered): past it the caller gets
// a TimeoutError and goes on. Nothing can end a Python call from outside, so
// the call given up on runs to its end in the background; its answer is then
// dropped (an error included). While it runs it takes the GIL like any
// thread, and at interpreter exit it is ended as daemon threads are.
//
// Calls go through a lane, and a lane runs one call at a time: a call given
// up on keeps its lane until it returns, and the lane's next call waits for
// it within its own bound (TimeoutError when it is still running at the
// bound). So a callee that never returns costs one thread per lane, however
// often it is called, never one per call. A caller whose call is the same
// work as the one the lane runs (the same callable, equal arguments and
// keywords: a lane is for calls whose answer depends on their arguments
// only, such as an embedding) does not queue behind it to make it again: it
// waits for that call's answer within its own bound and gets it too (an
// error included), also when the caller that made the call has given up on
// it. A child made by fork() starts with a free lane (the parent's call does
// not run there).
//
// A bound counts from its caller's own start (`Deadline`), and covers all of
// its waits: one for the lane, one for the call, and whatever the caller
// waited for before it called (a lock its work needs), so concurrent callers
// behind a call that never returns each give up at their own bound, not one
// bound after another.
#pragma once

#include "vh/core.hpp"

namespace vh {

// A point in time a caller gives up at: `bound_s` seconds after its start
// (when the Deadline was made). `bound_s` 0, below, infinity or NaN: none.
struct Deadline {
    double end_s;    // on the steady clock (`steady_seconds` of vh/threads.hpp)
    double bound_s;  // the bound it was made with, for messages
    static Deadline after(double bound_s);
    bool bounds() const;
    // Seconds left (below 0 once passed); infinity when it bounds nothing.
    double left() const;
    // Moved later to `end_s` (never earlier).
    void extend_to(double end_s);
};

// A new lane whose calls run on daemon threads named `thread_name`.
py::object call_lane(const char* thread_name);

// Whether `timeout_s` bounds anything: a number above 0 and finite.
bool is_bound(double timeout_s);

// `fn(*args, **kwargs)` on the lane's thread, waited for at most `timeout_s`
// seconds; its result, or its error raised here. TimeoutError when it does
// not return in time, or when the lane's earlier call, given up on, is still
// running at the bound. Where `timeout_s` bounds nothing (0, below, infinity)
// `fn` is called here, on the caller's thread.
// A call that finds the lane busy with the same work shares that call's
// answer; one whose `by` has passed once the lane is free is not started
// (TimeoutError).
py::object call_within(py::handle lane, py::handle fn, py::handle args, py::handle kwargs, double timeout_s);
py::object call_within(py::handle lane, py::handle fn, py::handle args, py::handle kwargs, const Deadline& by);

}  // namespace vh
