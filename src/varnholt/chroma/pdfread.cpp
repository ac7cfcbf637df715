/*
 * Reads one PDF into its document-information values and its pages' text, each within a file-size
 * bound and a text-length bound, and encodes and decodes the request and reply messages that a
 * loader and a reading process exchange. read_pdf first reads the whole file through
 * read_regular_file and hands the bytes, held in memory, to the given reader class. It converts
 * /Author, /Title and /CreationDate through info_value, then joins the pages' text, checking the
 * running character count after each page. storable_text is the last step for every text, so lone
 * surrogates become U+FFFD. request and read_request, like reply and read_reply, must agree on the
 * order of their list items; the read side checks each item's type and raises ValueError on any
 * mismatch.
 */
#include "pdfread.hpp"

#include "vh/hotpath.hpp"
#include "vh/regularfile.hpp"
#include "vh/workers.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace pdfread {

namespace {

// A document-information value is copied into every chunk's metadata: one
// longer than this keeps its first characters and the marker.
constexpr Py_ssize_t kMaxInfoChars = 4096;
constexpr const char* kInfoCut = "[...]";

// Divides by 2^20 and keeps one decimal, so 268435456 bytes reads "256.0 MB".
std::string megabytes(long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / double(1 << 20));
    return buf;
}

// A document-information value as text: a reference resolved to what it
// points at, a text string as it stands, a byte string that PyPDF2 could not
// decode as UTF-16 (with its byte-order mark) or UTF-8 with replacement or
// else byte for byte, a number in decimal, a boolean as true or false;
// None for null, an array, a dictionary or a stream. Cut at kMaxInfoChars.
py::object info_value(py::handle raw) {
    py::object value = py::reinterpret_borrow<py::object>(raw);
    py::object indirect = vh::import_attr("PyPDF2.generic", "IndirectObject");
    // Follows at most 32 references, so a chain that points back at itself still ends; a value
    // that is still a reference then goes through the type checks below.
    for (int depth = 0; depth < 32 && vh::isinstance(value, indirect); ++depth) {
        try {
            value = value.attr("get_object")();
        } catch (py::error_already_set& e) {
            // An ordinary error while resolving, such as a dangling reference, makes the value
            // count as absent; errors outside Exception, such as KeyboardInterrupt, still
            // propagate.
            if (!e.matches(PyExc_Exception)) throw;
            return py::none();
        }
    }
    py::object text;
    if (PyUnicode_Check(value.ptr())) {
        // PyUnicode_FromObject yields an exact str, so a str subclass is stored as plain text.
        PyObject* t = PyUnicode_FromObject(value.ptr());
        if (!t) vh::throw_python();
        text = py::reinterpret_steal<py::object>(t);
    } else if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        // Passing through builtins.bytes turns a bytearray or a bytes subclass into plain bytes
        // before the byte-order-mark test.
        py::bytes b = py::bytes(py::reinterpret_borrow<py::object>(vh::import_attr("builtins", "bytes")(value)));
        std::string_view sv = b;
        // A leading FE FF marks big-endian UTF-16 and FF FE little-endian; the two mark bytes are
        // sliced off, and units that cannot be decoded become U+FFFD.
        if (sv.size() >= 2 && (uint8_t(sv[0]) == 0xFE && uint8_t(sv[1]) == 0xFF))
            text = b[py::slice(2, std::nullopt, std::nullopt)].attr("decode")("utf-16-be", "replace");
        else if (sv.size() >= 2 && (uint8_t(sv[0]) == 0xFF && uint8_t(sv[1]) == 0xFE))
            text = b[py::slice(2, std::nullopt, std::nullopt)].attr("decode")("utf-16-le", "replace");
        else {
            try {
                // Without a mark, strict UTF-8 is tried first; on failure latin-1 maps each byte
                // to one character, so this branch always produces text.
                text = b.attr("decode")("utf-8");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                text = b.attr("decode")("latin-1");
            }
        }
    } else if (PyBool_Check(value.ptr())) {
        // bool is tested before int because bool subclasses int; otherwise True would be stored as
        // "1".
        text = py::str(value.ptr() == Py_True ? "true" : "false");
    } else if (vh::isinstance(value, vh::import_attr("PyPDF2.generic", "BooleanObject"))) {
        text = py::str(vh::truthy(value.attr("value")) ? "true" : "false");
    } else if (PyLong_Check(value.ptr())) {
        // int(value) drops any int subclass, so a number object holding 3 becomes "3".
        text = py::str(vh::import_attr("builtins", "int")(value));
    } else if (PyFloat_Check(value.ptr()) || vh::isinstance(value, vh::import_attr("decimal", "Decimal"))) {
        text = py::str(value);
    } else {
        // Null, arrays, dictionaries, streams and any other type give None, so the caller's
        // default applies.
        return py::none();
    }
    // Length is counted in code points: a 5000-character title keeps its first 4096 characters and
    // gains "[...]", 4101 in all.
    if (PyUnicode_GET_LENGTH(text.ptr()) > kMaxInfoChars)
        text = py::object(text[py::slice(0, kMaxInfoChars, 1)]) + py::str(kInfoCut);
    return storable_text(text);
}

// The bytes of the regular file at `path`, read whole within the file bound.
// What sits at the path is looked at before it is opened (a socket cannot be
// opened, a device should not be), then again on the open handle; it is
// opened without waiting (a FIFO put there meanwhile would wait for a writer).
py::object read_regular_file(py::handle path, const Bounds& b) {
    py::object os = py::module_::import("os");
    // The stat-based check refuses a socket, device, FIFO, folder or oversized file before
    // anything is opened.
    check_path(path, b);
    long long flags = os.attr("O_RDONLY").cast<long long>();
    // O_NONBLOCK keeps a FIFO swapped in after the check from blocking the open; a flag this
    // platform's os module lacks counts as 0.
    for (const char* extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"})
        flags |= vh::getattr_or(os, extra, py::int_(0)).cast<long long>();
    py::object fd = os.attr("open")(path, py::int_(flags));
    // Closes the descriptor on every exit, including the runtime_error throws below; an error from
    // close is reported as unraisable rather than replacing the exception already in flight.
    struct Closer {
        py::object close, fd;
        ~Closer() {
            try {
                close(fd);
            } catch (py::error_already_set& e) {
                e.discard_as_unraisable(__func__);
            }
        }
    } closer{os.attr("close"), fd};
    // fstat on the open descriptor checks the object actually opened, since the path may have been
    // replaced after check_path.
    py::object st = os.attr("fstat")(fd);
    py::object mode = st.attr("st_mode");
    if (const char* kind = vh::irregular_kind(mode))
        vh::runtime_error(std::string("not a regular file (") + kind + ")");
    // A bound of -1 becomes 2^62, large enough to be no bound while limit + 1 still cannot
    // overflow.
    const long long limit = b.file_bytes < 0 ? (1LL << 62) : b.file_bytes;
    long long size = st.attr("st_size").cast<long long>();
    if (size > limit) vh::runtime_error("the file holds " + megabytes(size) + ", more than " + b.file_setting);
    // It may grow while read: never more than the bound and one byte.
    py::list parts;
    // Asking for one byte past the stated size lets a file of the expected size finish with one
    // more read that returns nothing.
    long long got = 0, want = size + 1;
    py::object read = os.attr("read");
    while (got <= limit) {
        // Each read asks for at least 64 KiB, at most enough to reach limit + 1 and at most 1 GiB.
        // For a 102400-byte file and a 256 MB bound, the first ask is 102401, which gets 102400
        // bytes; the second asks 65536, gets 0 and ends the loop.
        long long ask = std::min<long long>(std::max<long long>(want - got, 1 << 16), limit + 1 - got);
        ask = std::min<long long>(ask, 1LL << 30);
        py::object part = read(fd, py::int_(ask));
        Py_ssize_t n = py::len(part);
        if (n == 0) break;
        got += n;
        parts.append(part);
    }
    // Only reachable when the file grew past the bound after its size was taken.
    if (got > limit) vh::runtime_error("the file holds more than " + b.file_setting);
    // A single part is returned as it stands, which skips the join.
    return parts.size() == 1 ? py::object(parts[0]) : py::bytes("").attr("join")(parts);
}

py::object text_or_none(py::handle v) {
    if (v.is_none()) return py::none();
    // Message items must be None or str; anything else means the message is malformed.
    if (!PyUnicode_Check(v.ptr())) vh::value_error("malformed message: text expected");
    return py::reinterpret_borrow<py::object>(v);
}

long long whole(py::handle v) {
    // bool is refused although it subclasses int, so True is not taken as 1.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) vh::value_error("malformed message: a number expected");
    return v.cast<long long>();
}

py::list list_of(py::handle v, size_t n) {
    // An n of 0 accepts a list of any length; otherwise the length must match exactly.
    if (!PyList_Check(v.ptr()) || (n && size_t(PyList_GET_SIZE(v.ptr())) != n))
        vh::value_error("malformed message: a list of " + std::to_string(n) + " expected");
    return py::reinterpret_borrow<py::list>(v);
}

}  // namespace

void check_path(py::handle path, const Bounds& b) {
    // os.stat follows links, so a link to a regular file passes; a missing path raises OSError
    // here.
    py::object st = vh::import_attr("os", "stat")(path);
    py::object mode = st.attr("st_mode");
    if (const char* kind = vh::irregular_kind(mode))
        vh::runtime_error(std::string("not a regular file (") + kind + ")");
    long long size = st.attr("st_size").cast<long long>();
    // A negative bound skips the size test.
    if (b.file_bytes >= 0 && size > b.file_bytes)
        vh::runtime_error("the file holds " + megabytes(size) + ", more than " + b.file_setting);
}

py::object storable_text(py::handle s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s.ptr()) < 0) vh::throw_python();
#endif
    const int kind = PyUnicode_KIND(s.ptr());
    // A one-byte-kind string cannot hold a surrogate, so it is returned without scanning.
    if (kind == PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::object>(s);
    const void* data = PyUnicode_DATA(s.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    auto is_surrogate = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    Py_ssize_t first = -1;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (is_surrogate(PyUnicode_READ(kind, data, i))) {
            first = i;
            break;
        }
    // Without a surrogate the same object comes back, and no copy is made.
    if (first < 0) return py::reinterpret_borrow<py::object>(s);
    std::vector<Py_UCS4> cps(static_cast<size_t>(n));
    // Copies every code point into a four-byte buffer, with each value from D800 to DFFF replaced
    // by FFFD.
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        cps[size_t(i)] = is_surrogate(c) ? 0xFFFD : c;
    }
    PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), n);
    if (!out) vh::throw_python();
    return py::reinterpret_steal<py::object>(out);
}

PdfText read_pdf(py::handle path, const Bounds& bounds, py::handle reader_class) {
    py::object data = read_regular_file(path, bounds);
    py::object stream = vh::import_attr("io", "BytesIO")(data);
    // Drops this function's reference to the bytes once the in-memory stream holds them.
    data = py::none();
    py::object reader = reader_class(stream);
    py::object pages = reader.attr("pages");
    const Py_ssize_t count = Py_ssize_t(py::len(pages));
    py::object doc_info = reader.attr("metadata");
    // Missing or empty metadata becomes an empty dict, so every entry below gives None.
    if (doc_info.is_none() || !vh::truthy(doc_info)) doc_info = py::dict();
    PdfText out;
    py::object absent = py::none();
    auto entry = [&](const char* key) {
        py::object raw = doc_info.attr("get")(key, absent);
        // get returns None both for a missing key and for a key holding None, and both yield None
        // without reaching info_value.
        return raw.is(absent) ? py::none() : info_value(raw);
    };
    out.author = entry("/Author");
    out.title = entry("/Title");
    out.created = entry("/CreationDate");
    py::list parts;
    long long text_chars = 0;
    const long long limit = bounds.text_chars < 0 ? (1LL << 62) : bounds.text_chars;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object page_text = pages[py::int_(i)].attr("extract_text")();
        // A page whose text is None or empty adds nothing, not even its newline.
        if (!page_text.is_none() && vh::truthy(page_text)) {
            text_chars += (long long)py::len(page_text);
            // The total is checked after each page, and the added newlines are not counted. With a
            // bound of 1000 and pages of 600 and 500 characters, page 2 brings the total to 1100
            // and the error names page 2 and 1100.
            if (text_chars > limit)
                vh::runtime_error("the text up to page " + std::to_string(i + 1) + " holds " +
                                  std::to_string(text_chars) + " characters, more than " + bounds.text_setting);
            parts.append(page_text);
            parts.append(py::str("\n"));
        }
    }
    out.text = storable_text(py::str("").attr("join")(parts));
    return out;
}

std::string request(py::handle path, const Bounds& b, int log_level) {
    // The six items' order is what read_request reads back by index.
    return vh::wire_dump(py::make_tuple(path, b.file_bytes, py::str(b.file_setting), b.text_chars,
                                        py::str(b.text_setting), log_level));
}

Request read_request(const std::string& message) {
    py::list v = list_of(vh::wire_load(message), 6);
    Request r;
    r.path = v[0];
    // Only a str path is accepted, so a bytes path is rejected as malformed.
    if (!PyUnicode_Check(r.path.ptr())) vh::value_error("malformed message: a path expected");
    r.bounds.file_bytes = whole(v[1]);
    r.bounds.file_setting = vh::to_string(text_or_none(v[2]));
    r.bounds.text_chars = whole(v[3]);
    r.bounds.text_setting = vh::to_string(text_or_none(v[4]));
    r.log_level = int(whole(v[5]));
    return r;
}

std::string reply(const Reply& r) {
    // A PdfText field left as a null object, as in a failed reply, is sent as None.
    auto or_none = [](const py::object& o) { return o ? o : py::none(); };
    return vh::wire_dump(py::make_tuple(int(r.status), r.message, or_none(r.text.author), or_none(r.text.title),
                                        or_none(r.text.created), or_none(r.text.text), r.records, r.dropped));
}

Reply read_reply(const std::string& message) {
    py::list v = list_of(vh::wire_load(message), 8);
    Reply r;
    long long status = whole(v[0]);
    // Only 0, 1 and 2 map to Status values.
    if (status < 0 || status > 2) vh::value_error("malformed message: unknown status");
    r.status = Status(status);
    r.message = text_or_none(v[1]);
    r.text.author = text_or_none(v[2]);
    r.text.title = text_or_none(v[3]);
    r.text.created = text_or_none(v[4]);
    r.text.text = text_or_none(v[5]);
    // A read reply must carry text and a failed one a reason; out_of_memory needs neither.
    if (r.status == Status::read && r.text.text.is_none()) vh::value_error("malformed message: no text");
    if (r.status == Status::failed && r.message.is_none()) vh::value_error("malformed message: no reason");
    // The records list may have any length, and its entries are not checked here.
    r.records = list_of(v[6], 0);
    r.dropped = whole(v[7]);
    return r;
}

}  // namespace pdfread
