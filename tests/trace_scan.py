#!/usr/bin/env python3
"""Looks for codes in a frame trace: a frame whose data bytes are exactly one of the codes given
(a request's data after its 9 header bytes, a reply's after its 4, the check byte left out) shows
that code. Prints each such line; exit status 1 when there is one, 2 for a trace too small."""
import sys


def data_of(line: str):
    head = line.split(" | ", 1)[0].split()
    if len(head) < 4 or head[2] not in ("host>reader", "reader>host"):
        return None
    frame = head[3:]
    start = 9 if head[2] == "host>reader" else 4
    return tuple(frame[start:-1])


def main() -> int:
    trace, codes_file = sys.argv[1], sys.argv[2]
    codes = {tuple(l.split()) for l in open(codes_file) if l.strip() and not l.startswith("#")}
    frames = hidden = found = 0
    with open(trace, errors="replace") as f:
        for number, line in enumerate(f, 1):
            data = data_of(line)
            if data is None:
                continue
            frames += 1
            hidden += "**" in data
            if data in codes:
                found += 1
                print(f"{number}: {line.rstrip()}")
    print(f"traced {frames} frames, {hidden} of them with hidden bytes; {found} show a code")
    if frames < 1000 or hidden < 50:
        print("the suite traced too little: is ZKIC_TRACE read?")
        return 2
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
