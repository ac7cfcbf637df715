// Ctrl-C inside a library that catches the signal handler's exception
// itself. DuckDB's Python client looks for signals while a statement runs;
// when the handler raises (Ctrl-C: KeyboardInterrupt) it ends the statement
// with RuntimeError("Query interrupted"), the handler's exception dropped: an
// `except Exception` around the statement would eat Ctrl-C. (DuckDB's own
// InterruptException is what `interrupt()` of another thread gives: not a
// signal.)
#pragma once

#include "vh/core.hpp"

namespace vh {

// Whether `e` is Ctrl-C: KeyboardInterrupt, or a statement that a signal
// handler's exception ended (DuckDB's RuntimeError "Query interrupted").
bool is_interrupt(py::error_already_set& e);

// Raise KeyboardInterrupt (its cause the library's error) in place of a
// statement that a signal handler's exception ended; anything else returns.
void reraise_interrupt(py::error_already_set& e);

// Post Ctrl-C again when `e`, which is being dropped (in a destructor's
// cleanup), is one: the handler runs again at the next check for signals.
// Post it after the error is reported (`discard_as_unraisable`): the handler
// would otherwise run inside the report and be dropped with it.
void repost_interrupt(py::error_already_set& e) noexcept;

// Run `step`, a statement that undoes or ends what an interrupted one began (a
// rollback, a detach), to its end although Ctrl-C ends it: it is run again
// while Ctrl-C ends it (at most `tries` times; then that interruption is
// raised). Whether Ctrl-C was met, for the caller to post it again
// (`PyErr_SetInterrupt`) where it is not already on its way. `step` must do
// its work again when run again (its "done" mark set only once it is done).
template <class F>
bool run_through_interrupts(F&& step, int tries = 100) {
    bool met = false;
    for (int n = 1;; ++n) {
        try {
            step();
            return met;
        } catch (py::error_already_set& e) {
            if (!is_interrupt(e) || n >= tries) throw;
            met = true;
        }
    }
}

}  // namespace vh
