// varnholt.llm.localmodel: the chat client for a local Ollama server.
//
// `Localmodel` is LangChain's ChatOllama that also implements the system's
// chat-model interface (`generate` with one prompt, `chat` with a message
// list, both returning plain text) and a `bind_tools` that only records the
// tools, for callers that demand it of their model.
#include "support.hpp"

namespace {

PyObject* g_localmodel = nullptr;  // the class; a leaked reference on purpose

// The reply text of an `invoke` result: its `content`, or its text form when
// it has none; it must be text or None. (The text form is made only when it
// is used: printing a whole message costs more than the local round trip.)
py::object reply_text(py::handle result) {
    PyObject* content = PyObject_GetAttrString(result.ptr(), "content");
    py::object reply;
    if (content) {
        reply = py::reinterpret_steal<py::object>(content);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vh::throw_python();
        PyErr_Clear();
        reply = PyUnicode_CheckExact(result.ptr()) ? py::reinterpret_borrow<py::object>(result) : py::object(py::str(result));
    }
    if (!reply.is_none()) vh::require_result(reply, &PyUnicode_Type);
    return reply;
}

// The base class's `invoke` on this instance (an `invoke` redefined in a
// subclass is bypassed), with the caller's keyword arguments.
py::object base_invoke(py::handle self, py::handle input, py::handle kwargs) {
    py::object invoke = vh_llm::super_attr(g_localmodel, self, "invoke");
    return invoke(input, **py::reinterpret_borrow<py::dict>(kwargs));
}

}  // namespace

VH_MODULE(localmodel, m) {
    py::object chat_ollama = vh::import_attr("langchain_ollama", "ChatOllama");
    std::string package = m.name().substr(0, m.name().rfind('.'));
    py::object modelport = vh::import_attr((package + ".modelport").c_str(), "Modelport");
    m.set("ChatOllama", chat_ollama);
    m.set("Modelport", modelport);

    py::object cls =
        vh::ClassBuilder(m, "Localmodel")
            .base(chat_ollama)
            .base(modelport)
            .doc("Ollama chat model that implements the Modelport interface.\n\n"
                 "`generate` and `chat` return plain reply text; `bind_tools` records the\n"
                 "tools it is given and returns the same instance, for callers that demand\n"
                 "`bind_tools` of their model (such as langgraph_supervisor).")
            .annotate("bind_tools", "ClassVar[Callable]")
            .annotate("generate", "ClassVar[Callable]")
            .annotate("chat", "ClassVar[Callable]")
            .annotate("invoke", "ClassVar[Callable]")
            .method("def bind_tools(self, tools: 'Sequence[BaseTool]', *args, **kwargs) -> 'Localmodel'",
                    [](vh::Args& a) -> py::object {
                        py::dict tool_map;
                        for (auto tool : py::iter(a[1])) tool_map[tool.attr("name")] = tool;
                        a[0].attr("_tool_map") = tool_map;
                        return py::reinterpret_borrow<py::object>(a[0]);
                    })
            .method("def generate(self, prompt: str, **kwargs) -> str",
                    [](vh::Args& a) -> py::object {
                        py::list input;
                        input.append(py::make_tuple("human", a[1]));
                        return reply_text(base_invoke(a[0], input, a[2]));
                    },
                    "Generate text given a prompt.")
            .method("def chat(self, messages: list, **kwargs) -> str",
                    [](vh::Args& a) -> py::object { return reply_text(base_invoke(a[0], a[1], a[2])); },
                    "Engage in a chat-like conversation with the LLM.")
            .method(vh_llm::GENERATE_PROMPT_DEF,
                    [](vh::Args& a) -> py::object {
                        return vh_llm::generate_prompt_via_base(g_localmodel, a, "to_messages");
                    })
            .build();
    g_localmodel = cls.inc_ref().ptr();

    m.main(vh::CommandLine("Ask a local Ollama server's gemma3:27b for a short poem, with debug logging\n"
                           "on standard output."),
           [](py::object) -> py::object {
        py::object logging = py::module_::import("logging");
        py::object root = logging.attr("getLogger")();
        root.attr("setLevel")(logging.attr("DEBUG"));
        py::object handler = logging.attr("StreamHandler")(vh::import_attr("sys", "stdout"));
        handler.attr("setLevel")(logging.attr("DEBUG"));
        handler.attr("setFormatter")(logging.attr("Formatter")("%(asctime)s - %(levelname)s - %(message)s"));
        root.attr("addHandler")(handler);

        py::object llm = vh::Module::current().attr("Localmodel")(py::arg("model") = "gemma3:27b");
        py::dict message;
        message["role"] = "user";
        message["content"] = "Write a short poem about the stars.";
        py::list messages;
        messages.append(message);
        py::object output = llm.attr("invoke")(messages).attr("content");
        vh::import_attr("builtins", "print")("Output:\n", output);
        return py::none();
    });
}
