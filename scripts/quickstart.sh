#!/usr/bin/env bash
# Builds and installs zorvik into .venv, then runs the modelling and the forecasting quick starts.
source "$(dirname "$0")/env.sh"
zorvik_install
python "$zorvik_root/examples/quickstart.py"
python "$zorvik_root/examples/forecasting_quickstart.py"
