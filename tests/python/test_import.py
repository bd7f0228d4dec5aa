import subprocess
import sys

import zorvik


def test_imports_and_reports_version():
    assert zorvik.__version__ == "0.13.0"


def test_module_is_abi3_and_needs_no_libstdcxx():
    path = zorvik._zorvik.__file__
    assert path.endswith(".abi3.so")
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    assert "libstdc++" not in out
    assert "libgcc_s" not in out


def test_second_import_in_fresh_interpreter():
    code = "import zorvik, importlib; m = importlib.import_module('zorvik._zorvik'); print(m is zorvik._zorvik)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True"
