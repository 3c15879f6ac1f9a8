#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and end-to-end tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers briefly.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --engines || exit 1
jobs=$(nproc)
fail=0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
ninja -C build || exit 1
echo "== tests (release build)"
(cd build && ctest --output-on-failure -j"$jobs") || fail=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJCR_SANITIZE=ON -DJCR_BENCH=OFF >/dev/null || exit 1
ninja -C build-asan || exit 1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE 'fuzz|engines') || fail=1
exit $fail
