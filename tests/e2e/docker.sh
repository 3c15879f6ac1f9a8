#!/usr/bin/env bash
# Docker's engine (Debian's dockerd, started by hand) with the shim added as a runtime on the
# simulated two-card host: every card with "all", then a create that fails.
#
#   bash tests/e2e/docker.sh SHIM SIMDIR
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

scenario() {
  # shellcheck disable=SC2015 # both tests, else the skip
  [ -x /usr/sbin/dockerd ] && [ -x /usr/bin/docker ] ||
    { echo "SKIP: Debian's docker.io is not installed"; exit 77; }
  local D=$JCR_W/docker RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime
  mkdir -p "$D" "$JCR_W/bin"
  jcr_rootfs "$RF"
  jcr_wrapper "$RT"
  /usr/sbin/dockerd --data-root "$D/data" --exec-root "$D/exec" --pidfile "$D/docker.pid" \
    -H "unix://$D/docker.sock" --iptables=false --ip6tables=false --bridge=none --storage-driver vfs \
    --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "$DOCKER_CG" \
    --add-runtime "jentor=$RT" >"$D/log" 2>&1 &
  local dpid=$! i
  # shellcheck disable=SC2064
  trap "kill $dpid 2>/dev/null; wait $dpid 2>/dev/null" EXIT
  local dk=(/usr/bin/docker -H "unix://$D/docker.sock")
  for ((i = 0; i < 200; i++)); do "${dk[@]}" version >/dev/null 2>&1 && break; sleep 0.05; done
  "${dk[@]}" version >/dev/null 2>&1 || { jcr_fail "dockerd did not start"; cat "$D/log"; return; }
  tar -C "$RF" -c . | "${dk[@]}" import - jcr-busybox:e2e >/dev/null ||
    { jcr_fail "docker import"; return; }
  local probe rc out
  mapfile -t probe < <(jcr_probe_args)

  jcr_log "docker run --rm --runtime jentor -e JENTOR_VISIBLE_DEVICES=all"
  "${dk[@]}" run --rm --network none --runtime jentor -e JENTOR_VISIBLE_DEVICES=all jcr-busybox:e2e \
    /bin/sh -c '/bin/probe "$@"; exit 3' sh "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  rc=$?
  jcr_check "docker run passes the container's exit code" 3 "$rc"
  jcr_check "the container sees every node of both cards, allowed" \
    "$(jcr_expected "${JCR_NODES[@]}")" "$(cat "$JCR_W/out")"
  echo "  docker run's stderr: $(cat "$JCR_W/err")"

  jcr_log "docker run --rm --runtime jentor -e JENTOR_VISIBLE_DEVICES=ALL (identifiers are case-sensitive)"
  out=$("${dk[@]}" run --rm --network none --runtime jentor -e JENTOR_VISIBLE_DEVICES=ALL \
    jcr-busybox:e2e /bin/true 2>&1)
  rc=$?
  # docker run's own status for a container the daemon could not start
  jcr_check "a failed create makes docker run exit 125" 125 "$rc"
  # dockerd goes through containerd: runtime errors come from runc's --log file, where the shim
  # writes its error
  jcr_contains "docker reports the shim's error" \
    "OCI runtime create failed: addDevice error: device not found" "$out"
  echo "  docker shows: $out"
  jcr_check "no container is left" "" "$("${dk[@]}" ps -aq)"
}

DOCKER_CG=jcr-e2e-docker-$JCR_TAG
JCR_CGROUPS=("$DOCKER_CG")
jcr_main "$@"
