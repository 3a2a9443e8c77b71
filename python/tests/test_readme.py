"""The README's Python lines, run as they stand, and the help a user reads."""
import os
import re
import subprocess
import sys
import unittest

from .support import PYTHON_DIR, SOURCE_DIR, zkic


def readme_python_block(heading: str) -> str:
    text = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    section = text.split(f"\n{heading}\n", 1)[1]
    match = re.search(r"^```python\n(.*?)^```$", section, re.S | re.M)
    return match.group(1) if match else ""


class ReadmeTest(unittest.TestCase):
    def test_the_readme_reads_an_emulated_sle4442_in_five_lines(self):
        code = readme_python_block("### Reading a card from Python")
        self.assertEqual(len(code.splitlines()), 5, code)
        # The environment the README's comment gives, relative to the top of the source tree.
        lib = os.path.relpath(os.environ["ZKIC_LIB"], SOURCE_DIR)
        env = dict(os.environ, PYTHONPATH="python", ZKIC_LIB=lib)
        env.pop("ZKIC_EMU", None)  # found beside the library of the build tree
        result = subprocess.run(
            [sys.executable, "-c", code], cwd=SOURCE_DIR, env=env, capture_output=True, text=True, timeout=60
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "3 code attempts left")
        self.assertRegex(lines[1], r"^a2 13 10 91( [0-9a-f]{2}){28}$")

    def test_help_shows_documented_methods(self):
        result = subprocess.run(
            [sys.executable, "-c", "import zkic; help(zkic.Reader)"],
            env=dict(os.environ, PYTHONPATH=str(PYTHON_DIR), PAGER="cat", TERM="dumb"),
            capture_output=True,
            text=True,
            timeout=60,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        for method in ("open", "close", "status", "beep", "version", "family", "sam"):
            self.assertRegex(result.stdout, rf"\n \|  {method}\(self.*\n \|      \w", method)
        # Every public method of the reader and of each family object has its doc.
        reader = zkic.Reader(port=0)
        parts = [reader, reader.storage, reader.cpu] + [reader.family(n) for n in reader._families]
        for part in parts:
            for name in dir(part):
                if name.startswith("_"):
                    continue
                member = getattr(part, name)
                if callable(member):
                    with self.subTest(part=type(part).__name__, method=name):
                        self.assertTrue((member.__doc__ or "").strip())


if __name__ == "__main__":
    unittest.main()
