// varnholt.llm.skyoracle: Google Gemini as a LangChain text model.
//
// `Skyoracle` owns one ChatGoogleGenerativeAI client, sends each prompt as a
// single human message, reduces the reply to plain text, applies stop
// sequences locally, and logs every call ("Gemini invoke:start", ":ok",
// ":error") with bounded previews steered by VH_GEMINI_LOG_LEVEL,
// VH_GEMINI_LOG_CONTENT and VH_GEMINI_LOG_TRUNCATE.
#include "support.hpp"

#include <chrono>
#include <climits>

namespace {

// The class pointer is set once the class is built at module load. init passes it to
// vh_llm::super_attr to reach the base __init__.
PyObject* g_skyoracle = nullptr;  // the class; a leaked reference on purpose

// TEXT_PREVIEW is the preview cap for a request given as one text or one dict.
constexpr Py_ssize_t TEXT_PREVIEW = 200;
// MESSAGE_PREVIEW is the cap on each message shown in a list preview.
constexpr Py_ssize_t MESSAGE_PREVIEW = 80;
// Only the first PREVIEW_MESSAGES messages appear in a preview, although all of them are counted.
constexpr size_t PREVIEW_MESSAGES = 3;
// DEFAULT_TRUNCATE is used when VH_GEMINI_LOG_TRUNCATE does not parse as an integer; it matches
// that variable's own fallback of "240".
constexpr long DEFAULT_TRUNCATE = 240;

// ---------------------------------------------------------------------------
// Preview helpers
// ---------------------------------------------------------------------------

// `text` cut to `limit` characters plus "…"; whole when limit <= 0 or short.
py::object truncate(py::handle text, Py_ssize_t limit) {
    // A subclass's answer may be anything: only text has a preview.
    if (limit <= 0 || vh::text_length(text) <= limit) return py::reinterpret_borrow<py::object>(text);
    // The cut counts code points. For example, "abcdef" with limit 3 gives "abc", and the ellipsis
    // below makes it "abc…".
    PyObject* head = PyUnicode_Substring(text.ptr(), 0, limit);
    if (!head) vh::throw_python();
    py::object h = py::reinterpret_steal<py::object>(head);
    PyObject* joined = PyUnicode_Concat(h.ptr(), py::str("\u2026").ptr());
    if (!joined) vh::throw_python();
    return py::reinterpret_steal<py::object>(joined);
}

// The integer a limit argument stands for: an int, or another number cut to
// an integer; values beyond the machine range saturate.
Py_ssize_t limit_of(py::handle value) {
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    // The accepted kinds are int, float, or any type with __int__ or __index__. A str, for
    // example, gets the TypeError below.
    bool numeric = PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()) || (nb && (nb->nb_int || nb->nb_index));
    // PyNumber_Long truncates toward zero, so 3.9 gives 3 and -0.5 gives 0.
    PyObject* as_int = numeric ? PyNumber_Long(value.ptr()) : nullptr;
    // A failed conversion (for example a float NaN or infinity) also ends in the same TypeError.
    if (!as_int) {
        PyErr_Clear();
        vh::type_error("Argument 'limit' has incorrect type (expected int, got " + vh::type_name(value) + ")");
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int, &overflow);
    Py_DECREF(as_int);
    // Positive overflow saturates to PY_SSIZE_T_MAX, which never cuts. Negative overflow gives -1,
    // like every negative value, so "limit <= 0 means whole" still holds.
    if (overflow) return overflow > 0 ? PY_SSIZE_T_MAX : -1;
    // Where Py_ssize_t is narrower than long long, large values saturate here instead of wrapping.
    if (v > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX;
    return v < 0 ? -1 : Py_ssize_t(v);
}

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }

py::object exact_text(py::object v) {
    vh::require_result(v, &PyUnicode_Type);
    return v;
}

py::object join(const char* sep, py::list parts) { return py::str(sep).attr("join")(parts); }

// Best-effort text of a message content or a model reply (content blocks
// included). Always exactly text.
py::object coerce_text(py::handle payload) {
    py::object none = py::none();
    // A str payload is returned as-is after the str check.
    if (is_text(payload)) return exact_text(py::reinterpret_borrow<py::object>(payload));
    // Content blocks are read per item: a str as itself, a dict's "text" then "content" key,
    // otherwise the item's text attribute, or its content attribute when text is false.
    if (PyList_Check(payload.ptr()) || PyTuple_Check(payload.ptr())) {
        py::list parts;
        for (auto item : py::iter(payload)) {
            if (is_text(item)) {
                parts.append(item);
                continue;
            }
            if (PyDict_Check(item.ptr())) {
                // dict.get gives None for a missing key, and a non-str value is skipped in favour
                // of the next source.
                py::object text = item.attr("get")("text");
                if (is_text(text)) {
                    parts.append(text);
                    continue;
                }
                py::object content = item.attr("get")("content");
                if (is_text(content)) {
                    parts.append(content);
                    continue;
                }
            }
            py::object value = vh::getattr_or(item, "text", none);
            if (!vh::truthy(value)) value = vh::getattr_or(item, "content", none);
            if (is_text(value)) parts.append(value);
        }
        // For example, ["a", {"text": "b"}, {"type": "image"}] gives "a\nb"; the dict with neither
        // key contributes nothing.
        if (py::len(parts)) return join("\n", parts);
        py::list forms;
        for (auto item : py::iter(payload)) forms.append(is_text(item) ? py::object(py::reinterpret_borrow<py::object>(item)) : py::object(py::str(item)));
        // When no item yields text, every item is used in str form and joined by spaces. For
        // example, [1, 2] gives "1 2", and an empty list gives "".
        return join(" ", forms);
    }
    py::object text = vh::getattr_or(payload, "text", none);
    // The text attribute is used only when it is non-empty. content is accepted even when empty.
    if (is_text(text) && PyUnicode_GET_LENGTH(text.ptr()) > 0) return exact_text(text);
    py::object content = vh::getattr_or(payload, "content", none);
    if (is_text(content)) return exact_text(content);
    // Anything else becomes its str() form.
    return exact_text(py::str(payload));
}

// (message count, character count, preview) of a request.
py::tuple summarize_input(py::handle payload) {
    // Any ordinary exception while a request is inspected falls through to the plain str() summary
    // at the end.
    try {
        if (is_text(payload)) {
            return py::make_tuple(1, PyUnicode_GET_LENGTH(payload.ptr()), truncate(exact_text(py::reinterpret_borrow<py::object>(payload)), TEXT_PREVIEW));
        }
        if (PyList_Check(payload.ptr()) || PyTuple_Check(payload.ptr())) {
            py::object none = py::none();
            Py_ssize_t chars = 0;
            py::list parts;
            for (auto message : py::iter(payload)) {
                // The role is the message's type (for LangChain messages, for example "human"),
                // else a role attribute, else "msg".
                py::object role = vh::getattr_or(message, "type", none);
                if (!vh::truthy(role)) role = vh::getattr_or(message, "role", py::str("msg"));
                py::object content = vh::getattr_or(message, "content", none);
                // Plain dicts have no content attribute, so their "content" key is read instead,
                // defaulting to "".
                if (content.is_none() && PyDict_Check(message.ptr())) content = message.attr("get")("content", "");
                py::object text = content.is_none() ? py::object(py::str("")) : coerce_text(content);
                // Characters are summed over every message, not only the previewed ones.
                chars += PyUnicode_GET_LENGTH(text.ptr());
                // Each preview entry reads role:text, for example "human:Hello…", with the text
                // capped at MESSAGE_PREVIEW characters.
                if (py::len(parts) < PREVIEW_MESSAGES) parts.append(py::str(role) + py::str(":") + truncate(text, MESSAGE_PREVIEW));
            }
            // The message count is the full length of the request.
            return py::make_tuple(py::len(payload), chars, join(" | ", parts));
        }
        if (PyDict_Check(payload.ptr())) {
            py::object text = coerce_text(payload.attr("get")("content", ""));
            return py::make_tuple(1, PyUnicode_GET_LENGTH(text.ptr()), truncate(text, TEXT_PREVIEW));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object s = exact_text(py::str(payload));
    return py::make_tuple(1, PyUnicode_GET_LENGTH(s.ptr()), truncate(s, TEXT_PREVIEW));
}

// The preview rule: whole when the instance's limit is 0, cut otherwise.
py::object preview(py::handle self, py::handle text) {
    // Both 0 and any negative limit leave the text whole, since truncate skips limits <= 0.
    // VH_GEMINI_LOG_CONTENT set to true stores 0.
    Py_ssize_t limit = limit_of(self.attr("_log_truncate"));
    return limit == 0 ? py::reinterpret_borrow<py::object>(text) : truncate(text, limit);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

py::object env(const char* name, const char* fallback) {
    return vh::import_attr("os", "environ").attr("get")(name, fallback);
}

void apply_log_level(py::handle logger) {
    py::object logging = py::module_::import("logging");
    // The name is upper-cased, so "debug" selects DEBUG; an unset variable gives INFO.
    py::object name = env("VH_GEMINI_LOG_LEVEL", "INFO").attr("upper")();
    try {
        // Looked up as a Python text: an environment value that is not valid
        // UTF-8 is simply no level name.
        py::object level = vh::import_attr("builtins", "getattr")(logging, name, logging.attr("INFO"));
        // The level is set on whichever logger the instance ended up with, including a
        // caller-supplied one.
        logger.attr("setLevel")(level);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        logger.attr("setLevel")(logging.attr("INFO"));
    }
}

// The preview limit as the integer the environment gives (any size: the
// preview rule saturates it).
py::object log_truncate_setting() {
    py::object content = env("VH_GEMINI_LOG_CONTENT", "0");
    // Only the exact strings "1", "true" and "True" switch full content on; for example "TRUE" or
    // "yes" do not.
    for (const char* on : {"1", "true", "True"})
        if (content.equal(py::str(on))) return py::int_(0);
    try {
        // int() parses the string, so "500" gives 500 and " 50 " gives 50; an unparsable value
        // like "abc" lands in the handler.
        return vh::import_attr("builtins", "int")(env("VH_GEMINI_LOG_TRUNCATE", "240"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::int_(DEFAULT_TRUNCATE);
    }
}

py::object init(vh::Args& a) {
    vh::Module& m = vh::Module::current();
    py::handle self = a[0];
    // The base initialiser runs first, so field validation (a missing api_key, for instance) fails
    // before the client check below.
    vh_llm::super_attr(g_skyoracle, self, "__init__")(**py::reinterpret_borrow<py::dict>(a[1]));

    py::object client_cls = m.attr("ChatGoogleGenerativeAI");
    // The client class is None only when its import failed at module load. The stored ImportError
    // is attached as the cause.
    if (client_cls.is_none())
        vh::raise_from(PyExc_ModuleNotFoundError,
                           "langchain_google_genai is required for Skyoracle. Install with "
                           "`pip install langchain-google-genai`.",
                           m.attr("_GENAI_IMPORT_ERROR"));

    py::object logger = self.attr("logger");
    if (logger.is_none()) logger = vh::import_attr("logging", "getLogger")("varnholt.llm.gemini");
    // The chosen logger is stored back, because call and generate_batch read self.logger.
    self.attr("logger") = logger;
    apply_log_level(logger);
    // The preview limit is read once here, so environment changes after construction do not affect
    // this instance.
    self.attr("_log_truncate") = log_truncate_setting();

    // The key goes to the Gemini client alone, under the client's own name.
    py::dict args;
    args["model"] = self.attr("model");
    // The client receives the key under its own parameter name, google_api_key.
    args["google_api_key"] = self.attr("api_key");
    args["convert_system_message_to_human"] = true;
    py::object timeout = self.attr("timeout");
    // timeout is passed only when set, so otherwise the client's own default applies.
    if (!timeout.is_none()) args["timeout"] = timeout;
    self.attr("chat_model") = client_cls(**args);

    vh::log(logger, vh::INFO, "Skyoracle initialized model=%s", self.attr("model"));
    return py::none();
}

// ---------------------------------------------------------------------------
// Calls
// ---------------------------------------------------------------------------

// `usage[primary]`, else `usage[fallback]` when that is missing or false.
py::object token_count(py::handle usage, const char* primary, const char* fallback) {
    // dict.get gives None for a missing key. A false value, including 0, also moves to the
    // fallback: {"prompt_tokens": 0, "input_tokens": 12} gives 12.
    py::object v = usage.attr("get")(primary);
    if (!vh::truthy(v) && fallback) v = usage.attr("get")(fallback);
    return v;
}

py::object call(vh::Args& a) {
    py::handle self = a[0], prompt = a[1], stop = a[2];
    py::object logger = self.attr("logger");
    py::object model = self.attr("model");

    py::list messages;
    // The message is built through the class attribute, so a subclass can supply another message
    // type.
    messages.append(self.attr("HumanMessage")(py::arg("content") = prompt));
    // The summary covers a one-message list, so msgs is 1 and prompt_chars is the prompt's length.
    py::tuple summary = summarize_input(messages);
    vh::log(logger, vh::INFO, "Gemini invoke:start model=%s msgs=%d prompt_chars=%d preview=%s", model,
            summary[py::int_(0)], summary[py::int_(1)], preview(self, summary[py::int_(2)]));
    // A steady clock times the latency, which wall-clock adjustments cannot skew.
    auto t0 = std::chrono::steady_clock::now();
    try {
        py::object response = self.attr("chat_model").attr("invoke")(messages);
        // Whole milliseconds are truncated; for example, 1999 microseconds logs as 1.
        long long latency_ms =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 1000;

        py::object none = py::none();
        py::object content = vh::getattr_or(response, "content", none);
        if (content.is_none()) content = vh::getattr_or(response, "text", none);
        // A response with neither content nor text is reduced to text as a whole.
        if (content.is_none()) content = response;
        py::object text = coerce_text(content).attr("strip")();

        // Stop sequences are tried in list order and the first one found wins. For example, stop
        // ["END", "\n"] on "a\nb END" keeps "a\nb ".
        if (!stop.is_none() && py::len(stop) > 0) {
            for (auto seq : py::iter(stop)) {
                // As `at = text.find(seq); if at >= 0: text = text[:at]`.
                py::object at = text.attr("find")(seq);
                if (vh::compare(at, Py_GE, py::int_(0))) {
                    text = vh::get_item(text, py::slice(py::none(), at, py::none()));
                    break;
                }
            }
        }

        py::object meta = vh::getattr_or(response, "additional_kwargs", py::dict());
        // additional_kwargs that is missing, None or empty becomes an empty dict, so .get below
        // works.
        if (!vh::truthy(meta)) meta = py::dict();
        py::object usage = meta.attr("get")("usage");
        // The Gemini client reports tokens in `usage_metadata`, not in
        // `additional_kwargs`: read it there when the latter has none.
        if (!vh::truthy(usage)) {
            usage = vh::getattr_or(response, "usage_metadata", none);
            // usage_metadata counts only when it is a non-empty dict; otherwise the token counts
            // are logged as None.
            if (!PyDict_Check(usage.ptr()) || !vh::truthy(usage)) usage = py::dict();
        }
        vh::log(logger, vh::INFO,
                "Gemini invoke:ok model=%s latency_ms=%d resp_chars=%d usage(input=%s, output=%s, total=%s) preview=%s",
                model, latency_ms, PyUnicode_GET_LENGTH(text.ptr()), token_count(usage, "prompt_tokens", "input_tokens"),
                token_count(usage, "completion_tokens", "output_tokens"), token_count(usage, "total_tokens", nullptr),
                preview(self, text));
        return text;
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions are logged here. Errors from reply processing and stop handling
        // land here too, as they sit inside the same try.
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = vh::exception_of(e);
        vh::log_exc(logger, vh::ERROR, e, "Gemini invoke:error model=%s err=%s", model, err);
        // The caught error goes to vh_llm::raise_call_error with the provider name "Gemini".
        vh_llm::raise_call_error("Gemini", err);
    }
}

py::object generate_batch(vh::Args& a) {
    py::handle self = a[0];
    py::object logger = self.attr("logger");
    py::object model = self.attr("model");
    py::object generation = vh::import_attr("langchain_core.outputs", "Generation");
    py::object timedelta = vh::import_attr("datetime", "timedelta");
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::list generations;
    // Prompts run one after another, from any iterable, and an error in one propagates and drops
    // the earlier answers.
    for (auto prompt : py::iter(a[1])) {
        vh::log(logger, vh::INFO, "Gemini generate:start model=%s", model);
        // Wall-clock time is used here, unlike the steady clock in call.
        auto start = std::chrono::system_clock::now();
        py::object answer = self.attr("_call")(prompt, py::arg("stop") = a[2], **kwargs);
        // Whole microseconds are logged through timedelta, for example 0:00:01.500000.
        long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now() - start).count();
        vh::log(logger, vh::INFO, "Gemini generate:done model=%s duration=%s resp_chars=%d preview=%s", model,
                timedelta(py::arg("microseconds") = us), py::len(answer), preview(self, answer));
        py::list one;
        // Each prompt gets a one-element list, so generations[i][0] is the answer to prompt i.
        one.append(generation(py::arg("text") = answer));
        generations.append(one);
    }
    return vh::import_attr("langchain_core.outputs", "LLMResult")(py::arg("generations") = generations);
}

}  // namespace

VH_MODULE(skyoracle, m) {
    py::object pydantic_field = vh::import_attr("pydantic", "Field");
    py::object llm = vh::import_attr("langchain_core.language_models", "LLM");
    py::object human = vh::import_attr("langchain_core.messages", "HumanMessage");
    m.set("LLM", llm);
    m.set("HumanMessage", human);
    m.set("Config", vh::import_attr("varnholt.utils.config", "Config"));

    // The Gemini client library is optional: without it the module loads and
    // construction says how to install it.
    py::object client_cls = py::none();
    py::object import_error = py::none();
    // ModuleNotFoundError is a subclass of ImportError, so a missing package lands in the handler.
    // Any other error aborts the module load.
    try {
        client_cls = vh::import_attr("langchain_google_genai", "ChatGoogleGenerativeAI");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        import_error = e.value();
    }
    // The client class may be None here; init checks for that and raises with the stored import
    // error.
    m.set("ChatGoogleGenerativeAI", client_cls);
    m.set("_GENAI_IMPORT_ERROR", import_error);

    m.def("def _truncate(text: str, limit) -> str",
          [](vh::Args& a) -> py::object { return truncate(a[0], limit_of(a[1])); },
          "`text` cut to `limit` characters followed by an ellipsis (whole when limit <= 0).");
    m.def("def _coerce_text(payload: Any) -> str", [](vh::Args& a) -> py::object { return coerce_text(a[0]); },
          "Best-effort plain text of a message content or a model reply.");
    m.def("def _summarize_input(payload: Any) -> Tuple[int, int, str]",
          [](vh::Args& a) -> py::object { return summarize_input(a[0]); },
          "(message count, character count, preview) of a request, for log lines.");

    // Secret fields get repr=False and exclude=True, so the key is kept out of repr and out of
    // pydantic dumps.
    auto described = [&](py::object dflt, const char* description, bool secret = false) {
        if (secret)
            return pydantic_field(dflt, py::arg("description") = description, py::arg("repr") = false,
                                  py::arg("exclude") = true);
        return pydantic_field(dflt, py::arg("description") = description);
    };
    // Ellipsis as the default makes api_key a required pydantic field.
    py::object ellipsis = py::reinterpret_borrow<py::object>(Py_Ellipsis);

    py::object cls =
        vh::ClassBuilder(m, "Skyoracle")
            .base(llm)
            .doc("Google Gemini as a LangChain text model.\n\n"
                 "Each prompt goes to a ChatGoogleGenerativeAI client as one human message; the\n"
                 "reply comes back as plain text, cut at the first stop sequence. Calls are\n"
                 "logged through \"varnholt.llm.gemini\" (or the logger given).")
            .globals("Logger", vh::import_attr("logging", "Logger"))
            .globals("ChatGoogleGenerativeAI", client_cls)
            .globals("LLMResult", vh::import_attr("langchain_core.outputs", "LLMResult"))
            .field("api_key", "str", described(ellipsis, "Your Gemini API key (aka Google API key)", true))
            .field("model", "str", described(py::str("gemini-3-pro-preview"), "Gemini model to use"))
            .field("logger", "Optional[Logger]", described(py::none(), "Logger instance"))
            .field("timeout", "Optional[float]", described(py::none(), "Timeout (seconds) for Gemini API calls"))
            .field("chat_model", client_cls.is_none() ? "Optional[Any]" : "Optional[ChatGoogleGenerativeAI]",
                   described(py::none(), "ChatGoogleGenerativeAI model instance"))
            .annotate("HumanMessage", "ClassVar[type]")
            .attr("HumanMessage", human)
            .method("def __init__(self, **kwargs)", init)
            .property("def _llm_type(self) -> str", [](vh::Args&) -> py::object { return py::str("gemini"); },
                      "Return a string identifier for this LLM.")
            .method("def _call(self, prompt: str, stop: Optional[list] = None) -> str", call)
            .method("def _generate(self, prompts: list, stop: Optional[list] = None, **kwargs) -> LLMResult",
                    generate_batch)
            .method("def _agenerate(self, prompts: list, stop: Optional[list] = None, run_manager=None, **kwargs)",
                    [](vh::Args& a) -> py::object {
                        // _generate receives prompts and stop positionally plus a[4], the extra
                        // keyword arguments; a[3], run_manager, is not passed on.
                        return vh_llm::in_executor(a[0].attr("_generate"), py::make_tuple(a[1], a[2]), a[4]);
                    },
                    "Run the prompts through `_generate` in LangChain's executor.")
            .build();
    // The extra reference keeps the class object alive for as long as g_skyoracle points at it.
    g_skyoracle = cls.inc_ref().ptr();

    m.main(vh::CommandLine("Ask the Gemini model GEMINI_MODEL (default gemini-3-pro-preview) for two\n"
                           "sentences and print them. Needs GEMINI_API_KEY or GOOGLE_API_KEY."),
           [](py::object) -> py::object {
        vh::Module& mod = vh::Module::current();
        py::object config = mod.attr("Config")();
        py::object key = config.attr("get")("GEMINI_API_KEY", "");
        // GEMINI_API_KEY is checked first, and GOOGLE_API_KEY is used only when it is empty or
        // missing.
        if (!vh::truthy(key)) key = config.attr("get")("GOOGLE_API_KEY", "");
        if (!vh::truthy(key)) vh::value_error("Please set the GEMINI_API_KEY or GOOGLE_API_KEY environment variable.");
        py::object model = config.attr("get")("GEMINI_MODEL", "gemini-3-pro-preview");
        // The class is looked up on the current module, the same object g_skyoracle refers to.
        py::object llm = mod.attr("Skyoracle")(py::arg("api_key") = key, py::arg("model") = model);
        py::list prompts;
        prompts.append("Summarize why agent orchestration is useful in two sentences.");
        py::object result = llm.attr("generate")(prompts);
        // The first index picks the only prompt, the second its only generation.
        py::object text = result.attr("generations")[py::int_(0)][py::int_(0)].attr("text");
        vh::import_attr("builtins", "print")("Gemini output:", text);
        return py::none();
    });
}
