#!/bin/bash
# The tools on large simulated hosts, timed with hyperfine: `jentor-ctk list` (one library session
# and a table: the anchor) and `jentor-ctk cdi generate` (one library session, then selection and
# injection of every card and die, and the CDI file written) on hosts of 1, 16 and 64 cards with 8 dies
# each (64 x 8: 1,729 device nodes). Target: cdi generate of 64 x 8 under 0.5 s.
#
#   bash bench/tools.sh [--tsv] [BUILD_DIR]     (root; default BUILD_DIR: build)
#
# It runs inside a simulated host (private mount namespace, tests/harness/fake-host.sh) whose /dev
# holds the nodes of the largest host; the host's /etc and /dev are not touched. JCR_BENCH_RUNS
# sets the runs per command (default 20).
#
# --tsv prints tab-separated records instead of the prose (bench/report.sh reads them):
#   median_ms  COMMAND  CARDS  MS
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SIZES=(1 16 64)
DIES=8
if [ "${1:-}" = --tsv ]; then
  export JCR_BENCH_TSV=1
  shift
fi
if [ "${1:-}" != --inner ]; then
  BUILD=$(realpath "${1:-$ROOT/build}")
  # shellcheck disable=SC2015 # both tests, else the message
  [ -x "$BUILD/jentor-ctk" ] && [ -e "$BUILD/sim/libjtml.so" ] ||
    { echo "no $BUILD/jentor-ctk or $BUILD/sim/libjtml.so: build first" >&2; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "tools.sh: needs root (private mount namespace)" >&2; exit 1; }
  command -v hyperfine >/dev/null || { echo "tools.sh: needs hyperfine" >&2; exit 1; }
  max=${SIZES[-1]}
  nodes=(/dev/jttools:c:121:0)
  for ((c = 0; c < max; c++)); do
    nodes+=("/dev/jtpcie$c:c:124:$c" "/dev/jtpcie_ver$c:c:125:$c" "/dev/jtpcie_ctl$c:c:126:$c")
    for ((d = 0; d < DIES; d++)); do
      i=$((c * DIES + d))
      nodes+=("/dev/jtacc$i:c:120:$i" "/dev/dri/renderD$((128 + i)):c:122:$((128 + i))"
              "/dev/jtvideo$i:c:123:$i")
    done
  done
  w=$(mktemp -d)
  printf '[jentor-container-runtime]\n' >"$w.toml"
  rc=0
  unshare --mount --propagation private "$ROOT/tests/harness/fake-host.sh" "$w" "$w.toml" \
    "${nodes[@]}" -- bash "$0" --inner "$w" "$BUILD" || rc=$?
  rm -f "$w.toml"
  rmdir "$w"
  exit $rc
fi

W=$2 BUILD=$3
RUNS=${JCR_BENCH_RUNS:-20}
# inventory CARDS: a JX300 host of CARDS cards with DIES dies each, with bus ids.
inventory() {
  local c d i
  for ((c = 0; c < $1; c++)); do
    printf '[[card]]\ncardId = %d\ntype = "JX300"\nbusId = "0000:%02x:00.0"\n' "$c" "$c"
    printf 'pcie = ["jtpcie%d", "jtpcie_ver%d", "jtpcie_ctl%d"]\n' "$c" "$c" "$c"
    for ((d = 0; d < DIES; d++)); do
      i=$((c * DIES + d))
      printf '  [[card.die]]\n  jtacc = "jtacc%d"\n  render = "renderD%d"\n  video = "jtvideo%d"\n' \
        "$i" $((128 + i)) "$i"
    done
  done
}
export LD_LIBRARY_PATH=$BUILD/sim
for n in "${SIZES[@]}"; do
  inventory "$n" >"$W/host$n.toml"
  export JTML_SIM_INVENTORY=$W/host$n.toml
  "$BUILD/jentor-ctk" cdi generate --output "$W/spec.json" # fails loudly before timing
  for cmd in list "cdi generate"; do
    # shellcheck disable=SC2086
    hyperfine -N --style none --runs "$RUNS" --warmup 2 --export-json "$W/t.json" \
      "$BUILD/jentor-ctk $cmd$([ "$cmd" = list ] || echo " --output $W/spec.json")" >/dev/null
    ms=$(jq '.results[0].median * 1000 | . * 100 | round / 100' "$W/t.json")
    if [ -n "${JCR_BENCH_TSV:-}" ]; then
      printf 'median_ms\t%s\t%s\t%s\n' "$cmd" "$n" "$ms"
    else
      printf 'jentor-ctk %-13s %2d cards x %d dies: %8s ms (median of %d)\n' "$cmd" "$n" "$DIES" \
        "$ms" "$RUNS"
    fi
  done
done
