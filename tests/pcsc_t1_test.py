#!/usr/bin/python3
"""T=1 through pcscd (started by pcsc_t1_test.sh): two readers, COM1 and COM2, a cpu card each.

- A wrong-PIN VERIFY whose answer meets a fault of the line uses exactly one attempt, and the
  next APDU works.
- A command made slow for 5 s succeeds (the library answers the card's waiting time
  extensions), and the other reader's client is not held up meanwhile.
- Command APDUs of every length from 1 to 261 bytes, and an extended one of 300, reach the card.

The transmitting side of the first two runs in a child process (this file with --transmit), so
that the control socket and the other reader are served while pcscd waits for the card.
"""
import argparse
import subprocess
import sys
import time

from smartcard import scard

from emu_control import Control

VERIFY_WRONG = "002000010431323335"     # PIN "1235"; the card's is "1234"
VERIFY_RIGHT = "002000010431323334"
ATTEMPTS_LEFT = "00200001"                   # VERIFY without data: the attempts left
SELECT_MF = "00A4000C023F00"
BLOCK_COMMAND = 0x21                          # the reader's card-command frame of the user slot




def check(condition, what):
    if not condition:
        raise AssertionError(what)


def connect(context, reader):
    hresult, card, protocol = scard.SCardConnect(context, reader, scard.SCARD_SHARE_SHARED,
                                                 scard.SCARD_PROTOCOL_T1)
    check(hresult == scard.SCARD_S_SUCCESS,
          "connect %s: %s" % (reader, scard.SCardGetErrorMessage(hresult)))
    return card, protocol


def transmit(card, protocol, command):
    """The response as upper-case hex, or "error: ..." when SCardTransmit failed."""
    hresult, response = scard.SCardTransmit(card, protocol, list(bytes.fromhex(command)))
    if hresult != scard.SCARD_S_SUCCESS:
        return "error: " + scard.SCardGetErrorMessage(hresult)
    return bytes(response).hex().upper()


def establish():
    hresult, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check(hresult == scard.SCARD_S_SUCCESS, "no pcscd: " + scard.SCardGetErrorMessage(hresult))
    return context


def child_transmit(reader, command):
    """--transmit: one APDU on its own connection; prints the answer and the seconds it took."""
    context = establish()
    card, protocol = connect(context, reader)
    start = time.monotonic()
    answer = transmit(card, protocol, command)
    print("%s %.3f" % (answer, time.monotonic() - start), flush=True)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(context)
    return 0


def start_child(reader, command):
    return subprocess.Popen([sys.executable, __file__, "--transmit", reader, command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def child_answer(child, timeout):
    out, err = child.communicate(timeout=timeout)
    check(child.returncode == 0, "the transmitting client failed: " + err)
    answer, seconds = out.split()
    return answer, float(seconds)


# (fault, what else goes with it): the fault acts on every answer to a card-command frame until
# it is switched off, which happens while the VERIFY's answer is still on its way (the faults of
# an answer are fixed when it is made). The cut and garbled answers come 400 ms late (below the
# limit), so that there is time to switch the fault off before the library asks again.
FAULTS = [
    ("NoReply", None),
    ("CutAfter 6", "DelayFirst 400"),
    ("DelayFirst 2500", None),                      # past the limit: taken as lost
    ("FlipBcc", "DelayFirst 400"),
    ("WrongStart", "DelayFirst 400"),
]


def faults_cost_one_attempt(control, context, reader):
    card, protocol = connect(context, reader)
    for fault, companion in FAULTS:
        check(transmit(card, protocol, ATTEMPTS_LEFT) == "63C3", "%s: the card has not its "
              "three attempts: %s" % (fault, transmit(card, protocol, ATTEMPTS_LEFT)))
        control("--com 1 fault on %s command 0x%02X" % (fault, BLOCK_COMMAND))
        if companion:
            control("--com 1 fault on %s command 0x%02X" % (companion, BLOCK_COMMAND))
        child = start_child(reader, VERIFY_WRONG)
        # Long enough for the VERIFY to reach the card (and a presence poll before it), short
        # of the 400 ms the garbled answer waits and of the time a lost one is waited for.
        time.sleep(0.2)
        control("--com 1 fault off")
        answer, seconds = child_answer(child, 30)
        check(answer == "63C2", "%s: the VERIFY answered %s, not 63C2" % (fault, answer))
        # Every fault here costs the answer at least 400 ms: it met the VERIFY.
        check(seconds >= 0.35, "%s: the VERIFY took %.3f s, no fault met it" % (fault, seconds))
        # The next APDU works and shows that the PIN was tried once.
        got = transmit(card, protocol, ATTEMPTS_LEFT)
        check(got == "63C2", "%s: %s attempts left after one wrong VERIFY" % (fault, got))
        check(transmit(card, protocol, VERIFY_RIGHT) == "9000", "%s: the right PIN" % fault)
        # A reset ends the verification, so that VERIFY without data counts the attempts again.
        hresult, protocol = scard.SCardReconnect(card, scard.SCARD_SHARE_SHARED,
                                                 scard.SCARD_PROTOCOL_T1, scard.SCARD_RESET_CARD)
        check(hresult == scard.SCARD_S_SUCCESS, "reset: " + scard.SCardGetErrorMessage(hresult))
        print("%s: one attempt" % fault)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)


def slow_command_and_another_reader(control, context, slow_reader, other_reader):
    control("--com 1 slow 5000")
    try:
        child = start_child(slow_reader, SELECT_MF)
        time.sleep(0.5)  # the slow SELECT is on the card
        # The other reader: a new connection and APDUs, each well under a second.
        worst = 0.0
        start = time.monotonic()
        card, protocol = connect(context, other_reader)
        worst = time.monotonic() - start
        while time.monotonic() - start < 3.0:
            t = time.monotonic()
            got = transmit(card, protocol, SELECT_MF)
            worst = max(worst, time.monotonic() - t)
            check(got == "9000", "the other reader answered %s" % got)
        scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
        check(child.poll() is None, "the slow command was not slow")
        check(worst < 2.0, "the other reader waited %.1f s" % worst)
        answer, seconds = child_answer(child, 30)
        check(answer == "9000", "the slow SELECT answered %s" % answer)
        check(seconds >= 4.5, "the slow SELECT took only %.1f s" % seconds)
        print("slow command: %s after %.1f s; the other reader at most %.3f s"
              % (answer, seconds, worst))
    finally:
        control("--com 1 slow 0")


def apdu_of_length(n):
    """An APDU of n bytes with an instruction the card does not know (it answers 6D00): the
    header cut short below 4 bytes, then cases 1, 2 and 3, and case 4 for 261 bytes."""
    data = bytes(range(256))
    if n < 4:
        return bytes([0x00, 0xEE, 0x00][:n])
    if n == 4:
        return bytes([0x00, 0xEE, 0x00, 0x00])
    if n == 5:
        return bytes([0x00, 0xEE, 0x00, 0x00, 0x10])
    if n <= 260:
        return bytes([0x00, 0xEE, 0x00, 0x00, n - 5]) + data[:n - 5]
    if n == 261:
        return bytes([0x00, 0xEE, 0x00, 0x00, 255]) + data[:255] + bytes([0x00])
    length = n - 7   # extended case 3: Lc in three bytes
    return bytes([0x00, 0xEE, 0x00, 0x00, 0x00, length >> 8, length & 0xFF]) + data[:1] * length


def every_length_reaches_the_card(control, context, reader):
    card, protocol = connect(context, reader)
    missed = []
    for n in list(range(1, 262)) + [300]:
        apdu = apdu_of_length(n)
        assert len(apdu) == n
        before = control.frames(1)
        got = transmit(card, protocol, apdu.hex())
        reached = control.frames(1) > before
        # At least 4 bytes: the card's own answer to an unknown instruction.
        if not reached or (n >= 4 and got != "6D00"):
            missed.append("%d bytes: %s%s" % (n, got, "" if reached else ", no frame"))
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    check(not missed, "APDUs that did not reach the card: " + "; ".join(missed))
    print("APDUs of 1 to 261 bytes and of 300: the card's answers")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control")
    parser.add_argument("--transmit", nargs=2, metavar=("READER", "APDU"))
    args = parser.parse_args()
    if args.transmit:
        return child_transmit(*args.transmit)
    if not args.control:
        parser.error("--control or --transmit is needed")
    control = Control(args.control)
    context = establish()
    end = time.monotonic() + 20.0
    readers = []
    while time.monotonic() < end and len(readers) < 2:
        hresult, readers = scard.SCardListReaders(context, [])
        time.sleep(0.1)
    check(len(readers) == 2, "readers: %r" % (readers,))
    first, second = sorted(readers)   # "ZKIC T1 1 ..." is COM1
    check("T1 1" in first and "T1 2" in second, "readers: %r" % (readers,))

    failures = []
    for name, test in [
        ("faults", lambda: faults_cost_one_attempt(control, context, first)),
        ("slow", lambda: slow_command_and_another_reader(control, context, first, second)),
        ("lengths", lambda: every_length_reaches_the_card(control, context, first)),
    ]:
        try:
            test()
        except (AssertionError, RuntimeError, subprocess.TimeoutExpired) as e:
            control("--com 1 fault off")
            print("FAILED (%s): %s" % (name, e))
            failures.append(name)
    scard.SCardReleaseContext(context)
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, RuntimeError) as e:
        print("FAILED:", e)
        sys.exit(1)
