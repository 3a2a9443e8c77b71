"""The binding says what went wrong in the tool's words, and a code given as text is refused
with what to give instead."""
import os
import subprocess
import tempfile
import unittest
from pathlib import Path

from .support import zkic


def _tool() -> Path:
    """The zkic tool of the build tree whose library the tests load."""
    return Path(os.environ["ZKIC_LIB"]).resolve().parent.parent / "bin" / "zkic"


class ReaderStatusWordsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = zkic.Emulator(card="sle4442").start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def setUp(self):
        self.emu.swap("sle4442")

    def _tool_says(self, *args: str, code: str = "") -> str:
        """What the zkic tool prints on standard error for a command against the emulator."""
        if not _tool().is_file():
            self.skipTest(f"{_tool()} is not built")
        env = dict(os.environ, **self.emu.environment)
        env.pop("ZKIC_CARD_CODE", None)
        if code:
            env["ZKIC_CARD_CODE"] = code
        run = subprocess.run(
            [str(_tool()), "--port", str(self.emu.com), *args],
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=30,
        )
        self.assertEqual(run.returncode, 1, run.stderr)
        return run.stderr

    def test_a_refusal_reads_as_the_tools_message(self):
        """The same refusal, from the tool and from Python: the same status text."""
        cases = [
            ("a wrong code", ("unlock", "4442"), "010203", lambda r: r.sle4442.unlock(b"\x01\x02\x03")),
            ("a write before the code", ("write", "4442", "--addr", "64", "--hex", "00"), "",
             lambda r: r.sle4442.write(64, b"\x00")),
        ]
        for what, args, code, call in cases:
            with self.subTest(what):
                self.emu.swap("sle4442")
                said = self._tool_says(*args, code=code)
                self.emu.swap("sle4442")
                with zkic.Reader(port=self.emu.port) as reader:
                    with self.assertRaises(zkic.ReaderStatus) as caught:
                        call(reader)
                text = str(caught.exception)
                # "csc_4442: reader status 0xF0 (-240): the card refused the code: ..."
                status_text = text.split(": ", 1)[1]
                self.assertIn("reader status 0x", status_text)
                self.assertRegex(status_text, r"\(-\d+\): \w")
                self.assertIn(f"failed: {status_text}", said)

    def test_every_status_byte_the_tool_knows_has_its_words_and_others_none(self):
        from zkic._status import READER_STATUS_WORDS

        self.assertIn(0xF0, READER_STATUS_WORDS)
        for status, words in READER_STATUS_WORDS.items():
            with self.subTest(status=hex(status)):
                error = zkic.Error.for_code(-status)
                if isinstance(error, zkic.ReaderStatus):  # not shadowed by a library code
                    self.assertEqual(str(error), f"reader status 0x{status:02X} ({-status}): {words}")
        unknown = zkic.Error.for_code(-0xBE)  # no library code, no status the tool knows
        self.assertEqual(str(unknown), "reader status 0xBE (-190)")


class CodeTypeTest(unittest.TestCase):
    def test_a_code_given_as_text_says_to_give_bytes(self):
        """Nothing is sent: the check comes before the library is called, and the code given is
        never repeated in the message."""
        with zkic.Emulator(card="sle4442") as emu, zkic.Reader(port=emu.port) as reader:
            cases = [
                ("unlock", lambda: reader.sle4442.unlock("FFFFFF")),
                ("change_code", lambda: reader.sle4442.change_code("123456")),
                ("write", lambda: reader.sle4442.write(64, "HELLO")),
                ("authenticate", lambda: reader.at88sc1608.authenticate("0123456789ABCDEF")),
                ("a number", lambda: reader.sle4442.unlock(3)),
            ]
            for what, call in cases:
                with self.subTest(what):
                    with self.assertRaises(TypeError) as caught:
                        call()
                    message = str(caught.exception)
                    self.assertIn("bytes", message)
                    self.assertIn('bytes.fromhex("FFFFFF")', message)
                    for given in ("123456", "HELLO", "0123456789ABCDEF"):
                        self.assertNotIn(given, message)
            self.assertEqual(emu.status()["frames"], "0")
            self.assertEqual(reader.sle4442.counter(), 3)


if __name__ == "__main__":
    unittest.main()
