"""The exceptions of the binding: one base class, `Error`, for every status a call returns.

Each status code of the library has its own subclass, named after it (`Timeout` for
IC_ERR_TIMEOUT, `PortBusy` for IC_ERR_PORT_BUSY, ...: see `zkic._status`, generated from the
header's status list). A status that is no library code is a status byte s the reader reported,
returned as -s: it is raised as `ReaderStatus`, with the byte in `.status`.
"""
from __future__ import annotations

from typing import ClassVar, Optional, Type


class Error(Exception):
    """A call of the library failed: `.code` is the status it returned (negative), `.name` the
    status's name, `.message` its meaning, `.function` the library function that returned it,
    and `.detail` more text where the binding has it (the discovery report of a failed open)."""

    code: int = 0
    name: ClassVar[str] = ""
    message: ClassVar[str] = ""

    def __init__(
        self,
        code: Optional[int] = None,
        function: Optional[str] = None,
        detail: Optional[str] = None,
    ) -> None:
        self.code = type(self).code if code is None else int(code)
        self.function = function
        self.detail = detail
        super().__init__(str(self))

    def __str__(self) -> str:
        text = f"{self.name} ({self.code}): {self.message}" if self.name else self._unnamed()
        if self.function:
            text = f"{self.function}: {text}"
        if self.detail:
            text = f"{text}\n{self.detail}"
        return text

    def _unnamed(self) -> str:
        return f"status {self.code}"

    def __reduce__(self):  # keeps pickling and copying working with the keyword arguments
        return (type(self), (self.code, self.function, self.detail))

    @staticmethod
    def for_code(
        code: int, function: Optional[str] = None, detail: Optional[str] = None
    ) -> "Error":
        """The exception for status `code`: the class of its library code, else ReaderStatus."""
        from ._status import BY_CODE

        cls: Type[Error] = BY_CODE.get(int(code), ReaderStatus)
        return cls(code, function, detail)


class ReaderStatus(Error):
    """The reader or the card refused: the reader reported status byte `.status`, which the
    library returns as -status. The meaning of the byte is the reader's (a wrong code, a
    protected byte, ...); the message says it in the zkic tool's words when the tool knows the
    byte: "reader status 0xF0 (-240): the card refused the code: it is wrong (one attempt
    used)"."""

    @property
    def status(self) -> int:
        """The status byte the reader reported (the code's absolute value)."""
        return -self.code

    def _unnamed(self) -> str:
        from ._status import READER_STATUS_WORDS

        if 0 < -self.code <= 0xFF:
            text = f"reader status 0x{-self.code:02X} ({self.code})"
            words = READER_STATUS_WORDS.get(-self.code)
            return f"{text}: {words}" if words else text
        return f"status {self.code}"


class LibraryNotFound(OSError):
    """libzkic.so could not be loaded from any of the places the binding looks."""


class EmulatorError(Exception):
    """zkic-emu did not start, or refused a control command (its answer is the message)."""
