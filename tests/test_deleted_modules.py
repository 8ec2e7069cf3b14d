"""A module whose file the developer deleted stays loaded as it was: the saves after that apply as
a fresh run of the files left applies them, even where they take away a name that the deleted
module imported."""
from __future__ import annotations

import time

from live import Launcher, plain_value, report_loop, requires_reload, save, wait_state

pytestmark = requires_reload

REPORT = "f'{shop.m6.g(0)} {shop.m3.V}'"
APP = "import time\nimport shop\n" + report_loop(REPORT, 0.01)

FILES = {
    "shop/__init__.py": "from . import m3, m5, m6\n",
    "shop/m3.py": "V = 1\n\ndef f(x):\n    return 1\n",
    "shop/m5.py": "from .m3 import f\n",
    "shop/m6.py": "from .m3 import f\n\ndef g(x):\n    return f(x) + 1\n",
}


def test_a_deleted_importer_does_not_hold_back_a_save_that_moves_the_name_it_imported(project):
    launch = Launcher(project)
    files = dict(FILES)
    try:
        # Events gathered for 20 ms: the two files saved a moment apart are reloaded one by one.
        live = launch({**files, "app.py": APP}, {"QZ_MERGEEVENTSPERIOD": "0.02"})
        seen = wait_state(live, "2 1")
        # The program idles a moment: the engine reads the models of the modules it loaded.
        time.sleep(1.5)
        files["shop/__init__.py"] = "from . import m3, m6\n"
        save(project.folder / "shop/__init__.py", files["shop/__init__.py"])
        del files["shop/m5.py"]
        (project.folder / "shop/m5.py").unlink()
        seen = live.wait_line("m5.py\" deleted", seen)
        # f moves from m3 to m6: m3 saved first, then m6.
        files["shop/m3.py"] = "V = 2\n"
        files["shop/m6.py"] = "def f(x):\n    return 5\n\ndef g(x):\n    return f(x) + 1\n"
        for name in ("shop/m3.py", "shop/m6.py"):
            save(project.folder / name, files[name])
            time.sleep(0.3)
        want = plain_value(project.folder.parent / "plain", files, "shop", REPORT)
        assert want == "6 2"
        wait_state(live, want, seen, timeout=30)
        assert "Oops" not in live.output, live.output
    finally:
        launch.stop_all()
