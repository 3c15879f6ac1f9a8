#!/usr/bin/env bash
# containerd with the shim as its runc binary (ctr run --runc-binary) on the simulated two-card
# host: a card and a die of the other card, then a create that fails.
#
#   bash tests/e2e/containerd.sh SHIM SIMDIR
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

scenario() {
  # shellcheck disable=SC2015 # both tests, else the skip
  command -v containerd >/dev/null && command -v ctr >/dev/null ||
    { echo "SKIP: containerd is not installed"; exit 77; }
  local C=$JCR_W/ctrd RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime
  mkdir -p "$C" "$JCR_W/bin"
  jcr_rootfs "$RF"
  jcr_wrapper "$RT"
  cat >"$C/config.toml" <<EOF
version = 2
root = "$C/root"
state = "$C/state"
disabled_plugins = ["io.containerd.grpc.v1.cri"]
[grpc]
  address = "$C/sock"
[ttrpc]
  address = "$C/sock.ttrpc"
EOF
  containerd --config "$C/config.toml" >"$C/log" 2>&1 &
  local cpid=$! i
  # shellcheck disable=SC2064
  trap "kill $cpid 2>/dev/null; wait $cpid 2>/dev/null" EXIT
  local ctr=(ctr --address "$C/sock" --namespace "$CTR_NS")
  for ((i = 0; i < 100; i++)); do "${ctr[@]}" version >/dev/null 2>&1 && break; sleep 0.05; done
  "${ctr[@]}" version >/dev/null 2>&1 || { jcr_fail "containerd did not start"; cat "$C/log"; return; }
  local probe rc out
  mapfile -t probe < <(jcr_probe_args)

  jcr_log "ctr run --rm --env JENTOR_VISIBLE_DEVICES=1,0.0"
  "${ctr[@]}" run --rm --runc-binary "$RT" --env JENTOR_VISIBLE_DEVICES=1,0.0 --rootfs "$RF" \
    "jcr-e2e-ok-$JCR_TAG" /bin/sh -c '/bin/probe "$@"; exit 3' sh "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  rc=$?
  jcr_check "ctr run passes the container's exit code" 3 "$rc"
  jcr_check "the container sees card 1 and die 0.0 with card 0's PCIe nodes, allowed, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}" "${JCR_PCIE0[@]}" "${JCR_DIE00[@]}")" "$(cat "$JCR_W/out")"
  echo "  ctr run's stderr: $(cat "$JCR_W/err")"

  jcr_log "ctr run --rm --env JENTOR_VISIBLE_DEVICES=0.2 (no such die)"
  out=$("${ctr[@]}" run --rm --runc-binary "$RT" --env JENTOR_VISIBLE_DEVICES=0.2 --rootfs "$RF" \
    "jcr-e2e-bad-$JCR_TAG" /bin/true 2>&1)
  rc=$?
  jcr_check "a failed create makes ctr exit 1" 1 "$rc"
  # containerd shows runtime errors from runc's --log file only: the shim writes its error there
  jcr_contains "ctr reports the shim's error" \
    "OCI runtime create failed: addDevice error: device not found" "$out"
  echo "  ctr shows: $out"
  jcr_check "no container is left" "" "$("${ctr[@]}" containers list -q)"
}

CTR_NS=jcr-e2e-$JCR_TAG
JCR_CGROUPS=("$CTR_NS")
jcr_main "$@"
