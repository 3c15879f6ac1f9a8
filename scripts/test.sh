#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and end-to-end tests,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the device plugin's
# concurrency under ThreadSanitizer, and the fuzzers briefly. The first build is the README's
# install configuration (Release), so that its warnings fail the run too.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
bash scripts/setup.sh --engines || exit 1
jobs=$(nproc)
fail=0
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
ninja -C build || exit 1
echo "== formatting, clang-tidy and shellcheck"
bash scripts/lint.sh build || fail=1
echo "== tests (release build)"
(cd build && ctest --output-on-failure -j"$jobs") || fail=1
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJCR_SANITIZE=ON -DJCR_BENCH=OFF >/dev/null || exit 1
ninja -C build-asan || exit 1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE 'fuzz|engines') || fail=1
# ThreadSanitizer: the device plugin's and the DRA driver's threads (gRPC handlers, the monitor, the ListAndWatch
# streams, the node watch), driven by many Allocate calls beside an open stream; only the targets this
# needs.
echo "== device plugin under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJCR_TSAN=ON -DJCR_BENCH=OFF >/dev/null || exit 1
ninja -C build-tsan jentor-device-plugin jtml_sim plugin_allocate_test plugin_options_test \
  plugin_preferred_test plugin_replicas_test plugin_registration_test plugin_health_test || exit 1
tsan_tests='Plugin(AllocateIds|AnswerOverGrpc|Refusal|Options|BadOptions|Preferred|ReplicasOnHost|Lifecycle|NodeWatch)[.]'
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R "$tsan_tests") || fail=1
# The DRA driver's threads: gRPC handlers of both versions on one Preparer (many Prepare calls at
# once for one card), registration and the signal's stop, in-process and as the built program.
echo "== DRA driver under ThreadSanitizer"
ninja -C build-tsan jentor-dra-driver jtml_sim dra_driver_test dra_prepare_test || exit 1
(cd build-tsan && ctest --output-on-failure -j"$jobs" -R 'DraDriver[.]|dra_prepare_fake_host') || fail=1
exit $fail
