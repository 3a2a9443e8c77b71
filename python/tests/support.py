"""What every test module of the binding needs: the library and emulator of a build tree.

ZKIC_LIB (and ZKIC_EMU) name them when set; otherwise the build tree build/ of the source tree
this package sits in is used. Discovery's port record goes to a temporary directory, never to
the user's own.
"""
import os
import sys
import tempfile
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parent.parent
SOURCE_DIR = PYTHON_DIR.parent

if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))

if not os.environ.get("ZKIC_LIB"):
    built = SOURCE_DIR / "build" / "lib" / "libzkic.so"
    if built.is_file():
        os.environ["ZKIC_LIB"] = str(built)

_state = tempfile.TemporaryDirectory(prefix="zkic-python-tests-")
os.environ["ZKIC_STATE_DIR"] = _state.name
os.environ.pop("ZKIC_PORT_DIR", None)
os.environ.pop("ZKIC_TRACE", None)

import zkic  # noqa: E402  (after the path and the environment are set)

__all__ = ["zkic", "PYTHON_DIR", "SOURCE_DIR"]
