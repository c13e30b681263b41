"""The crash-safe record loop of examples/: killed with SIGKILL while it works
and started again, it ends with every record stored exactly once and every
record acknowledged."""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import sys
from pathlib import Path

from conftest import eventually, free_udp_port

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "record_loop.py"


def count(db: Path) -> int:
    if not db.exists():
        return 0
    try:
        with sqlite3.connect(db, timeout=1) as c:
            return c.execute("SELECT count(*) FROM records").fetchone()[0]
    except sqlite3.OperationalError:
        return 0


def test_killed_record_loop_loses_and_doubles_nothing(network, key, start_sim, tmp_path):
    total = 40
    sim = start_sim("--generate-records", str(total), "--record-retry", "100")
    (tmp_path / "link.key").write_text(key + "\n")
    db = tmp_path / "records.db"
    import nuvlink
    package_root = str(Path(nuvlink.__file__).resolve().parents[1])
    env = dict(os.environ, NUV_LINK_BROADCAST="off", NUV_LINK_SEARCH=sim.ip,
               PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))

    def loop(*extra: str) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, str(EXAMPLE), "--db", str(db), "--key-file",
                                 str(tmp_path / "link.key"), "--server-ip", "127.0.0.1", "--port",
                                 str(free_udp_port()), "--device", sim.ip, *extra], env=env,
                                stderr=subprocess.PIPE, text=True)

    for kill_at in (5, 15):
        p = loop()
        assert eventually(lambda: count(db) >= kill_at or p.poll() is not None, 30.0)
        assert p.poll() is None, p.stderr.read()
        p.send_signal(signal.SIGKILL)
        p.wait(10)
    p = loop("--idle", "2")
    _, err = p.communicate(timeout=120)
    assert p.returncode == 0, err
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT dev_id, user_id, time, direction FROM records").fetchall()
    assert len(rows) == total
    assert all(r[0] == sim.dev_id and r[1] is not None and r[2].startswith("2024-") for r in rows)
    assert eventually(lambda: sim.summary()["records_delivered"] == total)
