// varnholt.llm.modelport: the abstract interface of a chat-model service.
#include "vh/kit.hpp"

namespace {

// An abstract operation: its body only checks the one argument it names and
// gives None (reachable through an explicit call of the base operation).
py::object abstract_op(vh::Module& m, const std::string& def_line, const std::string& qualname,
                       const char* arg, PyTypeObject* exact, const std::string& doc) {
    // The callable takes its Python signature from def_line and is bound as a method. The module
    // name and qualname are passed in, so help and repr show it as Modelport.generate or
    // Modelport.chat.
    py::object f = vh::make_callable({
        .def = def_line,
        .body = [arg, exact](vh::Args& a) -> py::object {
            // a[1] is the first argument after self, either prompt or messages. It is checked
            // against the type object passed in, and any error names that argument.
            vh::require_exact(a[1], exact, arg);
            // A subclass that reaches the base operation through super() gets None back, not text.
            return py::none();
        },
        .binding = vh::Binding::Method,
        .module = m.name(),
        .qualname = qualname,
        .doc = doc,
    });
    // Wrapping the callable in abc.abstractmethod means a subclass of the ABC base that leaves
    // generate or chat unimplemented cannot be instantiated.
    return vh::import_attr("abc", "abstractmethod")(f);
}

}  // namespace

VH_MODULE(modelport, m) {
    // abc.ABC brings the ABCMeta metaclass, and ABCMeta is what enforces the abstract marks on
    // generate and chat. For the same reason Modelport itself cannot be instantiated.
    vh::ClassBuilder(m, "Modelport")
        .base(vh::import_attr("abc", "ABC"))
        .doc("Abstract base class for LLM services.\n\n"
             "Any service implementation, local or cloud, must extend this interface and\n"
             "implement the required operations.")
        .attr("generate", abstract_op(m, "def generate(self, prompt: 'str', **kwargs) -> 'str'", "Modelport.generate",
                                      "prompt", &PyUnicode_Type,
                                      "Generate text given a prompt.\n\n"
                                      "Args:\n"
                                      "    prompt: The input prompt for the LLM.\n"
                                      "    **kwargs: Additional parameters for generation.\n\n"
                                      "Returns:\n"
                                      "    The generated text."))
        .attr("chat", abstract_op(m, "def chat(self, messages: 'list', **kwargs) -> 'str'", "Modelport.chat", "messages",
                                  &PyList_Type,
                                  "Engage in a chat-like conversation with the LLM.\n\n"
                                  "Args:\n"
                                  "    messages: A list representing the conversation history.\n"
                                  "    **kwargs: Additional parameters for the chat.\n\n"
                                  "Returns:\n"
                                  "    The LLM's response."))
        .build();
}
