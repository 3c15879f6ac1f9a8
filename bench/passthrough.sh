#!/bin/bash
# Whole-process cost of the shim's pass-through, measured with hyperfine in one run:
#   jentor-container-runtime state x   (handing over to the real runc)
#   runc state x                       (runc alone)
# and prints the ratio of the means (target: at most 1.15).
#
#   bash bench/passthrough.sh [BUILD_DIR]     (root; default BUILD_DIR: build)
#
# It runs inside a simulated host (private mount namespace, tests/harness/fake-host.sh) that holds
# the settings file with the default debug log; the host's /etc and /dev are not touched.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --inner ]; then
  BUILD=$(realpath "${1:-$ROOT/build}")
  [ -x "$BUILD/jentor-container-runtime" ] || { echo "no $BUILD/jentor-container-runtime: build first" >&2; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "passthrough.sh: needs root (private mount namespace)" >&2; exit 1; }
  command -v hyperfine >/dev/null || { echo "passthrough.sh: needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
  W=$(mktemp -d)
  printf '[jentor-container-runtime]\ndebug_runtime = "/dev/null"\n' >"$W.toml"
  rc=0
  unshare --mount --propagation private "$ROOT/tests/harness/fake-host.sh" "$W" "$W.toml" -- \
    bash "$0" --inner "$W" "$BUILD" || rc=$?
  rm -f "$W.toml"; rmdir "$W"
  exit $rc
fi

W=$2 BUILD=$3
SHIM=$BUILD/jentor-container-runtime
RUNC=$(command -v runc)
RUNS=${JCR_BENCH_RUNS:-300}

ratio() {  # ratio JSON: mean of the first command over the mean of the second
  jq -r '.results | "\(.[0].mean / .[1].mean)"' "$1"
}
report() {  # report JSON LABEL TARGET
  local r
  r=$(ratio "$1")
  jq -r '.results[] | "  \(.command): mean \(.mean * 1000 | . * 1000 | round / 1000) ms ± \(.stddev * 1000 | . * 1000 | round / 1000) ms"' "$1"
  printf '%s ratio: %.3f (target: at most %s)\n' "$2" "$r" "$3"
}

echo "== pass-through: shim state x vs runc state x ($RUNS runs each)"
cd "$W"
hyperfine -N -i --warmup 30 --runs "$RUNS" --style none --export-json "$W/state.json" \
  "$SHIM state x" "$RUNC state x" >/dev/null
report "$W/state.json" pass-through 1.15
