"""`Emulator`: zkic-emu on a temporary directory, driven through its control socket.

For tests and for trying the library without hardware:

    with zkic.Emulator(card="sle4442") as emu, zkic.Reader(port=emu.port) as reader:
        reader.sle4442.read(0, 32)
        emu.fault("NoReply")            # the next calls time out: zkic.Timeout
        emu.insert("sle4428")           # another card

While it runs, the environment variables ZKIC_PORT_DIR and ZKIC_STATE_DIR point into its
directory (the library reads them at each open), so discovery finds its reader and keeps its
port record there; both are put back when it stops.
"""
from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from .errors import EmulatorError

_START_SECONDS = 10.0
_ANSWER_SECONDS = 10.0


def find_emulator() -> str:
    """The zkic-emu program: $ZKIC_EMU, else bin/zkic-emu beside the directory of the library
    loaded through ZKIC_LIB (a build tree: build/lib and build/bin), else zkic-emu on PATH."""
    env = os.environ.get("ZKIC_EMU")
    if env:
        return env
    lib = os.environ.get("ZKIC_LIB")
    if lib:
        beside = Path(lib).resolve().parent.parent / "bin" / "zkic-emu"
        if beside.is_file():
            return str(beside)
    found = shutil.which("zkic-emu")
    if found:
        return found
    raise EmulatorError("zkic-emu not found: set ZKIC_EMU to its path or put it on PATH")


class Emulator:
    """An emulated reader on COM<com> (port index com - 1) at `baud`, with a card of kind
    `card` in its slot (None: an empty slot; "KIND:IMAGE" loads and saves a card image) and
    SAMs `sams` ({slot: kind}); `version` is the reader's version text, `reader_image` the file
    of its memory, `pace` keeps the line's time. The card kinds are zkic-emu's
    (`zkic-emu --help`): sle4442, sle4428, 24c02, at88sc1608, cpu, ...

    `start()` (or entering a `with` block) starts zkic-emu and waits for it to be ready;
    `stop()` (or leaving the block) stops it and removes its directory. Control commands
    (docs/emulator.md) go through `command()`, which returns the answer after "ok " and raises
    EmulatorError for an "error: ..." answer, and through the helpers below.
    """

    def __init__(
        self,
        card: Optional[str] = "sle4442",
        com: int = 3,
        baud: int = 115200,
        sams: Optional[Dict[int, str]] = None,
        version: Optional[str] = None,
        reader_image: Optional[str] = None,
        pace: bool = False,
        program: Optional[str] = None,
        set_environment: bool = True,
    ) -> None:
        self.card = card
        self.com = com
        self.baud = baud
        self.sams = dict(sams or {})
        self.version = version
        self.reader_image = reader_image
        self.pace = pace
        self.program = program
        self.set_environment = set_environment
        self.dir: Optional[Path] = None
        self._process: Optional[subprocess.Popen] = None
        self._control: Optional[socket.socket] = None
        self._pending = b""
        self._lock = threading.Lock()
        self._saved_env: List[Tuple[str, Optional[str]]] = []

    # -- where things are

    @property
    def port(self) -> int:
        """The port index the library opens the emulated reader at (COM<n> is index n - 1)."""
        return self.com - 1

    @property
    def port_dir(self) -> Path:
        """The directory of the COM<n> links: ZKIC_PORT_DIR for the library."""
        return self._need_dir() / "ports"

    @property
    def state_dir(self) -> Path:
        """ZKIC_STATE_DIR for the library: where discovery keeps its port record."""
        return self._need_dir() / "state"

    @property
    def control_socket(self) -> Path:
        return self._need_dir() / "control"

    @property
    def environment(self) -> Dict[str, str]:
        """The environment a program (another process) needs to reach the emulated reader."""
        return {"ZKIC_PORT_DIR": str(self.port_dir), "ZKIC_STATE_DIR": str(self.state_dir)}

    def _need_dir(self) -> Path:
        if self.dir is None:
            raise EmulatorError("the emulator is not running")
        return self.dir

    # -- start and stop

    def start(self) -> "Emulator":
        """Starts zkic-emu and waits until it is ready."""
        if self._process is not None:
            return self
        program = self.program or find_emulator()
        self.dir = Path(tempfile.mkdtemp(prefix="zkic-emu-"))
        try:
            self.state_dir.mkdir(mode=0o700)
            args = [program, "--dir", str(self.port_dir), "--port", f"{self.com}:{self.baud}"]
            if self.card:
                args += ["--card", self.card]
            for slot, kind in sorted(self.sams.items()):
                args += ["--sam", f"{slot}:{kind}"]
            if self.version is not None:
                args += ["--reader-version", self.version]
            if self.reader_image is not None:
                args += ["--reader-image", str(self.reader_image)]
            if self.pace:
                args.append("--pace")
            args += ["--control", "none", "--control-socket", str(self.control_socket)]
            log = self.dir / "emu.log"
            with open(log, "wb") as out:
                self._process = subprocess.Popen(
                    args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT
                )
            self._wait_ready(log)
            self._control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._control.settimeout(_ANSWER_SECONDS)
            self._control.connect(str(self.control_socket))
        except BaseException:
            self.stop()
            raise
        if self.set_environment:
            for name, value in self.environment.items():
                self._saved_env.append((name, os.environ.get(name)))
                os.environ[name] = value
        return self

    def _wait_ready(self, log: Path) -> None:
        assert self._process is not None
        deadline = time.monotonic() + _START_SECONDS
        while True:
            text = log.read_text(errors="replace")
            if any(line == "ready" for line in text.splitlines()):
                return
            if self._process.poll() is not None:
                raise EmulatorError(
                    f"zkic-emu exited with status {self._process.returncode}: {text.strip()}"
                )
            if time.monotonic() > deadline:
                raise EmulatorError(f"zkic-emu was not ready within {_START_SECONDS:g} s: {text.strip()}")
            time.sleep(0.02)

    def stop(self) -> None:
        """Stops zkic-emu (it saves its images and removes its links) and removes its
        directory; puts the environment back."""
        for name, value in reversed(self._saved_env):
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        self._saved_env = []
        if self._control is not None:
            self._control.close()
            self._control = None
        process, self._process = self._process, None
        if process is not None:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self) -> "Emulator":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- the control channel

    def command(self, line: str) -> str:
        """Sends one control command and returns its answer without the leading "ok "; an
        "error: ..." answer raises EmulatorError with that text."""
        if "\n" in line or "\r" in line:
            raise ValueError("a control command is one line")
        with self._lock:
            if self._control is None:
                raise EmulatorError("the emulator is not running")
            self._control.sendall(line.encode() + b"\n")
            while b"\n" not in self._pending:
                chunk = self._control.recv(4096)
                if not chunk:
                    raise EmulatorError(f"zkic-emu closed the control socket after {line!r}")
                self._pending += chunk
            answer, self._pending = self._pending.split(b"\n", 1)
        text = answer.decode(errors="replace")
        if text == "ok" or text.startswith("ok "):
            return text[3:]
        raise EmulatorError(text)

    @staticmethod
    def _slot(slot: Optional[int]) -> str:
        return "" if slot is None else f" --slot {int(slot)}"

    def insert(self, kind: str, image: Optional[str] = None, slot: Optional[int] = None) -> str:
        """Puts a card of `kind` (with its image file) into the user slot or SAM slot `slot`."""
        return self.command(f"insert {kind}{':' + image if image else ''}{self._slot(slot)}")

    def swap(self, kind: str, image: Optional[str] = None, slot: Optional[int] = None) -> str:
        """Exchanges the card in a slot for a card of `kind`."""
        return self.command(f"swap {kind}{':' + image if image else ''}{self._slot(slot)}")

    def remove(self, slot: Optional[int] = None) -> str:
        """Takes the card out of the user slot (or SAM slot `slot`)."""
        return self.command(f"remove{self._slot(slot)}")

    def save(self) -> str:
        """Saves the reader and card images now."""
        return self.command("save")

    def fault(self, kind: str, value: Optional[int] = None, command: Optional[int] = None) -> str:
        """Switches a fault on (NoReply, CutAfter, WrongStart, FlipBcc, DelayFirst,
        DelayBetween, OverLong, ForceStatus, Unplug, Refuse), for every reply or only those to
        requests with command byte `command`."""
        words = ["fault", "on", kind]
        if value is not None:
            words.append(str(int(value)))
        if command is not None:
            words += ["command", str(int(command))]
        return self.command(" ".join(words))

    def fault_off(self, kind: Optional[str] = None) -> str:
        """Switches one fault kind off, or every fault."""
        return self.command("fault off" + (f" {kind}" if kind else ""))

    def faults(self) -> List[str]:
        """The faults that are on, as KIND[=VALUE][,command=0xNN]."""
        words = self.command("faults").split()
        return [] if words[1:] == ["none"] else words[1:]

    def status(self) -> Dict[str, str]:
        """The port's status: {"port": "COM3", "baud": "115200", "card": ..., "powered": ...,
        "frames": ..., "plugged": ..., "sam1": ...}."""
        words = self.command("status").split()
        result = {"port": words[0], "baud": words[1]}
        for word in words[3:]:
            key, _, value = word.partition("=")
            result[key] = value
        return result

    def unplug(self) -> str:
        """Pulls the port: the host sees a hang-up and the link disappears."""
        return self.command("unplug")

    def replug(self) -> str:
        """Connects the port again."""
        return self.command("replug")

    def ports(self) -> Sequence[str]:
        return self.command("ports").split()
