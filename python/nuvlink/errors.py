"""Exceptions raised for the library's negative result codes."""

from __future__ import annotations

from typing import Dict, Type

OK = 0
E_NO_DEVICE = -1
E_TIMEOUT = -2
E_REFUSED = -3
E_STATE = -4
E_ALREADY = -10


class NuvLinkError(Exception):
    """A call of the C library returned a failure.

    ``code`` is the library's result code (negative), ``function`` the name of
    the export that returned it.
    """

    code: int
    function: str

    def __init__(self, code: int, function: str, detail: str = "") -> None:
        self.code = code
        self.function = function
        self.detail = detail
        text = f"{function} returned {code}"
        if detail:
            text += f": {detail}"
        super().__init__(text)


class NoDeviceError(NuvLinkError):
    """-1: no terminal with that dev_id, or nothing left to take."""


class NoAnswerError(NuvLinkError):
    """-2: no answer within the time-out."""


class RefusedError(NuvLinkError):
    """-3: a bad argument, a local file error, or a refusal by the terminal."""


class NotAllowedError(NuvLinkError):
    """-4: not allowed now (a firmware update running, a finger index outside 0..9)."""


class AlreadyInitializedError(NuvLinkError):
    """-10: the library was already started in this process."""


class LibraryNotFoundError(OSError):
    """The C library could not be found or loaded."""


_BY_CODE: Dict[int, Type[NuvLinkError]] = {
    E_NO_DEVICE: NoDeviceError,
    E_TIMEOUT: NoAnswerError,
    E_REFUSED: RefusedError,
    E_STATE: NotAllowedError,
    E_ALREADY: AlreadyInitializedError,
}


def error_for(code: int, function: str, detail: str = "") -> NuvLinkError:
    """The exception that stands for ``code`` returned by ``function``."""
    return _BY_CODE.get(code, NuvLinkError)(code, function, detail)


def check(code: int, function: str, detail: str = "") -> int:
    """Returns ``code`` when it is not negative, else raises its exception."""
    if code < 0:
        raise error_for(code, function, detail)
    return code
