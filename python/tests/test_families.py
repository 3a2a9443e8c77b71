"""The package's card families are the library's family table's: an object for every row, named
by the row's names, sized by it; and the code lengths the table gives are those the library's own
code functions take."""
import ctypes
import unittest

from zkic import _exports
from zkic import reader as reader_module

from .support import zkic

CONSTANTS = dict(_exports.CONSTANTS)
PARAMETERS = {name: params for name, _, params, _ in _exports.EXPORTS}
NO_READER = 999999  # a handle that is no open port: a call the library takes fails at its send


class FamilyTableTest(unittest.TestCase):
    def setUp(self):
        self.rows = zkic.family_table()
        self.reader = zkic.Reader(port=0)  # never opened: nothing here talks to a reader

    def test_every_row_has_one_object_by_each_of_its_names(self):
        self.assertGreater(len(self.rows), 20)
        for row in self.rows:
            with self.subTest(family=row.suffix):
                part = self.reader.family(row.suffix)
                for name in row.names + (row.suffix.upper(),):
                    self.assertIs(self.reader.family(name), part, name)
                self.assertEqual(part.size, row.size)
                if part.facts is not row:  # the SLE4432 is the SLE4442's object
                    self.assertIn(row.suffix, reader_module._SAME_OBJECT)
        with self.assertRaises(KeyError):
            self.reader.family("nonesuch")

    def test_the_packages_own_names_are_names_of_the_table(self):
        by_suffix = {row.suffix: row for row in self.rows}
        for attribute, suffix in reader_module._ATTRIBUTES.items():
            with self.subTest(attribute=attribute):
                self.assertIn(suffix, by_suffix)
                self.assertIn(attribute, by_suffix[suffix].names + (suffix,))
                self.assertIs(getattr(self.reader, attribute), self.reader.family(suffix))
        for suffix in reader_module._FAMILY_CLASSES:
            self.assertIn(suffix, by_suffix)
        for row in self.rows:  # every other family is an EEPROM card, an attribute of its own
            if row.suffix not in reader_module._FAMILY_CLASSES and row.suffix not in reader_module._SAME_OBJECT:
                self.assertIsInstance(getattr(self.reader, "eeprom" + row.suffix), zkic.reader.EEPROM)
        with self.assertRaises(AttributeError):
            self.reader.eepromnonesuch

    def test_code_lengths_are_what_the_library_takes(self):
        lib = zkic.native()

        def present(function, selector, length):
            """Calls `function` with `length` code bytes for zone or set `selector`: the status."""
            values = {"icdev": NO_READER, "zone": selector, "set": selector, "which": 0, "len": length}
            args = [values.get(name, bytes(max(length, 1))) for name, _ in PARAMETERS[function]]
            try:
                getattr(lib, function)(*args)
                return 0
            except zkic.Error as error:
                return error.code

        length_error = dict((name, value) for name, value, _ in _exports.STATUS_CODES)["IC_ERR_LENGTH"]
        tried = 0
        for row in self.rows:
            if not row.operations & CONSTANTS["ZKIC_FAMILY_CODE"]:
                continue
            codes = []  # (function, zone or set, length)
            if row.code_sets:
                codes += [(f"csc_{row.functions}", s, row.set_code_length) for s in range(row.code_sets)]
            for z, zone in enumerate(row.zones):
                if zone.code_length:
                    codes.append((f"csc_{row.functions}", z, zone.code_length))
                if zone.erase_code_length:
                    codes.append((f"cesc_{row.functions}", z, zone.erase_code_length))
            self.assertTrue(codes, row.suffix)
            for function, selector, length in codes:
                with self.subTest(function=function, selector=selector):
                    self.assertNotEqual(present(function, selector, length), length_error)
                    self.assertEqual(present(function, selector, length + 1), length_error)
                    tried += 1
        self.assertGreater(tried, 20)

    def test_the_rows_are_read_as_the_header_lays_them_out(self):
        lib = zkic.native()
        count = ctypes.c_int32()
        first = lib.zkic_families(ctypes.byref(count))
        self.assertEqual(count.value, len(self.rows))
        self.assertEqual(first[0].struct_size, ctypes.sizeof(lib.types["struct zkic_family"]))
        named = lib.zkic_family_named(b"AT24C16")
        self.assertEqual(named.contents.suffix, b"24c16")
        self.assertFalse(lib.zkic_family_named(b"nonesuch"))


if __name__ == "__main__":
    unittest.main()
