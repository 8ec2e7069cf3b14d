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

# With the routing to the run session on (no test kind): a record kept for the run session (goal:
# under 1 us, as a dropped one), and a WARNING, whose hand-over to the offline run happens
# synchronously in the logging thread.
import os  # noqa: E402
import tempfile  # noqa: E402
import types  # noqa: E402

GOAL_HANDOVER_US = 20.0
os.environ["HOME"] = tempfile.mkdtemp()
from tessaly.vexil.injected_names import InjectedNames, injected_holder  # noqa: E402
from tessaly.vexil.telemetry import RunTracker, UserDb  # noqa: E402

import tessaly.vexil.settings as settings_module  # noqa: E402
real_settings = settings_module.get_settings


def unit_settings():  # the tracker then registers nothing: its run stays offline
    s = real_settings()
    s.test_kind = "unit"
    return s


settings_module.get_settings = unit_settings
tracker = RunTracker(events_api=None, user_db=UserDb(),
                     core=types.SimpleNamespace(config=None, debugger=None))
settings_module.get_settings = real_settings
injected_holder.install(InjectedNames.core, types.SimpleNamespace(run_session=tracker))
offline = tracker.offline_run
# A manager of its own, as an ordinary run makes it (the one above made its console handler when
# the threshold was printed, which loads the logging package into the road of every record).
from tessaly.vexil import constants  # noqa: E402
from tessaly.vexil.logs import LogManager  # noqa: E402
constants.ACCOUNT_SERVICE_URL = "https://127.0.0.1:9/api"  # records are kept only for a configured service
routed = LogManager().get_logger("tessaly.vexil.bench")
M = 20_000
kept = min(timeit.repeat(lambda: routed.info("kept"), number=M, repeat=5)) / M - baseline
with_data = min(timeit.repeat(lambda: routed.info("kept", data={"path": "p", "count": 3}), number=M, repeat=5)) / M \
    - baseline
handover = min(timeit.repeat(lambda: routed.warning("handed over"), number=M, repeat=5)) / M - baseline
print(f"routing on: Logger.info(msg) kept          {kept * 1e6:7.3f} us per call "
      f"(goal: under {GOAL_US:.1f} us -> {'met' if kept * 1e6 < GOAL_US else 'NOT met'};"
      f" the hand-overs of full buffers included)")
print(f"routing on: Logger.info(msg, data) kept    {with_data * 1e6:7.3f} us per call "
      f"(goal: under {GOAL_US:.1f} us -> {'met' if with_data * 1e6 < GOAL_US else 'NOT met'};"
      " the data is made plain and ASCII, and the settings are read for the test kind)")
print(f"routing on: Logger.warning(msg) handed over {handover * 1e6:7.3f} us per call "
      f"(goal: under {GOAL_HANDOVER_US:.0f} us -> {'met' if handover * 1e6 < GOAL_HANDOVER_US else 'NOT met'};"
      f" {len(offline.events)} events kept offline, {offline.dropped_events} dropped)")
