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
