#include "vh/regularfile.hpp"

#include "vh/checkedfile.hpp"

namespace vh {

const char* irregular_kind(py::handle st_mode) {
    py::object stat = py::module_::import("stat");
    auto is = [&](const char* test) { return truthy(stat.attr(test)(st_mode)); };
    if (is("S_ISREG")) return nullptr;
    return is("S_ISFIFO")  ? "a FIFO"
           : is("S_ISCHR") ? "a character device"
           : is("S_ISBLK") ? "a block device"
           : is("S_ISDIR") ? "a directory"
           : is("S_ISSOCK") ? "a socket"
                            : "not a file";
}

py::object regular_file_sha256(py::handle path, const char** kind) {
    py::object os = py::module_::import("os");
    *kind = irregular_kind(os.attr("stat")(path).attr("st_mode"));
    if (*kind) return py::none();
    long long flags = os.attr("O_RDONLY").cast<long long>();
    for (const char* extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"})
        flags |= getattr_or(os, extra, py::int_(0)).cast<long long>();
    py::object fd = os.attr("open")(path, py::int_(flags));
    struct Closer {
        py::object os;
        int fd;
        ~Closer() { close_quietly(os, fd); }
    } closer{os, fd.cast<int>()};
    *kind = irregular_kind(os.attr("fstat")(fd).attr("st_mode"));
    if (*kind) return py::none();
    // Read through an unbuffered file object on the handle (closed above, not
    // by it), into one buffer used again for every block.
    py::object file = py::module_::import("io").attr("FileIO")(fd, "rb", py::arg("closefd") = false);
    py::object digest = import_attr("hashlib", "sha256")();
    py::object buffer = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, 1 << 20));
    if (!buffer) throw_python();
    py::object view = import_attr("builtins", "memoryview")(buffer);
    py::object readinto = file.attr("readinto"), update = digest.attr("update");
    try {
        for (;;) {
            if (PyErr_CheckSignals() < 0) throw_python();
            py::object got = readinto(buffer);
            long long n = got.is_none() ? 0 : got.cast<long long>();
            if (n <= 0) break;
            update(view[py::slice(0, n, 1)]);
        }
    } catch (py::error_already_set&) {
        view.attr("release")();
        throw;
    }
    view.attr("release")();
    return digest.attr("hexdigest")();
}

}  // namespace vh
