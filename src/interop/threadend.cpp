// No frame of a module is unwound when the interpreter ends a thread.
//
// While the interpreter finalises, CPython 3.11 to 3.13 end any other thread
// that wants the GIL back with `pthread_exit`, which on glibc unwinds the
// thread's stack as a forced C++ exception. Wherever that thread stands (a
// Python callback under a kit call, a lock wait, an embedding request, a
// pause in a search's `filter`), the frames of varnholt's modules below it
// hold Python references (`py::object`), Python locks and native state whose
// cleanups would run without the GIL while the finalising thread frees the
// objects they name: a crash. A `catch (...)` on the way would swallow the
// unwind, which glibc answers with an abort.
//
// So every frame compiled into a module leaves its cleanups to this routine
// first (the linker routes the C++ personality routine of the module's own
// code here; see CMakeLists.txt): a forced unwind that reaches a frame of
// ours while the interpreter finalises parks the thread for good instead,
// before any cleanup or handler of that frame or of any frame below it runs.
// Everything the thread holds stays as it is (a reference leaks, a lock stays
// taken), and the process's exit ends the thread. The runtime's own frames
// above ours, and other libraries' frames, have been unwound already: they
// hold no reference of ours. Every other exception, and a forced unwind
// outside finalisation (a thread cancelled by other code), takes the usual
// course.
//
// Another library's frame may stop the unwind before it reaches ours: a
// client whose destructor takes the GIL back (pybind11's `gil_scoped_release`
// in DuckDB) cannot be left by an unwind, and the C++ runtime then calls
// `std::terminate`, which would abort the exiting process. The kit's
// terminate handler parks such a thread instead, and only such a thread: the
// terminate must come from the C library's ending of the thread
// (`vh::terminate_from_thread_end`), while the interpreter finalises, on a
// thread other than the one that finalises. Every other terminate (a plain
// `std::terminate()`, an uncaught exception, on any thread, at exit or not)
// goes to the handler that was in place before, and aborts as it would
// without the package.
//
// The finalising thread is never parked, here or by the unwind above: the
// runtime never ends it, and a parked finalising thread would hang the exit.
// It is the thread that runs the interpreter's `atexit` handlers, which
// Py_FinalizeEx runs on its own thread just before it flags finalisation
// (whichever OS thread that is: a host may run the interpreter on any).
#include "vh/threads.hpp"

#include <atomic>
#include <exception>

// Linux only, where CMakeLists.txt asks the linker for the route.
#if defined(__linux__)
#include <unwind.h>

namespace {

// The native id of the thread that finalises the interpreter (0: not known).
std::atomic<unsigned long> finalising_thread{0};

// Whether the runtime, finalising, ends the calling thread should it want
// the GIL back: any thread but the finalising one. Where that is not known
// (this module was first loaded in a sub-interpreter, which has no say in
// the main interpreter's exit), it is taken to be the process's first thread,
// where a program run by `python` finalises.
bool runtime_ends_this_thread() {
    if (!vh::runtime_finalizing()) return false;
    unsigned long finalising = finalising_thread.load(std::memory_order_acquire);
    if (!finalising) finalising = static_cast<unsigned long>(vh::process_id());
    return PyThread_get_thread_native_id() != finalising;
}

}  // namespace

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class kind,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class kind, _Unwind_Exception* exception,
    _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) && runtime_ends_this_thread()) vh::park_thread();
    return __real___gxx_personality_v0(version, actions, kind, exception, context);
}

}  // extern "C"

namespace {

std::terminate_handler before = nullptr;

[[noreturn]] void terminate_or_park() {
    if (runtime_ends_this_thread() && vh::terminate_from_thread_end()) vh::park_thread();
    if (before) before();
    std::abort();
}

PyObject* note_finalising_thread(PyObject*, PyObject*) {
    finalising_thread.store(PyThread_get_thread_native_id(), std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_def = {"_vh_note_finalising_thread", note_finalising_thread, METH_NOARGS, nullptr};

// Learn the finalising thread: an `atexit` handler records it (a module
// loaded while the interpreter already finalises is loaded by it). Modules
// load on import, with the GIL held, in the main interpreter (the only one
// that flags the runtime's finalisation) or a sub-interpreter (nothing to
// learn there: see `runtime_ends_this_thread`).
void watch_for_finalising_thread() {
    if (!Py_IsInitialized() || !PyGILState_Check()) return;
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    if (vh::runtime_finalizing()) {
        note_finalising_thread(nullptr, nullptr);
        return;
    }
    PyObject *et, *ev, *etb;  // an error the importer has pending stays as it is
    PyErr_Fetch(&et, &ev, &etb);
    PyObject* atexit = PyImport_ImportModule("atexit");
    PyObject* fn = atexit ? PyCFunction_New(&note_def, nullptr) : nullptr;
    PyObject* done = fn ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(fn);
    Py_XDECREF(atexit);
    PyErr_Clear();
    PyErr_Restore(et, ev, etb);
}

// Each module installs it as it loads (the chain passes a terminate on).
const bool installed = [] {
    vh::learn_thread_end();
    before = std::set_terminate(terminate_or_park);
    watch_for_finalising_thread();
    return true;
}();

}  // namespace
#endif
