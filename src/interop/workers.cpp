/*
 * Serialises messages as tagged little-endian bytes, frames them with an 8-byte length, and runs
 * both sides of the worker protocol over a socket. A WorkerPool::Impl keeps its own workers, the
 * request frames, a send queue and the finished outcomes. start spawns workers and pumps until
 * none is still starting; submit only queues; take pumps in 0.1 s rounds with the GIL released
 * until the wanted outcome is filed. pump is the one place that starts workers, sends requests
 * inside the window, reads channels and error output, and enforces deadlines, while finish and
 * take_frames file outcomes into `done`. On the worker side, open checks the setup frame, hooks
 * the runtime's allocators so that a failed allocation sends a notice at once, and answers with a
 * ready frame whose prefix the pool checks.
 */
#include "vh/workers.hpp"

#include "vh/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace vh {

// ---------------------------------------------------------------------------
// Messages

namespace {

// The top value is at depth 0; dump and Reader both refuse anything at depth 17, so whatever one
// side writes, the other side reads.
constexpr int kMaxDepth = 16;

// Least significant byte first: 0x0102 is written as 02 01 00 00 00 00 00 00.
void put_u64(std::string& out, unsigned long long v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
    out.append(b, 8);
}

// The inverse of put_u64: it starts from the last byte and shifts each earlier byte in below it.
unsigned long long get_u64(const char* p) {
    unsigned long long v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (unsigned char)p[i];
    return v;
}

// Each value is one tag byte followed by its payload, and a list's items follow its count.
void dump(py::handle v, std::string& out, int depth) {
    if (depth > kMaxDepth) value_error("a message nests deeper than " + std::to_string(kMaxDepth));
    PyObject* o = v.ptr();
    if (o == Py_None) {
        out.push_back('N');
    } else if (PyBool_Check(o)) {
        out.push_back(o == Py_True ? 'T' : 'F');
    } else if (PyLong_Check(o)) {
        // An int that does not fit in 64 bits raises OverflowError here. -1 is written as eight
        // 0xFF bytes, and the reader's cast turns them back into -1.
        long long n = PyLong_AsLongLong(o);
        if (n == -1 && PyErr_Occurred()) throw_python();
        out.push_back('I');
        put_u64(out, (unsigned long long)n);
    } else if (PyFloat_Check(o)) {
        // The raw bit pattern is copied, so NaN, infinities and -0.0 come back exactly as they
        // were sent.
        double d = PyFloat_AsDouble(o);
        unsigned long long bits;
        std::memcpy(&bits, &d, 8);
        out.push_back('D');
        put_u64(out, bits);
    } else if (PyUnicode_Check(o)) {
        // surrogatepass lets lone surrogates through as three-byte sequences, and the reader
        // decodes them with the same handler.
        PyObject* b = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
        if (!b) throw_python();
        // The new bytes object is released on every way out, throws included.
        py::object owner = py::reinterpret_steal<py::object>(b);
        out.push_back('S');
        put_u64(out, (unsigned long long)PyBytes_GET_SIZE(b));
        out.append(PyBytes_AS_STRING(b), size_t(PyBytes_GET_SIZE(b)));
    } else if (PyBytes_Check(o)) {
        out.push_back('B');
        put_u64(out, (unsigned long long)PyBytes_GET_SIZE(o));
        out.append(PyBytes_AS_STRING(o), size_t(PyBytes_GET_SIZE(o)));
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object seq = py::reinterpret_borrow<py::object>(v);
        Py_ssize_t n = PyList_Check(o) ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        out.push_back('L');
        put_u64(out, (unsigned long long)n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Read each time: a list may change under a callback.
            if (PyList_Check(o) && i >= PyList_GET_SIZE(o)) value_error("a list changed while it was written");
            // A borrowed reference keeps the item alive while the nested dump runs, even if the
            // list drops it meanwhile.
            py::object item = py::reinterpret_borrow<py::object>(PyList_Check(o) ? PyList_GET_ITEM(o, i)
                                                                                 : PyTuple_GET_ITEM(o, i));
            dump(item, out, depth + 1);
        }
    } else {
        type_error("a message holds None, bool, int, float, str, bytes and lists of them, not " + type_name(v));
    }
}

// A cursor over one buffer. Every read goes through take, which raises rather than step past the
// end.
struct Reader {
    const char* p;
    size_t left;

    [[noreturn]] static void bad(const std::string& why) { value_error("malformed message: " + why); }
    const char* take(size_t n) {
        if (n > left) bad("cut short");
        const char* at = p;
        p += n;
        left -= n;
        return at;
    }
    unsigned long long u64() { return get_u64(take(8)); }

    py::object value(int depth) {
        if (depth > kMaxDepth) bad("nested too deep");
        char tag = *take(1);
        switch (tag) {
            case 'N': return py::none();
            case 'T': return py::bool_(true);
            case 'F': return py::bool_(false);
            // The cast reverses the two's-complement conversion done by dump.
            case 'I': return py::int_((long long)u64());
            case 'D': {
                unsigned long long bits = u64();
                double d;
                std::memcpy(&d, &bits, 8);
                return py::float_(d);
            }
            case 'S': {
                unsigned long long n = u64();
                // The length is checked as 64 bits before it is narrowed to size_t.
                if (n > left) bad("cut short");
                const char* s = take(size_t(n));
                PyObject* t = PyUnicode_DecodeUTF8(s, Py_ssize_t(n), "surrogatepass");
                if (!t) {
                    // The decoder's error is cleared, so only the ValueError raised by bad comes
                    // out.
                    PyErr_Clear();
                    bad("text that is not UTF-8");
                }
                return py::reinterpret_steal<py::object>(t);
            }
            case 'B': {
                unsigned long long n = u64();
                if (n > left) bad("cut short");
                const char* s = take(size_t(n));
                return py::bytes(s, size_t(n));
            }
            case 'L': {
                unsigned long long n = u64();
                // Because each item needs at least one byte, this check stops a forged count from
                // looping far past the data.
                if (n > left) bad("cut short");  // every item takes a byte at least
                py::list out;
                for (unsigned long long i = 0; i < n; ++i) out.append(value(depth + 1));
                return out;
            }
            default: bad("unknown tag");
        }
    }
};

}  // namespace

// The top value starts at depth 0.
std::string wire_dump(py::handle value) {
    std::string out;
    dump(value, out, 0);
    return out;
}

// The buffer must hold exactly one value; trailing bytes make the message malformed.
py::object wire_load(std::string_view data) {
    Reader r{data.data(), data.size()};
    py::object v = r.value(0);
    if (r.left != 0) Reader::bad("bytes after the value");
    return v;
}

// ---------------------------------------------------------------------------
// Frames: 8 bytes of length (little-endian), then the message.

namespace {

// The first item of the setup message sent to a worker; kReadyTag is the first item of the
// worker's hello.
constexpr const char* kSetupTag = "vh-worker";
constexpr const char* kReadyTag = "vh-worker-ready";
// This becomes a starting worker's `due`; pump ends a worker that has sent no hello by then.
constexpr double kStartSeconds = 60;   // an interpreter that is not ready by then is broken
// pump lets the tail grow to twice this, then cuts it back to the last 4096 bytes.
constexpr size_t kOutputTail = 4096;   // bytes of a worker's error output kept
// In place of a frame's length: "an allocation failed" (sent at once, from
// the allocator, so that it reaches the pool even when the worker dies of it).
constexpr unsigned long long kMemoryNotice = ~0ULL - 14;
// In place of a frame's length: "the next reply is my last" (the worker ends
// after it, and is not sent another request).
constexpr unsigned long long kLastNotice = ~0ULL - 15;

// "abc" becomes 03 00 00 00 00 00 00 00 followed by 'a' 'b' 'c', 11 bytes in all.
std::string framed(const std::string& message) {
    std::string out;
    out.reserve(8 + message.size());
    put_u64(out, message.size());
    out += message;
    return out;
}

// Write all of `data` to a blocking or non-blocking socket, waiting as needed.
bool send_all(int fd, const char* data, size_t n) {
    // A negative result is an error number. -EAGAIN means the socket is full, so the loop waits
    // until it can be written again.
    while (n > 0) {
        long long r = send_some(fd, data, n);
        if (r > 0) {
            data += r;
            n -= size_t(r);
        } else if (r == -EAGAIN) {
            if (wait_handle(fd, true) != 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Read exactly `n` bytes (blocking); false at the end or on an error.
bool read_all(int fd, char* buf, size_t n) {
    // A result of 0 means the other end closed, and that ends the read with false.
    while (n > 0) {
        long long r = read_some(fd, buf, n);
        if (r > 0) {
            buf += r;
            n -= size_t(r);
        } else if (r == -EAGAIN) {
            if (wait_handle(fd, false) != 0) return false;
        } else {
            return false;
        }
    }
    return true;
}

// A length above 2^40 counts as a broken stream. An allocation that fails returns false instead of
// throwing.
bool read_frame(int fd, std::string& out) {
    char head[8];
    if (!read_all(fd, head, 8)) return false;
    unsigned long long n = get_u64(head);
    if (n > (1ULL << 40)) return false;
    try {
        out.assign(size_t(n), '\0');
    } catch (std::bad_alloc&) {
        return false;
    }
    return read_all(fd, out.data(), size_t(n));
}

// Steady-clock seconds: every `due` in this file is measured on this time line.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "a\nb: bad\n\n" gives "b: bad". Trailing blanks are skipped before the line start is searched
// for.
std::string last_line(const std::string& tail) {
    size_t end = tail.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return std::string();
    size_t start = tail.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(start, end + 1 - start);
    // A line longer than 300 characters is cut to 300 and marked with "...".
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    return line;
}

// ---------------------------------------------------------------------------
// Failed allocations, seen by wrapping the runtime's three allocator domains
// (the documented way to hook them once the runtime runs).

std::atomic<bool> g_alloc_failed{false};
// Stays -1 until WorkerChannel::open stores the channel, and no notice is sent before that.
std::atomic<int> g_notice_fd{-1};  // the worker's channel, once it serves
// The allocators found before hooking, indexed 0 raw, 1 mem, 2 obj, the same index each wrapper's
// D uses.
PyMemAllocatorEx g_base[3];
// Without this guard a second install would save the hooks themselves as the base, and each call
// would recurse into itself.
bool g_watching = false;

// The exchange lets only the first failure since the last reset send a notice; WorkerChannel::next
// clears the flag.
void allocation_failed() {
    if (g_alloc_failed.exchange(true, std::memory_order_relaxed)) return;
    int fd = g_notice_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    // Eight bytes on a socket with nothing else queued: one send takes them
    // (a system call: no allocation, no lock).
    char head[8];
    for (int i = 0; i < 8; ++i) head[i] = char((kMemoryNotice >> (8 * i)) & 0xFF);
    send_some(fd, head, 8);
}

// Each wrapper forwards to the saved allocator of its own domain. The hook's ctx is nullptr and is
// never used.
template <int D>
void* watch_malloc(void* ctx, size_t n) {
    void* p = g_base[D].malloc(g_base[D].ctx, n);
    if (!p) allocation_failed();
    (void)ctx;
    return p;
}
template <int D>
void* watch_calloc(void* ctx, size_t k, size_t n) {
    void* p = g_base[D].calloc(g_base[D].ctx, k, n);
    if (!p) allocation_failed();
    (void)ctx;
    return p;
}
template <int D>
void* watch_realloc(void* ctx, void* old, size_t n) {
    void* p = g_base[D].realloc(g_base[D].ctx, old, n);
    // A realloc to size 0 may return null without any failure, so only a request for n > 0 counts.
    if (!p && n > 0) allocation_failed();
    (void)ctx;
    return p;
}
template <int D>
void watch_free(void* ctx, void* p) {
    (void)ctx;
    g_base[D].free(g_base[D].ctx, p);
}

template <int D>
void watch_domain(PyMemAllocatorDomain domain) {
    PyMem_GetAllocator(domain, &g_base[D]);
    // Fields in PyMemAllocatorEx order: ctx, malloc, calloc, realloc, free.
    PyMemAllocatorEx hook{nullptr, watch_malloc<D>, watch_calloc<D>, watch_realloc<D>, watch_free<D>};
    PyMem_SetAllocator(domain, &hook);
}

void watch_allocations() {
    if (g_watching) return;
    g_watching = true;
    watch_domain<0>(PYMEM_DOMAIN_RAW);
    watch_domain<1>(PYMEM_DOMAIN_MEM);
    watch_domain<2>(PYMEM_DOMAIN_OBJ);
}

// ---------------------------------------------------------------------------
// Which interpreter runs a worker, and how.

// This interpreter's program, or (embedded: `sys.executable` is the host
// program or empty) the installation's own under its prefixes.
py::object worker_python() {
    // sys.executable is used only when its lowercased basename starts with "python" and it is an
    // executable file. Otherwise each prefix's bin folder is searched for pythonX.Y and then
    // pythonX, for example python3.12 and then python3.
    py::object sys = py::module_::import("sys");
    py::object os = py::module_::import("os");
    py::object path = os.attr("path");
    auto usable = [&](py::handle candidate) {
        return truthy(path.attr("isfile")(candidate)) &&
               truthy(os.attr("access")(candidate, os.attr("X_OK")));
    };
    py::object exe = getattr_or(sys, "executable", py::none());
    if (PyUnicode_Check(exe.ptr()) && PyUnicode_GET_LENGTH(exe.ptr()) > 0) {
        py::object base = path.attr("basename")(exe).attr("lower")();
        if (truthy(base.attr("startswith")("python")) && usable(exe)) return exe;
    }
    py::object version = sys.attr("version_info");
    std::string major = str_of(version[py::int_(0)]), minor = str_of(version[py::int_(1)]);
    std::vector<std::string> tried;
    for (const char* prefix : {"prefix", "exec_prefix", "base_prefix", "base_exec_prefix"}) {
        py::object root = getattr_or(sys, prefix, py::none());
        if (!PyUnicode_Check(root.ptr()) || PyUnicode_GET_LENGTH(root.ptr()) == 0) continue;
        for (std::string name : {"python" + major + "." + minor, "python" + major}) {
            py::object candidate = path.attr("join")(root, "bin", name);
            if (usable(candidate)) return candidate;
            std::string shown_path = str_of(candidate);
            // Prefixes often repeat, so each path is listed only once in the error.
            if (std::find(tried.begin(), tried.end(), shown_path) == tried.end()) tried.push_back(shown_path);
        }
    }
    std::string shown = PyUnicode_Check(exe.ptr()) ? repr_of(exe) : std::string("None");
    std::string where;
    for (const std::string& t : tried) where += (where.empty() ? "" : ", ") + t;
    // Raises RuntimeError, which start turns into its "could not start" error.
    runtime_error("no Python interpreter to run it: sys.executable is " + shown +
                  (where.empty() ? std::string() : ", and none of " + where + " exists"));
}

// argv and "NAME=value" environment entries, as raw bytes ready for exec.
struct Command {
    std::vector<std::string> argv, env;
};

// `python <this interpreter's flags> -P -c "<take the import path>; import
// <module> as w; w._serve()" <this process's import path>`, with this
// process's environment but PYTHONPATH. The worker's import path is this
// process's (entries a script or an application added included, also under
// -E or -I) and nothing more: it replaces the worker's own before anything is
// imported, and the working folder is never put first (-P; -c would), so
// that a module file there (PyPDF2.py, logging.py) never runs in a worker.
Command worker_command(const std::string& module) {
    py::object os = py::module_::import("os");
    py::object sys = py::module_::import("sys");
    Command c;
    // Paths and values as the bytes the system holds, whatever their encoding.
    c.argv.push_back(py::bytes(os.attr("fsencode")(worker_python())).cast<std::string>());
    // Carries this process's interpreter flags (-O, -X, -W and the like) to the worker.
    for (py::handle flag : import_attr("subprocess", "_args_from_interpreter_flags")())
        c.argv.push_back(py::bytes(os.attr("fsencode")(flag)).cast<std::string>());
#if PY_VERSION_HEX >= 0x030B0000
    c.argv.push_back("-P");
#endif
    c.argv.push_back("-c");
    // After -c, sys.argv[1:] holds the path entries appended below; they become sys.path and are
    // removed from argv before the module is imported.
    c.argv.push_back("import sys; sys.path[:] = sys.argv[1:]; del sys.argv[1:]; import " + module +
                     " as w; w._serve()");
    for (py::handle entry : sys.attr("path")) {
        // "" (the working folder, put there by -c or an interactive session)
        // is left out, as is what no path can be.
        if (!PyUnicode_Check(entry.ptr()) || PyUnicode_GET_LENGTH(entry.ptr()) == 0) continue;
        std::string e = py::bytes(os.attr("fsencode")(entry)).cast<std::string>();
        // An entry that holds a NUL cannot pass through exec, and an entry this long is no usable
        // path.
        if (e.find('\0') != std::string::npos || e.size() >= 4096) continue;
        c.argv.push_back(e);
    }
    // environb (bytes) is used where it exists; fsencode hands bytes back unchanged and encodes
    // str.
    py::object environ = getattr_or(os, "environb", py::none());
    if (environ.is_none()) environ = os.attr("environ");
    for (py::handle item : environ.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        std::string k = py::bytes(os.attr("fsencode")(kv[0])).cast<std::string>();
        // The import path already travels in argv.
        if (k == "PYTHONPATH") continue;
        std::string v = py::bytes(os.attr("fsencode")(kv[1])).cast<std::string>();
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) continue;
        c.env.push_back(k + "=" + v);
    }
    return c;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// ---------------------------------------------------------------------------
// The pool

struct WorkerPool::Impl {
    // States move from starting to idle, from idle to busy and back, and end at gone. `in` holds
    // channel bytes not yet split into frames; `tail` holds the latest error output.
    struct Worker {
        ChildHandles h;
        enum State { starting, idle, busy, gone } state = starting;
        double due = 0;  // starting: ready by; busy: the request's deadline (0: none)
        // The number of the request it holds while busy.
        size_t job = 0;
        std::string in;
        std::string tail;
        bool memory_ran_out = false;  // during the request it has
        bool last = false;            // ends after its reply
        bool replying = false;        // its reply has begun to arrive
    };

    WorkerConfig config;
    // The most workers pump keeps live, at least 1.
    size_t target;
    size_t window;
    Command command;
    std::vector<Worker> workers;
    // Indexed by request number; a slot is emptied, not erased, once sent, so the numbers stay
    // stable.
    std::vector<std::string> requests;  // the frames, emptied once sent
    std::deque<size_t> queue;           // not sent yet, in order
    // Outcomes waiting for take, each handed out once.
    std::map<size_t, WorkerOutcome> done;
    size_t horizon = 0;  // requests below horizon + window may be sent
    std::string last_failure;
    // pump stops starting workers after 3 in a row; a hello resets the count.
    int failed_starts = 0;  // in a row
    // Set by pump when no worker is left; take raises it.
    std::optional<std::string> fatal;

    size_t live() const {
        size_t n = 0;
        for (const Worker& w : workers) n += w.state != Worker::gone;
        return n;
    }

    // Ends the worker (if still running), reaps it and closes its handles.
    void finish(Worker& w, bool kill_first) {
        if (w.state == Worker::gone) return;
        std::string how;
        if (!kill_first) how = reap_child(w.h, false);
        if (how.empty()) {
            kill_child(w.h);
            how = reap_child(w.h, true);
        }
        // Whatever it wrote last, up to its end.
        if (w.h.output >= 0) {
            char buf[4096];
            for (;;) {
                long long r = read_some(w.h.output, buf, sizeof buf);
                if (r <= 0) break;
                w.tail.append(buf, size_t(r));
            }
        }
        close_handle(w.h.channel);
        close_handle(w.h.output);
        w.h.channel = w.h.output = -1;
        std::string line = last_line(w.tail);
        std::string ending = how + (line.empty() ? std::string() : ": " + line);
        if (w.state == Worker::starting) {
            last_failure = command.argv[0] + " " + ending;
            ++failed_starts;
        } else if (w.state == Worker::busy) {
            WorkerOutcome o;
            o.kind = WorkerOutcome::ended;
            o.ending = ending;
            o.out_of_memory = w.memory_ran_out;
            done[w.job] = std::move(o);
        }
        w.state = Worker::gone;
    }

    // A failed exec counts as a failed start. A failed setup send is pushed and then finished, so
    // finish's starting branch records the failure.
    void spawn() {
        Worker w;
        int rc = spawn_child(command.argv, command.env, w.h);
        if (rc != 0) {
            last_failure = command.argv[0] + " could not be run: " + errno_text(rc);
            ++failed_starts;
            return;
        }
        // The start deadline runs from the spawn, and the setup frame is sent at once.
        w.due = now_s() + kStartSeconds;
        std::string setup = framed(setup_message);
        if (!send_all(w.h.channel, setup.data(), setup.size())) {
            workers.push_back(std::move(w));
            finish(workers.back(), true);
            return;
        }
        workers.push_back(std::move(w));
    }
    // Built once by start, before the first spawn.
    std::string setup_message;

    // Requests go out in number order, and the loop stops at the first one beyond the window. With
    // horizon 0 and window 4, requests 0 to 3 may be sent.
    void send_ready_requests() {
        for (Worker& w : workers) {
            if (w.state != Worker::idle || queue.empty()) continue;
            size_t job = queue.front();
            if (job >= horizon + window) return;
            queue.pop_front();
            // Moving the frame out frees its memory once it has been sent.
            std::string frame = std::move(requests[job]);
            requests[job] = std::string();
            w.state = Worker::busy;
            w.job = job;
            w.memory_ran_out = false;
            w.replying = false;
            // The deadline runs from the send. take_frames restarts it once the reply's header
            // arrives.
            w.due = config.deadline_s > 0 ? now_s() + config.deadline_s : 0;
            // The worker is busy by now, so finish files an ended outcome for this job.
            if (!send_all(w.h.channel, frame.data(), frame.size())) finish(w, false);
        }
    }

    // Frames that arrived on a worker's socket.
    void take_frames(Worker& w) {
        // Whole frames are handled while whole ones remain. A notice is a bare 8-byte header with
        // no body.
        for (;;) {
            if (w.in.size() < 8) return;
            unsigned long long n = get_u64(w.in.data());
            if (n == kMemoryNotice || n == kLastNotice) {
                (n == kMemoryNotice ? w.memory_ran_out : w.last) = true;
                w.in.erase(0, 8);
                continue;
            }
            // This is checked on the header, before any of the body is buffered.
            if (config.max_reply > 0 && n > config.max_reply) {
                w.tail += "\nits reply of " + std::to_string(n) + " bytes is larger than " +
                          std::to_string(config.max_reply);
                finish(w, true);
                return;
            }
            if (w.state == Worker::busy && !w.replying) {
                // The work is done; the reply is on its way. The clock starts
                // again for the rest of it, which a caller busy elsewhere may
                // take a while to read.
                w.replying = true;
                if (config.deadline_s > 0) w.due = now_s() + config.deadline_s;
            }
            // Waits for the rest of the body in a later round.
            if (w.in.size() - 8 < n) return;
            std::string frame = w.in.substr(8, size_t(n));
            w.in.erase(0, 8 + size_t(n));
            if (w.state == Worker::starting) {
                // The first frame says the worker is ready.
                if (frame.rfind(ready_prefix, 0) != 0) {
                    w.tail += "\nit did not say it was ready";
                    finish(w, true);
                    return;
                }
                w.state = Worker::idle;
                failed_starts = 0;
            } else if (w.state == Worker::busy) {
                WorkerOutcome o;
                o.kind = WorkerOutcome::replied;
                o.reply = std::move(frame);
                done[w.job] = std::move(o);
                w.state = Worker::idle;
                // A worker that announced its last reply is left to exit on its own. It is idle
                // now, so finish files nothing and kills it only if reaping finds it still
                // running.
                if (w.last) {
                    finish(w, false);
                    return;
                }
            } else {
                // A frame from an idle worker is refused.
                w.tail += "\nit sent a frame nobody asked for";
                finish(w, true);
                return;
            }
        }
    }
    std::string ready_prefix;

    // One round: replace ended workers while requests wait, send what can be
    // sent, wait up to `max_wait` seconds for output, deadlines or ends.
    // Runs without the GIL.
    void pump(double max_wait) {
        // Workers are started only while requests wait: with target 4, one queued and one busy,
        // want is 2.
        if (!queue.empty()) {
            size_t want = std::min(target, queue.size() + busy_count());
            while (live() < want && failed_starts < 3) spawn();
            // Every start failed and none is live: the error is kept for take to raise.
            if (live() == 0) {
                fatal = "no " + config.what + " is left, and none could start: " + last_failure;
                return;
            }
        }
        send_ready_requests();
        std::vector<int> fds;
        // Maps each entry of fds back to its worker, and says whether it is the channel or the
        // output.
        std::vector<std::pair<size_t, bool>> owner;  // worker, is the channel
        double now = now_s(), wake = now + max_wait;
        for (size_t i = 0; i < workers.size(); ++i) {
            Worker& w = workers[i];
            if (w.state == Worker::gone) continue;
            if (w.h.channel >= 0) {
                fds.push_back(w.h.channel);
                owner.push_back({i, true});
            }
            if (w.h.output >= 0) {
                fds.push_back(w.h.output);
                owner.push_back({i, false});
            }
            // The wait ends no later than the nearest start or request deadline.
            if ((w.state == Worker::starting || w.state == Worker::busy) && w.due > 0) wake = std::min(wake, w.due);
        }
        if (!fds.empty()) {
            // Rounded up to whole milliseconds: 0.0101 s gives 10.1 + 0.999, which is 11 ms.
            int ms = int(std::max(0.0, wake - now) * 1000.0 + 0.999);
            std::vector<char> ready;
            wait_readable(fds, ms, ready);
            char buf[1 << 16];
            for (size_t k = 0; k < fds.size(); ++k) {
                if (!ready[k]) continue;
                Worker& w = workers[owner[k].first];
                if (w.state == Worker::gone) continue;
                if (owner[k].second) {
                    bool ended = false;
                    for (;;) {
                        long long r = read_some(w.h.channel, buf, sizeof buf);
                        if (r > 0) {
                            w.in.append(buf, size_t(r));
                            // A read shorter than the buffer means the socket is drained; a full
                            // read tries again.
                            if (size_t(r) < sizeof buf) break;
                        } else {
                            // 0 (end of stream) or any error other than -EAGAIN means the worker's
                            // side has closed.
                            ended = r != -EAGAIN;
                            break;
                        }
                    }
                    // Frames that arrived before the end are handled first, so a reply sent just
                    // before exiting still counts.
                    take_frames(w);
                    if (ended && w.state != Worker::gone) finish(w, false);
                } else {
                    long long r = read_some(w.h.output, buf, sizeof buf);
                    if (r > 0) {
                        w.tail.append(buf, size_t(r));
                        // Past 8192 bytes the tail is cut back to its last 4096.
                        if (w.tail.size() > 2 * kOutputTail) w.tail.erase(0, w.tail.size() - kOutputTail);
                    } else if (r != -EAGAIN) {
                        // Only the output closed; the channel is still watched.
                        close_handle(w.h.output);
                        w.h.output = -1;
                    }
                }
            }
        } else if (queue.empty()) {
            return;
        }
        now = now_s();
        for (Worker& w : workers) {
            if (w.state == Worker::busy && w.due > 0 && now >= w.due) {
                size_t job = w.job;
                w.state = Worker::idle;  // so that finish files no outcome of its own
                // memory_ran_out survives finish, so the timed-out outcome still reports it.
                finish(w, true);
                WorkerOutcome o;
                o.kind = WorkerOutcome::timed_out;
                o.out_of_memory = w.memory_ran_out;
                done[job] = std::move(o);
            } else if (w.state == Worker::starting && now >= w.due) {
                w.tail += "\nit was not ready within " + std::to_string(int(kStartSeconds)) + " s";
                finish(w, true);
            }
        }
    }

    size_t busy_count() const {
        size_t n = 0;
        for (const Worker& w : workers) n += w.state == Worker::busy;
        return n;
    }

    // Kills and reaps every live worker without reading its output or filing any outcome.
    void close_all() noexcept {
        for (Worker& w : workers) {
            if (w.state == Worker::gone) continue;
            kill_child(w.h);
            reap_child(w.h, true);
            close_handle(w.h.channel);
            close_handle(w.h.output);
            w.h.channel = w.h.output = -1;
            w.state = Worker::gone;
        }
    }
};

WorkerPool::WorkerPool(WorkerConfig config, size_t workers, size_t window) : impl_(new Impl) {
    impl_->config = std::move(config);
    // window is at least target, so every worker can be kept busy.
    impl_->target = std::max<size_t>(1, workers);
    impl_->window = std::max(window, impl_->target);
}

WorkerPool::~WorkerPool() { close(); }

void WorkerPool::close() noexcept {
    if (impl_) impl_->close_all();
}

// Builds the command, the setup message and the ready prefix, starts target workers, then pumps in
// 0.1 s rounds until none is starting. Signals are checked after each round, so Ctrl-C comes
// through.
void WorkerPool::start() {
    Impl& s = *impl_;
    auto fail = [&](const std::string& why) {
        runtime_error(s.config.what + " could not start: " + why +
                      (s.config.hint.empty() ? std::string() : "; " + s.config.hint));
    };
    try {
        s.command = worker_command(s.config.module);
    } catch (py::error_already_set& e) {
        // Only worker_python's RuntimeError becomes "could not start"; other errors pass through
        // unchanged.
        if (!e.matches(PyExc_RuntimeError)) throw;
        fail(str_of(e.value()));
    }
    py::list setup;
    setup.append(py::str(kSetupTag));
    setup.append(py::int_(process_id()));
    // Clamped so that it fits the signed 64-bit int of the message: 2^63 becomes 2^62.
    setup.append(py::int_((long long)std::min<unsigned long long>(s.config.memory_bytes, 1ULL << 62)));
    s.setup_message = wire_dump(setup);
    // What every hello begins with: the list's header and the tag (then
    // the worker's pid, 9 bytes).
    std::string probe = wire_dump(py::make_tuple(py::str(kReadyTag), py::int_(0)));
    // The tuple is dumped as 'L' with a count (9 bytes), 'S' with a length and 15 bytes of tag,
    // then 'I' with 8 bytes; dropping the last 9 keeps 33 bytes.
    s.ready_prefix = probe.substr(0, probe.size() - 9);
    without_gil([&] {
        for (size_t i = 0; i < s.target; ++i) s.spawn();
    });
    for (;;) {
        bool starting = false;
        for (const Impl::Worker& w : s.workers) starting |= w.state == Impl::Worker::starting;
        if (!starting) break;
        without_gil([&] { s.pump(0.1); });
        if (PyErr_CheckSignals() < 0) throw_python();
    }
    size_t ready = 0;
    for (const Impl::Worker& w : s.workers) ready += w.state == Impl::Worker::idle;
    // Raises when no worker said it was ready, with the last failure recorded.
    if (ready == 0) fail(s.last_failure);
    // The start failures are forgotten, so pump may try again later.
    s.failed_starts = 0;
}

// The request is framed now, and its number is its index in requests.
size_t WorkerPool::submit(std::string request) {
    Impl& s = *impl_;
    s.requests.push_back(framed(request));
    s.queue.push_back(s.requests.size() - 1);
    return s.requests.size() - 1;
}

WorkerOutcome WorkerPool::take(size_t n) {
    Impl& s = *impl_;
    if (n >= s.requests.size()) value_error("no request " + std::to_string(n) + " was submitted");
    // Raising the horizon to n lets requests below n + window go out.
    s.horizon = std::max(s.horizon, n);
    for (;;) {
        auto it = s.done.find(n);
        if (it != s.done.end()) {
            WorkerOutcome o = std::move(it->second);
            // Erased as it is handed out, so each outcome is returned only once.
            s.done.erase(it);
            return o;
        }
        if (s.fatal) runtime_error(*s.fatal + (s.config.hint.empty() ? std::string() : "; " + s.config.hint));
        without_gil([&] { s.pump(0.1); });
        // Each round waits at most 0.1 s, so a signal is seen soon.
        if (PyErr_CheckSignals() < 0) throw_python();
    }
}

// ---------------------------------------------------------------------------
// The worker's side

bool WorkerChannel::open() {
    if (fd_ >= 0) return true;
    // The pool hands the worker its socket as fd 0, so anything else means this process is no
    // worker.
    if (!is_socket(0)) return false;
    std::string first;
    bool got = without_gil([&] { return read_frame(0, first); });
    if (!got) return false;
    py::object setup;
    try {
        setup = wire_load(first);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    // The setup message must be a list of exactly three items: the tag, the parent's pid and the
    // memory cap.
    if (!PyList_Check(setup.ptr()) || PyList_GET_SIZE(setup.ptr()) != 3 ||
        !py::str(kSetupTag).equal(setup[py::int_(0)]) || !PyLong_Check(PyList_GET_ITEM(setup.ptr(), 1)) ||
        !PyLong_Check(PyList_GET_ITEM(setup.ptr(), 2)))
        return false;
    long long parent = setup[py::int_(1)].cast<long long>();
    long long memory = setup[py::int_(2)].cast<long long>();
    // end_with_parent ties this process to the parent's pid; when that fails, nothing is served.
    if (!end_with_parent(parent)) return false;  // orphaned already: nothing to serve
    ignore_interrupts();
    // The socket moves off fd 0, and the descriptor returned is used for everything from now on.
    int fd = take_stdin_handle();
    if (fd < 0) return false;
    fd_ = fd;
    // The thread's storage for C++ exceptions made now: glibc makes it on
    // first use, and aborts the process when it cannot.
    try {
        throw std::bad_alloc();
    } catch (std::bad_alloc&) {
    }
    // The hooks go in before the fd is stored, so a notice is only sent from a hooked allocator.
    watch_allocations();
    g_notice_fd.store(fd_, std::memory_order_relaxed);
    // The cap comes after the hooks, so the allocations it makes fail are seen.
    if (memory > 0) cap_address_space((unsigned long long)memory);
    // Its encoding begins with the ready_prefix computed in WorkerPool::start.
    std::string hello = framed(wire_dump(py::make_tuple(py::str(kReadyTag), py::int_(process_id()))));
    return without_gil([&] { return send_all(fd_, hello.data(), hello.size()); });
}

bool WorkerChannel::next(std::string& request) {
    if (fd_ < 0) return false;
    bool got = without_gil([&] { return read_frame(fd_, request); });
    // The flag is reset after each read, so out_of_memory speaks only of the request just read.
    g_alloc_failed.store(false, std::memory_order_relaxed);  // and a notice may be sent again
    return got;
}

void WorkerChannel::reply(const std::string& payload, bool last) {
    if (fd_ < 0) return;
    std::string frame;
    // The notice and the reply go in one write, so the pool marks `last` before it files the reply
    // and then ends the worker.
    if (last) put_u64(frame, kLastNotice);
    frame += framed(payload);
    without_gil([&] { send_all(fd_, frame.data(), frame.size()); });
}

// Relaxed loads are enough, since the flag is one atomic and guards no other data.
bool WorkerChannel::out_of_memory() const { return g_alloc_failed.load(std::memory_order_relaxed); }

// Lifts the cap, so the last reply can still be built after memory ran out.
void WorkerChannel::lift_memory_cap() { uncap_address_space(); }

}  // namespace vh
