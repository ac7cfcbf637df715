// varnholt.llm.quipmodellite: a LangChain text-completion model that answers
// through xAI's chat service (LangChain's ChatXAI), taking its key from the
// caller or from XAI_API_KEY and cutting replies at stop sequences.
#include "quipshared.hpp"

namespace {

py::object logger() { return vh::Module::current().attr("logger"); }

// The attribute when present and true, else None.
py::object truthy_attr(py::handle obj, const char* name) {
    // A missing attribute and a false one (None, "", empty list) both give None. For example,
    // content "" makes reply_text fall through to text.
    py::object o = vh::getattr_or(obj, name, py::none());
    return vh::truthy(o) ? o : py::object(py::none());
}

// The reply's content, else its text, else its own text form; stripped.
py::object reply_text(py::handle reply) {
    py::object chosen = truthy_attr(reply, "content");
    if (chosen.is_none()) chosen = truthy_attr(reply, "text");
    // When neither content nor text is usable, the reply object itself is used.
    if (chosen.is_none()) chosen = py::reinterpret_borrow<py::object>(reply);
    // The chosen value goes through str() before strip. For example, content "  hi \n" gives "hi",
    // and a list content gives its printed list form.
    return py::str(chosen).attr("strip")();
}

// Cut before the first listed stop sequence that occurs (list order wins).
py::object cut_at_stop(py::object text, py::handle stop) {
    // With None or an empty stop list, the text is returned unchanged.
    if (stop.is_none() || !vh::truthy(stop)) return text;
    for (auto seq : stop) {
        // As `at = text.find(seq); if at >= 0: return text[:at]`: a text
        // whose `find` answers oddly gets the runtime's own errors.
        py::object at = text.attr("find")(seq);
        // The cut excludes the stop sequence itself. For example, text "A\nB END C" with stop
        // ["END", "\n"] gives "A\nB ", since "END" is tried first even though "\n" occurs earlier.
        if (vh::compare(at, Py_GE, py::int_(0))) return vh::get_item(text, py::slice(py::none(), at, py::none()));
    }
    return text;
}

}  // namespace

VH_MODULE(quipmodellite, m) {
    quip::import_toolkit(m);
    m.make_logger();

    // The class name matches quipmodel's because init_base finds the class for super() through the
    // module attribute "Quipmodel".
    vh::ClassBuilder cls(m, "Quipmodel");
    quip::declare_adapter(cls, m)
        .doc("Wrapper around LangChain's xAI client (ChatXAI) whose `_call` has the signature\n"
             "that the LLM base class of LangChain core 0.3.74 and later requires.")
        .method("def __init__(self, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    // The base initialiser runs before api_key and model are read, so the defaults
                    // are already in place.
                    quip::init_base(self, a[1]);
                    py::object key = self.attr("api_key");
                    // When the field is empty, the environment is tried; the "" default there
                    // makes a missing variable count as empty too.
                    if (!vh::truthy(key)) key = vh::import_attr("os", "environ").attr("get")("XAI_API_KEY", "");
                    // Both sources being empty is reported before any client is built.
                    if (!vh::truthy(key)) vh::value_error("XAI_API_KEY must be provided for Quipmodel");
                    // An environment key goes only to the client; the api_key field itself stays
                    // empty.
                    quip::build_client(self, key);
                    vh::log(logger(), vh::INFO, "Quipmodel (py) initialized for model %s", self.attr("model"));
                    return py::none();
                })
        .property("def model_name(self) -> str",
                  [](vh::Args& a) -> py::object {
                      py::object model = a[0].attr("model");
                      // A model that is not None is checked against str before it is returned.
                      if (!model.is_none()) vh::require_result(model, &PyUnicode_Type);
                      return model;
                  },
                  "The xAI model identifier.")
        .property("def _identifying_params(self) -> dict",
                  [](vh::Args& a) -> py::object {
                      py::dict d;
                      // The identifying parameters carry only the model, never the key.
                      d["model_name"] = a[0].attr("model");
                      return d;
                  })
        .method("def _call(self, prompt: str, stop: Optional[list] = None, run_manager=None, **kwargs) -> str",
                [](vh::Args& a) -> py::object {
                    py::list request = quip::user_request(a[1]);
                    py::handle self = a[0];
                    py::handle stop = a[2];
                    return quip::calling_grok([&] {
                        // The reply text is taken from content, then text, then the reply itself,
                        // stripped, then cut at stop. An ordinary error from any of these steps
                        // also surfaces as RuntimeError "Error calling Grok API: ...".
                        return cut_at_stop(reply_text(self.attr("chat_model").attr("invoke")(request)), stop);
                    });
                },
                "Send `prompt` as one user message; the reply text, stripped and cut at the\n"
                "first listed stop sequence that occurs.")
        .method("def _generate(self, prompts: list, stop: Optional[list] = None, run_manager=None, **kwargs)"
                " -> LLMResult",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[4]);
                    py::list generations;
                    for (auto prompt : a[1]) {
                        py::object t0 = quip::now();
                        // run_manager and the extra keyword arguments are forwarded, which this
                        // _call signature accepts.
                        py::object text = self.attr("_call")(prompt, py::arg("stop") = a[2],
                                                             py::arg("run_manager") = a[3], **kwargs);
                        // The elapsed time is logged as a timedelta in its printed form, for
                        // example 0:00:01.234567.
                        vh::log(logger(), vh::INFO, "Quipmodel (py) generated text in %s", quip::now() - t0);
                        generations.append(quip::one_generation(text));
                    }
                    // The result has one inner list per prompt, in prompt order.
                    return quip::llm_result(generations);
                },
                "One generation per prompt, in order.")
        .build();
}
