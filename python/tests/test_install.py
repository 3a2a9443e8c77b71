"""`pip install ./python` with nothing to download, and where the package finds the library."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from .support import PYTHON_DIR, zkic


def run_python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
            if os.environ.get("CI") == "true":
                raise AssertionError("pip is missing (scripts/setup.sh installs python3-pip)")
            raise unittest.SkipTest("pip is missing (scripts/setup.sh installs python3-pip)")
        cls.work = Path(tempfile.mkdtemp(prefix="zkic-pip-"))
        cls.target = cls.work / "site"
        # A copy of the source, as pip may leave build files in the project directory.
        source = cls.work / "src"
        shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS="", PIP_DISABLE_PIP_VERSION_CHECK="1")
        cls.pip = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--no-index", "--target", str(cls.target), str(source)],
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def environment(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZKIC_LIB")}
        env["PYTHONPATH"] = str(self.target)
        env.update(extra)
        return env

    def test_pip_installs_the_package_without_a_download(self):
        self.assertEqual(self.pip.returncode, 0, self.pip.stdout + self.pip.stderr)
        installed = self.target / "zkic"
        for name in ("__init__.py", "_exports.py", "_status.py", "reader.py", "emulator.py", "py.typed"):
            self.assertTrue((installed / name).is_file(), name)
        result = run_python(
            "import zkic, sys; print(zkic.__file__); print(zkic.native().path); print(zkic.library_version())",
            self.environment(ZKIC_LIB=os.environ["ZKIC_LIB"]),
            self.work,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        file, lib, version = result.stdout.splitlines()
        self.assertEqual(Path(file).parent, installed)
        self.assertEqual(lib, os.environ["ZKIC_LIB"])
        self.assertEqual(version, zkic.__version__)

    def test_the_library_next_to_the_package_and_a_wrong_zkic_lib(self):
        self.assertEqual(self.pip.returncode, 0, self.pip.stderr)
        beside = self.target / "zkic" / "libzkic.so.1"
        shutil.copy(os.environ["ZKIC_LIB"], beside)
        try:
            result = run_python("import zkic; print(zkic.native().path)", self.environment(), self.work)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.strip(), str(beside))
        finally:
            beside.unlink()
        result = run_python(
            "import zkic\ntry:\n    zkic.native()\nexcept zkic.LibraryNotFound as e:\n    print('not found:', e)",
            self.environment(ZKIC_LIB=str(self.work / "missing.so")),
            self.work,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("not found:", result.stdout)
        self.assertIn("missing.so", result.stdout)


if __name__ == "__main__":
    unittest.main()
