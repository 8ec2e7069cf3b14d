"""Platform facts of this (Linux) build and the kind tests that follow the module's __platform__."""
import ntpath
import posixpath

import pytest

from tessaly.vexil.utils import platform_info as pi


@pytest.mark.parametrize(
    "name,value",
    [
        ("WINDOWS", "windows"), ("LINUX", "linux"), ("BSD", "bsd"), ("DARWIN", "darwin"), ("UNKNOWN", "unknown"),
        ("__platform__", "linux"), ("PATH_SEPARATOR", "/"), ("EXTENSION_SUFFIX", "so"), ("PATH_LIST_SEPARATOR", ":"),
        ("FRAME_DROP_SUPPORTED", True), ("FORWARD_SLASH_PATHS", True), ("JUMP_THROUGH_TRACE_LOOP", True),
        ("INJECTOR_WRAP_SWITCH", True), ("INJECT_LOOP_GUARDS", False), ("INJECT_SCOPE_CHECK", False),
        ("INJECTOR_RETURN_SWITCH", False), ("DATACLASS_PATCH_NEEDED", False), ("__TESSALY__", True),
    ],
)
def test_build_facts(name, value):
    got = getattr(pi, name)
    assert type(got) is type(value) and got == value


def test_kind_tests_of_this_build():
    assert pi.os_kind() == "linux"
    assert [pi.is_linux(), pi.is_windows(), pi.is_bsd(), pi.is_darwin(), pi.is_mac_arm64()] == [
        True, False, False, False, False]


@pytest.mark.parametrize(
    "kind,expected",
    [
        ("windows", {"is_windows"}),
        ("darwin", {"is_darwin"}),
        ("bsd", {"is_bsd"}),
        ("unknown", set()),
        ("linux", {"is_linux"}),
    ],
)
def test_kind_tests_read_platform_at_each_call(monkeypatch, kind, expected):
    monkeypatch.setattr(pi.platform, "mac_ver", lambda: ("14.0", ("", "", ""), "x86_64"))
    monkeypatch.setattr(pi, "__platform__", kind)
    answers = {name for name in ("is_linux", "is_windows", "is_bsd", "is_darwin") if getattr(pi, name)()}
    assert answers == expected
    # os_kind names the build's kind, whatever __platform__ says.
    assert pi.os_kind() == "linux"


@pytest.mark.parametrize("machine,expected", [("arm64", True), ("x86_64", False), ("", False)])
def test_mac_arm64_asks_the_machine_on_darwin(monkeypatch, machine, expected):
    calls = []

    def mac_ver():
        calls.append(1)
        return ("14.0", ("", "", ""), machine)

    monkeypatch.setattr(pi.platform, "mac_ver", mac_ver)
    monkeypatch.setattr(pi, "__platform__", "darwin")
    assert pi.is_mac_arm64() is expected
    assert calls == [1]


@pytest.mark.parametrize("kind", ["linux", "windows", "bsd"])
def test_mac_arm64_never_asks_elsewhere(monkeypatch, kind):
    def mac_ver():
        raise AssertionError("mac_ver called")

    monkeypatch.setattr(pi.platform, "mac_ver", mac_ver)
    monkeypatch.setattr(pi, "__platform__", kind)
    assert pi.is_mac_arm64() is False


@pytest.mark.parametrize(
    "kind,switch,posix_sep,nt_sep",
    [("linux", True, "/", "#"), ("windows", True, "#", "/"), ("linux", False, "#", "#")],
)
def test_uses_forward_slash(monkeypatch, kind, switch, posix_sep, nt_sep):
    monkeypatch.setattr(posixpath, "sep", "#")
    monkeypatch.setattr(ntpath, "sep", "#")
    monkeypatch.setattr(pi, "__platform__", kind)
    monkeypatch.setattr(pi, "FORWARD_SLASH_PATHS", switch)
    assert pi.uses_forward_slash() is None
    assert (posixpath.sep, ntpath.sep) == (posix_sep, nt_sep)


def test_reachable_through_the_utils_package():
    from tessaly.vexil import utils

    assert utils.platform_info is pi
