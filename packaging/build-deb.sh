#!/bin/bash
# Builds jentor-container-runtime_<version>_<arch>.deb from a release build without tests or
# benchmarks, and prints its path. A step that fails is named, with its output (the compiler's
# messages from ninja's first failed command on); the whole output is in BUILD_DIR/build-deb.log.
#   packaging/build-deb.sh [BUILD_DIR]      (default: build-deb in the source tree)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b=${1:-$src/build-deb}
mkdir -p "$b"
log=$b/build-deb.log
: >"$log"

# step WHAT COMMAND...: runs COMMAND with its output in the log; on failure shows it and exits 1.
step() {
  local what=$1
  shift
  echo "== $what: $*" >>"$log"
  "$@" >>"$log" 2>&1 && return 0
  local rc=$?
  echo "build-deb.sh: $what failed (exit status $rc): $*" >&2
  # From the last step's start: ninja's first FAILED command and what followed, else the end.
  local out
  out=$(awk '/^== / { n = NR } { line[NR] = $0 } END { for (i = n + 1; i <= NR; i++) print line[i] }' "$log")
  if grep -q '^FAILED: ' <<<"$out"; then
    sed -n '/^FAILED: /,$p' <<<"$out" >&2
  else
    tail -n 40 <<<"$out" >&2
  fi
  echo "build-deb.sh: the whole output is in $log" >&2
  exit 1
}

step configure cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJCR_TESTS=OFF -DJCR_BENCH=OFF
step build ninja -C "$b"
step package cpack -G DEB --config "$b/CPackConfig.cmake" -B "$b"
# CPack says "CPack: - package: PATH generated."
sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log" | tail -n 1
