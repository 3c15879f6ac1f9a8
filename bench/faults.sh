#!/bin/bash
# Minor page faults of whole runs of the shim, each against its budget. A fault costs about 15 us
# on the virtual machines this runs on, and fault counts do not move with the machine's load, so
# they make a steady budget where wall time does not. Every count is the process and the runc
# stand-in (/bin/true) it hands over to, as /usr/bin/time -f %R reports them; the median of
# JCR_FAULT_RUNS runs (default 9).
#
#   bash bench/faults.sh [BUILD_DIR]     (root; default BUILD_DIR: build)
#
# Runs inside a simulated host (private mount namespace, tests/harness/fake-host.sh) with the
# default debug log and the two simulated cards of the end-to-end tests; the host's /etc and /dev
# are not touched. Exit status 1 when a count is over its budget.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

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

# faults CONFIG COMMAND...: the median minor-fault count of RUNS runs; CONFIG ("-": none) is put
# back as the bundle's config.json before every run.
faults() {
  local config=$1 r counts=()
  shift
  for r in $(seq "$RUNS"); do
    [ "$config" = - ] || cp "$W/$config" "$W/bundle/config.json"
    /usr/bin/time -o "$W/time" -f %R "$@" >/dev/null 2>&1 ||
      { echo "faults.sh: failed: $*" >&2; exit 1; }
    counts+=("$(cat "$W/time")")
  done
  printf '%s\n' "${counts[@]}" | sort -n | sed -n "$((RUNS / 2 + 1))p"
}

over=0
# row LABEL COUNT BUDGET
row() {
  local verdict=ok
  [ "$2" -le "$3" ] || { verdict=OVER; over=1; }
  printf '%-62s %6s %8s  %s\n' "$1" "$2" "$3" "$verdict"
}

floor=$(faults - "$(type -P env)" true)
state=$(faults - "$SHIM" state x)
small=$(faults small.json "$SHIM" create --bundle "$W/bundle" x)
large=$(faults large.json "$SHIM" create --bundle "$W/bundle" x)
all=$(faults all.json "$SHIM" create --bundle "$W/bundle" x)
[ "$(jq '.linux.devices | length' "$W/bundle/config.json")" = 19 ] ||
  { echo "faults.sh: the create with \"all\" did not add the 19 nodes" >&2; exit 1; }

echo "== minor page faults, process and runc stand-in (median of $RUNS runs)"
printf '%-62s %6s %8s\n' run faults budget
printf '%-62s %6s\n' "env true (one bare exec, for scale)" "$floor"
row "state x (pass-through)" "$state" $((floor + 10))
row "create, runc spec config, no devices" "$small" 175
row "create, $(($(stat -c %s "$W/large.json") / 1024)) KB config, no devices" "$large" 350
row "create, \"all\" on two simulated cards, runc spec config" "$all" $((small + 90))

# Where the faults of each create go, stage by stage (one run each; bench/create_profile.cpp).
if [ -x "$BUILD/bench/create_profile" ]; then
  for config in small.json large.json all.json; do
    echo "== stages of one create, $config"
    cp "$W/$config" "$W/bundle/config.json"
    "$BUILD/bench/create_profile" "$SHIM" "$W/bundle"
  done
fi
exit $over
