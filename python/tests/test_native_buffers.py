"""The low-level layer never lets the library write past a Python object.

A buffer the library writes into must be writable (not `bytes`) and must hold the bytes the
header says the call needs: its length argument, an ATR's 33 bytes, a T=1 block's 258, ... A
buffer that does not is refused before the call, so nothing is sent and nothing is written.
"""
import ctypes
import unittest

from .support import zkic

GUARD = 0x5A  # the bytes behind a buffer carved out of a larger one
SELECT_MF = bytes.fromhex("00 00 07 00 A4 00 00 02 3F 00")  # NAD PCB LEN, SELECT 3F00


def t1_block(inf: bytes = SELECT_MF[3:]) -> bytes:
    block = bytes([0x00, 0x00, len(inf)]) + inf
    lrc = 0
    for byte in block:
        lrc ^= byte
    return block + bytes([lrc])


class Guarded:
    """A ctypes array of `size` bytes that is the start of a larger bytearray: whatever the
    library writes past the array lands in the guard bytes, where a test can see it."""

    def __init__(self, size: int, guard: int = 64) -> None:
        self.whole = bytearray([GUARD]) * (size + guard)
        self.array = (ctypes.c_char * size).from_buffer(self.whole) if size else None
        self.size = size

    def guard_intact(self) -> bool:
        return all(byte == GUARD for byte in self.whole[self.size :])


class BufferChecksAgainstTheEmulatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.emu = zkic.Emulator(card="24c64", sams={1: "cpu"}).start()
        cls.lib = zkic.native()
        cls.handle = cls.lib.zkic_open_port(cls.emu.port, 115200)

    @classmethod
    def tearDownClass(cls):
        cls.lib.ic_exit(cls.handle)
        cls.emu.stop()

    def frames(self) -> int:
        return int(self.emu.status()["frames"])

    def test_a_buffer_the_call_cannot_fill_is_refused_before_the_call(self):
        lib, h = self.lib, self.handle
        atr_len = ctypes.c_int16()
        block = t1_block()
        cases = [
            # (what, call with the buffer, buffer, exception)
            ("immutable bytes for a read's length", lambda b: lib.srd_24c64(h, 0, 16, b), bytes(16), TypeError),
            ("the issue's 1-byte bytes for 4096", lambda b: lib.srd_24c64(h, 0, 4096, b), b"x", TypeError),
            ("immutable bytes for an ATR", lambda b: lib.sam_reset(h, ctypes.byref(atr_len), b), bytes(33), TypeError),
            ("immutable bytes for a T=1 block", lambda b: lib.sam_protocol(h, len(block), block, b), bytes(258), TypeError),
            ("a bytearray short of the length", lambda b: lib.srd_24c64(h, 0, 16, b), bytearray(15), zkic.Length),
            ("the issue's 1-byte bytearray", lambda b: lib.srd_24c64(h, 0, 4096, b), bytearray(1), zkic.Length),
            ("a bytearray short of an ATR", lambda b: lib.sam_reset(h, ctypes.byref(atr_len), b), bytearray(32), zkic.Length),
            ("a bytearray short of a T=1 block", lambda b: lib.sam_protocol(h, len(block), block, b), bytearray(257), zkic.Length),
            ("a ctypes array short of the length", lambda b: lib.srd_24c64(h, 100, 300, b), ctypes.create_string_buffer(299), zkic.Length),
            ("no buffer at all for a read", lambda b: lib.srd_24c64(h, 0, 16, b), None, zkic.Length),
        ]
        for what, call, buffer, exception in cases:
            with self.subTest(what):
                before = self.frames()
                kept = bytes(buffer) if buffer is not None else None
                with self.assertRaises(exception):
                    call(buffer)
                self.assertEqual(self.frames(), before, "nothing is sent")
                if kept is not None:
                    self.assertEqual(bytes(buffer), kept, "nothing is written")

    def test_a_length_beyond_16_bits_is_checked_as_the_library_sees_it(self):
        # 65536 + 16 reaches the library as 16: a 16-byte buffer is right, a 15-byte one is not.
        out = bytearray(16)
        self.assertEqual(self.lib.srd_24c64(self.handle, 0, 65536 + 16, out), 0)
        with self.assertRaises(zkic.Length):
            self.lib.srd_24c64(self.handle, 0, 65536 + 16, bytearray(15))

    def test_a_refusal_says_which_buffer_and_how_many_bytes(self):
        with self.assertRaises(zkic.Length) as caught:
            self.lib.srd_24c64(self.handle, 0, 4096, bytearray(1))
        self.assertEqual(caught.exception.function, "srd_24c64")
        self.assertEqual(caught.exception.code, -143)
        self.assertIn("`out`", caught.exception.detail)
        self.assertIn("4096", caught.exception.detail)
        with self.assertRaises(TypeError) as typed:
            self.lib.srd_24c64(self.handle, 0, 16, bytes(16))
        self.assertIn("srd_24c64", str(typed.exception))

    def test_buffers_of_the_right_size_work(self):
        lib, h = self.lib, self.handle
        block = t1_block()
        atr_len = ctypes.c_int16()
        cases = [
            ("a bytearray of the length", lambda b: lib.srd_24c64(h, 0, 16, b), Guarded(16)),
            ("a whole 24C64 read", lambda b: lib.srd_24c64(h, 0, 8192, b), Guarded(8192)),
            ("an ATR", lambda b: lib.sam_reset(h, ctypes.byref(atr_len), b), Guarded(33)),
            ("a T=1 block", lambda b: lib.sam_protocol(h, len(block), block, b), Guarded(258)),
        ]
        for what, call, buffer in cases:
            with self.subTest(what):
                self.assertEqual(call(buffer.array), 0)
                self.assertTrue(buffer.guard_intact())
        self.assertGreater(atr_len.value, 0)
        # A bytearray larger than needed, and a ctypes buffer, are taken as well.
        bigger = bytearray(20)
        self.assertEqual(lib.srd_24c64(h, 0, 16, bigger), 0)
        self.assertEqual(bytes(bigger), b"\xff" * 16 + bytes(4))
        self.assertEqual(lib.srd_24c64(h, 0, 16, ctypes.create_string_buffer(16)), 0)


class BufferChecksWithoutAReaderTest(unittest.TestCase):
    """The calls that need no reader: the size each refuses below is the size the library
    writes, as the guard bytes after an exact buffer show."""

    def setUp(self):
        self.lib = zkic.native()

    def test_each_call_takes_exactly_the_bytes_it_writes(self):
        lib = self.lib
        key = b"8bytekey"
        cases = [
            # (what, call with the output buffer, the bytes it needs)
            ("hex_asc: 2 x count + 1", lambda b: lib.hex_asc(b"\x01\x02\x03", b, 3), 7),
            ("asc_hex: count bytes", lambda b: lib.asc_hex(bytearray(b"a1B2c3\0"), b, 3), 3),
            ("asc_asc: len bytes", lambda b: lib.asc_asc(b"12345", b, 5), 5),
            ("DES_Encrypt: whole blocks", lambda b: lib.DES_Encrypt(key, 8, bytes(9), 9, b), 16),
            ("DES_Decrypt: whole blocks", lambda b: lib.DES_Decrypt(key, 8, bytes(17), 17, b), 24),
            ("ic_encrypt: the low 16 bits of len", lambda b: lib.ic_encrypt(key, bytes(9), 0x10009, b), 16),
            ("long_uchar: 4 bytes", lambda b: lib.long_uchar(-2, b), 4),
            ("short_uchar: 2 bytes", lambda b: lib.short_uchar(-2, b), 2),
            ("lib_ver: 20 bytes", lambda b: lib.lib_ver(b), 20),
            ("zkic_discovery_report: size", lambda b: lib.zkic_discovery_report(b, 12), 12),
        ]
        for what, call, needed in cases:
            with self.subTest(what):
                exact = Guarded(needed)
                call(exact.array)
                self.assertTrue(exact.guard_intact(), "the library wrote past the stated size")
                short = Guarded(needed - 1)
                with self.assertRaises(zkic.Length):
                    call(short.array)
                self.assertTrue(all(byte == GUARD for byte in short.whole), "nothing is written")

    def test_in_place_conversions_need_a_writable_text_that_holds_them(self):
        lib = self.lib
        out = bytearray(3)
        # Six hexadecimal characters without their zero byte, at the start of a longer text:
        # asc_hex upper-cases up to the zero, past the array.
        beyond = bytearray(b"a1b2c3" + b"d4" * 8 + b"\0")
        unterminated = (ctypes.c_char * 6).from_buffer(beyond)
        cases = [
            ("asc_hex upper-cases bytes in place", lambda: lib.asc_hex(b"a1b2c3\0", out, 3), TypeError),
            ("asc_hex reads its text up to a zero byte", lambda: lib.asc_hex(unterminated, out, 3), zkic.Length),
            ("comm_bcc writes the byte, the BCC and a zero", lambda: lib.comm_bcc(2, bytearray(b"AA")), zkic.Length),
            ("comm_bcc converts in place", lambda: lib.comm_bcc(4, b"AA01"), TypeError),
            ("Authenticate writes 8 bytes to each", lambda: lib.Authenticate(bytearray(8), bytearray(7)), zkic.Length),
        ]
        for what, call, exception in cases:
            with self.subTest(what):
                with self.assertRaises(exception):
                    call()
        self.assertEqual(bytes(beyond), b"a1b2c3" + b"d4" * 8 + b"\0", "nothing is written")
        text = bytearray(b"AA\0")
        self.assertEqual(lib.comm_bcc(2, text), 0xAA)
        self.assertEqual(bytes(text), b"\xaa\xaa\0")
        self.assertEqual(lib.asc_hex(bytearray(b"a1b2c3\0"), out, 3), 0)
        self.assertEqual(bytes(out), b"\xa1\xb2\xc3")

    def test_a_null_pointer_only_where_the_header_takes_one(self):
        self.assertEqual(self.lib.lib_ver(None), 0)
        self.assertGreaterEqual(self.lib.zkic_discovery_report(None, 0), 0)
        with self.assertRaises(zkic.Length):
            self.lib.long_uchar(1, None)


if __name__ == "__main__":
    unittest.main()
