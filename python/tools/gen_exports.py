#!/usr/bin/env python3
"""Writes the binding's tables from include/zkic.h, so that nothing in the binding lists a name.

    python3 python/tools/gen_exports.py [--check] [HEADER]

The header is the one list of the library's exports and status codes. This script reads it and
writes two modules of the `zkic` package:

- ``zkic/_exports.py``: every exported function (its C name, result type, parameter names and
  types, and its doc comment), the constants (``#define NAME number``, and the members of every
  enum but the card types: ``ZKIC_FAMILY_READ = 1``), the structs (an array member's type written
  ``TYPE[N]``), the card type numbers
  (``enum zkic_card_type``), the status codes (the ``ZKIC_STATUS_CODES`` table), and the
  buffers each function writes into or reads from, with the bytes its comment says the call
  needs there (``BUFFERS``; a buffer whose comment states no size is an error), and the serial
  rates (``RATES``, the ``ZKIC_RATES`` table).
- ``zkic/_status.py``: one exception class per status code, named after it
  (``IC_ERR_PORT_BUSY`` becomes ``PortBusy``), and the words for the reader's own statuses that
  the zkic tool prints (its table in ``tools/zkic/reader_statuses.h``), so that a
  ``ReaderStatus`` says what the tool says.

The header is read as a C compiler reads it: the C branch of ``#ifdef __cplusplus``, and an
assembler label (``__asm__("xor")``) naming the symbol of a declaration, whose C name is then
not an export of its own. With ``--check`` nothing is written: the exit status is 1 when a
checked-in module differs from what the header gives (the test suite runs this).
"""
from __future__ import annotations

import argparse
import ast
import pprint
import re
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

PACKAGE = Path(__file__).resolve().parent.parent / "zkic"
DEFAULT_HEADER = Path(__file__).resolve().parent.parent.parent / "include" / "zkic.h"
READER_STATUSES = Path(__file__).resolve().parent.parent.parent / "tools" / "zkic" / "reader_statuses.h"

# The C types the header uses, and nothing else: a new one must be given a ctypes meaning in
# zkic/_native.py before it can be generated.
KNOWN_TYPES = {
    "void",
    "int16_t",
    "int32_t",
    "uint8_t",
    "uint32_t",
    "float",
    "const char *",
    "char *",
    "uint8_t *",
    "const uint8_t *",
    "int16_t *",
    "int32_t *",
    "float *",
    "void *",
    "const void *",
}
# Besides these: a struct the header defines and a pointer to one (`struct NAME`, `const struct
# NAME *`, `struct NAME *`), a function pointer type it defines with typedef, and in a struct an
# array of any of them (written "TYPE[N]").

@dataclass
class Export:
    name: str
    result: str
    params: List[Tuple[str, str]]
    doc: str


@dataclass
class Buffer:
    """A buffer an export writes into or reads from, as its doc comment describes it."""

    param: str
    direction: str  # "out": the call writes into it (it may read it, too); "in": it only reads it
    size: Optional[str]  # the bytes it needs: a Python expression of the integer arguments
    nullable: bool  # the comment says a null pointer is taken
    terminated: bool  # a zero-terminated text, read up to its zero byte


@dataclass
class Header:
    exports: List[Export]
    status: List[Tuple[str, int, str]]
    constants: List[Tuple[str, int]]
    card_types: List[Tuple[str, int, str]]
    structs: List[Tuple[str, List[Tuple[str, str]]]]  # (name, [(field, type)])
    callbacks: List[Tuple[str, str, List[Tuple[str, str]]]]  # (name, result, [(param, type)])
    buffers: List[Tuple[str, List[Buffer]]]  # (export, the buffers it writes or reads)


class HeaderError(Exception):
    pass


_TOKEN = re.compile(
    r"(?P<doc>/\*\*(?!/).*?\*/)"  # a doc comment /** ... */
    r"|(?P<comment>/\*.*?\*/|//[^\n]*)"
    r"|(?P<pre>^[ \t]*#(?:[^\n]*\\\n)*[^\n]*)"  # a preprocessor line with its continuations
    r"|(?P<string>\"(?:[^\"\\\n]|\\.)*\")"
    r"|(?P<code>[^/#\"\n]+|\n|/|#|\")",
    re.S | re.M,
)


def _doc_text(comment: str) -> str:
    """The text of a doc comment: its paragraphs, each joined into one line."""
    body = comment[3:-2]
    if body.startswith("<"):
        body = body[1:]
    lines = [re.sub(r"^\s*\* ?", "", line).rstrip() for line in body.splitlines()]
    paragraphs: List[str] = []
    current: List[str] = []
    for line in lines:
        if line.strip():
            current.append(line.strip())
        elif current:
            paragraphs.append(" ".join(current))
            current = []
    if current:
        paragraphs.append(" ".join(current))
    return "\n\n".join(paragraphs)


def _normal_type(text: str) -> str:
    text = re.sub(r"\s+", " ", text.strip())
    text = re.sub(r"\s*\*\s*", " *", text).strip()
    return text


def _parse_param(text: str, where: str) -> Tuple[str, str]:
    match = re.fullmatch(r"\s*(.*?)\s*([A-Za-z_]\w*)\s*", text)
    if not match or not match.group(1):
        raise HeaderError(f"{where}: cannot read the parameter {text.strip()!r}")
    return match.group(2), _normal_type(match.group(1))


def parse(text: str) -> Header:
    exports: List[Export] = []
    seen = set()
    constants: List[Tuple[str, int]] = []
    card_types: List[Tuple[str, int, str]] = []
    status: List[Tuple[str, int, str]] = []
    structs: List[Tuple[str, List[Tuple[str, str]]]] = []
    callbacks: List[Tuple[str, str, List[Tuple[str, str]]]] = []
    known = set(KNOWN_TYPES)

    def check(c_type: str, where: str) -> None:
        if c_type not in known:
            raise HeaderError(f"{where}: the C type {c_type!r} has no ctypes meaning yet")

    def parameters(text: str, where: str) -> List[Tuple[str, str]]:
        text = text.strip()
        params = [] if text in ("", "void") else [_parse_param(p, where) for p in text.split(",")]
        for _, c_type in params:
            check(c_type, where)
        return params

    # Preprocessor conditions: keep what a C compiler (no __cplusplus) keeps.
    conditions: List[bool] = []

    def active() -> bool:
        return all(conditions)

    statement = ""
    doc: Optional[str] = None  # the last doc comment before the statement
    previous_doc = ""  # declarations right after another one share its comment
    for match in _TOKEN.finditer(text):
        kind = match.lastgroup
        value = match.group()
        if kind == "pre":
            line = re.sub(r"\\\n", " ", value).strip()
            directive = re.match(r"#\s*(\w+)\s*(.*)", line)
            word, rest = (directive.group(1), directive.group(2)) if directive else ("", "")
            if word == "ifdef":
                conditions.append(False)  # __cplusplus, and nothing else is defined before
            elif word == "ifndef":
                conditions.append(True)
            elif word == "if":
                # `defined(__GNUC__) || ...`: the compilers the library is built with.
                conditions.append("__GNUC__" in rest or "__clang__" in rest)
            elif word == "else":
                conditions[-1] = not conditions[-1]
            elif word == "endif":
                conditions.pop()
            elif word == "define" and active():
                constant = re.fullmatch(r"([A-Z][A-Z0-9_]*[A-Z0-9])\s+(-?\d+)", rest.strip())
                if constant:
                    constants.append((constant.group(1), int(constant.group(2))))
                if rest.startswith("ZKIC_STATUS_CODES(X)"):
                    for entry in re.finditer(
                        r"X\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*\"((?:[^\"\\]|\\.)*)\"\s*\)", rest
                    ):
                        status.append((entry.group(1), int(entry.group(2)), entry.group(3)))
            continue
        if not active():
            continue
        if kind == "doc":
            if value.startswith("/**<"):
                statement += value  # a member's comment: kept inside the enum's text
            else:
                doc = _doc_text(value)
            continue
        if kind == "comment":
            continue
        statement += value
        while ";" in statement:
            # A struct definition ends at its closing brace, not at its first field.
            if re.match(r"\s*(typedef\s+)?struct\s+\w+\s*\{", statement):
                if "}" not in statement or ";" not in statement[statement.index("}") :]:
                    break
                cut = statement.index(";", statement.index("}"))
            else:
                cut = statement.index(";")
            head, statement = statement[:cut], statement[cut + 1 :]
            decl = " ".join(head.split())
            if decl.startswith("extern \"C\""):
                decl = decl[len('extern "C"') :].lstrip(" {")
            decl = re.sub(r"^}\s*", "", decl)
            # The members' doc comments (/**< ... */) are documentation, not declarations.
            struct = re.fullmatch(
                r"(?:typedef\s+)?struct\s+(\w+)\s*\{(.*)\}\s*\w*", re.sub(r"/\*\*<.*?\*/", " ", decl)
            )
            if struct:
                fields: List[Tuple[str, str]] = []
                for member in struct.group(2).split(";"):
                    if not member.strip():
                        continue
                    # An array member, `struct zkic_zone zones[ZKIC_FAMILY_MAX_ZONES]`: its type
                    # is written "TYPE[N]", N a number or a constant defined before it.
                    array = re.fullmatch(r"(.*?)\s*\[\s*(\w+)\s*\]\s*", member)
                    if array:
                        member = array.group(1)
                        length = dict(constants).get(array.group(2), array.group(2))
                        if not str(length).isdigit():
                            raise HeaderError(f"struct {struct.group(1)}: no length {array.group(2)!r}")
                    first, *more = member.split(",")
                    field, c_type = _parse_param(first, struct.group(1))
                    check(c_type, f"struct {struct.group(1)}")
                    fields.append((field, f"{c_type}[{length}]" if array else c_type))
                    base = c_type.rstrip(" *")
                    for other in more:  # `int32_t p1, p2, p3`
                        stars = other.count("*")
                        name_only = other.replace("*", "").strip()
                        fields.append((name_only, base + (" " + "*" * stars if stars else "")))
                structs.append((struct.group(1), fields))
                known.update(
                    {f"struct {struct.group(1)}", f"struct {struct.group(1)} *", f"const struct {struct.group(1)} *"}
                )
                doc = None
                continue
            callback = re.fullmatch(r"typedef\s+(.+?)\s*\(\s*\*\s*(\w+)\s*\)\s*\(([^()]*)\)", decl)
            if callback:
                result = _normal_type(callback.group(1))
                check(result, callback.group(2))
                callbacks.append((callback.group(2), result, parameters(callback.group(3), callback.group(2))))
                known.add(callback.group(2))
                doc = None
                continue
            if decl.startswith("enum "):
                body = head[head.index("{") + 1 : head.rindex("}")] if "{" in head else ""
                for item in re.finditer(
                    r"([A-Z][A-Z0-9_]*)\s*=\s*(-?\d+)\s*,?\s*(/\*\*<.*?\*/)?", body, re.S
                ):
                    if decl.startswith("enum zkic_card_type"):
                        note = _doc_text(item.group(3)) if item.group(3) else ""
                        card_types.append((item.group(1), int(item.group(2)), note))
                    else:  # the members of the other enums are constants like #define's
                        constants.append((item.group(1), int(item.group(2))))
                doc = None
                continue
            function = re.fullmatch(
                r"(.*?[\s*])([A-Za-z_]\w*)\s*\(([^()]*)\)\s*(?:__asm__\s*\(\s*\"(\w+)\"\s*\))?", decl
            )
            if not decl or not function:
                doc = None
                continue
            result = _normal_type(function.group(1))
            name = function.group(4) or function.group(2)
            check(result, name)
            params = parameters(function.group(3), name)
            if doc is None:
                doc = previous_doc
            previous_doc = doc
            if name not in seen:
                seen.add(name)
                exports.append(Export(name, result, params, doc))
            doc = None
    if not exports:
        raise HeaderError("no function declarations found")
    if not status:
        raise HeaderError("no ZKIC_STATUS_CODES table found")
    return Header(exports, status, constants, card_types, structs, callbacks, buffers(exports))


# ------------------------------------------------------------------------------------------------
# The buffers each export writes into or reads from, and the bytes each needs, read from the doc
# comments.
#
# The header promises that where a call receives no buffer size, its comment states how many
# bytes it writes at most, and that the comment states how many bytes it reads from each buffer
# it only reads (its length argument, a 3-byte code, an 8-byte key, ...). The binding holds every
# call to that before calling it, so the statements are read here, in the few forms the header
# writes them, and a buffer whose comment states no size is an error: the header has to say it.
# One rule for both directions; only `bytes` differ: read only, they are refused where the call
# writes. A `const char *` is a text the binding always passes with its zero byte (str, bytes
# or a path), so it is no buffer here, unless the comment states its size (the `text_len`
# bytes at `text`): then the call reads that many bytes and no zero byte, and it is a buffer
# the call only reads, passed as bytes.

WRITABLE_TYPES = ("uint8_t *", "char *")
READ_TYPES = ("const uint8_t *", "const void *")
INTEGER_TYPES = ("int16_t", "int32_t", "uint8_t", "uint32_t")

# A size as the comments write it: numbers, argument names (in backquotes or not), + - * / &,
# "x" for times, max(...), min(...) and ceil(...), one level deep.
_ATOM = r"(?:0x[0-9A-Fa-f]+|\d+|`?[A-Za-z_]\w*`?)"
_OP = r"\s*(?:[-+*/&]|x)\s*"
_SIMPLE = rf"{_ATOM}(?:{_OP}{_ATOM})*"
_TERM = rf"(?:(?:max|min|ceil)\({_SIMPLE}(?:,\s*{_SIMPLE})*\)|{_ATOM})"
_EXPRESSION = rf"{_TERM}(?:{_OP}{_TERM})*"
_SIZE = rf"(?P<size>{_EXPRESSION})"
_BOUND = r"(?:at least |at most )?"


def _statements(param: str) -> List[str]:
    """The forms that state the size of `param` itself, in the order they are tried: each gives
    the size (`size`), the last index written (`last`, none: 0) or a single value (`one`)."""
    p = re.escape(param)
    return [
        rf"`\*?{p}` \({_BOUND}{_SIZE} bytes?\b",  # to `atr` (33 bytes; ...)
        rf"\b{_SIZE}-byte `{p}`",  # (258-byte `out`)
        rf"`{p}` needs room for {_SIZE} bytes\b",  # `text` needs room for max(len, n + 2) bytes
        rf"\b(?:in|into|to) {p}\[0(?:\.\.(?P<last>\d+))?\]",  # in out[0..3], into out[0]
        rf"\b(?:in|into|to) `\*{p}`(?P<one>)",  # their number to `*count`
        # 2 * len bytes to `out`, `count` bytes at `out`, 8 bytes to each of `out1` and `out2`,
        # m = 8 x ceil(len / 8) bytes at `out`; read: `len` bytes of `data`, `len` bytes from
        # `src`, the 8 bytes at each of `block1`, `block2` and `mix`
        rf"{_BOUND}(?:\w+ = )?{_SIZE} bytes? (?:(?:of|from) `\w+` )?(?:to|into|at|of|from) (?:each of )?"
        rf"(?:`\w+`, )*(?:`\w+` and )?`\*?{p}`",
    ]


# For a call with a single buffer, forms that do not name it. An `arg` must be one of the call's
# integer arguments. With two buffers such a size could be either's, so none is taken from them.
_SINGLE_BUFFER_STATEMENTS = [
    r"`?(?P<arg>\w+)`? must be (?P<size>\d+)\b(?! or)",  # (`len` must be 3)
    r"\b(?P<arg>\w+) != (?P<size>\d+)\b",  # checks the set, then len != 1
    # Reads `len` bytes, Reads `len` (1 to 64) bytes, Writes at most `size` bytes
    r"\b(?:Reads|Writes|Copies) (?:at most )?`(?P<arg>\w+)`(?: \([^()]*\))? bytes?\b",
    r"\b(?P<size>\d+)-byte\b",  # Reads the 2-byte code. Presents the 3-byte PSC.
    r"\((?P<size>\d+) bytes?\b|\bthe (?P<size2>\d+) bytes\b",  # (20 bytes), the 4 bytes of
]

# Another export whose buffers this one shares: "The same entry as srd_4442.", "As sam_reset for
# ...", "Decrypts like DES_Encrypt ...".
_SAME_AS = r"^(?:The same entry as|As|Like|\w+ like) (?P<name>\w+)\b"
# A call of another export that passes a buffer on: "exactly srd_4428(icdev, 1022, 2, code)".
_CALL = r"\b(?P<name>\w+)\((?P<args>[^()]*(?:\([^()]*\)[^()]*)*)\)"


def _closes_at_end(expression: str) -> bool:
    """Whether the parenthesis that opens `expression` is the one that ends it."""
    depth = 0
    for i, char in enumerate(expression):
        depth += {"(": 1, ")": -1}.get(char, 0)
        if depth == 0:
            return i == len(expression) - 1
    return False


# The operators a size may use; a division of sizes is a division in integers.
_OPERATORS = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.BitAnd: "&", ast.Div: "//", ast.FloorDiv: "//"}


class _Size:
    """Turns a size as a comment writes it into a Python expression of the call's integer
    arguments, with the names a comment defines ("with n = len / 2") put in."""

    def __init__(self, export: str, integers: Sequence[str], doc: str) -> None:
        self.export = export
        self.where = export
        self.integers = set(integers)
        self.doc = doc

    def parse(self, text: str, env: Optional[dict] = None, param: Optional[str] = None) -> str:
        """`text` as a Python expression; an error names `param`, the buffer it is the size of."""
        self.where = f"{self.export}: the size of `{param}`" if param else self.export
        expression = self._parse(text, env)
        return expression[1:-1] if expression.startswith("(") and _closes_at_end(expression) else expression

    def _parse(self, text: str, env: Optional[dict] = None) -> str:
        words = re.findall(r"//|0x[0-9A-Fa-f]+|\d+|[A-Za-z_]\w*|[-+*/&(),]", text.replace("`", ""))
        source = " ".join("*" if word == "x" else word for word in words)
        try:
            tree = ast.parse(source, mode="eval").body
        except SyntaxError:
            raise HeaderError(f"{self.where}: cannot read the size {text!r}") from None
        return self._emit(tree, env or {})

    def _definition(self, name: str) -> Optional[str]:
        found = re.search(rf"\b{re.escape(name)} = (?P<value>{_EXPRESSION})", self.doc)
        return found.group("value") if found else None

    def _emit(self, node: ast.AST, env: dict) -> str:
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return str(node.value)
        if isinstance(node, ast.Name):
            if node.id in env:
                return env[node.id]
            if node.id in self.integers:
                return node.id
            value = self._definition(node.id)
            if value is None:
                raise HeaderError(f"{self.where}: the size names {node.id!r}, which is no argument")
            return self._parse(value)
        if isinstance(node, ast.BinOp):
            left, right = self._emit(node.left, env), self._emit(node.right, env)
            if type(node.op) in _OPERATORS:
                return f"({left} {_OPERATORS[type(node.op)]} {right})"
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            return f"(-{self._emit(node.operand, env)})"
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and not node.keywords:
            args = node.args
            if node.func.id in ("max", "min") and len(args) >= 2:
                terms = [self._emit(a, env) for a in args]
                if all(t.strip("()").isdigit() for t in terms):  # min(8, 8), as ic_encrypt passes it
                    return str({"max": max, "min": min}[node.func.id](int(t.strip("()")) for t in terms))
                return node.func.id + "(" + ", ".join(terms) + ")"
            if node.func.id == "ceil" and len(args) == 1 and isinstance(args[0], ast.BinOp):
                if isinstance(args[0].op, ast.Div):  # ceil(a / b) in integers
                    a, b = self._emit(args[0].left, env), self._emit(args[0].right, env)
                    return f"(-((-{a}) // {b}))"
        raise HeaderError(f"{self.where}: cannot read the size {ast.dump(node)}")


def _single_buffer_size(param: str, integers: Sequence[str], doc: str, size: _Size) -> dict:
    for form in _SINGLE_BUFFER_STATEMENTS:
        for match in re.finditer(form, doc):
            groups = {k: v for k, v in match.groupdict().items() if v is not None}
            if "arg" in groups and groups["arg"] not in integers:
                continue
            text = groups.get("size") or groups.get("size2") or groups["arg"]
            return {param: size.parse(text, param=param)}
    return {}


def _direction(c_type: str) -> Optional[str]:
    """"out" for a buffer the call may write into, "in" for one it only reads, None for no
    buffer."""
    if c_type in WRITABLE_TYPES:
        return "out"
    if c_type in READ_TYPES:
        return "in"
    return None


def _sized_text(param: str, c_type: str, doc: str) -> bool:
    """Whether `param` is a `const char *` whose comment states its size: bytes, not a text."""
    return c_type == "const char *" and any(re.search(form, doc) for form in _statements(param))


def _param_direction(export: Export, param: str, c_type: str) -> Optional[str]:
    """The direction of a parameter of `export` as a buffer (see _direction), a sized text
    being one the call only reads."""
    if _sized_text(param, c_type, " ".join(export.doc.split())):
        return "in"
    return _direction(c_type)


def _no_size(export: Export, param: str, c_type: str, direction: str) -> HeaderError:
    """The error for a buffer whose size the comment does not state: which export, which buffer,
    and how the header states one."""
    if direction == "out":
        how = f'how many bytes the call writes there, e.g. "into `{param}` (len bytes)" or "`{param}` (33 bytes)"'
    else:
        how = (
            f'how many bytes the call reads there, e.g. "`len` bytes of `{param}`", "`{param}` (8 bytes)", '
            f'"the 3-byte code (`len` must be 3)" or "the zero-terminated `{param}`"'
        )
    return HeaderError(
        f"{export.name}: its comment states no size for `{param}` ({c_type}), which the call "
        f"{'writes' if direction == 'out' else 'reads'}: say {how}"
    )


def buffers(exports: Sequence[Export]) -> List[Tuple[str, List[Buffer]]]:
    """Every export with a buffer, with the size its doc comment states for each (or the one of
    the export it names as its own entry, or passes the buffer on to). A buffer whose size is
    stated nowhere is a HeaderError."""
    by_name = {e.name: e for e in exports}
    done: dict = {}

    def resolve(export: Export, depth: int = 0) -> List[Buffer]:
        if export.name in done:
            return done[export.name]
        if depth > 8:
            raise HeaderError(f"{export.name}: its comment refers round in a circle")
        buffer_params = [p for p, t in export.params if _param_direction(export, p, t)]
        integers = [p for p, t in export.params if t in INTEGER_TYPES]
        doc = " ".join(export.doc.split())
        size = _Size(export.name, integers, doc)
        found: dict = {}
        for param in buffer_params:
            for form in _statements(param):
                match = re.search(form, doc)
                if match:
                    groups = match.groupdict()
                    if "size" in groups:
                        found[param] = size.parse(groups["size"], param=param)
                    elif "last" in groups:
                        found[param] = str(int(groups["last"] or 0) + 1)
                    else:
                        found[param] = "1"
                    break
        same = re.match(_SAME_AS, doc)
        if same and same.group("name") in by_name and same.group("name") != export.name:
            for other in resolve(by_name[same.group("name")], depth + 1):
                if other.param in buffer_params and other.param not in found:
                    found[other.param] = other.size
        for call in re.finditer(_CALL, doc):
            callee = by_name.get(call.group("name"))
            if callee is None or callee is export:
                continue
            args = [a.strip() for a in call.group("args").split(",")]
            if len(args) != len(callee.params):
                continue
            theirs = {b.param: b for b in resolve(callee, depth + 1)}
            for (their_param, _), arg in zip(callee.params, args):
                if arg in buffer_params and arg not in found and their_param in theirs:
                    # The callee's size, with the arguments this call passes it put in.
                    env = {
                        p: f"({size.parse(a)})" for (p, t), a in zip(callee.params, args) if t in INTEGER_TYPES
                    }
                    their_size = theirs[their_param].size
                    found[arg] = None if their_size is None else size.parse(their_size, env, param=arg)
        missing = [p for p in buffer_params if p not in found]
        if len(buffer_params) == 1 and missing:
            found.update(_single_buffer_size(missing[0], integers, doc, size))
        result = []
        for param, c_type in export.params:
            direction = _param_direction(export, param, c_type)
            if direction is None:
                continue
            terminated = bool(re.search(rf"zero-terminated `{re.escape(param)}`", doc))
            if param not in found and not terminated:
                raise _no_size(export, param, c_type, direction)
            nullable = bool(re.search(rf"\bnull (?:`{re.escape(param)}`|pointer)", doc))
            result.append(Buffer(param, direction, found.get(param), nullable, terminated))
        done[export.name] = result
        return result

    return [(e.name, resolve(e)) for e in exports if any(_param_direction(e, p, t) for p, t in e.params)]


def class_name(status_name: str) -> str:
    """IC_ERR_PORT_BUSY -> PortBusy, IC_ERR_STATUS_83 -> Status83."""
    words = re.sub(r"^(IC_ERR_|ZKIC_ERR_)", "", status_name).split("_")
    return "".join(w.capitalize() for w in words)


_BANNER = '"""{what}\n\nGenerated from include/zkic.h by python/tools/gen_exports.py: do not edit.\n"""\n'


def render_exports(header: Header) -> str:
    out = [_BANNER.format(what="The library's exports, constants and status codes, as the header declares them.")]
    out.append("from typing import Optional, Tuple\n\n")
    out.append("# (name, result type, ((parameter, type), ...), doc comment)\n")
    table = tuple((e.name, e.result, tuple(e.params), e.doc) for e in header.exports)
    out.append(
        "EXPORTS: Tuple[Tuple[str, str, Tuple[Tuple[str, str], ...], str], ...] = "
        + pprint.pformat(table, width=100, sort_dicts=False)
        + "\n\n"
    )
    out.append("# (name, value, message): the header's ZKIC_STATUS_CODES table.\n")
    out.append(
        "STATUS_CODES: Tuple[Tuple[str, int, str], ...] = "
        + pprint.pformat(tuple(header.status), width=100)
        + "\n\n"
    )
    out.append("# (name, value) of each #define NAME number.\n")
    out.append(
        "CONSTANTS: Tuple[Tuple[str, int], ...] = "
        + pprint.pformat(tuple(header.constants), width=100)
        + "\n\n"
    )
    out.append("# (name, ((field, type), ...)) of each struct the header defines.\n")
    out.append(
        "STRUCTS: Tuple[Tuple[str, Tuple[Tuple[str, str], ...]], ...] = "
        + pprint.pformat(tuple((n, tuple(f)) for n, f in header.structs), width=100)
        + "\n\n"
    )
    out.append("# (name, result type, ((parameter, type), ...)) of each function pointer typedef.\n")
    out.append(
        "CALLBACKS: Tuple[Tuple[str, str, Tuple[Tuple[str, str], ...]], ...] = "
        + pprint.pformat(tuple((n, r, tuple(p)) for n, r, p in header.callbacks), width=100)
        + "\n\n"
    )
    out.append(
        "# (name, ((parameter, direction, bytes needed, null taken, zero-terminated), ...)) of each\n"
        "# export with a buffer: \"out\" where the call writes (it may read there, too), \"in\" where it\n"
        "# only reads; the bytes its comment says the call needs, as a Python expression of its\n"
        "# integer arguments (None for a zero-terminated text, which needs its zero byte).\n"
    )
    table = tuple(
        (n, tuple((b.param, b.direction, b.size, b.nullable, b.terminated) for b in bs)) for n, bs in header.buffers
    )
    out.append(
        "BUFFERS: Tuple[Tuple[str, Tuple[Tuple[str, str, Optional[str], bool, bool], ...]], ...] = "
        + pprint.pformat(table, width=100)
        + "\n\n"
    )
    out.append("# (name, value, comment) of enum zkic_card_type: the numbers chk_card returns.\n")
    out.append(
        "CARD_TYPES: Tuple[Tuple[str, int, str], ...] = "
        + pprint.pformat(tuple(header.card_types), width=100)
        + "\n"
    )
    return "".join(out)


def parse_rates(text: str) -> List[Tuple[int, int]]:
    """The rows X(baud, code) of the header's ZKIC_RATES table, in its order."""
    match = re.search(r"^[ \t]*#\s*define\s+ZKIC_RATES\(X\)((?:[^\n]*\\\n)*[^\n]*)", text, re.M)
    if not match:
        raise HeaderError("no ZKIC_RATES(X) table found")
    rows = [(int(baud), int(code)) for baud, code in re.findall(r"X\(\s*(\d+)\s*,\s*(\d+)\s*\)", match.group(1))]
    if not rows:
        raise HeaderError("the ZKIC_RATES table has no rows")
    return rows


def render_rates(rates: Sequence[Tuple[int, int]]) -> str:
    return (
        "\n# (baud, code) of the header's ZKIC_RATES table: the serial rates, slowest first, and the\n"
        "# code set_baud writes into the reader's mode byte for each.\n"
        "RATES: Tuple[Tuple[int, int], ...] = " + pprint.pformat(tuple(rates), width=100) + "\n"
    )


def parse_reader_statuses(text: str) -> List[Tuple[int, str]]:
    """The rows {0xNN, "words"} of the tool's kReaderStatusWords table."""
    start = text.find("kReaderStatusWords[]")
    end = text.find("};", start)
    if start < 0 or end < 0:
        raise HeaderError("no kReaderStatusWords table found")
    rows = [
        (int(status, 16), words.replace('\\"', '"'))
        for status, words in re.findall(r'\{\s*0x([0-9A-Fa-f]{2})\s*,\s*"((?:[^"\\]|\\.)*)"\s*\}', text[start:end])
    ]
    if not rows:
        raise HeaderError("the kReaderStatusWords table has no rows")
    return rows


def render_status(header: Header, reader_words: Sequence[Tuple[int, str]] = ()) -> str:
    out = [
        _BANNER.format(what="One exception class per status code of the library, named after it.").replace(
            "from include/zkic.h", "from include/zkic.h and tools/zkic/reader_statuses.h"
        )
    ]
    out.append("from typing import Dict, Type\n\nfrom .errors import Error\n\n")
    names = []
    for name, value, message in header.status:
        cls = class_name(name)
        names.append((cls, value))
        text = message.replace("\\", "\\\\").replace('"', '\\"')
        out.append(
            f"\nclass {cls}(Error):\n"
            f'    """{name} ({value}): {text}."""\n\n'
            f"    code = {value}\n"
            f'    name = "{name}"\n'
            f'    message = "{text}"\n\n'
        )
    out.append("\n# The class of each library status code.\n")
    out.append("BY_CODE: Dict[int, Type[Error]] = {\n")
    for cls, value in names:
        out.append(f"    {value}: {cls},\n")
    out.append("}\n\n")
    out.append("# What the reader's own status bytes mean, in the zkic tool's words\n")
    out.append("# (tools/zkic/reader_statuses.h): a ReaderStatus with one of them says it.\n")
    out.append("READER_STATUS_WORDS: Dict[int, str] = {\n")
    for status, words in reader_words:
        out.append(f"    0x{status:02X}: {words!r},\n")
    out.append("}\n\n")
    out.append("__all__ = [\n")
    for cls, _ in names:
        out.append(f'    "{cls}",\n')
    out.append("]\n")
    return "".join(out)


def outputs(header_text: str, reader_statuses_text: str) -> List[Tuple[Path, str]]:
    header = parse(header_text)
    return [
        (PACKAGE / "_exports.py", render_exports(header) + render_rates(parse_rates(header_text))),
        (PACKAGE / "_status.py", render_status(header, parse_reader_statuses(reader_statuses_text))),
    ]


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="only compare, write nothing")
    parser.add_argument("header", nargs="?", type=Path, default=DEFAULT_HEADER)
    args = parser.parse_args(argv)
    try:
        generated = outputs(
            args.header.read_text(encoding="utf-8"), READER_STATUSES.read_text(encoding="utf-8")
        )
    except (OSError, HeaderError) as error:
        print(f"gen_exports.py: {args.header}, {READER_STATUSES}: {error}", file=sys.stderr)
        return 1
    stale = []
    for path, text in generated:
        current = path.read_text(encoding="utf-8") if path.exists() else None
        if current == text:
            continue
        stale.append(path)
        if not args.check:
            path.write_text(text, encoding="utf-8")
    if args.check and stale:
        for path in stale:
            print(
                f"gen_exports.py: {path} differs from {args.header}; "
                "run python3 python/tools/gen_exports.py",
                file=sys.stderr,
            )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
