#!/bin/bash
# The package installed, upgraded and purged with apt in a throwaway Debian 12 root (debootstrap):
# after `runtime configure --set-as-default` for every engine, an upgrade keeps the registrations
# and a purge takes the shim out of every engine file, leaving other runtimes alone. Needs root,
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
cleanup() { umount -l "$R/proc" 2>/dev/null; rm -rf "$T"; }
trap cleanup EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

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

[ $fails = 0 ] && echo ok
exit $((fails > 0))
