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
// terminate handler parks such a thread instead: a thread other than the
// process's main one, while the interpreter finalises. Any other terminate
// goes to the handler that was in place before.
#include "vh/threads.hpp"

#include <exception>
#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Linux only, where CMakeLists.txt asks the linker for the route.
#if defined(__linux__)
#include <unwind.h>

extern "C" {

_Unwind_Reason_Code __real___gxx_personality_v0(int version, _Unwind_Action actions, _Unwind_Exception_Class kind,
                                                _Unwind_Exception* exception, _Unwind_Context* context);

__attribute__((visibility("hidden"))) _Unwind_Reason_Code __wrap___gxx_personality_v0(
    int version, _Unwind_Action actions, _Unwind_Exception_Class kind, _Unwind_Exception* exception,
    _Unwind_Context* context) {
    if ((actions & _UA_FORCE_UNWIND) && vh::runtime_finalizing()) vh::park_thread();
    return __real___gxx_personality_v0(version, actions, kind, exception, context);
}

}  // extern "C"

namespace {

std::terminate_handler before = nullptr;

[[noreturn]] void terminate_or_park() {
    if (vh::runtime_finalizing() && syscall(SYS_gettid) != getpid()) vh::park_thread();
    if (before) before();
    std::abort();
}

// Each module installs it as it loads (the chain passes a terminate on).
const bool installed = [] {
    before = std::set_terminate(terminate_or_park);
    return true;
}();

}  // namespace
#endif
