// The operating system's process calls, for vh/platform.hpp's child
// processes: POSIX (posix_spawn, poll, waitpid, rlimits) with Linux's
// additions (the parent-death signal, closing every inherited handle at
// spawn, process handles, the affinity mask); elsewhere each call reports
// ENOSYS.
#include "vh/platform.hpp"

#include <cstring>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#define VH_POSIX_PROCESSES 1
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstdint>
#endif
#else
#define VH_POSIX_PROCESSES 0
#endif

namespace vh {

#if VH_POSIX_PROCESSES

namespace {

// A handle at 3 or above (never one of the standard three), closed on exec
// and, for our side, non-blocking.
int fresh_handle(int fd, bool nonblocking) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int e = errno;
    close(fd);
    if (moved < 0) {
        errno = e;
        return -1;
    }
    if (nonblocking) fcntl(moved, F_SETFL, fcntl(moved, F_GETFL) | O_NONBLOCK);
    return moved;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGABRT: return "SIGABRT";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        case SIGXCPU: return "SIGXCPU";
        case SIGPIPE: return "SIGPIPE";
        default: return nullptr;
    }
}

std::string ending_of(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = signal_name(sig);
        return "was killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
    }
    return "ended";
}

constexpr const char* kReapedElsewhere = "ended in a way that could not be known (other code of this process reaped it)";

#if defined(__linux__)
// The kernel's `struct pidfd_info` as it first came (linux/pidfd.h; its size
// is part of the request's number), and the bit that asks for the exit status.
struct PidfdInfo {
    uint64_t mask, cgroupid;
    uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64, "pidfd_info, first version");
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoExit = 1u << 3;

// A handle on process `pid` (closed on exec), or -1 where the system has none.
int open_process_handle(pid_t pid) {
#if defined(SYS_pidfd_open)
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : int(fd);
#else
    (void)pid;
    return -1;
#endif
}

// How the process of a handle ended, after something else reaped it (the
// system keeps that for the handle's holders from Linux 6.15 on); empty
// when it is not known.
std::string ending_from_handle(int fd) {
    if (fd < 0) return std::string();
    for (int attempt = 0; attempt < 2; ++attempt) {
        PidfdInfo info{};
        info.mask = kPidfdInfoExit;
        if (ioctl(fd, kPidfdGetInfo, &info) == 0 && (info.mask & kPidfdInfoExit)) return ending_of(info.exit_code);
        // Ended (the handle reads ready then) but not recorded yet: once more.
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 100);
    }
    return std::string();
}
#else
int open_process_handle(pid_t) { return -1; }
std::string ending_from_handle(int) { return std::string(); }
#endif

void close_process_handle(ChildHandles& child) {
    if (child.process >= 0) close(child.process);
    child.process = -1;
}

}  // namespace

int spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildHandles& out) {
    if (argv.empty()) return EINVAL;
    int pair[2], pipe_fds[2];
#if defined(__linux__)
    // Closed on exec from the start: a spawn on another thread meanwhile
    // cannot take them along.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
#else
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return errno;
    if (pipe(pipe_fds) != 0) {
#endif
        int e = errno;
        close(pair[0]);
        close(pair[1]);
        return e;
    }
    // Every one at 3 or above, so that each dup2 below really duplicates
    // (and so clears close-on-exec on the child's copy).
    int ours = fresh_handle(pair[0], true), theirs = fresh_handle(pair[1], false);
    int out_r = fresh_handle(pipe_fds[0], true), out_w = fresh_handle(pipe_fds[1], false);
    auto close_all = [&] {
        for (int fd : {ours, theirs, out_r, out_w})
            if (fd >= 0) close(fd);
    };
    if (ours < 0 || theirs < 0 || out_r < 0 || out_w < 0) {
        int e = errno ? errno : EMFILE;
        close_all();
        return e;
    }

    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, theirs, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w, 1);
    posix_spawn_file_actions_adddup2(&actions, out_w, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Handles a library opened without close-on-exec stay behind too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(theirs);
    close(out_w);
    if (rc != 0) {
        close(ours);
        close(out_r);
        return rc;
    }
    out.pid = pid;
    out.channel = ours;
    out.output = out_r;
    // Taken while the child cannot have ended yet (an interpreter starting):
    // how it ends stays known even to a process that lets others reap it.
    out.process = open_process_handle(pid);
    return 0;
}

void kill_child(const ChildHandles& child) {
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
    if (child.process >= 0) {
        if (syscall(SYS_pidfd_send_signal, child.process, SIGKILL, nullptr, 0) == 0 || errno != ENOSYS) return;
    }
#endif
    if (child.pid > 0) kill(pid_t(child.pid), SIGKILL);
}

std::string reap_child(ChildHandles& child, bool block) {
    if (child.pid <= 0) return "ended";
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_t(child.pid), &status, block ? 0 : WNOHANG);
        if (r == pid_t(child.pid)) {
            close_process_handle(child);
            return ending_of(status);
        }
        if (r == 0) return std::string();
        if (errno != EINTR) break;
    }
    // ECHILD: other code of this process reaped it (or SIGCHLD is ignored, so
    // that nobody can); the handle may still tell how it ended.
    std::string how = ending_from_handle(child.process);
    close_process_handle(child);
    return how.empty() ? std::string(kReapedElsewhere) : how;
}

int wait_readable(const std::vector<int>& fds, int timeout_ms, std::vector<char>& ready) {
    std::vector<pollfd> p(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) p[i] = pollfd{fds[i], POLLIN, 0};
    ready.assign(fds.size(), 0);
    int r = poll(p.data(), nfds_t(p.size()), timeout_ms);
    if (r < 0) return errno;
    for (size_t i = 0; i < fds.size(); ++i)
        ready[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return 0;
}

long long read_some(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t r = read(fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

long long send_some(int fd, const char* buf, size_t n) {
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL;
#else
    constexpr int flags = 0;
#endif
    for (;;) {
        ssize_t r = send(fd, buf, n, flags);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

int wait_handle(int fd, bool for_write) {
    pollfd p{fd, short(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        if (poll(&p, 1, -1) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void close_handle(int fd) {
    if (fd >= 0) close(fd);
}

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool end_with_parent(long long parent_pid) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // Checked after arming: a parent that ended before is seen here.
    return (long long)getppid() == parent_pid;
}

int cap_address_space(unsigned long long bytes) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) return errno;
    rlim_t want = rlim_t(bytes);
    if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
    lim.rlim_cur = want;
    return setrlimit(RLIMIT_AS, &lim) == 0 ? 0 : errno;
}

unsigned long long child_address_space(unsigned long long bytes) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) return bytes;
    const unsigned long long hard = lim.rlim_max == RLIM_INFINITY ? 0 : (unsigned long long)lim.rlim_max;
    const unsigned long long soft = lim.rlim_cur == RLIM_INFINITY ? 0 : (unsigned long long)lim.rlim_cur;
    if (bytes == 0) return soft;
    return hard != 0 && hard < bytes ? hard : bytes;
}

void uncap_address_space() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_AS, &lim) != 0) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_AS, &lim);
}

void ignore_interrupts() { signal(SIGINT, SIG_IGN); }

int take_stdin_handle() {
    int moved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return -errno;
    fcntl(moved, F_SETFL, fcntl(moved, F_GETFL) | O_NONBLOCK);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        close(null);
    }
    return moved;
}

int usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
#endif
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? int(n) : 1;
}

#else  // no POSIX processes (Windows): nothing can be spawned

int spawn_child(const std::vector<std::string>&, const std::vector<std::string>&, ChildHandles&) { return ENOSYS; }
void kill_child(const ChildHandles&) {}
std::string reap_child(ChildHandles&, bool) { return "ended"; }
int wait_readable(const std::vector<int>& fds, int, std::vector<char>& ready) {
    ready.assign(fds.size(), 0);
    return ENOSYS;
}
long long read_some(int, char*, size_t) { return -ENOSYS; }
long long send_some(int, const char*, size_t) { return -ENOSYS; }
int wait_handle(int, bool) { return ENOSYS; }
void close_handle(int) {}
bool is_socket(int) { return false; }
bool end_with_parent(long long) { return false; }
int cap_address_space(unsigned long long) { return ENOSYS; }
unsigned long long child_address_space(unsigned long long bytes) { return bytes; }
void uncap_address_space() {}
void ignore_interrupts() {}
int take_stdin_handle() { return -ENOSYS; }
int usable_cores() { return 1; }

#endif

// ---------------------------------------------------------------------------
// A pool's service thread and its wake-up handle.

#if VH_POSIX_PROCESSES

int start_quiet_thread(void (*fn)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);  // the new thread starts with this mask
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, [](void* p) -> void* {
        auto* call = static_cast<std::pair<void (*)(void*), void*>*>(p);
        auto [f, a] = *call;
        delete call;
        f(a);
        return nullptr;
    }, new std::pair<void (*)(void*), void*>(fn, arg));
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

int make_wake_handles(int fds[2]) {
#if defined(__linux__)
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errno;
    fd = fresh_handle(fd, true);
    if (fd < 0) return errno ? errno : EMFILE;
    fds[0] = fds[1] = fd;
#else
    int p[2];
    if (pipe(p) != 0) return errno;
    int a = fresh_handle(p[0], true), b = fresh_handle(p[1], true);
    if (a < 0 || b < 0) {
        int e = errno ? errno : EMFILE;
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        return e;
    }
    fds[0] = a;
    fds[1] = b;
#endif
    return 0;
}

void wake_up(int write_fd) {
    if (write_fd < 0) return;
    unsigned long long one = 1;
    while (write(write_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void close_wake_handles(int fds[2]) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0 && fds[1] != fds[0]) close(fds[1]);
    fds[0] = fds[1] = -1;
}

#else

int start_quiet_thread(void (*)(void*), void*) { return ENOSYS; }
int make_wake_handles(int*) { return ENOSYS; }
void wake_up(int) {}
void close_wake_handles(int fds[2]) { fds[0] = fds[1] = -1; }

#endif

}  // namespace vh
