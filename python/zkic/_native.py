"""libzkic.so through ctypes: every export with its argument and result types.

The table of exports is `zkic._exports.EXPORTS`, generated from include/zkic.h; this module
gives each C type its ctypes meaning and loads the library on first use. The library is the
file named by the environment variable ZKIC_LIB when it is set, else libzkic.so.1 (or
libzkic.so) in the package's own directory or in the directory that holds the package, else
libzkic.so.1 as the system's loader finds it.

A function whose result is a status (int16_t or int32_t) raises the status's exception
(`zkic.Error` and its subclasses) when the result is negative, and returns it otherwise; the
open functions return the handle, DES_Encrypt the output length, and so on.

Every buffer argument is checked before the call (`zkic._exports.BUFFERS`, read from the
sizes the header's comments state): it must hold the bytes the call writes there or reads from
there, with the arguments as the library sees them (a 16-bit length 65552 is 16), and a buffer
the library writes into must be writable (a bytearray or a ctypes array, not bytes; bytes are
fine where it only reads). A bytes object where the call writes raises TypeError; a buffer too
small, a None where the header takes no null pointer, or a text the call reads up to its zero
byte that holds none, raises `zkic.Length`; nothing is called then. A ctypes pointer
(`ctypes.POINTER`, `c_void_p`) carries no size: the caller answers for it. `ctypes.byref(obj)`
is held to the size of obj.
"""
from __future__ import annotations

import ctypes
import os
import re
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Union

from ._exports import BUFFERS, CALLBACKS, EXPORTS, STRUCTS
from ._status import Length
from .errors import Error, LibraryNotFound

BytesLike = Union[bytes, bytearray, memoryview]
_BYREF = type(ctypes.byref(ctypes.c_uint8()))  # what ctypes.byref(...) gives


class _Buffer:
    """A `uint8_t *` or `char *` argument: bytes (read only by the library), a bytearray or a
    ctypes array (the library may write into either), or None (a null pointer)."""

    @classmethod
    def from_param(cls, value: Any) -> Any:
        if value is None:
            return None
        if isinstance(value, bytes):
            return ctypes.c_char_p(value)
        if isinstance(value, bytearray):
            return (ctypes.c_char * len(value)).from_buffer(value) if value else None
        if isinstance(value, (ctypes.Array, ctypes._Pointer, ctypes.c_void_p, _BYREF)):
            return value
        raise TypeError(f"expected bytes, bytearray or a ctypes buffer, not {type(value).__name__}")


class _Text:
    """A `const char *` argument: str or a path (encoded as the file system does), bytes, or
    None."""

    @classmethod
    def from_param(cls, value: Any) -> Any:
        if value is None:
            return None
        if isinstance(value, (str, os.PathLike)):
            value = os.fsencode(value)
        if isinstance(value, bytes):
            if b"\0" in value:
                raise ValueError("a text argument cannot hold a zero byte")
            return ctypes.c_char_p(value)
        raise TypeError(f"expected str, bytes or a path, not {type(value).__name__}")


PARAMETER_TYPES: Dict[str, Any] = {
    "int16_t": ctypes.c_int16,
    "int32_t": ctypes.c_int32,
    "uint8_t": ctypes.c_uint8,
    "uint32_t": ctypes.c_uint32,
    "float": ctypes.c_float,
    "const char *": _Text,
    "char *": _Buffer,
    "uint8_t *": _Buffer,
    "const uint8_t *": _Buffer,
    "int16_t *": ctypes.POINTER(ctypes.c_int16),
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "float *": ctypes.POINTER(ctypes.c_float),
    "void *": ctypes.c_void_p,
    "const void *": ctypes.c_void_p,
}

# The types of struct fields: as parameters, but a text is read as bytes (c_char_p).
FIELD_TYPES: Dict[str, Any] = dict(PARAMETER_TYPES, **{"const char *": ctypes.c_char_p, "char *": ctypes.c_char_p})

RESULT_TYPES: Dict[str, Any] = {
    "void": None,
    "int16_t": ctypes.c_int16,
    "int32_t": ctypes.c_int32,
    "uint8_t": ctypes.c_uint8,
    "const char *": ctypes.c_char_p,
}

# The C types of the integer arguments a buffer's size can depend on.
INTEGER_TYPES = ("int16_t", "int32_t", "uint8_t", "uint32_t")

# Results that are statuses: negative means failure.
STATUS_RESULTS = ("int16_t", "int32_t")

# The functions that search for or open a reader: a failure carries the discovery report.
DISCOVERY = frozenset(
    ("ic_init", "auto_init", "usb_ic_init", "usb_auto_init", "usb_select_reader", "chk_baud", "Init_45")
)


def make_types(structs: Any = STRUCTS, callbacks: Any = CALLBACKS) -> Dict[str, Any]:
    """The ctypes types of the header's structs (as "struct NAME") and function pointer typedefs
    (by name), and of pointers to the structs, added to the C types every export uses. A struct
    field may hold another struct, a function pointer or an array of either ("TYPE[N]")."""
    types: Dict[str, Any] = {}
    pending = {name: (result, params) for name, result, params in callbacks}

    def callback(name: str) -> Any:
        result, params = pending.pop(name)
        arg_types = dict(PARAMETER_TYPES, **types)
        restype = RESULT_TYPES[result] if result != "void" else None
        types[name] = ctypes.CFUNCTYPE(restype, *[arg_types[c_type] for _, c_type in params])
        return types[name]

    def field_type(c_type: str) -> Any:
        array = re.fullmatch(r"(.*)\[(\d+)\]", c_type)
        if array:
            return field_type(array.group(1)) * int(array.group(2))
        if c_type in pending:  # a function pointer whose typedef comes after the struct's
            return callback(c_type)
        return types[c_type] if c_type in types else FIELD_TYPES[c_type]

    for name, fields in structs:
        cls = type(name, (ctypes.Structure,), {"__doc__": f"struct {name} of zkic.h"})
        cls._fields_ = [(field, field_type(c_type)) for field, c_type in fields]
        types[f"struct {name}"] = cls
        types[f"struct {name} *"] = types[f"const struct {name} *"] = ctypes.POINTER(cls)
    for name in list(pending):
        callback(name)
    return types


def _status_check(name: str, lib: "Library") -> Callable[..., int]:
    def check(result: int, func: Any, args: Any) -> int:
        if result < 0:
            detail = lib.discovery_report() if name in DISCOVERY else None
            raise Error.for_code(result, name, detail)
        return result

    return check


def _doc(name: str, result: str, params: Any, doc: str, buffers: Any = ()) -> str:
    signature = ", ".join(f"{c_type} {param}".replace("* ", "*") for param, c_type in params)
    text = f"{result} {name}({signature or 'void'})\n\n{doc}"
    if buffers:
        needs = "; ".join(
            f"`{param}` "
            + ("a zero-terminated text" if size is None else f"at least {size} bytes")
            + (", writable" if direction == "out" else ", read")
            for param, direction, size, _, _ in buffers
        )
        text += f"\n\nBuffers checked before the call: {needs}."
    return text


def _capacity(value: Any) -> Optional[int]:
    """The bytes the library may write or read through `value`, None when it cannot be known (a
    ctypes pointer) or the argument is none the binding takes (ctypes refuses it then)."""
    if value is None:
        return 0
    if isinstance(value, (bytes, bytearray)):
        return len(value)
    if isinstance(value, ctypes.Array):
        return ctypes.sizeof(value)
    if isinstance(value, _BYREF):
        return ctypes.sizeof(value._obj)
    return None


def _contents(value: Any) -> bytes:
    """The bytes of a buffer whose capacity is known."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    target = value._obj if isinstance(value, _BYREF) else value
    return ctypes.string_at(ctypes.addressof(target), ctypes.sizeof(target))


def _c_value(c_type: Any, value: Any) -> Optional[int]:
    """An integer argument as the library receives it (an int16_t takes the low 16 bits), None
    when ctypes would not take it (the call then raises ctypes' own error)."""
    value = getattr(value, "_as_parameter_", value)
    if isinstance(value, ctypes._SimpleCData):
        value = value.value
    try:
        return c_type(value).value
    except TypeError:
        return None


class _CheckedBuffer:
    """A buffer argument and the bytes its call needs there (a row of `zkic._exports.BUFFERS`):
    the bytes it writes into an "out" buffer, or reads from an "in" one."""

    def __init__(self, export: str, index: int, row: Any) -> None:
        param, direction, size, nullable, terminated = row
        self.export, self.index, self.param, self.direction = export, index, param, direction
        self.size = None if size is None else compile(size, f"<{export}: {param}>", "eval")
        self.nullable, self.terminated = nullable, terminated

    def check(self, value: Any, arguments: Dict[str, int]) -> None:
        """Raises unless the call may write into or read from `value` what it does, given its
        integer arguments."""
        writes = self.direction == "out"
        if writes and isinstance(value, bytes):
            raise TypeError(
                f"{self.export}: the call writes into `{self.param}`: pass a bytearray or a ctypes "
                "array, not bytes (read only)"
            )
        have = _capacity(value)
        if have is None or (value is None and self.nullable):
            return
        if self.terminated and b"\0" not in _contents(value):
            self._refuse(f"`{self.param}` holds no zero byte: the call reads it up to one")
        if self.size is None:
            return
        need = max(0, eval(self.size, {"__builtins__": {}, "max": max, "min": min}, arguments))
        if have < need:
            held = "is a null pointer" if value is None else f"holds {have} bytes"
            self._refuse(f"`{self.param}` {held}; the call {'writes up to' if writes else 'reads'} {need}")

    def _refuse(self, detail: str) -> None:
        raise Length(function=self.export, detail=detail)


def _checked(name: str, func: Any, params: Any, rows: Any) -> Callable[..., Any]:
    """`func` with its buffers checked before each call (see the module's doc)."""
    names = [param for param, _ in params]
    integers = [
        (i, param, PARAMETER_TYPES[c_type]) for i, (param, c_type) in enumerate(params) if c_type in INTEGER_TYPES
    ]
    buffers = [_CheckedBuffer(name, names.index(row[0]), row) for row in rows]

    def call(*args: Any) -> Any:
        if len(args) == len(names):  # else ctypes raises its own TypeError
            arguments = {param: _c_value(c_type, args[i]) for i, param, c_type in integers}
            if None not in arguments.values():  # else ctypes refuses an argument
                for buffer in buffers:
                    buffer.check(args[buffer.index], arguments)  # type: ignore[arg-type]
        return func(*args)

    call.__name__ = call.__qualname__ = name
    call.__doc__ = func.__doc__
    call.__wrapped__ = func  # type: ignore[attr-defined]
    call.argtypes = func.argtypes  # type: ignore[attr-defined]
    call.restype = func.restype  # type: ignore[attr-defined]
    return call


class Library:
    """The loaded libzkic.so: one attribute per export, a ctypes function with its argument
    types, result type and status check (see the module's doc). `path` is the file loaded;
    `types` holds the ctypes types of the header's structs ("struct NAME") and function pointer
    typedefs (`lib.types["NAME"](python_function)` makes a callback; keep it referenced while
    the library may call it)."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.cdll = ctypes.CDLL(path)
        self.names: List[str] = []
        self.types = make_types()
        arg_types = dict(PARAMETER_TYPES, **self.types)
        checked = dict(BUFFERS)
        for name, result, params, doc in EXPORTS:
            try:
                func = getattr(self.cdll, name)
            except AttributeError:
                raise LibraryNotFound(f"{path} has no {name}: it is older than the binding") from None
            # A `const char *` with a stated size is bytes (a NUL among them is a byte), not a text.
            sized = {row[0] for row in checked.get(name, ())}
            func.argtypes = [
                _Buffer if c_type == "const char *" and param in sized else arg_types[c_type]
                for param, c_type in params
            ]
            func.restype = RESULT_TYPES[result] if result in RESULT_TYPES else self.types[result]
            if result in STATUS_RESULTS:
                func.errcheck = _status_check(name, self)
            func.__doc__ = _doc(name, result, params, doc, checked.get(name, ()))
            if name in checked:
                func = _checked(name, func, params, checked[name])
            setattr(self, name, func)
            self.names.append(name)

    def discovery_report(self) -> str:
        """The calling thread's last discovery report (zkic_discovery_report) as text."""
        size = self.cdll.zkic_discovery_report(None, 0)
        if size <= 0:
            return ""
        buf = ctypes.create_string_buffer(size + 1)
        self.cdll.zkic_discovery_report(buf, size + 1)
        return buf.value.decode("utf-8", "replace").rstrip("\n")

    def strerror(self, status: int) -> str:
        """zkic_strerror(status) as str."""
        text = self.zkic_strerror(status)  # type: ignore[attr-defined]
        return text.decode("utf-8", "replace") if text else ""


def _candidates() -> List[str]:
    env = os.environ.get("ZKIC_LIB")
    if env:
        return [env]
    here = Path(__file__).resolve().parent
    found = [
        str(place / name)
        for place in (here, here.parent)
        for name in ("libzkic.so.1", "libzkic.so")
        if (place / name).is_file()
    ]
    return found + ["libzkic.so.1"]


_lock = threading.Lock()
_library: Optional[Library] = None


def library() -> Library:
    """The library, loaded on the first call (see the module's doc for where it is looked for).
    Raises LibraryNotFound naming every place tried."""
    global _library
    with _lock:
        if _library is None:
            failures = []
            for candidate in _candidates():
                try:
                    _library = Library(candidate)
                    break
                except OSError as error:
                    failures.append(f"{candidate}: {error}")
            else:
                raise LibraryNotFound(
                    "libzkic.so could not be loaded (set ZKIC_LIB to its path): " + "; ".join(failures)
                )
        return _library
