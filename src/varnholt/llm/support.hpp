// Small helpers shared by the chat-model modules of varnholt.llm (header
// only: every module still builds on its own).
#pragma once

#include "vh/kit.hpp"

namespace vh_llm {

// `getattr(obj, name, fallback)`: only AttributeError gives the fallback.
inline py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) vh::throw_python();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_steal<py::object>(v);
}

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
