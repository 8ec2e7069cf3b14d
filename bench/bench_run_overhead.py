"""Start-up cost of the engine: `tessaly run` of an empty script against the plain interpreter.

Goal: the engine adds less than 40 ms. Prints the medians and the difference, for the
`tessaly` command (the console script pip installs) and for `python -m tessaly`, and for a module
outside the watched files run with -m (`-m json.tool` of a small file) against `python -m`.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", Path(__file__).resolve().parent.parent)).resolve()
RUNS = int(os.environ.get("RUNS", "15"))
GOAL = 0.040


def median_seconds(args, cwd, env):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        (work / "empty.py").write_text("")
        (work / "small.json").write_text('{"a": [1, 2, 3], "b": {"c": "d"}}')
        (work / "home").mkdir()
        env = dict(os.environ, PYTHONPATH=str(TREE), HOME=str(work / "home"),
                   PYDEVD_DISABLE_FILE_VALIDATION="1")
        # The console script as pip writes it.
        (work / "tessaly").write_text("import re\nimport sys\nfrom tessaly.launcher import main\n"
                                      "if __name__ == '__main__':\n"
                                      "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
                                      "    sys.exit(main())\n")
        plain = median_seconds([PYTHON, "empty.py"], work, env)
        command = median_seconds([PYTHON, "tessaly", "run", "empty.py"], work, env)
        module = median_seconds([PYTHON, "-m", "tessaly", "run", "empty.py"], work, env)
        plain_tool = median_seconds([PYTHON, "-m", "json.tool", "small.json"], work, env)
        tool = median_seconds([PYTHON, "tessaly", "run", "-m", "json.tool", "small.json"], work, env)
    print(f"python3.11 empty.py:                {plain * 1000:7.1f} ms (median of {RUNS})")
    print(f"tessaly run empty.py:               {command * 1000:7.1f} ms (median of {RUNS})")
    print(f"python3.11 -m tessaly run empty.py: {module * 1000:7.1f} ms (median of {RUNS})")
    print(f"python3.11 -m json.tool small.json: {plain_tool * 1000:7.1f} ms (median of {RUNS})")
    print(f"tessaly run -m json.tool small.json:{tool * 1000:7.1f} ms (median of {RUNS})")
    for label, engine, base in (("tessaly", command, plain), ("python -m tessaly", module, plain),
                                ("tessaly run -m json.tool", tool, plain_tool)):
        added = engine - base
        print(f"engine adds ({label}): {added * 1000:7.1f} ms (goal: under {GOAL * 1000:.0f} ms)"
              f" -> {'met' if added < GOAL else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
