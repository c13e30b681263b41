"""Records and frames pushed by tessel-sim: parsed lines, both acknowledgement
modes, the round-robin over terminals, frames taken and saved automatically."""

from __future__ import annotations

import datetime as dt
import os

import pytest

import nuvlink
from conftest import eventually


@pytest.fixture
def auto_mode(link):
    link.set_record_mode(False)
    yield link
    link.set_record_mode(False)


def take(records, n):
    out = []
    for r in records:
        out.append(r)
        if len(out) == n:
            break
    return out


def test_generated_records_arrive_parsed_and_acknowledged(auto_mode, link, start_sim):
    sim = start_sim("--generate-records", "5")
    t = link.connect(sim.ip, sim.port)
    got = take(t.records(timeout=3.0), 5)
    assert len(got) == 5
    for r in got:
        assert r.dev_id == sim.dev_id
        assert isinstance(r.user_id, int) and 1 <= r.user_id <= 5000
        assert isinstance(r.time, dt.datetime) and r.time.year == 2024
        assert r.direction in ("in", "out")
        assert r.fields[3] == str(sim.dev_id) and r.line == ",".join(r.fields)
    assert [r.time for r in got] == sorted(r.time for r in got)
    assert eventually(lambda: sim.summary()["records_delivered"] == 5)
    assert t.get_record(timeout=0) is None


def test_multi_line_and_free_text_records(auto_mode, link, start_sim, tmp_path):
    (tmp_path / "records.txt").write_text("first line\\nsecond line\\nthird line\n42,2024-05-06 07:08:09,in\n")
    sim = start_sim("--records", str(tmp_path / "records.txt"))
    t = link.connect(sim.ip, sim.port)
    got = take(t.records(timeout=3.0), 4)
    assert [r.line for r in got] == ["first line", "second line", "third line", "42,2024-05-06 07:08:09,in"]
    assert got[0].user_id is None and got[0].time is None and got[0].fields == ("first line",)
    assert (got[3].user_id, got[3].time, got[3].direction) == (42, dt.datetime(2024, 5, 6, 7, 8, 9), "in")
    assert eventually(lambda: sim.summary()["records_delivered"] == 2)


def test_acknowledge_on_request_holds_a_line_until_confirmed(link, start_sim):
    sim = start_sim("--generate-records", "3")
    t = link.connect(sim.ip, sim.port)
    link.set_record_mode(True)
    try:
        first = t.get_record(timeout=3.0)
        assert first is not None
        assert t.get_record(timeout=0).line == first.line  # held, handed out again
        assert sim.summary()["records_delivered"] == 0
        t.ack_record()
        assert eventually(lambda: sim.summary()["records_delivered"] == 1)
        # The iterator confirms a line only when asked for the next one: a
        # loop that stops before that leaves it unconfirmed.
        for r in t.records(timeout=3.0):
            second = r
            break
        assert t.get_record(timeout=0).line == second.line
        rest = take(t.records(timeout=3.0), 2)
        assert rest[0].line == second.line and rest[1].line not in (first.line, second.line)
    finally:
        link.set_record_mode(False)
    # Taking the last line in automatic mode sends the last acknowledgement.
    t.get_record(timeout=0)
    assert eventually(lambda: sim.summary()["records_delivered"] == 3)
    with pytest.raises(nuvlink.NoDeviceError):
        t.ack_record()  # -1 in automatic mode


def test_link_records_take_turns_over_terminals(auto_mode, link, start_sim):
    sims = [start_sim("--generate-records", "3") for _ in range(2)]
    for s in sims:
        link.connect(s.ip, s.port)
    got = take(link.records(timeout=3.0), 6)
    assert sorted(r.dev_id for r in got) == sorted([sims[0].dev_id] * 3 + [sims[1].dev_id] * 3)
    assert link.select_record(timeout=0) is None


def test_frame_is_selected_and_taken(link, start_sim, tmp_path):
    picture = os.urandom(12000)
    (tmp_path / "door.jpg").write_bytes(picture)
    sim = start_sim("--frame", str(tmp_path / "door.jpg"))
    t = link.connect(sim.ip, sim.port)
    who = None
    for _ in range(20):
        who = link.select_frame(timeout=0.5)
        if who is not None and who.dev_id == sim.dev_id:
            break
    assert who is not None and who.dev_id == sim.dev_id
    name = t.get_frame(tmp_path / "frame.jpg")
    assert name == f"frame:{sim.dev_id}/door.jpg"
    assert (tmp_path / "frame.jpg").read_bytes() == picture
    assert eventually(lambda: sim.summary()["frames_delivered"] == 1)


def test_autosave_writes_frames_and_excludes_taking_them(link, start_sim, tmp_path):
    sim = start_sim()
    t = link.connect(sim.ip, sim.port)
    folder = tmp_path / "frames"
    folder.mkdir()
    picture = os.urandom(5000)
    (tmp_path / "p.jpg").write_bytes(picture)
    link.autosave_frames(folder)
    try:
        with pytest.raises(nuvlink.NotAllowedError):
            t.get_frame(tmp_path / "x.jpg", timeout=0.2)
        sim.send(f"frame {sim.dev_id} cam:{sim.dev_id}/2024-03-01/gate.jpg {tmp_path / 'p.jpg'}")

        def saved():
            return [p for p in folder.rglob("*") if p.is_file() and p.read_bytes() == picture]

        assert eventually(lambda: len(saved()) == 1, 5.0)
    finally:
        link.autosave_frames(None)
    with pytest.raises(nuvlink.RefusedError):
        link.autosave_frames(tmp_path / ("d" * 300))
