#!/bin/bash
# The "From source" commands of docs/install.md, run as written (below a staging root, in a copy of
# the sources) on a fresh build directory: they must build and install the shim and the sample
# settings file.
#   readme_install_test.sh SOURCE_DIR
set -euo pipefail
SRC=$1
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
# The indented command lines after the heading, up to the first line that is neither.
cmds=$(awk '/^## From source/ { on = 1; next }
            on && /^    / { print substr($0, 5); seen = 1; next }
            on && seen && !/^$/ { exit }' "$SRC/docs/install.md")
[ -n "$cmds" ] || { echo "FAIL: no commands under \"## From source\" in docs/install.md"; exit 1; }
echo "commands:"; echo "$cmds"
mkdir "$T/src"
(cd "$SRC" && git ls-files -z 2>/dev/null | xargs -0 -I{} cp --parents {} "$T/src") ||
  cp -r "$SRC"/. "$T/src"
rm -rf "$T/src"/build*
(cd "$T/src" && DESTDIR=$T/root bash -euo pipefail -c "$cmds") >"$T/log" 2>&1 || {
  tail -n 30 "$T/log"; echo "FAIL: the commands failed"; exit 1; }
[ -x "$T/root/usr/local/bin/jentor-container-runtime" ] || { echo "FAIL: no shim installed"; exit 1; }
[ -f "$T/root/etc/jentor-container-runtime/jentor_config.toml" ] ||
  { echo "FAIL: no settings file installed"; exit 1; }
echo ok
