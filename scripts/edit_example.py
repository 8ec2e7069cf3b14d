"""Performs the example's edit by itself, as an editor would save it, while the example runs.

    python3.11 scripts/edit_example.py PATH/TO/app.py [--delay SECONDS]

Waits, then saves a new `step` (n cubed instead of n squared) by writing a temporary file and
renaming it over the source; a moment later it saves the original text back.
"""
import argparse
import os
import sys
import time
from pathlib import Path

OLD = "    return n * n\n"
NEW = "    return n * n * n  # edited while running\n"


def save(path: Path, text: str) -> None:
    tmp = path.with_name(path.name + ".tmp~")
    tmp.write_text(text)
    os.replace(tmp, path)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("path", type=Path)
    parser.add_argument("--delay", type=float, default=3.5)
    parser.add_argument("--restore-after", type=float, default=4.0)
    args = parser.parse_args()
    original = args.path.read_text()
    if OLD not in original:
        print(f"[edit] {args.path} has no line {OLD.strip()!r} to change", file=sys.stderr)
        return 1
    time.sleep(args.delay)
    save(args.path, original.replace(OLD, NEW))
    print(f"[edit] saved {args.path.name}: step(n) now returns n * n * n", flush=True)
    time.sleep(args.restore_after)
    save(args.path, original)
    print(f"[edit] saved {args.path.name}: step(n) back to n * n", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
