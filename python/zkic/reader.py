"""`Reader`: a card reader opened through the library, with one object per card family.

Every method calls the library's functions (`zkic.native()` has them all) and raises the
status's exception (`zkic.Error` and its subclasses: `zkic.Timeout`, `zkic.Address`, ...) when
a call fails: no method returns a status number. Data go in and come out as `bytes`.
Addresses, lengths and zones are the 16-bit values of the C functions: a value that does not
fit is refused with `zkic.Address` or `zkic.Length` before anything is sent, as the library
refuses an address or length outside the card.

What each family is (its names, size, zones, codes) comes from the library's family table
(zkic_families in zkic.h), read through ctypes when the first Reader is made: `family_table()`
gives its rows, and each family object's `facts` is its row.
"""
from __future__ import annotations

import ctypes
import os
import threading
from types import SimpleNamespace
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple, Type, Union

from . import _exports
from ._native import BytesLike, Library, library
from ._status import Address, CardType, Length, Port, Slot, Write
from .enums import CardKind
from .errors import Error, ReaderStatus

PathLike = Union[str, "os.PathLike[str]"]

_INT16 = (-0x8000, 0x7FFF)
_INT32 = (-0x80000000, 0x7FFFFFFF)


def _fits(value: int, bounds: tuple, error: Type[Error], what: str, function: str) -> int:
    value = int(value)
    if not bounds[0] <= value <= bounds[1]:
        raise error(function=function, detail=f"{what} {value} does not fit the call's argument")
    return value


def _bytes(data: BytesLike, function: str) -> bytes:
    """`data` as bytes. Text and numbers are refused rather than converted: bytes("FFFFFF")
    fails with a message that does not say what to give, and bytes(3) would be three zero
    bytes. The message never repeats the value: it may be a card's code."""
    if isinstance(data, (str, int)):
        raise TypeError(
            f"{function} takes bytes, not {type(data).__name__}: for hexadecimal text give "
            f'bytes.fromhex("FFFFFF"), for other text its bytes (text.encode())'
        )
    return bytes(data)


def _data(data: BytesLike, function: str, bounds: tuple = _INT16) -> bytes:
    data = _bytes(data, function)
    _fits(len(data), bounds, Length, "a data length of", function)
    return data


def _plain(value: Any) -> Any:
    """A value read from a ctypes struct of the header: structs as namespaces with the same
    field names, arrays as tuples, texts as str."""
    if isinstance(value, ctypes.Structure):
        return SimpleNamespace(**{name: _plain(getattr(value, name)) for name, _ in value._fields_})
    if isinstance(value, ctypes.Array):
        return tuple(_plain(item) for item in value)
    if isinstance(value, bytes):
        return value.decode("ascii")
    return value


_tables: Dict[str, Tuple[SimpleNamespace, ...]] = {}
_tables_lock = threading.Lock()


def family_table(lib: Optional[Library] = None) -> Tuple[SimpleNamespace, ...]:
    """The library's family table (zkic_families), one row per card family with the fields of
    struct zkic_family: `suffix`, `chip`, `names` (a tuple here), `size`, `zones` (only its
    `zone_count` zones, each with `base`, `size`, `read_reach`, ...), `operations`, and so on.
    Read once per library."""
    lib = lib or library()
    with _tables_lock:
        if lib.path not in _tables:
            count = ctypes.c_int32()
            first = lib.zkic_families(ctypes.byref(count))
            rows = []
            for i in range(count.value):
                row = _plain(first[i])
                row.names = tuple(row.names.split())
                row.zones = row.zones[: row.zone_count]
                rows.append(row)
            _tables[lib.path] = tuple(rows)
        return _tables[lib.path]


def _row_named(rows: Tuple[SimpleNamespace, ...], name: str) -> Optional[SimpleNamespace]:
    name = name.lower()
    for row in rows:
        if name == row.suffix or name in row.names:
            return row
    return None


class _Part:
    """A part of a reader (a card family, the reader's storage): calls on its handle."""

    def __init__(self, reader: "Reader") -> None:
        self._reader = reader

    def _call(self, name: str, *args: object) -> int:
        return self._reader._call(name, *args)

    def _read(self, name: str, size: int, *args: object) -> bytes:
        """Calls `name(handle, *args, buffer)` and returns the `size` bytes it wrote."""
        buf = ctypes.create_string_buffer(max(size, 1))
        self._call(name, *args, buf)
        return buf.raw[:size]

    def _count(self, name: str, *args: object) -> int:
        value = ctypes.c_int16()
        self._call(name, *args, ctypes.byref(value))
        return value.value

    def _check(self, name: str) -> bool:
        """A card check function: True when it accepts the card, False for IC_ERR_CARD_TYPE;
        any other failure (no reader, a time-out) is raised."""
        try:
            self._call(name)
            return True
        except CardType:
            return False


class _Family(_Part):
    """A card family: calls on its functions, and its row of the family table."""

    # The family's row of the family table: the suffix of its functions, unless `family` names
    # another row (the SLE4436 calls the SLE4406's functions).
    suffix = ""
    family = ""

    @property
    def facts(self) -> SimpleNamespace:
        """The family's row of the library's family table (see family_table())."""
        return self._reader._facts[self.family or self.suffix]

    @property
    def size(self) -> int:
        """The bytes of the card (every zone, every page), from the family table."""
        return self.facts.size


def _addr(value: int, function: str) -> int:
    return _fits(value, _INT16, Address, "the address", function)


def _len(value: int, function: str) -> int:
    return _fits(value, _INT16, Length, "the length", function)


def _zone(value: int, function: str) -> int:
    return _fits(value, _INT16, Address, "the zone", function)


def _len32(value: int, function: str) -> int:
    return _fits(value, _INT32, Length, "the length", function)


class _Memory(_Family):
    """read / write / check of a family with the functions srd_X, swr_X and chk_X."""

    def read(self, addr: int, length: int) -> bytes:
        """Reads `length` bytes at `addr`."""
        name = f"srd_{self.suffix}"
        return self._read(name, _len(length, name), _addr(addr, name), length)

    def write(self, addr: int, data: BytesLike) -> None:
        """Writes `data` at `addr`."""
        name = f"swr_{self.suffix}"
        data = _data(data, name)
        self._call(name, _addr(addr, name), len(data), data)

    def check(self) -> bool:
        """Whether the card is of this family (the family's check function)."""
        return self._check(f"chk_{self.suffix}")


class _Code(_Family):
    """The security code of a family: csc_X, wsc_X, rsc_X and rsct_X."""

    @property
    def code_length(self) -> int:
        """The code's bytes, from the family table."""
        return self.facts.zones[0].code_length

    def unlock(self, code: BytesLike) -> None:
        """Presents the card's code. A wrong code costs one attempt and raises ReaderStatus; a
        right one unlocks the card until it is powered off."""
        name = f"csc_{self.suffix}"
        code = _data(code, name)
        self._call(name, len(code), code)

    def change_code(self, code: BytesLike) -> None:
        """Stores a new code (the card must be unlocked)."""
        name = f"wsc_{self.suffix}"
        code = _data(code, name)
        self._call(name, len(code), code)

    def read_code(self) -> bytes:
        """Reads the code (a locked card may show zeros)."""
        return self._read(f"rsc_{self.suffix}", self.code_length, self.code_length)

    def counter(self) -> int:
        """The attempts left for the code."""
        return self._count(f"rsct_{self.suffix}")


class _EraseCode(_Family):
    """The erase code of the SLE4404 and AT88SC101: cesc_X, wesc_X, resc_X, resct_X, and the
    functions that go with it."""

    @property
    def erase_code_length(self) -> int:
        """The erase code's bytes, from the family table."""
        return self.facts.zones[0].erase_code_length

    def erase(self, addr: int, length: int) -> None:
        """Erases (sets to 0xFF) `length` bytes at `addr`."""
        name = f"ser_{self.suffix}"
        self._call(name, _addr(addr, name), _len(length, name))

    def unlock_erase(self, code: BytesLike) -> None:
        """Presents the erase code; a wrong one costs one attempt and raises ReaderStatus."""
        name = f"cesc_{self.suffix}"
        code = _data(code, name)
        self._call(name, len(code), code)

    def change_erase_code(self, code: BytesLike) -> None:
        """Stores a new erase code."""
        name = f"wesc_{self.suffix}"
        code = _data(code, name)
        self._call(name, len(code), code)

    def read_erase_code(self) -> bytes:
        """Reads the erase code."""
        n = self.erase_code_length
        return self._read(f"resc_{self.suffix}", n, n)

    def erase_counter(self) -> int:
        """The attempts left for the erase code."""
        return self._count(f"resct_{self.suffix}")


class _Issuer(_Family):
    """Fuse, protection and personalisation of the code-protected chips."""

    def fuse(self, on: bool) -> None:
        """Sets the fuse signal (on or off)."""
        self._call(f"fakefus_{self.suffix}", 1 if on else 0)

    def clear_protect(self, *zone: int) -> None:
        """Clears bit 7 of the control byte (for zoned cards: of `zone`)."""
        self._call(f"clrpr_{self.suffix}", *zone)

    def clear_read(self, *zone: int) -> None:
        """Clears bit 6 of the control byte (for zoned cards: of `zone`)."""
        self._call(f"clrrd_{self.suffix}", *zone)

    def personalise(self) -> None:
        """Personalises the card (for good)."""
        name = f"psnl_{self.suffix}"
        result = self._call(name)
        if result > 0:  # psnl_4404 returns the card's refusal s as +s
            raise ReaderStatus(-result, name)


class SLE4442(_Memory, _Code):
    """SLE4442 / SLE4432: the first bytes can be protected for good (facts.protect_end); the
    SLE4442's code (PSC) unlocks writing, 3 wrong ones lock it for good."""

    suffix = "4442"

    def protection_bits(self) -> bytes:
        """The 4 bytes of protection bits (bit 7 - a % 8 of byte a / 8; 1 = still writable)."""
        return self._read("prd_4442", 4, 4)

    def protect(self, addr: int, data: BytesLike) -> None:
        """Writes `data` at `addr` (below facts.protect_end) and protects those bytes for good."""
        data = _data(data, "pwr_4442")
        self._call("pwr_4442", _addr(addr, "pwr_4442"), len(data), data)


class _Protected(_Memory):
    """The SLE4428 / SLE4418 functions with protection bits."""

    def read_with_protection(self, addr: int, length: int) -> bytes:
        """Reads `length` bytes with their protection state: 2 x length bytes, each data byte
        followed by the reader's byte for its protection bit."""
        name = f"rdwpb_{self.suffix}"
        n = _len(length, name)
        return self._read(name, 2 * max(n, 0), _addr(addr, name), n)

    def write_with_protection(self, addr: int, data: BytesLike) -> None:
        """Writes `data` at `addr`, protecting each byte that then holds it."""
        name = f"wrwpb_{self.suffix}"
        data = _data(data, name)
        self._call(name, _addr(addr, name), len(data), data)

    def protect(self, addr: int, data: BytesLike) -> None:
        """Protects the bytes at `addr` that already hold `data`."""
        name = f"pwr_{self.suffix}"
        data = _data(data, name)
        self._call(name, _addr(addr, name), len(data), data)


class SLE4428(_Protected, _Code):
    """SLE4428: every byte with a protection bit; a code whose last attempt locks the card."""

    suffix = "4428"


class SLE4418(_Protected):
    """SLE4418: the SLE4428 without a code (every byte with a protection bit)."""

    suffix = "4418"


class SLE4404(_Memory, _Code, _EraseCode, _Issuer):
    """SLE4404: a user code and an erase code, each with its counter."""

    suffix = "4404"


class SLE4406(_Memory, _Code, _Issuer):
    """SLE4406: a transport code with its counter."""

    suffix = "4406"

    def erase_with_carry(self, addr: int) -> None:
        """Erase with carry at `addr` (8 to 12)."""
        self._call("eswc_4406", _addr(addr, "eswc_4406"))


class SLE4436(SLE4406):
    """SLE4436: the SLE4406's commands with its own identification."""

    family = "4436"

    def check(self) -> bool:
        """Whether the card is an SLE4436 (chk_4436)."""
        return self._check("chk_4436")


class AT88SC101(_Memory, _Code, _EraseCode, _Issuer):
    """AT88SC101: a code and an erase code, each with its counter."""

    suffix = "101"


class _Zoned(_Family):
    """read / write / erase with a zone, as srd_X(zone, addr, len)."""

    def _zone_bytes(self, zone: int, field: str) -> int:
        """`field` of `zone` in the family table (code_length, ...); for a zone without one the
        longest of the card, which the library then refuses for the zone (zkic.Address)."""
        zones = self.facts.zones
        if 0 <= zone < len(zones) and getattr(zones[zone], field) > 0:
            return getattr(zones[zone], field)
        return max(getattr(z, field) for z in zones)

    def read(self, zone: int, addr: int, length: int) -> bytes:
        """Reads `length` bytes of `zone` at `addr` (inside the zone)."""
        name = f"srd_{self.suffix}"
        return self._read(name, _len(length, name), _zone(zone, name), _addr(addr, name), length)

    def write(self, zone: int, addr: int, data: BytesLike) -> None:
        """Writes `data` to `zone` at `addr`."""
        name = f"swr_{self.suffix}"
        data = _data(data, name)
        self._call(name, _zone(zone, name), _addr(addr, name), len(data), data)

    def check(self) -> bool:
        """Whether the card is of this family (the family's check function)."""
        return self._check(f"chk_{self.suffix}")


class _ZonedErase(_Zoned):
    def erase(self, zone: int, addr: int, length: int) -> None:
        """Erases (sets to 0xFF) `length` bytes of `zone` at `addr`."""
        name = f"ser_{self.suffix}"
        self._call(name, _zone(zone, name), _addr(addr, name), _len(length, name))


class AT88SC102(_ZonedErase, _Code, _Issuer):
    """AT88SC102: three zones (facts.zones); the card's code in zone 0 and an erase code for
    each of zones 1 and 2."""

    suffix = "102"

    def unlock_erase(self, zone: int, code: BytesLike) -> None:
        """Presents the erase code of zone 1 (6 bytes) or 2 (4 bytes)."""
        code = _data(code, "cesc_102")
        self._call("cesc_102", _zone(zone, "cesc_102"), len(code), code)

    def change_erase_code(self, zone: int, code: BytesLike) -> None:
        """Stores a new erase code of zone 1 or 2."""
        code = _data(code, "wesc_102")
        self._call("wesc_102", _zone(zone, "wesc_102"), len(code), code)

    def read_erase_code(self, zone: int) -> bytes:
        """Reads the erase code of zone 1 or 2 (its bytes: facts.zones[zone].erase_code_length)."""
        n = self._zone_bytes(zone, "erase_code_length")
        return self._read("resc_102", n, _zone(zone, "resc_102"), n)

    def erase_counter(self, zone: int = 2) -> int:
        """The erase counter of zone 2."""
        return self._count("resct_102", _zone(zone, "resct_102"))


class AT88SC1604(_ZonedErase, _Issuer):
    """AT88SC1604: zones 0 to 4 (facts.zones), a code and an erase code for each of zones 1 to 4
    and the card's code (zone 0)."""

    suffix = "1604"

    def unlock(self, zone: int, code: BytesLike) -> None:
        """Presents the 2-byte code of `zone` (0: the card's code); a wrong one costs one
        attempt and raises ReaderStatus."""
        return self._zone_code("csc", zone, code)

    def change_code(self, zone: int, code: BytesLike) -> None:
        """Stores a new 2-byte code of `zone`."""
        return self._zone_code("wsc", zone, code)

    def read_code(self, zone: int) -> bytes:
        """Reads the 2-byte code of `zone`."""
        name = f"rsc_{self.suffix}"
        n = self._zone_bytes(zone, "code_length")
        return self._read(name, n, _zone(zone, name), n)

    def counter(self, zone: int) -> int:
        """The attempts left for the code of `zone`."""
        name = f"rsct_{self.suffix}"
        return self._count(name, _zone(zone, name))

    def unlock_erase(self, zone: int, code: BytesLike) -> None:
        """Presents the 2-byte erase code of `zone` (1 to 4)."""
        return self._zone_code("cesc", zone, code)

    def change_erase_code(self, zone: int, code: BytesLike) -> None:
        """Stores a new 2-byte erase code of `zone` (1 to 4)."""
        return self._zone_code("wesc", zone, code)

    def read_erase_code(self, zone: int) -> bytes:
        """Reads the 2-byte erase code of `zone` (1 to 4)."""
        name = f"resc_{self.suffix}"
        n = self._zone_bytes(zone, "erase_code_length")
        return self._read(name, n, _zone(zone, name), n)

    def erase_counter(self, zone: int) -> int:
        """The attempts left for the erase code of `zone` (1 to 4)."""
        name = f"resct_{self.suffix}"
        return self._count(name, _zone(zone, name))

    def _zone_code(self, verb: str, zone: int, code: BytesLike) -> None:
        name = f"{verb}_{self.suffix}"
        code = _data(code, name)
        self._call(name, _zone(zone, name), len(code), code)


class AT88SC1604B(AT88SC1604):
    """AT88SC1604B: as the AT88SC1604, with its own zone layout and an erase-code counter per
    zone."""

    suffix = "1604b"


class EEPROM(_Memory):
    """A two-wire (24C01A to 24C64) or three-wire (93C46 to 93C66) EEPROM card: plain memory."""

    def __init__(self, reader: "Reader", suffix: str) -> None:
        super().__init__(reader)
        self.suffix = suffix


class ThreeWireEEPROM(EEPROM):
    """A three-wire EEPROM card (93C46 to 93C66): plain memory that also erases as a whole."""

    def erase_all(self) -> None:
        """Erases the whole card (every bit 1)."""
        self._call(f"eral_{self.suffix}")


class EEPROM93C46A(ThreeWireEEPROM):
    """93C46A: 64 words of 16 bits; addresses and lengths count words."""

    def read(self, addr: int, length: int) -> bytes:
        """Reads `length` words at word `addr`: 2 x length bytes."""
        n = _len(length, "srd_93c46a")
        return self._read("srd_93c46a", 2 * max(n, 0), _addr(addr, "srd_93c46a"), n)

    def write(self, addr: int, data: BytesLike) -> None:
        """Writes `data` (an even number of bytes, two per word) at word `addr`."""
        data = _data(data, "swr_93c46a")
        if len(data) % 2:
            raise Length(function="swr_93c46a", detail="the data must be whole 16-bit words")
        self._call("swr_93c46a", _addr(addr, "swr_93c46a"), len(data) // 2, data)


class AT45D041(_Family):
    """AT45D041 flash, addressed by page and offset (facts.page_bytes bytes a page)."""

    suffix = "45d041"

    def read(self, page: int, offset: int, length: int) -> bytes:
        """Reads `length` bytes at (page, offset), on across page ends."""
        n = _len32(length, "srd_45d041")
        return self._read("srd_45d041", max(n, 0), _addr(page, "srd_45d041"), _addr(offset, "srd_45d041"), n)

    def write(self, page: int, offset: int, data: BytesLike) -> None:
        """Writes `data` at (page, offset)."""
        data = _data(data, "swr_45d041", _INT32)
        self._call("swr_45d041", _addr(page, "swr_45d041"), _addr(offset, "swr_45d041"), len(data), data)

    def status_register(self) -> int:
        """The card's status register byte."""
        value = ctypes.c_uint8()
        self._call("rdstrg_45d041", ctypes.byref(value))
        return value.value

    def check(self) -> bool:
        """Whether an AT45D041 answers (chk_45d041)."""
        return self._check("chk_45d041")


class SSF1101(_Family):
    """SSF1101 flash, addressed by block and offset (facts.page_bytes bytes a block)."""

    suffix = "ssf1101"

    def read(self, block: int, offset: int, length: int) -> bytes:
        """Reads `length` bytes at (block, offset)."""
        n = _len32(length, "srd_ssf1101")
        return self._read("srd_ssf1101", max(n, 0), _addr(block, "srd_ssf1101"), _addr(offset, "srd_ssf1101"), n)

    def write(self, block: int, offset: int, data: BytesLike) -> None:
        """Writes `data` at (block, offset)."""
        data = _data(data, "swr_ssf1101", _INT32)
        self._call("swr_ssf1101", _addr(block, "swr_ssf1101"), _addr(offset, "swr_ssf1101"), len(data), data)

    def erase_all(self) -> None:
        """Erases the whole card."""
        self._call("eral_ssf1101")

    def check(self) -> bool:
        """Whether an SSF1101 answers (chk_ssf1101)."""
        return self._check("chk_ssf1101")


class _Crypto(_Family):
    """What the AT88SC1608 and AT88SC153 share: reset, authentication, zones, configuration."""

    config_ci = 0x20  # the cryptogram Ci, its first byte the attempts counter

    def reset(self) -> bytes:
        """The card's 4-byte answer to reset."""
        return self._read(f"reset_{self.suffix}", 4, 4)

    def check(self) -> bool:
        """Whether the card is of this family."""
        return self._check(f"chk_{self.suffix}")

    def read(self, zone: int, addr: int, length: int) -> bytes:
        """Reads `length` bytes of user zone `zone` at `addr`."""
        name = f"srd_{self.suffix}"
        return self._read(name, _len(length, name), _zone(zone, name), _addr(addr, name), length)

    def write(self, zone: int, addr: int, data: BytesLike) -> None:
        """Writes `data` to user zone `zone` at `addr`."""
        name = f"swr_{self.suffix}"
        data = _data(data, name)
        self._call(name, _zone(zone, name), _addr(addr, name), len(data), data)

    def read_config(self, addr: int, length: int) -> bytes:
        """Reads `length` bytes of the configuration zone at `addr`."""
        name = f"srdconfig_{self.suffix}"
        return self._read(name, _len(length, name), _addr(addr, name), length)

    def write_config(self, addr: int, data: BytesLike) -> None:
        """Writes `data` to the configuration zone at `addr`."""
        name = f"swrconfig_{self.suffix}"
        data = _data(data, name)
        self._call(name, _addr(addr, name), len(data), data)

    def fuse(self) -> int:
        """The fuse byte."""
        return self._read(f"srfus_{self.suffix}", 1, 1)[0]

    def access(self, zone: int) -> int:
        """The access byte of `zone`."""
        name = f"rac_{self.suffix}"
        return self._read(name, 1, _zone(zone, name), 1)[0]

    def set_access(self, zone: int, value: int) -> None:
        """Writes the access byte of `zone`."""
        name = f"wac_{self.suffix}"
        self._call(name, _zone(zone, name), 1, bytes([value & 0xFF]))

    def init_auth(self, data: BytesLike) -> None:
        """Sends the 16 authentication bytes, Q then Ch."""
        name = f"init_auth_{self.suffix}"
        data = _data(data, name)
        self._call(name, len(data), data)

    def authenticate(self, gc: BytesLike, q: Optional[BytesLike] = None) -> None:
        """The mutual authentication with the 8-byte secret `gc`: reads the cryptogram Ci,
        computes Ch and the next cryptogram (SetInit, Authenticate) with the 8-byte random
        number `q` (drawn from os.urandom when not given), sends Q and Ch, and confirms the
        card by reading the cryptogram back. A refused or unconfirmed authentication raises
        (ReaderStatus for the card's refusal, zkic.Write when the cryptogram does not match).
        The cipher's state is process-wide: run one authentication at a time."""
        gc = _bytes(gc, "SetInit")
        q = os.urandom(8) if q is None else _bytes(q, "SetInit")
        if len(gc) != 8 or len(q) != 8:
            raise Length(function="SetInit", detail="the secret and the random number take 8 bytes")
        ci = self.read_config(self.config_ci, 8)
        lib = self._reader.lib
        ch = ctypes.create_string_buffer(8)
        ci_next = ctypes.create_string_buffer(8)
        lib.SetInit(ci, gc, q)
        lib.Authenticate(ch, ci_next)
        self.init_auth(q + ch.raw)
        expected = b"\xff" + ci_next.raw[1:8]
        if self.read_config(self.config_ci, 8) != expected:
            raise Write(function="authenticate", detail="the card's cryptogram does not confirm the secret")

    def personalise(self) -> None:
        """Personalises the card (it blows its fuses)."""
        self._call(f"psnl_{self.suffix}")


class AT88SC1608(_Crypto):
    """AT88SC1608: user zones 0 to 7 of 256 bytes and zone 8 of 128; 8 password sets."""

    suffix = "1608"

    def unlock(self, set: int, code: BytesLike, which: int = 0) -> None:
        """Presents the 3-byte code `which` (0 the first, else the second) of password set
        `set` (0 to 7); a wrong one costs one attempt and raises ReaderStatus."""
        code = _data(code, "csc_1608")
        self._call("csc_1608", _zone(set, "csc_1608"), len(code), which, code)

    def change_code(self, set: int, code: BytesLike, which: int = 0) -> None:
        """Writes code `which` of password set `set`."""
        code = _data(code, "wsc_1608")
        self._call("wsc_1608", _zone(set, "wsc_1608"), len(code), which, code)

    def read_code(self, set: int, which: int = 0) -> bytes:
        """Reads code `which` of password set `set` (3 bytes)."""
        n = self.facts.set_code_length
        return self._read("rsc_1608", n, _zone(set, "rsc_1608"), n, which)

    def counter(self, set: int, which: int = 0) -> int:
        """The counter byte of code `which` of password set `set`."""
        return self._read("rsct_1608", 1, _zone(set, "rsct_1608"), 1, which)[0]


class AT88SC153(_Crypto):
    """AT88SC153: user zones 0 to 2 of 64 bytes; 2 password sets."""

    suffix = "153"

    def unlock(self, set: int, code: BytesLike, which: int = 0) -> None:
        """Presents the 3-byte code `which` of password set `set` (0 or 1)."""
        code = _data(code, "csc_153")
        self._call("csc_153", _zone(set, "csc_153"), which, len(code), code)

    def change_code(self, set: int, code: BytesLike, which: int = 0) -> None:
        """Writes code `which` of password set `set`."""
        code = _data(code, "wsc_153")
        self._call("wsc_153", _zone(set, "wsc_153"), which, len(code), code)

    def read_code(self, set: int, which: int = 0) -> bytes:
        """Reads code `which` of password set `set` (3 bytes)."""
        n = self.facts.set_code_length
        return self._read("rsc_153", n, _zone(set, "rsc_153"), which, n)

    def counter(self, set: int, which: int = 0) -> int:
        """The counter byte of code `which` of password set `set`."""
        return self._read("rsct_153", 1, _zone(set, "rsct_153"), which, 1)[0]

    def auth_counter(self) -> int:
        """The authentication attempts counter (configuration location 0x20)."""
        return self._read("rautht_153", 1, 1)[0]

    def config_byte(self) -> int:
        """The configuration byte (location 0x18)."""
        return self._read("rdcr_153", 1, 1)[0]

    def set_config_byte(self, value: int) -> None:
        """Writes the configuration byte."""
        self._call("wdcr_153", 1, bytes([value & 0xFF]))

    def write_fuse(self, fuse: int) -> None:
        """Writes fuse value 1, 2 or 4 and checks the read-back (swfus_153)."""
        self._call("swfus_153", fuse & 0xFF)


_RESPONSE_MAX = dict(_exports.CONSTANTS)["ZKIC_RESPONSE_MAX"]


class Microprocessor(_Part):
    """A microprocessor card or SAM in slot `slot` (0 the user card, 1 to 5 the SAMs), spoken to
    in T=1 blocks."""

    def __init__(self, reader: "Reader", slot: int) -> None:
        super().__init__(reader)
        if not 0 <= slot <= 5:
            raise Slot(function="sam_slt_reset", detail=f"slot {slot} is not 0 to 5")
        self.slot = slot

    def reset(self) -> bytes:
        """Resets the card and returns its ATR (one attempt)."""
        length = ctypes.c_int16()
        atr = ctypes.create_string_buffer(33)
        self._call("sam_slt_reset", self.slot, ctypes.byref(length), atr)
        return atr.raw[: max(0, min(length.value, 33))]

    def exchange(self, block: BytesLike) -> bytes:
        """Sends the whole T=1 block `block` (NAD, PCB, LEN, INF, LRC) and returns the card's
        complete answer block, with 61xx and 6Cxx carried out by the library."""
        block = _data(block, "sam_slt_protocol")
        out_len = ctypes.c_int16()
        out = ctypes.create_string_buffer(258)
        self._call("sam_slt_protocol", self.slot, len(block), block, ctypes.byref(out_len), out)
        return out.raw[: 4 + max(0, min(out_len.value, 254))]

    def transmit(self, apdu: BytesLike) -> bytes:
        """Sends the command APDU `apdu` over T=1 (zkic_transmit: numbered and chained blocks,
        waiting time extension, a lost answer asked for again without running the command twice)
        and returns the response APDU (the response data followed by SW1 SW2)."""
        apdu = _bytes(apdu, "zkic_transmit")
        length = ctypes.c_int32()
        out = ctypes.create_string_buffer(_RESPONSE_MAX)
        self._call("zkic_transmit", self.slot, apdu, len(apdu), out, len(out), ctypes.byref(length))
        return out.raw[: max(0, min(length.value, len(out)))]


class Storage(_Part):
    """The reader's own storage: user EEPROM (384 bytes), device code, serial number, counter."""

    size = 384

    def read(self, addr: int, length: int) -> bytes:
        """Reads `length` bytes of the user EEPROM at `addr`."""
        return self._read("srd_eeprom", _len(length, "srd_eeprom"), _addr(addr, "srd_eeprom"), length)

    def write(self, addr: int, data: BytesLike) -> None:
        """Writes `data` to the user EEPROM at `addr`."""
        data = _data(data, "swr_eeprom")
        self._call("swr_eeprom", _addr(addr, "swr_eeprom"), len(data), data)

    def serial_number(self) -> bytes:
        """The 16-byte serial number."""
        return self._read("srd_snr", 16, 16)

    def set_serial_number(self, snr: BytesLike) -> None:
        """Writes the 16-byte serial number (read back)."""
        snr = _data(snr, "swr_snr")
        self._call("swr_snr", len(snr), snr)

    def device_code(self) -> bytes:
        """The 3-byte device code."""
        return self._read("srd_dvsc", 3, 3)

    def set_device_code(self, code: BytesLike) -> None:
        """Writes the 3-byte device code (read back)."""
        code = _data(code, "swr_dvsc")
        self._call("swr_dvsc", len(code), code)

    def device_code_matches(self, code: BytesLike) -> bool:
        """Whether the reader's device code is `code` (the reader compares)."""
        code = _data(code, "cmp_dvsc")
        try:
            self._call("cmp_dvsc", len(code), code)
            return True
        except ReaderStatus:
            return False

    def counter(self) -> int:
        """The reader's 32-bit counter (as a signed value, as the library reads it)."""
        value = ctypes.c_int32()
        self._call("val_read", ctypes.byref(value))
        return value.value

    def set_counter(self, value: int) -> None:
        """Sets the counter (read back)."""
        self._call("val_set", _fits(value, _INT32, Length, "the value", "val_set"))

    def add(self, amount: int) -> None:
        """Adds `amount` to the counter."""
        self._call("val_inc", _fits(amount, _INT32, Length, "the amount", "val_inc"))

    def subtract(self, amount: int) -> None:
        """Subtracts `amount`; zkic.Underflow when the counter would go below zero."""
        self._call("val_dec", _fits(amount, _INT32, Length, "the amount", "val_dec"))


# The family objects with methods of their own, by the suffix of their family table row. Every
# other row of the table is an EEPROM card (plain memory read and written alike), made one of
# the EEPROM classes below by what its row says: 16-bit words, an erase of the whole card.
_FAMILY_CLASSES: Dict[str, Type[_Family]] = {
    "4442": SLE4442,
    "4428": SLE4428,
    "4418": SLE4418,
    "4404": SLE4404,
    "4406": SLE4406,
    "4436": SLE4436,
    "101": AT88SC101,
    "102": AT88SC102,
    "1604": AT88SC1604,
    "1604b": AT88SC1604B,
    "45d041": AT45D041,
    "ssf1101": SSF1101,
    "1608": AT88SC1608,
    "153": AT88SC153,
}
# Families whose functions are another's (the SLE4432's are the SLE4442's second names).
_SAME_OBJECT = {"4432": "4442"}


def _eeprom_class(row: SimpleNamespace) -> Type[EEPROM]:
    if row.unit > 1:
        return EEPROM93C46A
    erases = row.operations & dict(_exports.CONSTANTS)["ZKIC_FAMILY_ERASE_ALL"]
    return ThreeWireEEPROM if erases else EEPROM


class Reader:
    """A card reader, opened on entering a `with` block (or by `open()`) and closed with
    ic_exit on leaving it (or by `close()`).

    Reader() finds the reader by discovery (ic_init(0, baud)); Reader(port=N) opens port index
    N (0 = COM1; with ZKIC_PORT_DIR set, $ZKIC_PORT_DIR/COM<N+1>) at `baud` without asking the
    reader anything (zkic_open_port); Reader(path="/dev/ttyUSB0") opens a serial device by its
    path (zkic_open). A failed open raises the status's exception (a failed discovery carries
    its report in `.detail`).

    The card families are attributes: `reader.sle4442.read(0, 256)`, `reader.sle4442.unlock(
    code)`, `reader.sle4442.counter()`, `reader.at88sc1608.authenticate(gc)`, ...; the EEPROM
    cards, every other family of the library's family table, are `reader.eeprom` and the
    family's suffix (`reader.eeprom24c02`, also `reader.family("24c02")`); microprocessor cards
    `reader.cpu` and `reader.sam(slot)`; the reader's own storage `reader.storage`. Every
    failure raises `zkic.Error` (a subclass named after its status).
    """

    cpu: Microprocessor
    storage: Storage
    if TYPE_CHECKING:  # the families are properties, set after the class from one table
        sle4442: SLE4442
        sle4432: SLE4442
        sle4428: SLE4428
        sle4418: SLE4418
        sle4404: SLE4404
        sle4406: SLE4406
        sle4436: SLE4436
        at88sc101: AT88SC101
        at88sc102: AT88SC102
        at88sc1604: AT88SC1604
        at88sc1604b: AT88SC1604B
        at45d041: AT45D041
        ssf1101: SSF1101
        at88sc1608: AT88SC1608
        at88sc153: AT88SC153

    def __init__(
        self,
        port: Optional[int] = None,
        baud: int = 115200,
        path: Optional[PathLike] = None,
        lib: Optional[Library] = None,
    ) -> None:
        if port is not None and path is not None:
            raise ValueError("give a port or a path, not both")
        self.port = port
        self.path = path
        self.baud = baud
        self.lib = lib or library()
        self.handle: Optional[int] = None
        # One object per family of the library's table: those with methods of their own, the
        # EEPROM cards, and the families whose functions are another's (the same object).
        table = family_table(self.lib)
        self._facts: Dict[str, SimpleNamespace] = {row.suffix: row for row in table}
        self._by_suffix: Dict[str, _Family] = {}
        for row in table:
            if row.suffix in _FAMILY_CLASSES:
                self._by_suffix[row.suffix] = _FAMILY_CLASSES[row.suffix](self)
            elif row.suffix not in _SAME_OBJECT:
                self._by_suffix[row.suffix] = _eeprom_class(row)(self, row.suffix)
        for suffix, same in _SAME_OBJECT.items():
            self._by_suffix[suffix] = self._by_suffix[same]
        # By the names of the attributes (sle4442, ...) and, for the EEPROM cards, the suffix.
        self._families: Dict[str, _Family] = {name: self._by_suffix[s] for name, s in _ATTRIBUTES.items()}
        for suffix, part in self._by_suffix.items():
            if isinstance(part, EEPROM):
                self._families[suffix] = part
        self.cpu = Microprocessor(self, 0)
        self.storage = Storage(self)

    # -- opening and closing

    def open(self) -> "Reader":
        """Opens the reader (see the class's doc); returns self."""
        if self.handle is not None:
            return self
        if self.path is not None:
            self.handle = self.lib.zkic_open(self.path, self.baud)
        elif self.port is not None:
            self.handle = self.lib.zkic_open_port(self.port, self.baud)
        else:
            self.handle = self.lib.ic_init(0, self.baud)
        return self

    def close(self) -> None:
        """Closes the handle (ic_exit); nothing when it is not open."""
        handle, self.handle = self.handle, None
        if handle is not None:
            self.lib.ic_exit(handle)

    def __enter__(self) -> "Reader":
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        where = self.path if self.path is not None else f"port {self.port}" if self.port is not None else "discovery"
        return f"<zkic.Reader {where} handle={self.handle}>"

    def _call(self, name: str, *args: object) -> int:
        if self.handle is None:
            raise Port(function=name, detail="the reader is not open (use it in a with block)")
        return getattr(self.lib, name)(self.handle, *args)

    # -- families

    def family(self, name: str) -> _Family:
        """The object of card family `name` as the tool names it, by any of its names in the
        family table ("4442", "sle4442", "24c02", "at24c02", ...)."""
        row = _row_named(family_table(self.lib), name)
        if row is None:
            raise KeyError(f"no card family {name!r}; known: {', '.join(sorted(self._families))}")
        return self._by_suffix[row.suffix]

    def __getattr__(self, name: str) -> EEPROM:
        """The EEPROM cards as attributes: eeprom24c02 is the family 24c02."""
        part = self.__dict__.get("_by_suffix", {}).get(name[len("eeprom") :]) if name.startswith("eeprom") else None
        if isinstance(part, EEPROM):
            return part
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def sam(self, slot: int) -> Microprocessor:
        """The SAM in slot `slot` (1 to 5; 0 is the user card, reader.cpu)."""
        return Microprocessor(self, slot)

    # -- the reader itself

    def status(self) -> int:
        """The card state (get_status): 0 no card, 1 to 3 the card-present bits of slots 0 and
        1. A reader answering "no card" with status 0x83 raises zkic.Status83."""
        state = ctypes.c_int16()
        self._call("get_status", ctypes.byref(state))
        return state.value

    def card_present(self, slot: int = 0) -> bool:
        """Whether slot `slot` (0 to 3) holds a card (get_status_DPEx)."""
        flag = ctypes.c_int16()
        self._call("get_status_DPEx", slot, ctypes.byref(flag))
        return bool(flag.value)

    def version(self) -> str:
        """The reader's version text (srd_ver)."""
        buf = ctypes.create_string_buffer(18)
        self._call("srd_ver", 18, buf)
        return buf.raw.split(b"\0", 1)[0].decode("latin-1").rstrip()

    def beep(self, tens_of_ms: int = 10) -> None:
        """Sounds the beeper for `tens_of_ms` x 10 ms (0 to 255) and waits that long."""
        self._call("dv_beep", max(-1, min(int(tens_of_ms), 256)))

    def power_on(self) -> None:
        """Powers the card (turn_on)."""
        self._call("turn_on")

    def power_off(self) -> None:
        """Removes power from the card (turn_off)."""
        self._call("turn_off")

    def set_baud(self, baud: int) -> None:
        """Switches the reader's serial rate (set_baud); reopen the port at the new rate."""
        self._call("set_baud", baud)

    def detect(self) -> int:
        """Which memory-card family the card belongs to (chk_card): a zkic.CardKind
        (CardKind.UNKNOWN, 0, when none recognises it); a number the enum does not know is
        returned as it is."""
        number = self._call("chk_card")
        try:
            return CardKind(number)
        except ValueError:
            return number


def _family_property(name: str, doc: str) -> property:
    return property(lambda self: self._families[name], doc=doc)


# The families with methods of their own as read-only attributes of Reader, each with its doc
# (help(zkic.Reader) lists them), by the name of their family table row they stand for.
_ATTRIBUTES = {
    "sle4442": "4442",
    "sle4432": "4432",
    "sle4428": "4428",
    "sle4418": "4418",
    "sle4404": "4404",
    "sle4406": "4406",
    "sle4436": "4436",
    "at88sc101": "101",
    "at88sc102": "102",
    "at88sc1604": "1604",
    "at88sc1604b": "1604b",
    "at45d041": "45d041",
    "ssf1101": "ssf1101",
    "at88sc1608": "1608",
    "at88sc153": "153",
}
for _name, _suffix in _ATTRIBUTES.items():
    _cls = _FAMILY_CLASSES.get(_SAME_OBJECT.get(_suffix, _suffix))
    _doc = "The same object as sle4442." if _suffix in _SAME_OBJECT else (_cls.__doc__ if _cls else "")
    setattr(Reader, _name, _family_property(_name, _doc or ""))
del _name, _suffix, _cls, _doc
