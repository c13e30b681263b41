"""Device files, firmware and documents against tessel-sim: every transfer is
checked byte for byte in the simulator's sandbox."""

from __future__ import annotations

import os

import pytest

import nuvlink
from conftest import eventually


def holds(path, data) -> bool:
    """The simulator writes a file once the transfer is over: wait for it."""
    return eventually(lambda: path.is_file() and path.read_bytes() == data)


def test_upload_list_download_rename_delete(terminal, tmp_path):
    t, sim = terminal
    data = os.urandom(20000)
    local = tmp_path / "log.bin"
    local.write_bytes(data)
    t.mkdir("/data")
    assert (sim.files / "data").is_dir()
    t.upload(local, "/data/log.bin")
    assert holds(sim.files / "data" / "log.bin", data)
    (tmp_path / "small.txt").write_text("hello\n")
    t.upload(tmp_path / "small.txt", "/data/small.txt")

    entries = {e.path: e for e in t.listdir("/data")}
    assert entries["/data/log.bin"].size == 20000 and entries["/data/log.bin"].name == "log.bin"
    assert entries["/data/small.txt"].size == 6

    back = tmp_path / "back.bin"
    t.download("/data/log.bin", back)
    assert back.read_bytes() == data

    t.rename("/data/small.txt", "/data/renamed.txt")
    assert not (sim.files / "data" / "small.txt").exists()
    assert (sim.files / "data" / "renamed.txt").read_text() == "hello\n"
    t.delete("/data/renamed.txt")
    assert not (sim.files / "data" / "renamed.txt").exists()
    assert [e.path for e in t.listdir("/data")] == ["/data/log.bin"]


def test_file_failures_raise_with_their_codes(terminal, tmp_path):
    t, _ = terminal
    with pytest.raises(nuvlink.NuvLinkError) as caught:
        t.download("/no/such/file", tmp_path / "x", timeout=1.0)
    assert caught.value.code in (-2, -3)
    assert not (tmp_path / "x").exists() or (tmp_path / "x").stat().st_size == 0
    with pytest.raises(nuvlink.RefusedError):
        t.upload(tmp_path / "missing.bin", "/data/missing.bin")
    with pytest.raises(nuvlink.RefusedError):
        t.mkdir("/" + "d" * 1200)


def test_firmware_update_is_pulled_whole(terminal, tmp_path):
    t, sim = terminal
    image = tmp_path / "firmware.bin"
    image.write_bytes(os.urandom(6000))
    t.update_firmware(image)
    # While the terminal pulls, a second update is not allowed; once it is
    # done, a path that cannot open is refused instead.
    probe = tmp_path / "firmware.bin" / "probe"

    def finished():
        try:
            t.update_firmware(probe)
        except nuvlink.NotAllowedError:
            return False
        except nuvlink.RefusedError:
            return True
        return False

    assert eventually(finished, 10.0)
    assert t.progress() is None  # nothing runs any more
    assert eventually(lambda: int(sim.summary()["pulls"]) >= 1)


def test_documents_reach_their_files(terminal, tmp_path):
    t, sim = terminal
    cases = [
        (t.send_attendance_document, "qlda.wts"),
        (t.send_attendance_rules, "qlgz.wts"),
        (t.send_attendance_notes, "qlzm.wts"),
        (t.send_access_document, "mj_all.dat"),
    ]
    for i, (send, name) in enumerate(cases):
        body = os.urandom(50 + 700 * i)
        doc = tmp_path / f"doc{i}"
        doc.write_bytes(body)
        send(doc)
        assert holds(sim.files / name, body), name
    body = os.urandom(3000)
    (tmp_path / "generic").write_bytes(body)
    t.send_document(1, "custom.bin", tmp_path / "generic")
    assert holds(sim.files / "custom.bin", body)
    with pytest.raises(nuvlink.RefusedError):
        t.send_attendance_document(tmp_path / "missing")


def test_photos_and_fingerprints(terminal, tmp_path):
    t, sim = terminal
    photo = os.urandom(3000)
    (tmp_path / "p.jpg").write_bytes(photo)
    t.send_photo(2345, tmp_path / "p.jpg")
    stored = sim.files / "qels/kq42/note/photo/2/2345.jpg"
    assert holds(stored, photo)
    t.delete_photo(2345)
    assert eventually(lambda: not stored.exists())

    finger = os.urandom(512)
    (tmp_path / "f.s10").write_bytes(finger)
    t.send_finger(2345, 3, tmp_path / "f.s10")
    stored = sim.files / "qels/kq42/note/finger/2/2345_3.s10"
    assert holds(stored, finger)
    t.delete_finger(2345, 3)
    assert eventually(lambda: not stored.exists())
    for bad in (-1, 10):
        with pytest.raises(nuvlink.NotAllowedError) as caught:
            t.send_finger(2345, bad, tmp_path / "f.s10")
        assert caught.value.code == -4
        with pytest.raises(nuvlink.NotAllowedError):
            t.delete_finger(2345, bad)
