#include "vh/bounded.hpp"

#include "vh/threads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

namespace vh {

namespace {

constexpr const char* kLaneName = "vh.CallLane";
constexpr const char* kCallName = "vh.BoundedCall";
// How long a wait goes without letting a signal (Ctrl-C) through.
constexpr double kSliceSeconds = 0.05;

// Native state: freed only by its last owner, never by an unwind that needs
// Python (nothing here refers to a Python object it would have to release).
struct Lane {
    std::mutex m;
    std::condition_variable cv;
    bool busy = false;  // a call of this lane runs (perhaps one given up on)
    long long pid = process_id();
    std::string thread_name;
};

struct Call {
    std::shared_ptr<Lane> lane;
    // Owned; dropped by the thread once the call has returned.
    PyObject* fn = nullptr;
    PyObject* args = nullptr;
    PyObject* kwargs = nullptr;
    // Under lane->m.
    bool done = false;
    bool abandoned = false;
    // Owned, handed to the caller (or dropped by the thread when abandoned).
    PyObject* result = nullptr;
    PyObject* error[3] = {nullptr, nullptr, nullptr};
};

void free_lane(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Lane>*>(PyCapsule_GetPointer(capsule, kLaneName));
}

void free_call(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Call>*>(PyCapsule_GetPointer(capsule, kCallName));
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
        // Held by the caller only with the GIL released: safe to take here.
        std::lock_guard<std::mutex> hold(lane->m);
        call->done = true;
        lane->busy = false;
        keep = !call->abandoned;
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

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits until `ready()` holds (then runs `then()`, both under the lane's
// mutex) or `end` has passed; the GIL is released while waiting and taken
// back every slice, when a pending signal's error is raised (`interrupted()`
// runs under the mutex first). True when ready.
template <class Ready, class Then, class Interrupted>
bool wait_on(Lane& lane, double end, Ready ready, Then then, Interrupted interrupted) {
    for (;;) {
        bool got = false, over = false;
        GilRelease released = release_gil();
        {
            std::unique_lock<std::mutex> hold(lane.m);
            double left = end - now_s();
            if (left > 0 && !ready())
                lane.cv.wait_for(hold, std::chrono::duration<double>(std::min(left, kSliceSeconds)), ready);
            if (ready()) {
                then();
                got = true;
            } else {
                over = now_s() >= end;
            }
        }
        retake_gil(released);
        if (got) return true;
        if (over) return false;
        if (PyErr_CheckSignals() < 0) {
            {
                std::lock_guard<std::mutex> hold(lane.m);
                interrupted();
            }
            throw_python();
        }
    }
}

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

}  // namespace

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

py::object call_within(py::handle lane_obj, py::handle fn, py::handle args, py::handle kwargs, double timeout_s) {
    PyObject* kw = kwargs.is_none() ? nullptr : kwargs.ptr();
    if (!PyTuple_Check(args.ptr())) type_error("the arguments of a bounded call must be a tuple");
    if (kw && !PyDict_Check(kw)) type_error("the keywords of a bounded call must be a dict");
    if (!is_bound(timeout_s)) {
        PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw);
        if (!r) throw_python();
        return py::reinterpret_steal<py::object>(r);
    }
    std::shared_ptr<Lane> lane = lane_of(lane_obj);
    const double end = now_s() + timeout_s;

    // The lane, once the call it runs (one given up on) has returned.
    auto nothing = [] {};
    if (!wait_on(*lane, end, [&] { return !lane->busy; }, [&] { lane->busy = true; }, nothing))
        timed_out("the previous call, given up on, has not returned within " + seconds_text(timeout_s) + " s");

    auto call = std::make_shared<Call>();
    call->lane = lane;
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
    } catch (...) {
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
            bool answered;
            {
                std::lock_guard<std::mutex> hold(lane->m);
                answered = call->done;
                call->abandoned = !answered;
            }
            if (answered) {
                Py_CLEAR(call->result);
                for (PyObject*& err : call->error) Py_CLEAR(err);
            }
        }
        throw;
    }

    // The answer, or the bound. The call is marked given up on under the same
    // mutex as the thread marks it done: exactly one of them owns the answer.
    auto give_up = [&] {
        if (!call->done) call->abandoned = true;
    };
    bool done;
    try {
        done = wait_on(*lane, end, [&] { return call->done; }, nothing, give_up);
    } catch (py::error_already_set&) {
        // A signal's error: an answer that came just before it is ours to drop.
        if (!call->abandoned) {
            Py_CLEAR(call->result);
            for (PyObject*& e : call->error) Py_CLEAR(e);
        }
        throw;
    }
    if (!done) {
        {
            std::lock_guard<std::mutex> hold(lane->m);
            give_up();
        }
        if (call->abandoned)
            timed_out("no answer within " + seconds_text(timeout_s) +
                      " s (the call goes on in the background; its answer will be dropped)");
    }
    if (call->result) return py::reinterpret_steal<py::object>(std::exchange(call->result, nullptr));
    PyErr_Restore(std::exchange(call->error[0], nullptr), std::exchange(call->error[1], nullptr),
                  std::exchange(call->error[2], nullptr));
    throw_python();
}

}  // namespace vh
