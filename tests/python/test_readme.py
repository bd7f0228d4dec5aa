"""Every ```python block of README.md runs as written, pasted alone into a fresh interpreter."""

import pathlib
import re

import pytest
from helpers import run_python

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def _blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        blocks.append(pytest.param(match.group(1), id=f"README.md:{line}"))
    return blocks


def test_readme_has_python_blocks():
    assert len(_blocks()) >= 6


@pytest.mark.parametrize("code", _blocks())
def test_readme_block_runs(code, tmp_path):
    # A fresh interpreter in an empty directory: the block may rely on nothing but the package under test and
    # must print its result.
    result = run_python(["-c", code], tmp_path)
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    assert result.stdout.strip(), "the block printed nothing"
