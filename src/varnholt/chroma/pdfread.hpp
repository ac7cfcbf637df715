// Reading one PDF file with PyPDF2: its document information and its pages'
// text, made storable. Shared by the PDF loader (which reads in its own
// process only when told to) and its reading processes; also the messages
// the two exchange.
#pragma once

#include "vh/kit.hpp"

#include <string>

namespace pdfread {

// What a reading may cost before parsing (the file) and of its result (the
// text): -1 for no bound; `*_setting` names the setting for the error line
// ("VH_PDF_MAX_FILE_MB=256").
struct Bounds {
    long long file_bytes = -1;
    std::string file_setting;
    long long text_chars = -1;
    std::string text_setting;
};

// One file's information values (text, or None where the file has none that
// is usable: the caller's default applies; one longer than 4,096 characters
// is cut there and "[...]" appended, since every chunk carries it) and its
// pages' text, each page's followed by one newline, with U+FFFD for every
// lone surrogate.
struct PdfText {
    py::object author, title, created;
    py::object text;
};

// What is cheap and clear before a file is opened: something sits at `path`
// (links followed), it is a regular file, within the file bound. Raises
// (OSError, or RuntimeError naming what is there or the bound) otherwise.
void check_path(py::handle path, const Bounds& bounds);

// Read the regular file at `path` (never anything else: a FIFO, a device, a
// socket or a folder is refused without being read) with `reader_class`
// (PyPDF2's PdfReader). Raises what reading raises.
PdfText read_pdf(py::handle path, const Bounds& bounds, py::handle reader_class);

// `s` with every lone surrogate replaced by U+FFFD (the same object when it
// has none).
py::object storable_text(py::handle s);

// A request: the path and the bounds, and the lowest level of log record
// the caller shows (so the reader forwards only those).
std::string request(py::handle path, const Bounds& bounds, int log_level);
struct Request {
    py::object path;
    Bounds bounds;
    int log_level = 30;
};
Request read_request(const std::string& message);

// A reply: what the file gave, or why it could not be read; the log
// records and warnings reading it made (each a list: "log", logger name,
// level, message, path, line, function; or "warning", message, category's
// module and qualified name, file, line), and how many more were left out.
enum class Status : int { read = 0, failed = 1, out_of_memory = 2 };
struct Reply {
    Status status = Status::failed;
    py::object message = py::none();  // failed: the error's text
    PdfText text;                     // read
    py::list records;
    long long dropped = 0;
};
std::string reply(const Reply& r);
// ValueError when the message is not a reply.
Reply read_reply(const std::string& message);

}  // namespace pdfread
