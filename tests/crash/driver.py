"""Throw everything a careless or hostile caller could at one varnholt module.

Run as `python -m tests.crash.driver <dotted module>` in a child process (the
test does that, with a scratch folder as working directory and home). It
discovers every C++ callable of the module (module functions, classes and
their methods, class and static methods, properties, constructors) and calls
each with:

- wrong call shapes (no arguments, too many, an unknown keyword);
- a hostile value in each parameter in turn, the others well-formed;
- a wrong `self` (or `cls`);
- each module attribute, each class attribute and each piece of instance
  state replaced by a hostile value;
- subclasses whose overridden methods and properties answer wrong types or
  raise;
- well-formed calls from several threads at once.

Python errors are the expected outcome. Any exception whose text shows C++ or
binding internals, a SystemError, or the kit's last-resort texts is printed as
a `FAIL` line; a crash or a hang ends the process, and the last `CASE` line
says which call did it. The run ends with a `DONE` line.
"""
import asyncio
import faulthandler
import importlib
import inspect
import itertools
import logging
import os
import sys
import types
import typing
import time
import warnings

from tests.crash.settings import ENVIRONMENT, SETTINGS

# VH_CRASH_NO_EXEMPT=1 judges the callables built to fail too (the test of
# the driver itself).
FAULTY = set() if os.environ.get("VH_CRASH_NO_EXEMPT") else {key for key, s in SETTINGS.items() if s.get("faulty")}
CALL_TIMEOUT = float(os.environ.get("VH_CRASH_CALL_TIMEOUT", "30"))

# Texts no caller may ever see.
FOREIGN = ("Unable to cast", "Unable to convert", "std::", "pybind11", "C++ type", "incompatible function arguments",
           "basic_string", "internal error in a varnholt module", "bad argument type for a built-in operation",
           "bad argument to internal function")


# ---------------------------------------------------------------------------
# Hostile values
# ---------------------------------------------------------------------------

class Boom(Exception):
    """What the hostile objects raise."""


def _boom(*_args, **_kwargs):
    raise Boom("hostile")


class Evil:
    """Every protocol raises."""

    __str__ = __repr__ = __eq__ = __ne__ = __lt__ = __hash__ = __len__ = __iter__ = __bool__ = _boom
    __index__ = __int__ = __float__ = __getitem__ = __contains__ = __call__ = __fspath__ = _boom

    def __getattr__(self, name):
        raise Boom(name)


class OddNumbers:
    """Protocols that answer out of range or with the wrong type."""

    def __index__(self):
        return 2**200

    def __len__(self):
        return 2**70

    def __bool__(self):
        return "yes"

    def __hash__(self):
        return 2**100

    def __str__(self):
        return 7

    def __repr__(self):
        return None

    def __iter__(self):
        return 5


class EvilStr(str):
    """A text whose every method answers strangely."""

    def __str__(self):
        return self

    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = str.__hash__

    def __len__(self):
        return -1

    def find(self, *a):
        return 2**100

    def strip(self, *a):
        return object()

    def upper(self, *a):
        return 5

    lower = split = startswith = endswith = replace = encode = format = join = upper


class RaisingStr(str):
    __str__ = __eq__ = __hash__ = __len__ = __iter__ = strip = upper = lower = split = _boom


class PairlessDict(dict):
    """A mapping whose views answer lists, non-pairs and failures."""

    def items(self):
        return [[1], (1, 2, 3), "ab", 5]

    def keys(self):
        raise Boom("keys")

    def get(self, *a):
        return Evil()


class RaisingList(list):
    def __iter__(self):
        yield 1
        raise Boom("iter")

    def __len__(self):
        return 2**62


def _deep_list(depth=10**5):
    v = []
    for _ in range(depth):
        v = [v]
    return v


def _deep_dict(depth=10**5):
    v = {}
    for _ in range(depth):
        v = {"k": v}
    return v


def _exhausted():
    g = (i for i in ())
    list(g)
    return g


HOSTILE = [
    ("None", lambda: None), ("True", lambda: True), ("0", lambda: 0), ("-1", lambda: -1),
    ("2**200", lambda: 2**200), ("-2**200", lambda: -2**200), ("nan", lambda: float("nan")),
    ("inf", lambda: float("inf")), ("1.5", lambda: 1.5), ("''", lambda: ""), ("surrogate", lambda: "x\ud800y"),
    ("long text", lambda: "://@?&key=" * 20000), ("bytes", lambda: b"\xff\x00"), ("[]", lambda: []),
    ("{}", lambda: {}), ("()", lambda: ()), ("set", lambda: {1}), ("object()", lambda: object()),
    ("type", lambda: int), ("deep list", _deep_list), ("deep dict", _deep_dict), ("Evil", Evil),
    ("OddNumbers", OddNumbers), ("EvilStr", lambda: EvilStr("evil")), ("RaisingStr", lambda: RaisingStr("r")),
    ("PairlessDict", lambda: PairlessDict(a=1)), ("RaisingList", lambda: RaisingList([1, 2])),
    ("raising callable", lambda: _boom), ("exhausted generator", _exhausted),
    ("list of Evil", lambda: [Evil(), EvilStr("e")]), ("dict of Evil", lambda: {"k": Evil(), "key": OddNumbers()}),
]

# Fewer, for the combinations (attribute substitution, overrides).
SUBSTITUTES = [
    ("None", lambda: None), ("object()", lambda: object()), ("[]", lambda: []), ("EvilStr", lambda: EvilStr("evil")),
    ("callable -> Evil", lambda: (lambda *a, **k: Evil())), ("raising callable", lambda: _boom),
    ("PairlessDict", lambda: PairlessDict(a=1)),
]

ANSWERS = [
    ("None", lambda: None), ("nan", lambda: float("nan")), ("object()", lambda: object()),
    ("2**200", lambda: 2**200), ("EvilStr", lambda: EvilStr("evil")), ("Evil", Evil), ("[Evil]", lambda: [Evil()]),
    ("PairlessDict", lambda: PairlessDict(a=1)),
]


# ---------------------------------------------------------------------------
# Discovery
# ---------------------------------------------------------------------------

def is_native(fn):
    """A callable whose body is C++: the kit's types or the binding's functions."""
    t = type(fn)
    if repr(t) in ("<class 'varnholt.function'>", "<class 'varnholt.method'>"):
        return True
    if isinstance(fn, types.BuiltinFunctionType) and str(getattr(fn, "__module__", "") or "").startswith("varnholt"):
        return True
    return t.__name__ == "instancemethod"


class Entry:
    """One C++ callable and how to reach it."""

    def __init__(self, module, owner, name, kind, raw):
        self.module, self.owner, self.name, self.kind, self.raw = module, owner, name, kind, raw
        self.qualname = f"{owner.__qualname__}.{name}" if owner is not None else name
        self.key = f"{module}:{self.qualname}"
        self.settings = SETTINGS.get(self.key, {})

    def __repr__(self):
        return self.key


def discover(mod):
    entries, classes = [], []
    for name, value in sorted(vars(mod).items()):
        if name.startswith("__"):
            continue
        if is_native(value):
            entries.append(Entry(mod.__name__, None, name, "function", value))
        elif isinstance(value, type) and value.__module__ == mod.__name__:
            classes.append(value)
    for cls in classes:
        for name, value in sorted(vars(cls).items()):
            if isinstance(value, (classmethod, staticmethod)) and is_native(value.__func__):
                kind = "classmethod" if isinstance(value, classmethod) else "staticmethod"
                entries.append(Entry(mod.__name__, cls, name, kind, value.__func__))
            elif isinstance(value, property) and value.fget is not None and is_native(value.fget):
                entries.append(Entry(mod.__name__, cls, name, "property", value.fget))
            elif is_native(value):
                if name == "__new__":
                    kind = "staticmethod"
                elif type(value).__name__ in ("method", "instancemethod"):
                    kind = "method"
                else:  # the kit binds a class method through __get__; a function stays itself
                    kind = "classmethod" if isinstance(value.__get__(None, cls), types.MethodType) else "staticmethod"
                entries.append(Entry(mod.__name__, cls, name, kind, value))
    return entries, classes


# ---------------------------------------------------------------------------
# Well-formed arguments
# ---------------------------------------------------------------------------

def good_value(param):
    ann = param.annotation
    if param.default is not inspect.Parameter.empty:
        return param.default
    if typing.get_origin(ann) is typing.Union:
        args = [a for a in typing.get_args(ann) if a is not type(None)]
        ann = args[0] if args else str
    origin = typing.get_origin(ann) or ann
    for t, v in ((bool, False), (int, 1), (float, 1.0), (str, "x"), (list, []), (dict, {}), (tuple, ()),
                 (bytes, b"x"), (set, set())):
        if origin is t:
            return v
    return "x"


def signature_of(fn):
    try:
        return inspect.signature(fn)
    except (TypeError, ValueError):
        return None


def good_call(sig, skip_first=False):
    """(args, kwargs) that fit `sig`; None when it has none to offer."""
    args, kwargs = [], {}
    if sig is None:
        return args, kwargs
    params = list(sig.parameters.values())
    if skip_first and params:
        params = params[1:]
    for p in params:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        if p.default is not p.empty:
            continue
        if p.kind == p.KEYWORD_ONLY:
            kwargs[p.name] = good_value(p)
        else:
            args.append(good_value(p))
    return args, kwargs


# ---------------------------------------------------------------------------
# Calling
# ---------------------------------------------------------------------------

class Runner:
    def __init__(self, module):
        self.module = module
        self.cases = 0
        self.failures = 0
        self.loop = asyncio.new_event_loop()

    def case(self, text):
        self.cases += 1
        print("CASE", text, flush=True)
        faulthandler.dump_traceback_later(CALL_TIMEOUT, exit=True)

    def judge(self, text, exc):
        if text.split(" ", 1)[0] in FAULTY:
            return
        chain, seen = exc, set()
        while chain is not None and id(chain) not in seen:
            seen.add(id(chain))
            try:
                message = str(chain)
            except Exception:  # an error whose text itself fails is not ours to judge
                message = ""
            if isinstance(chain, SystemError) or any(m in message for m in FOREIGN):
                self.failures += 1
                print("FAIL", text, "->", f"{type(chain).__name__}: {message[:300]!r}", flush=True)
                return
            chain = chain.__cause__ or (None if chain.__suppress_context__ else chain.__context__)

    def call(self, text, fn, *args, **kwargs):
        """Call and drain what the call hands back; judge any error."""
        self.case(text)
        began = time.monotonic()
        try:
            result = fn(*args, **kwargs)
            self.drain(result)
            return result
        except (Exception, SystemExit) as exc:
            self.judge(text, exc)
        finally:
            faulthandler.cancel_dump_traceback_later()
            spent = time.monotonic() - began
            if spent > 0.5:
                print("SLOW", f"{spent:.1f} s", text, flush=True)
        return None

    def drain(self, result):
        if inspect.isawaitable(result):
            async def waited():
                return await asyncio.wait_for(result, CALL_TIMEOUT / 2)
            self.loop.run_until_complete(waited())
        elif inspect.isgenerator(result) or type(result).__name__ == "generator":
            try:
                for _ in itertools.islice(result, 50):
                    pass
            finally:
                close = getattr(result, "close", None)
                if close:
                    close()
        elif inspect.isasyncgen(result):
            async def pull():
                async for _ in result:
                    pass
            self.loop.run_until_complete(asyncio.wait_for(pull(), CALL_TIMEOUT / 2))


# ---------------------------------------------------------------------------
# Instances
# ---------------------------------------------------------------------------

def concrete(cls):
    """`cls`, or a subclass that fills in its abstract methods."""
    abstract = getattr(cls, "__abstractmethods__", ())
    if not abstract:
        return cls
    ns = {name: (lambda self, *a, **k: None) for name in abstract}
    try:
        return type(cls.__name__, (cls,), ns)
    except Exception:
        return cls


RECIPES = {}  # class -> (args, kwargs) that built it
PREPARED = {}  # settings key -> keyword arguments from its "init"


def init_kwargs(key):
    init = SETTINGS.get(key, {}).get("init")
    if callable(init):
        if key not in PREPARED:
            PREPARED[key] = init()
        return dict(PREPARED[key])
    return None if init is None else dict(init)


def build(cls, module, recipe_of=None):
    """An instance of `cls` made from well-formed arguments, or None."""
    init = init_kwargs(f"{module}:{(recipe_of or cls).__qualname__}")
    attempts = []
    if recipe_of in RECIPES:
        attempts.append(RECIPES[recipe_of])
    if init is not None:
        attempts.append(((), dict(init)))
    attempts.append(((), {}))
    sig = signature_of(cls)
    if sig is not None:
        args, kwargs = good_call(sig)
        attempts.append((tuple(args), kwargs))
    init_sig = signature_of(cls.__init__) if cls.__init__ is not object.__init__ else None
    if init_sig is not None:  # a C++ __init__ whose class shows no signature of its own
        args, kwargs = good_call(init_sig, skip_first=True)
        attempts.append((tuple(args), kwargs))
    attempts.append(((), {"api_key": "test-key"}))
    for args, kwargs in attempts:
        try:
            inst = cls(*args, **kwargs)
        except BaseException:
            continue
        RECIPES.setdefault(recipe_of or cls, (args, kwargs))
        return inst
    return None


def target(entry, cls, instance):
    """What a caller calls for `entry`: the bound method, the class's, or the function."""
    if entry.kind == "function":
        return entry.raw
    if entry.kind in ("classmethod", "staticmethod"):
        if entry.name == "__new__":
            return lambda *a, **k: entry.raw(cls, *a, **k)
        return getattr(cls, entry.name)
    if instance is None:
        return None
    if entry.kind == "property":
        return lambda: getattr(instance, entry.name)
    if entry.name == "__init__":
        return lambda *a, **k: entry.raw(instance, *a, **k)
    return getattr(instance, entry.name)


# ---------------------------------------------------------------------------
# The rounds
# ---------------------------------------------------------------------------

def blocked(entry, cls):
    if entry.settings.get("skip"):
        return True
    # A thread's run loop is meant for start(); called directly it may wait
    # for ever on purpose.
    import threading
    return entry.name == "run" and cls is not None and issubclass(cls, threading.Thread)


def round_arguments(r, entry, cls, instance):
    fn = target(entry, cls, instance)
    if fn is None or blocked(entry, cls):
        return
    sig = signature_of(entry.raw)
    bound_first = entry.kind in ("method", "classmethod", "property") or entry.name == "__new__"
    args, kwargs = good_call(sig, skip_first=bound_first)
    label = entry.key
    r.call(f"{label} well-formed", fn, *args, **kwargs)
    if entry.kind == "property":
        return
    r.call(f"{label} no arguments", fn)
    r.call(f"{label} too many", fn, *args, *([None] * 12), **kwargs)
    r.call(f"{label} unknown keyword", fn, *args, __nope__=1, **kwargs)
    if sig is None:
        return
    params = [p for p in sig.parameters.values()][1 if bound_first else 0:]
    for p in params:
        for hname, make in HOSTILE:
            a, k = list(args), dict(kwargs)
            if p.kind == p.VAR_POSITIONAL:
                a = a + [make()]
            elif p.kind == p.VAR_KEYWORD:
                k["extra"] = make()
            elif p.kind == p.KEYWORD_ONLY or p.default is not p.empty:
                k[p.name] = make()
            else:
                index = [q for q in params if q.kind in (q.POSITIONAL_ONLY, q.POSITIONAL_OR_KEYWORD)
                         and q.default is q.empty].index(p)
                a[index] = make()
            r.call(f"{label} {p.name}={hname}", fn, *a, **k)


def round_wrong_self(r, entry, cls):
    if entry.kind == "function" or entry.kind == "staticmethod" and entry.name != "__new__":
        return
    sig = signature_of(entry.raw)
    args, kwargs = good_call(sig, skip_first=True)
    wrong = [("None", None), ("object()", object()), ("1", 1), ("str", "s"), ("Evil", Evil()), ("type", int)]
    for sname, bad in wrong:
        r.call(f"{entry.key} self={sname}", entry.raw, bad, *args, **kwargs)


def everything(r, entries, classes, instances, module):
    """Each callable once, well-formed (the probe after a substitution)."""
    for entry in entries:
        cls = entry.owner
        inst = instances.get(cls)
        fn = target(entry, cls, inst)
        if fn is None or blocked(entry, cls) or entry.name in ("__init__", "__new__"):
            continue
        sig = signature_of(entry.raw)
        bound_first = entry.kind in ("method", "classmethod", "property")
        args, kwargs = good_call(sig, skip_first=bound_first)
        r.call(f"{entry.key} after {r.context}", fn, *args, **kwargs)
    for cls in classes:
        r.call(f"{module}:{cls.__qualname__}() after {r.context}", build_or_raise, cls, module)


def build_or_raise(cls, module):
    args, kwargs = RECIPES.get(cls, ((), init_kwargs(f"{module}:{cls.__qualname__}") or {}))
    return concrete(cls)(*args, **kwargs)


def round_module_attributes(r, mod, entries, classes, instances):
    for name in sorted(vars(mod)):
        if name.startswith("__"):
            continue
        original = vars(mod)[name]
        for sname, make in SUBSTITUTES:
            setattr(mod, name, make())
            r.context = f"{mod.__name__}.{name}={sname}"
            try:
                everything(r, entries, classes, instances, mod.__name__)
            finally:
                setattr(mod, name, original)


def class_data(cls):
    for name, value in sorted(vars(cls).items()):
        if name.startswith("__") or callable(value) or isinstance(value, (classmethod, staticmethod, property)):
            continue
        if name.startswith("_abc") or name.startswith("model_") or name.startswith("__pydantic"):
            continue
        yield name, value


def round_class_attributes(r, cls, entries, instances, module):
    mine = [e for e in entries if e.owner is cls]
    for name, original in list(class_data(cls)):
        for sname, make in SUBSTITUTES:
            try:
                setattr(cls, name, make())
            except Exception:
                continue
            r.context = f"{cls.__qualname__}.{name}={sname}"
            try:
                everything(r, mine, [], instances, module)
            finally:
                try:
                    setattr(cls, name, original)
                except Exception:
                    pass


def round_instance_state(r, cls, entries, instances, module):
    inst = instances.get(cls)
    if inst is None:
        return
    state = getattr(inst, "__dict__", None)
    if not isinstance(state, dict):
        return
    mine = [e for e in entries if e.owner is cls]
    for name in sorted(state):
        original = state[name]
        for sname, make in SUBSTITUTES:
            state[name] = make()
            r.context = f"self.{name}={sname}"
            try:
                everything(r, mine, [], instances, module)
            finally:
                state[name] = original


def round_overrides(r, cls, entries, module):
    """Subclasses whose own methods and properties answer the wrong thing."""
    mine = [e for e in entries if e.owner is cls and e.kind in ("method", "property")
            and not e.name.startswith("__")]
    for victim in mine:
        for aname, make in ANSWERS:
            if victim.kind == "property":
                member = property(lambda self, make=make: make())
            else:
                member = lambda self, *a, make=make, **k: make()  # noqa: E731
            try:
                sub = type(cls.__name__, (concrete(cls),), {victim.name: member, "__module__": "tests.crash"})
            except Exception:
                continue
            inst = build(sub, module, recipe_of=cls)
            if inst is None:
                continue
            r.context = f"{cls.__qualname__}.{victim.name} answering {aname}"
            everything(r, [e for e in mine if e is not victim], [], {cls: inst}, module)
        # ... and raising.
        member = property(_boom) if victim.kind == "property" else _boom
        try:
            sub = type(cls.__name__, (concrete(cls),), {victim.name: member, "__module__": "tests.crash"})
        except Exception:
            continue
        inst = build(sub, module, recipe_of=cls)
        if inst is not None:
            r.context = f"{cls.__qualname__}.{victim.name} raising"
            everything(r, [e for e in mine if e is not victim], [], {cls: inst}, module)


def round_threads(r, entries, instances):
    """Each callable, well-formed, from several threads at once."""
    import threading

    for entry in entries:
        cls = entry.owner
        fn = target(entry, cls, instances.get(cls))
        if fn is None or blocked(entry, cls) or entry.name in ("__init__", "__new__", "_main"):
            continue
        sig = signature_of(entry.raw)
        args, kwargs = good_call(sig, skip_first=entry.kind in ("method", "classmethod", "property"))
        errors = []

        def work():
            for _ in range(3):
                try:
                    result = fn(*args, **kwargs)
                    if inspect.iscoroutine(result) or type(result).__name__ in ("coroutine", "generator"):
                        result.close()
                except (Exception, SystemExit) as exc:
                    errors.append(exc)

        r.case(f"{entry.key} from 4 threads")
        threads = [threading.Thread(target=work, daemon=True) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        faulthandler.cancel_dump_traceback_later()
        for exc in errors:
            r.judge(f"{entry.key} from 4 threads", exc)


def quiet_logging():
    """Every record is formatted (so lazy arguments are exercised) and dropped."""

    class Formatting(logging.Handler):
        def emit(self, record):
            self.format(record)

    root = logging.getLogger()
    root.handlers[:] = [Formatting()]
    root.setLevel(logging.DEBUG)
    logging.raiseExceptions = False


def local_services():
    """The model-service fakes, and every client pointed at them. Nothing else
    is reachable: any other address goes through a proxy that is not there."""
    import socket

    from tests.fakes.gemini import FakeGemini
    from tests.fakes.ollama import FakeOllama
    from tests.fakes.openai_compat import FakeOpenAI

    openai, ollama, gemini = FakeOpenAI().start(), FakeOllama().start(), FakeGemini().start()
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        dead = f"http://127.0.0.1:{s.getsockname()[1]}"
    os.environ.update({
        "OPENAI_API_KEY": "sk-crash-test", "OPENAI_BASE_URL": openai.base_url,
        "XAI_API_KEY": "xai-crash-test", "XAI_API_BASE": openai.base_url,
        "GOOGLE_API_KEY": "gm-crash-test", "GEMINI_API_KEY": "gm-crash-test", "GOOGLE_GEMINI_BASE_URL": gemini.base_url,
        "OLLAMA_HOST": ollama.base_url, "HTTP_PROXY": dead, "HTTPS_PROXY": dead, "http_proxy": dead,
        "https_proxy": dead, "NO_PROXY": "127.0.0.1,localhost", "no_proxy": "127.0.0.1,localhost",
        "ANONYMIZED_TELEMETRY": "False",
    })
    os.environ.update({k: os.path.abspath(v) if v.startswith("./") else v for k, v in ENVIRONMENT.items()})
    return openai, ollama, gemini


def main(name):
    started = time.monotonic()
    services = local_services()  # noqa: F841  (kept alive for the run)
    warnings.simplefilter("ignore")
    faulthandler.enable()
    sys.argv = [name]
    sys.setrecursionlimit(1000)
    quiet_logging()
    mod = importlib.import_module(name)
    entries, classes = discover(mod)
    print("FOUND", len(entries), "callables in", len(classes), "classes", flush=True)
    r = Runner(name)
    r.context = ""
    instances = {cls: build(concrete(cls), name, recipe_of=cls) for cls in classes}
    for cls, inst in instances.items():
        if inst is None:
            print("NOTE no instance of", cls.__qualname__, flush=True)
    for entry in entries:
        cls = entry.owner
        round_arguments(r, entry, concrete(cls) if cls else None, instances.get(cls))
        round_wrong_self(r, entry, cls)
    round_threads(r, entries, instances)
    round_module_attributes(r, mod, entries, classes, instances)
    for cls in classes:
        round_class_attributes(r, cls, entries, instances, name)
        round_instance_state(r, cls, entries, instances, name)
        round_overrides(r, cls, entries, name)
    print("DONE", r.cases, "cases", r.failures, "failures", f"{time.monotonic() - started:.1f} s", flush=True)


if __name__ == "__main__":
    main(sys.argv[1])
