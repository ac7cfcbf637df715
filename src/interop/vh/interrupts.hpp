// Ctrl-C inside a library that catches the signal handler's exception
// itself. DuckDB's Python client looks for signals while a statement runs;
// when the handler raises (Ctrl-C: KeyboardInterrupt) it ends the statement
// with RuntimeError("Query interrupted"), the handler's exception dropped: an
// `except Exception` around the statement would eat Ctrl-C. (DuckDB's own
// InterruptException is what `interrupt()` of another thread gives: not a
// signal.)
#pragma once

#include "vh/core.hpp"

#include <functional>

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

// What becomes of the Ctrl-C that `hold_interrupts` held off.
enum class HeldInterrupt {
    // Posted again once the work is done, so that the application's handler
    // runs then (its KeyboardInterrupt raised from `hold_interrupts`).
    deliver,
    // Part of the interruption the caller raises already (it says what an
    // interruption ended, then raises it): nothing more comes of it.
    fold,
};

// Run `work` (a line that must be written whole: a log call saying what came
// of a merge) with Ctrl-C held off, so that a Ctrl-C while it runs does not
// end it half-way and is not lost. Only where Ctrl-C reaches Python code: on
// the main thread of the main interpreter, while SIGINT's handler is a Python
// callable (`default_int_handler` or the application's) and the process's
// handler is not SIG_DFL, SIG_IGN nor one that takes the signal's
// information; elsewhere, and inside another hold (of any module), `work`
// runs as it is. The process's SIGINT handler is swapped for one that only
// notes the signal while `work` runs, and the previous one put back exactly
// afterwards, whatever `work` did (a handler installed meanwhile stays). A
// Ctrl-C that came before and whose handler has not run yet is taken back and
// held with the rest. All that is held is one interruption, as the runtime
// counts the Ctrl-C that come between two of its checks: with `deliver` it is
// posted again as the runtime posts a signal and its handler run before
// `hold_interrupts` returns (or, when `work` raised, at the next check, that
// error going on first); with `fold` it is dropped. Call it with no Python
// error set.
void hold_interrupts(const std::function<void()>& work, HeldInterrupt then = HeldInterrupt::deliver);

}  // namespace vh
