"""Texts that the running interpreter decides (they differ between CPython
versions): tests compare with these, never with a fixed copy."""
import abc


def error_text(fn, *args):
    """The message of the error that `fn(*args)` raises."""
    try:
        fn(*args)
    except Exception as e:
        return str(e)
    raise AssertionError(f"{fn!r}{args!r} raised nothing")


def abstract_message(name, *methods):
    """The TypeError text for instantiating class `name` whose `methods` are abstract."""
    cls = abc.ABCMeta(name, (abc.ABC,), {m: abc.abstractmethod(lambda self: None) for m in methods})
    return error_text(cls)
