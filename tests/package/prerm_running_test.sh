#!/usr/bin/env bash
# The package's prerm with containers running through the shim at the package's path, on the
# end-to-end tests' simulated host (/usr/bin an overlay there, holding the shim): a detached podman
# container, a containerd task started with ctr (a private daemon) and, where Debian's docker.io
# is installed, a Docker container (a private dockerd, the shim added as its runtime "jentor"). `prerm remove` refuses,
# naming each container and the command that stops it, and changes no engine file;
# JENTOR_FORCE_REMOVE=1 lets it go on; `prerm upgrade` never looks. Once they are stopped, removal
# goes ahead.
#   prerm_running_test.sh SHIM SIMDIR CTK
set -uo pipefail
# shellcheck source=../e2e/lib.sh
source "$(dirname "$0")/../e2e/lib.sh"

scenario() {
  local CTK=$1 out rc
  local PRERM=$JCR_SRC/packaging/prerm shim=/usr/bin/jentor-container-runtime
  # The shim (with the simulated library) at the package's path, and jentor-ctk beside it.
  mkdir -p "$JCR_W/usr-bin/upper" "$JCR_W/usr-bin/work"
  mount -t overlay overlay \
    -o "lowerdir=/usr/bin,upperdir=$JCR_W/usr-bin/upper,workdir=$JCR_W/usr-bin/work" /usr/bin ||
    { jcr_fail "no overlay on /usr/bin"; return; }
  jcr_wrapper "$shim"
  # What the removal records for the purge goes to /var/lib/jentor-container-runtime: a private one.
  mount -t tmpfs tmpfs /var/lib || { jcr_fail "no private /var/lib"; return; }
  ln -sf "$CTK" /usr/bin/jentor-ctk
  # shellcheck disable=SC2119 # no file of its own: podman's settings in CONTAINERS_CONF
  jcr_podman
  local RF=$JCR_W/rootfs pname=jcr-prerm-$JCR_TAG

  jcr_log "podman run -d --runtime $shim"
  podman --runtime "$shim" run -d --name "$pname" --cgroup-parent "/$CG" --rootfs "$RF" \
    /bin/sleep 600 >/dev/null || { jcr_fail "podman run -d"; return; }

  local C=$JCR_W/ctrd cid=jcr-prerm-$JCR_TAG
  mkdir -p "$C"
  printf '%s\n' 'version = 2' "root = \"$C/root\"" "state = \"$C/state\"" '[grpc]' \
    "  address = \"$C/sock\"" '[ttrpc]' "  address = \"$C/sock.ttrpc\"" \
    '[plugins."io.containerd.internal.v1.opt"]' "  path = \"$C/opt\"" >"$C/config.toml"
  containerd --config "$C/config.toml" >"$C/log" 2>&1 &
  local cpid=$! i dpid=
  # shellcheck disable=SC2064
  trap "kill $cpid 2>/dev/null; wait $cpid 2>/dev/null" EXIT
  export CONTAINERD_ADDRESS=$C/sock
  for ((i = 0; i < 100; i++)); do ctr version >/dev/null 2>&1 && break; sleep 0.05; done
  jcr_log "ctr run -d --runc-binary $shim in the namespace $CG"
  ctr -n "$CG" run -d --runc-binary "$shim" --cgroup "/$CG/ctr" --rootfs "$RF" "$cid" /bin/sleep 600 \
    >/dev/null || { jcr_fail "ctr run -d"; cat "$C/log"; return; }

  local D=$JCR_W/docker dname=jcr-prerm-$JCR_TAG docker=
  if [ -x /usr/sbin/dockerd ] && [ -x /usr/bin/docker ]; then
    mkdir -p "$D"
    /usr/sbin/dockerd --data-root "$D/data" --exec-root "$D/exec" --pidfile "$D/docker.pid" \
      -H "unix://$D/docker.sock" --iptables=false --ip6tables=false --bridge=none \
      --storage-driver vfs --exec-opt native.cgroupdriver=cgroupfs --cgroup-parent "$CG/docker" \
      --add-runtime "jentor=$shim" >"$D/log" 2>&1 &
    dpid=$!
    # shellcheck disable=SC2064
    trap "kill $cpid $dpid 2>/dev/null; wait $cpid $dpid 2>/dev/null" EXIT
    export DOCKER_HOST=unix://$D/docker.sock
    for ((i = 0; i < 200; i++)); do docker version >/dev/null 2>&1 && break; sleep 0.05; done
    jcr_log "docker run -d --runtime jentor"
    if tar -C "$RF" -c . | docker import - jcr-busybox:prerm >/dev/null &&
      docker run -d --name "$dname" --network none --runtime jentor jcr-busybox:prerm \
        /bin/sleep 600 >/dev/null; then
      docker=1
    else
      jcr_fail "docker run -d"
      cat "$D/log"
    fi
  fi

  # A registration that the removal would take out, so that a change would show.
  "$CTK" runtime configure --engine podman --path "$shim" >/dev/null
  local drop=/etc/containers/containers.conf.d/99-jentor.conf sum
  sum=$(md5sum "$drop")

  jcr_log "prerm remove with both running"
  out=$(sh "$PRERM" remove 2>&1); rc=$?
  jcr_check "prerm remove refuses" 1 "$rc"
  jcr_contains "it names the podman container and how to stop it" "podman stop $pname" "$out"
  jcr_contains "it names the containerd task and how to stop it" \
    "containerd $CG/$cid" "$out"
  jcr_contains "... with the ctr commands" "ctr -n $CG tasks kill -s KILL $cid" "$out"
  [ -n "$docker" ] && jcr_contains "it names the Docker container and how to stop it" \
    "docker stop $dname" "$out"
  jcr_contains "it names the override" "JENTOR_FORCE_REMOVE=1" "$out"
  jcr_check "it changed no engine file" "$sum" "$(md5sum "$drop" 2>&1)"
  printf '  | %s\n' "${out//$'\n'/$'\n'  | }"

  out=$(sh "$PRERM" upgrade 0.5.1 2>&1); rc=$?
  jcr_check "prerm upgrade goes ahead, silently" "0 " "$rc $out"

  out=$(JENTOR_FORCE_REMOVE=1 sh "$PRERM" remove 2>&1); rc=$?
  jcr_check "JENTOR_FORCE_REMOVE=1: prerm remove goes ahead" 0 "$rc"
  jcr_contains "... saying what it strands" "still run through it" "$out"
  [ -e "$drop" ] && jcr_fail "JENTOR_FORCE_REMOVE=1: the drop-in is still there"

  jcr_log "stopping both, then prerm remove"
  "$CTK" runtime configure --engine podman --path "$shim" >/dev/null
  podman stop -t 0 "$pname" >/dev/null; podman rm "$pname" >/dev/null
  [ -n "$docker" ] && docker rm -f "$dname" >/dev/null
  ctr -n "$CG" tasks kill -s KILL "$cid" >/dev/null
  for ((i = 0; i < 100; i++)); do
    ctr -n "$CG" tasks list | grep -q "$cid.*RUNNING" || break; sleep 0.05
  done
  ctr -n "$CG" tasks delete "$cid" >/dev/null 2>&1; ctr -n "$CG" containers delete "$cid" >/dev/null
  out=$(sh "$PRERM" remove 2>&1); rc=$?
  jcr_check "with nothing running prerm remove goes ahead" 0 "$rc"
  jcr_contains "... and unregisters" "taking the shim out of podman's settings" "$out"
  ctr namespaces remove "$CG" >/dev/null 2>&1
  [ -n "$docker" ] && jcr_check "no Docker container is left" "" "$(docker ps -aq)"
}

CG=jcr-prerm-$JCR_TAG
JCR_CGROUPS=("$CG/docker" "$CG")
jcr_main "$@"
