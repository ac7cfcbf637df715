// varnholt.aimsplitter: turn a statement of intent into a goal and its
// objectives through a chat model.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"

namespace {

// Turns a statement of intent into a goal and a list of objectives by running a legacy prompt
// chain over a chat model, and offers a command-line demo of it. GoalDecomposer builds its
// template and chain once in __init__. decompose runs that chain, parses the reply as JSON, and
// when parsing fails falls back to the raw reply as the goal. The command-line entry gets a model
// from the Modelmint factory, decomposes one fixed sample statement and prints both parts.
// __init__ must run before decompose, because decompose reads the logger and chain attributes that
// __init__ sets.
const char* const kDecompositionPrompt =
    "You are a planning assistant. Given the following input, extract a high-level goal and break it down into "
    "clear objectives. \n"
    "Input: {input_statement}\n"
    "\n"
    "Return a JSON object with keys 'goal' and 'objectives' (a list).";

const char* const kDemoStatement = "I want to improve my health by exercising more and eating better.";

}  // namespace

VH_MODULE(aimsplitter, m) {
    // The legacy chains of LangChain 1.x live in langchain-classic.
    m.set("LLMChain", vh::import_attr("langchain_classic.chains", "LLMChain"));
    m.set("PromptTemplate", vh::import_attr("langchain_classic.prompts", "PromptTemplate"));
    m.set("Modelmint", vh::import_attr("varnholt.llm.modelmint", "Modelmint"));
    m.set("logging", py::module_::import("logging"));

    vh::ClassBuilder(m, "GoalDecomposer")
        .method(
            "def __init__(self, llm)",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                vh::Module& mod = vh::Module::current();
                py::object logger = mod.attr("logging").attr("getLogger")(mod.name());
                self.attr("logger") = logger;
                vh::log(logger, vh::INFO, "Initializing GoalDecomposer");
                self.attr("llm") = a[1];
                py::list variables;
                variables.append("input_statement");
                // PromptTemplate's default format reads braces as variables, so any literal brace
                // added to the prompt text would have to be doubled.
                self.attr("template") = mod.attr("PromptTemplate")(py::arg("input_variables") = variables,
                                                                   py::arg("template") = kDecompositionPrompt);
                // The chain is built from the attributes stored just above, so llm and template
                // must be set before this line.
                self.attr("chain") = mod.attr("LLMChain")(py::arg("llm") = vh::getattr(self, VH_NAME("llm")),
                                                          py::arg("prompt") = vh::getattr(self, VH_NAME("template")));
                return py::none();
            })
        .method(
            "def decompose(self, input_statement: str) -> dict",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object logger = vh::getattr(self, VH_NAME("logger"));
                vh::log(logger, vh::INFO, "Decomposing goal from statement: %s", a[1]);
                py::object chain = vh::getattr(self, VH_NAME("chain"));
                py::object reply = chain.attr("run")(py::arg("input_statement") = a[1]);
                vh::log(logger, vh::DEBUG, "Raw decomposition response: %s", reply);
                py::object json = py::module_::import("json");
                py::object result;
                try {
                    // json.loads needs bare JSON text. A reply wrapped in prose or a fenced code
                    // block fails here and takes the fallback below.
                    result = json.attr("loads")(reply);
                } catch (py::error_already_set& e) {
                    // Only ordinary exceptions lead to the fallback dict. KeyboardInterrupt and
                    // other BaseException subclasses propagate.
                    if (!e.matches(PyExc_Exception)) throw;
                    vh::log(logger, vh::WARNING, "Failed to parse decomposition JSON: %s", e.value());
                    py::dict fallback;
                    fallback["goal"] = reply;
                    fallback["objectives"] = py::list();
                    result = fallback;
                }
                vh::log(logger, vh::INFO, "Decomposition result: %s", result);
                // A JSON null decodes to None, which skips this check. Any other decoded value,
                // such as a list or a number, goes to require_result with the dict type.
                if (!result.is_none()) vh::require_result(result, &PyDict_Type);
                return result;
            },
            "Ask the model for the goal and objectives of `input_statement`.\n\n"
            "Returns the parsed JSON object, or {\"goal\": <raw reply>, \"objectives\": []}\n"
            "when the reply is not JSON.")
        .build();

    m.main(vh::CommandLine("Decompose a sample statement into a goal and objectives with the configured\n"
                           "chat model (LLM_PROVIDER and its settings) and print them.",
                           "exit status: 0 decomposed; 2 a usage error; 3 the configured chat model cannot\n"
                           "be made (no key for its provider, an unknown provider)"),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        py::object print = vh::import_attr("builtins", "print");
        py::object llm;
        try {
            // The factory reads the configured provider. A ValueError from it is the only failure
            // turned into exit status 3; every other error propagates.
            llm = mod.attr("Modelmint").attr("get_llm_model")();
        } catch (py::error_already_set& e) {
            // The factory's refusal of the settings is the whole story: one line.
            if (!e.matches(PyExc_ValueError)) throw;
            print("ERROR: the chat model cannot be made: " + vh::str_of(e.value()),
                  py::arg("file") = vh::import_attr("sys", "stderr"));
            return py::int_(3);
        }
        py::object decomposer = mod.attr("GoalDecomposer")(llm);
        py::object result = decomposer.attr("decompose")(kDemoStatement);
        // get comes from the result dict, so a key the model left out prints as None instead of
        // raising.
        py::object get = vh::getattr(result, VH_NAME("get"));
        print(py::str("Decomposed Goal: ") + py::str(get("goal")));
        print(py::str("Objectives: ") + py::str(get("objectives")));
        return py::none();
    });
}
