#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and end-to-end tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers briefly;
# then builds the README's install configuration.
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
# Left out here: the device plugin's tests that run the plugin process. It forks a child for every
# library session while its gRPC threads run, and g++ 12's AddressSanitizer runtime does not
# make its allocator safe across fork: a child can wait forever on a lock another thread held.
plugin_process='Plugin(ThreeStrategies|FirstList|Refusal|MissingNode|AllocateIds|CdiSpec|LibraryFault|Lifecycle|Registration|Answer)[.]'
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE 'fuzz|engines' -E "$plugin_process") || fail=1
# The README's install configuration (Release, -O3) warns where the others do not: build every
# target in it, without running the tests again.
echo "== Release build (the README's install configuration)"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
ninja -C build-release || fail=1
exit $fail
