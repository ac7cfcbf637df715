#include "vh/checkedfile.hpp"

#include "vh/numbers.hpp"
#include "vh/threads.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__linux__)
#include <sched.h>
#include <unistd.h>
#endif

namespace vh {

namespace {

constexpr size_t kBlock = size_t(1) << 20;
// A write goes out in pieces of at most this size. After each piece the
// system is asked to start putting it on the disk, so that the fsync at the
// end has little left to do, and the processor is offered to any thread
// waiting for it: copying tens of megabytes into the page cache then comes
// in slices of a fraction of a millisecond rather than whole scheduler
// ticks, which a search spread over every core (FAISS's thread pool) would
// otherwise wait for. With an idle processor the offer returns at once.
constexpr Py_ssize_t kPiece = Py_ssize_t(1) << 20;

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP3 = 0x165667B19E3779F9ULL,
                        kP4 = 0x85EBCA77C2B2AE63ULL, kP5 = 0x27D4EB2F165667C5ULL;

inline std::uint64_t rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
inline std::uint64_t word(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint64_t mix(std::uint64_t acc, std::uint64_t in) { return rotl(acc + in * kP2, 31) * kP1; }

}  // namespace

Digest::Digest() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

void Digest::update(const char* p, size_t n) {
    total_ += n;
    if (held_) {
        size_t take = std::min(n, sizeof tail_ - held_);
        std::memcpy(tail_ + held_, p, take);
        held_ += take;
        p += take;
        n -= take;
        if (held_ < sizeof tail_) return;
        for (int k = 0; k < 4; ++k) lanes_[k] = mix(lanes_[k], word(tail_ + 8 * k));
        held_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32)
        for (int k = 0; k < 4; ++k) lanes_[k] = mix(lanes_[k], word(p + 8 * k));
    std::memcpy(tail_, p, n);
    held_ = n;
}

std::uint64_t Digest::value() const {
    std::uint64_t h = total_ >= 32 ? rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18)
                                   : lanes_[2] + kP5;
    if (total_ >= 32)
        for (std::uint64_t lane : lanes_) h = (h ^ mix(0, lane)) * kP1 + kP4;
    h += total_;
    size_t i = 0;
    for (; i + 8 <= held_; i += 8) h = rotl(h ^ mix(0, word(tail_ + i)), 27) * kP1 + kP4;
    for (; i < held_; ++i) h = rotl(h ^ (static_cast<unsigned char>(tail_[i]) * kP5), 11) * kP1;
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    h ^= h >> 32;
    return h;
}

bool is_oserror_with(py::error_already_set& e, std::initializer_list<int> codes) {
    if (!e.matches(PyExc_OSError)) return false;
    py::object no = getattr_or(e.value(), "errno", py::none());
    if (!PyLong_Check(no.ptr())) return false;
    long n = PyLong_AsLong(no.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::find(codes.begin(), codes.end(), static_cast<int>(n)) != codes.end();
}

struct CheckedFile::State {
    py::object os, fd;
    py::object os_write;
    int raw_fd = -1;
    long long written = 0;  // bytes written to the file so far (its size)
    std::string block;
    long long at = 0;
    bool open = false;
    bool digesting = false;
    Digest digest;

    void note(const char* data, size_t n) {
        if (digesting) digest.update(data, n);
    }

#if defined(__linux__)
    // One piece of at most `n` bytes from `data` written at the end of the
    // file (`raw_fd`), its writing to the disk begun and the processor
    // offered to waiting threads, all in one release of the GIL: a second
    // release per piece would cost a save a switch interval per piece beside
    // any thread running Python. What the write took (> 0), or an OSError.
    // Starting the writing is advisory: an error there (a file system that
    // does not offer it) shows, if it matters, at the fsync.
    long long write_piece(const char* data, size_t n) {
        for (;;) {
            int err = 0;
            long long got = without_gil([&]() -> long long {
                ssize_t w = ::write(raw_fd, data, n);
                if (w < 0) {
                    err = errno;
                    return -1;
                }
                if (w > 0) {
                    (void)::sync_file_range(raw_fd, written, w, SYNC_FILE_RANGE_WRITE);
                    (void)::sched_yield();
                }
                return static_cast<long long>(w);
            });
            if (got > 0) return got;
            if (got < 0 && err == EINTR) {
                if (PyErr_CheckSignals() < 0) throw_python();  // as os.write does
                continue;
            }
            errno = got == 0 ? EIO : err;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
    }
#endif

    // Everything of `view` (a memoryview of bytes).
    void write_all(py::handle view, Py_ssize_t total) {
#if defined(__linux__)
        Py_buffer buf;
        if (raw_fd >= 0 && PyObject_GetBuffer(view.ptr(), &buf, PyBUF_SIMPLE) == 0) {
            struct Release {
                Py_buffer* b;
                ~Release() { PyBuffer_Release(b); }
            } release{&buf};
            const char* data = static_cast<const char*>(buf.buf);
            total = std::min(total, buf.len);
            for (Py_ssize_t done = 0; done < total;) {
                long long n = write_piece(data + done, static_cast<size_t>(std::min(total - done, kPiece)));
                done += static_cast<Py_ssize_t>(n);
                written += n;
            }
            return;
        }
        PyErr_Clear();
#endif
        for (Py_ssize_t done = 0; done < total;) {
            py::object part = py::reinterpret_steal<py::object>(
                PySequence_GetSlice(view.ptr(), done, std::min(total, done + kPiece)));
            if (!part) throw_python();
            long long n = whole_number_ll(os_write(fd, part), "written");
            if (n <= 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            done += static_cast<Py_ssize_t>(n);
            written += n;
        }
    }
    void drain() {
        if (block.empty()) return;
        py::bytes all(block);
        block.clear();
        write_all(py::reinterpret_steal<py::object>(PyMemoryView_FromObject(all.ptr())), PyBytes_GET_SIZE(all.ptr()));
    }
};

CheckedFile::CheckedFile(py::handle path) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.os = py::module_::import("os");
    long long flags = whole_number_ll(s.os.attr("O_WRONLY"), "O_WRONLY") |
                      whole_number_ll(s.os.attr("O_CREAT"), "O_CREAT") |
                      whole_number_ll(s.os.attr("O_TRUNC"), "O_TRUNC");
    for (const char* extra : {"O_BINARY", "O_CLOEXEC"})
        if (py::hasattr(s.os, extra)) flags |= whole_number_ll(s.os.attr(extra), extra);
    s.fd = s.os.attr("open")(path, py::int_(flags), py::int_(0666));
    s.os_write = s.os.attr("write");
    s.raw_fd = static_cast<int>(whole_number_ll(s.fd, "fd"));
    s.open = true;
}

CheckedFile::~CheckedFile() {
    State& s = *state_;
    if (!s.open || !PyGILState_Check()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        s.os.attr("close")(s.fd);
    } catch (py::error_already_set&) {
    }
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
    s.open = false;
}

long long CheckedFile::tell() const { return state_->at; }

void CheckedFile::start_digest() {
    state_->digest = Digest();
    state_->digesting = true;
}

std::uint64_t CheckedFile::take_digest() {
    state_->digesting = false;
    return state_->digest.value();
}

void CheckedFile::restart() {
    State& s = *state_;
    s.block.clear();
    s.digesting = false;
    s.os.attr("ftruncate")(s.fd, py::int_(0));
    s.os.attr("lseek")(s.fd, py::int_(0), s.os.attr("SEEK_SET"));
    s.at = 0;
    s.written = 0;
}

void CheckedFile::put(const char* data, size_t n) {
    State& s = *state_;
    s.note(data, n);
    s.block.append(data, n);
    s.at += static_cast<long long>(n);
    if (s.block.size() >= kBlock) s.drain();
}

void CheckedFile::put_buffer(py::handle buffer, Py_ssize_t n) {
    State& s = *state_;
    if (static_cast<size_t>(n) < kBlock) {
        Py_buffer buf;
        if (PyObject_GetBuffer(buffer.ptr(), &buf, PyBUF_SIMPLE) < 0) throw_python();
        size_t len = std::min(static_cast<size_t>(buf.len), static_cast<size_t>(n));
        s.note(static_cast<const char*>(buf.buf), len);
        s.block.append(static_cast<const char*>(buf.buf), len);
        PyBuffer_Release(&buf);
        s.at += static_cast<long long>(len);
        if (s.block.size() >= kBlock) s.drain();
        return;
    }
    s.drain();
    if (s.digesting) {
        Py_buffer buf;
        if (PyObject_GetBuffer(buffer.ptr(), &buf, PyBUF_SIMPLE) < 0) throw_python();
        s.note(static_cast<const char*>(buf.buf), std::min(static_cast<size_t>(buf.len), static_cast<size_t>(n)));
        PyBuffer_Release(&buf);
    }
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
    if (!view) throw_python();
    view = view.attr("cast")("B");
    s.write_all(view, n);
    s.at += static_cast<long long>(n);
}

bool CheckedFile::copy_pieces(int fd, long long offset, const std::vector<long long>& lengths,
                              std::vector<std::uint64_t>& digests) {
    State& s = *state_;
    digests.clear();
    digests.reserve(lengths.size());
    s.drain();
    // Read through this process (not copied by the system) so that each
    // piece's bytes are known to be the ones written there.
    bool positional = py::hasattr(s.os, "pread");
    long long total = 0;
    for (long long n : lengths) total += n;
    size_t piece = 0;
    long long left_in_piece = lengths.empty() ? 0 : lengths[0];
    Digest d;
    long long done = 0;
    auto close_pieces = [&] {
        while (piece < lengths.size() && left_in_piece == 0) {
            digests.push_back(d.value());
            d = Digest();
            if (++piece < lengths.size()) left_in_piece = lengths[piece];
        }
    };
    close_pieces();
    while (done < total) {
        long long want = std::min<long long>(total - done, static_cast<long long>(kBlock));
        py::object got;
        if (positional) {
            got = s.os.attr("pread")(fd, py::int_(want), py::int_(offset + done));
        } else {
            s.os.attr("lseek")(fd, py::int_(offset + done), s.os.attr("SEEK_SET"));
            got = s.os.attr("read")(fd, py::int_(want));
        }
        Py_ssize_t len = PyBytes_GET_SIZE(got.ptr());
        if (len <= 0) return false;
        const char* p = PyBytes_AS_STRING(got.ptr());
        for (Py_ssize_t at = 0; at < len;) {
            long long take = std::min<long long>(left_in_piece, len - at);
            d.update(p + at, static_cast<size_t>(take));
            at += static_cast<Py_ssize_t>(take);
            left_in_piece -= take;
            close_pieces();
        }
        s.write_all(py::reinterpret_steal<py::object>(PyMemoryView_FromObject(got.ptr())), len);
        s.at += len;
        done += len;
    }
    return true;
}

py::object CheckedFile::writer() {
    std::weak_ptr<State> weak = state_;
    CheckedFile* self = this;
    return py::cpp_function([weak, self](py::handle data) -> py::object {
        if (weak.expired()) runtime_error("write to a file that is closed");
        Py_buffer buf;
        if (PyObject_GetBuffer(data.ptr(), &buf, PyBUF_SIMPLE) < 0) throw_python();
        Py_ssize_t n = buf.len;
        PyBuffer_Release(&buf);
        self->put_buffer(data, n);
        return py::int_(n);
    });
}

void CheckedFile::finish() {
    State& s = *state_;
    s.drain();
    try {
        s.os.attr("fsync")(s.fd);
    } catch (py::error_already_set& e) {
        // A file system that offers no fsync for this kind of file.
        if (!is_oserror_with(e, {EINVAL, ENOTSUP, EOPNOTSUPP})) throw;
    }
    s.open = false;
    s.os.attr("close")(s.fd);
}

void close_quietly(py::handle os, int fd) noexcept {
    if (fd < 0 || !PyGILState_Check()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    try {
        os.attr("close")(fd);
    } catch (py::error_already_set&) {
    }
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

}  // namespace vh
