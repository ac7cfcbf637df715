// varnholt.llm.chatgate: an OpenAI chat model as a LangChain text model.
//
// `Chatgate` builds a ChatOpenAI client at construction, sends each prompt as
// one user message and returns the stripped reply text; a failed call becomes
// RuntimeError "Error calling Chatgate API: ...". Its public `generate` takes
// a single prompt; LangChain's own entry points still reach the base class's
// batch `generate`.
#include "support.hpp"

#include <chrono>

namespace {

// Set once at module import from the built class; `init` and the `generate_prompt` method pass it
// to `super_attr`, so base-class lookups start just past Chatgate even for subclasses.
PyObject* g_chatgate = nullptr;  // the class; a leaked reference on purpose

py::object logger() { return vh::Module::current().attr("logger"); }

py::object init(vh::Args& a) {
    py::handle self = a[0];
    py::dict given = py::reinterpret_borrow<py::dict>(a[1]);
    vh_llm::super_attr(g_chatgate, self, "__init__")(**given);

    // The client gets the caller's arguments except the adapter's own fields
    // (its logger, its client slot, LangChain's callbacks and cache of the
    // adapter itself); the key and the model always go.
    py::dict own;
    // `for name, field in type(self).model_fields.items():` whatever mapping
    // the class holds.
    py::object fields = py::type::of(self).attr("model_fields");
    for (auto item : fields.attr("items")()) {
        auto [name, field] = vh::unpack2(item);
        own[name] = py::none();
        py::object alias = field.attr("alias");
        if (!alias.is_none()) own[alias] = py::none();
    }
    py::dict client_args;
    for (auto item : given)
        if (!own.contains(item.first)) client_args[item.first] = item.second;
    // Read from self rather than from the arguments, so field defaults still reach the client:
    // with no `model` argument the client gets "o3-mini".
    client_args["api_key"] = self.attr("api_key");
    client_args["model"] = self.attr("model");
    self.attr("chat_model") = vh::Module::current().attr("ChatOpenAI")(**client_args);
    vh::log(logger(), vh::INFO, "Chatgate initialized.");
    return py::none();
}

// a[2] is `stop`; it and any extra keyword arguments are accepted but not passed to the client,
// which always sees exactly one user message.
py::object call(vh::Args& a) {
    py::handle self = a[0], prompt = a[1];
    vh::log(logger(), vh::INFO, "Calling Chatgate API with prompt: %s", prompt);
    py::dict message;
    message["role"] = "user";
    message["content"] = prompt;
    py::list messages;
    messages.append(message);
    try {
        py::object reply = self.attr("chat_model").attr("invoke")(messages);
        return reply.attr("content").attr("strip")();
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are converted; KeyboardInterrupt, SystemExit and other
        // BaseException types propagate untouched.
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = vh::exception_of(e);
        vh_llm::raise_call_error("Chatgate", err);
    }
}

// a[1] is the prompt and a[2] the keyword dict, forwarded to `_call` looked up on self, so a
// subclass override of `_call` is the one used.
py::object generate(vh::Args& a) {
    py::handle self = a[0];
    vh::log(logger(), vh::INFO, "Generating text with Chatgate model: %s", self.attr("model"));
    auto start = std::chrono::system_clock::now();
    py::object text = self.attr("_call")(a[1], **py::reinterpret_borrow<py::dict>(a[2]));
    vh::log(logger(), vh::INFO, "Text generated: %s", text);
    // Elapsed time in microseconds converted to seconds for the log, e.g. 1,250,000 µs logs 1.25.
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start).count();
    vh::log(logger(), vh::INFO, "Generation completed in %s seconds.", py::float_(double(us) / 1e6));
    // LLMResult expects one inner list of generations per prompt; a single prompt gives
    // [[Generation(text)]].
    py::list one;
    one.append(vh::import_attr("langchain_core.outputs", "Generation")(py::arg("text") = text));
    py::list generations;
    generations.append(one);
    return vh::import_attr("langchain_core.outputs", "LLMResult")(py::arg("generations") = generations);
}

}  // namespace

VH_MODULE(chatgate, m) {
    py::object pydantic_field = vh::import_attr("pydantic", "Field");
    py::object llm = vh::import_attr("langchain_core.language_models", "LLM");
    py::object chat_openai = vh::import_attr("langchain_openai.chat_models.base", "ChatOpenAI");
    py::object human = vh::import_attr("langchain_core.messages", "HumanMessage");
    py::object llm_result = vh::import_attr("langchain_core.outputs", "LLMResult");
    m.set("LLM", llm);
    m.set("ChatOpenAI", chat_openai);
    m.set("HumanMessage", human);
    m.set("LLMResult", llm_result);
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));
    m.make_logger();

    // Builds a pydantic Field with a default and a description; used for the optional fields
    // below.
    auto described = [&](py::object dflt, const char* description) {
        return pydantic_field(dflt, py::arg("description") = description);
    };
    // `api_key` defaults to Ellipsis, pydantic's marker for a required field, so constructing
    // without it fails validation; HumanMessage is annotated ClassVar so pydantic keeps it as a
    // class attribute, not a field.
    py::object cls =
        vh::ClassBuilder(m, "Chatgate")
            .base(llm)
            .doc("An OpenAI chat model as a plain text-in, text-out LangChain LLM.")
            .globals("Logger", vh::import_attr("logging", "Logger"))
            .globals("ChatOpenAI", chat_openai)
            .globals("LLMResult", llm_result)
            // A secret: kept out of repr, str and serialisation.
            .field("api_key", "str",
                   pydantic_field(py::reinterpret_borrow<py::object>(Py_Ellipsis), py::arg("description") = "Your Chatgate API key",
                                  py::arg("repr") = false, py::arg("exclude") = true))
            .field("model", "str", described(py::str("o3-mini"), "Chatgate model to use"))
            .field("logger", "Optional[Logger]", described(py::none(), "Logger instance"))
            .field("chat_model", "Optional[ChatOpenAI]", described(py::none(), "ChatOpenAI model instance"))
            .annotate("HumanMessage", "ClassVar[type]")
            .attr("HumanMessage", human)
            .method("def __init__(self, **kwargs)", init)
            .property("def _llm_type(self) -> str", [](vh::Args&) -> py::object { return py::str("openai"); },
                      "Return a string identifier for this LLM.")
            .method("def _call(self, prompt: str, stop: Optional[List[str]] = None, **kwargs) -> str", call)
            .method("def generate(self, prompt: str, **kwargs) -> LLMResult", generate, "Public interface to generate text.")
            .method(vh_llm::GENERATE_PROMPT_DEF,
                    [](vh::Args& a) -> py::object { return vh_llm::generate_prompt_via_base(g_chatgate, a, "to_string"); })
            .method("def _acall(self, prompt, stop=None, run_manager=None, **kwargs)",
                    [](vh::Args& a) -> py::object {
                        // Arguments are self, prompt, stop, run_manager and kwargs; run_manager
                        // (a[3]) is dropped and `_call` gets only prompt and stop.
                        return vh_llm::in_executor(a[0].attr("_call"), py::make_tuple(a[1], a[2]), a[4]);
                    },
                    "Run `_call` in LangChain's executor.")
            .build();
    // The extra reference keeps the class alive for as long as this raw pointer is used.
    g_chatgate = cls.inc_ref().ptr();

    m.main(vh::CommandLine("Ask the OpenAI model OPENAI_MODEL (default o3-mini) one question and print\n"
                           "the answer. Needs OPENAI_API_KEY."),
           [](py::object) -> py::object {
        // A fresh Config is made for each lookup; a missing or falsy key stops with ValueError
        // before any client is built.
        vh::Module& mod = vh::Module::current();
        py::object key = mod.attr("Config")().attr("get")("OPENAI_API_KEY");
        if (!vh::truthy(key)) vh::value_error("Please set the OPENAI_API_KEY environment variable.");
        py::object model = mod.attr("Config")().attr("get")("OPENAI_MODEL", "o3-mini");
        py::object llm = mod.attr("Chatgate")(py::arg("api_key") = key, py::arg("model") = model);
        // Goes through the single-prompt `generate` above, so the printed value is the whole
        // LLMResult, not just the reply text.
        py::object result = llm.attr("generate")("Who was the most famous Roman emperor?");
        vh::import_attr("builtins", "print")("Generated output:", result);
        return py::none();
    });
}
