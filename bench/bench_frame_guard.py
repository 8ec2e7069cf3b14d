"""Cost of the frame guard on calls it passes over: a program run with `tessaly run` under the
developer's stub debugger (frame contexts on, no breakpoints, error handling "BreakpointPresent"),
timing functions of an instrumented module against the same source compiled plain in the same
process.

Goals (instrumented / plain): a function whose body does about 5 us of work at most 1.1x, one of
about 2 us at most 1.2x, a `try` in a loop with a body of about 200 ns at most 2.5x; a trivial
function (return a + b) at most 7x (the `with` on a C object, its call and `locals()` against a
plain call: the floor of this design).
"""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", REPO)).resolve()
sys.path.insert(0, str(REPO / "tests"))
from conftest import stub_debugger_code  # noqa: E402

WORK = """\
def trivial(a, b):
    return a + b

def body_2us(n):
    total = 0
    for i in range(n):
        total += i * i
    return total

def body_5us(n):
    total = 0
    for i in range(n):
        total += i * i
    return total

def try_loop(n, table):
    hits = 0
    for i in range(n):
        try:
            hits += table[i % 7] + len(str(i)) + len(repr(i * 0.5)) + len(hex(i))
        except KeyError:
            hits -= 1
    return hits
"""

MAIN = """\
import json, sys, timeit
import work
plain = {}
exec(compile(open(work.__file__).read(), "<plain>", "exec"), plain)
table = {k: k for k in range(7)}

def best(stmt, g, number):
    return min(timeit.repeat(stmt, globals=g, number=number, repeat=7)) / number

def pair(stmt, number):
    inst = best(stmt, {"f": work.__dict__, "table": table, **work.__dict__}, number)
    pl = best(stmt, {"f": plain, "table": table, **plain}, number)
    return inst, pl

# Loop counts that make the bodies take about 2 us and 5 us in plain python here.
def sized(target):
    n = 1
    while best("body_2us(%d)" % n, plain, 2000) < target:
        n += 1
    return n
n2, n5 = sized(2e-6), sized(5e-6)
out = {
    "trivial": pair("trivial(1, 2)", 200000),
    "2us": pair("body_2us(%d)" % n2, 20000),
    "5us": pair("body_5us(%d)" % n5, 10000),
    "try": pair("try_loop(1000, table)", 200),
    "instrumented": "__qz_mode__" in work.trivial.__code__.co_consts,
}
print("RESULT " + json.dumps(out), flush=True)
"""

GOALS = [("5us", "body of about 5 us", 1.1), ("2us", "body of about 2 us", 1.2),
         ("try", "try in a loop, body about 200 ns (per 1000 iterations)", 2.5), ("trivial", "trivial (return a + b)", 7.0)]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "home").mkdir()
        (folder / "work.py").write_text(WORK)
        (folder / "main.py").write_text(MAIN)
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(folder / "home"), QZ_PRINTLOGO="0",
                   PYDEVD_DISABLE_FILE_VALIDATION="1", QZ_QUICKCONFIG=json.dumps({"error_handling_mode": "BreakpointPresent"}))
        proc = subprocess.run([PYTHON, "-c", stub_debugger_code("main.py")], cwd=folder, env=env, capture_output=True,
                              text=True, timeout=600)
    line = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")]
    if not line:
        print(proc.stdout, proc.stderr, file=sys.stderr)
        sys.exit(1)
    result = json.loads(line[0][len("RESULT "):])
    if not result["instrumented"]:
        print("the module was not instrumented: no frame contexts in this run", file=sys.stderr)
        sys.exit(1)
    for key, what, goal in GOALS:
        inst, plain = result[key]
        ratio = inst / plain
        print(f"{what:58s} plain {plain * 1e9:9.0f} ns  guarded {inst * 1e9:9.0f} ns  "
              f"{ratio:5.2f}x (goal at most {goal}x) -> {'met' if ratio <= goal else 'NOT met'}")


if __name__ == "__main__":
    main()
