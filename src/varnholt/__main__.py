"""`python -m varnholt <module> [args...]`: run a module's command-line block.

Extension modules cannot run as `__main__`, so each one with a command-line
block exports `_main(argv)`; its console script `varnholt-<module>` names it.
"""
import sys
from importlib.metadata import entry_points

USAGE = "usage: python -m varnholt <module> [args...]   (python -m varnholt <module> --help for one)"

if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
    names = sorted(e.name[len("varnholt-"):] for e in entry_points(group="console_scripts")
                   if e.name.startswith("varnholt-"))
    print(f"{USAGE}\nmodules: {', '.join(names)}", file=sys.stdout if len(sys.argv) > 1 else sys.stderr)
    sys.exit(0 if len(sys.argv) > 1 else 2)
name = sys.argv[1].rsplit(".", 1)[-1]
found = entry_points(group="console_scripts", name=f"varnholt-{name}")
if not found:
    print(f"python -m varnholt: no command-line block named {sys.argv[1]!r} (--help lists them)", file=sys.stderr)
    sys.exit(2)
sys.argv = [sys.argv[1], *sys.argv[2:]]
sys.exit(next(iter(found)).load()())
