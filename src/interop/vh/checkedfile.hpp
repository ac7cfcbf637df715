// A new file written so that a file cut short is an error, never a file that
// looks complete: every write, the fsync and the close are checked (a disk
// that fills, a quota, a file-size limit, a network file system refusing the
// last block all raise OSError).
#pragma once

#include "vh/core.hpp"
#include "vh/platform.hpp"

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vh {

// Whether `e` is an OSError whose errno is one of `codes`.
bool is_oserror_with(py::error_already_set& e, std::initializer_list<int> codes);

// A 64-bit digest of bytes handed over in any number of parts (the same bytes
// give the same value in one process, however they are split): to tell
// whether bytes are still the ones written, not a cryptographic hash. About
// as fast as memory is read.
class Digest {
public:
    Digest();
    void update(const char* data, size_t n);
    std::uint64_t value() const;

private:
    std::uint64_t lanes_[4];
    char tail_[32];
    size_t held_ = 0;
    std::uint64_t total_ = 0;
};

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
    // Consecutive pieces of the open file `fd` from `offset` on, of the
    // given `lengths`, read and written in blocks; `digests` gets each
    // piece's digest (as `Digest` gives it), so that the caller can tell
    // whether they are still the bytes it wrote there. False when the file
    // ends before the last piece (what was copied stays written).
    bool copy_pieces(int fd, long long offset, const std::vector<long long>& lengths,
                     std::vector<std::uint64_t>& digests);
    // From here on, a digest of every byte handed over (until `take_digest`).
    void start_digest();
    std::uint64_t take_digest();
    // Drop everything written so far: the file is empty again.
    void restart();
    // Bytes handed over so far: where the next byte lands in the file.
    long long tell() const;
    // A Python callable `write(data)` (data: any object with the buffer
    // protocol) that hands data to `put_buffer`; what `pickle.Pickler` and
    // FAISS's callback writer write to, so neither makes the whole file in
    // memory first. Valid while this object lives.
    py::object writer();
    // Write what is gathered, fsync, close.
    void finish();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Close `fd` through `os` from a destructor: an error of the close is
// dropped, one already pending is kept, and nothing runs without the GIL
// (a thread ended at interpreter exit leaves the handle to the process).
void close_quietly(py::handle os, int fd) noexcept;

}  // namespace vh
