// The kit's callable type: a C++ body behind a Python-shaped face.
#include "vh/callable.hpp"
#include "vh/checked.hpp"

#include <structmember.h>

#include <array>

namespace vh {
namespace {

// One parameter of the twin's signature, kept in signature order; each call gives it one slot, so
// a parameter's index here is its slot index in Slots and Args.
struct Param {
    PyObject* name = nullptr;        // interned text, owned
    int kind = 0;                    // inspect.Parameter kind number
    PyObject* default_ = nullptr;    // owned; nullptr when required
    PyTypeObject* exact = nullptr;   // exact-type check, or nullptr
    // Set by an Optional[...] annotation or by a None default on a checked parameter; only read
    // when exact is set.
    bool allow_none = false;
};

// Values match the integer values of inspect.Parameter kinds, which make_callable reads with
// py::cast<int>, so the two numberings must stay equal.
enum Kind { POSITIONAL_ONLY = 0, POSITIONAL_OR_KEYWORD = 1, VAR_POSITIONAL = 2, KEYWORD_ONLY = 3, VAR_KEYWORD = 4 };

// Everything behind one callable object, owned by it and released in callable_dealloc: the C++
// body, the parsed parameters and the twin they were read from.
struct Impl {
    Body body;
    Binding binding = Binding::Function;
    bool check_types = true;
    PyObject* twin = nullptr;        // body-less Python function with the same signature
    PyObject* signature = nullptr;   // lazily computed inspect.Signature
    std::vector<Param> params;
    size_t n_positional = 0;         // leading positional parameters
    // Indices into params of the *args and **kwargs parameters, or -1 when the signature has none;
    // bind stores a fresh tuple and dict at these slots.
    int var_pos = -1;
    int var_kw = -1;
};

// Instance layout; the runtime finds vectorcall, dict and weakrefs through the offsets published
// in callable_members, so those entries must follow these fields.
struct CallableObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl* impl;
    PyObject* dict;
    PyObject* weakrefs;
};

PyObject* call_vector(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Slots held while one call runs; the owned ones (a fresh *args tuple or a
// **kwargs dict) are released on every path.
struct Slots {
    // Up to 12 slots live in the inline array, more go to the heap vector; every slot starts null,
    // which bind reads as "not given yet". Example: 15 parameters use big with 15 entries.
    explicit Slots(size_t n) : n(n) {
        if (n > small.size()) big.resize(n, nullptr);
        ptr = n > small.size() ? big.data() : small.data();
        std::fill(ptr, ptr + n, nullptr);
    }
    // Releases only the references bind created itself; slots taken from the call's arguments or
    // from defaults are borrowed.
    ~Slots() {
        for (PyObject* o : owned) Py_DECREF(o);
    }
    size_t n;
    std::array<PyObject*, 12> small{};
    std::vector<PyObject*> big;
    PyObject** ptr;
    std::vector<PyObject*> owned;
};

// Raise the runtime's own TypeError for a call that does not fit, by making
// the same call on the body-less twin.
PyObject* fail_like_python(Impl* impl, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The twin has the same signature and a body of pass, so a call that does not bind makes the
    // runtime raise its own TypeError with its usual wording.
    PyObject* r = PyObject_Vectorcall(impl->twin, args, nargsf, kwnames);
    // The twin accepted what bind rejected: a TypeError is still raised, so the body never runs
    // with unbound slots.
    if (r) {
        Py_DECREF(r);
        PyObject* qn = PyObject_GetAttrString(impl->twin, "__qualname__");
        PyErr_Format(PyExc_TypeError, "%S() got invalid arguments", qn ? qn : Py_None);
        Py_XDECREF(qn);
    }
    return nullptr;
}

// Fills s.ptr with borrowed references the way the runtime binds a call: positionals, then
// keywords, then defaults. False with no exception set means the call does not fit (too many
// positionals, a duplicate, an unknown or missing name) and fail_like_python words the error;
// false with an exception set is a real failure.
bool bind(Impl* impl, Slots& s, PyObject* const* args, size_t nargs, PyObject* kwnames) {
    auto& params = impl->params;
    size_t npos = impl->n_positional;
    // Example: with n_positional 2 and three positional arguments, slots 0 and 1 take args[0] and
    // args[1], and args[2] goes to *args or makes the call fail.
    size_t take = std::min(nargs, npos);
    for (size_t i = 0; i < take; ++i) s.ptr[i] = args[i];
    if (impl->var_pos >= 0) {
        // An *args parameter always gets a tuple, empty when no extra positionals were passed.
        PyObject* rest = PyTuple_New(nargs > npos ? Py_ssize_t(nargs - npos) : 0);
        if (!rest) return false;
        for (size_t i = npos; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, Py_ssize_t(i - npos), args[i]);
        }
        s.owned.push_back(rest);
        s.ptr[impl->var_pos] = rest;
    } else if (nargs > npos) {
        return false;
    }
    PyObject* kwdict = nullptr;
    if (impl->var_kw >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        s.owned.push_back(kwdict);
        s.ptr[impl->var_kw] = kwdict;
    }
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            // Keyword values follow the positional ones in the vector, so the j-th name's value
            // sits at args[nargs + j].
            PyObject* value = args[nargs + size_t(j)];
            int found = -1;
            for (size_t p = 0; p < params.size(); ++p) {
                const Param& prm = params[p];
                // Positional-only names are skipped, so a keyword spelled like one goes into
                // **kwargs or is rejected.
                if (prm.kind != POSITIONAL_OR_KEYWORD && prm.kind != KEYWORD_ONLY) continue;
                // Fast path by identity: parameter names are interned, and keyword names often are
                // too.
                if (prm.name == key) { found = int(p); break; }
            }
            if (found < 0) {
                // Fallback by text equality for a keyword name that is an equal string but not the
                // same object.
                for (size_t p = 0; p < params.size(); ++p) {
                    const Param& prm = params[p];
                    if (prm.kind != POSITIONAL_OR_KEYWORD && prm.kind != KEYWORD_ONLY) continue;
                    int eq = PyUnicode_Compare(prm.name, key);
                    if (eq == -1 && PyErr_Occurred()) return false;
                    if (eq == 0) { found = int(p); break; }
                }
            }
            if (found >= 0) {
                if (s.ptr[found]) return false;  // multiple values
                s.ptr[found] = value;
            } else if (kwdict) {
                if (PyDict_SetItem(kwdict, key, value) < 0) return false;
            } else {
                return false;  // unexpected keyword
            }
        }
    }
    // Any parameter still empty takes its default; the *args and **kwargs slots are already
    // filled, so only a required parameter with no value fails here.
    for (size_t p = 0; p < params.size(); ++p) {
        if (s.ptr[p]) continue;
        if (!params[p].default_) return false;  // missing
        s.ptr[p] = params[p].default_;
    }
    return true;
}

PyObject* call_vector(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Impl* impl = reinterpret_cast<CallableObject*>(self)->impl;
    size_t nargs = PyVectorcall_NARGS(nargsf);
    // One slot per parameter, alive until this function returns, so borrowed values and the owned
    // tuple and dict outlive the body's call.
    Slots s(impl->params.size());
    if (!bind(impl, s, args, nargs, kwnames)) {
        // An exception from bind (a failed allocation or comparison) is passed on as it is;
        // otherwise the twin produces the TypeError.
        if (PyErr_Occurred()) return nullptr;
        return fail_like_python(impl, args, nargsf, kwnames);
    }
    return guarded([&]() -> PyObject* {
        // A call into C++ counts against the recursion limit as a Python
        // call does: deep re-entry ends in RecursionError, not a crash.
        RecursionGuard depth(" while calling a varnholt function");
        // Only parameters with an exact rule are checked; the slot, the type, the name as UTF-8
        // and allow_none go to require_exact.
        if (impl->check_types) {
            for (size_t p = 0; p < impl->params.size(); ++p) {
                const Param& prm = impl->params[p];
                if (!prm.exact) continue;
                require_exact(s.ptr[p], prm.exact, PyUnicode_AsUTF8(prm.name), prm.allow_none);
            }
        }
        Args a(s.ptr, s.n);
        py::object result = impl->body(a);
        // A body that returns an empty object counts as returning None.
        if (!result) return Py_NewRef(Py_None);
        return result.release().ptr();
    });
}

// Binds as the spec's binding asks: plain function, instance method or class method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    Impl* impl = reinterpret_cast<CallableObject*>(self)->impl;
    switch (impl->binding) {
        case Binding::Method:
            // Looked up on the class rather than an instance: the callable comes back unbound.
            if (!obj || obj == Py_None) return Py_NewRef(self);
            return PyMethod_New(self, obj);
        case Binding::ClassMethod: {
            // Bound to the class: the owner type when given, else the type of the instance.
            PyObject* owner = type ? type : reinterpret_cast<PyObject*>(Py_TYPE(obj));
            return PyMethod_New(self, owner);
        }
        case Binding::Function:
        default:
            return Py_NewRef(self);
    }
}

// Name, qualname, module, doc and signature data are read from and written to the twin, so the
// callable and its twin never disagree.
PyObject* twin_attr(PyObject* self, const char* name) {
    return PyObject_GetAttrString(reinterpret_cast<CallableObject*>(self)->impl->twin, name);
}
int twin_set(PyObject* self, const char* name, PyObject* value) {
    // Deleting these attributes is refused; set_doc never passes null here, since it turns a
    // delete of __doc__ into None.
    if (!value) {
        PyErr_Format(PyExc_TypeError, "cannot delete %s", name);
        return -1;
    }
    return PyObject_SetAttrString(reinterpret_cast<CallableObject*>(self)->impl->twin, name, value);
}

PyObject* get_name(PyObject* self, void*) { return twin_attr(self, "__name__"); }
int set_name(PyObject* self, PyObject* v, void*) { return twin_set(self, "__name__", v); }
PyObject* get_qualname(PyObject* self, void*) { return twin_attr(self, "__qualname__"); }
int set_qualname(PyObject* self, PyObject* v, void*) { return twin_set(self, "__qualname__", v); }
PyObject* get_module(PyObject* self, void*) { return twin_attr(self, "__module__"); }
int set_module(PyObject* self, PyObject* v, void*) { return twin_set(self, "__module__", v); }
PyObject* get_doc(PyObject* self, void*) { return twin_attr(self, "__doc__"); }
int set_doc(PyObject* self, PyObject* v, void*) { return twin_set(self, "__doc__", v ? v : Py_None); }
PyObject* get_annotations(PyObject* self, void*) { return twin_attr(self, "__annotations__"); }
PyObject* get_defaults(PyObject* self, void*) { return twin_attr(self, "__defaults__"); }
PyObject* get_kwdefaults(PyObject* self, void*) { return twin_attr(self, "__kwdefaults__"); }

PyObject* get_signature(PyObject* self, void*) {
    Impl* impl = reinterpret_cast<CallableObject*>(self)->impl;
    // Computed on first read from the twin and kept in impl->signature until dealloc, so later
    // reads return the same object.
    if (!impl->signature) {
        PyObject* inspect = PyImport_ImportModule("inspect");
        if (!inspect) return nullptr;
        impl->signature = PyObject_CallMethod(inspect, "signature", "O", impl->twin);
        Py_DECREF(inspect);
        if (!impl->signature) return nullptr;
    }
    return Py_NewRef(impl->signature);
}

PyObject* callable_repr(PyObject* self) {
    PyObject* qn = twin_attr(self, "__qualname__");
    if (!qn) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<varnholt function %U>", qn);
    Py_DECREF(qn);
    return r;
}

// Reports the instance dict and the heap type, which each instance holds a reference to, to the
// cycle collector.
int callable_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<CallableObject*>(self);
    Py_VISIT(o->dict);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int callable_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<CallableObject*>(self)->dict);
    return 0;
}

// Untracks first so the collector never sees a half-freed object; impl is detached before its
// references drop, and the type is released after tp_free since the instance held a reference to
// it.
void callable_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<CallableObject*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->dict);
    if (Impl* impl = o->impl) {
        o->impl = nullptr;
        Py_XDECREF(impl->twin);
        Py_XDECREF(impl->signature);
        for (Param& p : impl->params) {
            Py_XDECREF(p.name);
            Py_XDECREF(p.default_);
        }
        delete impl;
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Function-like attributes forward to the twin; __signature__ lets inspect.signature report the
// twin's signature for this object.
PyGetSetDef callable_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Published offsets let the runtime find the vectorcall pointer, the instance dict and the
// weak-reference list in CallableObject.
PyMemberDef callable_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(CallableObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(CallableObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CallableObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_call goes through PyVectorcall_Call, so calls made that way also end in call_vector.
PyType_Slot callable_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(callable_repr)},
    {Py_tp_getset, callable_getset},
    {Py_tp_members, callable_members},
    {Py_tp_traverse, reinterpret_cast<void*>(callable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(callable_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(callable_dealloc)},
    {0, nullptr},
};

// Two types: instance methods carry Py_TPFLAGS_METHOD_DESCRIPTOR, so that
// `obj.m(...)` calls straight through with `obj` prepended and no bound
// method object; functions and class methods must not carry it.
PyTypeObject* callable_type(bool method) {
    // One heap type per kind, made on first use and kept for the life of the process; index 1 is
    // the method type.
    static PyTypeObject* types[2] = {nullptr, nullptr};  // leaked on purpose
    PyTypeObject*& t = types[method ? 1 : 0];
    if (!t) {
        // DISALLOW_INSTANTIATION keeps Python code from creating instances; they come only from
        // make_callable, which sets impl.
        PyType_Spec spec{
            method ? "varnholt.method" : "varnholt.function",
            int(sizeof(CallableObject)),
            0,
            unsigned(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_DISALLOW_INSTANTIATION | (method ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0)),
            callable_slots,
        };
        t = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
        if (!t) throw_python();
    }
    return t;
}

// Exact-type rule for an annotation: a built-in container or text type, or
// Optional[...] of one, or a typing alias whose origin is one of them.
void exact_rule(py::handle annotation, Param& p) {
    // Only these built-ins get an exact check; any other annotation leaves the parameter
    // unchecked.
    static PyTypeObject* const builtins[] = {&PyUnicode_Type, &PyList_Type, &PyDict_Type, &PyTuple_Type,
                                             &PyBytes_Type,   &PySet_Type,  &PyFrozenSet_Type};
    auto as_builtin = [](py::handle t) -> PyTypeObject* {
        for (PyTypeObject* b : builtins)
            if (t.ptr() == reinterpret_cast<PyObject*>(b)) return b;
        return nullptr;
    };
    if (PyTypeObject* b = as_builtin(annotation)) {
        p.exact = b;
        return;
    }
    py::object typing = py::module_::import("typing");
    // For List[str] or list[str] the origin is list, giving the same rule as a bare list; an
    // annotation with no origin gets no rule.
    py::object origin = typing.attr("get_origin")(annotation);
    if (origin.is_none()) return;
    if (PyTypeObject* b = as_builtin(origin)) {
        p.exact = b;
        return;
    }
    // Only a two-member union with NoneType qualifies: Optional[dict] gives exact dict with
    // allow_none, while Union[str, bytes] or Optional[int] give no rule.
    if (origin.is(typing.attr("Union"))) {
        py::tuple members = typing.attr("get_args")(annotation);
        if (members.size() != 2) return;
        PyObject* none_type = reinterpret_cast<PyObject*>(Py_TYPE(Py_None));
        py::object first = members[0], second = members[1];
        py::handle other;
        if (first.ptr() == none_type) other = second;
        else if (second.ptr() == none_type) other = first;
        else return;
        Param inner;
        exact_rule(other, inner);
        if (inner.exact) {
            p.exact = inner.exact;
            p.allow_none = true;
        }
    }
}

}  // namespace

// Globals for evaluating a def's annotations and defaults: builtins, the listed typing names and
// Path; make_callable then lays the spec's own globals over them.
py::dict annotation_namespace() {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::object typing = py::module_::import("typing");
    for (const char* n : {"Any", "Optional", "Dict", "List", "Tuple", "Union", "Callable", "Iterator",
                          "Iterable", "Sequence", "Mapping", "Type", "Set", "AsyncIterator", "Literal",
                          "ClassVar", "TYPE_CHECKING"})
        ns[n] = typing.attr(n);
    ns["Path"] = import_attr("pathlib", "Path");
    return ns;
}

py::object make_callable(CallableSpec spec) {
    py::dict ns = annotation_namespace();
    for (auto item : spec.globals) ns[item.first] = item.second;
    if (!spec.module.empty()) ns["__name__"] = spec.module;
    std::string src = spec.def;
    while (!src.empty() && (src.back() == ' ' || src.back() == ':' || src.back() == '\n')) src.pop_back();
    src += ": pass\n";
    py::object code = py::reinterpret_steal<py::object>(Py_CompileString(src.c_str(), "<varnholt>", Py_file_input));
    if (!code) throw_python();
    py::dict local;
    // Run with a separate locals dict so the def's name lands in local, which must then hold
    // exactly that one name.
    py::object r = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), local.ptr()));
    if (!r) throw_python();
    if (local.size() != 1) value_error("callable definition must hold exactly one def: " + spec.def);
    py::object twin = py::reinterpret_borrow<py::object>(local.begin()->second);
    if (!spec.qualname.empty()) twin.attr("__qualname__") = spec.qualname;
    if (!spec.module.empty()) twin.attr("__module__") = spec.module;
    // An empty doc in the spec means no docstring (None).
    twin.attr("__doc__") = spec.doc.empty() ? py::object(py::none()) : py::object(py::str(spec.doc));

    auto impl = std::make_unique<Impl>();
    impl->body = std::move(spec.body);
    impl->binding = spec.binding;
    impl->check_types = spec.check_types;

    py::object sig = import_attr("inspect", "signature")(twin);
    py::object empty = import_attr("inspect", "Parameter").attr("empty");
    // Walks parameters in signature order, so positional ones come first and n_positional ends one
    // past the last of them.
    for (auto item : py::reinterpret_borrow<py::dict>(sig.attr("parameters").attr("copy")())) {
        py::handle prm = item.second;
        Param p;
        p.kind = py::cast<int>(prm.attr("kind"));
        p.name = py::str(prm.attr("name")).release().ptr();
        // Interned so bind's identity check can match interned keyword names.
        PyUnicode_InternInPlace(&p.name);
        py::object dflt = prm.attr("default");
        if (!dflt.is(empty)) p.default_ = dflt.release().ptr();
        py::object ann = prm.attr("annotation");
        if (!ann.is(empty) && (p.kind == POSITIONAL_ONLY || p.kind == POSITIONAL_OR_KEYWORD || p.kind == KEYWORD_ONLY)) {
            exact_rule(ann, p);
            // A checked parameter whose default is None also accepts None, as if Optional.
            if (p.exact && p.default_ == Py_None) p.allow_none = true;
        }
        if (p.kind == VAR_POSITIONAL) impl->var_pos = int(impl->params.size());
        if (p.kind == VAR_KEYWORD) impl->var_kw = int(impl->params.size());
        // Example: for (a, /, b, *c, d) a at index 0 sets n_positional to 1, b at index 1 sets it
        // to 2, c makes var_pos 2, and d, keyword-only, leaves it at 2.
        if (p.kind == POSITIONAL_ONLY || p.kind == POSITIONAL_OR_KEYWORD) impl->n_positional = impl->params.size() + 1;
        impl->params.push_back(p);
    }

    PyTypeObject* tp = callable_type(spec.binding == Binding::Method);
    // impl is handed to the object only after allocation succeeds, so on failure the unique_ptr
    // frees the Impl; the fields are set before tracking so the collector sees a complete object.
    auto* obj = PyObject_GC_New(CallableObject, tp);
    if (!obj) throw_python();
    obj->vectorcall = call_vector;
    obj->dict = nullptr;
    obj->weakrefs = nullptr;
    impl->twin = twin.release().ptr();
    obj->impl = impl.release();
    PyObject_GC_Track(reinterpret_cast<PyObject*>(obj));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

}  // namespace vh
