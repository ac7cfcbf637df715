// Worker processes: work on outside input that may cost any amount of time or
// memory (a parser of strangers' files) done in other interpreters, each
// request with a wall-clock deadline and each worker with a memory cap.
//
// A worker is a fresh interpreter started by exec (never a fork of this
// process, which may have threads), running `<module>._serve()` of one of
// the package's own modules; it works from any caller: a program with
// threads, a daemonic `multiprocessing` worker (which may not have children
// of its own through `multiprocessing`), an embedded interpreter whose
// `sys.executable` is not a Python (the installation's own interpreter is
// found under `sys.prefix` then). It talks to this process over a socket
// pair in length-prefixed frames of `wire_dump` values.
//
// The workers belong to the whole process: one service, whose own native
// thread (no Python, no signals) starts them, sends each free one the next
// request and reads every reply as it comes, whatever the callers are doing.
// A WorkerPool is one caller's share: the pools of one module open at once
// share its workers, never more than the largest `workers` among them, a
// free worker going to the pool with the fewest requests in hand, then to
// the one whose requests have held workers least; a pool whose workers
// differ (memory cap, command, environment) takes the place of an idle
// worker of another kind where none of its own is free. One pool's
// slow requests never keep another waiting for long: where every worker has
// been held for over a second by other pools' requests, a pool with requests
// waiting starts workers of its own beyond that bound, up to its fair part
// (the bound over the pools at work, at least one) and never more than the
// bound again in all; they end once no such pool needs them. A request's
// deadline (its pool's own) runs from when its worker has it until its
// reply is whole (a caller busy elsewhere costs no reply). The service
// ends a worker past its deadline and starts another in its place; a worker
// that dies, even halfway through a message, is reaped and reported, never
// waited for. A worker is started only where the waiting requests would
// keep it busy longer than a start takes (or none is free); a start that
// fails is tried again whenever a worker is needed (after one ended, or a
// second later). No worker outlives the last open pool (each is ended and
// reaped when the last pool is closed or destroyed, an exception or
// KeyboardInterrupt included), nor the process (Linux: the parent-death
// signal, armed for the service thread); no handle of this process reaches
// a worker beyond its own socket and output pipe. A child forked from this
// process starts a service of its own; a pool opened before the fork serves
// only its parent.
#pragma once

#include "vh/core.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vh {

// Messages between a process and its workers: None, bool, int (64 bits),
// float, str (any code point, lone surrogates included), bytes, and lists or
// tuples of these (read back as lists), nested at most 16 deep. Reading
// checks every length and tag: a malformed message is a ValueError, never a
// crash.
std::string wire_dump(py::handle value);
py::object wire_load(std::string_view data);

struct WorkerConfig {
    std::string module;  // dotted name of the module whose `_serve()` a worker runs
    std::string what;    // the workers in messages, e.g. "PDF reading process"
    std::string hint;    // added to the error when no worker can start
    unsigned long long memory_bytes = 0;  // each worker's address space; 0: no cap
    double deadline_s = 0;                // per request, wall clock; 0: none
    size_t max_reply = 0;                 // bytes of one reply; 0: no bound
    // Environment variables whose names begin with this are the caller's own
    // settings, not the worker's (what a request needs of them, it carries):
    // a worker does not get them, so pools that differ only in them (or in
    // `deadline_s`, `max_reply` and `workers`) share workers. Empty: none.
    std::string own_settings;
};

struct WorkerOutcome {
    enum Kind { replied, timed_out, ended };
    Kind kind = ended;
    std::string reply;   // replied: the reply's frame
    std::string ending;  // ended: how the worker ended ("was killed by signal 11
                         // (SIGSEGV)"), with the last line of its error output
    bool out_of_memory = false;  // ended or timed out after an allocation failed in it
};

class WorkerPool {
public:
    // Up to `workers` workers (at least 1; shared with the other open pools
    // of the module, and twice as many while other pools' slow requests hold
    // them); requests up to `window` beyond the one last taken are sent ahead
    // (at least `workers`).
    WorkerPool(WorkerConfig config, size_t workers, size_t window);
    ~WorkerPool();  // close()
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Open the pool and wait until a worker is ready for it (the GIL
    // released; KeyboardInterrupt and the like come through). RuntimeError
    // naming the interpreter and why, with the configuration's hint, when
    // none could start.
    void start();
    // Queue a request (a `wire_dump` value), before `start` or after (those
    // queued before are weighed when it starts workers); its number, from 0.
    size_t submit(std::string request);
    // Wait for request `n` (GIL released, signals checked): its reply, or
    // how its worker was ended. A request is sent when a worker is free;
    // a worker that ended is replaced while requests wait. RuntimeError
    // ("<what> could not start, and none is left: <why>; <hint>") when no
    // worker is left and none can start.
    WorkerOutcome take(size_t n);
    // Close the pool: its workers still busy with its requests are ended
    // and reaped at once; the last pool's close ends every worker and the
    // service thread's handle.
    void close() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The worker's side, for a module's `_serve()`.
class WorkerChannel {
public:
    // Take over this process as a pool's worker: false (nothing changed) when
    // fd 0 is not a pool's socket or its first frame is not a pool's. Else
    // the process ends with the thread that started it, leaves SIGINT to it,
    // moves the socket off fd 0 (the null device takes its place), watches
    // for failed allocations, caps its address space, and says it is ready.
    bool open();
    // The next request; false when the pool closed the socket (or it broke).
    bool next(std::string& request);
    // Send the reply to the request `next` gave; `last`: this process ends
    // after it (the pool sends it nothing more and starts another).
    void reply(const std::string& payload, bool last = false);
    // Whether an allocation failed since `next` gave the request (a
    // MemoryError raised, even one a library caught and went on after).
    bool out_of_memory() const;
    // Lift the memory cap (to reply after memory ran out, then end).
    void lift_memory_cap();

private:
    int fd_ = -1;
};

}  // namespace vh
