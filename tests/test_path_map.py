"""The store of file texts sent by the IDE, keyed by absolute path, with the disk as default."""
import dataclasses
import importlib
from pathlib import Path

import pytest

path_map_module = importlib.import_module("tessaly.vexil.path_map")
PathMap = type(path_map_module.path_map)


@pytest.fixture
def store():
    return PathMap()


def test_one_shared_instance_of_a_dataclass():
    assert isinstance(path_map_module.path_map, PathMap)
    assert dataclasses.is_dataclass(PathMap)
    assert len(dataclasses.fields(PathMap)) == 1
    with pytest.raises(TypeError):
        PathMap({})


@pytest.mark.parametrize("raw, text", [
    (b"x = 1\r\ny = 2\r\n", "x = 1\ny = 2\n"),
    (b"# -*- coding: latin-1 -*-\ns = '\xe9'\n", "# -*- coding: latin-1 -*-\ns = '\u00e9'\n"),
])
def test_unset_file_is_read_from_disk_as_source(tmp_path, store, raw, text):
    path = tmp_path / "mod.py"
    path.write_bytes(raw)
    assert store.get(path) == text


def test_stored_text_wins_over_disk_and_is_replaced(tmp_path, store):
    path = tmp_path / "mod.py"
    path.write_text("on disk\n")
    store.set(path, "from the editor")
    assert store.get(path) == "from the editor"
    store.set(path, "second")
    assert store.get(path) == "second"


@pytest.mark.parametrize("set_relative", [True, False])
def test_relative_and_absolute_forms_are_one_key(tmp_path, monkeypatch, store, set_relative):
    (tmp_path / "pkg").mkdir()
    absolute = tmp_path / "pkg" / "mod.py"
    absolute.write_text("disk")
    monkeypatch.chdir(tmp_path)
    relative = Path("pkg") / "mod.py"
    store.set(relative if set_relative else absolute, "stored")
    assert store.get(absolute if set_relative else relative) == "stored"
    assert list(store.texts) == [absolute]


def test_missing_file_reads_empty_even_when_stored(tmp_path, store):
    path = tmp_path / "gone.py"
    store.set(path, "stored")
    assert store.get(path) == ""


def test_link_and_target_are_separate_entries(tmp_path, store):
    target = tmp_path / "real.py"
    target.write_text("disk")
    link = tmp_path / "link.py"
    link.symlink_to(target)
    store.set(link, "through the link")
    assert store.get(link) == "through the link"
    assert store.get(target) == "disk"


def test_read_errors_reach_the_caller_even_with_a_stored_text(tmp_path, store):
    path = tmp_path / "bad.py"
    path.write_bytes(b"x = '\xff\xfe'\n")
    store.set(path, "stored")
    with pytest.raises(SyntaxError):
        store.get(path)


def test_text_paths_are_refused(tmp_path, store):
    with pytest.raises(AttributeError):
        store.set(str(tmp_path / "x.py"), "text")
    with pytest.raises(AttributeError):
        store.get(str(tmp_path / "x.py"))
