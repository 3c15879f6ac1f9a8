#!/bin/bash
# Whole-process costs of the shim, measured with hyperfine, and their ratios:
#  1. pass-through: `jentor-container-runtime state x` handing over to the real runc, against
#     `runc state x` alone, in one run (target: at most 1.15);
#  2. create: `jentor-container-runtime create` on `runc spec`'s config.json with
#     JENTOR_VISIBLE_DEVICES=all on a simulated host of two cards (the simulated libjtml.so),
#     against the pass-through `state x`, both handing over to a runc stand-in that exits at once,
#     in one run (target: at most 2). config.json is put back before every run.
#
#   bash bench/passthrough.sh [--tsv] [BUILD_DIR]     (root; default BUILD_DIR: build)
#
# It runs inside a simulated host (private mount namespace, tests/harness/fake-host.sh) that holds
# the settings file with the default debug log and the two cards' device nodes; the host's /etc and
# /dev are not touched. JCR_BENCH_RUNS sets the number of runs per command (default 300),
# JCR_BENCH_ROUNDS the number of rounds they are split into (default 5).
#
# --tsv prints tab-separated records instead of the prose (bench/report.sh reads them):
#   runs    RUNS  ROUNDS
#   median_us  GROUP  COMMAND  US          (the median over the rounds of each round's median)
#   ratio   NAME  MEDIAN  TARGET|-  ROUND1 ROUND2 ...
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --tsv ]; then
  export JCR_BENCH_TSV=1
  shift
fi
if [ "${1:-}" != --inner ]; then
  BUILD=$(realpath "${1:-$ROOT/build}")
  # shellcheck disable=SC2015 # both tests, else the message
  [ -x "$BUILD/jentor-container-runtime" ] && [ -e "$BUILD/sim/libjtml.so" ] ||
    { echo "no $BUILD/jentor-container-runtime or $BUILD/sim/libjtml.so: build first" >&2; exit 1; }
  [ "$(id -u)" = 0 ] || { echo "passthrough.sh: needs root (private mount namespace)" >&2; exit 1; }
  command -v hyperfine >/dev/null || { echo "passthrough.sh: needs hyperfine (apt-get install hyperfine)" >&2; exit 1; }
  # shellcheck source=bench/simhost.sh
  . "$ROOT/bench/simhost.sh"
  run_on_simhost "$0" "$BUILD"
  exit $?
fi

W=$2 BUILD=$3
SHIM=$BUILD/jentor-container-runtime
RUNC=$(command -v runc)
RUNS=${JCR_BENCH_RUNS:-300}
ROUNDS=${JCR_BENCH_ROUNDS:-5}

# measure NAME [OPTION...] -- COMMAND...: ROUNDS hyperfine runs of RUNS/ROUNDS runs per command
# each. Every round compares the commands under the same load; on a shared machine the median of
# the rounds' ratios is steadier than one long run.
measure() {
  local name=$1 opts=() r
  shift
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  for r in $(seq "$ROUNDS"); do
    hyperfine -N -i --warmup 20 --runs $((RUNS / ROUNDS)) --style none "${opts[@]}" \
      --export-json "$W/$name.$r.json" "$@" >/dev/null 2>&1
  done
  jq -s . "$W/$name".[0-9]*.json >"$W/$name.json"
}
TSV=${JCR_BENCH_TSV:-}
# medians NAME KEY...: each command's median time (the median of the rounds' medians), the first
# command as the first KEY and so on.
medians() {
  local name=$1
  shift
  jq -r --arg keys "$*" --arg name "$name" --arg tsv "$TSV" '[.[].results] | transpose
    | to_entries[] | .key as $k
    | (.value | map(.median) | sort | .[length / 2 | floor] * 1e6 | round) as $m
    | if $tsv != "" then "median_us\t\($name)\t\($keys | split(" ") | .[$k])\t\($m)"
      else "  \(.value[0].command): median \($m) us" end' "$W/$name.json"
}
# ratio NAME KEY LABEL TARGET I: command I against the last command of measure NAME, the median of
# the rounds' ratios.
ratio() {
  jq -r --arg key "$2" --arg name "$3" --arg target "$4" --argjson i "$5" --arg tsv "$TSV" '
    [.[].results | .[$i].median / .[-1].median | . * 1000 | round / 1000] as $r
    | ($r | sort | .[length / 2 | floor]) as $m
    | if $tsv != "" then "ratio\t\($key)\t\($m)\t\(if $target == "" then "-" else $target end)\t\($r | map(tostring) | join(" "))"
      else "\($name) ratio: \($m) (median of \($r | length) rounds: \($r | map(tostring) | join(" ")))"
        + (if $target == "" then "" else "; target: at most \($target)" end) end' "$W/$1.json"
}
# say TEXT: a heading, left out of the tab-separated records.
say() { [ -n "$TSV" ] || echo "$@"; }

[ -z "$TSV" ] || printf 'runs\t%s\t%s\n' "$RUNS" "$ROUNDS"
say "== pass-through: shim state x vs runc state x ($RUNS runs each, $ROUNDS rounds)"
cd "$W"
# For scale: the same hand-off, with the same environment, by env(1), a small C program that does
# nothing but exec runc. Its ratio is the floor that one extra exec sets on this machine.
measure state -- "$SHIM state x" "$(type -P env) $RUNC state x" "$RUNC state x"
medians state shim env runc
ratio state pass-through pass-through 1.15 0
ratio state env-floor "env runc (one bare exec, the floor)" "" 1

# --- create against pass-through, both handing over to a runc that exits at once ---
mkdir -p "$W/stand-in" "$W/bundle"
cp "$(type -P true)" "$W/stand-in/runc"
runc spec --bundle "$W"
jq '.process.env += ["JENTOR_VISIBLE_DEVICES=all"]' "$W/config.json" >"$W/config.base.json"
cp "$ROOT/tests/data/hosts/two-cards.toml" "$W/inventory.toml"
export PATH="$W/stand-in:$PATH" LD_LIBRARY_PATH="$BUILD/sim" JTML_SIM_INVENTORY="$W/inventory.toml"
cp "$W/config.base.json" "$W/bundle/config.json"
"$SHIM" create --bundle "$W/bundle" x 2>/dev/null ||
  { echo "passthrough.sh: the create does not succeed on the simulated host" >&2; exit 1; }
[ "$(jq '.linux.devices | length' "$W/bundle/config.json")" = 19 ] ||
  { echo "passthrough.sh: the create did not add the 19 nodes" >&2; exit 1; }

say "== create with \"all\" on two simulated cards vs pass-through state, runc stand-in ($RUNS runs each, $ROUNDS rounds)"
measure create --prepare "cp $W/config.base.json $W/bundle/config.json" -- \
  "$SHIM create --bundle $W/bundle x" "$SHIM state x"
medians create create state
ratio create create create 2 0
