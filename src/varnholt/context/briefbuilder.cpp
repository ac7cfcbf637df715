// varnholt.context.briefbuilder: the memory texts that go into a model prompt.
//
// One query and one identity are asked of the four memory tiers (thread,
// user, organisation, global); every hit is scored by its similarity, its
// tier's weight and, for the user tier, its age; repeated texts are dropped
// and the rest ranked and packed greedily into the model's token budget.
//
// The tiers are read from this module's attributes at each call. Each tier
// answers a scored search, `search(query, k=k, with_scores=True,
// caller_role_level=level)`, with (Document, similarity) pairs best first,
// where a larger similarity is a closer match.
//
// Scoring, de-duplication, ranking and packing run in the native kernel
// (vhk/contextpack). A subclass (or instance) that replaces a fetch step, the
// score or the recency factor has its own method called instead.
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"
#include "vh/numbers.hpp"
#include "vh/textview.hpp"
#include "vhk/contextpack.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace {

enum Tier { THREAD = 0, USER = 1, ORG = 2, GLOBAL = 3 };
const char* const kTierClass[] = {"Convorecall", "Personrecall", "Guildrecall", "Worldrecall"};
const char* const kTierModule[] = {"varnholt.agents.memory.convorecall", "varnholt.agents.memory.personrecall",
                                   "varnholt.agents.memory.guildrecall", "varnholt.agents.memory.worldrecall"};
const char* const kFetchName[] = {"_fetch_thread", "_fetch_user", "_fetch_org", "_fetch_global"};

// The class's own methods, kept to tell them from replacements (references
// leaked on purpose: they live as long as the class).
struct OwnMethods {
    PyObject* fetch[4] = {nullptr, nullptr, nullptr, nullptr};
    PyObject* combine = nullptr;
    PyObject* decay = nullptr;
};
OwnMethods& own() {
    static OwnMethods* o = new OwnMethods();
    return *o;
}

vh::Module& mod() { return vh::Module::current(); }

// A module attribute read now, by interned name.
py::object mod_attr(PyObject* name) {
    PyObject* d = PyModule_GetDict(mod().handle().ptr());
    PyObject* v = PyDict_GetItemWithError(d, name);
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", mod().name().c_str(), name);
        vh::throw_python();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// callable(*args, **dict(zip(kwnames, kwargs))) through vectorcall.
py::object vcall(py::handle callable, std::initializer_list<PyObject*> args, std::initializer_list<PyObject*> kwnames = {},
                 std::initializer_list<PyObject*> kwargs = {}) {
    PyObject* slots[8];
    size_t n = 0;
    for (PyObject* a : args) slots[n++] = a;
    size_t npos = n;
    for (PyObject* a : kwargs) slots[n++] = a;
    py::object names;
    if (kwnames.size()) {
        PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(kwnames.size()));
        if (!t) vh::throw_python();
        names = py::reinterpret_steal<py::object>(t);
        Py_ssize_t i = 0;
        for (PyObject* k : kwnames) PyTuple_SET_ITEM(t, i++, Py_NewRef(k));
    }
    PyObject* r = PyObject_Vectorcall(callable.ptr(), slots, npos, names ? names.ptr() : nullptr);
    if (!r) vh::throw_python();
    return py::reinterpret_steal<py::object>(r);
}

// `self.<name>` is still the class's own method `fn`.
bool is_own(py::handle self, PyObject* name, PyObject* fn) {
    py::object m = vh::getattr(self, name);
    return PyMethod_Check(m.ptr()) && PyMethod_GET_FUNCTION(m.ptr()) == fn && PyMethod_GET_SELF(m.ptr()) == self.ptr();
}

PyObject* tier_class_name(Tier t) {
    switch (t) {
        case THREAD: return VH_NAME("Convorecall");
        case USER: return VH_NAME("Personrecall");
        case ORG: return VH_NAME("Guildrecall");
        case GLOBAL: return VH_NAME("Worldrecall");
    }
    return nullptr;
}

PyObject* tier_label(Tier t) {
    switch (t) {
        case THREAD: return VH_NAME("thread");
        case USER: return VH_NAME("user");
        case ORG: return VH_NAME("org");
        case GLOBAL: return VH_NAME("global");
    }
    return nullptr;
}

// A tier class: the module attribute, imported by dotted name on first use
// when the module body could not import it.
py::object tier_class(Tier t) {
    vh::Module& m = mod();
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(m.handle().ptr()), tier_class_name(t));
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) vh::throw_python();
    py::object cls = vh::import_attr(kTierModule[t], kTierClass[t]);
    m.set(kTierClass[t], cls);
    return cls;
}

// float(x) as the runtime converts a number argument ("must be real number").
double real(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) vh::throw_python();
    return d;
}

// `a, b = item`, with the runtime's unpacking errors.
void unpack_pair(py::handle item, py::object& first, py::object& second) {
    PyObject* o = item.ptr();
    if (PyTuple_CheckExact(o) || PyList_CheckExact(o)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(o);
            first = py::reinterpret_borrow<py::object>(items[0]);
            second = py::reinterpret_borrow<py::object>(items[1]);
            return;
        }
    }
    PyObject* it = PyObject_GetIter(o);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(o)->tp_iter && !PySequence_Check(o)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(o)->tp_name);
        }
        vh::throw_python();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) vh::throw_python();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            vh::throw_python();
        }
        got[i] = py::reinterpret_steal<py::object>(v);
    }
    if (PyObject* extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        vh::throw_python();
    }
    if (PyErr_Occurred()) vh::throw_python();
    first = std::move(got[0]);
    second = std::move(got[1]);
}

// A token count from the counter or from a chunk: an int, never negative.
int64_t token_count(py::handle v) {
    if (!PyLong_Check(v.ptr())) vh::type_error("token count must be an int, not " + vh::type_name(v));
    long long t = PyLong_AsLongLong(v.ptr());
    if (t == -1 && PyErr_Occurred()) vh::throw_python();
    if (t < 0) vh::value_error("token count must not be negative, got " + std::to_string(t));
    return t;
}

// The budget as a native count: an int of any size held to the native range,
// or a float (no chunk fits a NaN budget).
int64_t native_budget(py::handle v) {
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long b = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (b == -1 && PyErr_Occurred()) vh::throw_python();
        if (overflow > 0) return std::numeric_limits<int64_t>::max();
        if (overflow < 0) return std::numeric_limits<int64_t>::min();
        return b;
    }
    if (PyFloat_Check(v.ptr())) {
        double d = PyFloat_AS_DOUBLE(v.ptr());
        if (std::isnan(d) || d < -9.2e18) return std::numeric_limits<int64_t>::min();
        if (d > 9.2e18) return std::numeric_limits<int64_t>::max();
        return static_cast<int64_t>(std::floor(d));
    }
    vh::type_error("token budget must be a number, not " + vh::type_name(v));
}

// ((sim x SIM_SCALE) x recency) x TIER_WEIGHTS[tier], the constants read now.
double combine(py::handle self, double sim, double recency, py::handle tier) {
    py::object weights = vh::getattr(self, VH_NAME("TIER_WEIGHTS"));
    py::object weight = weights[tier];
    double scale = real(vh::getattr(self, VH_NAME("SIM_SCALE")));
    return vhk::combine_score(sim, scale, recency, real(weight));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t utc_micros(int64_t y, unsigned mo, unsigned d, int64_t h, int64_t mi, int64_t s, int64_t us) {
    return ((days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s) * 1000000) + us;
}

// A time as microseconds since the epoch in UTC, read from ISO-8601 text in the
// form the tiers write ("2026-05-01T10:00:00.123456+00:00", 'T' or ' ' between
// date and time, a fraction of 1 to 6 digits, an offset or "Z"). Any other form
// answers false and goes to the runtime's own parser.
bool parse_iso_utc(py::handle text, int64_t& out) {
    if (!PyUnicode_IS_ASCII(text.ptr())) return false;
    const char* p = static_cast<const char*>(PyUnicode_DATA(text.ptr()));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t i = 0;
    auto digits = [&](int count, int64_t& v) {
        if (i + count > n) return false;
        v = 0;
        for (int j = 0; j < count; ++j) {
            char c = p[i + j];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += count;
        return true;
    };
    auto lit = [&](char c) {
        if (i < n && p[i] == c) { ++i; return true; }
        return false;
    };
    int64_t y, mo, d, h, mi, s, us = 0;
    if (!digits(4, y) || !lit('-') || !digits(2, mo) || !lit('-') || !digits(2, d)) return false;
    if (!(lit('T') || lit(' '))) return false;
    if (!digits(2, h) || !lit(':') || !digits(2, mi) || !lit(':') || !digits(2, s)) return false;
    if (lit('.')) {
        int count = 0;
        while (i < n && p[i] >= '0' && p[i] <= '9' && count < 6) {
            us = us * 10 + (p[i] - '0');
            ++i;
            ++count;
        }
        if (count == 0 || (i < n && p[i] >= '0' && p[i] <= '9')) return false;
        for (; count < 6; ++count) us *= 10;
    }
    int64_t offset = 0;
    if (lit('Z')) {
        offset = 0;
    } else {
        int sign = lit('+') ? 1 : (lit('-') ? -1 : 0);
        if (sign == 0) return false;  // no offset: not an aware time
        int64_t oh, om;
        if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return false;
        offset = sign * (oh * 3600 + om * 60);
    }
    if (i != n) return false;
    static const unsigned mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > mdays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return false;
    out = utc_micros(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s, us) - offset * 1000000;
    return true;
}

py::object utc_now() {
    py::object utc = vh::getattr(mod_attr(VH_NAME("timezone")), VH_NAME("utc"));
    return vcall(vh::getattr(mod_attr(VH_NAME("datetime")), VH_NAME("now")), {utc.ptr()});
}

// The current UTC time, as a datetime and as microseconds since the epoch.
struct Now {
    py::object when;
    int64_t micros = 0;
    bool has_micros = false;
};

Now now_utc() {
    Now now;
    now.when = utc_now();
    auto field = [&](PyObject* name) -> int64_t {
        py::object v = vh::getattr(now.when, name);
        long long x = PyLong_AsLongLong(v.ptr());
        if (x == -1 && PyErr_Occurred()) vh::throw_python();
        return x;
    };
    // Only an exact UTC time is taken apart here; anything else is left to its own subtraction.
    if (PyObject_IsInstance(now.when.ptr(), mod_attr(VH_NAME("datetime")).ptr()) == 1) {
        py::object offset = vh::call_method(now.when, VH_NAME("utcoffset"));
        if (!offset.is_none() && !vh::truthy(offset)) {
            now.micros = utc_micros(field(VH_NAME("year")), static_cast<unsigned>(field(VH_NAME("month"))),
                                    static_cast<unsigned>(field(VH_NAME("day"))), field(VH_NAME("hour")),
                                    field(VH_NAME("minute")), field(VH_NAME("second")), field(VH_NAME("microsecond")));
            now.has_micros = true;
        }
    }
    if (PyErr_Occurred()) vh::throw_python();
    return now;
}

// The age of `created_at` in seconds at `now`: (now - created_at).total_seconds(),
// with ISO text parsed into an aware time first.
double age_seconds(const Now& now, py::handle created_at, bool parse_text) {
    if (parse_text && now.has_micros && PyUnicode_CheckExact(created_at.ptr())) {
        int64_t created;
        if (parse_iso_utc(created_at, created)) return static_cast<double>(now.micros - created) / 1e6;
    }
    py::object when = py::reinterpret_borrow<py::object>(created_at);
    if (parse_text && PyUnicode_Check(created_at.ptr()))
        when = vh::call1(vh::getattr(mod_attr(VH_NAME("datetime")), VH_NAME("fromisoformat")), created_at);
    PyObject* delta = PyNumber_Subtract(now.when.ptr(), when.ptr());
    if (!delta) vh::throw_python();
    py::object d = py::reinterpret_steal<py::object>(delta);
    return real(vh::call_method(d, VH_NAME("total_seconds")));
}

// The recency half-life in hours, read now.
double halflife(py::handle self) {
    double h = real(vh::getattr(self, VH_NAME("RECENCY_HALFLIFE_HOURS")));
    if (h == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        vh::throw_python();
    }
    return h;
}

double decay(py::handle self, double age) { return vhk::recency_factor(age, halflife(self)); }

// What one call asks of the tiers.
struct Request {
    py::object query, thread_id, user_id, org_id;
    py::object role_level;  // int
    py::object k;           // int
};

// The candidates of one build: native hits, and the texts they view.
struct Candidates {
    std::vector<vhk::ContextHit> hits;
    std::vector<py::object> texts;
};

// Build the tier object and run its scored search.
py::object search_tier(Tier t, const Request& r) {
    py::object cls = tier_class(t);
    py::object tier;
    switch (t) {
        case THREAD:
            tier = vcall(cls, {}, {VH_NAME("user_id"), VH_NAME("thread_id"), VH_NAME("org_id")},
                         {r.user_id.ptr(), r.thread_id.ptr(), r.org_id.ptr()});
            break;
        case USER: tier = vcall(cls, {r.user_id.ptr(), r.org_id.ptr()}); break;
        case ORG: tier = vcall(cls, {r.org_id.ptr()}); break;
        case GLOBAL: tier = vcall(cls, {}); break;
    }
    return vcall(vh::getattr(tier, VH_NAME("search")), {r.query.ptr()},
                 {VH_NAME("k"), VH_NAME("with_scores"), VH_NAME("caller_role_level")},
                 {r.k.ptr(), Py_True, r.role_level.ptr()});
}

// One fetch step: score every hit of the tier, in the tier's order. The hits
// go to `out` as native candidates, or to `chunks` as MemoryChunk records.
void fetch(py::handle self, Tier t, const Request& r, Candidates* out, py::list* chunks) {
    py::object hits = search_tier(t, r);
    py::object counter = mod_attr(VH_NAME("count_tokens"));
    py::object label = vh::text(tier_label(t));
    bool own_combine = is_own(self, VH_NAME("_combine_score"), own().combine);
    bool own_decay = t != USER || is_own(self, VH_NAME("_decay_by_recency"), own().decay);
    // The clock and the constants, read once for the step at its first hit.
    Now now;
    double half = 0.0, scale = 0.0, weight = 0.0;
    bool first = true, have_half = false, have_weight = false;
    py::object chunk_cls = chunks ? mod_attr(VH_NAME("MemoryChunk")) : py::object();
    vh::for_each(hits, [&](py::object item) {
        py::object doc, sim_obj;
        unpack_pair(item, doc, sim_obj);
        if (first) {
            first = false;
            if (t == USER && own_decay) now = now_utc();
        }
        py::object text = vh::getattr(doc, VH_NAME("page_content"));
        // Recency first, then the score, as the steps read them.
        py::object recency_obj;
        double recency = 1.0;
        if (t == USER) {
            py::object meta = vh::getattr(doc, VH_NAME("metadata"));
            PyObject* got = PyObject_GetItem(meta.ptr(), VH_NAME("created_at"));
            if (!got) vh::throw_python();
            py::object created = py::reinterpret_steal<py::object>(got);
            if (own_decay) {
                double age = age_seconds(now, created, true);
                if (!have_half) {
                    half = halflife(self);
                    have_half = true;
                }
                recency = vhk::recency_factor(age, half);
            } else {
                if (PyUnicode_Check(created.ptr()))
                    created = vh::call1(vh::getattr(mod_attr(VH_NAME("datetime")), VH_NAME("fromisoformat")), created);
                recency_obj = vh::call1(vh::getattr(self, VH_NAME("_decay_by_recency")), created);
                recency = real(recency_obj);
            }
        }
        double score;
        py::object score_obj;
        if (own_combine) {
            double sim = real(sim_obj);
            if (!have_weight) {
                have_weight = true;
                py::object weights = vh::getattr(self, VH_NAME("TIER_WEIGHTS"));
                weight = real(py::object(weights[label]));
                scale = real(vh::getattr(self, VH_NAME("SIM_SCALE")));
            }
            score = vhk::combine_score(sim, scale, recency, weight);
        } else {
            if (!recency_obj) recency_obj = py::float_(recency);
            score_obj = vh::getattr(self, VH_NAME("_combine_score"))(sim_obj, recency_obj, label);
            score = real(score_obj);
        }
        py::object tokens = vh::call1(counter, text);
        int64_t n = token_count(tokens);
        if (chunks) {
            chunks->append(chunk_cls(py::arg("text") = text, py::arg("score") = score_obj ? score_obj : py::float_(score),
                                     py::arg("tokens") = tokens, py::arg("tier") = label));
            return;
        }
        vh::require_result(text, &PyUnicode_Type);
        vh::TextView view = vh::text_view(text);
        Py_hash_t hash = PyObject_Hash(text.ptr());
        if (hash == -1) vh::throw_python();
        out->hits.push_back({view.units, view.width, static_cast<uint64_t>(hash), score, n});
        out->texts.push_back(std::move(text));
    });
}

// Candidates from a replaced fetch step: records with `text`, `score`, `tokens`.
void take_chunks(py::handle chunks, Candidates& out) {
    vh::for_each(chunks, [&](py::object c) {
        py::object text = vh::getattr(c, VH_NAME("text"));
        vh::require_result(text, &PyUnicode_Type);
        double score = real(vh::getattr(c, VH_NAME("score")));
        int64_t n = token_count(vh::getattr(c, VH_NAME("tokens")));
        vh::TextView view = vh::text_view(text);
        Py_hash_t hash = PyObject_Hash(text.ptr());
        if (hash == -1) vh::throw_python();
        out.hits.push_back({view.units, view.width, static_cast<uint64_t>(hash), score, n});
        out.texts.push_back(std::move(text));
    });
}

PyObject* fetch_name(Tier t) {
    switch (t) {
        case THREAD: return VH_NAME("_fetch_thread");
        case USER: return VH_NAME("_fetch_user");
        case ORG: return VH_NAME("_fetch_org");
        case GLOBAL: return VH_NAME("_fetch_global");
    }
    return nullptr;
}

// The keywords a replaced fetch step accepts beyond its documented arguments
// (the thread step's identity, every step's role level): those its signature
// names, or all of them when it takes **kwargs. Read once per function and
// kept in `_STEP_KEYWORDS`; a step whose signature cannot be read gets none.
py::object accepted_keywords(py::handle step) {
    py::object fn = vh::getattr_or(step, "__func__", py::reinterpret_borrow<py::object>(step));
    py::object memo = mod_attr(VH_NAME("_STEP_KEYWORDS"));
    py::object known = memo.attr("get")(fn);
    if (!known.is_none()) return known;
    py::object names = py::set();
    try {
        py::object inspect = py::module_::import("inspect");
        py::object param = inspect.attr("Parameter");
        py::object sig = inspect.attr("signature")(step);
        for (py::handle p : sig.attr("parameters").attr("values")()) {
            py::object kind = p.attr("kind");
            if (kind.is(param.attr("VAR_KEYWORD"))) {
                names = py::bool_(true);
                break;
            }
            if (kind.is(param.attr("KEYWORD_ONLY")) || kind.is(param.attr("POSITIONAL_OR_KEYWORD")))
                names.attr("add")(p.attr("name"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (!PyBool_Check(names.ptr())) names = py::reinterpret_steal<py::object>(PyFrozenSet_New(names.ptr()));
    if (!names) vh::throw_python();
    try {
        memo.attr("__setitem__")(fn, names);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // not weakly referable: read again next time
    }
    return names;
}

// Call a replaced fetch step as the builder calls its own, with the added
// keywords that it accepts.
py::object call_step(py::handle self, Tier t, const Request& r) {
    py::object step = vh::getattr(self, fetch_name(t));
    py::object accepted = accepted_keywords(step);
    py::dict kw;
    auto offer = [&](const char* name, py::handle value) {
        if (PyBool_Check(accepted.ptr()) || vh::contains(accepted, py::str(name))) kw[name] = value;
    };
    switch (t) {
        case THREAD:
            offer("user_id", r.user_id);
            offer("org_id", r.org_id);
            offer("role_level", r.role_level);
            return step(r.query, r.thread_id, r.k, **kw);
        case USER: return step(r.query, r.user_id, r.org_id, r.role_level, r.k);
        case ORG: offer("role_level", r.role_level); return step(r.query, r.org_id, r.k, **kw);
        case GLOBAL: offer("role_level", r.role_level); return step(r.query, r.k, **kw);
    }
    return py::list();
}

py::object direct_fetch(py::handle self, Tier t, const Request& r) {
    py::list chunks;
    fetch(self, t, r, nullptr, &chunks);
    return std::move(chunks);
}

// A string argument, tested in the order the operation states.
void need_str(py::handle v, const char* name) { vh::require_str(v, name); }

py::dict tier_weights() {
    py::dict w;
    w["thread"] = 3.0;
    w["user"] = 2.0;
    w["org"] = 1.2;
    w["global"] = 1.0;
    return w;
}

py::dict model_token_limits() {
    py::dict d;
    const std::pair<const char*, long> rows[] = {
        {"o1-mini", 128000},         {"gpt-4o", 128000},           {"gpt-4o mini", 128000},
        {"o1", 200000},              {"o1-pro", 200000},           {"o3", 200000},
        {"o3-mini", 200000},         {"o3-pro", 200000},           {"o4-mini", 200000},
        {"gpt-4.1", 1047576},        {"gpt-4.1 mini", 1047576},    {"gpt-4.1 nano", 1047576},
        {"o3-deep-research", 200000}, {"o4-mini-deep-research", 200000}, {"codex-mini-latest", 200000},
        {"gpt-3.5 turbo", 16385},    {"gpt-4 turbo", 128000},      {"gpt-4", 8192},
    };
    for (const auto& [name, tokens] : rows) d[py::str(name)] = py::int_(tokens);
    return d;
}

// Import `attr` of `module` into this module now; a module that is not
// installed yet is imported again at first use.
void import_optional(vh::Module& m, const char* module, const char* attr) {
    try {
        m.set(attr, vh::import_attr(module, attr));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

// Marks the keyword-only arguments of build_context that the caller left out.
const char* const kRequired[] = {"thread_id", "user_id", "org_id", "user_role_level"};

}  // namespace

VH_MODULE(briefbuilder, m) {
    m.make_logger();
    m.set("datetime", vh::import_attr("datetime", "datetime"));
    m.set("timezone", vh::import_attr("datetime", "timezone"));
    m.set("count_tokens", vh::import_attr("varnholt.context.token_utils", "count_tokens"));
    for (int t = 0; t < 4; ++t) import_optional(m, kTierModule[t], kTierClass[t]);
    import_optional(m, "varnholt.kgraph.factory", "KGraphFactory");
    import_optional(m, "varnholt.vectorstores.factory", "VectorStoreFactory");
    py::object missing = py::module_::import("builtins").attr("object")();
    m.set("_MISSING", missing);
    m.set("_STEP_KEYWORDS", vh::import_attr("weakref", "WeakKeyDictionary")());

    py::object chunk = vh::ClassBuilder(m, "MemoryChunk")
                           .doc("One memory text with its combined score, its token count and its tier.")
                           .annotate("text", "str")
                           .annotate("score", "float")
                           .annotate("tokens", "int")
                           .annotate("tier", "str")
                           .build();
    m.set("MemoryChunk", vh::import_attr("dataclasses", "dataclass")(chunk));

    vh::ClassBuilder cls(m, "Briefbuilder");
    cls.doc("Ranks memory from the thread, user, organisation and global tiers into a model's\n"
            "token budget (its context window less an allowance for the rest of the prompt).")
        .attr("TIER_WEIGHTS", tier_weights())
        .attr("RECENCY_HALFLIFE_HOURS", py::int_(12))
        .attr("SIM_SCALE", py::float_(1.0))
        .attr("MODEL_TOKEN_LIMITS", model_token_limits())
        .globals("_MISSING", missing)
        .method(
            "def __init__(self, model_token_limit, prompt_overhead_tokens=800)",
            [](vh::Args& a) -> py::object {
                py::int_ limit = vh::whole_number(a[1], "model_token_limit");
                py::int_ overhead = vh::whole_number(a[2], "prompt_overhead_tokens");
                a[0].attr("model_limit") = limit;
                a[0].attr("overhead") = overhead;
                return py::none();
            },
            "A builder for a model window of `model_token_limit` tokens, of which\n"
            "`prompt_overhead_tokens` are kept for the rest of the prompt.")
        .method(
            "def build_context(self, query: 'str', *, thread_id: 'str' = _MISSING, user_id: 'str' = _MISSING, "
            "org_id: 'str' = _MISSING, user_role_level: 'int' = _MISSING, k_per_tier: 'int' = 20) -> list",
            [](vh::Args& a) -> py::object {
                py::handle self = a[0];
                py::object missing = mod_attr(VH_NAME("_MISSING"));
                for (int i = 0; i < 4; ++i)
                    if (a[2 + i].is(missing)) {
                        PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %s", "build_context",
                                     kRequired[i]);
                        vh::throw_python();
                    }
                Request r;
                r.role_level = vh::whole_number(a[5], "user_role_level");
                r.k = vh::whole_number(a[6], "k_per_tier");
                need_str(a[1], "query");
                need_str(a[2], "thread_id");
                need_str(a[3], "user_id");
                need_str(a[4], "org_id");
                r.query = py::reinterpret_borrow<py::object>(a[1]);
                r.thread_id = py::reinterpret_borrow<py::object>(a[2]);
                r.user_id = py::reinterpret_borrow<py::object>(a[3]);
                r.org_id = py::reinterpret_borrow<py::object>(a[4]);

                py::object limit = vh::getattr(self, VH_NAME("model_limit"));
                py::object overhead = vh::getattr(self, VH_NAME("overhead"));
                PyObject* b = PyNumber_Subtract(limit.ptr(), overhead.ptr());
                if (!b) vh::throw_python();
                py::object budget = py::reinterpret_steal<py::object>(b);
                int64_t native = native_budget(budget);
                py::object logger = mod_attr(VH_NAME("logger"));
                vh::log(logger, vh::DEBUG, "Token budget for memories: %s tokens", budget);

                Candidates c;
                for (int t = 0; t < 4; ++t) {
                    Tier tier = static_cast<Tier>(t);
                    if (is_own(self, fetch_name(tier), own().fetch[t]))
                        fetch(self, tier, r, &c, nullptr);
                    else
                        take_chunks(call_step(self, tier, r), c);
                }
                vhk::Packed packed = vhk::pack_context(c.hits, native);
                py::list selected(packed.chosen.size());
                for (size_t i = 0; i < packed.chosen.size(); ++i)
                    PyList_SET_ITEM(selected.ptr(), static_cast<Py_ssize_t>(i),
                                    c.texts[packed.chosen[i]].inc_ref().ptr());
                vh::log(logger, vh::INFO, "Briefbuilder selected %d chunks (%d tokens)", py::int_(selected.size()),
                        py::int_(packed.used));
                return std::move(selected);
            },
            "The memory texts for `query` that fit the token budget, best first.\n\n"
            "Each tier is asked for `k_per_tier` hits at the caller's role level; a hit scores\n"
            "similarity x tier weight (x recency for the user tier); a repeated text keeps its\n"
            "best-scoring hit; chunks are taken in rank order while they fit the budget.")
        .method(
            "def _decay_by_recency(self, created_at) -> float",
            [](vh::Args& a) -> py::object {
                Now now;
                now.when = utc_now();
                return py::float_(decay(a[0], age_seconds(now, a[1], false)));
            },
            "0.5 ** (age in hours / RECENCY_HALFLIFE_HOURS) for an aware creation time.")
        .method(
            "def _combine_score(self, sim, recency_factor, tier: str) -> float",
            [](vh::Args& a) -> py::object {
                double sim = real(a[1]);
                double recency = real(a[2]);
                return py::float_(combine(a[0], sim, recency, a[3]));
            },
            "sim x SIM_SCALE x recency_factor x TIER_WEIGHTS[tier].")
        .method(
            "def _fetch_thread(self, query: 'str', thread_id: 'str', k: 'int', *, user_id: 'str', "
            "org_id: 'Optional[str]' = None, role_level: 'int' = 0) -> list",
            [](vh::Args& a) -> py::object {
                Request r;
                r.k = vh::whole_number(a[3], "k");
                r.role_level = vh::whole_number(a[6], "role_level");
                need_str(a[1], "query");
                need_str(a[2], "thread_id");
                need_str(a[4], "user_id");
                vh::require_str(a[5], "org_id", true);
                r.query = py::reinterpret_borrow<py::object>(a[1]);
                r.thread_id = py::reinterpret_borrow<py::object>(a[2]);
                r.user_id = py::reinterpret_borrow<py::object>(a[4]);
                r.org_id = py::reinterpret_borrow<py::object>(a[5]);
                return direct_fetch(a[0], THREAD, r);
            },
            "Scored hits of the conversation thread (recency 1.0) as MemoryChunk records.")
        .method(
            "def _fetch_user(self, query: 'str', user_id: 'str', org_id: 'str', role_level: 'int', k: 'int') -> list",
            [](vh::Args& a) -> py::object {
                Request r;
                r.role_level = vh::whole_number(a[4], "role_level");
                r.k = vh::whole_number(a[5], "k");
                need_str(a[1], "query");
                need_str(a[2], "user_id");
                need_str(a[3], "org_id");
                r.query = py::reinterpret_borrow<py::object>(a[1]);
                r.user_id = py::reinterpret_borrow<py::object>(a[2]);
                r.org_id = py::reinterpret_borrow<py::object>(a[3]);
                return direct_fetch(a[0], USER, r);
            },
            "Scored hits of the user's memory visible at `role_level`, weighted by age.")
        .method(
            "def _fetch_org(self, query: 'str', org_id: 'str', k: 'int', *, role_level: 'int' = 0) -> list",
            [](vh::Args& a) -> py::object {
                Request r;
                r.k = vh::whole_number(a[3], "k");
                r.role_level = vh::whole_number(a[4], "role_level");
                need_str(a[1], "query");
                need_str(a[2], "org_id");
                r.query = py::reinterpret_borrow<py::object>(a[1]);
                r.org_id = py::reinterpret_borrow<py::object>(a[2]);
                return direct_fetch(a[0], ORG, r);
            },
            "Scored hits of the organisation's memory visible at `role_level`.")
        .method(
            "def _fetch_global(self, query: 'str', k: 'int', *, role_level: 'int' = 0) -> list",
            [](vh::Args& a) -> py::object {
                Request r;
                r.k = vh::whole_number(a[2], "k");
                r.role_level = vh::whole_number(a[3], "role_level");
                need_str(a[1], "query");
                r.query = py::reinterpret_borrow<py::object>(a[1]);
                return direct_fetch(a[0], GLOBAL, r);
            },
            "Scored hits of the global memory visible at `role_level`.");
    py::object built = cls.build();

    py::dict ns = py::reinterpret_borrow<py::dict>(built.attr("__dict__").attr("copy")());
    for (int t = 0; t < 4; ++t) own().fetch[t] = py::object(ns[kFetchName[t]]).release().ptr();
    own().combine = py::object(ns["_combine_score"]).release().ptr();
    own().decay = py::object(ns["_decay_by_recency"]).release().ptr();

    // The required keyword-only arguments show as required: the defaults
    // above only let the body name the first one left out.
    py::object kwdefaults = built.attr("__dict__")["build_context"].attr("__kwdefaults__");
    for (const char* name : kRequired) kwdefaults.attr("pop")(name);
}
