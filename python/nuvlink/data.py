"""Plain data the API hands back: terminals, directory entries, records."""

from __future__ import annotations

import datetime as _dt
import re
import socket
import sys
from dataclasses import dataclass, field
from typing import Optional, Tuple

from ._native import DeviceInfoStruct

_ENCODING = "utf-8"


def decode(raw: bytes) -> str:
    """A narrow text of the library as str (undecodable bytes replaced)."""
    return raw.split(b"\0", 1)[0].decode(_ENCODING, errors="replace")


def _address(value: int) -> str:
    # DeviceInfo holds addresses in network byte order: the bytes in memory
    # are the dotted parts, first part at the lowest offset.
    return socket.inet_ntoa(int(value).to_bytes(4, sys.byteorder))


@dataclass(frozen=True)
class DeviceInfo:
    """One terminal, from a search or a status query (the C ``DeviceInfo``)."""

    dev_id: int
    dev_type: int
    ip: str
    mask: str
    gateway: str
    dev_port: int
    ser_ip: str
    ser_port: int
    ser_id: int
    dev_mac: str
    lock_state: int
    dev_ver: str
    dev_time: str
    dev_sn: str

    @classmethod
    def from_struct(cls, s: DeviceInfoStruct) -> "DeviceInfo":
        return cls(
            dev_id=s.dev_id,
            dev_type=s.dev_type,
            ip=_address(s.ip),
            mask=_address(s.mask),
            gateway=_address(s.gateway),
            dev_port=s.dev_port,
            ser_ip=_address(s.ser_ip),
            ser_port=s.ser_port,
            ser_id=s.ser_id,
            dev_mac=":".join(f"{b:02X}" for b in s.dev_mac),
            lock_state=s.lock_state,
            dev_ver=decode(bytes(s.dev_ver)),
            dev_time=decode(bytes(s.dev_time)),
            dev_sn=decode(bytes(s.dev_sn)),
        )

    @property
    def locked(self) -> bool:
        return self.lock_state != 0


@dataclass(frozen=True)
class FileEntry:
    """One entry of a terminal's directory listing; ``size`` is None when the
    terminal reports the entry without a size."""

    path: str
    size: Optional[int]

    @property
    def name(self) -> str:
        return self.path.rstrip("/").rsplit("/", 1)[-1]


_RECORD = re.compile(r"^\s*(\d+),(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})(?:,(.*))?$")


@dataclass(frozen=True)
class Record:
    """One line of a record a terminal pushed.

    ``line`` is the text as the terminal sent it; ``fields`` its
    comma-separated parts. For an attendance line
    ``user,yyyy-mm-dd hh:mm:ss,direction,...`` the parsed ``user_id``,
    ``time`` and ``direction`` are set; for any other text they are None.
    """

    dev_id: int
    type: int
    line: str
    fields: Tuple[str, ...] = field(init=False)
    user_id: Optional[int] = field(init=False)
    time: Optional[_dt.datetime] = field(init=False)
    direction: Optional[str] = field(init=False)

    def __post_init__(self) -> None:
        object.__setattr__(self, "fields", tuple(self.line.split(",")))
        user_id = time = direction = None
        m = _RECORD.match(self.line.rstrip("\r"))
        if m:
            try:
                time = _dt.datetime.strptime(m.group(2), "%Y-%m-%d %H:%M:%S")
                user_id = int(m.group(1))
                rest = m.group(3)
                direction = rest.split(",", 1)[0] if rest else None
            except ValueError:
                user_id = time = direction = None
        object.__setattr__(self, "user_id", user_id)
        object.__setattr__(self, "time", time)
        object.__setattr__(self, "direction", direction)
