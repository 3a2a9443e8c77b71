#!/usr/bin/env python3
"""Writes the binding's tables from include/zkic.h, so that nothing in the binding lists a name.

    python3 python/tools/gen_exports.py [--check] [HEADER]

The header is the one list of the library's exports and status codes. This script reads it and
writes two modules of the `zkic` package:

- ``zkic/_exports.py``: every exported function (its C name, result type, parameter names and
  types, and its doc comment), the constants (``#define NAME number``), the card type numbers
  (``enum zkic_card_type``) and the status codes (the ``ZKIC_STATUS_CODES`` table).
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
# Besides these: a pointer to a struct the header defines (`const struct NAME *`, `struct NAME *`),
# and a function pointer type it defines with typedef.

@dataclass
class Export:
    name: str
    result: str
    params: List[Tuple[str, str]]
    doc: str


@dataclass
class Header:
    exports: List[Export]
    status: List[Tuple[str, int, str]]
    constants: List[Tuple[str, int]]
    card_types: List[Tuple[str, int, str]]
    structs: List[Tuple[str, List[Tuple[str, str]]]]  # (name, [(field, type)])
    callbacks: List[Tuple[str, str, List[Tuple[str, str]]]]  # (name, result, [(param, type)])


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
            struct = re.fullmatch(r"(?:typedef\s+)?struct\s+(\w+)\s*\{(.*)\}\s*\w*", decl)
            if struct:
                fields: List[Tuple[str, str]] = []
                for member in struct.group(2).split(";"):
                    if not member.strip():
                        continue
                    first, *more = member.split(",")
                    field, c_type = _parse_param(first, struct.group(1))
                    check(c_type, f"struct {struct.group(1)}")
                    fields.append((field, c_type))
                    base = c_type.rstrip(" *")
                    for other in more:  # `int32_t p1, p2, p3`
                        stars = other.count("*")
                        name_only = other.replace("*", "").strip()
                        fields.append((name_only, base + (" " + "*" * stars if stars else "")))
                structs.append((struct.group(1), fields))
                known.update({f"struct {struct.group(1)} *", f"const struct {struct.group(1)} *"})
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
                if decl.startswith("enum zkic_card_type"):
                    body = head[head.index("{") + 1 : head.rindex("}")]
                    for item in re.finditer(
                        r"([A-Z][A-Z0-9_]*)\s*=\s*(-?\d+)\s*,?\s*(/\*\*<.*?\*/)?", body, re.S
                    ):
                        note = _doc_text(item.group(3)) if item.group(3) else ""
                        card_types.append((item.group(1), int(item.group(2)), note))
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
    return Header(exports, status, constants, card_types, structs, callbacks)


def class_name(status_name: str) -> str:
    """IC_ERR_PORT_BUSY -> PortBusy, IC_ERR_STATUS_83 -> Status83."""
    words = re.sub(r"^(IC_ERR_|ZKIC_ERR_)", "", status_name).split("_")
    return "".join(w.capitalize() for w in words)


_BANNER = '"""{what}\n\nGenerated from include/zkic.h by python/tools/gen_exports.py: do not edit.\n"""\n'


def render_exports(header: Header) -> str:
    out = [_BANNER.format(what="The library's exports, constants and status codes, as the header declares them.")]
    out.append("from typing import Tuple\n\n")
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
    out.append("# (name, value, comment) of enum zkic_card_type: the numbers chk_card returns.\n")
    out.append(
        "CARD_TYPES: Tuple[Tuple[str, int, str], ...] = "
        + pprint.pformat(tuple(header.card_types), width=100)
        + "\n"
    )
    return "".join(out)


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
        (PACKAGE / "_exports.py", render_exports(header)),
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
