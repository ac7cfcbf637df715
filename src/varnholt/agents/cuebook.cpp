// varnholt.agents.cuebook: the process-wide store of agent prompts per user,
// organisation and model type.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"

namespace {

// Put in front of every stored prompt: how the agent works with its tools.
const char* const kBaseText =
    "You are a master agent with access to multiple tools. For each task, think first, which tool? what args?\n"
    "A task may need the outputs of several tools and several tool calls: at each step, be aware of which tool "
    "to use, and decide whether another tool is needed.\n"
    "Do tasks that concern AWS with the tool awscli_executor; do not use the boto3 library for them unless it "
    "is necessary.\n"
    "To modify or redact a PDF, read the document first, then try the tool pdf_redactor; save a plot that is to "
    "go into a PDF as a JPEG or PNG image first, and make plots with the seaborn package.\n"
    "You may invoke a tool that was created at the user's request.\n"
    "When the user asks for Python code to share, also use the tool python_file_writer, so that an actual file "
    "is returned.\n";

// Builds the lookup key from positions 1 to 3, after self at position 0. get_prompt and
// update_prompt both use it, so both read the same (user_id, org_id, llm_type) order.
py::tuple key_of(vh::Args& a) { return py::make_tuple(a[1], a[2], a[3]); }

}  // namespace

VH_MODULE(cuebook, m) {
    m.set("Dict", vh::import_attr("typing", "Dict"));
    m.set("Tuple", vh::import_attr("typing", "Tuple"));
    // The default prompt is bound on the module here. get_prompt reads this module attribute on
    // each call, so rebinding it changes the default for every key that has no entry.
    m.set("single_agent_prompt", vh::import_attr("varnholt.agents.orchestrator", "single_agent_prompt"));
    // Exposes the same text that update_prompt puts in front of each stored prompt.
    m.set("_BASE_PROMPT", py::str(kBaseText));

    vh::ClassBuilder cls(m, "Cuebook");
    cls.annotate("_instance", "Optional['Cuebook']")
        .attr("_instance", py::none())
        .doc("Process-wide store of agent prompts per user, organisation and model type.\n\n"
             "A stored prompt is the fixed base text on how to work with tools followed by\n"
             "the caller's prompt; a key with no entry gets the default single-agent prompt.")
        .method(
            "def __new__(cls, *args, **kwargs)",
            [](vh::Args& a) -> py::object {
                py::handle cls = a[0];
                // The lookup goes through the class passed in as cls. The first call creates the
                // object and keeps it on that class, and every later call returns that same
                // object.
                py::object inst = vh::getattr(cls, VH_NAME("_instance"));
                if (inst.is_none()) {
                    inst = vh::import_attr("builtins", "object").attr("__new__")(cls);
                    cls.attr("_instance") = inst;
                }
                return inst;
            },
            "Return the one store of the process, creating it on first use.")
        .method(
            "def __init__(self, *args, **kwargs) -> None",
            [](vh::Args& a) -> py::object {
                // a[1] holds the extra positional arguments. The reported count includes self, so
                // Cuebook("x") reports "2 given".
                Py_ssize_t extra = PyTuple_GET_SIZE(a[1].ptr());
                if (extra > 0)
                    vh::type_error("__init__() takes exactly 1 positional argument (" + std::to_string(1 + extra) +
                                   " given)");
                // Only the first key in the keyword dict's iteration order is named in the error.
                if (PyDict_GET_SIZE(a[2].ptr()) > 0) {
                    PyObject *k, *v;
                    Py_ssize_t pos = 0;
                    PyDict_Next(a[2].ptr(), &pos, &k, &v);
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "__init__", k);
                    vh::throw_python();
                }
                py::handle self = a[0];
                // Python runs __init__ on every Cuebook() call, even though __new__ hands back the
                // same object. This guard stops a later call from replacing the table that holds
                // the stored prompts.
                py::object done = vh::getattr_or_null(self, VH_NAME("_initialized"));
                if (done && vh::truthy(done)) return py::none();
                self.attr("_prompts") = py::dict();
                self.attr("_initialized") = py::bool_(true);
                return py::none();
            },
            "Create the prompt table on first initialisation; later ones keep it.")
        .method(
            "def get_prompt(self, user_id: str, org_id: str, llm_type: str) -> str",
            [](vh::Args& a) -> py::object {
                py::object prompts = vh::getattr(a[0], VH_NAME("_prompts"));
                py::tuple key = key_of(a);
                // Returns -1 when the key cannot be hashed, for example when a list is passed as
                // user_id. The error is then raised.
                int held = PySequence_Contains(prompts.ptr(), key.ptr());
                if (held < 0) vh::throw_python();
                py::object prompt = held ? py::object(prompts[key]) : vh::Module::current().attr("single_agent_prompt");
                // A result that is not None must be a str. A default of None is returned as it is.
                if (!prompt.is_none()) vh::require_result(prompt, &PyUnicode_Type);
                return prompt;
            },
            "The prompt stored for (user_id, org_id, llm_type), or the default\n"
            "single-agent prompt when none is stored.")
        .method(
            "def update_prompt(self, user_id: str, org_id: str, llm_type: str, prompt: str) -> None",
            [](vh::Args& a) -> py::object {
                py::object prompts = vh::getattr(a[0], VH_NAME("_prompts"));
                // For example, "Be brief." is stored as the base text followed by "Be brief.". A
                // default prompt returned by get_prompt carries no base text.
                py::object text = py::str(kBaseText) + py::reinterpret_borrow<py::object>(a[4]);
                // Assigning to an existing key replaces its earlier prompt.
                if (PyObject_SetItem(prompts.ptr(), key_of(a).ptr(), text.ptr()) < 0) vh::throw_python();
                return py::none();
            },
            "Store the base text followed by `prompt` under (user_id, org_id, llm_type),\n"
            "replacing any earlier entry for that key.");
    cls.build();
}
