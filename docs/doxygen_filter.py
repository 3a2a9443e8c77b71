#!/usr/bin/env python3
"""Doxygen's input filter for include/zkic.h: the header's section comments become groups.

    python3 docs/doxygen_filter.py include/zkic.h      (Doxygen runs it; it writes to stdout)

The header explains each part in plain block comments: a banner per part (between lines of `=`
or `-`), and a paragraph per card family (`-- Title --`, or `Family: ...`) before its functions.
Doxygen reads only doc comments, so on its own the reference would lose those paragraphs. This
filter hands Doxygen the header with each banner turned into a group (a page under "Modules") and
each family paragraph into a group inside it: the comment's text becomes the group's
description and the declarations after it its members. Comments with no declaration between
them are one description (a banner and the untitled paragraph after it, a family's shared
paragraph and its first card). Every line stays on its line, so Doxygen's warnings point at the
header itself, which is not changed. One-line comments are left alone, except after a
declaration on its line (a struct's field), which they document.
"""
from __future__ import annotations

import re
import sys
from dataclasses import dataclass, field
from typing import List, Optional, Set

_RULE = re.compile(r"[=-]{20,}")
_DASHED = re.compile(r"--\s*(.*?)\s*--")
_LONG_TITLE = 80


@dataclass
class Section:
    start: int  # first line of its first comment
    end: int  # last line of its last comment
    banner: bool
    title: str = ""
    prose: List[str] = field(default_factory=list)


def _body(line: str) -> str:
    """A comment line's text without `/*`, `*/` and the leading ` * `."""
    line = re.sub(r"^\s*/\*+ ?", "", line)
    line = re.sub(r"\*/\s*$", "", line)
    return re.sub(r"^\s*\* ?", "", line).rstrip()


def _escape(text: str) -> str:
    """Outside code spans, `<` and `>` would start HTML tags (COM<n>, <iso646.h>)."""
    parts = text.split("`")
    for i in range(0, len(parts), 2):
        parts[i] = parts[i].replace("<", "\\<").replace(">", "\\>")
    return "`".join(parts)


def _title(text: str) -> str:
    text = " ".join(text.split())
    if len(text) <= _LONG_TITLE:
        return text.rstrip(".")
    for cut in (": ", ". "):
        head = text.split(cut, 1)[0]
        if len(head) <= _LONG_TITLE:
            return head.rstrip(".")
    return text[:_LONG_TITLE].rsplit(" ", 1)[0]


def _slug(title: str, taken: Set[str]) -> str:
    """The group's name (its man page's too): the title up to a parenthesis or colon."""
    words = re.split(r"[(:]", title, 1)[0]
    base = "zkic_" + (re.sub(r"[^a-z0-9]+", "_", words.lower()).strip("_")[:40].rstrip("_") or "part")
    slug, n = base, 2
    while slug in taken:
        slug, n = f"{base}_{n}", n + 1
    taken.add(slug)
    return slug


def _is_declaration(line: str) -> bool:
    stripped = line.strip()
    return bool(stripped) and not stripped.startswith(("/*", "*", "#", "//")) and (
        ";" in stripped or "{" in stripped
    )


def sections(lines: List[str]) -> List[Section]:
    found: List[Section] = []
    declared = True  # a declaration since the last section comment
    i = 0
    while i < len(lines):
        line = lines[i]
        if not (line.startswith("/*") and not line.startswith("/**")) or "*/" in line:
            if line.startswith("/**"):  # a doc comment: skip it whole
                while i < len(lines) and "*/" not in lines[i]:
                    i += 1
            elif _is_declaration(line):
                declared = True
            i += 1
            continue
        end = i
        while end < len(lines) and "*/" not in lines[end]:
            end += 1
        if end >= len(lines):
            break
        body = [_body(l) for l in lines[i : end + 1]]
        banner = _RULE.fullmatch(body[0].strip()) is not None
        dashed = None if banner else _DASHED.fullmatch(body[0].strip())
        prose = [b for b in body if not _RULE.fullmatch(b.strip())]
        if dashed:
            prose = prose[1:]
        if not declared and found and not banner and not dashed:
            found[-1].end = end  # more text of the section before it
            found[-1].prose += [""] + prose
        else:
            if banner:
                # The title is the first paragraph; a long one stays in the text as well.
                while prose and not prose[0].strip():
                    prose.pop(0)
                count = next((n for n, b in enumerate(prose) if not b.strip()), len(prose))
                first = " ".join(prose[:count])
                title = _title(first)
                if len(first) <= _LONG_TITLE:
                    prose = prose[count:]
            elif dashed:
                title = dashed.group(1)
            else:  # "AT88SC101: 172 bytes ..." is the AT88SC101's
                text = " ".join(" ".join(prose).split())
                head = text.split(": ", 1)[0]
                title = head if len(head) <= 60 else _title(text.split(". ")[0])
            found.append(Section(i, end, banner, title, prose))
        declared = False
        i = end + 1
    return found


_FUNCTION = re.compile(r"^(?!typedef|enum|struct|union|#)[A-Za-z_][\w \t*]*?\b([A-Za-z_]\w*)\s*\(")


def share_comments(lines: List[str]) -> List[str]:
    """A declaration right after a documented one, without a comment of its own, shares that
    comment (the SLE4418 entries after the SLE4428 ones): `@copydoc` on its line."""
    out = list(lines)
    documented: Optional[str] = None  # the last declaration, when it had a comment
    previous_end = -2  # the line the last declaration ended on
    after_doc = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("/**"):
            while i < len(lines) and "*/" not in lines[i]:
                i += 1
            after_doc = True
            i += 1
            continue
        match = _FUNCTION.match(line)
        if match:
            end = i
            while end < len(lines) and ";" not in lines[end]:
                end += 1
            if after_doc:
                documented = match.group(1)
            elif documented and previous_end == i - 1:
                out[i] = f"/** @copydoc {documented} */ {line}"
            else:
                documented = None
            previous_end = end
            i = end
        elif line.strip():
            documented = None if not line.startswith("#") else documented
        after_doc = False
        i += 1
    return out


_TRAILING = re.compile(r"^(\s*[^\s#/*][^/]*?;\s*)/\*(?![*!])(.*)\*/\s*$")


def member_comments(lines: List[str]) -> List[str]:
    """A plain comment after a declaration on its line (a struct's field) documents it: `/**<`."""

    def document(match: "re.Match[str]") -> str:
        code, text = match.group(1), match.group(2)
        if "," in code and "(" not in code:  # `int32_t p1, p2, p3;`: one comment for each name
            indent = code[: len(code) - len(code.lstrip())]
            return f"{indent}/**@{{*/ {code.strip()} /**<{text}*/ /**@}}*/"
        return f"{code}/**<{text}*/"

    return [_TRAILING.sub(document, line) for line in lines]


def filter_header(text: str) -> str:
    lines = text.split("\n")
    out = share_comments(member_comments(lines))
    taken: Set[str] = set(re.findall(r"\b[A-Za-z_]\w*\b", text))  # no group takes a C name
    top: Optional[str] = None
    sub: Optional[str] = None
    for section in sections(lines):
        closers = ""
        if sub:
            closers += "/** @} */ "
            sub = None
        if section.banner:
            if top:
                closers += "/** @} */ "
            top = group = _slug(section.title, taken)
            ingroup = ""
        else:
            sub = group = _slug(section.title, taken)
            ingroup = f" @ingroup {top}" if top else ""
        room = section.end - section.start  # lines after the first
        prose = [_escape(p) for p in section.prose]
        while prose and not prose[0].strip():
            prose.pop(0)
        if len(prose) > room:
            prose = prose[: room - 1] + [" ".join(p for p in prose[room - 1 :] if p.strip())]
        rendered = [f"{closers}/** @defgroup {group} {section.title}"]
        rendered += [(" * " + p).rstrip() for p in prose]
        rendered += [" *"] * (room + 1 - len(rendered))
        rendered[-1] += f" @{{{ingroup} */"
        out[section.start : section.end + 1] = rendered
    tail = (" /** @} */" if sub else "") + (" /** @} */" if top else "")
    return "\n".join(out).rstrip("\n") + tail + "\n"


def main(argv: List[str]) -> int:
    if len(argv) != 1:
        print("usage: doxygen_filter.py HEADER", file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8") as source:
        sys.stdout.write(filter_header(source.read()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
