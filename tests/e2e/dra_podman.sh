#!/usr/bin/env bash
# podman with plain runc and the CDI spec that jentor-dra-driver writes for a claim, on the
# simulated two-card host: `--device k8s.jentor.com/claim=<uid>-<device>` for a card and for a
# die gives the container exactly the nodes, numbers and access that the shim gives for
# JENTOR_VISIBLE_DEVICES=<the device's stable ID>, and podman's config.json holds the same device
# entries and allow rules as the shim's rewrite. A claim unprepared leaves no CDI spec behind.
#
#   bash tests/e2e/dra_podman.sh SHIM SIMDIR DRA_PREPARE_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

prun() { podman run --cgroup-parent "/$PODMAN_CG" "$@"; }

scenario() {
  local TOOL RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime
  TOOL=$(realpath "$1")
  jcr_podman
  local probe out rc name uid cdi device stable
  mapfile -t probe < <(jcr_probe_args)
  export LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY
  # The two-card host's cards have no bus id: their stable IDs are card3 and card7 (the library's
  # numbers), their DRA names card-3 and card-7.
  local -A stableOf=([card-3]=card3 [card-7-die-1]=card7-die1)
  local -A want=(
    [card-3]="$(jcr_expected "$JCR_TOOLS" "${JCR_CARD0[@]}")"
    [card-7-die-1]="$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE1[@]}" "${JCR_DIE11[@]}")"
  )
  local n=0
  for device in card-3 card-7-die-1; do
    n=$((n + 1))
    uid=$(printf '%08d-aaaa-4bbb-8ccc-%012d' "$n" "$n")
    stable=${stableOf[$device]}
    jcr_log "prepare claim $uid with $device"
    cdi=$("$TOOL" prepare "$JCR_W/plugins" /var/run/cdi "$uid" "$device")
    jcr_check "Prepare answers the claim's CDI device" "k8s.jentor.com/claim=$uid-$device" "$cdi"
    name=jcr-e2e-dra-$device-$JCR_TAG
    prun -d --runtime runc --name "$name" --device "$cdi" --rootfs "$RF" /bin/sleep 600 \
      >"$JCR_W/out" 2>&1
    rc=$?
    jcr_check "podman run --device $cdi exits 0" 0 "$rc"
    [ "$rc" = 0 ] || sed 's/^/    /' "$JCR_W/out"
    out=$(podman exec "$name" /bin/probe "${probe[@]}")
    jcr_check "claim device $device: the container sees the shim's nodes for $stable, allowed, and no other" \
      "${want[$device]}" "$out"
    prun -d --runtime "$RT" --name "$name-shim" -e "JENTOR_VISIBLE_DEVICES=$stable" --rootfs "$RF" \
      /bin/sleep 600 >/dev/null
    jcr_check "the shim's container for $stable starts" 0 "$?"
    out=$(jcr_jentor_entries "$(jcr_podman_config "$name")")
    jcr_check "claim device $device: podman's config.json holds the shim's device entries and allow rules" \
      "$(jcr_jentor_entries "$(jcr_podman_config "$name-shim")")" "$out"
    podman rm -f -t 0 "$name" "$name-shim" >/dev/null 2>&1
    "$TOOL" unprepare "$JCR_W/plugins" /var/run/cdi "$uid"
    jcr_check "Unprepare of $uid succeeds" 0 "$?"
    jcr_check "... and removes its CDI spec" "" "$(ls /var/run/cdi)"
  done
  jcr_check "no container is left" "" "$(podman ps -aq)"
}

PODMAN_CG=jcr-e2e-dra-podman-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
