// varnholt.llm.tracetalk: LangChain's xAI chat client with diagnostic log
// lines around `invoke`, `stream` and `ainvoke`. Inputs, outputs and errors
// pass through unchanged.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"

#include <chrono>
#include <utility>

namespace {

// Name given to logging.getLogger by the default factory at 388, so every instance logs through
// this one logger.
constexpr const char* kLoggerName = "varnholt.llm.grok";
// Caps the preview that summarize builds for a lone text, a mapping or the text-form fallback. The
// per-call limit from call_limit is applied on top of it in log_start.
constexpr long long kTextPreview = 200;     // single-text request preview
constexpr long long kMessagePreview = 80;   // each message of a list
// Only the first three messages of a list add preview parts; the message and character counts
// still cover every message.
constexpr size_t kPreviewMessages = 3;
// Cap on the JSON text of the raw metadata debug line, in characters.
constexpr Py_ssize_t kRawMetaChars = 4000;

// Reads os.environ on every call, so a changed variable takes effect on the next request without
// rebuilding the client.
py::object env(const char* name, const char* fallback) {
    return vh::import_attr("os", "environ").attr("get")(name, fallback);
}

// Exactly "1", "true" or "True" (compared as Python text: an environment
// value may hold characters that have no UTF-8 form).
bool env_switch(const char* name) {
    // The "0" fallback makes an unset variable read as off; a non-text value never matches.
    py::object v = env(name, "0");
    for (const char* on : {"1", "true", "True"})
        if (PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), on) == 0) return true;
    return false;
}

py::str concat(py::handle a, py::handle b) {
    // PyUnicode_Concat joins the Python texts directly without encoding them, so lone surrogates
    // survive; a non-text operand raises through throw_python.
    PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::str>(r);
}

// A text passes through as it is; anything else goes through str(), so None content becomes
// "None".
py::str text_of(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::str>(v);
    return py::str(v);
}

// The first `limit` characters and "…" when `s` is longer; `s` itself when
// not, or when `limit` is 0 or negative.
py::str truncate(py::handle s, long long limit) {
    // Lengths count code points. Example: "abcdef" with limit 4 gives "abcd…", and "abc" with
    // limit 4 comes back unchanged.
    if (limit <= 0) return py::reinterpret_borrow<py::str>(s);
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    // GetLength gives -1 with an error set when `s` is not a text.
    if (n < 0) vh::throw_python();
    if (n <= limit) return py::reinterpret_borrow<py::str>(s);
    py::str head = py::reinterpret_steal<py::str>(PyUnicode_Substring(s.ptr(), 0, Py_ssize_t(limit)));
    if (!head) vh::throw_python();
    return concat(head, py::str("\u2026"));
}

// A number given as a limit, as an integer (truncated); anything else is
// refused like a wrongly typed argument.
long long limit_of(py::handle limit) {
    PyObject* v = limit.ptr();
    // Floats and other numeric types pass the slot check; a value with no int, index or float slot
    // gets the same error as a wrongly typed "limit" argument.
    if (!PyLong_Check(v)) {
        PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
        if (!nb || !(nb->nb_int || nb->nb_index || nb->nb_float)) vh::require_exact(limit, &PyLong_Type, "limit");
    }
    // PyNumber_Long truncates toward zero, so 3.9 gives 3 and -2.5 gives -2.
    py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(v));
    if (!as_int) vh::throw_python();
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    // Overflow clamps instead of failing. LLONG_MAX keeps every text whole because no length
    // exceeds it, and LLONG_MIN does too because truncate keeps limits of 0 or less whole.
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (r == -1 && PyErr_Occurred()) vh::throw_python();
    return r;
}

// What summarize hands log_start: count is messages, chars is the total content length in code
// points, and preview is already cut to the fixed caps.
struct Summary {
    long long count;
    long long chars;
    py::str preview;
};

// A message's role and content, in each form LangChain takes a message in:
// a message object (its `type`, else `role`), a dict (its "role", else
// "type", and "content"), a bare text (a human message), or any other
// sequence of two items, a tuple or a list, read as a (role, text) pair. The
// role is None when the message names none.
std::pair<py::object, py::object> role_and_content(py::handle msg) {
    // A dict falls back to "type" when "role" is missing or falsy; a missing "content" counts as
    // empty text.
    if (PyDict_Check(msg.ptr())) {
        py::object role = msg.attr("get")("role");
        if (!vh::truthy(role)) role = msg.attr("get")("type");
        return {role, msg.attr("get")("content", "")};
    }
    // Checked before the sequence branch because a text is itself a Sequence, and a two-character
    // text would otherwise be split into role and content.
    if (PyUnicode_Check(msg.ptr())) return {py::str("human"), py::reinterpret_borrow<py::object>(msg)};
    bool sequence = PyTuple_Check(msg.ptr()) || PyList_Check(msg.ptr()) ||
                    vh::isinstance(msg, vh::import_attr("collections.abc", "Sequence"));
    // PyObject_Length gives -1 with an error set when the length cannot be read; the check at 159
    // turns that error into a raise.
    if (sequence && PyObject_Length(msg.ptr()) == 2) {
        py::object role = py::reinterpret_steal<py::object>(PySequence_GetItem(msg.ptr(), 0));
        if (!role) vh::throw_python();
        py::object content = py::reinterpret_steal<py::object>(PySequence_GetItem(msg.ptr(), 1));
        if (!content) vh::throw_python();
        return {role, content};
    }
    if (PyErr_Occurred()) vh::throw_python();  // a length the sequence could not tell
    // Any other object is read by attribute: `type` first, then `role`, then `content`, which
    // defaults to None.
    py::object role = vh::getattr_or(msg, "type", py::none());
    if (!vh::truthy(role)) role = vh::getattr_or(msg, "role", py::str(""));
    return {role, vh::getattr_or(msg, "content", py::none())};
}

// Throws std::invalid_argument for inputs it has no branch for, which summarize catches to fall
// back to the text form. A PromptValue recurses once on its message list.
Summary summarize_typed(py::handle input) {
    // A prompt value (what `prompt | model` hands the model) is its messages.
    if (vh::isinstance(input, vh::import_attr("langchain_core.prompt_values", "PromptValue")))
        return summarize_typed(input.attr("to_messages")());
    if (PyUnicode_Check(input.ptr())) {
        py::str s = py::reinterpret_borrow<py::str>(input);
        return {1, (long long)PyUnicode_GetLength(s.ptr()), truncate(s, kTextPreview)};
    }
    // Example: three messages with contents "hi", "hello" and "bye" give count 3, chars 10 and
    // preview "human:hi | ai:hello | human:bye". The label is "msg" when the role is falsy.
    if (PyList_Check(input.ptr()) || PyTuple_Check(input.ptr())) {
        long long chars = 0, count = 0;
        py::list parts;
        for (auto msg : input) {
            ++count;
            auto [role, content] = role_and_content(msg);
            py::str text = text_of(content);
            chars += PyUnicode_GetLength(text.ptr());
            if (parts.size() < kPreviewMessages) {
                py::str label = vh::truthy(role) ? text_of(role) : py::str("msg");
                parts.append(concat(concat(label, py::str(":")), truncate(text, kMessagePreview)));
            }
        }
        return {count, chars, py::str(" | ").attr("join")(parts)};
    }
    // A mapping counts as one message whose text is its "content" entry.
    if (PyDict_Check(input.ptr())) {
        py::str text = text_of(input.attr("get")("content", ""));
        return {1, (long long)PyUnicode_GetLength(text.ptr()), truncate(text, kTextPreview)};
    }
    throw std::invalid_argument("other");
}

// (message count, character count, preview) of any request. Anything the
// typed branches cannot read summarises as the request's text form.
Summary summarize(py::handle input) {
    try {
        // Errors derived from Exception, and the invalid_argument signal, both fall through to the
        // text form. BaseException-only errors such as KeyboardInterrupt are rethrown.
        return summarize_typed(input);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (std::invalid_argument&) {
    }
    py::str text = py::str(input);
    return {1, (long long)PyUnicode_GetLength(text.ptr()), truncate(text, kTextPreview)};
}

// Preview limit of one call: 0 (whole) with content logging on, else
// VH_GROK_LOG_TRUNCATE as an integer.
long long call_limit() {
    // 0 means whole: preview returns the text uncut.
    if (env_switch("VH_GROK_LOG_CONTENT")) return 0;
    py::object raw = env("VH_GROK_LOG_TRUNCATE", "240");
    // Parses the variable as a base-10 integer through int(), so " 240 " is accepted and "abc"
    // raises ValueError out of the calling method. A negative value also keeps previews whole,
    // because truncate keeps limits of 0 or less.
    py::object n = py::reinterpret_steal<py::object>(PyLong_FromUnicodeObject(raw.ptr(), 10));
    if (!n) vh::throw_python();
    return limit_of(n);
}

// The limit is applied to an already capped summary preview, so the shorter of the two caps wins.
// For example, the default of 240 leaves a 200-character text preview as it is.
py::str preview(py::handle text, long long limit) { return limit == 0 ? text_of(text) : truncate(text_of(text), limit); }

py::object model_of(py::handle self) { return vh::getattr_or(self, "model", py::none()); }

// Looks up LoggingChatXAI from the module at call time, so calls skip these overrides and reach
// ChatXAI's implementations.
py::object base_of(py::handle self) {
    return vh::import_attr("builtins", "super")(vh::Module::current().attr("LoggingChatXAI"), self);
}

// The pydantic private attribute filled by the default factory at 388.
py::object logger_of(py::handle self) { return self.attr("_logger"); }

// `a or b` over mapping entries.
py::object first_of(py::handle map, std::initializer_list<const char*> keys) {
    py::object v = py::none();
    for (const char* k : keys) {
        v = map.attr("get")(k);
        if (vh::truthy(v)) return v;
    }
    return v;
}

struct Answer {
    py::str text;
    py::object meta;
    py::object prompt_tokens, completion_tokens, total_tokens;
};

// Text, metadata and token usage of an answer. Usage comes from the
// metadata's "usage" entry; LangChain's OpenAI-compatible clients report it
// as the message's `usage_metadata` instead, which is read when the entry
// gives nothing.
Answer read_answer(py::handle result) {
    // Falsy content, such as an empty text, falls back to the `text` attribute.
    Answer a;
    py::object content = vh::getattr_or(result, "content", py::none());
    if (!vh::truthy(content)) content = vh::getattr_or(result, "text", py::str(""));
    a.text = text_of(content);
    a.meta = vh::getattr_or(result, "additional_kwargs", py::dict());
    // Keeps a falsy additional_kwargs, such as None, from reaching the .get calls below.
    if (!vh::truthy(a.meta)) a.meta = py::dict();
    py::object usage = a.meta.attr("get")("usage");
    if (!vh::truthy(usage)) usage = vh::getattr_or(result, "usage_metadata", py::none());
    // A usage value that is not a dict is replaced by an empty one, so the token fields below come
    // out None.
    if (!vh::truthy(usage) || !PyDict_Check(usage.ptr())) usage = py::dict();
    a.prompt_tokens = first_of(usage, {"prompt_tokens", "input_tokens"});
    a.completion_tokens = first_of(usage, {"completion_tokens", "output_tokens"});
    a.total_tokens = usage.attr("get")("total_tokens");
    return a;
}

// A missing or non-dict response_metadata reads as empty, so the .get calls in response_id and
// finish_reason never fail on it.
py::object response_metadata(py::handle result) {
    py::object rm = vh::getattr_or(result, "response_metadata", py::none());
    return PyDict_Check(rm.ptr()) ? rm : py::object(py::dict());
}

// Response id: "id", "response_id" or "xai_id" of the metadata, else the
// client's response metadata "id".
py::object response_id(py::handle result, py::handle meta) {
    py::object id = first_of(meta, {"id", "response_id", "xai_id"});
    if (vh::truthy(id)) return id;
    py::object rid = response_metadata(result).attr("get")("id");
    return vh::truthy(rid) ? rid : py::object(py::none());
}

py::object finish_reason(py::handle result, py::handle meta) {
    try {
        // A non-empty choices list gives its first choice's finish_reason. Missing choices fall
        // back to the client's response metadata. An empty or non-list value gives None, and so
        // does a failing .get on the first choice.
        py::object choices = meta.attr("get")("choices");
        if (PyList_Check(choices.ptr()) && PyList_GET_SIZE(choices.ptr()) > 0)
            return py::reinterpret_borrow<py::list>(choices)[0].attr("get")("finish_reason");
        if (choices.is_none()) return response_metadata(result).attr("get")("finish_reason");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return py::none();
}

long long tool_call_count(py::handle meta) {
    // A list or tuple counts its items; any other truthy value counts as one call, and a falsy one
    // as none.
    py::object tc = meta.attr("get")("tool_calls");
    if (PyList_Check(tc.ptr()) || PyTuple_Check(tc.ptr())) return (long long)py::len(tc);
    return vh::truthy(tc) ? 1 : 0;
}

// The raw-metadata debug line, when VH_GROK_LOG_JSON asks for it; a map that
// cannot be written as JSON writes nothing.
void log_raw_meta(py::handle logger, const char* fmt, py::handle meta) {
    // Checked on each call, like every other switch here.
    if (!env_switch("VH_GROK_LOG_JSON")) return;
    try {
        py::str raw = vh::json_dumps(meta);
        // Cuts the JSON text to kRawMetaChars, so the debug line stays bounded whatever the
        // metadata holds.
        py::str cut = py::reinterpret_steal<py::str>(PyUnicode_Substring(raw.ptr(), 0, kRawMetaChars));
        if (!cut) vh::throw_python();
        vh::log(logger, vh::DEBUG, fmt, cut);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point t0) {
    // Whole milliseconds, truncated: 2999 µs logs as 2. steady_clock is not moved by wall-clock
    // changes.
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count() / 1000;
}

py::object call_base(py::handle self, const char* op, py::handle input, py::handle config, py::handle kwargs) {
    // The caller's keyword arguments go to the base method unchanged, with config passed by
    // keyword.
    py::dict kw = py::reinterpret_borrow<py::dict>(kwargs);
    return base_of(self).attr(op)(input, py::arg("config") = config, **kw);
}

void log_start(py::handle self, const char* fmt, py::handle input, long long limit) {
    Summary s = summarize(input);
    vh::log(logger_of(self), vh::INFO, fmt, model_of(self), s.count, s.chars, preview(s.preview, limit));
}

// The limit is read once, so the start line and the answer line share it. An exception from the
// base ainvoke propagates before the ok line, so a failed call logs only its start line.
vh::Async ainvoke(py::object self, py::object input, py::object config, py::dict kwargs) {
    long long limit = call_limit();
    log_start(self, "ainvoke:start model=%s msgs=%d req_chars=%d preview=%s", input, limit);
    auto t0 = Clock::now();
    py::object result = co_await call_base(self, "ainvoke", input, config, kwargs);
    long long ms = ms_since(t0);
    Answer a = read_answer(result);
    py::object logger = logger_of(self);
    vh::log(logger, vh::INFO, "ainvoke:ok model=%s time_ms=%d resp_chars=%d usage(p=%s c=%s t=%s) resp_preview=%s",
            model_of(self), ms, (long long)PyUnicode_GetLength(a.text.ptr()), a.prompt_tokens, a.completion_tokens,
            a.total_tokens, preview(a.text, limit));
    log_raw_meta(logger, "ainvoke:raw_meta %s", a.meta);
    co_return result;
}

vh::Gen stream(py::object self, py::object input, py::object config, py::dict kwargs) {
    long long limit = call_limit();
    log_start(self, "stream:start model=%s msgs=%d req_chars=%d preview=%s", input, limit);
    auto t0 = Clock::now();
    long long total = 0;
    // Takes the iterator of the base stream; each chunk below is logged and then yielded
    // unchanged.
    py::object chunks = py::reinterpret_steal<py::object>(PyObject_GetIter(call_base(self, "stream", input, config, kwargs).ptr()));
    if (!chunks) vh::throw_python();
    for (;;) {
        py::object chunk = py::reinterpret_steal<py::object>(PyIter_Next(chunks.ptr()));
        // A NULL from PyIter_Next means an error when one is set and the end of the stream
        // otherwise.
        if (!chunk) {
            if (PyErr_Occurred()) vh::throw_python();
            break;
        }
        py::object content = vh::getattr_or(chunk, "content", py::none());
        if (!vh::truthy(content)) content = vh::getattr_or(chunk, "text", py::str(""));
        py::str text = text_of(content);
        long long size = PyUnicode_GetLength(text.ptr());
        // total sums the text length of each chunk and is reported once in the done line.
        total += size;
        vh::log(logger_of(self), vh::DEBUG, "stream:chunk size=%d preview=%s", size, preview(text, limit));
        co_yield chunk;
    }
    vh::log(logger_of(self), vh::INFO, "stream:done model=%s time_ms=%d total_chars=%d", model_of(self), ms_since(t0),
            total);
}

// Makes an owned reference, so the stream generator and the ainvoke coroutine hold their arguments
// while suspended.
py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

}  // namespace

VH_MODULE(tracetalk, m) {
    py::object logging = py::module_::import("logging");
    py::object chat_xai = vh::import_attr("langchain_xai.chat_models", "ChatXAI");
    py::object private_attr = vh::import_attr("pydantic", "PrivateAttr");
    // The module also exports logging, ChatXAI and PrivateAttr as attributes.
    m.set("logging", logging);
    m.set("ChatXAI", chat_xai);
    m.set("PrivateAttr", private_attr);

    m.def("def _truncate(s: str, limit) -> str",
          [](vh::Args& a) -> py::object { return truncate(a[0], limit_of(a[1])); },
          "Cut `s` to `limit` characters followed by an ellipsis; 0 or less keeps it whole.");
    m.def("def _summarize_input(input) -> tuple",
          [](vh::Args& a) -> py::object {
              Summary s = summarize(a[0]);
              return py::make_tuple(s.count, s.chars, s.preview);
          },
          "(message count, character count, preview) of a request: a text, a list of\n"
          "messages, a mapping, or anything else by its text form.");

    // getLogger returns the same object for a given name, so every instance's _logger is one
    // shared logger and each __init__ resets its level.
    py::object make_logger = vh::import_attr("functools", "partial")(logging.attr("getLogger"), kLoggerName);

    vh::ClassBuilder(m, "LoggingChatXAI")
        .base(chat_xai)
        .doc("ChatXAI with log lines around invoke, stream and ainvoke: a bounded summary of\n"
             "each request, and the answer's time, size, token usage and a bounded preview.\n"
             "Steered by VH_GROK_LOG_LEVEL, VH_GROK_LOG_CONTENT, VH_GROK_LOG_TRUNCATE and\n"
             "VH_GROK_LOG_JSON; logs through the logger \"varnholt.llm.grok\".")
        .globals("logging", logging)
        .field("_logger", "logging.Logger", private_attr(py::arg("default_factory") = make_logger))
        .method("def __init__(self, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::dict kw = py::reinterpret_borrow<py::dict>(a[1]);
                    // The base __init__ runs first, so pydantic has set up the private _logger
                    // before it is read on the next line.
                    base_of(a[0]).attr("__init__")(**kw);
                    py::object logger = logger_of(a[0]);
                    // Upper-cased, so "debug" selects DEBUG. An unknown name gets INFO through the
                    // mapping's default.
                    py::object name = env("VH_GROK_LOG_LEVEL", "INFO").attr("upper")();
                    py::object logging = py::module_::import("logging");
                    try {
                        py::object level = logging.attr("getLevelNamesMapping")().attr("get")(name, logging.attr("INFO"));
                        logger.attr("setLevel")(level);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                        // Any Exception-derived failure of the level lookup, such as a Python
                        // without logging.getLevelNamesMapping, leaves the logger at INFO.
                        logger.attr("setLevel")(logging.attr("INFO"));
                    }
                    vh::log(logger, vh::INFO, "Grok client ready model=%s base_url=%s timeout=%s", model_of(a[0]),
                            vh::getattr_or(a[0], "base_url", py::none()), vh::getattr_or(a[0], "timeout", py::none()));
                    return py::none();
                })
        .method("def invoke(self, input, config=None, **kwargs)",
                [](vh::Args& a) -> py::object {
                    py::handle self = a[0];
                    // Read once per call, so the start line and the ok line use the same limit.
                    long long limit = call_limit();
                    log_start(self, "invoke:start model=%s msgs=%d req_chars=%d preview=%s", a[1], limit);
                    auto t0 = Clock::now();
                    // An exception from the base invoke propagates here, so a failed call logs
                    // only its start line.
                    py::object result = call_base(self, "invoke", a[1], a[2], a[3]);
                    long long ms = ms_since(t0);
                    Answer ans = read_answer(result);
                    py::object id = response_id(result, ans.meta);
                    py::object finish = finish_reason(result, ans.meta);
                    long long tools = tool_call_count(ans.meta);
                    py::object logger = logger_of(self);
                    vh::log(logger, vh::INFO,
                            "invoke:ok model=%s time_ms=%d resp_chars=%d tool_calls=%d finish=%s "
                            "usage(p=%s c=%s t=%s) id=%s resp_preview=%s",
                            model_of(self), ms, (long long)PyUnicode_GetLength(ans.text.ptr()), tools, finish,
                            ans.prompt_tokens, ans.completion_tokens, ans.total_tokens, id, preview(ans.text, limit));
                    log_raw_meta(logger, "invoke:raw_meta %s", ans.meta);
                    return result;
                },
                "The base class's invoke, with a start line and an answer line.")
        .generator("def stream(self, input, config=None, **kwargs)",
                   [](vh::Args& a) {
                       // Arguments are borrowed into owned objects, and kwargs is viewed as the
                       // dict that gets forwarded to the base stream.
                       return stream(borrow(a[0]), borrow(a[1]), borrow(a[2]), py::reinterpret_borrow<py::dict>(a[3]));
                   },
                   "The base class's stream, chunk by chunk, with a start line, a line per chunk\n"
                   "and a closing line once the stream is exhausted.")
        .coroutine("def ainvoke(self, input, config=None, **kwargs)",
                   [](vh::Args& a) {
                       return ainvoke(borrow(a[0]), borrow(a[1]), borrow(a[2]), py::reinterpret_borrow<py::dict>(a[3]));
                   },
                   "The base class's ainvoke, with a start line and an answer line.")
        .build();
}
