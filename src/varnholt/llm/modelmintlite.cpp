// varnholt.llm.modelmintlite: a self-contained chat-model factory.
//
// `Modelmint.get_llm_model(provider, llm_model)` returns a ready chat client
// and keeps one per (provider, model argument) for the life of the process,
// made once: concurrent first callers of one entry wait for its construction.
// Settings come from the flat configuration and a few environment variables.
// The first call of the process logs the whole configuration with every
// secret masked.
#include "mintcommon.hpp"

#include <array>
#include <cctype>

namespace {

constexpr const char* MASK = "***";
// Nesting deeper than this is not a configuration: it is masked whole.
constexpr int MAX_MASK_DEPTH = 100;

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A name that may hold a secret: one of the markers occurs in its upper case.
bool secret_name(const std::string& name) {
    static constexpr std::array<const char*, 8> markers = {"KEY",    "SECRET",     "TOKEN", "PASSWORD",
                                                           "PASSWD", "CREDENTIAL", "AUTH",  "PWD"};
    std::string u = upper(name);
    for (const char* m : markers)
        if (u.find(m) != std::string::npos) return true;
    return false;
}

// Credentials inside URLs: the password of "scheme://user:password@host" (or
// a bare "scheme://token@host"), and query values under secret-looking names
// ("?api_key=..."), become the mask. One pass each, building the result as it
// goes: linear in the text's size whatever the text holds.
std::string scrub_urls(const std::string& in) {
    static constexpr const char* AUTHORITY_END = "/?#\\ \t\r\n\"'<>";
    std::string s;
    s.reserve(in.size());
    size_t copied = 0;
    for (size_t pos = in.find("://"); pos != std::string::npos; pos = in.find("://", pos)) {
        size_t start = pos + 3;
        size_t end = in.find_first_of(AUTHORITY_END, start);
        if (end == std::string::npos) end = in.size();
        // The last '@' of the authority [start, end), and the first ':' before it.
        size_t at = std::string::npos;
        for (size_t i = end; i > start; --i)
            if (in[i - 1] == '@') {
                at = i - 1;
                break;
            }
        if (at != std::string::npos) {
            size_t from = start;
            for (size_t i = start; i < at; ++i)
                if (in[i] == ':') {
                    from = i + 1;
                    break;
                }
            s.append(in, copied, from - copied);
            s.append(MASK);
            copied = at;
        }
        pos = start;
    }
    s.append(in, copied, std::string::npos);

    static constexpr const char* VALUE_END = "&;#\\ \t\r\n\"'<>";
    std::string out;
    out.reserve(s.size());
    copied = 0;
    for (size_t pos = s.find_first_of("?&;"); pos != std::string::npos; pos = s.find_first_of("?&;", pos + 1)) {
        size_t name_end = pos + 1;
        while (name_end < s.size() && (std::isalnum(static_cast<unsigned char>(s[name_end])) ||
                                       s[name_end] == '_' || s[name_end] == '-' || s[name_end] == '.'))
            ++name_end;
        if (name_end == pos + 1 || name_end >= s.size() || s[name_end] != '=') continue;
        if (!secret_name(s.substr(pos + 1, name_end - pos - 1))) continue;
        size_t value_end = s.find_first_of(VALUE_END, name_end + 1);
        if (value_end == std::string::npos) value_end = s.size();
        out.append(s, copied, name_end + 1 - copied);
        out.append(MASK);
        copied = value_end;
        if (value_end == s.size()) break;
        pos = value_end - 1;  // the value is gone: resume at its end
    }
    out.append(s, copied, std::string::npos);
    return out;
}

py::object mask(py::handle value, int depth);

py::object mask_mapping(py::handle mapping, int depth) {
    try {
        if (depth > MAX_MASK_DEPTH) vh::raise(PyExc_RecursionError, "configuration nested too deeply");
        py::dict out;
        // Iterating the items view notices a mapping that changes meanwhile.
        for (py::handle item : mapping.attr("items")()) {
            auto [key, value] = vh::unpack2(item);
            // The runtime's own upper case: "paßword" reads as "PASSWORD".
            std::string name = vh::to_string(py::str(key).attr("upper")());
            out[key] = secret_name(name) ? py::object(py::str(MASK)) : mask(value, depth + 1);
        }
        return out;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(MASK);  // never hand back what could not be masked
    }
}

py::object mask(py::handle value, int depth) {
    if (PyDict_Check(value.ptr())) return mask_mapping(value, depth);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        if (depth > MAX_MASK_DEPTH) vh::raise(PyExc_RecursionError, "configuration nested too deeply");
        py::list out;
        for (py::handle item : value) out.append(mask(item, depth + 1));
        if (PyTuple_Check(value.ptr())) return py::tuple(out);
        return out;
    }
    if (PyUnicode_Check(value.ptr())) {
        // Lone surrogates pass through unchanged: the scrub only cuts and
        // inserts ASCII.
        PyObject* raw = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
        if (!raw) vh::throw_python();
        py::object bytes = py::reinterpret_steal<py::object>(raw);
        std::string text(PyBytes_AS_STRING(raw), size_t(PyBytes_GET_SIZE(raw)));
        std::string clean = scrub_urls(text);
        if (clean != text) {
            PyObject* s = PyUnicode_DecodeUTF8(clean.data(), Py_ssize_t(clean.size()), "surrogatepass");
            if (!s) vh::throw_python();
            return py::reinterpret_steal<py::object>(s);
        }
    }
    return py::reinterpret_borrow<py::object>(value);
}

// The configuration's whole settings mapping, masked; an empty mapping when
// it is missing or cannot be masked.
py::object masked_settings(py::handle cfg) {
    try {
        py::object raw = vh::getattr_or(cfg, "_config", py::dict());
        return vh::Module::current().attr("_mask")(raw);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::dict();
    }
}

py::object get_llm_model(vh::Args& a) {
    py::handle provider_arg = a[0], model_arg = a[1];
    py::object model_text = vh::truthy(model_arg) ? py::reinterpret_borrow<py::object>(model_arg) : py::str("");
    if (vh::truthy(provider_arg)) {
        py::tuple prelim = py::make_tuple(provider_arg, model_text);
        py::object client;
        if (mint::cached(prelim, client)) return client;
    }

    vh::Module& mod = vh::Module::current();
    py::object logger = mint::logger();
    vh::log(logger, vh::DEBUG, "Getting LLM");
    py::object cfg = mod.attr("load_config")();
    py::object get = cfg.attr("get");

    py::object cls = mod.attr("Modelmint");
    if (!vh::truthy(cls.attr("_LOGGED_CONFIG_ONCE"))) {
        if (vh::log_enabled(logger, vh::INFO))
            vh::log(logger, vh::INFO, "Loaded configuration (sanitized): %s", masked_settings(cfg));
        cls.attr("_LOGGED_CONFIG_ONCE") = py::bool_(true);
    }

    py::object provider = vh::truthy(provider_arg) ? py::reinterpret_borrow<py::object>(provider_arg)
                                                   : get("LLM_PROVIDER", "openai");
    if (!provider.is_none()) vh::require_result(provider, &PyUnicode_Type);
    vh::log(logger, vh::INFO, "Creating LLM model of type: %s", provider);

    py::tuple cache_key = py::make_tuple(py::str(provider), model_text);
    py::object client;
    if (mint::cached(cache_key, client)) return client;
    return mint::made_once(cache_key, [&]() -> py::object {
        // The model argument, else the provider's own setting, else its default.
        auto model_for = [&](py::handle p) -> py::object {
            if (vh::truthy(model_arg)) return py::reinterpret_borrow<py::object>(model_arg);
            mint::ModelSource src = mint::model_source(p);
            py::object configured = get(src.config_key, src.fallback);
            return vh::truthy(configured) ? configured : py::str(src.fallback);
        };
        auto setting = [&](const char* key, const char* fallback) -> py::object {
            py::object v = get(key, fallback);
            return vh::truthy(v) ? v : py::str(fallback);
        };

        std::string p = provider.is_none() ? std::string() : vh::to_string(provider);
        if (p == "ollama") {
            // The model argument only tells cache entries apart.
            py::object model = setting("OLLAMA.MODEL", mint::OLLAMA_DEFAULT_MODEL);
            py::object url = setting("OLLAMA.HOST", mint::OLLAMA_DEFAULT_URL);
            vh::log(logger, vh::INFO, "Using ChatOllama model: %s", model);
            return mint::build_logged(cache_key, "Failed to create ChatOllama LLM: ", "", [&] {
                return mod.attr("Localmodel")(py::arg("model") = model, py::arg("base_url") = url);
            });
        }
        if (p == "openai") {
            py::object key = get("OPENAI_API_KEY");
            if (!vh::truthy(key)) vh::value_error("OPENAI_API_KEY must be provided for Chatgate LLM.");
            py::object model = model_for(provider);
            vh::log(logger, vh::INFO, "Using OpenAI model: %s", model);
            py::object temp_cfg = mint::env_text("TEMPERATURE");
            bool pass_temperature = mint::temperature_allowed(model);
            return mint::build_logged(cache_key, "Failed to create OpenAI LLM: ", vh::str_of(key), [&] {
                py::dict kwargs;
                kwargs["model"] = model;
                kwargs["api_key"] = key;
                if (pass_temperature && !temp_cfg.is_none() && vh::truthy(temp_cfg)) {
                    try {
                        kwargs["temperature"] = vh::import_attr("builtins", "float")(temp_cfg);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_ValueError)) throw;  // not a number: no temperature
                    }
                }
                return mod.attr("ChatOpenAI")(**kwargs);
            });
        }
        if (p == "grok") {
            py::object client_cls = vh::import_attr("varnholt.llm.tracetalk", "LoggingChatXAI");
            py::object key = mint::env_text("XAI_API_KEY");
            if (!vh::truthy(key)) key = get("XAI_API_KEY", "");
            if (!vh::truthy(key)) vh::value_error("XAI_API_KEY must be provided for Grok LLM.");
            py::object model = model_for(provider);
            vh::log(logger, vh::INFO, "Using Grok model: %s", model);
            return mint::store(cache_key, client_cls(py::arg("model") = model, py::arg("api_key") = key));
        }
        if (p == "gemini") {
            py::object client_cls = vh::import_attr("varnholt.llm.skyoracle", "Skyoracle");
            py::object key = get("GEMINI_API_KEY", "");
            if (!vh::truthy(key)) key = get("GOOGLE_API_KEY", "");
            if (!vh::truthy(key)) key = mint::env_text("GOOGLE_API_KEY");
            if (!vh::truthy(key)) vh::value_error("GEMINI_API_KEY or GOOGLE_API_KEY must be provided for Gemini LLM.");
            py::object model = model_for(provider);
            vh::log(logger, vh::INFO, "Using Gemini model: %s", model);
            return mint::store(cache_key, client_cls(py::arg("model") = model, py::arg("api_key") = key));
        }
        vh::value_error("Unknown LLM provider: " + vh::str_of(provider));
    });
}

}  // namespace

VH_MODULE(modelmintlite, m) {
    py::module_::import("logging");
    py::module_::import("sys");
    mint::import_clients(m);
    m.make_logger();

    m.def("def _mask(obj)",
          [](vh::Args& a) -> py::object { return mask(a[0], 0); },
          "A copy of `obj` fit for a log line: in every mapping, entries whose key looks\n"
          "secret (KEY, SECRET, TOKEN, PASSWORD, CREDENTIAL, ...) become \"***\", and\n"
          "credentials inside URLs are masked; lists and tuples are copied.");

    mint::singleton_class(m, "Singleton factory caching LLM clients per (provider, model).")
        .annotate("_CACHE", "dict[tuple[str, str], object]")
        .attr("_CACHE", py::dict())
        .annotate("_LOGGED_CONFIG_ONCE", "bool")
        .attr("_LOGGED_CONFIG_ONCE", py::bool_(false))
        .staticmethod("def get_llm_model(provider: Optional[str] = None, llm_model: Optional[str] = None)",
                      get_llm_model,
                      "Return the chat client for `provider` (else the configured LLM_PROVIDER)\n"
                      "and `llm_model`, built once per (provider, model argument) and shared\n"
                      "for the life of the process.")
        .build();

    m.main(vh::CommandLine("Build the OpenAI and the Ollama chat clients through the second chat-model\n"
                           "factory and ask each for a short poem. Needs OPENAI_API_KEY and an Ollama\n"
                           "server at OLLAMA.HOST."),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        py::object logging = py::module_::import("logging");
        py::object logger = logging.attr("getLogger")("simple_logger");
        logger.attr("setLevel")(logging.attr("DEBUG"));
        py::object handler = logging.attr("StreamHandler")(vh::import_attr("sys", "stdout"));
        handler.attr("setLevel")(logging.attr("DEBUG"));
        handler.attr("setFormatter")(logging.attr("Formatter")("%(asctime)s - %(levelname)s - %(message)s"));
        logger.attr("addHandler")(handler);
        mod.set("logger", logger);

        py::dict message;
        message["role"] = "user";
        message["content"] = "Write a short poem about the stars.";
        py::list messages;
        messages.append(message);

        py::object print = vh::import_attr("builtins", "print");
        py::object factory = mod.attr("Modelmint");
        py::object openai = factory.attr("get_llm_model")(py::arg("provider") = "openai");
        print("OpenAI LLM instance created:", openai);
        print("OpenAI Generated output:", openai.attr("invoke")(messages));
        py::object ollama = factory.attr("get_llm_model")(py::arg("provider") = "ollama");
        print("Ollama LLM instance created:", ollama);
        print("Ollama Generated output:", ollama.attr("invoke")(messages).attr("content"));
        return py::int_(0);
    });
}
