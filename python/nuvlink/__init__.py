"""nuvlink: NUV link from Python.

A pure-Python (ctypes) interface over the NUV link C library
(libNUV_link_api), for networked time-attendance and access-control
terminals::

    import nuvlink

    with nuvlink.Link(key=open("link.key").read(), port=5010) as link:
        with link.connect("192.168.1.10") as terminal:
            print(terminal.info())
            terminal.command("beep")
            for record in terminal.records(timeout=1.0):
                print(record.user_id, record.time, record.direction)

The library is found beside this package, in the installed tree, or where
the environment variable ``NUV_LINK_LIBRARY`` points.
"""

from .data import DeviceInfo, FileEntry, Record
from .errors import (AlreadyInitializedError, LibraryNotFoundError, NoAnswerError, NoDeviceError,
                     NotAllowedError, NuvLinkError, RefusedError)
from .link import Link, Terminal, derive_terminal_key, key_text, set_log_hook
from ._native import api_path as library_path

__version__ = "0.1.0"

__all__ = [
    "AlreadyInitializedError",
    "DeviceInfo",
    "FileEntry",
    "LibraryNotFoundError",
    "Link",
    "NoAnswerError",
    "NoDeviceError",
    "NotAllowedError",
    "NuvLinkError",
    "Record",
    "RefusedError",
    "Terminal",
    "set_log_hook",
    "derive_terminal_key",
    "key_text",
    "library_path",
]
