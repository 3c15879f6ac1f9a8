#!/usr/bin/env bash
# Installs every Debian package the project needs (build, tests, demo). Run as root.
# Usage: scripts/setup.sh [--engines]
#   --engines  also installs the container engines used by the end-to-end tests
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q -o DPkg::Lock::Timeout=600)
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (it installs Debian packages)" >&2
  exit 1
fi
build=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
       libtomlplusplus-dev libboost-json1.81-dev clang-14 libclang-rt-14-dev clang-format clang-tidy-14 shellcheck diffutils
       hyperfine runc crun busybox-static jq util-linux time
       libcli11-dev libyaml-cpp-dev nlohmann-json3-dev
       libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc lintian dpkg-dev debootstrap
       python3-yaml)
engines=(podman containerd)
want=("${build[@]}")
[ "${1:-}" = --engines ] && want+=("${engines[@]}")
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${1:-}" = --engines ] && ! dpkg-query -W -f='${Status}' docker.io 2>/dev/null | grep -q 'install ok installed'; then
  need_docker=1
else
  need_docker=0
fi
if [ ${#missing[@]} -gt 0 ] || [ "$need_docker" = 1 ]; then
  apt-get update -q -o DPkg::Lock::Timeout=600
  [ ${#missing[@]} -gt 0 ] && apt-get install "${apt_opts[@]}" "${missing[@]}"
  # docker.io without its recommends: the engine alone, started by hand by the tests
  [ "$need_docker" = 1 ] && apt-get install "${apt_opts[@]}" --no-install-recommends docker.io
fi
exit 0
