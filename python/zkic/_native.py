"""libzkic.so through ctypes: every export with its argument and result types.

The table of exports is `zkic._exports.EXPORTS`, generated from include/zkic.h; this module
gives each C type its ctypes meaning and loads the library on first use. The library is the
file named by the environment variable ZKIC_LIB when it is set, else libzkic.so.1 (or
libzkic.so) in the package's own directory or in the directory that holds the package, else
libzkic.so.1 as the system's loader finds it.

A function whose result is a status (int16_t or int32_t) raises the status's exception
(`zkic.Error` and its subclasses) when the result is negative, and returns it otherwise; the
open functions return the handle, DES_Encrypt the output length, and so on.
"""
from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Union

from ._exports import CALLBACKS, EXPORTS, STRUCTS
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

# Results that are statuses: negative means failure.
STATUS_RESULTS = ("int16_t", "int32_t")

# The functions that search for or open a reader: a failure carries the discovery report.
DISCOVERY = frozenset(
    ("ic_init", "auto_init", "usb_ic_init", "usb_auto_init", "usb_select_reader", "chk_baud", "Init_45")
)


def make_types(structs: Any = STRUCTS, callbacks: Any = CALLBACKS) -> Dict[str, Any]:
    """The ctypes types of the header's structs (as "struct NAME") and function pointer typedefs
    (by name), and of pointers to the structs, added to the C types every export uses."""
    types: Dict[str, Any] = {}
    for name, fields in structs:
        cls = type(name, (ctypes.Structure,), {"__doc__": f"struct {name} of zkic.h"})
        field_types = dict(FIELD_TYPES, **types)
        cls._fields_ = [(field, field_types[c_type]) for field, c_type in fields]
        types[f"struct {name}"] = cls
        types[f"struct {name} *"] = types[f"const struct {name} *"] = ctypes.POINTER(cls)
    for name, result, params in callbacks:
        arg_types = dict(PARAMETER_TYPES, **types)
        restype = RESULT_TYPES[result] if result != "void" else None
        types[name] = ctypes.CFUNCTYPE(restype, *[arg_types[c_type] for _, c_type in params])
    return types


def _status_check(name: str, lib: "Library") -> Callable[..., int]:
    def check(result: int, func: Any, args: Any) -> int:
        if result < 0:
            detail = lib.discovery_report() if name in DISCOVERY else None
            raise Error.for_code(result, name, detail)
        return result

    return check


def _doc(name: str, result: str, params: Any, doc: str) -> str:
    signature = ", ".join(f"{c_type} {param}".replace("* ", "*") for param, c_type in params)
    return f"{result} {name}({signature or 'void'})\n\n{doc}"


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
        for name, result, params, doc in EXPORTS:
            try:
                func = getattr(self.cdll, name)
            except AttributeError:
                raise LibraryNotFound(f"{path} has no {name}: it is older than the binding") from None
            func.argtypes = [arg_types[c_type] for _, c_type in params]
            func.restype = RESULT_TYPES[result]
            if result in STATUS_RESULTS:
                func.errcheck = _status_check(name, self)
            func.__doc__ = _doc(name, result, params, doc)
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
