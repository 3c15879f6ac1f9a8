#!/bin/bash
# The source install of docs/install.md, run as written (below a staging root, each in a fresh
# copy of the sources): the commands under "## From source" install the three programs, their
# units and man pages and the sample settings file, and the uninstall target takes all but the
# settings file away again; those under "### The shim alone" install the shim and the settings
# file only, no unit, having looked for none of the other programs' libraries. apt-get lines are
# not run: every package they name must be installed here.
#   readme_install_test.sh SOURCE_DIR
set -uo pipefail
SRC=$(realpath "$1")
T=$(mktemp -d); trap 'rm -rf "$T"' EXIT
# shellcheck source=../support/checks.sh
source "$(dirname "$0")/../support/checks.sh"
fail() { check_fail "$*"; }

# block HEADING: the indented command lines after the heading, up to the first line that is neither.
block() {
  awk -v h="$1" '$0 == h { on = 1; next }
                 on && /^    / { print substr($0, 5); seen = 1; next }
                 on && seen && !/^$/ { exit }' "$SRC/docs/install.md"
}

# install NAME HEADING: runs the block in $T/NAME/src with DESTDIR=$T/NAME/root.
install() {
  local cmds line
  cmds=$(block "$2")
  [ -n "$cmds" ] || { fail "no commands under \"$2\" in docs/install.md"; return 1; }
  echo "== $2:"; echo "$cmds"
  while read -r line; do
    [[ $line == "apt-get install "* ]] || continue
    # shellcheck disable=SC2086 # the package names
    dpkg-query -W -f '${Status}\n' ${line#apt-get install } 2>&1 | grep -v 'install ok installed' &&
      fail "\"$2\" names a package that is not installed: $line"
  done <<<"$cmds"
  mkdir -p "$T/$1/src"
  (cd "$SRC" && git ls-files -z 2>/dev/null | xargs -0 -I{} cp --parents {} "$T/$1/src") ||
    cp -r "$SRC"/. "$T/$1/src"
  rm -rf "$T/$1/src"/build*
  (cd "$T/$1/src" && DESTDIR=$T/$1/root bash -euo pipefail -c "$(grep -v '^apt-get ' <<<"$cmds")") \
    >"$T/$1.log" 2>&1 || { tail -n 30 "$T/$1.log"; fail "the commands under \"$2\" failed"; return 1; }
}

S=etc/jentor-container-runtime/jentor_config.toml
if install all "## From source"; then
  R=$T/all/root
  for f in usr/local/bin/jentor-container-runtime usr/local/bin/jentor-ctk \
           usr/local/bin/jentor-device-plugin usr/local/share/man/man1/jentor-ctk.1.gz \
           usr/local/lib/systemd/system/jentor-device-plugin.service \
           usr/local/lib/systemd/system/jentor-cdi-refresh.service $S; do
    [ -e "$R/$f" ] || fail "the source install has no /$f"
  done
  # The uninstall target of the same page, with the install's DESTDIR.
  cmd=$(block "### Uninstalling a source install" | grep -- '--target uninstall')
  [ -n "$cmd" ] || fail "no uninstall command under \"### Uninstalling a source install\""
  (cd "$T/all/src" && DESTDIR=$R bash -euo pipefail -c "${cmd%%#*}") >"$T/uninstall.log" 2>&1 ||
    { cat "$T/uninstall.log"; fail "the uninstall command failed"; }
  left=$(cd "$R" && find . -type f | sort)
  [ "$left" = "./$S" ] || fail "the uninstall left: $left"
  [ -z "$(cd "$R" && find . -type d -name 'jentor-*' ! -path ./etc/jentor-container-runtime)" ] ||
    fail "the uninstall left directories: $(cd "$R" && find . -type d -name 'jentor-*')"
fi

if install shim "### The shim alone"; then
  R=$T/shim/root
  [ -x "$R/usr/local/bin/jentor-container-runtime" ] || fail "the shim-only install has no shim"
  [ -f "$R/$S" ] || fail "the shim-only install has no settings file"
  other=$(cd "$R" && find . \( -name '*.service' -o -name 'jentor-ctk*' -o -name 'jentor-device-plugin*' \))
  [ -z "$other" ] || fail "the shim-only install installed what it did not build: $other"
  cache=$(find "$T/shim/src" -maxdepth 2 -name CMakeCache.txt)
  grep -E '^(GTest|CLI11|yaml-cpp|nlohmann_json|benchmark)_DIR' "$cache" &&
    fail "the shim-only configure looked for the other programs' or the tests' libraries"
fi

[ $CHECK_FAILS = 0 ] && echo ok
exit $((CHECK_FAILS > 0))
