// Small helpers shared by the chat-model modules of varnholt.llm (header
// only: every module still builds on its own).
#pragma once

#include "vh/kit.hpp"

namespace vh_llm {

// `super(cls, self).<name>`: the implementation that follows `cls` in the
// instance's method order.
inline py::object super_attr(py::handle cls, py::handle self, const char* name) {
    return vh::import_attr("builtins", "super")(cls, self).attr(name);
}

// LangChain's `generate_prompt`, routed to the base class's batch `generate`
// (the one after `cls` in the method order). The adapters own a public
// single-prompt `generate`; LangChain's own entry points (invoke, batch,
// stream fallbacks) reach the batch operation through here instead.
// `convert` is "to_messages" for chat models and "to_string" for LLMs.
inline py::object generate_prompt_via_base(py::handle cls, vh::Args& a, const char* convert) {
    py::list converted;
    for (auto p : a[1]) converted.append(p.attr(convert)());
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[4]);
    return super_attr(cls, a[0], "generate")(converted, py::arg("stop") = a[2], py::arg("callbacks") = a[3], **kwargs);
}

inline const char* const GENERATE_PROMPT_DEF = "def generate_prompt(self, prompts, stop=None, callbacks=None, **kwargs)";

}  // namespace vh_llm

namespace vh_llm {

// LangChain's async path hands `run_manager` to `_call` by position (through
// the default `_acall`); an adapter whose `_call` takes only `prompt` and
// `stop` runs `method` in LangChain's executor instead, with the keyword
// arguments it was given minus the run manager.
inline py::object in_executor(py::handle method, py::tuple args, py::handle kwargs) {
    py::dict kw;
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) kw[item.first] = item.second;
    py::object run = vh::import_attr("langchain_core.runnables.config", "run_in_executor");
    py::list call_args;
    call_args.append(py::none());
    call_args.append(method);
    for (auto x : args) call_args.append(x);
    return run(*py::tuple(call_args), **kw);
}

}  // namespace vh_llm

namespace vh_llm {

// `raise RuntimeError(f"Error calling {service} API: {err}") from err`. The
// message is put together from Python texts, so an error text that does not
// encode as UTF-8 (a lone surrogate from a service reply) is kept as it is.
[[noreturn]] inline void raise_call_error(const char* service, py::handle err) {
    vh::raise_from(PyExc_RuntimeError, py::str(std::string("Error calling ") + service + " API: ") + py::str(err), err);
}

}  // namespace vh_llm
