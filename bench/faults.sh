#!/bin/bash
# Minor page faults of whole runs of the shim, each against its budget. Fault counts do not move
# with the machine's load, so they make a steady budget where wall time does not. Every count is
# the process and the runc stand-in (/bin/true) it hands over to, as /usr/bin/time -f %R reports
# them; the median of JCR_FAULT_RUNS runs (default 9). The peak resident size (%M, the largest of
# the two processes) is printed beside it, as the lowest and highest of those runs.
#
#   bash bench/faults.sh [--tsv] [BUILD_DIR]     (root; default BUILD_DIR: build)
#
# --tsv prints tab-separated records instead of the tables (bench/report.sh reads them):
#   faults  RUN  MEDIAN  BUDGET|-  PEAK_KIB_MIN  PEAK_KIB_MAX
#   stage   CONFIG  STAGE  FAULTS  MS|-
#   runs    N
#   large_kb  SIZE
#
# Runs inside a simulated host (private mount namespace, tests/harness/fake-host.sh) with the
# default debug log and the two simulated cards of the end-to-end tests; the host's /etc and /dev
# are not touched. Exit status 1 when a count is over its budget.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --tsv ]; then
  export JCR_BENCH_TSV=1
  shift
fi
if [ "${1:-}" != --inner ]; then
  BUILD=$(realpath "${1:-$ROOT/build}")
  for f in jentor-container-runtime sim/libjtml.so bench/oci_peak; do
    [ -e "$BUILD/$f" ] || { echo "faults.sh: no $BUILD/$f: build first" >&2; exit 1; }
  done
  [ "$(id -u)" = 0 ] || { echo "faults.sh: needs root (private mount namespace)" >&2; exit 1; }
  [ -x /usr/bin/time ] || { echo "faults.sh: needs /usr/bin/time (apt-get install time)" >&2; exit 1; }
  # shellcheck source=bench/simhost.sh
  . "$ROOT/bench/simhost.sh"
  run_on_simhost "$0" "$BUILD"
  exit $?
fi

W=$2 BUILD=$3
SHIM=$BUILD/jentor-container-runtime
RUNS=${JCR_FAULT_RUNS:-9}
mkdir -p "$W/stand-in" "$W/bundle"
cp "$(type -P true)" "$W/stand-in/runc"
runc spec --bundle "$W"
export PATH="$W/stand-in:$PATH" LD_LIBRARY_PATH="$BUILD/sim" JTML_SIM_INVENTORY="$W/inventory.toml"
cp "$ROOT/tests/data/hosts/two-cards.toml" "$W/inventory.toml"
mv "$W/config.json" "$W/small.json"
jq '.process.env += ["JENTOR_VISIBLE_DEVICES=all"]' "$W/small.json" >"$W/all.json"
"$BUILD/bench/oci_peak" --write "$W/large.json" >/dev/null

# faults CONFIG COMMAND...: "MEDIAN PEAK_MIN PEAK_MAX" of RUNS runs: the median minor-fault
# count and the range of the peak resident size in KiB; CONFIG ("-": none) is put back as the
# bundle's config.json before every run.
faults() {
  local config=$1 counts=() peaks=()
  shift
  for _ in $(seq "$RUNS"); do
    [ "$config" = - ] || cp "$W/$config" "$W/bundle/config.json"
    /usr/bin/time -o "$W/time" -f '%R %M' "$@" >/dev/null 2>&1 ||
      { echo "faults.sh: failed: $*" >&2; exit 1; }
    read -r count peak <"$W/time"
    counts+=("$count") peaks+=("$peak")
  done
  echo "$(printf '%s\n' "${counts[@]}" | sort -n | sed -n "$((RUNS / 2 + 1))p")" \
    "$(printf '%s\n' "${peaks[@]}" | sort -n | sed -n '1p;$p' | paste -sd ' ')"
}

TSV=${JCR_BENCH_TSV:-}
over=0
# row NAME LABEL "MEDIAN PEAK_MIN PEAK_MAX" [BUDGET]
row() {
  local verdict=ok count min max
  read -r count min max <<<"$3"
  if [ -n "${4:-}" ] && [ "$count" -gt "$4" ]; then verdict=OVER; over=1; fi
  if [ -n "$TSV" ]; then
    printf 'faults\t%s\t%s\t%s\t%s\t%s\n' "$1" "$count" "${4:--}" "$min" "$max"
  else
    printf '%-62s %6s %8s %12s  %s\n' "$2" "$count" "${4:--}" "$min-$max" "${4:+$verdict}"
  fi
}

floor=$(faults - "$(type -P env)" true)
state=$(faults - "$SHIM" state x)
small=$(faults small.json "$SHIM" create --bundle "$W/bundle" x)
large=$(faults large.json "$SHIM" create --bundle "$W/bundle" x)
all=$(faults all.json "$SHIM" create --bundle "$W/bundle" x)
[ "$(jq '.linux.devices | length' "$W/bundle/config.json")" = 19 ] ||
  { echo "faults.sh: the create with \"all\" did not add the 19 nodes" >&2; exit 1; }
large_kb=$(($(stat -c %s "$W/large.json") / 1024))

if [ -n "$TSV" ]; then
  printf 'runs\t%s\nlarge_kb\t%s\n' "$RUNS" "$large_kb"
else
  echo "== minor page faults, process and runc stand-in (median of $RUNS runs)"
  printf '%-62s %6s %8s %12s\n' run faults budget "peak KiB"
fi
row floor "env true (one bare exec, for scale)" "$floor"
row state "state x (pass-through)" "$state" $((${floor%% *} + 10))
row small "create, runc spec config, no devices" "$small" 175
row large "create, $large_kb KB config, no devices" "$large" 350
row all "create, \"all\" on two simulated cards, runc spec config" "$all" $((${small%% *} + 90))

# Where the faults of each create go, stage by stage (one run each; bench/create_profile.cpp).
if [ -x "$BUILD/bench/create_profile" ]; then
  for config in small all large; do
    cp "$W/$config.json" "$W/bundle/config.json"
    if [ -n "$TSV" ]; then
      "$BUILD/bench/create_profile" "$SHIM" "$W/bundle" |
        awk -v c="$config" 'NR > 1 { printf "stage\t%s\t%s\t%s\t%s\n", c, $1, $2, $3 }'
    else
      echo "== stages of one create, $config.json"
      "$BUILD/bench/create_profile" "$SHIM" "$W/bundle"
    fi
  done
fi
exit $over
