// varnholt.chroma.pdfingest: loads a folder of PDF files into one Chroma
// collection, cut into paragraph chunks tagged with keywords.
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"
#include "vhk/chunker.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

py::object logger_of(py::handle self) {
    py::object lg = vh::getattr_or(self, "logger", py::none());
    return lg.is_none() ? vh::Module::current().attr("logger") : lg;
}

py::object json_mod() { return py::module_::import("json"); }

// The loader's chunk size, read now: a whole number of at least 2.
size_t chunk_size_of(py::handle value) {
    long long cs = vh::whole_number_ll(value, "chunk_size");
    if (cs < 2) vh::value_error("chunk_size must be at least 2, got " + std::to_string(cs));
    return size_t(cs);
}

// A str's code points as stored (1, 2 or 4 bytes each).
struct TextView {
    int kind;
    const void* data;
    size_t n;
};

TextView view_of(py::handle s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s.ptr()) < 0) vh::throw_python();
#endif
    return {int(PyUnicode_KIND(s.ptr())), PyUnicode_DATA(s.ptr()), size_t(PyUnicode_GET_LENGTH(s.ptr()))};
}

template <class Ch>
py::object str_from(const Ch* p, size_t n) {
    constexpr int kind = sizeof(Ch) == 1 ? PyUnicode_1BYTE_KIND : sizeof(Ch) == 2 ? PyUnicode_2BYTE_KIND : PyUnicode_4BYTE_KIND;
    PyObject* s = PyUnicode_FromKindAndData(kind, p, Py_ssize_t(n));
    if (!s) vh::throw_python();
    return py::reinterpret_steal<py::object>(s);
}

// Python's full lower-casing of one word that holds a code point outside ASCII.
struct PyLower {
    template <class Ch>
    void operator()(const Ch* p, size_t n, std::u32string& out) const {
        py::object low = str_from(p, n).attr("lower")();
        TextView v = view_of(low);
        out.clear();
        for (size_t i = 0; i < v.n; ++i) out.push_back(char32_t(PyUnicode_READ(v.kind, v.data, Py_ssize_t(i))));
    }
};

template <class F>
void with_text(py::handle s, F&& f) {
    TextView v = view_of(s);
    switch (v.kind) {
        case PyUnicode_1BYTE_KIND: f(static_cast<const uint8_t*>(v.data), v.n); break;
        case PyUnicode_2BYTE_KIND: f(static_cast<const uint16_t*>(v.data), v.n); break;
        default: f(static_cast<const uint32_t*>(v.data), v.n); break;
    }
}

py::list keywords_list(const vhk::KeywordCounter& kc) {
    py::list out;
    for (size_t k = 0; k < kc.size(); ++k) {
        const std::string_view w = kc.word(k);
        PyObject* s = PyUnicode_DecodeUTF8(w.data(), Py_ssize_t(w.size()), "surrogatepass");
        if (!s) vh::throw_python();
        out.append(py::reinterpret_steal<py::object>(s));
    }
    if (out.size() == 0) out.append(py::str("unknown"));
    return out;
}

// A str of ASCII bytes (copied without decoding).
py::object ascii_str(const char* data, size_t n) {
    PyObject* r = PyUnicode_New(Py_ssize_t(n), 127);
    if (!r) vh::throw_python();
    std::memcpy(PyUnicode_1BYTE_DATA(r), data, n);
    return py::reinterpret_steal<py::object>(r);
}
py::object ascii_str(const std::string& s) { return ascii_str(s.data(), s.size()); }

py::object now_text() { return ascii_str(vhk::utc_timestamp_z()); }

// Holds the cyclic garbage collector off for a scope (it stays off when it
// already was). The chunk records are acyclic, so making tens of thousands of
// them need not trigger collections that walk every object of the process.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// ---------------------------------------------------------------------------
// What one file may cost. Each bound is an environment setting, read at every
// file; a file past one is skipped with an error line that names the setting.

struct Bound {
    const char* name;     // the environment variable
    const char* fallback; // its default, as text
    bool megabytes;       // a size in MB (2^20), else a count
};
constexpr Bound kFileBound{"VH_PDF_MAX_FILE_MB", "256", true};
constexpr Bound kInflateBound{"VH_PDF_MAX_INFLATE_MB", "256", true};
constexpr Bound kPageBound{"VH_PDF_MAX_PAGE_MB", "2", true};
constexpr Bound kTextBound{"VH_PDF_MAX_TEXT_MB", "64", true};
constexpr Bound kPagesBound{"VH_PDF_MAX_PAGES", "10000", false};

struct Limit {
    const Bound* bound;
    std::string text;  // the setting as given (for the error lines)
    long long value;   // bytes, characters or pages

    // "more than VH_PDF_MAX_PAGES=10000"
    std::string past() const { return std::string("more than ") + bound->name + "=" + text; }
};

Limit read_limit(const Bound& b) {
    py::object raw = vh::import_attr("os", "environ").attr("get")(b.name);
    std::string text = raw.is_none() ? std::string(b.fallback) : vh::to_string(raw);
    double v = 0;
    try {
        py::object number = vh::import_attr("builtins", b.megabytes ? "float" : "int")(py::str(text));
        if (b.megabytes) {
            v = PyFloat_AsDouble(number.ptr());
        } else {
            // A count of any size: past 2^62 it bounds nothing anyway.
            number = vh::import_attr("builtins", "min")(number, py::int_(1LL << 62));
            v = double(PyLong_AsLongLong(number.ptr()));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        v = 0;
    }
    const double scale = b.megabytes ? double(1 << 20) : 1.0;
    if (!(v > 0))
        vh::value_error(std::string(b.name) + " must be a number above 0" + (b.megabytes ? " (MB)" : "") + ", got '" +
                        text + "'");
    // Beyond what any file reaches: no bound in effect.
    const double scaled = v * scale;
    long long n = scaled >= 9e18 ? (long long)9e18 : (long long)scaled;
    return {&b, text, n < 1 ? 1 : n};
}

struct Limits {
    Limit file, inflate, page, text, pages;
};

Limits read_limits() {
    return {read_limit(kFileBound), read_limit(kInflateBound), read_limit(kPageBound), read_limit(kTextBound),
            read_limit(kPagesBound)};
}

std::string megabytes(long long n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / double(1 << 20));
    return buf;
}

// The decompression budget of the file being read on this thread. PyPDF2
// inflates every Flate stream through `PyPDF2.filters.decompress` and
// decodes LZW through `LZWDecode.Decoder`; the loader puts bounded versions
// there, which stop at the budget while a file is read and otherwise do what
// PyPDF2's own do. A bound that trips is remembered, so that PyPDF2 catching
// the error cannot hide it.
struct ReadBudget {
    const Limit* inflate;
    long long inflate_left;
    std::string tripped;
};
thread_local ReadBudget* tls_budget = nullptr;

class BudgetScope {
public:
    explicit BudgetScope(ReadBudget& b) : prev_(tls_budget) { tls_budget = &b; }
    ~BudgetScope() { tls_budget = prev_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    ReadBudget* prev_;
};

[[noreturn]] void trip(ReadBudget& b, const std::string& reason) {
    if (b.tripped.empty()) b.tripped = reason;
    vh::runtime_error(b.tripped);
}

void charge(ReadBudget& b, Py_ssize_t produced) {
    if (!b.tripped.empty()) trip(b, b.tripped);
    b.inflate_left -= (long long)produced;
    if (b.inflate_left < 0) trip(b, "decompressed streams hold " + b.inflate->past());
}

// Deflate expands at most about 1032 to 1: a piece of this many input bytes
// cannot inflate beyond 16 MB at once.
constexpr Py_ssize_t kInflateStep = 16 * 1024;
constexpr long long kDeflateRatio = 1032;

py::object bytes_view(const Py_buffer& buf, Py_ssize_t at, Py_ssize_t n) {
    PyObject* v = PyMemoryView_FromMemory(static_cast<char*>(buf.buf) + at, n, PyBUF_READ);
    if (!v) vh::throw_python();
    return py::reinterpret_steal<py::object>(v);
}

// One pass over `buf` through `d`, within the budget. `strict`: as
// zlib.decompress (the stream must end; false when it does not); otherwise
// as PyPDF2's fallback, which keeps whatever inflates before the first error.
bool inflate_pass(py::object d, const Py_buffer& buf, ReadBudget& b, bool strict, py::list& pieces) {
    py::object zerror = vh::import_attr("zlib", "error");
    const Py_ssize_t n = buf.len;
    for (Py_ssize_t at = 0; at < n; at += kInflateStep) {
        const Py_ssize_t len = std::min(kInflateStep, n - at);
        if (strict) {
            py::object piece = d.attr("decompress")(bytes_view(buf, at, len));
            charge(b, py::len(piece));
            pieces.append(piece);
        } else {
            py::object saved = d.attr("copy")();
            try {
                py::object piece = d.attr("decompress")(bytes_view(buf, at, len));
                charge(b, py::len(piece));
                pieces.append(piece);
            } catch (py::error_already_set& e) {
                if (!e.matches(zerror)) throw;
                // Byte by byte up to the error, as PyPDF2 does; nothing
                // inflates after it.
                d = saved;
                for (Py_ssize_t i = at; i < at + len; ++i) {
                    try {
                        py::object piece = d.attr("decompress")(bytes_view(buf, i, 1));
                        charge(b, py::len(piece));
                        pieces.append(piece);
                    } catch (py::error_already_set& e2) {
                        if (!e2.matches(zerror)) throw;
                        return true;
                    }
                    if (vh::truthy(d.attr("eof"))) return true;
                }
                return true;
            }
        }
        if (vh::truthy(d.attr("eof"))) return true;
    }
    return !strict || vh::truthy(d.attr("eof"));
}

py::object bounded_decompress(py::handle data) {
    ReadBudget* b = tls_budget;
    if (b == nullptr) return vh::Module::current().attr("_pypdf2_decompress")(data);
    if (!b->tripped.empty()) trip(*b, b->tripped);
    Py_buffer buf;
    if (PyObject_GetBuffer(data.ptr(), &buf, PyBUF_SIMPLE) < 0) vh::throw_python();
    struct Release {
        Py_buffer* b;
        ~Release() { PyBuffer_Release(b); }
    } release{&buf};
    py::object zlib = py::module_::import("zlib");
    // Small enough that even the largest expansion stays within the budget:
    // zlib's own one call, as PyPDF2 makes it.
    if ((long long)buf.len * kDeflateRatio + 1024 <= b->inflate_left) {
        try {
            py::object out = zlib.attr("decompress")(data);
            charge(*b, py::len(out));
            return out;
        } catch (py::error_already_set& e) {
            if (!e.matches(zlib.attr("error"))) throw;
        }
    } else {
        const long long before = b->inflate_left;
        py::list pieces;
        if (inflate_pass(zlib.attr("decompressobj")(), buf, *b, true, pieces))
            return py::bytes("").attr("join")(pieces);
        // A stream that does not end: inflated again below, as far as it goes.
        b->inflate_left = before;
    }
    py::list pieces;
    py::object wbits = py::int_(zlib.attr("MAX_WBITS").cast<long long>() | 32);
    inflate_pass(zlib.attr("decompressobj")(wbits), buf, *b, false, pieces);
    return py::bytes("").attr("join")(pieces);
}

// PyPDF2's LZW decoder gives one code at a time through `next_code`; the
// loader's decoder (a subclass put in its place) charges what each code
// will add to the output before the decoder adds it, so an LZW stream is
// stopped at the budget as a Flate stream is.
py::object lzw_next_code(py::handle self) {
    py::object code = vh::Module::current().attr("_pypdf2_lzw_decoder").attr("next_code")(self);
    ReadBudget* b = tls_budget;
    if (b == nullptr) return code;
    const long long c = code.cast<long long>();
    const long long prev = vh::getattr_or(self, "_vh_previous", py::int_(256)).cast<long long>();
    self.attr("_vh_previous") = code;
    if (c < 0 || c == 256 || c == 257) return code;
    long long adds = 0;
    try {
        py::object table = self.attr("dict");
        const long long size = self.attr("dictlen").cast<long long>();
        adds = (prev == 256 || c < size) ? (long long)py::len(table[py::int_(c)])
                                         : (long long)py::len(table[py::int_(prev)]) + 1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the decoder reports a bad code itself
    }
    charge(*b, Py_ssize_t(adds));
    return code;
}

// Text with every lone surrogate (from a ToUnicode map, a file name that is
// not UTF-8) replaced by U+FFFD, so that it encodes as UTF-8; the same object
// when there is none.
py::object storable_text(py::handle s) {
    TextView v = view_of(s);
    if (v.kind == PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::object>(s);
    auto is_surrogate = [](Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; };
    Py_ssize_t first = -1;
    for (size_t i = 0; i < v.n; ++i)
        if (is_surrogate(PyUnicode_READ(v.kind, v.data, Py_ssize_t(i)))) {
            first = Py_ssize_t(i);
            break;
        }
    if (first < 0) return py::reinterpret_borrow<py::object>(s);
    std::vector<Py_UCS4> cps(v.n);
    for (size_t i = 0; i < v.n; ++i) {
        Py_UCS4 c = PyUnicode_READ(v.kind, v.data, Py_ssize_t(i));
        cps[i] = is_surrogate(c) ? 0xFFFD : c;
    }
    PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), Py_ssize_t(cps.size()));
    if (!out) vh::throw_python();
    return py::reinterpret_steal<py::object>(out);
}

// A document-information value as text: a reference resolved to what it
// points at, a text string as it stands, a byte string that PyPDF2 could not
// decode as UTF-16 (with its byte-order mark) or UTF-8 with replacement or
// else byte for byte, a number in decimal, a boolean as true or false;
// null, an array, a dictionary or a stream give `fallback`.
py::object info_text(py::handle raw, py::handle fallback) {
    py::object value = py::reinterpret_borrow<py::object>(raw);
    py::object indirect = vh::import_attr("PyPDF2.generic", "IndirectObject");
    for (int depth = 0; depth < 32 && vh::isinstance(value, indirect); ++depth) {
        try {
            value = value.attr("get_object")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return storable_text(fallback);
        }
    }
    py::object text;
    if (PyUnicode_Check(value.ptr())) {
        PyObject* t = PyUnicode_FromObject(value.ptr());
        if (!t) vh::throw_python();
        text = py::reinterpret_steal<py::object>(t);
    } else if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        py::bytes b = py::bytes(py::reinterpret_borrow<py::object>(vh::import_attr("builtins", "bytes")(value)));
        std::string_view sv = b;
        if (sv.size() >= 2 && (uint8_t(sv[0]) == 0xFE && uint8_t(sv[1]) == 0xFF))
            text = b[py::slice(2, std::nullopt, std::nullopt)].attr("decode")("utf-16-be", "replace");
        else if (sv.size() >= 2 && (uint8_t(sv[0]) == 0xFF && uint8_t(sv[1]) == 0xFE))
            text = b[py::slice(2, std::nullopt, std::nullopt)].attr("decode")("utf-16-le", "replace");
        else {
            try {
                text = b.attr("decode")("utf-8");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                text = b.attr("decode")("latin-1");
            }
        }
    } else if (PyBool_Check(value.ptr())) {
        text = py::str(value.ptr() == Py_True ? "true" : "false");
    } else if (vh::isinstance(value, vh::import_attr("PyPDF2.generic", "BooleanObject"))) {
        text = py::str(vh::truthy(value.attr("value")) ? "true" : "false");
    } else if (PyLong_Check(value.ptr())) {
        text = py::str(vh::import_attr("builtins", "int")(value));
    } else if (PyFloat_Check(value.ptr()) || vh::isinstance(value, vh::import_attr("decimal", "Decimal"))) {
        text = py::str(value);
    } else {
        text = py::reinterpret_borrow<py::object>(fallback);
    }
    return storable_text(text);
}

// The bytes of the regular file at `path`, read whole within the file bound.
// Opened without waiting (a FIFO would wait for a writer) and refused unless
// it is a regular file after links are followed.
py::object read_regular_file(py::handle path, const Limit& limit) {
    py::object os = py::module_::import("os");
    py::object stat = py::module_::import("stat");
    long long flags = os.attr("O_RDONLY").cast<long long>();
    for (const char* extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"})
        flags |= vh::getattr_or(os, extra, py::int_(0)).cast<long long>();
    py::object fd = os.attr("open")(path, py::int_(flags));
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
    py::object st = os.attr("fstat")(fd);
    py::object mode = st.attr("st_mode");
    if (!vh::truthy(stat.attr("S_ISREG")(mode))) {
        const char* kind = vh::truthy(stat.attr("S_ISFIFO")(mode))  ? "a FIFO"
                           : vh::truthy(stat.attr("S_ISCHR")(mode)) ? "a character device"
                           : vh::truthy(stat.attr("S_ISBLK")(mode)) ? "a block device"
                           : vh::truthy(stat.attr("S_ISDIR")(mode)) ? "a directory"
                           : vh::truthy(stat.attr("S_ISSOCK")(mode)) ? "a socket"
                                                                     : "not a file";
        vh::runtime_error(std::string("not a regular file (") + kind + ")");
    }
    long long size = st.attr("st_size").cast<long long>();
    if (size > limit.value) vh::runtime_error("the file holds " + megabytes(size) + ", " + limit.past());
    // It may grow while read: never more than the bound and one byte.
    py::list parts;
    long long got = 0, want = size + 1;
    py::object read = os.attr("read");
    while (got <= limit.value) {
        long long ask = std::min<long long>(std::max<long long>(want - got, 1 << 16), limit.value + 1 - got);
        py::object part = read(fd, py::int_(ask));
        Py_ssize_t n = py::len(part);
        if (n == 0) break;
        got += n;
        parts.append(part);
    }
    if (got > limit.value) vh::runtime_error("the file holds " + limit.past());
    return parts.size() == 1 ? py::object(parts[0]) : py::bytes("").attr("join")(parts);
}

// The decompressed bytes of a page's content streams and of the forms its
// resources name, within the page bound. An error other than a bound is left
// to the text extraction, which may get past it.
long long page_content_bytes(py::handle page, ReadBudget& b) {
    long long total = 0;
    auto add_stream = [&](py::handle s) {
        py::object obj = py::reinterpret_borrow<py::object>(s).attr("get_object")();
        if (py::hasattr(obj, "get_data")) total += (long long)py::len(obj.attr("get_data")());
    };
    try {
        py::object contents = page.attr("get")("/Contents");
        if (!contents.is_none()) {
            contents = contents.attr("get_object")();
            if (PyList_Check(contents.ptr())) {
                for (py::handle s : contents) add_stream(s);
            } else {
                add_stream(contents);
            }
        }
        py::object resources = page.attr("get")("/Resources");
        if (!resources.is_none()) {
            py::object xobjects = resources.attr("get_object")().attr("get")("/XObject");
            if (!xobjects.is_none()) {
                xobjects = xobjects.attr("get_object")();
                for (py::handle key : xobjects) {
                    py::object x = xobjects[key];
                    if (py::hasattr(x, "get") && x.attr("get")("/Subtype").equal(py::str("/Form")))
                        add_stream(x);
                }
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!b.tripped.empty()) trip(b, b.tripped);
    return total;
}

// The chunk records of `text` (see Pdfingest._chunk_text).
py::list chunk_records(py::handle self, py::handle text, py::handle base_metadata, size_t cs) {
    py::object kw_fn = self.attr("_extract_keywords");
    const bool native_keywords = kw_fn.is(vh::Module::current().attr("_native_extract_keywords"));
    py::object dumps = json_mod().attr("dumps");
    py::list records;
    vhk::KeywordCounter counter;
    long long number = 1;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text.ptr()) < 0) vh::throw_python();
#endif
    const bool ascii_text = PyUnicode_IS_ASCII(text.ptr());
    // Only the native keywords path runs no Python code while paused.
    std::optional<GcPause> pause;
    if (native_keywords) pause.emplace();
    with_text(text, [&](auto* p, size_t n) {
        vhk::chunk_paragraphs(p, n, cs, [&](auto* piece, size_t len) {
            py::object chunk_text;
            if constexpr (sizeof(*piece) == 1) {
                chunk_text = ascii_text ? ascii_str(reinterpret_cast<const char*>(piece), len) : str_from(piece, len);
            } else {
                chunk_text = str_from(piece, len);
            }
            PyObject* md = PyDict_Copy(base_metadata.ptr());
            if (!md) vh::throw_python();
            py::object md_owner = py::reinterpret_steal<py::object>(md);
            auto put = [](PyObject* d, PyObject* key, py::object value) {
                if (PyDict_SetItem(d, key, value.ptr()) < 0) vh::throw_python();
            };
            put(md, VH_NAME("chunk_number"), py::int_(number));
            if (native_keywords) {
                counter.count(piece, len, PyLower{});
                put(md, VH_NAME("keywords"), ascii_str(counter.json()));
            } else {
                put(md, VH_NAME("keywords"), dumps(kw_fn(chunk_text)));
            }
            put(md, VH_NAME("timestamp"), now_text());
            PyObject* record = PyDict_New();
            if (!record) vh::throw_python();
            py::object record_owner = py::reinterpret_steal<py::object>(record);
            put(record, VH_NAME("text"), chunk_text);
            put(record, VH_NAME("metadata"), md_owner);
            if (PyList_Append(records.ptr(), record) < 0) vh::throw_python();
            ++number;
        });
    });
    return records;
}

py::object extract_keywords(py::handle text) {
    vhk::KeywordCounter counter;
    with_text(text, [&](auto* p, size_t n) { counter.count(p, n, PyLower{}); });
    return keywords_list(counter);
}

py::object parse_and_chunk(py::handle self, py::handle pdf_path) {
    py::object log = logger_of(self);
    // A setting that does not parse is the caller's error, not the file's.
    const Limits limits = read_limits();
    try {
        vh::log(log, vh::INFO, "Parsing PDF: %s", pdf_path);
        py::object data = read_regular_file(pdf_path, limits.file);
        ReadBudget budget{&limits.inflate, limits.inflate.value, {}};
        BudgetScope scope(budget);
        py::object stream = vh::import_attr("io", "BytesIO")(data);
        data = py::none();
        py::object reader = vh::Module::current().attr("PdfReader")(stream);
        py::object pages = reader.attr("pages");
        Py_ssize_t count = Py_ssize_t(py::len(pages));
        if (count > limits.pages.value)
            vh::runtime_error(std::to_string(count) + " pages, " + limits.pages.past());
        py::object full_text = py::str("");
        py::object doc_info = reader.attr("metadata");
        if (doc_info.is_none() || !vh::truthy(doc_info)) doc_info = py::dict();
        // PyPDF2 may have caught a bound's error while it read the file's
        // structure: the file is past the bound all the same.
        if (!budget.tripped.empty()) trip(budget, budget.tripped);
        py::object base_name = storable_text(vh::import_attr("os.path", "basename")(pdf_path));
        py::object author = info_text(doc_info.attr("get")("/Author", "Unknown"), py::str("Unknown"));
        py::object title = info_text(doc_info.attr("get")("/Title", base_name), base_name);
        py::object created = info_text(doc_info.attr("get")("/CreationDate", "Unknown"), py::str("Unknown"));
        py::list parts;
        long long text_chars = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            py::object page = pages[py::int_(i)];
            long long content = page_content_bytes(page, budget);
            if (content > limits.page.value)
                vh::runtime_error("page " + std::to_string(i + 1) + " holds " + megabytes(content) +
                                  " of content streams, " + limits.page.past());
            py::object page_text = page.attr("extract_text")();
            if (!budget.tripped.empty()) trip(budget, budget.tripped);
            if (!page_text.is_none() && vh::truthy(page_text)) {
                text_chars += (long long)py::len(page_text);
                if (text_chars > limits.text.value)
                    vh::runtime_error("the text up to page " + std::to_string(i + 1) + " holds " +
                                      std::to_string(text_chars) + " characters, " + limits.text.past());
                parts.append(page_text);
                parts.append(py::str("\n"));
            }
        }
        full_text = storable_text(py::str("").attr("join")(parts));
        if (!vh::truthy(full_text.attr("strip")())) {
            vh::log(log, vh::WARNING, "No text extracted from %s", pdf_path);
            return py::list();
        }
        py::dict base;
        base["source"] = base_name;
        base["author"] = author;
        base["title"] = title;
        base["creation_date"] = created;
        base["document_type"] = "PDF";
        base["category"] = "Capabilities";
        py::object chunks = self.attr("_chunk_text")(full_text, pdf_path, base);
        vh::log(log, vh::INFO, "Extracted %s chunks from %s", py::int_(py::len(chunks)), pdf_path);
        return chunks;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(log, vh::ERROR, "Failed to parse PDF %s: %s", pdf_path, e.value());
        return py::list();
    }
}

// The Chroma client's largest batch, or 0 when it names none.
Py_ssize_t max_batch(py::handle self) {
    py::object inner = vh::getattr_or(self.attr("client"), "client", py::none());
    if (inner.is_none()) return 0;
    py::object fn = vh::getattr_or(inner, "get_max_batch_size", py::none());
    if (fn.is_none()) return 0;
    py::object size = fn();
    long long n = vh::whole_number_ll(size, "max_batch_size");
    return n > 0 ? Py_ssize_t(n) : 0;
}

void store_chunks(py::handle self, py::handle chunks_h, py::handle pdf_file) {
    py::list chunks = py::reinterpret_borrow<py::list>(chunks_h);
    py::object log = logger_of(self);
    if (chunks.size() == 0) {
        vh::log(log, vh::WARNING, "No chunks to store from %s", pdf_file);
        return;
    }
    py::object store = self.attr("client").attr("as_vectorstore")(py::arg("collection") = self.attr("collection_name"));
    py::list texts, metadatas;
    for (py::handle record : chunks) {
        texts.append(record[py::str("text")]);
        metadatas.append(record[py::str("metadata")]);
    }
    const Py_ssize_t total = Py_ssize_t(texts.size());
    Py_ssize_t batch = max_batch(self);
    if (batch <= 0 || batch > total) batch = total;
    for (Py_ssize_t start = 0; start < total; start += batch) {
        Py_ssize_t stop = std::min(total, start + batch);
        py::list t = texts[py::slice(start, stop, 1)];
        py::list md = metadatas[py::slice(start, stop, 1)];
        try {
            store.attr("add_texts")(t, py::arg("metadatas") = md);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            py::object document = vh::import_attr("langchain_core.documents", "Document");
            py::list docs;
            for (Py_ssize_t i = 0; i < stop - start; ++i)
                docs.append(document(py::arg("page_content") = t[py::int_(i)], py::arg("metadata") = md[py::int_(i)]));
            store.attr("add_documents")(docs);
        }
    }
    vh::log(log, vh::INFO, "Stored %s chunks from %s", py::int_(chunks.size()), pdf_file);
}

py::str text_attr(py::handle self, const char* name) {
    py::object v = self.attr(name);
    vh::require_str(v, name);
    return py::reinterpret_borrow<py::str>(v);
}

py::object load_pdfs(py::handle self) {
    py::object log = logger_of(self);
    py::object os = py::module_::import("os");
    py::str data_dir = text_attr(self, "data_directory");
    if (!vh::truthy(os.attr("path").attr("exists")(data_dir))) {
        py::object msg = py::str("Data directory does not exist: ") + data_dir;
        vh::log(log, vh::ERROR, "%s", msg);
        PyErr_SetObject(PyExc_FileNotFoundError, msg.ptr());
        vh::throw_python();
    }
    read_limits();
    long long total_chunks = 0;
    py::list pdf_files;
    for (py::handle name : os.attr("listdir")(data_dir)) {
        if (PyUnicode_Check(name.ptr()) &&
            vh::truthy(py::reinterpret_borrow<py::object>(name).attr("lower")().attr("endswith")(".pdf")))
            pdf_files.append(name);
    }
    if (pdf_files.size() == 0) {
        vh::log(log, vh::WARNING, "No PDF files found in %s", data_dir);
        return py::int_(0);
    }
    vh::log(log, vh::INFO, "Found %s PDF files to process", py::int_(pdf_files.size()));

    py::object json = json_mod();
    py::list seed;
    seed.append(py::str("capabilities"));
    py::object last = data_dir.attr("rsplit")("/", 1)[py::int_(-1)];
    py::dict record;
    record["description"] = py::str("Documents from ") + last + py::str(" directory");
    record["category"] = "Capabilities";
    record["source"] = data_dir;
    record["keywords"] = json.attr("dumps")(seed);
    record["created_at"] = now_text();

    py::object client = self.attr("client");
    py::dict open_kw;
    open_kw["name"] = self.attr("collection_name");
    open_kw["metadata"] = record;
    py::object ef = vh::getattr_or(client, "_server_embedding_function", py::none());
    if (!ef.is_none()) open_kw["embedding_function"] = ef;
    py::object collection = client.attr("client").attr("get_or_create_collection")(**open_kw);

    py::set all_keywords;
    py::object path_join = os.attr("path").attr("join");
    for (py::handle name : pdf_files) {
        py::object path = path_join(data_dir, name);
        py::object chunks = self.attr("_parse_and_chunk_pdf")(path);
        if (!vh::truthy(chunks)) continue;
        self.attr("_store_chunks")(chunks, name);
        total_chunks += (long long)py::len(chunks);
        for (py::handle chunk : chunks) {
            py::object md = chunk[py::str("metadata")];
            py::object kws = md.attr("get")("keywords", "[]");
            for (py::handle k : json.attr("loads")(kws)) all_keywords.add(k);
        }
    }
    record["keywords"] = json.attr("dumps")(py::list(all_keywords));
    collection.attr("modify")(py::arg("metadata") = record);
    vh::log(log, vh::INFO, "Processed %s PDFs, stored %s chunks, keywords: %s", py::int_(pdf_files.size()),
            py::int_(total_chunks), all_keywords);
    return py::int_(total_chunks);
}

}  // namespace

VH_MODULE(pdfingest, m) {
    m.set("json", py::module_::import("json"));
    m.set("logging", py::module_::import("logging"));
    m.set("os", py::module_::import("os"));
    m.set("datetime", vh::import_attr("datetime", "datetime"));
    m.set("PdfReader", vh::import_attr("PyPDF2", "PdfReader"));
    // PyPDF2 inflates every Flate stream through this function; the loader's
    // bounded one delegates to it outside a file read.
    {
        py::object filters = py::module_::import("PyPDF2.filters");
        py::object current = filters.attr("decompress");
        py::object ours = vh::getattr_or(current, "_varnholt_bounded", py::none());
        m.set("_pypdf2_decompress", ours.is_none() ? current : vh::getattr_or(current, "__wrapped__", current));
        py::object bounded = m.def("def _bounded_decompress(data)",
                                   [](vh::Args& a) -> py::object { return bounded_decompress(a[0]); },
                                   "PyPDF2's Flate inflation within the budget of the PDF file being read.");
        bounded.attr("_varnholt_bounded") = py::bool_(true);
        bounded.attr("__wrapped__") = m.attr("_pypdf2_decompress");
        filters.attr("decompress") = bounded;

        py::object lzw = filters.attr("LZWDecode");
        py::object decoder = lzw.attr("Decoder");
        if (py::hasattr(decoder, "_varnholt_bounded")) decoder = decoder.attr("__bases__")[py::int_(0)];
        m.set("_pypdf2_lzw_decoder", decoder);
        py::object bounded_lzw =
            vh::ClassBuilder(m, "_BoundedLZWDecoder")
                .base(decoder)
                .doc("PyPDF2's LZW decoder, within the budget of the PDF file being read.")
                .method("def next_code(self) -> int", [](vh::Args& a) -> py::object { return lzw_next_code(a[0]); },
                        "The next code, its output charged to the budget of the file being read.")
                .build();
        bounded_lzw.attr("_varnholt_bounded") = py::bool_(true);
        lzw.attr("Decoder") = bounded_lzw;
    }
    m.set("ChromaDBClient", vh::import_attr("varnholt.vectorstores.providers.huelink", "ChromaDBClient"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();

    py::object cls =
        vh::ClassBuilder(m, "Pdfingest")
            .doc("Loads the PDF files of a folder into one Chroma collection: each file's text\n"
                 "is cut into paragraph chunks of at most `chunk_size` characters, each tagged\n"
                 "with its file's details and its keywords.")
            .method(
                "def __init__(self, data_directory: str, persist_directory: str, collection_name: str, "
                "chunk_size=512)",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    size_t cs = chunk_size_of(a[4]);
                    self.attr("logger") = vh::Module::current().attr("logger");
                    self.attr("data_directory") = a[1];
                    self.attr("persist_directory") = a[2];
                    self.attr("collection_name") = a[3];
                    self.attr("chunk_size") = py::int_(cs);
                    self.attr("client") = vh::Module::current().attr("ChromaDBClient")();
                    vh::log(self.attr("logger"), vh::INFO, "Initialized Pdfingest with data_directory: %s, collection: %s",
                            a[1], a[3]);
                    return py::none();
                },
                "A loader of the PDF files in `data_directory` into `collection_name`\n"
                "(chunks of at most `chunk_size` characters, at least 2).")
            .method("def load_pdfs(self) -> int", [](vh::Args& a) -> py::object { return load_pdfs(a[0]); },
                    "Load every PDF file of the folder; returns the number of chunks stored.")
            .method(
                "def _store_chunks(self, chunks: list, pdf_file: str)",
                [](vh::Args& a) -> py::object {
                    store_chunks(a[0], a[1], a[2]);
                    return py::none();
                },
                "Add chunk records to the collection, in batches the Chroma client accepts.")
            .method("def _parse_and_chunk_pdf(self, pdf_path: str) -> list",
                    [](vh::Args& a) -> py::object { return parse_and_chunk(a[0], a[1]); },
                    "The chunk records of one PDF file; an empty list when it gives no text or\n"
                    "cannot be read (damaged, encrypted), with a log line naming the file.")
            .method(
                "def _chunk_text(self, text: str, pdf_path: str, base_metadata: dict) -> list",
                [](vh::Args& a) -> py::object {
                    size_t cs = chunk_size_of(a[0].attr("chunk_size"));
                    if (PyUnicode_GET_LENGTH(a[2].ptr()) > 0)
                        vh::log(logger_of(a[0]), vh::INFO, "Parsing PDF: %s", a[2]);
                    return chunk_records(a[0], a[1], a[3], cs);
                },
                "Cut `text` into chunk records along paragraph boundaries.")
            .staticmethod("def _extract_keywords(text: str) -> list",
                          [](vh::Args& a) -> py::object { return extract_keywords(a[0]); },
                          "The five most frequent words of `text` (lower case, no stop words, four\n"
                          "characters or more); [\"unknown\"] when there are none.")
            .build();
    m.set("_native_extract_keywords", cls.attr("__dict__")["_extract_keywords"]);

    m.main(vh::CommandLine("Load the PDF files of DATA_DIR/capabilities into the Chroma collection\n"
                           "CHROMA.COLLECTION_NAME of the local store CHROMADB_PERSIST_DIR, then list\n"
                           "the store's collections with their sizes and metadata."),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        mod.attr("logging").attr("basicConfig")(py::arg("level") = mod.attr("logging").attr("INFO"));
        auto setting = [&](const char* key, py::object fallback) {
            return mod.attr("Config")().attr("get")(key, fallback);
        };
        // The data folder defaults as everywhere else in the system; the
        // persist folder is the Chroma client's own setting when the dotted
        // key is not given, so that one setting serves the whole command.
        py::object data_dir = setting("DATA_DIR", py::str("./data"));
        py::object capabilities_dir = mod.attr("os").attr("path").attr("join")(data_dir, "capabilities");
        py::object persist_dir = setting("CHROMADB.PERSIST_DIR", py::none());
        if (persist_dir.is_none()) persist_dir = setting("CHROMADB_PERSIST_DIR", py::none());
        py::object collection_name = setting("CHROMA.COLLECTION_NAME", py::none());
        py::object token = setting("HF_TOKEN", py::none());
        // Without a token the variable stays as it is.
        if (!token.is_none()) mod.attr("os").attr("environ")["HF_TOKEN"] = token;
        py::object loader = mod.attr("Pdfingest")(capabilities_dir, persist_dir, collection_name, 512);
        py::object print = vh::import_attr("builtins", "print");
        py::object total = loader.attr("load_pdfs")();
        print(py::str("Total chunks stored: ") + py::str(total));
        py::object chroma = loader.attr("client").attr("client");
        py::object listed = chroma.attr("list_collections")();
        print("\nAvailable collections:");
        for (py::handle entry : listed) {
            py::object name = vh::getattr_or(entry, "name", py::none());
            if (name.is_none()) name = py::str(entry);
            py::object coll = chroma.attr("get_collection")(name);
            print(py::str("\tName: ") + py::str(coll.attr("name")));
            print(py::str("\tItem Count: ") + py::str(coll.attr("count")()));
            print(py::str("\tMetadata: ") + py::str(coll.attr("metadata")));
        }
        return py::int_(0);
    });
}
