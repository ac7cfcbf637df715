// varnholt.vectorstores.providers.vastkeep: the Milvus vector-store provider.
//
// One provider per process, registered with the vector-store factory as
// "milvus". It keeps one LangChain Milvus store per organisation, each in a
// collection of its own named from a prefix, the organisation and the tag of
// the embedding model. Milvus runs embedded (milvus-lite, when MILVUS.URI
// names a local .db file) or as a server reached by host and port.
//
// Searches fetch 4 x k hits by vector similarity and filter them here, on
// each hit's metadata, with a small filter language ($and, $or, $not, $in,
// $eq, $ne, $contains and the numeric $lt, $lte, $gt, $gte). No caller text
// is ever sent to Milvus as an expression.
#include "../storeops.hpp"
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"
#include "vh/numbers.hpp"
#include "vh/tiktoken.hpp"
#include "vhk/hashembed.hpp"
#include "vhk/sha256.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

PyObject* g_provider = nullptr;  // the provider class; a leaked reference on purpose

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr long long DEFAULT_PORT = 19530;
constexpr long long DEFAULT_FALLBACK_DIM = 1536;
constexpr size_t MAX_NAME = 255;     // Milvus's longest collection name
constexpr size_t HASH_DIGITS = 12;   // the short hash that keeps sanitised names apart

py::object logger() { return vh::Module::current().attr("logger"); }

py::object steal(PyObject* p) {
    if (!p) vh::throw_python();
    return py::reinterpret_steal<py::object>(p);
}

// `str(v)`, always an exact str (so its methods are str's own).
py::object text_of(py::handle v) {
    py::object s = steal(PyObject_Str(v.ptr()));
    if (!PyUnicode_CheckExact(s.ptr())) s = steal(PyUnicode_FromObject(s.ptr()));
    return s;
}

bool same_text(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) vh::throw_python();
    return r != 0;
}

bool is_text(py::handle v, const char* s) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), s) == 0;
}

// "The trimmed text of a setting": str(value or "").strip().
py::object trimmed(py::handle value) {
    if (!vh::truthy(value)) return py::str("");
    return text_of(value).attr("strip")();
}

bool empty_text(py::handle s) { return PyUnicode_GET_LENGTH(s.ptr()) == 0; }

// The UTF-8 bytes of a text for hashing; lone surrogates pass through as the
// runtime's "surrogatepass" writes them, so every text has a digest.
std::string hash_bytes(py::handle s) {
    py::object b = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

bool name_char(Py_UCS4 c, bool dash) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           (dash && c == '-');
}

// Every character other than an ASCII letter, digit or "_" (and "-" when
// `dash`) becomes "_", one for one; `collapse` turns each run of them into a
// single "_". `changed` tells whether anything was replaced.
std::string sanitise(py::handle s, bool dash, bool collapse, bool* changed = nullptr) {
    std::string out;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    out.reserve(static_cast<size_t>(n));
    bool in_run = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (name_char(c, dash)) {
            out.push_back(static_cast<char>(c));
            in_run = false;
            continue;
        }
        if (changed) *changed = true;
        if (!(collapse && in_run)) out.push_back('_');
        in_run = true;
    }
    return out;
}

// Does `s` end like a name part this provider has already hashed ("_" and
// 12 lower-case hex digits)? Such a key gets a hash of its own too, so no
// organisation key can name another one's collection.
bool looks_hashed(const std::string& s) {
    if (s.size() < HASH_DIGITS + 1 || s[s.size() - HASH_DIGITS - 1] != '_') return false;
    for (size_t i = s.size() - HASH_DIGITS; i < s.size(); ++i) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Coercion helpers (static members of the provider)
// ---------------------------------------------------------------------------

bool truthy_setting(py::handle v) {
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (v.is_none()) return false;
    std::string t = vh::str_of(text_of(v).attr("strip")().attr("lower")());
    return t == "1" || t == "true" || t == "yes" || t == "on";
}

py::object safe_int(py::handle value, py::handle fallback) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(fallback);
    py::object s = text_of(value).attr("strip")();
    PyObject* r = PyLong_FromUnicodeObject(s.ptr(), 10);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) vh::throw_python();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object safe_float(py::handle value) {
    if (value.is_none() || is_text(value, "") || is_text(value, "None")) return py::none();
    PyObject* r = PyNumber_Float(value.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
        vh::throw_python();
    PyErr_Clear();
    return py::none();
}

py::object coerce_list(py::handle value) {
    if (value.is_none() || is_text(value, "")) return py::none();
    PyObject* v = value.ptr();
    if (PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v)) {
        py::list out;
        vh::for_each(value, [&](py::object item) { out.append(text_of(item)); });
        return std::move(out);
    }
    py::object s = text_of(value);
    if (empty_text(s)) return py::none();
    py::list out;
    for (auto piece : s.attr("split")(",")) {
        py::object p = py::reinterpret_borrow<py::object>(piece).attr("strip")();
        if (!empty_text(p)) out.append(p);
    }
    return std::move(out);
}

py::object coerce_json(py::handle value) {
    if (!vh::truthy(value)) return py::none();
    if (vh::isinstance(value, vh::import_attr("collections.abc", "Mapping")))
        return py::reinterpret_borrow<py::object>(value);
    py::object parsed;
    try {
        parsed = vh::import_attr("json", "loads")(text_of(value));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::WARNING, "Milvus provider: failed to parse JSON config value: %r", value);
        return py::none();
    }
    if (parsed.is_none() || PyDict_Check(parsed.ptr())) return parsed;
    vh::log(logger(), vh::WARNING, "Milvus provider: failed to parse JSON config value: %r", value);
    return py::none();
}

py::object normalise_tag(py::handle tag) {
    if (tag.is_none() || empty_text(tag)) return py::str("hash");
    return py::str(sanitise(tag, false, true));
}

// A URI with the secret part of its user information hidden:
// "http://user:secret@host" gives "http://user:***@host", and a token alone
// ("http://token@host") gives "http://***@host".
py::object masked_uri(py::handle uri) {
    if (!PyUnicode_Check(uri.ptr())) return py::reinterpret_borrow<py::object>(uri);
    py::str u = py::reinterpret_borrow<py::str>(uri);
    Py_ssize_t n = PyUnicode_GET_LENGTH(u.ptr());
    Py_ssize_t scheme = PyUnicode_Find(u.ptr(), py::str("://").ptr(), 0, n, 1);
    if (scheme == -2) vh::throw_python();
    Py_ssize_t start = scheme < 0 ? 0 : scheme + 3;
    Py_ssize_t end = n;
    for (const char* stop : {"/", "?", "#"}) {
        Py_ssize_t at = PyUnicode_Find(u.ptr(), py::str(stop).ptr(), start, n, 1);
        if (at == -2) vh::throw_python();
        if (at >= 0 && at < end) end = at;
    }
    Py_ssize_t at = PyUnicode_FindChar(u.ptr(), '@', start, end, -1);
    if (at == -2) vh::throw_python();
    if (at < 0) return std::move(u);
    Py_ssize_t colon = PyUnicode_FindChar(u.ptr(), ':', start, at, 1);
    if (colon == -2) vh::throw_python();
    Py_ssize_t keep = colon < 0 ? start : colon + 1;
    py::object head = steal(PyUnicode_Substring(u.ptr(), 0, keep));
    py::object tail = steal(PyUnicode_Substring(u.ptr(), at, n));
    return head + py::str("***") + tail;
}

py::dict sanitise_connection_args(py::handle conn) {
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(conn.ptr()));
    if (!copy) vh::throw_python();
    for (const char* key : {"password", "token"}) {
        PyObject* v = PyDict_GetItemString(copy.ptr(), key);
        if (v && vh::truthy(v)) copy[key] = "***";
    }
    PyObject* uri = PyDict_GetItemString(copy.ptr(), "uri");
    if (uri) copy["uri"] = masked_uri(uri);
    return copy;
}

// ---------------------------------------------------------------------------
// Filter language
// ---------------------------------------------------------------------------

bool filter_matches(py::handle metadata, py::handle filt);

// Keeps C++ recursion over caller data within the runtime's recursion limit.
class Depth {
public:
    Depth() {
        if (Py_EnterRecursiveCall(" while evaluating a metadata filter")) vh::throw_python();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
};

void require_mapping(py::handle v, const char* name) {
    if (!PyDict_Check(v.ptr())) vh::require_exact(v, &PyDict_Type, name);
}

// A number to compare: an int or float (not a truth value), or a text that
// reads as one. Anything else gives a null object: the comparison fails.
py::object as_number(py::handle v) {
    PyObject* p = v.ptr();
    if (PyBool_Check(p)) return py::object();
    if (PyLong_Check(p) || PyFloat_Check(p)) return py::reinterpret_borrow<py::object>(v);
    if (!PyUnicode_Check(p)) return py::object();
    py::object s = text_of(v).attr("strip")();
    PyObject* r = PyLong_FromUnicodeObject(s.ptr(), 10);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) vh::throw_python();
        PyErr_Clear();
        r = PyFloat_FromString(s.ptr());
        if (!r) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) vh::throw_python();
            PyErr_Clear();
            return py::object();
        }
    }
    return py::reinterpret_steal<py::object>(r);
}

int comparison(py::handle op) {
    if (is_text(op, "$lt")) return Py_LT;
    if (is_text(op, "$lte")) return Py_LE;
    if (is_text(op, "$gt")) return Py_GT;
    if (is_text(op, "$gte")) return Py_GE;
    return -1;
}

bool match_operator(py::handle actual, py::handle condition) {
    Depth depth;
    py::list items = steal(PyDict_Items(condition.ptr()));
    py::object actual_text;
    auto text = [&]() -> py::object& {
        if (!actual_text) actual_text = text_of(actual);
        return actual_text;
    };
    for (auto pair : items) {
        py::handle op = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!PyUnicode_Check(op.ptr())) return false;
        if (is_text(op, "$in")) {
            bool found = false;
            vh::for_each(value, [&](py::object v) {
                if (!found && same_text(text_of(v), text())) found = true;
            });
            if (!found) return false;
        } else if (is_text(op, "$eq")) {
            if (!same_text(text(), text_of(value))) return false;
        } else if (is_text(op, "$ne")) {
            if (same_text(text(), text_of(value))) return false;
        } else if (is_text(op, "$contains")) {
            int r = PySequence_Contains(text().ptr(), text_of(value).ptr());
            if (r < 0) vh::throw_python();
            if (!r) return false;
        } else if (int cmp = comparison(op); cmp >= 0) {
            // Numbers and numeric text; anything else fails closed.
            py::object a = as_number(actual), b = as_number(value);
            if (!a || !b) return false;
            int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), cmp);
            if (r < 0) vh::throw_python();
            if (!r) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Clauses of "$and" / "$or": none and empty mappings are skipped.
template <class F>
void for_clauses(py::handle seq, F&& f) {
    vh::for_each(seq, [&](py::object clause) {
        if (clause.is_none()) return;
        require_mapping(clause, "filt");
        if (PyDict_GET_SIZE(clause.ptr()) == 0) return;
        f(clause);
    });
}

bool filter_matches(py::handle metadata, py::handle filt) {
    Depth depth;
    if (PyDict_GET_SIZE(filt.ptr()) == 0) return true;
    // Every condition of the mapping must hold: a logical key and the plain
    // keys beside it are all evaluated, none is dropped.
    py::list items = steal(PyDict_Items(filt.ptr()));
    for (auto pair : items) {
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0);
        py::handle expected = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (is_text(key, "$and")) {
            bool ok = true;
            for_clauses(expected, [&](py::object clause) {
                if (ok && !filter_matches(metadata, clause)) ok = false;
            });
            if (!ok) return false;
        } else if (is_text(key, "$or")) {
            bool any = false;
            for_clauses(expected, [&](py::object clause) {
                if (!any && filter_matches(metadata, clause)) any = true;
            });
            if (!any) return false;
        } else if (is_text(key, "$not")) {
            require_mapping(expected, "filt");
            if (filter_matches(metadata, expected)) return false;
        } else {
            PyObject* got = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
            if (!got && PyErr_Occurred()) vh::throw_python();
            py::object actual = got ? py::reinterpret_borrow<py::object>(got) : py::none();
            if (PyDict_Check(expected.ptr())) {
                if (!match_operator(actual, expected)) return false;
            } else if (!same_text(text_of(actual), text_of(expected))) {
                return false;
            }
        }
    }
    return true;
}

bool has_logical_key(py::handle m) {
    for (const char* k : {"$and", "$or", "$not"})
        if (PyDict_GetItemString(m.ptr(), k)) return true;
    return false;
}

py::object merge_filters(py::handle primary, py::handle extras) {
    py::object merged;
    if (PyDict_Check(primary.ptr()) && PyDict_GET_SIZE(primary.ptr()) > 0)
        merged = vh::import_attr("json", "loads")(vh::json_dumps(primary));  // a deep copy
    else
        merged = py::dict();
    if (PyDict_GET_SIZE(extras.ptr()) > 0) {
        if (has_logical_key(merged)) {
            // Keyword conditions beside a logical filter join it under "$and".
            py::list both;
            both.append(merged);
            both.append(steal(PyDict_Copy(extras.ptr())));
            py::dict wrapped;
            wrapped["$and"] = both;
            merged = wrapped;
        } else {
            if (PyDict_Update(merged.ptr(), extras.ptr()) < 0) vh::throw_python();
        }
    }
    if (PyDict_GET_SIZE(merged.ptr()) == 0) return py::none();
    return merged;
}

// ---------------------------------------------------------------------------
// Hash embeddings
// ---------------------------------------------------------------------------

py::list hash_vector(py::handle self, py::handle text) {
    vh::require_str(text, "text");
    long long dim = vh::whole_number_ll(self.attr("dim"), "dim");
    if (dim < 0) vh::value_error("dim must not be negative, got " + std::to_string(dim));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(dim));
    if (!list) vh::throw_python();
    py::list out = py::reinterpret_steal<py::list>(list);
    // The values repeat every 32 (one per digest byte).
    double cycle[32];
    size_t period = dim < 32 ? static_cast<size_t>(dim) : 32;
    vhk::hash_embed(vh::to_string(text), period, cycle);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(dim); ++i) {
        PyObject* f = PyFloat_FromDouble(cycle[i % 32]);
        if (!f) vh::throw_python();
        PyList_SET_ITEM(list, i, f);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Connection settings, names and stores
// ---------------------------------------------------------------------------

py::object cfg_get(py::handle cfg, const char* key, py::handle fallback) {
    return cfg.attr("get")(key, fallback);
}

py::dict build_connection_args(py::handle cfg) {
    py::object uri = trimmed(cfg_get(cfg, "MILVUS.URI", py::str("")));
    py::dict conn;
    if (!empty_text(uri)) {
        vh::log(logger(), vh::INFO, "connection info: %s", masked_uri(uri));
        conn["uri"] = uri;
        return conn;
    }
    py::object host_value = cfg_get(cfg, "MILVUS.HOST", py::str(LOOPBACK));
    py::object host = text_of(vh::truthy(host_value) ? py::object(host_value) : py::str(LOOPBACK)).attr("strip")();
    py::object port = safe_int(cfg_get(cfg, "MILVUS.PORT", py::int_(DEFAULT_PORT)), py::int_(DEFAULT_PORT));
    conn["host"] = host;
    conn["port"] = port;
    if (truthy_setting(cfg_get(cfg, "MILVUS.SECURE", py::bool_(false)))) conn["secure"] = true;
    py::object user = trimmed(cfg_get(cfg, "MILVUS.USER", py::str("")));
    py::object password = trimmed(cfg_get(cfg, "MILVUS.PASSWORD", py::str("")));
    if (!empty_text(user)) {
        conn["user"] = user;
        conn["password"] = password;
    }
    py::object token = trimmed(cfg_get(cfg, "MILVUS.TOKEN", py::str("")));
    if (!empty_text(token)) conn["token"] = token;
    vh::log(logger(), vh::INFO, "connection info: %s", py::str(sanitise_connection_args(conn)));
    return conn;
}

// A prefix that Milvus accepts: ASCII letters, digits and "_", not starting
// with a digit.
py::object as_prefix(py::handle text) {
    std::string p = sanitise(text, false, false);
    if (!p.empty() && p[0] >= '0' && p[0] <= '9') p.insert(p.begin(), '_');
    return py::str(p);
}

py::object resolve_collection_prefix(py::handle cfg) {
    py::object prefix = trimmed(cfg_get(cfg, "MILVUS.COLLECTION_PREFIX", py::str("")));
    if (!empty_text(prefix)) return as_prefix(prefix);
    py::object org = py::str("");
    try {
        org = cfg_get(cfg, "ORG_ID", py::str(""));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        org = py::str("");
    }
    py::object base = text_of(vh::truthy(org) ? py::object(org) : py::str("varnholt")).attr("strip")();
    if (empty_text(base)) base = py::str("varnholt");
    return as_prefix(base);
}

// prefix "_" organisation "_" tag, at most 255 characters. The organisation
// part keeps ASCII letters, digits and "_"; when sanitising changed the key
// (or the name is too long, or the key itself ends like a hash), a short hash
// of the original key follows it, so "a b", "a.b" and "a_b" stay apart.
std::string collection_name(py::handle self, py::handle org_key) {
    std::string prefix = vh::to_string(text_of(self.attr("_collection_prefix")));
    std::string tag = vh::to_string(text_of(self.attr("_model_tag")));
    bool changed = false;
    std::string org = sanitise(org_key, false, false, &changed);
    std::string hash = vhk::sha256_hex(hash_bytes(org_key)).substr(0, HASH_DIGITS);
    auto join = [&](const std::string& part) { return prefix + "_" + part + "_" + tag; };
    std::string name = join(changed || looks_hashed(org) ? org + "_" + hash : org);
    if (name.size() > MAX_NAME) {
        size_t fixed = prefix.size() + tag.size() + 2 + HASH_DIGITS + 1;
        size_t room = fixed < MAX_NAME ? MAX_NAME - fixed : 0;
        name = join(org.substr(0, room) + "_" + hash);
        if (name.size() > MAX_NAME) name.resize(MAX_NAME);
    }
    return name;
}

// pymilvus reads MILVUS_URI (and the older MILVUS_DEFAULT_CONNECTION) when it
// is imported and refuses anything but a server address there. Our setting
// MILVUS.URI is that same variable and may name a milvus-lite file: hide such
// a value from pymilvus's import, and pass it on as the store's URI instead.
void import_pymilvus() {
    py::dict modules = vh::import_attr("sys", "modules");
    if (modules.contains("pymilvus")) return;
    py::object environ = vh::import_attr("os", "environ");
    py::object urlparse = vh::import_attr("urllib.parse", "urlparse");
    py::dict hidden;
    for (const char* name : {"MILVUS_URI", "MILVUS_DEFAULT_CONNECTION"}) {
        py::object v = environ.attr("get")(name);
        if (v.is_none() || !vh::truthy(v)) continue;
        if (vh::truthy(urlparse(v).attr("netloc"))) continue;
        hidden[name] = environ.attr("pop")(name);
    }
    try {
        py::module_::import("pymilvus");
    }
    VH_PASS_FORCED_UNWIND
    catch (...) {
        environ.attr("update")(hidden);
        throw;
    }
    environ.attr("update")(hidden);
}

// What the Milvus client is given: a URI (the setting, or one made from host
// and port, which the client needs), the credentials, and the time-out.
py::dict client_connection_args(py::handle self) {
    py::object conn = self.attr("_connection_args");
    require_mapping(conn, "_connection_args");
    py::dict record = py::reinterpret_borrow<py::dict>(conn);
    py::dict out;
    if (record.contains("uri")) {
        out["uri"] = record["uri"];
    } else {
        bool secure = record.contains("secure") && vh::truthy(record["secure"]);
        py::object host = record.contains("host") ? py::object(record["host"]) : py::object(py::str(LOOPBACK));
        py::object port = record.contains("port") ? py::object(record["port"]) : py::object(py::int_(DEFAULT_PORT));
        py::str h = text_of(host);
        if (PyUnicode_FindChar(h.ptr(), ':', 0, PyUnicode_GET_LENGTH(h.ptr()), 1) >= 0 &&
            !vh::truthy(h.attr("startswith")("[")))
            h = py::str("[") + h + py::str("]");
        out["uri"] = py::str(secure ? "https://" : "http://") + h + py::str(":") + text_of(port);
        if (secure) out["secure"] = true;
    }
    for (const char* key : {"user", "password", "token"})
        if (record.contains(key)) out[key] = record[key];
    py::object timeout = self.attr("_timeout");
    if (!timeout.is_none()) out["timeout"] = timeout;
    return out;
}

py::object none_if_empty(py::handle v) {
    if (v.is_none() || !vh::truthy(v)) return py::none();
    return py::reinterpret_borrow<py::object>(v);
}

py::dict store_keywords(py::handle self, py::handle collection, bool first) {
    py::dict kw;
    kw["embedding_function"] = self.attr("_embedding");
    kw["connection_args"] = client_connection_args(self);
    kw["collection_name"] = collection;
    kw["text_field"] = "text";
    kw["vector_field"] = "vector";
    kw["primary_field"] = "id";
    kw["metadata_field"] = "metadata";
    py::object index = self.attr("_index_params"), search = self.attr("_search_params");
    py::object partitions = self.attr("_partition_names");
    kw["index_params"] = first ? none_if_empty(index) : index;
    kw["search_params"] = first ? none_if_empty(search) : search;
    kw["partition_names"] = first ? none_if_empty(partitions) : partitions;
    kw["replica_number"] = self.attr("_replica_number");
    kw["timeout"] = self.attr("_timeout");
    kw["auto_id"] = self.attr("_auto_id");
    // A search right after a write sees that write.
    kw["consistency_level"] = "Session";
    return kw;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

[[noreturn]] void reraise(py::handle err) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// `from <module> import <name>`: a missing name is an ImportError, as there.
py::object import_name(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    py::object v = vh::getattr_or(mod, name, py::none());
    if (v.is_none())
        vh::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
    return v;
}

// Is the store ready for every caller: the collection's fields read,
// search parameters chosen from the collection's index (or configured), and
// the collection (or each configured partition) loaded?
bool store_ready(py::handle store, py::handle collection) {
    // The fields a search asks back come from the collection's schema as the
    // store last read it: none when the collection did not exist yet.
    if (!vh::truthy(vh::getattr_or(store, "fields", py::none()))) return false;
    if (!vh::truthy(vh::getattr_or(store, "search_params", py::none()))) return false;
    py::object client = store.attr("client");
    py::object loaded = vh::import_attr("pymilvus.client.types", "LoadState").attr("Loaded");
    auto is_loaded = [&](py::object state) { return same_text(state[py::str("state")], loaded); };
    py::object partitions = vh::getattr_or(store, "partition_names", py::none());
    if (!vh::truthy(partitions)) return is_loaded(client.attr("get_load_state")(collection));
    bool all = true;
    vh::for_each(partitions, [&](py::object name) {
        if (all && !is_loaded(client.attr("get_load_state")(collection, py::arg("partition_name") = name)))
            all = false;
    });
    return all;
}

constexpr int READY_ATTEMPTS = 3;

bool runs_lite(py::handle self);

// While it lives, the store's client makes indexes without waiting for them,
// on milvus-lite only. pymilvus waits for a new index by asking the server
// for a timestamp first (AllocTimestamp), which milvus-lite does not
// implement: its in-process server logs "Exception calling application:
// Method not implemented!" with a traceback, on a run that succeeds.
// milvus-lite has built the index when create_index returns, so there is
// nothing to wait for.
class IndexWithoutWait {
public:
    IndexWithoutWait(py::handle self, py::handle client) {
        if (!runs_lite(self)) return;
        py::object make = vh::getattr_or(client, "create_index", py::none());
        if (make.is_none()) return;
        client.attr("create_index") = vh::import_attr("functools", "partial")(make, py::arg("sync") = false);
        client_ = py::reinterpret_borrow<py::object>(client);
    }
    ~IndexWithoutWait() {
        if (!client_) return;
        // Back to the class's own method; nothing here may throw.
        if (PyObject_DelAttrString(client_.ptr(), "create_index") < 0) PyErr_Clear();
    }
    IndexWithoutWait(const IndexWithoutWait&) = delete;
    IndexWithoutWait& operator=(const IndexWithoutWait&) = delete;

private:
    py::object client_;
};

// A store is handed out only once its collection exists, is indexed and is
// loaded. LangChain's Milvus store creates the collection only on the first
// write (a path that passes a configured time-out twice to the client, so
// that write would fail), and a store built while someone else was still
// making the collection (another process, or a store of this one) keeps
// what it saw then: no fields, no index, empty search parameters that it
// never computes again, an unloaded collection. Such a store is completed
// here, by the store's own initialisation run again; a step that fails
// because someone else got there first is tried again.
void complete_store(py::handle self, py::handle store, py::handle collection) {
    py::object client = vh::getattr_or(store, "client", py::none());
    py::object init = vh::getattr_or(store, "_init", py::none());
    if (client.is_none() || init.is_none()) return;
    IndexWithoutWait no_wait(self, client);
    for (int attempt = 1;; ++attempt) {
        try {
            py::dict options;
            options["partition_names"] = store.attr("partition_names");
            options["replica_number"] = store.attr("replica_number");
            options["timeout"] = store.attr("timeout");
            if (!vh::truthy(client.attr("has_collection")(collection))) {
                py::list vectors, embeddings, metadatas;
                vectors.append(self.attr("_embedding").attr("embed_query")(""));
                embeddings.append(vectors);
                metadatas.append(py::dict());
                options["embeddings"] = embeddings;
                options["metadatas"] = metadatas;
                init(**options);
            } else if (!store_ready(store, collection)) {
                // Search parameters are computed only while they are None.
                if (!vh::truthy(store.attr("search_params"))) store.attr("search_params") = py::none();
                init(**options);
            }
            if (store_ready(store, collection)) return;
            if (attempt >= READY_ATTEMPTS)
                vh::runtime_error("Milvus collection " + vh::str_of(collection) +
                                  " is not ready (no vector index, or not loaded) after " +
                                  std::to_string(READY_ATTEMPTS) + " attempts");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) || attempt >= READY_ATTEMPTS) throw;
            vh::log_exc(logger(), vh::DEBUG, e, "Milvus provider: collection=%s not ready yet (attempt %d): %s",
                        collection, attempt, e.value());
        }
    }
}

// One lock per collection name, taken by the first calls for an
// organisation while its store is built, so that they share that one store
// instead of each building their own. Kept for the life of the process
// (one small entry per collection, like the stores themselves); used with
// the GIL held.
vh::GilMutex& build_lock(const std::string& collection) {
    static auto* locks = new std::unordered_map<std::string, std::unique_ptr<vh::GilMutex>>();
    std::unique_ptr<vh::GilMutex>& slot = (*locks)[collection];
    if (!slot) slot = std::make_unique<vh::GilMutex>();
    return *slot;
}

// A LangChain Milvus store keyed by text ids (`auto_id` false) refuses a
// record without an id ("Insert missed an field 'id'"), and LangChain's own
// `add_texts`, given no ids, first switches the store to ids of Milvus's
// making for good, which the collection cannot hold either: every later
// write of that store fails. The stores handed out are of a subclass of the
// back end's class that gives each text without an id a fresh one (uuid4),
// as LangChain's other stores do, and whose `add_documents` takes the
// documents' own ids (LangChain's base behaviour, which its Milvus store
// skips). Its deletes by id write the ids into the expression the way
// Milvus reads them back (`vhvs::milvus_ids_expr`): the back end's own
// quoting fails on ids outside ASCII or with quotes and backslashes.
// Everything else is the back end's.

// The ids of an add of `count` texts: the given ones with a fresh id in place
// of each None, or a fresh id for every text when none are given. A store
// whose ids Milvus makes gets them as given.
py::object ids_for(py::handle store, py::handle ids, size_t count) {
    if (vh::truthy(vh::getattr_or(store, "auto_id", py::bool_(false)))) return py::reinterpret_borrow<py::object>(ids);
    if (ids.is_none()) return vhvs::fresh_ids(count);
    if (!PyList_Check(ids.ptr()) && !PyTuple_Check(ids.ptr())) return py::reinterpret_borrow<py::object>(ids);
    py::list given = vh::copy_list(ids);
    bool any = false;
    for (auto id : given) any = any || id.is_none();
    if (!any) return py::reinterpret_borrow<py::object>(ids);
    py::list out;
    for (auto id : given) out.append(id.is_none() ? py::object(vhvs::fresh_ids(1)[py::int_(0)]) : py::reinterpret_borrow<py::object>(id));
    return std::move(out);
}

vh::Async awaited(py::object awaitable) { co_return co_await awaitable; }

// `fn(arg)` run when the coroutine is first awaited.
vh::Async called(py::object fn, py::object arg) { co_return fn(arg); }

// The expression of a delete of `ids` (a list or tuple of ids, or one id),
// written by the one writer of ids into Milvus expressions; a null object
// when no ids are named (the back end's delete decides then).
py::object delete_expr(py::handle store, py::handle ids) {
    py::list named;
    if (PyUnicode_Check(ids.ptr()) || PyLong_CheckExact(ids.ptr())) {
        named.append(ids);
    } else if (PyList_Check(ids.ptr()) || PyTuple_Check(ids.ptr())) {
        named = vh::copy_list(ids);
    }
    if (named.size() == 0) return py::object();
    return vhvs::milvus_ids_expr(store.attr("_primary_field"), named);
}

// The store class made from the back end's `base`, once per process (kept as
// the module attribute `name`, the base itself a leaked reference).
py::object store_class(py::handle base, const char* name) {
    vh::Module& m = vh::Module::current();
    vh::OnceHold making(m.name() + "." + name);
    py::object made = vh::getattr_or(m.handle(), name, py::none());
    if (PyType_Check(made.ptr())) {
        py::object bases = made.attr("__bases__");
        if (py::len(bases) == 1 && py::object(bases[py::int_(0)]).ptr() == base.ptr()) return made;
    }
    PyObject* back = py::reinterpret_borrow<py::object>(base).inc_ref().ptr();
    py::object core = vh::import_attr("langchain_core.vectorstores", "VectorStore");
    const char* def_line =
        "def add_texts(self, texts, metadatas=None, timeout=None, batch_size=1000, *, ids=None, **kwargs)";
    std::string adef = std::string("def a") + (def_line + 4);
    auto args = [](vh::Args& a) {
        py::list texts = vh::copy_list(a[1]);
        py::object ids = ids_for(a[0], a[5], texts.size());
        return std::make_pair(texts, ids);
    };
    return vh::ClassBuilder(m, name)
        .base(base)
        .doc("The back end's Milvus store; a text written without an id gets a fresh one (uuid4).")
        .method(def_line,
                [back, args](vh::Args& a) -> py::object {
                    auto [texts, ids] = args(a);
                    return py::handle(back).attr("add_texts")(a[0], texts, a[2], a[3], a[4], py::arg("ids") = ids,
                                                              **py::reinterpret_borrow<py::dict>(a[6]));
                },
                "Insert `texts` (embedded) with `metadatas` under `ids`; a fresh id for each text without.")
        .coroutine(adef,
                   [back, args](vh::Args& a) -> vh::Async {
                       auto [texts, ids] = args(a);
                       return awaited(py::handle(back).attr("aadd_texts")(a[0], texts, a[2], a[3], a[4],
                                                                          py::arg("ids") = ids,
                                                                          **py::reinterpret_borrow<py::dict>(a[6])));
                   },
                   "`add_texts`, awaited.")
        .method("def delete(self, ids=None, expr=None, **kwargs)",
                [back](vh::Args& a) -> py::object {
                    py::object expr = delete_expr(a[0], a[1]);
                    py::dict kw = py::reinterpret_borrow<py::dict>(a[3]);
                    if (!expr) return py::handle(back).attr("delete")(a[0], a[1], a[2], **kw);
                    return py::handle(back).attr("delete")(a[0], py::none(), expr, **kw);
                },
                "Delete the records of `ids`, or those `expr` selects; True when Milvus took it.")
        .coroutine("def adelete(self, ids=None, expr=None, **kwargs)",
                   [back](vh::Args& a) -> vh::Async {
                       py::object expr = delete_expr(a[0], a[1]);
                       py::dict kw = py::reinterpret_borrow<py::dict>(a[3]);
                       if (!expr) return awaited(py::handle(back).attr("adelete")(a[0], a[1], a[2], **kw));
                       return awaited(py::handle(back).attr("adelete")(a[0], py::none(), expr, **kw));
                   },
                   "`delete`, awaited.")
        .attr("add_documents", core.attr("add_documents"))
        .attr("aadd_documents", core.attr("aadd_documents"))
        .build();
}

py::object create_store(py::handle self, py::handle collection) {
    py::list failures;
    py::object first_error;  // the first back end's failure other than a missing package
    // First back end: LangChain's dedicated Milvus package. It exports its
    // store as `Milvus`; `MilvusVectorStore` is taken where a release has it.
    try {
        import_pymilvus();
        py::object cls = vh::getattr_or(py::module_::import("langchain_milvus"), "MilvusVectorStore", py::none());
        if (cls.is_none()) cls = import_name("langchain_milvus", "Milvus");
        cls = store_class(cls, "_MilvusStore");
        vh::log(logger(), vh::DEBUG, "Milvus provider: using langchain-milvus backend");
        auto start = std::chrono::steady_clock::now();
        py::object store = cls(**store_keywords(self, collection, true));
        complete_store(self, store, collection);
        vh::log(logger(), vh::INFO, "Milvus provider initialized langchain-milvus backend collection=%s duration=%.2fs",
                collection, seconds_since(start));
        return store;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ImportError)) {
            failures.append(vh::exception_of(e));
        } else if (e.matches(PyExc_Exception)) {
            first_error = vh::exception_of(e);
            failures.append(first_error);
            vh::log_exc(logger(), vh::DEBUG, first_error, "langchain-milvus backend unavailable: %s", first_error);
        } else {
            throw;
        }
    }
    // Second back end: LangChain Community's older Milvus store.
    py::object cls;
    try {
        import_pymilvus();
        cls = import_name("langchain_community.vectorstores", "Milvus");
        py::object deprecation = import_name("langchain_core._api.deprecation", "LangChainDeprecationWarning");
        vh::import_attr("warnings", "filterwarnings")("ignore", py::arg("category") = deprecation,
                                                       py::arg("message") = "The class `Milvus` was deprecated");
        cls = store_class(cls, "_CommunityMilvusStore");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        failures.append(vh::exception_of(e));
        cls = py::object();
    }
    if (cls) {
        auto start = std::chrono::steady_clock::now();
        py::object store;
        try {
            store = cls(**store_keywords(self, collection, false));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            failures.append(vh::exception_of(e));
        }
        if (store) {
            vh::log(logger(), vh::INFO,
                    "Milvus provider initialized langchain-community backend collection=%s duration=%.2fs", collection,
                    seconds_since(start));
            return store;
        }
    }
    // With no second back end to try, a first back end that failed for a
    // reason of its own (an unreachable server, a refused login) reports that
    // reason: the packages are there.
    if (first_error) reraise(first_error);
    vh::raise_from(PyExc_RuntimeError,
                   "MilvusVectorStoreProvider requires `langchain-milvus` or `langchain-community` with pymilvus "
                   "installed.",
                   failures[py::int_(-1)]);
}

// The store kept under `key`, or a null object.
py::object kept_store(py::handle self, py::handle key) {
    py::object stores = self.attr("_milvus_stores");
    int held = PySequence_Contains(stores.ptr(), key.ptr());
    if (held < 0) vh::throw_python();
    if (!held) return py::object();
    py::object store = stores[key];
    if (vh::log_enabled(logger(), vh::DEBUG)) {
        py::object names = self.attr("_collection_names");
        vh::log(logger(), vh::DEBUG, "MilvusVectorStoreProvider reusing store org=%s collection=%s", key,
                names.attr("get")(key, "<unknown>"));
    }
    return store;
}

// milvus-lite (MILVUS.URI naming a local file, as pymilvus tells them apart)
// runs its server inside this process, on a thread pool of its own.
bool runs_in_process(py::handle self) {
    py::object conn = vh::getattr_or(self, "_connection_args", py::none());
    if (!PyDict_Check(conn.ptr())) return false;
    PyObject* uri = PyDict_GetItemString(conn.ptr(), "uri");  // borrowed
    if (!uri || !PyUnicode_Check(uri)) return false;
    py::object scheme = vh::import_attr("urllib.parse", "urlparse")(py::handle(uri)).attr("scheme").attr("lower")();
    for (const char* server : {"unix", "http", "https", "tcp", "grpc"})
        if (is_text(scheme, server)) return false;
    return true;
}

// The provider's clients belong to the process that made the first of them
// (neither a gRPC channel nor milvus-lite's in-process server survives a
// fork), and milvus-lite stops serving once the interpreter's thread pools
// have shut down for exit: every call would then wait for good.
void check_client(py::handle self) {
    vh::require_bound_process(self, "The Milvus provider's client");
    if (vh::thread_pools_closed() && runs_in_process(self))
        vh::runtime_error("milvus-lite cannot be reached any more: it serves from a thread pool of this process, "
                          "which has shut down because the interpreter is exiting. Store what must be kept before "
                          "exit begins (not from an atexit handler).");
}

// milvus-lite stops the servers it started when the process exits. In a child
// forked from a process that started one, that server is the parent's:
// stopping the copy crashes the child, and closing its database would touch
// the parent's files. The child's table is emptied (the entries kept, never
// freed) and its lock renewed; a server the child starts itself is stopped
// at its exit as usual.
void leave_parent_lite_servers() {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    PyObject* lite = (modules && PyDict_Check(modules)) ? PyDict_GetItemString(modules, "milvus_lite.server_manager")
                                                         : nullptr;
    if (!lite) return;
    py::object manager = vh::getattr_or(lite, "server_manager_instance", py::none());
    py::object servers = vh::getattr_or(manager, "_servers", py::none());
    if (!PyDict_Check(servers.ptr())) return;
    py::list(vh::import_attr("builtins", "list")(servers.attr("values")())).release();
    servers.attr("clear")();
    manager.attr("_lock") = vh::import_attr("threading", "Lock")();
}

py::object get_store(py::handle self, py::handle org_id) {
    check_client(self);
    py::object key = (PyUnicode_Check(org_id.ptr()) && !empty_text(org_id)) ? py::reinterpret_borrow<py::object>(org_id)
                                                                           : py::str("global");
    if (py::object store = kept_store(self, key)) return store;
    std::string name = collection_name(self, key);
    vh::GilLock building(build_lock(name));
    // A caller that waited here gets the store built meanwhile.
    if (py::object store = kept_store(self, key)) return store;
    vh::bind_to_process(self);
    py::str collection(name);
    py::object conn = self.attr("_connection_args");
    py::object where = py::str("");
    if (PyDict_Check(conn.ptr())) {
        py::dict record = py::reinterpret_borrow<py::dict>(conn);
        if (record.contains("host")) where = record["host"];
        else if (record.contains("uri")) where = masked_uri(record["uri"]);
    }
    vh::log(logger(), vh::INFO, "MilvusVectorStoreProvider: connecting collection=%s host=%s", collection, where);
    py::object store = create_store(self, collection);
    self.attr("_milvus_stores")[key] = store;
    self.attr("_collection_names")[key] = collection;
    return store;
}

// ---------------------------------------------------------------------------
// What Milvus holds
// ---------------------------------------------------------------------------

// LangChain makes the text field a VARCHAR of at most 65,535: characters on
// milvus-lite, UTF-8 bytes on a Milvus server (2.3), which also holds at most
// 65,536 bytes of JSON in the metadata field.
constexpr Py_ssize_t kMaxText = 65535;
constexpr Py_ssize_t kMaxServerJson = 65536;

// Does the provider run milvus-lite (a local file, as pymilvus decides it)?
bool runs_lite(py::handle self) {
    py::object conn = vh::getattr_or(self, "_connection_args", py::none());
    if (!PyDict_Check(conn.ptr())) return false;
    PyObject* uri = PyDict_GetItemString(conn.ptr(), "uri");
    if (!uri || !PyUnicode_Check(uri) || PyUnicode_GET_LENGTH(uri) == 0) return false;
    std::string scheme = vh::str_of(text_of(vh::import_attr("urllib.parse", "urlparse")(py::handle(uri)).attr("scheme")).attr("lower")());
    for (const char* remote : {"unix", "http", "https", "tcp", "grpc"})
        if (scheme == remote) return false;
    return true;
}

// pymilvus's own encoder of the metadata field (a null object when pymilvus
// is not installed: the store cannot be made either, and says so).
py::object json_encoder() {
    // Every write checks its documents here, from callers' threads: pymilvus's
    // first import, begun by several threads at once, ends in the import
    // system's deadlock error in all but one of them, so it is made by one.
    static auto* importing = new vh::GilMutex();
    vh::GilLock one(*importing);
    try {
        import_pymilvus();
        return vh::import_attr("pymilvus.client.entity_helper", "convert_to_json");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    return py::object();
}

// The JSON bytes of `value` under one key, or a null object when pymilvus
// refuses it (`error` then holds its exception).
py::object try_encode(py::handle encode, py::handle key, py::handle value, py::object& error) {
    py::dict one;
    one[key] = value;
    try {
        return encode(one);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = vh::exception_of(e);
    }
    return py::object();
}

// The innermost part of `value` that pymilvus cannot encode, with its place.
std::pair<py::object, std::string> culprit(py::handle encode, py::handle value, std::string path, py::object& error) {
    vh::RecursionGuard guard(" while locating a metadata value");
    PyObject* p = value.ptr();
    if (PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p)) {
        py::list items;
        py::list labels;
        if (PyDict_Check(p)) {
            py::list pairs = steal(PyDict_Items(p));
            for (auto pair : pairs) {
                std::array<py::object, 2> kv = vh::unpack2(pair);
                items.append(kv[1]);
                labels.append(py::repr(kv[0]));
            }
        } else {
            items = vh::copy_list(value);
            for (size_t i = 0; i < items.size(); ++i) labels.append(py::str(std::to_string(i)));
        }
        for (size_t i = 0; i < items.size(); ++i) {
            py::object inner;
            if (try_encode(encode, py::str("_"), items[i], inner)) continue;
            error = inner;
            std::string label = vh::str_of(labels[i]);
            if (label.size() > 40) label = label.substr(0, 37) + "...";
            return culprit(encode, items[i], path + "[" + label + "]", error);
        }
    }
    return {py::reinterpret_borrow<py::object>(value), path};
}

py::object check_document(py::handle self, py::handle text, py::handle metadata) {
    vh::MetaRules rules;
    rules.store = "Milvus";
    rules.str_keys = true;
    rules.utf8 = true;
    // pymilvus writes NaN and the infinities as JSON null.
    rules.finite = true;
    rules.ints = vh::MetaRules::Ints::Json64;
    vh::check_text(text, &rules);
    bool lite = runs_lite(self);
    Py_ssize_t length = lite ? PyUnicode_GET_LENGTH(text.ptr()) : vh::utf8_length(text);
    if (length > kMaxText)
        vh::value_error("text is " + std::to_string(length) + (lite ? " characters" : " bytes (UTF-8)") +
                        " long; Milvus (" + (lite ? "milvus-lite" : "server") + ") holds at most " +
                        std::to_string(kMaxText));
    py::object out = vh::check_metadata(metadata, &rules);
    py::handle meta = out.is_none() ? metadata : out;
    if (meta.is_none()) return out;
    py::object encode = json_encoder();
    if (!encode) return out;
    py::list pairs = steal(PyMapping_Items(meta.ptr()));
    py::dict whole;
    for (auto pair : pairs) {
        std::array<py::object, 2> kv = vh::unpack2(pair);
        py::object error;
        if (!try_encode(encode, kv[0], kv[1], error)) {
            auto [part, path] = culprit(encode, kv[1], "", error);
            vh::raise_from(PyExc_TypeError,
                           vh::metadata_key_text(kv[0]) + " holds" + (path.empty() ? std::string() : ", at " + path + ",") +
                               " a value of type " + vh::type_name(part) + ", which Milvus cannot store as JSON",
                           error);
        }
        whole[kv[0]] = kv[1];
    }
    if (!lite) {
        Py_ssize_t size = vh::length(encode(whole));
        if (size > kMaxServerJson) {
            // Name the largest entry: the likeliest one to shorten.
            py::object largest = py::none();
            Py_ssize_t most = -1;
            for (auto item : whole) {
                py::object error;
                py::object one = try_encode(encode, item.first, item.second, error);
                Py_ssize_t n = one ? vh::length(one) : 0;
                if (n > most) {
                    most = n;
                    largest = py::reinterpret_borrow<py::object>(item.first);
                }
            }
            vh::value_error("metadata takes " + std::to_string(size) + " bytes as JSON; a Milvus server holds at most " +
                            std::to_string(kMaxServerJson) + " (the largest entry is " +
                            vh::metadata_key_text(largest) + ", of type " + vh::type_name(whole[largest]) + ")");
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Embeddings choice
// ---------------------------------------------------------------------------

py::object hash_fallback(py::handle dim, const std::string& reason, py::handle message) {
    vh::log(logger(), vh::WARNING,
            "MilvusVectorStoreProvider: using deterministic hash embeddings (dim=%s). Reason: %s", dim,
            py::str(reason) + text_of(message));
    return vh::Module::current().attr("_HashEmbeddings")(py::arg("dim") = dim);
}

py::object create_embedding(py::handle cfg) {
    py::object chosen = cfg_get(cfg, "MILVUS.EMBEDDING_MODEL", py::str(""));
    if (!vh::truthy(chosen)) chosen = cfg_get(cfg, "EMBEDDING.MODEL_NAME", py::str(""));
    // A null setting counts as absent.
    py::object name = chosen.is_none() ? py::object(py::str("")) : text_of(chosen).attr("strip")();
    py::object dim = safe_int(cfg_get(cfg, "MILVUS.FALLBACK_DIM", py::int_(DEFAULT_FALLBACK_DIM)),
                              py::int_(DEFAULT_FALLBACK_DIM));
    bool hugging_face = PyUnicode_FindChar(name.ptr(), '/', 0, PyUnicode_GET_LENGTH(name.ptr()), 1) >= 0 ||
                        vh::truthy(name.attr("startswith")("sentence-transformers"));
    if (!empty_text(name) && hugging_face) {
        try {
            return vh::import_attr("langchain_huggingface", "HuggingFaceEmbeddings")(py::arg("model_name") = name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!e.matches(PyExc_ImportError)) return hash_fallback(dim, "HuggingFace embeddings failed: ", e.value());
        }
        try {
            py::object cls = vh::import_attr("langchain_community.embeddings", "HuggingFaceEmbeddings");
            py::object deprecation =
                vh::import_attr("langchain_core._api.deprecation", "LangChainDeprecationWarning");
            vh::import_attr("warnings", "filterwarnings")(
                "ignore", py::arg("category") = deprecation,
                py::arg("message") = "The class `HuggingFaceEmbeddings` was deprecated");
            return cls(py::arg("model_name") = name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return hash_fallback(dim, "HuggingFace embeddings failed: ", e.value());
        }
    }
    try {
        vh::seed_tiktoken_cache();
        py::object cls = vh::import_attr("langchain_openai.embeddings", "OpenAIEmbeddings");
        if (empty_text(name)) return cls();
        return cls(py::arg("model") = name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return hash_fallback(dim, empty_text(name) ? "OpenAI embeddings unavailable: " : "OpenAI embeddings failed: ",
                             e.value());
    }
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

py::object super_of(py::handle self, const char* name) {
    return vh::import_attr("builtins", "super")(py::handle(g_provider), self).attr(name);
}

void initialise(py::handle self, py::dict kwargs) {
    py::object done = vh::getattr_or(self, "_initialized", py::bool_(false));
    if (vh::truthy(done)) return;
    super_of(self, "__init__")(**py::dict(kwargs));
    py::object cfg = vh::Module::current().attr("Config")();
    self.attr("_connection_args") = build_connection_args(cfg);
    self.attr("_collection_prefix") = resolve_collection_prefix(cfg);
    self.attr("_search_params") = coerce_json(cfg_get(cfg, "MILVUS.SEARCH_PARAMS", py::dict()));
    self.attr("_index_params") = coerce_json(cfg_get(cfg, "MILVUS.INDEX_PARAMS", py::dict()));
    self.attr("_partition_names") = coerce_list(cfg_get(cfg, "MILVUS.PARTITIONS", py::list()));
    self.attr("_replica_number") = safe_int(cfg_get(cfg, "MILVUS.REPLICAS", py::int_(1)), py::int_(1));
    self.attr("_timeout") = safe_float(cfg_get(cfg, "MILVUS.TIMEOUT", py::str("")));
    self.attr("_auto_id") = py::bool_(truthy_setting(cfg_get(cfg, "MILVUS.AUTO_ID", py::bool_(false))));
    py::object embedding = create_embedding(cfg);
    self.attr("_embedding") = embedding;
    py::object model = vh::getattr_or(embedding, "model", py::none());
    if (!model.is_none() && !PyUnicode_Check(model.ptr())) model = text_of(model);
    self.attr("_model_tag") = normalise_tag(model);
    self.attr("_milvus_stores") = py::dict();
    self.attr("_collection_names") = py::dict();
    self.attr("_initialized") = true;

    py::dict conn = sanitise_connection_args(self.attr("_connection_args"));
    auto entry = [&](const char* k) { return conn.contains(k) ? py::object(conn[k]) : py::object(py::none()); };
    vh::log(logger(), vh::INFO,
            "MilvusVectorStoreProvider initialized host=%s port=%s uri=%s prefix=%s model_tag=%s partitions=%s "
            "replicas=%s timeout=%s auto_id=%s",
            entry("host"), entry("port"), entry("uri"), self.attr("_collection_prefix"), self.attr("_model_tag"),
            self.attr("_partition_names"), self.attr("_replica_number"), self.attr("_timeout"),
            self.attr("_auto_id"));
    vh::log(logger(), vh::DEBUG, "MilvusVectorStoreProvider connection args=%s", conn);
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

py::object pop(py::dict& kwargs, const char* key) {
    if (!kwargs.contains(key)) return py::none();
    return kwargs.attr("pop")(key);
}

py::object similarity_search(py::handle self, py::handle query, py::handle k_value, py::handle given) {
    py::int_ k = vh::whole_number(k_value, "k");
    py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_Copy(given.ptr()));
    if (!kwargs) vh::throw_python();
    py::object org_id = pop(kwargs, "org_id");
    py::object filter = pop(kwargs, "filter");
    if (!vh::truthy(filter)) filter = pop(kwargs, "where");
    py::dict extras;
    for (auto item : kwargs) {
        if (is_text(item.first, "caller_role_level")) continue;
        extras[item.first] = item.second;
    }
    py::object filter_expr = merge_filters(filter, extras);
    py::object store = self.attr("get_store")(py::arg("org_id") = org_id);
    // Fewer than one hit asked: nothing to search for.
    if (PyObject_RichCompareBool(k.ptr(), py::int_(1).ptr(), Py_LT) == 1) return py::list();
    // Four times the hits asked for, within the most one Milvus search may
    // return (the server refuses a larger limit).
    constexpr long long kMaxLimit = 16384;
    py::object fetch_k = steal(PyNumber_Multiply(py::int_(4).ptr(), k.ptr()));
    if (PyObject_RichCompareBool(fetch_k.ptr(), py::int_(kMaxLimit).ptr(), Py_GT) == 1) fetch_k = py::int_(kMaxLimit);

    py::object results;
    try {
        auto start = std::chrono::steady_clock::now();
        results = store.attr("similarity_search")(query, py::arg("k") = fetch_k);
        double duration = seconds_since(start);
        if (vh::log_enabled(logger(), vh::DEBUG)) {
            py::object key = vh::truthy(org_id) ? org_id : py::object(py::str("global"));
            py::object names = self.attr("_collection_names");
            vh::log(logger(), vh::DEBUG,
                    "Milvus similarity_search org=%s collection=%s query_len=%s k=%s fetch_k=%s raw_results=%s "
                    "duration=%.2fs filter=%s",
                    key, names.attr("get")(text_of(key), "<unknown>"), py::len(query), k, fetch_k,
                    py::len(results), duration, filter_expr);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log_exc(logger(), vh::WARNING, e, "Milvus provider: similarity search failed");
        return py::list();
    }

    if (filter_expr.is_none()) {
        py::object upto = steal(PySlice_New(nullptr, k.ptr(), nullptr));
        return results[upto];
    }
    py::list filtered;
    Py_ssize_t want = PyLong_AsSsize_t(k.ptr());
    if (want == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        want = PY_SSIZE_T_MAX;
    }
    bool stop = false;
    vh::for_each(results, [&](py::object hit) {
        if (stop) return;
        py::object metadata = hit.attr("metadata");
        if (metadata.is_none() || !vh::truthy(metadata)) metadata = py::dict();
        require_mapping(metadata, "metadata");
        if (filter_matches(metadata, filter_expr)) filtered.append(hit);
        if (static_cast<Py_ssize_t>(filtered.size()) == want) stop = true;
    });
    return std::move(filtered);
}

}  // namespace

VH_MODULE(vastkeep, m) {
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.set("VectorStore", vh::import_attr("varnholt.vectorstores.base", "VectorStore"));
    m.set("VectorStoreFactory", vh::import_attr("varnholt.vectorstores.factory", "VectorStoreFactory"));
    m.make_logger();

    vh::ClassBuilder(m, "_HashEmbeddings")
        .doc("Deterministic fallback embeddings when API-based models are unavailable.")
        .method("def __init__(self, *, dim=1536)",
                [](vh::Args& a) -> py::object {
                    a[0].attr("dim") = vh::whole_number(a[1], "dim");
                    return py::none();
                })
        .method("def _vec(self, text: str) -> List[float]",
                [](vh::Args& a) -> py::object { return hash_vector(a[0], a[1]); },
                "The vector of `text`: SHA-256 digest bytes b, cycled to `dim` values b / 255.0 - 0.5.")
        .method("def embed_query(self, text: str) -> List[float]",
                [](vh::Args& a) -> py::object { return hash_vector(a[0], a[1]); }, "The vector of one text.")
        .method("def embed_documents(self, texts) -> List[List[float]]",
                [](vh::Args& a) -> py::object {
                    py::list out;
                    vh::for_each(a[1], [&](py::object t) { out.append(hash_vector(a[0], t)); });
                    return std::move(out);
                },
                "One vector per text, in order.")
        .coroutine("def aembed_documents(self, texts) -> List[List[float]]",
                   [](vh::Args& a) -> vh::Async { return called(a[0].attr("embed_documents"), py::reinterpret_borrow<py::object>(a[1])); },
                   "`embed_documents`, for LangChain's async store calls (the vectors are made at once).")
        .coroutine("def aembed_query(self, text: str) -> List[float]",
                   [](vh::Args& a) -> vh::Async { return called(a[0].attr("embed_query"), py::reinterpret_borrow<py::object>(a[1])); },
                   "`embed_query`, for LangChain's async store calls.")
        .build();

    py::object cls =
        vh::ClassBuilder(m, "MilvusVectorStoreProvider")
            .base(m.attr("VectorStore"))
            .doc("Wrap a Milvus collection so it can be used interchangeably with other providers.")
            .annotate("_instance", "'Optional[MilvusVectorStoreProvider]'")
            .singleton()
            .method("def __init__(self, **kwargs)",
                    [](vh::Args& a) -> py::object {
                        initialise(a[0], py::reinterpret_borrow<py::dict>(a[1]));
                        return py::none();
                    })
            .staticmethod("def _truthy(value) -> bool",
                          [](vh::Args& a) -> py::object { return py::bool_(truthy_setting(a[0])); },
                          "True for True and for the texts 1, true, yes and on (any case, blanks around).")
            .staticmethod("def _safe_int(value, *, default) -> int",
                          [](vh::Args& a) -> py::object { return safe_int(a[0], vh::whole_number(a[1], "default")); },
                          "`value` as a base-10 whole number, or `default` when it does not read as one.")
            .staticmethod("def _safe_float(value) -> Optional[float]",
                          [](vh::Args& a) -> py::object { return safe_float(a[0]); },
                          "`value` as a float, or None (for None, \"\", \"None\" and anything unreadable).")
            .staticmethod("def _coerce_list(value) -> Optional[List[str]]",
                          [](vh::Args& a) -> py::object { return coerce_list(a[0]); },
                          "A list, tuple or set as a list of texts; other text split at commas; None for nothing.")
            .staticmethod("def _coerce_json(value) -> Optional[Dict[str, Any]]",
                          [](vh::Args& a) -> py::object { return coerce_json(a[0]); },
                          "A mapping as it is, or JSON object text parsed; None otherwise (with a warning).")
            .method("def _create_embedding(self, cfg)",
                    [](vh::Args& a) -> py::object { return create_embedding(a[1]); },
                    "The embeddings: HuggingFace or OpenAI by the configured model name, else hash embeddings.")
            .staticmethod("def _normalise_tag(tag: Optional[str]) -> str",
                          [](vh::Args& a) -> py::object { return normalise_tag(a[0]); },
                          "A model tag of ASCII letters, digits and \"_\" (\"hash\" for none).")
            .method("def _build_connection_args(self, cfg) -> Dict[str, Any]",
                    [](vh::Args& a) -> py::object { return build_connection_args(a[1]); },
                    "The connection record: {\"uri\": ...}, or host and port with optional extras.")
            .method("def _resolve_collection_prefix(self, cfg) -> str",
                    [](vh::Args& a) -> py::object { return resolve_collection_prefix(a[1]); },
                    "The first part of every collection name (MILVUS.COLLECTION_PREFIX, else ORG_ID, else varnholt).")
            .method("def get_store(self, org_id: Optional[str] = None, **kwargs)",
                    [](vh::Args& a) -> py::object { return get_store(a[0], a[1]); },
                    "The store of an organisation (\"global\" for none), made and kept on first use.")
            .method("def check_usable(self) -> None",
                    [](vh::Args& a) -> py::object {
                        check_client(a[0]);
                        return py::none();
                    },
                    "RuntimeError, without calling Milvus, in a child forked after this provider made its\n"
                    "first client, and for milvus-lite once the interpreter is exiting.")
            .method("def check_document(self, text, metadata: Optional[Mapping] = None) -> Optional[dict]",
                    [](vh::Args& a) -> py::object { return check_document(a[0], a[1], a[2]); },
                    "Check that Milvus can hold a document of `text` with `metadata` before anything is\n"
                    "staged (see VectorStore.check_document): None, or a new dict with NumPy scalars as\n"
                    "Python values. The metadata field is JSON as pymilvus writes it (str keys; no NaN or\n"
                    "infinity, which it would write as null; ints from -2**63 to 2**64-1; texts with a\n"
                    "UTF-8 form); a server holds at most 65536 bytes of it. The text holds at most 65535\n"
                    "characters (milvus-lite) or UTF-8 bytes (a server). Anything else: TypeError or\n"
                    "ValueError naming the key.")
            .method("def _create_store(self, collection: str)",
                    [](vh::Args& a) -> py::object { return create_store(a[0], a[1]); },
                    "A new LangChain Milvus store on `collection`.")
            .method("def similarity_search(self, query: str, k=4, **kwargs)",
                    [](vh::Args& a) -> py::object { return similarity_search(a[0], a[1], a[2], a[3]); },
                    "At most `k` documents for `query` from the store of `org_id`: 4 x k hits by similarity,\n"
                    "kept when their metadata meet `filter` (or `where`) and the other keywords.")
            .method("def _merge_filters(self, primary, extras: dict) -> Optional[Dict[str, Any]]",
                    [](vh::Args& a) -> py::object { return merge_filters(a[1], a[2]); },
                    "A copy of `primary` (when a mapping) with the keyword conditions `extras` added.")
            .method("def _filter_matches(self, metadata: dict, filt: dict) -> bool",
                    [](vh::Args& a) -> py::object { return py::bool_(filter_matches(a[1], a[2])); },
                    "Does `metadata` meet the filter `filt`?")
            .staticmethod("def _match_operator(actual, condition: dict) -> bool",
                          [](vh::Args& a) -> py::object { return py::bool_(match_operator(a[0], a[1])); },
                          "Does `actual` meet every operator of `condition`?")
            .staticmethod("def deterministic_id(text: str, user_id: Optional[str], org_id: Optional[str]) -> str",
                          [](vh::Args& a) -> py::object {
                              std::string data = vh::to_string(a[0]);
                              if (!a.is_none(1)) data += vh::to_string(a[1]);
                              if (!a.is_none(2)) data += vh::to_string(a[2]);
                              return py::str(vhk::sha256_hex(data));
                          },
                          "SHA-256 hex of text, user id and organisation id joined without a separator.")
            .method("def _build_collection_name(self, org_key: str) -> str",
                    [](vh::Args& a) -> py::object { return py::str(collection_name(a[0], a[1])); },
                    "The collection of an organisation key: prefix, organisation and model tag.")
            .method("def purge_expired(self, retention_days=0) -> None",
                    [](vh::Args& a) -> py::object {
                        vh::whole_number(a[1], "retention_days");
                        vh::log(logger(), vh::INFO, "Milvus provider: purge_expired not implemented (no-op)");
                        return py::none();
                    },
                    "Nothing is purged from Milvus.")
            .staticmethod("def _sanitise_connection_args(conn: dict) -> Dict[str, Any]",
                          [](vh::Args& a) -> py::object { return sanitise_connection_args(a[0]); },
                          "A copy of `conn` with password, token and URI credentials shown as ***.")
            .build();
    g_provider = cls.inc_ref().ptr();

    vh::at_fork_in_child(py::cpp_function([]() {
        try {
            leave_parent_lite_servers();
        } catch (py::error_already_set& e) {
            vh::log(logger(), vh::WARNING, "fork: milvus-lite's servers of the parent could not be set aside: %s",
                    e.value());
        }
    }));

    py::object factory = m.attr("VectorStoreFactory");
    py::object existing = py::none();
    try {
        existing = factory.attr("get_provider_cls")("milvus");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        existing = py::none();
    }
    m.set("existing", existing);
    if (existing.is_none()) factory.attr("register_provider")("milvus")(cls);

    // langchain-core comes first: without it even `--help` says so.
    auto document_class = []() -> py::object {
        try {
            return vh::import_attr("langchain_core.documents", "Document");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError)) throw;
            vh::raise_from(PyExc_RuntimeError, "langchain-core is required for Milvus smoketest", vh::exception_of(e));
        }
    };
    m.main(vh::CommandLine("Milvus provider smoketest \u2013 inserts and queries a document.")
               .option("--org", "ORG", "Org identifier to scope collection", "smoke_org")
               .option("--text", "TEXT", "Text to insert and query", "hello Milvus")
               .option("--query", "QUERY", "Query string to perform", "hello")
               .flag("--verbose", "Enable debug logging")
               .first([document_class] { document_class(); }),
           [document_class](py::object args) -> py::object {
        py::object document = document_class();
        py::object logging = py::module_::import("logging");
        logging.attr("basicConfig")(py::arg("level") = vh::truthy(args.attr("verbose")) ? logging.attr("DEBUG")
                                                                                         : logging.attr("INFO"));
        py::object print = vh::import_attr("builtins", "print");
        vh::Module& mod = vh::Module::current();
        print("=== Milvus Provider Smoketest ===");
        py::object provider = mod.attr("MilvusVectorStoreProvider")();
        py::object org = args.attr("org"), text = args.attr("text"), query = args.attr("query");
        py::object store = provider.attr("get_store")(py::arg("org_id") = org);
        print(py::str("Collection ready: ") + text_of(provider.attr("_build_collection_name")(org)));
        py::object doc_id =
            provider.attr("deterministic_id")(text, py::arg("user_id") = "smoke_user", py::arg("org_id") = org);
        py::dict metadata;
        metadata["org_id"] = org;
        metadata["user_id"] = "smoke_user";
        metadata["id"] = doc_id;
        py::object doc = document(py::arg("page_content") = text, py::arg("metadata") = metadata);
        print(py::str("Adding document id=") + text_of(doc_id));
        py::list docs, ids;
        docs.append(doc);
        ids.append(doc_id);
        store.attr("add_documents")(docs, py::arg("ids") = ids);
        print(py::str("Querying Milvus for '") + text_of(query) + py::str("' ..."));
        py::object results = store.attr("similarity_search")(query, py::arg("k") = 3);
        if (!vh::truthy(results)) {
            print("No results returned.");
        } else {
            py::list entries;
            int n = 0;
            vh::for_each(results, [&](py::object r) {
                py::object meta = r.attr("metadata");
                py::object id = PyDict_Check(meta.ptr()) ? meta.attr("get")("id") : py::object(py::none());
                py::object content = text_of(r.attr("page_content"));
                py::object head = content[steal(PySlice_New(nullptr, py::int_(200).ptr(), nullptr))];
                entries.append(py::str("Result ") + py::str(std::to_string(++n)) + py::str(": id=") + text_of(id) +
                               py::str(" score=N/A\n") + head);
            });
            print(vh::import_attr("textwrap", "dedent")(py::str("\n").attr("join")(entries)));
        }
        print("Done. Consider cleaning up the test document manually if needed.");
        return py::int_(0);
    });
}
