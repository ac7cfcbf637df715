"""The few callables that need a word before the crash driver may call them.

Keys are "<module>:<qualname>". Everything else is discovered and called as
it is. Keep this small: a callable belongs here only when calling it with
well-formed arguments would block, or when its class cannot be built from its
signature alone.

- "skip": the callable is only called with a wrong `self` (for example a run
  loop that waits until another thread stops it: called directly it waits
  for ever, exactly as the same code written in Python would).
- "init": keyword arguments that build an instance of the class.
- "faulty": the callable is built to fail (the kit's own tests of its last
  line of defence): only a crash or a hang counts against it.
"""

SETTINGS = {
    "varnholt._interop_probe:Ticker.run": {"skip": "a run loop that waits to be stopped"},
    "varnholt._interop_probe:unchecked_head": {"faulty": "hands any value to a tuple-only call"},
    "varnholt._interop_probe:cpp_failure": {"faulty": "throws C++ exceptions"},
}
