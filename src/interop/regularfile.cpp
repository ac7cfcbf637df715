/*
 * Hashes a path with SHA-256 only when it is a regular file. HeldFile stats the path, opens it
 * read-only, then checks the descriptor's own mode, so a path swapped between the stat and the
 * open is still refused. On refusal *kind names what was found and the descriptor is closed.
 * named_by compares device and inode to tell whether a path still names the held file.
 */
#include "vh/regularfile.hpp"

#include "vh/checkedfile.hpp"

namespace vh {

const char* irregular_kind(py::handle st_mode) {
    py::object stat = py::module_::import("stat");
    auto is = [&](const char* test) { return truthy(stat.attr(test)(st_mode)); };
    // nullptr means regular; a mode that no test matches is reported as "not a file".
    if (is("S_ISREG")) return nullptr;
    return is("S_ISFIFO")  ? "a FIFO"
           : is("S_ISCHR") ? "a character device"
           : is("S_ISBLK") ? "a block device"
           : is("S_ISDIR") ? "a directory"
           : is("S_ISSOCK") ? "a socket"
                            : "not a file";
}

HeldFile::HeldFile(py::handle path, const char** kind) : os_(py::module_::import("os")) {
    *kind = irregular_kind(os_.attr("stat")(path).attr("st_mode"));
    if (*kind) return;
    long long flags = os_.attr("O_RDONLY").cast<long long>();
    // O_NONBLOCK keeps the open from waiting on a FIFO swapped in after the stat; a flag this
    // platform lacks adds 0.
    for (const char* extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"})
        flags |= getattr_or(os_, extra, py::int_(0)).cast<long long>();
    fd_ = os_.attr("open")(path, py::int_(flags)).cast<int>();
    try {
        py::object st = os_.attr("fstat")(py::int_(fd_));
        *kind = irregular_kind(st.attr("st_mode"));
        dev_ = st.attr("st_dev");
        ino_ = st.attr("st_ino");
    } catch (...) {
        close();
        throw;
    }
    if (*kind) close();
}

void HeldFile::close() noexcept {
    if (fd_ < 0) return;
    close_quietly(os_, fd_);
    fd_ = -1;
}

bool HeldFile::named_by(py::handle path) {
    if (fd_ < 0) return false;
    py::object st;
    try {
        st = os_.attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
    py::object dev = st.attr("st_dev"), ino = st.attr("st_ino");
    return dev.equal(dev_) && ino.equal(ino_);
}

py::object HeldFile::sha256() {
    if (fd_ < 0) runtime_error("the file is not held open");
    // Rewinds so that each call hashes the whole file.
    os_.attr("lseek")(py::int_(fd_), py::int_(0), os_.attr("SEEK_SET"));
    // Read through an unbuffered file object on the descriptor (closed by
    // this object, not by it), into one buffer used again for every block.
    py::object file = py::module_::import("io").attr("FileIO")(py::int_(fd_), "rb", py::arg("closefd") = false);
    py::object digest = import_attr("hashlib", "sha256")();
    py::object buffer = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, 1 << 20));
    if (!buffer) throw_python();
    py::object view = import_attr("builtins", "memoryview")(buffer);
    py::object readinto = file.attr("readinto"), update = digest.attr("update");
    try {
        for (;;) {
            if (PyErr_CheckSignals() < 0) throw_python();
            py::object got = readinto(buffer);
            // A None from readinto, which a non-blocking read with no data gives, ends the loop
            // like end of file.
            long long n = got.is_none() ? 0 : got.cast<long long>();
            if (n <= 0) break;
            update(view[py::slice(0, n, 1)]);
        }
    } catch (py::error_already_set&) {
        // The view is released before rethrowing, so the buffer is no longer exported.
        view.attr("release")();
        throw;
    }
    view.attr("release")();
    return digest.attr("hexdigest")();
}

py::object regular_file_sha256(py::handle path, const char** kind) {
    HeldFile file(path, kind);
    if (*kind) return py::none();
    return file.sha256();
}

}  // namespace vh
