// The Python face of C++ coroutines and generators (see vh/async.hpp).
//
// One object type per kind drives a C++ frame the way the runtime drives a
// Python frame: `send`/`throw` resume it with a value or an error delivered
// at its suspension point, a coroutine's awaited iterator is stepped like
// `yield from`, and `close` throws GeneratorExit into it.
#include "vh/async.hpp"
#include "vh/checked.hpp"
#include "vh/module.hpp"

#include <structmember.h>

namespace vh {
namespace detail {

// Hands the frame what its last resumption delivered. A stored error is moved out and the optional
// is cleared before it is rethrown, so the same error is never delivered twice. Otherwise the
// stored value's reference is stolen and `sent` is nulled, so the destructor cannot release it a
// second time. With nothing stored, the result is None.
py::object FramePromise::take_delivery() {
    if (thrown) {
        py::error_already_set e = std::move(*thrown);
        thrown.reset();
        throw e;
    }
    if (!sent) return py::none();
    PyObject* v = sent;
    sent = nullptr;
    return py::reinterpret_steal<py::object>(v);
}

// The promise may still own up to four references when the frame is destroyed mid-flight, for
// example after close() or dealloc. Py_XDECREF skips whichever of them are null.
FramePromise::~FramePromise() {
    Py_XDECREF(awaiting);
    Py_XDECREF(yielded);
    Py_XDECREF(result);
    Py_XDECREF(sent);
}

// Does what `await obj` does to get an iterator. The type's am_await slot is used first. Failing
// that, a generator whose code carries CO_ITERABLE_COROUTINE is accepted as its own iterator.
// Anything else raises TypeError.
py::object await_iterator(py::handle obj) {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    unaryfunc getter = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!getter) {
        // A generator-based coroutine (types.coroutine) is its own iterator.
        if (PyGen_Check(obj.ptr()) &&
            (py::cast<long>(obj.attr("gi_code").attr("co_flags")) & CO_ITERABLE_COROUTINE))
            return py::reinterpret_borrow<py::object>(obj);
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
        throw_python();
    }
    PyObject* it = getter(obj.ptr());
    if (!it) throw_python();
    // __await__ must return an iterator. Our reference to the bad result is dropped before the
    // error propagates.
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw_python();
    }
    return py::reinterpret_steal<py::object>(it);
}

namespace {

// A Python object wrapping one C++ frame. `p` points into the frame's promise, so it is valid only
// while `h` is. `qualname` and `weakrefs` are owned. `started` is set at the first resumption,
// `running` only for the span of one step, and `finished` by destroy_frame.
struct FrameObject {
    PyObject_HEAD
    std::coroutine_handle<> h;   // null once the frame is gone
    FramePromise* p;
    PyObject* qualname;
    PyObject* weakrefs;
    bool coroutine;
    bool started;
    bool running;
    bool finished;
};

// The object that coroutine `__await__` returns. It owns a strong reference to its frame object.
struct WrapperObject {
    PyObject_HEAD
    PyObject* frame;
};

const char* kind(FrameObject* f) { return f->coroutine ? "coroutine" : "generator"; }

// `finished` is set and `h`/`p` are cleared before destroy(). Destroying the frame runs its
// locals' destructors and the promise's, which can release Python objects and so run Python code.
// That code then finds this object already finished, with no handle and no promise to touch.
void destroy_frame(FrameObject* f) {
    f->finished = true;
    if (f->h) {
        auto h = f->h;
        f->h = {};
        f->p = nullptr;
        h.destroy();
    }
}

// Turn a C++ exception that left a frame into the pending Python error.
void set_error_from(std::exception_ptr e) {
    guarded([&]() -> PyObject* { std::rethrow_exception(e); });
}

// Deliver the pending Python error to the frame's next resumption.
void deliver_pending_error(FramePromise* p) { p->thrown.emplace(); }

// The pending-error slot carries the exception into the promise. The exception is raised under its
// own type, then captured into `thrown`, which leaves no error pending.
void deliver_exception(FramePromise* p, PyObject* exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    deliver_pending_error(p);
}

// The value of a pending StopIteration (cleared), or nullptr with the error
// left pending when it is another error.
PyObject* fetch_stop_value() {
    // Only StopIteration is consumed. Normalizing makes `v` an instance, so its `.value` can be
    // read. If there is no value object, the result is None. If reading `.value` fails, nullptr
    // comes back with that error pending.
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyObject* value = v ? PyObject_GetAttrString(v, "value") : Py_NewRef(Py_None);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return value;
}

// The frame ran to its end: hand out its result or its error.
PySendResult finish(FrameObject* f, PyObject** out) {
    // The error and an extra reference to the result are taken before destroy_frame, because
    // destroying the frame frees the promise and its destructor releases `result`. A missing
    // result reads as None.
    FramePromise* p = f->p;
    std::exception_ptr err = p->error;
    PyObject* result = p->result ? p->result : Py_None;
    Py_INCREF(result);
    destroy_frame(f);
    if (!err) {
        *out = result;
        return PYGEN_RETURN;
    }
    Py_DECREF(result);
    set_error_from(err);
    // Example: a coroutine body that lets StopIteration escape ends in "RuntimeError: coroutine
    // raised StopIteration", with the original set as both cause and context.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // As for Python frames: a StopIteration must not end the caller's loop.
        // StopAsyncIteration passes, so a coroutine can serve as `__anext__`.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        // The traceback is attached to the instance, so it survives once the instance only hangs
        // off the new error.
        if (tb) PyException_SetTraceback(v, tb);
        PyErr_Format(PyExc_RuntimeError, "%s raised %s", kind(f), reinterpret_cast<PyTypeObject*>(t)->tp_name);
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        // PyException_SetCause and PyException_SetContext each steal a reference. The fetched
        // reference plus this increment pay for both calls.
        Py_INCREF(v);
        PyException_SetCause(v2, v);
        PyException_SetContext(v2, v);
        PyErr_Restore(t2, v2, tb2);
        Py_XDECREF(t);
        Py_XDECREF(tb);
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

// The awaited iterator returned or failed: resume the frame with that.
void settle(FrameObject* f, PySendResult s, PyObject* r) {
    // The frame no longer waits on the iterator, so the iterator is dropped first. On return, the
    // new reference from PyIter_Send becomes the frame's delivery, replacing any older one. On
    // failure, the error PyIter_Send left pending becomes the delivery instead.
    FramePromise* p = f->p;
    Py_CLEAR(p->awaiting);
    if (s == PYGEN_RETURN) {
        Py_XDECREF(p->sent);
        p->sent = r;
    } else {
        deliver_pending_error(p);
    }
}

// Resume the frame (its delivery is set) until it suspends on something
// that yields to our caller, or ends.
PySendResult run_frame(FrameObject* f, PyObject** out) {
    // Loops while a coroutine's awaits finish without yielding. Each suspension's awaited iterator
    // is stepped with None at once. If it yields, the value goes to our caller and the frame stays
    // suspended on it. If it returns or fails, the frame is resumed again with that outcome. A
    // generator instead hands out its yielded value, passing on ownership.
    for (;;) {
        f->h.resume();
        if (f->h.done()) return finish(f, out);
        FramePromise* p = f->p;
        if (!f->coroutine) {
            *out = p->yielded ? p->yielded : Py_NewRef(Py_None);
            p->yielded = nullptr;
            return PYGEN_NEXT;
        }
        PyObject* r = nullptr;
        PySendResult s = PyIter_Send(p->awaiting, Py_None, &r);
        if (s == PYGEN_NEXT) {
            *out = r;
            return s;
        }
        settle(f, s, r);
    }
}

// Throw `exc` into the awaited iterator, as `yield from` does.
PySendResult throw_into_awaited(FrameObject* f, PyObject* exc, PyObject** out) {
    // Mirrors `yield from` for throw. GeneratorExit closes the awaited iterator rather than
    // throwing into it. If close fails, the frame receives that error; otherwise it receives the
    // GeneratorExit.
    FramePromise* p = f->p;
    PyObject* it = p->awaiting;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // An iterator without close() is simply dropped; the lookup error is cleared.
        PyObject* close = PyObject_GetAttrString(it, "close");
        if (!close) PyErr_Clear();
        Py_CLEAR(p->awaiting);
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) {
                deliver_pending_error(p);
                return run_frame(f, out);
            }
            Py_DECREF(r);
        }
        deliver_exception(p, exc);
        return run_frame(f, out);
    }
    // Without a throw() method, the exception goes straight to the frame and the awaited iterator
    // is abandoned.
    PyObject* thrower = PyObject_GetAttrString(it, "throw");
    if (!thrower) {
        PyErr_Clear();
        Py_CLEAR(p->awaiting);
        deliver_exception(p, exc);
        return run_frame(f, out);
    }
    // If throw() yields, the frame stays suspended on the iterator. A StopIteration from it
    // resumes the frame with its value as the await's result. Any other error is delivered to the
    // frame.
    PyObject* r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    PyObject* value = fetch_stop_value();
    settle(f, value ? PYGEN_RETURN : PYGEN_ERROR, value);
    return run_frame(f, out);
}

// One step of the frame: `value` (borrowed) or `exc` (a borrowed exception
// instance) delivered at its suspension point.
PySendResult step(FrameObject* f, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;
    // Re-entering a frame from code it is running, such as its own awaited object calling send(),
    // is refused, as for Python generators.
    if (f->running) {
        PyErr_Format(PyExc_ValueError, "%s already executing", kind(f));
        return PYGEN_ERROR;
    }
    // A finished frame re-raises a thrown exception as is. A coroutine refuses reuse. A generator
    // reports a plain return of None, so iterating it again just ends.
    if (f->finished) {
        if (exc) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return PYGEN_ERROR;
        }
        if (f->coroutine) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        }
        *out = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    // Each frame stepped inside another counts against the recursion limit,
    // as nested Python frames do: a chain of awaits too deep for the stack
    // ends in RecursionError.
    if (!enter_recursion(f->coroutine ? " while running a coroutine" : " while running a generator"))
        return PYGEN_ERROR;
    // Restores `running` and balances enter_recursion on every path out of the rest of step,
    // including exceptions.
    struct Running {
        FrameObject* f;
        explicit Running(FrameObject* f) : f(f) { f->running = true; }
        ~Running() {
            f->running = false;
            leave_recursion();
        }
    } running(f);
    // Throwing into a frame that never ran discards it unrun and raises the exception to the
    // caller. The first send must be None, because there is no suspension point yet to receive a
    // value.
    if (!f->started) {
        if (exc) {
            destroy_frame(f);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            PyErr_Format(PyExc_TypeError, "can't send non-None value to a just-started %s", kind(f));
            return PYGEN_ERROR;
        }
        f->started = true;
        return run_frame(f, out);
    }
    FramePromise* p = f->p;
    // While suspended on an awaited iterator, send() and throw() go to that iterator, as with
    // `yield from`. The frame itself resumes only when the iterator returns or fails.
    if (p->awaiting) {
        if (exc) return throw_into_awaited(f, exc, out);
        PyObject* r = nullptr;
        PySendResult s = PyIter_Send(p->awaiting, value ? value : Py_None, &r);
        if (s == PYGEN_NEXT) {
            *out = r;
            return s;
        }
        settle(f, s, r);
        return run_frame(f, out);
    }
    // Sending None leaves `sent` null, and take_delivery reads that as None. A non-None value
    // replaces any earlier value that was never taken.
    if (exc) {
        deliver_exception(p, exc);
    } else if (value && value != Py_None) {
        Py_XDECREF(p->sent);
        p->sent = Py_NewRef(value);
    }
    return run_frame(f, out);
}

// The exception is built explicitly, so the value is kept whole as `.value`. Example: a return of
// (1, 2) gives StopIteration((1, 2)) and not StopIteration(1, 2). If construction fails, that
// error is left pending instead.
void set_stop_iteration(PyObject* value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// send(): a yielded value, or StopIteration carrying the result.
PyObject* send_result(PySendResult s, PyObject* out) {
    // PYGEN_NEXT passes its new reference to the caller. PYGEN_RETURN becomes a raised
    // StopIteration and the result's reference is released. On PYGEN_ERROR the error is already
    // pending.
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

// throw()'s arguments as one exception instance (new reference).
PyObject* exception_from(PyObject* typ, PyObject* val, PyObject* tb) {
    // Applies throw()'s argument rules. throw(ValueError) calls ValueError(). throw(ValueError, v)
    // uses v if it is an instance, spreads a tuple v as arguments, and otherwise passes v as the
    // single argument. throw(instance) is used directly, but not together with a value.
    PyObject* inst = nullptr;
    if (PyExceptionClass_Check(typ)) {
        if (!val || val == Py_None) inst = PyObject_CallNoArgs(typ);
        else if (PyObject_IsInstance(val, typ) == 1) inst = Py_NewRef(val);
        else if (PyTuple_Check(val)) inst = PyObject_Call(typ, val, nullptr);
        else inst = PyObject_CallOneArg(typ, val);
        // A class whose call returns something other than an exception instance is rejected.
        if (inst && !PyExceptionInstance_Check(inst)) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(inst)->tp_name);
            Py_CLEAR(inst);
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        inst = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    // A given traceback is attached to the instance. Non-traceback objects raise TypeError and
    // release the instance.
    if (inst && tb && tb != Py_None) {
        if (!PyTraceBack_Check(tb)) {
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            Py_DECREF(inst);
            return nullptr;
        }
        PyException_SetTraceback(inst, tb);
    }
    return inst;
}

// Both the coroutine and generator types are created with sizeof(FrameObject), so any of their
// instances can be read through this cast.
FrameObject* as_frame(PyObject* self) { return reinterpret_cast<FrameObject*>(self); }

PyObject* frame_send(PyObject* self, PyObject* value) {
    PyObject* out;
    PySendResult s = step(as_frame(self), value, nullptr, &out);
    return send_result(s, out);
}

// The instance built from throw()'s arguments is released after the step. Delivering it took a
// reference of its own.
PyObject* frame_throw(PyObject* self, PyObject* args) {
    PyObject *typ, *val = nullptr, *tb = nullptr;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    PyObject* exc = exception_from(typ, val, tb);
    if (!exc) return nullptr;
    PyObject* out;
    PySendResult s = step(as_frame(self), nullptr, exc, &out);
    Py_DECREF(exc);
    return send_result(s, out);
}

// A frame that never ran is destroyed without running. A started frame receives GeneratorExit. If
// it yields, that is an error. If it returns, or lets GeneratorExit or StopIteration out, close
// succeeds. Any other error propagates.
PyObject* frame_close(PyObject* self, PyObject*) {
    FrameObject* f = as_frame(self);
    if (f->finished) Py_RETURN_NONE;
    if (!f->started) {
        if (f->running) {
            PyErr_Format(PyExc_ValueError, "%s already executing", kind(f));
            return nullptr;
        }
        destroy_frame(f);
        Py_RETURN_NONE;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* out;
    PySendResult s = step(f, nullptr, exc, &out);
    Py_DECREF(exc);
    if (s == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_Format(PyExc_RuntimeError, "%s ignored GeneratorExit", kind(f));
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The send slot gives `await` and PyIter_Send the return value directly, without a StopIteration
// round trip.
PySendResult frame_am_send(PyObject* self, PyObject* value, PyObject** result) {
    return step(as_frame(self), value, nullptr, result);
}

// Following tp_iternext's protocol, a None result ends iteration by returning NULL with no error
// set. Only a non-None result raises StopIteration to carry it.
PyObject* frame_iternext(PyObject* self) {
    PyObject* out;
    PySendResult s = step(as_frame(self), Py_None, nullptr, &out);
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        if (out != Py_None) set_stop_iteration(out);
        Py_DECREF(out);
    }
    return nullptr;
}

// Any error already in flight is saved and restored around this, so finalizing never disturbs it.
// An unstarted coroutine only warns that it was never awaited, and an unstarted generator gets
// nothing. A started frame is closed, and a failure there is reported as unraisable.
void frame_finalize(PyObject* self) {
    FrameObject* f = as_frame(self);
    if (f->finished || !f->h) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!f->started) {
        if (f->coroutine &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", f->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else {
        PyObject* r = frame_close(self, nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(t, v, tb);
}

// Reports the references this object and its live promise own, plus the heap type that each
// instance keeps alive. Nothing held by the C++ frame's locals is reported.
int frame_traverse(PyObject* self, visitproc visit, void* arg) {
    FrameObject* f = as_frame(self);
    Py_VISIT(f->qualname);
    if (f->p) {
        Py_VISIT(f->p->awaiting);
        Py_VISIT(f->p->yielded);
        Py_VISIT(f->p->sent);
        Py_VISIT(f->p->result);
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Only `awaiting` is dropped. The other promise references are released when the frame itself is
// destroyed.
int frame_clear(PyObject* self) {
    FrameObject* f = as_frame(self);
    // Break a cycle through the awaited object; the frame then gets its
    // delivery directly (close throws GeneratorExit straight into it).
    if (f->p) Py_CLEAR(f->p->awaiting);
    return 0;
}

// Releasing a frame releases what its locals hold, which may be the next
// frame of a long chain: the runtime's trashcan keeps that from recursing
// once per link.
void frame_dealloc(PyObject* self) {
    // The object is tracked again while the finalizer runs, because the finalizer may resurrect
    // it. CallFinalizerFromDealloc returns 0 only when it did not, and only then is the frame
    // destroyed, the memory freed and the heap type's reference dropped.
    FrameObject* f = as_frame(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, frame_dealloc)
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) == 0) {  // else resurrected
        PyObject_GC_UnTrack(self);
        destroy_frame(f);
        Py_CLEAR(f->qualname);
        PyTypeObject* tp = Py_TYPE(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }
    Py_TRASHCAN_END
}

// Example: "<varnholt coroutine Client.fetch at 0x...>".
PyObject* frame_repr(PyObject* self) {
    FrameObject* f = as_frame(self);
    return PyUnicode_FromFormat("<varnholt %s object %U at %p>", kind(f), f->qualname, self);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_frame(self)->qualname); }
// The part after the last dot. Searching from the end turns "Client.fetch" into "fetch". A
// qualname with no dot is returned whole.
PyObject* get_name(PyObject* self, void*) {
    PyObject* q = as_frame(self)->qualname;
    Py_ssize_t n = PyUnicode_GetLength(q);
    Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
    if (dot < 0) return Py_NewRef(q);
    return PyUnicode_Substring(q, dot + 1, n);
}
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_frame(self)->running); }
// True only between resumptions of a started frame that has not ended.
PyObject* get_suspended(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    return PyBool_FromLong(f->started && !f->finished && !f->running);
}
// The iterator the coroutine is waiting on, or None when it waits on nothing or the frame is gone.
PyObject* get_await(PyObject* self, void*) {
    FrameObject* f = as_frame(self);
    return Py_NewRef(f->p && f->p->awaiting ? f->p->awaiting : Py_None);
}
// Attributes that Python frames have but a C++ frame has no counterpart for, so introspection that
// reads them gets None instead of AttributeError.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* coro_await(PyObject* self);

PyMethodDef frame_methods[] = {
    {"send", frame_send, METH_O, "send(arg) -> send 'arg' into the frame,\nreturn next yielded value or raise StopIteration."},
    {"throw", frame_throw, METH_VARARGS, "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in the frame."},
    {"close", frame_close, METH_NOARGS, "close() -> raise GeneratorExit inside the frame."},
    {nullptr, nullptr, 0, nullptr},
};

// Uses the `cr_` attribute names of Python coroutines. cr_await reports the live awaited iterator.
PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Uses the `gi_` attribute names of Python generators. The generator type has no awaited iterator,
// so gi_yieldfrom is always None.
PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", get_none, nullptr, nullptr, nullptr},
    {"gi_frame", get_none, nullptr, nullptr, nullptr},
    {"gi_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Through this member, PyType_FromSpec learns where the weakref list lives, which makes instances
// weak-referenceable.
PyMemberDef frame_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FrameObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// There is no tp_iter or tp_iternext, so a coroutine cannot be iterated directly. `await` goes
// through am_await to a fresh wrapper, while am_send still lets PyIter_Send step it.
PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(frame_am_send)},
    {Py_tp_methods, frame_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, frame_members},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

// A generator is its own iterator. It has no am_await slot, so `await gen` raises TypeError.
PyType_Slot gen_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(frame_iternext)},
    {Py_am_send, reinterpret_cast<void*>(frame_am_send)},
    {Py_tp_methods, frame_methods},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, frame_members},
    {Py_tp_repr, reinterpret_cast<void*>(frame_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(frame_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(frame_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(frame_finalize)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame_dealloc)},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// The iterator that `__await__` returns: steps its coroutine.
// ---------------------------------------------------------------------------

PyObject* wrapper_frame(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->frame; }
// Each wrapper operation is forwarded to the coroutine, so stepping the wrapper steps the
// coroutine and shares its running and finished state.
PyObject* wrapper_send(PyObject* self, PyObject* v) { return frame_send(wrapper_frame(self), v); }
PyObject* wrapper_throw(PyObject* self, PyObject* a) { return frame_throw(wrapper_frame(self), a); }
PyObject* wrapper_close(PyObject* self, PyObject* a) { return frame_close(wrapper_frame(self), a); }
PyObject* wrapper_iternext(PyObject* self) { return frame_iternext(wrapper_frame(self)); }
PySendResult wrapper_am_send(PyObject* self, PyObject* v, PyObject** r) { return frame_am_send(wrapper_frame(self), v, r); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<WrapperObject*>(self)->frame);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
// Breaks a cycle through the wrapper by dropping its frame reference.
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->frame);
    return 0;
}
// The trashcan keeps a long chain of releases from recursing once per link. The frame reference
// goes before the memory, and then the type's reference.
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, wrapper_dealloc)
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->frame);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", wrapper_throw, METH_VARARGS, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_finalize slot. Closing and warning are left to the frame's own finalizer when the
// frame goes.
PyType_Slot wrapper_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
    {Py_tp_methods, wrapper_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {0, nullptr},
};

enum TypeId { CORO = 0, GEN = 1, WRAPPER = 2 };

// Each extension module links its own copy of the kit: the types are made
// once per module and leaked on purpose (they outlive every instance).
PyTypeObject* frame_type(TypeId id) {
    // Each type is cached after its first creation. If creation fails, the slot stays null, so the
    // next call tries again.
    static PyTypeObject* types[3] = {nullptr, nullptr, nullptr};
    PyTypeObject*& t = types[id];
    if (t) return t;
    // GC support because instances hold Python references. Instantiation is disallowed, so
    // instances come only from make_frame_object and coro_await.
    const unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec{};
    switch (id) {
        case CORO:
            spec = {"varnholt.coroutine", int(sizeof(FrameObject)), 0, flags, coro_slots};
            break;
        case GEN:
            spec = {"varnholt.generator", int(sizeof(FrameObject)), 0, flags, gen_slots};
            break;
        case WRAPPER:
            spec = {"varnholt.coroutine_wrapper", int(sizeof(WrapperObject)), 0, flags, wrapper_slots};
            break;
    }
    t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!t) throw_python();
    // Registering with collections.abc makes isinstance(x, Coroutine) or isinstance(x, Generator)
    // true without inheritance.
    if (id != WRAPPER) {
        const char* abc = id == CORO ? "Coroutine" : "Generator";
        import_attr("collections.abc", abc).attr("register")(py::handle(reinterpret_cast<PyObject*>(t)));
    }
    return t;
}

// Each `await` gets a fresh wrapper, which keeps the coroutine alive for as long as the wrapper
// lives.
PyObject* coro_await(PyObject* self) {
    auto* w = PyObject_GC_New(WrapperObject, frame_type(WRAPPER));
    if (!w) return nullptr;
    w->frame = Py_NewRef(self);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return reinterpret_cast<PyObject*>(w);
}

// Takes ownership of `h`. If the type or the object cannot be made, the handle is destroyed before
// the error propagates, so the frame is not leaked. Afterwards the object owns the handle and
// steals `qualname`.
py::object make_frame_object(TypeId id, std::coroutine_handle<> h, FramePromise* p, py::object qualname) {
    PyTypeObject* tp;
    try {
        tp = frame_type(id);
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        h.destroy();
        throw;
    }
    auto* f = PyObject_GC_New(FrameObject, tp);
    if (!f) {
        h.destroy();
        throw_python();
    }
    f->h = h;
    f->p = p;
    f->qualname = qualname.release().ptr();
    f->weakrefs = nullptr;
    f->coroutine = id == CORO;
    // A new object has never run, so send() takes only None and close() discards it without
    // running it.
    f->started = f->running = f->finished = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

py::object make_coroutine_object(std::coroutine_handle<> h, FramePromise* p, py::object qualname) {
    return make_frame_object(CORO, h, p, std::move(qualname));
}

py::object make_generator_object(std::coroutine_handle<> h, FramePromise* p, py::object qualname) {
    return make_frame_object(GEN, h, p, std::move(qualname));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Callables that create coroutines and generators
// ---------------------------------------------------------------------------

namespace {

// Example: "async def  fetch(self):" gives "fetch". The search for "def " also matches inside
// "async def", and the spaces after it are skipped. With no "(", the name runs to the line's end.
std::string name_of(const std::string& def_line) {
    auto start = def_line.find("def ");
    if (start == std::string::npos) value_error("not a def line: " + def_line);
    start += 4;
    while (start < def_line.size() && def_line[start] == ' ') ++start;
    return def_line.substr(start, def_line.find('(', start) - start);
}

// Give `callable` the code object of a body-less `async def` / generator
// twin, so that code-flag checks (inspect, asyncio) see the right kind.
void mark_with(py::handle callable, const std::string& def_line, bool coroutine) {
    // Trailing spaces, colons and newlines are trimmed, then a body is appended. `pass` is used
    // under `async def`, and `yield` makes a generator.
    std::string line = def_line;
    while (!line.empty() && (line.back() == ' ' || line.back() == ':' || line.back() == '\n')) line.pop_back();
    std::string body = coroutine ? ": pass\n" : ": yield\n";
    std::string prefix = coroutine ? "async " : "";
    std::string head = "from __future__ import annotations\n";
    py::dict ns = annotation_namespace();
    py::dict local;
    // The real signature is tried first. Postponed annotations never evaluate annotation names,
    // but defaults are evaluated, so a default the namespace cannot resolve fails. The loop then
    // falls back to a (*args, **kwargs) twin of the same name.
    for (const std::string& src : {head + prefix + line + body,
                                   head + prefix + "def " + name_of(def_line) + "(*args, **kwargs)" + body}) {
        PyObject* r = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), local.ptr());
        if (r) {
            Py_DECREF(r);
            break;
        }
        PyErr_Clear();  // a default naming something only the real globals know
    }
    std::string name = name_of(def_line);
    // Neither attempt defined the name, so there is no code object to take.
    if (!local.contains(name)) value_error("cannot mark callable from: " + def_line);
    py::object twin = local[py::str(name)];
    // Only the twin's code object is copied. Its coroutine or generator flags are what the
    // code-flag checks read.
    if (PyObject_SetAttrString(callable.ptr(), "__code__", twin.attr("__code__").ptr()) < 0) throw_python();
}

// An explicit qualname wins; otherwise the def line's name is used.
std::string qualname_of(const CallableSpec& spec) {
    return spec.qualname.empty() ? name_of(spec.def) : spec.qualname;
}

}  // namespace

void mark_coroutine_function(py::handle callable, const std::string& def_line) { mark_with(callable, def_line, true); }
void mark_generator_function(py::handle callable, const std::string& def_line) { mark_with(callable, def_line, false); }

// Each call runs the body, and its result is turned into a coroutine object carrying the qualname.
// The def line is copied before `spec` is moved into make_callable, because marking still needs
// it.
py::object make_coroutine_callable(CallableSpec spec, AsyncBody body) {
    std::string qualname = qualname_of(spec);
    spec.body = [body = std::move(body), qualname](Args& a) -> py::object { return body(a).to_python(qualname); };
    std::string def = spec.def;
    py::object f = make_callable(std::move(spec));
    mark_coroutine_function(f, def);
    return f;
}

// Built the same way as make_coroutine_callable, but each call yields a generator object and the
// callable is marked as a generator function.
py::object make_generator_callable(CallableSpec spec, GenBody body) {
    std::string qualname = qualname_of(spec);
    spec.body = [body = std::move(body), qualname](Args& a) -> py::object { return body(a).to_python(qualname); };
    std::string def = spec.def;
    py::object f = make_callable(std::move(spec));
    mark_generator_function(f, def);
    return f;
}

// Builds a coroutine method bound as Binding::Method and queues it in later_ under the def's name.
ClassBuilder& ClassBuilder::coroutine(const std::string& def_line, AsyncBody body, const std::string& doc) {
    CallableSpec s = spec_for(def_line, nullptr, doc, Binding::Method);
    later_.push_back({def_name(def_line), make_coroutine_callable(std::move(s), std::move(body))});
    return *this;
}

// The generator counterpart of coroutine(), queued in later_ the same way.
ClassBuilder& ClassBuilder::generator(const std::string& def_line, GenBody body, const std::string& doc) {
    CallableSpec s = spec_for(def_line, nullptr, doc, Binding::Method);
    later_.push_back({def_name(def_line), make_generator_callable(std::move(s), std::move(body))});
    return *this;
}

}  // namespace vh
