// varnholt.utils.roleprefs: the explicit configuration record of one agent,
// and its conversion from the package's flat configuration.
#include "vh/kit.hpp"

namespace {

py::object default_factory(py::handle field, py::handle factory) {
    return field(py::arg("default_factory") = factory);
}

// `value` (a record's JSON values) with every text in it, keys included, as
// it may be shown: a model service's address ("api_base") as the
// orchestrator's command shows it and the vector store's ("url") likewise
// (nothing of one its client library refuses), any other text with the
// credentials of an address in it masked. A new value; the record's own
// values are left as they are.
py::object shown(py::handle value, bool service_address, vh::AddressReader reader) {
    if (PyUnicode_Check(value.ptr()))
        return py::str(service_address ? vh::shown_address(value, reader) : vh::masked_address(vh::str_of(value)));
    if (!PyDict_Check(value.ptr()) && !PyList_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    if (Py_EnterRecursiveCall(" while masking a settings record")) vh::throw_python();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyList_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(shown(item, false, reader));
        return std::move(out);
    }
    // The address a record's model settings give is read by its provider's
    // client: the Ollama library's, or an OpenAI-compatible one's.
    py::object provider = value.attr("get")("provider");
    bool ollama = PyUnicode_Check(provider.ptr()) && vh::str_of(provider) == "ollama";
    vh::AddressReader own = ollama ? vh::AddressReader::ollama : vh::AddressReader::http;
    py::dict out;
    for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
        if (!PyUnicode_Check(key.ptr())) {
            out[key] = shown(item, false, own);
            continue;
        }
        std::string name = vh::str_of(key);
        py::str shown_key(vh::masked_address(name));
        if (name == "url")
            out[shown_key] = shown(item, true, vh::AddressReader::chroma);
        else
            out[shown_key] = shown(item, name == "api_base", own);
    }
    return std::move(out);
}

}  // namespace

VH_MODULE(roleprefs, m) {
    py::object pydantic = py::module_::import("pydantic");
    py::object base_model = pydantic.attr("BaseModel");
    py::object field = pydantic.attr("Field");
    py::object secret = pydantic.attr("SecretStr");
    py::object dict_type = vh::import_attr("builtins", "dict");

    // The flat configuration is optional: without it, every conversion gives
    // the defaults. Only an import error counts as "absent".
    try {
        m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
        m.set("_HAS_LEGACY_CONFIG", py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.set("_HAS_LEGACY_CONFIG", py::bool_(false));
    }

    py::object vector_cfg = vh::ClassBuilder(m, "VectorStoreConfig")
                                .base(base_model)
                                .globals("SecretStr", secret)
                                .field("provider", "str", py::str("chroma"))
                                .field("collection_name", "str", py::str("varnholt"))
                                .field("url", "Optional[str]", py::none())
                                .field("persist_dir", "Optional[str]", py::none())
                                .field("api_key", "Optional[SecretStr]", py::none())
                                .field("index_path", "Optional[str]", py::none())
                                .build();

    py::object llm_cfg = vh::ClassBuilder(m, "LLMConfig")
                             .base(base_model)
                             .globals("SecretStr", secret)
                             .field("provider", "str", py::str("openai"))
                             .field("model_name", "str", py::str("gpt-4o"))
                             .field("api_key", "Optional[SecretStr]", py::none())
                             .field("api_base", "Optional[str]", py::none())
                             .field("extra_params", "Dict[str, Any]", default_factory(field, dict_type))
                             .build();

    py::object roleprefs =
        vh::ClassBuilder(m, "Roleprefs")
            .base(base_model)
            .doc("Explicit configuration object for Varnholt Orchestrator.\n\n"
                 "This replaces the implicit global singleton for library usage.")
            .globals("LLMConfig", llm_cfg)
            .globals("VectorStoreConfig", vector_cfg)
            .field("org_id", "str", py::str("default"))
            .field("user_id", "str", py::str("default_user"))
            .field("thread_id", "str", py::str("default_thread"))
            .field("security_level", "int", py::int_(0))
            .field("llm", "LLMConfig", default_factory(field, llm_cfg))
            .field("vector_store", "VectorStoreConfig", default_factory(field, vector_cfg))
            .field("data_dir", "Optional[Path]", py::none())
            .field("tools_dir", "Optional[Path]", py::none())
            .field("log_level", "str", py::str("INFO"))
            .field("extra", "Dict[str, Any]", default_factory(field, dict_type))
            .classmethod(
                "def from_legacy_config(cls) -> 'Roleprefs'",
                [](vh::Args& a) -> py::object {
                    vh::Module& mod = vh::Module::current();
                    py::handle cls = a[0];
                    if (!vh::truthy(mod.attr("_HAS_LEGACY_CONFIG"))) return cls();
                    py::object cfg = mod.attr("Config")();

                    // One read of the flat configuration; an ordinary error
                    // yields the default and the conversion goes on.
                    auto get = [&cfg](const char* key, py::object dflt = py::none()) -> py::object {
                        try {
                            return cfg.attr("get")(key, dflt);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            return dflt;
                        }
                    };
                    // The FAISS folder as every reader and writer of it reads it.
                    auto index_folder = [&cfg]() -> py::object {
                        try {
                            return vh::faiss_index_folder(cfg);
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            return py::none();
                        }
                    };
                    py::object path = vh::import_attr("pathlib", "Path");
                    py::object secret_str = vh::import_attr("pydantic", "SecretStr");
                    py::object llm_config = mod.attr("LLMConfig");
                    py::object vs_config = mod.attr("VectorStoreConfig");

                    py::object org_id = get("ORG_ID", py::str("default"));

                    py::object provider = get("LLM_PROVIDER", py::str("openai"));
                    // An Ollama record gets an Ollama model: its own setting,
                    // else the Ollama default, never an OpenAI model name.
                    bool ollama = PyUnicode_Check(provider.ptr()) && vh::to_string(provider) == "ollama";
                    py::object openai_model = get("OPENAI_MODEL");
                    py::object model_name = ollama ? py::object(py::none()) : openai_model;
                    if (!vh::truthy(model_name)) {
                        model_name = get("OLLAMA.MODEL");
                        if (!vh::truthy(model_name)) model_name = py::str(ollama ? "gemma3:27b" : "gpt-4o");
                    }
                    // The record's key goes to the record's provider, so it is
                    // the key of that provider only: an OpenAI key is never
                    // handed to Gemini, nor a Gemini key to OpenAI.
                    py::object api_key = py::none();
                    bool have_key = vh::truthy(get("OPENAI_API_KEY")) || vh::truthy(get("GEMINI_API_KEY"));
                    if (have_key && PyUnicode_Check(provider.ptr())) {
                        std::string chosen = vh::to_string(provider);
                        const char* own = chosen == "openai" ? "OPENAI_API_KEY"
                                          : chosen == "gemini" ? "GEMINI_API_KEY"
                                                               : nullptr;
                        if (own) {
                            py::object key = get(own);
                            if (vh::truthy(key)) api_key = secret_str(key);
                        }
                    }
                    py::object api_base = py::none();
                    py::object again = get("LLM_PROVIDER");
                    if (PyUnicode_Check(again.ptr()) && vh::to_string(again) == "ollama") api_base = get("OLLAMA.HOST");
                    py::object llm = llm_config(py::arg("provider") = provider, py::arg("model_name") = model_name,
                                                py::arg("api_key") = api_key, py::arg("api_base") = api_base);

                    py::object vector_store =
                        vs_config(py::arg("provider") = get("VECTORSTORE.PROVIDER", py::str("chroma")),
                                  py::arg("url") = get("CHROMA.URL"),
                                  py::arg("persist_dir") = get("CHROMADB_PERSIST_DIR"),
                                  py::arg("index_path") = index_folder());

                    auto folder = [&](const char* key) -> py::object {
                        if (!vh::truthy(get(key))) return py::none();
                        return path(get(key));
                    };
                    py::object data_dir = folder("DATA_DIR");
                    py::object tools_dir = folder("TOOLS_DIR");
                    py::object log_level = get("LOGGING.LEVEL", py::str("INFO"));

                    return cls(py::arg("org_id") = org_id, py::arg("llm") = llm,
                               py::arg("vector_store") = vector_store, py::arg("data_dir") = data_dir,
                               py::arg("tools_dir") = tools_dir, py::arg("log_level") = log_level);
                },
                "Build a record from the package's flat configuration (Config).")
            .method(
                "def get_api_key(self) -> Optional[str]",
                [](vh::Args& a) -> py::object {
                    py::object key = a[0].attr("llm").attr("api_key");
                    if (!vh::truthy(key)) return py::none();
                    py::object plain = key.attr("get_secret_value")();
                    vh::require_result(plain, &PyUnicode_Type);
                    return plain;
                },
                "The chat-model key as plain text, or None.")
            .build();
    // The return annotation names the class itself, which exists only now.
    roleprefs.attr("from_legacy_config").attr("__func__").attr("__annotations__")["return"] = roleprefs;

    m.def(
        "def _shown_record(prefs) -> str",
        [](vh::Args& a) -> py::object {
            py::object record = a[0].attr("model_dump")(py::arg("mode") = "json", py::arg("warnings") = false);
            return vh::import_attr("json", "dumps")(shown(record, false, vh::AddressReader::http),
                                                    py::arg("indent") = 2, py::arg("ensure_ascii") = false);
        },
        "The record `prefs` as JSON text to show a person (`make run` prints it): the credentials of its addresses "
        "masked (\"***\") as the orchestrator's command masks them, and nothing of a model service's address that "
        "its client library refuses.");
}
