#!/usr/bin/env python3
"""Looks for codes in a frame trace: a frame whose data bytes are exactly one of the codes given
(a request's data after its 9 header bytes, a reply's after its 4, the check byte left out) shows
that code. With a third file of PINs, a card-command request (byte 2 0x80: a T=1 block for a
microprocessor card) whose block holds one of the PINs anywhere shows it too. Prints each such
line; exit status 1 when there is one, 2 for a trace too small."""
import sys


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


def read_list(path):
    return {tuple(l.split()) for l in open(path) if l.strip() and not l.startswith("#")}


def main() -> int:
    trace, codes_file = sys.argv[1], sys.argv[2]
    codes = read_list(codes_file)
    pins = read_list(sys.argv[3]) if len(sys.argv) > 3 else set()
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
    print(f"traced {frames} frames, {hidden} of them with hidden bytes; {found} show a code")
    if frames < 1000 or hidden < 50:
        print("the suite traced too little: is ZKIC_TRACE read?")
        return 2
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
