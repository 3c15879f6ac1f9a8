#!/bin/bash
# Runs every benchmark one after the other and prints their figures as the Markdown tables of
# docs/benchmarks.md: a header (date, build type, machine, load average before and after), then the
# shim's table and the device plugin's, each row with what it measures, the figure, its target or
# budget and the command that measures it on its own.
#
#   bash bench/report.sh [--quick] [BUILD_DIR]     (root; default BUILD_DIR: build)
#
# The build needs: jentor-container-runtime jtml_sim oci_bench oci_peak create_profile plugin_bench
# jentor-device-plugin (a Release build for figures worth writing down). It runs, in this order:
#   bench/faults.sh --tsv          JCR_FAULT_RUNS runs per count (default 9; --quick 3)
#   bench/passthrough.sh --tsv     JCR_REPORT_RUNS runs per command (default 100; --quick 20) in
#                                  JCR_REPORT_ROUNDS rounds (default 5; --quick 2); the script on
#                                  its own does 300
#   bench/oci_bench                JCR_REPORT_REPS repetitions (default 5; --quick 1, shorter)
#   bench/oci_peak                 under /usr/bin/time -f %M, JCR_REPORT_PEAK_RUNS runs each way
#                                  (default 3; --quick 1)
#   bench/plugin_bench             as it is (--quick: shorter Allocate runs)
#   bench/tools.sh --tsv           20 runs per command (--quick 3)
# --quick is a smoke check that everything runs, not a source of figures. Exit status: 0 when
# every benchmark ran (a budget not met shows in the table), 1 otherwise.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

QUICK=
if [ "${1:-}" = --quick ]; then QUICK=1; shift; fi
BUILD_ARG=${1:-build}
BUILD=$(realpath "${1:-$ROOT/build}")
for f in CMakeCache.txt jentor-container-runtime jentor-device-plugin sim/libjtml.so \
         bench/oci_bench bench/oci_peak bench/create_profile bench/plugin_bench \
         bench/jentor-device-plugin-shared-grpc; do
  [ -e "$BUILD/$f" ] || { echo "report.sh: no $BUILD/$f: build first" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "report.sh: needs root (the simulated hosts)" >&2; exit 1; }
for tool in jq hyperfine runc; do
  command -v $tool >/dev/null || { echo "report.sh: needs $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "report.sh: needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

if [ -n "$QUICK" ]; then
  FAULT_RUNS=${JCR_FAULT_RUNS:-3} RUNS=${JCR_REPORT_RUNS:-20} ROUNDS=${JCR_REPORT_ROUNDS:-2}
  REPS=${JCR_REPORT_REPS:-1} PEAK_RUNS=${JCR_REPORT_PEAK_RUNS:-1}
  MIN_TIME=(--benchmark_min_time=0.05)
else
  FAULT_RUNS=${JCR_FAULT_RUNS:-9} RUNS=${JCR_REPORT_RUNS:-100} ROUNDS=${JCR_REPORT_ROUNDS:-5}
  REPS=${JCR_REPORT_REPS:-5} PEAK_RUNS=${JCR_REPORT_PEAK_RUNS:-3}
  MIN_TIME=()
fi

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
loadavg() { cut -d' ' -f1-3 /proc/loadavg | sed 's/ /, /g'; }
load_before=$(loadavg)
failed=0
# step NAME COMMAND...: runs a benchmark, its standard output into $T/NAME; a failure is reported
# and the report goes on without it.
step() {
  local name=$1
  shift
  echo "report.sh: $name ..." >&2
  "$@" >"$T/$name" || { echo "report.sh: $name exited with $?" >&2; [ -s "$T/$name" ] || failed=1; }
}

step faults env JCR_FAULT_RUNS="$FAULT_RUNS" bash "$ROOT/bench/faults.sh" --tsv "$BUILD"
step passthrough env JCR_BENCH_RUNS="$RUNS" JCR_BENCH_ROUNDS="$ROUNDS" \
  bash "$ROOT/bench/passthrough.sh" --tsv "$BUILD"
step oci_bench "$BUILD/bench/oci_bench" --benchmark_repetitions="$REPS" \
  --benchmark_format=json "${MIN_TIME[@]}"
"$BUILD/bench/oci_peak" --write "$T/large.json" >/dev/null
peak() {
  local r
  for r in $(seq "$PEAK_RUNS"); do
    /usr/bin/time -o "$T/time" -f %M "$BUILD/bench/oci_peak" "$@" "$T/large.json" >"$T/peak.out"
    cat "$T/time"
  done | sort -n | sed -n '1p;$p' | paste -sd ' '
}
echo "report.sh: oci_peak ..." >&2
peak_dropped=$(peak) peak_kept=$(peak --keep-text)
peak_limit=$(sed -n 's/^limit .* = \([0-9]*\) KiB$/\1/p' "$T/peak.out")
step plugin_bench "$BUILD/bench/plugin_bench" --benchmark_format=json "${MIN_TIME[@]}"
step tools env JCR_BENCH_RUNS="$([ -n "$QUICK" ] && echo 3 || echo 20)" \
  bash "$ROOT/bench/tools.sh" --tsv "$BUILD"
load_after=$(loadavg)

# --- reading the records ---
# field FILE KEY1 KEY2 N: field N of the tab-separated record of FILE whose first fields are KEY1
# KEY2 ("-" when there is none).
field() { awk -F'\t' -v a="$2" -v b="$3" -v n="$4" '$1 == a && $2 == b { print $n; f = 1; exit }
  END { if (!f) print "-" }' "$T/$1"; }
verdict() { # verdict FIGURE LIMIT: "met" when FIGURE <= LIMIT
  awk -v f="$1" -v l="$2" 'BEGIN { print (f != "-" && f + 0 <= l + 0) ? "met" : "**not met**" }'
}
range() { # range "LOW HIGH"
  local lo hi
  read -r lo hi <<<"$1"
  if [ -z "$hi" ] || [ "$lo" = "$hi" ]; then echo "${lo:--}"; else echo "$lo to $hi"; fi
}

fault_cell() { # fault_cell RUN: "N faults, peak A to B KiB"
  echo "$(field faults faults "$1" 3) faults, peak $(range "$(field faults faults "$1" 5) \
    $(field faults faults "$1" 6)") KiB"
}
budget_cell() { # budget_cell RUN TEXT
  local b
  b=$(field faults faults "$1" 4)
  [ "$2" = "$b" ] || b="$2 = $b"
  echo "$b faults: $(verdict "$(field faults faults "$1" 3)" "${b##* }")"
}
stage_cell() { # stage_cell CONFIG
  awk -F'\t' -v c="$1" '$1 == "stage" && $2 == c && $3 != "total" {
      s = s (s ? ", " : "") $3 " " $4 ($3 == "decode" || $3 == "inject" ? " (" $5 " ms)" : "") }
    $1 == "stage" && $2 == c && $3 == "total" { t = $4 " faults, " $5 " ms" }
    END { print (s ? s "; total " t : "-") }' "$T/faults"
}
ratio_cell() { # ratio_cell NAME: "R (median of N rounds of M runs: r1, r2, ...)"
  local r rounds
  r=$(field passthrough ratio "$1" 3)
  rounds=$(field passthrough ratio "$1" 5)
  echo "$r (median of $ROUNDS rounds of $((RUNS / ROUNDS)) runs: ${rounds// /, })"
}
us() { # us GROUP COMMAND: the median time in ms
  awk -F'\t' -v g="$1" -v c="$2" '$1 == "median_us" && $2 == g && $3 == c { printf "%.2f", $4 / 1000 }' \
    "$T/passthrough"
}

# oci_bench NAME: "median MiB/s (lowest to highest of the repetitions)" of that benchmark.
codec_cell() {
  jq -r --arg n "$1" '[.benchmarks[] | select(.run_name | split("/")[0] == $n)] as $b
    | ($b | map(select(.run_type == "iteration") | .bytes_per_second / 1048576 | round)) as $it
    | ($b | map(select(.aggregate_name == "median"))[0].bytes_per_second // ($it | .[0] * 1048576)
       | . / 1048576 | round) as $m
    | if ($it | length) == 0 then "-"
      elif ($it | length) == 1 then "\($m) MiB/s"
      else "\($m) MiB/s (\($it | min) to \($it | max))" end' "$T/oci_bench" 2>/dev/null || echo -
}
input_kb=$(jq -r '[.benchmarks[] | select(.run_name | startswith("DecodeEncode/")) | .input_bytes][0] / 1024
  | round' "$T/oci_bench" 2>/dev/null || echo -)
decode_encode_mbs=$(jq -r '[.benchmarks[] | select(.run_name | startswith("DecodeEncode/"))] as $b
  | (($b | map(select(.aggregate_name == "median"))[0]) // $b[0]).bytes_per_second / 1e6' \
  "$T/oci_bench" 2>/dev/null || echo -)

# plugin_bench NAME: "T ms" (and "; C ms CPU of the plugin" with the counter), or the reason it
# was skipped.
plugin_cell() {
  jq -r --arg n "$1" '[.benchmarks[] | select(.run_name == $n or (.run_name | startswith($n + "/")))][0]
    | if . == null then "-"
      elif .error_occurred then "skipped: \(.error_message)"
      else "\(.real_time * 100 | round / 100) \(.time_unit) wall"
        + (if .plugin_cpu_ms then ", \(.plugin_cpu_ms * 100 | round / 100) ms CPU of the plugin and its sessions" else "" end)
        + (if .cpu_ms then ", \(.cpu_ms * 100 | round / 100) ms CPU" else "" end)
        + " (\(.iterations) \(if .cpu_ms then "runs" else "calls" end))" end' "$T/plugin_bench" 2>/dev/null || echo -
}
# The target cell of a plugin row: TARGET-TEXT and a jq condition on the row's wall time in ms
# (ms) and its plugin CPU (cpu), both made from the benchmark's own units.
plugin_target() {
  jq -r --arg n "$1" --arg text "$2" '[.benchmarks[]
      | select(.run_name == $n or (.run_name | startswith($n + "/")))][0]
    | if . == null or .error_occurred then $text
      else (.real_time * ({"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}[.time_unit] // 1)) as $ms
        | (.plugin_cpu_ms // 0) as $cpu
        | $text + ": " + (if ('"$3"') then "met" else "**not met**" end) end' \
    "$T/plugin_bench" 2>/dev/null || echo "$2"
}
startup_cell() {
  jq -r --arg n "$1" '[.benchmarks[] | select(.run_name | startswith($n + "/"))][0]
    | if . == null then "-"
      elif .error_occurred then "skipped: \(.error_message)"
      else "\(.real_time * 10 | round / 10) \(.time_unit), mean of \(.iterations) starts" end' \
    "$T/plugin_bench" 2>/dev/null || echo -
}

# --- the report ---
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
os=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}")
large_kb=$(awk -F'\t' '$1 == "large_kb" { print $2 }' "$T/faults")
fault_runs=$(awk -F'\t' '$1 == "runs" { print $2 }' "$T/faults")
pt_ratio=$(field passthrough ratio pass-through 3)
create_ratio=$(field passthrough ratio create 3)

echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') by \`bash bench/report.sh${QUICK:+ --quick} $BUILD_ARG\`:" \
  "${build_type:-unknown} build; $(nproc) CPUs ($cpu), Linux $(uname -r)${os:+, $os};" \
  "load average (1, 5, 15 min) $load_before before, $load_after after."
echo
echo "| what | figure | target/budget | measured with |"
echo "| --- | --- | --- | --- |"
echo "| pass-through: \`jentor-container-runtime state x\` handing over to runc, against \`runc state x\` |" \
  "$(ratio_cell pass-through) times runc's time; $(us state shim) ms against $(us state runc) ms |" \
  "at most 1.15: $(verdict "$pt_ratio" 1.15) |" \
  "\`bash bench/passthrough.sh build\` (root; $((RUNS / ROUNDS * ROUNDS)) runs here, 300 on its own) |"
echo "| for scale: one bare extra exec of a small C program, \`env runc state x\`, against \`runc state x\` |" \
  "$(ratio_cell env-floor); $(us state env) ms | none: the floor any extra exec sets | same script |"
echo "| create with \`JENTOR_VISIBLE_DEVICES=all\` on two simulated cards (19 devices added), against the pass-through \`state x\`, both handing over to a runc that exits at once |" \
  "$(ratio_cell create); create $(us create create) ms, \`state x\` $(us create state) ms |" \
  "at most 2: $(verdict "$create_ratio" 2) | same script |"
echo "| minor page faults of a whole run, the process and the runc stand-in (\`/bin/true\`) it hands over to, median of $fault_runs runs, with the peak resident size (lowest to highest): \`env true\` (one bare exec, for scale) |" \
  "$(fault_cell floor) | none | \`bash bench/faults.sh build\` (root) |"
echo "| the same: \`state x\` (pass-through) | $(fault_cell state) |" \
  "$(budget_cell state "\`env true\` + 10") | same script |"
echo "| the same: create, \`runc spec\` config, no devices | $(fault_cell small) |" \
  "$(budget_cell small 175) | same script |"
echo "| the same: create, $large_kb KB config (hundreds of mounts and env entries, 5500 annotations, a seccomp profile), no devices |" \
  "$(fault_cell large) | $(budget_cell large 350) | same script |"
echo "| the same: create with \`all\` on two simulated cards, \`runc spec\` config | $(fault_cell all) |" \
  "$(budget_cell all "the no-device create + 90") | same script |"
for c in small all large; do
  case $c in
    small) what="\`runc spec\` config, no devices" ;;
    all) what="\`all\` on two simulated cards" ;;
    large) what="$large_kb KB config, no devices" ;;
  esac
  echo "| one create stage by stage, faults (exec: the stand-in's exec and run, the total less the stages): $what |" \
    "$(stage_cell $c) | none | printed by the same script; \`build/bench/create_profile SHIM BUNDLE\` |"
done
echo "| \`config.json\` decode + encode of the $input_kb KB config, wall time | $(codec_cell DecodeEncode) |" \
  "250 MB/s: $(awk -v f="$decode_encode_mbs" 'BEGIN { print (f != "-" && f >= 250) ? "met" : "**not met**" }') |" \
  "\`build/bench/oci_bench --benchmark_repetitions=$REPS\` (median, lowest to highest) |"
echo "| decode alone, wall time | $(codec_cell Decode) | none | same |"
echo "| decode as the create does it, strings borrowed from the text, wall time | $(codec_cell DecodeBorrowing) | none | same |"
echo "| encode to one string, CPU time | $(codec_cell Encode) | none | same |"
echo "| encode in 16 KiB pieces, as the create writes, CPU time | $(codec_cell EncodePieces) | none | same |"
echo "| peak memory of that decode + encode, whole process, text dropped after decoding |" \
  "$(range "$peak_dropped") KiB (runs: $PEAK_RUNS) | 4 x file + 2 MiB = ${peak_limit:--} KiB:" \
  "$(verdict "${peak_dropped##* }" "${peak_limit:-0}") |" \
  "\`build/bench/oci_peak --write /tmp/big.json; /usr/bin/time -f %M build/bench/oci_peak /tmp/big.json\` |"
echo "| the same, text kept until the end | $(range "$peak_kept") KiB (runs: $PEAK_RUNS) | none |" \
  "the same with \`--keep-text\` |"
echo
echo "\`jentor-device-plugin\` on the simulated two-card host:"
echo
echo "| what | figure | target/budget | measured with |"
echo "| --- | --- | --- | --- |"
# shellcheck disable=SC2016 # a jq condition, expanded by jq
echo "| start to registration: process start until its \`Register\` call reaches the stand-in kubelet |" \
  "$(startup_cell Startup/plugin) | $(plugin_target Startup/plugin "under 50 ms" '$ms < 50') |" \
  "\`build/bench/plugin_bench --benchmark_filter=Startup\` (root) |"
echo "| the same, for scale: the plugin linked against the shared gRPC, absl and protobuf libraries (\`build/bench/jentor-device-plugin-shared-grpc\`) |" \
  "$(startup_cell Startup/shared_grpc) | none | same |"
echo "| the program's own start: \`jentor-device-plugin --version\`, fork to exit (loading, binding and starting the program before any work) |" \
  "$(plugin_cell ProcessStart/plugin) | none | \`build/bench/plugin_bench --benchmark_filter=ProcessStart\` |"
echo "| the same, linked against the shared libraries | $(plugin_cell ProcessStart/shared_grpc) | none | same |"
for s in env cdi device_specs; do
  # shellcheck disable=SC2016 # a jq condition, expanded by jq
  echo "| one \`Allocate\` of one die, answer included: \`${s/_/-}\` | $(plugin_cell "Allocate/$s") |" \
    "$(plugin_target "Allocate/$s" "under 1 ms wall, 0.3 ms CPU" '$ms < 1 and $cpu < 0.3') |" \
    "\`build/bench/plugin_bench --benchmark_filter=Allocate\` (root; counter \`plugin_cpu_ms\`) |"
done
# plugin_ms NAME: the row's wall time in ms ("-" when it did not run).
plugin_ms() {
  jq -r --arg n "$1" '[.benchmarks[] | select(.run_name == $n or (.run_name | startswith($n + "/")))][0]
    | if . == null or .error_occurred then "-"
      else .real_time * ({"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}[.time_unit] // 1) end' \
    "$T/plugin_bench" 2>/dev/null || echo -
}
rpc_ms=$(plugin_ms TrivialRpc64x8)
echo
echo "\`jentor-device-plugin\` serving dies on a simulated host of 64 JX300 cards x 8 dies (1,729 device nodes):"
echo
echo "| what | figure | target/budget | measured with |"
echo "| --- | --- | --- | --- |"
echo "| a trivial RPC: \`GetDevicePluginOptions\`, which reads nothing (the anchor of the \`Allocate\` rows) |" \
  "$(plugin_cell TrivialRpc64x8) | none | \`build/bench/plugin_bench --benchmark_filter=64x8\` (root) |"
for w in first last every last_device_specs; do
  case $w in
    first) what="the first-listed die" ;;
    last) what="the last-listed die" ;;
    every) what="every die in turn (the mean over the 512)" ;;
    last_device_specs) what="the last-listed die, \`device-specs\`" ;;
  esac
  ms=$(plugin_ms "Allocate64x8/$w")
  ratio=$(awk -v a="$ms" -v r="$rpc_ms" 'BEGIN { print (a != "-" && r != "-" && r > 0) ? sprintf("%.2f", a / r) : "-" }')
  echo "| one \`Allocate\` of $what, answer included (\`env\` unless named) |" \
    "$(plugin_cell "Allocate64x8/$w"); $ratio times the trivial RPC |" \
    "under 4 times the trivial RPC: $(verdict "$ratio" 3.9999) | same |"
done
gone=$(jq -r '[.benchmarks[] | select(.run_name | startswith("NodeGone64x8/"))][0]
  | if . == null then "-" elif .error_occurred then "skipped: \(.error_message)"
    else "\(.real_time * 10 | round / 10) \(.time_unit), mean of \(.iterations) removals" end' \
  "$T/plugin_bench" 2>/dev/null || echo -)
echo "| a die's node removed, until the ListAndWatch stream reports the die Unhealthy (interval 10 min: the node watch notices) |" \
  "$gone | under 100 ms: $(verdict "$(plugin_ms NodeGone64x8)" 99.999) | \`build/bench/plugin_bench --benchmark_filter=NodeGone\` (root) |"
idle=$(jq -r '[.benchmarks[] | select(.run_name | startswith("IdleCpu64x8/"))][0]
  | if . == null or .error_occurred then "-" else .cpu_percent * 100 | round / 100 end' \
  "$T/plugin_bench" 2>/dev/null || echo -)
echo "| idle CPU of the plugin and its library sessions over 20 s, default interval (2 s), one stream open |" \
  "${idle}% of a core | under 0.5%: $(verdict "$idle" 0.49999) | \`build/bench/plugin_bench --benchmark_filter=IdleCpu\` (root) |"
echo
echo "\`jentor-ctk\` on simulated JX300 hosts of 8 dies a card:"
echo
echo "| what | figure | target/budget | measured with |"
echo "| --- | --- | --- | --- |"
tools_ms() { awk -F'\t' -v c="$1" -v n="$2" '$1 == "median_ms" && $2 == c && $3 == n { print $4 }' "$T/tools"; }
for n in 1 16 64; do
  gen=$(tools_ms "cdi generate" "$n") list=$(tools_ms list "$n")
  target=none
  [ "$n" = 64 ] && target="under 500 ms: $(awk -v f="${gen:--}" 'BEGIN { print (f != "-" && f < 500) ? "met" : "**not met**" }')"
  echo "| \`cdi generate\` of $n cards x 8 dies, against \`list\` of the same host (one library session each: the anchor) |" \
    "${gen:--} ms, \`list\` ${list:--} ms | $target | \`bash bench/tools.sh build\` (root) |"
done
exit $failed
