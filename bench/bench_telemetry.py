"""Cost of handing a telemetry event to the run session in the producer's thread, with the
usage-events service stalled (every send blocks on the session worker): the online run's
add_event, and the offline run's while the run is not registered.

Goal: add_event under 5 us per call in both cases. Beside it, a plain Python list append and
the making of the event itself, for scale.

Run with the built tree on PYTHONPATH:  python3.11 bench/bench_telemetry.py
"""
import os
import tempfile
import threading
import time
import timeit
import types

os.environ["HOME"] = tempfile.mkdtemp()
from tessaly.vexil.injected_names import InjectedNames, injected_holder  # noqa: E402
from tessaly.vexil.telemetry import ReloadTelemetry, RunTracker, UserDb  # noqa: E402

GOAL_US = 5.0
N = 50_000
stalled = threading.Event()


class RunClient:
    def __getattr__(self, kind):
        return lambda data: stalled.wait()


class UserClient:
    def __init__(self, uuid):
        self.uuid = uuid

    def run(self, uuid):
        return RunClient()

    def start_run(self, record):
        return {"msg": None, "user_uuid": self.uuid}


class Api:
    def user(self, uuid):
        return UserClient(uuid)


core = types.SimpleNamespace(config=types.SimpleNamespace(watched_paths=[], ignored_paths=[]),
                             debugger=types.SimpleNamespace(enabled=False))
offline_tracker = RunTracker(events_api=Api(), user_db=UserDb(), core=core)
offline = offline_tracker.offline_run
tracker = RunTracker(events_api=Api(), user_db=UserDb(), core=core)
injected_holder.install(InjectedNames.core, core)
end = time.time() + 30
while not tracker.online_run and time.time() < end:
    time.sleep(0.05)
online = tracker.current_run
assert online, "the run did not register"

event = ReloadTelemetry(path="p.py", module="m", actions=["Update"])
plain = []
cases = {
    "list.append (plain Python)": lambda: plain.append(event),
    "making a ReloadTelemetry": lambda: ReloadTelemetry(path="p.py", module="m", actions=["Update"]),
    "OfflineRun.add_event": lambda: offline.add_event(event),
    "OnlineRun.add_event, service stalled": lambda: online.add_event(event),
}
baseline = min(timeit.repeat(lambda: None, number=N, repeat=5)) / N
worst = 0.0
for name, call in cases.items():
    per_call = min(timeit.repeat(call, number=N, repeat=5)) / N - baseline
    if "add_event" in name:
        worst = max(worst, per_call)
    print(f"{name:40s} {per_call * 1e6:7.3f} us per call")
print(f"threads: {threading.active_count()}  (the session worker, stalled, among them)")
print(f"goal: add_event under {GOAL_US:.1f} us per call -> {'met' if worst * 1e6 < GOAL_US else 'NOT met'}"
      f" (worst {worst * 1e6:.3f} us, {worst * 1e6 / GOAL_US:.2f} of the goal)")
