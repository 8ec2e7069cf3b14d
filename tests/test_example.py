"""The README's main command: the example runs, and its demo saves an edit that shows live."""
import os
import re
import subprocess

from conftest import REPO, engine_env
from live import requires_reload


@requires_reload
def test_demo_shows_the_saved_edit_in_the_running_example(tmp_path):
    env = engine_env({"HOME": str(tmp_path), "TESSALY_SKIP_BUILD": "1", "EXAMPLE_TICKS": "10"})
    done = subprocess.run(["bash", str(REPO / "scripts/run-example.sh"), "--demo"], env=env, capture_output=True,
                          text=True, timeout=60)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert "Edit step() in this file" in out
    ticks = [(int(n), int(v)) for n, v in re.findall(r"tick (\d+): step\(\d+\) = (\d+)", out)]
    kinds = ["cube" if v == n ** 3 and n > 1 else "square" if v == n * n else "?" for n, v in ticks]
    # Squares, then cubes once the edit is saved, then squares again once it is undone.
    assert "?" not in kinds and "cube" in kinds, out
    first, last = kinds.index("cube"), len(kinds) - 1 - kinds[::-1].index("cube")
    assert set(kinds[first:last + 1]) == {"cube"} and "square" in kinds[last + 1:], out
    assert out.index("[edit] saved app.py: step(n) now returns") < out.index(f"tick {ticks[first][0]}:")
