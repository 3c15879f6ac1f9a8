#!/usr/bin/env bash
# podman with the shim as its runtime and crun behind it (the runtimes setting), on the simulated
# two-card host, cgroup v1 alone (see crun.sh): a run with --runtime PATH; a detached container
# through a containers.conf runtime entry that is exec'ed into, paused, resumed, stopped, started
# again, killed and removed (podman gives kill, delete, pause and resume no PATH); --cgroups=disabled,
# which podman passes to crun as "--cgroup-manager disabled".
#
#   bash tests/e2e/podman_crun.sh SHIM SIMDIR
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

RECORDS=/run/jentor-container-runtime/containers
# prun RUNTIME [OPTION...] -- COMMAND...: podman run of the busybox rootfs
prun() {
  local rt=$1 opts=()
  shift
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  [[ " ${opts[*]} " == *" --cgroups=disabled "* ]] || opts+=(--cgroup-parent "/$PODMAN_CG")
  podman --runtime "$rt" run "${opts[@]}" --rootfs "$JCR_W/rootfs" "$@"
}
status() { podman inspect --format '{{.State.Status}}' "$1" 2>&1; }
present() { grep '|present|' | cut -d'|' -f1 | sort; }
paths() { printf '%s\n' "$@" | cut -d: -f1 | sort; }

scenario() {
  command -v crun >/dev/null || { echo "SKIP: crun is not installed"; exit 77; }
  if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then echo "SKIP: crun's device filter here needs cgroup v1"; exit 77; fi
  if mountpoint -q /sys/fs/cgroup/unified; then
    umount /sys/fs/cgroup/unified || { echo "SKIP: cannot leave the hybrid hierarchy"; exit 77; }
  fi
  jcr_podman
  local RT=$JCR_W/bin/jentor-runtime name=jcr-e2e-pcrun-$JCR_TAG out probe
  mapfile -t probe < <(jcr_probe_args)
  printf '[jentor-container-runtime]\ndebug_runtime = "/run/jentor-debug.log"\nruntimes = ["crun"]\n' \
    >/etc/jentor-container-runtime/jentor_config.toml
  cat >>"$CONTAINERS_CONF" <<CONF
[engine.runtimes]
jentor = ["$RT"]
CONF

  jcr_log "podman --runtime $RT run --rm -e JENTOR_VISIBLE_DEVICES=0.1"
  out=$(prun "$RT" --rm -e JENTOR_VISIBLE_DEVICES=0.1 -- /bin/probe "${probe[@]}" 2>"$JCR_W/err")
  jcr_check "the container sees card 0's PCIe nodes and die 1, allowed, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_PCIE0[@]}" "${JCR_DIE01[@]}")" "$out"
  jcr_contains "crun ran it" "Runc path: /usr/bin/crun" "$(cat /run/jentor-debug.log)"

  jcr_log "podman --runtime jentor run -d, exec, pause, unpause, stop, start, kill, rm"
  prun jentor -d --name "$name" -e JENTOR_VISIBLE_DEVICES=1 -- /bin/sleep 600 >/dev/null
  jcr_check "podman run -d exits 0" 0 "$?"
  out=$(podman exec "$name" /bin/probe "${probe[@]}")
  jcr_check "podman exec sees card 1's nodes, allowed, and no other node" \
    "$(jcr_expected "$JCR_TOOLS" "${JCR_CARD1[@]}")" "$out"
  podman pause "$name" >/dev/null
  jcr_check "podman pause" paused "$(status "$name")"
  podman unpause "$name" >/dev/null
  jcr_check "podman unpause" running "$(status "$name")"
  out=$(podman stop --time 1 "$name" 2>&1)  # sleep ignores TERM: podman warns, then kills
  jcr_check "podman stop exits 0 and stops it" "0 exited" "$? $(status "$name")"
  podman start "$name" >/dev/null
  jcr_check "podman start creates it again through the shim" running "$(status "$name")"
  podman kill "$name" >/dev/null
  # kill returns once the signal is sent; podman says "stopped" until conmon has seen the exit.
  local i
  for ((i = 0; i < 50; i++)); do [ "$(status "$name")" = exited ] && break; sleep 0.1; done
  jcr_check "podman kill" exited "$(status "$name")"
  out=$(podman rm "$name" 2>&1)
  jcr_check "podman rm exits 0" "0 $name" "$? $out"
  # shellcheck disable=SC2010 # record names are root digests and container ids
  jcr_check "no record is left of it" "" "$(ls "$RECORDS" | grep -- "-$(podman inspect --format '{{.Id}}' "$name" 2>/dev/null || echo none)\$")"

  jcr_log "podman run -d, rm -f (kill and delete without PATH)"
  prun jentor -d --name "$name-f" -e JENTOR_VISIBLE_DEVICES=0 -- /bin/sleep 600 >/dev/null
  out=$(podman rm -f --time 1 "$name-f" 2>/dev/null)  # sleep ignores TERM: podman warns, then kills
  jcr_check "podman rm -f exits 0" "0 $name-f" "$? $out"
  jcr_check "podman lists no container" "" "$(podman ps -aq)"
  jcr_check "no container process is left" "" "$(pgrep -x sleep)"
  jcr_check "every record was removed with its container" "" "$(ls "$RECORDS")"

  # podman 4.3 runs without cgroups only runtimes named crun or krun (it does not read
  # runtime_supports_nocgroups), and then passes them "--cgroup-manager disabled"
  jcr_log "podman --runtime .../crun run --rm --cgroups=disabled, the shim under the name crun"
  mkdir -p "$JCR_W/as-crun"
  jcr_wrapper "$JCR_W/as-crun/crun"
  out=$(prun "$JCR_W/as-crun/crun" --rm --cgroups=disabled -e JENTOR_VISIBLE_DEVICES=1 -- /bin/probe "${probe[@]}" 2>"$JCR_W/err")
  jcr_check "card 1's nodes are there (no device cgroup: all open)" \
    "$(paths "$JCR_TOOLS" "${JCR_CARD1[@]}")" "$(present <<<"$out")"
  [ -n "$out" ] || sed 's/^/    /' "$JCR_W/err"
}

PODMAN_CG=jcr-e2e-pcrun-$JCR_TAG
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
