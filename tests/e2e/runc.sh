#!/usr/bin/env bash
# The shim called the way an engine calls runc, with the real runc behind it, on the simulated
# two-card host: create (with device injection), state, start, kill, delete.
#
#   bash tests/e2e/runc.sh SHIM SIMDIR CASE
#   CASE: all | card | die | card-and-die | none | unknown
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# CASE -> the value of JENTOR_VISIBLE_DEVICES ("-": no variable) and the nodes it chooses.
selection() {
  case $1 in
    all) value=all; chosen=("${JCR_NODES[@]}") ;;
    card) value=1; chosen=("$JCR_TOOLS" "${JCR_CARD1[@]}") ;;
    die) value=0.1; chosen=("$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}") ;;
    # a die of card 0 next to the whole of card 1; the card's PCIe nodes are not doubled
    card-and-die) value=" 1 , 0.0"; chosen=("$JCR_TOOLS" "${JCR_CARD1[@]}" "${JCR_PCIE0[@]}" "${JCR_DIE00[@]}") ;;
    none) value=-; chosen=() ;;
    unknown) value=0,2; chosen=() ;;  # 0 exists, 2 does not: the whole create fails
    *) echo "unknown case $1"; exit 2 ;;
  esac
}

shim() { LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY "$JCR_SHIM" --root "$R" "$@"; }
status() { shim state "$id" 2>/dev/null | jq -r .status; }
wait_status() {
  local i
  for ((i = 0; i < 100; i++)); do [ "$(status)" = "$1" ] && return 0; sleep 0.05; done
  return 1
}

# The bundle: runc's default spec, the probe as the process, CAP_MKNOD so the probe can try
# nodes that were not injected, a writable rootfs for its probe node.
make_bundle() {
  B=$JCR_W/bundle
  mkdir -p "$B"
  jcr_rootfs "$B/rootfs"
  runc spec --bundle "$B"
  local env='[]'
  [ "$value" != - ] && env=$(jq -nc --arg v "$value" '["JENTOR_VISIBLE_DEVICES=" + $v]')
  jq --arg rf "$B/rootfs" --argjson env "$env" --argjson probe "$(jcr_probe_args | jq -Rn '[inputs]')" '
      .process.terminal = false
    | .process.args = ["/bin/sh", "-c", "/bin/probe \"$@\"; exec sleep 600", "sh"] + $probe
    | .process.env += $env
    | .process.capabilities |= with_entries(.value += ["CAP_MKNOD"])
    | .root = {path: $rf, readonly: false}' "$B/config.json" >"$B/c" && mv "$B/c" "$B/config.json"
  cp "$B/config.json" "$JCR_W/config.orig.json"
}

# The rewritten config.json: the original with the chosen nodes appended as device entries (the
# control node first) and one allow rule per entry after the existing rules, as one compact line.
check_bundle() {
  local f=$B/config.json o=$JCR_W/config.orig.json
  jcr_check "config.json is one compact line" "0" "$(wc -l <"$f")"
  # the rewrite may leave out members that hold a zero value; everything else must survive
  local rest='del(.linux.devices, .linux.resources.devices) | walk(if type == "object" then
    with_entries(select(.value | . != false and . != 0 and . != "" and . != [] and . != {})) else . end)'
  jcr_check "the rest of config.json is kept" "$(jq -S "$rest" "$o")" "$(jq -S "$rest" "$f")"
  local want='' n p t ma mi mo
  for n in "${chosen[@]}"; do
    IFS=: read -r p t ma mi mo <<<"$n"
    want+="$p $t $ma:$mi mode=$((8#${mo:-666})) uid=0 gid=0"$'\n'
  done
  local got
  got=$(jq -r '.linux.devices[]? | "\(.path) \(.type) \(.major):\(.minor) mode=\(.fileMode) uid=\(.uid) gid=\(.gid)"' "$f")
  [ ${#chosen[@]} -gt 0 ] && jcr_check "the control node is the first device entry" \
    "/dev/jttools" "$(jq -r '.linux.devices[0].path' "$f")"
  jcr_check "device entries are the chosen nodes, each once" "$(sort <<<"${want%$'\n'}")" "$(sort <<<"$got")"
  jcr_check "existing rules stay in front, one allow rule per device entry follows" \
    "$(jq -c '.linux.resources.devices' "$o")" \
    "$(jq -c --slurpfile o "$o" '.linux.resources.devices[:($o[0].linux.resources.devices | length)]' "$f")"
  jcr_check "the appended rules allow exactly the device entries" \
    "$(jq -c '[.linux.devices[]? | {allow: true, type, major, minor, access: "rwm"}]' "$f")" \
    "$(jq -c --slurpfile o "$o" '.linux.resources.devices[($o[0].linux.resources.devices | length):]' "$f")"
}

scenario() {
  local case=$1 value chosen
  selection "$case"
  R=$JCR_W/runc
  id=jcr-e2e-runc-$case-$JCR_TAG
  make_bundle
  jcr_log "case $case: JENTOR_VISIBLE_DEVICES=${value}"
  shim create --bundle "$B" "$id" >"$JCR_W/out" 2>"$JCR_W/err"
  local rc=$? err
  err=$(cat "$JCR_W/err")

  if [ "$case" = unknown ]; then
    jcr_check "create of an unknown identifier exits 1" 1 "$rc"
    jcr_contains "the error names the step and the cause" "ERROR: $JCR_SHIM: addDevice error: device not found" "$err"
    jcr_check "the bundle's config.json is unchanged" "" "$(cmp "$JCR_W/config.orig.json" "$B/config.json" 2>&1)"
    jcr_check "no container was created" "" "$(status)"
    jcr_contains "the debug log holds the error" "ERROR: addDevice error: device not found" "$(cat /run/jentor-debug.log)"
    return
  fi

  jcr_check "create exits 0" 0 "$rc"
  [ "$rc" = 0 ] || { echo "  create's stderr: $err"; return; }
  # stderr of a create is the container's stderr too: only the library binding's line may be there
  if [ "$value" = - ]; then
    jcr_check "create writes nothing on stderr" "" "$err"
  else
    jcr_check "create writes only the library binding's line on stderr" "" "$(grep -v 'lookupSymbol jtmlShutDown:0' <<<"$err")"
  fi
  check_bundle
  jcr_check "state after create" created "$(status)"
  shim start "$id"
  jcr_check "start exits 0" 0 "$?"
  jcr_wait_for "$JCR_W/out" END 10 || jcr_fail "the container's probe did not finish"
  jcr_check "the container sees the chosen nodes, allowed, and no other node" \
    "$(jcr_expected "${chosen[@]}")" "$(cat "$JCR_W/out")"
  jcr_check "state after start" running "$(status)"
  shim kill "$id" KILL
  jcr_check "kill exits 0" 0 "$?"
  wait_status stopped
  jcr_check "state after kill" stopped "$(status)"
  shim delete "$id"
  jcr_check "delete exits 0" 0 "$?"
  jcr_contains "state after delete" "does not exist" "$(shim state "$id" 2>&1)"
}

JCR_CGROUPS=("jcr-e2e-runc-${3:-}-$JCR_TAG")  # runc delete removes it; not when a check failed first
jcr_main "$@"
