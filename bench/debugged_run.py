"""What the benches that run a program under pydevd share: where the built tree, the interpreter
and pydevd are, and the tests' fake IDE server on the import path."""
import os
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests"))

PYTHON = os.environ.get("PYTHON", "/usr/bin/python3.11")
TREE = Path(os.environ.get("TESSALY_TREE", REPO)).resolve()
PYDEVD = "/usr/lib/python3/dist-packages/pydevd.py"
