"""Finding and loading the C libraries, and the prototype of every export.

The API library is looked for, in this order:

1. the environment variable ``NUV_LINK_LIBRARY``: the library file itself, or
   the folder that holds it;
2. beside this package (a copy shipped inside it);
3. the installed tree this package belongs to (``<prefix>/lib`` and its
   multiarch folder, where ``<prefix>`` is found from the package's own path
   and from ``sys.prefix``), then the system's library folders.

It is always loaded by its full path: the API library loads the link server
from its own folder, so that folder must be the real one.
"""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint8, c_uint32
from typing import List, Optional

from .errors import LibraryNotFoundError

ENV_VARIABLE = "NUV_LINK_LIBRARY"

if sys.platform == "win32":
    API_NAMES = ["NUV_link_api.dll"]
    SERVER_NAMES = ["NUV_link_server.dll"]
else:
    API_NAMES = ["libNUV_link_api.so.0", "libNUV_link_api.so"]
    SERVER_NAMES = ["libNUV_link_server.so", "libNUV_link_server.so.0"]

INFO_TEXT_SIZE = 255
REPLY_TEXT_SIZE = 1021


class DeviceInfoStruct(ctypes.Structure):
    """The 144-byte ``DeviceInfo`` of NUV_link_api.h, field for field."""

    _fields_ = [
        ("dev_id", c_int32),
        ("dev_type", c_int32),
        ("ip", c_uint32),
        ("mask", c_uint32),
        ("gateway", c_uint32),
        ("dev_port", c_int32),
        ("ser_ip", c_uint32),
        ("ser_port", c_int32),
        ("ser_id", c_int32),
        ("dev_mac", c_uint8 * 6),
        ("reserved", c_uint8 * 2),
        ("lock_state", c_int32),
        ("dev_ver", ctypes.c_char * 32),
        ("dev_time", ctypes.c_char * 32),
        ("dev_sn", ctypes.c_char * 32),
    ]


assert ctypes.sizeof(DeviceInfoStruct) == 144
assert DeviceInfoStruct.dev_mac.offset == 36 and DeviceInfoStruct.dev_sn.offset == 112

# The library's log hook: (level, "caption: message", ctx); __stdcall on Windows.
_HOOK_FACTORY = ctypes.WINFUNCTYPE if sys.platform == "win32" else ctypes.CFUNCTYPE
LOG_HOOK = _HOOK_FACTORY(None, c_int32, c_char_p, ctypes.c_void_p)

_P32 = POINTER(c_int32)
_INFO = POINTER(DeviceInfoStruct)
_S = c_char_p
_I = c_int32

# Every export of NUV_link_api.h: name -> argument types (all return int32_t).
API_PROTOTYPES = {
    "Tessel_init": [_S, _I, _S],
    "Tessel_set_agent_key": [_S],
    "Tessel_search_go": [_I],
    "Tessel_search_get": [_P32, _P32, _INFO],
    "Tessel_search_get_Ex": [_P32, _P32, ctypes.c_char_p],
    "Tessel_connect_dev": [_S, _I, _I],
    "Tessel_connect_noip": [_I, _I, _I],
    "Tessel_disconnect_dev": [_I],
    "Tessel_get_online": [_I, _I, _INFO, _I],
    "Tessel_get_onlineEx": [_I, _I, ctypes.c_char_p, _I],
    "Tessel_get_remain": [_I, _P32, _P32],
    "Tessel_get_wait_online": [_P32, _I],
    "Tessel_select_dev": [_I, _I],
    "Tessel_send_cmd": [_I, _S, _I],
    "Tessel_send_cmd_ret": [_I, _S, _P32, ctypes.c_char_p, _I],
    "Tessel_lock_dev": [_I, _I, _I],
    "Tessel_set_datatime": [_I, _S, _I],
    "Tessel_set_ip": [_I, _S, _S, _S],
    "Tessel_file_getlist": [_I, _S, ctypes.c_char_p, _P32, _I, _I],
    "Tessel_file_mkdir": [_I, _S, _I],
    "Tessel_file_delete": [_I, _S, _I],
    "Tessel_file_rename": [_I, _S, _S, _I],
    "Tessel_file_get": [_I, _S, _S, _I],
    "Tessel_file_send": [_I, _S, _S, _I],
    "Tessel_dev_update": [_I, _S],
    "Tessel_get_process": [_I, _P32],
    "Tessel_send_docfile": [_I, _I, _S, _S, _I],
    "Tessel_send_att_doc": [_I, _S, _I],
    "Tessel_send_att_rule": [_I, _S, _I],
    "Tessel_send_att_note": [_I, _S, _I],
    "Tessel_send_att_photo": [_I, _I, _S, _I],
    "Tessel_send_att_finger": [_I, _I, _I, _S, _I],
    "Tessel_send_access_doc": [_I, _S, _I],
    "Tessel_delete_att_photo": [_I, _I, _I],
    "Tessel_delete_att_finger": [_I, _I, _I, _I],
    "Tessel_get_record": [_I, _P32, ctypes.c_char_p, _I],
    "Tessel_select_record": [_P32, _I],
    "Tessel_record_mode": [_I],
    "Tessel_record_ack": [_I],
    "Tessel_get_frame": [_I, ctypes.c_char_p, _S, _I],
    "Tessel_select_frame": [_P32, _I],
    "Tessel_autosave_frame": [_I, _S],
    "Tessel_set_log_hook": [LOG_HOOK, ctypes.c_void_p],
}

SERVER_PROTOTYPES = {
    "vanto_derive_terminal_key": [POINTER(c_uint8), c_uint32, POINTER(c_uint8)],
}


def _prefixes() -> List[str]:
    here = os.path.dirname(os.path.realpath(__file__))
    found: List[str] = []
    # <prefix>/lib/python3.X/site-packages/nuvlink, <prefix>/lib/python3/dist-packages/nuvlink,
    # or a venv below the prefix: walk up and take every folder that has a lib/.
    folder = here
    for _ in range(6):
        folder = os.path.dirname(folder)
        if os.path.isdir(os.path.join(folder, "lib")):
            found.append(folder)
    for p in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        if p not in found:
            found.append(p)
    return found


def candidate_paths(names: List[str]) -> List[str]:
    """Every path the API (or server) library is looked for at, in order."""
    paths: List[str] = []
    env = os.environ.get(ENV_VARIABLE)
    if env:
        if os.path.isdir(env):
            paths += [os.path.join(env, n) for n in names]
        else:
            paths.append(env)
    here = os.path.dirname(os.path.realpath(__file__))
    paths += [os.path.join(here, n) for n in names]
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    for prefix in _prefixes():
        for sub in ("lib", os.path.join("lib", multiarch) if multiarch else None, "lib64", "bin"):
            if sub:
                paths += [os.path.join(prefix, sub, n) for n in names]
    return paths


def _declare(lib: ctypes.CDLL, prototypes: dict) -> None:
    for name, args in prototypes.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = c_int32


def _open(path: str) -> ctypes.CDLL:
    if sys.platform == "win32":
        return ctypes.WinDLL(path)  # the exports are __stdcall
    return ctypes.CDLL(path)


# The loaded libraries of this process: set once under _lock, never unloaded
# (the C library keeps process-wide state and threads until the process ends).
_lock = threading.Lock()
_api: Optional[ctypes.CDLL] = None
_api_path: Optional[str] = None
_server: Optional[ctypes.CDLL] = None


def api() -> ctypes.CDLL:
    """The API library with every export declared; loaded on first use."""
    global _api, _api_path
    with _lock:
        if _api is not None:
            return _api
        tried = []
        env = os.environ.get(ENV_VARIABLE)
        for path in candidate_paths(API_NAMES):
            if not os.path.isfile(path):
                if env and path == env:
                    raise LibraryNotFoundError(f"{ENV_VARIABLE}={env}: no such file")
                continue
            real = os.path.realpath(path)
            try:
                lib = _open(real)
                _declare(lib, API_PROTOTYPES)
            except (OSError, AttributeError) as e:
                tried.append(f"{real}: {e}")
                if env and path == env:
                    break
                continue
            _api, _api_path = lib, real
            return lib
        detail = "; ".join(tried) if tried else "looked beside the package, in the installed tree and system folders"
        raise LibraryNotFoundError(
            f"cannot load the NUV link library ({detail}); set {ENV_VARIABLE} to libNUV_link_api's path")


def api_path() -> str:
    """Full path of the loaded API library."""
    api()
    assert _api_path is not None
    return _api_path


def server() -> ctypes.CDLL:
    """The link server library beside the API library, for key derivation."""
    global _server
    folder = os.path.dirname(api_path())
    with _lock:
        if _server is not None:
            return _server
        errors = []
        for name in SERVER_NAMES:
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                continue
            try:
                lib = _open(path)
                _declare(lib, SERVER_PROTOTYPES)
            except (OSError, AttributeError) as e:
                errors.append(f"{path}: {e}")
                continue
            _server = lib
            return lib
        raise LibraryNotFoundError(
            f"no usable link server beside {api_path()}" + (": " + "; ".join(errors) if errors else ""))
