"""packaging/debian_changelog.py, and one version across the project, its changelog and library."""
import re
import sys
import tomllib
import unittest

from .support import SOURCE_DIR, zkic

sys.path.insert(0, str(SOURCE_DIR / "packaging"))
try:
    import debian_changelog
finally:
    sys.path.pop(0)

MAINTAINER = "ZKIC developers <maintainers@zkic.org>"


def debian(text: str) -> str:
    return debian_changelog.debian(debian_changelog.parse(text), "zkic", "1", MAINTAINER)


class DebianChangelogTest(unittest.TestCase):
    def test_releases_become_entries_newest_first(self):
        text = "\n".join(
            [
                "# Changelog",
                "",
                "Any introduction, even - a dash or ### marks.",
                "",
                "## 1.21.0 (2027-03-01)",
                "",
                "### Library",
                "",
                "- A change,",
                "  on two lines.",
                "- Another.",
                "### Tools",
                "- zkic: new.",
                "",
                "## 1.20.0 (2027-01-04)",
                "",
                "- Without a group.",
            ]
        )
        self.assertEqual(
            debian(text),
            "zkic (1.21.0-1) unstable; urgency=medium\n\n"
            "  * Library:\n    - A change,\n      on two lines.\n    - Another.\n"
            "  * Tools:\n    - zkic: new.\n\n"
            f" -- {MAINTAINER}  Mon, 01 Mar 2027 00:00:00 +0000\n"
            "\n"
            "zkic (1.20.0-1) unstable; urgency=medium\n\n"
            "    - Without a group.\n\n"
            f" -- {MAINTAINER}  Mon, 04 Jan 2027 00:00:00 +0000\n",
        )

    def test_unreleased_changes_are_checked_and_not_carried(self):
        released = "## 1.20.0 (2027-01-04)\n\n- Released."
        text = "# Changelog\n\n## Unreleased\n\n### Library\n\n- Not yet,\n  two lines.\n\n" + released
        self.assertEqual(debian(text), debian(released))
        self.assertEqual(debian_changelog.parse(text)[0].version_text, "1.20.0")

    def test_what_debian_would_not_read_is_refused_with_its_line(self):
        release = "## 1.20.0 (2027-01-04)"
        cases = [
            ("no release", "# Changelog\n\nText only.", "no release"),
            ("heading without date", "## 1.20.0\n- x", ":1: a release is"),
            ("two-part version", "## 1.20 (2027-01-04)\n- x", ":1: a release is"),
            ("impossible date", "## 1.20.0 (2027-02-30)\n- x", ":1: 2027-02-30 is no date"),
            ("release without items", f"{release}\n\n### Library\n", ":1: 1.20.0 lists no change"),
            ("stray text", f"{release}\n- x\nplain text", ":3: neither"),
            ("continuation after a blank line", f"{release}\n- x\n\n  more", ":4: neither"),
            ("continuation under a heading", f"{release}\n### Tools\n  more\n- x", ":3: neither"),
            ("too long", f"{release}\n- " + "x" * 75, ":2: longer than 76 columns"),
            ("stray text while unreleased", f"## Unreleased\nplain text\n{release}\n- x", ":2: neither"),
            ("unreleased below a release", f"{release}\n- x\n## Unreleased\n- y", ":3: \"## Unreleased\" stands once"),
            ("unreleased twice", f"## Unreleased\n- x\n## Unreleased\n{release}\n- y", ":3: \"## Unreleased\" stands once"),
            (
                "version not rising",
                "## 1.20.0 (2027-03-01)\n- x\n## 1.20.0 (2027-01-04)\n- y",
                ":1: 1.20.0 must be newer than 1.20.0",
            ),
            (
                "dated before the one below",
                "## 1.21.0 (2027-01-01)\n- x\n## 1.20.0 (2027-01-04)\n- y",
                ":1: 1.21.0 must be newer",
            ),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                with self.assertRaises(debian_changelog.ChangelogError) as caught:
                    debian_changelog.parse(text)
                self.assertIn(message, str(caught.exception))

    def test_the_lines_fit_debians_80_columns(self):
        text = "## 1.20.0 (2027-01-04)\n### " + "G" * 72 + "\n- " + "x" * 74 + "\n  " + "y" * 74
        for line in debian(text).splitlines():
            self.assertLessEqual(len(line), 80, line)


class OneVersionTest(unittest.TestCase):
    """CMakeLists.txt, CHANGELOG.md's top entry, the library and the Python package agree (the
    packages take theirs from CMakeLists.txt; scripts/packages.sh checks them and their
    changelogs)."""

    def test_the_version_is_the_same_everywhere(self):
        cmake = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
        project = re.search(r"^project\(zkic VERSION (\d+\.\d+\.\d+)", cmake, re.M).group(1)
        changelog = debian_changelog.parse((SOURCE_DIR / "CHANGELOG.md").read_text(encoding="utf-8"))
        with open(SOURCE_DIR / "python" / "pyproject.toml", "rb") as pyproject:
            python_project = tomllib.load(pyproject)["project"]["version"]
        self.assertEqual(
            {
                "CHANGELOG.md": changelog[0].version_text,
                "zkic_version()": zkic.library_version(),
                "zkic.__version__": zkic.__version__,
                "pyproject.toml": python_project,
            },
            dict.fromkeys(("CHANGELOG.md", "zkic_version()", "zkic.__version__", "pyproject.toml"), project),
        )


if __name__ == "__main__":
    unittest.main()
