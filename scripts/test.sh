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

# statsmodels is a reference for the state-space tests only; the package needs NumPy alone at run time.
python -m pip install -q --disable-pip-version-check statsmodels
zorvik_test_wheel --config-settings=cmake.define.ZORVIK_WERROR=ON
wheel="$(ls "$zorvik_root"/build/dist/zorvik-*.whl)"
python -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"
python -m pytest -q tests/python

# The same library and tests with NumPy 1.x, in an environment of its own.
numpy1_venv="$zorvik_root/.venv-numpy1"
[ -x "$numpy1_venv/bin/python" ] || python3 -m venv "$numpy1_venv"
# ArviZ comes in one install with "numpy<2", so pip picks a release that works with NumPy 1.x (0.23.x does)
# and the ArviZ export tests run here too instead of skipping.
"$numpy1_venv/bin/python" -m pip install -q --disable-pip-version-check "numpy<2" pytest scipy statsmodels arviz
"$numpy1_venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"
"$numpy1_venv/bin/python" -c "import numpy; assert numpy.__version__.startswith('1.'), numpy.__version__"
"$numpy1_venv/bin/python" -m pytest -q tests/python

# The Python tests once more against an AddressSanitizer + UndefinedBehaviorSanitizer build of the extension
# module (NumPy 2.x only), to catch reference-count errors, reads of freed buffers and undefined behaviour in
# the binding layer. It reuses the sanitizer build's engine libraries, so only the bindings compile here, and
# runs from a package directory made of the Python sources and the built module.
cmake -S . -B build/sanitize -G Ninja -DZORVIK_BUILD_PYTHON=ON -DZORVIK_TEST_HOOKS=ON \
  -DPython_EXECUTABLE="$(command -v python)"
cmake --build build/sanitize -j "$zorvik_jobs" --target _zorvik
sanitized_package="$zorvik_root/build/sanitize/python-package"
rm -rf "$sanitized_package"
mkdir -p "$sanitized_package"
cp -r python/zorvik "$sanitized_package/"
cp build/sanitize/_zorvik*.so "$sanitized_package/zorvik/"
# The interpreter is not built with the sanitizer, so its runtime must be loaded first; libstdc++ is preloaded
# beside it because other extension modules (matplotlib's, under ArviZ) throw C++ exceptions, which the
# runtime can only pass on when libstdc++ was there at its start. PYTHONMALLOC=malloc sends the interpreter's
# own objects through the sanitizer's allocator, so a reference dropped once too often shows as a
# use-after-free. Output is captured at the Python level only, so a sanitizer report reaches the log.
(
  export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  export ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export PYTHONMALLOC=malloc PYTHONPATH="$sanitized_package"
  python -c "import sys, zorvik; assert zorvik._zorvik.__file__.startswith(sys.argv[1]), zorvik._zorvik.__file__" \
    "$sanitized_package/"
  python -m pytest -q --capture=sys tests/python
)
