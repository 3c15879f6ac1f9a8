#!/usr/bin/env bash
# Installs what is needed, builds, and runs containers through the shim on a simulated host with
# two accelerator cards, showing what each container sees under /dev next to what it asked for.
#
#   bash scripts/demo.sh [VALUE...]     (as root; default value: 0.1, card 0's die 1)
#
# Everything happens in a private mount namespace with its own /dev, /etc overlay and /run: the
# host's /dev, /etc and /run are not touched, and nothing is left behind but the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== building (build/)"
cmake -S . -B build -G Ninja >/dev/null
ninja -C build >build/demo-build.log 2>&1 || { tail -n 30 build/demo-build.log; exit 1; }
[ $# -gt 0 ] || set -- 0.1
bash tests/e2e/demo.sh build/jentor-container-runtime build/sim "$@"
