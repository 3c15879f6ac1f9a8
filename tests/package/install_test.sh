#!/bin/bash
# cmake --install puts the shim and a sample settings file in place, and keeps a settings file
# that is already there.
#   tests/install_test.sh BUILD_DIR
set -euo pipefail
B=$1
D=$(mktemp -d); trap 'rm -rf "$D"' EXIT
S=$D/etc/jentor-container-runtime/jentor_config.toml
DESTDIR=$D cmake --install "$B" >/dev/null
[ -x "$D/usr/local/bin/jentor-container-runtime" ] || { echo "FAIL: shim not installed"; exit 1; }
# The systemd units name the programs where this install put them.
for u in jentor-device-plugin jentor-cdi-refresh; do
  f=$D/usr/local/lib/systemd/system/$u.service
  grep -q '^ExecStart=/usr/local/bin/jentor-' "$f" ||
    { echo "FAIL: $u.service does not run a program from /usr/local/bin: $(grep ExecStart "$f")"; exit 1; }
done
# The deploy files as shipped, byte for byte.
for f in jentor-device-plugin.yaml jentor-runtimeclass.yaml Containerfile image-root.sh; do
  cmp -s "$(dirname "$0")/../../deploy/$f" "$D/usr/local/share/jentor-container-runtime/deploy/$f" ||
    { echo "FAIL: deploy/$f is not installed under share/jentor-container-runtime/deploy"; exit 1; }
done
[ -x "$D/usr/local/share/jentor-container-runtime/deploy/image-root.sh" ] ||
  { echo "FAIL: image-root.sh is not installed executable"; exit 1; }
grep -q '^\[jentor-container-runtime\]' "$S" || { echo "FAIL: no sample settings file"; exit 1; }
printf '[jentor-container-runtime]\ndebug_runtime = "/var/log/mine.log"\n' >"$S"
DESTDIR=$D cmake --install "$B" >/dev/null
grep -q 'mine.log' "$S" || { echo "FAIL: an existing settings file was overwritten"; exit 1; }
echo "ok"
