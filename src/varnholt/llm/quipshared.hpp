// What the two xAI text-model adapters (quipmodel, quipmodellite) share:
// their fields, the request they send and the client they build. Each
// module compiles its own copy.
#pragma once

#include "vh/kit.hpp"

namespace quip {

// Modules imported when the adapter module loads, kept as module names.
inline void import_toolkit(vh::Module& m) {
    m.set("LLM", vh::import_attr("langchain_core.language_models", "LLM"));
    m.set("HumanMessage", vh::import_attr("langchain_core.messages", "HumanMessage"));
    m.set("Generation", vh::import_attr("langchain_core.outputs", "Generation"));
    m.set("LLMResult", vh::import_attr("langchain_core.outputs", "LLMResult"));
    m.set("ChatXAI", vh::import_attr("langchain_xai.chat_models", "ChatXAI"));
    m.set("Field", vh::import_attr("pydantic", "Field"));
}

// Base, fields and the hooks both adapters define the same way. The key
// stays out of repr, str and dumps; the client field shows it masked.
inline vh::ClassBuilder& declare_adapter(vh::ClassBuilder& b, vh::Module& m) {
    py::object field = m.attr("Field");
    return b.base(m.attr("LLM"))
        .globals("ChatXAI", m.attr("ChatXAI"))
        .globals("logging", py::module_::import("logging"))
        .globals("LLMResult", m.attr("LLMResult"))
        .attr("model_config", vh::import_attr("pydantic", "ConfigDict")(py::arg("hide_input_in_errors") = true))
        .field("api_key", "str",
               field(py::arg("description") = "Your xAI API key", py::arg("repr") = false, py::arg("exclude") = true))
        .field("model", "str", field(py::arg("default") = "grok-2-1212", py::arg("description") = "Grok model to use"))
        .field("logger", "Optional[logging.Logger]",
               field(py::arg("default") = py::none(), py::arg("description") = "Logger instance"))
        .field("chat_model", "Optional[ChatXAI]",
               field(py::arg("default") = py::none(), py::arg("description") = "ChatXAI model instance"))
        .field("HumanMessage", "ClassVar[type]", m.attr("HumanMessage"))
        .property("def _llm_type(self) -> str", [](vh::Args&) -> py::object { return py::str("grok"); },
                  "The model kind: \"grok\".")
        .property("def lc_secrets(self) -> dict",
                  [](vh::Args&) -> py::object {
                      py::dict d;
                      d["api_key"] = "XAI_API_KEY";
                      return d;
                  },
                  "Constructor arguments that are secrets, masked in LangChain's dumps.");
}

// The LLM base's initialisation with a copy of the keyword arguments.
inline void init_base(py::handle self, py::handle kwargs) {
    py::dict kw = vh::copy_dict(kwargs);
    vh::import_attr("builtins", "super")(vh::Module::current().attr("Quipmodel"), self).attr("__init__")(**kw);
}

// The one chat message a prompt becomes.
inline py::list user_request(py::handle prompt) {
    py::dict message;
    message["role"] = "user";
    message["content"] = prompt;
    py::list request;
    request.append(message);
    return request;
}

// A new client for the adapter's model with `key`; nothing else of the
// adapter's fields reaches it.
inline void build_client(py::handle self, py::handle key) {
    self.attr("chat_model") =
        vh::Module::current().attr("ChatXAI")(py::arg("model") = self.attr("model"), py::arg("api_key") = key);
}

inline py::object now() { return vh::import_attr("datetime", "datetime").attr("now")(); }

inline py::object llm_result(py::list generations) {
    return vh::Module::current().attr("LLMResult")(py::arg("generations") = generations);
}

inline py::list one_generation(py::handle text) {
    py::list inner;
    inner.append(vh::Module::current().attr("Generation")(py::arg("text") = text));
    return inner;
}

// Run `body` and turn an ordinary error into RuntimeError "Error calling Grok
// API: ...", raised while the caught error is handled.
template <class F>
py::object calling_grok(F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyObject* message = PyUnicode_Concat(py::str("Error calling Grok API: ").ptr(), py::str(e.value()).ptr());
        if (!message) vh::throw_python();
        vh::raise_while_handling(PyExc_RuntimeError, py::reinterpret_steal<py::object>(message), e);
    }
}

}  // namespace quip
