"""The low-level layer never lets the library write or read past a Python object.

A buffer the library writes into must be writable (not `bytes`) and must hold the bytes the
header says the call needs: its length argument, an ATR's 33 bytes, a T=1 block's 258, ... A
buffer the library reads from (bytes are fine there) must hold the bytes the call reads: its
length argument, a 3-byte code, an 8-byte DES key, ... A buffer that does not is refused before
the call, so nothing is sent, nothing is written and nothing past the object is read.
"""
import ctypes
import sys
import unittest

from .support import PYTHON_DIR, zkic
from zkic import _native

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


def carved(data: bytes, fill: int, guard: int = 64) -> ctypes.Array:
    """A ctypes array holding `data` that is the start of a larger bytearray whose remaining
    bytes are `fill`: what a call reads past the array, it reads from them."""
    whole = bytearray(data) + bytearray([fill]) * guard
    return (ctypes.c_char * len(data)).from_buffer(whole)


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


    def test_an_input_shorter_than_the_call_reads_is_refused_before_the_call(self):
        lib, h = self.lib, self.handle
        block = t1_block()
        cases = [
            # (what, call with the input buffer, buffer)
            ("the issue's 1-byte bytes for a 4096-byte write", lambda b: lib.swr_24c64(h, 0, 4096, b), b"x"),
            ("a 1-byte bytearray for 4096", lambda b: lib.swr_24c64(h, 0, 4096, b), bytearray(1)),
            ("bytes short of the length", lambda b: lib.swr_24c64(h, 0, 16, b), bytes(15)),
            ("a ctypes array short of the length", lambda b: lib.swr_24c64(h, 0, 16, b), (ctypes.c_char * 15)()),
            ("bytes short of 2 x len for words", lambda b: lib.swr_93c46a(h, 0, 8, b), bytes(15)),
            ("a 2-byte device code", lambda b: lib.cmp_dvsc(h, 3, b), b"\x01\x02"),
            ("a 1-byte user code for the 2-byte one", lambda b: lib.wsc_4404(h, 2, b), b"\x01"),
            ("a 2-byte PSC for the 3-byte one", lambda b: lib.csc_4442(h, 3, b), bytearray(2)),
            ("a T=1 block short of its length", lambda b: lib.sam_protocol(h, len(block), b, bytearray(258)), block[:-1]),
            ("no data at all", lambda b: lib.swr_24c64(h, 0, 16, b), None),
        ]
        for what, call, buffer in cases:
            with self.subTest(what):
                before = self.frames()
                with self.assertRaises(zkic.Length):
                    call(buffer)
                self.assertEqual(self.frames(), before, "nothing is sent")

    def test_a_refused_input_says_which_buffer_and_how_many_bytes(self):
        with self.assertRaises(zkic.Length) as caught:
            self.lib.swr_24c64(self.handle, 0, 4096, b"x")
        self.assertEqual(caught.exception.function, "swr_24c64")
        self.assertIn("`data` holds 1 bytes", caught.exception.detail)
        self.assertIn("reads 4096", caught.exception.detail)

    def test_inputs_of_the_right_size_work(self):
        lib, h = self.lib, self.handle
        data = bytes(range(0x40, 0x50))
        cases = [
            ("bytes", data),
            ("a bytearray", bytearray(data)),
            ("a larger bytes", data + b"more"),
            ("a ctypes array carved out of a larger buffer", carved(data, 0xEE)),
        ]
        for what, buffer in cases:
            with self.subTest(what):
                lib.swr_24c64(h, 0, 16, bytes(16))
                self.assertEqual(lib.swr_24c64(h, 0, 16, buffer), 0)
                back = bytearray(20)
                lib.srd_24c64(h, 0, 20, back)
                self.assertEqual(bytes(back[:16]), data)
                self.assertNotIn(0xEE, back[16:], "nothing past the 16 bytes was written")
        code = bytearray(3)
        lib.srd_dvsc(h, 3, code)
        self.assertEqual(lib.cmp_dvsc(h, 3, bytes(code)), 0)
        lib.sam_reset(h, ctypes.byref(ctypes.c_int16()), bytearray(33))
        block = t1_block()
        self.assertEqual(lib.sam_protocol(h, len(block), block, bytearray(258)), 0)

    def test_a_script_held_in_memory_is_its_length_in_bytes(self):
        lib, h = self.lib, self.handle
        text = b'swr_24c64(0, 32, 0) { "A\0B" }\0'  # a NUL is a byte like any other
        failed = ctypes.c_int16(99)
        no_report, no_check = lib.types["zkic_script_report"](), lib.types["zkic_script_check"]()  # NULL
        self.assertEqual(lib.zkic_script_run_text(h, text, len(text), 0, ctypes.byref(failed), no_report, no_check, None), 0)
        self.assertEqual(failed.value, 0)
        back = bytearray(3)
        lib.srd_24c64(h, 32, 3, back)
        self.assertEqual(bytes(back), b"A\0B")
        before = self.frames()
        with self.assertRaises(zkic.Length):
            lib.zkic_script_run_text(h, text, len(text) + 1, 0, None, no_report, no_check, None)
        self.assertEqual(self.frames(), before, "nothing is sent")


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

    def test_each_call_reads_exactly_the_bytes_it_states(self):
        lib = self.lib
        key = b"8bytekey"

        def authenticate(block1: bytes) -> bytes:
            lib.SetInit(block1, bytes(8), bytes(8))
            out1, out2 = bytearray(8), bytearray(8)
            lib.Authenticate(out1, out2)
            return bytes(out1 + out2)

        def des(key_len: int):
            def call(b):
                out = bytearray(16)
                lib.DES_Encrypt(b, key_len, bytes(9), 9, out)
                return bytes(out)

            return call

        def into(size: int, fill):
            def call(b):
                out = bytearray(size)
                fill(b, out)
                return bytes(out)

            return call

        cases = [
            # (what, call with the input buffer giving what it made of it, the bytes it reads)
            ("cr_bcc: len bytes", lambda b: lib.cr_bcc(5, b), 5),
            ("ck_bcc: len bytes", lambda b: lib.ck_bcc(5, b), 5),
            ("asc_asc: len bytes", into(5, lambda b, out: lib.asc_asc(b, out, 5)), 5),
            ("hex_asc: count bytes", into(7, lambda b, out: lib.hex_asc(b, out, 3)), 3),
            ("uchar_short: 2 bytes", lambda b: (lib.uchar_short(b, ctypes.byref(v := ctypes.c_int16())), v.value), 2),
            ("uchar_long: 4 bytes", lambda b: (lib.uchar_long(b, ctypes.byref(v := ctypes.c_int32())), v.value), 4),
            ("DES_Encrypt: a key of key_len bytes", des(5), 5),
            ("DES_Encrypt: a key of 8 bytes at most", des(20), 8),
            ("DES_Encrypt: len bytes of data", into(16, lambda b, out: lib.DES_Encrypt(key, 8, b, 9, out)), 9),
            ("ic_encrypt: an 8-byte key", into(8, lambda b, out: lib.ic_encrypt(b, bytes(3), 3, out)), 8),
            ("ic_encrypt: the low 16 bits of len", into(16, lambda b, out: lib.ic_encrypt(key, b, 0x10009, out)), 9),
            ("SetInit: 8-byte blocks", authenticate, 8),
        ]
        for what, call, needed in cases:
            with self.subTest(what):
                data = bytes(range(0x31, 0x31 + needed))
                # What the call makes of the bytes does not depend on the bytes after them.
                self.assertEqual(call(carved(data, 0x00)), call(carved(data, 0xFF)))
                with self.assertRaises(zkic.Length):
                    call(data[:-1])
                with self.assertRaises(zkic.Length):
                    call(carved(data[:-1], 0x00))

    def test_the_issues_short_key_and_code_are_refused(self):
        lib = self.lib
        out = bytearray(16)
        cases = [
            ("a 5-byte DES key for key_len 8", lambda: lib.DES_Encrypt(b"short", 8, bytes(8), 8, out)),
            ("a 7-byte key for ic_encrypt", lambda: lib.ic_encrypt(b"1234567", bytes(8), 8, out)),
            ("a 7-byte SetInit block", lambda: lib.SetInit(bytes(8), bytes(8), bytes(7))),
            ("no key at all", lambda: lib.ic_decrypt(None, bytes(8), 8, out)),
            ("a 3-byte value for uchar_long", lambda: lib.uchar_long(b"abc", ctypes.byref(ctypes.c_int32()))),
        ]
        for what, call in cases:
            with self.subTest(what):
                with self.assertRaises(zkic.Length):
                    call()
        self.assertEqual(bytes(out), bytes(16), "nothing is written")

    def test_a_text_read_up_to_its_zero_must_hold_one(self):
        # No export reads a uint8_t text up to its zero byte yet; one declared so is held to it.
        sys.path.insert(0, str(PYTHON_DIR / "tools"))
        try:
            import gen_exports
        finally:
            sys.path.pop(0)
        header = gen_exports.parse(
            '#define ZKIC_STATUS_CODES(X) X(IC_ERR_ONE, -1, "one")\n'
            "/** Counts the characters of the zero-terminated `name`. */\n"
            "int16_t count_name(const uint8_t *name);"
        )
        [(name, found)] = header.buffers
        rows = tuple((b.param, b.direction, b.size, b.nullable, b.terminated) for b in found)
        calls = []

        def count_name(text):
            calls.append(text)
            return 0

        count_name.argtypes, count_name.restype = [_native._Buffer], ctypes.c_int16
        checked = _native._checked(name, count_name, [("name", "const uint8_t *")], rows)
        beyond = bytearray(b"abc" + b"d" * 16 + b"\0")
        cases = [
            ("bytes without a zero", b"abc", zkic.Length),
            ("a bytearray without a zero", bytearray(b"abc"), zkic.Length),
            ("a ctypes array at the start of a longer text", (ctypes.c_char * 3).from_buffer(beyond), zkic.Length),
            ("bytes with their zero", b"abc\0", None),
            ("a bytearray with its zero", bytearray(b"abc\0"), None),
        ]
        for what, text, exception in cases:
            with self.subTest(what):
                calls.clear()
                if exception is None:
                    self.assertEqual(checked(text), 0)
                    self.assertEqual(calls, [text])
                else:
                    with self.assertRaises(exception):
                        checked(text)
                    self.assertEqual(calls, [], "nothing is called")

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
