"""IDE messages kept by the test probe for an outside harness."""
import pytest

from tessaly.vexil import settings as settings_module
from tessaly.vexil import testing


@pytest.fixture
def probe(monkeypatch):
    real = settings_module.get_settings

    def harness():
        s = real()
        s.test_kind = "e2e"
        return s

    monkeypatch.setattr(settings_module, "get_settings", harness)
    return testing.TestProbe()


def test_ids_are_renumbered_in_order(probe):
    sent = {"ID": "ThreadError", "frame_id": 9001, "thread_id": 77}
    probe.record_ide_message(sent)
    probe.record_ide_message({"ID": "FrameDropped", "frame_id": 9002})
    probe.record_ide_message({"ID": "FrameDropped", "frame_id": 9001})
    probe.record_ide_message({"ID": "LineProfile", "thread_id": 9001})
    assert [m.get("frame_id") for m in probe.ide_messages[:3]] == [0, 1, 0]
    assert probe.ide_messages[3]["thread_id"] == 0  # its own number space
    assert sent == {"ID": "ThreadError", "frame_id": 9001, "thread_id": 77}
    probe.ide_messages[0]["frame_id"] = 5
    assert sent["frame_id"] == 9001


def test_stack_updates_and_unrecorded_messages(probe):
    probe.record_ide_message({"ID": "Handshake", "version": "1.5.1", "frame_id": 500})
    probe.record_ide_message({"ID": "UpdateDebugger"})
    probe.record_ide_message({"ID": "StackUpdate", "content": {123: [{"frame_id": 10}], 0: [{"frame_id": 11}]}})
    assert probe.ide_messages == [{"ID": "StackUpdate", "content": {0: [{"frame_id": 1}], 1: [{"frame_id": 2}]}}]


