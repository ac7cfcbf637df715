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
void repost_interrupt(py::error_already_set& e) noexcept;

}  // namespace vh
