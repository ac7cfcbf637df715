#include "vh/checkedfile.hpp"

#include "vh/numbers.hpp"

#include <algorithm>
#include <cerrno>

namespace vh {

namespace {

constexpr size_t kBlock = size_t(1) << 20;
// At most what one write may take everywhere.
constexpr Py_ssize_t kChunk = Py_ssize_t(1) << 30;

}  // namespace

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
    std::string block;
    long long at = 0;
    bool open = false;
    bool kernel_copy = true;  // os.copy_file_range, until it is refused
    bool stamped = false;
    FileStamp stamp;

    // Everything of `view` (a memoryview of bytes).
    void write_all(py::handle view, Py_ssize_t total) {
        for (Py_ssize_t done = 0; done < total;) {
            py::object part = py::reinterpret_steal<py::object>(
                PySequence_GetSlice(view.ptr(), done, std::min(total, done + kChunk)));
            if (!part) throw_python();
            long long n = whole_number_ll(os_write(fd, part), "written");
            if (n <= 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            done += static_cast<Py_ssize_t>(n);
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
    s.open = true;
    s.kernel_copy = py::hasattr(s.os, "copy_file_range");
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
bool CheckedFile::stamped() const { return state_->stamped; }
const FileStamp& CheckedFile::stamp() const { return state_->stamp; }

void CheckedFile::put(const char* data, size_t n) {
    State& s = *state_;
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
        s.block.append(static_cast<const char*>(buf.buf), len);
        PyBuffer_Release(&buf);
        s.at += static_cast<long long>(len);
        if (s.block.size() >= kBlock) s.drain();
        return;
    }
    s.drain();
    py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(buffer.ptr()));
    if (!view) throw_python();
    view = view.attr("cast")("B");
    s.write_all(view, n);
    s.at += static_cast<long long>(n);
}

void CheckedFile::copy_range(int fd, long long offset, long long n) {
    State& s = *state_;
    if (n <= 0) return;
    s.drain();
    long long done = 0;
    // The system copies (no bytes through this process) where it can; a
    // refusal for the file system's sake (not for want of space) falls back
    // to reading and writing.
    while (done < n && s.kernel_copy) {
        try {
            long long got = whole_number_ll(
                s.os.attr("copy_file_range")(fd, s.fd, py::int_(std::min<long long>(n - done, kChunk)),
                                             py::int_(offset + done)),
                "copied");
            if (got <= 0) break;  // the source ends early: read it to find out
            done += got;
        } catch (py::error_already_set& e) {
            if (!is_oserror_with(e, {EXDEV, ENOSYS, EINVAL, EOPNOTSUPP, ENOTSUP})) throw;
            s.kernel_copy = false;
        }
    }
    bool positional = py::hasattr(s.os, "pread");
    while (done < n) {
        long long want = std::min<long long>(n - done, static_cast<long long>(kBlock));
        py::object got;
        if (positional) {
            got = s.os.attr("pread")(fd, py::int_(want), py::int_(offset + done));
        } else {
            s.os.attr("lseek")(fd, py::int_(offset + done), s.os.attr("SEEK_SET"));
            got = s.os.attr("read")(fd, py::int_(want));
        }
        Py_ssize_t len = PyBytes_GET_SIZE(got.ptr());
        if (len <= 0) runtime_error("a file this save copies from ended early");
        s.write_all(py::reinterpret_steal<py::object>(PyMemoryView_FromObject(got.ptr())), len);
        done += len;
    }
    s.at += n;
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
    int raw = static_cast<int>(whole_number_ll(s.fd, "fd"));
    s.stamped = stamp_of_fd(raw, s.stamp);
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
