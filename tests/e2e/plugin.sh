#!/usr/bin/env bash
# jentor-device-plugin on the simulated two-card host, with the stand-in kubelet asking Allocate
# for a die of each card in each of the four answer forms, and podman turning each answer into a
# container the way a node's runtime would: the env answer through the shim (and the real runc),
# the device-specs answer as --device HOST:CONTAINER:PERMS with plain runc, the cdi answer as CDI
# device names with plain runc and the CDI spec the plugin wrote, the volume-mounts answer as
# read-only --volume HOST:CONTAINER:ro through the shim with hardened settings and
# JENTOR_VISIBLE_DEVICES=all in the container. All four containers must see the same nodes; with
# hardened settings a container allocated one die that sets JENTOR_VISIBLE_DEVICES=all sees only
# that die, and one allocated nothing sees nothing. With --replicas 2, two replicas of a die and
# one of another in one container give each die once, and a container given the other replica of
# the die (through the renamed resource and hardened settings) sees the same die.
#
#   bash tests/e2e/plugin.sh SHIM SIMDIR PLUGIN KUBELET_TOOL
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

prun() { podman run --rm --cgroup-parent "/$PODMAN_CG" "$@"; }

# allocate STRATEGY [NAME ID...]: runs the plugin with that strategy (and the options in
# PLUGIN_ARGS), lets the stand-in kubelet allocate the IDs (default: the two dies), stops the plugin
# with SIGTERM; the answer lines go to $JCR_W/answer-NAME (default NAME: the strategy).
PLUGIN_ARGS=()
allocate() {
  local s=$1 n=${2:-$1} sockets=$JCR_W/plugins-${2:-$1} pid rc ids=(card3-die1 card7-die0)
  [ $# -gt 2 ] && ids=("${@:3}")
  mkdir -p "$sockets"
  LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY "$PLUGIN" --socket-dir "$sockets" \
    --resource die --strategy "$s" --cdi-spec /etc/cdi/jentor.json "${PLUGIN_ARGS[@]}" \
    2>"$JCR_W/plugin-$n.log" &
  pid=$!
  "$TOOL" "$sockets" "${ids[@]}" >"$JCR_W/answer-$n" 2>&1
  jcr_check "$s: the stand-in kubelet got a registration, a list and an answer" 0 "$?"
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  jcr_check "$s: the plugin exits 0 on SIGTERM and removes its socket" "0 no" \
    "$rc $([ -e "$sockets/jentor-die.sock" ] && echo yes || echo no)"
  sed 's/^/    plugin: /' "$JCR_W/plugin-$n.log"
  sed 's/^/    answer: /' "$JCR_W/answer-$n"
}

# shim_settings LINE...: the shim's settings file on the fake host holds the debug log's key and
# these lines.
SETTINGS=/etc/jentor-container-runtime/jentor_config.toml
shim_settings() {
  printf '%s\n' '[jentor-container-runtime]' 'debug_runtime = "/run/jentor-debug.log"' "$@" >"$SETTINGS"
}
HARDENED=('accept_env_when_unprivileged = false' 'accept_device_list_as_mounts = true')

# answer_args NAME: podman's options for the answer's lines.
answer_args() {
  local kind line host container perms
  ARGS=()
  while read -r kind line; do
    case $kind in
      env) ARGS+=(-e "$line") ;;
      dev) read -r host container perms <<<"$line"; ARGS+=(--device "$host:$container:$perms") ;;
      cdi) ARGS+=(--device "$line") ;;
      mount) read -r host container perms <<<"$line"; ARGS+=(--volume "$host:$container:$perms") ;;
    esac
  done <"$JCR_W/answer-$1"
}

scenario() {
  PLUGIN=$(realpath "$1")
  TOOL=$(realpath "$2")
  local RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime
  jcr_podman
  mkdir -p /etc/cdi # /etc is the fake host's private overlay
  local probe want s args die01 all none
  mapfile -t probe < <(jcr_probe_args)
  # card3-die1 and card7-die0 are die 1 of card 0 and die 0 of card 1 today
  want=$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}" "${JCR_PCIE1[@]}" "${JCR_DIE10[@]}")
  die01=$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")
  all=$(jcr_expected "${JCR_NODES[@]}")
  none=$(jcr_expected)

  for s in env device-specs cdi volume-mounts; do
    jcr_log "strategy $s"
    allocate "$s"
    jcr_contains "$s: the list holds every die, Healthy" \
      "device card3-die0 Healthy"$'\n'"device card3-die1 Healthy"$'\n'"device card7-die0 Healthy"$'\n'"device card7-die1 Healthy" \
      "$(cat "$JCR_W/answer-$s")"
    answer_args "$s"
    args=("${ARGS[@]}")
    case $s in
      env) args+=(--runtime "$RT") ;;
      # The wish beside the allocation: with hardened settings only the mounts count.
      volume-mounts) shim_settings "${HARDENED[@]}"; args+=(--runtime "$RT" -e JENTOR_VISIBLE_DEVICES=all) ;;
      *) args+=(--runtime runc) ;;
    esac
    echo "    podman run ${args[*]}"
    jcr_check "$s: the container sees card 0's die 1 and card 1's die 0, allowed, and no other node" \
      "$want" "$(prun "${args[@]}" --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"
    sed 's/^/    podman: /' "$JCR_W/err"
    shim_settings
  done
  jcr_check "env: the answer is the stable IDs" "env JENTOR_VISIBLE_DEVICES=card3-die1,card7-die0" \
    "$(grep '^env ' "$JCR_W/answer-env")"
  jcr_check "volume-mounts: the answer is one read-only /dev/null per stable ID, and no variable" \
    "mount /dev/null /var/run/jentor-container-devices/card3-die1 ro
mount /dev/null /var/run/jentor-container-devices/card7-die0 ro" "$(grep -v '^device \|^resource ' "$JCR_W/answer-volume-mounts")"

  # A pod allocated one die that wishes for every card.
  jcr_log "volume-mounts, one die allocated, JENTOR_VISIBLE_DEVICES=all in the container"
  allocate volume-mounts one-die card3-die1
  answer_args one-die
  args=(--runtime "$RT" "${ARGS[@]}" -e JENTOR_VISIBLE_DEVICES=all)
  echo "    podman run ${args[*]}"
  shim_settings "${HARDENED[@]}"
  jcr_check "hardened settings: the container sees only its die" \
    "$die01" "$(prun "${args[@]}" --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"
  jcr_check "hardened settings: a container allocated nothing that sets =all sees nothing" \
    "$none" "$(prun --runtime "$RT" -e JENTOR_VISIBLE_DEVICES=all --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"
  jcr_contains "hardened settings: the debug log says the variable was ignored" \
    "visibleDevices ignored (the container is not privileged and accept_env_when_unprivileged is false): all" \
    "$(cat /run/jentor-debug.log)"
  shim_settings
  jcr_check "default settings: the same container gets every node, as the variable asks" \
    "$all" "$(prun "${args[@]}" --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"

  # Shared dies: replicas map back to their die, each die once per container.
  jcr_log "replicas: --replicas 2, env answer, two replicas of card 0's die 1 and one of card 1's die 0"
  PLUGIN_ARGS=(--replicas 2)
  allocate env replicas card3-die1::0 card3-die1::1 card7-die0::1
  jcr_contains "replicas: the list holds two replicas of each die, Healthy" \
    "device card3-die0::0 Healthy"$'\n'"device card3-die0::1 Healthy"$'\n'"device card3-die1::0 Healthy"$'\n'"device card3-die1::1 Healthy"$'\n'"device card7-die0::0 Healthy"$'\n'"device card7-die0::1 Healthy"$'\n'"device card7-die1::0 Healthy"$'\n'"device card7-die1::1 Healthy" \
    "$(cat "$JCR_W/answer-replicas")"
  jcr_check "replicas: the answer names each die once" \
    "env JENTOR_VISIBLE_DEVICES=card3-die1,card7-die0" "$(grep '^env ' "$JCR_W/answer-replicas")"
  answer_args replicas
  args=(--runtime "$RT" "${ARGS[@]}")
  echo "    podman run ${args[*]}"
  jcr_check "replicas: the container sees card 0's die 1 and card 1's die 0, and no other node" \
    "$want" "$(prun "${args[@]}" --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"
  jcr_log "replicas: --rename-shared, volume-mounts, the other replica of card 0's die 1, hardened settings"
  PLUGIN_ARGS=(--replicas 2 --rename-shared --fail-requests-greater-than-one)
  allocate volume-mounts replica-mounts card3-die1::1
  PLUGIN_ARGS=()
  jcr_check "replicas: the renamed resource is registered" "resource jentor.com/die.shared" \
    "$(grep '^resource ' "$JCR_W/answer-replica-mounts")"
  answer_args replica-mounts
  args=(--runtime "$RT" "${ARGS[@]}" -e JENTOR_VISIBLE_DEVICES=all)
  echo "    podman run ${args[*]}"
  shim_settings "${HARDENED[@]}"
  jcr_check "replicas: the container of the other replica sees the same die, and only it" \
    "$die01" "$(prun "${args[@]}" --rootfs "$RF" /bin/probe "${probe[@]}" 2>"$JCR_W/err")"
  shim_settings
  jcr_check "no container is left" "" "$(podman ps -aq)"
}

PODMAN_CG=jcr-e2e-plugin-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
