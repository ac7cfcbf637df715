#include "vh/faissfolder.hpp"

#include "vh/checked.hpp"
#include "vh/checkedfile.hpp"
#include "vh/faisspickle.hpp"
#include "vh/folders.hpp"
#include "vh/module.hpp"
#include "vh/numbers.hpp"
#include "vh/platform.hpp"
#include "vh/locks.hpp"
#include "vh/storelock.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

namespace vh {

namespace {

constexpr const char* kFiles[] = {"index.faiss", "index.pkl"};
// Temporaries of a save: inside the folder ".faiss-save-" and the eight
// random characters of `tempfile.mkdtemp`; beside it ".faiss-save-<name>-"
// and eight (a fresh folder, or the old one just exchanged out).
constexpr std::string_view kSavePrefix = ".faiss-save-";
constexpr size_t kRandomChars = 8;
constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
// Reads of a folder that a save changed under the reader, before the reader
// settles for what it has.
constexpr int kReadTries = 8;

struct Place {
    py::object os, ospath;
    py::object folder;  // absolute, symbolic links resolved
    py::object parent;
    std::string base;
    std::string shown;                           // the folder as messages name it
    std::string folder_fs, lock_fs;  // for system calls (os.fsencode)
    std::string spelled;  // the path as the caller gave it ...
    std::string route;    // ... and as its writer is known by (normalised, not resolved)
};

std::string fs_of(const Place& p, py::handle path) {
    return static_cast<std::string>(py::bytes(p.os.attr("fsencode")(path)));
}

Place place_of(py::handle path) {
    Place p;
    p.os = py::module_::import("os");
    p.ospath = p.os.attr("path");
    py::object text = p.os.attr("fspath")(path);
    if (!PyUnicode_Check(text.ptr())) type_error("a FAISS folder is named by a text path, got " + type_name(text));
    p.spelled = str_of(text);
    p.route = fs_of(p, p.ospath.attr("normpath")(text));
    p.folder = p.ospath.attr("realpath")(p.ospath.attr("abspath")(text));
    p.parent = p.ospath.attr("dirname")(p.folder);
    p.base = str_of(p.ospath.attr("basename")(p.folder));
    p.shown = str_of(p.folder);
    p.folder_fs = fs_of(p, p.folder);
    py::object lock = p.ospath.attr("join")(p.parent, py::str("." + p.base + ".faiss-lock"));
    p.lock_fs = fs_of(p, lock);
    return p;
}

// Sibling folders of a save in progress: ".faiss-<stage>-<base>-<random>".
std::string sibling_prefix(const Place& p, const char* stage) {
    return std::string(".faiss-") + stage + "-" + p.base + "-";
}

// A temporary of a save: `prefix` and exactly the random part mkdtemp adds.
bool is_temporary(const std::string& name, std::string_view prefix) {
    if (name.size() != prefix.size() + kRandomChars || name.compare(0, prefix.size(), prefix) != 0) return false;
    return name.find_first_not_of(kRandomAlphabet, prefix.size()) == std::string::npos;
}

void remove_tree(py::handle folder) {
    import_attr("shutil", "rmtree")(folder, py::arg("ignore_errors") = true);
}

bool holds_pair(const Place& p, py::handle folder) {
    for (const char* name : kFiles)
        if (!truthy(p.ospath.attr("isfile")(p.ospath.attr("join")(folder, name)))) return false;
    return true;
}

// The siblings of `p` made by the given stage of a save, newest first.
std::vector<py::object> siblings(const Place& p, const char* stage) {
    std::string prefix = sibling_prefix(p, stage);
    std::vector<std::pair<double, py::object>> found;
    py::object names;
    try {
        names = p.os.attr("listdir")(p.parent);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return {};
    }
    for (auto name : names) {
        std::string n = to_string(name);
        if (n.rfind(prefix, 0) != 0) continue;
        py::object full = p.ospath.attr("join")(p.parent, name);
        if (!holds_pair(p, full)) continue;
        double when = PyFloat_AsDouble(p.ospath.attr("getmtime")(full).ptr());
        if (when == -1.0 && PyErr_Occurred()) throw_python();
        found.emplace_back(when, full);
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<py::object> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

// ---------------------------------------------------------------------------
// The process's writer table
// ---------------------------------------------------------------------------
//
// One table per interpreter, shared by every module (each links the kit in
// statically, so a C++ static would be one table per module): a capsule in
// the interpreter's state dict, which Python code does not reach. It is only
// read and changed with the GIL held and without a Python call in between,
// so a thread never meets a half-made entry (builds without a GIL are not
// supported).

struct Claim {
    int lock_file = -1;  // the lock file beside the folder
    int folder = -1;     // the folder itself
};

// The pair of files a process loaded or saved last, as they were in the
// folder: the token each carried (none for a file another program wrote),
// and the stamps of the files and the folder, which only tell files without
// a token apart (and name what was found in a refusal).
struct Seen {
    std::array<bool, 2> has{};          // the file carried a token ...
    std::array<std::string, 2> tokens;  // ... this one
    bool stamped = false;
    std::array<FileStamp, 2> stamps;
    bool folder_stamped = false;
    FileStamp folder;
    bool saved = false;  // this process saved it (not only loaded it)
};

struct InFlight {
    FileStamp stamp;  // a folder a save of this process is writing
    int fd;           // the lock that marks it live
};

// The saves of one folder in this process: one writes at a time.
struct SaveSlot {
    PyObject* lock = nullptr;           // a threading.Lock, kept for the life of the process
    unsigned long long installs = 0;    // saves put in place
    PyObject* done_lock = nullptr;      // the store lock of the last one (owned) ...
    unsigned long long done_version = 0;  // ... and the store's version it wrote
    int writing = 0;                    // a save is checking or writing the folder now
};

// Where a path led when this process loaded, claimed or saved through it.
struct Route {
    std::string folder_fs;  // the folder (resolved) ...
    std::string shown;      // ... as messages name it
    bool stamped = false;   // ... and which folder it was (moved elsewhere, it is still that folder)
    FileStamp folder;
};

// The pair a one-writer store was last loaded from or saved as (whichever
// folder holds it now): the store is saved only into a folder that holds
// that pair, or no pair at all.
struct StoreSeen {
    PyObject* ref = nullptr;  // a weak reference to the store (owned)
    Seen seen;
};

// The two files a load dropped records from and could not copy aside: held
// open (the copy is made from them) until a copy of them exists or they are
// no longer in the folder. Saves of the folder are refused meanwhile.
struct Unkept {
    std::array<int, 2> fds{-1, -1};
    // The last try to copy them: when, where a copy belongs, what was said.
    // Another try is made at most every few seconds (a copy that fills the
    // disk should not be written again at every write call), or as soon as
    // what lies where a copy belongs changed (one made by hand), or, where
    // the last try found no space, once there is room for both files. One
    // try at a time.
    double tried_at = 0;
    long long size = 0;  // of both files
    std::array<std::string, 2> wheres;
    std::string said;
    bool no_space = false;  // the last try failed for want of space
    std::array<bool, 6> there{};  // at each place: the copy's folder and its two files ...
    std::array<FileStamp, 6> looks;  // ... as they were after the last try
    bool copying = false;
};

constexpr double kUnkeptRetryS = 5.0;

struct Writers {
    std::map<std::string, Claim> claims;                    // folder: what this process holds
    std::map<std::string, Seen> seen;                        // folder: the pair last loaded or saved here
    std::map<std::string, Route> routes;                     // path as spelled (normalised): where it led
    std::map<std::string, Unkept> unkept;                    // folder: files found that no copy keeps yet
    std::map<PyObject*, StoreSeen> stores;                   // store: the pair it was loaded from or saved as
    std::map<std::string, SaveSlot> slots;                  // folder: its saves in this process
    std::vector<InFlight> saving;
    bool fork_hook = false;
};

constexpr const char* kWritersKey = "varnholt.faissfolder.writers.2";

Writers& writers() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) runtime_error("the interpreter keeps no state for the FAISS writer table");
    PyObject* found = PyDict_GetItemString(dict, kWritersKey);  // borrowed
    if (found) {
        void* ptr = PyCapsule_GetPointer(found, kWritersKey);
        if (!ptr) throw_python();
        return *static_cast<Writers*>(ptr);
    }
    // Kept for the life of the process (no destructor: a lock must never be
    // let go by a teardown while the process still runs).
    auto* table = new Writers();
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(table, kWritersKey, nullptr));
    if (!capsule) throw_python();
    if (PyDict_SetItemString(dict, kWritersKey, capsule.ptr()) < 0) throw_python();
    return *table;
}

// A forked child is not the writer: its copies of the lock handles would
// keep the parent's locks alive after the parent ends, and the child's own
// saves must be refused while the parent lives.
void forget_claims_in_child() {
    try {
        Writers& w = writers();
        for (auto& entry : w.claims) {
            drop_file_lock(entry.second.lock_file);
            drop_file_lock(entry.second.folder);
        }
        for (auto& f : w.saving) drop_file_lock(f.fd);
        w.claims.clear();
        w.saving.clear();
        // A thread of the parent may have held a save lock at the fork; the
        // child's saves get fresh ones (the old ones are left as they are).
        w.slots.clear();
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
}

void ensure_fork_hook(Writers& w) {
    if (w.fork_hook) return;
    py::object os = py::module_::import("os");
    if (py::hasattr(os, "register_at_fork"))
        os.attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([]() { forget_claims_in_child(); }));
    w.fork_hook = true;
}

enum class Got { held, busy, none };

Got try_hold(const std::string& path_fs, bool folder, int& fd) {
    int r = hold_file_lock(path_fs.c_str(), folder);
    if (r >= 0) {
        fd = r;
        return Got::held;
    }
    return r == -EWOULDBLOCK ? Got::busy : Got::none;
}

// A folder that a save of this very process is putting in place.
bool ours_in_flight(const Writers& w, const FileStamp& folder) {
    for (const auto& f : w.saving)
        if (f.stamp.same_file(folder)) return true;
    // A folder this process claimed under another path (renamed since, or a
    // link re-pointed at where it went): its lock is this process's own.
    for (const auto& c : w.claims) {
        FileStamp held;
        if (c.second.folder >= 0 && stamp_of_fd(c.second.folder, held) && held.same_file(folder)) return true;
    }
    return false;
}

// The lock file at `lock_fs` is one this process holds for a claim made
// under another path (its folder renamed since, with the lock file).
bool ours_lock_file(const Writers& w, const std::string& lock_fs) {
    FileStamp there;
    if (!stamp_of_path(lock_fs.c_str(), there)) return false;
    for (const auto& c : w.claims) {
        FileStamp held;
        if (c.second.lock_file >= 0 && stamp_of_fd(c.second.lock_file, held) && held.same_file(there)) return true;
    }
    return false;
}

bool pair_stamps(const std::string& folder_fs, std::array<FileStamp, 2>& out) {
    for (size_t i = 0; i < 2; ++i)
        if (!stamp_of_path((folder_fs + "/" + kFiles[i]).c_str(), out[i])) return false;
    return true;
}

// The pair in the folder now, as a load or a save of this process leaves
// it: each file's token (read back from the file: where the platform cannot
// read it, none is expected later either) and the stamps.
Seen seen_now(const std::string& folder_fs) {
    Seen s;
    for (size_t i = 0; i < 2; ++i) s.has[i] = faiss_token_at(folder_fs + "/" + kFiles[i], s.tokens[i]);
    s.stamped = pair_stamps(folder_fs, s.stamps);
    s.folder_stamped = stamp_of_path(folder_fs.c_str(), s.folder);
    return s;
}

std::string token_text(const std::string& token) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < token.size() && i < 4; ++i) {
        unsigned char c = static_cast<unsigned char>(token[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string time_text(long long ns) {
    // Whole seconds rounded down (a time before 1970 is negative), and the
    // nanoseconds after them.
    long long whole = ns / 1000000000LL, part = ns % 1000000000LL;
    if (part < 0) {
        part += 1000000000LL;
        --whole;
    }
    time_t secs = static_cast<time_t>(whole);
    struct tm parts {};
#if defined(_WIN32)
    gmtime_s(&parts, &secs);
#else
    gmtime_r(&secs, &parts);
#endif
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%09lld UTC", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, part);
    return buf;
}

// What the folder holds now that is not the pair `seen` names, in words
// (empty when it still holds that pair). Each file is known by its token,
// whatever the file system's times say; by its stamps only where it carries
// none and carried none. A missing file holds nothing a save would drop.
// Reads only the files' stamps and trailers: no Python call.
std::string replaced_since(const std::string& folder_fs, const Seen& seen) {
    // Per file: what was found (the same words for both files are said once).
    std::array<std::string, 2> one, both;
    for (size_t i = 0; i < 2; ++i) {
        std::string file_fs = folder_fs + "/" + kFiles[i];
        FileStamp now;
        if (!stamp_of_path(file_fs.c_str(), now)) continue;
        std::string token;
        bool has = faiss_token_at(file_fs, token);
        if (has || seen.has[i]) {
            if (has == seen.has[i] && token == seen.tokens[i]) continue;
            if (!has) {
                one[i] = "carries no save token";
                both[i] = "carry no save token";
            } else if (!seen.has[i]) {
                one[i] = "carries a save token (" + token_text(token) + "), where it carried none";
                both[i] = "carry a save token (" + token_text(token) + "), where they carried none";
            } else {
                std::string which = " (" + token_text(token) + ", was " + token_text(seen.tokens[i]) + ")";
                one[i] = "carries another save's token" + which;
                both[i] = "carry another save's token" + which;
            }
        } else if (seen.stamped && !(now == seen.stamps[i])) {
            const FileStamp& was = seen.stamps[i];
            if (!now.same_file(was))
                one[i] = "is another file (inode " + std::to_string(now.ino) + ", was " + std::to_string(was.ino) + ")";
            else
                one[i] = "was rewritten in place (" + std::to_string(now.size) + " bytes, modified " +
                         time_text(now.mtime_ns) + "; was " + std::to_string(was.size) + " bytes, modified " +
                         time_text(was.mtime_ns) + ")";
        }
    }
    if (one[0].empty() && one[1].empty()) return {};
    std::string out;
    FileStamp folder;
    if (seen.folder_stamped && stamp_of_path(folder_fs.c_str(), folder) && !folder.same_file(seen.folder))
        out = "the folder at that path is another folder (inode " + std::to_string(folder.ino) + ", was " +
              std::to_string(seen.folder.ino) + "); ";
    if (one[0] == one[1] && !both[0].empty() && both[0] == both[1])
        return out + kFiles[0] + " and " + kFiles[1] + " " + both[0];
    std::string files;
    for (size_t i = 0; i < 2; ++i)
        if (!one[i].empty()) files += (files.empty() ? "" : "; ") + std::string(kFiles[i]) + " " + one[i];
    return out + files;
}

// Who holds the lock on the file or folder `path_fs`, in words ("process
// 123 of user ann"), from the kernel's table of locks (Linux's /proc/locks);
// empty where it cannot be told (another platform, a holder in another pid
// namespace).
std::string lock_holder(const std::string& path_fs) {
#if defined(__linux__)
    FileStamp target;
    if (!stamp_of_path(path_fs.c_str(), target)) return {};
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (!table) return {};
    long long pid = -1;
    char line[512];
    while (pid < 0 && std::fgets(line, sizeof line, table)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (a waiter's line has "->" after the number).
        char kind[16], how[16], mode[16];
        long long holder = -1;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::strstr(line, "->")) continue;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %lld %x:%x:%llu", kind, how, mode, &holder, &major, &minor,
                        &ino) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || holder <= 0 || ino != target.ino ||
            makedev(major, minor) != static_cast<dev_t>(target.dev))
            continue;
        pid = holder;
    }
    std::fclose(table);
    if (pid <= 0) return {};
    std::string out = "process " + std::to_string(pid);
    struct stat st;
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) {
        std::string user = std::to_string(st.st_uid);
        try {
            user = str_of(import_attr("pwd", "getpwuid")(py::int_(st.st_uid)).attr("pw_name"));
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        out += " of user " + user;
    }
    return out;
#else
    (void)path_fs;
    return {};
#endif
}

// The writer lock of `p` is held by another process: on the lock file beside
// the folder, or on the folder itself (`on_folder`). Says which, and who
// holds it where that can be told.
[[noreturn]] void refuse_busy(const Place& p, bool on_folder) {
    const std::string& held = on_folder ? p.folder_fs : p.lock_fs;
    std::string who = lock_holder(held);
    std::string where = on_folder ? "the folder itself" : "the lock file '" + to_string(p.os.attr("fsdecode")(py::bytes(held))) + "'";
    runtime_error("Cannot write the FAISS index at '" + p.shown + "': another process writes it (" +
                  (who.empty() ? std::string("a process") : who) + " holds the writer lock on " + where +
                  "). One process at a time writes a FAISS folder (any number may read it); for several writing "
                  "processes use a Chroma or Milvus server (VECTORSTORE.PROVIDER).");
}

// The permission bits the lock file beside the folder may have: none the
// folder itself does not grant (its read and write bits; execute is no
// use on a lock file). A folder not made yet grants what new files get.
unsigned lock_file_mode(const Place& p) {
#if VH_POSIX_FILES
    struct stat st;
    if (::stat(p.folder_fs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return static_cast<unsigned>(st.st_mode) & 0666u;
#else
    (void)p;
#endif
    return 0666u;
}

// Make the lock file of `fd` no more open than the folder now is (only bits
// are taken away, and only from a lock file of this user's: one made before
// the folder was narrowed, or by an earlier version that gave it 0666 less
// the umask).
void narrow_lock_file(const Place& p, int fd) {
#if VH_POSIX_FILES
    struct stat st;
    // One name only: a hard link to another file of this user's is left alone.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
        return;
    unsigned allowed = lock_file_mode(p);
    unsigned mode = static_cast<unsigned>(st.st_mode) & 07777u;
    if ((mode & ~allowed) != 0) (void)::fchmod(fd, mode & allowed);
#else
    (void)p;
    (void)fd;
#endif
}

// Hold the lock file beside the folder, making it (no more open than the
// folder) where it is missing.
Got hold_lock_file(const Place& p, int& fd) {
#if VH_POSIX_FILES
    int made;
    do {
        made = ::open(p.lock_fs.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      static_cast<mode_t>(lock_file_mode(p)));
    } while (made < 0 && errno == EINTR);
    if (made >= 0) ::close(made);
#endif
    Got got = try_hold(p.lock_fs, false, fd);
    if (got == Got::held) narrow_lock_file(p, fd);
    return got;
}

// Another process of the package that saved, a program that rewrote the
// files (LangChain's `save_local`, a migration), a backup copied over them,
// another folder renamed into the path: what was found is said, not who.
[[noreturn]] void refuse_replaced(const Place& p, const std::string& what) {
    runtime_error("Cannot write the FAISS index at '" + p.shown +
                  "': its files changed since this process last loaded or saved them: " + what +
                  ". Saving this process's copy would drop what they hold now. Load the index again (restart "
                  "this process) before writing; for several writing processes use a Chroma or Milvus server "
                  "(VECTORSTORE.PROVIDER).");
}

// The path leads to another folder than the one this process loaded, claimed
// or saved through it (a symbolic link re-pointed, at the folder or at a
// parent; a relative path after a change of working folder): the store this
// process holds is that other folder's, and saving it here would drop what
// this folder holds.
void refuse_elsewhere(const Place& p, const Route& was) {
    runtime_error("Cannot write the FAISS index at '" + p.shown + "': the path '" + p.spelled +
                  "' now leads to another folder than the one this process loaded or saved through it ('" +
                  was.shown + "'). Saving this process's copy would drop what '" + p.shown +
                  "' holds. Load the index again (restart this process) before writing; for several writing "
                  "processes use a Chroma or Milvus server (VECTORSTORE.PROVIDER).");
}

// The path still leads to the folder it led to: the same path, or the same
// folder moved (renamed, a link re-pointed at it where it went).
void check_route(Writers& w, const Place& p) {
    auto it = w.routes.find(p.route);
    if (it == w.routes.end() || it->second.folder_fs == p.folder_fs) return;
    FileStamp now;
    if (it->second.stamped && stamp_of_path(p.folder_fs.c_str(), now) && now.same_file(it->second.folder)) {
        it->second.folder_fs = p.folder_fs;
        it->second.shown = p.shown;
        return;
    }
    refuse_elsewhere(p, it->second);
}

// This process now knows the folder at `p` as the one its path leads to.
void note_route(Writers& w, const Place& p) {
    Route r{p.folder_fs, p.shown};
    r.stamped = stamp_of_path(p.folder_fs.c_str(), r.folder);
    w.routes[p.route] = r;
}

// Whether the weak reference `ref` still leads to `store` (no Python code
// runs).
bool refers_to(PyObject* ref, PyObject* store) {
    PyObject* now = PyObject_CallNoArgs(ref);
    if (!now) {
        PyErr_Clear();
        return false;
    }
    bool same = now == store;
    Py_DECREF(now);
    return same;
}

// The pair `store` was last loaded from or saved as (null when this process
// never loaded nor saved it as a one-writer folder).
const Seen* store_seen(Writers& w, py::handle store) {
    auto it = w.stores.find(store.ptr());
    return it != w.stores.end() && refers_to(it->second.ref, store.ptr()) ? &it->second.seen : nullptr;
}

// `store` was loaded from, or saved as, the pair `seen`. Entries of stores
// gone are dropped here.
void note_store(Writers& w, py::handle store, const Seen& seen) {
    for (auto it = w.stores.begin(); it != w.stores.end();) {
        if (it->first != store.ptr() && !refers_to(it->second.ref, it->first)) {
            Py_DECREF(it->second.ref);
            it = w.stores.erase(it);
        } else {
            ++it;
        }
    }
    auto it = w.stores.find(store.ptr());
    if (it != w.stores.end() && refers_to(it->second.ref, store.ptr())) {
        it->second.seen = seen;
        return;
    }
    PyObject* ref = PyWeakref_NewRef(store.ptr(), nullptr);
    if (it != w.stores.end()) {
        Py_DECREF(it->second.ref);
        w.stores.erase(it);
    }
    if (!ref) {
        PyErr_Clear();  // a store that takes no weak reference is known by its folder alone
        return;
    }
    w.stores[store.ptr()] = StoreSeen{ref, seen};
}

// The folder holds a pair of files that is not the one `store` was loaded
// from or last saved as: another folder's index (a path that now leads
// elsewhere: a setting changed at run time, a relative path after a change of
// working folder, a link re-pointed), or one replaced since. What it holds,
// in words (empty when it holds that pair, or nothing).
std::string foreign_to_store(Writers& w, py::handle store, const Place& p) {
    const Seen* seen = store_seen(w, store);
    if (!seen) return {};
    // A pair this process saved there (another store of the process writing
    // the same folder in turn) is the process's own.
    auto own = w.seen.find(p.folder_fs);
    if (own != w.seen.end() && own->second.saved && replaced_since(p.folder_fs, own->second).empty()) return {};
    return replaced_since(p.folder_fs, *seen);
}

[[noreturn]] void refuse_foreign(const Place& p, const std::string& what) {
    runtime_error("Cannot write the FAISS index at '" + p.shown +
                  "': it holds files other than the ones this index was loaded from or last saved as: " + what +
                  ". It is another folder's index (the path leads elsewhere than where this index came from) or its "
                  "files were replaced; saving this index there would drop what it holds. Load the index again "
                  "(restart this process) before writing; for several writing processes use a Chroma or Milvus "
                  "server (VECTORSTORE.PROVIDER).");
}

// Refused while a load of this process dropped records from the files in the
// folder and no copy of them exists yet (defined with the copies below).
void settle_unkept(Writers& w, const Place& p);

// What the folder holds instead of the pair this process last loaded or
// saved there (empty when it holds that pair, or this process has neither
// loaded nor saved it).
std::string replaced_in(Writers& w, const Place& p) {
    auto seen = w.seen.find(p.folder_fs);
    return seen == w.seen.end() ? std::string() : replaced_since(p.folder_fs, seen->second);
}

// A save of this process is checking or writing the folder now: it checks
// the folder itself, and the table says what it saved only once it is done.
bool writing_now(Writers& w, const Place& p) {
    auto slot = w.slots.find(p.folder_fs);
    return slot != w.slots.end() && slot->second.writing > 0;
}

// Make this process the folder's writer, or find it is already. The lock
// keeps out every other process of the package, not another program (nor a
// copy or rename made by hand): so at every call (`check`; a save checks for
// itself once it writes alone) the folder must still hold the pair this
// process last loaded or saved.
void claim(const Place& p, bool check = true) {
    Writers& w = writers();
    ensure_fork_hook(w);
    check_route(w, p);
    // No Python call from here until the table is updated.
    if (w.claims.count(p.folder_fs)) {
        if (!check) return;
        if (writing_now(w, p)) {
            // The save checks the folder for itself; files no copy keeps
            // yet are refused here all the same.
            settle_unkept(w, p);
            return;
        }
        std::string what = replaced_in(w, p);
        if (!what.empty()) refuse_replaced(p, what);
        if (!w.routes.count(p.route)) note_route(w, p);
        settle_unkept(w, p);
        return;
    }
    Claim c;
    if (hold_lock_file(p, c.lock_file) == Got::busy && !ours_lock_file(w, p.lock_fs)) refuse_busy(p, false);
    FileStamp folder;
    if (stamp_of_path(p.folder_fs.c_str(), folder) &&
        try_hold(p.folder_fs, true, c.folder) == Got::busy && !ours_in_flight(w, folder)) {
        drop_file_lock(c.lock_file);
        refuse_busy(p, true);
    }
    // Nobody else writes now; but the copy this process loaded must still
    // be what the folder holds.
    std::string what = writing_now(w, p) ? std::string() : replaced_in(w, p);
    if (!what.empty()) {
        drop_file_lock(c.lock_file);
        drop_file_lock(c.folder);
        refuse_replaced(p, what);
    }
    w.claims.emplace(p.folder_fs, c);
    if (!w.routes.count(p.route)) note_route(w, p);
    if (check) settle_unkept(w, p);
}

// The folder lock a renewal took (`took`) in place of `was` (still held
// until the save's checks pass: `keep_renewal`).
struct Renewal {
    bool took = false;
    int was = -1;
};

// Before each save of the writer: hold the lock file if it could not be
// opened before, and the folder now at the path (someone may have put
// another there, or it was missing).

Renewal renew_claim(const Place& p) {
    Writers& w = writers();
    Renewal r;
    Claim& c = w.claims[p.folder_fs];
    if (c.lock_file < 0) {
        if (hold_lock_file(p, c.lock_file) == Got::busy && !ours_lock_file(w, p.lock_fs)) refuse_busy(p, false);
    } else {
        narrow_lock_file(p, c.lock_file);  // the folder may have been made, or narrowed, since
    }
    FileStamp now, held;
    if (!stamp_of_path(p.folder_fs.c_str(), now)) return r;  // the save locks the folder it makes
    if (c.folder >= 0 && stamp_of_fd(c.folder, held) && held.same_file(now)) return r;
    int fd = -1;
    Got got = try_hold(p.folder_fs, true, fd);
    if (got == Got::held) {
        r.took = true;
        r.was = c.folder;
        c.folder = fd;
    } else if (got == Got::busy && !ours_in_flight(w, now)) {
        refuse_busy(p, true);
    }
    return r;
}

// The save's checks passed (`keep`): the lock of the folder found stays, the
// one it replaced goes. Refused: the folder found (another folder put at the
// path) is let go again, its own writer may write it.
void keep_renewal(const Place& p, const Renewal& r, bool keep) {
    if (!r.took) return;
    if (keep) {
        drop_file_lock(r.was);
        return;
    }
    Claim& c = writers().claims[p.folder_fs];
    drop_file_lock(c.folder);
    c.folder = r.was;
}

// A folder a save writes: locked while the save runs, so that no other save
// takes it for a leftover; the writer's lock moves onto it once it is in
// place (`hand_over`).
class Scratch {
public:
    Scratch(Writers& w, const std::string& path_fs) : w_(&w) {
        int r = hold_file_lock(path_fs.c_str(), true);
        if (r < 0) return;
        fd_ = r;
        FileStamp s;
        if (stamp_of_fd(fd_, s)) w_->saving.push_back({s, fd_});
    }
    ~Scratch() {
        // Without the GIL this thread is being ended at exit: the table is
        // left to the process's end.
        if (PyGILState_Check()) release();
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // The save put this folder in place at `p`.
    void hand_over(const Place& p, FaissWriters mode) {
        if (fd_ >= 0 && mode == FaissWriters::one) {
            auto it = w_->claims.find(p.folder_fs);
            FileStamp now, mine;
            if (it != w_->claims.end() && stamp_of_path(p.folder_fs.c_str(), now) && stamp_of_fd(fd_, mine) &&
                now.same_file(mine)) {
                unlist();
                drop_file_lock(it->second.folder);
                it->second.folder = fd_;
                fd_ = -1;
                return;
            }
        }
        release();
    }

private:
    void unlist() {
        auto& v = w_->saving;
        v.erase(std::remove_if(v.begin(), v.end(), [&](const InFlight& f) { return f.fd == fd_; }), v.end());
    }
    void release() {
        if (fd_ < 0) return;
        unlist();
        drop_file_lock(fd_);
        fd_ = -1;
    }
    Writers* w_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Saving
// ---------------------------------------------------------------------------

// Every failure of a save names the folder: an OSError stays an OSError of
// its kind, anything else becomes a RuntimeError; the cause is kept.
[[noreturn]] void raise_naming(const Place& p, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::object err = exception_of(e);
    std::string head = "Cannot save the FAISS index at '" + p.shown + "': ";
    if (e.matches(PyExc_OSError)) {
        py::object no = getattr_or(err, "errno", py::none());
        if (!no.is_none()) {
            py::object reason = getattr_or(err, "strerror", py::none());
            py::object filename = getattr_or(err, "filename", py::none());
            py::object filename2 = getattr_or(err, "filename2", py::none());
            py::str message(head + str_of(reason.is_none() ? py::object(py::str(err)) : reason));
            PyObject* made = nullptr;
            {
                py::object kind = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())));
                py::tuple args = filename2.is_none()
                                     ? py::tuple(py::make_tuple(no, message, filename))
                                     : py::tuple(py::make_tuple(no, message, filename, py::none(), filename2));
                made = PyObject_Call(kind.ptr(), args.ptr(), nullptr);
            }
            if (made && PyObject_TypeCheck(made, reinterpret_cast<PyTypeObject*>(PyExc_OSError))) {
                PyException_SetCause(made, Py_NewRef(err.ptr()));
                PyException_SetContext(made, Py_NewRef(err.ptr()));
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(made)), made);
                Py_DECREF(made);
                throw py::error_already_set();
            }
            Py_XDECREF(made);
            PyErr_Clear();
        }
    }
    raise_from(PyExc_RuntimeError, head + type_name(err) + ": " + str_of(err), err);
}


// Where the folder cannot be exchanged or moved: save in place instead.
bool cannot_move(int code) {
    return code == EBUSY || code == EXDEV || code == EPERM || code == EACCES || code == EROFS;
}

long long stat_field(py::handle st, const char* name) { return whole_number_ll(st.attr(name), name); }

struct Adopted {
    bool owner = true, group = true;
};

// Give `fresh` the owner and group of `old` (a stat result) where this
// process may; says which of the two it now has.
Adopted adopt_owner(const Place& p, py::handle fresh, py::handle old) {
    long long uid = stat_field(old, "st_uid"), gid = stat_field(old, "st_gid");
    py::object cur = p.os.attr("stat")(fresh);
    Adopted a{stat_field(cur, "st_uid") == uid, stat_field(cur, "st_gid") == gid};
    if ((a.owner && a.group) || !py::hasattr(p.os, "chown")) return a;
    auto try_chown = [&](long long u, long long g) {
        try {
            p.os.attr("chown")(fresh, py::int_(u), py::int_(g));
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    };
    if (try_chown(uid, gid)) return {true, true};
    if (!a.group) a.group = try_chown(-1, gid);
    return a;
}

// The mode bits of `old` that `fresh` may take: no group bits when the group
// is another one (they were granted to the old group).
long long mode_for(py::handle old, long long mask, bool group_kept) {
    long long mode = stat_field(old, "st_mode") & mask;
    if (!group_kept) mode &= ~0070LL;
    return mode;
}

// Each new file of `fresh_dir` reads like the file it replaces in the folder.
void fit_files(const Place& p, py::handle fresh_dir) {
    py::object is_reg = import_attr("stat", "S_ISREG");
    for (const char* name : kFiles) {
        py::object old_st;
        try {
            old_st = p.os.attr("stat")(p.ospath.attr("join")(p.folder, name));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            continue;  // new to the folder: what the process gives a new file
        }
        if (!truthy(is_reg(old_st.attr("st_mode")))) continue;
        py::object fresh = p.ospath.attr("join")(fresh_dir, name);
        bool group_kept = adopt_owner(p, fresh, old_st).group;
        p.os.attr("chmod")(fresh, py::int_(mode_for(old_st, 0777, group_kept)));
    }
}

// The mode this process gives a folder it makes (0777 less the umask, and
// what the parent passes on), read off a folder made for the purpose.
py::object default_folder_mode(const Place& p, py::handle inside) {
    py::object probe = p.ospath.attr("join")(inside, ".mode");
    p.os.attr("mkdir")(probe, py::int_(0777));
    py::object st = p.os.attr("stat")(probe);
    p.os.attr("rmdir")(probe);
    return py::int_(stat_field(st, "st_mode") & 07777);
}

// Remove what killed saves left in `dir` (names starting with `prefix` and
// mkdtemp's random part). A live save holds a lock on its folder; where no
// lock can be taken at all, nothing is removed.
void clear_leftovers(const Place& p, py::handle dir, std::string_view prefix, py::handle names) {
    for (auto name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        if (!is_temporary(str_of(name), prefix)) continue;
        py::object full = p.ospath.attr("join")(dir, name);
        int fd = hold_file_lock(fs_of(p, full).c_str(), true);
        if (fd < 0) continue;
        remove_tree(full);
        drop_file_lock(fd);
    }
}

// ---------------------------------------------------------------------------
// What a save writes
// ---------------------------------------------------------------------------
//
// LangChain's `save_local` writes the vectors with `faiss.write_index` and the
// pickled (docstore, index_to_docstore_id) with `pickle.dump`. Two faults
// follow from calling it: FAISS's file writer reports a failed close (the
// last buffered block refused by a full disk, a quota, a file-size limit,
// NFS) only on stderr, so a file cut short would be installed; and it would
// hold the store's lock alone while the files are written (on a large index
// a good part of a second), so every search would wait. So a save writes the
// same two files itself, each write, flush and close checked, the files and
// their folder synced before the switch, holding the store's lock only for
// reading (`ForSave`): searches go on beside it, while adds and deletes wait
// until both files are written, so that the two agree.
//
// Both files are written as they are made, as `save_local` writes them: the
// vectors straight from the index through FAISS's callback writer, the pair
// piece by piece (faisspickle.hpp). So a save holds no copy of the vectors,
// nor of the documents.
//
// A store whose `save_local` is not LangChain's own (a subclass's format, a
// test's stand-in) is saved by that method, holding the store's lock alone,
// as before; its files are synced afterwards.

// One save, as it is written.
struct Save {
    py::handle store;
    bool own = false;    // false: the store's own `save_local` is called
    py::object written;  // what `write_faiss_pair` returned
    std::string token;   // both files carry it (none for a store's own `save_local`)
    bool checked = false;  // the writer's save: the folder must hold what this process last loaded or saved
    bool refused = false;  // it did not: the refusal is raised as it is
    // What the save wrote, read before it took the old pair's place (each
    // file's token and stamps, the folder that holds them once in place):
    // the pair this process saved, whatever is at the path once it is done.
    Seen made;
    std::array<bool, 2> made_file{};  // the save wrote this file
};

// Right before the new files take the old ones' place (the writer's save):
// refused when the folder no longer holds the pair this process last loaded
// or saved. Checked again here because another program may have replaced it
// while the files were written; what remains is the moment of the rename.
void check_before_install(Save& save, const Place& p) {
    if (!save.checked) return;
    std::string what = replaced_in(writers(), p);
    if (!what.empty()) {
        save.refused = true;
        refuse_replaced(p, what);
    }
    what = foreign_to_store(writers(), save.store, p);
    if (!what.empty()) {
        save.refused = true;
        refuse_foreign(p, what);
    }
}

// Once the old folder is moved out of the path (to `moved_fs`): what it
// holds that is not the pair this process last loaded or saved (empty when
// it holds that pair). A folder put at the path, or files rewritten in it,
// in the instant between the check and the move show here: the caller puts
// that folder back and refuses.
std::string moved_out_changed(const Save& save, const Place& p, const std::string& moved_fs) {
    if (!save.checked) return {};
    Writers& w = writers();
    auto seen = w.seen.find(p.folder_fs);
    std::string what = seen == w.seen.end() ? std::string() : replaced_since(moved_fs, seen->second);
    const Seen* store = store_seen(w, save.store);
    if (what.empty() && store && !(seen != w.seen.end() && seen->second.saved)) what = replaced_since(moved_fs, *store);
    return what;
}

// A writer's save that failed once its files (or one of them) took the old
// ones' place (a sync of the folder refused, the second rename of a save in
// place): the folder holds this process's own doing, which its next save
// replaces; it is remembered as this process's, so that the next save is not
// refused for it. A file this save did not put there must still be the one
// remembered.
void note_own_files(Writers& w, const Save& save, const Place& p) {
    auto seen = w.seen.find(p.folder_fs);
    std::array<bool, 2> ours{};
    for (size_t i = 0; i < 2; ++i) {
        std::string file_fs = p.folder_fs + "/" + kFiles[i];
        FileStamp now;
        if (!stamp_of_path(file_fs.c_str(), now)) continue;
        if (save.made_file[i] && now.same_file(save.made.stamps[i])) {
            ours[i] = true;
            continue;
        }
        if (seen == w.seen.end()) return;
        const Seen& was = seen->second;
        std::string token;
        bool has = faiss_token_at(file_fs, token);
        bool kept = (has || was.has[i]) ? has == was.has[i] && token == was.tokens[i]
                                        : !was.stamped || now == was.stamps[i];
        if (!kept) return;
    }
    if (!ours[0] && !ours[1]) return;
    Seen next = (ours[0] && ours[1]) || seen == w.seen.end() ? save.made : seen->second;
    for (size_t i = 0; i < 2; ++i) {
        if (!ours[i]) continue;
        next.has[i] = save.made.has[i];
        next.tokens[i] = save.made.tokens[i];
        next.stamps[i] = save.made.stamps[i];
    }
    FileStamp folder;
    if (stamp_of_path(p.folder_fs.c_str(), folder) && save.made.folder_stamped && folder.same_file(save.made.folder)) {
        next.folder_stamped = true;
        next.folder = save.made.folder;
    }
    next.saved = true;
    w.seen[p.folder_fs] = next;
}

// Whether `save_local` of `store` is LangChain's own (neither replaced on the
// object nor by a class of its own).
bool saves_as_langchain(py::handle store) {
    py::object inst = getattr_or(store, "__dict__", py::none());
    if (PyDict_Check(inst.ptr())) {
        int has = PyDict_Contains(inst.ptr(), py::str("save_local").ptr());
        if (has < 0) throw_python();
        if (has) return false;
    }
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(store.ptr())));
    py::object fn = getattr_or(cls, "save_local", py::none());
    py::object mod = getattr_or(fn, "__module__", py::none());
    py::object qual = getattr_or(fn, "__qualname__", py::none());
    return PyUnicode_Check(mod.ptr()) && PyUnicode_Check(qual.ptr()) &&
           str_of(mod) == "langchain_community.vectorstores.faiss" && str_of(qual) == "FAISS.save_local";
}

py::object faiss_module() { return import_attr("langchain_community.vectorstores.faiss", "dependable_faiss_import")(); }

// Whether an fsync failed only because the file system offers none for
// this kind of file.
bool sync_unsupported(py::error_already_set& e) { return is_oserror_with(e, {EINVAL, ENOTSUP, EOPNOTSUPP}); }

// Flush a folder's entries (the names of files just made or renamed in it)
// to the disk. Where folders cannot be opened (Windows), nothing is done.
void sync_folder(const Place& p, py::handle folder) {
    if (!py::hasattr(p.os, "O_DIRECTORY")) return;
    long long flags = whole_number_ll(p.os.attr("O_RDONLY"), "O_RDONLY") |
                      whole_number_ll(p.os.attr("O_DIRECTORY"), "O_DIRECTORY");
    py::object fd = p.os.attr("open")(folder, py::int_(flags));
    try {
        p.os.attr("fsync")(fd);
    } catch (py::error_already_set& e) {
        if (!sync_unsupported(e) && !is_oserror_with(e, {EBADF, EACCES})) {
            try {
                p.os.attr("close")(fd);
            } catch (py::error_already_set&) {
            }
            throw;
        }
    }
    p.os.attr("close")(fd);
}

// A new file `path` filled by `fill`, which is handed the file (see
// checkedfile.hpp): a file cut short is an OSError, never a file that looks
// saved.
template <class Fill>
void write_checked(py::handle path, Fill&& fill) {
    CheckedFile file(path);
    fill(file);
    file.finish();
}

// The vectors as `faiss.write_index` writes them, handed to `write` as FAISS
// makes them (through its callback writer: no serialised copy in memory).
void write_index_to(py::handle index, py::handle write) {
    py::object faiss = faiss_module();
    // What `write` raised (an OSError of the file), rather than FAISS's own
    // report of a failed callback.
    auto raised = std::make_shared<py::object>();
    py::object sink = py::reinterpret_borrow<py::object>(write);
    py::object callback = py::cpp_function([sink, raised](py::handle data) {
        try {
            return py::object(sink(data));
        } catch (py::error_already_set& e) {
            *raised = exception_of(e);
            throw;
        }
    });
    try {
        faiss.attr("write_index")(index, faiss.attr("PyCallbackIOWriter")(callback));
    } catch (py::error_already_set& e) {
        if (!*raised) throw;
        py::object err = *raised;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
}

// The two files of the store into `folder` (a fresh one), synced.
void write_files(Save& save, const Place& p, py::handle folder) {
    if (!save.own) {
        save.store.attr("save_local")(folder);  // the store's lock is held alone
        py::object names = p.os.attr("listdir")(folder);
        for (auto name : names) {
            py::object full = p.ospath.attr("join")(folder, name);
            if (!truthy(p.ospath.attr("isfile")(full))) continue;
            long long flags = whole_number_ll(p.os.attr("O_RDONLY"), "O_RDONLY");
            py::object fd = p.os.attr("open")(full, py::int_(flags));
            try {
                p.os.attr("fsync")(fd);
            } catch (py::error_already_set& e) {
                if (!sync_unsupported(e)) {
                    try {
                        p.os.attr("close")(fd);
                    } catch (py::error_already_set&) {
                    }
                    throw;
                }
            }
            p.os.attr("close")(fd);
        }
    } else {
        // Both files end with this save's token (faisspickle.hpp).
        save.token = new_faiss_token();
        write_checked(p.ospath.attr("join")(folder, kFiles[0]), [&](CheckedFile& file) {
            write_index_to(save.store.attr("index"), file.writer());
            put_faiss_trailer(file, save.token);
        });
        // The pair, into the file as it is made; pieces of the documents the
        // last save wrote are copied from the file now in place.
        py::object previous = p.ospath.attr("join")(p.folder, kFiles[1]);
        write_checked(p.ospath.attr("join")(folder, kFiles[1]), [&](CheckedFile& file) {
            save.written = write_faiss_pair(file, save.store, previous);
            put_faiss_trailer(file, save.token);
        });
    }
    sync_folder(p, folder);
    std::string folder_fs = fs_of(p, folder);
    for (size_t i = 0; i < 2; ++i) {
        std::string file_fs = folder_fs + "/" + kFiles[i];
        save.made_file[i] = stamp_of_path(file_fs.c_str(), save.made.stamps[i]);
        save.made.has[i] = faiss_token_at(file_fs, save.made.tokens[i]);
    }
    save.made.stamped = save.made_file[0] && save.made_file[1];
}

void in_place_save(Save& save, const Place& p) {
    py::object tmp = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = py::str(std::string(kSavePrefix)),
                                                        py::arg("dir") = p.folder);
    Scratch live(writers(), fs_of(p, tmp));
    try {
        write_files(save, p, tmp);
        save.made.folder_stamped = stamp_of_path(p.folder_fs.c_str(), save.made.folder);
        fit_files(p, tmp);
        check_before_install(save, p);
        py::object first_old = p.ospath.attr("join")(p.folder, kFiles[0]);
        // A second name for the old vectors, to put them back should the
        // second rename fail (where links can be made).
        py::object previous = py::none();
        if (truthy(p.ospath.attr("lexists")(first_old))) {
            try {
                py::object link = p.ospath.attr("join")(tmp, ".previous");
                p.os.attr("link")(first_old, link);
                previous = link;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        p.os.attr("replace")(p.ospath.attr("join")(tmp, kFiles[0]), first_old);
        try {
            p.os.attr("replace")(p.ospath.attr("join")(tmp, kFiles[1]), p.ospath.attr("join")(p.folder, kFiles[1]));
        } catch (py::error_already_set&) {
            if (!previous.is_none()) {
                try {
                    p.os.attr("replace")(previous, first_old);
                } catch (py::error_already_set& undo) {
                    if (!undo.matches(PyExc_OSError)) throw;
                }
            }
            throw;
        }
        sync_folder(p, p.folder);
        remove_tree(tmp);
    } catch (py::error_already_set&) {
        remove_tree(tmp);
        throw;
    }
}

// Save into a fresh folder beside the old one and switch the two. False
// (nothing changed) where the folder cannot be moved: the caller saves in
// place.
bool exchange_save(Save& save, const Place& p, bool existed, FaissWriters mode) {
    py::object scratch;
    try {
        scratch = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = sibling_prefix(p, "save"),
                                                     py::arg("dir") = p.parent);
    } catch (py::error_already_set& e) {
        if (existed && is_oserror_with(e, {EACCES, EPERM, EROFS})) return false;
        throw;
    }
    std::string scratch_fs = fs_of(p, scratch);
    Scratch live(writers(), scratch_fs);
    try {
        py::object old_st = existed ? py::object(p.os.attr("stat")(p.folder)) : py::object(py::none());
        if (existed) {
            // The new folder must read like the old one: where this process
            // cannot give it the old owner and group, the folder stays and
            // its files are replaced in place. Files made inside take the
            // folder's group as they would in the folder itself; the folder
            // stays private until it is complete.
            Adopted a = adopt_owner(p, scratch, old_st);
            if (!a.owner || !a.group) {
                remove_tree(scratch);
                return false;
            }
            p.os.attr("chmod")(scratch, py::int_(0700 | (stat_field(old_st, "st_mode") & 02000)));
        }
        write_files(save, p, scratch);
        save.made.folder_stamped = stamp_of_path(scratch_fs.c_str(), save.made.folder);
        fit_files(p, scratch);
        p.os.attr("chmod")(scratch, existed ? py::object(py::int_(mode_for(old_st, 07777, true)))
                                            : default_folder_mode(p, scratch));
        if (!existed) {
            try {
                p.os.attr("rename")(scratch, p.folder);
                live.hand_over(p, mode);
                sync_folder(p, p.parent);
                return true;
            } catch (py::error_already_set& e) {
                // Another save put a folder there meanwhile: exchange with it.
                if (!e.matches(PyExc_OSError)) throw;
            }
        }
        check_before_install(save, p);
        int code = exchange_paths(scratch_fs.c_str(), p.folder_fs.c_str());
        if (code == 0) {
            std::string what = moved_out_changed(save, p, scratch_fs);
            if (!what.empty() && exchange_paths(scratch_fs.c_str(), p.folder_fs.c_str()) == 0) {
                save.refused = true;
                refuse_replaced(p, what);  // this save's folder is removed as it leaves
            }
            live.hand_over(p, mode);
            sync_folder(p, p.parent);
            remove_tree(scratch);  // now the old folder
            return true;
        }
        if (cannot_move(code)) {
            remove_tree(scratch);
            return false;
        }
        // No atomic exchange here: the complete new folder is marked ready,
        // the old one moved aside, the new one moved in. A load that finds
        // no folder takes the ready one (or else the old one) back.
        std::string a = to_string(scratch);
        std::string suffix = a.substr(a.size() - kRandomChars);
        py::object ready = p.ospath.attr("join")(p.parent, sibling_prefix(p, "ready") + suffix);
        py::object old = p.ospath.attr("join")(p.parent, sibling_prefix(p, "old") + suffix);
        p.os.attr("rename")(scratch, ready);
        scratch = ready;
        try {
            p.os.attr("rename")(p.folder, old);
        } catch (py::error_already_set& e) {
            if (!is_oserror_with(e, {EBUSY, EXDEV, EPERM, EACCES, EROFS})) throw;
            remove_tree(ready);
            return false;
        }
        std::string what = moved_out_changed(save, p, fs_of(p, old));
        if (!what.empty()) {
            p.os.attr("rename")(old, p.folder);
            save.refused = true;
            refuse_replaced(p, what);
        }
        try {
            p.os.attr("rename")(ready, p.folder);
        } catch (py::error_already_set&) {
            try {
                p.os.attr("rename")(old, p.folder);
            } catch (py::error_already_set& undo) {
                if (!undo.matches(PyExc_OSError)) throw;
            }
            throw;
        }
        live.hand_over(p, mode);
        sync_folder(p, p.parent);
        remove_tree(old);
        return true;
    } catch (py::error_already_set&) {
        remove_tree(scratch);
        throw;
    }
}

void save_into(Save& save, const Place& p, bool existed, FaissWriters mode) {
    bool shared = false;
    if (existed) {
        py::object names = p.os.attr("listdir")(p.folder);
        std::string keep = sibling_prefix(p, "keep");
        for (auto name : names) {
            std::string n = str_of(name);
            if (n != kFiles[0] && n != kFiles[1] && !is_temporary(n, kSavePrefix) && !is_temporary(n, keep))
                shared = true;
        }
        clear_leftovers(p, p.folder, kSavePrefix, names);
        clear_leftovers(p, p.folder, keep, names);
    }
    try {
        py::object names = p.os.attr("listdir")(p.parent);
        clear_leftovers(p, p.parent, sibling_prefix(p, "save"), names);
        clear_leftovers(p, p.parent, sibling_prefix(p, "keep"), names);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    // A folder that holds more than the index keeps the rest: only its two
    // files are replaced. A mount point, or a folder whose parent this
    // process may not write, cannot be moved.
    bool in_place = existed && (shared || truthy(p.ospath.attr("ismount")(p.folder)) ||
                                !truthy(p.os.attr("access")(p.parent, p.os.attr("W_OK") | p.os.attr("X_OK"))));
    if (!in_place && exchange_save(save, p, existed, mode)) return;
    in_place_save(save, p);
}

}  // namespace

py::object faiss_index_folder(py::handle config) {
    py::object value = config.attr("get")("FAISS.INDEX_PATH", py::none());
    if (!truthy(value)) return py::none();
    py::object folder = py::str(value).attr("strip")();
    if (!truthy(folder)) return py::none();
    return folder;
}

void claim_faiss_writer(py::handle path) {
    Place p = place_of(path);
    if (p.base.empty()) runtime_error("Cannot write the FAISS index at '" + p.shown + "': it names no folder");
    claim(p);
}

bool holds_faiss_writer(py::handle path) {
    Place p = place_of(path);
    return !p.base.empty() && writers().claims.count(p.folder_fs) > 0;
}

void save_faiss_folder(py::handle store, py::handle path, FaissWriters mode, double lock_wait_s) {
    Place p = place_of(path);
    if (mode == FaissWriters::one) check_route(writers(), p);  // before anything is made on the way
    try {
        p.os.attr("makedirs")(p.parent, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        raise_naming(p, e);
    }
    if (p.base.empty()) runtime_error("Cannot save the FAISS index at '" + p.shown + "': it names no folder");
    auto folder_state = [&] {
        bool existed = truthy(p.ospath.attr("lexists")(p.folder));
        if (existed && !truthy(p.ospath.attr("isdir")(p.folder)))
            runtime_error("Cannot save the FAISS index at '" + p.shown + "': it is not a folder");
        return existed;
    };
    folder_state();
    bool claimed_before = mode == FaissWriters::one && writers().claims.count(p.folder_fs) > 0;
    if (mode == FaissWriters::one) claim(p, false);
    Writers& w = writers();
    ensure_fork_hook(w);
    SaveSlot* slot = &w.slots[p.folder_fs];
    if (!slot->lock) {
        py::object made = import_attr("threading", "Lock")();
        slot = &w.slots[p.folder_fs];  // made by another thread meanwhile?
        if (!slot->lock) slot->lock = made.release().ptr();
    }
    py::object save_lock = py::reinterpret_borrow<py::object>(slot->lock);
    Save save;
    save.store = store;
    // LangChain's own save only reads the store: searches go on beside it,
    // adds and deletes wait until its files are written. A store's own
    // `save_local` may do anything: it holds the lock alone.
    std::optional<StoreHold> hold;
    try {
        save.own = saves_as_langchain(store);
        if (save.own) hold.emplace(store, ForSave{}, lock_wait_s);
        else if (lock_wait_s < 0) hold.emplace(store);
        else hold.emplace(store, lock_wait_s);
        if (!hold->held())
            runtime_error("another thread still holds the index after " + std::to_string(lock_wait_s) + " s");
    } catch (py::error_already_set& e) {
        raise_naming(p, e);
    }
    unsigned long long installs = w.slots[p.folder_fs].installs;
    LockHold one_save(save_lock);
    slot = &w.slots[p.folder_fs];
    // A save of this very state of the store went in place since this one
    // began (the two ran side by side): nothing is left to write.
    if (hold->lock() && slot->installs > installs && slot->done_lock == hold->lock().ptr() &&
        slot->done_version == hold->version())
        return;
    // From here until the table says what this save left, a claim made on
    // another thread leaves the check of the folder to this save.
    struct Writing {
        std::string folder_fs;
        explicit Writing(const std::string& f) : folder_fs(f) { ++writers().slots[folder_fs].writing; }
        ~Writing() {
            // Without the GIL this thread is being ended at exit: the table
            // is left to the process's end.
            if (PyGILState_Check()) --writers().slots[folder_fs].writing;
        }
    } writing(p.folder_fs);
    bool existed = folder_state();
    if (mode == FaissWriters::one) {
        Renewal renewal = renew_claim(p);
        try {
            // Every save of the writer, not only its first: another program
            // does not take the lock.
            std::string what = replaced_in(w, p);
            if (!what.empty()) refuse_replaced(p, what);
            what = foreign_to_store(w, store, p);
            if (!what.empty()) refuse_foreign(p, what);
            settle_unkept(w, p);
        } catch (...) {
            keep_renewal(p, renewal, false);
            if (!claimed_before) {  // nor the claim this save made
                auto c = w.claims.find(p.folder_fs);
                if (c != w.claims.end()) {
                    drop_file_lock(c->second.lock_file);
                    drop_file_lock(c->second.folder);
                    w.claims.erase(c);
                }
            }
            throw;
        }
        keep_renewal(p, renewal, true);
        save.checked = true;
    }
    try {
        save_into(save, p, existed, mode);
        if (save.own) keep_faiss_pair(store, save.written, save.token);
    } catch (py::error_already_set& e) {
        if (save.refused) throw;
        if (save.checked) {
            note_own_files(w, save, p);
            auto seen = w.seen.find(p.folder_fs);
            if (seen != w.seen.end()) note_store(w, store, seen->second);
        }
        raise_naming(p, e);
    }
    slot = &w.slots[p.folder_fs];
    ++slot->installs;
    PyObject* was = slot->done_lock;
    slot->done_lock = hold->lock() ? Py_NewRef(hold->lock().ptr()) : nullptr;
    slot->done_version = hold->version();
    Py_XDECREF(was);
    // What this save put there, not what the path holds now: another
    // program may have put its own there since.
    if (mode == FaissWriters::one) {
        w.seen[p.folder_fs] = save.made.stamped ? save.made : seen_now(p.folder_fs);
        w.seen[p.folder_fs].saved = true;
        note_route(w, p);
        note_store(w, store, w.seen[p.folder_fs]);
    }
}

bool recover_faiss_folder(py::handle path, py::handle logger) {
    Place p = place_of(path);
    if (truthy(p.ospath.attr("lexists")(p.folder))) return false;
    for (const char* stage : {"ready", "old"}) {
        for (py::object found : siblings(p, stage)) {
            try {
                p.os.attr("rename")(found, p.folder);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                continue;
            }
            log(logger, WARNING, "FAISS index at '%s' was left mid-save; restored the %s copy %s", p.folder,
                py::str(stage == std::string("ready") ? "saved" : "previous"), found);
            return true;
        }
    }
    return false;
}

namespace {

// What bringing a store down to the records both its files hold would do.
//
// A vector is known only by its position in the index; the document map
// (`index_to_docstore_id`) names the id at each position, the docstore holds
// the documents by id. A map made for this very index (one entry for each
// position 0..ntotal-1, no id twice, and, where the files carry tokens, the
// same save's files) pairs each vector with its id: a position whose id has
// no document loses its vector, a document no position names is dropped.
// Any other map (one entry too many or too few, a gap, an id twice, files of
// two saves) was not made for these vectors: a vector cannot be told from its
// neighbour, so nothing is paired by a guess: every record is dropped and
// the warning says so (a search then finds none of them rather than another
// document's).
//
// Where one file carries a save's token and the other none, another program
// rewrote that one (a migration of the documents' metadata, the vectors
// written again by faiss, a copy that cut or padded its end): its pair is
// taken as one save, as LangChain takes it, only while the map pairs every
// vector with a document (`whole_only`); one that would lose a vector is no
// pair made by one save, and nothing of it is paired.
struct Agreement {
    bool applies = false;  // a store whose parts this can read
    bool agrees = true;
    bool trusted = true;   // the map was made for these vectors
    bool partial = false;  // not trusted only because a rewritten pair would lose a vector
    long long n = 0;
    size_t n_ids = 0, n_docs = 0;
    std::vector<long long> keep, drop;  // positions
    py::list dropped;                   // ids of documents dropped
    py::list unmatched;                 // ids the map names at dropped positions (no document)
};

Agreement agreement_of(py::handle store, bool one_save = true, bool whole_only = false) {
    Agreement a;
    py::object index = store.attr("index");
    a.n = whole_number_ll(index.attr("ntotal"), "ntotal");
    py::object mapping = store.attr("index_to_docstore_id");
    if (!PyDict_Check(mapping.ptr())) return a;
    py::object table = getattr_or(store.attr("docstore"), "_dict", py::none());
    if (!PyDict_Check(table.ptr())) return a;
    a.applies = true;
    py::dict map = py::reinterpret_borrow<py::dict>(mapping);
    py::dict docs = py::reinterpret_borrow<py::dict>(table);
    a.n_ids = map.size();
    a.n_docs = docs.size();
    a.trusted = one_save && static_cast<long long>(a.n_ids) == a.n;
    py::set named;
    if (a.trusted) {
        a.keep.reserve(static_cast<size_t>(std::max<long long>(a.n, 0)));
        for (long long i = 0; i < a.n; ++i) {
            PyObject* id = PyDict_GetItemWithError(map.ptr(), py::int_(i).ptr());
            if (!id && PyErr_Occurred()) throw_python();
            int twice = id ? PySet_Contains(named.ptr(), id) : 0;
            if (twice < 0) throw_python();
            if (!id || twice) {  // a gap or an id named twice: not this index's map
                a.trusted = false;
                break;
            }
            if (PySet_Add(named.ptr(), id) < 0) throw_python();
            int has = PyDict_Contains(docs.ptr(), id);
            if (has < 0) throw_python();
            (has ? a.keep : a.drop).push_back(i);
            if (!has) a.unmatched.append(py::reinterpret_borrow<py::object>(id));
        }
    }
    if (a.trusted && whole_only && !a.drop.empty()) a.trusted = false, a.partial = true;
    if (!a.trusted) {
        a.keep.clear();
        a.drop.clear();
        a.unmatched = py::list();
        named = py::set();
    }
    // Every document named once (the ids are distinct and all held): none left over.
    bool all_named = a.trusted && a.drop.empty() && static_cast<size_t>(PySet_GET_SIZE(named.ptr())) == a.n_docs;
    if (!all_named)
        for (auto item : docs)
            if (!named.contains(item.first)) a.dropped.append(item.first);
    a.agrees = a.trusted && a.drop.empty() && a.dropped.empty();
    return a;
}

// At most this many dropped ids are named in the warning.
constexpr size_t kNamedIds = 20;

std::string named_ids(const py::list& ids) {
    std::string out;
    size_t shown = 0;
    for (auto id : ids) {
        if (shown == kNamedIds) break;
        out += (shown++ ? ", " : "") + str_of(py::repr(id));
    }
    if (ids.size() > shown) out += ", and " + std::to_string(ids.size() - shown) + " more";
    return out;
}

void apply_agreement(py::handle store, const Agreement& a, const std::string& where, py::handle logger,
                     const std::string& kept = std::string()) {
    py::object index = store.attr("index");
    py::dict map = py::reinterpret_borrow<py::dict>(store.attr("index_to_docstore_id"));
    py::dict docs = py::reinterpret_borrow<py::dict>(store.attr("docstore").attr("_dict"));
    py::dict fresh;
    for (size_t j = 0; j < a.keep.size(); ++j) fresh[py::int_(j)] = map[py::int_(a.keep[j])];
    if (!a.trusted) {
        index.attr("reset")();
    } else if (!a.drop.empty()) {
        py::list positions;
        for (long long i : a.drop) positions.append(py::int_(i));
        py::object np = py::module_::import("numpy");
        index.attr("remove_ids")(np.attr("array")(positions, py::arg("dtype") = np.attr("int64")));
    }
    for (auto id : a.dropped)
        if (PyDict_DelItem(docs.ptr(), id.ptr()) < 0) throw_python();
    map.clear();
    for (auto item : fresh) map[item.first] = item.second;
    long long lost_vectors = a.n - static_cast<long long>(a.keep.size());
    std::string why = a.trusted   ? ""
                      : a.partial ? "; one of its files was written by another program and its map leaves a vector "
                                    "without a document, so no vector can be paired with certainty"
                                  : "; its map was not made for these vectors (another save's, or damaged), so no "
                                    "vector can be paired with certainty";
    std::string what = "dropped " + std::to_string(lost_vectors) + " vectors";
    if (a.unmatched.size()) what += " (ids without a document " + named_ids(a.unmatched) + ")";
    what += " and " + std::to_string(a.dropped.size()) + " documents";
    if (a.dropped.size()) what += " (ids " + named_ids(a.dropped) + ")";
    if (!kept.empty()) what += "; " + kept;
    log(logger, WARNING,
        "FAISS index at '%s' disagrees with its document map (%d vectors, %d ids, %d documents)%s; "
        "recovered the %d records both hold; %s",
        py::str(where), py::int_(a.n), py::int_(a.n_ids), py::int_(a.n_docs), py::str(why),
        py::int_(a.keep.size()), py::str(what));
}

class Handle {
public:
    Handle(py::handle os, int fd) : os_(os), fd_(fd) {}
    ~Handle() { close_quietly(os_, fd_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    py::handle os_;
    int fd_;
};

int open_fd(py::handle result) { return static_cast<int>(whole_number_ll(result, "fd")); }

// What an interrupted in-place save left in place of one file.
enum class Rescue {
    none,
    previous,     // the vectors were read from the killed save's second name for the old file
    interrupted,  // the documents were read from the killed save's temporary (its own, not yet renamed)
};

// One pair of files read through one handle of the folder.
struct Pair {
    py::object index, docstore, mapping;
    bool stamped = false;
    FileStamp folder;
    std::array<FileStamp, 2> files;
    std::string token;        // of the document file in place (empty: none)
    std::array<bool, 2> has{};           // each file as it is in the folder: it carries a token ...
    std::array<std::string, 2> tokens;   // ... this one
    bool one_save = true;     // not two files carrying the tokens of two saves
    bool whole_only = false;  // one file carries a token, the other none (another program rewrote it)
    Rescue rescued = Rescue::none;
    std::array<std::unique_ptr<Handle>, 2> read;  // the two files read, still open
};

// Run `use` on a Python file object over the open handle (consumed), and
// close the file whatever happens.
template <class Use>
py::object with_file(py::handle os, Handle& h, Use&& use) {
    py::object f = os.attr("fdopen")(h.release(), "rb");
    py::object result;
    try {
        result = use(f);
    } catch (py::error_already_set&) {
        try {
            f.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    f.attr("close")();
    return result;
}

// What an in-place save of the folder `text` killed between its two renames
// left in its temporary (".faiss-save-…"): its own document file, not yet
// renamed, carrying `vectors_token` (the token of the vectors it put in
// place), and, where links can be made, a second name for the old vectors
// (".previous"), carrying the token of the document file in place
// (`pair_token`; none when that file has none). Each opened (and checked as
// trusted), or null; the old vectors only where both are there.
struct Interrupted {
    std::unique_ptr<Handle> previous;   // pairs the document file in place
    std::unique_ptr<Handle> documents;  // pairs the vectors in place
};

Interrupted interrupted_save(py::handle os, py::handle text, int dir_fd, const std::string& where,
                             const std::string& vectors_token, const std::string* pair_token, long long flags) {
    py::object ospath = os.attr("path");
    Interrupted out;
    py::object names;
    try {
        names = os.attr("listdir")(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return out;
    }
    auto open_in = [&](py::handle name, const char* file) -> std::unique_ptr<Handle> {
        py::object inside = ospath.attr("join")(name, file);
        try {
            py::object fd = dir_fd >= 0 ? os.attr("open")(inside, py::int_(flags), py::arg("dir_fd") = dir_fd)
                                        : os.attr("open")(ospath.attr("join")(text, inside), py::int_(flags));
            return std::make_unique<Handle>(os, open_fd(fd));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return nullptr;
        }
    };
    for (auto name : names) {
        if (!PyUnicode_Check(name.ptr()) || !is_temporary(str_of(name), kSavePrefix)) continue;
        std::string found;
        auto pair = open_in(name, kFiles[1]);
        if (!pair || !faiss_token_of_fd(pair->fd(), found) || found != vectors_token) continue;
        if (auto kept = open_in(name, ".previous")) {
            bool has = faiss_token_of_fd(kept->fd(), found);
            if (pair_token ? (has && found == *pair_token) : !has) {
                require_trusted_stat(where, ospath.attr("join")(text, name, ".previous"), os.attr("fstat")(kept->fd()));
                out.documents.reset();
                out.previous = std::move(kept);
                return out;
            }
        }
        if (!out.documents) {
            require_trusted_stat(where, ospath.attr("join")(text, name, kFiles[1]), os.attr("fstat")(pair->fd()));
            out.documents = std::move(pair);
        }
    }
    return out;
}

// Read both files of the folder `text` through one handle of it. False when
// a file is missing because a save moved the folder away meanwhile (read
// again); a missing file of the folder now at the path is raised.
bool read_pair(py::handle os, py::handle text, const std::string& where, bool by_handle, Pair& out) {
    py::object ospath = os.attr("path");
    std::string text_fs = static_cast<std::string>(py::bytes(os.attr("fsencode")(text)));
    long long file_flags = whole_number_ll(os.attr("O_RDONLY"), "O_RDONLY");
    if (py::hasattr(os, "O_BINARY")) file_flags |= whole_number_ll(os.attr("O_BINARY"), "O_BINARY");
    // Where files cannot be opened relative to a folder handle (Windows),
    // they are opened by their paths.
    std::unique_ptr<Handle> dir;
    if (by_handle) {
        long long flags = whole_number_ll(os.attr("O_RDONLY"), "O_RDONLY");
        if (py::hasattr(os, "O_DIRECTORY")) flags |= whole_number_ll(os.attr("O_DIRECTORY"), "O_DIRECTORY");
        dir = std::make_unique<Handle>(os, open_fd(os.attr("open")(text, py::int_(flags))));
        require_trusted_stat(where, text, os.attr("fstat")(dir->fd()));
        out.stamped = stamp_of_fd(dir->fd(), out.folder);
    } else {
        require_trusted_stat(where, text, os.attr("stat")(text));
        out.stamped = stamp_of_path(text_fs.c_str(), out.folder);
    }
    std::array<std::unique_ptr<Handle>, 2> files;
    for (size_t i = 0; i < 2; ++i) {
        py::object shown = ospath.attr("join")(text, kFiles[i]);
        try {
            py::object fd = dir ? os.attr("open")(kFiles[i], py::int_(file_flags), py::arg("dir_fd") = dir->fd())
                                : os.attr("open")(shown, py::int_(file_flags));
            files[i] = std::make_unique<Handle>(os, open_fd(fd));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileNotFoundError)) throw;
            FileStamp now;
            if (out.stamped && stamp_of_path(text_fs.c_str(), now) && !now.same_file(out.folder)) return false;
            py::object err = exception_of(e);
            PyErr_SetObject(PyExc_FileNotFoundError,
                            py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
                                getattr_or(err, "errno", py::none()), getattr_or(err, "strerror", py::none()), shown)
                                .ptr());
            throw py::error_already_set();
        }
        require_trusted_stat(where, shown, os.attr("fstat")(files[i]->fd()));
        out.stamped = out.stamped && stamp_of_fd(files[i]->fd(), out.files[i]);
    }
    // Which save wrote each file (faisspickle.hpp): files of two saves are
    // what an in-place save leaves between its two renames. That save keeps
    // a second name for the old vectors in its temporary (".previous"): the
    // old pair is read whole from there while it is; where it could make
    // none (no hard links), its own document file, still in its temporary,
    // makes the new pair whole.
    std::array<std::string, 2> tokens;
    std::array<bool, 2> has;
    for (size_t i = 0; i < 2; ++i) has[i] = faiss_token_of_fd(files[i]->fd(), tokens[i]);
    out.token = has[1] ? tokens[1] : std::string();
    out.has = has;
    out.tokens = tokens;
    if (has[0] && (!has[1] || tokens[0] != tokens[1])) {
        Interrupted left = interrupted_save(os, text, dir ? dir->fd() : -1, where, tokens[0],
                                            has[1] ? &tokens[1] : nullptr, file_flags);
        if (left.previous) {
            files[0] = std::move(left.previous);
            has[0] = has[1];
            tokens[0] = tokens[1];
            out.rescued = Rescue::previous;
        } else if (left.documents) {
            files[1] = std::move(left.documents);
            has[1] = true;
            tokens[1] = tokens[0];
            out.rescued = Rescue::interrupted;
        }
    }
    // Tokens of two saves: not one pair. One file without a token was
    // written by another program (the package's files always carry one).
    out.one_save = !(has[0] && has[1] && tokens[0] != tokens[1]);
    out.whole_only = has[0] != has[1];
    // As `FAISS.load_local` reads them: the vectors with faiss (streamed from
    // the open file), then the pickled (docstore, index_to_docstore_id). The
    // files stay open (a copy of each handle is read).
    py::object faiss = import_attr("langchain_community.vectorstores.faiss", "dependable_faiss_import")();
    auto reading = [&](size_t i) { return Handle(os, open_fd(os.attr("dup")(files[i]->fd()))); };
    Handle vectors = reading(0);
    out.index = with_file(os, vectors, [&](py::handle f) {
        return faiss.attr("read_index")(faiss.attr("PyCallbackIOReader")(f.attr("read")));
    });
    Handle documents = reading(1);
    py::object loaded = with_file(os, documents, [](py::handle f) { return import_attr("pickle", "load")(f); });
    out.read = std::move(files);
    auto parts = unpack2(loaded);
    out.docstore = parts[0];
    out.mapping = parts[1];
    return true;
}

// Whether the folder at `text_fs`, or a file in it, is no longer the one read.
bool changed_since(const std::string& text_fs, const Pair& pair) {
    FileStamp now;
    if (!stamp_of_path(text_fs.c_str(), now) || !now.same_file(pair.folder)) return true;
    std::array<FileStamp, 2> files;
    return !pair_stamps(text_fs, files) || files != pair.files;
}

// ---------------------------------------------------------------------------
// The files as found, kept aside
// ---------------------------------------------------------------------------
//
// A load that drops records leaves the files as they are, but the next save
// of the process replaces them with what it kept. Before that, the two files
// the load read are copied, as found (bytes, mode, group and owner where this
// process may set them, times), into a folder "<name>.kept-<digest>" beside
// the index folder, or inside it where its parent cannot be written; the
// digest is of the two files' contents, so loads of one pair keep one copy
// (made once; whoever renames it in first wins). A copy, not a second link:
// another program that saves over the folder in place (LangChain's
// `save_local` truncates the files) cannot reach it. No save, recovery or
// load of the package takes it for an index: LangChain's `load_local` reads
// it.

constexpr std::string_view kKeptInfix = ".kept-";

// A digest of `size` bytes of the open file `fd` from its start.
std::uint64_t digest_of_fd(py::handle os, int fd, long long size) {
    Digest d;
    bool positional = py::hasattr(os, "pread");
    for (long long done = 0; done < size;) {
        long long want = std::min<long long>(size - done, 1LL << 20);
        py::object got;
        if (positional) {
            got = os.attr("pread")(fd, py::int_(want), py::int_(done));
        } else {
            os.attr("lseek")(fd, py::int_(done), os.attr("SEEK_SET"));
            got = os.attr("read")(fd, py::int_(want));
        }
        Py_ssize_t n = PyBytes_GET_SIZE(got.ptr());
        if (n <= 0) runtime_error("a file of the index ended while it was read");
        d.update(PyBytes_AS_STRING(got.ptr()), static_cast<size_t>(n));
        done += n;
    }
    return d.value();
}

// The two files found, as a copy of them must hold them.
struct Found {
    std::array<long long, 2> sizes{};
    std::array<std::uint64_t, 2> digests{};
};

// Whether `target` holds a finished copy of the two files found: a folder
// and files of this user's (or the system's), writable by no other user, no
// symbolic links, with the same bytes. Anything else of that name (another
// user's folder, files changed since) is not the copy and is never named
// for it.
bool holds_copy(const Place& p, py::handle target, const Found& found) {
    py::object os = p.os;
    py::object stat = py::module_::import("stat");
    auto own = [&](py::handle st, const char* kind) {
        py::object mode = st.attr("st_mode");
        if (!truthy(stat.attr(kind)(mode)) || (whole_number_ll(mode, "st_mode") & 0002)) return false;
        if (!py::hasattr(os, "geteuid")) return true;
        long long owner = stat_field(st, "st_uid");
        return owner == 0 || owner == whole_number_ll(os.attr("geteuid")(), "euid");
    };
    try {
        if (!own(os.attr("lstat")(target), "S_ISDIR")) return false;
        long long flags = whole_number_ll(os.attr("O_RDONLY"), "O_RDONLY");
        for (const char* extra : {"O_NOFOLLOW", "O_BINARY"})
            if (py::hasattr(os, extra)) flags |= whole_number_ll(os.attr(extra), extra);
        for (size_t i = 0; i < 2; ++i) {
            py::object file = p.ospath.attr("join")(target, kFiles[i]);
            if (truthy(p.ospath.attr("islink")(file))) return false;
            Handle h(os, open_fd(os.attr("open")(file, py::int_(flags))));
            py::object st = os.attr("fstat")(h.fd());
            if (!own(st, "S_ISREG") || stat_field(st, "st_size") != found.sizes[i] ||
                digest_of_fd(os, h.fd(), found.sizes[i]) != found.digests[i])
                return false;
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

// Make the copy `where` (in `dir`) of the two files `pair` read, as found.
void copy_aside(const Place& p, const std::array<int, 2>& fds, py::handle dir, py::handle where,
                const std::array<py::object, 2>& st, const Found& found) {
    py::object os = p.os;
    const std::array<long long, 2>& sizes = found.sizes;
    std::string prefix = sibling_prefix(p, "keep");
    clear_leftovers(p, dir, prefix, os.attr("listdir")(dir));
    // A temporary locked while it is made (no leftover then). Another load
    // clearing leftovers may meet it before the lock is taken and remove it
    // (it holds the lock meanwhile, or the folder is gone): then a new one
    // is made. Where no lock can be had at all, none clears it either.
    py::object tmp;
    int lock = -1;
    for (int attempt = 1;; ++attempt) {
        tmp = import_attr("tempfile", "mkdtemp")(py::arg("prefix") = prefix, py::arg("dir") = dir);
        std::string tmp_fs = fs_of(p, tmp);
        lock = hold_file_lock(tmp_fs.c_str(), true);
        FileStamp held, there;
        bool cleared = lock == -EWOULDBLOCK || lock == -ENOENT ||
                       (lock >= 0 && stamp_of_fd(lock, held) &&
                        !(stamp_of_path(tmp_fs.c_str(), there) && there.same_file(held)));
        if (!cleared) break;
        drop_file_lock(lock);
        lock = -1;
        if (attempt == 3) runtime_error("the copy's temporary folder kept being removed by another process");
    }
    try {
        for (size_t i = 0; i < 2; ++i) {
            py::object copy = p.ospath.attr("join")(tmp, kFiles[i]);
            CheckedFile file(copy);
            std::vector<std::uint64_t> digests;
            if (!file.copy_pieces(fds[i], 0, {sizes[i]}, digests))
                runtime_error("a file of the index ended while it was copied");
            file.finish();
            bool group_kept = adopt_owner(p, copy, st[i]).group;
            os.attr("chmod")(copy, py::int_(mode_for(st[i], 0777, group_kept)));
            os.attr("utime")(copy, py::arg("ns") = py::make_tuple(st[i].attr("st_atime_ns"), st[i].attr("st_mtime_ns")));
        }
        sync_folder(p, tmp);
        try {
            os.attr("rename")(tmp, where);
        } catch (py::error_already_set& e) {
            // Kept meanwhile by another load of the same files.
            if (!e.matches(PyExc_OSError) || !holds_copy(p, where, found)) throw;
            remove_tree(tmp);
        }
    } catch (py::error_already_set&) {
        remove_tree(tmp);
        drop_file_lock(lock);
        throw;
    }
    drop_file_lock(lock);
    sync_folder(p, dir);
    // The folder reads as the index folder does (it was private until whole).
    try {
        py::object folder_st = os.attr("stat")(p.folder);
        bool group_kept = adopt_owner(p, where, folder_st).group;
        os.attr("chmod")(where, py::int_(mode_for(folder_st, 07777, group_kept)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Remove the copies that killed loads left half-made, beside the folder and
// inside it (a live one is locked: it stays).
void clear_kept_leftovers(const Place& p) {
    std::string prefix = sibling_prefix(p, "keep");
    for (py::handle dir : {py::handle(p.parent), py::handle(p.folder)}) {
        try {
            clear_leftovers(p, dir, prefix, p.os.attr("listdir")(dir));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

// What keeping the files aside came to: `said` is what the warning adds.
struct Keeping {
    bool kept = false;
    std::string said;
    std::array<std::string, 2> wheres;  // where a copy belongs (beside the folder, inside it), once known
    long long size = 0;                 // of both files, once known
    bool no_space = false;              // a copy failed for want of space (or of quota)
};

// A path quoted for a POSIX shell (a command the user may paste).
std::string shell_quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Keep the two open files `fds` (as a load read them) aside (see above).
Keeping keep_aside(const Place& p, const std::array<int, 2>& fds) {
    py::object os = p.os;
    Keeping out;
    std::string failed, where;
    try {
        std::array<py::object, 2> st;
        Found found;
        Digest both;
        for (size_t i = 0; i < 2; ++i) {
            st[i] = os.attr("fstat")(fds[i]);
            found.sizes[i] = stat_field(st[i], "st_size");
            found.digests[i] = digest_of_fd(os, fds[i], found.sizes[i]);
            out.size += found.sizes[i];
            both.update(reinterpret_cast<const char*>(&found.digests[i]), sizeof found.digests[i]);
            both.update(reinterpret_cast<const char*>(&found.sizes[i]), sizeof found.sizes[i]);
        }
        std::string name = p.base + std::string(kKeptInfix);
        for (int shift = 60; shift >= 0; shift -= 4) name += "0123456789abcdef"[(both.value() >> shift) & 15];
        // Beside the folder, or inside it where its parent cannot be written.
        std::array<py::object, 2> dirs{p.parent, p.folder};
        std::array<py::object, 2> wheres;
        for (size_t k = 0; k < 2; ++k) {
            wheres[k] = p.ospath.attr("join")(dirs[k], name);
            out.wheres[k] = fs_of(p, wheres[k]);
            if (holds_copy(p, wheres[k], found)) {
                out.kept = true;
                out.said = "the files as found are kept in '" + str_of(wheres[k]) + "'";
                return out;
            }
        }
        where = str_of(wheres[0]);
        for (size_t k = 0; k < 2; ++k) {
            try {
                copy_aside(p, fds, dirs[k], wheres[k], st, found);
                out.kept = true;
                out.said = "the files as found are kept in '" + str_of(wheres[k]) + "'";
                return out;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                py::object err = exception_of(e);
                if (failed.empty()) failed = str_of(err);
                py::object code = err.attr("errno");
                if (!code.is_none()) {
                    long n = code.cast<long>();
#if defined(EDQUOT)
                    if (n == EDQUOT) out.no_space = true;
#endif
                    if (n == ENOSPC) out.no_space = true;
                }
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = exception_of(e);
        failed = type_name(err) + ": " + str_of(err);
    }
    // The next save would replace the only files that hold what was dropped:
    // no save of this folder goes ahead until a copy of them exists.
    out.said = "the files as found could not be copied aside (" + failed +
               "): copy them before the folder is saved again; until a copy exists no save replaces them (make "
               "room for the copy, which the next write makes, or copy the folder yourself" +
               (where.empty() ? std::string()
                               : " to '" + where + "', e.g. cp -a " + shell_quoted(p.shown) + " " + shell_quoted(where)) +
               ")";
    return out;
}

// The files found stay where they were read.
bool unkept_in_place(const Place& p, const Unkept& u) {
    for (size_t i = 0; i < 2; ++i) {
        FileStamp now, was;
        if (stamp_of_path((p.folder_fs + "/" + kFiles[i]).c_str(), now) && stamp_of_fd(u.fds[i], was) &&
            now.same_file(was))
            return true;
    }
    return false;
}

void forget_unkept(Writers& w, const std::string& folder_fs) {
    auto it = w.unkept.find(folder_fs);
    if (it == w.unkept.end()) return;
    py::object os = py::module_::import("os");
    for (int fd : it->second.fds) close_quietly(os, fd);
    w.unkept.erase(it);
}

// What lies where a copy belongs, into `u` (`there`, `looks`).
void look_where(Unkept& u) {
    for (size_t k = 0; k < 2; ++k) {
        const std::string& where = u.wheres[k];
        std::array<std::string, 3> paths{where, where + "/" + kFiles[0], where + "/" + kFiles[1]};
        for (size_t j = 0; j < 3; ++j) {
            FileStamp st;
            u.there[k * 3 + j] = !where.empty() && stamp_of_path(paths[j].c_str(), st);
            u.looks[k * 3 + j] = u.there[k * 3 + j] ? st : FileStamp{};
        }
    }
}

// A try to copy the files failed (`k`) at `now`: what the next call goes by.
void note_unkept_try(const Place& p, Unkept& u, const Keeping& k, double now) {
    u.tried_at = now;
    u.wheres = k.wheres;
    u.size = k.size;
    u.no_space = k.no_space;
    u.said = "Cannot write the FAISS index at '" + p.shown + "': a load dropped records from its files, and " + k.said +
             ".";
    look_where(u);
}

// Whether another try to copy the files may be made now (see `Unkept`).
bool unkept_try_due(const Place& p, const Unkept& u, double now) {
    if (u.said.empty() || now - u.tried_at >= kUnkeptRetryS) return true;
    Unkept looked = u;
    look_where(looked);
    if (looked.there != u.there || looked.looks != u.looks) return true;  // someone put (part of) a copy there
    if (!u.no_space || !py::hasattr(p.os, "statvfs")) return false;
    for (const std::string& where : u.wheres) {
        if (where.empty()) continue;
        try {
            py::object fs = p.os.attr("statvfs")(p.ospath.attr("dirname")(p.os.attr("fsdecode")(py::bytes(where))));
            if (stat_field(fs, "f_bavail") * stat_field(fs, "f_frsize") > u.size) return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
    return false;
}

void settle_unkept(Writers& w, const Place& p) {
    auto it = w.unkept.find(p.folder_fs);
    if (it == w.unkept.end()) return;
    // The files left the folder (moved away, or put elsewhere by hand): a
    // save no longer replaces them.
    if (!unkept_in_place(p, it->second)) {
        forget_unkept(w, p.folder_fs);
        return;
    }
    double now = PyFloat_AsDouble(import_attr("time", "monotonic")().ptr());
    it = w.unkept.find(p.folder_fs);
    if (it == w.unkept.end()) return;
    {
        Unkept u = it->second;  // (the checks below call Python)
        bool due = !u.copying && unkept_try_due(p, u, now);
        it = w.unkept.find(p.folder_fs);
        if (it == w.unkept.end()) return;
        if (!due || it->second.copying) {
            if (!u.said.empty()) runtime_error(u.said);
            runtime_error("Cannot write the FAISS index at '" + p.shown +
                          "': a load dropped records from its files, which are being copied aside; no save replaces "
                          "them until a copy exists");
        }
    }
    // Copied from handles of its own (another thread may settle the entry
    // meanwhile, closing the table's).
    it->second.copying = true;
    struct Copying {
        Writers& w;
        const std::string& folder_fs;
        ~Copying() {
            auto at = w.unkept.find(folder_fs);
            if (at != w.unkept.end()) at->second.copying = false;
        }
    } copying{w, p.folder_fs};
    std::array<std::unique_ptr<Handle>, 2> own;
    std::array<int, 2> fds{};
    std::array<int, 2> held = it->second.fds;
    for (size_t i = 0; i < 2; ++i) {
        own[i] = std::make_unique<Handle>(p.os, open_fd(p.os.attr("dup")(held[i])));
        fds[i] = own[i]->fd();
    }
    Keeping k = keep_aside(p, fds);
    if (k.kept) {
        forget_unkept(w, p.folder_fs);
        return;
    }
    it = w.unkept.find(p.folder_fs);
    if (it == w.unkept.end()) runtime_error("Cannot write the FAISS index at '" + p.shown +
                                            "': a load dropped records from its files, and " + k.said + ".");
    note_unkept_try(p, it->second, k, now);
    runtime_error(it->second.said);
}

}  // namespace

bool reconcile_faiss_store(py::handle store, const std::string& where, py::handle logger) {
    Agreement a = agreement_of(store);
    if (!a.applies || a.agrees) return false;
    apply_agreement(store, a, where, logger);
    return true;
}

py::object load_faiss_folder(py::handle faiss_cls, py::handle path, py::handle embeddings, py::handle logger,
                             FaissWriters writers_mode, py::handle kwargs) {
    recover_faiss_folder(path, logger);
    Place p = place_of(path);
    py::object os = p.os;
    py::object text = os.attr("fspath")(path);
    std::string where = to_string(text);
    std::string text_fs = fs_of(p, text);
    py::dict options = (!kwargs || kwargs.is_none()) ? py::dict() : expect_dict(kwargs, "kwargs");
    bool by_handle = truthy(os.attr("supports_dir_fd").attr("__contains__")(os.attr("open")));
    for (int attempt = 1;; ++attempt) {
        Pair pair;
        if (!read_pair(os, text, where, by_handle, pair)) {
            if (attempt < kReadTries) continue;
            runtime_error("Cannot load the FAISS index at '" + where + "': it kept being replaced while read");
        }
        py::object store = faiss_cls(embeddings, pair.index, pair.docstore, pair.mapping, **options);
        Agreement a = agreement_of(store, pair.one_save, pair.whole_only);
        bool disagrees = a.applies && !a.agrees;
        // A save that replaced the files in place between the two reads:
        // read again.
        if ((disagrees || pair.rescued != Rescue::none) && pair.stamped && attempt < kReadTries &&
            changed_since(text_fs, pair))
            continue;
        if (writers_mode == FaissWriters::one) {
            Seen seen;
            seen.has = pair.has;
            seen.tokens = pair.tokens;
            seen.stamped = pair.stamped;
            seen.stamps = pair.files;
            seen.folder_stamped = pair.stamped;
            seen.folder = pair.folder;
            writers().seen[p.folder_fs] = seen;
            note_route(writers(), p);
            note_store(writers(), store, seen);
        }
        if (pair.rescued == Rescue::previous)
            log(logger, WARNING,
                "FAISS index at '%s' was left mid-save (its two files are of two saves); loaded the previous save, "
                "whose vectors the interrupted save kept beside them",
                py::str(where));
        if (pair.rescued == Rescue::interrupted)
            log(logger, WARNING,
                "FAISS index at '%s' was left mid-save (its two files are of two saves); loaded the interrupted "
                "save whole, whose document file it left in its temporary",
                py::str(where));
        // What killed loads left of their copies goes (the folder was found
        // trusted first).
        clear_kept_leftovers(p);
        if (writers_mode == FaissWriters::one) forget_unkept(writers(), p.folder_fs);
        if (disagrees) {
            // A folder with one writer is saved over next from what is kept
            // here: the files as found go aside first; where they cannot,
            // they are held open and no save replaces them until they can
            // (`settle_unkept`). (A folder of several writers is rebuilt by
            // its owner from its own record.)
            std::string kept;
            if (writers_mode == FaissWriters::one && pair.read[0] && pair.read[1]) {
                std::array<int, 2> fds{pair.read[0]->fd(), pair.read[1]->fd()};
                Keeping k = keep_aside(p, fds);
                kept = k.said;
                if (!k.kept) {
                    Unkept u;
                    for (size_t i = 0; i < 2; ++i) u.fds[i] = open_fd(os.attr("dup")(fds[i]));
                    note_unkept_try(p, u, k, PyFloat_AsDouble(import_attr("time", "monotonic")().ptr()));
                    Writers& w = writers();
                    forget_unkept(w, p.folder_fs);
                    w.unkept[p.folder_fs] = u;
                }
            }
            apply_agreement(store, a, where, logger, kept);
        }
        return store;
    }
}

}  // namespace vh
