#!/usr/bin/env python3
"""A crash-safe record loop: every record line is stored in SQLite, and the
terminal gets its acknowledgement only after the transaction that holds the
line has committed.

If the process dies at any point, nothing is lost: a line not yet confirmed
is sent again by the terminal when the loop runs next, and the store ignores
a line it already holds (dev_id and text are unique together).

  record_loop.py --db records.db --key-file link.key --port 5010 --device 192.168.1.10
  record_loop.py --db records.db --key-file link.key --port 5010      # terminals that link by themselves

Stops on Ctrl-C / SIGTERM (after the line in hand is stored and confirmed),
or after --idle seconds without a record.
"""

from __future__ import annotations

import argparse
import signal
import sqlite3
import sys
from pathlib import Path
from typing import List, Optional

import nuvlink

SCHEMA = """
CREATE TABLE IF NOT EXISTS records (
    dev_id    INTEGER NOT NULL,
    line      TEXT    NOT NULL,
    type      INTEGER NOT NULL,
    user_id   INTEGER,
    time      TEXT,
    direction TEXT,
    stored_at TEXT    NOT NULL DEFAULT (datetime('now')),
    UNIQUE (dev_id, line)
)
"""

stop = False


def on_signal(signum, frame) -> None:  # noqa: ARG001
    global stop
    stop = True


def main(argv: Optional[List[str]] = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--db", required=True, type=Path, help="SQLite file the records go to")
    p.add_argument("--key-file", required=True, type=Path, help="file holding the link key (hex)")
    p.add_argument("--server-ip", default="0.0.0.0", help="address the link server binds")
    p.add_argument("--port", type=int, default=5010, help="port the link server binds")
    p.add_argument("--device", action="append", default=[], help="terminal address to connect (repeatable)")
    p.add_argument("--dev-port", type=int, default=3350)
    p.add_argument("--idle", type=float, default=None, help="stop after this many seconds without a record")
    args = p.parse_args(argv)

    try:
        key = args.key_file.read_text().strip()
    except OSError as e:
        print(f"record_loop: cannot read the key file: {e}", file=sys.stderr)
        return 2

    db = sqlite3.connect(args.db)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute(SCHEMA)
    db.commit()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    stored = 0
    try:
        with nuvlink.Link(key=key, server_ip=args.server_ip, port=args.port) as link:
            # Each line stays with the terminal until it is confirmed.
            link.set_record_mode(True)
            for ip in args.device:
                link.connect(ip, args.dev_port)
            idle = 0.0
            while not stop:
                terminal = link.select_record(timeout=0.2)
                if terminal is None:
                    idle += 0.2
                    if args.idle is not None and idle >= args.idle:
                        break
                    continue
                idle = 0.0
                record = terminal.get_record(timeout=0)
                if record is None:
                    continue
                with db:  # one transaction per line, committed before the acknowledgement
                    db.execute(
                        "INSERT OR IGNORE INTO records (dev_id, line, type, user_id, time, direction) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        (record.dev_id, record.line, record.type, record.user_id,
                         record.time.isoformat(sep=" ") if record.time else None, record.direction))
                terminal.ack_record()
                stored += 1
    except nuvlink.NuvLinkError as e:
        print(f"record_loop: {e}", file=sys.stderr)
        return 1
    finally:
        db.close()
    print(f"record_loop: {stored} line(s) stored", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
