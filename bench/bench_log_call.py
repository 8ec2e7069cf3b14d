"""Cost of a log call that the level filter drops (a debug record while debug logging is off).

Run with the built tree on PYTHONPATH:  python3.11 bench/bench_log_call.py
"""
import timeit

from tessaly.vexil.logs import log_manager

GOAL_US = 1.0
N = 200_000

logger = log_manager.get_logger("tessaly.vexil.bench")
cases = {
    "Logger.debug(msg)": lambda: logger.debug("not shown"),
    "Logger.debug(msg, data=...)": lambda: logger.debug("not shown", data={"k": 1}),
    "LogManager.log(name, DEBUG, msg)": lambda: log_manager.log("bench", 10, "not shown"),
}
baseline = min(timeit.repeat(lambda: None, number=N, repeat=5)) / N
print(f"manager level {log_manager.level}; console threshold {log_manager.console_handler.level}")
worst = 0.0
for name, call in cases.items():
    per_call = min(timeit.repeat(call, number=N, repeat=5)) / N - baseline
    worst = max(worst, per_call)
    print(f"{name:36s} {per_call * 1e6:7.3f} us per call")
print(f"goal: under {GOAL_US:.1f} us per call -> {'met' if worst * 1e6 < GOAL_US else 'NOT met'}")
