"""docs/doxygen_filter.py: the header's section comments as groups of the API reference."""
import re
import sys
import unittest

from .support import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "docs"))
try:
    import doxygen_filter
finally:
    sys.path.pop(0)


class DoxygenFilterTest(unittest.TestCase):
    def test_the_header_keeps_its_lines_and_every_banner_becomes_a_group(self):
        header = (SOURCE_DIR / "include" / "zkic.h").read_text(encoding="utf-8")
        filtered = doxygen_filter.filter_header(header)
        self.assertEqual(len(filtered.splitlines()), len(header.splitlines()))
        banners = len(re.findall(r"^/\* [=-]{20,}$", header, re.M))
        self.assertGreater(banners, 5)
        self.assertEqual(filtered.count("@ingroup"), filtered.count("@defgroup") - banners)
        opened = filtered.count("@{")
        closed = filtered.count("@}")
        self.assertEqual(opened, closed)
        # Declarations and doc comments are where they were.
        for old, new in zip(header.splitlines(), filtered.splitlines()):
            if old.startswith("int") or old.startswith("/**"):
                self.assertTrue(new.endswith(old), old)

    def test_sections_and_shared_comments(self):
        text = "\n".join(
            [
                "/* ====================================",
                " * Memory cards",
                " * ================================= */",
                "",
                "/* -- Family X --",
                " *",
                " * Shared text, COM<n> and `a<b>`.",
                " */",
                "/* X: 12 bytes. */",
                "/* X2: 12 bytes,",
                " * more. */",
                "/** Reads. */",
                "int16_t srd_x(int32_t icdev);",
                "int16_t srd_y(int32_t icdev);",
                "",
                "int16_t undocumented(int32_t icdev);",
            ]
        )
        out = doxygen_filter.filter_header(text).splitlines()
        self.assertEqual(out[0], "/** @defgroup zkic_memory_cards Memory cards")
        self.assertTrue(out[4].startswith("/** @defgroup zkic_family_x Family X"))
        self.assertIn("COM\\<n\\> and `a<b>`", "\n".join(out[5:8]))
        self.assertTrue(out[10].endswith("@{ @ingroup zkic_memory_cards */"))  # X2 joins Family X
        self.assertEqual(out[13], "/** @copydoc srd_x */ int16_t srd_y(int32_t icdev);")
        self.assertEqual(out[15], "int16_t undocumented(int32_t icdev); /** @} */ /** @} */")


    def test_a_comment_after_a_field_documents_it(self):
        lines = [
            "struct zkic_block {",
            "    int32_t index;       /* its index */",
            "    int32_t p1, p2;      /* the numbers */",
            "    int16_t status;      /** already a doc comment */",
            "};",
            "#endif /* ZKIC_H */",
        ]
        out = doxygen_filter.member_comments(lines)
        self.assertEqual(out[1], "    int32_t index;       /**< its index */")
        self.assertEqual(out[2], "    /**@{*/ int32_t p1, p2; /**< the numbers */ /**@}*/")
        self.assertEqual(out[3:], lines[3:])


if __name__ == "__main__":
    unittest.main()
