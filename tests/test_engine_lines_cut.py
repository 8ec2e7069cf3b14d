import re
from live import Launcher, requires_reload, save

APP = """\
import threading, time
import work

def loop():
    n = 0
    while True:
        n += 1
        print("@@", end="")
        print(n, end="")
        print("##")
        time.sleep(0.0002)

print("READY", flush=True)
threading.Thread(target=loop, daemon=True).start()
while True:
    time.sleep(0.05)
"""

def test_x(project):
    launch = Launcher(project)
    try:
        live = launch({"work.py": "def value():\n    return 0\n", "app.py": APP}, env={"PYTHONUNBUFFERED": "1"})
        for i in range(3):
            mark = live.mark()
            save(project.folder / "work.py", f"def value():\n    return 0\nX = 1 / 0 + {i}\n")
            live.wait_line("ZeroDivisionError", mark, timeout=30)
            live.wait_line("@@", live.mark(), timeout=30)
        lines = live.lines[:-1]
        cut = [l for l in lines if ("@@" in l or "##" in l) and not re.fullmatch(r"@@\d+##", l)]
        print("\n".join(l for l in lines if "@@" not in l))
        assert not cut, cut[:10]
    finally:
        launch.stop_all()
