"""Discovery, connection, status and control against tessel-sim."""

from __future__ import annotations

import datetime as dt

import pytest

import nuvlink
from conftest import eventually


def test_search_finds_the_terminal_as_records_and_as_lines(link, start_sim):
    sim = start_sim()
    found = {i.dev_id: i for i in link.search(timeout=0.5)}
    assert sim.dev_id in found
    info = found[sim.dev_id]
    assert (info.ip, info.dev_port, info.dev_sn) == (sim.ip, sim.port, f"SIM{sim.dev_id}")
    assert info.dev_time == ""  # a search result carries no clock
    lines = {d: (t, line) for d, t, line in link.search_lines(timeout=0.5)}
    dev_type, line = lines[sim.dev_id]
    fields = line.split(",")
    assert dev_type == info.dev_type and len(fields) == 13
    assert fields[0] == str(info.dev_type) and fields[1] == sim.ip and fields[10] == "NULL"
    assert fields[11] == f"SIM{sim.dev_id}" and fields[12] == "tessel-sim 1.0"


def test_connect_by_address_and_by_id_then_disconnect(link, start_sim):
    sim = start_sim()
    with link.connect(sim.ip, sim.port, timeout=3.0) as t:
        assert t.dev_id == sim.dev_id
        assert t.is_online()
        assert eventually(lambda: sim.summary()["linked"] == "1")
    # The context manager disconnected it: the terminal was unlinked.
    assert eventually(lambda: sim.summary()["linked"] == "0")
    t2 = link.connect_id(sim.dev_id, sim.port, timeout=3.0)
    assert t2.dev_id == sim.dev_id and t2.is_online(ask=True)
    assert t2.disconnect()


def test_connect_to_nobody_raises_with_the_code(link, network):
    with pytest.raises(nuvlink.NuvLinkError) as caught:
        link.connect(network.address(), 3350, timeout=0.3)
    assert caught.value.code in (-1, -2, -3) and caught.value.function == "Tessel_connect_dev"


def test_operations_on_an_unknown_terminal_raise_no_device(link):
    t = link.terminal(987654)
    for call in (lambda: t.command("beep", 0.2), t.remain, lambda: t.lock(True, 0.2), t.progress,
                 lambda: t.get_record(0)):
        with pytest.raises(nuvlink.NoDeviceError) as caught:
            call()
        assert caught.value.code == -1
    assert not t.disconnect()


def test_info_reflects_lock_and_clock(terminal):
    t, sim = terminal
    info = t.info(ask=True)
    assert info is not None and info.dev_id == sim.dev_id and info.ip == sim.ip
    assert info.dev_sn == f"SIM{sim.dev_id}" and info.dev_ver == "tessel-sim 1.0"
    t.lock()
    assert t.info().locked and sim.summary()["lock"] == "1"
    t.unlock()
    assert not t.info().locked
    when = dt.datetime(2025, 6, 7, 8, 9, 10)
    t.set_time(when)
    assert t.info(ask=True).dev_time == "2025-06-07 08:09:10"
    assert sim.summary()["clock"].startswith("2025-06-07 08:09")
    with pytest.raises(nuvlink.RefusedError):
        t.set_time("not a date")
    line = t.info_line(ask=True)
    assert line.split(",")[1] == sim.ip and line.split(",")[10].startswith("2025-06-07")


def test_remain_wait_online_and_devices(link, start_sim):
    # This terminal links by itself (it knows the server): wait_online sees it.
    sim = start_sim("--generate-records", "2", server=f"127.0.0.1:{link.port}")
    seen = None
    for _ in range(20):
        t = link.wait_online(timeout=0.5)
        if t is not None and t.dev_id == sim.dev_id:
            seen = t
            break
    assert seen is not None
    assert seen.dev_id in [d.dev_id for d in link.devices(online=True)]
    assert seen.dev_id not in [d.dev_id for d in link.devices(online=False)]
    assert eventually(lambda: seen.remain()[0] >= 0)
    records, files = seen.remain()
    assert records >= 0 and files >= 0
    seen.disconnect()


@pytest.mark.parametrize("text, number, reply", [("echo hello from python", 17, "hello from python"),
                                                 ("echo ", 0, "")])
def test_command_reply(terminal, text, number, reply):
    t, _ = terminal
    assert t.command_reply(text) == (number, reply)


def test_commands_accepted_and_refused(terminal):
    t, _ = terminal
    t.command("beep")
    with pytest.raises(nuvlink.RefusedError) as caught:
        t.command("no-such-command")
    assert caught.value.code == -3


def test_set_ip_is_acknowledged(terminal):
    t, sim = terminal
    # The same address again: the terminal acknowledges and stays reachable.
    t.set_ip(sim.ip, "255.0.0.0", "127.0.0.1")
    assert t.is_online(ask=True)


AGENT_CHILD = r"""
import os, sys, nuvlink
agent = os.environ.get("AGENT") or None
with nuvlink.Link(key=os.environ["KEY"], server_ip="127.0.0.1", port=int(os.environ["PORT"]), agent_key=agent) as link:
    try:
        t = link.connect(os.environ["DEV_IP"], 3350, timeout=1.5)
    except nuvlink.NuvLinkError as e:
        print("refused", e.code)
        sys.exit(0)
    t.command("beep")
    print("linked", t.dev_id)
"""


def test_agent_key_is_proven_to_a_terminal_that_wants_one(network, key, start_sim, tmp_path):
    # Tessel_set_agent_key goes before Tessel_init, which runs once per
    # process: each case is a process of its own.
    import os
    import subprocess
    import sys
    from pathlib import Path

    from conftest import free_udp_port

    agent = "A1B2C3D4E5F60718293A4B5C6D7E8F90"
    (tmp_path / "agent.key").write_text(agent + "\n")
    sim = start_sim("--agent-key-file", str(tmp_path / "agent.key"))
    package_root = str(Path(nuvlink.__file__).resolve().parents[1])
    outcomes = {}
    for name, given in (("right", agent), ("wrong", "0F" * 16), ("none", "")):
        env = dict(os.environ, KEY=key, AGENT=given, PORT=str(free_udp_port()), DEV_IP=sim.ip,
                   NUV_LINK_SEARCH=sim.ip, PYTHONPATH=package_root)
        run = subprocess.run([sys.executable, "-c", AGENT_CHILD], env=env, capture_output=True, text=True,
                             timeout=60)
        assert run.returncode == 0, run.stderr
        outcomes[name] = run.stdout.split()[0]
    assert outcomes == {"right": "linked", "wrong": "refused", "none": "refused"}
