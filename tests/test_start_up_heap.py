"""The objects made before the program starts are set aside from the collector while it runs;
the reloader's walks over the heap still find every holder of a replaced object, those made at
the interpreter's start-up as well as the program's own."""
from __future__ import annotations

from live import Live, requires_reload, save

pytestmark = requires_reload

APP = """
import copyreg, gc, sys, time
import mod


class Key:
    pass


copyreg.dispatch_table[Key] = mod.handler  # a table made at the interpreter's start-up
mine = {"h": mod.handler}
print("READY", gc.get_freeze_count() > 0, flush=True)
last = None
while True:
    line = f"STATE {copyreg.dispatch_table[Key]()} {mine['h']()} {gc.get_freeze_count()}"
    if line != last:
        sys.stdout.write(line + "\\n")
        sys.stdout.flush()
        last = line
    time.sleep(0.01)
"""

MOD = """
def tagged(f):
    return f


def handler():
    return 'old'
"""

# A new decorator list: the function is made anew and every holder of the old one rewritten.
EDITED = MOD.replace("def handler():\n    return 'old'", "@tagged\ndef handler():\n    return 'new'")


def test_replaced_function_is_rewritten_in_holders_made_before_the_program(project):
    project.write("app.py", APP)
    project.write("mod.py", MOD)
    live = Live(project.folder, ["run", "app.py"], {"HOME": str(project.home)})
    try:
        live.wait_line("READY True")
        live.wait_line("STATE old old ")
        mark = live.mark()
        save(project.folder / "mod.py", EDITED)
        live.wait_line("STATE new new 0", start=mark)
    finally:
        live.stop()
