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
            /** First: the 4 bytes at `data`. */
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
        self.assertEqual(header.exports[1].doc, "First: the 4 bytes at `data`.")  # a declaration right after shares it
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


class BuffersTest(unittest.TestCase):
    """The sizes the binding holds a call's buffers to, written or read, come from the doc
    comments."""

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
            name: [(b.param, b.direction, b.size, b.nullable, b.terminated) for b in found]
            for name, found in self.gen.parse(self.STATUS + declarations).buffers
        }

    @staticmethod
    def needs(expression: str, **args: int) -> int:
        return eval(expression, {"__builtins__": {}, "max": max, "min": min}, args)

    def test_each_form_of_a_stated_size(self):
        cases = [
            # (doc comment, parameters, integer arguments, {buffer: (direction, bytes it needs)})
            ("Reads `len` bytes at `addr` into `out`.", "int16_t addr, int16_t len, uint8_t *out", {"addr": 3, "len": 9}, {"out": ("out", 9)}),
            ("Reads `len` words: 2 * len bytes to `out`.", "int16_t len, uint8_t *out", {"len": 9}, {"out": ("out", 18)}),
            ("Copies its ATR to `atr` (33 bytes; only the reader's count).", "uint8_t *atr", {}, {"atr": ("out", 33)}),
            ("Sends `len` bytes of `block` (258-byte `out`).", "int16_t len, const uint8_t *block, uint8_t *out", {"len": 5}, {"block": ("in", 5), "out": ("out", 258)}),
            ("Reads the 3-byte code (`len` must be 3, else IC_ERR_LENGTH).", "int16_t len, uint8_t *code", {"len": 50}, {"code": ("out", 3)}),
            ("Reads the access byte; checks the zone, then len != 1.", "int16_t zone, int16_t len, uint8_t *out", {"zone": 4, "len": 9}, {"out": ("out", 1)}),
            ("Stores `value` in out[0..3].", "int32_t value, uint8_t *out", {"value": 9}, {"out": ("out", 4)}),
            ("The fuse byte into out[0].", "int16_t len, uint8_t *out", {"len": 9}, {"out": ("out", 1)}),
            ("The `count` bytes at `in` in hex to `text` (2 x count + 1 bytes).", "const uint8_t *in, uint8_t *text, int32_t count", {"count": 3}, {"in": ("in", 3), "text": ("out", 7)}),
            ("Writes at most `size` bytes.", "char *buf, int32_t size", {"size": 12}, {"buf": ("out", 12)}),
            ("Reads `len` (1 to 64, else IC_ERR_LENGTH) bytes.", "int16_t zone, int16_t len, uint8_t *out", {"zone": 1, "len": 9}, {"out": ("out", 9)}),
            ("The version text and its zero byte (20 bytes).", "uint8_t *buf", {}, {"buf": ("out", 20)}),
            ("Encrypts `len` bytes of `data` into m = 8 x ceil(len / 8) bytes at `out`.", "const uint8_t *data, uint32_t len, uint8_t *out", {"len": 9}, {"data": ("in", 9), "out": ("out", 16)}),
            ("With n = len / 2, `text` needs room for max(len, n + 2) bytes.", "int16_t len, uint8_t *text", {"len": 2}, {"text": ("out", 3)}),
            ("Goes to `*status` (1 byte).", "uint8_t *status", {}, {"status": ("out", 1)}),
            # What a call reads.
            ("Exclusive OR of the first `len` bytes of `data`.", "int16_t len, const uint8_t *data", {"len": 7}, {"data": ("in", 7)}),
            ("Writes `len` bytes at `addr`.", "int32_t icdev, int16_t addr, int16_t len, const uint8_t *data", {"icdev": 3, "addr": 1, "len": 6}, {"data": ("in", 6)}),
            ("Writes `len` words (2 * len bytes of `data`) at word `addr`.", "int16_t addr, int16_t len, const uint8_t *data", {"addr": 1, "len": 6}, {"data": ("in", 12)}),
            ("Presents the 3-byte PSC (`len` must be 3).", "int32_t icdev, int16_t len, const uint8_t *code", {"icdev": 3, "len": 50}, {"code": ("in", 3)}),
            ("Presents the 3-byte code `which` of `set`: checks len != 3, then the set.", "int16_t set, int16_t which, int16_t len, const uint8_t *code", {"set": 1, "which": 9, "len": 2}, {"code": ("in", 3)}),
            ("Asks the reader to compare `code` (3 bytes) with its own.", "int16_t len, const uint8_t *code", {"len": 9}, {"code": ("in", 3)}),
            ("Copies `len` bytes from `src` to `dst`.", "const uint8_t *src, uint8_t *dst, int32_t len", {"len": 5}, {"src": ("in", 5), "dst": ("out", 5)}),
            ("Stores the 8 bytes at each of `block1`, `block2` and `mix`.", "const uint8_t *block1, const uint8_t *block2, const uint8_t *mix", {}, {"block1": ("in", 8), "block2": ("in", 8), "mix": ("in", 8)}),
            ("With the min(key_len, 8) bytes of `key`.", "const uint8_t *key, int16_t key_len", {"key_len": 20}, {"key": ("in", 8)}),
            ("Fills the row from min(len, 100) bytes of `codes`.", "int16_t len, const uint8_t *codes", {"len": 7}, {"codes": ("in", 7)}),
            ("Sends the T=1 block `block` (`len` bytes); the answer to `out` (258 bytes).", "int16_t len, const uint8_t *block, uint8_t *out", {"len": 5}, {"block": ("in", 5), "out": ("out", 258)}),
            ("The value of the 4 bytes at `in`, in[0] the lowest.", "const uint8_t *in, int32_t *out", {}, {"in": ("in", 4)}),
        ]
        for doc, params, args, expected in cases:
            with self.subTest(doc):
                found = self.buffers(f"/** {doc} */\nint16_t f({params});")["f"]
                self.assertEqual({p: (d, self.needs(size, **args)) for p, d, size, _, _ in found}, expected)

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
            /** Encrypts `len` bytes of `data` with min(key_len, 8) bytes of `key` into `len` bytes at `out`. */
            int16_t enc(const uint8_t *key, int16_t key_len, const uint8_t *data, uint32_t len, uint8_t *out);
            /** enc(key, 8, data, len & 0xFFFF, out). */
            int16_t enc8(const uint8_t *key, const uint8_t *data, uint32_t len, uint8_t *out);
            /** Decrypts like enc encrypts. */
            int16_t dec(const uint8_t *key, int16_t key_len, const uint8_t *data, uint32_t len, uint8_t *out);
            """
        )
        self.assertEqual(self.needs(found["srd_alias"][0][2], len=7), 7)
        self.assertEqual(self.needs(found["rsc"][0][2]), 2)
        self.assertEqual(self.needs(found["srd_low"][0][2], len=0x107), 7)
        self.assertEqual(
            [(p, d, self.needs(size, len=0x10009)) for p, d, size, _, _ in found["enc8"]],
            [("key", "in", 8), ("data", "in", 9), ("out", "out", 9)],
        )
        self.assertEqual(
            [(p, d, self.needs(size, key_len=5, len=3)) for p, d, size, _, _ in found["dec"]],
            [("key", "in", 5), ("data", "in", 3), ("out", "out", 3)],
        )

    def test_null_pointers_and_zero_terminated_texts(self):
        found = self.buffers(
            """
            /** Lists ids to `list` (at least 30 bytes), their number to `*count`; 0 also for a
             * null pointer. */
            int16_t lists(uint8_t *list, uint8_t *count);
            /** Converts the zero-terminated `text` into `count` bytes at `out`. */
            int16_t converts(uint8_t *text, uint8_t *out, int32_t count);
            /** Counts the characters of the zero-terminated `name`. */
            int16_t counts(const uint8_t *name);
            /** Fills the row from `len` bytes of `codes`; a null `codes` copies none. */
            int16_t fills(int16_t len, const uint8_t *codes);
            /** Opens the device at `path`. */
            int32_t opens(const char *path, int32_t baud);
            /** Runs the script that is the `len` bytes at `text`. */
            int16_t feeds(const char *text, int32_t len);
            """
        )
        self.assertEqual(found["lists"], [("list", "out", "30", True, False), ("count", "out", "1", True, False)])
        self.assertEqual([entry[1:] for entry in found["converts"]], [("out", None, False, True), ("out", "count", False, False)])
        self.assertEqual(found["counts"], [("name", "in", None, False, True)])
        self.assertEqual(found["fills"], [("codes", "in", "len", True, False)])
        # A `const char *` is a text: the binding passes str or bytes with their zero byte;
        # unless its size is stated: then it is bytes the call reads, that many.
        self.assertNotIn("opens", found)
        self.assertEqual(found["feeds"], [("text", "in", "len", False, False)])

    def test_a_buffer_without_a_stated_size_is_refused(self):
        # The header promises the size of every buffer a call writes without receiving its size,
        # and of every buffer it reads; an export that does not state one cannot be generated,
        # and the error names the export, the buffer and how to state it.
        cases = [
            # (declaration, the export and buffer the error names)
            ("/** Reads the erase code. */\nint16_t resc(int16_t zone, int16_t len, uint8_t *code);", "resc: .*`code`.*writes"),
            ("/** Reads `len` bytes into `out`. */\nint16_t two(int16_t len, uint8_t *out, uint8_t *more);", "two: .*`more`"),
            ("/** Stores a new erase code. */\nint16_t wesc(int32_t icdev, int16_t len, const uint8_t *code);", "wesc: .*`code`.*reads"),
            ("/** Protects bytes holding the data. */\nint16_t pwr(int16_t addr, int16_t len, const uint8_t *data);", "pwr: .*`data`.*reads"),
            # With two buffers a size that names neither belongs to neither: the 258 is not the block's.
            ("/** Sends the block to the card, the answer to `out` (258 bytes). */\n"
             "int16_t xchg(int16_t len, const uint8_t *block, uint8_t *out);", "xchg: .*`block`"),
            ("/** Sends `len` bytes of `data`, then `more`. */\nint16_t both(int16_t len, const uint8_t *data, const void *more);", "both: .*`more`"),
        ]
        for declaration, named in cases:
            with self.subTest(declaration):
                with self.assertRaises(self.gen.HeaderError) as caught:
                    self.gen.parse(self.STATUS + declaration)
                self.assertRegex(str(caught.exception), "^" + named)
                self.assertIn("e.g.", str(caught.exception), "the error says how to state the size")
        # A size that names no argument of the call is no size either.
        with self.assertRaises(self.gen.HeaderError) as caught:
            self.gen.parse(self.STATUS + "/** Writes `count` bytes to `out`. */\nint16_t wrong(int16_t len, uint8_t *out);")
        self.assertRegex(str(caught.exception), "^wrong: .*`out`.*'count'")

    def test_the_refusal_names_what_to_write_in_the_header(self):
        result = subprocess.run(
            [sys.executable, str(PYTHON_DIR / "tools" / "gen_exports.py"), "--check", "/dev/stdin"],
            input=self.STATUS + "/** Runs the script. */\nint16_t zkic_script_feed(int32_t icdev, const uint8_t *text, int32_t len);\n",
            capture_output=True,
            text=True,
        )
        self.assertEqual(result.returncode, 1)
        self.assertIn("zkic_script_feed: its comment states no size for `text` (const uint8_t *)", result.stderr)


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
