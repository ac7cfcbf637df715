"""The kit's terminate handler parks only a thread the runtime itself ends.

While the interpreter finalises, CPython 3.11 to 3.13 end a thread that wants
the GIL back with glibc's `pthread_exit`, an unwind that a noexcept frame of
another library (a destructor that takes the GIL back) cannot pass: the C++
runtime calls `std::terminate`, and the kit parks that thread so the exit goes
on. Every other terminate is a real fault and aborts the process as it would
without the package: a `std::terminate` called by a daemon thread inside a
ctypes call, an exception nobody catches on a library's own native thread, a
terminate on the thread that finalises (whichever OS thread a host runs the
interpreter on).

"Another library" is a small C++ library built here, so that its frames are
not ours: the kit's unwind route covers only the package's own frames.
"""
import os
import shlex
import signal
import subprocess
import sys
import sysconfig
import textwrap

import pytest

LIBRARY = r"""
#include <Python.h>
#include <pthread.h>
#include <unistd.h>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace {
void signal_fd(int fd) { if (fd >= 0) (void)!write(fd, "x", 1); }
void wait_fd(int fd) { char c; while (read(fd, &c, 1) < 0) {} }

// A client's GIL release, as pybind11's gil_scoped_release: the destructor
// takes the GIL back and cannot be left by an unwind.
struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
};
// The same, whose cleanup ends in its own handler (as clang makes a noexcept
// frame): the runtime handles the unwind's exception before it terminates.
struct ReleasedHandled {
    PyThreadState* state = PyEval_SaveThread();
    ~ReleasedHandled() {
        try {
            PyEval_RestoreThread(state);
        } catch (...) {
            std::terminate();
        }
    }
};

// The same, through a helper with a cleanup of its own (a local string): the
// unwind runs that cleanup, then goes on from it to the noexcept frame.
__attribute__((noinline)) void retake_keeping(PyThreadState* state) {
    std::string name(100, 'n');
    PyEval_RestoreThread(state);
    asm volatile("" : : "r"(name.data()) : "memory");
}
struct ReleasedThroughHelper {
    PyThreadState* state = PyEval_SaveThread();
    ~ReleasedThroughHelper() { retake_keeping(state); }
};
// A C++ exception that leaves such a helper's cleanup for a noexcept frame.
__attribute__((noinline)) void throw_keeping() {
    std::string name(100, 'n');
    asm volatile("" : : "r"(name.data()) : "memory");
    throw std::runtime_error("through a cleanup into a noexcept frame");
}
__attribute__((noinline)) void call_noexcept() noexcept { throw_keeping(); }

std::terminate_handler next_handler = nullptr;
int seen_fd = -1;
void note_terminate() {
    signal_fd(seen_fd);
    next_handler();
}
}  // namespace

extern "C" {
// Call with the GIL held (ctypes.PyDLL). Gives the GIL up, says so on
// `ready_fd`, waits for a byte on `go_fd`, then takes the GIL back in a
// noexcept destructor: 0 plainly, 1 one that handles the unwind itself,
// 2 inside a catch block of the library's, 3 through a helper's cleanup.
void retake_after(int how, int ready_fd, int go_fd) {
    if (how == 1) {
        ReleasedHandled r;
        signal_fd(ready_fd);
        wait_fd(go_fd);
    } else if (how == 2) {
        try {
            throw std::runtime_error("handled by the library");
        } catch (...) {
            Released r;
            signal_fd(ready_fd);
            wait_fd(go_fd);
        }
    } else if (how == 3) {
        ReleasedThroughHelper r;
        signal_fd(ready_fd);
        wait_fd(go_fd);
    } else {
        Released r;
        signal_fd(ready_fd);
        wait_fd(go_fd);
    }
}
// Calls `fn` (with the GIL) while a C++ exception of the library's is being
// handled; 0 if that exception is intact afterwards.
int call_in_catch(PyObject* fn) {
    try {
        throw std::runtime_error("mine");
    } catch (...) {
        PyObject* done = PyObject_CallNoArgs(fn);
        Py_XDECREF(done);
        if (!done) PyErr_Print();
        try {
            throw;
        } catch (std::runtime_error& e) {
            return std::string(e.what()) == "mine" ? 0 : 1;
        } catch (...) {
            return 2;
        }
    }
}
// The same, but calls std::terminate where it would take the GIL back.
void terminate_after(int ready_fd, int go_fd) {
    PyEval_SaveThread();
    signal_fd(ready_fd);
    wait_fd(go_fd);
    std::terminate();
}
// The same, but a C++ exception meets a noexcept frame there, through a
// helper's cleanup.
void throw_through_cleanup_after(int ready_fd, int go_fd) {
    PyEval_SaveThread();
    signal_fd(ready_fd);
    wait_fd(go_fd);
    call_noexcept();
}
// A native thread of the library's own throws an exception nobody catches
// once `go_fd` gets a byte.
void throw_after(int go_fd) {
    std::thread([go_fd] {
        wait_fd(go_fd);
        throw std::runtime_error("a fault on the library's own thread");
    }).detach();
}
void terminate_now() { std::terminate(); }
// Ends the calling thread with pthread_exit inside a noexcept frame.
void exit_thread_now() noexcept { pthread_exit(nullptr); }
// Every terminate passes here first (then on to the handler before), and
// says so on `fd`.
void watch_terminate(int fd) {
    seen_fd = fd;
    next_handler = std::set_terminate(note_terminate);
}
}
"""

HOST = r"""
#include <Python.h>
#include <pthread.h>

static int argc_;
static char** argv_;

// The interpreter lives and ends on a thread of its own.
static void* interpreter(void* status) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    PyConfig_SetBytesString(&config, &config.program_name, argv_[1]);
    PyConfig_SetBytesArgv(&config, argc_ - 2, argv_ + 2);
    Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    int failed = PyRun_SimpleString(argv_[2]);
    *(int*)status = Py_FinalizeEx() < 0 || failed ? 1 : 0;
    return NULL;
}

int main(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
    pthread_t t;
    int status = 1;
    pthread_create(&t, NULL, interpreter, &status);
    pthread_join(t, NULL);
    return status;
}
"""


def _compile(kind, source, out, cwd):
    config = sysconfig.get_config_vars()
    compiler = shlex.split(config["CXX"] if kind == "library" else config["CC"])
    src = cwd / ("library.cpp" if kind == "library" else "host.c")
    src.write_text(source)
    args = [*compiler, "-O2", "-pthread", f"-I{config['INCLUDEPY']}", str(src), "-o", str(out)]
    if kind == "library":
        args += ["-shared", "-fPIC", "-std=c++17"]
    else:
        args += [f"-L{config['LIBDIR']}", f"-lpython{config['LDVERSION']}", f"-Wl,-rpath,{config['LIBDIR']}"]
    subprocess.run(args, check=True, capture_output=True, timeout=300)
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    where = tmp_path_factory.mktemp("native")
    return {
        "library": _compile("library", LIBRARY, where / "library.so", where),
        "host": _compile("host", HOST, where / "host", where),
    }


# Loads the library and the package (IMPORT); `late` ends the program from a
# module attribute that goes while the interpreter finalises.
IMPORT = "import varnholt.utils.config\nfrom varnholt import _interop_probe as probe\n"
PRELUDE = """
import ctypes, os, sys, threading
lib = ctypes.PyDLL(sys.argv[1])
IMPORT

class Late:
    def __init__(self, fn):
        self.fn = fn
    def __del__(self):
        self.fn()

def at_finalisation(fn):
    holder = type(sys)("late_holder")
    sys.modules["late_holder"] = holder
    holder.late = Late(fn)
"""

# A daemon thread stands inside the library's call, the GIL given up; once
# the interpreter finalises, it is let go (and the finalising thread waits a
# moment for what it does next, or for the process to end).
DAEMON = PRELUDE + """
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
seen_r, seen_w = os.pipe()
lib.watch_terminate(seen_w)

def let_go():
    os.write(go_w, b"x")
    os.read(seen_r, 1)   # the thread reached std::terminate
    probe.pause(0.5)     # an abort ends the process here

CASE
at_finalisation(let_go)
print("bye", flush=True)
"""

# The package first imported while the library handles an exception of its own.
IMPORT_IN_CATCH = """
lib.call_in_catch.restype = ctypes.c_int
def imports():
    exec(%r, globals())
assert lib.call_in_catch(ctypes.py_object(imports)) == 0
""" % IMPORT

DAEMON_CASES = {
    # The runtime ends the thread inside another library's noexcept frame:
    # parked, the exit goes on.
    "retake in a destructor": ("start(lib.retake_after, 0, ready_w, go_r)", 0),
    "retake in a destructor that handles the unwind": ("start(lib.retake_after, 1, ready_w, go_r)", 0),
    "retake in a destructor inside a catch block": ("start(lib.retake_after, 2, ready_w, go_r)", 0),
    "retake through a helper with its own cleanup": ("start(lib.retake_after, 3, ready_w, go_r)", 0),
    "imported inside a catch block, then a destructor that handles the unwind": (
        "start(lib.retake_after, 1, ready_w, go_r)",
        0,
        IMPORT_IN_CATCH,
    ),
    # Real faults: they abort, as without the package.
    "std::terminate in a ctypes call": ("start(lib.terminate_after, ready_w, go_r)", -signal.SIGABRT),
    "exception on a native thread": ("lib.throw_after(go_r); os.write(ready_w, b'x')", -signal.SIGABRT),
    "exception through a cleanup into a noexcept frame": (
        "start(lib.throw_through_cleanup_after, ready_w, go_r)",
        -signal.SIGABRT,
    ),
}
START = """
def start(fn, *args):
    threading.Thread(target=fn, args=args, daemon=True).start()
{}
os.read(ready_r, 1)
"""


def _run(argv, **kw):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VARNHOLT_", "OPENAI_"))}
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env, **kw)


@pytest.mark.parametrize("case", DAEMON_CASES, ids=list(DAEMON_CASES))
def test_a_terminate_on_another_thread_at_exit(tmp_path, built, case):
    line, status, *imports = DAEMON_CASES[case]
    program = DAEMON.replace("CASE", textwrap.dedent(START.format(line)))
    program = program.replace("IMPORT\n", imports[0] if imports else IMPORT)
    done = _run([sys.executable, "-c", program, str(built["library"])], cwd=tmp_path)
    assert (done.returncode, done.stdout) == (status, "bye\n"), done.stderr[-2000:]
    if status:
        assert "terminate called" in done.stderr


# The finalising thread meets a terminate (a plain one, or one from its own
# pthread_exit inside a noexcept frame): it aborts, never parks (a parked
# finalising thread would hang the exit), also where a host runs the
# interpreter on a thread other than the process's first.
FINALISING = PRELUDE.replace("IMPORT\n", IMPORT) + """
at_finalisation(lib.CALL)
print("bye", flush=True)
"""


@pytest.mark.parametrize("call", ["terminate_now", "exit_thread_now"])
@pytest.mark.parametrize("where", ["python", "host"])
def test_a_terminate_on_the_finalising_thread_aborts(tmp_path, built, where, call):
    program = FINALISING.replace("CALL", call)
    if where == "python":
        argv = [sys.executable, "-c", program, str(built["library"])]
    else:
        argv = [str(built["host"]), sys.executable, program, str(built["library"])]
    done = _run(argv, cwd=tmp_path)
    assert (done.returncode, done.stdout) == (-signal.SIGABRT, "bye\n"), done.stderr[-2000:]
    assert "terminate called" in done.stderr
