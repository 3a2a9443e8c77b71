#!/usr/bin/env python3
"""CHANGELOG.md as Debian's changelog (changelog.Debian of every package), and its top version.

    python3 packaging/debian_changelog.py CHANGELOG.md --version
        prints the version of the newest release (the top entry)
    python3 packaging/debian_changelog.py CHANGELOG.md --source zkic --revision 1 \\
        --maintainer "ZKIC developers <maintainers@zkic.org>" [--output FILE]
        writes the Debian changelog: one entry per release, newest first

CHANGELOG.md holds one section per release, newest first:

    ## 1.20.0 (2027-01-04)

    ### Library

    - An item, its text wrapped at 76 columns,
      continued two spaces in.

Any text before the first release is the file's introduction and is not carried over, and so
is a section `## Unreleased` above the first release (the changes made since it, in the same
form): the packages carry released versions only. A
heading `### Group` becomes the line `  * Group:`, an item `- text` the line `    - text` and its
continuation lines keep their place under it: each line grows by 4 columns, so a CHANGELOG.md
line of at most 76 columns stays within Debian's 80. A line that fits none of these, a release
without items, a date that is no date or a version that does not rise from the entry below
fail with the line's number: the packages never carry a changelog Debian would read otherwise.
"""
from __future__ import annotations

import argparse
import datetime
import email.utils
import re
import sys
from dataclasses import dataclass, field
from typing import List, Tuple

_RELEASE = re.compile(r"## (\d+)\.(\d+)\.(\d+) \((\d{4}-\d{2}-\d{2})\)")
_UNRELEASED = "## Unreleased"
_GROUP = re.compile(r"### (\S.*)")
_ITEM = re.compile(r"- (\S.*)")
_MORE = re.compile(r"  (\S.*)")
MAX_COLUMNS = 76


class ChangelogError(ValueError):
    pass


@dataclass
class Release:
    version: Tuple[int, int, int]
    date: datetime.date
    line: int  # where its heading is, for messages
    lines: List[str] = field(default_factory=list)  # already in Debian's layout

    @property
    def version_text(self) -> str:
        return ".".join(str(n) for n in self.version)


def parse(text: str) -> List[Release]:
    releases: List[Release] = []
    unreleased: List[Release] = []  # the section above the first release, checked, not carried
    in_item = False
    for number, line in enumerate(text.splitlines(), start=1):
        where = f"CHANGELOG.md:{number}"
        if len(line) > MAX_COLUMNS:
            raise ChangelogError(f"{where}: longer than {MAX_COLUMNS} columns")
        if line == _UNRELEASED:
            if releases or unreleased:
                raise ChangelogError(f'{where}: "{_UNRELEASED}" stands once, above every release')
            unreleased.append(Release((0, 0, 0), datetime.date.min, number))
            in_item = False
            continue
        if line.startswith("## "):
            match = _RELEASE.fullmatch(line)
            if not match:
                raise ChangelogError(f'{where}: a release is "## MAJOR.MINOR.PATCH (YYYY-MM-DD)"')
            try:
                date = datetime.date.fromisoformat(match.group(4))
            except ValueError:
                raise ChangelogError(f"{where}: {match.group(4)} is no date") from None
            releases.append(Release(tuple(int(n) for n in match.group(1, 2, 3)), date, number))
            in_item = False
            continue
        if not releases and not unreleased:  # the introduction
            continue
        if not line.strip():  # an item ends at a blank line
            in_item = False
            continue
        release = releases[-1] if releases else unreleased[0]
        if _GROUP.fullmatch(line):
            release.lines.append(f"  * {_GROUP.fullmatch(line).group(1)}:")
            in_item = False
        elif _ITEM.fullmatch(line):
            release.lines.append(f"    - {_ITEM.fullmatch(line).group(1)}")
            in_item = True
        elif in_item and _MORE.fullmatch(line):
            release.lines.append(f"      {_MORE.fullmatch(line).group(1)}")
        else:
            raise ChangelogError(f'{where}: neither "### Group", "- item" nor an item\'s next line')
    if not releases:
        raise ChangelogError('CHANGELOG.md: no release ("## MAJOR.MINOR.PATCH (YYYY-MM-DD)")')
    for newer, older in zip(releases, releases[1:]):
        if newer.version <= older.version or newer.date < older.date:
            raise ChangelogError(
                f"CHANGELOG.md:{newer.line}: {newer.version_text} must be newer than"
                f" {older.version_text} below it, and not dated before it"
            )
    for release in releases:
        if not any(l.startswith("    - ") for l in release.lines):
            raise ChangelogError(f"CHANGELOG.md:{release.line}: {release.version_text} lists no change")
    return releases


def debian(releases: List[Release], source: str, revision: str, maintainer: str) -> str:
    entries = []
    for release in releases:
        when = datetime.datetime.combine(release.date, datetime.time(0, 0), datetime.timezone.utc)
        entries.append(
            f"{source} ({release.version_text}-{revision}) unstable; urgency=medium\n\n"
            + "\n".join(release.lines)
            + f"\n\n -- {maintainer}  {email.utils.format_datetime(when)}\n"
        )
    return "\n".join(entries)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description="CHANGELOG.md as Debian's changelog")
    parser.add_argument("changelog")
    parser.add_argument("--version", action="store_true", help="print the newest release's version")
    parser.add_argument("--source")
    parser.add_argument("--revision")
    parser.add_argument("--maintainer")
    parser.add_argument("--output", help="write the Debian changelog here (default: stdout)")
    args = parser.parse_args(argv)
    try:
        with open(args.changelog, encoding="utf-8") as source:
            releases = parse(source.read())
    except (OSError, ChangelogError) as error:
        print(f"debian_changelog.py: {error}", file=sys.stderr)
        return 1
    if args.version:
        print(releases[0].version_text)
        return 0
    if not (args.source and args.revision and args.maintainer):
        parser.error("--source, --revision and --maintainer are needed for the Debian changelog")
    text = debian(releases, args.source, args.revision, args.maintainer)
    if not args.output:
        sys.stdout.write(text)
        return 0
    try:
        with open(args.output, "w", encoding="utf-8") as out:
            out.write(text)
    except OSError as error:
        print(f"debian_changelog.py: cannot write {args.output}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
