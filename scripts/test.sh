#!/usr/bin/env bash
# Builds and runs every test: the C++ tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Python tests against the installed package, once with NumPy 2.x and once
# with NumPy 1.x. The Python tests use a test build of the extension module, which carries test-only hooks
# (scripts/quickstart.sh installs the shipped build).
source "$(dirname "$0")/env.sh"
cd "$zorvik_root"

cmake -S . -B build/cpp -G Ninja -DZORVIK_BUILD_PYTHON=OFF -DZORVIK_WERROR=ON
cmake --build build/cpp -j "$zorvik_jobs"
ctest --test-dir build/cpp -j "$zorvik_jobs" --output-on-failure

cmake -S . -B build/sanitize -G Ninja -DZORVIK_BUILD_PYTHON=OFF -DZORVIK_BUILD_BENCH=OFF \
  -DZORVIK_WERROR=ON -DZORVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/sanitize -j "$zorvik_jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize -j "$zorvik_jobs" --output-on-failure

zorvik_test_wheel --config-settings=cmake.define.ZORVIK_WERROR=ON
wheel="$(ls "$zorvik_root"/build/dist/zorvik-*.whl)"
python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"
python -m pytest -q tests/python

# The same library and tests with NumPy 1.x, in an environment of its own.
numpy1_venv="$zorvik_root/.venv-numpy1"
[ -x "$numpy1_venv/bin/python" ] || python3 -m venv "$numpy1_venv"
"$numpy1_venv/bin/python" -m pip install -q --disable-pip-version-check "numpy<2" pytest
"$numpy1_venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"
"$numpy1_venv/bin/python" -c "import numpy; assert numpy.__version__.startswith('1.'), numpy.__version__"
"$numpy1_venv/bin/python" -m pytest -q tests/python
