#!/usr/bin/env bash
# podman in user namespaces with the shim as its runtime (--runtime), on the simulated two-card
# host:
#   - rootless podman, run by a user that exists only in the fake host's /etc: the chosen nodes
#     appear; what a node that is visible but not chosen answers is the known limit (below);
#   - root's podman with --uidmap: the chosen nodes appear and the allow rules are enforced;
#   - a debug log the rootless user cannot open (a root-only directory, then a log replaced by a
#     root-owned file while containers run, as logrotate's `create` does): run, exec, stop and
#     rm -f all work and no process is left behind.
#
#   bash tests/e2e/rootless.sh SHIM SIMDIR [cgroup2]
#
# With `cgroup2`, the simulated host mounts the unified hierarchy over /sys/fs/cgroup (a host with
# the v1 hierarchies otherwise), so runc keeps its allow rules as an eBPF program: the devices
# cases run again there.
set -uo pipefail
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

USER_NAME=jcrless USER_ID=4711 USER_SUBIDS=200000
ROOT_MAP=0:100000:65536 # root's containers: their uid 0 is the host's 100000

# pod WHO ARG...: podman as the rootless user (WHO=user) or as root (WHO=root), the shim its runtime.
pod() {
  local who=$1; shift
  if [ "$who" = user ]; then jcr_as_user podman --runtime "$RT" "$@"; else podman --runtime "$RT" "$@"; fi
}
# prun WHO OPTION... -- CMD...: podman run of CMD in WHO's rootfs; root's containers get a user
# namespace and the test's cgroup parent. Each has a rootfs copy owned by its container's root,
# which podman writes to (/etc/mtab, mount points).
prun() {
  local who=$1 opts=()
  shift
  while [ "$1" != -- ]; do opts+=("$1"); shift; done
  shift
  if [ "$who" = user ]; then opts+=(--rootfs "$JCR_W/rootfs-user")
  else opts+=(--uidmap "$ROOT_MAP" --cgroup-parent "/$PODMAN_CG" "${ROOT_OPTS[@]}" --rootfs "$JCR_W/rootfs-root"); fi
  pod "$who" run "${opts[@]}" "$@"  # --rootfs takes the first word after the options as the rootfs
}

# settings LOG: the settings file with the debug log at LOG.
settings() {
  printf '[jentor-container-runtime]\ndebug_runtime = "%s"\n' "$1" \
    >/etc/jentor-container-runtime/jentor_config.toml
}

# expected_userns MOUNTED ANSWER CHOSEN-SPEC...: what the probe prints in a user namespace when
# exactly the chosen nodes were injected and the unchosen node MOUNTED was bind-mounted as a volume.
# runc cannot make nodes there, so it bind-mounts the chosen ones from the host: they keep the
# host's mode and owner, and the 0660 render nodes (group root, outside the container's ids) refuse
# the open. MOUNTED is present and answers ANSWER; every other node is absent, and the probe cannot
# make one either (no mknod in a user namespace).
expected_userns() {
  local m=$1 answer=$2 n p t ma mi mo c a
  shift 2
  for n in "${JCR_NODES[@]}"; do
    IFS=: read -r p t ma mi mo <<<"$n"
    for c in "$@"; do
      if [ "${c%%:*}" = "$p" ]; then
        a="No such device or address"; [ "${mo:-666}" = 660 ] && a="Permission denied"
        echo "$p|present|$t|$ma:$mi|${mo:-666}|$a"
        continue 2
      fi
    done
    if [ "$p" = "$m" ]; then echo "$p|present|$t|$ma:$mi|${mo:-666}|$answer"
    else echo "$p|absent|||-|mknod failed"; fi
  done
  echo END
}

# left: the test containers' processes (sleep 60N) and conmons still running in the namespace.
left() { pgrep -a -f '^(/bin/)?sleep 60[0-9]$|conmon' | cut -c1-100 | sed 's/^/    /'; }

devices_in_user_namespaces() {
  local -A chosen=(
    [0.1]="$JCR_TOOLS ${JCR_PCIE0[*]} ${JCR_DIE01[*]}"
    [1.1]="$JCR_TOOLS ${JCR_PCIE1[*]} ${JCR_DIE11[*]}"
  )
  # who | JENTOR_VISIBLE_DEVICES | an unchosen node mounted as a volume | what opening it answers |
  # the container's uid map (lines joined by ";")
  local -a cases=(
    # The known limit: runc applies no device cgroup rules in a user namespace (and rootless podman
    # asks for no cgroup), so a rootless container can open any node it can see: the unchosen
    # node opens past the cgroup (ENXIO: no driver behind it). Only the bind mounts keep the
    # container to its chosen nodes. Should runc start enforcing the rules here, this row answers
    # "Operation not permitted" and fails: then the limit is gone (and the docs should say so).
    "user|0.1|/dev/jtacc2|No such device or address|0 $USER_ID 1;1 $USER_SUBIDS 65536"
    # root's container in a user namespace gets the rules enforced: the unchosen node is denied
    "root|1.1|/dev/jtacc0|Operation not permitted|${ROOT_MAP//:/ }"
  )
  local row who value mounted answer map out rc probe specs
  mapfile -t probe < <(jcr_probe_args)
  for row in "${cases[@]}"; do
    IFS='|' read -r who value mounted answer map <<<"$row"
    jcr_log "$who: podman run --rm -e JENTOR_VISIBLE_DEVICES=$value -v $mounted:$mounted"
    out=$(prun "$who" --rm -e "JENTOR_VISIBLE_DEVICES=$value" -v "$mounted:$mounted" -- \
      /bin/sh -c 'tr -s " " </proc/self/uid_map | sed "s/^ //"; exec /bin/probe "$@"' sh "${probe[@]}" \
      2>"$JCR_W/err")
    rc=$?
    jcr_check "$who: podman run exits 0" 0 "$rc"
    [ "$rc" = 0 ] || sed 's/^/    /' "$JCR_W/err"
    jcr_check "$who: the container runs in a user namespace" "${map//;/$'\n'}" "$(grep '^[0-9]' <<<"$out")"
    read -ra specs <<<"${chosen[$value]}"
    jcr_check "$who, $value: the chosen nodes appear; $mounted (unchosen, mounted) answers \"$answer\"" \
      "$(expected_userns "$mounted" "$answer" "${specs[@]}")" "$(grep -v '^[0-9]' <<<"$out")"
  done
}

debug_log_out_of_reach() {
  local out rc name=jcr-e2e-rootless-$JCR_TAG
  # A debug log in a directory only root may enter: every run of the user's shim is without it.
  mkdir -m 700 /run/jcr-root-only
  settings /run/jcr-root-only/jentor-debug.log

  jcr_log "user, debug log in a root-only directory: podman run /bin/true, without and with a value"
  out=$(prun user --rm -- /bin/true 2>&1)
  rc=$?
  jcr_check "podman run /bin/true (no JENTOR_VISIBLE_DEVICES) exits 0" 0 "$rc"
  [ "$rc" = 0 ] || sed 's/^/    /' <<<"$out"
  # (the create's warning is the container's standard error: podman shows it when it attaches
  # before the create ends)
  out=$(prun user --rm -e JENTOR_VISIBLE_DEVICES=1.0 -- /bin/stat -c %n /dev/jtacc2 2>"$JCR_W/err")
  rc=$?
  jcr_check "podman run -e JENTOR_VISIBLE_DEVICES=1.0 exits 0 with die 1.0's node" "0 /dev/jtacc2" "$rc $out"
  [ "$rc" = 0 ] || sed 's/^/    /' "$JCR_W/err"

  jcr_log "user: podman run -d, logs, stop, rm"
  prun user -d --name "$name" -e JENTOR_VISIBLE_DEVICES=1 -- /bin/sleep 600 >/dev/null 2>&1
  jcr_check "podman run -d exits 0" 0 "$?"
  # the create's standard error is the container's: its one warning lands in the container's log
  out=$(pod user logs "$name" 2>&1)
  jcr_check "the create warns once that it goes on without the debug log" 1 \
    "$(grep -c " WARNING: .*: fail to open debug log file: .*Permission denied; going on without it$" <<<"$out")"
  echo "  the container's log:"; sed 's/^/    /' <<<"$out"
  out=$(pod user stop --time 1 "$name" 2>/dev/null)
  jcr_check "podman stop exits 0" "0 $name" "$? $out"
  out=$(pod user rm "$name" 2>&1)
  jcr_check "podman rm exits 0" "0 $name" "$? $out"

  # A debug log the user's shim writes, replaced by a root-owned 0600 file while two containers
  # run (logrotate's `create`): each must still be exec'ed into, stopped or removed by force.
  jcr_log "user: podman run -d twice, the debug log replaced by a root-owned file, exec, stop, rm -f"
  local log=/run/jcr-logs/jentor-debug.log
  mkdir -m 755 /run/jcr-logs
  install -m 644 -o "$USER_ID" -g "$USER_ID" /dev/null "$log"
  settings "$log"
  prun user -d --name "$name-a" -e JENTOR_VISIBLE_DEVICES=0 -- /bin/sleep 601 >/dev/null 2>&1
  jcr_check "podman run -d (a) exits 0" 0 "$?"
  prun user -d --name "$name-b" -e JENTOR_VISIBLE_DEVICES=1 -- /bin/sleep 602 >/dev/null 2>&1
  jcr_check "podman run -d (b) exits 0" 0 "$?"
  jcr_check "the user's shim logged both creates before the rotation" 2 "$(grep -c ' Using bundle file: ' "$log")"
  jcr_check "both containers' processes run before the rotation" 2 "$(left | grep -c 'sleep 60[12]$')"
  mv "$log" "$log.1"
  install -m 600 -o root -g root /dev/null "$log"
  out=$(pod user exec "$name-a" /bin/stat -c %n /dev/jtacc1 2>&1)
  jcr_check "podman exec after the rotation sees card 0's node" "0 /dev/jtacc1" "$? $out"
  out=$(pod user stop --time 1 "$name-a" 2>/dev/null)
  jcr_check "podman stop after the rotation exits 0" "0 $name-a" "$? $out"
  out=$(pod user rm "$name-a" 2>&1)
  jcr_check "podman rm after the rotation exits 0" "0 $name-a" "$? $out"
  out=$(pod user rm -f --time 1 "$name-b" 2>"$JCR_W/err") # sleep ignores TERM: podman warns, then kills
  rc=$?
  jcr_check "podman rm -f of a running container after the rotation exits 0" "0 $name-b" "$rc $out"
  [ "$rc" = 0 ] || sed 's/^/    /' "$JCR_W/err"
  jcr_check "the user's podman lists no container" "" "$(pod user ps -aq 2>/dev/null)"
  jcr_check "no container process or conmon is left" "" "$(left)"
  settings /run/jentor-debug.log
}

scenario() {
  RT=$JCR_W/bin/jentor-runtime ROOT_OPTS=()
  jcr_skip_unless_rootless_able
  if [ "${1:-}" = cgroup2 ] && [ "$(stat -fc %T /sys/fs/cgroup)" != cgroup2fs ]; then
    mount -t cgroup2 none /sys/fs/cgroup || { echo "SKIP: cannot mount cgroup2 here"; exit 77; }
    # the pids controller stays with its v1 hierarchy: the unified one has none to set a limit with
    ROOT_OPTS=(--pids-limit 0)
  fi
  [ "${1:-}" = cgroup2 ] && jcr_check "podman works on the unified hierarchy" v2 \
    "$(podman info --format '{{.Host.CgroupsVersion}}' 2>/dev/null)"
  jcr_podman
  jcr_user "$USER_NAME" "$USER_ID" "$USER_SUBIDS"
  cp -a "$JCR_W/rootfs" "$JCR_W/rootfs-user"; chown -R "$USER_ID:$USER_ID" "$JCR_W/rootfs-user"
  cp -a "$JCR_W/rootfs" "$JCR_W/rootfs-root"; chown -R 100000:100000 "$JCR_W/rootfs-root"
  # the debug log of the settings, writable by root's and the user's shims alike
  install -m 644 -o "$USER_ID" -g "$USER_ID" /dev/null /run/jentor-debug.log

  devices_in_user_namespaces
  # (the debug log is the same whatever the cgroups: once is enough)
  [ "${1:-}" = cgroup2 ] || debug_log_out_of_reach
  jcr_check "root's podman lists no container" "" "$(podman ps -aq)"
  jcr_check "no process is left" "" "$(left)"
}

PODMAN_CG=jcr-e2e-rootless-$JCR_TAG # the parent of root's conmon and container cgroups
JCR_CGROUPS=("$PODMAN_CG/conmon" "$PODMAN_CG")
jcr_main "$@"
