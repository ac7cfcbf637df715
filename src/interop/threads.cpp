#include "vh/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vh {

GilRelease release_gil() {
    bool finalizing = runtime_finalizing();  // with the GIL held: only the finalising thread sees it set
    return {PyEval_SaveThread(), finalizing};
}

namespace {

// What this thread gives back should it be parked on its way back to the GIL.
struct OnPark {
    void (*fn)(void*);
    void* arg;
};
thread_local OnPark* on_park_now = nullptr;

}  // namespace

void park_thread() {
    if (OnPark* undo = on_park_now) {
        on_park_now = nullptr;
        undo->fn(undo->arg);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void retake_gil(const GilRelease& released, void (*on_park)(void*), void* arg) {
    OnPark undo{on_park, arg};
    on_park_now = &undo;
    retake_gil(released);
    on_park_now = nullptr;
}

void retake_gil(const GilRelease& released) {
    if (!released.during_finalization && runtime_finalizing()) park_thread();
    // Finalisation may begin while this thread waits for the GIL; CPython
    // 3.11 to 3.13 then end the thread from inside the wait. Only the
    // runtime's own frames are unwound: the thread parks right here, and no
    // frame of ours is ever unwound without the GIL.
    run_or_instead_of_thread_end([&] { PyEval_RestoreThread(released.state); }, park_thread);
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool runs_signal_handlers() {
    // The main thread of this process, as `threading` names it (a forked
    // child's is the thread that forked): asked once per process.
    struct Main {
        long long pid;
        unsigned long ident;
    };
    static std::atomic<Main*> known{nullptr};
    Main* main = known.load();
    if (!main || main->pid != process_id()) {
        PyObject *et, *ev, *etb;  // an error the caller has pending stays as it is
        PyErr_Fetch(&et, &ev, &etb);
        struct Restore {
            PyObject *t, *v, *tb;
            ~Restore() { PyErr_Restore(t, v, tb); }
        } restore{et, ev, etb};
        PyObject* threading = PyImport_ImportModule("threading");
        PyObject* t = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
        Py_XDECREF(threading);
        if (!t) {
            PyErr_Clear();
            return true;  // unknown: wake to check (a thread that sees no signal loses nothing)
        }
        PyObject* ident = PyObject_GetAttrString(t, "ident");
        Py_DECREF(t);
        unsigned long value = ident ? PyLong_AsUnsignedLong(ident) : 0;
        Py_XDECREF(ident);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
        main = new Main{process_id(), value};  // a few words per fork, never freed
        known.store(main);
    }
    return main->ident == PyThread_get_thread_ident();
}

bool Signal::wait(double seconds) {
    double end = steady_seconds() + std::max(0.0, seconds);
    auto nothing = [] {};
    return wait_until(m_, cv_, end, [this] { return set_; }, nothing, nothing);
}

void Signal::set() {
    {
        std::lock_guard<std::mutex> lock(m_);
        set_ = true;
    }
    cv_.notify_all();
}

void Signal::clear() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
}

bool Signal::is_set() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
}

}  // namespace vh
