"""Reader and its card families against the emulator: bytes in and out, statuses raised."""
import unittest

from .support import zkic

FACTORY_PSC = b"\xff\xff\xff"  # the emulated SLE4442's code


class ReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = zkic.Emulator(card="sle4442").start()

    @classmethod
    def tearDownClass(cls):
        cls.emu.stop()

    def setUp(self):
        self.emu.fault_off()
        self.emu.swap("sle4442") if self.emu.status()["card"] != "none" else self.emu.insert("sle4442")
        self.reader = zkic.Reader(port=self.emu.port).open()
        self.addCleanup(self.reader.close)

    def test_sle4442_reads_writes_and_counts_its_code(self):
        card = self.reader.sle4442
        self.assertTrue(card.check())
        self.assertEqual(card.counter(), 3)
        whole = card.read(0, 256)
        self.assertIsInstance(whole, bytes)
        self.assertEqual(len(whole), 256)
        card.unlock(FACTORY_PSC)
        card.write(64, b"HELLO")
        self.assertEqual(card.read(64, 5), b"HELLO")
        self.assertEqual(card.read_code(), FACTORY_PSC)
        self.assertEqual(len(card.protection_bits()), 4)
        self.assertIs(self.reader.sle4432, card)

    def test_a_wrong_code_raises_the_cards_refusal_and_costs_an_attempt(self):
        with self.assertRaises(zkic.ReaderStatus) as caught:
            self.reader.sle4442.unlock(b"\x01\x02\x03")
        self.assertLess(caught.exception.code, 0)
        self.assertEqual(caught.exception.status, -caught.exception.code)
        self.assertIn("csc_4442", str(caught.exception))
        self.assertEqual(self.reader.sle4442.counter(), 2)

    def test_a_wrong_call_raises_the_named_exception(self):
        r = self.reader
        cases = [
            ("past the card's end", lambda: r.sle4442.read(250, 16), zkic.Length, -143),
            ("outside the card", lambda: r.sle4442.read(300, 1), zkic.Address, -144),
            ("a code of the wrong size", lambda: r.sle4442.unlock(b"\x01\x02"), zkic.Length, -143),
            ("a length beyond 16 bits", lambda: r.sle4442.read(0, 40000), zkic.Length, -143),
            ("an address beyond 16 bits", lambda: r.storage.read(70000, 1), zkic.Address, -144),
            ("reader memory past its end", lambda: r.storage.write(380, b"12345"), zkic.Length, -143),
            ("a SAM slot that is none", lambda: r.sam(9), zkic.Slot, -201),
            ("half a 93C46A word", lambda: r.eeprom93c46a.write(0, b"\x01"), zkic.Length, -143),
        ]
        for what, call, exception, code in cases:
            with self.subTest(what):
                with self.assertRaises(exception) as caught:
                    call()
                self.assertEqual(caught.exception.code, code)
                self.assertIsInstance(caught.exception, zkic.Error)

    def test_transport_faults_raise_their_status(self):
        cases = [("WrongStart", zkic.Frame), ("FlipBcc", zkic.Bcc), ("NoReply", zkic.Timeout)]
        for fault, exception in cases:
            with self.subTest(fault):
                self.emu.fault(fault)
                try:
                    with self.assertRaises(exception):
                        self.reader.sle4442.read(0, 8)
                finally:
                    self.emu.fault_off()
                self.assertEqual(len(self.reader.sle4442.read(0, 8)), 8)

    def test_reader_services_and_storage(self):
        r = self.reader
        self.assertEqual(r.status(), 1)
        self.assertTrue(r.card_present())
        self.assertTrue(r.version().startswith("ZKIC-EMU"))
        r.beep(1)
        self.assertIs(r.detect(), zkic.CardKind.SLE4442)
        r.storage.write(10, b"\x01\x02\x03")
        self.assertEqual(r.storage.read(10, 3), b"\x01\x02\x03")
        self.assertEqual(len(r.storage.serial_number()), 16)
        r.storage.set_device_code(b"\x11\x22\x33")
        self.assertEqual(r.storage.device_code(), b"\x11\x22\x33")
        self.assertTrue(r.storage.device_code_matches(b"\x11\x22\x33"))
        self.assertFalse(r.storage.device_code_matches(b"\x00\x00\x00"))
        r.storage.set_counter(5)
        r.storage.add(3)
        self.assertEqual(r.storage.counter(), 8)
        with self.assertRaises(zkic.Underflow):
            r.storage.subtract(9)
        self.assertEqual(r.storage.counter(), 8)

    def test_other_families(self):
        self.emu.swap("sle4428")
        card = self.reader.sle4428
        self.assertTrue(card.check())
        self.assertEqual(card.counter(), 8)
        self.assertEqual(len(card.read_with_protection(0, 4)), 8)
        self.emu.swap("24c02")
        eeprom = self.reader.family("24c02")
        self.assertIs(eeprom, self.reader.eeprom24c02)
        eeprom.write(250, b"\xaa\xbb")
        self.assertEqual(eeprom.read(250, 2), b"\xaa\xbb")
        with self.assertRaises(zkic.Length):
            eeprom.write(255, b"\x01\x02")
        self.emu.swap("93c46a")
        words = self.reader.eeprom93c46a
        words.write(3, b"\x12\x34")
        self.assertEqual(words.read(3, 1), b"\x12\x34")
        words.erase_all()
        self.assertEqual(words.read(3, 1), b"\xff\xff")
        with self.assertRaises(KeyError):
            self.reader.family("nonesuch")

    def test_crypto_memory_authentication_opens_zone_1(self):
        self.emu.swap("at88sc1608")
        card = self.reader.at88sc1608
        self.assertTrue(card.check())
        self.assertEqual(len(card.reset()), 4)
        with self.assertRaises(zkic.ReaderStatus):
            card.read(1, 0, 16)  # kept for authenticated hosts
        card.authenticate(bytes.fromhex("0123456789ABCDEF"))
        self.assertEqual(len(card.read(1, 0, 16)), 16)
        card.reset()
        with self.assertRaises(zkic.ReaderStatus):
            card.authenticate(bytes(8))  # the wrong secret: the card refuses

    def test_at88sc153_authentication(self):
        self.emu.swap("at88sc153")
        card = self.reader.at88sc153
        self.assertEqual(card.reset(), bytes.fromhex("2CAA55A1"))
        with self.assertRaises(zkic.ReaderStatus):
            card.read(1, 0, 16)
        card.authenticate(bytes.fromhex("0123456789ABCDEF"), q=bytes(range(8)))
        self.assertEqual(card.read(1, 0, 16), b"Hello from zone ")
        self.assertEqual(card.auth_counter(), 0xFF)

    def test_microprocessor_card_exchanges_apdus(self):
        self.emu.swap("cpu")
        atr = self.reader.cpu.reset()
        self.assertEqual(atr[:2], b"\x3b\x98")
        answer = self.reader.cpu.transmit(bytes.fromhex("00A4000C020001"))  # SELECT EF 0001
        self.assertEqual(answer[-2:], b"\x90\x00")
        data = self.reader.cpu.transmit(bytes.fromhex("00B0000008"))  # READ BINARY 8
        self.assertEqual(data, bytes(range(8)) + b"\x90\x00")


class OpeningTest(unittest.TestCase):
    def test_discovery_finds_the_emulated_reader_and_the_port_is_exclusive(self):
        with zkic.Emulator(card="sle4442") as emu:
            with zkic.Reader() as reader:
                self.assertEqual(reader.status(), 1)
                with self.assertRaises(zkic.PortBusy) as caught:
                    zkic.Reader(port=emu.port).open()
                self.assertEqual(caught.exception.code, -149)
            with zkic.Reader(path=emu.port_dir / f"COM{emu.com}") as reader:
                self.assertEqual(reader.status(), 1)

    def test_failed_discovery_raises_with_its_report(self):
        with zkic.Emulator(card="sle4442", com=40):  # a port discovery never looks at
            with self.assertRaises(zkic.Error) as caught:
                zkic.Reader().open()
            self.assertIn("ic_init", caught.exception.detail)
            with self.assertRaises(zkic.Port):
                zkic.Reader(port=5).open()

    def test_a_closed_reader_refuses_calls(self):
        reader = zkic.Reader(port=2)
        with self.assertRaises(zkic.Port):
            reader.sle4442.read(0, 1)
        with self.assertRaises(ValueError):
            zkic.Reader(port=2, path="/dev/null")


if __name__ == "__main__":
    unittest.main()
