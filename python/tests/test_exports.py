"""The binding's tables against the header, and the header's exports against the library."""
import ctypes
import subprocess
import sys
import unittest

from .support import PYTHON_DIR, SOURCE_DIR, zkic
from zkic import _exports


class GeneratedTablesTest(unittest.TestCase):
    def test_checked_in_tables_are_what_the_header_gives(self):
        # Another export in include/zkic.h (or a changed status list) without regenerating fails
        # here, with the command that fixes it.
        result = subprocess.run(
            [sys.executable, str(PYTHON_DIR / "tools" / "gen_exports.py"), "--check", str(SOURCE_DIR / "include" / "zkic.h")],
            capture_output=True,
            text=True,
        )
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_generator_reads_what_a_c_compiler_reads(self):
        sys.path.insert(0, str(PYTHON_DIR / "tools"))
        try:
            import gen_exports
        finally:
            sys.path.pop(0)
        header = gen_exports.parse(
            """
            #define ZKIC_STATUS_CODES(X) \\
                X(IC_ERR_ONE, -1, "one \\"quoted\\"") \\
                X(IC_ERR_TWO_WORDS, -2, "two")
            #define LIMIT 42
            #ifdef __cplusplus
            int16_t only_cplusplus(void);
            #endif
            /** First. */
            int16_t first(int32_t icdev,
                          const uint8_t *data);
            int16_t second(int32_t icdev, const uint8_t *data);
            /** Third. */
            #ifndef __cplusplus
            uint8_t xor (uint8_t a, uint8_t b);
            #endif
            #if defined(__GNUC__)
            uint8_t zkic_xor(uint8_t a, uint8_t b) __asm__("xor");
            #endif
            """
        )
        self.assertEqual([e.name for e in header.exports], ["first", "second", "xor"])
        self.assertEqual(header.exports[0].params, [("icdev", "int32_t"), ("data", "const uint8_t *")])
        self.assertEqual(header.exports[1].doc, "First.")  # a declaration right after shares it
        self.assertEqual(header.exports[2].doc, "Third.")
        self.assertEqual(header.status, [("IC_ERR_ONE", -1, 'one \\"quoted\\"'), ("IC_ERR_TWO_WORDS", -2, "two")])
        self.assertEqual(header.constants, [("LIMIT", 42)])
        self.assertEqual(gen_exports.class_name("IC_ERR_TWO_WORDS"), "TwoWords")
        with self.assertRaises(gen_exports.HeaderError):
            gen_exports.parse('#define ZKIC_STATUS_CODES(X) X(A, -1, "a")\nstruct s *odd(void);')

    def test_structs_and_callbacks_get_ctypes_types(self):
        sys.path.insert(0, str(PYTHON_DIR / "tools"))
        try:
            import gen_exports
        finally:
            sys.path.pop(0)
        header = gen_exports.parse(
            """
            #define ZKIC_STATUS_CODES(X) X(IC_ERR_ONE, -1, "one")
            /** A block. */
            struct zkic_block {
                int32_t index;       /* its index */
                const char *name;    /* its name */
                int32_t p1, p2, p3;  /* numbers */
                int16_t status;
            };
            /** Called for each block. */
            typedef void (*zkic_report)(const struct zkic_block *block, void *user);
            /** Runs. */
            int16_t zkic_run(int32_t icdev, const char *path, zkic_report report, void *user);
            """
        )
        self.assertEqual(
            header.structs,
            [("zkic_block", [("index", "int32_t"), ("name", "const char *"), ("p1", "int32_t"),
                             ("p2", "int32_t"), ("p3", "int32_t"), ("status", "int16_t")])],
        )
        self.assertEqual(
            header.callbacks, [("zkic_report", "void", [("block", "const struct zkic_block *"), ("user", "void *")])]
        )
        self.assertEqual([e.name for e in header.exports], ["zkic_run"])
        tables: dict = {}
        exec(gen_exports.render_exports(header), tables)
        from zkic import _native

        types = _native.make_types(tables["STRUCTS"], tables["CALLBACKS"])
        block = types["struct zkic_block"](index=3, name=b"srd_4442", p2=7, status=-1)
        seen = []
        report = types["zkic_report"](lambda pointer, user: seen.append(pointer.contents.name))
        report(ctypes.pointer(block), None)
        self.assertEqual(seen, [b"srd_4442"])
        self.assertEqual((block.p2, block.status), (7, -1))


class WrittenBuffersTest(unittest.TestCase):
    """The sizes the binding holds a call's buffers to come from the doc comments."""

    STATUS = '#define ZKIC_STATUS_CODES(X) X(IC_ERR_ONE, -1, "one")\n'

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, str(PYTHON_DIR / "tools"))
        try:
            import gen_exports
        finally:
            sys.path.pop(0)
        cls.gen = gen_exports

    def buffers(self, declarations: str):
        return {
            name: [(b.param, b.size, b.nullable, b.terminated) for b in found]
            for name, found in self.gen.parse(self.STATUS + declarations).buffers
        }

    @staticmethod
    def needs(expression: str, **args: int) -> int:
        return eval(expression, {"__builtins__": {}, "max": max}, args)

    def test_each_form_of_a_stated_size(self):
        cases = [
            # (doc comment, parameters, integer arguments, the bytes the buffer needs)
            ("Reads `len` bytes at `addr` into `out`.", "int16_t addr, int16_t len, uint8_t *out", {"addr": 3, "len": 9}, 9),
            ("Reads `len` words: 2 * len bytes to `out`.", "int16_t len, uint8_t *out", {"len": 9}, 18),
            ("Copies its ATR to `atr` (33 bytes; only the reader's count).", "uint8_t *atr", {}, 33),
            ("The block exchange (258-byte `out`).", "int16_t len, const uint8_t *block, uint8_t *out", {"len": 5}, 258),
            ("Reads the 3-byte code (`len` must be 3, else IC_ERR_LENGTH).", "int16_t len, uint8_t *code", {"len": 50}, 3),
            ("Reads the access byte; checks the zone, then len != 1.", "int16_t zone, int16_t len, uint8_t *out", {"zone": 4, "len": 9}, 1),
            ("Stores `value` in out[0..3].", "int32_t value, uint8_t *out", {"value": 9}, 4),
            ("The fuse byte into out[0].", "int16_t len, uint8_t *out", {"len": 9}, 1),
            ("Writes to `text` (2 x count + 1 bytes).", "const uint8_t *in, uint8_t *text, int32_t count", {"count": 3}, 7),
            ("Writes at most `size` bytes.", "char *buf, int32_t size", {"size": 12}, 12),
            ("Reads `len` (1 to 64, else IC_ERR_LENGTH) bytes.", "int16_t zone, int16_t len, uint8_t *out", {"zone": 1, "len": 9}, 9),
            ("The version text and its zero byte (20 bytes).", "uint8_t *buf", {}, 20),
            ("Into m = 8 x ceil(len / 8) bytes at `out`.", "const uint8_t *data, uint32_t len, uint8_t *out", {"len": 9}, 16),
            ("With n = len / 2, `text` needs room for max(len, n + 2) bytes.", "int16_t len, uint8_t *text", {"len": 2}, 3),
            ("Goes to `*status` (1 byte).", "uint8_t *status", {}, 1),
        ]
        for doc, params, args, needed in cases:
            with self.subTest(doc):
                found = self.buffers(f"/** {doc} */\nint16_t f({params});")["f"]
                self.assertEqual(len(found), 1)
                self.assertEqual(self.needs(found[0][1], **args), needed)

    def test_another_exports_sizes_by_name_or_by_call(self):
        found = self.buffers(
            """
            /** Reads `len` bytes at `addr` into `out`. */
            int16_t srd(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
            /** The same entry as srd. */
            int16_t srd_alias(int32_t icdev, int16_t addr, int16_t len, uint8_t *out);
            /** Reads the code: exactly srd(icdev, 1022, 2, code). */
            int16_t rsc(int32_t icdev, uint8_t *code);
            /** srd(icdev, 0, len & 0xFF, out), returning 0. */
            int16_t srd_low(int32_t icdev, int16_t len, uint8_t *out);
            """
        )
        self.assertEqual(self.needs(found["srd_alias"][0][1], len=7), 7)
        self.assertEqual(self.needs(found["rsc"][0][1]), 2)
        self.assertEqual(self.needs(found["srd_low"][0][1], len=0x107), 7)

    def test_null_pointers_and_zero_terminated_texts(self):
        found = self.buffers(
            """
            /** Lists ids to `list` (at least 30 bytes), their number to `*count`; 0 also for a
             * null pointer. */
            int16_t lists(uint8_t *list, uint8_t *count);
            /** Converts the zero-terminated `text` into `count` bytes at `out`. */
            int16_t converts(uint8_t *text, uint8_t *out, int32_t count);
            """
        )
        self.assertEqual(found["lists"], [("list", "30", True, False), ("count", "1", True, False)])
        self.assertEqual([entry[1:] for entry in found["converts"]], [(None, False, True), ("count", False, False)])

    def test_a_written_buffer_without_a_stated_size_is_refused(self):
        # The header promises the size of every buffer a call writes without receiving its size;
        # an export that does not state it cannot be generated.
        cases = [
            "/** Reads the erase code. */\nint16_t resc(int16_t zone, int16_t len, uint8_t *code);",
            "/** Reads `len` bytes into `out`. */\nint16_t two(int16_t len, uint8_t *out, uint8_t *more);",
            "/** Writes `count` bytes to `out`. */\nint16_t wrong(int16_t len, uint8_t *out);",
        ]
        for declaration in cases:
            with self.subTest(declaration):
                with self.assertRaises(self.gen.HeaderError) as caught:
                    self.gen.parse(self.STATUS + declaration)
                self.assertRegex(str(caught.exception), r"^(resc|two|wrong): ")


class LibraryTest(unittest.TestCase):
    def test_every_export_is_in_the_library_with_its_types(self):
        lib = zkic.native()
        for name, result, params, doc in _exports.EXPORTS:
            with self.subTest(name=name):
                func = getattr(lib, name)
                self.assertEqual(len(func.argtypes), len(params))
                self.assertTrue(doc, f"{name} has no doc comment in the header")
                self.assertIn(name, func.__doc__)
        self.assertEqual(lib.srd_4442.argtypes[1], ctypes.c_int16)
        self.assertEqual(lib.ic_init.restype, ctypes.c_int32)
        self.assertEqual(lib.xor(0x0F, 0xF0), 0xFF)

    def test_one_exception_class_per_status_with_the_library_message(self):
        self.assertEqual(len(zkic.BY_CODE), len(_exports.STATUS_CODES))
        for name, code, message in _exports.STATUS_CODES:
            with self.subTest(name=name):
                cls = zkic.BY_CODE[code]
                self.assertIs(getattr(zkic, cls.__name__), cls)
                self.assertTrue(issubclass(cls, zkic.Error))
                error = zkic.Error.for_code(code, "srd_4442")
                self.assertIsInstance(error, cls)
                self.assertEqual(error.code, code)
                self.assertEqual(zkic.Status[name], code)
                # The text is the library's own (zkic_strerror), after the function's name.
                self.assertEqual(str(error), f"srd_4442: {zkic.strerror(code)}")
        self.assertIs(zkic.BY_CODE[-132], zkic.Timeout)
        self.assertIs(zkic.BY_CODE[-149], zkic.PortBusy)
        status = zkic.Error.for_code(-0xF0)
        self.assertIsInstance(status, zkic.ReaderStatus)
        self.assertEqual(status.status, 0xF0)
        # The library's text, then what the byte means in the zkic tool's words.
        self.assertTrue(str(status).startswith(zkic.strerror(-0xF0) + ": the card refused"), str(status))

    def test_raw_calls_raise_instead_of_returning_a_status(self):
        lib = zkic.native()
        with self.assertRaises(zkic.Length) as caught:
            lib.hex_asc(b"\x01", ctypes.create_string_buffer(4), -1)
        self.assertEqual(caught.exception.code, -143)
        self.assertEqual(caught.exception.function, "hex_asc")
        text = ctypes.create_string_buffer(b"AA01", 8)
        self.assertEqual(lib.comm_bcc(4, text), 0xAB)  # a result that is no status stays a number
        self.assertEqual(zkic.des_decrypt(b"key", zkic.des_encrypt(b"key", b"hello")), b"hello\0\0\0")


if __name__ == "__main__":
    unittest.main()
