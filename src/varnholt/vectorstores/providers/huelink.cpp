// varnholt.vectorstores.providers.huelink: the process's one Chroma connection.
//
// `ChromaDBClient` talks to a Chroma server over HTTP ("CHROMA.URL") or to a
// local persistent folder ("CHROMADB_PERSIST_DIR"), hands out LangChain Chroma
// stores per organisation or per named collection, computes record ids and
// removes expired records.
//
// Embeddings are Chroma's business. By default collections are made without
// an embedding function, so Chroma applies its own model (downloaded on first
// use). "CHROMA.EMBEDDING" = "hash" selects a deterministic local embedding
// instead (`HashEmbeddingFunction`, registered with Chroma so a reopened
// collection keeps it). Run as a program, the module smoke-tests a server.
#include "vh/hotpath.hpp"
#include "vh/kit.hpp"
#include "vh/once.hpp"
#include "vhk/hashembed.hpp"

#include <cstring>

namespace {

// Appears only in the log line written when Chroma's own embedding is chosen; the collection name
// carries the separate tag from `vh::chroma_model_tag` instead.
constexpr const char* kModelName = vh::kChromaModelName;
// Base collection name used when neither "CHROMA.COLLECTION_NAME" nor the CHROMA_COLLECTION_NAME
// environment variable gives a non-empty one.
constexpr const char* kDefaultBase = "worldrecall";
// Read by `client_init` to choose the embedding, and named in the guard's error so the user knows
// which setting switches to hash embeddings.
constexpr const char* kEmbeddingKey = "CHROMA.EMBEDDING";
// Returned by the class's static `name()`, the name Chroma records with a collection.
constexpr const char* kHashName = "varnholt_hash";
// Length used when "hash" mode is configured, by the smoke test, and by `build_from_config` when a
// recorded config has no "dim"; the constructor's own default of 128 is written separately in its
// signature.
constexpr long long kHashDim = 128;

// Looked up on each call, so it finds the logger made by `make_logger` in module init.
py::object logger() { return vh::Module::current().attr("logger"); }
// Resolves module attributes at call time, so names set later in module init (the Chroma client
// classes, `HashEmbeddingFunction`, `_DefaultModelGuard`) are found when the functions run, not
// when they are defined.
py::object mod_attr(const char* name) { return vh::Module::current().attr(name); }

// Leading and trailing whitespace removed by Python's `str.strip`, returned as a C++ string.
std::string trimmed(py::handle text) { return vh::to_string(py::reinterpret_borrow<py::object>(text).attr("strip")()); }

// Reads the process environment directly, bypassing Config; gives None when the variable is unset.
py::object env_get(const char* name) { return vh::import_attr("os", "environ").attr("get")(name); }

// ---------------------------------------------------------------------------
// Hash embeddings for Chroma
// ---------------------------------------------------------------------------

// One float32 row per text: a list of 1-D numpy arrays, as Chroma stores them.
py::object hash_rows(py::handle texts, long long dim) {
    // A single string is treated as one text rather than iterated, which would yield one row per
    // character.
    py::list items;
    if (PyUnicode_Check(texts.ptr())) {
        items.append(texts);
    } else {
        vh::for_each(texts, [&](py::object t) { items.append(t); });
    }
    // Every item is checked before the matrix is allocated, so a bad item raises without any
    // embedding done.
    for (auto t : items)
        if (!PyUnicode_Check(t.ptr())) vh::type_error("Hash embeddings take texts, got " + vh::type_name(t));
    py::object np = py::module_::import("numpy");
    // An (n, dim) float32 matrix; with 3 texts and dim 128 it holds 384 floats, and row i starts
    // at float i*128.
    py::object matrix = np.attr("empty")(py::make_tuple(items.size(), dim), py::arg("dtype") = np.attr("float32"));
    Py_buffer view;
    // A writable C-contiguous buffer is required so the rows can be filled through a plain pointer
    // with the offsets used below.
    if (PyObject_GetBuffer(matrix.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) vh::throw_python();
    float* out = static_cast<float*>(view.buf);
    std::vector<std::string> texts_utf8;
    // The texts are copied into C++ strings first because Python objects cannot be read once the
    // GIL is released.
    texts_utf8.reserve(items.size());
    for (auto t : items) texts_utf8.push_back(vh::to_string(t));
    // The hashing runs without the GIL, touching only the C++ strings and the buffer memory, so
    // other Python threads can run meanwhile.
    vh::without_gil([&] {
        for (size_t i = 0; i < texts_utf8.size(); ++i)
            vhk::hash_embed(texts_utf8[i], static_cast<size_t>(dim), out + i * static_cast<size_t>(dim));
    });
    // The buffer is released before the matrix is turned into a list; iterating a 2-D array gives
    // one 1-D row per text, and an empty input gives an empty list.
    PyBuffer_Release(&view);
    return py::list(matrix);
}

// `dim` is read and checked again on every call, so an attribute changed after construction is
// still rejected when it is below 1.
long long ef_dim(py::handle self) {
    long long dim = vh::whole_number_ll(self.attr("dim"), "dim");
    if (dim < 1) vh::value_error("Hash embeddings need a length of at least 1, got " + std::to_string(dim));
    return dim;
}

void build_hash_embedding(vh::Module& m) {
    py::object base = vh::import_attr("chromadb.api.types", "EmbeddingFunction");
    vh::ClassBuilder(m, "HashEmbeddingFunction")
        .base(base)
        .doc("Deterministic local embeddings for Chroma: each value is a byte of the text's\n"
             "SHA-256 digest scaled to [-0.5, 0.5]. Equal texts give equal vectors; the vectors\n"
             "carry identity, not meaning. Needs no model and no network.")
        .method("def __init__(self, dim=128)",
                [](vh::Args& a) -> py::object {
                    // `whole_number_ll` turns the argument into a C++ integer; anything below 1 is
                    // refused before `dim` is stored.
                    long long dim = vh::whole_number_ll(a[1], "dim");
                    if (dim < 1) vh::value_error("Hash embeddings need a length of at least 1, got " + std::to_string(dim));
                    // Stored as a Python int; `get_config` reports this value and
                    // `build_from_config` reads it back.
                    a[0].attr("dim") = py::int_(dim);
                    return py::none();
                })
        .method("def __call__(self, input)",
                [](vh::Args& a) -> py::object { return hash_rows(a[1], ef_dim(a[0])); },
                "One vector per text of `input`.")
        .method("def embed_query(self, input)",
                [](vh::Args& a) -> py::object { return hash_rows(a[1], ef_dim(a[0])); },
                "One vector per query text.")
        .method("def __repr__(self)",
                [](vh::Args& a) -> py::object {
                    return py::str("HashEmbeddingFunction(dim=" + vh::str_of(a[0].attr("dim")) + ")");
                })
        .staticmethod("def name()", [](vh::Args&) -> py::object { return py::str(kHashName); },
                      "The name Chroma records with a collection.")
        .method("def get_config(self)",
                [](vh::Args& a) -> py::object {
                    // Only "dim" is recorded, which is all `build_from_config` needs to rebuild an
                    // equal function.
                    py::dict c;
                    c["dim"] = a[0].attr("dim");
                    return std::move(c);
                },
                "The settings Chroma records with a collection.")
        .staticmethod("def build_from_config(config)",
                      [](vh::Args& a) -> py::object {
                          // A config that is not a dict, or lacks "dim", falls back to 128; the
                          // value found passes through `__init__`'s check again.
                          py::object dim = py::int_(kHashDim);
                          if (PyDict_Check(a[0].ptr()) && py::reinterpret_borrow<py::dict>(a[0]).contains("dim"))
                              dim = py::reinterpret_borrow<py::dict>(a[0])["dim"];
                          // Looked up on the module, so the rebuilt object is the registered class
                          // itself.
                          return mod_attr("HashEmbeddingFunction")(dim);
                      },
                      "The embedding function a collection recorded.")
        .build();
    // Runs after `build()`, since `mod_attr` can only find the class once it is set on the module;
    // this makes importing the module register the class with Chroma.
    vh::import_attr("chromadb.utils.embedding_functions", "register_embedding_function")(
        mod_attr("HashEmbeddingFunction"));
}

// Chroma's default model, with a clear error when it cannot be fetched.
void build_default_guard(vh::Module& m) {
    // `_inner` is made on first use and kept on the instance, so Chroma's default function is
    // constructed only when an embedding is actually needed, and only once per guard.
    auto call = [](vh::Args& a, bool query) -> py::object {
        py::object inner = vh::getattr_or(a[0], "_inner", py::none());
        if (inner.is_none()) {
            inner = vh::import_attr("chromadb.utils.embedding_functions", "DefaultEmbeddingFunction")();
            a[0].attr("_inner") = inner;
        }
        try {
            // `embed_query` and `__call__` share this path; `query` selects which method of the
            // wrapped function is called.
            return query ? inner.attr("embed_query")(py::arg("input") = a[1]) : inner(py::arg("input") = a[1]);
        } catch (py::error_already_set& e) {
            // Only `Exception` subclasses are translated; KeyboardInterrupt, SystemExit and the
            // like pass through unchanged.
            if (!e.matches(PyExc_Exception)) throw;
            py::object onnx = vh::import_attr("chromadb.utils.embedding_functions.onnx_mini_lm_l6_v2", "ONNXMiniLM_L6_V2");
            py::object os_path = vh::import_attr("os", "path");
            // The path where Chroma's ONNX model file would sit once downloaded and extracted.
            py::object model = os_path.attr("join")(onnx.attr("DOWNLOAD_PATH"), onnx.attr("EXTRACTED_FOLDER_NAME"), "model.onnx");
            // If the model file is present, the failure is not a missing download, so the original
            // error propagates unchanged.
            if (vh::truthy(os_path.attr("exists")(model))) throw;
            // Otherwise a RuntimeError is raised, chained from the original error, naming the two
            // ways out: hash embeddings or placing the model by hand.
            vh::raise_from(PyExc_RuntimeError,
                           "Chroma's default embedding model (all-MiniLM-L6-v2) could not be fetched: " +
                               vh::str_of(e.value()) + ". Set the configuration key " + kEmbeddingKey +
                               " to \"hash\" (environment: CHROMA_EMBEDDING=hash) for the local deterministic "
                               "embedding, or place the model in " + vh::str_of(onnx.attr("DOWNLOAD_PATH")) +
                               " (a collection made with the default model keeps it).",
                           e.value());
        }
    };
    // The class defines no `__init__`, so `_inner` starts absent and `getattr_or` reports None on
    // the first call.
    vh::ClassBuilder(m, "_DefaultModelGuard")
        .doc("Chroma's default embedding, reporting a model that cannot be fetched.")
        .method("def __call__(self, input)", [call](vh::Args& a) { return call(a, false); })
        .method("def embed_query(self, input)", [call](vh::Args& a) { return call(a, true); })
        .build();
}

// A collection without an embedding of its own gets the guard (Chroma's
// default model otherwise fails deep inside Chroma when it cannot download).
void guard_default_embedding(py::handle collection) {
    // Objects without `_embedding_function` (and null handles or None, which the factory passes
    // for stores lacking `_chroma_collection`) are left alone.
    if (!collection || collection.is_none() || !py::hasattr(collection, "_embedding_function")) return;
    py::object defaults = vh::import_attr("chromadb.utils.embedding_functions", "DefaultEmbeddingFunction");
    py::object configured = py::none();
    // If the configuration cannot be read, the collection is left as it is rather than guarded on
    // a guess.
    try {
        py::object conf = collection.attr("configuration");
        // Only a dict configuration is consulted; any other form leaves `configured` None, so only
        // the current function decides.
        if (PyDict_Check(conf.ptr())) configured = conf.attr("get")("embedding_function");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    // A collection whose recorded function is something else (for example `HashEmbeddingFunction`)
    // keeps it.
    if (!configured.is_none() && !vh::isinstance(configured, defaults)) return;
    py::object current = collection.attr("_embedding_function");
    // Likewise a live function other than Chroma's default is kept; only None or the default is
    // replaced.
    if (!current.is_none() && !vh::isinstance(current, defaults)) return;
    // A fresh guard each time, so its lazily made `_inner` belongs to this collection alone.
    collection.attr("_embedding_function") = mod_attr("_DefaultModelGuard")();
}

// "default" (Chroma's own model) or "hash" from a configured value.
std::string embedding_choice(py::handle value, const char* where) {
    // An unset key means Chroma's own model.
    if (value.is_none()) return "default";
    if (!PyUnicode_Check(value.ptr()))
        vh::value_error(std::string(where) + " must be \"default\" or \"hash\", got " + vh::type_name(value));
    std::string v = trimmed(value);
    // Lower-cased byte by byte after trimming, so " Hash " selects "hash".
    for (char& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
    // A blank value counts as unset.
    if (v.empty() || v == "default") return "default";
    if (v == "hash") return "hash";
    // Any other string raises, shown with its repr so stray characters are visible.
    vh::value_error(std::string(where) + " must be \"default\" or \"hash\", got " + vh::repr_of(value));
}

// Passed to every client this module makes, local, remote and smoke-test alike.
py::object telemetry_off() {
    return vh::import_attr("chromadb.config", "Settings")(py::arg("anonymized_telemetry") = false);
}

// ---------------------------------------------------------------------------
// Collection names
// ---------------------------------------------------------------------------

std::string default_base_from_env() {
    py::object env = env_get("CHROMA_COLLECTION_NAME");
    // An empty variable is falsy and falls through to the built-in base.
    if (!env.is_none() && vh::truthy(env)) return vh::to_string(env);
    return kDefaultBase;
}

// ---------------------------------------------------------------------------
// Initialisation
// ---------------------------------------------------------------------------

py::object remote_client(py::handle cfg, const std::string& url_in) {
    std::string url = url_in.find("://") == std::string::npos ? "https://" + url_in : url_in;
    py::object parts = vh::import_attr("urllib.parse", "urlsplit")(url);
    py::object hostname = parts.attr("hostname");
    py::object host = hostname.is_none() ? py::str("localhost") : hostname;
    py::object parsed_port = parts.attr("port");  // ValueError for a port that is not 0..65535
    std::string scheme = vh::to_string(parts.attr("scheme"));
    // TLS only for the https scheme; any other scheme connects in plain HTTP.
    bool ssl = scheme == "https";
    py::object port = parsed_port;
    if (port.is_none() || !vh::truthy(port)) port = py::int_(ssl ? 443 : 80);
    vh::log(logger(), vh::INFO, "Chroma: remote %s:%s ssl=%s", host, port, py::bool_(ssl));

    py::dict headers;
    // The default header; configured headers are merged over it, so a configured User-Agent
    // replaces it.
    headers["User-Agent"] = "curl/8.5.0";
    try {
        py::object configured = cfg.attr("get")("CHROMA.HEADERS", py::dict());
        // A missing, empty or non-dict setting leaves only the default header.
        if (!configured.is_none() && vh::truthy(configured) && PyDict_Check(configured.ptr())) {
            // The merge goes into a copy, so a failure while converting one item leaves `headers`
            // at the default instead of half-merged.
            py::dict merged = headers.attr("copy")();
            // Keys and values are made text with `str`, since HTTP headers are strings.
            for (auto item : py::reinterpret_borrow<py::dict>(configured)) merged[py::str(item.first)] = py::str(item.second);
            headers = merged;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The values may be tokens: the traceback names only the failure.
        vh::log_exc(logger(), vh::DEBUG, e, "Chroma: failed to read configured headers");
    }
    return mod_attr("HttpClient")(py::arg("host") = host, py::arg("port") = port, py::arg("ssl") = ssl,
                                  py::arg("headers") = headers, py::arg("settings") = telemetry_off());
}

py::object local_client(py::handle cfg, py::handle persist_directory) {
    py::object path;
    // An explicit non-empty `persist_directory` wins over the configuration.
    if (!persist_directory.is_none() && vh::truthy(persist_directory)) {
        path = py::reinterpret_borrow<py::object>(persist_directory);
    } else {
        path = cfg.attr("get")("CHROMADB_PERSIST_DIR");
        // With neither a URL nor a folder there is nothing to connect to, and the error names both
        // settings.
        if (path.is_none())
            vh::value_error("Chroma: no store configured: set CHROMA.URL for a Chroma server or "
                            "CHROMADB_PERSIST_DIR for a local folder");
        if (!PyUnicode_Check(path.ptr()) && !vh::isinstance(path, vh::import_attr("os", "PathLike")))
            vh::type_error("CHROMADB_PERSIST_DIR must be a folder path, got " + vh::type_name(path));
        // `os.fspath` turns a path object into its plain path form.
        path = vh::import_attr("os", "fspath")(path);
    }
    // Surrounding whitespace is stripped from the path before it is used.
    py::str dir(py::str(path).attr("strip")());
    // The folder is created if missing; an existing one is not an error.
    vh::import_attr("os", "makedirs")(dir, py::arg("exist_ok") = true);
    vh::log(logger(), vh::INFO, "Chroma: local persistent path=%s", dir);
    return mod_attr("PersistentClient")(py::arg("path") = dir, py::arg("settings") = telemetry_off());
}

// The singleton's later constructions return here at once, so the connection is made once per
// instance.
py::object client_init(vh::Args& a) {
    py::handle self = a[0];
    py::object flag = vh::getattr_or(self, "_initialized", py::none());
    if (!flag.is_none() && vh::truthy(flag)) return py::none();
    py::object cfg = mod_attr("Config")();
    // The embedding setting is checked before any client is made, so a bad value fails without
    // connecting.
    std::string embedding = embedding_choice(cfg.attr("get")(kEmbeddingKey, py::str("default")), kEmbeddingKey);

    py::object url_value = cfg.attr("get")("CHROMA.URL", py::str(""));
    std::string url;
    // A blank or whitespace-only URL counts as unset and selects the local folder.
    if (!url_value.is_none() && vh::truthy(url_value)) url = trimmed(url_value);
    self.attr("client") = url.empty() ? local_client(cfg, a[1]) : remote_client(cfg, url);
    // Neither the embedded client nor the HTTP client's open connections
    // survive a fork: a child is refused (see `check_process`).
    vh::bind_to_process(self);

    std::string tag = vh::chroma_model_tag();
    if (embedding == "hash") {
        // Stored for every later `get_or_create_collection`, so collections made in hash mode
        // record this function.
        self.attr("_server_embedding_function") = mod_attr("HashEmbeddingFunction")(kHashDim);
        vh::log(logger(), vh::INFO, "Chroma embeddings (local): deterministic hash embedding, dim=%d",
                static_cast<int>(kHashDim));
    } else {
        // None means collections are made with no embedding argument, leaving Chroma to choose its
        // own.
        self.attr("_server_embedding_function") = py::none();
        vh::log(logger(), vh::INFO, "%s", py::str(std::string("Chroma embeddings (server): SentenceTransformer model: ") + kModelName));
    }
    // The tag ends every collection name, keeping collections of different models apart.
    self.attr("model_tag") = py::str(tag);

    // Base name order: configuration, then CHROMA_COLLECTION_NAME, then `kDefaultBase`; the result
    // is "<base>__<tag>".
    py::object base = cfg.attr("get")("CHROMA.COLLECTION_NAME", py::str(""));
    if (base.is_none() || !vh::truthy(base)) base = py::str(default_base_from_env());
    std::string name = vh::to_string(py::str(base).attr("strip")()) + "__" + tag;
    // Making the default collection is attempted up front; a failure is only logged and
    // `_initialized` is still set, and `as_vectorstore` makes the same call again later.
    try {
        py::object ef = self.attr("_server_embedding_function");
        if (ef.is_none()) {
            self.attr("client").attr("get_or_create_collection")(name);
        } else {
            self.attr("client").attr("get_or_create_collection")(name, py::arg("embedding_function") = ef);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::ERROR, "%s",
                py::str("ChromaDBClient: get_or_create_collection failed: " + vh::str_of(e.value())));
    }
    self.attr("_initialized") = true;
    return py::none();
}

// ---------------------------------------------------------------------------
// Stores
// ---------------------------------------------------------------------------

// The collection of an organisation ("<org_id>_memory__<model tag>"),
// checked against Chroma's naming rule.
std::string org_collection(py::handle self, py::handle org_id) {
    // Naming and checking are done by `vh::chroma_org_collection`; a name it cannot form raises
    // there, which `check_org_id` relies on.
    return vh::chroma_org_collection(org_id, vh::to_string(self.attr("model_tag")));
}

// Raises in any process other than the one the client was bound to in `client_init`.
void check_process(py::handle self) { vh::require_bound_process(self, "The Chroma client"); }

// Name order: `collection` as given (no model tag added), else a non-empty `org_id`'s collection,
// else the default collection; so org_id "" uses the default.
py::object as_vectorstore(vh::Args& a) {
    py::handle self = a[0], org_id = a[1], collection = a[2];
    check_process(self);
    std::string tag = vh::to_string(self.attr("model_tag"));
    std::string name;
    if (!collection.is_none()) {
        name = vh::to_string(collection);
    } else if (!org_id.is_none() && vh::truthy(org_id)) {
        name = org_collection(self, org_id);
    } else {
        name = default_base_from_env() + "__" + tag;
    }
    // Concurrent first calls for one collection (the memo misses for each)
    // make it one after another.
    vh::OnceHold making(std::string("varnholt.vectorstores.providers.huelink.collection:") + name);
    py::object client = self.attr("client");
    py::object ef = vh::getattr_or(self, "_server_embedding_function", py::none());
    // A failure here is logged at DEBUG only; the store below is made with
    // `create_collection_if_not_exists` false, so it does not try to make the collection a second
    // time.
    try {
        if (ef.is_none()) {
            client.attr("get_or_create_collection")(name);
        } else {
            client.attr("get_or_create_collection")(name, py::arg("embedding_function") = ef);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        vh::log(logger(), vh::DEBUG, "Chroma: get_or_create_collection(%s) failed: %s", py::str(name), e.value());
    }
    py::object store = mod_attr("Chroma")(py::arg("client") = client, py::arg("collection_name") = name,
                                          py::arg("create_collection_if_not_exists") = false);
    // Also in "hash" mode: a collection made earlier with Chroma's default
    // model keeps that model.
    guard_default_embedding(vh::getattr_or(store, "_chroma_collection", py::none()));
    return store;
}

// ---------------------------------------------------------------------------
// Expiry
// ---------------------------------------------------------------------------

// The time of a stored "created_at" (ISO 8601 text, or Unix seconds), as an
// aware UTC datetime; None when it is neither.
py::object stored_time(py::handle value, py::handle utc, py::handle datetime) {
    // Text is read as ISO 8601; a time without an offset is taken as UTC so it compares with the
    // aware cutoff.
    if (PyUnicode_Check(value.ptr())) {
        std::string text = vh::to_string(value);
        // "+00:00Z": an offset followed by the letter Z.
        if (text.size() > 7 && text.back() == 'Z' && (text[text.size() - 7] == '+' || text[text.size() - 7] == '-'))
            text.pop_back();
        py::object t;
        try {
            t = datetime.attr("fromisoformat")(text);
        } catch (py::error_already_set& e) {
            // Only ValueError means unreadable text; other errors propagate.
            if (!e.matches(PyExc_ValueError)) throw;
            return py::none();
        }
        if (t.attr("tzinfo").is_none()) t = t.attr("replace")(py::arg("tzinfo") = utc);
        return t;
    }
    // Booleans are ints in Python and are excluded; ints and floats are Unix seconds, and values
    // out of range give None.
    if ((PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || PyFloat_Check(value.ptr())) {
        try {
            return datetime.attr("fromtimestamp")(value, utc);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return py::none();
}

// Remove the records of one collection whose "created_at" lies before
// `cutoff`. Chroma compares "$lt" on numbers only, so the times are read in
// pages and compared here; the expired records are then deleted by id.
void purge_collection(py::handle coll, py::handle cutoff) {
    // Used both as the read page size and as the size of each delete batch.
    constexpr long long page = 1000;
    py::object utc = vh::import_attr("datetime", "timezone").attr("utc");
    py::object datetime = vh::import_attr("datetime", "datetime");
    py::list include;
    include.append("metadatas");
    py::list expired;
    // Reading continues while pages come back full: 2500 records read as 1000, 1000, 500; exactly
    // 2000 needs a third, empty read to stop.
    for (long long offset = 0;; offset += page) {
        py::object res = coll.attr("get")(py::arg("include") = include, py::arg("limit") = page,
                                          py::arg("offset") = offset);
        py::list ids = py::list(res[py::str("ids")]);
        py::object metas = res[py::str("metadatas")];
        for (size_t i = 0; i < ids.size(); ++i) {
            // A result without metadatas skips every record of the page.
            py::object meta = metas.is_none() ? py::none() : py::object(metas[py::int_(i)]);
            if (!PyDict_Check(meta.ptr())) continue;
            PyObject* created = PyDict_GetItemString(meta.ptr(), "created_at");
            if (!created) continue;
            py::object t = stored_time(created, utc, datetime);
            if (t.is_none()) continue;
            // Both times are aware, so the comparison is exact; an error from it is raised right
            // after.
            if (PyObject_RichCompareBool(t.ptr(), cutoff.ptr(), Py_LT) == 1) expired.append(ids[i]);
            if (PyErr_Occurred()) vh::throw_python();
        }
        if (static_cast<long long>(ids.size()) < page) break;
    }
    // Deletes run only after every page is read, so removing records cannot shift the offsets
    // still to be read; 2500 expired ids are deleted in three batches.
    for (size_t at = 0; at < expired.size(); at += page) {
        py::object chunk = expired[py::slice(static_cast<Py_ssize_t>(at), static_cast<Py_ssize_t>(at + page), 1)];
        coll.attr("delete")(py::arg("ids") = chunk);
    }
}

py::object purge_expired(vh::Args& a) {
    // The count is checked before anything else; a negative count puts the cutoff in the future.
    long long days = vh::whole_number_ll(a[1], "retention_days");
    check_process(a[0]);
    py::object utc = vh::import_attr("datetime", "timezone").attr("utc");
    py::object now = vh::import_attr("datetime", "datetime").attr("now")(utc);
    // With `retention_days` 90, a record created 91 days ago lies before the cutoff and is
    // removed.
    py::object cutoff = now - vh::import_attr("datetime", "timedelta")(py::arg("days") = days);
    py::object client = a[0].attr("client");
    py::object listing = client.attr("list_collections")();
    vh::for_each(listing, [&](py::object entry) {
        try {
            py::object coll = entry;
            // Listings may give collection names or collection objects; names are opened first.
            if (PyUnicode_Check(entry.ptr())) coll = client.attr("get_collection")(entry);
            purge_collection(coll, cutoff);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // one collection's failure does not stop the rest
        }
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// Smoke test
// ---------------------------------------------------------------------------

py::object smoke_test(py::object) {
    // Settings come from the environment only; Config is not read here.
    py::object print = vh::import_attr("builtins", "print");
    py::object os = py::module_::import("os");
    py::object environ = os.attr("environ");
    auto env = [&](const char* name, const char* dflt) -> py::object {
        return environ.attr("get")(name, py::str(dflt));
    };
    py::object host = env("CHROMA_HOST", "localhost");
    host = host.attr("strip")();
    // A blank host falls back to localhost.
    if (!vh::truthy(host)) host = py::str("localhost");
    py::object port_text = env("CHROMA_PORT", "443");
    if (!vh::truthy(port_text)) port_text = py::str("443");
    py::object port;
    try {
        // Python's `int` accepts surrounding whitespace; text that is not a number ends the test
        // with status 2 before connecting.
        port = vh::import_attr("builtins", "int")(port_text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        print("ERROR: CHROMA_PORT is not a port number: " + vh::repr_of(port_text));
        return py::int_(2);
    }
    py::object ssl_text = env("CHROMA_SSL", "true");
    if (!vh::truthy(ssl_text)) ssl_text = py::str("true");
    std::string ssl_v = vh::to_string(ssl_text.attr("strip")().attr("lower")());
    // Any other value, such as "false" or "0", turns TLS off.
    bool ssl = ssl_v == "1" || ssl_v == "true" || ssl_v == "yes" || ssl_v == "on";
    py::object base = env("CHROMA_TEST_COLLECTION", "vh_smoketest").attr("strip")();
    if (!vh::truthy(base)) base = py::str("vh_smoketest");
    py::object time_fn = vh::import_attr("time", "time");
    auto now_s = [&]() { return vh::str_of(vh::import_attr("builtins", "int")(time_fn())); };
    // The Unix time in seconds is appended, so each run makes a new collection.
    std::string name = vh::to_string(base) + "_" + now_s();
    // A bad CHROMA_EMBEDDING raises ValueError here instead of returning a status.
    std::string embedding = embedding_choice(environ.attr("get")("CHROMA_EMBEDDING"), "CHROMA_EMBEDDING");

    print("Connecting to Chroma at " + vh::str_of(host) + ":" + vh::str_of(port) + " ssl=" +
          (ssl ? "True" : "False") + " ...");
    py::object client;
    try {
        // The client asks the server for its identity as it is made: an
        // address where no Chroma server answers fails here.
        client = mod_attr("HttpClient")(py::arg("host") = host, py::arg("port") = port, py::arg("ssl") = ssl,
                                        py::arg("settings") = telemetry_off());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print("ERROR: connecting to Chroma at " + vh::str_of(host) + ":" + vh::str_of(port) + " failed: " +
              vh::str_of(e.value()));
        return py::int_(2);
    }
    try {
        py::list names;
        vh::for_each(client.attr("list_collections")(), [&](py::object item) {
            py::object n = vh::getattr_or(item, "name", py::none());
            // Entries without a `name` attribute are shown as their string form.
            names.append(n.is_none() ? py::str(item) : n);
        });
        print("List collections OK (" + std::to_string(names.size()) + "): " + vh::str_of(py::repr(names)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print("ERROR: listing collections failed: " + vh::str_of(e.value()));
        return py::int_(2);
    }
    py::object coll;
    try {
        if (embedding == "hash") {
            coll = client.attr("get_or_create_collection")(name, py::arg("embedding_function") =
                                                                     mod_attr("HashEmbeddingFunction")(kHashDim));
        } else {
            coll = client.attr("get_or_create_collection")(name);
            // Guarded as in `as_vectorstore`, so a model that cannot be fetched is reported
            // clearly at the add below.
            guard_default_embedding(coll);
        }
        print("Created test collection: " + name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print("ERROR: creating collection '" + name + "' failed: " + vh::str_of(e.value()));
        return py::int_(3);
    }
    try {
        std::string id = "doc_" + now_s();
        py::object utc = vh::import_attr("datetime", "timezone").attr("utc");
        py::dict meta;
        meta["source"] = "main_guard";
        // An ISO time with a UTC offset, the form `stored_time` reads for expiry.
        meta["created_at"] = vh::import_attr("datetime", "datetime").attr("now")(utc).attr("isoformat")();
        py::list ids, docs, metas;
        ids.append(py::str(id));
        docs.append("hello from ChromaDBClient __main__ smoke test");
        metas.append(meta);
        coll.attr("add")(py::arg("ids") = ids, py::arg("documents") = docs, py::arg("metadatas") = metas);
        print("Added document id=" + id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print("ERROR: add failed and server-side embedding not available on the collection. Ensure the Chroma "
              "server has a SentenceTransformers embedder configured for this collection.");
        print("Original error: " + vh::str_of(e.value()));
        return py::int_(4);
    }
    try {
        py::list q;
        q.append("hello");
        py::object res = coll.attr("query")(py::arg("query_texts") = q, py::arg("n_results") = 3);
        long long hits = 0;
        if (vh::truthy(res)) {
            py::object ids = res.attr("get")("ids");
            // Hits are counted from the first (only) query's id list.
            if (!ids.is_none() && vh::truthy(ids)) hits = static_cast<long long>(py::len(ids[py::int_(0)]));
        }
        // The result's keys are listed only when it is a dict.
        py::list keys = PyDict_Check(res.ptr()) ? py::list(res) : py::list();
        print("Query OK; hits=" + std::to_string(hits) + "; keys=" + vh::str_of(py::repr(keys)));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print("ERROR: query failed: " + vh::str_of(e.value()));
        return py::int_(6);
    }
    print("Smoke test complete: success.");
    return py::int_(0);
}

}  // namespace

// Module attributes are set before the classes are built, since the class methods look them up
// through `mod_attr`.
VH_MODULE(huelink, m) {
    m.set("HttpClient", vh::import_attr("chromadb", "HttpClient"));
    m.set("PersistentClient", vh::import_attr("chromadb", "PersistentClient"));
    m.set("Chroma", vh::import_attr("langchain_chroma", "Chroma"));
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();
    // Builds the hash class and registers it with Chroma while the module is imported.
    build_hash_embedding(m);
    build_default_guard(m);

    vh::CallableSpec store_spec;
    store_spec.def = "def as_vectorstore(self, *, org_id: Optional[str] = None, collection: Optional[str] = None)";
    store_spec.body = as_vectorstore;
    store_spec.module = m.name();
    store_spec.qualname = "ChromaDBClient.as_vectorstore";
    store_spec.doc = "A LangChain Chroma store on `collection`, or on the store of `org_id`\n"
                     "(\"<org_id>_memory__<model tag>\"), or on the default collection; remembered\n"
                     "for the 128 most recent argument patterns.";
    // The cache key is the call's arguments, the bound instance included, so each distinct
    // (org_id, collection) pair keeps its store; past 128 the least recently used is dropped.
    py::object memo = vh::import_attr("functools", "lru_cache")(py::arg("maxsize") = 128)(
        vh::make_callable(std::move(store_spec)));

    vh::ClassBuilder(m, "ChromaDBClient")
        .doc("The process's one Chroma connection: a server (CHROMA.URL) or a local folder\n"
             "(CHROMADB_PERSIST_DIR), with LangChain stores per organisation or collection.")
        .singleton()
        .method("def __init__(self, *, persist_directory: Optional[str] = None)", client_init,
                "Connect once per process; later constructions change nothing.")
        .staticmethod("def get_deterministic_id(text: str, user_id: Optional[str], org_id: Optional[str]) -> str",
                      [](vh::Args& a) -> py::object {
                          // Text, user id and organisation id are concatenated with no separator,
                          // None parts left out; ("ab", "c", None) and ("a", "bc", None) hash the
                          // same input.
                          std::string data = vh::to_string(a[0]);
                          if (!a.is_none(1)) data += vh::to_string(a[1]);
                          if (!a.is_none(2)) data += vh::to_string(a[2]);
                          return py::str(vh::sha256_hex(data));
                      },
                      "SHA-256 (lower-case hex) of text, user id and organisation id joined directly.")
        .attr("as_vectorstore", memo)
        .method("def check_usable(self) -> None",
                [](vh::Args& a) -> py::object {
                    // Only the process check runs; no request goes to Chroma.
                    check_process(a[0]);
                    return py::none();
                },
                "RuntimeError in a child forked from the process that connected: the client does\n"
                "not survive a fork (make it after the fork). Nothing is sent to Chroma.")
        .method("def check_org_id(self, org_id: Optional[str] = None) -> None",
                [](vh::Args& a) -> py::object {
                    // Only a non-empty `org_id` is checked; the computed name is discarded, as the
                    // check's exception is all that matters.
                    if (!a.is_none(1) && vh::truthy(a[1])) org_collection(a[0], a[1]);
                    return py::none();
                },
                "ValueError when `org_id` cannot name a collection (the one `as_vectorstore`\n"
                "would use for it); nothing is created. None and \"\" use the default collection.")
        .method("def purge_expired(self, retention_days=90)", purge_expired,
                "Remove, from every collection, the records whose \"created_at\" lies more than\n"
                "`retention_days` days in the past.")
        .build();

    // The smoke test becomes the module's program; its returned integer is the exit status listed
    // in the help text.
    m.main(vh::CommandLine("Smoke test of a Chroma server: connect, list the collections, make a test\n"
                           "collection, add one document and query it; the collection stays on the server.",
                           "settings (environment only):\n"
                           "  CHROMA_HOST             the server's host (default localhost)\n"
                           "  CHROMA_PORT             its port (default 443)\n"
                           "  CHROMA_SSL              TLS on for 1, true, yes, on (default true)\n"
                           "  CHROMA_TEST_COLLECTION  base name of the test collection (default vh_smoketest)\n"
                           "  CHROMA_EMBEDDING        default (Chroma's model, downloaded) or hash (no download)\n"
                           "exit status: 0 every step passed; 2 connecting or listing failed; 3 making the\n"
                           "collection failed; 4 adding failed; 6 the query failed"),
           smoke_test);
}
