// varnholt.chroma._pdfread: the PDF loader's reading process. The loader
// starts it (`python -P -c "...; import varnholt.chroma._pdfread as w;
// w._serve()"`, with the loader's import path) and sends it one file at a time; it reads the file with PyPDF2 within the
// address space the loader allows and sends back the file's information and
// text, with the log records and warnings reading made. It imports PyPDF2
// only, so it starts in a fraction of a second.
#include "pdfread.hpp"

#include "vh/kit.hpp"
#include "vh/workers.hpp"

#include <new>

namespace {

// Log records and warnings of one file kept for the loader: at most this
// many, of at most this many characters in all; the rest are counted.
constexpr Py_ssize_t kMaxRecords = 1000;
constexpr long long kMaxRecordChars = 1'000'000;

struct Capture {
    long long chars = 0;
    long long dropped = 0;
};
Capture g_capture;  // one file at a time, on the worker's one thread

// The module's list of what was kept (a new one when it is not a list).
py::list kept_records() {
    vh::Module& m = vh::Module::current();
    py::object records = m.attr("_records");
    if (!PyList_Check(records.ptr())) {
        records = py::list();
        m.set("_records", records);
    }
    return py::reinterpret_borrow<py::list>(records);
}

void keep(py::list record, py::handle message) {
    py::list records = kept_records();
    const long long n = (long long)PyUnicode_GET_LENGTH(message.ptr());
    if (PyList_GET_SIZE(records.ptr()) >= kMaxRecords || g_capture.chars + n > kMaxRecordChars) {
        ++g_capture.dropped;
        return;
    }
    g_capture.chars += n;
    records.append(record);
}

py::object text_of(py::handle v) {
    try {
        return py::str(v);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("<" + vh::type_name(v) + ">");
    }
}

py::object emit(py::handle record) {
    py::object message;
    try {
        message = record.attr("getMessage")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        message = text_of(record.attr("msg"));
    }
    if (!PyUnicode_Check(message.ptr())) message = text_of(message);
    py::list entry;
    entry.append(py::str("log"));
    entry.append(text_of(record.attr("name")));
    entry.append(py::int_(vh::whole_number_ll(record.attr("levelno"), "levelno")));
    entry.append(message);
    entry.append(text_of(record.attr("pathname")));
    entry.append(py::int_(vh::whole_number_ll(record.attr("lineno"), "lineno")));
    entry.append(text_of(record.attr("funcName")));
    keep(entry, message);
    return py::none();
}

py::object show_warning(vh::Args& a) {
    py::object message = text_of(a[0]);
    py::handle category = a[1];
    py::list entry;
    entry.append(py::str("warning"));
    entry.append(message);
    entry.append(text_of(vh::getattr_or(category, "__module__", py::str("builtins"))));
    entry.append(text_of(vh::getattr_or(category, "__qualname__", py::str("UserWarning"))));
    entry.append(text_of(a[2]));
    entry.append(py::int_(vh::whole_number_ll(a[3], "lineno")));
    keep(entry, message);
    return py::none();
}

// Everything reading makes goes to the loader: every log record at the
// level it asks for and every warning (its own filters decide what shows).
void capture_records(vh::Module& m) {
    py::object logging = py::module_::import("logging");
    py::object handler = m.attr("_Capture")();
    py::object root = logging.attr("getLogger")();
    root.attr("handlers") = py::list();
    root.attr("addHandler")(handler);
    py::object warnings = py::module_::import("warnings");
    warnings.attr("simplefilter")("always");
    warnings.attr("showwarning") = m.attr("_show_warning");
}

std::string read_one(vh::WorkerChannel& channel, const std::string& message, bool& out_of_memory) {
    vh::Module& m = vh::Module::current();
    pdfread::Request req = pdfread::read_request(message);
    m.set("_records", py::list());
    g_capture = Capture{};
    py::module_::import("logging").attr("getLogger")().attr("setLevel")(req.log_level);
    pdfread::Reply r;
    try {
        r.text = pdfread::read_pdf(req.path, req.bounds, vh::import_attr("PyPDF2", "PdfReader"));
        r.status = pdfread::Status::read;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) {
            r.status = pdfread::Status::out_of_memory;
        } else {
            r.status = pdfread::Status::failed;
            r.message = text_of(e.value());
        }
    } catch (std::bad_alloc&) {
        r.status = pdfread::Status::out_of_memory;
    }
    // Also when PyPDF2 caught the MemoryError and went on: what it read is
    // not the file's.
    if (r.status == pdfread::Status::out_of_memory || channel.out_of_memory()) {
        out_of_memory = true;
        channel.lift_memory_cap();
        r.text = pdfread::PdfText{};
        r.message = py::none();
        r.status = pdfread::Status::out_of_memory;
    }
    r.records = kept_records();
    r.dropped = g_capture.dropped;
    m.set("_records", py::list());
    return pdfread::reply(r);
}

py::object serve() {
    vh::WorkerChannel channel;
    if (!channel.open()) return py::none();
    vh::Module& m = vh::Module::current();
    capture_records(m);
    // What the process holds before the first file (the runtime, PyPDF2)
    // lives as long as it does: out of the collector's sight, so that
    // collecting after a file walks that file's objects only.
    vh::import_attr("gc", "freeze")();
    py::object collect = vh::import_attr("gc", "collect");
    std::string request;
    while (channel.next(request)) {
        bool out_of_memory = false;
        std::string answer = read_one(channel, request, out_of_memory);
        channel.reply(answer, out_of_memory);
        // A file's objects hold one another in cycles: gone before the next.
        collect();
        // Memory ran out: the loader starts a fresh process in this one's place.
        if (out_of_memory) break;
    }
    return py::none();
}

}  // namespace

VH_MODULE(_pdfread, m) {
    m.set("_records", py::list());
    vh::ClassBuilder(m, "_Capture")
        .base(vh::import_attr("logging", "Handler"))
        .doc("Keeps the log records of the file being read for the loader.")
        .method("def emit(self, record)", [](vh::Args& a) -> py::object { return emit(a[1]); },
                "Keep `record` (its message formatted) for the loader.")
        .build();
    m.def("def _show_warning(message, category, filename, lineno, file=None, line=None)",
          [](vh::Args& a) -> py::object { return show_warning(a); },
          "Keep a warning of the file being read for the loader (in place of warnings.showwarning).");
    m.def("def _serve()", [](vh::Args&) -> py::object { return serve(); },
          "Serve the PDF loader that started this process: read the files it sends, one\n"
          "at a time, until it closes the connection. Returns at once in any other process.");
    // Imported now, so that a process is ready to read once it says so.
    vh::import_attr("PyPDF2", "PdfReader");
}
