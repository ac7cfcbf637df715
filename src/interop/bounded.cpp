#include "vh/bounded.hpp"

#include "vh/threads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

namespace vh {

namespace {

constexpr const char* kLaneName = "vh.CallLane";
constexpr const char* kCallName = "vh.BoundedCall";

struct Call;

// Native state: freed only by its last owner, never by an unwind that needs
// Python (nothing here refers to a Python object it would have to release).
struct Lane {
    std::mutex m;
    std::condition_variable cv;
    bool busy = false;              // a call of this lane runs (perhaps one given up on)
    std::shared_ptr<Call> current;  // that call, once started; under `m`
    long long pid = process_id();
    std::string thread_name;
};

struct Call {
    std::shared_ptr<Lane> lane;
    // Owned; dropped by the thread once the call has returned. Read by the
    // callers (to compare) with the GIL held only, as the thread drops them.
    PyObject* fn = nullptr;
    PyObject* args = nullptr;
    PyObject* kwargs = nullptr;
    // Under lane->m.
    bool done = false;
    long waiters = 0;  // callers that still want the answer
    // The answer, owned from its return for as long as a waiter wants it: the
    // thread drops it when none does, else the last waiter to leave (both
    // with the GIL).
    PyObject* result = nullptr;
    PyObject* error[3] = {nullptr, nullptr, nullptr};
};

void free_lane(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Lane>*>(PyCapsule_GetPointer(capsule, kLaneName));
}

void free_call(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCallName));
}

void drop_answer(Call& call) {
    Py_CLEAR(call.result);
    for (PyObject*& e : call.error) Py_CLEAR(e);
}

// The thread's target (a plain C function: no binding layer between the
// thread and the call, and only raw references in this frame, so a thread
// ended at exit inside the call leaks them rather than touching Python).
PyObject* run_call(PyObject* capsule, PyObject*) {
    auto* holder = static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCallName));
    if (!holder) return nullptr;
    Call* call = holder->get();  // kept alive by the capsule, which the thread's target holds
    PyObject* result = PyObject_Call(call->fn, call->args, call->kwargs);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    if (!result) {
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && tb) PyException_SetTraceback(value, tb);
    }
    Py_CLEAR(call->fn);
    Py_CLEAR(call->args);
    Py_CLEAR(call->kwargs);
    Lane* lane = call->lane.get();
    bool keep;
    {
        // Held by the callers only for a few steps, never while they wait for
        // the GIL: safe to take here.
        std::lock_guard<std::mutex> hold(lane->m);
        call->done = true;
        lane->busy = false;
        if (lane->current.get() == call) lane->current.reset();  // the capsule still holds the call
        keep = call->waiters > 0;
        if (keep) {
            call->result = result;
            call->error[0] = type;
            call->error[1] = value;
            call->error[2] = tb;
        }
    }
    lane->cv.notify_all();
    if (!keep) {
        Py_XDECREF(result);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
    }
    Py_RETURN_NONE;
}

PyMethodDef kRunCall = {"_vh_bounded_call", run_call, METH_NOARGS, nullptr};

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

[[noreturn]] void timed_out(const std::string& message) { raise(PyExc_TimeoutError, message); }

// The lane in `capsule`; a new one in a child forked since it was made.
std::shared_ptr<Lane> lane_of(py::handle capsule) {
    if (!PyCapsule_IsValid(capsule.ptr(), kLaneName)) type_error("expected a call lane, got " + type_name(capsule));
    auto* holder = static_cast<std::shared_ptr<Lane>*>(PyCapsule_GetPointer(capsule.ptr(), kLaneName));
    if ((*holder)->pid != process_id()) {
        // The parent's lane (its mutex may have been held at the fork) is left alone.
        auto fresh = std::make_shared<Lane>();
        fresh->thread_name = (*holder)->thread_name;
        new std::shared_ptr<Lane>(std::move(*holder));  // leaked on purpose
        *holder = std::move(fresh);
    }
    return *holder;
}

// `a == b` for the comparison of two calls: false where the comparison
// fails with an ordinary error (a value that cannot say); a signal's error
// is raised.
bool equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_python();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// Whether `call`, which the lane runs, is `fn(*args, **kw)` (no keywords and
// empty keywords alike). With the GIL held.
bool same_work(Call& call, PyObject* fn, PyObject* args, PyObject* kw) {
    if (!call.fn) return false;  // it has returned
    // Held here: the comparisons run Python, and the thread drops its own.
    py::object f = py::reinterpret_borrow<py::object>(call.fn);
    py::object a = py::reinterpret_borrow<py::object>(call.args);
    py::object k = py::reinterpret_borrow<py::object>(call.kwargs ? call.kwargs : Py_None);
    auto empty = [](PyObject* d) { return !d || d == Py_None || (PyDict_Check(d) && PyDict_GET_SIZE(d) == 0); };
    if (empty(k.ptr()) != empty(kw)) return false;
    return equal(f.ptr(), fn) && equal(a.ptr(), args) && (empty(kw) || equal(k.ptr(), kw));
}

// This caller no longer wants `call`'s answer; the last to leave a call that
// has returned drops its answer. With the GIL held.
void leave(Call& call) {
    bool last;
    {
        std::lock_guard<std::mutex> hold(call.lane->m);
        last = --call.waiters == 0 && call.done;
    }
    if (last) drop_answer(call);
}

}  // namespace

Deadline Deadline::after(double bound_s) {
    return {is_bound(bound_s) ? steady_seconds() + bound_s : std::numeric_limits<double>::infinity(), bound_s};
}

bool Deadline::bounds() const { return std::isfinite(end_s); }

double Deadline::left() const { return bounds() ? end_s - steady_seconds() : end_s; }

void Deadline::extend_to(double later_s) { end_s = std::max(end_s, later_s); }

py::object call_lane(const char* thread_name) {
    auto lane = std::make_shared<Lane>();
    lane->thread_name = thread_name;
    auto* holder = new std::shared_ptr<Lane>(std::move(lane));
    PyObject* capsule = PyCapsule_New(holder, kLaneName, free_lane);
    if (!capsule) {
        delete holder;
        throw_python();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

bool is_bound(double timeout_s) { return timeout_s > 0 && std::isfinite(timeout_s); }

py::object call_within(py::handle lane, py::handle fn, py::handle args, py::handle kwargs, double timeout_s) {
    return call_within(lane, fn, args, kwargs, Deadline::after(timeout_s));
}

py::object call_within(py::handle lane_obj, py::handle fn, py::handle args, py::handle kwargs, const Deadline& by) {
    PyObject* kw = kwargs.is_none() ? nullptr : kwargs.ptr();
    if (!PyTuple_Check(args.ptr())) type_error("the arguments of a bounded call must be a tuple");
    if (kw && !PyDict_Check(kw)) type_error("the keywords of a bounded call must be a dict");
    if (!by.bounds()) {
        PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw);
        if (!r) throw_python();
        return py::reinterpret_steal<py::object>(r);
    }
    std::shared_ptr<Lane> lane = lane_of(lane_obj);
    const std::string bound = seconds_text(by.bound_s);
    auto nothing = [] {};

    // The same work running already: its answer is this caller's too.
    std::shared_ptr<Call> call;
    {
        std::shared_ptr<Call> running;
        {
            std::lock_guard<std::mutex> hold(lane->m);
            running = lane->current;
        }
        if (running && same_work(*running, fn.ptr(), args.ptr(), kw)) {
            std::lock_guard<std::mutex> hold(lane->m);
            if (!running->done || running->waiters > 0) {  // its answer not dropped yet
                ++running->waiters;
                call = running;
            }
        }
    }
    const bool shared = call != nullptr;

    if (!shared) {
        // The lane, once the call it runs (one given up on) has returned.
        if (!wait_until(lane->m, lane->cv, by.end_s, [&] { return !lane->busy; }, [&] { lane->busy = true; }, nothing))
            timed_out("the previous call, given up on, has not returned within " + bound + " s");
        call = std::make_shared<Call>();
        call->lane = lane;
        call->waiters = 1;
        call->fn = Py_NewRef(fn.ptr());
        call->args = Py_NewRef(args.ptr());
        call->kwargs = Py_XNewRef(kw);
        // Not started: the lane is free again, and the call's references go.
        auto not_started = [&] {
            {
                std::lock_guard<std::mutex> hold(lane->m);
                lane->busy = false;
            }
            lane->cv.notify_all();
            Py_CLEAR(call->fn);
            Py_CLEAR(call->args);
            Py_CLEAR(call->kwargs);
        };
        // Waiting for the lane took the whole bound: nothing is started that
        // no one would wait for.
        if (by.left() <= 0) {
            not_started();
            timed_out("the lane's previous call took the whole bound of " + bound + " s; the call was not made");
        }
        py::object thread;
        try {
            auto* holder = new std::shared_ptr<Call>(call);
            PyObject* capsule = PyCapsule_New(holder, kCallName, free_call);
            if (!capsule) {
                delete holder;
                throw_python();
            }
            py::object target = py::reinterpret_steal<py::object>(PyCFunction_New(&kRunCall, capsule));
            Py_DECREF(capsule);
            if (!target) throw_python();
            thread = import_attr("threading", "Thread")(py::arg("target") = target,
                                                        py::arg("name") = py::str(lane->thread_name),
                                                        py::arg("daemon") = true);
        }
        VH_PASS_FORCED_UNWIND
        catch (...) {
            not_started();
            throw;
        }
        try {
            thread.attr("start")();
        } catch (py::error_already_set& e) {
            // `start` fails with RuntimeError (or MemoryError) when no thread could
            // be made; anything else comes from its wait for the thread to begin
            // (a signal's error), and the thread then runs: it frees the lane.
            if (e.matches(PyExc_RuntimeError) || e.matches(PyExc_MemoryError)) {
                not_started();
            } else {
                leave(*call);
            }
            throw;
        }
        {
            // Others with the same work find it now (unless it has returned already).
            std::lock_guard<std::mutex> hold(lane->m);
            if (!call->done) lane->current = call;
        }
    }

    // The answer, or the bound.
    bool done;
    try {
        done = wait_until(lane->m, lane->cv, by.end_s, [&] { return call->done; }, nothing, nothing);
    } catch (py::error_already_set&) {
        leave(*call);  // a signal's error
        throw;
    }
    if (!done) {
        leave(*call);
        timed_out(shared ? "no answer within " + bound +
                               " s from the same call, made earlier on this lane (it goes on in the background; its "
                               "answer will be dropped)"
                         : "no answer within " + bound +
                               " s (the call goes on in the background; its answer will be dropped)");
    }
    // Held for this caller (the answer stays until its last waiter leaves).
    PyObject* result = Py_XNewRef(call->result);
    PyObject* error[3] = {Py_XNewRef(call->error[0]), Py_XNewRef(call->error[1]), Py_XNewRef(call->error[2])};
    leave(*call);
    if (result) return py::reinterpret_steal<py::object>(result);
    PyErr_Restore(error[0], error[1], error[2]);
    throw_python();
}

}  // namespace vh
