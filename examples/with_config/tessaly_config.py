"""A sample configuration: the engine loads `tessaly_config.py` from the working folder.

Run the program beside it from this folder: `cd examples/with_config && tessaly run app.py`.
"""
from pathlib import Path

from tessaly.vexil.core.config import BaseConfig


class Config(BaseConfig):
    # Watched besides the working folder (made absolute from the working folder).
    watched_paths = []
    # Never watched nor reloaded.
    ignored_paths = [Path("generated")]
    # Other files whose saves the engine hears of (beside ".py"); nothing of theirs reloads.
    watched_extensions = ["toml"]
    # Print the actions of each reload (None: as QZ_VERBOSE says).
    verbose = True

    def on_start(self, argv):
        print(f"[config] starting {argv}", flush=True)

    def before_reload(self, path):
        print(f"[config] about to reload {Path(path).name}", flush=True)

    def after_reload(self, path, actions):
        print(f"[config] reloaded {Path(path).name}: {len(actions)} actions", flush=True)
