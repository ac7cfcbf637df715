// varnholt.chroma.pdfingest: loads a folder of PDF files into one Chroma
// collection, cut into paragraph chunks tagged with keywords.
#include "pdfread.hpp"

#include "vh/hotpath.hpp"
#include "vh/kit.hpp"
#include "vh/workers.hpp"
#include "vhk/chunker.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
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
// Settings: environment variables read at the start of every load (and of a
// file read on its own). A bound is a number above 0, fractions allowed, or
// inf (a bound too large for any file is none too); the count of reading
// processes is a whole number. A value that does not parse is refused with a
// ValueError that names the setting, before anything is read or stored.

struct Setting {
    vh::NumberSetting rule;
    double scale;  // the unit in bytes (or 1)
};
constexpr Setting kFileSetting{{"VH_PDF_MAX_FILE_MB", "256", 0, true, true, "MB; inf: no bound"}, double(1 << 20)};
constexpr Setting kTextSetting{{"VH_PDF_MAX_TEXT_MB", "64", 0, true, true, "MB; inf: no bound"}, double(1 << 20)};
constexpr Setting kSecondsSetting{{"VH_PDF_MAX_SECONDS", "60", 0, true, true, "seconds; inf: no bound"}, 1.0};
constexpr Setting kMemorySetting{{"VH_PDF_MAX_MEMORY_MB", "1024", 0, true, true, "MB; inf: no bound"},
                                 double(1 << 20)};
// Unset: the machine's cores.
constexpr vh::NumberSetting kWorkersSetting{"VH_PDF_WORKERS", "0", 0, false, false, nullptr, true};

struct Bound {
    std::string named;  // "VH_PDF_MAX_SECONDS=60", as given
    double value = 0;   // in bytes, characters or seconds
    bool none = false;  // inf, or beyond any file
    long long whole() const { return none ? -1 : std::max(1LL, (long long)value); }
};

struct Settings {
    Bound file, text, seconds, memory;
    long long workers = -1;  // -1: the machine's cores
};

Bound read_bound(const Setting& s) {
    std::string text;
    Bound b;
    b.value = vh::read_number_setting(s.rule, &text) * s.scale;
    b.named = std::string(s.rule.name) + "=" + text;
    b.none = std::isinf(b.value) || b.value >= 9e18;
    return b;
}

long long read_count(const vh::NumberSetting& s) {
    if (vh::import_attr("os", "environ").attr("get")(s.name).is_none()) return -1;
    return (long long)std::min(vh::read_number_setting(s), 1e6);
}

Settings read_settings() {
    Settings s;
    s.file = read_bound(kFileSetting);
    s.text = read_bound(kTextSetting);
    s.seconds = read_bound(kSecondsSetting);
    s.memory = read_bound(kMemorySetting);
    s.workers = read_count(kWorkersSetting);
    return s;
}

pdfread::Bounds bounds_of(const Settings& s) {
    pdfread::Bounds b;
    b.file_bytes = s.file.whole();
    b.file_setting = s.file.named;
    b.text_chars = s.text.whole();
    b.text_setting = s.text.named;
    return b;
}

// ---------------------------------------------------------------------------
// Reading processes. Each file is read by PyPDF2 in a process of its own
// (varnholt.chroma._pdfread), which the loader ends past the deadline; the
// process's address space is capped. Several files are read at once, and
// their results are taken in the folder's order, so that what is stored and
// logged is what reading them one by one gives.

constexpr const char* kNoReader =
    "set VH_PDF_WORKERS=0 to read the files in this process instead, where no bound but the file size and the "
    "text holds";

int forwarded_level() {
    py::object pypdf = vh::import_attr("logging", "getLogger")("PyPDF2");
    return int(pypdf.attr("getEffectiveLevel")().cast<long long>());
}

// Reading processes at once in the whole process (VH_PDF_WORKERS; unset: the
// processors this process may run on); 0: files are read in this process.
size_t worker_count(const Settings& s) {
    return s.workers < 0 ? size_t(vh::usable_cores()) : size_t(s.workers);
}

// A pool for `paths`, every one sent ahead before it starts (so that it
// starts as many reading processes at once as the files are worth), up to
// twice as many as it can use beyond the one being taken.
std::unique_ptr<vh::WorkerPool> reading_pool(const Settings& s, const std::vector<py::object>& paths) {
    const size_t workers = worker_count(s);
    vh::WorkerConfig config;
    config.module = "varnholt.chroma._pdfread";
    config.what = "the PDF loader's reading process";
    config.hint = kNoReader;
    config.memory_bytes = s.memory.none ? 0 : (unsigned long long)s.memory.value;
    config.deadline_s = s.seconds.none ? 0 : s.seconds.value;
    // The text (4 bytes a character at most) and room for the rest.
    config.max_reply = s.text.none ? 0 : size_t(s.text.whole()) * 4 + (64 << 20);
    // Every bound but the memory cap travels with each file: loads that
    // differ in them read with the same processes.
    config.own_settings = "VH_PDF_";
    auto pool = std::make_unique<vh::WorkerPool>(config, workers, 2 * std::min(workers, paths.size()));
    const pdfread::Bounds bounds = bounds_of(s);
    const int level = forwarded_level();
    for (const py::object& path : paths) pool->submit(pdfread::request(path, bounds, level));
    pool->start();
    return pool;
}


// What reading one file gave: the reply, or why there is none.
struct Outcome {
    py::object reason = py::none();  // why the file was not read: the error line's reason
    pdfread::Reply reply;
};

// Why a file that ran out of memory was not read: the cap, or this
// process's own address-space limit where that is lower (a reading process
// inherits it, and can hold itself to no more).
py::object memory_reason(const Settings& s) {
    const unsigned long long cap = s.memory.none ? 0 : (unsigned long long)s.memory.value;
    const unsigned long long limit = vh::child_address_space(cap);
    if (limit == 0 || limit == cap) return py::str("needed more than " + s.memory.named);
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.6g MB", double(limit) / double(1 << 20));
    return py::str("needed more than this process's own address-space limit (RLIMIT_AS) of " + std::string(mb) +
                   ", which is below " + s.memory.named);
}

Outcome outcome_of(vh::WorkerOutcome o, const Settings& s) {
    Outcome out;
    if (o.kind != vh::WorkerOutcome::replied && o.out_of_memory) {
        // Ended or stopped after memory ran out, however it went on.
        out.reason = memory_reason(s);
        return out;
    }
    switch (o.kind) {
        case vh::WorkerOutcome::timed_out: out.reason = py::str("took more than " + s.seconds.named); return out;
        case vh::WorkerOutcome::ended: out.reason = py::str("the reading process ended: it " + o.ending); return out;
        case vh::WorkerOutcome::replied: break;
    }
    try {
        out.reply = pdfread::read_reply(o.reply);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        out.reason = py::str("the reading process sent a reply that does not read: " + vh::str_of(e.value()));
        return out;
    }
    if (out.reply.status == pdfread::Status::out_of_memory) out.reason = memory_reason(s);
    if (out.reply.status == pdfread::Status::failed) out.reason = out.reply.message;
    return out;
}

// One load's reading: the files in the folder's order, sent ahead to the
// reading processes; a `_parse_and_chunk_pdf` of the load takes its file's
// result from here. Set on the loading thread for the load's length.
struct ActiveLoad {
    PyObject* loader = nullptr;
    std::vector<py::object> paths;
    std::vector<char> taken;
    size_t next = 0;
    Settings settings;
    std::unique_ptr<vh::WorkerPool> pool;  // null: read in this process
    std::optional<size_t> stopped_at;       // the file whose reading process could not be replaced
    ActiveLoad* outer = nullptr;

    // The index of `path` among the files not taken yet, from the next one.
    std::optional<size_t> find(py::handle self, py::handle path) {
        if (self.ptr() != loader || !pool) return std::nullopt;
        for (size_t i = next; i < paths.size(); ++i) {
            if (taken[i]) continue;
            int same = PyObject_RichCompareBool(paths[i].ptr(), path.ptr(), Py_EQ);
            if (same < 0) vh::throw_python();
            if (same) return i;
        }
        return std::nullopt;
    }
};
thread_local ActiveLoad* tls_load = nullptr;

class LoadScope {
public:
    explicit LoadScope(ActiveLoad& load) : load_(load) {
        load_.outer = tls_load;
        tls_load = &load_;
    }
    ~LoadScope() {
        tls_load = load_.outer;
        if (load_.pool) load_.pool->close();
    }
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    ActiveLoad& load_;
};

// Read one file in this process, with PyPDF2 (`PdfReader` of the module).
Outcome read_here(py::handle path, const Settings& s) {
    Outcome out;
    try {
        out.reply.text = pdfread::read_pdf(path, bounds_of(s), vh::Module::current().attr("PdfReader"));
        out.reply.status = pdfread::Status::read;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        out.reason = e.value();
    }
    return out;
}

// The records and warnings reading made, where the caller's logging and
// warning filters see them, as though PyPDF2 had run here.
void replay(const pdfread::Reply& r, py::handle log, py::handle pdf_path) {
    if (r.records.size() == 0 && r.dropped == 0) return;
    py::object get_logger = vh::import_attr("logging", "getLogger");
    py::object warn_explicit = vh::import_attr("warnings", "warn_explicit");
    py::object modules = vh::import_attr("sys", "modules");
    py::object warning_type = py::reinterpret_borrow<py::object>(PyExc_Warning);
    py::dict registries = vh::Module::current().attr("_warning_registries");
    for (py::handle rec : r.records) {
        if (!PyList_Check(rec.ptr())) continue;
        py::list f = py::reinterpret_borrow<py::list>(rec);
        const Py_ssize_t n = PyList_GET_SIZE(f.ptr());
        auto text = [&](Py_ssize_t i) { return i < n && PyUnicode_Check(PyList_GET_ITEM(f.ptr(), i)); };
        auto number = [&](Py_ssize_t i) { return i < n && PyLong_Check(PyList_GET_ITEM(f.ptr(), i)); };
        if (n == 7 && text(0) && py::str("log").equal(f[0]) && text(1) && number(2) && text(3) && text(4) &&
            number(5) && text(6)) {
            py::object name = f[1];
            py::object level = f[2];
            py::object lg = get_logger(name);
            if (!vh::truthy(lg.attr("isEnabledFor")(level))) continue;
            lg.attr("handle")(lg.attr("makeRecord")(name, level, f[4], f[5], f[3], py::none(), py::none(), f[6]));
        } else if (n == 6 && text(0) && py::str("warning").equal(f[0]) && text(1) && text(2) && text(3) && text(4) &&
                   number(5)) {
            // The category where it is loaded here, else UserWarning.
            py::object category = py::reinterpret_borrow<py::object>(PyExc_UserWarning);
            py::object owner = modules.attr("get")(f[2]);
            if (!owner.is_none()) {
                py::object found = owner;
                for (py::handle part : py::str(f[3]).attr("split")(".")) {
                    found = vh::getattr_or(found, vh::to_string(part).c_str(), py::none());
                    if (found.is_none()) break;
                }
                if (!found.is_none() && PyType_Check(found.ptr()) &&
                    PyObject_IsSubclass(found.ptr(), warning_type.ptr()) == 1)
                    category = found;
            }
            py::object registry = registries.attr("setdefault")(f[4], py::dict());
            warn_explicit(f[1], category, f[4], f[5], py::arg("registry") = registry);
        }
    }
    if (r.dropped > 0)
        vh::log(log, vh::WARNING, "Left out %s more log records and warnings of reading %s", py::int_(r.dropped),
                pdf_path);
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
    ActiveLoad* load = tls_load;
    std::optional<size_t> index = load ? load->find(self, pdf_path) : std::nullopt;
    // A setting that does not parse, or no process to read in, is the
    // caller's error, not the file's.
    const Settings settings = index ? load->settings : read_settings();
    vh::log(log, vh::INFO, "Parsing PDF: %s", pdf_path);
    // Waiting for the reading process, outside the guard below: a load that
    // has none left (and can start none) stops, as does a file read on its
    // own that none can start for.
    Outcome outcome;
    bool outcome_ready = false;
    if (index) {
        load->taken[*index] = 1;
        while (load->next < load->taken.size() && load->taken[load->next]) ++load->next;
        try {
            outcome = outcome_of(load->pool->take(*index), settings);
        } catch (py::error_already_set&) {
            load->stopped_at = *index;  // no reading process is left
            throw;
        }
        outcome_ready = true;
    } else if (settings.workers != 0) {
        // What is clear before parsing needs no process.
        try {
            pdfread::check_path(pdf_path, bounds_of(settings));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            vh::log(log, vh::ERROR, "Failed to parse PDF %s: %s", pdf_path, e.value());
            return py::list();
        }
        std::unique_ptr<vh::WorkerPool> own = reading_pool(settings, {py::reinterpret_borrow<py::object>(pdf_path)});
        outcome = outcome_of(own->take(0), settings);
        own->close();
        outcome_ready = true;
    }
    try {
        if (!outcome_ready) outcome = read_here(pdf_path, settings);
        const pdfread::Reply& r = outcome.reply;
        replay(r, log, pdf_path);
        if (!outcome.reason.is_none()) {
            vh::log(log, vh::ERROR, "Failed to parse PDF %s: %s", pdf_path, outcome.reason);
            return py::list();
        }
        py::object base_name = pdfread::storable_text(vh::import_attr("os.path", "basename")(pdf_path));
        py::object author = r.text.author.is_none() ? py::str("Unknown") : r.text.author;
        py::object title = r.text.title.is_none() ? base_name : r.text.title;
        py::object created = r.text.created.is_none() ? py::str("Unknown") : r.text.created;
        py::object full_text = r.text.text;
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

// Names, up to 20 of them, and how many more.
std::string names_of(const py::list& names, size_t from) {
    std::string out;
    const size_t n = names.size();
    for (size_t i = from; i < n && i < from + 20; ++i) out += (i > from ? ", " : "") + vh::to_string(names[i]);
    if (n > from + 20) out += " and " + std::to_string(n - from - 20) + " more";
    return out;
}

// A load that has no reading process left stops at file `at` (none is read
// after it) and says what the collection holds of it.
[[noreturn]] void stopped_reading(py::error_already_set& e, const py::list& pdf_files, const py::list& stored,
                                  long long chunks, size_t at) {
    std::string why = vh::str_of(e.value());
    std::string what = stored.size() == 0 ? std::string("nothing was stored")
                                          : "stored " + std::to_string(chunks) + " chunks from " +
                                                std::to_string(stored.size()) + " of " +
                                                std::to_string(pdf_files.size()) + " files (" +
                                                names_of(stored, 0) + ")";
    vh::runtime_error(why + ". The load stopped: " + what + "; not read: " + names_of(pdf_files, at));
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
    const Settings settings = read_settings();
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

    // The reading processes start, and every file is sent ahead, before the
    // collection is touched: where none can start, nothing is stored.
    ActiveLoad load;
    load.loader = self.ptr();
    load.settings = settings;
    py::object path_join = os.attr("path").attr("join");
    for (py::handle name : pdf_files) load.paths.push_back(path_join(data_dir, name));
    load.taken.assign(load.paths.size(), 0);
    if (worker_count(settings) > 0) load.pool = reading_pool(settings, load.paths);
    LoadScope scope(load);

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
    py::list stored_files;
    for (size_t i = 0; i < load.paths.size(); ++i) {
        py::object name = pdf_files[i];
        py::object path = load.paths[i];
        py::object chunks;
        try {
            chunks = self.attr("_parse_and_chunk_pdf")(path);
        } catch (py::error_already_set& e) {
            if (!load.stopped_at || !e.matches(PyExc_RuntimeError)) throw;
            stopped_reading(e, pdf_files, stored_files, total_chunks, i);
        }
        if (!vh::truthy(chunks)) continue;
        self.attr("_store_chunks")(chunks, name);
        stored_files.append(name);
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
    // Per file: the registry of warnings shown that a reading process sent.
    m.set("_warning_registries", py::dict());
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
                           "the store's collections with their sizes and metadata.",
                           "exit status: 0 loaded; 2 a usage error; 3 nothing done: a setting is missing\n"
                           "(CHROMA.COLLECTION_NAME, CHROMADB_PERSIST_DIR) or DATA_DIR/capabilities is not\n"
                           "a folder"),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        py::object print = vh::import_attr("builtins", "print");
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
        // What the load needs is checked before the store is opened (opening
        // it makes the client's default collection): one line, nothing made.
        auto missing = [](py::handle v) { return !PyUnicode_Check(v.ptr()) || !vh::truthy(v); };
        // A value of the configuration file that is not text (a number) is set, but unusable.
        for (auto [key, value] : {std::pair{"CHROMA.COLLECTION_NAME", collection_name},
                                  std::pair{"CHROMADB_PERSIST_DIR", persist_dir}}) {
            if (value.is_none() || PyUnicode_Check(value.ptr())) continue;
            print(py::str("ERROR: {} must be text, got {!r}").format(key, value));
            return py::int_(3);
        }
        if (missing(collection_name)) {
            print("ERROR: no collection to load into: set CHROMA.COLLECTION_NAME (collection_name in the "
                  "[CHROMA] table of the configuration file, or CHROMA_COLLECTION_NAME in the environment)");
            return py::int_(3);
        }
        if (missing(persist_dir)) {
            print("ERROR: no local Chroma store: set CHROMADB_PERSIST_DIR (chromadb_persist_dir at the top of "
                  "the configuration file, or the environment variable)");
            return py::int_(3);
        }
        py::object os_path = mod.attr("os").attr("path");
        if (!vh::truthy(os_path.attr("isdir")(capabilities_dir))) {
            const char* what = vh::truthy(os_path.attr("exists")(capabilities_dir)) ? "is not a folder"
                                                                                   : "does not exist";
            print(py::str("ERROR: the folder of PDF files {}: {} (DATA_DIR/capabilities)").format(what, capabilities_dir));
            return py::int_(3);
        }
        mod.attr("logging").attr("basicConfig")(py::arg("level") = mod.attr("logging").attr("INFO"));
        py::object token = setting("HF_TOKEN", py::none());
        // Without a token the variable stays as it is.
        if (!token.is_none()) mod.attr("os").attr("environ")["HF_TOKEN"] = token;
        py::object loader = mod.attr("Pdfingest")(capabilities_dir, persist_dir, collection_name, 512);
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
