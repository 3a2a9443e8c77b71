#!/usr/bin/python3
"""PC/SC clients against the ZKIC driver under a private pcscd (started by pcsc_pcscd_test.sh).

Every card phase runs twice with the same steps: through the C client (pcsc_apdu_check, on
libpcsclite's SCardTransmit) and through pyscard. The emulator's control socket swaps cards
between the phases and takes the card out and puts it back for SCardGetStatusChange. An
AT88SC1608 is verified, authenticated (the client computes with the cards' cipher, the library's
SetInit and Authenticate through the zkic package) and read through pyscard. At the end the
reader is unplugged and plugged in again, and the emulator killed and started again: each time
the reader must be usable through the same pcscd within 5 s, with one line on pcscd's log per
change of the reader's line and no error line per poll.
"""
import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

from smartcard import scard

import zkic

from emu_control import Control

USER = "ZKIC test 00 00"
SAM = "ZKIC test 00 01"


def storage_atr(standard, card_type):
    atr = [0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06,
           standard, 0xF0, card_type, 0, 0, 0, 0]
    tck = 0
    for b in atr[1:]:
        tck ^= b
    return bytes(atr + [tck]).hex().upper()


CPU_ATR = "3B98118031FE455A4B49432D435055F3"
FF16 = "FF" * 16


def counting(start, n):
    return "".join("%02X" % (start + i) for i in range(n))


# (card kind, ATR, steps): a step is "COMMAND=RESPONSE" or "reset". Each phase leaves the card as
# it found it, as far as the next client's steps can tell.
PHASES = [
    ("sle4442", storage_atr(0x0F, 21), [
        "FFB0000010=A2131091FFFF8115" + "FF" * 8 + "9000",
        "FF20000003010203=63C2",          # wrong code: two attempts left
        "FFD6004004DEADBEEF=6982",        # not unlocked
        "FF20000003010203=63C1",
        "FF34000001=019000",              # the counter: one attempt left
        "FF20000003FFFFFF=9000",          # the right code restores the attempts
        "FF34000001=039000",
        "FF200000=9000",                  # no data: how things stand
        "FFD6004004DEADBEEF=9000",
        "FFB0004004=DEADBEEF9000",
        "FFB0010001=6B00",                # not on the card
        "FFB000F810=" + "FF" * 8 + "6282",  # runs past its end: the bytes there are
        "FFB000F800=" + "FF" * 8 + "9000",  # Le 00: up to the end
        "FF30001C08=" + "01" * 4 + "01" * 4 + "9000",
        "FFB00000=6700",                  # no Le
        "FFB000000501=6700",              # Lc disagrees with the length
        "00B0000010=6E00",
        "FFEE000000=6D00",
        "reset",
        "FFD6004001AA=6982",              # a reset ends the unlocking
    ]),
    ("sle4428", storage_atr(0x10, 31), [
        "FFB0000010=92231091" + "FF" * 12 + "9000",
        "FF200000020000=63C7",
        "FF20000002FFFF=9000",
        "FFB003E010=" + FF16 + "9000",
        "FFD603FD01AA=6B00",              # the code's bytes are not data
        "FFD60100021234=9000",
        "FFB0010002=12349000",
    ]),
    ("24c16", storage_atr(0x0D, 5), [
        "FFB0072010=" + FF16 + "9000",
        "FFD60701025566=9000",
        "FFB0070102=55669000",
        "FF20000003010203=6A81",          # no code on this card
        "FFB0080001=6B00",
    ]),
    ("cpu", CPU_ATR, [
        "00A4000C020001=9000",
        "00B0000010=" + counting(0, 16) + "9000",
        "00B0000000=" + counting(0, 64) + "9000",   # 61xx: GET RESPONSE done by the library
        "00B0000050=" + counting(0, 64) + "9000",   # 6Cxx: the right Le
        # PINs the frame traces must hide (pcsc_pcscd_test.sh looks for 5A A5 in them): a
        # reference the card lacks and commands it does not know leave its attempts as they are.
        "00200081045AA55AA5=6A88",
        "00240001085AA55AA5A55AA55A=6D00",
        "002C0001085AA55AA5A55AA55A=6D00",
    ]),
]

SAM_STEPS = ["00A4000C020001=9000", "00B0000004=" + counting(0, 4) + "9000",
             "00240001085AA55AA5A55AA55A=6D00"]




def check(condition, what):
    if not condition:
        raise AssertionError(what)


def wait_reader_state(context, reader, want_card, timeout=20.0):
    """Waits until SCardGetStatusChange shows the reader with (or without) a card."""
    states = [(reader, scard.SCARD_STATE_UNAWARE)]
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        hresult, states = scard.SCardGetStatusChange(context, 1000, states)
        if hresult not in (scard.SCARD_S_SUCCESS, scard.SCARD_E_TIMEOUT):
            raise AssertionError("SCardGetStatusChange: " + scard.SCardGetErrorMessage(hresult))
        name, event, _atr = states[0]
        if bool(event & scard.SCARD_STATE_PRESENT) == want_card:
            return
        states = [(name, event & ~scard.SCARD_STATE_CHANGED)]
    raise AssertionError("%s never showed %s" % (reader, "a card" if want_card else "no card"))


def wait_card_ready(context, reader, atr):
    """Waits until pcscd has powered the new card and shows its ATR."""
    end = time.monotonic() + 20.0
    while time.monotonic() < end:
        hresult, states = scard.SCardGetStatusChange(
            context, 0, [(reader, scard.SCARD_STATE_UNAWARE)])
        if hresult == scard.SCARD_S_SUCCESS and bytes(states[0][2]).hex().upper() == atr:
            return
        time.sleep(0.05)
    raise AssertionError("%s never showed the ATR %s" % (reader, atr))


class PyscardClient:
    def __init__(self, context, reader):
        self.context, self.reader, self.card, self.protocol = context, reader, None, None

    def connect(self, disposition=None):
        if self.card is not None and disposition is None:
            return
        any_protocol = scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1
        if self.card is None:
            hresult, self.card, self.protocol = scard.SCardConnect(
                self.context, self.reader, scard.SCARD_SHARE_SHARED, any_protocol)
        else:
            hresult, self.protocol = scard.SCardReconnect(
                self.card, scard.SCARD_SHARE_SHARED, any_protocol, disposition)
        check(hresult == scard.SCARD_S_SUCCESS, "connect: " + scard.SCardGetErrorMessage(hresult))

    def disconnect(self):
        if self.card is not None:
            scard.SCardDisconnect(self.card, scard.SCARD_LEAVE_CARD)
            self.card = None

    def run(self, atr, steps):
        self.connect()
        hresult, _name, _state, _protocol, got = scard.SCardStatus(self.card)
        check(hresult == scard.SCARD_S_SUCCESS, "SCardStatus failed")
        check(bytes(got).hex().upper() == atr, "ATR %s, expected %s" % (bytes(got).hex(), atr))
        for step in steps:
            if step == "reset":
                self.connect(scard.SCARD_RESET_CARD)
                continue
            command, want = step.split("=")
            hresult, response = scard.SCardTransmit(self.card, self.protocol,
                                                    list(bytes.fromhex(command)))
            check(hresult == scard.SCARD_S_SUCCESS,
                  "SCardTransmit %s: %s" % (command, scard.SCardGetErrorMessage(hresult)))
            got = bytes(response).hex().upper()
            check(got == want, "%s answered %s, expected %s" % (command, got, want))
        self.disconnect()


def transmit(card, protocol, apdu):
    hresult, response = scard.SCardTransmit(card, protocol, list(apdu))
    check(hresult == scard.SCARD_S_SUCCESS,
          "SCardTransmit %s: %s" % (bytes(apdu).hex(), scard.SCardGetErrorMessage(hresult)))
    return bytes(response)


def at88sc1608(context):
    """VERIFY, the mutual authentication and zone 1 of an AT88SC1608 (docs/pcsc.md)."""
    hresult, card, protocol = scard.SCardConnect(
        context, USER, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check(hresult == scard.SCARD_S_SUCCESS, "connect to the AT88SC1608")
    send = lambda hex_apdu: transmit(card, protocol, bytes.fromhex(hex_apdu))
    check(send("FFA40001") == b"\x90\x00", "select zone 1")
    check(send("FFB0000010") == bytes.fromhex("6982"), "zone 1 read before the authentication")
    check(send("FF20000003010203") == bytes.fromhex("63C7"), "a wrong code of password set 0")
    check(send("FF20000003FFFFFF") == bytes.fromhex("9000"), "the right code of password set 0")
    check(send("FFA40008") == b"\x90\x00", "select the configuration zone")
    ci = send("FFB0002008")
    check(len(ci) == 10 and ci[-2:] == b"\x90\x00", "the cryptogram: " + ci.hex())
    ci = ci[:8]
    # The emulated cards' development secret; Q from the kernel.
    gc, q = bytes.fromhex("0123456789ABCDEF"), os.urandom(8)
    cipher = zkic.native()
    ch, ci_next = ctypes.create_string_buffer(8), ctypes.create_string_buffer(8)
    cipher.SetInit(ci, gc, q)
    cipher.Authenticate(ch, ci_next)
    cipher.SetInit(bytes(8), bytes(8), bytes(8))
    answer = send("FF82000010" + (q + ch.raw).hex() + "08")
    check(answer == b"\xff" + ci_next.raw[1:] + b"\x90\x00",
          "the authentication: %s, expected the cryptogram FF%s" % (answer.hex(), ci_next.raw[1:].hex()))
    check(send("FFA40001") == b"\x90\x00", "select zone 1 again")
    text = b"Hello from zone 1, open after authentication."
    zone = send("FFB00000%02X" % len(text))
    check(zone == text + b"\x90\x00", "zone 1 after the authentication: %r" % zone)
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)


class PcscdLog:
    """The lines pcscd (and the driver, on its standard error) logged since `mark()`."""

    def __init__(self, path):
        self.path, self.start = path, 0

    def mark(self):
        self.start = os.path.getsize(self.path)

    def lines(self, text):
        with open(self.path, "rb") as f:
            f.seek(self.start)
            return [line for line in f.read().decode("utf-8", "replace").splitlines() if text in line]

    def count(self, text):
        return len(self.lines(text))


def usable_within(context, reader, steps, seconds=5.0):
    """Connects and runs `steps` (COMMAND=RESPONSE) until they all work; the seconds it took."""
    start = time.monotonic()
    while True:
        hresult, card, protocol = scard.SCardConnect(
            context, reader, scard.SCARD_SHARE_SHARED,
            scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
        if hresult == scard.SCARD_S_SUCCESS:
            worked = True
            for step in steps:
                command, want = step.split("=")
                hresult, response = scard.SCardTransmit(card, protocol, list(bytes.fromhex(command)))
                worked = worked and hresult == scard.SCARD_S_SUCCESS and bytes(response).hex().upper() == want
            scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
            if worked:
                return time.monotonic() - start
        if time.monotonic() - start > seconds:
            raise AssertionError("%s not usable %.0f s after the reader came back" % (reader, seconds))
        time.sleep(0.1)


def start_emulator(args):
    """zkic-emu again, on the same port directory and control socket; its pid goes to the file the
    shell kills it by."""
    emu = subprocess.Popen([args.emu, "--dir", args.ports, "--port", "1", "--card", "sle4442",
                            "--sam", "1:cpu", "--control-socket", args.control, "--control", "none"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    with open(args.emu_pid_file, "w") as f:
        f.write("%d\n" % emu.pid)
    for line in emu.stdout:
        if line.startswith("ready"):
            return emu
    raise AssertionError("the emulator did not start again")


def reader_comes_back(context, control, args):
    log = PcscdLog(args.pcscd_log)
    log.mark()
    user_steps = ["FFB0000004=A21310919000"]
    sam_steps = ["00A4000C020001=9000", "00B0000002=00019000"]
    control("remove")
    wait_reader_state(context, USER, False)
    control("insert sle4442")
    usable_within(context, USER, user_steps)

    control("unplug")
    wait_reader_state(context, USER, False, timeout=5.0)
    time.sleep(1.5)  # polls on a port that stays away
    control("replug")
    took = usable_within(context, USER, user_steps)
    usable_within(context, SAM, sam_steps)
    print("unplugged and plugged in again: usable after %.1f s" % took)

    os.kill(args.emu_pid, signal.SIGKILL)
    # A killed emulator leaves its link behind, naming a pty number that the next pty opened on
    # this machine (another test's emulator, say) may get: the driver would reopen that one.
    os.unlink(os.path.join(args.ports, "COM1"))
    wait_reader_state(context, USER, False, timeout=5.0)
    time.sleep(1.5)
    start_emulator(args)
    took = usable_within(context, USER, user_steps)
    usable_within(context, SAM, sam_steps)
    print("emulator killed and started again: usable after %.1f s" % took)

    lost = log.count("the reader is gone")
    back = log.count("the reader answers again")
    errors = log.count("Error communicating")
    check((lost, back, errors) == (2, 2, 0),
          "pcscd's log: %d lines of a lost reader, %d of one back, %d errors (want 2, 2, 0):\n%s"
          % (lost, back, errors, "\n".join(log.lines("ifdzkic: ") + log.lines("Error"))))
    print("one log line per change of the reader's line: ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True)
    parser.add_argument("--apdu-check", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--emu", required=True)
    parser.add_argument("--emu-pid", required=True, type=int)
    parser.add_argument("--emu-pid-file", required=True)
    parser.add_argument("--ports", required=True)
    parser.add_argument("--pcscd-log", required=True)
    args = parser.parse_args()
    control = Control(args.control)

    hresult, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check(hresult == scard.SCARD_S_SUCCESS, "no pcscd: " + scard.SCardGetErrorMessage(hresult))
    end = time.monotonic() + 20.0
    readers = []
    while time.monotonic() < end and len(readers) < 2:
        hresult, readers = scard.SCardListReaders(context, [])
        time.sleep(0.1)
    check(readers == [USER, SAM], "readers: %r" % (readers,))
    print("readers:", readers)

    # The example client lists the readers and reads the memory card.
    wait_card_ready(context, USER, PHASES[0][1])
    out = subprocess.run([args.example, "0", "0", "8"], capture_output=True, text=True)
    check(out.returncode == 0, "example client: " + out.stderr)
    check("reader 1: " + SAM in out.stdout, "example client listed: " + out.stdout)
    check("read 8 bytes at 0: A2 13 10 91 FF FF 81 15" in out.stdout, out.stdout)
    print("example client: ok")

    for index, (kind, atr, steps) in enumerate(PHASES):
        if index > 0:  # pcscd sees a new card only after it saw the slot empty
            control("remove")
            wait_reader_state(context, USER, False)
            control("insert " + kind)
        wait_card_ready(context, USER, atr)
        c = subprocess.run([args.apdu_check, USER, "atr:" + atr] + steps,
                           capture_output=True, text=True)
        check(c.returncode == 0, "C client, %s: %s" % (kind, c.stderr))
        PyscardClient(context, USER).run(atr, steps)
        print("%s: C client and pyscard ok" % kind)

    c = subprocess.run([args.apdu_check, SAM, "atr:" + CPU_ATR] + SAM_STEPS,
                       capture_output=True, text=True)
    check(c.returncode == 0, "C client, SAM: " + c.stderr)
    PyscardClient(context, SAM).run(CPU_ATR, SAM_STEPS)
    print("SAM slot: C client and pyscard ok")

    # The reader's own functions through SCardControl (docs/pcsc.md: control codes).
    hresult, card, protocol = scard.SCardConnect(
        context, USER, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check(hresult == scard.SCARD_S_SUCCESS, "connect for SCardControl")
    hresult, version = scard.SCardControl(card, scard.SCARD_CTL_CODE(3601), [])
    check(hresult == scard.SCARD_S_SUCCESS and bytes(version) == b"ZKIC-EMU V1.0",
          "reader version: %s %r" % (scard.SCardGetErrorMessage(hresult), version))
    hresult, nothing = scard.SCardControl(card, scard.SCARD_CTL_CODE(3600), [1])
    check(hresult == scard.SCARD_S_SUCCESS and not nothing, "beep")
    hresult, serial = scard.SCardGetAttrib(card, scard.SCARD_ATTR_VENDOR_IFD_SERIAL_NO)
    check(hresult == scard.SCARD_S_SUCCESS and bytes(serial) == b"ZKIC-EMU-0000001",
          "serial number: %s %r" % (scard.SCardGetErrorMessage(hresult), serial))
    # An input of the wrong size: refused as unsupported, never as a failed line.
    for code, data in ((3600, [1, 2]), (3601, [0]), (3602, [0, 0])):
        hresult, _ = scard.SCardControl(card, scard.SCARD_CTL_CODE(code), data)
        check(hresult == scard.SCARD_E_UNSUPPORTED_FEATURE,
              "control %d with %d bytes: %s" % (code, len(data), scard.SCardGetErrorMessage(hresult)))
    dword = lambda v: list(v.to_bytes(4, "little"))
    attributes = [
        (scard.SCARD_ATTR_ICC_PRESENCE, [2]),
        (scard.SCARD_ATTR_CURRENT_PROTOCOL_TYPE, dword(protocol)),
        (scard.SCARD_ATTR_MAXINPUT, dword(65544)),  # the last phase's cpu card: ZKIC_APDU_MAX
        (scard.SCARD_ATTR_VENDOR_IFD_TYPE, list(b"ZKIC serial reader")),
    ]
    for attribute, want in attributes:
        hresult, value = scard.SCardGetAttrib(card, attribute)
        check(hresult == scard.SCARD_S_SUCCESS and value == want,
              "attribute %x: %s %r" % (attribute, scard.SCardGetErrorMessage(hresult), value))
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    print("control codes, wrong input sizes and attributes: ok")

    control("remove")
    wait_reader_state(context, USER, False)
    control("insert at88sc1608")
    wait_card_ready(context, USER, storage_atr(0x00, 70))
    at88sc1608(context)
    print("AT88SC1608: verify, authenticate, read zone 1 through pyscard: ok")

    # Removal and insertion: the C client watches with SCardGetStatusChange, then pyscard.
    watcher = subprocess.Popen([args.apdu_check, USER, "absent", "present",
                                "atr:" + storage_atr(0x0F, 21)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check(watcher.stdout.readline().strip() == "waiting", "the C client does not watch")
    control("remove")
    check(watcher.stdout.readline().strip() == "absent", "the C client saw no removal")
    check(watcher.stdout.readline().strip() == "waiting", "the C client does not watch again")
    control("insert sle4442")
    check(watcher.stdout.readline().strip() == "present", "the C client saw no insertion")
    check(watcher.wait(timeout=20) == 0, "C client: " + watcher.stderr.read())
    control("remove")
    wait_reader_state(context, USER, False)
    control("insert 24c16")
    wait_reader_state(context, USER, True)
    wait_card_ready(context, USER, storage_atr(0x0D, 5))
    print("removal and insertion: C client and pyscard ok")

    reader_comes_back(context, control, args)
    scard.SCardReleaseContext(context)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (AssertionError, RuntimeError) as e:
        print("FAILED:", e)
        sys.exit(1)
