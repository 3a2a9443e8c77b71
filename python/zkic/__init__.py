"""zkic: contact smart-card readers from Python, through libzkic.so.

    import zkic
    with zkic.Reader() as reader:               # finds the reader (ic_init)
        data = reader.sle4442.read(0, 256)      # bytes
        reader.sle4442.unlock(code)             # a wrong code raises zkic.ReaderStatus

- `Reader`: a reader, opened by discovery, by port index or by device path; one object per card
  family (`reader.sle4442`, `reader.at88sc1608`, `reader.eeprom24c02`, `reader.cpu`, ...) and
  the reader's storage (`reader.storage`).
- `Error`: every failed call raises it, as the subclass named after the status
  (`Timeout` for IC_ERR_TIMEOUT, `PortBusy` for IC_ERR_PORT_BUSY, ...; `ReaderStatus` for a
  status byte the reader reported), with `.code` and the message.
- `Emulator`: zkic-emu on a temporary directory, for tests and for trying things out.
- `native()`: the library itself, every export with its argument types (ctypes).
- `family_table()`: the library's family table (zkic_families): each card family's names, size,
  zones and codes, which the family objects take theirs from (`reader.sle4442.facts`).

The library is libzkic.so as named by ZKIC_LIB, else the one next to this package, else the
one the system's loader finds (libzkic.so.1).
"""
from __future__ import annotations

from typing import List

from . import _exports
from ._native import Library, library
from ._status import *  # noqa: F401,F403  one exception class per status code
from ._status import BY_CODE, __all__ as _status_names
from .emulator import Emulator, find_emulator
from .enums import CardKind, Status
from .errors import EmulatorError, Error, LibraryNotFound, ReaderStatus
from .reader import Reader, family_table

__version__ = "1.20.0"

ICDEV_LPT_NIBBLE: int = dict(_exports.CONSTANTS)["ICDEV_LPT_NIBBLE"]
ICDEV_LPT_BYTE: int = dict(_exports.CONSTANTS)["ICDEV_LPT_BYTE"]


def native() -> Library:
    """The loaded library: `zkic.native().srd_4442(handle, 0, 16, buf)` and every other export,
    with the argument types of the header; a negative status raises its exception."""
    return library()


def library_version() -> str:
    """The library's version text, "MAJOR.MINOR.PATCH" (zkic_version)."""
    return library().zkic_version().decode()


def discovery_report() -> str:
    """What the calling thread's last discovery met, port by port (zkic_discovery_report)."""
    return library().discovery_report()


def strerror(code: int) -> str:
    """The status's name and meaning (zkic_strerror)."""
    return library().strerror(code)


def _bytes_op(name: str, key: bytes, data: bytes) -> bytes:
    import ctypes

    key, data = bytes(key), bytes(data)
    out = ctypes.create_string_buffer(max(1, (len(data) + 7) // 8 * 8))
    count = getattr(library(), name)(key, min(len(key), 8), data, len(data), out)
    return out.raw[:count]


def des_encrypt(key: bytes, data: bytes) -> bytes:
    """DES in ECB mode with zero padding (DES_Encrypt): the key's first 8 bytes (fewer are
    completed with zeros), the data padded to whole blocks."""
    return _bytes_op("DES_Encrypt", key, data)


def des_decrypt(key: bytes, data: bytes) -> bytes:
    """DES decryption in ECB mode (DES_Decrypt), as des_encrypt encrypts."""
    return _bytes_op("DES_Decrypt", key, data)


def bcc(data: bytes) -> int:
    """The exclusive OR of the bytes (the frames' check byte), as cr_bcc computes it."""
    value = 0
    for byte in bytes(data):
        value ^= byte
    return value


__all__: List[str] = [
    "Reader",
    "Emulator",
    "Error",
    "ReaderStatus",
    "EmulatorError",
    "LibraryNotFound",
    "Status",
    "CardKind",
    "BY_CODE",
    "ICDEV_LPT_NIBBLE",
    "ICDEV_LPT_BYTE",
    "native",
    "family_table",
    "library_version",
    "strerror",
    "discovery_report",
    "des_encrypt",
    "des_decrypt",
    "bcc",
    "find_emulator",
    *_status_names,
]
