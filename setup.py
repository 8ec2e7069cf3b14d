"""Builds the two extension libraries with CMake + Ninja while pip builds the wheel (offline)."""
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def engine_version():
    """The package's version is the engine's own (`tessaly.vexil.__version__.version`), read from
    the one source that defines it, so that pip and the engine never disagree."""
    text = (ROOT / "src" / "vexil" / "__version__.h").read_text()
    found = re.search(r'kVersion = "([^"]+)"', text)
    if not found:
        raise RuntimeError("no engine version in src/vexil/__version__.h")
    return found.group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def run(self):
        out = Path(self.build_lib).resolve() / "tessaly"
        # One level below the source folder, as the developer build's `build/` is: ccache hashes
        # the compile lines with paths made relative to the build folder, so only a folder at the
        # same depth is served from the compiles of a developer build.
        build_dir = ROOT / "build-wheel"
        build_dir.mkdir(parents=True, exist_ok=True)
        subprocess.check_call(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                               "-DCMAKE_BUILD_TYPE=Release", f"-DPYTHON_EXECUTABLE={sys.executable}",
                               f"-DTESSALY_PACKAGE_DIR={out}", "-DTESSALY_STRIP=ON"])
        # Each step shows as "[tessaly n/N]" (pip shows the lines with -v).
        print(f"tessaly: compiling the two extension libraries in {build_dir}", file=sys.stderr, flush=True)
        env = dict(os.environ, NINJA_STATUS="[tessaly %f/%t] ")
        subprocess.check_call(["ninja", "-C", str(build_dir)], env=env)
        if self.inplace:
            for pkg in ("vexil", "fast"):
                for lib in (out / pkg).glob("__init__*.so"):
                    target = ROOT / "tessaly" / pkg / lib.name
                    target.write_bytes(lib.read_bytes())


setup(version=engine_version(),
      ext_modules=[CMakeExtension("tessaly.vexil"), CMakeExtension("tessaly.fast")],
      cmdclass={"build_ext": CMakeBuild})
