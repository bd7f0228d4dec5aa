# Sourced by the other scripts: installs what the build needs on a fresh machine and activates the
# project's virtual environment in .venv.
set -euo pipefail

zorvik_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
zorvik_jobs="$(nproc)"

zorvik_need_apt=()
command -v g++ >/dev/null 2>&1 || zorvik_need_apt+=(g++)
dpkg -s libgtest-dev >/dev/null 2>&1 || zorvik_need_apt+=(libgtest-dev)
if [ "${#zorvik_need_apt[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${zorvik_need_apt[@]}"
fi

if [ ! -x "$zorvik_root/.venv/bin/python" ]; then
  python3 -m venv "$zorvik_root/.venv"
fi
# shellcheck disable=SC1091
source "$zorvik_root/.venv/bin/activate"
python -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.25" ninja numpy pytest scipy arviz

# Builds and installs the shipped package (no test hooks) into .venv, in a build directory of its own under
# build/ so that a second run rebuilds only what changed; extra arguments go to pip.
zorvik_install() {
  python -m pip install -q --disable-pip-version-check --no-build-isolation \
    --config-settings=build.verbose=false --config-settings=build-dir=build/wheel \
    --config-settings=cmake.define.ZORVIK_TEST_HOOKS=OFF "$@" "$zorvik_root"
}

# Builds the test build's wheel (with test hooks, in a build directory of its own) into build/dist,
# emptied first; extra arguments go to pip.
zorvik_test_wheel() {
  rm -rf "$zorvik_root/build/dist"
  python -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
    --config-settings=build.verbose=false --config-settings=build-dir=build/wheel-test \
    --config-settings=cmake.define.ZORVIK_TEST_HOOKS=ON -w "$zorvik_root/build/dist" "$@" "$zorvik_root"
}
