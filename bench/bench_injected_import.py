"""What frame injection costs an import: the generated package of 200 modules of
bench_fast_import.py imported under the engine with frame contexts on (the developer stub-debugger
switch: every function and module body instrumented) against the same with frame contexts off,
in the same run.

Goals: without a cache (no byte-code cache, analysis cache off) at most 1.5x; from a warm cache
(the injected code cache written by an earlier run, against the plain code cache) at most 1.05x.
Each figure is the best of several fresh interpreters, the two runs taken in turn.

    PYTHONPATH=. /usr/bin/python3.11 bench/bench_injected_import.py
"""
from __future__ import annotations

import json
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_fast_import import MEASURE, PYTHON, best_of_pair, environment, make_package, timed  # noqa: E402

# The engine's launcher with the stub-debugger switch on or off (the harness's way of setting a
# developer setting: get_settings is replaced before the engine starts).
LAUNCHER = '''\
import sys
import tessaly.vexil.settings as _S
_real = _S.get_settings
def _settings():
    s = _real()
    s.stub_debugger = {stub!r}
    return s
_S.get_settings = _settings
sys.argv = ["tessaly", "run", *sys.argv[1:]]
from tessaly.launcher import main
main()
'''

# The measurement, and whether the engine instrumented the package (its functions' code holds
# the dispatch's mode name).
CHECK = '''
import builtins
contexts = builtins.__qz__.__qz_core__.frame_contexts
print("instrumented", contexts is not None and "__qz_mode__" in benchpkg.m1.helper_1.__code__.co_consts)
print(time.perf_counter() - start)
'''


def main() -> int:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        work, home = root / "work", root / "home"
        work.mkdir()
        home.mkdir()
        make_package(work)
        measure = MEASURE.format(folder=str(work), package="benchpkg")
        (work / "measure.py").write_text(measure.rsplit("print(", 1)[0] + CHECK)
        (work / "on.py").write_text(LAUNCHER.format(stub=True))
        (work / "off.py").write_text(LAUNCHER.format(stub=False))
        on, off = [PYTHON, "on.py", "measure.py"], [PYTHON, "off.py", "measure.py"]
        no_bytecode = {"PYTHONDONTWRITEBYTECODE": "1"}
        probe = subprocess.run(on, cwd=work, env=environment(home, {**no_bytecode, "QZ_CACHE": "0"}),
                               capture_output=True, text=True)
        if "instrumented True" not in probe.stdout:
            print("frame contexts could not be turned on in this build (no frame guard?):\n"
                  + probe.stdout + probe.stderr)
            return 1
        cold = {**no_bytecode, "QZ_CACHE": "0"}
        cold_off, cold_on = best_of_pair((off, environment(home, cold), None), (on, environment(home, cold), None), work)
        timed(off, work, environment(home, no_bytecode))  # writes the plain code cache
        timed(on, work, environment(home, no_bytecode))  # writes the injected code cache
        warm_off, warm_on = best_of_pair((off, environment(home, no_bytecode), None),
                                         (on, environment(home, no_bytecode), None), work)

    print(f"import of 200 modules, no cache:   frame contexts off {cold_off * 1000:7.1f} ms, on "
          f"{cold_on * 1000:7.1f} ms: {cold_on / cold_off:.2f}x (goal: at most 1.5x)")
    print(f"import of 200 modules, warm cache: frame contexts off {warm_off * 1000:7.1f} ms, on "
          f"{warm_on * 1000:7.1f} ms: {warm_on / warm_off:.2f}x (goal: at most 1.05x)")
    print(json.dumps({"cold": cold_on / cold_off, "warm": warm_on / warm_off}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
