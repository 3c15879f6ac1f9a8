#!/bin/bash
# The package's prerm against engine settings files: on removal it takes the shim out of every
# engine file that registers /usr/bin/jentor-container-runtime (runtime and default) and leaves
# other runtimes alone; on upgrade it changes nothing. Runs in a private mount namespace whose /etc
# is an overlay, so the host's engine files are never touched.
#   prerm_test.sh SOURCE_DIR CTK
set -uo pipefail
SRC=$(realpath "$1") CTK=$(realpath "$2")
if [ "${JCR_PRERM_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private --pid --fork true 2>/dev/null; then
    echo "SKIP: needs root and unshare for a private /etc"; exit 77
  fi
  W=$(mktemp -d); trap 'rm -rf "$W"' EXIT
  # A PID namespace of its own: the prerm looks at every process for containers, and those of
  # other tests running meanwhile are none of this test's.
  JCR_PRERM_INSIDE=1 unshare --mount --propagation private --pid --fork --mount-proc \
    "$SRC/tests/harness/fake-host.sh" "$W" - -- bash "$0" "$@"
  exit
fi

# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
fail() { check_fail "$*"; }
# What the removal records for the purge goes to /var/lib/jentor-container-runtime: a private one.
mount -t tmpfs tmpfs /var/lib || { echo "FAIL: no private /var/lib"; exit 1; }
BIN=$(mktemp -d)
trap 'rm -rf "$BIN"' EXIT
ln -s "$CTK" "$BIN/jentor-ctk"
export PATH=$BIN:$PATH
shim=/usr/bin/jentor-container-runtime
files=(/etc/docker/daemon.json /etc/containerd/config.toml
       /etc/containers/containers.conf.d/99-jentor.conf /etc/crio/crio.conf.d/99-jentor.conf)

# Every engine configured as `runtime configure --set-as-default` leaves it, docker's file also
# holding a runtime of its own.
setup() {
  rm -f "${files[@]}" "${files[@]/%/.bak}"
  mkdir -p /etc/docker
  printf '{\n  "runtimes": {\n    "other": {\n      "path": "/opt/other/runc"\n    }\n  }\n}\n' \
    >/etc/docker/daemon.json
  for e in docker containerd podman crio; do
    jentor-ctk runtime configure --engine $e --path $shim --set-as-default >/dev/null ||
      fail "setup: runtime configure --engine $e"
  done
  for f in "${files[@]}"; do
    grep -q "$shim" "$f" || fail "setup: $f does not name the shim"
  done
}

# remove: no file names the shim or makes it the default; docker keeps its other runtime.
setup
out=$(sh "$SRC/packaging/prerm" remove 2>&1) || fail "prerm remove exits $?: $out"
for f in "${files[@]}"; do
  [ -f "$f" ] && grep -q "$shim\|jentor" "$f" && fail "prerm remove left $f naming the shim: $(cat "$f")"
  [[ "$out" == *"taking the shim out of"*"($f)"* ]] || fail "prerm remove does not say it edited $f: $out"
done
jq -e '.runtimes.other.path == "/opt/other/runc" and (.runtimes | length == 1) and
       (has("default-runtime") | not)' /etc/docker/daemon.json >/dev/null ||
  fail "prerm remove did not leave docker's other runtime alone: $(cat /etc/docker/daemon.json)"

# remove with nothing registered: quiet, exit 0, nothing created.
rm -f "${files[@]}"
out=$(sh "$SRC/packaging/prerm" remove 2>&1) || fail "prerm remove on a clean host exits $?: $out"
[ -z "$out" ] || fail "prerm remove on a clean host says: $out"
for f in "${files[@]}"; do [ -e "$f" ] && fail "prerm remove on a clean host made $f"; done

# A runtime under another name that points at the shim is named, not silently kept.
rm -f /etc/containers/containers.conf.d/99-jentor.conf
jentor-ctk runtime configure --engine podman --name mine --path $shim >/dev/null
out=$(sh "$SRC/packaging/prerm" remove 2>&1) || fail "prerm remove exits $?: $out"
[[ "$out" == *"still names $shim"*"--name NAME"* ]] ||
  fail "prerm remove does not say that a runtime under another name is left: $out"

# Registrations outside the files it edits are named with the command that takes each out:
# podman's main file (as docs/engines.md's By hand section writes it) and a containerd import.
rm -f "${files[@]}"
mkdir -p /etc/containers /etc/containerd
printf '[engine]\nruntime = "jentor"\n[engine.runtimes]\njentor = ["%s"]\n' $shim \
  >/etc/containers/containers.conf
printf 'version = 2\nimports = ["/etc/containerd/extra/*.toml"]\n' >/etc/containerd/config.toml
mkdir -p /etc/containerd/extra
jentor-ctk runtime configure --engine containerd --config /etc/containerd/extra/jentor.toml \
  --path $shim >/dev/null
out=$(sh "$SRC/packaging/prerm" remove 2>&1) || fail "prerm remove exits $?: $out"
for want in "jentor-ctk runtime remove --engine podman --config /etc/containers/containers.conf" \
            "jentor-ctk runtime remove --engine containerd --config /etc/containerd/extra/jentor.toml"; do
  [[ "$out" == *"$want"* ]] || fail "prerm remove does not say: $want: $out"
done
rm -rf /etc/containers/containers.conf /etc/containerd/extra

# A file given to `runtime configure --config` anywhere else (CRI-O's main file here): jentor-ctk
# lists it where the package keeps its state (made by postinst), and the removal names it.
rm -f "${files[@]}"
sh "$SRC/packaging/postinst" configure || fail "postinst configure exits $?"
mkdir -p /etc/crio-elsewhere && printf '[crio]\n' >/etc/crio-elsewhere/crio.conf
jentor-ctk runtime configure --engine crio --config /etc/crio-elsewhere/crio.conf --path $shim >/dev/null
jentor-ctk runtime configure --engine crio --config /etc/crio-elsewhere/crio.conf --path $shim >/dev/null
[ "$(grep -c '^crio /etc/crio-elsewhere/crio.conf$' /var/lib/jentor-container-runtime/engine-files)" = 1 ] ||
  fail "the --config file is not listed once: $(cat /var/lib/jentor-container-runtime/engine-files)"
out=$(sh "$SRC/packaging/prerm" remove 2>&1) || fail "prerm remove exits $?: $out"
want="jentor-ctk runtime remove --engine crio --config /etc/crio-elsewhere/crio.conf"
[[ "$out" == *"$want"* ]] || fail "prerm remove does not say: $want: $out"
rm -rf /etc/crio-elsewhere /var/lib/jentor-container-runtime

# upgrade (and the other non-removal calls): every file unchanged.
for arg in upgrade deconfigure failed-upgrade; do
  setup
  sums=$(md5sum "${files[@]}")
  out=$(sh "$SRC/packaging/prerm" $arg 0.4.2 2>&1) || fail "prerm $arg exits $?: $out"
  [ "$(md5sum "${files[@]}" 2>&1)" = "$sums" ] || fail "prerm $arg changed engine files"
  [ -z "$out" ] || fail "prerm $arg says: $out"
done

[ $CHECK_FAILS = 0 ] && echo ok
exit $((CHECK_FAILS > 0))
