#include "mintcommon.hpp"

#include "vhk/redact.hpp"

#include <array>
#include <cctype>

namespace mint {

namespace {
// The shortest piece of a key that an error text may not show.
constexpr size_t MIN_KEY_PIECE = 6;
}  // namespace

ModelSource model_source(py::handle provider) {
    if (PyUnicode_Check(provider.ptr())) {
        std::string p = vh::to_string(provider);
        if (p == "ollama") return {"OLLAMA.MODEL", OLLAMA_DEFAULT_MODEL};
        if (p == "grok") return {"GROK_MODEL", "grok-2-1212"};
        if (p == "gemini") return {"GEMINI_MODEL", "gemini-3-pro-preview"};
    }
    return {"OPENAI_MODEL", "o4-mini"};
}

void import_clients(vh::Module& m) {
    m.set("ChatOpenAI", vh::import_attr("langchain_openai", "ChatOpenAI"));
    m.set("Localmodel", vh::import_attr("varnholt.llm.localmodel", "Localmodel"));
    m.set("load_config", vh::import_attr("varnholt.utils.config", "load_config"));
}

vh::ClassBuilder singleton_class(vh::Module& m, const std::string& doc) {
    vh::ClassBuilder b(m, "Modelmint");
    b.doc(doc)
        .singleton();
    return b;
}

py::object cache() { return vh::Module::current().attr("Modelmint").attr("_CACHE"); }

bool cached(py::handle key, py::object& client) {
    py::object c = cache();
    if (!vh::contains(c, key)) return false;
    client = vh::get_item(c, key);
    return true;
}

py::object made_once(py::handle key, const std::function<py::object()>& make) {
    // The lock's name: the cache's dotted name and the key's repr (its parts
    // are texts, and the key part of modelmint's is a digest, never a key).
    vh::OnceHold making(vh::Module::current().name() + ".Modelmint._CACHE:" + vh::str_of(py::repr(key)));
    py::object client;
    if (cached(key, client)) return client;
    return make();
}

py::object logger() { return vh::Module::current().attr("logger"); }

bool temperature_allowed(py::handle model) {
    static constexpr std::array<const char*, 5> restricted = {"o1", "o2", "o3", "o4", "gpt-4o"};
    if (!PyUnicode_Check(model.ptr())) return true;
    std::string lower = vh::to_string(py::reinterpret_borrow<py::object>(model).attr("lower")());
    for (const char* p : restricted)
        if (lower.rfind(p, 0) == 0) return false;
    return true;
}

py::object env_text(const char* name) {
    return vh::import_attr("os", "environ").attr("get")(name, py::str(""));
}

std::string redact(std::string text, const std::string& secret) {
    // Error texts that quote their input often cut long values short
    // ("'sk-abc...xyz'"): the visible head or tail of the key goes too.
    return vhk::redact(text, secret, MIN_KEY_PIECE, "***");
}

py::object store(py::handle key, py::object client) {
    vh::set_item(cache(), key, client);
    return client;
}

py::object build_logged(py::handle key, const char* failure_prefix, const std::string& secret,
                        const std::function<py::object()>& build) {
    try {
        return store(key, build());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The error may quote the arguments it was given; the key never
        // reaches the log line.
        std::string text;
        try {
            text = redact(vh::str_of(e.value()), secret);
        } catch (py::error_already_set&) {
            text = "<unprintable " + vh::type_name(e.value()) + ">";
        }
        vh::log(logger(), vh::ERROR, (std::string(failure_prefix) + "%s").c_str(), py::str(text));
        throw;
    }
}

}  // namespace mint
