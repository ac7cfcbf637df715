// A private module that exercises the interop kit, for the kit's own tests:
// a pydantic model, an ABC, argument rules and a native background thread.
#include "vh/kit.hpp"

#include <stdexcept>
#include <vector>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Await `awaitable` and return its result.
vh::Async relay(py::object awaitable) { co_return co_await awaitable; }

// Await each in turn; a Python error from one is caught here and recorded.
vh::Async relay_all(py::tuple awaitables) {
    py::list out;
    for (auto aw : awaitables) {
        try {
            out.append(co_await aw);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            out.append(py::make_tuple("error", vh::type_name(e.value())));
        }
    }
    co_return out;
}

// Call `fn` in the frame itself, then yield to the loop once.
vh::Async call_then_yield(py::object fn) {
    PyObject* r = PyObject_CallNoArgs(fn.ptr());
    if (!r) vh::throw_python();
    Py_DECREF(r);
    co_await vh::import_attr("asyncio", "sleep")(0);
    co_return py::none();
}

vh::Async fail_after_yield(py::object message) {
    co_await vh::import_attr("asyncio", "sleep")(0);
    vh::value_error(vh::to_string(message));
}

// Yields 0..n-1; records each value sent in; marks `self.finished` when its
// frame ends for any reason (exhausted, closed, failed).
vh::Gen count(py::object self, long n) {
    struct Finished {
        PyObject* self;
        ~Finished() {
            if (PyObject_SetAttrString(self, "finished", Py_True) < 0) PyErr_Clear();
        }
    } finished{self.ptr()};
    py::list received = self.attr("received");
    for (long i = 0; i < n; ++i) {
        py::object got = co_yield py::int_(i);
        received.append(got);
    }
}

}  // namespace

VH_MODULE(_interop_probe, m) {
    py::object pydantic = py::module_::import("pydantic");

    // A pydantic model with a C++ method, class method and property.
    vh::ClassBuilder(m, "Sample")
        .base(pydantic.attr("BaseModel"))
        .doc("A sample record.")
        .globals("Field", pydantic.attr("Field"))
        .field("name", "str", py::str("anon"))
        .field("size", "int", py::int_(1))
        .field("tags", "Dict[str, Any]", pydantic.attr("Field")(py::arg("default_factory") = py::dict().get_type()))
        .method("def describe(self, prefix: str, *, upper=False) -> str",
                [](vh::Args& a) -> py::object {
                    std::string s = vh::to_string(a[1]) + ":" + vh::to_string(a[0].attr("name"));
                    if (vh::truthy(a[2])) s = vh::to_string(py::str(s).attr("upper")());
                    return py::str(s);
                },
                "Describe the record.")
        .classmethod("def make(cls, name: str)",
                     [](vh::Args& a) -> py::object { return a[0](py::arg("name") = a[1]); })
        .property("def double(self) -> int",
                  [](vh::Args& a) -> py::object { return py::int_(2 * py::cast<long>(a[0].attr("size"))); })
        .build();

    // An abstract base with one abstract operation, and a concrete child.
    py::object abc = py::module_::import("abc");
    py::object abstract = vh::make_callable({.def = "def area(self) -> float",
                                             .body = [](vh::Args&) -> py::object { vh::raise(PyExc_NotImplementedError, "area"); },
                                             .binding = vh::Binding::Method,
                                             .module = m.name(),
                                             .qualname = "Shape.area"});
    py::object shape = vh::ClassBuilder(m, "Shape").base(abc.attr("ABC")).attr("area", abc.attr("abstractmethod")(abstract)).build();
    vh::ClassBuilder(m, "Square")
        .base(shape)
        .method("def __init__(self, side)",
                [](vh::Args& a) -> py::object {
                    a[0].attr("side") = a[1];
                    return py::none();
                })
        .method("def area(self) -> float",
                [](vh::Args& a) -> py::object { return py::float_(py::cast<double>(a[0].attr("side")) * py::cast<double>(a[0].attr("side"))); })
        .build();

    m.def("def exact(text: str, items: Optional[list] = None, *, flag: bool = False)",
          [](vh::Args& a) -> py::object { return py::make_tuple(a[0], a[1], a[2]); });
    m.def("def text_result(value)", [](vh::Args& a) -> py::object {
        vh::require_result(a[0], &PyUnicode_Type);
        return py::reinterpret_borrow<py::object>(a[0]);
    });
    // Faults the kit's guard must turn into plain Python errors.
    m.def("def unchecked_head(value)", [](vh::Args& a) -> py::object {
        PyObject* v = PyTuple_GetItem(a[0].ptr(), 0);  // a SystemError for a non-tuple
        if (!v) vh::throw_python();
        return py::reinterpret_borrow<py::object>(v);
    });
    m.def("def cast_long(value)", [](vh::Args& a) -> py::object { return py::int_(py::cast<long>(a[0])); });
    m.def("def cpp_failure(kind: str)", [](vh::Args& a) -> py::object {
        std::string k = vh::to_string(a[0]);
        if (k == "range") return py::str(std::string("ab").substr(5));
        if (k == "vector") return py::int_(std::vector<int>{}.at(3));
        throw std::runtime_error("pybind11::detail::something std::string");
    });
    m.def("def pause(seconds: float)",
          [](vh::Args& a) -> py::object {
              static vh::Signal* never_set = vh::Signal::create();
              never_set->wait(py::cast<double>(a[0]));
              return py::none();
          });
    m.def("def native_work(seconds: float)",
          [](vh::Args& a) -> py::object {
              auto span = std::chrono::duration<double>(py::cast<double>(a[0]));
              vh::without_gil([span] { std::this_thread::sleep_for(span); });
              return py::none();
          });
    // A process-wide class whose first construction calls `hook(self)`.
    vh::ClassBuilder(m, "OnceSample")
        .singleton()
        .method("def __init__(self, hook=None)",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    if (vh::truthy(vh::getattr_or(self, "initialized", py::bool_(false)))) return py::none();
                    if (!a.is_none(1)) a[1](self);
                    self.attr("initialized") = true;
                    return py::none();
                })
        .build();
    // One GilMutex shared by two calls: `hold` keeps it for a while doing
    // native work (GIL released, mutex given back before the GIL is taken
    // back); `locked_noop` takes and drops it.
    static vh::GilMutex* shared_mutex = new vh::GilMutex();  // never freed
    m.def("def hold(seconds: float)",
          [](vh::Args& a) -> py::object {
              auto span = std::chrono::duration<double>(py::cast<double>(a[0]));
              shared_mutex->lock();
              vh::GilRelease released = vh::release_gil();
              std::this_thread::sleep_for(span);
              shared_mutex->unlock();
              vh::retake_gil(released);
              return py::none();
          });
    m.def("def locked_noop()",
          [](vh::Args&) -> py::object {
              vh::GilLock lock(*shared_mutex);
              return py::none();
          });
    m.def("def call_holding(lock, fn)",
          [](vh::Args& a) -> py::object {
              vh::LockHold held(py::reinterpret_borrow<py::object>(a[0]));
              PyObject* r = PyObject_CallNoArgs(a[1].ptr());
              if (!r) vh::throw_python();
              return py::reinterpret_steal<py::object>(r);
          });
    m.def("def call(fn, /, *args, **kwargs)",
          [](vh::Args& a) -> py::object {
              PyObject* r = PyObject_Call(a[0].ptr(), a[1].ptr(), a[2].ptr());
              if (!r) vh::throw_python();
              return py::reinterpret_steal<py::object>(r);
          });
    m.def("def variadic(a, /, b=2, *rest, c, **extra)",
          [](vh::Args& a) -> py::object { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); });
    m.def("def seed_tiktoken_cache()", [](vh::Args&) -> py::object {
        vh::seed_tiktoken_cache();
        return py::none();
    });
    // The kit's FAISS folders, as the modules save, load and claim them.
    m.def("def faiss_save(store, path, *, several_writers: bool = False)", [](vh::Args& a) -> py::object {
        vh::save_faiss_folder(a[0], a[1], vh::truthy(a[2]) ? vh::FaissWriters::several : vh::FaissWriters::one);
        return py::none();
    });
    m.def("def faiss_load(faiss_cls, path, embeddings, **kwargs)", [](vh::Args& a) -> py::object {
        py::object logger = vh::import_attr("logging", "getLogger")("varnholt._interop_probe");
        return vh::load_faiss_folder(a[0], a[1], a[2], logger, vh::FaissWriters::one, a[3]);
    });
    m.def("def faiss_claim(path)", [](vh::Args& a) -> py::object {
        vh::claim_faiss_writer(a[0]);
        return py::none();
    });
    m.def("def store_lock(store)", [](vh::Args& a) -> py::object { return vh::store_lock(a[0]); });
    m.def("def call_lane(thread_name: str)",
          [](vh::Args& a) -> py::object { return vh::call_lane(vh::to_string(a[0]).c_str()); });
    m.def("def call_within(lane, fn, args: tuple, timeout_s: float)", [](vh::Args& a) -> py::object {
        return vh::call_within(a[0], a[1], a[2], py::none(), py::cast<double>(a[3]));
    });

    // A daemon thread whose run loop is C++: ticks until stopped.
    py::object threading = py::module_::import("threading");
    vh::ClassBuilder(m, "Ticker")
        .base(threading.attr("Thread"))
        .method("def __init__(self, name: str = 'VHTicker', interval: float = 0.05, work=None)",
                [](vh::Args& a) -> py::object {
                    vh::import_attr("threading", "Thread").attr("__init__")(a[0], py::arg("name") = a[1],
                                                                             py::arg("daemon") = true);
                    a[0].attr("interval") = a[2];
                    a[0].attr("work") = a[3];
                    a[0].attr("ticks") = 0;
                    auto* sig = vh::Signal::create();
                    a[0].attr("_signal") = py::capsule(sig, "vh.Signal");
                    return py::none();
                })
        .method("def run(self)",
                [](vh::Args& a) -> py::object {
                    PyObject* self = a[0].ptr();  // borrowed: the thread object outlives run()
                    auto* sig = static_cast<vh::Signal*>(
                        py::reinterpret_borrow<py::capsule>(a[0].attr("_signal")).get_pointer());
                    double interval = py::cast<double>(a[0].attr("interval"));
                    // Says so on the C stderr when the loop is left by an unwind
                    // (the thread ended at exit) rather than by `stop`.
                    struct Leaving {
                        bool stopped = false;
                        ~Leaving() {
                            if (!stopped) std::fputs("ticker unwound\n", stderr);
                        }
                    } leaving;
                    while (!sig->wait(interval)) {
                        // Each tick optionally runs `work` (Python code that may
                        // give up the GIL). Raw references only: a thread ended
                        // inside the call leaks them instead of releasing them
                        // without the GIL.
                        PyObject* work = PyObject_GetAttrString(self, "work");
                        if (!work) vh::throw_python();
                        PyObject* done = work == Py_None ? Py_NewRef(Py_None) : PyObject_CallNoArgs(work);
                        Py_DECREF(work);
                        if (!done) vh::throw_python();
                        Py_DECREF(done);
                        PyObject* n = PyObject_GetAttrString(self, "ticks");
                        if (!n) vh::throw_python();
                        PyObject* n1 = PyNumber_Add(n, py::int_(1).ptr());
                        Py_DECREF(n);
                        if (!n1 || PyObject_SetAttrString(self, "ticks", n1) < 0) vh::throw_python();
                        Py_DECREF(n1);
                    }
                    leaving.stopped = true;
                    return py::none();
                })
        .method("def stop(self)",
                [](vh::Args& a) -> py::object {
                    static_cast<vh::Signal*>(py::reinterpret_borrow<py::capsule>(a[0].attr("_signal")).get_pointer())->set();
                    return py::none();
                })
        .build();

    // Coroutines and a generator whose frames are C++.
    vh::ClassBuilder(m, "Pump")
        .method("def __init__(self)",
                [](vh::Args& a) -> py::object {
                    a[0].attr("received") = py::list();
                    a[0].attr("finished") = false;
                    return py::none();
                })
        .coroutine("def relay(self, awaitable)",
                   [](vh::Args& a) { return relay(py::reinterpret_borrow<py::object>(a[1])); },
                   "Await `awaitable` and return its result.")
        .coroutine("def relay_all(self, *awaitables)",
                   [](vh::Args& a) { return relay_all(py::reinterpret_borrow<py::tuple>(a[1])); })
        .coroutine("def call_soon(self, fn)",
                   [](vh::Args& a) { return call_then_yield(py::reinterpret_borrow<py::object>(a[1])); },
                   "Call `fn` in the coroutine's own frame, then yield once.")
        .coroutine("def fail(self, message: str)",
                   [](vh::Args& a) { return fail_after_yield(py::reinterpret_borrow<py::object>(a[1])); })
        .generator("def count(self, n: int)",
                   [](vh::Args& a) { return count(py::reinterpret_borrow<py::object>(a[0]), py::cast<long>(a[1])); },
                   "Yield 0..n-1.")
        .build();
}
