#!/usr/bin/env python3
"""The API reference's manual pages as they are installed: compressed, and named only after the
library's own names.

    python3 docs/man_pages.py --pages DIR --tagfile zkic.tag --exports zkic.map --output DIR

Doxygen writes one page per module, per struct and one for zkic.h (MAN_LINKS is off: its link
pages would be named after every struct field, `index`, `status`, `mode`, `p1`..., and collide
with other packages' pages in man3). This step writes each page as NAME.3.gz (gzip -9n: the best
compression and no name or time in the header, so the same page always gives the same bytes)
and adds a link NAME.3.gz -> MODULE.3.gz for every name a reader looks up, so that
`man srd_4442` opens the page of the module that documents it:

- every function of the version script (the library's exports);
- every other name of a module that starts with `zkic_` or `ZKIC_` (types, card type numbers).

A name that is neither (the status constants IC_ERR_*, ICDEV_LPT_BYTE) is found on its module's
page and through zkic.h(3), but gets no page of its own. The export `xor` is the one exception:
a page xor.3 would sit among the system's pages under a word as generic as `index`, so its page
is zkic_xor(3), the name C++ code calls it by (the header binds zkic_xor to the symbol `xor`).
A page Doxygen wrote under any other name, an export left without a page, or a name in two
modules fails the step: a new page can never take a generic name unnoticed.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from typing import Dict, List, Set

HEADER = "zkic.h"
# Exports whose own name would be too generic for man3, and the name their page gets.
RENAMED = {"xor": "zkic_xor"}


class ManPageError(ValueError):
    pass


def ours(name: str) -> bool:
    """A name in the library's own namespace (modules, types, constants)."""
    return name == HEADER or name.lower().startswith("zkic_")


def exports(version_script: str) -> Set[str]:
    """The names after `global:` in the version script, up to `local:`."""
    names: Set[str] = set()
    inside = False
    for line in version_script.splitlines():
        line = line.strip()
        if line == "global:":
            inside = True
        elif line.startswith("local:"):
            inside = False
        elif inside and re.fullmatch(r"[A-Za-z_]\w*;", line):
            names.add(line[:-1])
    if not names:
        raise ManPageError("the version script names no export")
    return names


def module_members(tagfile: str) -> Dict[str, List[str]]:
    """Each module's (group's) member names, and zkic.h's members that are in no module."""
    root = ElementTree.fromstring(tagfile)
    members: Dict[str, List[str]] = {}
    for compound in root.iter("compound"):
        if compound.get("kind") in ("group", "file"):
            name = compound.findtext("name", "")
            members[name] = [m.findtext("name", "") for m in compound.findall("member")]
    in_modules = {m for name, names in members.items() if name != HEADER for m in names}
    members[HEADER] = [m for m in members.get(HEADER, []) if m not in in_modules]
    return members


def links(pages: Set[str], members: Dict[str, List[str]], exported: Set[str]) -> Dict[str, str]:
    """Link name -> the page it opens."""
    for page in sorted(pages):
        if not ours(page):
            raise ManPageError(f"Doxygen wrote a page {page}.3, a name outside the library's own")
    found: Dict[str, str] = {}
    for page, names in sorted(members.items()):
        if page not in pages:
            continue
        for name in names:
            if name not in exported and not ours(name):
                continue
            name = RENAMED.get(name, name)
            if name in pages:
                continue  # the struct's or module's own page
            if found.get(name, page) != page:
                raise ManPageError(f"{name} is in two modules: {found[name]} and {page}")
            found[name] = page
    missing = sorted(RENAMED.get(e, e) for e in exported if RENAMED.get(e, e) not in found)
    if missing:
        raise ManPageError(f"exports without a page: {', '.join(missing)}")
    return found


def write(pages_dir: str, output: str, gzip: str, found: Dict[str, str], pages: Set[str]) -> None:
    """Writes the pages and links into a new directory that takes output's place when it is
    complete: a failed run leaves no output directory, never half of one."""
    new = output + ".new"
    shutil.rmtree(new, ignore_errors=True)
    os.makedirs(new)
    for page in sorted(pages):
        with open(os.path.join(pages_dir, page + ".3"), "rb") as source, open(
            os.path.join(new, page + ".3.gz"), "wb"
        ) as target:
            subprocess.run([gzip, "-9n", "--stdout"], stdin=source, stdout=target, check=True)
    for name, page in sorted(found.items()):
        os.symlink(page + ".3.gz", os.path.join(new, name + ".3.gz"))
    shutil.rmtree(output, ignore_errors=True)
    os.rename(new, output)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description="the API reference's installed manual pages")
    parser.add_argument("--pages", required=True, help="Doxygen's man3 directory")
    parser.add_argument("--tagfile", required=True, help="Doxygen's tag file")
    parser.add_argument("--exports", required=True, help="the library's version script")
    parser.add_argument("--output", required=True, help="the man3 directory to install")
    parser.add_argument("--gzip", default="gzip")
    args = parser.parse_args(argv)
    shutil.rmtree(args.output, ignore_errors=True)
    try:
        pages = {f[:-2] for f in os.listdir(args.pages) if f.endswith(".3")}
        with open(args.tagfile, encoding="utf-8") as tags, open(args.exports, encoding="utf-8") as script:
            found = links(pages, module_members(tags.read()), exports(script.read()))
        write(args.pages, args.output, args.gzip, found, pages)
    except (OSError, ManPageError, ElementTree.ParseError, subprocess.CalledProcessError) as error:
        print(f"man_pages.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
