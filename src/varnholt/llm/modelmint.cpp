// varnholt.llm.modelmint: the process-wide chat-model factory.
//
// `Modelmint.get_llm_model(provider, llm_model, config)` turns a provider, a
// model name and a key into a ready chat client (Localmodel, ChatOpenAI,
// LoggingChatXAI or Skyoracle) and keeps it for the rest of the process, one
// client per (provider, model, key), made once: concurrent first callers of
// one key wait for its construction. Settings come either from an explicit
// Roleprefs record or from the flat configuration plus a few environment
// variables, never a mix of both.
//
// Keys stay with their service: the record's key is used only for the
// provider the record names, the flat configuration supplies each provider's
// own key, and the cache holds a digest of the key, never the key itself.
#include "mintcommon.hpp"

namespace {

// A provider or model chosen from a record or the configuration: text or None.
py::object text_or_none(py::object value) {
    if (!value.is_none()) vh::require_result(value, &PyUnicode_Type);
    return value;
}

// The key's part of the cache key: its SHA-256, so that the cache never holds
// a key in the clear ("" stays "", a missing key is "None").
std::string key_digest(const std::string& key_text) {
    if (key_text.empty()) return "";
    return "sha256:" + vh::sha256_hex(key_text);
}

struct Resolved {
    py::object provider = py::none();
    py::object model = py::none();
    py::object key = py::str("");
    py::object base_url = py::none();
};

// Settings from an explicit record.
Resolved from_record(py::handle provider, py::handle llm_model, py::handle record) {
    Resolved r;
    py::object llm = record.attr("llm");
    py::object own_provider = llm.attr("provider");
    r.provider = vh::truthy(provider) ? py::reinterpret_borrow<py::object>(provider) : text_or_none(own_provider);
    if (vh::truthy(llm_model)) {
        r.model = py::reinterpret_borrow<py::object>(llm_model);
    } else {
        r.model = text_or_none(llm.attr("model_name"));
        // A record that never named a model carries the OpenAI default; an
        // Ollama server gets its own default instead.
        py::object set_fields = vh::getattr_or(llm, "model_fields_set", py::none());
        bool named = set_fields.is_none() || vh::contains(set_fields, py::str("model_name"));
        if (!named && PyUnicode_Check(r.provider.ptr()) && vh::to_string(r.provider) == "ollama")
            r.model = py::str(mint::OLLAMA_DEFAULT_MODEL);
    }
    // The record holds one key, for the provider it names: another provider
    // chosen by the caller does not get it.
    if (r.provider.equal(own_provider)) {
        py::object key = record.attr("get_api_key")();
        if (vh::truthy(key)) r.key = key;
    }
    r.base_url = llm.attr("api_base");
    return r;
}

// Settings from the flat configuration and the environment.
Resolved from_config(py::handle provider, py::handle llm_model) {
    Resolved r;
    py::object cfg = vh::Module::current().attr("load_config")();
    py::object get = cfg.attr("get");
    r.provider = vh::truthy(provider) ? py::reinterpret_borrow<py::object>(provider)
                                      : text_or_none(get("LLM_PROVIDER", "openai"));
    if (vh::truthy(llm_model)) {
        r.model = py::reinterpret_borrow<py::object>(llm_model);
    } else {
        // Each service's own model setting, else its default.
        mint::ModelSource src = mint::model_source(r.provider);
        py::object configured = get(src.config_key);
        r.model = vh::truthy(configured) ? text_or_none(configured) : py::str(src.fallback);
    }
    std::string p = PyUnicode_Check(r.provider.ptr()) ? vh::to_string(r.provider) : std::string();
    if (p == "openai") {
        r.key = get("OPENAI_API_KEY", "");
    } else if (p == "grok") {
        py::object env = vh::import_attr("os", "environ").attr("get")("XAI_API_KEY");
        r.key = vh::truthy(env) ? env : get("XAI_API_KEY", "");
    } else if (p == "gemini") {
        r.key = get("GEMINI_API_KEY");
        if (!vh::truthy(r.key)) r.key = get("GOOGLE_API_KEY");
        if (!vh::truthy(r.key)) r.key = mint::env_text("GOOGLE_API_KEY");
    }
    if (p == "ollama") r.base_url = get("OLLAMA.HOST");
    return r;
}

// Build the client of `r` and store it under `cache_key`.
py::object build(const Resolved& r, py::handle cache_key, const std::string& key_text) {
    py::object logger = mint::logger();
    vh::log(logger, vh::INFO, "Creating LLM model: provider=%s model=%s", r.provider, r.model);

    std::string p = PyUnicode_Check(r.provider.ptr()) ? vh::to_string(r.provider) : std::string();
    vh::Module& mod = vh::Module::current();
    if (p == "ollama") {
        py::object model = vh::truthy(r.model) ? r.model : py::str(mint::OLLAMA_DEFAULT_MODEL);
        py::object url = vh::truthy(r.base_url) ? r.base_url : py::str(mint::OLLAMA_DEFAULT_URL);
        return mint::build_logged(cache_key, "Failed to create ChatOllama LLM: ", key_text, [&] {
            return mod.attr("Localmodel")(py::arg("model") = model, py::arg("base_url") = url);
        });
    }
    if (p == "openai") {
        if (!vh::truthy(r.key)) vh::value_error("OPENAI_API_KEY must be provided for OpenAI LLM.");
        py::object temp = mint::env_text("TEMPERATURE");
        bool pass_temperature = mint::temperature_allowed(r.model) && !temp.is_none() && vh::truthy(temp);
        return mint::build_logged(cache_key, "Failed to create OpenAI LLM: ", key_text, [&] {
            py::dict kwargs;
            kwargs["model"] = r.model;
            kwargs["api_key"] = r.key;
            if (pass_temperature) kwargs["temperature"] = vh::import_attr("builtins", "float")(temp);
            return mod.attr("ChatOpenAI")(**kwargs);
        });
    }
    if (p == "grok") {
        if (!vh::truthy(r.key)) vh::value_error("XAI_API_KEY must be provided for Grok LLM.");
        py::object cls = vh::import_attr("varnholt.llm.tracetalk", "LoggingChatXAI");
        return mint::store(cache_key, cls(py::arg("model") = r.model, py::arg("api_key") = r.key));
    }
    if (p == "gemini") {
        py::object cls = vh::import_attr("varnholt.llm.skyoracle", "Skyoracle");
        if (!vh::truthy(r.key)) vh::value_error("GEMINI_API_KEY must be provided for Gemini LLM.");
        return mint::store(cache_key, cls(py::arg("model") = r.model, py::arg("api_key") = r.key));
    }
    vh::value_error("Unknown LLM provider: " + vh::str_of(r.provider));
}

py::object get_llm_model(vh::Args& a) {
    py::handle provider = a[0], llm_model = a[1], record = a[2];
    Resolved r = (!record.is_none() && vh::truthy(record)) ? from_record(provider, llm_model, record)
                                                           : from_config(provider, llm_model);

    // A missing key shows as "None" in the cache key and has nothing to hide.
    std::string key_text = r.key.is_none() ? std::string() : vh::str_of(r.key);
    py::tuple cache_key = py::make_tuple(py::str(r.provider), py::str(r.model),
                                         py::str(r.key.is_none() ? std::string("None") : key_digest(key_text)));
    py::object client;
    if (mint::cached(cache_key, client)) return client;
    return mint::made_once(cache_key, [&] { return build(r, cache_key, key_text); });
}

}  // namespace

VH_MODULE(modelmint, m) {
    py::module_::import("logging");
    py::module_::import("os");
    mint::import_clients(m);
    // The record is optional: without it every caller that passes no record
    // (or any object of its shape) is still served.
    try {
        m.set("Roleprefs", vh::import_attr("varnholt.utils.roleprefs", "Roleprefs"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.set("Roleprefs", py::none());
    }
    m.make_logger();

    mint::singleton_class(m, "Process-wide factory of chat clients, cached per (provider, model, key).")
        .globals("Roleprefs", m.attr("Roleprefs"))
        .annotate("_CACHE", "dict[tuple[str, str, str], object]")
        .attr("_CACHE", py::dict())
        .staticmethod(
            "def get_llm_model(provider: Optional[str] = None, llm_model: Optional[str] = None,"
            " config: Optional[Roleprefs] = None)",
            get_llm_model,
            "Return the chat client for `provider` and `llm_model`, built once per\n"
            "(provider, model, key) and shared for the life of the process.\n\n"
            "Settings come from `config` (a Roleprefs record) when it is given, else\n"
            "from the flat configuration and the environment. Non-empty `provider`\n"
            "and `llm_model` override either source.")
        .build();

    m.main(vh::CommandLine("Build the OpenAI chat client through the chat-model factory and print it\n"
                           "(no request is sent). Needs OPENAI_API_KEY; without it, says why."),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        py::object logging = py::module_::import("logging");
        logging.attr("basicConfig")(py::arg("level") = logging.attr("INFO"));
        py::object print = vh::import_attr("builtins", "print");
        try {
            py::object llm = mod.attr("Modelmint").attr("get_llm_model")(py::arg("provider") = "openai");
            mod.set("llm", llm);
            print("OpenAI LLM:", llm);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            print("Skipping OpenAI test: " + vh::str_of(e.value()));
        }
        return py::int_(0);
    });
}
