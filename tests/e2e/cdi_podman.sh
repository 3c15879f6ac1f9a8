#!/usr/bin/env bash
# podman with plain runc and the CDI spec that jentor-ctk generates, on the simulated two-card
# host: `--device jentor.com/device=ID` for a card, a die and `all` gives the container exactly
# the nodes, numbers and access that the shim gives for JENTOR_VISIBLE_DEVICES=ID, and podman's
# config.json holds the same device entries and allow rules as the shim's rewrite.
#
#   bash tests/e2e/cdi_podman.sh SHIM SIMDIR CTK
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

prun() { podman run --cgroup-parent "/$PODMAN_CG" "$@"; }

scenario() {
  local CTK RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime
  CTK=$(realpath "$1")
  jcr_podman
  local probe out rc id name
  mapfile -t probe < <(jcr_probe_args)

  jcr_log "jentor-ctk cdi generate --output /etc/cdi/jentor.json"
  mkdir -p /etc/cdi # /etc is the fake host's private overlay
  LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY "$CTK" cdi generate --output /etc/cdi/jentor.json
  jcr_check "cdi generate exits 0" 0 "$?"

  local -A want=(
    [0]="$(jcr_expected "$JCR_TOOLS" "${JCR_CARD0[@]}")"
    [1.1]="$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE1[@]}" "${JCR_DIE11[@]}")"
    [all]="$(jcr_expected "${JCR_NODES[@]}")"
  )
  for id in 0 1.1 all; do
    jcr_log "podman run --runtime runc --device jentor.com/device=$id"
    name=jcr-e2e-cdi-${id//./-}-$JCR_TAG
    prun -d --runtime runc --name "$name" --device "jentor.com/device=$id" --rootfs "$RF" \
      /bin/sleep 600 >"$JCR_W/out" 2>&1
    rc=$?
    jcr_check "podman run --device jentor.com/device=$id exits 0" 0 "$rc"
    [ "$rc" = 0 ] || sed 's/^/    /' "$JCR_W/out"
    out=$(podman exec "$name" /bin/probe "${probe[@]}")
    jcr_check "CDI device $id: the container sees the shim's nodes for $id, allowed, and no other" \
      "${want[$id]}" "$out"

    prun -d --runtime "$RT" --name "$name-shim" -e "JENTOR_VISIBLE_DEVICES=$id" --rootfs "$RF" \
      /bin/sleep 600 >/dev/null
    jcr_check "the shim's container for $id starts" 0 "$?"
    out=$(jcr_jentor_entries "$(jcr_podman_config "$name")")
    jcr_check "CDI device $id: podman's config.json holds the shim's device entries and allow rules" \
      "$(jcr_jentor_entries "$(jcr_podman_config "$name-shim")")" "$out"
    jcr_check "... one entry and one rule per node of $id" \
      "$(grep -c '|present|' <<<"${want[$id]}")" "$(jq '[.devices, .rules] | map(length) | unique | join(" ")' -r <<<"$out")"
    podman rm -f -t 0 "$name" "$name-shim" >/dev/null 2>&1
  done
  jcr_check "no container is left" "" "$(podman ps -aq)"
}

PODMAN_CG=jcr-e2e-cdi-podman-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
