#!/usr/bin/env bash
# Builds and installs zorvik into .venv, then runs the quick start.
source "$(dirname "$0")/env.sh"
zorvik_install
python "$zorvik_root/examples/quickstart.py"
