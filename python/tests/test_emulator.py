"""The Emulator helper: zkic-emu started on a temporary directory and driven by its socket."""
import os
import tempfile
import unittest

from .support import zkic


class EmulatorTest(unittest.TestCase):
    def test_control_commands_and_their_answers(self):
        with zkic.Emulator(card=None, com=5, sams={2: "cpu"}) as emu:
            self.assertEqual(os.environ["ZKIC_PORT_DIR"], str(emu.port_dir))
            self.assertTrue((emu.port_dir / "COM5").exists())
            status = emu.status()
            self.assertEqual((status["port"], status["card"], status["sam2"]), ("COM5", "none", "cpu"))
            self.assertEqual(emu.insert("sle4428"), "inserted sle4428")
            self.assertEqual(emu.swap("24c02"), "swapped sle4428 for 24c02")
            self.assertEqual(emu.fault("Refuse", 0xE9, command=0xB9), "fault on Refuse=233,command=0xB9")
            self.assertEqual(emu.faults(), ["Refuse=233,command=0xB9"])
            with zkic.Reader(port=emu.port) as reader:
                with self.assertRaises(zkic.ReaderStatus) as caught:
                    reader.status()
                self.assertEqual(caught.exception.status, 0xE9)
                emu.fault_off()
                self.assertEqual(emu.faults(), [])
                self.assertEqual(reader.status(), 1)
                emu.unplug()
                with self.assertRaises(zkic.Error):
                    reader.status()
            emu.replug()
            self.assertEqual(emu.remove(), "removed 24c02")
            with self.assertRaises(zkic.EmulatorError) as caught:
                emu.insert("nonesuch")
            self.assertIn("error", str(caught.exception))
            directory = emu.dir
        self.assertNotIn("ZKIC_PORT_DIR", os.environ)
        self.assertFalse(directory.exists())

    def test_images_and_the_version_text(self):
        with tempfile.TemporaryDirectory() as keep:
            card = os.path.join(keep, "card.img")
            reader_image = os.path.join(keep, "reader.img")
            with zkic.Emulator(card=f"sle4442:{card}", reader_image=reader_image, version="VTQXA TEST") as emu:
                with zkic.Reader(port=emu.port) as reader:
                    self.assertEqual(reader.version(), "VTQXA TEST")
                    reader.sle4442.unlock(b"\xff\xff\xff")
                    reader.sle4442.write(100, b"kept")
                    reader.storage.write(0, b"mine")
            # Saved on exit, loaded by the next emulator.
            with zkic.Emulator(card=f"sle4442:{card}", reader_image=reader_image) as emu:
                with zkic.Reader(port=emu.port) as reader:
                    self.assertEqual(reader.sle4442.read(100, 4), b"kept")
                    self.assertEqual(reader.storage.read(0, 4), b"mine")

    def test_a_bad_start_is_reported(self):
        with self.assertRaises(zkic.EmulatorError) as caught:
            zkic.Emulator(card="nonesuch").start()
        self.assertIn("nonesuch", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
