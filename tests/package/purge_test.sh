#!/bin/bash
# The package installed, upgraded and purged with apt in a throwaway Debian 12 root (debootstrap):
# after `runtime configure --set-as-default` for every engine, an upgrade keeps the registrations
# and a purge takes the shim out of every engine file, leaving other runtimes alone, names a
# registration by hand, disables the unit and deletes what the package and jentor-ctk made (locks,
# backups of its removal, backup directories, the CDI spec, a daemon.json made from nothing) but
# no file of the user's. Needs root,
# debootstrap and the Debian archive; skipped with the reason otherwise.
#   purge_test.sh BUILD_DIR [MIRROR]
set -uo pipefail
B=$(realpath "$1") MIRROR=${2:-${JCR_DEBIAN_MIRROR:-http://deb.debian.org/debian}}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root for debootstrap and chroot"; exit 77; }
command -v debootstrap >/dev/null || { echo "SKIP: debootstrap is not installed"; exit 77; }
curl -fsI --max-time 10 "$MIRROR/dists/bookworm/Release" >/dev/null 2>&1 ||
  { echo "SKIP: the Debian archive $MIRROR cannot be reached"; exit 77; }
T=$(mktemp -d)
R=$T/root
trap 'umount -l "$R/proc" 2>/dev/null; rm -rf "$T"' EXIT
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
fail() { check_fail "$*"; }

cpack -G DEB --config "$B/CPackConfig.cmake" -B "$T/out" >"$T/cpack.log" 2>&1 || {
  cat "$T/cpack.log"; echo "FAIL: cpack"; exit 1; }
deb=$(ls "$T"/out/jentor-container-runtime_*.deb)
debootstrap --variant=minbase bookworm "$R" "$MIRROR" >"$T/debootstrap.log" 2>&1 || {
  tail -n 20 "$T/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
mount -t proc proc "$R/proc"
cp "$deb" "$R/tmp/jcr.deb"
in_root() { chroot "$R" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
in_root apt-get install -y /tmp/jcr.deb >"$T/install.log" 2>&1 || {
  tail -n 20 "$T/install.log"; echo "FAIL: apt-get install"; exit 1; }

shim=/usr/bin/jentor-container-runtime
files=(etc/docker/daemon.json etc/containerd/config.toml
       etc/containers/containers.conf.d/99-jentor.conf etc/crio/crio.conf.d/99-jentor.conf)
mkdir -p "$R/etc/docker"
printf '{"runtimes": {"other": {"path": "/opt/other/runc"}}}\n' >"$R/etc/docker/daemon.json"
for e in docker containerd podman crio; do
  in_root jentor-ctk runtime configure --engine $e --set-as-default >/dev/null ||
    fail "runtime configure --engine $e in the Debian root"
done
for f in "${files[@]}"; do grep -q "\"$shim\"" "$R/$f" || fail "configure: /$f does not name $shim"; done

# What else a host has: the unit enabled (as systemctl enable links it), the CDI spec the plugin
# writes and a user's own spec beside it, podman registered by hand in its main file.
mkdir -p "$R/etc/systemd/system/multi-user.target.wants" "$R/etc/cdi" "$R/etc/containers"
ln -s /lib/systemd/system/jentor-device-plugin.service \
  "$R/etc/systemd/system/multi-user.target.wants/jentor-device-plugin.service"
printf '{"cdiVersion": "0.5.0", "kind": "jentor.com/device", "devices": []}\n' >"$R/etc/cdi/jentor.json"
printf '{"cdiVersion": "0.5.0", "kind": "example.com/gpu", "devices": []}\n' >"$R/etc/cdi/other.json"
printf '[engine]\nruntime = "jentor"\n[engine.runtimes]\njentor = ["%s"]\n' "$shim" \
  >"$R/etc/containers/containers.conf"

# An upgrade (the same package again: prerm upgrade) keeps every registration.
in_root dpkg -i /tmp/jcr.deb >"$T/upgrade.log" 2>&1 || { cat "$T/upgrade.log"; fail "dpkg -i again"; }
for f in "${files[@]}"; do grep -q "\"$shim\"" "$R/$f" || fail "the upgrade dropped the shim from /$f"; done

in_root apt-get purge -y jentor-container-runtime >"$T/purge.log" 2>&1 || {
  cat "$T/purge.log"; fail "apt-get purge"; }
[ -e "$R$shim" ] && fail "the purge left $shim"
for f in "${files[@]}"; do
  [ -f "$R/$f" ] && grep -q "jentor" "$R/$f" && fail "the purge left /$f naming the shim: $(cat "$R/$f")"
  grep -q "taking the shim out of .*(/$f)" "$T/purge.log" || fail "the purge does not say it edited /$f"
done
grep -q '"/opt/other/runc"' "$R/etc/docker/daemon.json" || fail "the purge dropped docker's other runtime"
# What the package and jentor-ctk made is gone; the user's own files stay.
# (jentor-ctk's locks are .FILE.lock of the files it edits; /etc/.pwd.lock is the system's.)
left=$(cd "$R" && find etc var/lib \( -name '.*.json.lock' -o -name '.*.toml.lock' -o -name '.*.conf.lock' -o -name '*.jentor-backup' -o -name '*.bak' \
  -o -name 'jentor-container-runtime' -o -lname '*jentor-device-plugin.service' \) 2>/dev/null)
[ -z "$left" ] || fail "the purge left: $left"
[ -e "$R/etc/cdi/jentor.json" ] && fail "the purge left the CDI spec /etc/cdi/jentor.json"
[ -f "$R/etc/cdi/other.json" ] || fail "the purge deleted the user's CDI spec /etc/cdi/other.json"
# The registration by hand in podman's main file is named, with what to do.
if ! grep -q "/etc/containers/containers.conf still names $shim" "$T/purge.log" ||
   ! grep -q "runtime remove --engine podman --config /etc/containers/containers.conf" "$T/purge.log"; then
  fail "the purge did not name podman's main file, which still registers the shim"
fi
[ -f "$R/etc/containers/containers.conf" ] || fail "the purge deleted podman's main file"

# A removal while a file of the removal changed since (the user edited the backup) keeps it;
# a daemon.json that held nothing before the shim was registered goes with the purge.
in_root apt-get install -y /tmp/jcr.deb >"$T/install2.log" 2>&1 || fail "apt-get install again"
rm -f "$R/etc/docker/daemon.json"
in_root jentor-ctk runtime configure --engine docker >/dev/null || fail "configure docker again"
in_root apt-get remove -y jentor-container-runtime >"$T/remove2.log" 2>&1 || fail "apt-get remove"
echo ' ' >>"$R/etc/docker/daemon.json.bak"
in_root apt-get purge -y jentor-container-runtime >"$T/purge2.log" 2>&1 || fail "apt-get purge"
[ -e "$R/etc/docker/daemon.json" ] && fail "the purge left the daemon.json the shim's registration made: $(cat "$R/etc/docker/daemon.json")"
[ -f "$R/etc/docker/daemon.json.bak" ] || fail "the purge deleted a backup the user had changed"

[ $CHECK_FAILS = 0 ] && echo ok
exit $((CHECK_FAILS > 0))
