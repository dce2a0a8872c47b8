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
# The short sanitizer run of the default test run: the HTTP layer and the readers of outside
# input (base/, JSON, settings, WAV/RF64 headers, update archives) built with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan/, only the targets they need, and the checked
# program syncing one small event (label "sanitize").
# Alone: bash tools/test.sh -L sanitize
case " $* " in
  *" -L "*|*" --label-regex "*)
    case " $* " in *" -L sanitize "*) run_sanitize=1; run_main=0 ;; *) run_sanitize=0; run_main=1 ;; esac ;;
  *) run_sanitize=1; run_main=1 ;;
esac
if [ "$run_sanitize" = 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRISVANE_SANITIZE=ON >/dev/null
  cmake --build build-asan -j "$(nproc)" --target test_base test_sanitizado test_programa_sanitizado
  ctest --test-dir build-asan -L sanitize --output-on-failure -j "$(nproc)"
fi
# The whole run last, so its summary closes the output.
if [ "$run_main" = 1 ]; then
  ctest --test-dir build --output-on-failure -j "$(nproc)" "${args[@]}"
fi
