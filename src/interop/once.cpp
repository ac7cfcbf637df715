#include "vh/once.hpp"

#include "vh/platform.hpp"
#include "vh/process.hpp"

#include <memory>
#include <unordered_map>

namespace vh {

namespace {

// The once-only locks of this module, by name; read and changed with the GIL
// held. Leaked on purpose. A forked child gets a new table: the parent's
// entries may be held there by threads that do not exist.
using OnceTable = std::unordered_map<std::string, std::unique_ptr<OnceHold::Entry>>;
OnceTable* g_once = nullptr;

PyObject* renew_once_locks(PyObject*, PyObject*) {
    g_once = new OnceTable();
    Py_RETURN_NONE;
}

PyMethodDef g_renew_def = {"_vh_renew_once_locks", renew_once_locks, METH_NOARGS, nullptr};

OnceHold::Entry& once_entry(const std::string& name) {
    if (!g_once) {
        // The table first: registering the hook runs Python, where another
        // thread may come here.
        g_once = new OnceTable();
        PyObject* fn = PyCFunction_New(&g_renew_def, nullptr);
        if (!fn) throw_python();
        at_fork_in_child(py::reinterpret_steal<py::object>(fn));
    }
    std::unique_ptr<OnceHold::Entry>& slot = (*g_once)[name];
    if (!slot) slot = std::make_unique<OnceHold::Entry>();
    return *slot;
}

}  // namespace

OnceHold::OnceHold(const std::string& name) : entry_(&once_entry(name)) {
    std::thread::id me = std::this_thread::get_id();
    if (entry_->owner.load() == me) {
        ++entry_->depth;
        return;
    }
    if (!entry_->mutex.try_lock()) {
        // Once the interpreter finalises, a construction another thread holds
        // can never end: its thread is stopped for good as it asks for the
        // GIL back (the GIL this thread holds), before the hold is given back
        // (see threadend.cpp). The construction cut short is left to the next
        // one, here: this thread takes the hold over rather than wait for
        // good (code run at exit, a `__del__`, making the same thing).
        if (!runtime_finalizing()) entry_->mutex.lock();
    }
    entry_->owner.store(me);
    entry_->depth = 1;
}

OnceHold::~OnceHold() {
    if (--entry_->depth > 0) return;
    entry_->owner.store(std::thread::id());
    entry_->mutex.unlock();
}

}  // namespace vh
