// varnholt.agents.crewmarshal, its command line: one request answered end to
// end from `python -m varnholt crewmarshal` (or `varnholt-crewmarshal`), the
// check of the model service made before it, and the lines it prints.
//
// Compiled into the orchestrator's module; the orchestrator itself is read
// from the module at call time (tests put their own in its place).
#include "crewmarshal.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using crewmarshal::build_llm_config;
using crewmarshal::provider_name;

py::object M(const char* name) { return vh::Module::current().attr(name); }


using vh::masked_address;

// "<model> at <endpoint>" of the first entry of model settings (the
// endpoint's credentials masked).
std::string describe_service(py::handle llm_config) {
    if (!PyDict_Check(llm_config.ptr())) return "given by the host";
    py::object entries = py::reinterpret_borrow<py::dict>(llm_config).attr("get")("config_list");
    if (!PyList_Check(entries.ptr()) || PyList_GET_SIZE(entries.ptr()) == 0) return "given by the host";
    py::object entry = py::reinterpret_borrow<py::list>(entries)[py::int_(0)];
    if (!PyDict_Check(entry.ptr())) return "given by the host";
    py::object get = entry.attr("get");
    py::object where = get("api_base", get("base_url", "the provider's default endpoint"));
    return vh::str_of(get("model")) + " at " + masked_address(vh::str_of(where));
}

// The bound of the check made before a request: the request's own time-out
// (the model settings' "timeout", LLM_TIMEOUT as the orchestrator converts
// it, default 120 s). Ollama's settings carry none (its client waits without
// one); its check is bounded by LLM_TIMEOUT all the same.
double request_seconds(py::handle cfg, py::handle llm_config) {
    py::object timeout = py::reinterpret_borrow<py::dict>(llm_config).attr("get")("timeout", py::none());
    if (timeout.is_none()) {
        try {
            timeout = py::module_::import("builtins").attr("int")(cfg.attr("get")("LLM_TIMEOUT", 120));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            timeout = py::int_(120);
        }
    }
    // Compared as integers first: one too large for a float is no error.
    constexpr long kLongest = 10'000'000;  // far past any wait that matters
    int positive = PyObject_RichCompareBool(timeout.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) vh::throw_python();
    if (!positive) return 0;
    int huge = PyObject_RichCompareBool(timeout.ptr(), py::int_(kLongest).ptr(), Py_GT);
    if (huge < 0) vh::throw_python();
    return huge ? static_cast<double>(kLongest) : py::float_(timeout).cast<double>();
}

// What the check shares with its helpers: the deadline, and duplicates of
// the descriptors of the connections it opened, which the watch shuts down
// at the deadline (a duplicate stays ours until the check ends, so no other
// file is ever touched). Held by every helper; freed by the last.
struct ProbeWatch {
    std::mutex m;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point end;
    bool over = false;   // the check has ended
    bool fired = false;  // the deadline came first
    std::vector<int> fds;
};

// One address of a name, as `connect` takes it.
struct Address {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
};

// One name lookup on a thread of its own (no Python), so that the check can
// stop waiting for it at the deadline; a lookup left behind ends on its own.
struct Lookup {
    vh::Signal* done = vh::Signal::create();
    std::string host, port;
    // Filled before `done` is set: the addresses found, in the system's
    // order, or the lookup's error (getaddrinfo's code, errno for EAI_SYSTEM).
    std::vector<Address> addresses;
    int error = 0, sys_errno = 0;
};

// Looks `lookup`'s name up (on the calling thread) and sets its signal.
void look_up(const std::shared_ptr<Lookup>& lookup) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    lookup->error = getaddrinfo(lookup->host.c_str(), lookup->port.c_str(), &hints, &found);
    if (lookup->error == EAI_SYSTEM) lookup->sys_errno = errno;
    if (lookup->error == 0) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Address address;
            std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
            address.len = a->ai_addrlen;
            address.family = a->ai_family;
            bool seen = std::any_of(lookup->addresses.begin(), lookup->addresses.end(), [&](const Address& b) {
                return b.len == address.len && std::memcmp(&b.addr, &address.addr, address.len) == 0;
            });
            if (!seen) lookup->addresses.push_back(address);
        }
        freeaddrinfo(found);
    }
    lookup->done->set();
}

// The order a name's addresses are tried in: the system's, the two families
// taking turns from the first address's on (an IPv6 path that drops
// everything then costs one attempt interval, not one per IPv6 address).
std::vector<Address> interleaved(const std::vector<Address>& found) {
    std::vector<Address> first, other, out;
    for (const Address& a : found) (a.family == found.front().family ? first : other).push_back(a);
    for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
        if (i < first.size()) out.push_back(first[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// How long an attempt to connect goes on alone before the next address is
// tried beside it, as browsers race a name's addresses. An attempt that
// fails starts the next one at once.
constexpr double kAttemptInterval = 0.25;

// Connects to the first of `addresses` that accepts, before `end`: each
// attempt starts `kAttemptInterval` after the one before (or as soon as it
// fails), earlier attempts going on meanwhile; the first connection made
// wins and the others are closed. Returns its descriptor (blocking), or -1
// with `last_error` the errno of the last attempt that failed (0 when the
// deadline came first). The GIL is given up while waiting; on the main
// thread a Ctrl-C is raised within a slice of it.
int race_connect(const std::vector<Address>& addresses, std::chrono::steady_clock::time_point end,
                 int& last_error) {
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kAttemptInterval));
    const bool main_thread = vh::runs_signal_handlers();
    std::vector<int> pending;
    auto close_pending = [&pending](int keep) {
        for (int fd : pending)
            if (fd != keep) ::close(fd);
        pending.clear();
    };
    size_t next = 0;
    auto next_start = clock::now();
    last_error = 0;
    int winner = -1;
    while (winner < 0) {
        auto now = clock::now();
        if (now >= end) {
            close_pending(-1);
            last_error = 0;
            return -1;
        }
        if (next < addresses.size() && (pending.empty() || now >= next_start)) {
            const Address& a = addresses[next++];
            int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                last_error = errno;
                continue;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
                winner = fd;
                break;
            }
            if (errno != EINPROGRESS) {
                last_error = errno;
                ::close(fd);
                continue;
            }
            pending.push_back(fd);
            next_start = now + interval;
            continue;
        }
        if (pending.empty()) return -1;  // every address refused
        auto until = next < addresses.size() ? std::min(end, next_start) : end;
        double wait = std::chrono::duration<double>(until - now).count();
        wait = std::min(wait, main_thread ? vh::kSignalSliceSeconds : 60.0);
        int ms = static_cast<int>(std::ceil(std::max(wait, 0.0) * 1000));
        std::vector<pollfd> polled;
        for (int fd : pending) polled.push_back(pollfd{fd, POLLOUT, 0});
        vh::without_gil([&] { ::poll(polled.data(), polled.size(), ms); });
        for (const pollfd& p : polled) {
            if (!p.revents) continue;
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            if (error == 0) {
                winner = p.fd;
                break;
            }
            last_error = error;
            ::close(p.fd);
            pending.erase(std::find(pending.begin(), pending.end(), p.fd));
            next_start = clock::now();
        }
        if (winner < 0 && main_thread && PyErr_CheckSignals() < 0) {
            close_pending(-1);
            throw py::error_already_set();
        }
    }
    close_pending(winner);
    int flags = ::fcntl(winner, F_GETFL);
    if (flags >= 0) ::fcntl(winner, F_SETFL, flags & ~O_NONBLOCK);
    return winner;
}

// The secrets an address carries, as an error text might quote them: its
// user info, the user name and password in it, each as written and decoded,
// and each piece of them between the characters a parser may stop at
// (":/?#@[]"); the values of its secret query parameters likewise. Pieces
// shorter than three characters are left out: they would mask ordinary
// words, and tell little.
std::vector<std::string> secrets_of(const std::string& url) {
    std::vector<std::string> whole;
    size_t start = 0;
    size_t at = vh::address_user_info_end(url, start);
    if (at != std::string::npos) {
        std::string info = url.substr(start, at - start);
        whole.push_back(info);
        size_t colon = info.find(':');
        whole.push_back(info.substr(0, colon));
        if (colon != std::string::npos) whole.push_back(info.substr(colon + 1));
    }
    // Secret query values: those the masked form replaces.
    for (auto [begin, end] : vh::secret_value_spans(url)) whole.push_back(url.substr(begin, end - begin));
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    auto add = [&out, &seen](const std::string& piece) {
        if (piece.size() >= 3 && seen.insert(piece).second) out.push_back(piece);
    };
    // A decoded form that is not UTF-8 is left out: no text shown holds it,
    // and a piece of it could match inside a character.
    auto utf8 = [](const std::string& text) {
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
        if (!decoded) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(decoded);
        return true;
    };
    for (const std::string& secret : whole) {
        std::vector<std::string> forms{secret};
        if (std::string decoded = vh::percent_decoded(secret); utf8(decoded)) forms.push_back(decoded);
        for (const std::string& form : forms) {
            add(form);
            size_t from = 0;
            for (size_t stop; (stop = form.find_first_of(":/?#@[]", from)) != std::string::npos; from = stop + 1)
                add(form.substr(from, stop - from));
            add(form.substr(from));
        }
    }
    // The longest first, so that a piece inside a longer one is masked with it.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

// The text `text` with every credential of `url` in it masked: the address
// as written, and any secret of it, whole or a piece (an error text quotes
// what a parser made of the address, which need not be what was written).
std::string masked_in(std::string text, const std::string& url) {
    constexpr const char* kMask = "***";
    std::string shown = masked_address(url);
    if (shown == url || url.empty()) return text;
    for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size()))
        text.replace(at, url.size(), shown);
    for (const std::string& secret : secrets_of(url))
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), kMask);
    return text;
}

}  // namespace

namespace {

// Why an address is not read as written: an "@" past the first "/", "?" or
// "#" after its scheme (the client libraries end the host there and read
// the rest as a path, where the masks, and whoever wrote it, take
// everything up to the last "@" for the user info: a "/", "?" or "#" in a
// password, unencoded), or "[" or "]" in its user info (the Ollama library
// takes them for an IPv6 address).
constexpr const char* kMisread =
    "it is not read as written: a '/', '?', '#', '@', '[' or ']' in its user name or password (or an '@' in its path "
    "or query) must be percent-encoded (%2F, %3F, %23, %40, %5B, %5D)";
// Why an address its client library refuses is refused here first: that
// library's words would quote it (Python's URL parser quotes the whole user
// info, for a character that reads as "/", "?", "#", "@" or ":" once
// normalised; a port it cannot read, whole).
constexpr const char* kRefused =
    "its client library cannot read it: its scheme, host or port, or a character of its user name or password "
    "other than a letter or a digit (a full-width '/' or '@' too) that is not percent-encoded";

// An address read from the environment: the setting's name, and its value
// as the clients get it (a str, undecodable bytes kept as the runtime keeps
// them).
struct EnvAddress {
    std::string name;
    py::object value;
};

// The addresses the HTTP clients read from the environment as they are made
// (the Ollama library's as AutoGen loads), as httpx takes them from urllib's
// reading of the environment: each proxy ("http://" added to one without a
// scheme), and each entry of no_proxy (which httpx makes a pattern of);
// none at all when no_proxy is "*".
std::vector<EnvAddress> proxy_addresses() {
    std::vector<EnvAddress> out;
    py::dict proxies = vh::import_attr("urllib.request", "getproxies")();
    py::list hosts = py::str(proxies.attr("get")("no", "")).attr("split")(",");
    for (py::handle entry : hosts) {
        py::object host = entry.attr("strip")();
        if (vh::str_of(host) == "*") return out;
    }
    for (const char* scheme : {"http", "https", "all"}) {
        py::object value = proxies.attr("get")(scheme);
        if (!vh::truthy(value)) continue;
        if (!vh::truthy(value.attr("__contains__")("://"))) value = py::str("http://") + value;
        out.push_back({std::string(scheme) + "_proxy", value});
    }
    for (py::handle entry : hosts) {
        py::object host = entry.attr("strip")();
        if (vh::truthy(host)) out.push_back({"no_proxy", host});
    }
    return out;
}

// The refusal of `value` (a str), or "".
std::string refusal_of(py::handle value, crewmarshal::Reader reader, const std::string& setting) {
    std::string what = reader == crewmarshal::Reader::proxy ? "the proxy address " : "the address ";
    std::string url = vh::str_of(value);
    if (vh::address_misread(url)) return what + vh::masked_address(url) + " (" + setting + "): " + kMisread;
    // Nothing of an address its library refuses is shown: no mask can tell
    // which of it is a password.
    if (vh::address_refused(value, reader)) return what + "*** (" + setting + "): " + kRefused;
    return "";
}

}  // namespace

std::string crewmarshal::address_refusal(const std::string& url, Reader reader, const std::string& setting) {
    PyObject* text = PyUnicode_DecodeUTF8(url.data(), static_cast<Py_ssize_t>(url.size()), "surrogateescape");
    if (!text) vh::throw_python();
    return refusal_of(py::reinterpret_steal<py::object>(text), reader, setting);
}

std::string crewmarshal::environment_refusal() {
    py::object host = vh::import_attr("os", "environ").attr("get")("OLLAMA_HOST", "");
    if (vh::truthy(host)) {
        std::string refusal = refusal_of(
            host, Reader::ollama, "OLLAMA_HOST in the environment, read by the Ollama library as AutoGen loads");
        if (!refusal.empty()) return refusal;
    }
    for (const EnvAddress& address : proxy_addresses()) {
        std::string refusal = refusal_of(
            address.value, address.name == "no_proxy" ? Reader::no_proxy : Reader::proxy,
            address.name + " in the environment, read by the HTTP clients, the Ollama library's as AutoGen loads");
        if (!refusal.empty()) return refusal;
    }
    return "";
}

namespace {

// `text` with the credentials of every address the command's clients read
// masked: the service's, the proxies' and OLLAMA_HOST's (an error may quote
// any of them).
std::string masked_everywhere(std::string text, const std::string& endpoint) {
    text = masked_in(text, endpoint);
    for (const EnvAddress& address : proxy_addresses()) text = masked_in(text, vh::str_of(address.value));
    return masked_in(text, vh::str_of(vh::import_attr("os", "environ").attr("get")("OLLAMA_HOST", "")));
}

// The endpoint the check asks: the first entry's, OpenAI's own without one.
std::string probe_endpoint(py::handle llm_config) {
    py::object entry = py::reinterpret_borrow<py::dict>(llm_config)["config_list"][py::int_(0)];
    py::object get = entry.attr("get");
    py::object where = get("api_base", get("base_url", py::none()));
    if (where.is_none() || !vh::truthy(where)) return "https://api.openai.com/v1";
    return vh::str_of(where);
}

// A network backend for the check that wraps httpcore's `inner`: the name
// connected to is looked up once, on a thread of its own, waited for up to
// the deadline, and its addresses are raced within the time left (the
// connection never looks the name up again, where no bound holds). The
// connection won is handed to httpcore as its own connect step would hand
// it (its socket options, no Nagle delay). TLS names the origin's host,
// whatever address is connected to.
py::object bounded_backend(py::object inner, std::shared_ptr<ProbeWatch> watch, const std::string& late) {
    auto left = [watch] {
        return std::chrono::duration<double>(watch->end - std::chrono::steady_clock::now()).count();
    };
    auto too_late = [late](const std::string& more) {
        PyErr_SetString(PyExc_TimeoutError, (late + more).c_str());
        throw py::error_already_set();
    };
    py::cpp_function connect([inner, watch, left, too_late](py::kwargs kw) -> py::object {
        double wait = left();
        if (wait <= 0) too_late("");
        auto lookup = std::make_shared<Lookup>();
        lookup->host = vh::str_of(kw["host"]);
        lookup->port = vh::str_of(kw["port"]);
        try {
            std::thread([lookup] { look_up(lookup); }).detach();
        } catch (const std::system_error&) {
            look_up(lookup);  // no thread to spare: looked up here, unbounded
        }
        if (!lookup->done->wait(wait)) too_late(": the name " + lookup->host + " was not resolved");
        py::object connect_error = vh::import_attr("httpcore", "ConnectError");
        if (lookup->error) {
            // In the words the connection's own lookup would have used.
            py::object gai = vh::import_attr("socket", "gaierror");
            py::object why = lookup->error == EAI_SYSTEM
                                 ? vh::import_attr("builtins", "OSError")(lookup->sys_errno, std::strerror(lookup->sys_errno))
                                 : gai(lookup->error, gai_strerror(lookup->error));
            PyErr_SetObject(connect_error.ptr(), py::str(why).ptr());
            throw py::error_already_set();
        }
        if (lookup->addresses.empty()) {
            PyErr_SetString(connect_error.ptr(), ("no address found for " + lookup->host).c_str());
            throw py::error_already_set();
        }
        int error = 0;
        int fd = race_connect(interleaved(lookup->addresses), watch->end, error);
        if (fd < 0) {
            if (error == 0 || left() <= 0) too_late("");
            py::object why = vh::import_attr("builtins", "OSError")(error, std::strerror(error));
            PyErr_SetObject(connect_error.ptr(), py::str(why).ptr());
            throw py::error_already_set();
        }
        // (The check's client binds no local address, so none is bound here.)
        py::object sock;
        try {
            sock = vh::import_attr("socket", "socket")(py::arg("fileno") = fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        try {
            sock.attr("settimeout")(std::max(left(), 0.001));
            py::object options = kw.contains("socket_options") ? py::object(kw["socket_options"]) : py::none();
            if (!options.is_none())
                for (py::handle option : options) sock.attr("setsockopt")(*py::reinterpret_borrow<py::tuple>(option));
            py::object socket_module = py::module_::import("socket");
            sock.attr("setsockopt")(socket_module.attr("IPPROTO_TCP"), socket_module.attr("TCP_NODELAY"), 1);
            return vh::import_attr("httpcore._backends.sync", "SyncStream")(sock);
        } catch (...) {
            sock.attr("close")();
            throw;
        }
    });
    return vh::import_attr("types", "SimpleNamespace")(py::arg("connect_tcp") = connect,
                                                      py::arg("connect_unix_socket") = inner.attr("connect_unix_socket"),
                                                      py::arg("sleep") = inner.attr("sleep"));
}

// The error met asking the model service of `llm_config` for anything at
// all, or a null object when it answers: any HTTP reply will do (no key is
// sent), and its head is the answer (the body is not read). Through httpx,
// as the model clients go, so the same proxy settings hold. One deadline,
// `seconds` from now, bounds the whole check: the name lookup of what is
// connected to (the service or its proxy), the connection and the head.
// Past it the error is TimeoutError "no answer within N s (LLM_TIMEOUT)".
py::object service_unreachable(py::handle llm_config, double seconds) {
    std::string where = probe_endpoint(llm_config);
    auto watch = std::make_shared<ProbeWatch>();
    watch->end = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    auto left = [watch] {
        return std::chrono::duration<double>(watch->end - std::chrono::steady_clock::now()).count();
    };
    auto past = [watch, left] {
        std::lock_guard<std::mutex> hold(watch->m);
        return watch->fired || left() <= 0;
    };
    char bound[32];
    std::snprintf(bound, sizeof bound, "%g", seconds);
    std::string late = std::string("no answer within ") + bound + " s (LLM_TIMEOUT)";
    // httpcore reports each connection it opens: its socket is handed to
    // the watch.
    py::cpp_function trace([watch](py::str name, py::dict info) {
        std::string event = name;
        auto ends_with = [&event](const std::string& tail) {
            return event.size() >= tail.size() && event.compare(event.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (ends_with("connect_tcp.complete")) {
            py::object stream = info["return_value"];
            py::object sock = stream.attr("get_extra_info")("socket");
            if (sock.is_none()) return;
            int fd = ::fcntl(sock.attr("fileno")().cast<int>(), F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return;
            std::lock_guard<std::mutex> hold(watch->m);
            watch->fds.push_back(fd);
            if (watch->fired) ::shutdown(fd, SHUT_RDWR);
        }
    });
    // The watch: at the deadline, every connection of the check is shut
    // down, which ends whatever read or write holds it.
    std::thread watcher;
    try {
        watcher = std::thread([watch] {
            std::unique_lock<std::mutex> hold(watch->m);
            if (watch->cv.wait_until(hold, watch->end, [&] { return watch->over; })) return;
            watch->fired = true;
            for (int fd : watch->fds) ::shutdown(fd, SHUT_RDWR);
        });
    } catch (const std::system_error&) {
        // Without it each step still waits no longer than the whole bound.
    }
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> hold(watch->m);
            watch->over = true;
        }
        watch->cv.notify_all();
        if (watcher.joinable()) watcher.join();
        for (int fd : watch->fds) ::close(fd);
        watch->fds.clear();
    };
    py::object failed;
    try {
        py::object client = vh::import_attr("httpx", "Client")(py::arg("timeout") = std::max(seconds, 0.001));
        try {
            // Every connection pool of the client (the direct one and each
            // proxy's) connects through the check's own connect step.
            std::vector<py::object> transports{client.attr("_transport")};
            for (py::handle mounted : client.attr("_mounts").attr("values")())
                if (!mounted.is_none()) transports.push_back(py::reinterpret_borrow<py::object>(mounted));
            for (py::object& transport : transports) {
                py::object pool = py::getattr(transport, "_pool", py::none());
                if (pool.is_none() || !py::hasattr(pool, "_network_backend")) continue;
                pool.attr("_network_backend") = bounded_backend(pool.attr("_network_backend"), watch, late);
            }
            py::dict extensions;
            extensions["trace"] = trace;
            py::object ask = client.attr("build_request")("GET", py::str(where), py::arg("extensions") = extensions);
            // The head is the answer: the reply is closed unread.
            client.attr("send")(ask, py::arg("stream") = true).attr("close")();
        } catch (py::error_already_set&) {
            try {
                client.attr("close")();
            } catch (py::error_already_set& again) {
                if (!again.matches(PyExc_Exception)) throw;
            }
            throw;
        }
        client.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) {
            finish();
            throw;
        }
        failed = vh::exception_of(e);
    } catch (...) {
        finish();
        throw;
    }
    bool timed_out = past();
    finish();
    if (!failed) return py::object();
    if (timed_out) {
        int said = PyObject_IsInstance(failed.ptr(), PyExc_TimeoutError);
        if (said < 0) vh::throw_python();
        if (!said) return py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(late);
    }
    return failed;
}

// The error in `exc`'s chain (itself, its cause or context) that says a
// model service could not be reached, or None: the runtime's ConnectionError
// (the Ollama client's), the OpenAI client's connection error and time-out,
// and httpx's transport errors.
py::object connection_failure(py::object exc) {
    std::vector<py::object> kinds{vh::import_attr("builtins", "ConnectionError")};
    for (auto [module, name] : {std::pair{"openai", "APIConnectionError"}, std::pair{"httpx", "TransportError"}}) {
        try {
            kinds.push_back(vh::import_attr(module, name));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
    }
    for (int depth = 0; depth < 32 && !exc.is_none(); ++depth) {
        for (auto& kind : kinds) {
            int is = PyObject_IsInstance(exc.ptr(), kind.ptr());
            if (is < 0) vh::throw_python();
            if (is) return exc;
        }
        py::object next = vh::getattr_or(exc, "__cause__", py::none());
        exc = next.is_none() ? vh::getattr_or(exc, "__context__", py::none()) : next;
    }
    return py::none();
}

// Identity values of the command line, refused before anything is stored
// under them: each names a folder of the memory tiers, the user id is never
// the system user's, and an organisation id also names the organisation's
// Chroma collections (the provider's own rule).
void check_user_id(py::handle v) {
    vh::require_folder_name(v, "user_id");
    vh::refuse_system_user(v);
}

void check_org_id(py::handle v) {
    vh::require_folder_name(v, "org_id", "org_");
    vh::chroma_org_collection(v);
}

}  // namespace

void crewmarshal::add_command_line(vh::Module& m) {
    // One request from the command line, answered end to end with an empty
    // tool registry.
    m.main(vh::CommandLine(
               "Answer one request end to end with the orchestrator (an empty tool registry,\n"
               "memory on the configured stores) and print the plan notes, each stage's output\n"
               "and the answer.",
               "The model service is the orchestrator's: LLM_PROVIDER openai (the default;\n"
               "OPENAI_API_KEY, OPENAI_MODEL, OPENAI_BASE_URL) or ollama (OLLAMA.HOST,\n"
               "OLLAMA.MODEL), from the configuration file or the environment.\n"
               "exit status: 0 answered (with --model-service: one is configured); 2 a usage\n"
               "error, no request, or a configured ORG_ID no store can use; 3 no model service\n"
               "is configured; 4 the configured one cannot be used (settings the orchestrator\n"
               "refuses, or it does not answer); 5 the configured vector store cannot be opened")
               .option("--user-id", "U", "the requesting user (default demo-user); not the system user",
                       "demo-user", check_user_id)
               .option("--org-id", "O",
                       "the user's organisation (default: ORG_ID); letters, digits, '.', '_', '-'",
                       std::nullopt, check_org_id)
               .option("--thread-id", "T", "the conversation thread (default demo-thread)", "demo-thread",
                       [](py::handle v) { vh::require_folder_name(v, "thread_id"); })
               .flag("--model-service", "print the model service a request would go to, and end")
               .positional("request", "the request's words", vh::CommandLine::Count::any),
           [](py::object args) -> py::object {
        py::object print = vh::import_attr("builtins", "print");
        // A line that says why the command fails goes to standard error.
        auto error_line = [&print](const std::string& text) {
            print(text, py::arg("file") = vh::import_attr("sys", "stderr"));
        };
        bool service_only = vh::truthy(args.attr("model_service"));
        py::object request = py::str(" ").attr("join")(args.attr("request"));
        // Words of no text (or only blanks) are no request.
        if (!service_only && !vh::truthy(request.attr("strip")()))
            throw vh::UsageError{"no request: give the request's words (or --model-service)", true};
        // The model service first, as the orchestrator resolves it: a line
        // of its own when there is none, or none it can use.
        py::object cfg = M("_default_config")();
        // An address the client libraries would not read as written is
        // refused before any of them reads it: the Ollama library reads
        // OLLAMA_HOST from the environment as AutoGen loads (whatever the
        // provider), and ends the load quoting a piece of it.
        if (std::string refusal = crewmarshal::environment_refusal(); !refusal.empty()) {
            error_line("ERROR: the model service cannot be used: " + refusal);
            return py::int_(4);
        }
        py::object llm;
        try {
            llm = build_llm_config(cfg, py::none(), py::none());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            bool none_configured = false;
            try {
                py::object name = provider_name(cfg, py::none());
                none_configured = vh::to_string(name) == "openai" && !vh::truthy(cfg.attr("get")("OPENAI_API_KEY", ""));
            } catch (py::error_already_set& again) {
                if (!again.matches(PyExc_Exception)) throw;
            }
            if (none_configured) {
                error_line("No model service configured: LLM_PROVIDER is openai and OPENAI_API_KEY is not set "
                           "(in the configuration file or the environment).");
                return py::int_(3);
            }
            error_line("ERROR: the model service cannot be used: " + vh::str_of(e.value()));
            return py::int_(4);
        }
        bool ollama = vh::to_string(provider_name(cfg, py::none())) == "ollama";
        if (std::string refusal =
                crewmarshal::address_refusal(probe_endpoint(llm), ollama ? crewmarshal::Reader::ollama
                                                                         : crewmarshal::Reader::http,
                                             ollama ? "OLLAMA.HOST" : "OPENAI_BASE_URL");
            !refusal.empty()) {
            error_line("ERROR: the model service cannot be used: " + refusal);
            return py::int_(4);
        }
        if (service_only) {
            print("Model service: " + describe_service(llm));
            return py::int_(0);
        }
        if (args.attr("org_id").is_none()) {
            // The organisation from the configuration, held to the option's
            // rules: text (an empty one too, as an empty --org-id is refused).
            py::object org = cfg.attr("get")("ORG_ID", py::none());
            if (!org.is_none() && !PyUnicode_Check(org.ptr())) {
                // The value as written, cut short: a long one makes no line.
                constexpr size_t kShown = 200;
                py::object written = py::repr(org);
                std::string shown = py::len(written) > kShown
                                        ? vh::str_of(written[py::slice(0, static_cast<py::ssize_t>(kShown), 1)]) + "..."
                                        : vh::str_of(written);
                error_line("ERROR: the configured ORG_ID cannot be used (give --org-id): it must be text, got " +
                           vh::type_name(org) + " " + shown);
                return py::int_(2);
            }
            if (PyUnicode_Check(org.ptr())) {
                try {
                    check_org_id(org);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_ValueError)) throw;
                    error_line("ERROR: the configured ORG_ID cannot be used (give --org-id): " +
                               vh::str_of(e.value()));
                    return py::int_(2);
                }
            }
        }
        py::dict configurable;
        configurable["user_id"] = args.attr("user_id");
        configurable["thread_id"] = args.attr("thread_id");
        if (!args.attr("org_id").is_none()) configurable["org_id"] = args.attr("org_id");
        // A service that does not answer is said before the request starts
        // (and before the memory tiers are opened).
        std::string service = describe_service(llm);
        std::string endpoint = probe_endpoint(llm);
        print("Model service: " + service);
        if (py::object failed = service_unreachable(llm, request_seconds(cfg, llm))) {
            error_line("ERROR: the model service does not answer (" + service + "): " + vh::type_name(failed) +
                       ": " + masked_everywhere(vh::str_of(failed), endpoint));
            return py::int_(4);
        }
        // The configured vector store too (the memory tiers' store): one that
        // cannot be opened (a FAISS folder not made yet, no Chroma store
        // configured) is one line, before the request starts.
        try {
            vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory").attr("get_provider")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            error_line("ERROR: the vector store cannot be opened: " + vh::type_name(e.value()) + ": " +
                       vh::str_of(e.value()));
            return py::int_(5);
        }
        py::object orchestrator = M("HierarchicalAutoGenOrchestrator")(M("ToolRegistry")());
        py::dict config;
        config["configurable"] = configurable;
        print("Request:", request);
        py::list messages;
        py::dict message;
        message["role"] = "user";
        message["content"] = request;
        messages.append(message);
        py::tuple out;
        try {
            out = orchestrator.attr("chat")(messages, config, true);
        } catch (py::error_already_set& e) {
            py::object cause = connection_failure(vh::exception_of(e));
            if (cause.is_none()) throw;
            error_line("ERROR: the model service does not answer (" + service + "): " + vh::type_name(cause) +
                       ": " + masked_everywhere(vh::str_of(cause), endpoint));
            return py::int_(4);
        }
        py::dict log = out[py::int_(1)];
        py::object identity = orchestrator.attr("_current_identity");
        print("Identity:", identity);
        py::object plan = log["plan"];
        if (PyDict_Check(plan.ptr())) print("Plan notes:", py::dict(plan).attr("get")("notes", ""));
        py::dict stages = log["stages"];
        for (auto kv : stages) {
            py::dict entry = py::reinterpret_borrow<py::dict>(kv.second);
            py::dict meta = entry["meta"];
            py::list history = meta["history"];
            long tools = 0;
            for (py::handle h : history) {
                if (!PyDict_Check(h.ptr())) continue;
                py::dict message = py::reinterpret_borrow<py::dict>(h);
                py::object role = message.attr("get")("role");
                if (!PyUnicode_Check(role.ptr()) || vh::to_string(role) != "tool") continue;
                py::object responses = message.attr("get")("tool_responses");
                tools += PyList_Check(responses.ptr()) ? static_cast<long>(PyList_GET_SIZE(responses.ptr())) : 1;
            }
            print(py::str("[{}] {} tool results; {}").format(kv.first, tools, entry["output"]));
        }
        print("Answer:", out[py::int_(0)]);
        return py::int_(0);
    });
}
