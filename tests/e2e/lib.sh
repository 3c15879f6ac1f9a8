# Shared pieces of the end-to-end scenarios and the demo (sourced, bash).
# shellcheck shell=bash
#
# A scenario script calls `jcr_main "$@"` at its end. Started from outside, that skips (77) without
# root or unshare, then runs the same script again inside a simulated host:
#   - a private mount and PID namespace: every process the scenario starts (engines, daemons,
#     containers) dies with it, even when the test is killed on a timeout;
#   - tests/harness/fake-host.sh: a private /run, an /etc overlay holding the settings file
#     tests/e2e/jentor_config.toml (debug log /run/jentor-debug.log), and a fresh /dev with the
#     nodes of the two-card host below;
#   - JCR_W: a tmpfs private to the namespace for bundles, rootfs and engine storage.
# Inside, the script's function `scenario` runs with the script's arguments. Afterwards the empty
# cgroup directories named in JCR_CGROUPS are removed (the one trace the engines leave outside).
#
# Common arguments of every scenario script: SHIM SIMDIR [more...]
#   SHIM    the built runtime, e.g. build/jentor-container-runtime
#   SIMDIR  the directory of the simulated libjtml.so, e.g. build/sim

JCR_E2E=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
JCR_SRC=$(cd "$JCR_E2E/../.." && pwd)
JCR_INVENTORY=$JCR_SRC/tests/data/hosts/two-cards.toml

# The simulated host's device nodes, PATH:TYPE:MAJOR:MINOR[:MODE]. The majors 120-126 have no
# driver, so an allowed open answers ENXIO and a denied one EPERM (see probe.sh).
JCR_TOOLS=/dev/jttools:c:121:0
JCR_PCIE0=(/dev/jtpcie0:c:124:0 /dev/jtpcie_ver0:c:125:0 /dev/jtpcie_ctl0:c:126:0)
JCR_DIE00=(/dev/jtacc0:c:120:0 /dev/dri/renderD128:c:122:128:660 /dev/jtvideo0:c:123:0)
JCR_DIE01=(/dev/jtacc1:c:120:1 /dev/dri/renderD129:c:122:129:660 /dev/jtvideo1:c:123:1)
JCR_PCIE1=(/dev/jtpcie1:c:124:1 /dev/jtpcie_ver1:c:125:1 /dev/jtpcie_ctl1:c:126:1)
JCR_DIE10=(/dev/jtacc2:c:120:2 /dev/dri/renderD130:c:122:130:660 /dev/jtvideo2:c:123:2)
JCR_DIE11=(/dev/jtacc3:c:120:3 /dev/dri/renderD131:c:122:131:660 /dev/jtvideo3:c:123:3)
JCR_CARD0=("${JCR_PCIE0[@]}" "${JCR_DIE00[@]}" "${JCR_DIE01[@]}")
JCR_CARD1=("${JCR_PCIE1[@]}" "${JCR_DIE10[@]}" "${JCR_DIE11[@]}")
JCR_NODES=("$JCR_TOOLS" "${JCR_CARD0[@]}" "${JCR_CARD1[@]}")

JCR_TAG=${JCR_TAG:-$$}   # unique among the tests running at the same time: names containers
JCR_CGROUPS=()   # cgroup directories (relative to each hierarchy) removed after the run
# shellcheck source=../support/checks.sh
source "$JCR_E2E/../support/checks.sh"

jcr_log() { echo "[$(date +%T.%N | cut -c1-12)] $*"; }
jcr_fail() { check_fail "$*"; }
jcr_pass() { check_pass "$*"; }
# jcr_check DESCRIPTION EXPECTED ACTUAL: compares two texts, shows a diff when they differ.
jcr_check() { check_eq "$1" "$3" "$2"; }
# jcr_contains DESCRIPTION NEEDLE HAYSTACK
jcr_contains() { check_contains "$@"; }

jcr_skip_unless_able() {
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
  unshare --mount --pid --fork true 2>/dev/null || { echo "SKIP: unshare --mount --pid fails here"; exit 77; }
  command -v runc >/dev/null || { echo "SKIP: runc is not installed"; exit 77; }
  [ -x /bin/busybox ] || { echo "SKIP: busybox-static is not installed"; exit 77; }
}

# jcr_rootfs DIR: a busybox rootfs with the probe as /bin/probe.
jcr_rootfs() {
  mkdir -p "$1"/{bin,proc,sys,dev,tmp,etc,run,root}
  cp /bin/busybox "$1/bin/"
  local a
  for a in sh ls stat cat echo printf sleep mknod rm find sort head grep tr env id true; do
    ln -s busybox "$1/bin/$a"
  done
  install -m 755 "$JCR_E2E/probe.sh" "$1/bin/probe"
}

# jcr_wrapper FILE: the runtime as an engine calls it: an executable that puts the simulated
# library and its inventory in place and execs the shim. It leaves PATH alone, so an engine that
# gives the runtime no PATH gives the shim none either.
jcr_wrapper() {
  cat >"$1" <<EOF
#!/bin/sh
export LD_LIBRARY_PATH=$JCR_SIMDIR JTML_SIM_INVENTORY=$JCR_INVENTORY
exec $JCR_SHIM "\$@"
EOF
  chmod 755 "$1"
}

# jcr_podman [CONF]: podman ready for a scenario, or a skip (77) when it is not installed: the
# busybox rootfs $JCR_W/rootfs, the runtime wrapper $JCR_W/bin/jentor-runtime, and podman's storage
# (vfs) and temporary files below $JCR_W/podman. Its main settings (no network, no systemd, file
# events, ulimits below this machine's hard RLIMIT_NOFILE, runc as the default runtime even where
# crun is installed, which podman would prefer) go to CONF, read as podman's own file;
# without CONF to $JCR_W/podman/containers.conf, named in CONTAINERS_CONF (podman then reads no
# drop-ins).
jcr_podman() {
  command -v podman >/dev/null || { echo "SKIP: podman is not installed"; exit 77; }
  local t=$JCR_W/podman conf=${1:-$JCR_W/podman/containers.conf}
  mkdir -p "$t/tmp" "$JCR_W/bin" "$(dirname "$conf")"
  jcr_rootfs "$JCR_W/rootfs"
  jcr_wrapper "$JCR_W/bin/jentor-runtime"
  cat >"$conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
netns = "none"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "runc"
tmp_dir = "$t/tmp"
CONF
  cat >"$t/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$t/root"
runroot = "$t/runroot"
CONF
  export CONTAINERS_STORAGE_CONF=$t/storage.conf
  if [ $# -gt 0 ]; then unset CONTAINERS_CONF; else export CONTAINERS_CONF=$conf; fi
}

# jcr_specs PATH...: the node specs (PATH:TYPE:MAJOR:MINOR) of the given node paths.
jcr_specs() {
  local p n
  for p in "$@"; do
    for n in "${JCR_NODES[@]}"; do
      [ "${n%%:*}" = "$p" ] && { IFS=: read -r a b c d _ <<<"$n"; echo "$a:$b:$c:$d"; }
    done
  done
}

# jcr_expected CHOSEN-SPEC...: what probe.sh prints for every host node when exactly the given
# nodes were injected: chosen ones present with their numbers and mode and allowed, all others
# absent and denied.
jcr_expected() {
  local n p t ma mi mo c
  for n in "${JCR_NODES[@]}"; do
    IFS=: read -r p t ma mi mo <<<"$n"
    for c in "$@"; do
      if [ "${c%%:*}" = "$p" ]; then
        echo "$p|present|$t|$ma:$mi|${mo:-666}|No such device or address"
        continue 2
      fi
    done
    echo "$p|absent|||-|Operation not permitted"
  done
  echo END
}

# jcr_jentor_entries CONFIG: the device entries and allow rules of the simulated host's nodes in a
# container's config.json (engines add their own for /dev/null and the like), sorted.
jcr_jentor_entries() {
  jq -c '{devices: ([.linux.devices[]? | select(.path | test("^/dev/(jt|dri/)"))] | sort),
          rules: ([.linux.resources.devices[]? | select(.allow and .major != null and .major >= 120 and .major <= 126)] | sort)}' "$1"
}

# jcr_podman_config NAME: the config.json podman handed to the runtime for the container.
jcr_podman_config() { podman inspect --format '{{.OCIConfigPath}}' "$1"; }

# jcr_probe_args: the probe's arguments (every host node).
jcr_probe_args() { local n; for n in "${JCR_NODES[@]}"; do IFS=: read -r p t ma mi _ <<<"$n"; echo "$p:$t:$ma:$mi"; done; }

# jcr_wait_for FILE TEXT [SECONDS]: waits until FILE holds TEXT.
jcr_wait_for() {
  local i
  for ((i = 0; i < ${3:-10} * 20; i++)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Engines make their cgroups below the cgroup of the process that starts them, in each hierarchy.
jcr_cgroup_cleanup() {
  local base rel d
  # shellcheck disable=SC2013 # cgroup paths hold no blanks
  for base in $(cut -d: -f3 /proc/self/cgroup | sort -u); do
    for rel in "${JCR_CGROUPS[@]}"; do
      for d in /sys/fs/cgroup/*/"${base%/}/$rel"; do
        [ -d "$d" ] && rmdir "$d" 2>/dev/null
      done
    done
  done
  return 0
}

jcr_main() {
  JCR_SHIM=$(realpath "$1")
  JCR_SIMDIR=$(realpath "$2")
  if [ -n "${JCR_W:-}" ]; then
    shift 2
    scenario "$@"
    if [ "$CHECK_FAILS" -gt 0 ]; then
      echo "== $CHECK_FAILS check(s) failed; debug log of the simulated host:"
      sed 's/^/    /' /run/jentor-debug.log 2>/dev/null || echo "    (none)"
      exit 1
    fi
    exit 0
  fi
  jcr_skip_unless_able
  [ -x "$JCR_SHIM" ] || { echo "FAIL: no runtime at $1"; exit 1; }
  [ -f "$JCR_SIMDIR/libjtml.so" ] || { echo "FAIL: no simulated library in $2"; exit 1; }
  local w rc
  w=$(mktemp -d /tmp/jcr-e2e.XXXXXX)
  unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
    bash "$JCR_SRC/tests/harness/fake-host.sh" "$w" "$JCR_E2E/jentor_config.toml" "${JCR_NODES[@]}" \
    -- env JCR_W="$w" JCR_TAG="$JCR_TAG" bash "$0" "$@"
  rc=$?
  rmdir "$w" 2>/dev/null
  jcr_cgroup_cleanup
  exit $rc
}

# Rootless engines: a user that exists only in the simulated host.

# jcr_skip_unless_rootless_able: a skip (77) unless rootless podman can run here: podman, setpriv
# (to become the user) and newuidmap/newgidmap (podman maps the user's subordinate ids with them).
jcr_skip_unless_rootless_able() {
  local c
  for c in podman setpriv newuidmap newgidmap; do
    command -v "$c" >/dev/null || { echo "SKIP: $c is not installed"; exit 77; }
  done
}

# jcr_user NAME UID SUBID: a user and its group (both UID) written only into the /etc overlay, with
# 65536 subordinate uids and gids from SUBID; HOME is $JCR_W/home/NAME and XDG_RUNTIME_DIR
# /run/user/UID (the private /run). JCR_W is opened to it (fake-host.sh mounts it 0700), so it can
# reach the runtime wrapper and rootfs copies there. Its podman settings mirror jcr_podman's (vfs
# storage below HOME, where rootless podman keeps it whatever CONTAINERS_STORAGE_CONF says).
# Sets JCR_USER_UID and JCR_USER_HOME for jcr_as_user.
jcr_user() {
  JCR_USER_UID=$2 JCR_USER_HOME=$JCR_W/home/$1
  echo "$1:x:$2:$2::$JCR_USER_HOME:/bin/sh" >>/etc/passwd
  echo "$1:x:$2:" >>/etc/group
  echo "$1:$3:65536" >>/etc/subuid
  echo "$1:$3:65536" >>/etc/subgid
  chmod 755 "$JCR_W"
  mkdir -p "$JCR_USER_HOME/.config/containers" "$JCR_USER_HOME/tmp" "/run/user/$2"
  cat >"$JCR_USER_HOME/.config/containers/storage.conf" <<CONF
[storage]
driver = "vfs"
CONF
  cat >"$JCR_USER_HOME/.config/containers/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
netns = "none"
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
runtime = "runc"
tmp_dir = "$JCR_USER_HOME/tmp"
CONF
  chown -R "$2:$2" "$JCR_USER_HOME" "/run/user/$2"
  chmod 700 "/run/user/$2"
}

# jcr_as_user CMD [ARG...]: CMD as the user of jcr_user, with its groups and a clean environment
# (HOME, XDG_RUNTIME_DIR, PATH and its podman settings file, as a login would give).
jcr_as_user() {
  setpriv --reuid="$JCR_USER_UID" --regid="$JCR_USER_UID" --init-groups \
    env -i HOME="$JCR_USER_HOME" XDG_RUNTIME_DIR="/run/user/$JCR_USER_UID" \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
    CONTAINERS_CONF="$JCR_USER_HOME/.config/containers/containers.conf" "$@"
}
