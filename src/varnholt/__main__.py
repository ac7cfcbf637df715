"""`python -m varnholt <module> [args...]`: run a module's command-line block.

Extension modules cannot run as `__main__`, so each one with a command-line
block exports `_main(argv)`; its console script `varnholt-<module>` names it.
"""
import sys
from importlib.metadata import entry_points

if len(sys.argv) < 2:
    sys.exit("usage: python -m varnholt <module> [args...]")
name = sys.argv[1].rsplit(".", 1)[-1]
found = entry_points(group="console_scripts", name=f"varnholt-{name}")
if not found:
    sys.exit(f"varnholt: no command-line block named {sys.argv[1]!r}")
sys.argv = [sys.argv[1], *sys.argv[2:]]
sys.exit(next(iter(found)).load()())
