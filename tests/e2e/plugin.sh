#!/usr/bin/env bash
# jentor-device-plugin on the simulated two-card host, with the stand-in kubelet asking Allocate
# for a die of each card in each of the three answer forms, and podman turning each answer into a
# container the way a node's runtime would: the env answer through the shim (and the real runc),
# the device-specs answer as --device HOST:CONTAINER:PERMS with plain runc, the cdi answer as CDI
# device names with plain runc and the CDI spec the plugin wrote. All three containers must see the
# same nodes.
#
#   bash tests/e2e/plugin.sh SHIM SIMDIR PLUGIN KUBELET_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

prun() { podman run --rm --cgroup-parent "/$PODMAN_CG" "$@"; }

# allocate STRATEGY: runs the plugin with that strategy, lets the stand-in kubelet allocate the
# two dies, stops the plugin with SIGTERM; the answer lines go to $JCR_W/answer-STRATEGY.
allocate() {
  local s=$1 sockets=$JCR_W/plugins-$1 pid rc
  mkdir -p "$sockets"
  LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY "$PLUGIN" --socket-dir "$sockets" \
    --resource die --strategy "$s" --cdi-spec /etc/cdi/jentor.json 2>"$JCR_W/plugin-$s.log" &
  pid=$!
  "$TOOL" "$sockets" card3-die1 card7-die0 >"$JCR_W/answer-$s" 2>&1
  jcr_check "$s: the stand-in kubelet got a registration, a list and an answer" 0 "$?"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  jcr_check "$s: the plugin exits 0 on SIGTERM and removes its socket" "0 no" \
    "$rc $([ -e "$sockets/jentor-die.sock" ] && echo yes || echo no)"
  sed 's/^/    plugin: /' "$JCR_W/plugin-$s.log"
  sed 's/^/    answer: /' "$JCR_W/answer-$s"
}

scenario() {
  PLUGIN=$(realpath "$1")
  TOOL=$(realpath "$2")
  local RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime
  jcr_podman
  mkdir -p /etc/cdi # /etc is the fake host's private overlay
  local probe want s args line
  mapfile -t probe < <(jcr_probe_args)
  # card3-die1 and card7-die0 are die 1 of card 0 and die 0 of card 1 today
  want=$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}" "${JCR_PCIE1[@]}" "${JCR_DIE10[@]}")

  for s in env device-specs cdi; do
    jcr_log "strategy $s"
    allocate "$s"
    jcr_contains "$s: the list holds every die, Healthy" \
      "device card3-die0 Healthy"$'\n'"device card3-die1 Healthy"$'\n'"device card7-die0 Healthy"$'\n'"device card7-die1 Healthy" \
      "$(cat "$JCR_W/answer-$s")"
    args=()
    while read -r kind line; do
      case $kind in
        env) args+=(--runtime "$RT" -e "$line") ;;
        dev) read -r host container perms <<<"$line"; args+=(--device "$host:$container:$perms") ;;
        cdi) args+=(--device "$line") ;;
      esac
    done <"$JCR_W/answer-$s"
    [ "$s" = env ] || args+=(--runtime runc)
    echo "    podman run ${args[*]}"
    jcr_check "$s: the container sees card 0's die 1 and card 1's die 0, allowed, and no other node" \
      "$want" "$(prun "${args[@]}" --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"
    sed 's/^/    podman: /' "$JCR_W/err"
  done
  jcr_check "env: the answer is the positions" "env JENTOR_VISIBLE_DEVICES=0.1,1.0" \
    "$(grep '^env ' "$JCR_W/answer-env")"
  jcr_check "no container is left" "" "$(podman ps -aq)"
}

PODMAN_CG=jcr-e2e-plugin-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
