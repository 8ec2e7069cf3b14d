"""Reading source files as the import machinery does, and the MD5 helpers used for cache keys
and source digests."""
import ast
import hashlib
import os
import importlib
import typing
from pathlib import Path

import pytest

from conftest import run_python

source_reader = importlib.import_module("tessaly.vexil.utils.source_reader")
hashing = importlib.import_module("tessaly.vexil.utils.hashing")
typing_utils = importlib.import_module("tessaly.vexil.utils.typing_utils")


@pytest.mark.parametrize("raw, text", [
    (b"", ""),
    (b"x = 1\n", "x = 1\n"),
    (b"\xef\xbb\xbfx = 'bom'\n", "x = 'bom'\n"),
    (b"# -*- coding: latin-1 -*-\nname = '\xe9t\xe9'\n", "# -*- coding: latin-1 -*-\nname = '\u00e9t\u00e9'\n"),
    (b"#!/usr/bin/env python\n# coding: cp1252\ns = '\x80'\n", "#!/usr/bin/env python\n# coding: cp1252\ns = '\u20ac'\n"),
    (b"a = 1\r\nb = 2\r\n", "a = 1\nb = 2\n"),
    (b"a = 1\rb = 2\rc = 3", "a = 1\nb = 2\nc = 3"),
    (b"a = 1\r\nb = 2\rc = 3\n", "a = 1\nb = 2\nc = 3\n"),
    ("s = '\u00e9'\n".encode("utf-8"), "s = '\u00e9'\n"),
])
def test_read_source_decodes_as_imports_do(tmp_path, raw, text):
    path = tmp_path / "mod.py"
    path.write_bytes(raw)
    assert source_reader.read_source(path) == text
    assert source_reader.read_source(str(path)) == text


def test_read_source_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        source_reader.read_source(tmp_path / "missing.py")
    with pytest.raises(IsADirectoryError):
        source_reader.read_source(tmp_path)
    bad = tmp_path / "bad.py"
    bad.write_bytes(b"a = 1\nb = 2\nx = '\xff\xfe'\n")
    with pytest.raises(UnicodeDecodeError):
        source_reader.read_source(bad)
    unknown = tmp_path / "unknown.py"
    unknown.write_bytes(b"# coding: no-such-codec\nx = 1\n")
    with pytest.raises(SyntaxError):
        source_reader.read_source(unknown)
    assert list(source_reader.__all__) == ["read_source"]


def test_hash_of_the_text_that_was_read(tmp_path):
    # The digest kept with a parsed source must be that of the text the parser saw: the
    # decoded text, not the file's bytes, and not of a later read of the file.
    path = tmp_path / "mod.py"
    path.write_bytes(b"# coding: latin-1\r\nname = '\xe9'\r\n")
    text = source_reader.read_source(path)
    tree = ast.parse(text)
    digest = hashing.md5_hex(text)
    assert digest == hashlib.md5(text.encode("utf-8")).hexdigest()
    assert digest != hashlib.md5(path.read_bytes()).hexdigest()
    path.write_text("name = 'changed'\n")
    assert hashing.md5_hex(text) == digest
    assert ast.dump(tree) == ast.dump(ast.parse(text))


@pytest.mark.parametrize("value, digest", [
    ("", "d41d8cd98f00b204e9800998ecf8427e"),
    (b"", "d41d8cd98f00b204e9800998ecf8427e"),
    ("abc", "900150983cd24fb0d6963f7d28e17f72"),
    (bytearray(b"abc"), "900150983cd24fb0d6963f7d28e17f72"),
    (memoryview(b"abc"), "900150983cd24fb0d6963f7d28e17f72"),
    ("The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"),
])
def test_md5_hex(value, digest):
    assert hashing.md5_hex(value) == digest


class _Text(str):
    pass


# Lengths around MD5's 64-byte blocks, where the padding (the 0x80 mark and the 8-byte length)
# spills into a second block: a digest's last block is easiest to get wrong there.
MD5_LENGTHS = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537]


@pytest.mark.parametrize("length", MD5_LENGTHS)
def test_md5_hex_matches_hashlib_at_every_block_boundary(length):
    # ASCII and other texts, a text of a str subclass, and bytes: each is the digest of its
    # UTF-8 form (bytes as they are), as hashlib's hexdigest gives it.
    ascii_text = "".join(chr(32 + (i * 7 + length) % 95) for i in range(length))
    values = [ascii_text, "\u00e9" * length, "x" * length + "\U0001f600", _Text(ascii_text),
              bytes((i * 31 + length) % 256 for i in range(length))]
    for value in values:
        data = value.encode("utf-8") if isinstance(value, str) else value
        assert hashing.md5_hex(value) == hashlib.md5(data).hexdigest(), (type(value), len(data))


def test_two_threads_hashing_first_at_once_while_the_first_imports_its_digest():
    # A fresh interpreter: the first hash imports the digest module, and an import finder makes
    # that import wait (the interpreter lock let go) until the main thread hashes too. A value
    # made under a C++ static's init guard would hold the main thread at the guard, holding the
    # lock the importing thread needs to go on.
    res = run_python("""
        import hashlib, sys, threading, time
        import tessaly.vexil.utils.hashing as hashing
        class SlowFirst:
            started = threading.Event()
            def find_spec(self, name, path=None, target=None):
                if name == "_md5" and not self.started.is_set():
                    self.started.set()
                    time.sleep(0.3)
                return None
        sys.modules.pop("_md5", None)
        sys.meta_path.insert(0, SlowFirst())
        got = {}
        first = threading.Thread(target=lambda: got.__setitem__("a", hashing.md5_hex("a")))
        first.start()
        SlowFirst.started.wait()
        got["b"] = hashing.md5_hex("b")
        first.join()
        print(sorted(got.items()) == [(k, hashlib.md5(k.encode()).hexdigest()) for k in "ab"])
        """, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout == "True\n", res.stderr


def test_md5_hex_text_is_utf8():
    text = "h\u00e9llo \u20ac"
    assert hashing.md5_hex(text) == hashing.md5_hex(text.encode("utf-8"))
    assert hashing.md5_hex(text) != hashing.md5_hex(text.encode("latin-1", "replace"))
    with pytest.raises(UnicodeEncodeError):
        hashing.md5_hex("bad \udcff surrogate")
    with pytest.raises(TypeError):
        hashing.md5_hex(12)


def test_md5_hex_of_paths(tmp_path):
    path = tmp_path / "entry.py"
    key = hashing.md5_hex_of(path)
    assert key == hashing.md5_hex(str(path))
    assert hashing.md5_hex_of(Path(str(path))) == key  # with or without the file
    path.write_text("x = 1")
    assert hashing.md5_hex_of(path) == key
    assert hashing.md5_hex_of(Path("entry.py")) != key
    assert len(key) == 32 and key == key.lower()
    # A name that is not UTF-8 is keyed by its own bytes, as the file system names it.
    assert hashing.md5_hex_of(Path(os.fsdecode(b"bad\xffname.py"))) == hashlib.md5(b"bad\xffname.py").hexdigest()


def test_typing_names():
    assert typing_utils.WeakRef[int] == typing.Callable[[], int]
    assert isinstance(typing_utils.ValueT, typing.TypeVar)
    assert not hasattr(typing_utils, "__TESSALY__")
