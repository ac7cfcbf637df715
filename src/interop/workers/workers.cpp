#include "vh/workers.hpp"

#include "vh/process.hpp"
#include "vh/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace vh {

// ---------------------------------------------------------------------------
// Messages

namespace {

constexpr int kMaxDepth = 16;

void put_u64(std::string& out, unsigned long long v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
    out.append(b, 8);
}

unsigned long long get_u64(const char* p) {
    unsigned long long v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (unsigned char)p[i];
    return v;
}

void dump(py::handle v, std::string& out, int depth) {
    if (depth > kMaxDepth) value_error("a message nests deeper than " + std::to_string(kMaxDepth));
    PyObject* o = v.ptr();
    if (o == Py_None) {
        out.push_back('N');
    } else if (PyBool_Check(o)) {
        out.push_back(o == Py_True ? 'T' : 'F');
    } else if (PyLong_Check(o)) {
        long long n = PyLong_AsLongLong(o);
        if (n == -1 && PyErr_Occurred()) throw_python();
        out.push_back('I');
        put_u64(out, (unsigned long long)n);
    } else if (PyFloat_Check(o)) {
        double d = PyFloat_AsDouble(o);
        unsigned long long bits;
        std::memcpy(&bits, &d, 8);
        out.push_back('D');
        put_u64(out, bits);
    } else if (PyUnicode_Check(o)) {
        PyObject* b = PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass");
        if (!b) throw_python();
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
            py::object item = py::reinterpret_borrow<py::object>(PyList_Check(o) ? PyList_GET_ITEM(o, i)
                                                                                 : PyTuple_GET_ITEM(o, i));
            dump(item, out, depth + 1);
        }
    } else {
        type_error("a message holds None, bool, int, float, str, bytes and lists of them, not " + type_name(v));
    }
}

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
            case 'I': return py::int_((long long)u64());
            case 'D': {
                unsigned long long bits = u64();
                double d;
                std::memcpy(&d, &bits, 8);
                return py::float_(d);
            }
            case 'S': {
                unsigned long long n = u64();
                if (n > left) bad("cut short");
                const char* s = take(size_t(n));
                PyObject* t = PyUnicode_DecodeUTF8(s, Py_ssize_t(n), "surrogatepass");
                if (!t) {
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

std::string wire_dump(py::handle value) {
    std::string out;
    dump(value, out, 0);
    return out;
}

py::object wire_load(std::string_view data) {
    Reader r{data.data(), data.size()};
    py::object v = r.value(0);
    if (r.left != 0) Reader::bad("bytes after the value");
    return v;
}

// ---------------------------------------------------------------------------
// Frames: 8 bytes of length (little-endian), then the message.

namespace {

constexpr const char* kSetupTag = "vh-worker";
constexpr const char* kReadyTag = "vh-worker-ready";
constexpr double kStartSeconds = 60;   // an interpreter that is not ready by then is broken
constexpr size_t kOutputTail = 4096;   // bytes of a worker's error output kept
// In place of a frame's length: "an allocation failed" (sent at once, from
// the allocator, so that it reaches the pool even when the worker dies of it).
constexpr unsigned long long kMemoryNotice = ~0ULL - 14;
// In place of a frame's length: "the next reply is my last" (the worker ends
// after it, and is not sent another request).
constexpr unsigned long long kLastNotice = ~0ULL - 15;

std::string framed(const std::string& message) {
    std::string out;
    out.reserve(8 + message.size());
    put_u64(out, message.size());
    out += message;
    return out;
}

// Write all of `data` to a blocking or non-blocking socket, waiting as needed.
bool send_all(int fd, const char* data, size_t n) {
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

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string last_line(const std::string& tail) {
    size_t end = tail.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return std::string();
    size_t start = tail.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(start, end + 1 - start);
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    return line;
}

// ---------------------------------------------------------------------------
// Failed allocations, seen by wrapping the runtime's three allocator domains
// (the documented way to hook them once the runtime runs).

std::atomic<bool> g_alloc_failed{false};
std::atomic<int> g_notice_fd{-1};  // the worker's channel, once it serves
PyMemAllocatorEx g_base[3];
bool g_watching = false;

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
    py::object sys = py::module_::import("sys");
    py::object os = py::module_::import("os");
    py::object path = os.attr("path");
    // A file that access() does not let this user run (it asks for the real
    // user: a process running with a capability instead is refused too) is
    // named as what was found, never as missing.
    std::vector<std::string> not_runnable;
    auto usable = [&](py::handle candidate) {
        if (!truthy(path.attr("isfile")(candidate))) return false;
        if (truthy(os.attr("access")(candidate, os.attr("X_OK")))) return true;
        std::string shown_path = str_of(candidate);
        if (std::find(not_runnable.begin(), not_runnable.end(), shown_path) == not_runnable.end())
            not_runnable.push_back(shown_path);
        return false;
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
            if (std::find(tried.begin(), tried.end(), shown_path) == tried.end() &&
                std::find(not_runnable.begin(), not_runnable.end(), shown_path) == not_runnable.end())
                tried.push_back(shown_path);
        }
    }
    std::string shown = PyUnicode_Check(exe.ptr()) ? repr_of(exe) : std::string("None");
    auto listed = [](const std::vector<std::string>& paths) {
        std::string out;
        for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
        return out;
    };
    std::string found;
    if (!not_runnable.empty()) {
        py::object getuid = getattr_or(os, "getuid", py::none());
        found = "; " + listed(not_runnable) +
                (not_runnable.size() == 1 ? " exists but is not executable" : " exist but are not executable") +
                " for this user" + (getuid.is_none() ? std::string() : " (uid " + str_of(getuid()) + ")");
    }
    runtime_error(std::string(not_runnable.empty() ? "no Python interpreter to run it"
                                                   : "no Python interpreter this user may run") +
                  ": sys.executable is " + shown + found +
                  (tried.empty() ? std::string() : ", and none of " + listed(tried) + " exists"));
}

struct Command {
    std::vector<std::string> argv, env;
};

// `python <this interpreter's flags> -P -c "<take the import path>; import
// <module> as w; w._serve()" <this process's import path>`, with this
// process's environment but PYTHONPATH and the caller's own settings (names
// beginning with `own_settings`). The worker's import path is this
// process's (entries a script or an application added included, also under
// -E or -I) and nothing more: it replaces the worker's own before anything is
// imported, and the working folder is never put first (-P; -c would), so
// that a module file there (PyPDF2.py, logging.py) never runs in a worker.
Command worker_command(const std::string& module, const std::string& own_settings) {
    py::object os = py::module_::import("os");
    py::object sys = py::module_::import("sys");
    Command c;
    // Paths and values as the bytes the system holds, whatever their encoding.
    c.argv.push_back(py::bytes(os.attr("fsencode")(worker_python())).cast<std::string>());
    for (py::handle flag : import_attr("subprocess", "_args_from_interpreter_flags")())
        c.argv.push_back(py::bytes(os.attr("fsencode")(flag)).cast<std::string>());
#if PY_VERSION_HEX >= 0x030B0000
    c.argv.push_back("-P");
#endif
    c.argv.push_back("-c");
    c.argv.push_back("import sys; sys.path[:] = sys.argv[1:]; del sys.argv[1:]; import " + module +
                     " as w; w._serve()");
    for (py::handle entry : sys.attr("path")) {
        // "" (the working folder, put there by -c or an interactive session)
        // is left out, as is what no path can be.
        if (!PyUnicode_Check(entry.ptr()) || PyUnicode_GET_LENGTH(entry.ptr()) == 0) continue;
        std::string e = py::bytes(os.attr("fsencode")(entry)).cast<std::string>();
        if (e.find('\0') != std::string::npos || e.size() >= 4096) continue;
        c.argv.push_back(e);
    }
    py::object environ = getattr_or(os, "environb", py::none());
    if (environ.is_none()) environ = os.attr("environ");
    for (py::handle item : environ.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        std::string k = py::bytes(os.attr("fsencode")(kv[0])).cast<std::string>();
        if (k == "PYTHONPATH" || (!own_settings.empty() && k.rfind(own_settings, 0) == 0)) continue;
        std::string v = py::bytes(os.attr("fsencode")(kv[1])).cast<std::string>();
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) continue;
        c.env.push_back(k + "=" + v);
    }
    return c;
}

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// ---------------------------------------------------------------------------
// The pool: one service per process. Its own native thread (no Python on
// it, every signal blocked: bytes only) starts the workers, sends each free
// one the next request and reads every reply as it comes, whatever the
// caller is doing meanwhile, so that a worker's deadline runs from the
// moment it has its request until its reply is whole, and never counts the
// caller's own time. A WorkerPool is one caller's share of it: its requests
// and their outcomes. Workers are shared by every open pool of their module
// (as many at once as the largest `workers` among them, and up to as many
// again while other pools' slow requests hold them: see `plan`) and started
// on the service thread, which ends (and with it every worker: they are
// ended first, and the parent-death signal is armed for it) once no pool is
// open. State lives on the heap and is never freed; a forked child forgets
// it (its own pools start afresh).

namespace {

struct Session;

struct Worker {
    ChildHandles h;
    enum State { starting, idle, busy, gone } state = starting;
    std::string module;  // the pools whose share it counts in
    std::string kind;    // the pools it serves: the command and set-up it was started with
    double due = 0;      // starting: ready by; busy: the request's deadline (0: none)
    double since = 0;    // starting: started at; busy: sent its request at
    Session* session = nullptr;  // busy: whose request
    size_t job = 0;
    std::string in;
    std::string tail;
    bool memory_ran_out = false;  // during the request it has
    bool last = false;            // ends after its reply
};

struct Session {
    WorkerConfig config;
    size_t limit = 1;  // workers at most
    size_t window = 1;
    Command command;
    std::string setup_message, ready_prefix, kind;
    unsigned long long generation = 0;
    bool open = false;  // registered with the service
    // Guarded by the service's lock from `open` on:
    std::vector<std::string> requests;  // the frames, emptied once sent
    std::deque<size_t> queue;           // not sent yet, in order
    std::map<size_t, WorkerOutcome> done;
    size_t horizon = 0;  // requests below horizon + window may be sent
    bool waiting_start = false, ready = false;
    bool closing = false, closed = false;
    std::optional<std::string> fatal;  // no worker is left, and none can start
    // Worked out by the service thread as it plans:
    size_t in_hand = 0;  // its requests that workers have now
    size_t share = 1;    // workers it can count on while other pools' requests hold the rest
    bool at_work = false;   // requests in hand or waiting, as last planned
    double used = 0;        // seconds its requests have held workers (see `plan`)
    bool worked = false;    // at work once: `used` counts
    double served_at = 0;   // when it was last sent a request (0: never)

    size_t wanted() const {  // workers its requests could use now
        size_t n = 0;
        for (size_t job : queue) n += job < horizon + window;
        return n + (waiting_start && !ready ? 1 : 0);
    }
};

struct Failure {
    std::string text;    // why the last start failed
    double retry_at = 0;  // when to try again (at once after a worker ended)
};

// What a kind's workers cost, seen so far (seconds; below 0: not yet):
// from start to ready, and from a request to its whole reply.
struct Costs {
    double start = -1, serve = -1;
    static void add(double& avg, double x) { avg = avg < 0 ? x : 0.7 * avg + 0.3 * x; }
};

struct Service {
    std::mutex m;
    std::condition_variable cv;  // an outcome, a worker ready, a pool closed, the thread's end
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Session*> sessions;
    std::map<std::string, Failure> failures;  // by kind
    std::map<std::string, Costs> costs;       // by kind, kept across pools
    double recheck = 0;                        // when to weigh another start again (0: no need)
    int wake[2] = {-1, -1};
    bool running = false;
    size_t turn = 0;  // which pool is served first among those with as many in hand
};

constexpr double kRetrySeconds = 1;  // a failed start is tried again after this, or once a worker ended
constexpr size_t kMaxHello = 1 << 20;

Service* g_service = nullptr;  // made, forgotten and read with the GIL held
std::atomic<unsigned long long> g_generation{1};

void poke(Service& svc) { wake_up(svc.wake[1]); }

void forget_in_child() {
    Service* old = g_service;
    g_service = nullptr;
    g_generation.fetch_add(1);
    if (!old) return;
    // Held at the fork by the thread that is not here: its handles stay
    // (closed on exec) and nothing of it is used.
    if (!old->m.try_lock()) return;
    for (auto& w : old->workers) {
        close_handle(w->h.channel);
        close_handle(w->h.output);
        close_handle(w->h.process);
    }
    close_wake_handles(old->wake);
}

Service& service() {
    if (!g_service) {
        static bool hooked = false;
        if (!hooked) {
            hooked = true;
            at_fork_in_child(py::cpp_function([] { forget_in_child(); }));
        }
        g_service = new Service();
    }
    return *g_service;
}

// Everything below runs on the service thread with the lock held.

// The time a busy worker held its request, charged to the request's pool.
void charge(Worker& w) {
    if (w.state == Worker::busy && w.session) w.session->used += std::max(0.0, now_s() - w.since);
}

void file_outcome(Service& svc, Session* s, size_t job, WorkerOutcome o) {
    if (!s || s->closing) return;
    s->done[job] = std::move(o);
    svc.cv.notify_all();
}

// Ends the worker (if still running), reaps it and closes its handles.
void finish(Service& svc, Worker& w, bool kill_first, const std::string& program) {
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
        svc.failures[w.kind] = Failure{program + " " + ending, now_s() + kRetrySeconds};
    } else {
        // Room for another: a start that failed is tried again at once.
        for (auto& f : svc.failures) f.second.retry_at = 0;
        if (w.state == Worker::busy) {
            charge(w);
            WorkerOutcome o;
            o.kind = WorkerOutcome::ended;
            o.ending = ending;
            o.out_of_memory = w.memory_ran_out;
            file_outcome(svc, w.session, w.job, std::move(o));
        }
    }
    w.state = Worker::gone;
    w.session = nullptr;
}

void spawn(Service& svc, const Session& s) {
    auto w = std::make_unique<Worker>();
    w->module = s.config.module;
    w->kind = s.kind;
    int rc = spawn_child(s.command.argv, s.command.env, w->h);
    if (rc != 0) {
        svc.failures[s.kind] = Failure{s.command.argv[0] + " could not be run: " + errno_text(rc), now_s() + kRetrySeconds};
        return;
    }
    w->since = now_s();
    w->due = w->since + kStartSeconds;
    std::string setup = framed(s.setup_message);
    svc.workers.push_back(std::move(w));
    Worker& added = *svc.workers.back();
    if (!send_all(added.h.channel, setup.data(), setup.size())) finish(svc, added, true, s.command.argv[0]);
}

const Session* session_of_kind(const Service& svc, const std::string& kind) {
    for (const Session* s : svc.sessions)
        if (s->kind == kind) return s;
    return nullptr;
}

std::string program_of(const Service& svc, const Worker& w) {
    const Session* s = session_of_kind(svc, w.kind);
    return s ? s->command.argv[0] : std::string("the worker");
}

// Frames that arrived on a worker's socket.
void take_frames(Service& svc, Worker& w) {
    for (;;) {
        if (w.in.size() < 8) return;
        unsigned long long n = get_u64(w.in.data());
        if (n == kMemoryNotice || n == kLastNotice) {
            (n == kMemoryNotice ? w.memory_ran_out : w.last) = true;
            w.in.erase(0, 8);
            continue;
        }
        size_t bound = w.state == Worker::busy ? (w.session ? w.session->config.max_reply : 0) : kMaxHello;
        if (bound > 0 && n > bound) {
            w.tail += "\nits reply of " + std::to_string(n) + " bytes is larger than " + std::to_string(bound);
            finish(svc, w, true, program_of(svc, w));
            return;
        }
        if (w.in.size() - 8 < n) return;
        std::string frame = w.in.substr(8, size_t(n));
        w.in.erase(0, 8 + size_t(n));
        if (w.state == Worker::starting) {
            // The first frame says the worker is ready.
            const Session* s = session_of_kind(svc, w.kind);
            if (!s || frame.rfind(s->ready_prefix, 0) != 0) {
                w.tail += "\nit did not say it was ready";
                finish(svc, w, true, program_of(svc, w));
                return;
            }
            w.state = Worker::idle;
            svc.failures.erase(w.kind);
            Costs::add(svc.costs[w.kind].start, now_s() - w.since);
            for (Session* other : svc.sessions)
                if (other->kind == w.kind && !other->ready) other->ready = true;
            svc.cv.notify_all();
        } else if (w.state == Worker::busy) {
            WorkerOutcome o;
            o.kind = WorkerOutcome::replied;
            o.reply = std::move(frame);
            file_outcome(svc, w.session, w.job, std::move(o));
            Costs::add(svc.costs[w.kind].serve, now_s() - w.since);
            charge(w);
            w.state = Worker::idle;
            w.session = nullptr;
            if (w.last) {
                finish(svc, w, false, program_of(svc, w));
                return;
            }
        } else {
            w.tail += "\nit sent a frame nobody asked for";
            finish(svc, w, true, program_of(svc, w));
            return;
        }
    }
}

// Whether another worker of `kind` would get work once started. Where none
// is free or starting, yes; else only when the requests waiting (and those
// in hand) would keep the free ones busy longer than a start takes: a folder
// of small files is read by a few processes, not by as many as may run,
// each costing its start. A worker busy for longer than a start counts as
// not free (a file that takes long must not hold up the rest); a request's
// cost not seen yet is at least what the oldest in hand has taken so far.
// The thread weighs again when either would tip it.
bool worth_a_start(Service& svc, const std::string& kind, double now) {
    const Costs& c = svc.costs[kind];
    const double start = c.start > 0 ? c.start : 0.1;
    size_t free = 0, pending = 0;
    double oldest = now;
    auto recheck_at = [&](double t) {
        if (t > now && (svc.recheck == 0 || t < svc.recheck)) svc.recheck = t;
    };
    for (auto& w : svc.workers) {
        if (w->kind != kind || w->state == Worker::gone) continue;
        if (w->state != Worker::busy) {
            ++free;
        } else if (now - w->since <= start) {
            ++free;
            ++pending;
            oldest = std::min(oldest, w->since);
            recheck_at(w->since + start);
        }
    }
    if (free == 0) return true;
    for (const Session* s : svc.sessions)
        if (s->kind == kind) pending += s->queue.size();
    double serve = c.serve;
    if (serve < 0) {
        serve = now - oldest;
        if (pending > 0) recheck_at(oldest + start * double(free) / double(pending));
    }
    return double(pending) * serve / double(free) > start;
}

// A request held longer than this (or than a start, where that is longer) is
// taken for one that holds its worker for long: a pool kept waiting by such
// requests of other pools starts workers of its own beyond the module's.
// Never a multiple of the time a reply takes on average: a pool whose
// requests each take long and end just within their deadline would raise
// that average for every pool, and keep the others waiting all the same.
constexpr double kHeldSeconds = 1;

void recheck_at(Service& svc, double t, double now) {
    if (t > now && (svc.recheck == 0 || t < svc.recheck)) svc.recheck = t;
}

// Requests of `s` that may be sent now (those below its horizon + window).
size_t sendable(const Session& s) {
    size_t n = 0;
    for (size_t job : s.queue) {
        if (job >= s.horizon + s.window) break;
        ++n;
    }
    return n;
}

// Pools that closed, workers nobody needs, requests to free workers, and
// starts. False once no pool is open: every worker has ended then.
//
// The pools of a module share its workers, never more than the largest
// `workers` among them (its share). A free worker goes to the pool with the
// fewest requests in hand, then to the one whose requests have held workers
// least (in turn among equals), so that pools kept waiting come first and a
// pool of quick requests, once served, is not sent to the back for each
// one; a pool whose kind differs (other settings) takes the place of an idle
// worker of another kind where no worker of its own is free. Where the
// other pools' requests hold every worker, and
// each has held it longer than kHeldSeconds (a file that reads until its
// deadline), a pool with requests waiting starts workers of its own beyond
// the share, up to its fair part of it (the share over the pools at work, at
// least one), and never more than the share again in all: one pool's slow
// requests never keep another's waiting beyond what its own need, and a
// crowd of them cannot make the workers grow without bound. A worker beyond
// the share serves only such a pool, and ends once none needs it.
bool plan(Service& svc) {
    double now = now_s();
    for (size_t i = 0; i < svc.sessions.size();) {
        Session* s = svc.sessions[i];
        if (!s->closing) {
            ++i;
            continue;
        }
        for (auto& w : svc.workers)
            if (w->state == Worker::busy && w->session == s) finish(svc, *w, true, s->command.argv[0]);
        svc.sessions.erase(svc.sessions.begin() + long(i));
        s->closed = true;
        svc.cv.notify_all();
    }
    if (svc.sessions.empty()) {
        for (auto& w : svc.workers) finish(svc, *w, true, "the worker");
        svc.workers.clear();
        svc.failures.clear();
        if (svc.costs.size() > 16) svc.costs.clear();
        return false;
    }
    auto count = [&](auto&& pred) {
        size_t n = 0;
        for (auto& w : svc.workers) n += w->state != Worker::gone && pred(*w);
        return n;
    };
    auto limit_of = [&](const std::string& module) {
        size_t n = 0;
        for (const Session* s : svc.sessions)
            if (s->config.module == module) n = std::max(n, s->limit);
        return n;
    };
    auto live_of = [&](const std::string& module) {
        return count([&](const Worker& o) { return o.module == module; });
    };
    auto busy_of = [&](const std::string& module) {
        return count([&](const Worker& o) { return o.module == module && o.state == Worker::busy; });
    };
    // What each pool has in hand, and its fair part of its module's share.
    for (Session* s : svc.sessions) s->in_hand = 0;
    for (auto& w : svc.workers)
        if (w->state == Worker::busy && w->session) ++w->session->in_hand;
    for (Session* s : svc.sessions) {
        size_t at_work = 0;
        for (const Session* o : svc.sessions)
            if (o->config.module == s->config.module && (!o->queue.empty() || o->in_hand > 0)) ++at_work;
        s->share = std::max<size_t>(1, limit_of(s->config.module) / std::max<size_t>(1, at_work));
    }
    // A pool coming to work (new, or back from a wait on its caller) starts
    // at most one turn (kHeldSeconds of a worker's time) ahead of the least
    // served pool of its module at work: it comes first, and banks no more
    // than that while it waits on its caller.
    std::vector<Session*> coming;
    for (Session* s : svc.sessions) {
        const bool at_work = !s->queue.empty() || s->in_hand > 0;
        if (at_work && !s->at_work) coming.push_back(s);
        s->at_work = at_work;
    }
    for (Session* s : coming) {
        bool others = false;
        double least = 0;
        for (const Session* o : svc.sessions)
            if (o->at_work && o->config.module == s->config.module &&
                std::find(coming.begin(), coming.end(), o) == coming.end()) {
                least = others ? std::min(least, o->used) : o->used;
                others = true;
            }
        const double from = others ? least - kHeldSeconds : 0;
        s->used = s->worked ? std::max(s->used, from) : from;
        s->worked = true;
    }
    // Which of two pools is served first: the fewest requests in hand, then
    // the least time its requests have held workers, then the one served
    // longest ago (never first); in turn among equals.
    auto first_of = [](const Session* a, const Session* b) {
        if (a->in_hand != b->in_hand) return a->in_hand < b->in_hand;
        if (a->used != b->used) return a->used < b->used;
        return a->served_at < b->served_at;
    };
    auto retry_later_of = [&](const std::string& kind) {
        auto f = svc.failures.find(kind);
        return f != svc.failures.end() && f->second.retry_at > now;
    };
    // Requests to free workers, pool by pool in that order, across the kinds
    // of a module; beyond the module's share, only to a pool below its fair
    // part. A pool none of whose kind is free or starting, in a module with
    // no room, takes the place of an idle worker of another kind (that
    // worker ends, one of its own kind starts): a free worker never goes to
    // a pool that comes after it for want of a worker of that pool's kind.
    const size_t n = svc.sessions.size();
    std::vector<const Session*> passed;  // waiting for a worker of their own kind
    for (;;) {
        Session* best = nullptr;
        size_t best_k = 0;
        for (size_t k = 0; k < n; ++k) {
            Session* s = svc.sessions[(svc.turn + k) % n];
            if (s->queue.empty() || s->queue.front() >= s->horizon + s->window) continue;
            if (std::find(passed.begin(), passed.end(), s) != passed.end()) continue;
            if (busy_of(s->config.module) >= limit_of(s->config.module) && s->in_hand >= s->share) continue;
            if (!best || first_of(s, best)) {
                best = s;
                best_k = k;
            }
        }
        if (!best) break;
        Session* s = best;
        Worker* w = nullptr;
        for (auto& o : svc.workers)
            if (o->state == Worker::idle && o->kind == s->kind) w = o.get();
        if (!w) {
            passed.push_back(s);
            const std::string& module = s->config.module;
            const bool starting = count([&](const Worker& o) {
                return o.kind == s->kind && o.state == Worker::starting;
            }) > 0;
            if (starting || retry_later_of(s->kind) || live_of(module) < limit_of(module) ||
                !worth_a_start(svc, s->kind, now))
                continue;  // its own kind's start comes, or none would
            Worker* other = nullptr;
            for (auto& o : svc.workers)
                if (o->state == Worker::idle && o->module == module && o->kind != s->kind) other = o.get();
            if (other) {
                finish(svc, *other, true, "the worker");
                spawn(svc, *s);
            }
            continue;
        }
        size_t job = s->queue.front();
        s->queue.pop_front();
        std::string frame = std::move(s->requests[job]);
        s->requests[job] = std::string();
        w->state = Worker::busy;
        w->session = s;
        w->job = job;
        w->memory_ran_out = false;
        w->since = now_s();
        w->due = s->config.deadline_s > 0 ? w->since + s->config.deadline_s : 0;
        ++s->in_hand;
        s->served_at = w->since;
        svc.turn = (svc.turn + best_k + 1) % n;
        if (!send_all(w->h.channel, frame.data(), frame.size())) finish(svc, *w, false, s->command.argv[0]);
    }
    // Idle workers of a kind no pool asks for, or beyond their module's
    // share where no pool of their kind below its fair part has requests
    // still to send.
    for (auto& w : svc.workers) {
        if (w->state != Worker::idle) continue;
        bool wanted = false, kept = false;
        for (const Session* s : svc.sessions) {
            if (s->kind != w->kind) continue;
            wanted = true;
            kept = kept || (!s->queue.empty() && s->in_hand < s->share);
        }
        if (!wanted || (live_of(w->module) > limit_of(w->module) && !kept)) finish(svc, *w, true, "the worker");
    }
    // Starts where requests wait for workers: the kinds in the order their
    // pools are served (room for one goes to the pool that comes first).
    std::vector<Session*> ordered(svc.sessions.begin(), svc.sessions.end());
    std::stable_sort(ordered.begin(), ordered.end(), first_of);
    std::vector<std::string> kinds;
    for (const Session* s : ordered)
        if (std::find(kinds.begin(), kinds.end(), s->kind) == kinds.end()) kinds.push_back(s->kind);
    for (const std::string& kind : kinds) {
        const Session* first = session_of_kind(svc, kind);
        size_t need = 0;
        for (const Session* s : svc.sessions)
            if (s->kind == kind) need += s->wanted();
        if (need == 0) continue;
        const std::string& module = first->config.module;
        const size_t limit = limit_of(module);
        auto free_ones = [&] {
            return count([&](const Worker& o) {
                return o.kind == kind && (o.state == Worker::idle || o.state == Worker::starting);
            });
        };
        auto retry_later = [&] {
            auto f = svc.failures.find(kind);
            return f != svc.failures.end() && f->second.retry_at > now;
        };
        auto started = [&] {
            size_t before = svc.workers.size();
            spawn(svc, *first);
            return svc.workers.size() != before && svc.workers.back()->state != Worker::gone;
        };
        while (free_ones() < need) {
            if (retry_later()) break;
            if (!worth_a_start(svc, kind, now)) break;
            if (live_of(module) >= limit) {
                // A worker of another kind, idle, makes room.
                Worker* other = nullptr;
                for (auto& w : svc.workers)
                    if (w->state == Worker::idle && w->module == module && w->kind != kind) other = w.get();
                if (!other) break;
                finish(svc, *other, true, "the worker");
                continue;
            }
            if (!started()) break;
        }
        // Beyond the share: the pools below their fair part, where every
        // worker of the module is held by a request of long standing.
        size_t below = 0;
        for (const Session* s : svc.sessions)
            if (s->kind == kind && s->in_hand < s->share) below += std::min(s->share - s->in_hand, sendable(*s));
        if (below > 0 && live_of(module) >= limit) {
            const Costs& c = svc.costs[kind];
            const double held = std::max(kHeldSeconds, c.start > 0 ? c.start : 0.1);
            bool all_held = true;
            for (auto& w : svc.workers) {
                if (w->module != module || w->state == Worker::gone) continue;
                if (w->state != Worker::busy) {
                    all_held = false;  // starting, or idle for a pool of its own kind
                } else if (now - w->since < held) {
                    all_held = false;
                    recheck_at(svc, w->since + held, now);
                }
            }
            if (all_held)
                while (free_ones() < below && live_of(module) < 2 * limit && !retry_later())
                    if (!started()) break;
        }
        // None of this kind alive, and the last start failed: its pools are told.
        if (retry_later() && count([&](const Worker& o) { return o.kind == kind; }) == 0) {
            for (Session* s : svc.sessions)
                if (s->kind == kind && s->wanted() > 0 && !s->fatal) s->fatal = svc.failures[kind].text;
            svc.cv.notify_all();
        }
    }
    svc.workers.erase(std::remove_if(svc.workers.begin(), svc.workers.end(),
                                     [](const std::unique_ptr<Worker>& w) { return w->state == Worker::gone; }),
                      svc.workers.end());
    return true;
}

void serve_pools(void* arg) {
    Service& svc = *static_cast<Service*>(arg);
    std::vector<int> fds;
    std::vector<std::pair<Worker*, bool>> owner;  // worker, is the channel
    std::vector<char> ready;
    std::vector<char> buf(1 << 16);
    std::unique_lock<std::mutex> lock(svc.m);
    for (;;) {
        if (!plan(svc)) {
            close_wake_handles(svc.wake);
            svc.running = false;
            svc.cv.notify_all();
            return;
        }
        fds.assign(1, svc.wake[0]);
        owner.assign(1, {nullptr, false});
        double now = now_s(), wake = now + 1.0;
        for (auto& w : svc.workers) {
            if (w->h.channel >= 0) {
                fds.push_back(w->h.channel);
                owner.push_back({w.get(), true});
            }
            if (w->h.output >= 0) {
                fds.push_back(w->h.output);
                owner.push_back({w.get(), false});
            }
            if ((w->state == Worker::starting || w->state == Worker::busy) && w->due > 0) wake = std::min(wake, w->due);
        }
        for (auto& f : svc.failures)
            if (f.second.retry_at > now) wake = std::min(wake, f.second.retry_at);
        if (svc.recheck > now) wake = std::min(wake, svc.recheck);
        svc.recheck = 0;
        int ms = int(std::max(0.0, wake - now) * 1000.0 + 0.999);
        // Only this thread changes the workers and their handles.
        lock.unlock();
        wait_readable(fds, ms, ready);
        lock.lock();
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!ready[k]) continue;
            Worker* w = owner[k].first;
            if (!w) {
                while (read_some(svc.wake[0], buf.data(), buf.size()) > 0) {
                }
                continue;
            }
            if (w->state == Worker::gone) continue;
            if (owner[k].second) {
                bool ended = false;
                for (;;) {
                    long long r = read_some(w->h.channel, buf.data(), buf.size());
                    if (r > 0) {
                        w->in.append(buf.data(), size_t(r));
                        if (size_t(r) < buf.size()) break;
                    } else {
                        ended = r != -EAGAIN;
                        break;
                    }
                }
                take_frames(svc, *w);
                if (ended && w->state != Worker::gone) finish(svc, *w, false, program_of(svc, *w));
            } else {
                long long r = read_some(w->h.output, buf.data(), buf.size());
                if (r > 0) {
                    w->tail.append(buf.data(), size_t(r));
                    if (w->tail.size() > 2 * kOutputTail) w->tail.erase(0, w->tail.size() - kOutputTail);
                } else if (r != -EAGAIN) {
                    close_handle(w->h.output);
                    w->h.output = -1;
                }
            }
        }
        now = now_s();
        for (auto& w : svc.workers) {
            if (w->state == Worker::busy && w->due > 0 && now >= w->due) {
                Session* s = w->session;
                size_t job = w->job;
                bool memory = w->memory_ran_out;
                charge(*w);
                w->state = Worker::idle;  // so that finish files no outcome of its own
                w->session = nullptr;
                finish(svc, *w, true, program_of(svc, *w));
                WorkerOutcome o;
                o.kind = WorkerOutcome::timed_out;
                o.out_of_memory = memory;
                file_outcome(svc, s, job, std::move(o));
            } else if (w->state == Worker::starting && now >= w->due) {
                w->tail += "\nit was not ready within " + std::to_string(int(kStartSeconds)) + " s";
                finish(svc, *w, true, program_of(svc, *w));
            }
        }
    }
}

}  // namespace

struct WorkerPool::Impl {
    Session s;
};

WorkerPool::WorkerPool(WorkerConfig config, size_t workers, size_t window) : impl_(new Impl) {
    impl_->s.config = std::move(config);
    impl_->s.limit = std::max<size_t>(1, workers);
    impl_->s.window = std::max(window, impl_->s.limit);
}

WorkerPool::~WorkerPool() { close(); }

void WorkerPool::close() noexcept {
    if (!impl_ || !impl_->s.open) return;
    Session& s = impl_->s;
    s.open = false;
    // Forked since: the service it was open with is not this process's.
    if (s.generation != g_generation.load() || !g_service) return;
    Service& svc = *g_service;
    // The service thread takes no GIL: waiting for it with the GIL held is
    // short (it kills and reaps this pool's busy workers, or every worker
    // when this was the last pool) and cannot deadlock.
    std::unique_lock<std::mutex> lock(svc.m);
    s.closing = true;
    poke(svc);
    svc.cv.wait(lock, [&] { return s.closed; });
    // The last pool: the thread has ended every worker; its own handles go
    // with it, right after.
    svc.cv.wait(lock, [&] { return svc.running || !svc.sessions.empty() || svc.wake[0] < 0; });
}

void WorkerPool::start() {
    Session& s = impl_->s;
    auto fail = [&](const std::string& why) {
        runtime_error(s.config.what + " could not start: " + why +
                      (s.config.hint.empty() ? std::string() : "; " + s.config.hint));
    };
    if (s.open) return;
    try {
        s.command = worker_command(s.config.module, s.config.own_settings);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        fail(str_of(e.value()));
    }
    py::list setup;
    setup.append(py::str(kSetupTag));
    setup.append(py::int_(process_id()));
    setup.append(py::int_((long long)std::min<unsigned long long>(s.config.memory_bytes, 1ULL << 62)));
    s.setup_message = wire_dump(setup);
    // What every hello begins with: the list's header and the tag (then
    // the worker's pid, 9 bytes).
    std::string probe = wire_dump(py::make_tuple(py::str(kReadyTag), py::int_(0)));
    s.ready_prefix = probe.substr(0, probe.size() - 9);
    s.kind = s.config.module + '\0' + std::to_string(s.config.memory_bytes) + '\0' + s.setup_message;
    for (const std::string& a : s.command.argv) s.kind += '\0' + a;
    s.kind += '\1';
    for (const std::string& e : s.command.env) s.kind += '\0' + e;
    Service& svc = service();
    s.generation = g_generation.load();
    std::string trouble = without_gil([&]() -> std::string {
        std::lock_guard<std::mutex> lock(svc.m);
        if (!svc.running) {
            // The last thread may be on its way out: its handles are gone.
            int rc = make_wake_handles(svc.wake);
            if (rc != 0) return "no handle to wake its thread: " + errno_text(rc);
            rc = start_quiet_thread(serve_pools, &svc);
            if (rc != 0) {
                close_wake_handles(svc.wake);
                return "no thread to serve it: " + errno_text(rc);
            }
            svc.running = true;
        }
        svc.sessions.push_back(&s);
        s.open = true;
        s.waiting_start = true;
        for (auto& w : svc.workers)
            if (w->kind == s.kind && (w->state == Worker::idle || w->state == Worker::busy)) s.ready = true;
        poke(svc);
        return std::string();
    });
    if (!trouble.empty()) fail(trouble);
    for (;;) {
        bool settled = without_gil([&] {
            std::unique_lock<std::mutex> lock(svc.m);
            svc.cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.ready || s.fatal.has_value(); });
            if (s.ready || s.fatal) s.waiting_start = false;
            return !s.waiting_start;
        });
        if (settled) break;
        if (PyErr_CheckSignals() < 0) throw_python();
    }
    if (!s.ready) fail(*s.fatal);
}

size_t WorkerPool::submit(std::string request) {
    Session& s = impl_->s;
    if (!s.open || s.generation != g_generation.load() || !g_service) {
        s.requests.push_back(framed(request));
        s.queue.push_back(s.requests.size() - 1);
        return s.requests.size() - 1;
    }
    Service& svc = *g_service;
    std::string frame = framed(request);
    return without_gil([&] {
        std::lock_guard<std::mutex> lock(svc.m);
        s.requests.push_back(std::move(frame));
        s.queue.push_back(s.requests.size() - 1);
        poke(svc);
        return s.requests.size() - 1;
    });
}

WorkerOutcome WorkerPool::take(size_t n) {
    Session& s = impl_->s;
    if (!s.open) runtime_error(s.config.what + " was not started");
    if (s.generation != g_generation.load() || !g_service)
        runtime_error(s.config.what + " serves the process that started it, not this one, a child forked from it");
    Service& svc = *g_service;
    std::optional<WorkerOutcome> got;
    std::optional<std::string> fatal;
    bool known = without_gil([&] {
        std::lock_guard<std::mutex> lock(svc.m);
        if (n >= s.requests.size()) return false;
        if (n > s.horizon) {
            s.horizon = n;
            poke(svc);
        }
        return true;
    });
    if (!known) value_error("no request " + std::to_string(n) + " was submitted");
    for (;;) {
        without_gil([&] {
            std::unique_lock<std::mutex> lock(svc.m);
            svc.cv.wait_for(lock, std::chrono::milliseconds(100),
                            [&] { return s.done.count(n) > 0 || s.fatal.has_value(); });
            auto it = s.done.find(n);
            if (it != s.done.end()) {
                got = std::move(it->second);
                s.done.erase(it);
            } else if (s.fatal) {
                fatal = s.fatal;
            }
        });
        if (got) return std::move(*got);
        if (fatal)
            runtime_error(s.config.what + " could not start, and none is left: " + *fatal +
                          (s.config.hint.empty() ? std::string() : "; " + s.config.hint));
        if (PyErr_CheckSignals() < 0) throw_python();
    }
}

// ---------------------------------------------------------------------------
// The worker's side

bool WorkerChannel::open() {
    if (fd_ >= 0) return true;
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
    if (!PyList_Check(setup.ptr()) || PyList_GET_SIZE(setup.ptr()) != 3 ||
        !py::str(kSetupTag).equal(setup[py::int_(0)]) || !PyLong_Check(PyList_GET_ITEM(setup.ptr(), 1)) ||
        !PyLong_Check(PyList_GET_ITEM(setup.ptr(), 2)))
        return false;
    long long parent = setup[py::int_(1)].cast<long long>();
    long long memory = setup[py::int_(2)].cast<long long>();
    if (!end_with_parent(parent)) return false;  // orphaned already: nothing to serve
    ignore_interrupts();
    int fd = take_stdin_handle();
    if (fd < 0) return false;
    fd_ = fd;
    // The thread's storage for C++ exceptions made now: glibc makes it on
    // first use, and aborts the process when it cannot.
    try {
        throw std::bad_alloc();
    } catch (std::bad_alloc&) {
    }
    watch_allocations();
    g_notice_fd.store(fd_, std::memory_order_relaxed);
    if (memory > 0) cap_address_space((unsigned long long)memory);
    std::string hello = framed(wire_dump(py::make_tuple(py::str(kReadyTag), py::int_(process_id()))));
    return without_gil([&] { return send_all(fd_, hello.data(), hello.size()); });
}

bool WorkerChannel::next(std::string& request) {
    if (fd_ < 0) return false;
    bool got = without_gil([&] { return read_frame(fd_, request); });
    g_alloc_failed.store(false, std::memory_order_relaxed);  // and a notice may be sent again
    return got;
}

void WorkerChannel::reply(const std::string& payload, bool last) {
    if (fd_ < 0) return;
    std::string frame;
    if (last) put_u64(frame, kLastNotice);
    frame += framed(payload);
    without_gil([&] { send_all(fd_, frame.data(), frame.size()); });
}

bool WorkerChannel::out_of_memory() const { return g_alloc_failed.load(std::memory_order_relaxed); }

void WorkerChannel::lift_memory_cap() { uncap_address_space(); }

}  // namespace vh
