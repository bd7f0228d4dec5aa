#!/usr/bin/env bash
# Builds and runs every test: the C++ tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the Python tests against the installed package.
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

zorvik_install --config-settings=cmake.define.ZORVIK_WERROR=ON
python -m pytest -q tests/python
