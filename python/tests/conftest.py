"""Fixtures: one Link for the session (the C library starts once per
process) and virtual terminals of tessel-sim, each on an address of its own.

tessel-sim is taken from NUV_TESSEL_SIM, else from PATH, else from the
release build of this checkout. Every run picks its own loopback network
(127.N.M.0/24) and a free server port, so two runs never collide.
"""

from __future__ import annotations

import os
import random
import re
import secrets
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
CHECKOUT = HERE.parent.parent


def _find_sim() -> str:
    for candidate in (os.environ.get("NUV_TESSEL_SIM"), shutil.which("tessel-sim"),
                      str(CHECKOUT / "build" / "release" / "bin" / "tessel-sim")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    pytest.exit("no tessel-sim: set NUV_TESSEL_SIM or put it on PATH", returncode=2)
    raise AssertionError


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def eventually(pred, timeout: float = 5.0, step: float = 0.02) -> bool:
    until = time.monotonic() + timeout
    while time.monotonic() < until:
        if pred():
            return True
        time.sleep(step)
    return bool(pred())


class Network:
    """The session's addresses: terminals on 127.N.M.2.., which the link
    server alone searches."""

    def __init__(self) -> None:
        self.base = f"127.{random.randint(100, 199)}.{random.randint(1, 254)}"
        self._next = 2
        self._lock = threading.Lock()

    def search_list(self) -> str:
        return f"{self.base}.2-250"

    def address(self) -> str:
        with self._lock:
            n = self._next
            self._next += 1
        assert n <= 250, "out of session addresses"
        return f"{self.base}.{n}"


class Sim:
    """One tessel-sim process with one terminal, driven through --stdin."""

    _ids = iter(range(3001, 4000))

    def __init__(self, network: Network, key: str, workdir: Path, *args: str,
                 server: Optional[str] = None) -> None:
        self.ip = network.address()
        self.dev_id = next(Sim._ids)
        self.port = 3350
        self.dir = workdir / f"sim-{self.dev_id}"
        self.dir.mkdir(parents=True)
        self.files = self.dir / "files" / str(self.dev_id)
        self.log = self.dir / "sim.log"
        command = [_find_sim(), "--address", self.ip, "--port", str(self.port), "--dev-id", str(self.dev_id),
                   "--dir", str(self.dir / "files"), "--stdin", "--duration", "600", *args]
        if server:
            command += ["--server", server]
        env = dict(os.environ, NUV_LINK_KEY=key)
        self._log = open(self.log, "w")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log,
                                     env=env, text=True, bufsize=1)
        self._lines: List[str] = []
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not eventually(lambda: "running" in self.log.read_text(), 5.0):
            raise RuntimeError(f"tessel-sim did not start: {self.log.read_text()}")

    def _read(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            with self._cv:
                self._lines.append(line)
                self._cv.notify_all()

    def send(self, line: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def summary(self) -> dict:
        """The terminal's state, from the simulator's own summary line."""
        with self._cv:
            start = len(self._lines)
        self.send("summary")
        with self._cv:
            assert self._cv.wait_for(lambda: len(self._lines) > start, 5.0), "no summary"
            line = self._lines[start]
        fields = dict(re.findall(r'(\w+)=("[^"]*"|\S+)', line))
        # "records held=.. delivered=.. frames held=.. delivered=..": keep both pairs apart.
        counts = re.search(r"records held=(\d+) delivered=(\d+) frames held=(\d+) delivered=(\d+)", line)
        assert counts, line
        fields["records_held"], fields["records_delivered"], fields["frames_held"], fields["frames_delivered"] = (
            int(g) for g in counts.groups())
        fields["clock"] = fields["clock"].strip('"')
        return fields

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


@pytest.fixture(scope="session")
def network() -> Network:
    return Network()


@pytest.fixture(scope="session")
def key() -> str:
    return secrets.token_hex(16).upper()


@pytest.fixture(scope="session")
def link(network: Network, key: str):
    """The session's Link: the link server on a free loopback port, searching
    the session's own addresses only."""
    os.environ.update(NUV_LINK_BROADCAST="off", NUV_LINK_SEARCH=network.search_list(),
                      NUV_LINK_DISCOVERY_PORT="3350")
    import nuvlink

    port = free_udp_port()
    with nuvlink.Link(key=key, server_ip="127.0.0.1", port=port) as lk:
        yield lk


@pytest.fixture
def start_sim(network: Network, key: str, tmp_path: Path) -> Iterator:
    """start_sim(*args, server=None) starts a terminal; all stop at the end."""
    sims: List[Sim] = []

    def start(*args: str, server: Optional[str] = None) -> Sim:
        sim = Sim(network, key, tmp_path, *args, server=server)
        sims.append(sim)
        return sim

    yield start
    for s in sims:
        s.stop()


@pytest.fixture
def terminal(link, start_sim):
    """A connected terminal and its simulator."""
    sim = start_sim()
    t = link.connect(sim.ip, sim.port, timeout=3.0)
    assert t.dev_id == sim.dev_id
    yield t, sim
    t.disconnect()
