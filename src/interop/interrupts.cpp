#include "vh/interrupts.hpp"

#include "vh/threads.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <signal.h>

#include <csignal>
#define VH_HOLDS_SIGINT 1
#endif

namespace vh {

namespace {

#if VH_HOLDS_SIGINT
// Ctrl-C while held off: noted by the handler that stands in for the
// process's own, nothing else (it may come on any thread, at any moment).
volatile std::sig_atomic_t noted_sigint = 0;
void note_sigint(int) { noted_sigint = 1; }

// Whether a hold is in place, in this module or another (each links the kit
// in statically): a key of the interpreter's state dictionary, read and set
// on the main thread with the GIL held.
constexpr const char* kHeldKey = "varnholt.kit.interrupts_held";

bool holding() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    return dict && PyDict_GetItemString(dict, kHeldKey);  // borrowed
}

void set_holding(bool held) noexcept {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) return;
    PyObject *et, *ev, *etb;  // an error on its way stays as it is
    PyErr_Fetch(&et, &ev, &etb);
    if (held ? PyDict_SetItemString(dict, kHeldKey, Py_True) : PyDict_DelItemString(dict, kHeldKey)) PyErr_Clear();
    PyErr_Restore(et, ev, etb);
}

// Whether Ctrl-C reaches Python code here: the main thread of the main
// interpreter, Python's SIGINT handler a Python callable. No Python code runs
// (a pending Ctrl-C would be handled inside).
bool python_takes_sigint() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main() || !runs_signal_handlers()) return false;
    PyObject* signal = PyImport_ImportModule("_signal");
    PyObject* handler = signal ? PyObject_CallMethod(signal, "getsignal", "i", SIGINT) : nullptr;
    Py_XDECREF(signal);
    if (!handler) {
        PyErr_Clear();
        return false;
    }
    bool python = handler != Py_None && !PyLong_Check(handler) && PyCallable_Check(handler);
    Py_DECREF(handler);
    return python;
}

// The process's SIGINT handler swapped for `note_sigint`, and put back.
class SigintSwap {
public:
    explicit SigintSwap(HeldInterrupt then) : then_(then) {}
    SigintSwap(const SigintSwap&) = delete;
    SigintSwap& operator=(const SigintSwap&) = delete;
    ~SigintSwap() {
        // Left by an error that is no Python error: what was noted still
        // reaches the program.
        if (restore() && noted_sigint && then_ == HeldInterrupt::deliver) PyErr_SetInterruptEx(SIGINT);
    }

    // Swap, where the handler in place is one the runtime installs.
    bool swap() {
        struct sigaction now {};
        if (sigaction(SIGINT, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler == SIG_DFL ||
            now.sa_handler == SIG_IGN)
            return false;
        struct sigaction ours {};
        ours.sa_handler = note_sigint;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_RESTART;
        noted_sigint = 0;
        if (sigaction(SIGINT, &ours, &previous_) != 0) return false;
        swapped_ = true;
        set_holding(true);
        return true;
    }

    // Put the previous handler back exactly (unless someone installed
    // another meanwhile, which stays); whether it was swapped.
    bool restore() noexcept {
        if (!swapped_) return false;
        swapped_ = false;
        set_holding(false);
        struct sigaction now {};
        if (sigaction(SIGINT, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == note_sigint)
            sigaction(SIGINT, &previous_, nullptr);
        return true;
    }

private:
    HeldInterrupt then_;
    struct sigaction previous_ {};
    bool swapped_ = false;
};
#endif

bool is_query_interrupted(py::error_already_set& e) {
    if (!e.value() || Py_TYPE(e.value().ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) return false;
    PyObject* text = PyObject_Str(e.value().ptr());
    if (!text) {
        PyErr_Clear();
        return false;
    }
    int same = PyUnicode_CompareWithASCIIString(text, "Query interrupted");
    Py_DECREF(text);
    return same == 0;
}

}  // namespace

bool is_interrupt(py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || is_query_interrupted(e);
}

void reraise_interrupt(py::error_already_set& e) {
    if (!is_query_interrupted(e)) return;
    py::object cause = exception_of(e);
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt)();
    PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(PyExc_KeyboardInterrupt, exc.ptr());
    throw py::error_already_set();
}

void repost_interrupt(py::error_already_set& e) noexcept {
    if (is_interrupt(e)) PyErr_SetInterrupt();
}

void hold_interrupts(const std::function<void()>& work, HeldInterrupt then) {
#if VH_HOLDS_SIGINT
    if (holding() || !python_takes_sigint()) return work();
    SigintSwap swap(then);
    if (!swap.swap()) return work();
    // A Ctrl-C that came before the swap and is not handled yet: taken back
    // (its handler has not run), it is held with the ones `work` meets.
    if (PyOS_InterruptOccurred()) noted_sigint = 1;
    try {
        work();
    } catch (py::error_already_set&) {
        swap.restore();
        // Posted again for the next check: the error of `work` goes on first.
        if (noted_sigint && then == HeldInterrupt::deliver) PyErr_SetInterruptEx(SIGINT);
        throw;
    }
    swap.restore();
    if (!noted_sigint || then != HeldInterrupt::deliver) return;
    // Posted again as the runtime's own handler posts a signal, so that the
    // application's handler sees it, and handled now.
    PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
#else
    (void)then;
    work();
#endif
}

}  // namespace vh
