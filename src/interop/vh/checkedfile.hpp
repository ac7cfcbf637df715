// A new file written so that a file cut short is an error, never a file that
// looks complete: every write, the fsync and the close are checked (a disk
// that fills, a quota, a file-size limit, a network file system refusing the
// last block all raise OSError).
#pragma once

#include "vh/core.hpp"
#include "vh/platform.hpp"

#include <initializer_list>
#include <memory>
#include <string>

namespace vh {

// Whether `e` is an OSError whose errno is one of `codes`.
bool is_oserror_with(py::error_already_set& e, std::initializer_list<int> codes);

class CheckedFile {
public:
    // Creates (or truncates) `path`, mode 0666 less the umask.
    explicit CheckedFile(py::handle path);
    // A file not finished is closed (and left for the caller to remove).
    ~CheckedFile();
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    // Bytes, gathered into blocks of about 1 MiB before they are written.
    void put(const char* data, size_t n);
    // `n` bytes of `buffer` (any object with the buffer protocol), written as
    // they are when large (no copy), else gathered like `put`.
    void put_buffer(py::handle buffer, Py_ssize_t n);
    // `n` bytes of the open file `fd` from `offset` on, copied by the system
    // where it can (`os.copy_file_range`), else read and written in blocks.
    void copy_range(int fd, long long offset, long long n);
    // Bytes handed over so far: where the next byte lands in the file.
    long long tell() const;
    // A Python callable `write(data)` (data: any object with the buffer
    // protocol) that hands data to `put_buffer`; what `pickle.Pickler` and
    // FAISS's callback writer write to, so neither makes the whole file in
    // memory first. Valid while this object lives.
    py::object writer();
    // Write what is gathered, fsync, close; the stamp of the file written
    // (false in `stamped` where the platform gives none).
    void finish();
    bool stamped() const;
    const FileStamp& stamp() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Close `fd` through `os` from a destructor: an error of the close is
// dropped, one already pending is kept, and nothing runs without the GIL
// (a thread ended at interpreter exit leaves the handle to the process).
void close_quietly(py::handle os, int fd) noexcept;

}  // namespace vh
