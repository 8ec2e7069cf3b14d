"""A package whose saved text imports a module of its own that is new: when that module's first
import fails (its body raises, or it takes a name that another file of the same save adds), the
package's reload fails and waits; once the module can be imported, the package's reload imports
it, as a fresh run of the files does."""
from __future__ import annotations

import time

import pytest

from live import Launcher, plain_value, report_loop, requires_reload, save, wait_state

pytestmark = requires_reload

REPORT = "' '.join(f'{m}={getattr(shop, m).V}' for m in shop.MODULES)"
APP = "import time\nimport shop\n" + report_loop(REPORT, 0.01)

START = {"shop/__init__.py": "MODULES = ['a']\n\nfrom . import a\n", "shop/a.py": "V = 1\n"}
WITH_B = "MODULES = ['a', 'b']\n\nfrom . import a, b\n"

# Each case: saves, each a list of (file, text) written one right after the other; a pause
# between saves (a developer's pace).
CASES = {
    # The new module fails as it runs; the developer mends it.
    "body_fails_then_mended": [
        [("shop/b.py", "V = 1 // 0\n"), ("shop/__init__.py", WITH_B)],
        [("shop/b.py", "V = 2\n")],
    ],
    # One save of three files: the new module takes a name that the save adds to another
    # module, and the package is reloaded before that module.
    "takes_a_name_saved_with_it": [
        [("shop/a.py", "V = 1\n\ndef g():\n    return 2\n"), ("shop/__init__.py", WITH_B),
         ("shop/b.py", "from .a import g\n\nV = g()\n")],
    ],
}


@pytest.mark.parametrize("case", CASES)
def test_a_new_module_whose_first_import_failed_is_imported_once_it_can_be(project, case):
    launch = Launcher(project)
    files = dict(START)
    try:
        live = launch({**files, "app.py": APP})
        seen = wait_state(live, "a=1")
        for files_saved in CASES[case]:
            for name, text in files_saved:
                files[name] = text
                path = project.folder / name
                if path.exists():
                    save(path, text)
                else:
                    project.write(name, text)
            time.sleep(0.5)
        want = plain_value(project.folder.parent / "plain", files, "shop", REPORT)
        assert want == "a=1 b=2"
        wait_state(live, want, seen, timeout=30)
    finally:
        launch.stop_all()


def test_a_module_loaded_by_an_earlier_run_is_imported_when_the_package_takes_it(project):
    # An earlier run imported shop.b from elsewhere; this one does not, until the package's
    # own text imports it. The analysis cache holds the package's model from that run.
    files = {**START, "shop/b.py": "V = 2\n"}
    for name, text in files.items():
        project.write(name, text)
    project.write("first.py", "import shop.b\nprint('first', shop.b.V)\n")
    done = project.run("run", "first.py")
    assert done.returncode == 0 and "first 2" in done.stdout, done.stdout + done.stderr
    launch = Launcher(project)
    try:
        live = launch({"app.py": APP})
        seen = wait_state(live, "a=1")
        save(project.folder / "shop/__init__.py", WITH_B)
        wait_state(live, "a=1 b=2", seen, timeout=30)
    finally:
        launch.stop_all()
