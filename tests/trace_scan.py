#!/usr/bin/env python3
"""Looks for the fixtures' codes in a frame trace.

usage: trace_scan.py TRACE CODES_HEADER [SHARDS]

The codes and PINs are the Code<N> and Pin<N> constants of CODES_HEADER (tests/fixture_codes.h).
A frame whose data bytes are exactly one of the codes (a request's data after its 9 header
bytes, a reply's after its 4, the check byte left out) shows that code; a card-command request
(byte 2 0x80: a T=1 block for a microprocessor card) whose block holds one of the PINs anywhere
shows it too. Prints each such line. The trace of one of SHARDS parts of the suite (1: the whole
suite) must hold at least its share of 1000 frames and 50 with hidden bytes, or the trace was
not on. Exit status 1 when a code shows, 2 for a trace too small or a header without codes."""
import re
import sys

CONSTANT = re.compile(r"inline\s+constexpr\s+(Code|Pin)<(\d+)>\s+(k\w+)\s*=\s*\{([^}]*)\};")
BYTE = re.compile(r"0x([0-9A-Fa-f]{2})")


def read_codes(header):
    """The codes and the PINs of the header, each a tuple of "5C"-style byte texts."""
    codes, pins = set(), set()
    with open(header) as f:
        text = f.read()
    for kind, size, name, body in CONSTANT.findall(text):
        items = [item.strip() for item in body.split(",") if item.strip()]
        found = BYTE.findall(body)
        if len(found) != len(items) or len(found) != int(size):
            raise ValueError(f"{header}: {name} is not {size} bytes written as 0xNN")
        (codes if kind == "Code" else pins).add(tuple(b.upper() for b in found))
    if not codes or not pins:
        raise ValueError(f"{header}: no Code<N> or no Pin<N> constant found")
    return codes, pins


def frame_of(line: str):
    head = line.split(" | ", 1)[0].split()
    if len(head) < 4 or head[2] not in ("host>reader", "reader>host"):
        return None, None
    return head[2], head[3:]


def data_of(direction, frame):
    start = 9 if direction == "host>reader" else 4
    return tuple(frame[start:-1])


def holds(block, pin):
    return any(tuple(block[i:i + len(pin)]) == pin for i in range(len(block) - len(pin) + 1))


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__.splitlines()[2])
        return 2
    trace, header = sys.argv[1], sys.argv[2]
    shards = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    try:
        codes, pins = read_codes(header)
    except (OSError, ValueError) as e:
        print(e)
        return 2
    frames = hidden = found = 0
    with open(trace, errors="replace") as f:
        for number, line in enumerate(f, 1):
            direction, frame = frame_of(line)
            if frame is None:
                continue
            frames += 1
            data = data_of(direction, frame)
            hidden += "**" in data
            card_block = direction == "host>reader" and len(frame) > 9 and frame[2] == "80"
            if data in codes or (card_block and any(holds(frame[9:], p) for p in pins)):
                found += 1
                print(f"{number}: {line.rstrip()}")
    print(f"looked for {len(codes)} codes and {len(pins)} PINs; traced {frames} frames, "
          f"{hidden} of them with hidden bytes; {found} show a code")
    if frames < 1000 // shards or hidden < 50 // shards:
        print("the suite traced too little: is ZKIC_TRACE read?")
        return 2
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
