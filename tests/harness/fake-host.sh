#!/bin/bash
# Builds a simulated host inside a private mount namespace, then runs a command in it.
#
#   unshare --mount --propagation private tests/harness/fake-host.sh WORKDIR SETTINGS NODE... -- CMD [ARG...]
#
#   WORKDIR   an empty directory made by the caller (the caller removes it afterwards)
#   SETTINGS  file placed at /etc/jentor-container-runtime/jentor_config.toml ("-": none)
#   NODE      PATH:TYPE:MAJOR:MINOR[:MODE], e.g. /dev/jttools:c:1:3 /dev/dri/renderD128:c:226:128:660
#
# /run becomes a private tmpfs, /etc an overlay whose writes land in WORKDIR's tmpfs, and /dev a
# fresh tmpfs with the basic nodes plus the given ones. Nothing reaches the host's /dev, /etc or /run.
set -euo pipefail
[ "$(findmnt -no PROPAGATION /)" = private ] || {
  echo "fake-host.sh: run me under: unshare --mount --propagation private" >&2; exit 2; }
W=$1; SETTINGS=$2; shift 2
# /run first, so that later mount(8) calls keep their utab in the private /run.
mount -n -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
mount -t tmpfs -o mode=700 tmpfs "$W"
mkdir "$W/dev" "$W/etc-up" "$W/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$W/etc-up,workdir=$W/etc-work" /etc
if [ "$SETTINGS" != - ]; then
  mkdir -p /etc/jentor-container-runtime
  cp "$SETTINGS" /etc/jentor-container-runtime/jentor_config.toml
fi
D=$W/dev
mount -t tmpfs -o mode=755,nosuid tmpfs "$D"
mknod -m 666 "$D/null" c 1 3; mknod -m 666 "$D/zero" c 1 5; mknod -m 666 "$D/full" c 1 7
mknod -m 666 "$D/random" c 1 8; mknod -m 666 "$D/urandom" c 1 9; mknod -m 666 "$D/tty" c 5 0
ln -s /proc/self/fd "$D/fd"; ln -s /proc/self/fd/0 "$D/stdin"
ln -s /proc/self/fd/1 "$D/stdout"; ln -s /proc/self/fd/2 "$D/stderr"
mkdir "$D/pts" "$D/shm" "$D/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$D/pts"; ln -s pts/ptmx "$D/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$D/shm"
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  IFS=: read -r p t ma mi mo <<<"$1"
  mkdir -p "$D$(dirname "${p#/dev}")"
  mknod -m "${mo:-666}" "$D${p#/dev}" "$t" "$ma" "$mi"
  shift
done
[ $# -gt 0 ] && shift
mount --move "$D" /dev
exec "$@"
