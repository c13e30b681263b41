"""Finding and loading the library, the DeviceInfo layout, keys, result codes."""

from __future__ import annotations

import ctypes
import hashlib
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import nuvlink
from nuvlink import _native, errors

HEADERS = [Path(__file__).resolve().parents[2] / "include" / "NUV_link_api.h", Path("/usr/include/NUV_link_api.h")]


def test_every_export_of_the_header_is_declared_and_present():
    lib = _native.api()
    names = set(_native.API_PROTOTYPES)
    header = next((h for h in HEADERS if h.exists()), None)
    if header is not None:  # the checkout's, or the installed one
        import re
        declared = set(re.findall(r"TESSEL_CALL\s+(Tessel_\w+)\s*\(", header.read_text()))
        assert declared == names
    for name in names:
        assert getattr(lib, name).restype is ctypes.c_int32


def test_device_info_matches_the_c_layout():
    s = _native.DeviceInfoStruct()
    assert ctypes.sizeof(s) == 144
    offsets = {name: getattr(_native.DeviceInfoStruct, name).offset for name, _ in s._fields_}
    assert offsets == {"dev_id": 0, "dev_type": 4, "ip": 8, "mask": 12, "gateway": 16, "dev_port": 20,
                       "ser_ip": 24, "ser_port": 28, "ser_id": 32, "dev_mac": 36, "reserved": 42,
                       "lock_state": 44, "dev_ver": 48, "dev_time": 80, "dev_sn": 112}
    raw = bytearray(144)
    struct.pack_into("<ii", raw, 0, 1001, 1)
    raw[8:12] = bytes([192, 168, 1, 10])
    raw[36:42] = bytes([0, 17, 34, 51, 68, 85])
    raw[48:52] = b"v1.2"
    info = nuvlink.DeviceInfo.from_struct(_native.DeviceInfoStruct.from_buffer_copy(bytes(raw)))
    assert (info.dev_id, info.dev_type, info.ip, info.dev_mac, info.dev_ver) == (
        1001, 1, "192.168.1.10", "00:11:22:33:44:55", "v1.2")


def _load_in_child(env_value, extra_env=None, cwd=None):
    env = dict(os.environ)
    env.pop(_native.ENV_VARIABLE, None)
    if env_value is not None:
        env[_native.ENV_VARIABLE] = env_value
    env.update(extra_env or {})
    code = ("import nuvlink, sys\n"
            "try:\n    print(nuvlink.library_path())\n"
            "except nuvlink.LibraryNotFoundError as e:\n    print('NOTFOUND', e); sys.exit(3)\n")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60,
                          cwd=cwd)


@pytest.mark.parametrize("form", ["file", "folder", "missing", "not a library"])
def test_environment_variable_chooses_the_library(form, tmp_path):
    real = _native.api_path()
    value = {"file": real, "folder": os.path.dirname(real), "missing": str(tmp_path / "nope.so")}.get(form)
    if form == "not a library":
        bogus = tmp_path / "libNUV_link_api.so"
        bogus.write_bytes(b"not an ELF file")
        value = str(bogus)
    run = _load_in_child(value)
    if form in ("file", "folder"):
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip() == real
    else:
        # A wrong setting is an error, never a silent fall-back elsewhere.
        assert run.returncode == 3, run.stdout + run.stderr
        assert "NOTFOUND" in run.stdout and _native.ENV_VARIABLE in run.stdout


def test_library_beside_the_package_is_found(tmp_path):
    real = Path(_native.api_path())
    package = Path(nuvlink.__file__).parent
    copy = tmp_path / "nuvlink"
    import shutil
    shutil.copytree(package, copy, ignore=shutil.ignore_patterns("__pycache__"))
    for f in real.parent.glob("libNUV_link_*.so*"):
        shutil.copy(f, copy / f.name, follow_symlinks=True)
    run = _load_in_child(None, {"PYTHONPATH": str(tmp_path)}, cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert Path(run.stdout.strip()).parent == copy


@pytest.mark.parametrize("key, want", [
    (bytes(range(16)), b"000102030405060708090A0B0C0D0E0F"),
    ("00112233445566778899aabbccddeeff", b"00112233445566778899AABBCCDDEEFF"),
    (" 0A0B ", b"0A0B"),
])
def test_key_forms(key, want):
    assert nuvlink.key_text(key) == want


@pytest.mark.parametrize("key", [b"short", "XYZ", "0" * 34, "ABC", ""])
def test_bad_keys_are_refused(key):
    with pytest.raises(ValueError):
        nuvlink.key_text(key)


def test_derived_terminal_key_is_blake2b_of_the_site_key():
    site = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
    for dev_id in (1, 1001, 0xFFFFFFFF):
        want = hashlib.blake2b(b"NUV link v2 terminal key\0" + struct.pack("<I", dev_id), key=site,
                               digest_size=16).digest()
        assert nuvlink.derive_terminal_key(site, dev_id) == want
        assert nuvlink.derive_terminal_key(site.hex(), dev_id) == want
    assert nuvlink.derive_terminal_key(site, 1) != nuvlink.derive_terminal_key(site, 2)
    with pytest.raises(ValueError):
        nuvlink.derive_terminal_key(site, 0)


@pytest.mark.parametrize("code, cls", [(-1, nuvlink.NoDeviceError), (-2, nuvlink.NoAnswerError),
                                       (-3, nuvlink.RefusedError), (-4, nuvlink.NotAllowedError),
                                       (-10, nuvlink.AlreadyInitializedError), (-7, nuvlink.NuvLinkError)])
def test_result_codes_map_to_exceptions(code, cls):
    with pytest.raises(cls) as caught:
        errors.check(code, "Tessel_x")
    assert caught.value.code == code and caught.value.function == "Tessel_x"
    assert errors.check(5, "Tessel_x") == 5


def test_second_link_in_one_process_is_refused(link, key):
    with pytest.raises(nuvlink.AlreadyInitializedError) as caught:
        nuvlink.Link(key=key, server_ip="127.0.0.1", port=link.port)
    assert caught.value.code == -10


def test_texts_with_nul_are_refused_not_cut(link):
    t = link.terminal(999999)
    with pytest.raises(ValueError):
        t.command("beep\0reboot")
    with pytest.raises(ValueError):
        t.download("/a\0b", "/tmp/x")


def test_log_hook_takes_the_library_warnings(tmp_path):
    # The API library alone in a folder: it finds no link server beside it
    # (nor beside the Python executable), warns, and Link() fails.
    real = Path(_native.api_path())
    import shutil
    for name in ("libNUV_link_api.so", "libNUV_link_api.so.0"):
        shutil.copy(real, tmp_path / name, follow_symlinks=True)
    code = ("import nuvlink\n"
            "seen = []\n"
            "nuvlink.set_log_hook(lambda level, text: seen.append((level, text)))\n"
            "try:\n    nuvlink.Link(key='00112233445566778899AABBCCDDEEFF', server_ip='127.0.0.1', port=0)\n"
            "except nuvlink.NuvLinkError as e:\n    print('FAILED', e.code)\n"
            "for level, text in seen:\n    print(level, text)\n")
    env = dict(os.environ, **{_native.ENV_VARIABLE: str(tmp_path / "libNUV_link_api.so.0")})
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert "FAILED" in run.stdout, run.stdout + run.stderr
    assert "Load libNUV_link_server.so Error!" in run.stdout, run.stdout + run.stderr
    # Through the hook only: nothing of it on standard error.
    assert "Load libNUV_link_server.so" not in run.stderr
