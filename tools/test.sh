#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and e2e) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" "$@"
