#!/usr/bin/env bash
# podman with the shim as its runtime (--runtime) on the simulated two-card host: a die chosen
# with -e; a card with a terminal and a passed descriptor; a card for a detached container that is
# exec'ed into, stopped and removed (podman gives kill and delete no PATH); a create that fails.
#
#   bash tests/e2e/podman.sh SHIM SIMDIR
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

# runs of the shim that handed a command other than create to runc
passes() { grep -c 'Command is not "create", executing runc doing nothing' /run/jentor-debug.log; }
prun() { podman --runtime "$RT" run --cgroup-parent "/$PODMAN_CG" "$@"; }

scenario() {
  RT=$JCR_W/bin/jentor-runtime
  local RF=$JCR_W/rootfs
  jcr_podman
  local probe out rc
  mapfile -t probe < <(jcr_probe_args)

  jcr_log "podman run --rm -e JENTOR_VISIBLE_DEVICES=0.1"
  prun --rm -e JENTOR_VISIBLE_DEVICES=0.1 --rootfs "$RF" \
    /bin/sh -c '/bin/probe "$@"; exit 3' sh "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  rc=$?
  jcr_check "podman run passes the container's exit code" 3 "$rc"
  jcr_check "the container sees card 0's PCIe nodes and die 1, allowed, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")" "$(cat "$JCR_W/out")"
  echo "  podman run's stderr: $(cat "$JCR_W/err")"

  jcr_log "podman run -t --preserve-fds 1 -e JENTOR_VISIBLE_DEVICES=0"
  # a create with more options (console socket, passed descriptors) and a terminal in config.json;
  # the terminal carries the library binding's line when podman attaches before the create ends
  echo "passed-through" >"$JCR_W/fd3"
  out=$(prun --rm -t --preserve-fds 1 -e JENTOR_VISIBLE_DEVICES=0 --rootfs "$RF" \
    /bin/sh -c 'tty; cat <&3; stat -c "%n %t:%T" /dev/jtacc1' 3<"$JCR_W/fd3" </dev/null 2>&1 | tr -d '\r' | grep -v 'lookupSymbol jtmlShutDown:0')
  jcr_check "the container gets its terminal, descriptor 3 and card 0's nodes" \
    "$(printf '/dev/pts/0\npassed-through\n/dev/jtacc1 78:1')" "$out"

  jcr_log "podman run -d -e JENTOR_VISIBLE_DEVICES=1, exec, stop, rm"
  local name=jcr-e2e-podman-$JCR_TAG
  prun -d --name "$name" -e JENTOR_VISIBLE_DEVICES=1 --rootfs "$RF" /bin/sleep 600 >/dev/null
  jcr_check "podman run -d exits 0" 0 "$?"
  out=$(podman exec "$name" /bin/probe "${probe[@]}")
  jcr_check "podman exec sees card 1's nodes, allowed, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}")" "$out"
  local before after
  before=$(passes)
  out=$(podman stop --time 1 "$name" 2>/dev/null)  # sleep ignores TERM: podman warns, then kills
  jcr_check "podman stop exits 0" "0 $name" "$? $out"
  out=$(podman rm "$name" 2>&1)
  jcr_check "podman rm exits 0" "0 $name" "$? $out"
  after=$(passes); echo "  stop and rm: $((after - before)) runs of the shim"
  # kill TERM, kill KILL, delete: handed to runc by the shim although podman gave them no PATH
  jcr_check "stop and rm went through the shim" yes "$([ $((after - before)) -ge 3 ] && echo yes || echo "no: $((after - before)) runs")"

  jcr_log "podman run --rm -e JENTOR_VISIBLE_DEVICES=2 (no such card)"
  out=$(prun --rm -e JENTOR_VISIBLE_DEVICES=2 --rootfs "$RF" /bin/true 2>&1)
  rc=$?
  # podman maps a runtime error whose text holds "not found" to 127 (126 for other texts)
  jcr_check "a failed create makes podman exit 127" 127 "$rc"
  jcr_contains "podman shows the shim's error as the runtime error" "Error: OCI runtime error: $RT: " "$out"
  jcr_contains "... with the failed step and its cause" "addDevice error: device not found" "$out"
  echo "  podman shows: $out"
  jcr_check "no container is left" "" "$(podman ps -aq)"
}

PODMAN_CG=jcr-e2e-podman-$JCR_TAG  # the parent of conmon's and the containers' cgroups
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
