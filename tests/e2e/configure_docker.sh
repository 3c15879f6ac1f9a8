#!/usr/bin/env bash
# `jentor-ctk runtime configure --engine docker` with Docker's engine on the simulated two-card
# host: dockerd reads only the daemon.json the tool wrote; `docker run --runtime jentor` sees the
# chosen nodes; with --set-as-default a plain `docker run` does; `runtime remove` takes it out.
#
#   bash tests/e2e/configure_docker.sh SHIM SIMDIR CTK
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

start_dockerd() {
  /usr/sbin/dockerd --config-file "$D/daemon.json" --data-root "$D/data" --exec-root "$D/exec" \
    --pidfile "$D/docker.pid" -H "unix://$D/docker.sock" --iptables=false --ip6tables=false \
    --bridge=none --storage-driver vfs --exec-opt native.cgroupdriver=cgroupfs \
    --cgroup-parent "$DOCKER_CG" >>"$D/log" 2>&1 &
  DPID=$!
  local i
  for ((i = 0; i < 200; i++)); do "${dk[@]}" version >/dev/null 2>&1 && return 0; sleep 0.05; done
  jcr_fail "dockerd did not start"; cat "$D/log"; return 1
}
stop_dockerd() { kill "$DPID" 2>/dev/null; wait "$DPID" 2>/dev/null; }

scenario() {
  local CTK=$1
  # shellcheck disable=SC2015 # both tests, else the skip
  [ -x /usr/sbin/dockerd ] && [ -x /usr/bin/docker ] ||
    { echo "SKIP: Debian's docker.io is not installed"; exit 77; }
  [ -n "${JCR_W:-}" ] || { echo "FAIL: not inside the simulated host"; exit 1; }
  D=$JCR_W/docker
  local RF=$JCR_W/rootfs RT=$JCR_W/bin/jentor-runtime out probe
  mkdir -p "$D" "$JCR_W/bin"
  jcr_rootfs "$RF"
  jcr_wrapper "$RT"
  dk=(/usr/bin/docker -H "unix://$D/docker.sock")
  mapfile -t probe < <(jcr_probe_args)
  trap 'stop_dockerd' EXIT
  printf '{\n    "debug": false,\n    "log-level": "warn"\n}\n' >"$D/daemon.json"

  jcr_log "jentor-ctk runtime configure --engine docker --dry-run"
  out=$("$CTK" runtime configure --engine docker --config "$D/daemon.json" --path "$RT" --dry-run)
  jcr_contains "the dry run shows the runtime entry as a diff" "+        \"jentor\": {" "$out"
  jcr_check "the dry run writes nothing" "$(printf '{\n    "debug": false,\n    "log-level": "warn"\n}')" "$(cat "$D/daemon.json")"

  jcr_log "jentor-ctk runtime configure --engine docker"
  out=$("$CTK" runtime configure --engine docker --config "$D/daemon.json" --path "$RT")
  jcr_contains "it names the restart it leaves to the user" "systemctl restart docker" "$out"
  jcr_check "daemon.json: the user's keys first, in their order, then the runtime" \
    "debug log-level runtimes $RT" \
    "$(jq -r '(keys_unsorted | join(" ")) + " " + .runtimes.jentor.path' "$D/daemon.json")"
  start_dockerd || return
  tar -C "$RF" -c . | "${dk[@]}" import - jcr-busybox:e2e >/dev/null || { jcr_fail "docker import"; return; }
  "${dk[@]}" run --rm --network none --runtime jentor -e JENTOR_VISIBLE_DEVICES=0.1 jcr-busybox:e2e \
    /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "docker run --runtime jentor: card 0's PCIe nodes and die 1, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")" "$(cat "$JCR_W/out")"
  stop_dockerd

  jcr_log "jentor-ctk runtime configure --engine docker --set-as-default"
  "$CTK" runtime configure --engine docker --config "$D/daemon.json" --path "$RT" --set-as-default >/dev/null
  jcr_check "default-runtime is set" jentor "$(jq -r '."default-runtime"' "$D/daemon.json")"
  start_dockerd || return
  "${dk[@]}" run --rm --network none -e JENTOR_VISIBLE_DEVICES=1 jcr-busybox:e2e \
    /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "plain docker run: card 1's nodes, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}")" "$(cat "$JCR_W/out")"
  stop_dockerd

  jcr_log "jentor-ctk runtime remove --engine docker"
  "$CTK" runtime remove --engine docker --config "$D/daemon.json" >/dev/null
  jcr_check "daemon.json is back to the user's keys" '{"debug":false,"log-level":"warn"}' \
    "$(jq -c . "$D/daemon.json")"
  start_dockerd || return
  "${dk[@]}" run --rm --network none -e JENTOR_VISIBLE_DEVICES=1 jcr-busybox:e2e \
    /bin/probe "${probe[@]}" >"$JCR_W/out" 2>"$JCR_W/err"
  jcr_check "plain docker run after remove: runc alone, no node" "$(jcr_expected)" "$(cat "$JCR_W/out")"
  out=$("${dk[@]}" run --rm --network none --runtime jentor jcr-busybox:e2e /bin/true 2>&1)
  jcr_check "docker run --runtime jentor is refused: the runtime is gone" 125 "$?"
  echo "  docker shows: $out"
  jcr_check "no container is left" "" "$("${dk[@]}" ps -aq)"
}

DOCKER_CG=jcr-e2e-cfgdocker-$JCR_TAG
JCR_CGROUPS=("$DOCKER_CG")
jcr_main "$@"
