"""The two libraries: what they link against and how their packages import."""
import subprocess
from pathlib import Path

import pytest

from conftest import TREE, run_python

ALLOWED = {
    "vexil": {"libc.so.6", "libm.so.6", "libdl.so.2", "ld-linux-x86-64.so.2"},
    "fast": {"libc.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2"},
}


@pytest.mark.parametrize("package", sorted(ALLOWED))
def test_library_links_only_the_c_runtime(package):
    libs = list((TREE / "tessaly" / package).glob("__init__*.so"))
    assert len(libs) == 1, libs
    out = subprocess.run(["readelf", "-d", str(libs[0])], capture_output=True, text=True, check=True).stdout
    needed = {line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line}
    assert needed <= ALLOWED[package], needed
    assert not any("python" in n or "stdc++" in n or "gcc_s" in n for n in needed)


def test_packages_import_in_a_fresh_interpreter():
    res = run_python("""
        import sys, tessaly.vexil, tessaly.fast
        print(tessaly.vexil.__path__[0] == str(__import__('pathlib').Path(tessaly.vexil.__file__).parent))
        print(tessaly.vexil.__TESSALY__)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True", "True"]


def test_engine_modules_have_files_inside_their_package():
    res = run_python("""
        import sys, pathlib, tessaly.vexil
        pkg = pathlib.Path(tessaly.vexil.__file__).parent
        for name, mod in list(sys.modules.items()):
            if name.startswith('tessaly.vexil.'):
                assert pathlib.Path(mod.__file__).is_relative_to(pkg), (name, mod.__file__)
                assert mod.__spec__.name == name
        print('ok')
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "ok"
