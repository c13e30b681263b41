"""The Pythonic interface over the Tessel_* exports: the process's link
(``Link``) and one terminal (``Terminal``)."""

from __future__ import annotations

import ctypes
import datetime as _dt
import os
import threading
from ctypes import byref, c_int32
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union

from . import _native
from .data import DeviceInfo, FileEntry, Record, decode
from .errors import E_NO_DEVICE, E_REFUSED, E_TIMEOUT, check, error_for

PathLike = Union[str, "os.PathLike[str]"]
Key = Union[str, bytes]

DEFAULT_TIMEOUT = 3000
DEFAULT_DEV_PORT = 3350


def _text(value: str, what: str) -> bytes:
    """A str as the narrow, NUL-terminated text the library takes; a NUL
    inside would cut it silently, so it is refused."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} contains a NUL character")
    return value.encode("utf-8")


def _path(value: PathLike, what: str) -> bytes:
    raw = os.fsencode(value)
    if b"\0" in raw:
        raise ValueError(f"{what} contains a NUL character")
    return raw


def key_text(key: Key, what: str = "key") -> bytes:
    """A link key as the library takes it: upper-case hexadecimal, at most 32
    digits. Accepts the 16 key bytes or the hexadecimal text."""
    if isinstance(key, (bytes, bytearray)):
        if len(key) != 16:
            raise ValueError(f"{what} must be 16 bytes, not {len(key)}")
        return bytes(key).hex().upper().encode("ascii")
    text = key.strip()
    # An odd last digit would be dropped by the library without a word.
    if not text or len(text) > 32 or len(text) % 2 or any(c not in "0123456789abcdefABCDEF" for c in text):
        raise ValueError(f"{what} must be an even number of hexadecimal digits, at most 32")
    return text.upper().encode("ascii")


def _ms(timeout: Optional[float]) -> int:
    """Seconds (float) or None (no limit) as the library's milliseconds."""
    if timeout is None:
        return -1
    if timeout < 0:
        raise ValueError("timeout must not be negative")
    return min(int(round(timeout * 1000)), 0x7FFFFFFF)


def _cmd_ms(timeout: float) -> int:
    if timeout is None or timeout < 0:
        raise ValueError("a request's timeout is a positive number of seconds")
    return _ms(timeout)


class Link:
    """The process's link to its terminals: starts the C library once.

    ``Tessel_init`` can succeed only once per process and the library has no
    shutdown, so a second ``Link`` in the same process raises
    ``AlreadyInitializedError``; share one. As a context manager it
    disconnects, on exit, every terminal connected through it.

    Time-outs are in seconds.
    """

    def __init__(self, key: Key, server_ip: str = "0.0.0.0", port: int = 5010,
                 agent_key: Optional[Key] = None) -> None:
        self._lib = _native.api()
        if agent_key is not None:
            self._lib.Tessel_set_agent_key(key_text(agent_key, "agent_key"))
        r = self._lib.Tessel_init(_text(server_ip, "server_ip"), int(port), key_text(key))
        why = {-1: "the link server library beside the API library could not be loaded",
               -2: f"the link server did not start on {server_ip}:{port} (address in use or not local?)",
               -10: "the library is already started in this process; share one Link"}
        check(r, "Tessel_init", why.get(r, f"link server on {server_ip}:{port}"))
        self.server_ip = server_ip
        self.port = port
        self._terminals: Dict[int, "Terminal"] = {}
        self._connected: Dict[int, "Terminal"] = {}  # by connect() / connect_id(), unlinked by close()
        self._terminals_lock = threading.Lock()

    # -- context manager -------------------------------------------------
    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Disconnects the terminals connected through this link. The C
        library itself stays started until the process ends."""
        with self._terminals_lock:
            terminals = list(self._connected.values())
            self._connected.clear()
        for t in terminals:
            t.disconnect()

    def _terminal(self, dev_id: int, connected: bool = False) -> "Terminal":
        with self._terminals_lock:
            t = self._terminals.get(dev_id)
            if t is None:
                t = Terminal(self, dev_id)
                self._terminals[dev_id] = t
            if connected:
                self._connected[dev_id] = t
            return t

    def terminal(self, dev_id: int) -> "Terminal":
        """The terminal with this dev_id (known to the library or not)."""
        return self._terminal(int(dev_id))

    # -- discovery ---------------------------------------------------------
    def search(self, timeout: float = 2.0) -> List[DeviceInfo]:
        """Searches the network and returns every terminal that answered."""
        self._lib.Tessel_search_go(_ms(timeout))
        found = []
        while True:
            dev_id, dev_type, info = c_int32(), c_int32(), _native.DeviceInfoStruct()
            r = self._lib.Tessel_search_get(byref(dev_id), byref(dev_type), byref(info))
            if r == E_NO_DEVICE:
                return found
            check(r, "Tessel_search_get")
            found.append(DeviceInfo.from_struct(info))

    def search_lines(self, timeout: float = 2.0) -> List[Tuple[int, int, str]]:
        """As ``search``, each result as (dev_id, dev_type, the library's
        13-field text line)."""
        self._lib.Tessel_search_go(_ms(timeout))
        found = []
        while True:
            dev_id, dev_type = c_int32(), c_int32()
            buf = ctypes.create_string_buffer(_native.INFO_TEXT_SIZE + 1)
            r = self._lib.Tessel_search_get_Ex(byref(dev_id), byref(dev_type), buf)
            if r == E_NO_DEVICE:
                return found
            check(r, "Tessel_search_get_Ex")
            found.append((dev_id.value, dev_type.value, decode(buf.raw)))

    # -- connection --------------------------------------------------------
    def connect(self, ip: str, port: int = DEFAULT_DEV_PORT, timeout: float = DEFAULT_TIMEOUT / 1000) -> "Terminal":
        """Links the terminal at this address; returns it."""
        r = self._lib.Tessel_connect_dev(_text(ip, "ip"), int(port), _cmd_ms(timeout))
        return self._terminal(check(r, "Tessel_connect_dev", f"{ip}:{port}"), connected=True)

    def connect_id(self, dev_id: int, port: int = DEFAULT_DEV_PORT,
                   timeout: float = DEFAULT_TIMEOUT / 1000) -> "Terminal":
        """Links a terminal by its dev_id (one a search or a link reported)."""
        r = self._lib.Tessel_connect_noip(int(dev_id), int(port), _cmd_ms(timeout))
        return self._terminal(check(r, "Tessel_connect_noip", f"dev_id {dev_id}"), connected=True)

    def wait_online(self, timeout: Optional[float] = 5.0) -> Optional["Terminal"]:
        """The next terminal that comes online, or None after the time-out."""
        dev_id = c_int32()
        r = self._lib.Tessel_get_wait_online(byref(dev_id), _ms(timeout))
        if r == E_TIMEOUT:
            return None
        check(r, "Tessel_get_wait_online")
        return self._terminal(dev_id.value)

    def devices(self, online: bool = True) -> List["Terminal"]:
        """The known terminals that are online (or, with online=False, offline)."""
        mode = 1 if online else 2
        self._lib.Tessel_select_dev(mode, 1)
        out: List[Terminal] = []
        seen = set()
        while True:
            dev_id = self._lib.Tessel_select_dev(mode, 0)
            if dev_id <= 0 or dev_id in seen:
                return out
            seen.add(dev_id)
            out.append(self._terminal(dev_id))

    # -- records -----------------------------------------------------------
    def set_record_mode(self, acknowledge_on_request: bool) -> None:
        """Process-wide: False (the default) acknowledges a record as soon as
        its last line is taken; True holds each line until ``Record.ack`` or
        the record iterators confirm it."""
        self._lib.Tessel_record_mode(1 if acknowledge_on_request else 0)
        self._ack_on_request = bool(acknowledge_on_request)

    _ack_on_request = False

    def select_record(self, timeout: Optional[float] = 1.0) -> Optional["Terminal"]:
        """A terminal with a record waiting (round-robin), or None."""
        dev_id = c_int32()
        r = self._lib.Tessel_select_record(byref(dev_id), _ms(timeout))
        if r == E_TIMEOUT:
            return None
        check(r, "Tessel_select_record")
        return self._terminal(dev_id.value)

    def records(self, timeout: Optional[float] = 1.0, follow: bool = False) -> Iterator[Record]:
        """Record lines of every terminal, as they arrive.

        Ends after ``timeout`` seconds without a record, unless ``follow``.
        In acknowledge-on-request mode each line is confirmed when the loop
        asks for the next one, i.e. after the loop body has dealt with it; a
        body that raises leaves it unconfirmed, and the terminal sends it again.
        """
        while True:
            terminal = self.select_record(timeout)
            if terminal is None:
                if follow:
                    continue
                return
            for record in terminal.records(timeout=0):
                yield record

    # -- frames ------------------------------------------------------------
    def select_frame(self, timeout: Optional[float] = 1.0) -> Optional["Terminal"]:
        """A terminal with a frame parked for the host, or None."""
        dev_id = c_int32()
        r = self._lib.Tessel_select_frame(byref(dev_id), _ms(timeout))
        if r == E_TIMEOUT:
            return None
        check(r, "Tessel_select_frame")
        return self._terminal(dev_id.value)

    def autosave_frames(self, folder: Optional[PathLike]) -> None:
        """Saves every frame terminals push under ``folder`` (None: off)."""
        if folder is None:
            check(self._lib.Tessel_autosave_frame(0, None), "Tessel_autosave_frame")
            return
        r = self._lib.Tessel_autosave_frame(1, _path(folder, "folder"))
        check(r, "Tessel_autosave_frame", f"{os.fsdecode(folder)} (at most 215 characters, a folder of this machine)")


class Terminal:
    """One terminal, by its dev_id. As a context manager it disconnects on exit.

    Every request raises the ``NuvLinkError`` subclass of its result code;
    time-outs are in seconds.
    """

    def __init__(self, link: Link, dev_id: int) -> None:
        self._link = link
        self._lib = link._lib
        self.dev_id = dev_id

    def __repr__(self) -> str:
        return f"Terminal(dev_id={self.dev_id})"

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, *exc: object) -> None:
        self.disconnect()

    def disconnect(self) -> bool:
        """Unlinks the terminal; False when the library did not know it."""
        with self._link._terminals_lock:
            self._link._connected.pop(self.dev_id, None)
        return self._lib.Tessel_disconnect_dev(self.dev_id) == 0

    # -- status ------------------------------------------------------------
    def is_online(self, ask: bool = False, timeout: float = 3.0) -> bool:
        """Online now (ask=False: from when it was last heard; ask=True: asks it)."""
        r = self._lib.Tessel_get_online(self.dev_id, 1 if ask else 0, None, _cmd_ms(timeout))
        return check(r, "Tessel_get_online") == 1

    def info(self, ask: bool = True, timeout: float = 3.0) -> Optional[DeviceInfo]:
        """The terminal's settings and clock, or None when it is not online."""
        s = _native.DeviceInfoStruct()
        r = self._lib.Tessel_get_online(self.dev_id, 1 if ask else 0, byref(s), _cmd_ms(timeout))
        return DeviceInfo.from_struct(s) if check(r, "Tessel_get_online") == 1 else None

    def info_line(self, ask: bool = True, timeout: float = 3.0) -> Optional[str]:
        """As ``info``, the library's 13-field text line."""
        buf = ctypes.create_string_buffer(_native.INFO_TEXT_SIZE + 1)
        r = self._lib.Tessel_get_onlineEx(self.dev_id, 1 if ask else 0, buf, _cmd_ms(timeout))
        return decode(buf.raw) if check(r, "Tessel_get_onlineEx") == 1 else None

    def remain(self) -> Tuple[int, int]:
        """(records, files) the terminal still holds, as it last reported."""
        records, files = c_int32(), c_int32()
        check(self._lib.Tessel_get_remain(self.dev_id, byref(records), byref(files)), "Tessel_get_remain")
        return records.value, files.value

    # -- control -----------------------------------------------------------
    def command(self, text: str, timeout: float = 3.0) -> None:
        """Sends a command; raises RefusedError when the terminal refuses it."""
        check(self._lib.Tessel_send_cmd(self.dev_id, _text(text, "command"), _cmd_ms(timeout)), "Tessel_send_cmd",
              text)

    def command_reply(self, text: str, timeout: float = 3.0) -> Tuple[int, str]:
        """Sends a command and returns its answer (number, text)."""
        number = c_int32()
        buf = ctypes.create_string_buffer(_native.REPLY_TEXT_SIZE + 3)
        r = self._lib.Tessel_send_cmd_ret(self.dev_id, _text(text, "command"), byref(number), buf, _cmd_ms(timeout))
        check(r, "Tessel_send_cmd_ret", text)
        return number.value, decode(buf.raw)

    def lock(self, locked: bool = True, timeout: float = 3.0) -> None:
        """Locks (or unlocks) the terminal."""
        check(self._lib.Tessel_lock_dev(self.dev_id, 1 if locked else 0, _cmd_ms(timeout)), "Tessel_lock_dev")

    def unlock(self, timeout: float = 3.0) -> None:
        self.lock(False, timeout)

    def set_time(self, when: Union[_dt.datetime, str, None] = None, timeout: float = 3.0) -> None:
        """Sets the terminal's clock (a datetime, a "yyyy-mm-dd hh:mm:ss"
        text, or None for this machine's local time now)."""
        if when is None:
            when = _dt.datetime.now()
        text = when.strftime("%Y-%m-%d %H:%M:%S") if isinstance(when, _dt.datetime) else when
        check(self._lib.Tessel_set_datatime(self.dev_id, _text(text, "time"), _cmd_ms(timeout)),
              "Tessel_set_datatime", text)

    def set_ip(self, ip: str, mask: str, gateway: str) -> None:
        """Gives the terminal a new address (it need not be linked)."""
        r = self._lib.Tessel_set_ip(self.dev_id, _text(ip, "ip"), _text(mask, "mask"), _text(gateway, "gateway"))
        check(r, "Tessel_set_ip")

    # -- files -------------------------------------------------------------
    def listdir(self, folder: str, timeout: float = 3.0) -> List[FileEntry]:
        """The entries of a directory on the terminal."""
        buf = ctypes.create_string_buffer(_native.INFO_TEXT_SIZE + 1)
        size = c_int32()
        check(self._lib.Tessel_file_getlist(self.dev_id, _text(folder, "folder"), buf, byref(size), 0,
                                            _cmd_ms(timeout)), "Tessel_file_getlist", folder)
        entries = []
        while True:
            r = self._lib.Tessel_file_getlist(self.dev_id, None, buf, byref(size), 1, _cmd_ms(timeout))
            if r == E_REFUSED:
                return entries
            check(r, "Tessel_file_getlist", folder)
            entries.append(FileEntry(decode(buf.raw), None if size.value < 0 else size.value))

    def mkdir(self, folder: str, timeout: float = 3.0) -> None:
        check(self._lib.Tessel_file_mkdir(self.dev_id, _text(folder, "folder"), _cmd_ms(timeout)),
              "Tessel_file_mkdir", folder)

    def delete(self, path: str, timeout: float = 3.0) -> None:
        check(self._lib.Tessel_file_delete(self.dev_id, _text(path, "path"), _cmd_ms(timeout)),
              "Tessel_file_delete", path)

    def rename(self, old: str, new: str, timeout: float = 3.0) -> None:
        check(self._lib.Tessel_file_rename(self.dev_id, _text(old, "old"), _text(new, "new"), _cmd_ms(timeout)),
              "Tessel_file_rename", f"{old} -> {new}")

    def download(self, dev_path: str, local_path: PathLike, timeout: float = 5.0) -> None:
        """Copies a file of the terminal to a local file."""
        check(self._lib.Tessel_file_get(self.dev_id, _text(dev_path, "dev_path"), _path(local_path, "local_path"),
                                        _cmd_ms(timeout)), "Tessel_file_get", dev_path)

    def upload(self, local_path: PathLike, dev_path: str, timeout: float = 5.0) -> None:
        """Copies a local file to the terminal."""
        check(self._lib.Tessel_file_send(self.dev_id, _path(local_path, "local_path"), _text(dev_path, "dev_path"),
                                         _cmd_ms(timeout)), "Tessel_file_send", os.fsdecode(local_path))

    def update_firmware(self, image: Optional[PathLike]) -> None:
        """Announces a firmware image, which the terminal then pulls on its
        own (follow it with ``progress``); None clears the update state."""
        raw = b"" if image is None else _path(image, "image")
        check(self._lib.Tessel_dev_update(self.dev_id, raw), "Tessel_dev_update")

    def progress(self) -> Optional[int]:
        """Position of the running transfer (upload, firmware, download or
        document), or None when none runs."""
        offset = c_int32()
        r = self._lib.Tessel_get_process(self.dev_id, byref(offset))
        if r == E_REFUSED:
            return None
        check(r, "Tessel_get_process")
        return offset.value

    # -- documents ---------------------------------------------------------
    def send_document(self, file_type: int, file_name: str, path: PathLike, timeout: float = 5.0) -> None:
        """Sends a document file of the given kind under a device file name."""
        r = self._lib.Tessel_send_docfile(self.dev_id, int(file_type), _text(file_name, "file_name"),
                                          _path(path, "path"), _cmd_ms(timeout))
        check(r, "Tessel_send_docfile", file_name)

    def send_attendance_document(self, path: PathLike, timeout: float = 5.0) -> None:
        check(self._lib.Tessel_send_att_doc(self.dev_id, _path(path, "path"), _cmd_ms(timeout)), "Tessel_send_att_doc")

    def send_attendance_rules(self, path: PathLike, timeout: float = 5.0) -> None:
        check(self._lib.Tessel_send_att_rule(self.dev_id, _path(path, "path"), _cmd_ms(timeout)),
              "Tessel_send_att_rule")

    def send_attendance_notes(self, path: PathLike, timeout: float = 5.0) -> None:
        check(self._lib.Tessel_send_att_note(self.dev_id, _path(path, "path"), _cmd_ms(timeout)),
              "Tessel_send_att_note")

    def send_access_document(self, path: PathLike, timeout: float = 5.0) -> None:
        check(self._lib.Tessel_send_access_doc(self.dev_id, _path(path, "path"), _cmd_ms(timeout)),
              "Tessel_send_access_doc")

    def send_photo(self, user_id: int, path: PathLike, timeout: float = 5.0) -> None:
        check(self._lib.Tessel_send_att_photo(self.dev_id, int(user_id), _path(path, "path"), _cmd_ms(timeout)),
              "Tessel_send_att_photo")

    def delete_photo(self, user_id: int, timeout: float = 3.0) -> None:
        check(self._lib.Tessel_delete_att_photo(self.dev_id, int(user_id), _cmd_ms(timeout)),
              "Tessel_delete_att_photo")

    def send_finger(self, user_id: int, finger_index: int, path: PathLike, timeout: float = 5.0) -> None:
        """Sends a fingerprint template (finger_index 0..9)."""
        r = self._lib.Tessel_send_att_finger(self.dev_id, int(user_id), int(finger_index), _path(path, "path"),
                                             _cmd_ms(timeout))
        check(r, "Tessel_send_att_finger")

    def delete_finger(self, user_id: int, finger_index: int, timeout: float = 3.0) -> None:
        check(self._lib.Tessel_delete_att_finger(self.dev_id, int(user_id), int(finger_index), _cmd_ms(timeout)),
              "Tessel_delete_att_finger")

    # -- records -----------------------------------------------------------
    def get_record(self, timeout: Optional[float] = 1.0) -> Optional[Record]:
        """The next record line, or None when none came within the time-out.
        In acknowledge-on-request mode the same line comes back until
        ``ack_record`` confirms it."""
        kind = c_int32()
        buf = ctypes.create_string_buffer(_native.REPLY_TEXT_SIZE + 3)
        r = self._lib.Tessel_get_record(self.dev_id, byref(kind), buf, _ms(timeout))
        if r == E_TIMEOUT:
            return None
        check(r, "Tessel_get_record")
        return Record(self.dev_id, kind.value, decode(buf.raw))

    def ack_record(self) -> None:
        """Confirms the line taken last (acknowledge-on-request mode)."""
        check(self._lib.Tessel_record_ack(self.dev_id), "Tessel_record_ack")

    def records(self, timeout: Optional[float] = 1.0) -> Iterator[Record]:
        """This terminal's record lines until none comes within ``timeout``.
        In acknowledge-on-request mode each line is confirmed when the loop
        asks for the next, after its body has dealt with it."""
        while True:
            record = self.get_record(timeout)
            if record is None:
                return
            yield record
            if self._link._ack_on_request:
                self.ack_record()

    # -- frames ------------------------------------------------------------
    def get_frame(self, path: PathLike, timeout: float = 5.0) -> str:
        """Receives the frame the terminal has parked into ``path``; returns
        the frame's name."""
        buf = ctypes.create_string_buffer(_native.INFO_TEXT_SIZE + 1)
        r = self._lib.Tessel_get_frame(self.dev_id, buf, _path(path, "path"), _cmd_ms(timeout))
        check(r, "Tessel_get_frame", os.fsdecode(path))
        return decode(buf.raw)


def derive_terminal_key(site_key: Key, dev_id: int) -> bytes:
    """The 16-byte key of terminal ``dev_id``, derived from the site key
    (the key the host's link server runs with). A terminal is given only its
    own key. Needs no ``Link``."""
    # A shorter key is zero-filled at the end, as the link server takes it.
    raw = bytes.fromhex(key_text(site_key, "site_key").decode("ascii").ljust(32, "0"))
    if not 0 < int(dev_id) <= 0xFFFFFFFF:
        raise ValueError("dev_id must be 1..4294967295")
    site = (ctypes.c_uint8 * 16).from_buffer_copy(raw)
    out = (ctypes.c_uint8 * 16)()
    r = _native.server().vanto_derive_terminal_key(site, int(dev_id), out)
    if r != 0:
        raise error_for(r, "vanto_derive_terminal_key")
    return bytes(out)


# The hook the C library holds now: kept alive here, since the library calls
# it from its own threads for as long as it is set. Replaced under _hook_lock.
_hook_lock = threading.Lock()
_hook_ref: Optional[object] = None

LOG_LEVELS = {1: "error", 2: "warning", 3: "info", 4: "debug"}


def set_log_hook(hook: Optional[Callable[[str, str], None]]) -> None:
    """Send the library's warnings to ``hook(level, text)`` instead of standard
    error (level is "error", "warning", "info" or "debug"; text is "caption:
    message"). ``None`` restores the default. The hook runs on the library's
    threads; an exception it raises is printed and dropped."""
    global _hook_ref
    lib = _native.api()
    with _hook_lock:
        if hook is None:
            lib.Tessel_set_log_hook(_native.LOG_HOOK(), None)
            _hook_ref = None
            return

        def trampoline(level: int, text: Optional[bytes], _ctx: object) -> None:
            try:
                hook(LOG_LEVELS.get(level, str(level)), decode(text or b""))
            except Exception:  # an exception must not cross into C
                import traceback
                traceback.print_exc()

        native = _native.LOG_HOOK(trampoline)
        lib.Tessel_set_log_hook(native, None)
        # The old hook is not called once the call above returned.
        _hook_ref = native
