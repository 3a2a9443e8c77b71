"""docs/man_pages.py: the API reference's manual pages, compressed and named after the library."""
import gzip
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

from .support import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "docs"))
try:
    import man_pages
finally:
    sys.path.pop(0)

# What Doxygen's tag file holds for a small header: two modules, zkic.h, and a struct whose
# fields (index, status) Doxygen would otherwise give pages of their own.
TAGFILE = """<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>
<tagfile>
  <compound kind="file"><name>zkic.h</name>
    <member kind="function"><name>srd_4442</name></member>
    <member kind="function"><name>xor</name></member>
    <member kind="function"><name>ic_init</name></member>
    <member kind="define"><name>ICDEV_LPT_BYTE</name></member>
    <member kind="function"><name>zkic_version</name></member>
  </compound>
  <compound kind="struct"><name>zkic_block</name>
    <member kind="variable"><name>index</name></member>
    <member kind="variable"><name>status</name></member>
  </compound>
  <compound kind="group"><name>zkic_sle4442</name>
    <member kind="function"><name>srd_4442</name></member>
  </compound>
  <compound kind="group"><name>zkic_readers</name>
    <member kind="function"><name>ic_init</name></member>
    <member kind="define"><name>ICDEV_LPT_BYTE</name></member>
    <member kind="enumvalue"><name>ZKIC_CARD_SLE4442</name></member>
    <member kind="function"><name>xor</name></member>
    <member kind="typedef"><name>zkic_block</name></member>
  </compound>
</tagfile>
"""
PAGES = {"zkic.h", "zkic_sle4442", "zkic_readers", "zkic_block"}
EXPORTS = {"srd_4442", "ic_init", "xor", "zkic_version"}


class ManPagesTest(unittest.TestCase):
    def test_exports_and_zkic_names_link_to_their_module(self):
        found = man_pages.links(PAGES, man_pages.module_members(TAGFILE), EXPORTS)
        self.assertEqual(
            found,
            {
                "srd_4442": "zkic_sle4442",  # its module's page, not zkic.h's
                "ic_init": "zkic_readers",
                "ZKIC_CARD_SLE4442": "zkic_readers",
                "zkic_xor": "zkic_readers",  # xor under the name C++ calls it by
                "zkic_version": "zkic.h",  # in no module
            },
        )  # no index, status, ICDEV_LPT_BYTE, xor; zkic_block is a page of its own

    def test_what_would_take_a_generic_name_or_lose_a_page_fails(self):
        members = man_pages.module_members(TAGFILE)
        cases = [
            ("a page outside the library's names", PAGES | {"index"}, members, EXPORTS, "page index.3"),
            ("an export no module names", PAGES, members, EXPORTS | {"ic_exit"}, "without a page: ic_exit"),
            (
                "a name in two modules",
                PAGES | {"zkic_other"},
                {**members, "zkic_other": ["ic_init"]},
                EXPORTS,
                "ic_init is in two modules",
            ),
        ]
        for name, pages, module_members, exported, message in cases:
            with self.subTest(name):
                with self.assertRaises(man_pages.ManPageError) as caught:
                    man_pages.links(pages, module_members, exported)
                self.assertIn(message, str(caught.exception))

    def test_the_version_script_gives_the_exports(self):
        script = "/* generated */\nZKIC_1 {\n  global:\n    ic_init;\n    xor;\n  local:\n    *;\n};\n"
        self.assertEqual(man_pages.exports(script), {"ic_init", "xor"})
        with self.assertRaises(man_pages.ManPageError):
            man_pages.exports("ZKIC_1 {\n  local:\n    *;\n};\n")

    def test_pages_are_compressed_the_same_each_time_and_links_are_symlinks(self):
        work = Path(tempfile.mkdtemp(prefix="zkic-man-pages-"))
        self.addCleanup(shutil.rmtree, work, True)
        (work / "man3").mkdir()
        for page in PAGES:
            (work / "man3" / f"{page}.3").write_text(f'.TH "{page}" 3\n', encoding="utf-8")
        found = {"srd_4442": "zkic_sle4442"}
        outputs = []
        for run in ("a", "b"):
            man_pages.write(str(work / "man3"), str(work / run), "gzip", found, PAGES)
            outputs.append({p.name: p.read_bytes() for p in (work / run).iterdir() if not p.is_symlink()})
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(sorted(outputs[0]), sorted(f"{p}.3.gz" for p in PAGES))
        self.assertEqual(gzip.decompress(outputs[0]["zkic.h.3.gz"]), b'.TH "zkic.h" 3\n')
        self.assertEqual(os.readlink(work / "a" / "srd_4442.3.gz"), "zkic_sle4442.3.gz")
        header = outputs[0]["zkic.h.3.gz"][:10]
        self.assertEqual(header[3] & 0x08, 0)  # no file name
        self.assertEqual(header[4:8], bytes(4))  # no time
        self.assertEqual(header[8], 2)  # the best compression


if __name__ == "__main__":
    unittest.main()
