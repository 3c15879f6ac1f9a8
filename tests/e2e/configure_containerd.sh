#!/usr/bin/env bash
# `jentor-ctk runtime configure --engine containerd` on a private config.toml that names no
# runtime: `containerd config dump` shows the CRI runtime handler with the shim as its binary, the
# daemon's CRI service loads and answers Version, and a container runs through that binary with
# ctr on the simulated two-card host; `runtime remove` takes the handler out.
#
#   bash tests/e2e/configure_containerd.sh SHIM SIMDIR CTK CRI_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# handler FILE: "BinaryName runtime_type default" of the handler jentor in a dumped configuration
handler() {
  python3 -c 'import sys, tomllib
c = tomllib.load(open(sys.argv[1], "rb"))["plugins"]["io.containerd.grpc.v1.cri"]["containerd"]
r = c["runtimes"].get("jentor")
print(r["options"]["BinaryName"], r["runtime_type"], c["default_runtime_name"]) if r else print(sorted(c["runtimes"]), c["default_runtime_name"])' "$1"
}

# dump: containerd's merged configuration of the file in $C/dump.
dump() {
  containerd --config "$C/config.toml" config dump >"$C/dump" 2>"$C/dump.err" && return 0
  jcr_fail "containerd config dump"; cat "$C/dump.err"; return 1
}

scenario() {
  local CTK=$1 TOOL=$2
  # shellcheck disable=SC2015 # both tests, else the skip
  command -v containerd >/dev/null && command -v ctr >/dev/null ||
    { echo "SKIP: containerd is not installed"; exit 77; }
  [ -n "${JCR_W:-}" ] || { echo "FAIL: not inside the simulated host"; exit 1; }
  C=$JCR_W/ctrd
  local RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime out
  mkdir -p "$C" "$JCR_W/bin"
  jcr_rootfs "$RF"
  jcr_wrapper "$RT"
  printf '%s\n' 'version = 2' "root = \"$C/root\"" "state = \"$C/state\"" '' \
    '# every path of this daemon is private to the test' '[grpc]' "  address = \"$C/sock\"" \
    '[ttrpc]' "  address = \"$C/sock.ttrpc\"" '[plugins."io.containerd.internal.v1.opt"]' \
    "  path = \"$C/opt\"" >"$C/config.toml"

  jcr_log "jentor-ctk runtime configure --engine containerd --set-as-default"
  out=$("$CTK" runtime configure --engine containerd --config "$C/config.toml" --path "$RT" --set-as-default)
  jcr_contains "it names the restart it leaves to the user" "systemctl restart containerd" "$out"
  jcr_contains "the user's comment survives" "# every path of this daemon is private to the test" \
    "$(cat "$C/config.toml")"
  dump || return
  local bin
  bin=$(handler "$C/dump")
  jcr_check "config dump: handler jentor with the shim as its binary, the runc v2 shim, the default" \
    "$RT io.containerd.runc.v2 jentor" "$bin"

  containerd --config "$C/config.toml" >"$C/log" 2>&1 &
  local cpid=$! i
  # shellcheck disable=SC2064
  trap "kill $cpid 2>/dev/null; wait $cpid 2>/dev/null" EXIT
  local ctr=(ctr --address "$C/sock" --namespace "$CTR_NS")
  for ((i = 0; i < 100; i++)); do "${ctr[@]}" version >/dev/null 2>&1 && break; sleep 0.05; done
  "${ctr[@]}" version >/dev/null 2>&1 || { jcr_fail "containerd did not start"; cat "$C/log"; return; }
  # The CRI plugin refuses to load when the default runtime has no table; containerd still starts.
  for ((i = 0; i < 100; i++)); do "$TOOL" "$C/sock" version >/dev/null 2>&1 && break; sleep 0.05; done
  jcr_contains "the CRI service loaded and answers Version with the v1 API" " v1" \
    "$("$TOOL" "$C/sock" version 2>&1)"
  local probe
  mapfile -t probe < <(jcr_probe_args)
  jcr_log "ctr run with the handler's binary from the dump, JENTOR_VISIBLE_DEVICES=0.0"
  "${ctr[@]}" run --rm --runc-binary "${bin%% *}" --env JENTOR_VISIBLE_DEVICES=0.0 --rootfs "$RF" \
    "jcr-e2e-cfg-$JCR_TAG" /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "the container sees card 0's PCIe nodes and die 0, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE00[@]}")" "$(cat "$JCR_W/out")"
  echo "  ctr run's stderr: $(cat "$JCR_W/err")"

  jcr_log "jentor-ctk runtime remove --engine containerd"
  "$CTK" runtime remove --engine containerd --config "$C/config.toml" >/dev/null
  dump || return
  jcr_check "config dump after remove: no handler jentor, runc the default" "['runc'] runc" \
    "$(handler "$C/dump")"
  jcr_check "no container is left" "" "$("${ctr[@]}" containers list -q)"
}

CTR_NS=jcr-e2e-cfg-$JCR_TAG
JCR_CGROUPS=("$CTR_NS")
jcr_main "$@"
