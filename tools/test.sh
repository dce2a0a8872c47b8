#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and e2e) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
bash tools/build.sh
# The whole-size model checks (label "long", many CPU-minutes each) run only when asked for:
# bash tools/test.sh -L long
args=("$@")
case " $* " in
  *" -L "*|*" --label-regex "*) ;;
  *) args=(-LE long "${args[@]}") ;;
esac
ctest --test-dir build --output-on-failure -j "$(nproc)" "${args[@]}"
