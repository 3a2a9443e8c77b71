#!/usr/bin/env python3
"""Fails when a source keeps a list of serial rates of its own instead of taking ZKIC_RATES.

    python3 tests/rate_lists_check.py [SOURCE_DIR]

The rates are written once, in include/zkic.h (ZKIC_RATES); the library, the zkic tool, the PC/SC
driver and the Python binding take them from there. A list of its own is three or more of the
header's rates within two lines of a source (a table, a help text, a completion word list, an
error message), since a lone rate is a default or an example, and a list wrapped over two lines
is still one list. Checked: the library's link/ and reader/ layers and the clients tools/zkic,
pcsc and python/zkic. Not checked: python/zkic/_exports.py, which is generated from the header;
the emulator, which answers with a table of its own on purpose, so that a wrong rate code in the
library is not hidden by the same code on the other side.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import List, Set, Tuple

CHECKED = ("link", "reader", "tools/zkic", "pcsc", "python/zkic")
SUFFIXES = {".c", ".cpp", ".h", ".py", ".sh"}
GENERATED = {"python/zkic/_exports.py"}
LIST_SIZE = 3  # rates in two lines that make a list


def header_rates(header: Path) -> Set[int]:
    text = header.read_text(encoding="utf-8")
    match = re.search(r"^[ \t]*#\s*define\s+ZKIC_RATES\(X\)((?:[^\n]*\\\n)*[^\n]*)", text, re.M)
    if not match:
        raise SystemExit(f"rate_lists_check.py: {header} has no ZKIC_RATES(X) table")
    rates = {int(baud) for baud in re.findall(r"X\(\s*(\d+)\s*,\s*\d+\s*\)", match.group(1))}
    if len(rates) < LIST_SIZE:
        raise SystemExit(f"rate_lists_check.py: {header}'s ZKIC_RATES has fewer than {LIST_SIZE} rates")
    return rates


def rates_in(line: str, rates: Set[int]) -> Set[int]:
    # Whole numbers only: 11520 or 1152000 are no rate, nor 0x1200.
    return {int(n) for n in re.findall(r"(?<![\w.])\d+(?![\w.])", line) if int(n) in rates}


def lists_in(path: Path, rates: Set[int]) -> List[Tuple[int, Set[int]]]:
    lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
    found = []
    for i, line in enumerate(lines):
        here = rates_in(line, rates)
        pair = here | (rates_in(lines[i + 1], rates) if i + 1 < len(lines) else set())
        if len(pair) >= LIST_SIZE and here:
            found.append((i + 1, pair))
    return found


def main(argv: List[str]) -> int:
    root = Path(argv[0]) if argv else Path(__file__).resolve().parent.parent
    rates = header_rates(root / "include" / "zkic.h")
    failures = []
    for folder in CHECKED:
        for path in sorted((root / folder).rglob("*")):
            relative = path.relative_to(root).as_posix()
            if path.suffix not in SUFFIXES or relative in GENERATED or not path.is_file():
                continue
            for number, found in lists_in(path, rates):
                failures.append(f"{relative}:{number}: a list of rates ({', '.join(map(str, sorted(found)))})")
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        print(
            "rate_lists_check.py: take the rates from ZKIC_RATES (include/zkic.h) instead",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
