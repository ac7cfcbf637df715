// `_FlushThread`: the write-behind thread ("VSFlush", "KGFlush") whose loop is
// C++; producers append under a short lock and return.
#include "flushthread.hpp"

#include "common.hpp"

#include <algorithm>

namespace stashfront {

// Fetches the FlushState kept in the `_vh_native` capsule named "vh.FlushThread"; a thread whose
// `__init__` has not run raises RuntimeError "vh.FlushThread is not initialized".
FlushState* flush_state(py::handle t) { return native<FlushState>(t, "vh.FlushThread"); }

// Records how a held batch splits around a store call: negatives count as zero, and `held` is
// everything held. For example in_call 3 and not_begun 2 give unsent 2 and held 5, which an exit
// report then shows as 2 sure and up to 3 more.
void set_store_call(FlushState* st, long long in_call, long long not_begun) {
    std::lock_guard<std::mutex> g(st->m);
    st->unsent = std::max(0LL, not_begun);
    st->held = st->unsent + std::max(0LL, in_call);
}

// Moves `n` items from those held but not yet sent to the undelivered count; `held` and `unsent`
// never drop below zero.
void give_up_unsent(FlushState* st, long long n) {
    std::lock_guard<std::mutex> g(st->m);
    st->undelivered += n;
    st->unsent = std::max(0LL, st->unsent - n);
    st->held = std::max(0LL, st->held - n);
}

// True while a stop has been asked for or a drain request has not yet been answered.
bool exit_flush_running(FlushState* st) {
    std::lock_guard<std::mutex> g(st->m);
    return st->stop || st->drain_req != st->drain_done.load();
}

namespace {

// Logging from the flush thread: raw C API only, so that nothing owning is
// alive in this frame if the thread is unwound at interpreter exit.
bool raw_enabled(PyObject* lg, int level) {
    // A failing `isEnabledFor` counts as disabled, and its error is cleared.
    PyObject* r = PyObject_CallMethod(lg, "isEnabledFor", "i", level);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) PyErr_Clear();
    return t > 0;
}

// The logger is looked up on the module at each call. Every failure along the way is cleared, so
// logging never raises into the loop.
void raw_log(int level, const std::string& msg, PyObject* exc = nullptr) {
    PyObject* mod = vh::Module::current().handle().ptr();
    PyObject* lg = PyObject_GetAttrString(mod, "logger");
    if (!lg) {
        PyErr_Clear();
        return;
    }
    if (raw_enabled(lg, level)) {
        // Invalid UTF-8 is replaced rather than failing, and the text goes in as the argument of
        // "%s", so percent signs in it are never taken as formatting.
        PyObject* text = PyUnicode_DecodeUTF8(msg.data(), Py_ssize_t(msg.size()), "replace");
        PyObject* meth = PyObject_GetAttrString(lg, "log");
        PyObject* args = text ? Py_BuildValue("(isO)", level, "%s", text) : nullptr;
        PyObject* kw = exc ? Py_BuildValue("{sO}", "exc_info", exc) : nullptr;
        PyObject* r = (meth && args) ? PyObject_Call(meth, args, kw) : nullptr;
        Py_XDECREF(r);
        Py_XDECREF(kw);
        Py_XDECREF(args);
        Py_XDECREF(meth);
        Py_XDECREF(text);
        if (!r) PyErr_Clear();
    }
    Py_DECREF(lg);
}

// The error being raised, as an exception object carrying its traceback (a
// new reference); the error indicator is cleared.
PyObject* fetch_exception() {
    // Returns nullptr when no error is set; normalising makes `v` an instance, so `exc_info` can
    // show it with its traceback.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return v;
}

// The pause after a failed flush: `seconds`, or less when a stop is requested
// meanwhile (the final flush must not wait for it).
void pause_unless_stopped(FlushState* st, double seconds) {
    // Only a stop ends the pause early: a wake from a new item just waits out the time that is
    // left.
    double end = steady_now() + seconds;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(st->m);
            if (st->stop) return;
        }
        double left = end - steady_now();
        if (left <= 0) return;
        st->wake->wait(left);
        st->wake->clear();
    }
}

// The thread's body.
void flush_run(PyObject* self, FlushState* st) {
    // `fn` is read once, so replacing `self.fn` after start has no effect. `pending` holds owned
    // references that carry across cycles until delivered or dropped.
    PyObject* fn = PyObject_GetAttrString(self, "fn");  // owned for the whole run
    if (!fn) vh::throw_python();
    std::vector<PyObject*> pending;
    // With `last` at zero, the first non-empty cycle passes the interval test on the wall clock,
    // so it flushes at once.
    double last = 0.0;
    for (;;) {
        bool idle;
        double wait_s = st->interval;
        {
            std::lock_guard<std::mutex> g(st->m);
            // Idle means nothing is queued, no stop is pending and no drain is outstanding; only
            // then does the thread wait. The wait is shortened to the earliest retry due: interval
            // 0.75 with a retry due in 0.2 waits 0.2, and one already due skips the wait.
            idle = st->q.empty() && !st->stop && st->drain_req == st->drain_done.load();
            if (idle && !st->later.empty()) {
                double now = steady_now();
                for (auto& [due, item] : st->later) wait_s = std::min(wait_s, std::max(0.0, due - now));
            }
        }
        if (idle && wait_s > 0) st->wake->wait(wait_s);
        // Cleared even when no wait happened; a wake set after the idle check is not lost, because
        // its item is taken under the lock just below.
        st->wake->clear();
        std::vector<PyObject*> taken, retries;
        bool stop;
        long long drain_req;
        {
            double now = steady_now();
            std::lock_guard<std::mutex> g(st->m);
            taken.swap(st->q);
            stop = st->stop;
            // The final take: later writes are delivered by their callers.
            if (stop) st->closed = true;
            drain_req = st->drain_req;
            std::vector<std::pair<double, PyObject*>> keep;
            for (auto& d : st->later) {
                // Retries move to pending when they are due, or all of them on a stop or an
                // outstanding drain; the rest stay in `later`.
                if (stop || drain_req != st->drain_done.load() || d.first <= now)
                    retries.push_back(d.second);
                else
                    keep.push_back(d);
            }
            st->later.swap(keep);
            // Before the call, everything the thread holds counts as not yet sent.
            st->held = st->unsent = static_cast<long long>(pending.size() + retries.size() + taken.size());
        }
        // Items that failed earlier go first, then retries, then new items.
        pending.insert(pending.end(), retries.begin(), retries.end());
        pending.insert(pending.end(), taken.begin(), taken.end());
        bool drain = drain_req != st->drain_done.load();
        double now = wall_now();
        // A flush happens when the batch size is reached, the interval has passed since the last
        // success, the wall clock went back, or on a stop or drain. Otherwise items accumulate:
        // batch 100 with 40 pending, 0.3s after a success at interval 0.75, waits.
        if (!pending.empty() && (static_cast<long long>(pending.size()) >= st->batch || now - last >= st->interval ||
                                 now < last || stop || drain)) {
            // The list gets its own references; `pending` keeps its references until the call
            // succeeds.
            PyObject* batch = PyList_New(Py_ssize_t(pending.size()));
            if (!batch) vh::throw_python();
            for (size_t i = 0; i < pending.size(); ++i) {
                Py_INCREF(pending[i]);
                PyList_SET_ITEM(batch, Py_ssize_t(i), pending[i]);
            }
            raw_log(vh::DEBUG, st->name + ": flushing batch size=" + std::to_string(pending.size()) +
                                   " stop=" + (stop ? "True" : "False"));
            {
                std::lock_guard<std::mutex> g(st->m);
                // From here on the whole batch is in the store call, so an exit report counts it
                // as "maybe".
                st->unsent = 0;
            }
            // Called without the lock, so producers can keep appending during the store call.
            PyObject* r = PyObject_CallOneArg(fn, batch);
            Py_DECREF(batch);
            if (r) {
                Py_DECREF(r);
                for (PyObject* p : pending) Py_DECREF(p);
                pending.clear();
                last = now;
            } else {
                // A BaseException that is not an Exception (such as SystemExit) ends the thread by
                // propagating; `ended` is not set on that path.
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    Py_DECREF(fn);
                    vh::throw_python();  // not an ordinary error: the thread ends with it
                }
                PyObject* exc = fetch_exception();
                // A callback that delivered part of the batch names the items it kept;
                // only those stay pending.
                PyObject* keep = exc ? PyObject_GetAttrString(exc, "_flush_keep") : nullptr;
                // An exact list in `_flush_keep` replaces `pending`, and an empty one leaves
                // nothing pending. With no such list, the whole batch stays pending for the next
                // cycle.
                if (keep && PyList_CheckExact(keep)) {
                    std::vector<PyObject*> kept;
                    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keep); ++i) {
                        PyObject* it = PyList_GET_ITEM(keep, i);
                        Py_INCREF(it);
                        kept.push_back(it);
                    }
                    for (PyObject* p : pending) Py_DECREF(p);
                    pending.swap(kept);
                }
                Py_XDECREF(keep);
                // Clears the AttributeError left when the exception has no `_flush_keep`.
                PyErr_Clear();
                PyObject* text = exc ? PyObject_Str(exc) : nullptr;
                std::string msg = st->name + ": flush error: ";
                if (text) {
                    // Backslash escapes let lone surrogates in the message encode.
                    PyObject* b = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
                    if (b) {
                        msg.append(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
                        Py_DECREF(b);
                    }
                    Py_DECREF(text);
                }
                PyErr_Clear();
                raw_log(vh::ERROR, msg, exc);
                Py_XDECREF(exc);
                {
                    std::lock_guard<std::mutex> g(st->m);
                    // After a failure nothing is in a call: what is left is all unsent.
                    st->held = st->unsent = static_cast<long long>(pending.size());
                }
                // The pause spaces out retries; after the final flush none follows.
                if (!stop && !drain) pause_unless_stopped(st, std::min(st->interval * 2.0, 30.0));
            }
        }
        if (pending.empty()) {
            std::lock_guard<std::mutex> g(st->m);
            st->held = st->unsent = 0;
        }
        // A drain is answered even when its flush failed. `drain_done` takes the request number
        // read at the take, so a drain asked for during the call is answered next cycle.
        if (drain) {
            st->drain_done = drain_req;
            st->drained->set();
        }
        // The final cycle makes one attempt. Leftovers are counted as undelivered, and `drained`
        // is set so that waiters in `_exit_drain_all` wake on the end.
        if (stop) {
            if (!pending.empty()) {
                raw_log(vh::DEBUG, st->name + ": stopping with " + std::to_string(pending.size()) +
                                       " pending items (dropping)");
                {
                    std::lock_guard<std::mutex> g(st->m);
                    st->undelivered += static_cast<long long>(pending.size());
                    st->held = st->unsent = 0;
                }
                for (PyObject* p : pending) Py_DECREF(p);
            }
            Py_DECREF(fn);
            st->ended = true;
            st->drained->set();
            return;
        }
    }
}

// `_FlushThread.__init__`: checks the interval and batch size, makes the native state.
py::object flush_init(vh::Args& a) {
    py::int_ batch;
    // Accepts int, float or any numbers.Real, truncated toward zero; anything else raises
    // TypeError (expected int).
    if (PyLong_Check(a[4].ptr()) || PyFloat_Check(a[4].ptr()) ||
        vh::isinstance(a[4], vh::import_attr("numbers", "Real")))
        batch = whole_arg(a[4], "batch_size");
    else
        arg_type_error(a[4], "batch_size", "int");
    // The interval must be finite and positive; zero is refused.
    double interval = seconds_arg(a[3], "interval_s");
    vh::import_attr("threading", "Thread").attr("__init__")(a[0], py::arg("name") = a[1],
                                                             py::arg("daemon") = true);
    a[0].attr("fn") = a[2];
    a[0].attr("interval_s") = py::float_(interval);
    a[0].attr("batch_size") = batch;
    // The capsule gets no destructor, so the pointer held by the running thread and the exit steps
    // stays valid for the life of the process.
    auto* st = new FlushState();  // never freed (see FlushState)
    st->name = vh::str_of(a[1]);
    st->interval = interval;
    // Clamped to the range of long long.
    st->batch = as_ll(batch);
    a[0].attr("_vh_native") = py::capsule(st, "vh.FlushThread");
    vh::log(logger(), vh::INFO, "%s",
            py::str(st->name + ": initialized flusher with interval_s=" + float_text(interval) +
                    ", batch_size=" + vh::str_of(batch)));
    return py::none();
}

// Appends `item` under the short lock and wakes the thread; with `offer`,
// not once the thread has taken its final batch (false then).
bool push_item(FlushState* st, py::handle item, bool offer) {
    size_t n;
    {
        std::lock_guard<std::mutex> g(st->m);
        // Only an offer checks `closed`; a plain enqueue always appends.
        if (offer && st->closed) return false;
        // The queue owns this reference until the thread delivers or drops the item, or
        // `_withdraw` takes it back.
        Py_INCREF(item.ptr());
        st->q.push_back(item.ptr());
        n = st->q.size();
    }
    st->wake->set();
    py::object lg = logger();
    if (vh::log_enabled(lg, vh::DEBUG)) {
        try {
            // Strings and integers show by repr; anything else shows only its type name. Ordinary
            // errors from logging are swallowed, and any other error propagates.
            py::object preview = (PyUnicode_Check(item.ptr()) || PyLong_Check(item.ptr()))
                                     ? py::reinterpret_borrow<py::object>(item)
                                     : py::object(py::str(Py_TYPE(item.ptr())->tp_name));
            vh::log(lg, vh::DEBUG, "%s: enqueued item=%r; q_len=%d", py::str(st->name), preview, py::int_(n));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log(lg, vh::DEBUG, "%s: enqueued item; q_len=%d", py::str(st->name), py::int_(n));
        }
    }
    return true;
}

// `_FlushThread.enqueue`: appends under the short lock and wakes the thread.
py::object flush_enqueue(vh::Args& a) {
    // Ignores `closed`: an item enqueued after the final take stays queued, and `_undelivered`
    // counts it.
    push_item(flush_state(a[0]), a[1], false);
    return py::none();
}

}  // namespace

// False once the final batch is taken; the caller must then deliver the item itself.
bool flush_offer(py::handle t, py::handle item) { return push_item(flush_state(t), item, true); }

bool flush_wait_ended(py::handle t) {
    FlushState* st = flush_state(t);
    // Once exit has abandoned this thread, this returns false at once rather than waiting again;
    // otherwise it joins for up to the thread's exit wait.
    if (st->ended.load()) return true;
    if (st->abandon.load()) return false;  // exit has waited its bound for this thread already
    if (vh::truthy(t.attr("is_alive")())) t.attr("join")(py::float_(st->exit_wait));
    return st->ended.load();
}

void register_flushthread(vh::Module& m) {
    vh::ClassBuilder(m, "_FlushThread")
        .base(vh::import_attr("threading", "Thread"))
        .doc("Background write-behind thread: gathers enqueued items and hands them, one list per\n"
             "flush, to its callback.")
        .method("def __init__(self, name: str, fn_flush_batch, interval_s, batch_size)", flush_init)
        .method("def enqueue(self, item)", flush_enqueue)
        .method("def _enqueue_later(self, item, delay_s)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    double delay = seconds_arg(a[2], "delay_s", true);
                    // Due time is on the steady clock. There is no `closed` check, so a retry
                    // added after the final take stays in `later` and counts as undelivered.
                    double due = steady_now() + delay;
                    Py_INCREF(a[1].ptr());
                    {
                        std::lock_guard<std::mutex> g(st->m);
                        st->later.emplace_back(due, a[1].ptr());
                    }
                    st->wake->set();
                    return py::none();
                },
                "Queue `item` again once `delay_s` seconds have passed (a retry that must not hold up\n"
                "newer items).")
        .method("def _withdraw(self, item) -> bool",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    PyObject* found = nullptr;
                    {
                        std::lock_guard<std::mutex> g(st->m);
                        // Matches by identity, not equality, and takes only the first match,
                        // searching the queue before the retries.
                        auto q = std::find(st->q.begin(), st->q.end(), a[1].ptr());
                        if (q != st->q.end()) {
                            found = *q;
                            st->q.erase(q);
                        } else {
                            auto l = std::find_if(st->later.begin(), st->later.end(),
                                                  [&](const auto& d) { return d.second == a[1].ptr(); });
                            if (l != st->later.end()) {
                                found = l->second;
                                st->later.erase(l);
                            }
                        }
                    }
                    // The queue's reference is dropped outside the lock.
                    Py_XDECREF(found);
                    return py::bool_(found != nullptr);
                },
                "Take `item` (this very object) back out of the queue or the retries not yet due;\n"
                "True when it was there. An item the thread holds already is not reached.")
        .method("def run(self)",
                [](vh::Args& a) -> py::object {
                    flush_run(a[0].ptr(), flush_state(a[0]));
                    return py::none();
                })
        .method("def stop(self)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    {
                        std::lock_guard<std::mutex> g(st->m);
                        // Only sets the flag and wakes the thread; it neither joins nor waits for
                        // the final flush.
                        st->stop = true;
                    }
                    st->wake->set();
                    vh::log(logger(), vh::INFO, "%s", py::str(st->name + ": stop requested"));
                    return py::none();
                })
        .property("def _q(self)",
                  [](vh::Args& a) -> py::object {
                      FlushState* st = flush_state(a[0]);
                      std::vector<PyObject*> items;
                      {
                          std::lock_guard<std::mutex> g(st->m);
                          // A snapshot of the main queue only, with new references taken under the
                          // lock; retries in `later` are not included.
                          items = st->q;
                          for (PyObject* p : items) Py_INCREF(p);
                      }
                      py::list out;
                      for (PyObject* p : items) out.append(py::reinterpret_steal<py::object>(p));
                      return out;
                  })
        .method("def _undelivered(self)",
                [](vh::Args& a) -> py::object {
                    FlushState* st = flush_state(a[0]);
                    long long n = st->undelivered.load();
                    std::lock_guard<std::mutex> g(st->m);
                    // Queued items count only once the thread has ended, since until then it may
                    // still deliver them.
                    if (st->ended) n += static_cast<long long>(st->q.size() + st->later.size());
                    return py::int_(n);
                },
                "Items this thread will not deliver: dropped at its final cycle, or queued after it.")
        .build();
}

}  // namespace stashfront
