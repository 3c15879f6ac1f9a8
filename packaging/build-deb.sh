#!/bin/bash
# Builds jentor-container-runtime_<version>_<arch>.deb from a release build without tests or
# benchmarks, and prints its path.
#   packaging/build-deb.sh [BUILD_DIR]      (default: build-deb in the source tree)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
b=${1:-$src/build-deb}
cmake -S "$src" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DJCR_TESTS=OFF -DJCR_BENCH=OFF >/dev/null
ninja -C "$b" >/dev/null
(cd "$b" && cpack -G DEB >/dev/null)
ls "$b"/jentor-container-runtime_*.deb
