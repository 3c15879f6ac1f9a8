#!/usr/bin/env bash
# `jentor-ctk runtime configure --engine podman` on the simulated two-card host: the tool writes
# its drop-in /etc/containers/containers.conf.d/99-jentor.conf (in the host's private /etc
# overlay), and podman reads it after /etc/containers/containers.conf: `podman run --runtime
# jentor`, then with --set-as-default a plain `podman run`, then `runtime remove`.
#
#   bash tests/e2e/configure_podman.sh SHIM SIMDIR CTK
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# prun [OPTION...] -- COMMAND...: podman run of the busybox rootfs. The probe tells a node the
# device cgroup denies by mknod; /usr/share/containers/containers.conf (read without
# CONTAINERS_CONF) leaves that capability out, so it is added back.
prun() {
  local opts=()
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  podman run --rm --cap-add MKNOD --cgroup-parent "/$PODMAN_CG" "${opts[@]}" --rootfs "$RF" "$@"
}

scenario() {
  local CTK=$1
  [ -n "${JCR_W:-}" ] || { echo "FAIL: not inside the simulated host"; exit 1; }
  local RT=$JCR_W/bin/jentor-runtime
  local DROPIN=/etc/containers/containers.conf.d/99-jentor.conf
  RF=$JCR_W/rootfs
  # The main file in the private /etc: podman reads the drop-ins only without CONTAINERS_CONF.
  jcr_podman /etc/containers/containers.conf
  local probe out
  mapfile -t probe < <(jcr_probe_args)

  jcr_log "jentor-ctk runtime configure --engine podman (its usual drop-in)"
  out=$("$CTK" runtime configure --engine podman --path "$RT")
  jcr_contains "it writes the drop-in" "Wrote $DROPIN" "$out"
  jcr_check "the drop-in" "$(printf '[engine.runtimes]\njentor = ["%s"]' "$RT")" "$(cat "$DROPIN")"
  prun --runtime jentor -e JENTOR_VISIBLE_DEVICES=0.1 -- /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "podman run --runtime jentor: card 0's PCIe nodes and die 1, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")" "$(cat "$JCR_W/out")"
  echo "  podman run's stderr: $(cat "$JCR_W/err")"
  prun -e JENTOR_VISIBLE_DEVICES=0.1 -- /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "plain podman run keeps the default runtime: no node" "$(jcr_expected)" "$(cat "$JCR_W/out")"

  jcr_log "jentor-ctk runtime configure --engine podman --set-as-default"
  "$CTK" runtime configure --engine podman --path "$RT" --set-as-default >/dev/null
  prun -e JENTOR_VISIBLE_DEVICES=1 -- /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "plain podman run: card 1's nodes, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}")" "$(cat "$JCR_W/out")"
  echo "  podman run's stderr: $(cat "$JCR_W/err")"

  jcr_log "jentor-ctk runtime remove --engine podman"
  "$CTK" runtime remove --engine podman >/dev/null
  # The copy lives beside the drop-in directory, which podman reads whole.
  local backup=${DROPIN%/*}.jentor-backup/${DROPIN##*/}.bak
  jcr_check "the emptied drop-in is deleted, its copy kept outside the drop-in directory" \
    "gone kept" "$([ -e "$DROPIN" ] && echo there || echo gone) $([ -e "$backup" ] && echo kept || echo lost)"
  jcr_check "nothing but drop-ins in the drop-in directory" "" "$(ls -A "${DROPIN%/*}")"
  out=$(prun --runtime jentor -- /bin/true 2>&1)
  jcr_check "podman run --runtime jentor fails: the runtime is gone" 125 "$?"
  echo "  podman shows: $out"
  jcr_check "no container is left" "" "$(podman ps -aq)"
}

PODMAN_CG=jcr-e2e-cfgpodman-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
