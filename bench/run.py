"""Run benchmarks one after another, each in a process of its own, and report
the ones over their goals at the end: `python bench/run.py [FILE...]`
(default: every bench/bench_*.py). `make bench` runs it.

Every line a benchmark prints is shown as it comes, marked with the runtime it
was measured on. A benchmark misses its goal when
- it ends with a non-zero status: it checks its own goal and says why on its
  last line (or it failed: the last line of its error report), or
- it prints a line `# goal: ratio <= G` (or `< G`) and the next line that
  carries a ratio (`name: ours X, reference Y, ratio R`) is above it (or at
  it, for `<`).
Whatever one benchmark does, the next one runs. After the last, the lines over
their goals are listed again and the status is 1; 0 when none is.
"""
import glob
import os
import platform
import re
import subprocess
import sys

GOAL = re.compile(r"^#\s*goal:\s*ratio\s*(<=|<)\s*([0-9]*\.?[0-9]+)")
RATIO = re.compile(r"\bratio\s+([0-9]*\.?[0-9]+)")


def run_one(path, tag):
    """Run one benchmark, echoing its lines; the lines over their goals."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")  # its error lines stay in order with the others
    proc = subprocess.Popen([sys.executable, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, text=True, errors="replace")
    name = os.path.basename(path)
    missed, goal, last = [], None, ""
    for raw in proc.stdout:
        line = raw.rstrip("\n")
        print(f"{tag} {line}", flush=True)
        if line.strip():
            last = line.strip()
        found = GOAL.match(line)
        if found:
            goal = (found.group(1), float(found.group(2)), line.split(":", 1)[1].strip())
            continue
        ratio = RATIO.search(line)
        if ratio and goal is not None:
            op, bound, text = goal
            value = float(ratio.group(1))
            if value > bound or (op == "<" and value == bound):
                missed.append(f"{name}: {line} (goal: {text})")
            goal = None
    status = proc.wait()
    if status != 0:
        missed.append(f"{name}: exit status {status}: {last or '(no output)'}")
    return missed


def main(argv):
    files = argv or sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_*.py")))
    tag = f"[CPython {platform.python_version()}]"
    missed = []
    for path in files:
        missed += run_one(path, tag)
    runs = f"{len(files)} benchmark{'' if len(files) == 1 else 's'} run"
    if missed:
        print(f"{tag} == over their goals: {len(missed)} ({runs}) ==", flush=True)
        for line in missed:
            print(f"{tag} {line}", flush=True)
        return 1
    print(f"{tag} == no line over its goal ({runs}) ==", flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
