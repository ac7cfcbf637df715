// C++20 coroutines with a Python face.
//
// `vh::Async` is the return type of a C++ coroutine that Python awaits: its
// Python face is a coroutine object (`__await__`, `send`, `throw`, `close`,
// registered as `collections.abc.Coroutine`), so `asyncio.run`,
// `create_task`, `gather`, `wait_for` and cancellation work. Inside, the
// coroutine awaits any Python awaitable with `co_await`, exactly like
// `yield from obj.__await__()`:
//
//     vh::Async fetch(py::object self, py::object input) {   // by value!
//         py::object reply = co_await self.attr("base_call")(input);
//         co_return reply.attr("content");
//     }
//
// A Python exception raised by the awaited object (cancellation included)
// is thrown at the `co_await` as `py::error_already_set`; an exception that
// leaves the coroutine reaches the Python awaiter with its traceback.
//
// `vh::Gen` is the return type of a C++ generator: its Python face is a
// generator object (lazy `__next__`, `send`, `throw`, `close`, registered as
// `collections.abc.Generator`); `co_yield value` hands one item out and
// evaluates to the value sent in (None for `next`).
//
// Rules of use:
// - Take every coroutine parameter by value (a reference dangles once the
//   call that created the coroutine returns); never give a coroutine lambda
//   captures.
// - Nothing runs until the first `send`/`next`; `close` (or the last
//   reference going away) throws GeneratorExit at the suspension point, so
//   RAII and `catch` blocks run as a Python `finally` would.
// - The garbage collector cannot see into a C++ frame: an object held only
//   by a frame's locals is kept alive, and a cycle through a frame is not
//   collected while the frame is suspended.
#pragma once

#include "vh/callable.hpp"

#include <coroutine>
#include <exception>
#include <optional>

namespace vh {

namespace detail {

// State shared by both kinds of frame, read by the Python face.
struct FramePromise {
    PyObject* awaiting = nullptr;   // Async: iterator of the awaited object (owned)
    PyObject* yielded = nullptr;    // Gen: item handed out by the last co_yield (owned)
    PyObject* result = nullptr;     // Async: value given to co_return (owned)
    PyObject* sent = nullptr;       // value delivered at the next resumption (owned)
    std::optional<py::error_already_set> thrown;  // error delivered at the next resumption
    std::exception_ptr error;       // exception that left the frame

    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    // Kept for the Python side; a forced unwind (a thread ended at
    // interpreter exit) goes on out of the frame, as it must.
    void unhandled_exception() {
        try {
            throw;
        }
        VH_PASS_FORCED_UNWIND
        catch (...) {
            error = std::current_exception();
        }
    }

    // The value (or error) delivered at resumption.
    py::object take_delivery();
    ~FramePromise();
};

// Wrap a finished-construction frame in its Python object.
py::object make_coroutine_object(std::coroutine_handle<> h, FramePromise* p, py::object qualname);
py::object make_generator_object(std::coroutine_handle<> h, FramePromise* p, py::object qualname);

// The iterator of `await obj` (its `__await__`), or TypeError.
py::object await_iterator(py::handle obj);

}  // namespace detail

class Async {
public:
    struct promise_type : detail::FramePromise {
        Async get_return_object() { return Async(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_value(py::object v) {
            Py_XDECREF(result);
            result = v.release().ptr();
        }

        struct Awaiter {
            promise_type* p;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) const noexcept {}
            py::object await_resume() const { return p->take_delivery(); }
        };
        // `co_await obj` for any Python awaitable: the driver steps the
        // awaited iterator until it returns, then resumes this frame.
        Awaiter await_transform(py::handle awaitable) {
            py::object it = detail::await_iterator(awaitable);
            Py_XDECREF(awaiting);
            awaiting = it.release().ptr();
            return Awaiter{this};
        }
        Awaiter await_transform(Async&& other) { return await_transform(std::move(other).to_python()); }
    };

    Async(Async&& o) noexcept : h_(o.h_) { o.h_ = {}; }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() {
        if (h_) h_.destroy();
    }

    // The Python coroutine object that owns this frame from now on.
    py::object to_python(const std::string& qualname = "coroutine") && {
        auto h = h_;
        h_ = {};
        return detail::make_coroutine_object(h, &h.promise(), py::str(qualname));
    }

private:
    explicit Async(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

class Gen {
public:
    struct promise_type : detail::FramePromise {
        Gen get_return_object() { return Gen(std::coroutine_handle<promise_type>::from_promise(*this)); }
        void return_void() {}

        struct Awaiter {
            promise_type* p;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<>) const noexcept {}
            py::object await_resume() const { return p->take_delivery(); }
        };
        Awaiter yield_value(py::object v) {
            Py_XDECREF(yielded);
            yielded = v.release().ptr();
            return Awaiter{this};
        }
        // A generator awaits nothing.
        template <class T>
        void await_transform(T&&) = delete;
    };

    Gen(Gen&& o) noexcept : h_(o.h_) { o.h_ = {}; }
    Gen(const Gen&) = delete;
    Gen& operator=(const Gen&) = delete;
    ~Gen() {
        if (h_) h_.destroy();
    }

    py::object to_python(const std::string& qualname = "generator") && {
        auto h = h_;
        h_ = {};
        return detail::make_generator_object(h, &h.promise(), py::str(qualname));
    }

private:
    explicit Gen(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

// Bodies of coroutine and generator callables: an ordinary function that
// copies what it needs out of `Args` and calls the real coroutine with it.
using AsyncBody = std::function<Async(Args&)>;
using GenBody = std::function<Gen(Args&)>;

// A callable (module function or method) whose call returns the Python face
// of a fresh C++ coroutine / generator. `spec.body` is ignored. The callable
// counts as a coroutine function (generator function) for
// `inspect.iscoroutinefunction` (`inspect.isgeneratorfunction`) and asyncio,
// so consumers that dispatch on it treat it as `async def` (`def ...: yield`).
py::object make_coroutine_callable(CallableSpec spec, AsyncBody body);
py::object make_generator_callable(CallableSpec spec, GenBody body);

// Mark an existing callable (with a `__dict__`, such as the kit's) as a
// coroutine function or a generator function, from its `def` line.
void mark_coroutine_function(py::handle callable, const std::string& def_line);
void mark_generator_function(py::handle callable, const std::string& def_line);

}  // namespace vh
